/*
 * Keeps one steady-clock instant per object, taken when it is made, and counts both readings and
 * deadlines from it, so an offset added to `now()` can go straight into `wait_until`.
 */
#include "drone-commons/model_clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drone_commons {

namespace {

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

class SteadyModelClock final : public ModelClock {
public:
    [[nodiscard]] Duration now() const override { return Steady::now() - start_; }

    [[nodiscard]] asio::awaitable<void> wait_until(Duration t) override {
        // The expiry is an absolute instant, so a late start of the coroutine does not lengthen
        // the wait.
        asio::steady_timer timer(co_await asio::this_coro::executor, start_ + t);
        co_await timer.async_wait(asio::use_awaitable);
    }

private:
    Steady::time_point start_ = Steady::now();
};

}  // namespace

std::shared_ptr<ModelClock> steady_model_clock() { return std::make_shared<SteadyModelClock>(); }

}  // namespace drone_commons
