/*
 * Words broadcast and task errors as text, starts and cancels task coroutines, and chooses the
 * executors they run on. A launched body runs on its core's strand with the core's signal
 * attached, and an abort emits that signal from the same strand. The executor functions look
 * inside a type-erased executor with `target`, which matches only the exact stored type, and
 * otherwise work with the executor as given.
 */
#include "support/async/broadcast.hpp"
#include "support/async/detail/runtime_strand.hpp"
#include "support/async/root_strand.hpp"
#include "support/async/task.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/core.h>

namespace support::async {

std::string BroadcastError::message() const {
    // With `missed` at 3 this gives "channel lagged by 3".
    if (kind == Kind::lagged)
        return fmt::format("channel lagged by {}", missed);
    return "channel closed";
}

std::string TaskError::message() const {
    if (kind == Kind::cancelled)
        return "task was cancelled";
    return fmt::format("task failed: {}", what);
}

namespace detail {

// Rethrows `error`, which must not be null, to sort it by type. `operation_aborted` counts as
// cancelled only if `cancelled` is set too; otherwise it is a failure like the rest.
// `system_error` derives from `std::exception`, so its handler must come first.
TaskError classify_task_error(std::exception_ptr error, bool cancelled) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (cancelled && e.code() == boost::asio::error::operation_aborted)
            return TaskError{TaskError::Kind::cancelled, {}};
        return TaskError{TaskError::Kind::failed, e.what()};
    } catch (const std::exception& e) {
        return TaskError{TaskError::Kind::failed, e.what()};
    } catch (...) {
        return TaskError{TaskError::Kind::failed, "unknown exception"};
    }
}

boost::asio::any_io_executor task_strand(const boost::asio::any_io_executor& ex) {
    if (const auto* runtime = ex.target<RuntimeExecutor>())
        return boost::asio::make_strand(ResumingExecutor<RuntimeExecutor>(*runtime));
    // Built over the executor inside the root strand, so that the task is not serialised with the
    // root's handlers.
    if (const auto* root = ex.target<RootStrand>())
        return boost::asio::make_strand(ResumingExecutor<RuntimeExecutor>(root->get_inner_executor()));
    return boost::asio::make_strand(ResumingExecutor<boost::asio::any_io_executor>(ex));
}

void launch(const std::shared_ptr<TaskCore>& core, boost::asio::awaitable<void> body) {
    // The completion handler's copy of `core` keeps the signal alive while the coroutine may still
    // use its slot.
    boost::asio::co_spawn(core->strand, std::move(body),
                          boost::asio::bind_cancellation_slot(core->signal.slot(),
                                                              [core](std::exception_ptr error) {
                                                                  if (error)
                                                                      std::rethrow_exception(error);
                                                              }));
}

void abort_task(const std::shared_ptr<TaskCore>& core) {
    // Emitting a signal is not thread-safe, so it happens on the body's strand. `finished` is read
    // there too, when the post runs: an abort that comes too late does nothing.
    boost::asio::post(core->strand, [core] {
        if (!core->finished)
            core->signal.emit(boost::asio::cancellation_type::terminal);
    });
}

}  // namespace detail

boost::asio::any_io_executor task_base_executor(const boost::asio::any_io_executor& ex) {
    if (const auto* s = ex.target<detail::RuntimeStrand>()) return s->get_inner_executor().inner();
    if (const auto* s = ex.target<detail::TaskStrand>()) return s->get_inner_executor().inner();
    return beneath_root(ex);
}

boost::asio::any_io_executor root_strand(const boost::asio::any_io_executor& runtime) {
    // Unwrapped first, because the strand's type, which later `target` calls test, depends on the
    // executor type it is built over.
    if (const auto* r = runtime.target<detail::RuntimeExecutor>()) return boost::asio::make_strand(*r);
    return boost::asio::make_strand(runtime);
}

boost::asio::any_io_executor beneath_root(const boost::asio::any_io_executor& ex) {
    if (const auto* s = ex.target<detail::RootStrand>()) return s->get_inner_executor();
    return ex;
}

boost::asio::any_io_executor gated_executor(const Gate& gate, const boost::asio::any_io_executor& ex) {
    if (const auto* s = ex.target<detail::RuntimeStrand>()) return boost::asio::any_io_executor(gate.wrap(*s));
    if (const auto* s = ex.target<detail::TaskStrand>()) return boost::asio::any_io_executor(gate.wrap(*s));
    return boost::asio::any_io_executor(gate.wrap(ex));
}

}  // namespace support::async
