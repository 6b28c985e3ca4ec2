#pragma once
// The time a vehicle and its link count in: the process's steady clock, or a clock that another
// part of the program moves (an agent's clock in simulated time), so that an emulated vehicle
// flies, and a ground station's limits run out, in that time whatever its speed.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace drone_commons {

class ModelClock {
public:
    using Duration = std::chrono::nanoseconds;

    virtual ~ModelClock() = default;
    // The time since the clock's start.
    [[nodiscard]] virtual Duration now() const = 0;
    // Completes once `now()` has reached `t` (at once when it has already). Cancelled, it ends as
    // a timer's wait does, with operation_aborted, so that whatever awaits it ends too.
    [[nodiscard]] virtual boost::asio::awaitable<void> wait_until(Duration t) = 0;
};

// The steady clock, counted from the moment this is made.
[[nodiscard]] std::shared_ptr<ModelClock> steady_model_clock();

}  // namespace drone_commons
