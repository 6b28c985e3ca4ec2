// Sessions in real time: creation paused or running, state events, commands, actions, a
// session that finishes by itself, destruction, and failures.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <thread>

#include "exec-graph-agent/multi_agent.hpp"
#include "exec-graph-agent/tests/agent_test_support.hpp"
#include "exec-graph-toolbox/versions/load.hpp"
#include "support/async/tests/harness.hpp"

namespace exec_graph_connector::testing {
namespace {

namespace asio = boost::asio;
using multi_agent::SessionCommand;
using multi_agent::SessionEvent;
using multi_agent::SessionStateCode;
using support::async::harness::eventually;
using support::async::harness::Harness;
using support::async::harness::pause_for;
using namespace std::chrono_literals;

// Drives sessions of a MultiAgent in real time and checks them from three sides: the events that
// subscribers get, the session list, and the journal that test nodes write. The string helpers
// build small JSON graph documents, project_link turns one into a link with a recording connector,
// and a coroutine per scenario runs on a Harness. Scenarios that check events start collect before
// they create the session, so that creation itself is seen. Changes come in from other coroutines
// and threads, so expected ones are awaited with eventually, while fixed pauses give unwanted ones
// time to show.
std::string node_add(std::string_view id, std::string_view type, std::string_view inputs, std::string_view outputs) {
    return fmt::format(R"({{"NodeAdd":{{"id":"{}","type":"{}","position":[0,0],"inputs":[{}],"outputs":[{}]}}}})", id,
                       type, inputs, outputs);
}
// The handles are fixed to "out" and "in", so both nodes need flow pins with those ids, as
// flow_out_pin and flow_in_pin declare them. Doubled braces in the format string come out as
// single ones.
std::string link_op(std::string_view src, std::string_view dst) {
    return fmt::format(R"({{"ConnectionAdd":{{"source":"{}","sourceHandle":"out","target":"{}","targetHandle":"in"}}}})",
                       src, dst);
}
constexpr std::string_view flow_in_pin = R"({"id":"in","label":"in","valueType":"flow"})";
constexpr std::string_view flow_out_pin = R"({"id":"out","label":"out","valueType":"flow"})";

// Timer at 50 Hz -> mark "tick".
std::string timer_graph() {
    // 50 Hz is one tick every 20 ms, which sets the scale for the pauses in paused_session.
    return fmt::format(R"({{"vantorelVersion":"0.6.0","operations":[{},{},{}]}})",
                       node_add("t", "event/on_timer", R"({"id":"Hz","label":"Hz","valueType":"f64","value":50.0})",
                                flow_out_pin),
                       node_add("tick", "t/mark", flow_in_pin, flow_out_pin), link_op("t", "tick"));
}

// Start -> halt with success.
std::string halting_graph() {
    return fmt::format(R"({{"vantorelVersion":"0.6.0","operations":[{},{},{}]}})",
                       node_add("s", "event/on_start", "", flow_out_pin), node_add("h", "flow/halt_success", flow_in_pin, ""),
                       link_op("s", "h"));
}

// Collects the session events from a subscription, from any thread.
struct Events {
    std::mutex mutex;
    std::vector<SessionEvent> seen;
    // Returns a snapshot, so that callers can index and iterate without the lock while collect
    // goes on appending.
    std::vector<SessionEvent> copy() {
        std::lock_guard lock(mutex);
        return seen;
    }
    // `state` is ignored for destroyed events, so callers asking for those can leave it out.
    bool has(SessionEvent::Kind kind, SessionStateCode state = SessionStateCode::paused) {
        std::lock_guard lock(mutex);
        // Searches the whole history: once a state was reported, the answer stays true even after
        // the session has left it.
        for (const auto& e : seen)
            if (e.kind == kind && (kind == SessionEvent::Kind::destroyed || e.state == state)) return true;
        return false;
    }
};

// Both parameters are taken by value, so the coroutine frame owns the receiver and shares the
// Events. It runs detached and may outlive the scenario that started it.
asio::awaitable<void> collect(multi_agent::SessionEvents::Receiver rx, std::shared_ptr<Events> into) {
    for (;;) {
        auto e = co_await rx.recv();
        if (!e) co_return;
        // Taken after the co_await and released at the end of each round, so the lock is never
        // held while the coroutine is suspended.
        std::lock_guard lock(into->mutex);
        into->seen.push_back(std::move(*e));
    }
}

class SessionTest : public AgentFixture {
protected:
    // A document that does not parse throws, which ends the test at once with the parser's report
    // instead of going on without a graph.
    connector::SharedConnectorHandle project_link(std::string name, const std::string& document) {
        auto graph = exec_graph_toolbox::versions::parse_graph_document<exec_graph_toolbox::graphv6::GraphV6>(document);
        if (!graph) throw std::runtime_error(graph.error().report());
        return connector::make_shared_connector(test_project(std::move(name), std::move(*graph)), {},
                                                std::make_unique<RecordingConnector>(recorded));
    }
    multi_agent::MultiAgent agents{nullptr, [this] { return registry; }};
    std::shared_ptr<Events> events = std::make_shared<Events>();
};

// Takes one timer session through its whole life: created paused, resumed, paused again, asked for
// actions, destroyed. The journal size stands for the number of ticks.
asio::awaitable<void> paused_session(SessionTest* t, multi_agent::MultiAgent& agents, std::shared_ptr<Events> events,
                                     connector::SharedConnectorHandle link, std::shared_ptr<Journal> journal) {
    auto ex = co_await asio::this_coro::executor;
    // The subscription is made while the arguments are evaluated, before create_session is called,
    // so it is in place even if the body of collect starts later.
    support::async::spawn(ex, collect(multi_agent::subscribe_session_events(agents), events)).detach();
    auto created = co_await multi_agent::create_session(agents, link, true, ex);
    EXPECT_TRUE(created.has_value());
    if (!created) co_return;
    const auto uuid = *created;
    std::vector<SessionEvent> first = events->copy();
    // The event travels through the collector and may arrive after create_session has returned, so
    // the first entry is read only after this wait.
    auto until_announced = [&] { return !events->copy().empty(); };
    bool announced = co_await eventually(std::move(until_announced));
    EXPECT_TRUE(announced);
    first = events->copy();
    EXPECT_EQ(first[0].kind, SessionEvent::Kind::created);
    EXPECT_EQ(first[0].uuid, uuid);
    EXPECT_EQ(first[0].state, SessionStateCode::paused);
    EXPECT_EQ(first[0].name, "drone");
    auto listed = multi_agent::list_sessions(agents);
    EXPECT_EQ(listed.size(), 1u);
    EXPECT_TRUE(multi_agent::get_session(agents, uuid).has_value());

    // Paused: the timer does not fire (its window opened at creation).
    co_await pause_for(80ms);
    // A running 20 ms timer would have marked about four times in these 80 ms.
    EXPECT_EQ(journal->size(), 0u);

    EXPECT_TRUE(multi_agent::send_session_command(agents, uuid, SessionCommand::resume).has_value());
    auto until_running = [&] { return events->has(SessionEvent::Kind::state, SessionStateCode::running); };
    bool running = co_await eventually(std::move(until_running));
    EXPECT_TRUE(running);
    // Three ticks take about 60 ms. Waiting for a lower bound keeps a slow machine from failing
    // the test.
    auto until_ticking = [&] { return journal->size() >= 3; };
    bool ticking = co_await eventually(std::move(until_ticking));
    EXPECT_TRUE(ticking);
    EXPECT_EQ(multi_agent::list_sessions(agents)[0].state, SessionStateCode::running);

    EXPECT_TRUE(multi_agent::send_session_command(agents, uuid, SessionCommand::pause).has_value());
    // Looks at the newest event instead of using has(), so that it means the session is paused
    // now.
    auto until_paused = [&] {
        auto all = events->copy();
        return !all.empty() && all.back().kind == SessionEvent::Kind::state && all.back().state == SessionStateCode::paused;
    };
    bool paused = co_await eventually(std::move(until_paused));
    EXPECT_TRUE(paused);
    // A tick already under way when the pause is reported may still reach the journal. This lets
    // it land before the count is taken.
    co_await pause_for(20ms);
    const std::size_t held = journal->size();
    co_await pause_for(80ms);
    EXPECT_EQ(journal->size(), held) << "no timer fires while paused";

    // Actions of the session's link.
    int fired = 0;
    // The action is registered on the link after the session was created, and is still found. The
    // plain counter is read right after the trigger returns, so the action has to run within that
    // call.
    connector::register_action(*link, "go", [&fired] { ++fired; });
    EXPECT_TRUE(multi_agent::trigger_session_action(agents, uuid, "go").has_value());
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(multi_agent::trigger_session_action(agents, uuid, "nope").error().message(), "action not found");

    EXPECT_TRUE(multi_agent::destroy_session(agents, uuid).has_value());
    // The first call already removed the session, so the same id is now unknown.
    EXPECT_EQ(multi_agent::destroy_session(agents, uuid).error().message(), "session not found");
    auto until_destroyed = [&] { return events->has(SessionEvent::Kind::destroyed); };
    bool destroyed = co_await eventually(std::move(until_destroyed));
    EXPECT_TRUE(destroyed);
    // Time for a late event to arrive. The checks below need destroyed to be the last one.
    co_await pause_for(50ms);
    EXPECT_FALSE(events->has(SessionEvent::Kind::state, SessionStateCode::finished)) << "no finished after destroyed";
    EXPECT_EQ(events->copy().back().kind, SessionEvent::Kind::destroyed);
    EXPECT_TRUE(multi_agent::list_sessions(agents).empty());
    (void)t;
}

TEST_F(SessionTest, PausedSessionRunsOnlyWhileResumedAndEndsWhenDestroyed) {
    // The harness is a local and is gone before the fixture's `agents`, which the coroutine holds
    // by reference.
    Harness h;
    h.run(paused_session(this, agents, events, project_link("drone", timer_graph()), journal), 3);
}

// Start -> a node of `type` with a flow input and the given outputs.
std::string start_into(std::string_view type, std::string_view outputs) {
    return fmt::format(R"({{"vantorelVersion":"0.6.0","operations":[{},{},{}]}})",
                       node_add("s", "event/on_start", "", flow_out_pin), node_add("n", type, flow_in_pin, outputs),
                       link_op("s", "n"));
}

// Shared by the finishing and the failing runs: `end` is the state that both the list and the last
// event must show.
asio::awaitable<void> ending_session(multi_agent::MultiAgent& agents, std::shared_ptr<Events> events,
                                     connector::SharedConnectorHandle link, SessionStateCode end) {
    auto ex = co_await asio::this_coro::executor;
    support::async::spawn(ex, collect(multi_agent::subscribe_session_events(agents), events)).detach();
    // Created running, so the run may be over before this coroutine continues. The checks below
    // therefore wait for the final state and expect no running state in between.
    auto created = co_await multi_agent::create_session(agents, link, false, ex);
    EXPECT_TRUE(created.has_value());
    if (!created) co_return;
    // The size check also shows that an ended session stays registered until it is destroyed.
    auto until_ended = [&] {
        auto list = multi_agent::list_sessions(agents);
        return list.size() == 1 && list[0].state == end;
    };
    bool ended = co_await eventually(std::move(until_ended));
    EXPECT_TRUE(ended) << "an ended session is listed as it ended";
    // The list and the events are separate paths, and the event may lag behind in the collector,
    // so it gets a wait of its own.
    auto until_reported = [&] {
        auto all = events->copy();
        return !all.empty() && all.back().kind == SessionEvent::Kind::state && all.back().state == end;
    };
    bool reported = co_await eventually(std::move(until_reported));
    EXPECT_TRUE(reported);
    const auto all = events->copy();
    EXPECT_EQ(all.front().kind, SessionEvent::Kind::created) << "created is the first event of a session";
    // Has force only when `end` is failed: then no event may carry finished.
    for (const auto& e : all)
        EXPECT_TRUE(e.state != SessionStateCode::finished || end == SessionStateCode::finished) << "a failed run is never told finished";
    // The session is still registered, so the error is about the command and not "session not
    // found".
    EXPECT_EQ(multi_agent::send_session_command(agents, *created, SessionCommand::step).error().message(),
              "failed to send command");
    EXPECT_TRUE(multi_agent::destroy_session(agents, *created).has_value());
}

TEST_F(SessionTest, SessionThatHaltsIsReportedAndListedAsFinished) {
    Harness h;
    h.run(ending_session(agents, events, project_link("h", halting_graph()), SessionStateCode::finished), 3);
}

// A run that ends in failure is a state of its own: an uncaught node error, a halt with failure.
TEST_F(SessionTest, SessionThatFailsIsReportedAndListedAsFailed) {
    const std::pair<std::string_view, std::string_view> ends[] = {{"t/fail", flow_out_pin}, {"flow/halt_failure", ""}};
    for (const auto& [type, outputs] : ends) {
        SCOPED_TRACE(type);
        // Each round gets its own MultiAgent and Events, since ending_session expects exactly one
        // listed session and a created event at the front.
        multi_agent::MultiAgent own{nullptr, [this] { return registry; }};
        Harness h;
        h.run(ending_session(own, std::make_shared<Events>(), project_link("f", start_into(type, outputs)),
                             SessionStateCode::failed),
              3);
    }
}

asio::awaitable<void> failing_session(multi_agent::MultiAgent& agents, std::shared_ptr<Events> events,
                                      connector::SharedConnectorHandle link) {
    auto ex = co_await asio::this_coro::executor;
    support::async::spawn(ex, collect(multi_agent::subscribe_session_events(agents), events)).detach();
    auto created = co_await multi_agent::create_session(agents, link, false, ex);
    EXPECT_FALSE(created.has_value());
    // Without a failure there is no error to read below.
    if (created) co_return;
    EXPECT_EQ(created.error().message(), "unknown node type: t/nothing");
    // Gives a wrongly sent event time to reach the collector before the list is found empty.
    co_await pause_for(20ms);
    EXPECT_TRUE(events->copy().empty()) << "a failed creation registers and announces nothing";
    EXPECT_TRUE(multi_agent::list_sessions(agents).empty());
    EXPECT_EQ(multi_agent::send_session_command(agents, agent::new_agent_id(), SessionCommand::pause).error().message(),
              "session not found");
}

TEST_F(SessionTest, FailedCreationRegistersNothing) {
    const std::string bad = fmt::format(R"({{"vantorelVersion":"0.6.0","operations":[{}]}})",
                                        node_add("x", "t/nothing", "", flow_out_pin));
    Harness h;
    h.run(failing_session(agents, events, project_link("bad", bad)), 2);
}

// Created from a strand (a connection serves its calls on one), the session runs beside it:
// while a handler holds that strand, the session's timer goes on ticking.
asio::awaitable<void> session_from_a_strand(multi_agent::MultiAgent& agents, connector::SharedConnectorHandle link,
                                            std::shared_ptr<Journal> journal) {
    // The session gets this executor as its runtime, while the creating coroutine itself runs on
    // the strand made from it.
    const auto pool = co_await asio::this_coro::executor;
    const auto strand = asio::make_strand(pool);
    // Agents, link and runtime are parameters and not captures: parameters are kept in the
    // coroutine frame, captures would stay in the lambda object.
    auto create = [](multi_agent::MultiAgent& a, connector::SharedConnectorHandle l,
                     asio::any_io_executor runtime) -> asio::awaitable<std::expected<multi_agent::Uuid, exec_graph_toolbox::error::GraphError>> {
        co_return co_await multi_agent::create_session(a, std::move(l), false, std::move(runtime));
    };
    auto creation = create(agents, link, pool);
    auto created = co_await asio::co_spawn(strand, std::move(creation), asio::use_awaitable);
    EXPECT_TRUE(created.has_value());
    if (!created) co_return;
    // Blocks its thread on purpose instead of awaiting a timer, so that no other handler of the
    // strand can run meanwhile. Five ticks take about 100 ms; the 5 s limit turns a stuck session
    // into a failed check instead of a hang.
    auto hold = [](std::shared_ptr<Journal> j) -> asio::awaitable<bool> {
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (j->size() < 5 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        co_return j->size() >= 5;
    };
    auto holding = hold(journal);
    // The held strand occupies one thread, so the ticks have to come from another.
    const bool ticked = co_await asio::co_spawn(strand, std::move(holding), asio::use_awaitable);
    EXPECT_TRUE(ticked) << "the session's timer waited for the strand it was created from";
    EXPECT_TRUE(multi_agent::destroy_session(agents, *created).has_value());
}

TEST_F(SessionTest, ASessionCreatedFromAStrandRunsBesideIt) {
    Harness h;
    h.run(session_from_a_strand(agents, project_link("drone", timer_graph()), journal), 3);
}

}  // namespace
}  // namespace exec_graph_connector::testing
