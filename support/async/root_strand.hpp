#pragma once
// A root coroutine's strand: serial for the coroutine, not for what it starts.

#include <boost/asio/any_io_executor.hpp>

namespace support::async {

// A strand for one root coroutine over the runtime's executor `runtime`: one that is cancelled
// from another thread (a cancellation signal must be emitted where its coroutine runs: post the
// emit to this strand) but that starts work meant to run beside it. Tasks started from it get
// strands of their own over `runtime`, and `beneath_root` gives `runtime` back to whoever starts
// work or makes strands of its own from the root's executor, so that nothing of that work waits
// behind the root's strand. Over any other executor, a plain strand whose work nests.
boost::asio::any_io_executor root_strand(const boost::asio::any_io_executor& runtime);
// The runtime's executor beneath a root strand; any other executor as it is.
boost::asio::any_io_executor beneath_root(const boost::asio::any_io_executor& ex);

}  // namespace support::async
