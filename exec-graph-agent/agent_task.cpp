// The agent task's run phase, its event sources and its main loop, and the entries that run
// an agent in real and in stepped time.

#include "exec-graph-agent/agent_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "exec-graph-runner/graph/async.hpp"
#include "exec-graph-runner/graph/model.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/graph/runner.hpp"
#include "support/async/long_work.hpp"
#include "support/async/mpsc.hpp"
#include "support/async/notify.hpp"
#include "support/async/task.hpp"
#include "support/log.hpp"

namespace exec_graph_connector::agent_task {

namespace asio = boost::asio;
namespace gr = exec_graph_runner::graph;
using exec_graph_toolbox::error::split_node_path;
using Outcome = std::expected<void, GraphError>;
using SteadyClock = std::chrono::steady_clock;

// How long a free run keeps a thread before it lets others have it (see `free_run`).
constexpr auto run_slice = std::chrono::milliseconds(2);

// ---- events of the source tasks ----

struct AsyncNodeDone {
    NodeId node;
    gr::AsyncCompletion completion;
    Token token;
};
// A batch that a source which lives on (a timer's, the executor channel's) hands to the main loop
// and gets back once the loop has run it. The items are the channel's own: a batch that is all the
// channel holds is taken by exchanging the channel's ring with this one (empty), so that no item
// is moved out of the channel and then destroyed there.
template <typename T>
class Relay {
public:
    support::async::detail::Ring<T> items;
    std::size_t next = 0;  // the first item the loop has not handled yet

    // The loop has run the batch: the next goes to the loop as soon as there is one.
    void ran() {
        items.clear();
        next = 0;
        take_next();
    }

protected:
    Relay() = default;
    ~Relay() = default;
    virtual void take_next() = 0;
};
using TimerRelay = Relay<Duration>;
using RequestRelay = Relay<gr::ExecutorRequest>;
struct TimedEventFired {
    std::shared_ptr<TimerRelay> relay;
    NodeId node;
    Token token;
};
struct TickFired {
    std::shared_ptr<TimerRelay> relay;
    Token token;
};
// Every request that was waiting when the source woke (at most `request_batch_limit`), in the
// order sent, from the relay's `next` on.
struct ExecutorMessage {
    std::shared_ptr<RequestRelay> relay;
    Token token;
};
struct UserTaskDone {
    std::expected<void, GraphError> result;
    Token token;
};
struct StatsDue {
    StatsCell::Sender cell;
    std::shared_ptr<SharedStats> stats;
};
struct DebugStateChanged {
    DebugCell::Receiver receiver;
};

using AgentTaskEvent =
    std::variant<AsyncNodeDone, TimedEventFired, TickFired, ExecutorMessage, UserTaskDone, StatsDue, DebugStateChanged>;
// No event: the source ended without one.
using SourceResult = std::optional<AgentTaskEvent>;
using SourceSet = support::async::TaskSet<SourceResult>;

namespace {

// ---- sources ----

asio::awaitable<SourceResult> await_node_source(std::unique_ptr<gr::PendingTask> task, NodeId node, Token token) {
    gr::AsyncCompletion completion = co_await std::move(*task).run();
    co_return AgentTaskEvent(AsyncNodeDone{node, std::move(completion), std::move(token)});
}

// A source that lives as long as its channel (a timer's, the executor channel's). It hands each
// batch (at most `limit` items) to the main loop as an event (made by `make` from the relay) and
// takes the next batch only once the loop has run this one: items that come meanwhile wait in
// the channel, under its own rule when it is full (a timer's drops firings). No coroutine waits
// for the channel: once the loop has run a batch (or at the start) the relay takes what is
// queued, or asks the channel to call it where the next item is sent, and that call hands the
// batch to the loop at once. A batch thus costs one wake-up, the loop's, and no task of its own.
// The source's task only holds the source's place in the set until the channel ends.
template <typename T, typename MakeEvent>
class ChannelRelay final : public Relay<T>, public std::enable_shared_from_this<ChannelRelay<T, MakeEvent>> {
public:
    ChannelRelay(typename support::async::Mpsc<T>::Receiver rx, SourceSet::Outlet out, std::size_t limit,
                 MakeEvent make)
        : rx_(std::move(rx)), out_(std::move(out)), limit_(limit), make_(std::move(make)) {}

    support::async::Notify ended;  // the channel has ended: no batch will come

    // Called when nobody else touches the items: at the start, and by the loop once it has run a batch.
    // The wake-up is parked again each time; while it is, it holds the relay, since a sender
    // completes it after letting the channel's lock go.
    void take_next() override {
        wake_.held = this->shared_from_this();
        if (rx_.park_when_readable(wake_)) return;
        wake_.held.reset();
        take();
    }

    // The source's task is gone (the channel ended, or the task set was dropped): a wake-up still
    // parked is taken back, so that the relay (and the channel's receiving end, which refuses
    // sends once it is gone) goes with the last event that holds it.
    void unpark() {
        if (wake_.take_back()) wake_.held.reset();
    }

private:
    struct Wake final : support::async::detail::StandingWaiter {
        explicit Wake(ChannelRelay& r) : relay(r) {}
        ChannelRelay& relay;
        std::shared_ptr<ChannelRelay> held;  // while parked, and until the call has returned
        void complete(boost::system::error_code ec, bool) override {
            const std::shared_ptr<ChannelRelay> keep = std::move(held);
            if (!ec) relay.take();
        }
    };

    // Something is queued, or the channel has ended.
    void take() {
        if (rx_.try_recv_all(this->items, limit_) == 0) {
            ended.notify_one();
            return;
        }
        out_.deliver(AgentTaskEvent(make_(std::static_pointer_cast<Relay<T>>(this->shared_from_this()))));
    }

    typename support::async::Mpsc<T>::Receiver rx_;
    SourceSet::Outlet out_;
    std::size_t limit_;
    MakeEvent make_;
    Wake wake_{*this};
};

template <typename T, typename MakeEvent>
asio::awaitable<SourceResult> relay_source(typename support::async::Mpsc<T>::Receiver rx, SourceSet::Outlet out,
                                           std::size_t limit, MakeEvent make) {
    auto relay = std::make_shared<ChannelRelay<T, MakeEvent>>(std::move(rx), std::move(out), limit, std::move(make));
    struct Unpark {
        ChannelRelay<T, MakeEvent>& relay;
        ~Unpark() { relay.unpark(); }
    } unpark{*relay};  // before the relay is let go
    relay->take_next();
    co_await relay->ended.notified();
    co_return std::nullopt;
}

template <typename MakeEvent>
asio::awaitable<SourceResult> timer_source(time_driver::IntervalReceiver rx, SourceSet::Outlet out, MakeEvent make) {
    return relay_source<Duration>(std::move(rx), std::move(out), firing_batch_limit, std::move(make));
}

// The loop has run the relay's batch: the source may take the next.
template <typename T>
void batch_ran(Relay<T>& relay) {
    relay.ran();
}

// The executor channel's source, as a timer's: one wake-up takes everything queued, so that
// under a flood the hand-off to the main loop is paid once per batch, not once per message, and
// no task is started or ended for a batch. It ends when every sending end is gone.
asio::awaitable<SourceResult> channel_source(gr::ExecutorReceiver rx, SourceSet::Outlet out, Token token) {
    return relay_source<gr::ExecutorRequest>(std::move(rx), std::move(out), request_batch_limit,
                                             [token = std::move(token)](std::shared_ptr<RequestRelay> r) {
                                                 return ExecutorMessage{std::move(r), token};
                                             });
}

// The rest of a batch, back in the set at once: what finished meanwhile (an asynchronous node
// that a request of the batch started) is taken in before the next request, as it would be
// had that request waited in the channel.
asio::awaitable<SourceResult> batch_rest_source(ExecutorMessage rest) { co_return AgentTaskEvent(std::move(rest)); }

asio::awaitable<SourceResult> user_task_source(agent::UserTask task, Token token) {
    std::expected<void, GraphError> result = co_await std::move(task);
    co_return AgentTaskEvent(UserTaskDone{std::move(result), std::move(token)});
}

asio::awaitable<SourceResult> stats_source(StatsCell::Sender cell, std::shared_ptr<SharedStats> stats) {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return AgentTaskEvent(StatsDue{std::move(cell), std::move(stats)});
}

asio::awaitable<SourceResult> debug_now_source(DebugCell::Receiver rx) {
    co_return AgentTaskEvent(DebugStateChanged{std::move(rx)});
}

asio::awaitable<SourceResult> debug_watch_source(DebugCell::Receiver rx) {
    const bool changed = co_await rx.changed();
    if (!changed) co_return std::nullopt;
    co_return AgentTaskEvent(DebugStateChanged{std::move(rx)});
}

// The executor beneath a task's strand, so that the sources run on every worker.
asio::any_io_executor base_executor(const asio::any_io_executor& ex) { return support::async::task_base_executor(ex); }

std::uint64_t micros_now(const TimeDriver& driver) {
    auto us = time_driver::time_driver_now(driver).as_micros();
    if (!us) throw std::overflow_error("internal error: agent time does not fit in microseconds");
    return *us;
}

// What the run phase works with; everything is borrowed from the main loop.
struct RunContext {
    const Graph& graph;
    GraphState& state;
    PauseFlag& pause;
    const TimeDriver& driver;
    SourceSet& tasks;
    asio::any_io_executor gated;  // sources run here: held while paused
    const DebugCell::Sender* debug_tx;
    DebugCell::Receiver* debug_rx;
    const SessionStateCell::Sender* session_state;
    SharedStats* stats;
    std::uint64_t* uncaught;

    // After a failure (an activation, an event start, an asynchronous completion): an empty
    // stack means that no catch took it.
    void note_failure() const {
        if (uncaught != nullptr && state.stack.empty()) ++*uncaught;
    }
    void note_outcome(gr::StepOutcome::Kind kind) const {
        using K = gr::StepOutcome::Kind;
        if (kind == K::NodeError || kind == K::InputError || kind == K::AlreadyRunning) note_failure();
    }
    gr::Driver run_driver;
    gr::ActivationCounts& counts;  // the fused free run's, while the statistics are kept

    void publish(SessionState event) const {
        if (session_state != nullptr) (void)session_state->send(std::make_shared<const SessionState>(std::move(event)));
    }
    // The pause window: the clock's tick freezes the timers, the flag holds the sources.
    void open_window() const {
        if (pause.paused()) return;
        time_driver::time_driver_tick(driver);
        publish(SessionState::paused());
        pause.set(true);
    }
    void close_window() const {
        if (!pause.paused()) return;
        time_driver::time_driver_end_tick(driver);
        publish(SessionState::running());
        pause.set(false);
    }
    void count(NodeId source, std::uint64_t outflow) const {
        if (stats == nullptr || source.is_null()) return;
        std::lock_guard lock(stats->mutex);
        count_link(stats->stats, source, outflow);
    }
};

// A start that failed is logged as the graph's.
[[gnu::noinline]] void start_failed(const RunContext& c, const GraphError& error) {
    (void)send_agent_log(c.graph, c.state, micros_now(c.driver), error);
    c.note_failure();
}

struct NotedSource {
    NodeId node;
    std::uint64_t outflow = gr::no_outflow;
};

NotedSource top_source(const GraphState& state) {
    if (state.stack.empty()) return {};
    const gr::StackEntry& top = state.stack.back();
    return NotedSource{top.source, top.source_outflow};
}

// Delivers the outbox: the node log, network messages and telemetry.
void deliver_outbox(const RunContext& c) {
    if (!agent_outbox_may_hold(c.state)) return;
    auto flushed = flush_agent_outbox(c.graph, c.state, time_driver::time_driver_now(c.driver));
    if (!flushed) throw std::logic_error("internal error: " + flushed.error().message());
}

// Hands the newly started asynchronous nodes to the task set.
[[gnu::noinline]] void hand_over(const RunContext& c, const Token& token) {
    std::vector<gr::PendingFuture> pending = std::move(c.state.pending);
    c.state.pending.clear();
    for (gr::PendingFuture& p : pending) {
        if (c.stats != nullptr) {
            std::lock_guard lock(c.stats->mutex);
            mark_async_started(c.stats->stats, p.node);
        }
        c.tasks.spawn_on(c.gated, await_node_source(std::move(p.future), p.node, token));
    }
}

// Delivers the outbox and hands the newly started asynchronous nodes to the task set; a run that
// started none (most) is done with a look at the list.
void flush_and_hand_over(const RunContext& c, const Token& token) {
    deliver_outbox(c);
    if (!c.state.pending.empty()) hand_over(c, token);
}

// A free run: the stack runs until it is empty, with no events and no debugger; errors have
// unwound the stack and node errors are in the node log. The fused driver runs the stretch,
// counting the activations where the statistics are kept; the stepwise one steps it, counting
// each step. The stretch runs in chunks of steps with a look at the clock between two, each
// chunk sized to take about `chunk_time`; a stretch that never ends (a flow loop without a
// wait) delivers the outbox every `outbox_steps` steps, so that it prints as it goes and its
// node log stays bounded. Chunks change nothing the graph can see: the engine stops between two
// steps and goes on from there.
//
// Under an instruction counter (callgrind runs the agent about 50 times slower) a chunk of
// 100 us is a few dozen steps, and the look at the clock between two becomes a share of the
// count that the agent does not have at its own speed; VANTOREL_RUN_CHUNK_STEPS=N makes every
// chunk N steps instead, whatever the clock says (the slices still end by the clock).
class FreeRun {
public:
    static constexpr auto chunk_time = std::chrono::microseconds(100);
    static constexpr std::uint64_t first_chunk = 256;
    static constexpr std::uint64_t max_chunk = std::uint64_t{1} << 20;
    static constexpr std::uint64_t outbox_steps = std::uint64_t{1} << 16;

    // A free run whose first chunk (`first`) has run.
    explicit FreeRun(const RunContext& c) : c_(c), chunk_(first_steps()), delivered_at_(c.state.steps) {}

    // The first chunk of a free run, before any clock is read: true when the stack is then
    // empty. A stretch that ends within it (every message of a steady stream) is this call.
    static bool first(const RunContext& c) {
        if (c.run_driver == gr::Driver::Fused && c.stats != nullptr) c.counts.prepare(c.graph);
        return chunk(c, first_steps());
    }
    // The start of an event with the values, then `first`, for the fused driver (whose counts
    // the main loop has sized for the graph): one call to the engine, which takes an entry that
    // the compiled code runs straight there. A start that fails is logged as the graph's, and the
    // run goes on from the stack as it was. With a `feed`, the events it gives follow in the same
    // call, each with a first chunk of its own, as one call each would run them; the feed logs
    // their failed starts.
    [[gnu::always_inline]] static bool first_event(const RunContext& c, std::span<Value> values, NodeId node,
                                                   gr::EventFeed* feed = nullptr) {
        gr::ActivationCounts* counts = c.stats != nullptr ? &c.counts : nullptr;
        const std::expected<std::size_t, GraphError> failed =
            gr::Runner::start_and_run(c.graph, c.state, node, values, counts, first_steps(), feed);
        if (!failed) [[unlikely]] {
            start_failed(c, failed.error());
            return first(c);
        }
        if (c.uncaught != nullptr) *c.uncaught += *failed;
        return c.state.stack.empty();
    }

    // Runs until the stack is empty (true) or for `slice` (false), which counts from the end of
    // the first chunk (or of the last slice's), and which the run outlasts by one chunk of
    // about `chunk_time` at most.
    bool run_for(SteadyClock::duration slice) {
        SteadyClock::time_point before = SteadyClock::now();
        const SteadyClock::time_point until = before + slice;
        for (;;) {
            if (c_.state.steps - delivered_at_ >= outbox_steps) {
                deliver_outbox(c_);
                delivered_at_ = c_.state.steps;
            }
            if (chunk(c_, chunk_)) return true;
            const SteadyClock::time_point after = SteadyClock::now();
            const auto took = after - before;
            if (fixed_chunk() == 0) {
                if (took < chunk_time / 2 && chunk_ < max_chunk)
                    chunk_ *= 2;
                else if (took > chunk_time * 2 && chunk_ > 1)
                    chunk_ /= 2;
            }
            if (after >= until) return false;
            before = after;
        }
    }

private:
    // VANTOREL_RUN_CHUNK_STEPS, read once: 0 when unset or not a positive count.
    static std::uint64_t fixed_chunk() {
        static const std::uint64_t steps = [] {
            const char* text = std::getenv("VANTOREL_RUN_CHUNK_STEPS");
            if (text == nullptr) return std::uint64_t{0};
            char* end = nullptr;
            const unsigned long long n = std::strtoull(text, &end, 10);
            return end != text && *end == '\0' ? std::min<std::uint64_t>(n, max_chunk) : std::uint64_t{0};
        }();
        return steps;
    }
    static std::uint64_t first_steps() { return fixed_chunk() != 0 ? fixed_chunk() : first_chunk; }

    // Runs `steps` steps at most; true when the stack is empty.
    static bool chunk(const RunContext& c, std::uint64_t steps) {
        if (c.run_driver == gr::Driver::Fused) {
            gr::ActivationCounts* counts = c.stats != nullptr ? &c.counts : nullptr;
            const std::size_t failed = gr::Runner::run(c.graph, c.state, counts, c.state.steps + steps);
            if (c.uncaught != nullptr) *c.uncaught += failed;
            return c.state.stack.empty();
        }
        return step_chunk(c, steps);
    }
    // `chunk` by the stepwise driver: out of line, so that the fused driver's chunk keeps no
    // frame for the outcomes of steps.
    [[gnu::noinline]] static bool step_chunk(const RunContext& c, std::uint64_t steps) {
        for (std::uint64_t i = 0; i < steps; ++i) {
            const NotedSource src = top_source(c.state);
            const gr::StepOutcome outcome = gr::Runner::step_plain(c.graph, c.state);
            if (outcome.kind == gr::StepOutcome::Kind::InputPending) continue;
            c.count(src.node, src.outflow);
            if (outcome.kind == gr::StepOutcome::Kind::Finished) return true;
            c.note_outcome(outcome.kind);
        }
        return false;
    }

    const RunContext& c_;
    std::uint64_t chunk_ = first_chunk;
    std::uint64_t delivered_at_;
};

// The fused driver's counts so far, into the statistics. The counts gather across the runs of
// one wake-up of the main loop and go in before it waits again: a batch of events pays one
// lock and one table update per link, not one per run.
void fold_counts(const RunContext& c) {
    if (c.run_driver != gr::Driver::Fused || c.stats == nullptr || c.counts.empty()) return;
    const std::span<const gr::ActivationCounts::Activations> counted = c.counts.take();
    std::lock_guard lock(c.stats->mutex);
    for (const auto& a : counted) count_link(c.stats->stats, a.source, a.outflow, a.n);
}

// A free run, first on the thread it started on: true when the stack is empty (the outbox
// then delivered and the asynchronous nodes it started handed to the task set). Otherwise the
// stretch kept that thread for `run_slice` and `rest` holds it, for `free_run_rest`. In stepped
// time the clock moves only between the polls of the run, so a stretch ends within the poll it
// started in. A stretch that needs no more (every message of a steady stream) is a plain call,
// with no `FreeRun` made: `free_run_on` takes what outlasts the first chunk.
bool free_run_on(const RunContext& c, const Token& token, std::optional<FreeRun>& rest) {
    FreeRun& run = rest.emplace(c);
    bool finished = run.run_for(run_slice);
    while (!finished && !time_driver::time_driver_is_real_time(c.driver)) finished = run.run_for(run_slice);
    if (!finished) return false;
    rest.reset();
    flush_and_hand_over(c, token);
    return true;
}
bool free_run_begin(const RunContext& c, const Token& token, std::optional<FreeRun>& rest) {
    if (!FreeRun::first(c)) return free_run_on(c, token, rest);
    flush_and_hand_over(c, token);
    return true;
}

// The rest of a stretch that outlasted its first slice: in slices of `run_slice` on the
// long-work threads, taking turns with every other long stretch there, while this task waits
// without holding a thread of the runtime, so that timers, I/O, links and every other graph keep
// their pace beside any number of endless stretches. Nothing else of the agent runs meanwhile
// (the main loop awaits this), so the stretch still has the graph state to itself. Then the
// outbox is delivered and the asynchronous nodes it started go to the task set.
asio::awaitable<void> free_run_rest(const RunContext& c, const Token& token, FreeRun& run) {
    support::async::LongSlice slice = [&run] { return run.run_for(run_slice); };
    co_await support::async::run_long(std::move(slice));
    flush_and_hand_over(c, token);
}

// Runs a free run to its end (`free_run_begin`, then `free_run_rest` when it needs more).
asio::awaitable<void> free_run(const RunContext& c, const Token& token) {
    std::optional<FreeRun> rest;
    if (free_run_begin(c, token, rest)) co_return;
    co_await free_run_rest(c, token, *rest);
}

// One debugger step; true when it found the stack empty.
bool step_once(const RunContext& c, const Token& token) {
    using K = gr::StepOutcome::Kind;
    if (c.debug_tx != nullptr) c.debug_tx->store_silent(0);
    c.open_window();
    const NotedSource src = top_source(c.state);
    gr::StepOutcome outcome = gr::Runner::step(c.graph, c.state);
    if (outcome.kind != K::InputPending) c.count(src.node, src.outflow);
    if (outcome.kind == K::Finished) {
        if (c.debug_tx != nullptr) c.debug_tx->store_silent(2);
        return true;
    }
    c.note_outcome(outcome.kind);
    if (c.session_state != nullptr) {
        switch (outcome.kind) {
            case K::InputError:
            case K::NodeError: {
                const NodeId node = outcome.node;
                const std::uint64_t pin = outcome.pin;
                std::vector<Value> inputs = outcome.values;
                c.publish(build_exec_event(SessionState::Kind::exec_error, c.graph, node, pin, inputs, {},
                                           gr::outcome_to_error(outcome)));
                break;
            }
            case K::AlreadyRunning:
            case K::InputPending:
            case K::AsyncStarted:
                c.publish(build_exec_event(SessionState::Kind::exec_start, c.graph, outcome.node, outcome.pin,
                                           outcome.values));
                break;
            case K::Executed:
                c.publish(build_exec_event(SessionState::Kind::exec_finish, c.graph, outcome.node, outcome.pin,
                                           outcome.values, outcome.outputs));
                break;
            case K::Finished:
                break;
        }
    }
    flush_and_hand_over(c, token);
    return false;
}

// The run phase: runs the graph from the node that just ran until its stack is empty, freely
// or under the debugger. true: a stop was requested (or the debug state's sender is gone).
asio::awaitable<bool> agent_task_run(const RunContext& c, std::vector<Value> values, Outcome outcome, NodeId node,
                                     Token token) {
    if (c.debug_rx == nullptr) {
        co_await free_run(c, token);
        co_return false;
    }
    std::uint8_t debug = c.debug_rx->borrow_and_update();
    if (debug != 1) {
        if (!c.pause.paused()) {
            time_driver::time_driver_tick(c.driver);
            c.pause.set(true);
        }
        if (c.session_state != nullptr) {
            if (outcome)
                c.publish(build_exec_event(SessionState::Kind::exec_finish, c.graph, node, gr::pure_pin, {}, values));
            else
                c.publish(build_exec_event(SessionState::Kind::exec_error, c.graph, node, gr::pure_pin, values, {},
                                           outcome.error()));
        }
        const bool alive = co_await c.debug_rx->changed();
        if (!alive) co_return true;
    }
    for (;;) {
        debug = c.debug_rx->borrow_and_update();
        if (debug == 3) co_return true;
        if (debug == 1) {
            c.close_window();
            co_await free_run(c, token);
            co_return false;
        }
        if (debug == 2) {
            const bool finished = step_once(c, token);
            if (finished) {
                c.close_window();
                co_await free_run(c, token);
                co_return false;
            }
            continue;
        }
        c.open_window();
        const bool alive = co_await c.debug_rx->changed();
        if (!alive) co_return true;
    }
}

// An event's run as far as it went without waiting (`begin_event`); `held` only where it is
// not over, so that an event that is (every message of a steady stream) makes and ends nothing.
struct Begun {
    enum Kind { over, long_stretch, debugger } kind = over;
    struct Held {
        Outcome started;
        std::vector<Value> values;    // for the debugger's event
        std::optional<FreeRun> rest;  // a long stretch's
    };
    std::unique_ptr<Held> held;
};

// Starts the event node with the values; a start that fails is logged as the graph's.
Outcome start_event(const RunContext& c, std::span<Value> values, NodeId node) {
    Outcome started = gr::Runner::start_with(c.graph, c.state, node, values);
    if (!started) [[unlikely]]
        start_failed(c, started.error());
    return started;
}

// Whether an event starts with `FreeRun::first_event` (every event of a free run): the fused
// driver, the pause window shut, and no debugger that holds the event.
[[gnu::always_inline]] inline bool starts_freely(const RunContext& c) {
    return c.run_driver == gr::Driver::Fused && (c.debug_rx == nullptr || c.debug_rx->borrow_and_update() == 1) &&
           !c.pause.paused();
}

// An event's run once its first chunk is done (`finished`: the stack then empty): the outbox
// delivered and the asynchronous nodes handed over, or the stretch that outlasts the chunk.
Begun begun_after_first(const RunContext& c, const Token& token, bool finished) {
    Begun b;
    if (finished) {
        flush_and_hand_over(c, token);
        return b;
    }
    b.held = std::make_unique<Begun::Held>();
    b.kind = free_run_on(c, token, b.held->rest) ? Begun::over : Begun::long_stretch;
    return b;
}

// Starts the event node with the values and runs the graph from it as far as that needs no
// waiting: the start, and a stretch that no debugger holds and that ends within its first
// slice, are a plain call. `finish_event` awaits the rest of what is not `over`.
Begun begin_event(const RunContext& c, std::span<Value> values, NodeId node, const Token& token) {
    const bool held = c.debug_rx != nullptr && c.debug_rx->borrow_and_update() != 1;
    if (!held && c.run_driver == gr::Driver::Fused && !c.pause.paused()) [[likely]]
        return begun_after_first(c, token, FreeRun::first_event(c, values, node));
    if (held) {
        Begun b;
        b.held = std::make_unique<Begun::Held>();
        Begun::Held& h = *b.held;
        h.values.assign(values.begin(), values.end());
        h.started = start_event(c, values, node);
        b.kind = Begun::debugger;
        return b;
    }
    // The start, then the window closed where it is open, then the run.
    (void)start_event(c, values, node);
    if (c.debug_rx != nullptr) c.close_window();
    return begun_after_first(c, token, FreeRun::first(c));
}

// The rest of an event's run that `begin_event` left; true: a stop was requested.
asio::awaitable<bool> finish_event(const RunContext& c, Begun& b, NodeId node, Token token) {
    if (b.kind == Begun::long_stretch) {
        co_await free_run_rest(c, token, *b.held->rest);
        co_return false;
    }
    const bool stop =
        co_await agent_task_run(c, std::move(b.held->values), std::move(b.held->started), node, std::move(token));
    co_return stop;
}

// Starts the event node with the values and runs the graph from it; true: a stop was requested.
asio::awaitable<bool> agent_task_start_event(const RunContext& c, std::vector<Value> values, NodeId node,
                                             Token token) {
    Begun b = begin_event(c, values, node, token);
    if (b.kind == Begun::over) co_return false;
    const bool stop = co_await finish_event(c, b, node, std::move(token));
    co_return stop;
}

// What the main loop keeps for the handlers.
struct Loop {
    AgentTaskInputs& in;
    RunContext& run;
    SourceSet& tasks;
    asio::any_io_executor gated;
    asio::any_io_executor plain;
    asio::any_io_executor near;  // gated too: the loop's own executor, for the sources that only wait
    bool near_is_serial;         // `near` is the loop's strand: sources there need no strand of their own

    mutable agent::HaltCheck halted;

    // After every run: a stop ends the task; so does a halt, with its value. The run that goes on
    // (every one but the last) is a flag test and a look at the resources' count of additions, in line
    // in the loop that runs the events; the rest is out of line.
    [[gnu::always_inline]] std::optional<AgentResult> after_run(bool stop) const {
        const gr::GraphResources& resources = *in.state->resources;
        if (!stop && !halted.may_find(resources, resources.additions())) [[likely]]
            return std::nullopt;
        return stopped_or_halted(stop);
    }
    [[gnu::noinline]] std::optional<AgentResult> stopped_or_halted(bool stop) const {
        if (stop) return std::unexpected(GraphError(std::string(task_aborted_text)));
        if (auto result = halted(*in.state->resources)) return *result;
        return std::nullopt;
    }
    void arm(asio::awaitable<SourceResult> source) const { tasks.spawn_on(gated, std::move(source)); }
    void arm_near(asio::awaitable<SourceResult> source) const {
        if (near_is_serial)
            tasks.spawn_on_serial(near, std::move(source));
        else
            tasks.spawn_on(near, std::move(source));
    }
    void arm_timer(time_driver::IntervalReceiver rx, NodeId node, Token token) const {
        arm_near(timer_source(std::move(rx), tasks.outlet(), [node, token = std::move(token)](std::shared_ptr<TimerRelay> r) {
            return TimedEventFired{std::move(r), node, token};
        }));
    }
    void arm_tick(time_driver::IntervalReceiver rx, Token token) const {
        arm_near(timer_source(std::move(rx), tasks.outlet(), [token = std::move(token)](std::shared_ptr<TimerRelay> r) {
            return TickFired{std::move(r), token};
        }));
    }
};

asio::awaitable<std::optional<AgentResult>> on_async_done(const Loop& l, AsyncNodeDone& e) {
    if (l.in.stats) {
        std::lock_guard lock(l.in.stats->mutex);
        add_node_time(l.in.stats->stats,
                      e.node, Duration::from_nanos(static_cast<std::uint64_t>(std::max<std::int64_t>(0, e.completion.elapsed.count()))));
    }
    std::vector<Value> values = e.completion.outputs;
    Outcome outcome = gr::Runner::complete_async(*l.in.graph, *l.in.state, e.node, std::move(e.completion));
    if (!outcome) {
        (void)send_agent_log(*l.in.graph, *l.in.state, micros_now(*l.in.driver), outcome.error());
        l.run.note_failure();
    }
    const bool stop = co_await agent_task_run(l.run, std::move(values), std::move(outcome), e.node, std::move(e.token));
    co_return l.after_run(stop);
}

asio::awaitable<std::optional<AgentResult>> on_timer(const Loop& l, TimedEventFired& e) {
    TimerRelay& relay = *e.relay;
    for (std::size_t i = 0; i < relay.items.size(); ++i) {
        Begun begun = begin_event(l.run, {}, e.node, e.token);
        bool stop = false;
        if (begun.kind != Begun::over) stop = co_await finish_event(l.run, begun, e.node, e.token);
        if (auto end = l.after_run(stop)) co_return end;
    }
    batch_ran(relay);
    co_return std::nullopt;
}

asio::awaitable<std::optional<AgentResult>> on_tick(const Loop& l, TickFired& e) {
    TimerRelay& relay = *e.relay;
    const double period = l.in.tick_period.as_secs_f64();
    for (NodeId node : l.in.on_tick) {
        Value input = Value::make(period);
        Begun begun = begin_event(l.run, {&input, 1}, node, e.token);
        bool stop = false;
        if (begun.kind != Begun::over) stop = co_await finish_event(l.run, begun, node, e.token);
        if (auto end = l.after_run(stop)) co_return end;
    }
    batch_ran(relay);
    co_return std::nullopt;
}

// Whether an event's run that ended (the stack empty) left the loop nothing to do before the
// next request: nothing to deliver or hand over, and no halt to look for.
[[gnu::always_inline]] inline bool left_nothing(const Loop& l) {
    const GraphState& state = l.run.state;
    const gr::GraphResources& resources = *state.resources;
    return state.pending.empty() && !agent_outbox_may_hold(state) && !l.halted.may_find(resources, resources.additions());
}

// The triggers of a batch that follow the first one a plain run starts with, for the engine to
// run in the same call (see `gr::EventFeed`): the next request, while the event that ran left
// the loop nothing to do and that request is a trigger that starts freely. `next` only reads
// the task's state (the engine may hold the graph variables' lock as it asks).
class PlainTriggers final : public gr::EventFeed {
public:
    PlainTriggers(const Loop& l, RequestRelay& relay) : l_(l), relay_(relay) {}

    // Takes the next request into `node` and `inputs` where it is a trigger that starts freely.
    [[gnu::always_inline]] bool take() {
        if (relay_.next == relay_.items.size()) return false;
        auto* trigger = std::get_if<gr::ExecutorTrigger>(&relay_.items[relay_.next]);
        if (trigger == nullptr || !starts_freely(l_.run)) return false;
        ++relay_.next;
        node = trigger->node;
        inputs = {trigger->values.data(), trigger->values.size()};
        return true;
    }
    bool next() override { return left_nothing(l_) && take(); }
    void start_failed(GraphError error) override { agent_task::start_failed(l_.run, error); }

private:
    const Loop& l_;
    RequestRelay& relay_;
};

// Runs the batch's triggers from `relay.next` on, one after the other in one call of the engine,
// for as long as each is an event that starts freely and leaves the loop nothing to do before
// the next request (every message of a steady stream): its first chunk emptied the stack and it
// left nothing to deliver or hand over and no halt to look for, so that what `begin_event` and
// the loop do after a run would do nothing. Stops before a request that is not such a trigger
// (false), or after a trigger whose run the loop goes on with (true: `begun` as `begin_event`
// leaves it, `node` its entry node).
bool run_plain_triggers(const Loop& l, RequestRelay& relay, const Token& token, Begun& begun, NodeId& node) {
    PlainTriggers feed(l, relay);
    if (!feed.take()) return false;
    // The feed's `node` is then the entry of the last trigger taken, the one that ran last.
    const bool finished = FreeRun::first_event(l.run, feed.inputs, feed.node, &feed);
    if (finished && left_nothing(l)) [[likely]]
        return false;
    node = feed.node;
    begun = begun_after_first(l.run, token, finished);
    return true;
}

// The requests of a batch are handled one at a time in the order sent; a trigger's run goes
// to the point where the graph waits before the next request is looked at, and a run that ends
// the task leaves the rest of the batch unhandled, as it would have stayed in the channel. A
// run that hands asynchronous work to the set puts the rest of the batch back behind it.
asio::awaitable<std::optional<AgentResult>> on_message(const Loop& l, ExecutorMessage& e) {
    RequestRelay& relay = *e.relay;
    // Tasks started so far, read only while another request waits behind the one run: only the
    // loop starts tasks, so the count after one request is the count before the next, and a
    // batch of one reads none.
    std::size_t tasks_before = relay.items.size() - relay.next > 1 ? l.tasks.started() : 0;
    while (relay.next < relay.items.size()) {
        Begun begun;
        NodeId node;
        if (!run_plain_triggers(l, relay, e.token, begun, node)) {
            if (relay.next == relay.items.size()) break;
            gr::ExecutorRequest& request = relay.items[relay.next++];
            if (auto* log = std::get_if<gr::ExecutorLog>(&request)) {
                const std::string_view name = l.in.graph->node_name(log->node);
                (void)send_agent_log(*l.in.graph, *l.in.state, micros_now(*l.in.driver),
                                     GraphError(std::move(log->message), split_node_path(name)));
                continue;
            }
            auto& trigger = std::get<gr::ExecutorTrigger>(request);
            node = trigger.node;
            begun = begin_event(l.run, {trigger.values.data(), trigger.values.size()}, trigger.node, e.token);
        }
        bool stop = false;
        if (begun.kind != Begun::over) stop = co_await finish_event(l.run, begun, node, e.token);
        if (auto end = l.after_run(stop)) co_return end;
        if (relay.next < relay.items.size()) {
            const std::size_t tasks_after = l.tasks.started();
            if (tasks_after > tasks_before) {
                l.arm_near(batch_rest_source(std::move(e)));
                co_return std::nullopt;
            }
            tasks_before = tasks_after;
        }
    }
    batch_ran(relay);
    co_return std::nullopt;
}

std::optional<AgentResult> on_user_task(const Loop& l, UserTaskDone& e) {
    if (e.result) return std::nullopt;
    const std::string text = e.result.error().report();
    support::log::error(log_target, "user task errored: {}", logged_report(*l.in.graph, e.result.error()));
    return std::unexpected(GraphError(text));
}

void on_stats(const Loop& l, StatsDue& e) {
    {
        std::lock_guard lock(e.stats->mutex);
        (void)e.cell.send(std::make_shared<const StatsSnapshot>(take_stats(e.stats->stats)));
    }
    l.arm(stats_source(std::move(e.cell), std::move(e.stats)));
}

std::optional<AgentResult> on_debug(const Loop& l, DebugStateChanged& e) {
    const std::uint8_t debug = e.receiver.borrow_and_update();
    if (debug >= 3) return std::unexpected(GraphError(std::string(task_aborted_text)));
    if (debug == 0)
        l.run.open_window();
    else
        l.run.close_window();
    l.tasks.spawn_on(l.plain, debug_watch_source(std::move(e.receiver)));
    return std::nullopt;
}

}  // namespace

asio::awaitable<AgentResult> agent_task_main(AgentTaskInputs in) {
    const asio::any_io_executor own = co_await asio::this_coro::executor;
    const asio::any_io_executor plain = in.executor ? in.executor : base_executor(own);
    const asio::any_io_executor gated = in.pause->wrap(plain);
    const TimeDriver& driver = *in.driver;

    Token token = std::make_shared<const LivenessToken>();
    SourceSet tasks(plain);
    gr::ActivationCounts counts;
    RunContext run{*in.graph,   *in.state,  *in.pause,        driver,         tasks,
                   gated,       in.debug_tx, in.debug_rx,     in.session_state, in.stats.get(),
                   in.uncaught_errors, in.run_driver, counts};
    // The executor channel's, the timers' and the tick's sources only wait and hand over what
    // came: on the loop's own executor (its strand in real time), a sender's wake-up (a node's
    // request, a timer's firing) is the only hand-off between threads; its finishing and its
    // re-arming stay on the loop's thread.
    const asio::any_io_executor near = in.executor ? gated : in.pause->wrap(own);
    const Loop loop{in, run, tasks, gated, plain, near, !in.executor};
    // However the task ends, the statistics have the counts of its last runs.
    struct FoldAtEnd {
        const RunContext& run;
        ~FoldAtEnd() {
            try {
                fold_counts(run);
            } catch (const std::exception& e) {
                support::log::error(log_target, "statistics lost at the end: {}", e.what());
            }
        }
    } fold_at_end{run};

    // The graph's code is bound before its first event, which may be a timer's firing: its
    // lateness then does not include the binding. The counts are sized for the graph, the task's
    // for as long as it runs, once (`FreeRun::first_event` counts without looking).
    if (in.run_driver == gr::Driver::Fused) {
        gr::Runner::prepare(*in.graph, *in.state);
        if (in.stats) counts.prepare(*in.graph);
    }
    for (NodeId node : in.on_start) {
        std::vector<Value> none;
        const bool stop = co_await agent_task_start_event(run, std::move(none), node, token);
        if (auto end = loop.after_run(stop)) co_return *end;
    }

    // User tasks and the executor channel registered for this graph state.
    gr::GraphResources& resources = *in.state->resources;
    std::vector<agent::UserTask> user_tasks;
    if (resources.contains_resource(gr::resource_key<agent::ExecutorTasks>())) {
        auto table = resources.resource<agent::ExecutorTasks>();
        if (auto* list = table->entries.get(in.key)) user_tasks.swap(*list);
    }
    for (agent::UserTask& task : user_tasks) loop.arm(user_task_source(std::move(task), token));
    user_tasks.clear();
    std::optional<gr::ExecutorChannelEntry> channel;
    if (resources.contains_resource(gr::resource_key<gr::ExecutorChannel>())) {
        auto table = resources.resource<gr::ExecutorChannel>();
        channel = table->entries.remove(in.key);
    }
    if (channel) {
        loop.arm_near(channel_source(std::move(channel->receiver), tasks.outlet(), token));
        channel.reset();  // its sending end: the channel closes once no node holds one
    }

    if (in.debug_rx != nullptr) tasks.spawn_on(plain, debug_now_source(*in.debug_rx));
    if (in.stats_cell) {
        if (in.stats)
            loop.arm(stats_source(std::move(*in.stats_cell), in.stats));
        in.stats_cell.reset();
    }
    std::optional<time_driver::IntervalReceiver> idle_tick;
    {
        time_driver::IntervalReceiver tick = time_driver::time_driver_interval(driver, in.tick_period);
        if (!in.on_tick.empty())
            loop.arm_tick(std::move(tick), token);
        else
            idle_tick.emplace(std::move(tick));  // registered all the same, never read
    }
    for (const auto& [node, period] : in.on_timer)
        loop.arm_timer(time_driver::time_driver_interval(driver, period), node, token);

    const std::weak_ptr<const LivenessToken> alive = token;
    token.reset();

    for (;;) {
        if (alive.expired()) co_return true;
        fold_counts(run);
        std::optional<support::async::TaskResult<SourceResult>> next = co_await tasks.join_next();
        if (!next) co_return true;
        if (!next->has_value()) co_return std::unexpected(GraphError(next->error().message()));
        SourceResult& result = **next;
        if (!result) continue;
        AgentTaskEvent& event = *result;
        std::optional<AgentResult> end;
        if (auto* e = std::get_if<AsyncNodeDone>(&event)) {
            end = co_await on_async_done(loop, *e);
        } else if (auto* t = std::get_if<TimedEventFired>(&event)) {
            end = co_await on_timer(loop, *t);
        } else if (auto* k = std::get_if<TickFired>(&event)) {
            end = co_await on_tick(loop, *k);
        } else if (auto* m = std::get_if<ExecutorMessage>(&event)) {
            end = co_await on_message(loop, *m);
        } else if (auto* u = std::get_if<UserTaskDone>(&event)) {
            end = on_user_task(loop, *u);
        } else if (auto* s = std::get_if<StatsDue>(&event)) {
            on_stats(loop, *s);
        } else if (auto* d = std::get_if<DebugStateChanged>(&event)) {
            end = on_debug(loop, *d);
        }
        if (end) co_return std::move(*end);
    }
}

bool run_failed(const AgentResult& result, AgentHandle& handle) {
    if (!result || !*result) return true;
    const agent::Agent& ended = agent::current_agent(handle);
    return ended.uncaught_errors > 0 && !agent::halt_result(*ended.state.resources);
}

asio::awaitable<AgentResult> run_agent_task(AgentHandle& handle, SessionCells cells) {
    agent::Agent& agent = agent::current_agent(handle);
    if (auto halted = agent::halt_result(*agent.state.resources)) co_return *halted;
    std::optional<DebugCell::Receiver> debug_rx;
    if (cells.debug) debug_rx.emplace(cells.debug->subscribe());
    if (cells.state) (void)cells.state->send(std::make_shared<const SessionState>(SessionState::paused()));
    PauseFlag pause(cells.debug != nullptr);

    std::optional<connector::ConnectorResource> link;
    {
        auto res = agent.state.resources->get_resource<connector::ConnectorResource>();
        if (res) link.emplace(**res);
    }
    if (!link) co_return std::unexpected(GraphError(std::string(connector_not_found_text)));
    connector::connector_send_info(*link->connector, link->agent_id);
    std::shared_ptr<SharedStats> stats;
    if (cells.stats) stats = std::make_shared<SharedStats>();
    std::optional<TimeDriver> driver;
    {
        auto res = agent.state.resources->get_resource<agent::TimeResource>();
        if (res) driver.emplace((*res)->driver);
    }
    if (!driver) co_return std::unexpected(GraphError("timestamp not found"));

    AgentTaskInputs in;
    in.on_start = agent.on_start;
    in.on_timer = agent.on_timer;
    in.on_tick = agent.on_tick;
    in.graph = agent.graph.get();
    in.state = &agent.state;
    in.key = handle.key();
    in.debug_tx = cells.debug.get();
    in.debug_rx = debug_rx ? &*debug_rx : nullptr;
    in.session_state = cells.state.get();
    in.stats = std::move(stats);
    in.pause = &pause;
    in.driver = std::move(driver);
    in.tick_period = Duration::seconds(1);
    in.stats_cell = std::move(cells.stats);
    in.uncaught_errors = &agent.uncaught_errors;
    in.run_driver = cells.run_driver;
    AgentResult result = co_await agent_task_main(std::move(in));
    co_return result;
}

namespace {

using Finish = support::async::Mpsc<AgentResult>;

asio::awaitable<void> report_agent(std::shared_ptr<AgentHandle> handle, SessionCells cells, Finish::Sender done) {
    std::optional<AgentResult> r;
    try {
        AgentResult ended = co_await run_agent_task(*handle, std::move(cells));
        r.emplace(std::move(ended));
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;
        r.emplace(std::unexpected(GraphError(e.what())));
    } catch (const std::exception& e) {
        r.emplace(std::unexpected(GraphError(e.what())));
    }
    (void)done.try_send(std::move(*r));
}

asio::awaitable<void> report_driver(TimeDriver driver, Finish::Sender done) {
    auto r = co_await time_driver::time_driver_task(std::move(driver));
    if (!r) (void)done.try_send(std::unexpected(std::move(r.error())));
}

}  // namespace

asio::awaitable<AgentResult> run_agent_real_time(std::shared_ptr<AgentHandle> handle, SessionCells cells) {
    const asio::any_io_executor ex = base_executor(co_await asio::this_coro::executor);
    auto [tx, rx] = Finish::channel(2);
    auto driver_task = support::async::spawn(ex, report_driver(agent::agent_time_driver(*handle), tx));
    auto agent_task = support::async::spawn(ex, report_agent(handle, std::move(cells), tx));
    { auto drop = std::move(tx); }
    std::optional<AgentResult> first = co_await rx.recv();
    driver_task.abort();
    agent_task.abort();
    (void)co_await driver_task.join();
    (void)co_await agent_task.join();
    if (!first) co_return std::unexpected(GraphError("task was cancelled"));
    co_return std::move(*first);
}

// ---- stepped time ----

struct SteppedRun::Impl {
    asio::io_context io;
    TimeDriver driver;
    std::optional<AgentResult> result;
    bool done = false;

    explicit Impl(TimeDriver d) : driver(std::move(d)) {}
};

SteppedRun::SteppedRun(AgentHandle& handle, SessionCells cells)
    : impl_(std::make_unique<Impl>(agent::agent_time_driver(handle))) {
    Impl* impl = impl_.get();
    asio::co_spawn(impl->io, run_agent_task(handle, std::move(cells)),
                   [impl](std::exception_ptr error, AgentResult r) {
                       impl->done = true;
                       if (error) {
                           try {
                               std::rethrow_exception(error);
                           } catch (const std::exception& e) {
                               impl->result = std::unexpected(GraphError(e.what()));
                           }
                           return;
                       }
                       impl->result = std::move(r);
                   });
    poll();
}

SteppedRun::~SteppedRun() = default;

bool SteppedRun::poll() {
    impl_->io.restart();
    impl_->io.poll();
    return impl_->done;
}

bool SteppedRun::advance_to(Duration t) {
    time_driver::time_driver_set_time(impl_->driver, t);
    return poll();
}

bool SteppedRun::advance_by(Duration d) { return advance_to(now() + d); }

Duration SteppedRun::now() const { return time_driver::time_driver_now(impl_->driver); }
bool SteppedRun::finished() const { return impl_->done; }
const std::optional<AgentResult>& SteppedRun::result() const { return impl_->result; }

asio::awaitable<AgentResult> run_agent_simulated(AgentHandle& handle, double speed, Duration step) {
    if (!(speed > 0.0) || !std::isfinite(speed)) co_return std::unexpected(GraphError(std::string(invalid_speed_text)));
    // A pause too long to count is capped at a year; one too short to count is none.
    const double pause_secs = std::min(step.as_secs_f64() / speed, 365.0 * 24 * 3600);
    const auto pause = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(pause_secs));
    const TimeDriver driver = agent::agent_time_driver(handle);
    SteppedRun run(handle);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    Duration simulated;
    while (!run.finished()) {
        timer.expires_after(pause);
        co_await timer.async_wait(asio::use_awaitable);
        // What came in during the pause (network input, telemetry of a vehicle that the clock
        // moved at the last step) is taken in before the clock moves on, so that one step's
        // input never mixes with what the next step sets off. What moves with the clock (an
        // emulated vehicle and its link) is waited for until it has caught up, however long
        // this machine takes (a short pause at a high speed, a busy machine): otherwise one
        // step's records pile onto the next one's. One that never catches up holds a step at
        // most `catch_up_limit`.
        if (run.poll()) break;
        const auto give_up = std::chrono::steady_clock::now() + catch_up_limit;
        while (!time_driver::time_driver_caught_up(driver) && std::chrono::steady_clock::now() < give_up) {
            timer.expires_after(catch_up_poll_period);
            co_await timer.async_wait(asio::use_awaitable);
            if (run.poll()) break;
        }
        if (run.finished() || run.poll()) break;
        simulated = simulated + step;
        run.advance_to(simulated);
    }
    co_return *run.result();
}

}  // namespace exec_graph_connector::agent_task
