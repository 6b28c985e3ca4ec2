// The agent task's fused free runs against its stepwise reference: generated projects of
// catalogue nodes (global and local variables, for loops, while loops, array loops, branches,
// sequences, catches and throws, integer, float, comparison and string nodes, delays that
// end a run and resume it later, timers, halts) run in stepped time through the agent task
// with each driver; everything a user or the editor sees must be the same: the agent's
// result, what it logged and reported (with times and node paths), the steps count, the
// global variables, and the statistics (flow-link activation counts, active nodes).

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "exec-graph-agent/tests/agent_test_support.hpp"
#include "exec-graph-runner/nodes/variables/global_variables.hpp"
#include "exec-graph-toolbox/versions/load.hpp"
#include "support/text/debug.hpp"

namespace exec_graph_connector::testing {
namespace {

using exec_graph_runner::graph::Driver;
using exec_graph_toolbox::graphv6::GraphV6;

// ---- generated programs ----

// A project graph: an on-start program and, sometimes, a timer program, each a chain of
// statements with nested blocks; data inputs are trees of pure nodes or constants.
class ProgramGen {
public:
    explicit ProgramGen(unsigned seed) : rng_(seed), update_rng_(seed ^ 0x5bd1e995U) {}

    std::string document() {
        const std::string start = add("event/on_start", {}, {sock("out", 0, "flow")});
        block({start, 0}, 2 + pick(4), 2, /*in_try=*/false, /*top=*/true);
        if (pick(3) == 0) {
            const std::string timer = add("event/on_timer", {sock("in", 0, "f64", "2.0")}, {sock("out", 0, "flow")});
            block({timer, 0}, 1 + pick(3), 1, false, true);
        }
        std::vector<std::string> ops = nodes_;
        ops.insert(ops.end(), links_.begin(), links_.end());
        return fmt::format(R"({{"vantorelVersion":"0.6.0","operations":[{}]}})", fmt::join(ops, ","));
    }

private:
    struct Out {  // a flow or data output
        std::string node;
        int pin = 0;
    };
    struct Arg {  // what feeds a data input: a node's output, or a constant (JSON text)
        std::optional<Out> link;
        std::string constant;
    };

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    // The choices of the updates (`int_update`) come from a generator of their own, so that
    // the rest of each program is what it was without them.
    int update_pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(update_rng_); }

    static std::string sock(const char* dir, int k, const std::string& type, const std::string& value = "") {
        std::string s = fmt::format(R"({{"id":"{}-{}","label":"{}{}","valueType":"{}")", dir, k, dir, k, type);
        if (!value.empty()) s += fmt::format(R"(,"value":{})", value);
        return s + "}";
    }
    std::string add(const std::string& type, const std::vector<std::string>& inputs,
                    const std::vector<std::string>& outputs) {
        const std::string id = fmt::format("n{}", nodes_.size());
        nodes_.push_back(fmt::format(R"({{"NodeAdd":{{"id":"{}","type":"{}","position":[0,0],"inputs":[{}],"outputs":[{}]}}}})",
                                     id, type, fmt::join(inputs, ","), fmt::join(outputs, ",")));
        return id;
    }
    void link(const Out& from, const std::string& to, int in) {
        links_.push_back(
            fmt::format(R"({{"ConnectionAdd":{{"source":"{}","sourceHandle":"out-{}","target":"{}","targetHandle":"in-{}"}}}})",
                        from.node, from.pin, to, in));
    }
    // A node whose data inputs `args` (of `types`) follow `flow_inputs` flow inputs.
    std::string add_fed(const std::string& type, int flow_inputs, const std::vector<std::string>& types,
                        const std::vector<Arg>& args, const std::vector<std::string>& outputs) {
        std::vector<std::string> inputs;
        for (int k = 0; k < flow_inputs; ++k) inputs.push_back(sock("in", k, "flow"));
        for (std::size_t i = 0; i < args.size(); ++i)
            inputs.push_back(sock("in", flow_inputs + static_cast<int>(i), types[i],
                                  args[i].link ? "" : args[i].constant));
        const std::string id = add(type, inputs, outputs);
        for (std::size_t i = 0; i < args.size(); ++i)
            if (args[i].link) link(*args[i].link, id, flow_inputs + static_cast<int>(i));
        return id;
    }
    Arg pure(const std::string& type, const std::vector<std::string>& types, const std::vector<Arg>& args,
             const std::string& out_type) {
        return Arg{Out{add_fed(type, 0, types, args, {sock("out", 0, out_type)}), 0}, ""};
    }
    static Arg constant(std::string json) { return Arg{std::nullopt, std::move(json)}; }
    static std::string quoted(const std::string& text) { return "\"" + text + "\""; }

    // ---- expressions ----

    Arg get_global(const std::string& name, const std::string& type) {
        return pure("variable/get", {"string"}, {constant(quoted(name))}, type);
    }
    Arg get_local(const std::string& name, const std::string& type) {
        return pure("variable/get/local/2", {"var_name"}, {constant(quoted(name))}, type);
    }

    Arg int_expr(int depth) {
        const int k = pick(depth > 0 ? 10 : 6);
        if (k < 2) return constant(std::to_string(pick(8) - 2));
        if (k == 2) return get_global(pick(2) == 0 ? "g0" : "g1", "i64");
        if (k == 3) return get_local("l0", "i64");
        if (k < 6) {
            if (!scope_.empty()) return Arg{scope_[static_cast<std::size_t>(pick(static_cast<int>(scope_.size())))], ""};
            return constant(std::to_string(pick(4)));
        }
        static const char* const ops[] = {"math/integer/add", "math/integer/sub", "math/integer/mul",
                                          "math/integer/div", "math/integer/rem"};
        const Arg a = int_expr(depth - 1);
        const Arg b = int_expr(depth - 1);
        return pure(ops[pick(5)], {"i64", "i64"}, {a, b}, "i64");
    }
    // `held` followed by one or two links, each with the value so far on one side: a
    // subtraction of a small constant or of a loop output in scope, or an add of a constant
    // at most 0 (the value never grows, so a loop bounded by it still ends): an update of
    // the variable `held` reads, when it is stored back.
    Arg int_update(Arg held) {
        Arg value = std::move(held);
        for (int l = 0, links = 1 + update_pick(2); l < links; ++l) {
            if (update_pick(2) == 0) {
                const Arg other = constant(std::to_string(-update_pick(4)));
                value = update_pick(2) == 0 ? pure("math/integer/add", {"i64", "i64"}, {value, other}, "i64")
                                            : pure("math/integer/add", {"i64", "i64"}, {other, value}, "i64");
                continue;
            }
            const Arg other = !scope_.empty() && update_pick(2) == 0
                                  ? Arg{scope_[static_cast<std::size_t>(update_pick(static_cast<int>(scope_.size())))], ""}
                                  : constant(std::to_string(update_pick(4)));
            value = pure("math/integer/sub", {"i64", "i64"}, {value, other}, "i64");
        }
        return value;
    }
    Arg bool_expr(int depth) {
        static const char* const tests[] = {"compare/less", "compare/less_equal", "compare/greater", "compare/equal",
                                            "compare/not_equal"};
        if (pick(6) == 0) {
            const Arg a = float_expr();
            const Arg b = constant(pick(2) == 0 ? "0.5" : "2.0");
            return pure(tests[pick(5)], {"f64", "f64"}, {a, b}, "boolean");
        }
        const Arg a = int_expr(depth);
        const Arg b = int_expr(depth);
        const Arg test = pure(tests[pick(5)], {"i64", "i64"}, {a, b}, "boolean");
        if (pick(5) != 0) return test;
        const Arg other = pure(tests[pick(5)], {"i64", "i64"}, {int_expr(0), int_expr(0)}, "boolean");
        return pure(pick(2) == 0 ? "logic/boolean/and" : "logic/boolean/or", {"boolean", "boolean"}, {test, other},
                    "boolean");
    }
    Arg float_expr() {
        const Arg held = !float_scope_.empty() && pick(2) == 0 ? Arg{float_scope_.back(), ""} : get_global("f0", "f64");
        if (pick(3) == 0) return held;
        static const char* const ops[] = {"math/float/add", "math/float/mul", "math/float/sub", "math/float/div"};
        return pure(ops[pick(4)], {"f64", "f64"}, {held, constant(pick(2) == 0 ? "1.5" : "0.25")}, "f64");
    }
    Arg text_expr() {
        const int k = pick(3);
        if (k == 0) return constant(quoted(pick(2) == 0 ? "ab" : ""));
        if (k == 1) return pure("convert/to_string", {"i64"}, {int_expr(1)}, "string");
        return pure("string/concat", {"string", "string"}, {get_local("s0", "string"), constant(quoted("x"))},
                    "string");
    }

    // ---- statements ----

    // A chain of `n` statements from `entry`; the flow after the last is returned, or none
    // when the chain ends (a throw, a halt). Blocks nest up to `depth`.
    std::optional<Out> block(Out entry, int n, int depth, bool in_try, bool top) {
        std::optional<Out> at = entry;
        for (int i = 0; i < n && at; ++i) at = statement(*at, depth, in_try, top && i + 1 == n);
        return at;
    }

    // One statement entered from `from`; the flow after it.
    std::optional<Out> statement(Out from, int depth, bool in_try, bool last_of_top) {
        const int k = pick(depth > 0 ? 16 : 9);
        auto flow_node = [&](const std::string& type, const std::vector<std::string>& types,
                             const std::vector<Arg>& args, int flow_outputs, int flow_inputs = 1) {
            std::vector<std::string> outs;
            for (int o = 0; o < flow_outputs; ++o) outs.push_back(sock("out", o, "flow"));
            const std::string id = add_fed(type, flow_inputs, types, args, outs);
            link(from, id, 0);
            return id;
        };
        switch (k) {
            case 0:
            case 1: {  // a global integer, at times updated from its own value instead
                Arg v = int_expr(2);
                const std::string name = pick(2) == 0 ? "g0" : "g1";
                if (update_pick(3) == 0) v = int_update(get_global(name, "i64"));
                return Out{flow_node("variable/set", {"string", "i64"}, {constant(quoted(name)), v}, 1), 0};
            }
            case 2: {  // the local integer, likewise
                Arg v = int_expr(2);
                if (update_pick(3) == 0) v = int_update(get_local("l0", "i64"));
                return Out{flow_node("variable/set/local/2", {"var_name", "i64"}, {constant(quoted("l0")), v}, 1), 0};
            }
            case 3: {  // the local string grows
                const Arg tail = text_expr();
                const Arg grown = pure("string/concat", {"string", "string"}, {get_local("s0", "string"), tail}, "string");
                return Out{flow_node("variable/set/local/2", {"var_name", "string"}, {constant(quoted("s0")), grown}, 1), 0};
            }
            case 4: {  // the global float
                const Arg v = float_expr();
                return Out{flow_node("variable/set", {"string", "f64"}, {constant(quoted("f0")), v}, 1), 0};
            }
            case 5:
            case 6: {  // a log of a value of any kind
                const int what = pick(4);
                const Arg v = what == 0 ? text_expr() : what == 1 ? float_expr() : what == 2 ? bool_expr(1) : int_expr(2);
                const char* type = what == 0 ? "string" : what == 1 ? "f64" : what == 2 ? "boolean" : "i64";
                return Out{flow_node("debug/log", {type}, {v}, 1), 0};
            }
            case 7: {  // a delay: the run ends here and the chain goes on in a later one
                return Out{flow_node("time/delay", {"f64"}, {constant(pick(2) == 0 ? "0.5" : "1.0")}, 1), 0};
            }
            case 8: {  // a throw, inside catches; at the end of the top program, a halt
                if (in_try) {
                    flow_node("flow/throw", {"string"}, {constant(quoted(fmt::format("oops {}", pick(3))))}, 0);
                    return std::nullopt;
                }
                if (last_of_top && pick(2) == 0) {
                    flow_node(pick(3) == 0 ? "flow/halt_failure" : "flow/halt_success", {}, {}, 0);
                    return std::nullopt;
                }
                return from;
            }
            case 9:
            case 10: {  // for First..Last { body }, Index in scope; at times up to the largest integer,
                        // where the index's last step overflows
                const bool top = pick(6) == 0;
                const Arg first = constant(top ? "9223372036854775806" : std::to_string(pick(2)));
                const Arg last = top            ? constant("9223372036854775807")
                                 : pick(3) == 0 ? int_expr(0)
                                                : constant(std::to_string(pick(4)));
                std::vector<std::string> outs{sock("out", 0, "flow"), sock("out", 1, "i64"), sock("out", 2, "flow")};
                const std::string id = add_fed("flow/for_loop", 1, {"i64", "i64"}, {first, last}, outs);
                link(from, id, 0);
                scope_.push_back(Out{id, 1});
                block(Out{id, 0}, 1 + pick(3), depth - 1, in_try, false);
                scope_.pop_back();
                return Out{id, 2};
            }
            case 11: {  // w = 0; while (w < n) { w = w + 1; body }
                const std::string w = fmt::format("w{}", loops_++);
                const std::string init =
                    flow_node("variable/set/local/2", {"var_name", "i64"}, {constant(quoted(w)), constant("0")}, 1);
                const Arg test = pure("compare/less", {"i64", "i64"}, {get_local(w, "i64"), constant(std::to_string(pick(4)))},
                                      "boolean");
                const std::string id = add_fed("flow/while_loop", 1, {"boolean"}, {test},
                                               {sock("out", 0, "flow"), sock("out", 1, "flow")});
                link(Out{init, 0}, id, 0);
                const Arg next = pure("math/integer/add", {"i64", "i64"}, {get_local(w, "i64"), constant("1")}, "i64");
                const std::string step =
                    add_fed("variable/set/local/2", 1, {"var_name", "i64"}, {constant(quoted(w)), next}, {sock("out", 0, "flow")});
                link(Out{id, 0}, step, 0);
                block(Out{step, 0}, pick(3), depth - 1, in_try, false);
                return Out{id, 1};
            }
            case 12: {  // for each element of a constant array of integers or of floats { body },
                        // Element and Index in scope
                const bool floats = pick(3) == 0;
                const std::string element = floats ? "f64" : "i64";
                std::vector<std::string> items;
                for (int i = pick(4); i > 0; --i)
                    items.push_back(floats ? fmt::format("{}.5", pick(7) - 3) : std::to_string(pick(7) - 3));
                const Arg array = constant(fmt::format("[{}]", fmt::join(items, ",")));
                std::vector<std::string> inputs{sock("in", 0, "flow"), sock("in", 1, "array<" + element + ">", array.constant),
                                                sock("in", 2, "flow")};
                std::vector<std::string> outs{sock("out", 0, element), sock("out", 1, "flow"), sock("out", 2, "i64"),
                                              sock("out", 3, "flow")};
                const std::string id = add("array/for_each", inputs, outs);
                link(from, id, 0);
                std::vector<Out>& elements = floats ? float_scope_ : scope_;
                elements.push_back(Out{id, 0});
                scope_.push_back(Out{id, 2});
                block(Out{id, 1}, 1 + pick(2), depth - 1, in_try, false);
                scope_.pop_back();
                elements.pop_back();
                return Out{id, 3};
            }
            case 13: {  // if (test) { a } else { b }, both going on after it
                const Arg test = bool_expr(1);
                const std::string id = flow_node("flow/branch", {"boolean"}, {test}, 2);
                const std::optional<Out> a = block(Out{id, 0}, pick(3), depth - 1, in_try, false);
                const std::optional<Out> b = block(Out{id, 1}, pick(3), depth - 1, in_try, false);
                const std::string join = add("flow/sequence", {sock("in", 0, "flow")}, {sock("out", 0, "flow")});
                if (a) link(*a, join, 0);
                if (b) link(*b, join, 0);
                return Out{join, 0};
            }
            case 14: {  // a sequence of two or three blocks, going on after the last
                const int outputs = 2 + pick(2);
                const std::string id = flow_node("flow/sequence", {}, {}, outputs);
                for (int o = 0; o + 1 < outputs; ++o) block(Out{id, o}, 1 + pick(2), depth - 1, in_try, false);
                return block(Out{id, outputs - 1}, 1 + pick(2), depth - 1, in_try, false);
            }
            default: {  // try { body } catch { log }, going on after either
                const std::string id = flow_node("flow/try", {}, {}, 3);
                block(Out{id, 0}, 1 + pick(3), depth - 1, true, false);
                const std::string caught = add_fed("debug/log", 1, {"string"}, {constant(quoted("caught"))},
                                                   {sock("out", 0, "flow")});
                link(Out{id, 2}, caught, 0);
                const std::string join = add("flow/sequence", {sock("in", 0, "flow")}, {sock("out", 0, "flow")});
                link(Out{id, 1}, join, 0);
                link(Out{caught, 0}, join, 0);
                return Out{join, 0};
            }
        }
    }

    std::mt19937 rng_;
    std::mt19937 update_rng_;
    std::vector<std::string> nodes_;
    std::vector<std::string> links_;
    std::vector<Out> scope_;  // loop outputs the expressions may read
    std::vector<Out> float_scope_;  // the elements of float array loops, which float expressions may read
    int loops_ = 0;
};

// ---- running ----

// What a user or the editor sees of one agent's run.
struct Seen {
    std::string result;
    std::vector<std::string> logs;
    std::uint64_t steps = 0;
    std::string globals;
    std::vector<std::string> link_counts;
    std::vector<std::string> active;
    friend bool operator==(const Seen&, const Seen&) = default;
};

// Makes the agent of `document` and runs its task in stepped time, half a second at a time
// up to `limit`, with `driver` for its free runs and statistics kept.
Seen run_agent(const std::string& document, Driver driver, Duration limit) {
    Seen seen;
    auto recorded = std::make_shared<RecordingConnector::Shared>();
    project::Project p;
    p.active_graph = "main";
    auto graph = exec_graph_toolbox::versions::parse_graph_document<GraphV6>(document);
    if (!graph) throw std::runtime_error(graph.error().report());
    p.graphs.emplace("main", std::make_shared<const GraphV6>(std::move(*graph)));
    auto link = connector::make_shared_connector(std::move(p), {}, std::make_unique<RecordingConnector>(recorded));
    auto made = run_sync(agent::create_agent(link, nodes::new_agent_registry(), nullptr, "main"));
    if (!made) {
        seen.result = "not made: " + made.error().report();
        return seen;
    }
    agent::AgentHandle& handle = *made;
    agent::Agent& a = agent::current_agent(handle);

    boost::asio::io_context io;
    const time_driver::TimeDriver clock = agent::agent_time_driver(handle);
    agent_task::PauseFlag pause(false);
    auto stats = std::make_shared<agent_task::SharedStats>();
    agent_task::AgentTaskInputs in;
    in.on_start = a.on_start;
    in.on_timer = a.on_timer;
    in.on_tick = a.on_tick;
    in.graph = a.graph.get();
    in.state = &a.state;
    in.key = handle.key();
    in.pause = &pause;
    in.driver = clock;
    in.stats = stats;
    in.run_driver = driver;
    std::optional<agent_task::AgentResult> result;
    boost::asio::co_spawn(io, agent_task::agent_task_main(std::move(in)),
                          [&result](std::exception_ptr e, agent_task::AgentResult r) {
                              if (e) std::rethrow_exception(e);
                              result = std::move(r);
                          });
    io.poll();
    for (Duration t; !result && t < limit;) {
        t = t + Duration::millis(500);
        time_driver::time_driver_set_time(clock, t);
        io.restart();
        io.poll();
    }
    seen.result = !result ? "running" : result->has_value() ? (**result ? "true" : "false") : result->error().report();
    {
        std::lock_guard lock(recorded->mutex);
        for (const auto& l : recorded->logs)
            seen.logs.push_back(fmt::format("{} {}@{} {}", l.is_error ? "error" : "log", l.source, l.time_us, l.message));
    }
    seen.steps = a.state.steps;
    if (auto g = a.state.resources->get_resource<exec_graph_runner::nodes::variables::GlobalVariables>())
        seen.globals = support::text::debug(**g);
    {
        std::lock_guard lock(stats->mutex);
        std::map<std::string, std::uint32_t> counts;  // by node name and outflow
        for (const auto& [key, n] : stats->stats.period.link_counts)
            counts[fmt::format("{}:{}", a.graph->node_name(key.source), static_cast<std::int64_t>(key.outflow))] = n;
        for (const auto& [k, n] : counts) seen.link_counts.push_back(fmt::format("{}x{}", k, n));
        for (const gr::NodeId n : stats->stats.period.active_nodes) seen.active.push_back(std::string(a.graph->node_name(n)));
        std::sort(seen.active.begin(), seen.active.end());
    }
    return seen;
}

TEST(AgentDriverDifferential, GeneratedProjectsRunAlikeWithBothDrivers) {
    int compared = 0, halted = 0, errors = 0, delayed = 0, logged = 0;
    for (unsigned seed = 1; seed <= 150; ++seed) {
        const std::string document = ProgramGen(seed).document();
        const Seen reference = run_agent(document, Driver::Stepwise, Duration::seconds(4));
        const Seen fused = run_agent(document, Driver::Fused, Duration::seconds(4));
        ASSERT_FALSE(reference.result.starts_with("not made")) << "seed " << seed << ": " << reference.result << "\n"
                                                               << document;
        EXPECT_EQ(fused, reference) << "seed " << seed << "\nreference: " << reference.result << ", "
                                    << reference.steps << " steps\n"
                                    << fmt::format("{}", fmt::join(reference.logs, "\n")) << "\n"
                                    << fmt::format("{}", fmt::join(reference.link_counts, " ")) << "\nfused: "
                                    << fused.result << ", " << fused.steps << " steps\n"
                                    << fmt::format("{}", fmt::join(fused.logs, "\n")) << "\n"
                                    << fmt::format("{}", fmt::join(fused.link_counts, " "));
        ++compared;
        if (reference.result == "true" || reference.result == "false") ++halted;
        bool error = false, late = false;
        for (const std::string& line : reference.logs) {
            error |= line.starts_with("error");
            late |= line.find("@0 ") == std::string::npos;
        }
        errors += error;
        delayed += late;
        logged += !reference.logs.empty();
    }
    // The generator must reach what it is meant to: halts, errors, logs after a delay.
    EXPECT_GT(halted, 10);
    EXPECT_GT(errors, 30);
    EXPECT_GT(delayed, 20);
    EXPECT_GT(logged, 100);
    std::printf("compared %d projects: %d halted, %d logged errors, %d logged after a delay\n", compared, halted,
                errors, delayed);
}

}  // namespace
}  // namespace exec_graph_connector::testing
