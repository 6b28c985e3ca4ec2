#include "support/async/blocking.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace support::async::detail {

void post_blocking(std::move_only_function<void()> job) {
    // Never destroyed: a job still running when the process exits must not meet a pool whose
    // destructor joins it from a static destructor.
    static boost::asio::thread_pool* const pool = new boost::asio::thread_pool(blocking_threads);
    boost::asio::post(*pool, std::move(job));
}

}  // namespace support::async::detail
