// The fused driver against the stepwise reference on generated graphs: random chains of flow
// nodes (marks, checks that fail, branches, catches, loops) whose data inputs come from
// constants, the entry, earlier flow outputs, nothing at all or random trees of pure nodes
// (adds, divisions that fail, log nodes). Both drivers must give the same result or error,
// steps count, debug log and final state. Some node types run on executors with kernels
// (folds, typed functions, the branch and sequence nodes), which the fused driver calls instead of the
// executor: their declined (wrongly typed input) and failing paths are generated too.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "exec-graph-runner/graph/debug_log.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/node/trait_node.hpp"
#include "exec-graph-runner/nodes/math/integer_fns.hpp"
#include "exec-graph-runner/nodes/flow/flow_nodes.hpp"
#include "exec-graph-runner/registry/register_type.hpp"
#include "exec-graph-runner/tests/graph_test_support.hpp"

namespace exec_graph_runner::graph::testing {
namespace {

support::Result<std::int64_t> input_i64(const ExecContext& ctx, std::size_t i) {
    auto v = ctx.input_as<std::int64_t>(i);
    if (!v) return std::unexpected(v.error());
    return **v;
}

void log(const ExecContext& ctx, std::string text) {
    debug_log_push(*ctx.state().resources, ctx.node(), DebugLogMessage{std::move(text), 0});
}

// Typed functions for executors with kernels; each fails on some of the values it meets.
support::Result<std::int64_t> small_sum(const std::int64_t& a, const std::int64_t& b) {
    if (a + b > 8) return support::fail(fmt::format("sum {} too large", a + b));
    return a + b;
}
support::Result<std::int64_t> quotient(const std::int64_t& a, const std::int64_t& b) {
    if (b == 0) return support::fail("quotient by zero");
    return a / b;
}
support::Result<bool> is_even(const std::int64_t& a) { return a % 2 == 0; }
support::Result<bool> at_most(core::Ref a, core::Ref b) {
    const auto* x = a.downcast<std::int64_t>();
    const auto* y = b.downcast<std::int64_t>();
    if (x == nullptr || y == nullptr) return support::fail("invalid type");
    return *x <= *y;
}

using Sync = std::function<support::Result<void>(ExecContext&)>;
TestDef::BuildFn sync_node(Sync f, node::MemorySlots memory = {}) {
    return [f, memory](auto&) { return node::NodeExecutor::sync(node::make_sync(f), memory); };
}

// What one run leaves behind, in a form both drivers can be compared by.
struct RunRecord {
    std::string result;  // the returned values or the error text
    std::uint64_t steps = 0;
    std::vector<std::string> log;
    std::vector<std::string> values;  // the final value table
    std::size_t stack = 0;
    std::size_t pending = 0;
    friend bool operator==(const RunRecord&, const RunRecord&) = default;
};

std::string text_of(const core::Value& v) {
    if (!v.has_value()) return "-";
    if (const auto* n = v.get_if<std::int64_t>()) return std::to_string(*n);
    if (const auto* b = v.get_if<bool>()) return *b ? "true" : "false";
    return "?";
}

struct Tally {
    int compared = 0;
    int failed = 0;       // runs that ended in an error
    int pulled_pure = 0;  // runs that evaluated a pure log node
    int kernel_failed = 0;  // runs where an executor with a kernel failed
};

class DriverDifferentialTest : public GraphFixture {
protected:
    DataTypeId boolean;

    DriverDifferentialTest() {
        define("d/entry", Signature{}.output(flow).output(i64),
               [](auto&) { return node::NodeExecutor::function_entry(); });
        define_return("d/return", Signature{}.input(flow).input(i64));
        define("d/add", Signature{}.input(i64).input(i64).output(i64),
               sync_node([](ExecContext& ctx) -> support::Result<void> {
                   const std::int64_t a = VR_TRY(input_i64(ctx, 0));
                   const std::int64_t b = VR_TRY(input_i64(ctx, 1));
                   return ctx.set_output(0, core::Value::make(a + b));
               }));
        define("d/div", Signature{}.input(i64).input(i64).output(i64),
               sync_node([](ExecContext& ctx) -> support::Result<void> {
                   const std::int64_t a = VR_TRY(input_i64(ctx, 0));
                   const std::int64_t b = VR_TRY(input_i64(ctx, 1));
                   if (b == 0) return support::fail("division by zero");
                   return ctx.set_output(0, core::Value::make(a / b));
               }));
        define("d/log", Signature{}.input(i64).output(i64), sync_node([](ExecContext& ctx) -> support::Result<void> {
                   const std::int64_t a = VR_TRY(input_i64(ctx, 0));
                   log(ctx, fmt::format("pure {}", a));
                   return ctx.set_output(0, core::Value::make(a));
               }));
        boolean = DataTypeId::concrete(registry::register_type<bool>(*reg_, "bool", "", registry::Color::Red, 0));
        define("d/ksum", Signature{}.input(i64).input(i64).input(i64).output(i64), [](auto&) {
            using Fold = node::FoldExecutorOf<node::FixedCall<&small_sum>, std::int64_t>;
            return node::NodeExecutor::sync(std::make_shared<const Fold>(node::FixedCall<&small_sum>{}, 3));
        });
        define("d/kquot", Signature{}.input(i64).input(i64).output(i64), [](auto&) {
            return node::NodeExecutor::sync(
                std::make_shared<const node::FunctionExecutor<std::int64_t, std::int64_t, std::int64_t>>(
                    node::PointerCall<support::Result<std::int64_t> (*)(const std::int64_t&, const std::int64_t&)>{
                        &quotient}));
        });
        define("d/keven", Signature{}.input(i64).output(boolean), [](auto&) {
            return node::NodeExecutor::sync(std::make_shared<const node::FunctionExecutor<bool, std::int64_t>>(
                node::PointerCall<support::Result<bool> (*)(const std::int64_t&)>{&is_even}));
        });
        // Executors that the fused driver runs as engine operations: the catalogue's integer
        // add (whose overflow is left to the kernel) and an integer comparison.
        define("d/kadd", Signature{}.input(i64).input(i64).output(i64), [](auto&) {
            using Fold = node::FoldExecutorOf<node::FixedCall<&nodes::math::int_add>, std::int64_t>;
            return node::NodeExecutor::sync(
                std::make_shared<const Fold>(node::FixedCall<&nodes::math::int_add>{}, 2, node::FastCode::Op::AddI64));
        });
        define("d/kle", Signature{}.input(i64).input(i64).output(boolean), [](auto&) {
            return node::NodeExecutor::sync(
                std::make_shared<const node::TraitBinaryExecutor>(&at_most, node::FastCode::Op::LessEqualI64));
        });
        // The catalogue's branch node; its condition may be a value of the wrong type.
        define("d/kbranch", Signature{}.input(flow).input(boolean).output(flow).output(flow),
               [](const node::BuildContext& ctx) { return nodes::flow::BranchNode{}.build(ctx); });
        // The catalogue's sequence node (memory and re-entries) with three flow outputs.
        define("d/kseq", Signature{}.input(flow).output(flow).output(flow).output(flow),
               [](const node::BuildContext& ctx) { return nodes::flow::SequenceNode{}.build(ctx); });
        define("d/mark", Signature{}.input(flow).input(i64).output(flow).output(i64),
               sync_node([](ExecContext& ctx) -> support::Result<void> {
                   const std::int64_t a = VR_TRY(input_i64(ctx, 0));
                   log(ctx, fmt::format("mark {}", a));
                   return ctx.set_output(0, core::Value::make(a + 1));
               }));
        define("d/check", Signature{}.input(flow).input(i64).output(flow),
               sync_node([](ExecContext& ctx) -> support::Result<void> {
                   const std::int64_t a = VR_TRY(input_i64(ctx, 0));
                   if (a % 2 != 0) return support::fail(fmt::format("odd {}", a));
                   return {};
               }));
        define("d/branch", Signature{}.input(flow).input(i64).output(flow).output(flow),
               sync_node([](ExecContext& ctx) -> support::Result<void> {
                   const std::int64_t a = VR_TRY(input_i64(ctx, 0));
                   return ctx.outflow(a % 2 == 0 ? 0 : 1);
               }));
        // Pin 0: leaves a catch entry that re-enters at pin 1, then runs outflow 0; pin 1:
        // runs outflow 1.
        define("d/try", Signature{}.input(flow).output(flow).output(flow),
               sync_node([](ExecContext& ctx) -> support::Result<void> {
                   if (ctx.pin() == 1) return ctx.outflow(1);
                   ctx.state().stack.push_back(StackEntry{ctx.node(), 1, ctx.node(), no_outflow, 1});
                   return ctx.outflow(0);
               }));
        // Runs outflow 0 twice (re-entering itself), then outflow 1.
        auto loop = [](ExecContext& ctx) -> support::Result<void> {
            const core::Value* m = ctx.memory(0);
            const std::int64_t n = m ? m->get<std::int64_t>() : 0;
            if (n == 2) {
                VR_TRY_VOID(ctx.set_memory_i64(0, 0));
                return ctx.outflow(1);
            }
            VR_TRY_VOID(ctx.set_memory_i64(0, n + 1));
            ctx.push_reentry(0);
            return ctx.outflow(0);
        };
        define("d/loop", Signature{}.input(flow).output(flow).output(flow),
               sync_node(loop, node::MemorySlots{std::nullopt}));
        begin();
    }

    // A random graph: `flows` flow nodes after the entry and `pures` pure nodes.
    void generate(std::mt19937& rng, int flows, int pures) {
        auto pick = [&rng](int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
        add("entry", "d/entry", {}, {{"out", flow}, {"x", i64}});
        add("return", "d/return", {{"in", flow}, {"v", i64}}, {});
        static const char* const flow_types[] = {"d/mark", "d/mark",    "d/check", "d/branch",
                                                 "d/try",  "d/loop",    "d/kbranch", "d/kseq"};
        std::vector<std::string> flow_type;
        for (int f = 0; f < flows; ++f) {
            const std::string type = flow_types[pick(8)];
            flow_type.push_back(type);
            const std::string id = fmt::format("f{}", f);
            if (type == "d/mark")
                add(id, type, {{"in", flow}, {"v", i64}}, {{"out", flow}, {"r", i64}});
            else if (type == "d/check")
                add(id, type, {{"in", flow}, {"v", i64}}, {{"out", flow}});
            else if (type == "d/branch")
                add(id, type, {{"in", flow}, {"v", i64}}, {{"a", flow}, {"b", flow}});
            else if (type == "d/kbranch")
                add(id, type, {{"in", flow}, {"c", boolean}}, {{"a", flow}, {"b", flow}});
            else if (type == "d/kseq")
                add(id, type, {{"in", flow}}, {{"a", flow}, {"b", flow}, {"c", flow}});
            else
                add(id, type, {{"in", flow}}, {{"a", flow}, {"b", flow}});
        }
        std::vector<int> pure_inputs;
        for (int p = 0; p < pures; ++p) {
            const std::string id = fmt::format("p{}", p);
            const int k = pick(6);
            if (k == 2 || k == 5) {
                add(id, "d/log", {{"a", i64}}, {{"r", i64}});
                pure_inputs.push_back(1);
            } else if (k == 3) {
                add(id, "d/ksum", {{"a", i64}, {"b", i64}, {"c", i64}}, {{"r", i64}});
                pure_inputs.push_back(3);
            } else {
                add(id, k == 0 ? "d/add" : k == 1 ? "d/div" : "d/kquot", {{"a", i64}, {"b", i64}}, {{"r", i64}});
                pure_inputs.push_back(2);
            }
        }
        // A data input: a constant, the entry's value, a mark's output, an earlier pure node
        // (`below` of them may be used) or nothing.
        auto feed = [&](const std::string& node, const std::string& pin, int below) {
            const int k = pick(20);
            if (k < 5) {
                constant(node, pin, std::uniform_int_distribution<int>(-2, 4)(rng));
            } else if (k < 8) {
                data_link(node, pin, "entry", "x");
            } else if (k < 10) {
                const int f = pick(flows);
                if (flow_type[static_cast<std::size_t>(f)] == "d/mark")
                    data_link(node, pin, fmt::format("f{}", f), "r");
                else
                    constant(node, pin, 1);
            } else if (k < 19 && below > 0) {
                data_link(node, pin, fmt::format("p{}", pick(below)), "r");
            }
        };
        for (int p = 0; p < pures; ++p) {
            const std::string id = fmt::format("p{}", p);
            const char* const pins[] = {"a", "b", "c"};
            for (int i = 0; i < pure_inputs[static_cast<std::size_t>(p)]; ++i) feed(id, pins[i], p);
        }
        // Flow goes forward only; loops and catches re-enter a bounded number of times.
        auto target = [&](int from) -> std::optional<std::string> {
            const int k = pick(flows - from + 2);
            if (k == 0) return std::nullopt;
            if (k == 1) return "return";
            return fmt::format("f{}", from + k - 2);
        };
        flow_link("entry", "out", "f0", "in");
        for (int f = 0; f < flows; ++f) {
            const std::string id = fmt::format("f{}", f);
            const std::string& type = flow_type[static_cast<std::size_t>(f)];
            if (type == "d/mark" || type == "d/check" || type == "d/branch") feed(id, "v", pures);
            if (type == "d/kbranch") {
                // The condition: an even test of a fed value, or nothing.
                if (pick(5) != 0) {
                    const std::string test = fmt::format("e{}", f);
                    add(test, "d/keven", {{"a", i64}}, {{"r", boolean}});
                    feed(test, "a", pures);
                    data_link(id, "c", test, "r");
                }
            }
            const std::vector<std::string> outs = type == "d/mark" || type == "d/check" ? std::vector<std::string>{"out"}
                                                  : type == "d/kseq" ? std::vector<std::string>{"a", "b", "c"}
                                                                     : std::vector<std::string>{"a", "b"};
            for (const std::string& o : outs)
                if (auto t = target(f + 1)) flow_link(id, o, *t, "in");
        }
        feed("return", "v", pures);
    }

public:
    // entry(x) -> branch on (x + (max - 2)) <= max - 1: a mark of x, then the return of x;
    // otherwise the return at once. The add overflows from x = 3 on, where its kernel fails.
    // Returns the reference records for x = 0 .. 4 after comparing each with the fused run.
    std::vector<RunRecord> check_operations() {
        constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
        add("entry", "d/entry", {}, {{"out", flow}, {"x", i64}});
        add("return", "d/return", {{"in", flow}, {"v", i64}}, {});
        add("sum", "d/kadd", {{"a", i64}, {"b", i64}}, {{"r", i64}});
        add("test", "d/kle", {{"a", i64}, {"b", i64}}, {{"r", boolean}});
        add("branch", "d/kbranch", {{"in", flow}, {"c", boolean}}, {{"a", flow}, {"b", flow}});
        add("mark", "d/mark", {{"in", flow}, {"v", i64}}, {{"out", flow}, {"r", i64}});
        data_link("sum", "a", "entry", "x");
        constant("sum", "b", max - 2);
        data_link("test", "a", "sum", "r");
        constant("test", "b", max - 1);
        data_link("branch", "c", "test", "r");
        data_link("mark", "v", "entry", "x");
        data_link("return", "v", "entry", "x");
        flow_link("entry", "out", "branch", "in");
        flow_link("branch", "a", "mark", "in");
        flow_link("branch", "b", "return", "in");
        flow_link("mark", "out", "return", "in");
        std::vector<RunRecord> records;
        if (::testing::Test::HasFatalFailure()) return records;
        const NodeId entry = key("entry");
        Graph g = build_ok();
        for (const std::int64_t x : {0, 1, 2, 3, 4}) {
            const RunRecord reference = run(g, entry, Driver::Stepwise, x);
            EXPECT_EQ(run(g, entry, Driver::Fused, x), reference) << "x " << x;
            records.push_back(reference);
        }
        return records;
    }

    // Builds the graph of `seed` and runs it under both drivers for a few entry values.
    void check(unsigned seed, Tally& tally) {
        std::mt19937 rng(seed);
        const int flows = 1 + static_cast<int>(rng() % 8);
        const int pures = static_cast<int>(rng() % 10);
        generate(rng, flows, pures);
        if (::testing::Test::HasFatalFailure()) return;
        const NodeId entry = key("entry");
        Graph g = build_ok();
        for (const std::int64_t x : {0, 1, 2, 5}) {
            const RunRecord reference = run(g, entry, Driver::Stepwise, x);
            const RunRecord fused = run(g, entry, Driver::Fused, x);
            EXPECT_EQ(fused, reference) << "seed " << seed << " x " << x << "\nreference: " << reference.result << " "
                                        << reference.steps << " steps, log:\n"
                                        << fmt::format("{}", fmt::join(reference.log, "\n"))
                                        << "\nfused: " << fused.result << " " << fused.steps << " steps, log:\n"
                                        << fmt::format("{}", fmt::join(fused.log, "\n"));
            ++tally.compared;
            if (reference.result.starts_with("Error")) ++tally.failed;
            for (const std::string& line : reference.log)
                if (line.find(" pure ") != std::string::npos) {
                    ++tally.pulled_pure;
                    break;
                }
            for (const std::string& line : reference.log)
                if (line.ends_with("too large") || line.ends_with("quotient by zero")) {
                    ++tally.kernel_failed;
                    break;
                }
        }
    }

private:
    RunRecord run(const Graph& g, NodeId entry, Driver driver, std::int64_t x) {
        auto entries = [this] {
            auto log = resources->get_resource<DebugLog>();
            return log ? (*log)->entries.size() : std::size_t{0};
        };
        const std::size_t before = entries();
        GraphState s = GraphState::for_graph(g);
        RunRecord r;
        auto out = Runner::call(g, s, entry, {core::Value::make(x)}, driver);
        if (!out) {
            r.result = out.error().report();
        } else {
            for (const core::Value& v : *out) r.result += text_of(v) + " ";
        }
        r.steps = s.steps;
        if (auto log = resources->get_resource<DebugLog>()) {
            for (std::size_t i = before; i < (*log)->entries.size(); ++i) {
                const DebugLogEntry& e = (*log)->entries[i];
                const auto& m = std::get<DebugLogMessage>(e.payload);
                r.log.push_back(fmt::format("{}v{} {} {}", e.node.index, e.node.version, m.level, m.text));
            }
        }
        for (const core::Value& v : s.values) r.values.push_back(text_of(v));
        r.stack = s.stack.size();
        r.pending = s.pending.size();
        return r;
    }
};

TEST(DriverDifferential, EngineOperationsAndTheirKernelsRunAlike) {
    struct Case : DriverDifferentialTest {
        void TestBody() override {}
    } c;
    const std::vector<RunRecord> runs = c.check_operations();
    ASSERT_EQ(runs.size(), 5u);
    for (std::size_t x = 0; x < 5; ++x) {
        SCOPED_TRACE(x);
        const RunRecord& r = runs[x];
        if (x <= 1) {  // the comparison holds: the mark runs
            EXPECT_EQ(r.result, fmt::format("{} ", x));
            ASSERT_EQ(r.log.size(), 1u);
            EXPECT_TRUE(r.log[0].ends_with(fmt::format("mark {}", x))) << r.log[0];
        } else if (x == 2) {  // it does not
            EXPECT_EQ(r.result, "2 ");
            EXPECT_TRUE(r.log.empty());
        } else {  // the add overflows: its kernel fails at the add, and the run ends there
            EXPECT_NE(r.result.find("did not return"), std::string::npos) << r.result;
            ASSERT_EQ(r.log.size(), 1u);
            EXPECT_TRUE(r.log[0].ends_with("integer overflow")) << r.log[0];
        }
    }
}

TEST(DriverDifferential, GeneratedGraphsRunAlikeUnderBothDrivers) {
    Tally tally;
    for (unsigned seed = 1; seed <= 300; ++seed) {
        struct Case : DriverDifferentialTest {
            void TestBody() override {}
        } c;
        c.check(seed, tally);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // The generator must reach both ends: runs that fail and runs that pull pure nodes.
    EXPECT_EQ(tally.compared, 1200);
    EXPECT_GT(tally.failed, 100);
    EXPECT_GT(tally.pulled_pure, 200);
    EXPECT_GT(tally.kernel_failed, 50);
    std::printf("compared %d runs: %d failed, %d pulled pure nodes, %d failed in an executor with a kernel\n",
                tally.compared, tally.failed, tally.pulled_pure, tally.kernel_failed);
}

}  // namespace
}  // namespace exec_graph_runner::graph::testing
