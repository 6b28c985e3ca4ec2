#pragma once
// The runtime's executor (a pool's, behind `local_first`) and a task's strand over it that holds
// it by its own type (see `TaskStrand` in task.hpp). For the sources that look for them: the
// pool's header is too heavy for the headers every task includes.
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "support/async/detail/resuming.hpp"
#include "support/async/local_first.hpp"

namespace support::async::detail {

using RuntimeExecutor = LocalFirstExecutor<boost::asio::thread_pool::executor_type>;
using RuntimeStrand = boost::asio::strand<ResumingExecutor<RuntimeExecutor>>;
// The strand of a root coroutine over the runtime's executor (see `root_strand`): a type of its
// own, so that what the root starts can be told to run beside it rather than behind it.
using RootStrand = boost::asio::strand<RuntimeExecutor>;

}  // namespace support::async::detail
