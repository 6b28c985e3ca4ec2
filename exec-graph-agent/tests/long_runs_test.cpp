// Graphs whose runs never end (flow loops without a wait) beside other graphs of the same
// runtime: the others keep their pace and an endless run ends when its task is aborted; a
// stretch that has to give its thread back ends as it would have without doing so.

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "exec-graph-agent/tests/agent_test_support.hpp"
#include "support/async/task.hpp"
#include "support/async/tests/harness.hpp"

namespace exec_graph_connector::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using support::async::harness::Harness;
using support::async::harness::pause_for;

// Logs the agent's clock at `hz`.
std::string clock_timer(double hz) {
    return doc({node_json("timer", "event/on_timer",
                          fmt::format(R"({{"id":"in-0","label":"Hz","valueType":"f64","value":{:.1f}}})", hz), flow_out),
                node_json("clock", "robotics/sensors/clock", "", R"({"id":"out-0","label":"Time","valueType":"f64"})"),
                log_value("show", "f64"), link_json("timer", "out-0", "show", "in-0"),
                link_json("clock", "out-0", "show", "in-1")});
}

// Sums 1..n into a variable, logs the sum and halts.
std::string sum_to(std::int64_t n) {
    return doc({start("s"), set_var("init", "total"), for_loop("loop", n), get_var("get", "total"),
                node_json("add", "math/integer/add",
                          R"({"id":"in-0","label":"A","valueType":"i64"},{"id":"in-1","label":"B","valueType":"i64"})",
                          R"({"id":"out-0","label":"Result","valueType":"i64"})"),
                set_var("set", "total"), get_var("result", "total"), log_value("log", "i64"), halt("halt", true),
                link_json("s", "out-0", "init", "in-0"), link_json("init", "out-0", "loop", "in-0"),
                link_json("loop", "out-0", "set", "in-0"), link_json("get", "out-0", "add", "in-0"),
                link_json("loop", "out-1", "add", "in-1"), link_json("add", "out-0", "set", "in-2"),
                link_json("loop", "out-2", "log", "in-0"), link_json("result", "out-0", "log", "in-1"),
                link_json("log", "out-0", "halt", "in-0")});
}

std::shared_ptr<agent::AgentHandle> handle_of(Made& m) {
    if (!m.agent) throw std::runtime_error(m.error ? m.error->report() : "no agent");
    return std::make_shared<agent::AgentHandle>(std::move(*m.agent));
}

using RealTimeRun = support::async::JoinHandle<agent_task::AgentResult>;

RealTimeRun run_in_real_time(const asio::any_io_executor& ex, std::shared_ptr<agent::AgentHandle> agent,
                             exec_graph_runner::graph::Driver driver) {
    agent_task::SessionCells cells;
    cells.run_driver = driver;
    return support::async::spawn(ex, agent_task::run_agent_real_time(std::move(agent), std::move(cells)));
}

// Endless graphs, more of them than the runtime has threads, under both drivers, beside a
// graph whose timer logs the clock at 20 Hz: the timer keeps its pace (counted by what holds
// at any speed: every firing comes, none long after the one before), and aborting the endless
// runs ends them.
asio::awaitable<void> timer_beside_endless_graphs(std::vector<Made>* busy, Made* timed) {
    const auto ex = co_await asio::this_coro::executor;
    std::vector<RealTimeRun> endless;
    for (std::size_t i = 0; i < busy->size(); ++i) {
        const auto driver = i % 2 == 0 ? exec_graph_runner::graph::Driver::Fused : exec_graph_runner::graph::Driver::Stepwise;
        endless.push_back(run_in_real_time(ex, handle_of((*busy)[i]), driver));
    }
    RealTimeRun timer = run_in_real_time(ex, handle_of(*timed), exec_graph_runner::graph::Driver::Fused);
    constexpr std::size_t wanted = 30;  // a second and a half of firings
    while (timed->logged().size() < wanted) co_await pause_for(10ms);
    timer.abort();
    (void)co_await timer.join();

    std::vector<double> clock;
    for (const std::string& line : timed->logged()) clock.push_back(std::strtod(line.c_str(), nullptr));
    double widest = 0;
    for (std::size_t i = 1; i < clock.size(); ++i) widest = std::max(widest, clock[i] - clock[i - 1]);
    // A bound that a machine busy with other work keeps; a starved timer logs nothing.
    EXPECT_LT(widest, 1.5) << "firings 50 ms apart came " << widest << " s apart";

    for (RealTimeRun& run : endless) run.abort();
    for (RealTimeRun& run : endless) {
        const auto ended = co_await run.join();
        EXPECT_FALSE(ended.has_value());
        if (!ended) {
            EXPECT_EQ(ended.error().kind, support::async::TaskError::Kind::cancelled);
        }
    }
}

TEST(LongRuns, EndlessGraphsLeaveAnotherGraphsTimerItsPaceAndEndWhenAborted) {
    std::vector<Made> busy;
    for (int i = 0; i < 4; ++i) busy.push_back(make_agent({{"main", endless_loop()}}));
    Made timed = make_agent({{"main", clock_timer(20.0)}});
    Harness h;
    h.run(timer_beside_endless_graphs(&busy, &timed), 2, 30s);
}

// A stretch long enough to go on in many slices, run in real time under both drivers, ends as
// the same stretch does in stepped time, where it runs to its end at once: the same result,
// the same steps, the same log.
asio::awaitable<void> sliced_run(Made* made, exec_graph_runner::graph::Driver driver, agent_task::AgentResult* result,
                                 std::uint64_t* steps) {
    const auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<agent::AgentHandle> agent = handle_of(*made);
    RealTimeRun run = run_in_real_time(ex, agent, driver);
    auto ended = co_await run.join();
    if (!ended) throw std::runtime_error(ended.error().message());
    *result = *ended;
    *steps = agent::current_agent(*agent).state.steps;
}

TEST(LongRuns, ASlicedStretchEndsAsOneRunAtOnce) {
    struct Case {
        exec_graph_runner::graph::Driver driver;
        std::int64_t n;  // long enough for many slices in any build
    };
    const std::vector<Case> cases{{exec_graph_runner::graph::Driver::Fused, 1'000'000},
                                  {exec_graph_runner::graph::Driver::Stepwise, 40'000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.driver == exec_graph_runner::graph::Driver::Fused ? "fused" : "stepwise");
        const std::string graph = sum_to(c.n);
        Made at_once = make_agent({{"main", graph}});
        ASSERT_TRUE(at_once.agent.has_value());
        agent_task::SessionCells cells;
        cells.run_driver = c.driver;
        agent_task::SteppedRun stepped(*at_once.agent, std::move(cells));
        ASSERT_TRUE(stepped.finished());
        const std::uint64_t expected_steps = agent::current_agent(*at_once.agent).state.steps;

        Made sliced = make_agent({{"main", graph}});
        agent_task::AgentResult result = false;
        std::uint64_t steps = 0;
        Harness h;
        // A bound on a hang only: under ThreadSanitizer, on a machine busy with other work, the
        // fused stretch alone was seen to take more than a minute.
        h.run(sliced_run(&sliced, c.driver, &result, &steps), 2, 300s);
        EXPECT_EQ(result, *stepped.result());
        EXPECT_EQ(steps, expected_steps);
        EXPECT_EQ(sliced.logged(), at_once.logged());
        EXPECT_EQ(sliced.logged(), std::vector<std::string>{std::to_string(c.n * (c.n + 1) / 2)});
    }
}

}  // namespace
}  // namespace exec_graph_connector::testing
