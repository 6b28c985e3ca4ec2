// The agent node types that run work beside the graph: "flow/task" (a child graph of the
// project run as a task), "flow/debug_emitter" and "event/on_action", run through agents
// made from graph documents with the agent registry.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "exec-graph-agent/tests/agent_test_support.hpp"
#include "exec-graph-runner/graph/async.hpp"
#include "exec-graph-runner/graph/builder.hpp"
#include "exec-graph-runner/graph/load.hpp"
#include "exec-graph-runner/graph/runner.hpp"
#include "exec-graph-toolbox/versions/load.hpp"

namespace exec_graph_connector::testing {
namespace {

using exec_graph_toolbox::graphv6::GraphV6;
using Shared = RecordingConnector::Shared;

// ---- graph documents ----

std::string task(const std::string& id, const std::string& name) {
    // The task's name is the constant of inlet in-1. Inlet in-0 starts the child and in-2 aborts
    // it, so the inlet a caller links decides what an activation does. The doubled braces are fmt
    // escapes and come out as single ones.
    return node_json(id, "flow/task",
                     fmt::format(R"({{"id":"in-0","label":"flow","valueType":"flow"}},)"
                                 R"({{"id":"in-1","label":"task","valueType":"task","value":"{}"}},)"
                                 R"({{"id":"in-2","label":"Abort","valueType":"flow"}})",
                                 name),
                     R"({"id":"out-0","label":"On Success","valueType":"flow"},)"
                     R"({"id":"out-1","label":"On Failure","valueType":"flow"})");
}
// start -> log "before" -> task `name`; On Success -> log "success", On Failure -> log "failure".
std::string parent_of(const std::string& name) {
    // The Abort inlet stays unlinked and the parent has no halt node of its own. Its end therefore
    // comes from the child's halt or from having nothing left to run. Failure tests rely on the
    // task node's id "t".
    return doc({start("s"), log("before", "before"), task("t", name), log("ok", "success"), log("ko", "failure"),
                link_json("s", "out-0", "before", "in-0"), link_json("before", "out-0", "t", "in-0"),
                link_json("t", "out-0", "ok", "in-0"), link_json("t", "out-1", "ko", "in-0")});
}


// Advances a stepped run by half seconds until it ends or `limit` is reached.
void run_until(agent_task::SteppedRun& run, Duration limit) {
    while (!run.finished() && run.now() < limit) run.advance_by(Duration::millis(500));
}

// ---- flow/task ----

TEST(TaskNode, ContinuesAtSuccessOrFailureAsTheChildHalts) {
    struct Case {
        std::string what;
        std::string child;
        std::vector<std::string> logged;
        bool result;
    };
    // Logged texts are compared in their JSON form, hence the quotes inside the strings. Each list
    // also fixes the order: "before" comes ahead of the child's lines, and the outcome comes last.
    const std::vector<Case> cases{
        {"halts with success", doc({start("s"), log("c", "child"), halt("h", true), link_json("s", "out-0", "c", "in-0"),
                                    link_json("c", "out-0", "h", "in-0")}),
         {"\"before\"", "\"child\"", "\"success\""}, true},
        {"halts with failure", doc({start("s"), log("c", "child"), halt("h", false), link_json("s", "out-0", "c", "in-0"),
                                    link_json("c", "out-0", "h", "in-0")}),
         {"\"before\"", "\"child\"", "\"failure\""}, false},
        // Nothing left to run ends the child as a success; no halt is recorded, so the parent
        // ends only once it has nothing left either.
        {"ends by itself after a delay",
         doc({start("s"), log("c", "child"), delay("d", 1.0), log("e", "child done"), link_json("s", "out-0", "c", "in-0"),
              link_json("c", "out-0", "d", "in-0"), link_json("d", "out-0", "e", "in-0")}),
         {"\"before\"", "\"child\"", "\"child done\"", "\"success\""}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The child is found by its key in this map, which must equal the name given to parent_of.
        Made m = make_agent({{"main", parent_of("worker")}, {"worker", c.child}});
        ASSERT_TRUE(m.agent) << m.error->report();
        agent_task::SteppedRun run(*m.agent);
        // The limit is agent time, not real time. The longest case needs one second of it, so a
        // run that is unfinished after five is stuck.
        run_until(run, Duration::seconds(5));
        ASSERT_TRUE(run.finished());
        ASSERT_TRUE(run.result()->has_value()) << run.result()->error().report();
        // The outer dereference of the optional gives the run's outcome, the inner one its bool. A
        // child that halts with failure makes the parent's result false too, although the parent
        // goes on to log "failure".
        EXPECT_EQ(**run.result(), c.result);
        EXPECT_EQ(m.logged(), c.logged);
        EXPECT_TRUE(m.errors().empty());
    }
}

TEST(TaskNode, ChildTimersRunOnTheParentsClock) {
    const std::string child = doc({start("s"), delay("d", 1.5), halt("h", true), link_json("s", "out-0", "d", "in-0"),
                                   link_json("d", "out-0", "h", "in-0")});
    Made m = make_agent({{"main", parent_of("worker")}, {"worker", child}});
    ASSERT_TRUE(m.agent) << m.error->report();
    agent_task::SteppedRun run(*m.agent);
    // At 1 s the child is still inside its 1.5 s delay, and at 2 s the delay is over. If the child
    // kept a clock of its own, advancing the parent would not end its wait.
    run.advance_to(Duration::seconds(1));
    EXPECT_FALSE(run.finished()) << "the child waits 1.5 s of agent time";
    EXPECT_EQ(m.logged(), std::vector<std::string>{"\"before\""});
    run.advance_to(Duration::seconds(2));
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(m.logged(), (std::vector<std::string>{"\"before\"", "\"success\""}));
    EXPECT_EQ(m.infos(), 2u) << "the parent and the child each announce the agent";
}

TEST(TaskNode, EveryActivationRunsTheChildAgain) {
    // A 1 Hz timer starts the child, which logs and ends, each second.
    const std::string parent =
        doc({node_json("timer", "event/on_timer", R"({"id":"in-0","label":"Hz","valueType":"f64","value":1.0})", flow_out),
             task("t", "worker"), log("ok", "success"), link_json("timer", "out-0", "t", "in-0"),
             link_json("t", "out-0", "ok", "in-0")});
    const std::string child = doc({start("s"), log("c", "child"), link_json("s", "out-0", "c", "in-0")});
    Made m = make_agent({{"main", parent}, {"worker", child}});
    ASSERT_TRUE(m.agent) << m.error->report();
    agent_task::SteppedRun run(*m.agent);
    // At 1 Hz the ticks fall at 1 s and 2 s. Stopping at 2.5 s leaves half a second to either
    // side, so exactly two runs of the child are expected, and none at time zero.
    run_until(run, Duration::millis(2500));
    // The timer can always tick again, so the parent does not end when a child does.
    EXPECT_FALSE(run.finished());
    EXPECT_EQ(m.logged(), (std::vector<std::string>{"\"child\"", "\"success\"", "\"child\"", "\"success\""}));
    EXPECT_TRUE(m.errors().empty());
}

// go (on_action) -> log "child" -> halt with success.
std::string action_child() {
    // The node's id "go" is also the name under which the action is triggered.
    return doc({node_json("go", "event/on_action", "", flow_out), log("c", "child"), halt("h", true),
                link_json("go", "out-0", "c", "in-0"), link_json("c", "out-0", "h", "in-0")});
}

TEST(TaskNode, EveryRunOfTheChildHasItsEventSources) {
    // A 1 Hz timer starts the child, which logs at each action "go". The child ends when the
    // link drops its action ("action channel closed"); the next tick starts it again.
    const std::string parent =
        doc({node_json("timer", "event/on_timer", R"({"id":"in-0","label":"Hz","valueType":"f64","value":1.0})", flow_out),
             task("t", "worker"), link_json("timer", "out-0", "t", "in-0")});
    const std::string child =
        doc({node_json("go", "event/on_action", "", flow_out), log("c", "child"), link_json("go", "out-0", "c", "in-0")});
    Made m = make_agent({{"main", parent}, {"worker", child}});
    ASSERT_TRUE(m.agent) << m.error->report();
    agent_task::SteppedRun run(*m.agent);
    // Round 1 plays at 1 s and round 2 at 2 s, the two ticks of the timer. Each round starts the
    // child, triggers its action and ends it again, so round 2 works only if the new run
    // registered the action anew.
    for (std::size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        run.advance_to(Duration::seconds(round));
        ASSERT_TRUE(connector::trigger_action(*m.link, "go").has_value()) << "the running child has its action";
        // A poll lets the run handle what has arrived without moving the agent's clock, so no
        // further tick can fall in here.
        run.poll();
        // The log is never cleared, so it holds one line per round so far: one after round 1, two
        // after round 2.
        EXPECT_EQ(m.logged(), std::vector<std::string>(round, "\"child\""));
        // Dropping the registered actions closes the channel the child waits on, which is what
        // ends this run of it.
        m.link->with_state([](connector::ConnectorState& s) { s.actions.clear(); });
        run.poll();
        // The errors add up across the rounds as the log does, so the count equals the round and
        // the last one belongs to this round.
        ASSERT_EQ(m.errors().size(), round) << "the child ended";
        EXPECT_NE(m.errors().back().message.find("action channel closed"), std::string::npos) << m.errors().back().message;
    }
    EXPECT_FALSE(run.finished());
}

// Simulated time waits between its steps on a timer of the runtime, which goes on serving
// its other tasks meanwhile (a single-threaded runtime here).
TEST(SimulatedTime, WaitsBetweenStepsWithoutHoldingTheRuntime) {
    // The delay makes the run wait at least once, which gives the other task something to run
    // beside.
    const std::string graph = doc({start("s"), delay("d", 1.0), log("e", "done"), halt("h", true),
                                   link_json("s", "out-0", "d", "in-0"), link_json("d", "out-0", "e", "in-0"),
                                   link_json("e", "out-0", "h", "in-0")});
    Made m = make_agent({{"main", graph}});
    ASSERT_TRUE(m.agent) << m.error->report();
    boost::asio::io_context io;
    bool done = false;
    int turns_during_run = 0;
    std::optional<agent_task::AgentResult> result;
    // The coroutine takes what it needs as parameters and captures nothing. Parameters are kept in
    // the coroutine's frame, while captures would stay in the lambda object. The references point
    // to locals of the test that outlive io.run().
    auto simulated = [](agent::AgentHandle& a, bool& d, std::optional<agent_task::AgentResult>& r)
        -> boost::asio::awaitable<void> {
        // The second argument is the speed. At 100 the graph's delay of 1 s takes about 10 ms of
        // real time.
        agent_task::AgentResult ended = co_await agent_task::run_agent_simulated(a, 100.0);
        // The result is stored before the flag is set, so whoever sees the flag can rely on the
        // result being there.
        r.emplace(std::move(ended));
        d = true;
    };
    auto other = [](bool& d, int& turns) -> boost::asio::awaitable<void> {
        const auto ex = co_await boost::asio::this_coro::executor;
        // Each post puts this coroutine at the back of the queue and gives the thread to the
        // others. The flag is looked at again after the post, so a turn that comes after the end
        // of the run is not counted.
        while (!d) {
            co_await boost::asio::post(ex, boost::asio::use_awaitable);
            if (!d) ++turns;
        }
    };
    boost::asio::co_spawn(io, simulated(*m.agent, done, result), boost::asio::detached);
    boost::asio::co_spawn(io, other(done, turns_during_run), boost::asio::detached);
    // This returns once both coroutines have ended. The second one ends because the first sets the
    // flag, and a simulated run that blocked the thread would leave the turn count at zero.
    io.run();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, agent_task::AgentResult(true));
    EXPECT_EQ(m.logged(), std::vector<std::string>{"\"done\""});
    EXPECT_GT(turns_during_run, 0) << "the other task ran while the simulated run waited";
}

// A peer on the runtime that moves with the agent's clock, as an emulated vehicle does: woken
// by each step, it hands over its work a turn at a time. The clock waits until it has caught
// up, however many turns that takes beside the pause between steps.
TEST(SimulatedTime, TheClockWaitsForWhatMovesWithItToCatchUp) {
    // One case has a peer that catches up at each step after many turns, the other a peer that
    // never reports it. The second shows that a check that stays false delays the run but does not
    // stop it.
    struct Case {
        bool catches_up;
        int turns_per_step;
        double run_for;  // seconds of the agent's clock
        int steps;       // that the peer at least sees
    };
    // At speed 100,000 the pause between steps is 5 us, far less than a step's turns take even
    // on a quiet machine, and those turns far less than the bound on a step's wait on a busy one
    // (3,000 turns a step took an eighth of the bound under ThreadSanitizer, which a loaded
    // machine crossed); one that never catches up holds each step only for that bound.
    for (const Case c : {Case{true, 300, 2.0, 3}, Case{false, 1, 0.5, 1}}) {
        SCOPED_TRACE(c.catches_up);
        const std::string graph = doc({start("s"), delay("d", c.run_for), log("e", "done"), halt("h", true),
                                       link_json("s", "out-0", "d", "in-0"), link_json("d", "out-0", "e", "in-0"),
                                       link_json("e", "out-0", "h", "in-0")});
        Made m = make_agent({{"main", graph}});
        ASSERT_TRUE(m.agent) << m.error->report();
        const time_driver::TimeDriver driver = agent::agent_time_driver(*m.agent);
        // Shared by the check and the peer: the peer writes the clock time it has finished with,
        // and the check compares that with the current time. It is empty until the peer first
        // runs.
        auto caught_up_to = std::make_shared<std::optional<Duration>>();
        // The check holds when the peer's last finished time is the clock's present time. After a
        // step from 0.5 s to 1.0 s it is false until the peer has stored 1.0 s.
        time_driver::time_driver_add_caught_up_check(driver, [&driver, caught_up_to, c] {
            return c.catches_up && *caught_up_to == time_driver::time_driver_now(driver);
        });
        boost::asio::io_context io;
        bool done = false;
        int steps_seen = 0, clock_moved_while_busy = 0;
        std::optional<agent_task::AgentResult> result;
        auto simulated = [](agent::AgentHandle& a, bool& d, std::optional<agent_task::AgentResult>& r)
            -> boost::asio::awaitable<void> {
            r.emplace(co_await agent_task::run_agent_simulated(a, 100000.0));
            d = true;
        };
        // The peer waits for the clock, spends its turns, then reports the time it woke at. The
        // order matters: reporting before the turns would release the clock while work is still
        // open.
        auto peer = [](time_driver::TimeDriver drv, std::shared_ptr<std::optional<Duration>> to, int turns, bool& d,
                       int& steps, int& moved) -> boost::asio::awaitable<void> {
            // The time stored next marks the peer as caught up at the start, when it has no work
            // yet.
            const auto ex = co_await boost::asio::this_coro::executor;
            *to = time_driver::time_driver_now(drv);
            while (!d) {
                // No suspension lies between the report at the end of a round and this new timer.
                // On a single thread the clock therefore cannot move in between, and the next wait
                // is counted from the time just reported.
                auto due = time_driver::time_driver_delay(drv, Duration::millis(500));
                auto fired = co_await due.recv();
                // An empty receive means the timer will not fire any more, so the peer ends
                // instead of going round again.
                if (!fired) co_return;
                const Duration woke = time_driver::time_driver_now(drv);
                // Each post lets the simulated run have a turn, so the clock has as many chances
                // to move too early as there are turns. The flag cuts the work short once the run
                // is over.
                for (int i = 0; i < turns && !d; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
                // The comparison adds 1 when the clock has moved since the peer woke and 0 when it
                // has not.
                moved += time_driver::time_driver_now(drv) != woke;
                ++steps;
                *to = woke;
            }
        };
        boost::asio::co_spawn(io, simulated(*m.agent, done, result), boost::asio::detached);
        boost::asio::co_spawn(io, peer(driver, caught_up_to, c.turns_per_step, done, steps_seen, clock_moved_while_busy),
                              boost::asio::detached);
        // The time limit is real time. A clock that never stopped waiting would leave the result
        // empty and fail the next assertion instead of hanging the test.
        io.run_for(std::chrono::seconds(60));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(*result, agent_task::AgentResult(true));
        EXPECT_EQ(m.logged(), std::vector<std::string>{"\"done\""});
        // Counted from zero, waits of 500 ms over 2.0 s end at 0.5, 1.0, 1.5 and 2.0 s. The last
        // falls together with the end of the graph's delay, so just three are required.
        EXPECT_GE(steps_seen, c.steps);
        // For the peer that never catches up the clock goes on after its bounded wait, so a
        // movement during its turns is no error.
        if (c.catches_up) {
            EXPECT_EQ(clock_moved_while_busy, 0) << "of " << steps_seen << " steps";
        }
    }
}

TEST(TaskNode, BuildFailuresNameTheirCause) {
    // An entry linked straight to an exit is enough: the graph must be well formed as a macro, so
    // that the refusal is about its kind.
    const std::string macro = doc({node_json("entry", "macro/entry", "", R"({"id":"out-0","label":"exec","valueType":"flow"})"),
                                   node_json("exit", "macro/exit", R"({"id":"in-0","label":"done","valueType":"flow"})"),
                                   link_json("entry", "out-0", "exit", "in-0")});
    // The fault sits in the child's node "n", which lets the location check below tell the child's
    // node from the parent's.
    const std::string unknown = doc({start("s"), node_json("n", "nothing/such_node", flow_in, flow_out),
                                     link_json("s", "out-0", "n", "in-0")});
    struct Case {
        std::string what;
        std::map<std::string, std::string> graphs;
        std::string message;
    };
    // An empty name is looked up like any other and shows up as nothing between the backticks.
    const std::vector<Case> cases{
        {"empty task name", {{"main", parent_of("")}}, "failed to build node: task `` is not loaded"},
        {"child is a macro", {{"main", parent_of("worker")}, {"worker", macro}},
         "failed to build node: cannot load macro as graph"},
        {"child does not build", {{"main", parent_of("worker")}, {"worker", unknown}},
         "failed to build node: unknown node type: nothing/such_node"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Made m = make_agent(c.graphs);
        ASSERT_FALSE(m.agent);
        EXPECT_EQ(m.error->message(), c.message);
        ASSERT_FALSE(m.error->locations().empty());
        // The first location is the parent's task node, also when the node that failed is one
        // inside the child.
        EXPECT_EQ(m.error->locations()[0].node, "t");
    }
}

TEST(TaskNode, WithoutTheProjectsGraphsTheTaskIsNotLoaded) {
    // A graph loaded by itself (as run-node does) carries no project graphs.
    auto registry = nodes::new_agent_registry();
    // Loading succeeds although "worker" cannot be found, because the name is looked up when the
    // node is built, in the creation of the agent.
    auto builder = exec_graph_runner::graph::load_graph(parse(parent_of("worker")), registry);
    ASSERT_TRUE(builder.has_value()) << builder.error().report();
    auto link = connector::make_shared_connector({}, {}, nullptr);
    auto made = run_sync(agent::create_agent_from_builder(link, registry, nullptr, std::move(*builder), "main"));
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().message(), "failed to build node: task `worker` is not loaded");
}

// Runs the parent's start event up to the task node's activation and runs that activation
// alone (the agent task is not involved).
gr::AsyncCompletion activate_task(agent::Agent& a) {
    // at(0) throws when the graph has no start event, so a wrong test graph fails here with an
    // exception.
    auto started = gr::Runner::start(*a.graph, a.state, a.on_start.at(0), {});
    if (!started) throw std::runtime_error(started.error().report());
    // The bound keeps a graph that never finishes from looping for ever. Such a graph would most
    // likely show up in the count of pending activations.
    for (int i = 0; i < 100; ++i) {
        if (gr::Runner::step_plain(*a.graph, a.state).kind == gr::StepOutcome::Kind::Finished) break;
    }
    // More than one pending activation would leave it open which one belongs to the task node, so
    // anything but one is an error.
    if (a.state.pending.size() != 1) throw std::runtime_error("expected one pending activation");
    // The task is moved out before the list is cleared, since clearing destroys what the list
    // still owns.
    std::unique_ptr<gr::PendingTask> task = std::move(a.state.pending[0].future);
    a.state.pending.clear();
    return run_sync(std::move(*task).run());
}

TEST(TaskNode, ARecordedHaltResultIsFollowedWithoutStartingTheChild) {
    // This child has no halt, so running it would end in success. The failure outcome expected
    // below can then come just from the recorded result.
    const std::string child = doc({start("s"), log("c", "child"), link_json("s", "out-0", "c", "in-0")});
    for (bool success : {true, false}) {
        SCOPED_TRACE(success);
        Made m = make_agent({{"main", parent_of("worker")}, {"worker", child}});
        ASSERT_TRUE(m.agent) << m.error->report();
        agent::Agent& a = agent::current_agent(*m.agent);
        // The result is put into the agent's resources before the task node is activated, as if a
        // halt had already happened.
        a.state.resources->insert(agent::Halt{success});
        gr::AsyncCompletion done = activate_task(a);
        EXPECT_FALSE(done.error.has_value()) << done.error->message();
        ASSERT_FALSE(done.stack.empty());
        // Outflow 0 is "On Success" and 1 is "On Failure", in the order of the node's outlets.
        EXPECT_EQ(done.stack.back().source_outflow, success ? 0u : 1u);
        // A graph announces the agent when it starts, so a count of zero shows that neither the
        // parent's agent task nor the child ran.
        EXPECT_EQ(m.infos(), 0u) << "the child did not start";
    }
}

TEST(TaskNode, AbortWhileIdleChangesNothingAndContinuesNowhere) {
    // The start event is linked to in-2, the Abort inlet, and nothing to in-0. Both outlets lead
    // to a log node, so a wrong continuation would leave a line.
    const std::string parent = doc({start("s"), task("t", "worker"), log("ok", "success"), log("ko", "failure"),
                                    link_json("s", "out-0", "t", "in-2"), link_json("t", "out-0", "ok", "in-0"),
                                    link_json("t", "out-1", "ko", "in-0")});
    const std::string child = doc({start("s"), log("c", "child"), link_json("s", "out-0", "c", "in-0")});
    Made m = make_agent({{"main", parent}, {"worker", child}});
    ASSERT_TRUE(m.agent) << m.error->report();
    agent::Agent& a = agent::current_agent(*m.agent);
    gr::AsyncCompletion done = activate_task(a);
    EXPECT_FALSE(done.error.has_value());
    // An empty stack means that there is no node to go on with, neither on success nor on failure.
    EXPECT_TRUE(done.stack.empty()) << "no continuation";
    EXPECT_EQ(m.infos(), 0u) << "the child did not start";

    // The whole agent: the abort ends the only run, so the agent ends without a log line.
    Made whole = make_agent({{"main", parent}, {"worker", child}});
    ASSERT_TRUE(whole.agent);
    agent_task::SteppedRun run(*whole.agent);
    // No advance or poll comes before this check: creating the stepped run already carries the
    // graph as far as it can go at time zero.
    ASSERT_TRUE(run.finished());
    EXPECT_TRUE(whole.logged().empty());
}

// ---- flow/debug_emitter ----

std::string emitter(const std::string& id, const std::string& hz_value, const std::string& error_value) {
    // An empty string leaves the "value" key out altogether, which is how a test gets an inlet
    // without a constant. Other text goes into the JSON as it is, so "-0.0" and "1e300" reach the
    // parser unchanged.
    const std::string hz = hz_value.empty() ? R"({"id":"in-0","label":"Hz","valueType":"f64"})"
                                            : R"({"id":"in-0","label":"Hz","valueType":"f64","value":)" + hz_value + "}";
    const std::string error = error_value.empty()
                                  ? R"({"id":"in-1","label":"Error","valueType":"boolean"})"
                                  : R"({"id":"in-1","label":"Error","valueType":"boolean","value":)" + error_value + "}";
    return node_json(id, "flow/debug_emitter", hz + "," + error, flow_out);
}

// emitter -> log "tick" -> halt
std::string emitter_graph(const std::string& hz, const std::string& error) {
    // The halt after the log ends the agent at the first tick, so a run that works logs "tick"
    // once.
    return doc({emitter("e", hz, error), log("tick", "tick"), halt("h", true), link_json("e", "out-0", "tick", "in-0"),
                link_json("tick", "out-0", "h", "in-0")});
}

// Polls the run in real time until `done` holds or about five seconds have passed.
template <class Done>
void poll_until(agent_task::SteppedRun& run, Done done) {
    // 250 rounds of 20 ms make the five seconds. The condition is tested before each sleep, so a
    // run that is already done costs no wait.
    for (int i = 0; i < 250 && !done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        run.poll();
    }
}

TEST(DebugEmitter, BuildChecksItsConstants) {
    // A clock linked into "Hz" and a comparison linked into "Error" leave them without a constant.
    const std::string clock = node_json("c", "robotics/sensors/clock", "", R"({"id":"out-0","label":"Time","valueType":"f64"})");
    const std::string compare = node_json("cmp", "compare/greater",
                                          R"({"id":"in-0","label":"A","valueType":"f64","value":1.0},)"
                                          R"({"id":"in-1","label":"B","valueType":"f64","value":0.0})",
                                          R"({"id":"out-0","label":"Result","valueType":"boolean"})");
    struct Case {
        std::string what;
        std::string graph;
        std::string message;
    };
    // The period is 1 / Hz. For 1e-30 that is 1e30 s, far beyond 2^64 s (about 1.8e19), and for
    // 1e300 it is 1e-300 s, which rounds to zero. Negative zero compares equal to zero and is
    // refused with it.
    const std::vector<Case> cases{
        {"zero", emitter_graph("0.0", "false"), "invalid frequency, must be > 0"},
        {"negative zero", emitter_graph("-0.0", "false"), "invalid frequency, must be > 0"},
        {"negative", emitter_graph("-1.0", "false"), "invalid frequency, must be > 0"},
        {"period beyond 2^64 s", emitter_graph("1e-30", "false"), "invalid frequency, must be > 0"},
        {"period rounds to zero", emitter_graph("1e300", "false"), "invalid frequency, period rounds to zero"},
        {"Hz linked", doc({emitter("e", "", "false"), clock, link_json("c", "out-0", "e", "in-0")}), "`Frequency` missing"},
        {"Error linked", doc({emitter("e", "2.0", ""), compare, link_json("cmp", "out-0", "e", "in-1")}), "`Error` missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Made m = make_agent({{"main", c.graph}});
        ASSERT_FALSE(m.agent);
        // The messages call the inlet `Frequency`, while its label in the graph is "Hz".
        EXPECT_EQ(m.error->message(), "failed to build node: " + c.message);
    }
}

TEST(DebugEmitter, RaisesItsNodeEveryPeriod) {
    Made m = make_agent({{"main", emitter_graph("20.0", "false")}});
    ASSERT_TRUE(m.agent) << m.error->report();
    // Taken before the run is created, because creating it makes the first poll, in which the
    // period starts.
    const auto began = std::chrono::steady_clock::now();
    agent_task::SteppedRun run(*m.agent);
    // The period (50 ms) starts in the run's first poll, which a loaded machine can stretch past it.
    if (run.finished()) {
        EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(50))
            << "nothing runs before the first period";
    }
    poll_until(run, [&] { return run.finished(); });
    ASSERT_TRUE(run.finished());
    ASSERT_TRUE(run.result()->has_value());
    // The value comes from the halt node behind the tick, so it also shows that the graph ran to
    // its end.
    EXPECT_TRUE(**run.result());
    EXPECT_EQ(m.logged(), std::vector<std::string>{"\"tick\""});
}

TEST(DebugEmitter, WithErrorSetReportsAnErrorInsteadOfRunning) {
    Made m = make_agent({{"main", emitter_graph("20.0", "true")}});
    ASSERT_TRUE(m.agent) << m.error->report();
    agent_task::SteppedRun run(*m.agent);
    // Waiting for a second error shows that the emitter goes on after the first one.
    poll_until(run, [&] { return m.errors().size() >= 2; });
    // A single copy is used for the size check and the loop, so both look at the same errors.
    const auto errors = m.errors();
    ASSERT_GE(errors.size(), 2u);
    for (const auto& e : errors) {
        EXPECT_TRUE(e.message.starts_with("Error at ")) << e.message;
        EXPECT_EQ(e.source, "e");
    }
    // Had the node been raised, the graph would have reached its halt and ended the run.
    EXPECT_FALSE(run.finished());
    EXPECT_TRUE(m.logged().empty()) << "the graph never ran";
}

// ---- both event nodes without what they need ----

TEST(EventNodes, BuildNeedsTheAgentsChannelTasksAndLink) {
    // Both graphs have valid constants, so a failed build can be put down to the missing resource.
    const std::string action = doc({node_json("go", "event/on_action", "", flow_out)});
    const std::string emits = doc({emitter("e", "1.0", "false")});
    auto link = connector::make_shared_connector({}, {}, nullptr);
    // What the graph's resources hold: an executor channel, a task list, the link.
    struct Case {
        std::string what;
        std::string graph;
        bool channel, tasks, connector;
        std::string message;
    };
    // With nothing present the channel is the part reported, so it is checked ahead of the others.
    // The remaining rows leave out one part at a time, which ties each message to that part.
    const std::vector<Case> cases{
        {"action, nothing", action, false, false, false, "channel is not available"},
        {"action, no link", action, true, true, false, "connector not found"},
        {"action, no tasks", action, true, false, true, "tasks are not available for this state"},
        {"emitter, nothing", emits, false, false, false, "channel is not available"},
        {"emitter, no tasks", emits, true, false, true, "tasks are not available for this state"},
    };
    auto registry = nodes::new_agent_registry();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so nothing inserted for one row can satisfy the next.
        auto resources = gr::GraphResources::make();
        if (c.channel) {
            gr::ExecutorChannel channel;
            // The entry is stored under the agent's state key, the same key whose word is passed
            // to the build below. A different key there would not match this entry.
            channel.entries.insert(gr::agent_state_key, gr::ExecutorChannelEntry::make());
            resources->insert(std::move(channel));
        }
        if (c.tasks) {
            agent::ExecutorTasks tasks;
            // The list is empty but present: the build asks whether there is a list for this
            // state, not whether it holds tasks.
            tasks.entries.insert(gr::agent_state_key, {});
            resources->insert(std::move(tasks));
        }
        if (c.connector) resources->insert(connector::ConnectorResource{link, agent::new_agent_id()});
        auto builder = gr::load_graph(parse(c.graph), registry);
        ASSERT_TRUE(builder.has_value()) << builder.error().report();
        auto built = gr::build_graph_now(std::move(*builder), resources, 0, gr::agent_state_key.word());
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error().message(), "failed to build node: " + c.message);
    }
}

// ---- event/on_action ----

TEST(OnAction, OneTriggerStartsEveryNodeRegisteredUnderTheName) {
    const std::string graph = doc({node_json("go", "event/on_action", "", flow_out), log("went", "went"),
                                   link_json("go", "out-0", "went", "in-0")});
    Made first = make_agent({{"main", graph}}, "main", nullptr, agent::new_agent_id());
    ASSERT_TRUE(first.agent) << first.error->report();
    // The second agent is given the first one's link, so both register "go" in the same connector.
    // The separate agent ids tell their log lines apart.
    Made second = make_agent({{"main", graph}}, "main", first.link, agent::new_agent_id());
    ASSERT_TRUE(second.agent) << second.error->report();
    agent_task::SteppedRun a(*first.agent);
    agent_task::SteppedRun b(*second.agent);
    EXPECT_TRUE(first.logged().empty());

    // The trigger hands the action to both agents, but each handles it in its own poll, so both
    // runs are polled.
    ASSERT_TRUE(connector::trigger_action(*first.link, "go").has_value());
    a.poll();
    b.poll();
    std::vector<std::string> who;
    {
        // The log list belongs to the shared recorder, so it is read under the recorder's mutex,
        // and the lock ends with this block.
        std::lock_guard lock(first.recorded->mutex);
        for (const auto& l : first.recorded->logs) {
            EXPECT_EQ(l.message, "\"went\"");
            who.push_back(l.agent);
        }
    }
    std::vector<std::string> agents{first.agent->agent_id().to_string(), second.agent->agent_id().to_string()};
    // Neither the order of the log lines nor that of the ids is fixed. With both sorted, equality
    // means one line per agent, and two lines from one agent would fail.
    std::sort(who.begin(), who.end());
    std::sort(agents.begin(), agents.end());
    EXPECT_EQ(who, agents) << "each agent ran once";

    // A name that no node registered is an error for the caller and is not silently dropped.
    EXPECT_FALSE(connector::trigger_action(*first.link, "other").has_value());
    EXPECT_FALSE(a.finished()) << "the action keeps the agent alive";
}

TEST(OnAction, AnEndedAgentLeavesNoActionBehind) {
    Made m = make_agent({{"main", action_child()}});
    ASSERT_TRUE(m.agent) << m.error->report();
    // Subscribed outside the block, so that the same subscription sees the name while the agent
    // runs and its removal afterwards.
    auto names = connector::subscribe_action_names(*m.link);
    {
        // The block ends the life of the run before the checks below, which look at what is left
        // on the link.
        agent_task::SteppedRun run(*m.agent);
        EXPECT_EQ(names.borrow_and_update(), std::vector<std::string>{"go"});
        ASSERT_TRUE(connector::trigger_action(*m.link, "go").has_value());
        run.poll();
        ASSERT_TRUE(run.finished()) << "the graph halts after the action";
        EXPECT_EQ(m.logged(), std::vector<std::string>{"\"child\""});
    }
    // The link itself outlives the run, so this error is about the action's name and not about a
    // lost connection.
    EXPECT_EQ(connector::trigger_action(*m.link, "go").error().message(), "action not found");
    EXPECT_TRUE(names.borrow_and_update().empty());
}

}  // namespace
}  // namespace exec_graph_connector::testing
