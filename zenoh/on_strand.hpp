#pragma once
// Runs a closing step (an acceptor's close) on the strand that owns what it closes, and returns once it has run
// when the caller is outside the runtime's threads: the owner of a session that closes it may open a listener
// on the same port next, and finds it free. A caller on those threads does not wait (the strand may need the
// very thread it would block), nor does one whose runtime has stopped (nothing would run the step).

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <utility>

namespace zenoh::detail {

template <class F>
void run_on_strand(const boost::asio::strand<boost::asio::io_context::executor_type>& strand, F step) {
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    boost::asio::post(strand, [step = std::move(step), ran]() mutable {
        step();
        ran->set_value();
    });
    const auto& io = strand.get_inner_executor();
    if (!io.running_in_this_thread() && !io.context().stopped()) done.wait_for(std::chrono::seconds(2));
}

}  // namespace zenoh::detail
