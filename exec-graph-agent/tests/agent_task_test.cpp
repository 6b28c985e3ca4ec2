// The agent task on stepped time, running real graphs: start events, timers at several rates,
// ticks, halts, errors that unwind, asynchronous nodes, background work through the executor
// channel, user task failures and the debugger's pause, step and resume.

#include "exec-graph-agent/tests/agent_test_support.hpp"
#include "support/async/tests/harness.hpp"

namespace exec_graph_connector::testing {
namespace {

using agent_task::DebugCell;
using agent_task::SessionCells;
using agent_task::SessionState;
using agent_task::SessionStateCell;
using agent_task::SteppedRun;
using Lines = std::vector<std::string>;

class AgentTaskTest : public AgentFixture {};

TEST_F(AgentTaskTest, TimersAtSeveralRatesFireInTimeOrderEachAtItsDueTime) {
    begin();
    timer("fast", 5.0);
    mark("f");
    flow_link("fast", "out", "f", "in");
    timer("slow", 2.0);
    mark("s");
    flow_link("slow", "out", "s", "in");
    auto agent = agent_ok();
    SteppedRun run(agent);
    for (int step = 1; step <= 9; ++step) EXPECT_FALSE(run.advance_to(Duration::millis(step * 100)));
    EXPECT_EQ(journal->lines(), (Lines{"f@200", "f@400", "s@500", "f@600", "f@800"}));
    EXPECT_FALSE(run.advance_to(Duration::seconds(1)));
    const Lines all = journal->lines();
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ((std::set<std::string>{all[5], all[6]}), (std::set<std::string>{"f@1000", "s@1000"}));
}

TEST_F(AgentTaskTest, ClockNodeReadsTheSteppedTime) {
    begin();
    timer("t", 2.0);
    record("r");
    add("clock", "t/clock", {}, {{"secs", f64}});
    flow_link("t", "out", "r", "in");
    data_link("r", "v", "clock", "secs");
    auto agent = agent_ok();
    SteppedRun run(agent);
    run.advance_to(Duration::millis(500));
    run.advance_to(Duration{2, 500'000'000});
    EXPECT_EQ(journal->lines(), (Lines{"r=0.5@500", "r=2.5@2500", "r=2.5@2500", "r=2.5@2500", "r=2.5@2500"}));
}

TEST_F(AgentTaskTest, FiringsTakenInOneBatchStartTheNodeOnceEach) {
    begin();
    timer("t", 10.0);
    mark("m");
    flow_link("t", "out", "m", "in");
    auto agent = agent_ok();
    SteppedRun run(agent);
    // One jump over three periods: three firings in one batch, each run to its end.
    EXPECT_FALSE(run.advance_to(Duration::millis(350)));
    EXPECT_EQ(journal->lines(), (Lines{"m@350", "m@350", "m@350"}));
}

TEST_F(AgentTaskTest, TickNodesGetThePeriodOncePerSecondOfAgentTime) {
    begin();
    tick("tk");
    record("r");
    flow_link("tk", "out", "r", "in");
    data_link("r", "v", "tk", "period");
    auto agent = agent_ok();
    SteppedRun run(agent);
    for (int step = 1; step <= 7; ++step) run.advance_to(Duration::millis(step * 500));
    EXPECT_EQ(journal->lines(), (Lines{"r=1@1000", "r=1@2000", "r=1@3000"}));
    // Three seconds in one jump: the tick nodes run one round.
    run.advance_to(Duration::seconds(7));
    EXPECT_EQ(journal->size(), 4u);
}

TEST_F(AgentTaskTest, StartEventsRunInOrderAndAHaltEndsTheAgentWithItsValue) {
    begin();
    start("s1");
    mark("a");
    halt("h", false);
    flow_link("s1", "out", "a", "in");
    flow_link("a", "out", "h", "in");
    start("s2");
    mark("b");
    flow_link("s2", "out", "b", "in");
    timer("t", 1.0);
    mark("c");
    flow_link("t", "out", "c", "in");
    auto agent = agent_ok();
    SteppedRun run(agent);
    ASSERT_TRUE(run.finished());
    ASSERT_TRUE(run.result()->has_value());
    EXPECT_FALSE(**run.result());
    EXPECT_EQ(journal->lines(), Lines{"a@0"});
    // A halted agent returns its result again at once, without running anything.
    SteppedRun again(agent);
    ASSERT_TRUE(again.finished());
    EXPECT_EQ(*again.result(), agent_task::AgentResult(false));
    EXPECT_EQ(journal->lines(), Lines{"a@0"});
}

TEST_F(AgentTaskTest, HaltInsideATryEndsTheRunWithoutTheCatchBranch) {
    begin();
    start("s");
    add("try", "t/try", {{"in", flow}, {"catch", flow}}, {{"body", flow}, {"failed", flow}});
    halt("h", true);
    mark("caught");
    timer("t", 1.0);
    mark("later");
    flow_link("s", "out", "try", "in");
    flow_link("try", "body", "h", "in");
    flow_link("try", "failed", "caught", "in");
    flow_link("t", "out", "later", "in");
    auto agent = agent_ok();
    SteppedRun run(agent);
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(*run.result(), agent_task::AgentResult(true));
    EXPECT_TRUE(journal->lines().empty());
}

TEST_F(AgentTaskTest, NodeErrorUnwindsToTheCatchAndIsReportedThroughTheLink) {
    begin();
    timer("t", 2.0);
    add("try", "t/try", {{"in", flow}, {"catch", flow}}, {{"body", flow}, {"failed", flow}});
    add("f", "t/fail", {{"in", flow}}, {{"out", flow}});
    mark("after");
    mark("caught");
    flow_link("t", "out", "try", "in");
    flow_link("try", "body", "f", "in");
    flow_link("f", "out", "after", "in");
    flow_link("try", "failed", "caught", "in");
    auto agent = agent_ok();
    SteppedRun run(agent);
    run.advance_to(Duration::millis(500));
    run.advance_to(Duration::seconds(1));
    EXPECT_EQ(journal->lines(), (Lines{"caught@500", "caught@1000"}));
    const auto sent = logs();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].message, "boom");
    EXPECT_EQ(sent[0].source, "f");
    EXPECT_TRUE(sent[0].is_error);
    EXPECT_EQ(sent[0].time_us, 500'000u);
    EXPECT_EQ(sent[1].time_us, 1'000'000u);
    EXPECT_FALSE(run.finished()) << "a failed run does not end the agent";
}

TEST_F(AgentTaskTest, AsynchronousNodeResumesTheGraphWhenItsDelayFallsDue) {
    begin();
    start("s");
    mark("before");
    delay("d", 1.25);
    mark("after");
    halt("h", true);
    flow_link("s", "out", "before", "in");
    flow_link("before", "out", "d", "in");
    flow_link("d", "out", "after", "in");
    flow_link("after", "out", "h", "in");
    auto agent = agent_ok();
    SteppedRun run(agent);
    EXPECT_EQ(journal->lines(), Lines{"before@0"});
    run.advance_to(Duration::seconds(1));
    EXPECT_EQ(journal->lines(), Lines{"before@0"});
    EXPECT_TRUE(run.advance_to(Duration::millis(1500)));
    // The delay node sets the clock to its deadline before it continues.
    EXPECT_EQ(journal->lines(), (Lines{"before@0", "after@1250"}));
    EXPECT_EQ(*run.result(), agent_task::AgentResult(true));
}

TEST_F(AgentTaskTest, BackgroundWorkTriggersTheGraphThroughTheExecutorChannel) {
    begin();
    add("bg", "t/background", {}, {{"out", flow}, {"v", f64}});
    record("r");
    flow_link("bg", "out", "r", "in");
    data_link("r", "v", "bg", "v");
    auto agent = agent_ok();
    SteppedRun run(agent);
    // The user task ends and its sending end goes with it: nothing is left to wait for.
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(*run.result(), agent_task::AgentResult(true));
    EXPECT_EQ(journal->lines(), (Lines{"r=1@0", "r=2@0", "r=3@0"}));
    const auto sent = logs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message, "background done");
    EXPECT_EQ(sent[0].source, "bg");
}

// Requests waiting together are taken in one wake-up and handled one at a time in the order
// sent, each run to its end before the next; a run that halts leaves the rest unhandled; what a
// run logs is sent before the next request is handled (here the log request after the first).
TEST_F(AgentTaskTest, RequestsWaitingTogetherRunInOrderAndAHaltLeavesTheRest) {
    enum class After { nothing, halt, failure };
    struct Case {
        const char* name;
        After after_record;
        Lines runs;
        Lines logs;
    };
    const Case cases[] = {
        {"running on", After::nothing, {"r=1@0", "r=2@0", "r=3@0", "r=4@0", "r=5@0"}, {"after one"}},
        {"halting", After::halt, {"r=1@0"}, {}},
        {"failing after each record",
         After::failure,
         {"r=1@0", "r=2@0", "r=3@0", "r=4@0", "r=5@0"},
         {"boom", "after one", "boom", "boom", "boom", "boom"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // the fixture's journal and link keep what earlier cases left: each case reads its own
        const std::size_t lines_before = journal->lines().size();
        const std::size_t logs_before = logs().size();
        begin();
        add("burst", "t/burst", {}, {{"out", flow}, {"v", f64}});
        record("r");
        flow_link("burst", "out", "r", "in");
        data_link("r", "v", "burst", "v");
        if (c.after_record == After::halt) {
            halt("h", true);
            flow_link("r", "out", "h", "in");
        } else if (c.after_record == After::failure) {
            add("f", "t/fail", {{"in", flow}}, {{"out", flow}});
            flow_link("r", "out", "f", "in");
        }
        auto agent = agent_ok();
        SteppedRun run(agent);
        ASSERT_TRUE(run.finished());
        EXPECT_EQ(*run.result(), agent_task::AgentResult(true));
        const Lines all = journal->lines();
        EXPECT_EQ(Lines(all.begin() + static_cast<std::ptrdiff_t>(lines_before), all.end()), c.runs);
        const auto sent = logs();
        Lines messages;
        for (std::size_t i = logs_before; i < sent.size(); ++i) messages.push_back(sent[i].message);
        EXPECT_EQ(messages, c.logs);
    }
}

// An agent that ends (here for a failed user task) while a node still holds a sending end of its
// executor channel, and sends nothing, leaves nothing of the channel's receiving side behind once
// the end has run its course: that sender's sends are refused. A timer's source, which waits the
// same way, ends with it.
TEST_F(AgentTaskTest, ASenderKeptPastTheAgentsEndHasItsSendsRefused) {
    begin();
    add("k", "t/keeper", {}, {{"out", flow}});
    add("b", "t/bad_task", {}, {{"out", flow}});
    timer("t", 1.0);
    mark("c");
    flow_link("t", "out", "c", "in");
    auto agent = agent_ok();
    ASSERT_EQ(kept_senders->size(), 1u);
    SteppedRun run(agent);
    ASSERT_TRUE(run.finished());
    ASSERT_TRUE(run.result().has_value());
    EXPECT_FALSE(run.result()->has_value());  // the user task's failure
    run.poll();                                // what the end set off (its sources' cancellation) runs
    gr::ExecutorRequest late = gr::ExecutorLog{gr::NodeId{}, "late"};
    EXPECT_EQ(kept_senders->front().try_send(std::move(late)), support::async::SendStatus::closed);
}

// A request of a batch whose run starts an asynchronous node puts the rest of the batch behind
// that node's completion when it is done at once, so the next request does not find the node
// still running ("node is already running").
TEST_F(AgentTaskTest, AnAsynchronousNodeStartedByABatchedRequestCompletesBeforeTheNextRequest) {
    begin();
    add("burst", "t/burst", {}, {{"out", flow}, {"v", f64}});
    add("d", "t/at_once", {{"in", flow}}, {{"out", flow}});
    record("r");
    flow_link("burst", "out", "d", "in");
    flow_link("d", "out", "r", "in");
    data_link("r", "v", "burst", "v");
    auto agent = agent_ok();
    SteppedRun run(agent);
    for (int i = 0; i < 10 && !run.finished(); ++i) run.poll();
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(*run.result(), agent_task::AgentResult(true));
    EXPECT_EQ(journal->lines(), (Lines{"r=1@0", "r=2@0", "r=3@0", "r=4@0", "r=5@0"}));
    std::size_t already_running = 0;
    for (const auto& log : logs()) already_running += log.message.find("already running") != std::string::npos;
    EXPECT_EQ(already_running, 0u);
}

TEST_F(AgentTaskTest, FailingUserTaskEndsTheAgentWithItsErrorText) {
    begin();
    add("w", "t/bad_task", {}, {{"out", flow}});
    timer("t", 1.0);
    mark("m");
    flow_link("t", "out", "m", "in");
    auto agent = agent_ok();
    SteppedRun run(agent);
    ASSERT_TRUE(run.finished());
    ASSERT_FALSE(run.result()->has_value());
    EXPECT_EQ(run.result()->error().message(), "Error: worker broke\n");
    EXPECT_TRUE(run.result()->error().locations().empty());
}

TEST_F(AgentTaskTest, UserTaskThatThrowsEndsTheAgentWithTheFailure) {
    begin();
    add("w", "t/throwing_task", {}, {{"out", flow}});
    timer("t", 1.0);
    mark("m");
    flow_link("t", "out", "m", "in");
    auto agent = agent_ok();
    SteppedRun run(agent);
    ASSERT_TRUE(run.finished());
    ASSERT_FALSE(run.result()->has_value());
    EXPECT_EQ(run.result()->error().message(), "task failed: worker crashed");
}

TEST_F(AgentTaskTest, AgentWithNothingToWaitForEndsAfterItsStartEvents) {
    begin();
    start("s");
    mark("m");
    flow_link("s", "out", "m", "in");
    auto agent = agent_ok();
    SteppedRun run(agent);
    ASSERT_TRUE(run.finished());
    EXPECT_EQ(*run.result(), agent_task::AgentResult(true));
    EXPECT_EQ(journal->lines(), Lines{"m@0"});
    std::lock_guard lock(recorded->mutex);
    EXPECT_EQ(recorded->infos, Lines{agent.agent_id().to_string()}) << "the link is told once that the agent runs";
}

boost::asio::awaitable<void> stats_in_real_time(std::shared_ptr<agent::AgentHandle> agent) {
    using support::async::harness::eventually;
    auto ex = co_await boost::asio::this_coro::executor;
    auto cell = agent_task::StatsCell::channel(std::make_shared<const agent_task::StatsSnapshot>());
    SessionCells cells;
    cells.stats.emplace(std::move(cell.first));
    auto stats = std::move(cell.second);
    auto task = support::async::spawn(ex, agent_task::run_agent_real_time(agent, std::move(cells)));
    // Within a second and a bit, a snapshot with the timer's link activations arrives.
    auto until_published = [&] { return stats.has_changed(); };
    const bool published = co_await eventually(std::move(until_published));
    EXPECT_TRUE(published);
    auto snapshot = stats.borrow_and_update();
    std::uint32_t total = 0;
    for (const auto& [key, count] : snapshot->link_counts) total += count;
    EXPECT_GT(total, 0u);
    task.abort();
    (void)co_await task.join();
}

TEST_F(AgentTaskTest, StatisticsAreSnapshottedOnceASecondInRealTime) {
    begin();
    timer("t", 50.0);
    mark("m");
    flow_link("t", "out", "m", "in");
    auto agent = std::make_shared<agent::AgentHandle>(agent_ok());
    support::async::harness::Harness h;
    h.run(stats_in_real_time(agent), 2);
    EXPECT_GT(journal->size(), 10u);
}

// ---- the debugger ----

struct Debugged {
    std::shared_ptr<const DebugCell::Sender> debug;
    std::shared_ptr<const SessionStateCell::Sender> state_tx;
    SessionStateCell::Receiver state;

    static Debugged make(std::uint8_t initial) {
        auto d = DebugCell::channel(initial);
        auto s = SessionStateCell::channel(nullptr);
        return Debugged{std::make_shared<const DebugCell::Sender>(std::move(d.first)),
                        std::make_shared<const SessionStateCell::Sender>(std::move(s.first)), std::move(s.second)};
    }
    SessionCells cells() const { return SessionCells{debug, state_tx, std::nullopt}; }
    SessionState last() const {
        auto v = state.borrow();
        return v ? *v : SessionState{SessionState::Kind::running, std::string("<none>")};
    }
};

TEST_F(AgentTaskTest, PausedAgentTakesOneStepPerCommandAndPublishesWhatRan) {
    begin();
    start("s");
    mark("m1");
    mark("m2");
    flow_link("s", "out", "m1", "in");
    flow_link("m1", "out", "m2", "in");
    auto agent = agent_ok();
    Debugged d = Debugged::make(0);
    SteppedRun run(agent, d.cells());
    // Paused: the start event is published and nothing runs.
    EXPECT_EQ(d.last().kind, SessionState::Kind::exec_finish);
    EXPECT_EQ(d.last().node, "s");
    EXPECT_EQ(d.last().exec_pin, std::nullopt);
    EXPECT_TRUE(journal->lines().empty());

    (void)d.debug->send(2);
    EXPECT_FALSE(run.poll());
    EXPECT_EQ(journal->lines(), Lines{"m1@0"});
    EXPECT_EQ(d.last().kind, SessionState::Kind::exec_finish);
    EXPECT_EQ(d.last().node, "m1");
    EXPECT_EQ(d.last().exec_pin, "in");
    EXPECT_EQ(d.debug->borrow(), 0) << "a step is consumed by one step";

    (void)d.debug->send(2);
    EXPECT_FALSE(run.poll());
    EXPECT_EQ(journal->lines(), (Lines{"m1@0", "m2@0"}));
    // The next step finds the stack empty: the run ends, running is published.
    (void)d.debug->send(2);
    EXPECT_TRUE(run.poll());
    EXPECT_EQ(d.last().kind, SessionState::Kind::running);
    EXPECT_EQ(*run.result(), agent_task::AgentResult(true));
}

TEST_F(AgentTaskTest, TimersStandStillWhilePausedAndResumeAfterwards) {
    begin();
    timer("t", 2.0);
    mark("m");
    flow_link("t", "out", "m", "in");
    auto agent = agent_ok();
    // As session creation does: the agent starts inside the clock's pause window.
    time_driver::time_driver_tick(agent::agent_time_driver(agent));
    Debugged d = Debugged::make(0);
    SteppedRun run(agent, d.cells());
    EXPECT_EQ(d.last().kind, SessionState::Kind::paused);
    run.advance_to(Duration::seconds(1));
    EXPECT_TRUE(journal->lines().empty()) << "no timer fires inside the pause window";

    (void)d.debug->send(1);
    run.poll();
    EXPECT_EQ(d.last().kind, SessionState::Kind::running);
    run.advance_to(Duration::millis(1500));
    // Stepped time: the window moved no deadline, so the three due firings come now.
    EXPECT_EQ(journal->lines(), (Lines{"m@1500", "m@1500", "m@1500"}));

    (void)d.debug->send(0);
    run.poll();
    EXPECT_EQ(d.last().kind, SessionState::Kind::paused);
    run.advance_to(Duration::seconds(3));
    EXPECT_EQ(journal->size(), 3u);

    (void)d.debug->send(3);
    EXPECT_TRUE(run.poll());
    ASSERT_FALSE(run.result()->has_value());
    EXPECT_EQ(run.result()->error().message(), "task aborted");
}

TEST_F(AgentTaskTest, StepThroughANodeErrorPublishesItAndTheRunGoesOn) {
    begin();
    start("s");
    add("try", "t/try", {{"in", flow}, {"catch", flow}}, {{"body", flow}, {"failed", flow}});
    add("f", "t/fail", {{"in", flow}}, {{"out", flow}});
    mark("caught");
    flow_link("s", "out", "try", "in");
    flow_link("try", "body", "f", "in");
    flow_link("try", "failed", "caught", "in");
    auto agent = agent_ok();
    Debugged d = Debugged::make(0);
    SteppedRun run(agent, d.cells());
    (void)d.debug->send(2);  // try
    run.poll();
    (void)d.debug->send(2);  // f fails
    run.poll();
    EXPECT_EQ(d.last().kind, SessionState::Kind::exec_error);
    EXPECT_EQ(d.last().node, "f");
    ASSERT_TRUE(d.last().error.has_value());
    EXPECT_EQ(d.last().error->message(), "boom");
    (void)d.debug->send(1);  // resume: the catch branch runs freely
    EXPECT_TRUE(run.poll());
    EXPECT_EQ(journal->lines(), Lines{"caught@0"});
}

}  // namespace
}  // namespace exec_graph_connector::testing
