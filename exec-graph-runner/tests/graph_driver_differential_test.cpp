// The fused driver against the stepwise reference on generated graphs: random chains of flow
// nodes (marks, checks that fail, branches, catches, loops) whose data inputs come from
// constants, the entry, earlier flow outputs, nothing at all or random trees of pure nodes
// (adds, divisions that fail, log nodes). Both drivers must give the same result or error,
// steps count, debug log and final state. Some node types run on executors with kernels
// (folds, typed functions, the branch and sequence nodes), which the fused driver calls instead of the
// executor: their declined (wrongly typed input) and failing paths are generated too.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <random>
#include <string>
#include <vector>

#include "exec-graph-runner/graph/debug_log.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/node/trait_node.hpp"
#include "exec-graph-runner/nodes/math/float_fns.hpp"
#include "exec-graph-runner/nodes/math/integer_fns.hpp"
#include "exec-graph-runner/nodes/flow/flow_nodes.hpp"
#include "exec-graph-runner/nodes/variables/variable_nodes.hpp"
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
support::Result<bool> at_least(core::Ref a, core::Ref b) { return at_most(b, a); }
support::Result<bool> same(core::Ref a, core::Ref b) {
    const auto* x = a.downcast<std::int64_t>();
    const auto* y = b.downcast<std::int64_t>();
    if (x == nullptr || y == nullptr) return support::fail("invalid type");
    return *x == *y;
}
// Joins strings, failing once the result would be longer than three bytes.
support::Result<std::string> short_join(std::span<const std::string* const> parts) {
    std::string out;
    for (const std::string* p : parts) out += *p;
    if (out.size() > 3) return support::fail(fmt::format("'{}' too long", out));
    return out;
}
support::Result<std::string> join(std::span<const std::string* const> parts) {
    std::string out;
    for (const std::string* p : parts) out += *p;
    return out;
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
    std::vector<std::string> memory;  // the final node memory, by key
    std::vector<std::string> activations;  // the agent's counts: source, outflow, count
    std::size_t stack = 0;
    std::size_t pending = 0;
    bool within_first = false;  // an event's: its run ended within the first chunk
    friend bool operator==(const RunRecord&, const RunRecord&) = default;
};

std::string text_of(const core::Value& v) {
    if (!v.has_value()) return "-";
    if (const auto* n = v.get_if<std::int64_t>()) return std::to_string(*n);
    // Every bit of a float: a NaN's sign and payload too.
    if (const auto* d = v.get_if<double>()) return fmt::format("{}#{:016x}", *d, std::bit_cast<std::uint64_t>(*d));
    if (const auto* b = v.get_if<bool>()) return *b ? "true" : "false";
    if (const auto* t = v.get_if<std::string>()) return "'" + *t + "'";
    return "?";
}

struct Tally {
    int compared = 0;
    int failed = 0;       // runs that ended in an error
    int pulled_pure = 0;  // runs that evaluated a pure log node
    int kernel_failed = 0;  // runs where an executor with a kernel failed
    int texts = 0;          // runs that logged a local string
    int too_long = 0;       // runs where a string join failed
    int overflowed = 0;     // runs where an integer add overflowed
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
        define("d/ksub", Signature{}.input(i64).input(i64).output(i64), [](auto&) {
            using Fold = node::FoldExecutorOf<node::FixedCall<&nodes::math::int_sub>, std::int64_t>;
            return node::NodeExecutor::sync(
                std::make_shared<const Fold>(node::FixedCall<&nodes::math::int_sub>{}, 2, node::FastCode::Op::SubI64));
        });
        define("d/kle", Signature{}.input(i64).input(i64).output(boolean), [](auto&) {
            return node::NodeExecutor::sync(
                std::make_shared<const node::TraitBinaryExecutor>(&at_most, node::FastCode::Op::LessEqualI64));
        });
        define("d/kge", Signature{}.input(i64).input(i64).output(boolean), [](auto&) {
            return node::NodeExecutor::sync(
                std::make_shared<const node::TraitBinaryExecutor>(&at_least, node::FastCode::Op::GreaterEqualI64));
        });
        // The catalogue's branch node; its condition may be a value of the wrong type.
        define("d/kbranch", Signature{}.input(flow).input(boolean).output(flow).output(flow),
               [](const node::BuildContext& ctx) { return nodes::flow::BranchNode{}.build(ctx); });
        // The catalogue's sequence node (memory and re-entries) with three flow outputs, and
        // with two (as in a for loop).
        define("d/kseq", Signature{}.input(flow).output(flow).output(flow).output(flow),
               [](const node::BuildContext& ctx) { return nodes::flow::SequenceNode{}.build(ctx); });
        define("d/kseq2", Signature{}.input(flow).output(flow).output(flow),
               [](const node::BuildContext& ctx) { return nodes::flow::SequenceNode{}.build(ctx); });
        // The catalogue's while loop, integer division and remainder, an integer equality, and
        // string joins (one that fails on long results) with their engine operations.
        define("d/kwhile", Signature{}.input(flow).input(boolean).output(flow).output(flow),
               [](const node::BuildContext& ctx) { return nodes::flow::WhileLoopNode{}.build(ctx); });
        define("d/kdiv", Signature{}.input(i64).input(i64).output(i64), [](auto&) {
            using Fold = node::FoldExecutorOf<node::FixedCall<&nodes::math::int_div>, std::int64_t>;
            return node::NodeExecutor::sync(
                std::make_shared<const Fold>(node::FixedCall<&nodes::math::int_div>{}, 2, node::FastCode::Op::DivI64));
        });
        define("d/krem", Signature{}.input(i64).input(i64).output(i64), [](auto&) {
            using Rem = node::FunctionExecutorOf<node::FixedCall<&nodes::math::int_rem>, std::int64_t, std::int64_t,
                                                 std::int64_t>;
            return node::NodeExecutor::sync(
                std::make_shared<const Rem>(node::FixedCall<&nodes::math::int_rem>{}, node::FastCode::Op::RemI64));
        });
        // The catalogue's integer multiply and float arithmetic with their engine operations.
        define("d/kmul", Signature{}.input(i64).input(i64).output(i64), [](auto&) {
            using Fold = node::FoldExecutorOf<node::FixedCall<&nodes::math::int_mul>, std::int64_t>;
            return node::NodeExecutor::sync(
                std::make_shared<const Fold>(node::FixedCall<&nodes::math::int_mul>{}, 2, node::FastCode::Op::MulI64));
        });
        define_float_fold<&nodes::math::float_add>("d/fadd", node::FastCode::Op::AddF64);
        define_float_fold<&nodes::math::float_sub>("d/fsub", node::FastCode::Op::SubF64);
        define_float_fold<&nodes::math::float_mul>("d/fmul", node::FastCode::Op::MulF64);
        define_float_fold<&nodes::math::float_div>("d/fdiv", node::FastCode::Op::DivF64);
        define_return("d/freturn", Signature{}.input(flow).input(f64));
        define("d/keq", Signature{}.input(i64).input(i64).output(boolean), [](auto&) {
            return node::NodeExecutor::sync(
                std::make_shared<const node::TraitBinaryExecutor>(&same, node::FastCode::Op::EqualI64));
        });
        define("d/kcat", Signature{}.input(text).input(text).output(text), [](auto&) {
            using Cat = node::CollectExecutorOf<node::FixedCall<&join>, std::string>;
            return node::NodeExecutor::sync(
                std::make_shared<const Cat>(node::FixedCall<&join>{}, 2, node::FastCode::Op::ConcatText));
        });
        define("d/kjoin", Signature{}.input(text).input(text).output(text), [](auto&) {
            using Join = node::CollectExecutorOf<node::FixedCall<&short_join>, std::string>;
            return node::NodeExecutor::sync(std::make_shared<const Join>(node::FixedCall<&short_join>{}, 2));
        });
        define("d/slog", Signature{}.input(flow).input(text).output(flow),
               sync_node([](ExecContext& ctx) -> support::Result<void> {
                   auto t = ctx.input_as<std::string>(0);
                   if (!t) return std::unexpected(t.error());
                   log(ctx, fmt::format("text {}", **t));
                   return {};
               }));
        // The catalogue's variable nodes: the local ones run as engine operations.
        nodes::variables::register_variable_nodes(*reg_);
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

    template <auto F>
    void define_float_fold(std::string_view name, node::FastCode::Op op) {
        define(name, Signature{}.input(f64).input(f64).output(f64), [op](auto&) {
            using Fold = node::FoldExecutorOf<node::FixedCall<F>, double>;
            return node::NodeExecutor::sync(std::make_shared<const Fold>(node::FixedCall<F>{}, 2, op));
        });
    }

    // A random graph: `flows` flow nodes after the entry and `pures` pure nodes.
    // A random graph: `flows` flow nodes after the entry and `pures` pure nodes. `extended`
    // adds local variables (integer and string ones, loaded and stored by engine operations
    // that move values), while loops counted by a local variable, counting loops as a for
    // loop runs them, updates of a local variable by a chain of adds and subtractions,
    // string joins, integer division, remainder and equality; without it the
    // graphs are those of the first version.
    void generate(std::mt19937& rng, int flows, int pures, bool extended = false) {
        auto pick = [&rng](int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
        add("entry", "d/entry", {}, {{"out", flow}, {"x", i64}});
        add("return", "d/return", {{"in", flow}, {"v", i64}}, {});
        static const char* const flow_types[] = {"d/mark", "d/mark",  "d/check",   "d/branch", "d/try",  "d/loop",
                                                 "d/kbranch", "d/kseq", "d/lset", "d/kwhile", "d/sset", "d/slog", "d/kfor",
                                                 "d/lupd"};
        static const char* const texts[] = {"", "a", "bc", "def"};
        auto local = [&](const std::string& id, const std::string& type, const std::string& name, DataTypeId value) {
            if (type == "variable/set/local")
                add(id, type, {{"in", flow}, {"name", text}, {"v", value}}, {{"out", flow}});
            else
                add(id, type, {{"name", text}}, {{"r", value}});
            constant(id, "name", boost::json::value(name));
        };
        std::vector<std::string> flow_type;
        for (int f = 0; f < flows; ++f) {
            const std::string type = flow_types[pick(extended ? 14 : 8)];
            flow_type.push_back(type);
            const std::string id = fmt::format("f{}", f);
            if (type == "d/mark") {
                add(id, type, {{"in", flow}, {"v", i64}}, {{"out", flow}, {"r", i64}});
            } else if (type == "d/check") {
                add(id, type, {{"in", flow}, {"v", i64}}, {{"out", flow}});
            } else if (type == "d/branch") {
                add(id, type, {{"in", flow}, {"v", i64}}, {{"a", flow}, {"b", flow}});
            } else if (type == "d/kbranch" || type == "d/kwhile") {
                add(id, type, {{"in", flow}, {"c", boolean}}, {{"a", flow}, {"b", flow}});
            } else if (type == "d/kseq") {
                add(id, type, {{"in", flow}}, {{"a", flow}, {"b", flow}, {"c", flow}});
            } else if (type == "d/lset") {
                local(id, "variable/set/local", "v", i64);
            } else if (type == "d/kfor") {
                local(id, "variable/set/local", fmt::format("k{}", f), i64);
            } else if (type == "d/sset") {
                // s = s + (a constant, or a join of two constants that fails when too long)
                local(id, "variable/set/local", "s", text);
                local(fmt::format("sg{}", f), "variable/get/local", "s", text);
                add(fmt::format("sc{}", f), "d/kcat", {{"a", text}, {"b", text}}, {{"r", text}});
                data_link(fmt::format("sc{}", f), "a", fmt::format("sg{}", f), "r");
                if (pick(2) == 0) {
                    constant(fmt::format("sc{}", f), "b", boost::json::value(texts[pick(4)]));
                } else {
                    const std::string j = fmt::format("sj{}", f);
                    add(j, "d/kjoin", {{"a", text}, {"b", text}}, {{"r", text}});
                    constant(j, "a", boost::json::value(texts[pick(4)]));
                    constant(j, "b", boost::json::value(texts[pick(4)]));
                    data_link(fmt::format("sc{}", f), "b", j, "r");
                }
                data_link(id, "v", fmt::format("sc{}", f), "r");
            } else if (type == "d/lupd") {
                // v = a chain of one to three adds and subtractions starting at v, with v on
                // either side of each; the other operand a constant, the entry's value, or a
                // local variable: an earlier for loop's counter, or one never set
                local(id, "variable/set/local", "v", i64);
                std::string value = fmt::format("ug{}", f);
                local(value, "variable/get/local", "v", i64);
                for (int l = 0, links = 1 + pick(3); l < links; ++l) {
                    const std::string link = fmt::format("u{}_{}", f, l);
                    add(link, pick(2) == 0 ? "d/kadd" : "d/ksub", {{"a", i64}, {"b", i64}}, {{"r", i64}});
                    const bool right = pick(2) == 0;
                    data_link(link, right ? "b" : "a", value, "r");
                    const char* const other = right ? "a" : "b";
                    const int from = pick(3);
                    if (from == 0) {
                        constant(link, other, pick(7) - 3);
                    } else if (from == 1) {
                        data_link(link, other, "entry", "x");
                    } else {
                        std::string counter = "w";
                        for (int g = 0; g < f; ++g)
                            if (flow_type[static_cast<std::size_t>(g)] == "d/kfor" && pick(2) == 0) counter = fmt::format("k{}", g);
                        const std::string load = fmt::format("uo{}_{}", f, l);
                        local(load, "variable/get/local", counter, i64);
                        data_link(link, other, load, "r");
                    }
                    value = link;
                }
                data_link(id, "v", value, "r");
            } else if (type == "d/slog") {
                add(id, type, {{"in", flow}, {"t", text}}, {{"out", flow}});
                local(fmt::format("sl{}", f), "variable/get/local", "s", text);
                data_link(id, "t", fmt::format("sl{}", f), "r");
            } else {
                add(id, type, {{"in", flow}}, {{"a", flow}, {"b", flow}});
            }
        }
        std::vector<int> pure_inputs;
        for (int p = 0; p < pures; ++p) {
            const std::string id = fmt::format("p{}", p);
            const int k = pick(extended ? 9 : 6);
            if (k == 2 || k == 5) {
                add(id, "d/log", {{"a", i64}}, {{"r", i64}});
                pure_inputs.push_back(1);
            } else if (k == 3) {
                add(id, "d/ksum", {{"a", i64}, {"b", i64}, {"c", i64}}, {{"r", i64}});
                pure_inputs.push_back(3);
            } else if (k == 6) {
                local(id, "variable/get/local", "v", i64);
                pure_inputs.push_back(0);
            } else {
                const char* type = k == 0 ? "d/add" : k == 1 ? "d/div" : k == 4 ? "d/kquot" : k == 7 ? "d/kdiv" : "d/krem";
                add(id, type, {{"a", i64}, {"b", i64}}, {{"r", i64}});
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
            if (type == "d/mark" || type == "d/check" || type == "d/branch" || type == "d/lset") feed(id, "v", pures);
            if (type == "d/kbranch") {
                // The condition: an even test of a fed value, an equality of two, or nothing.
                if (pick(5) != 0) {
                    const std::string test = fmt::format("e{}", f);
                    if (extended && pick(2) == 0) {
                        add(test, "d/keq", {{"a", i64}, {"b", i64}}, {{"r", boolean}});
                        feed(test, "b", pures);
                    } else {
                        add(test, "d/keven", {{"a", i64}}, {{"r", boolean}});
                    }
                    feed(test, "a", pures);
                    data_link(id, "c", test, "r");
                }
            }
            if (type == "d/kwhile") {
                // while (c <= 1) { c = c + 1; ... } on a counter of its own, which starts at 0.
                const std::string counter = fmt::format("c{}", f);
                local(fmt::format("wg{}", f), "variable/get/local", counter, i64);
                add(fmt::format("wc{}", f), "d/kle", {{"a", i64}, {"b", i64}}, {{"r", boolean}});
                data_link(fmt::format("wc{}", f), "a", fmt::format("wg{}", f), "r");
                constant(fmt::format("wc{}", f), "b", 1);
                data_link(id, "c", fmt::format("wc{}", f), "r");
                local(fmt::format("wb{}", f), "variable/set/local", counter, i64);
                local(fmt::format("wh{}", f), "variable/get/local", counter, i64);
                add(fmt::format("wa{}", f), "d/kadd", {{"a", i64}, {"b", i64}}, {{"r", i64}});
                data_link(fmt::format("wa{}", f), "a", fmt::format("wh{}", f), "r");
                constant(fmt::format("wa{}", f), "b", 1);
                data_link(fmt::format("wb{}", f), "v", fmt::format("wa{}", f), "r");
                flow_link(id, "a", fmt::format("wb{}", f), "in");
                if (auto t = target(f + 1)) flow_link(fmt::format("wb{}", f), "out", *t, "in");
                if (auto t = target(f + 1)) flow_link(id, "b", *t, "in");
                continue;
            }
            if (type == "d/kfor") {
                // k = init; while (k <= last) { ...; k = k + step } as a for loop runs it, the
                // comparison written either way round: the store of the step goes straight into
                // the branch on the stored counter, which the fused driver runs as one counting
                // step. The init is at times one below the largest integer, with that as the
                // last, so that the step overflows.
                constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
                const std::string counter = fmt::format("k{}", f);
                const bool top = pick(4) == 0;
                constant(id, "v", top ? boost::json::value(max - 1) : boost::json::value(pick(3) - 1));
                const std::string branch = fmt::format("kb{}", f), test = fmt::format("kc{}", f);
                add(branch, "d/kbranch", {{"in", flow}, {"c", boolean}}, {{"a", flow}, {"b", flow}});
                local(fmt::format("kg{}", f), "variable/get/local", counter, i64);
                // k <= last, or last >= k: the counter on either side of the comparison
                const bool left = pick(2) == 0;
                const char* const k_pin = left ? "a" : "b";
                const char* const last_pin = left ? "b" : "a";
                add(test, left ? "d/kle" : "d/kge", {{"a", i64}, {"b", i64}}, {{"r", boolean}});
                data_link(test, k_pin, fmt::format("kg{}", f), "r");
                if (top)
                    constant(test, last_pin, boost::json::value(max));
                else if (pick(2) == 0)
                    constant(test, last_pin, pick(4));
                else
                    data_link(test, last_pin, "entry", "x");
                data_link(branch, "c", test, "r");
                flow_link(id, "out", branch, "in");
                const std::string seq = fmt::format("ks{}", f), step = fmt::format("kn{}", f);
                if (pick(2) == 0)
                    add(seq, "d/kseq", {{"in", flow}}, {{"a", flow}, {"b", flow}, {"c", flow}});
                else
                    add(seq, "d/kseq2", {{"in", flow}}, {{"a", flow}, {"b", flow}});
                flow_link(branch, "a", seq, "in");
                if (auto t = target(f + 1)) flow_link(seq, "a", *t, "in");
                local(step, "variable/set/local", counter, i64);
                local(fmt::format("kh{}", f), "variable/get/local", counter, i64);
                add(fmt::format("ka{}", f), "d/kadd", {{"a", i64}, {"b", i64}}, {{"r", i64}});
                data_link(fmt::format("ka{}", f), "a", fmt::format("kh{}", f), "r");
                constant(fmt::format("ka{}", f), "b", 1 + pick(2));
                data_link(step, "v", fmt::format("ka{}", f), "r");
                flow_link(seq, "b", step, "in");
                flow_link(step, "out", branch, "in");
                if (auto t = target(f + 1)) flow_link(branch, "b", *t, "in");
                continue;
            }
            const bool single = type == "d/mark" || type == "d/check" || type == "d/lset" || type == "d/sset" ||
                                type == "d/slog" || type == "d/lupd";
            const std::vector<std::string> outs = single              ? std::vector<std::string>{"out"}
                                                  : type == "d/kseq" ? std::vector<std::string>{"a", "b", "c"}
                                                                     : std::vector<std::string>{"a", "b"};
            for (const std::string& o : outs)
                if (auto t = target(f + 1)) flow_link(id, o, *t, "in");
        }
        feed("return", "v", pures);
    }

public:
    // A handler's graph, whose flow ends in the compiled code (no return node), as a stream's
    // does: the entry's value into the graph variable `n`; for an odd value x, into the local
    // `k` too, then a loop that counts the local `i` from 0 past x; then the local `m` = n + 1
    // (an add that fails past 8). Its events, fed to one call or one call each, in chunks that
    // the loops outlast or not.
    void check_handler_events() {
        add("entry", "d/entry", {}, {{"out", flow}, {"x", i64}});
        add("set_n", "variable/set", {{"in", flow}, {"name", text}, {"v", i64}}, {{"out", flow}});
        constant("set_n", "name", "n");
        data_link("set_n", "v", "entry", "x");
        add("get_n", "variable/get", {{"name", text}}, {{"r", i64}});
        constant("get_n", "name", "n");
        add("sum", "d/kadd", {{"a", i64}, {"b", i64}}, {{"r", i64}});
        data_link("sum", "a", "get_n", "r");
        constant("sum", "b", 1);
        add("set_m", "variable/set/local", {{"in", flow}, {"name", text}, {"v", i64}}, {{"out", flow}});
        constant("set_m", "name", "m");
        data_link("set_m", "v", "sum", "r");
        add("even", "d/keven", {{"a", i64}}, {{"r", boolean}});
        data_link("even", "a", "entry", "x");
        add("branch", "d/kbranch", {{"in", flow}, {"c", boolean}}, {{"a", flow}, {"b", flow}});
        data_link("branch", "c", "even", "r");
        add("set_k", "variable/set/local", {{"in", flow}, {"name", text}, {"v", i64}}, {{"out", flow}});
        constant("set_k", "name", "k");
        data_link("set_k", "v", "entry", "x");
        flow_link("entry", "out", "set_n", "in");
        flow_link("set_n", "out", "branch", "in");
        flow_link("branch", "a", "set_m", "in");
        flow_link("branch", "b", "set_k", "in");
        // i = 0; while (i <= x) i = i + 1
        add("set_i", "variable/set/local", {{"in", flow}, {"name", text}, {"v", i64}}, {{"out", flow}});
        constant("set_i", "name", "i");
        constant("set_i", "v", 0);
        add("get_i", "variable/get/local", {{"name", text}}, {{"r", i64}});
        constant("get_i", "name", "i");
        add("test", "d/kle", {{"a", i64}, {"b", i64}}, {{"r", boolean}});
        data_link("test", "a", "get_i", "r");
        data_link("test", "b", "entry", "x");
        add("loop", "d/kwhile", {{"in", flow}, {"c", boolean}}, {{"a", flow}, {"b", flow}});
        data_link("loop", "c", "test", "r");
        add("step_i", "variable/set/local", {{"in", flow}, {"name", text}, {"v", i64}}, {{"out", flow}});
        constant("step_i", "name", "i");
        count_step("loop", "seq", "step_i", "inc", "get_i");
        flow_link("set_k", "out", "set_i", "in");
        flow_link("set_i", "out", "loop", "in");
        flow_link("loop", "b", "set_m", "in");
        if (::testing::Test::HasFatalFailure()) return;
        const NodeId entry = key("entry");
        Graph g = build_ok();
        for (const std::int64_t x : {0, 6, 7, 9})
            for (const std::uint64_t chunk : std::initializer_list<std::uint64_t>{1, 2, 3, 4, 5, 1 << 20})
                compare_events(g, entry, x, chunk, fmt::format("handler x {}", x));
    }

    // entry(x) -> branch on x's parity: even runs a mark first, odd does not; then two local
    // stores, engine operations, the second entered from the first: `w = x`, then `v = the
    // mark's output` and the return of x. Where the mark did not run, the second store's
    // input is empty: both drivers fail there with "unable to get input", logging nothing.
    // Returns the reference records for x = 0 .. 3 after comparing each with the fused runs.
    std::vector<RunRecord> check_unready_inputs() {
        add("entry", "d/entry", {}, {{"out", flow}, {"x", i64}});
        add("return", "d/return", {{"in", flow}, {"v", i64}}, {});
        add("parity", "d/branch", {{"in", flow}, {"v", i64}}, {{"a", flow}, {"b", flow}});
        add("mark", "d/mark", {{"in", flow}, {"v", i64}}, {{"out", flow}, {"r", i64}});
        for (const char* id : {"first", "second"}) {
            add(id, "variable/set/local", {{"in", flow}, {"name", text}, {"v", i64}}, {{"out", flow}});
            constant(id, "name", boost::json::value(id[0] == 'f' ? "w" : "v"));
        }
        data_link("parity", "v", "entry", "x");
        data_link("mark", "v", "entry", "x");
        data_link("first", "v", "entry", "x");
        data_link("second", "v", "mark", "r");
        data_link("return", "v", "entry", "x");
        flow_link("entry", "out", "parity", "in");
        flow_link("parity", "a", "mark", "in");
        flow_link("mark", "out", "first", "in");
        flow_link("parity", "b", "first", "in");
        flow_link("first", "out", "second", "in");
        flow_link("second", "out", "return", "in");
        std::vector<RunRecord> records;
        if (::testing::Test::HasFatalFailure()) return records;
        const NodeId entry = key("entry");
        Graph g = build_ok();
        for (const std::int64_t x : {0, 1, 2, 3}) {
            const RunRecord reference = run(g, entry, Driver::Stepwise, x);
            EXPECT_EQ(run(g, entry, Driver::Fused, x), reference) << "x " << x;
            EXPECT_EQ(run_free(g, entry, Driver::Fused, x), run_free(g, entry, Driver::Stepwise, x)) << "x " << x;
            records.push_back(reference);
        }
        return records;
    }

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

    // Strings built up past a megabyte by `s = s + x`, in place where `s` is the string's only
    // holder: a loop appends a long tail and one character `first` times; then `t = s` shares
    // the string and `s = s + "z"` must leave `t` as it was; a second loop appends the long
    // tail `second` times; a third appends `s` to itself twice. Runs under both drivers and
    // returns, per driver, the strings left in the graph's memory.
    std::vector<std::vector<std::string>> check_big_strings(const std::string& tail, int first, int second) {
        add("entry", "d/entry", {}, {{"out", flow}, {"x", i64}});
        add("return", "d/return", {{"in", flow}, {"v", i64}}, {});
        constant("return", "v", 0);
        int made = 0;
        auto local = [&](const std::string& type, const std::string& name, DataTypeId value) {
            const std::string id = fmt::format("n{}", made++);
            if (type == "set")
                add(id, "variable/set/local", {{"in", flow}, {"name", text}, {"v", value}}, {{"out", flow}});
            else
                add(id, "variable/get/local", {{"name", text}}, {{"r", value}});
            constant(id, "name", boost::json::value(name));
            return id;
        };
        // `into` = `from` + (the constant `part`, or the variable `other`): the set node.
        auto append = [&](const std::string& into, const std::string& from, const std::string* part,
                          const char* other) {
            const std::string set = local("set", into, text), get = local("get", from, text);
            const std::string cat = fmt::format("n{}", made++);
            add(cat, "d/kcat", {{"a", text}, {"b", text}}, {{"r", text}});
            data_link(cat, "a", get, "r");
            if (part != nullptr)
                constant(cat, "b", boost::json::value(*part));
            else
                data_link(cat, "b", local("get", other, text), "r");
            data_link(set, "v", cat, "r");
            return set;
        };
        // for (k = 1; k <= n; ++k) the chain of set nodes `body`: returns the loop's first
        // node and its branch, whose `b` leaves the loop.
        auto counted = [&](const std::string& counter, int n, const std::vector<std::string>& body) {
            const std::string init = local("set", counter, i64);
            constant(init, "v", 1);
            const std::string branch = fmt::format("n{}", made++), test = fmt::format("n{}", made++);
            const std::string seq = fmt::format("n{}", made++), sum = fmt::format("n{}", made++);
            add(branch, "d/kbranch", {{"in", flow}, {"c", boolean}}, {{"a", flow}, {"b", flow}});
            add(test, "d/kle", {{"a", i64}, {"b", i64}}, {{"r", boolean}});
            data_link(test, "a", local("get", counter, i64), "r");
            constant(test, "b", n);
            data_link(branch, "c", test, "r");
            flow_link(init, "out", branch, "in");
            add(seq, "d/kseq2", {{"in", flow}}, {{"a", flow}, {"b", flow}});
            flow_link(branch, "a", seq, "in");
            flow_link(seq, "a", body.front(), "in");
            for (std::size_t i = 1; i < body.size(); ++i) flow_link(body[i - 1], "out", body[i], "in");
            const std::string step = local("set", counter, i64);
            add(sum, "d/kadd", {{"a", i64}, {"b", i64}}, {{"r", i64}});
            data_link(sum, "a", local("get", counter, i64), "r");
            constant(sum, "b", 1);
            data_link(step, "v", sum, "r");
            flow_link(seq, "b", step, "in");
            flow_link(step, "out", branch, "in");
            return std::pair{init, branch};
        };
        const std::string one = "y", z = "z";
        const std::string start = local("set", "s", text);
        constant(start, "v", "");
        flow_link("entry", "out", start, "in");
        const auto a = counted("i", first, {append("s", "s", &tail, nullptr), append("s", "s", &one, nullptr)});
        flow_link(start, "out", a.first, "in");
        const std::string share = local("set", "t", text);
        data_link(share, "v", local("get", "s", text), "r");
        flow_link(a.second, "b", share, "in");
        const std::string extend = append("s", "s", &z, nullptr);
        flow_link(share, "out", extend, "in");
        const auto b = counted("j", second, {append("s", "s", &tail, nullptr)});
        flow_link(extend, "out", b.first, "in");
        const auto c = counted("k", 2, {append("s", "s", nullptr, "s")});
        flow_link(b.second, "b", c.first, "in");
        flow_link(c.second, "b", "return", "in");
        std::vector<std::vector<std::string>> left;
        if (::testing::Test::HasFatalFailure()) return left;
        const NodeId entry = key("entry");
        Graph g = build_ok();
        for (const Driver driver : {Driver::Stepwise, Driver::Fused}) {
            GraphState st = GraphState::for_graph(g);
            auto out = Runner::call(g, st, entry, {core::Value::make(std::int64_t{0})}, driver);
            EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().report());
            std::vector<std::string> strings;
            for (const MemoryKey k : g.memory_keys)
                if (const core::Value* v = st.memory(k); v != nullptr && v->is<std::string>())
                    if (std::find(strings.begin(), strings.end(), v->get<std::string>()) == strings.end())
                        strings.push_back(v->get<std::string>());
            std::sort(strings.begin(), strings.end(), [](const auto& x, const auto& y) { return x.size() < y.size(); });
            left.push_back(std::move(strings));
        }
        return left;
    }

    // Builds the graph of `seed` and runs it under both drivers for a few entry values: as
    // a function call, and (`extended`) as the agent runs a stretch, counting activations.
    void check(unsigned seed, Tally& tally, bool extended = false) {
        std::mt19937 rng(seed);
        const int flows = 1 + static_cast<int>(rng() % 8);
        const int pures = static_cast<int>(rng() % 10);
        generate(rng, flows, pures, extended);
        if (::testing::Test::HasFatalFailure()) return;
        compare(seed, tally, extended);
    }

    // A counted loop whose body branches on a test of one variable, then a while loop on a
    // test of its own counter, the variables local ones or graph variables (cells):
    //
    //   a = 0; b = 0; g = (a number, one below the largest integer, or a string); w = (x,
    //   a constant, or never set)
    //   for (i = first; i <= last; ++i) { if (chain(i or g) cmp bound) { a = a + 1; g = g + 1 } else b = b + 1 }
    //   c = 0; while (c + k <= bound, or c % m == r, m one of 0, 2, 3, or even(c / d), d one of
    //   2, 3, 4) { c = c + 1; and maybe b = c }
    //   return a
    //
    // where a chain applies up to two adds, subtractions, quotients and remainders to the
    // variable, the variable on either side of each and of the comparison; the other
    // operands are constants (zero and minus one among them), the entry's value or `w`. The
    // fused driver runs such a branch (loop) as one test of its variable; a zero divisor, an
    // overflow, a string or a variable never set leave it to the operations as ever. The while
    // loop on `even`, an executor that is no engine operation, goes round on a condition that no
    // test of its own makes, d times. The bound is at times in the thousands, so that the loop
    // looks at the limit and at threads waiting for a lock as it goes round. The while loop's
    // body ends with its store into c, or with one into b after it, whose outflow leads nowhere.
    void check_tests(unsigned seed, Tally& tally) {
        std::mt19937 rng(seed);
        auto pick = [&rng](int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
        constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
        add("entry", "d/entry", {}, {{"out", flow}, {"x", i64}});
        add("return", "d/return", {{"in", flow}, {"v", i64}}, {});
        const bool cells = pick(2) == 0;
        int made = 0;
        // A set or get node of the variable `name`, local or not.
        auto variable = [&](bool set, bool local, const std::string& name, DataTypeId value) {
            const std::string id = fmt::format("t{}", made++);
            const std::string type =
                std::string(set ? "variable/set" : "variable/get") + (local ? "/local" : "");
            if (set)
                add(id, type, {{"in", flow}, {"name", text}, {"v", value}}, {{"out", flow}});
            else
                add(id, type, {{"name", text}}, {{"r", value}});
            constant(id, "name", boost::json::value(name));
            return id;
        };
        std::string last_flow = "entry";
        const char* last_out = "out";
        auto then = [&](const std::string& id) {
            flow_link(last_flow, last_out, id, "in");
            last_flow = id;
            last_out = "out";
        };
        for (const char* name : {"a", "b"}) {
            const std::string set = variable(true, !cells, name, i64);
            constant(set, "v", 0);
            then(set);
        }
        const int g_init = pick(6);
        const std::string g_set = variable(true, !cells, "g", g_init == 0 ? text : i64);
        constant(g_set, "v", g_init == 0 ? boost::json::value("s") : g_init == 1 ? boost::json::value(max - 1)
                                                                                : boost::json::value(pick(9) - 4));
        then(g_set);
        if (const int w = pick(3); w != 2) {
            const std::string set = variable(true, true, "w", i64);
            if (w == 0)
                data_link(set, "v", "entry", "x");
            else
                constant(set, "v", pick(5) - 2);
            then(set);
        }
        // An operand other than the tested value.
        auto other = [&](const std::string& node, const char* pin) {
            const int k = pick(4);
            if (k == 0)
                data_link(node, pin, "entry", "x");
            else if (k == 1)
                data_link(node, pin, variable(false, true, "w", i64), "r");
            else
                constant(node, pin, std::array<int, 6>{-1, 0, 1, 2, 3, 7}[static_cast<std::size_t>(pick(6))]);
        };
        // `from`'s value through up to `links` links; the node whose `r` is the end.
        auto chain = [&](std::string value, int links, const std::vector<const char*>& ops) {
            for (int l = 0; l < links; ++l) {
                const std::string link = fmt::format("t{}", made++);
                add(link, ops[static_cast<std::size_t>(pick(static_cast<int>(ops.size())))], {{"a", i64}, {"b", i64}},
                    {{"r", i64}});
                const bool right = pick(2) == 0;
                data_link(link, right ? "b" : "a", value, "r");
                other(link, right ? "a" : "b");
                value = link;
            }
            return value;
        };
        // The comparison `value type bound`, written with the value on either side (`a <= b`
        // as `b >= a`).
        auto compare_with = [&](const std::string& value, std::string type,
                                const std::function<void(const std::string&, const char*)>& bound) {
            const std::string test = fmt::format("t{}", made++);
            const bool right = pick(2) == 0;
            if (right && type != "d/keq") type = type == "d/kle" ? "d/kge" : "d/kle";
            add(test, type, {{"a", i64}, {"b", i64}}, {{"r", boolean}});
            data_link(test, right ? "b" : "a", value, "r");
            bound(test, right ? "a" : "b");
            return test;
        };
        // for (i = first; i <= last; ++i), as a for loop runs it.
        const std::string init = variable(true, true, "i", i64);
        constant(init, "v", pick(3) - 1);
        then(init);
        const std::string loop = fmt::format("t{}", made++), seq = fmt::format("t{}", made++);
        add(loop, "d/kbranch", {{"in", flow}, {"c", boolean}}, {{"a", flow}, {"b", flow}});
        data_link(loop, "c", compare_with(variable(false, true, "i", i64), "d/kle",
                                          [&](const std::string& n, const char* pin) { constant(n, pin, pick(5)); }),
                  "r");
        then(loop);
        {
            const std::string step = variable(true, true, "i", i64), sum = fmt::format("t{}", made++);
            count_step(loop, seq, step, sum, variable(false, true, "i", i64));
        }
        // The body: the branch on a test of i or g, and the updates on either side.
        const bool on_counter = pick(2) == 0;
        const std::string tested = variable(false, on_counter || !cells, on_counter ? "i" : "g", i64);
        static const char* const compares[] = {"d/kle", "d/kge", "d/keq"};
        const std::string branch = fmt::format("t{}", made++);
        add(branch, "d/kbranch", {{"in", flow}, {"c", boolean}}, {{"a", flow}, {"b", flow}});
        data_link(branch, "c",
                  compare_with(chain(tested, pick(3), {"d/kadd", "d/ksub", "d/kdiv", "d/krem"}), compares[pick(3)],
                               other),
                  "r");
        flow_link(seq, "a", branch, "in");
        auto increment = [&](const char* name) {
            const std::string set = variable(true, !cells, name, i64), add_one = fmt::format("t{}", made++);
            add(add_one, "d/kadd", {{"a", i64}, {"b", i64}}, {{"r", i64}});
            data_link(add_one, "a", variable(false, !cells, name, i64), "r");
            constant(add_one, "b", 1);
            data_link(set, "v", add_one, "r");
            return set;
        };
        const std::string a = increment("a"), g = increment("g");
        flow_link(branch, "a", a, "in");
        flow_link(a, "out", g, "in");
        flow_link(branch, "b", increment("b"), "in");
        // After the loop: while (c + k <= bound) or while (c % m == r), c counted up from 0.
        last_flow = loop;
        last_out = "b";
        const std::string c_init = variable(true, true, "c", i64);
        constant(c_init, "v", 0);
        then(c_init);
        const std::string w = fmt::format("t{}", made++);
        add(w, "d/kwhile", {{"in", flow}, {"c", boolean}}, {{"a", flow}, {"b", flow}});
        const std::string counter = variable(false, true, "c", i64);
        const int condition = pick(3);
        if (condition == 0) {
            const std::string plus = fmt::format("t{}", made++);
            add(plus, "d/kadd", {{"a", i64}, {"b", i64}}, {{"r", i64}});
            data_link(plus, "a", counter, "r");
            constant(plus, "b", pick(3));
            data_link(w, "c", compare_with(plus, "d/kle", [&](const std::string& n, const char* pin) {
                          constant(n, pin, pick(5) == 0 ? 3000 : pick(4));
                      }), "r");
        } else if (condition == 2) {
            const std::string quotient = fmt::format("t{}", made++), even = fmt::format("t{}", made++);
            add(quotient, "d/kdiv", {{"a", i64}, {"b", i64}}, {{"r", i64}});
            data_link(quotient, "a", counter, "r");
            constant(quotient, "b", 2 + pick(3));
            add(even, "d/keven", {{"a", i64}}, {{"r", boolean}});
            data_link(even, "a", quotient, "r");
            data_link(w, "c", even, "r");
        } else {
            const std::string rem = fmt::format("t{}", made++);
            add(rem, "d/krem", {{"a", i64}, {"b", i64}}, {{"r", i64}});
            data_link(rem, "a", counter, "r");
            constant(rem, "b", std::array<int, 3>{0, 2, 3}[static_cast<std::size_t>(pick(3))]);  // m = 1 never ends
            data_link(w, "c", compare_with(rem, "d/keq", [&](const std::string& n, const char* pin) {
                          constant(n, pin, pick(2));
                      }), "r");
        }
        then(w);
        const std::string more = variable(true, true, "c", i64), up = fmt::format("t{}", made++);
        add(up, "d/kadd", {{"a", i64}, {"b", i64}}, {{"r", i64}});
        data_link(up, "a", variable(false, true, "c", i64), "r");
        constant(up, "b", 1);
        data_link(more, "v", up, "r");
        flow_link(w, "a", more, "in");
        if (pick(2) == 0) {
            const std::string copy = variable(true, !cells, "b", i64);
            data_link(copy, "v", variable(false, true, "c", i64), "r");
            flow_link(more, "out", copy, "in");
        }
        flow_link(w, "b", "return", "in");
        data_link("return", "v", variable(false, !cells, "a", i64), "r");
        if (::testing::Test::HasFatalFailure()) return;
        compare(seed, tally, true);
    }

    // A counted loop that updates one variable by a chain of one to three links of every
    // operation, as a for loop runs it, the variable a local one or a graph variable (cell):
    //
    //   v = (an integer, one below the largest, a float, a huge float, or a string); w = (x, a
    //   constant, or never set)
    //   for (i = first; i <= last; ++i) v = chain(v)
    //   return v
    //
    // where the chain's links are the integer add, subtract, multiply, quotient and
    // remainder, or the float add, subtract, multiply and quotient, the value on either side
    // of each; the other operands are constants (zero, minus one and minus zero among them),
    // the entry's value (in a float chain through a float pin: an integer, of the wrong type),
    // `w` or the counter.
    // The fused driver runs the update as one operation on the variable's value; an overflow,
    // a zero divisor, an operand of another type, a string or a variable never set leave it
    // to the operations as ever. Floats are compared bit for bit (NaN payloads, minus zero).
    void check_updates(unsigned seed, Tally& tally) {
        std::mt19937 rng(seed);
        auto pick = [&rng](int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
        constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
        const bool floats = pick(2) == 0;
        const bool cells = pick(2) == 0;
        const DataTypeId value = floats ? f64 : i64;
        add("entry", "d/entry", {}, {{"out", flow}, {"x", i64}});
        add("return", floats ? "d/freturn" : "d/return", {{"in", flow}, {"v", value}}, {});
        int made = 0;
        auto variable = [&](bool set, bool local, const std::string& name, DataTypeId type) {
            const std::string id = fmt::format("u{}", made++);
            const std::string node = std::string(set ? "variable/set" : "variable/get") + (local ? "/local" : "");
            if (set)
                add(id, node, {{"in", flow}, {"name", text}, {"v", type}}, {{"out", flow}});
            else
                add(id, node, {{"name", text}}, {{"r", type}});
            constant(id, "name", boost::json::value(name));
            return id;
        };
        std::string last_flow = "entry";
        auto then = [&](const std::string& id) {
            flow_link(last_flow, "out", id, "in");
            last_flow = id;
        };
        const int init = pick(6);
        const std::string v_init = variable(true, !cells, "v", init == 0 ? text : value);
        if (init == 0)
            constant(v_init, "v", boost::json::value("s"));
        else if (init == 1)
            constant(v_init, "v", floats ? boost::json::value(1e308) : boost::json::value(max - 1));
        else
            constant(v_init, "v", floats ? boost::json::value((pick(9) - 4) * 0.75) : boost::json::value(pick(9) - 4));
        then(v_init);
        if (const int w = pick(3); w != 2) {
            const std::string set = variable(true, true, "w", value);
            if (w == 0 && !floats)
                data_link(set, "v", "entry", "x");
            else
                constant(set, "v", floats ? boost::json::value(pick(5) * 0.5 - 1.0) : boost::json::value(pick(5) - 2));
            then(set);
        }
        // x = the entry's value: an integer, which a float link read through a float pin
        // meets as a value of the wrong type.
        const std::string x_set = variable(true, true, "x", i64);
        data_link(x_set, "v", "entry", "x");
        then(x_set);
        // for (i = first; i <= last; ++i), as a for loop runs it.
        const std::string i_init = variable(true, true, "i", i64);
        constant(i_init, "v", pick(3) - 1);
        then(i_init);
        const std::string loop = fmt::format("u{}", made++), seq = fmt::format("u{}", made++);
        const std::string test = fmt::format("u{}", made++);
        add(loop, "d/kbranch", {{"in", flow}, {"c", boolean}}, {{"a", flow}, {"b", flow}});
        add(test, "d/kle", {{"a", i64}, {"b", i64}}, {{"r", boolean}});
        data_link(test, "a", variable(false, true, "i", i64), "r");
        constant(test, "b", pick(5));
        data_link(loop, "c", test, "r");
        then(loop);
        {
            const std::string step = variable(true, true, "i", i64), sum = fmt::format("u{}", made++);
            count_step(loop, seq, step, sum, variable(false, true, "i", i64));
        }
        // The body: v = chain(v).
        static const char* const integer_ops[] = {"d/kadd", "d/ksub", "d/kmul", "d/kdiv", "d/krem"};
        static const char* const float_ops[] = {"d/fadd", "d/fsub", "d/fmul", "d/fdiv"};
        const std::string update = variable(true, !cells, "v", value);
        std::string chain = variable(false, !cells, "v", value);
        for (int l = 0, links = 1 + pick(3); l < links; ++l) {
            const std::string link = fmt::format("u{}", made++);
            add(link, floats ? float_ops[pick(4)] : integer_ops[pick(5)], {{"a", value}, {"b", value}}, {{"r", value}});
            const bool right = pick(2) == 0;
            data_link(link, right ? "b" : "a", chain, "r");
            const char* const other = right ? "a" : "b";
            const int from = pick(floats ? 4 : 5);
            if (from == 0 && floats)
                data_link(link, other, variable(false, true, "x", f64), "r");  // holds an integer
            else if (from == 0)
                data_link(link, other, "entry", "x");
            else if (from == 1)
                data_link(link, other, variable(false, true, "w", value), "r");
            else if (floats)
                constant(link, other, std::array<double, 6>{0.0, -0.0, -1.0, 0.5, 3.0, 1e308}[static_cast<std::size_t>(pick(6))]);
            else if (from == 4)
                data_link(link, other, variable(false, true, "i", i64), "r");
            else
                constant(link, other, std::array<int, 6>{-1, 0, 1, 2, 3, 7}[static_cast<std::size_t>(pick(6))]);
            chain = link;
        }
        data_link(update, "v", chain, "r");
        flow_link(seq, "a", update, "in");
        flow_link(loop, "b", "return", "in");
        data_link("return", "v", variable(false, !cells, "v", value), "r");
        if (::testing::Test::HasFatalFailure()) return;
        compare(seed, tally, true);
    }

    // Builds the graph made last and runs it under both drivers for a few entry values: as
    // a function call, and (`agent_runs`) as the agent runs a stretch, counting activations.
    void compare(unsigned seed, Tally& tally, bool agent_runs) {
        const bool extended = agent_runs;
        const NodeId entry = key("entry");
        Graph g = build_ok();
        for (const std::int64_t x : {0, 1, 2, 5}) {
            if (extended) {
                const RunRecord reference = run_free(g, entry, Driver::Stepwise, x);
                const RunRecord fused = run_free(g, entry, Driver::Fused, x);
                EXPECT_EQ(fused, reference) << "seed " << seed << " x " << x << " as the agent runs it\nreference: "
                                            << reference.result << " " << reference.steps << " steps, "
                                            << fmt::format("{}", fmt::join(reference.activations, " "))
                                            << "\nfused: " << fused.result << " " << fused.steps << " steps, "
                                            << fmt::format("{}", fmt::join(fused.activations, " "));
            }
            if (extended) {
                // In chunks as short as a few steps and in one.
                for (const std::uint64_t chunk : {std::uint64_t{5}, std::uint64_t{1} << 40})
                    compare_events(g, entry, x, chunk, fmt::format("seed {} x {}", seed, x));
            }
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
            for (const std::string& line : reference.log)
                if (line.find(" text ") != std::string::npos) {
                    ++tally.texts;
                    break;
                }
            for (const std::string& line : reference.log)
                if (line.ends_with("too long")) {
                    ++tally.too_long;
                    break;
                }
            for (const std::string& line : reference.log)
                if (line.ends_with("integer overflow")) {
                    ++tally.overflowed;
                    break;
                }
        }
    }

private:
    // The counting half of `for (i = first; i <= last; ++i)` as a for loop runs it: the branch
    // `loop` goes on its first outflow to the sequence `seq`, whose first outflow is the body's
    // and whose second sets i (`step`) to i (`get`) + 1 by `sum`, then goes back to `loop`.
    void count_step(const std::string& loop, const std::string& seq, const std::string& step,
                    const std::string& sum, const std::string& get) {
        add(seq, "d/kseq2", {{"in", flow}}, {{"a", flow}, {"b", flow}});
        flow_link(loop, "a", seq, "in");
        add(sum, "d/kadd", {{"a", i64}, {"b", i64}}, {{"r", i64}});
        data_link(sum, "a", get, "r");
        constant(sum, "b", 1);
        data_link(step, "v", sum, "r");
        flow_link(seq, "b", step, "in");
        flow_link(step, "out", loop, "in");
    }

    std::size_t log_entries() const {
        auto log = resources->get_resource<DebugLog>();
        return log ? (*log)->entries.size() : std::size_t{0};
    }

    RunRecord run(const Graph& g, NodeId entry, Driver driver, std::int64_t x) {
        const std::size_t before = log_entries();
        GraphState s = GraphState::for_graph(g);
        RunRecord r;
        auto out = Runner::call(g, s, entry, {core::Value::make(x)}, driver);
        if (!out) {
            r.result = out.error().report();
        } else {
            for (const core::Value& v : *out) r.result += text_of(v) + " ";
        }
        record(g, s, before, r);
        return r;
    }

    // A stretch as the agent runs it: from the start until the stack is empty, without
    // applying spawned branches, counting every activation. The reference is the agent's
    // stepwise loop: each step that is not an `InputPending` counts under the source of the
    // entry that was on top before it.
    RunRecord run_free(const Graph& g, NodeId entry, Driver driver, std::int64_t x) {
        const std::size_t before = log_entries();
        GraphState s = GraphState::for_graph(g);
        RunRecord r;
        if (auto started = Runner::start(g, s, entry, {core::Value::make(x)}); !started)
            r.result = started.error().report();
        if (driver == Driver::Fused) {
            ActivationCounts counts;
            counts.prepare(g);
            Runner::run(g, s, &counts);
            for (const ActivationCounts::Activations& a : counts.take())
                r.activations.push_back(fmt::format("{}v{}:{}x{}", a.source.index, a.source.version,
                                                    static_cast<std::int64_t>(a.outflow), a.n));
        } else {
            std::vector<ActivationCounts::Activations> counted;
            for (;;) {
                const StackEntry top = s.stack.empty() ? StackEntry{} : s.stack.back();
                const StepOutcome o = Runner::step_plain(g, s);
                if (o.kind == StepOutcome::Kind::InputPending) continue;
                if (!top.source.is_null()) {
                    auto it = std::find_if(counted.begin(), counted.end(), [&](const auto& a) {
                        return a.source == top.source && a.outflow == top.source_outflow;
                    });
                    if (it == counted.end())
                        counted.push_back({top.source, top.source_outflow, 1});
                    else
                        ++it->n;
                }
                if (o.kind == StepOutcome::Kind::Finished) break;
            }
            for (const ActivationCounts::Activations& a : counted)
                r.activations.push_back(fmt::format("{}v{}:{}x{}", a.source.index, a.source.version,
                                                    static_cast<std::int64_t>(a.outflow), a.n));
        }
        for (const core::Value& v : s.returned) r.result += text_of(v) + " ";
        record(g, s, before, r);
        return r;
    }

    // The values of `run_events`' events: three that repeat the first start's types, a text whose
    // start fails, then three more, which start from the checks again.
    static std::vector<core::Value> event_values(std::int64_t x) {
        std::vector<core::Value> values;
        for (const std::int64_t v : {x, x + 1, x + 2}) values.push_back(core::Value::make(v));
        values.push_back(core::Value::make(std::string("x")));
        for (const std::int64_t v : {x, x + 1, x + 2}) values.push_back(core::Value::make(v));
        return values;
    }

    // Events as the agent runs them, one after the other on one state, with the fused driver:
    // each starts the entry and runs in chunks of `chunk` steps until the stack is empty,
    // counting activations. `at_once`: the start and the first chunk are one call, as the agent
    // makes them (where a start repeats the one before, the entry goes straight to the compiled
    // code); else the start, then the chunks. The fourth event's value is of another type: its
    // start fails, and the run goes on with the stack as it was.
    std::vector<RunRecord> run_events(const Graph& g, NodeId entry, std::int64_t x, std::uint64_t chunk, bool at_once) {
        GraphState s = GraphState::for_graph(g);
        ActivationCounts counts;
        counts.prepare(g);
        std::vector<RunRecord> records;
        for (const core::Value& value : event_values(x)) {
            const std::size_t before = log_entries();
            RunRecord r;
            std::vector<core::Value> inputs{value};
            std::size_t uncaught = 0;
            if (at_once) {
                const auto ran = Runner::start_and_run(g, s, entry, inputs, &counts, chunk);
                if (ran)
                    uncaught = *ran;
                else
                    r.result = ran.error().report();
            } else if (auto started = Runner::start_with(g, s, entry, inputs); started) {
                uncaught = Runner::run(g, s, &counts, s.steps + chunk);
            } else {
                r.result = started.error().report();
            }
            // A start that failed ran nothing: the agent runs the stack as it was.
            if (!r.result.empty()) uncaught = Runner::run(g, s, &counts, s.steps + chunk);
            r.within_first = s.stack.empty();
            for (int i = 0; i < 100000 && !s.stack.empty(); ++i) uncaught += Runner::run(g, s, &counts, s.steps + chunk);
            r.result += fmt::format(" uncaught {}", uncaught);
            for (const ActivationCounts::Activations& a : counts.take())
                r.activations.push_back(fmt::format("{}v{}:{}x{}", a.source.index, a.source.version,
                                                    static_cast<std::int64_t>(a.outflow), a.n));
            for (const core::Value& v : inputs) r.values.push_back(text_of(v));
            record(g, s, before, r);
            records.push_back(std::move(r));
        }
        return records;
    }

    // `run_events` as the agent runs them, one call each (the start and first chunk at once, and
    // apart), and fed to one call (`run_fed`): the records are the same but for the failures no
    // catch took, which only the whole batch counts.
    void compare_events(const Graph& g, NodeId entry, std::int64_t x, std::uint64_t chunk, const std::string& what) {
        std::vector<RunRecord> at_once = run_events(g, entry, x, chunk, true);
        // Where the first chunk ends differs with the start apart, which the chunk then counts
        // in; what the events leave does not.
        std::vector<RunRecord> apart = run_events(g, entry, x, chunk, false);
        for (std::size_t i = 0; i < std::min(apart.size(), at_once.size()); ++i)
            apart[i].within_first = at_once[i].within_first;
        EXPECT_EQ(at_once, apart) << what << " events in chunks of " << chunk << " steps";
        std::size_t uncaught = 0;
        for (RunRecord& r : at_once) {
            const std::size_t at = r.result.rfind(" uncaught ");
            uncaught += std::stoul(r.result.substr(at + 10));
            r.result.erase(at);
        }
        std::size_t fed_uncaught = 0;
        EXPECT_EQ(run_fed(g, entry, x, chunk, fed_uncaught), at_once)
            << what << " events fed in chunks of " << chunk << " steps";
        EXPECT_EQ(fed_uncaught, uncaught) << what << " events fed in chunks of " << chunk << " steps";
    }

    // `run_events`' events fed to `start_and_run` (see `EventFeed`), which runs as many of them in
    // one call as it can: one whose run outlasts its chunk is run to its end, as the agent runs
    // it, and the next call goes on with the rest. Each event's record is made as it ends, in
    // the feed's `next` where the engine asks for the next event; `uncaught` sums them all.
    std::vector<RunRecord> run_fed(const Graph& g, NodeId entry, std::int64_t x, std::uint64_t chunk,
                                   std::size_t& uncaught) {
        struct Fed final : EventFeed {
            DriverDifferentialTest& t;
            const Graph& g;
            GraphState s;
            ActivationCounts counts;
            std::vector<core::Value> values;
            std::vector<std::vector<core::Value>> given;  // each event's inputs
            std::vector<RunRecord> records;
            std::size_t before = 0;
            bool open = false;

            Fed(DriverDifferentialTest& test, const Graph& graph, NodeId entry_node, std::int64_t x)
                : t(test), g(graph), s(GraphState::for_graph(graph)) {
                counts.prepare(g);
                values = event_values(x);
                given.reserve(values.size());
                node = entry_node;
            }
            // The next event's record opened, its values given; false once all have run.
            bool begin() {
                if (records.size() == values.size()) return false;
                before = t.log_entries();
                records.emplace_back();
                given.push_back({values[records.size() - 1]});
                inputs = given.back();
                open = true;
                return true;
            }
            void end() {
                if (!open) return;
                RunRecord& r = records.back();
                for (const ActivationCounts::Activations& a : counts.take())
                    r.activations.push_back(fmt::format("{}v{}:{}x{}", a.source.index, a.source.version,
                                                        static_cast<std::int64_t>(a.outflow), a.n));
                for (const core::Value& v : given.back()) r.values.push_back(text_of(v));
                t.record(g, s, before, r);
                open = false;
            }
            bool next() override {
                EXPECT_TRUE(s.stack.empty());
                records.back().within_first = true;
                end();
                return begin();
            }
            void start_failed(GraphError error) override { records.back().result = error.report(); }
        } fed(*this, g, entry, x);
        uncaught = 0;
        while (fed.begin()) {
            const auto ran = Runner::start_and_run(g, fed.s, entry, fed.inputs, &fed.counts, chunk, &fed);
            EXPECT_TRUE(ran.has_value());
            if (ran) uncaught += *ran;
            if (fed.open) fed.records.back().within_first = fed.s.stack.empty();
            for (int i = 0; i < 100000 && !fed.s.stack.empty(); ++i)
                uncaught += Runner::run(g, fed.s, &fed.counts, fed.s.steps + chunk);
            fed.end();
        }
        return fed.records;
    }

    // What the run left: steps, the log since `before`, the value table, memory and stack.
    void record(const Graph& g, const GraphState& s, std::size_t before, RunRecord& r) {
        r.steps = s.steps;
        if (auto log = resources->get_resource<DebugLog>()) {
            for (std::size_t i = before; i < (*log)->entries.size(); ++i) {
                const DebugLogEntry& e = (*log)->entries[i];
                const auto& m = std::get<DebugLogMessage>(e.payload);
                r.log.push_back(fmt::format("{}v{} {} {}", e.node.index, e.node.version, m.level, m.text));
            }
        }
        for (const core::Value& v : s.values) r.values.push_back(text_of(v));
        std::vector<MemoryKey> keys;
        for (const MemoryKey k : g.memory_keys)
            if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
        for (const MemoryKey k : keys) {
            const core::Value* v = s.memory(k);
            r.memory.push_back(v != nullptr ? text_of(*v) : "-");
        }
        r.stack = s.stack.size();
        r.pending = s.pending.size();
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

// An engine operation entered from another, whose input is the output of a node that did not
// run, fails as the stepper's gathering of its inputs does.
TEST(DriverDifferential, OperationsOnOutputsOfNodesThatDidNotRunFailAlike) {
    struct Case : DriverDifferentialTest {
        void TestBody() override {}
    } c;
    const std::vector<RunRecord> runs = c.check_unready_inputs();
    ASSERT_EQ(runs.size(), 4u);
    for (std::size_t x = 0; x < 4; ++x) {
        SCOPED_TRACE(x);
        const RunRecord& r = runs[x];
        if (x % 2 == 0) {  // the mark ran (and logged): the stores go on to the return
            EXPECT_EQ(r.result, fmt::format("{} ", x));
            ASSERT_EQ(r.log.size(), 1u);
            EXPECT_TRUE(r.log[0].ends_with(fmt::format("mark {}", x))) << r.log[0];
        } else {  // it did not: the second store has no input (which logs nothing)
            EXPECT_NE(r.result.find("did not return"), std::string::npos) << r.result;
            EXPECT_TRUE(r.log.empty());
        }
    }
}

// A string built up in place grows past a megabyte in big steps; its content stays exact, a
// string that another variable shares is never appended in place, and a string appended to
// itself doubles.
TEST(DriverDifferential, BigStringsGrowInPlaceWithExactContent) {
    struct Case : DriverDifferentialTest {
        void TestBody() override {}
    } c;
    // A tail of odd length whose bytes differ from place to place, so that a copy to the
    // wrong offset or of the wrong length shows.
    std::string tail(65'537, ' ');
    for (std::size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<char>('a' + i * 7 % 26);
    const int first = 20, second = 20;
    std::string s;
    for (int i = 0; i < first; ++i) s += tail + "y";
    const std::string t = s;
    s += "z";
    for (int j = 0; j < second; ++j) s += tail;
    s += s;
    s += s;
    const std::vector<std::vector<std::string>> left = c.check_big_strings(tail, first, second);
    ASSERT_EQ(left.size(), 2u);
    for (const std::vector<std::string>& strings : left) {
        ASSERT_EQ(strings.size(), 2u);
        EXPECT_EQ(strings[0].size(), t.size());
        EXPECT_TRUE(strings[0] == t);
        EXPECT_EQ(strings[1].size(), s.size());
        EXPECT_TRUE(strings[1] == s);
    }
}

// Runs `check(fixture, seed, tally)` on a fresh fixture for each of the seeds 1 to 300.
template <class Check>
Tally over_seeds(Check check) {
    Tally tally;
    for (unsigned seed = 1; seed <= 300; ++seed) {
        struct Case : DriverDifferentialTest {
            void TestBody() override {}
        } c;
        check(c, seed, tally);
        if (::testing::Test::HasFatalFailure()) break;
    }
    return tally;
}

// Graphs with local variables (integers and strings built up in place), while loops,
// counting loops (one that overflows at the top of the integers), string joins that fail,
// division, remainder and equality, run as function calls and as the agent runs them, with
// the activations it counts for its statistics.
TEST(DriverDifferential, GeneratedGraphsWithLocalsAndLoopsRunAlikeAsCallsAndAsAgentRuns) {
    const Tally tally = over_seeds([](DriverDifferentialTest& c, unsigned seed, Tally& t) { c.check(seed, t, true); });
    EXPECT_EQ(tally.compared, 1200);
    EXPECT_GT(tally.failed, 100);
    EXPECT_GT(tally.pulled_pure, 100);
    EXPECT_GT(tally.kernel_failed, 20);
    EXPECT_GT(tally.texts, 100);
    EXPECT_GT(tally.too_long, 20);
    EXPECT_GT(tally.overflowed, 2);
    std::printf("compared %d runs: %d failed, %d logged texts, %d failed in a string join, %d overflowed\n",
                tally.compared, tally.failed, tally.texts, tally.too_long, tally.overflowed);
}

// Inside a counted loop run as a for loop runs it, a variable (a local one or a graph
// variable) is tested by branches and while loops through chains of integer operations, or
// updated by chains of integer and float operations, with the fallbacks: overflows, zero
// divisors, operands of another type, strings and variables never set. The generators must
// reach runs that fail, runs that overflow and runs that end well.
TEST(DriverDifferential, TestsAndUpdatesOfOneVariableInLoopsRunAlikeAsCallsAndAsAgentRuns) {
    const std::pair<const char*, void (*)(DriverDifferentialTest&, unsigned, Tally&)> generators[] = {
        {"tests", [](DriverDifferentialTest& c, unsigned seed, Tally& t) { c.check_tests(seed, t); }},
        {"updates", [](DriverDifferentialTest& c, unsigned seed, Tally& t) { c.check_updates(seed, t); }},
    };
    for (const auto& [what, generator] : generators) {
        SCOPED_TRACE(what);
        const Tally tally = over_seeds(generator);
        EXPECT_EQ(tally.compared, 1200);
        EXPECT_GT(tally.failed, 100);
        EXPECT_LT(tally.failed, 1000);
        EXPECT_GT(tally.overflowed, 2);
        std::printf("%s: compared %d runs: %d failed, %d overflowed\n", what, tally.compared, tally.failed,
                    tally.overflowed);
    }
}

TEST(DriverDifferential, EventsOfAHandlerRunAlikeFedToOneCallAndOneCallEach) {
    struct Case : DriverDifferentialTest {
        void TestBody() override {}
    } c;
    c.check_handler_events();
}

TEST(DriverDifferential, GeneratedGraphsRunAlikeUnderBothDrivers) {
    const Tally tally = over_seeds([](DriverDifferentialTest& c, unsigned seed, Tally& t) { c.check(seed, t); });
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
