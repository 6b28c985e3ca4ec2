// Function nodes: one activation of the i64 add, f64 multiply and five-input fold executors
// on a prepared value table, and chains of such nodes run by the interpreter as pure nodes
// feeding a function's return node (ns per interpreter step).

#include <benchmark/benchmark.h>

#include <boost/json/value.hpp>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exec-graph-runner/graph/builder.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/graph/runner.hpp"
#include "exec-graph-runner/graph/state.hpp"
#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/registry/register_type.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace {

namespace g = exec_graph_runner::graph;
namespace node = exec_graph_runner::node;
namespace reg = exec_graph_runner::registry;
namespace core = exec_graph_runner::core;
using exec_graph_toolbox::registry::DataTypeId;
using exec_graph_toolbox::signature::Signature;

// Signed overflow is undefined in C++, so the sum goes through the checked builtin, which returns
// true when it doesn't fit; the caller then gets an error instead of a wrapped number. 20 and 22
// give 42.
support::Result<std::int64_t> add_i64(const std::int64_t& a, const std::int64_t& b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return support::fail("integer overflow");
    return out;
}
// Serves both as the body of the two-input node and as the step that the fold node repeats over
// its inputs.
support::Result<double> mul_f64(const double& a, const double& b) { return a * b; }

// ---- one executor on a prepared value table ----

template <class Def>
void run_executor(benchmark::State& state, const Def& def, std::vector<core::Value> inputs) {
    // Definitions are built here with a null resources pointer, so only one whose build doesn't
    // use the resources can be measured this way.
    static const reg::RegistryHandle no_handle;
    static const std::shared_ptr<g::GraphResources> no_resources;
    // One default BuildInput per value, so that a definition that takes its arity from the pins,
    // such as a fold, sees the right number.
    const std::vector<node::BuildInput> pins(inputs.size());
    reg::Registry empty = reg::registry_init();
    const node::NodeExecutor executor = def.build(node::BuildContext{
        .inputs = pins, .registry = empty, .registry_handle = no_handle, .resources = no_resources});
    // n is both the number of inputs and the index of the slot that receives the result.
    const std::size_t n = inputs.size();
    // The table has n + 1 places: for an add, slots 0 and 1 hold the operands and slot 2 the sum.
    // The inputs are stored once, before timing, and every iteration reads them again.
    g::GraphState s(g::RunTemplate{g::GraphResources::make(), 0, n + 1, 0});
    for (std::size_t i = 0; i < n; ++i) s.values[i] = std::move(inputs[i]);
    std::optional<g::StackEntry> continuation;
    // The executor must be a synchronous one, since its closure is dereferenced directly. This is
    // a reference into `executor`, which therefore has to outlive the loop.
    const node::SyncClosure& closure = *executor.sync_closure();
    for (auto _ : state) {
        // The context is made anew for each activation, so its construction is part of the
        // measured time; the state and the continuation are shared by all iterations.
        g::ExecContext ctx({}, 0, {}, {}, s, continuation, 0, n, n, 1);
        auto r = closure.call(ctx);
        benchmark::DoNotOptimize(r);
        // The result lands in the table, not in `r`, so the slot too must count as used or the
        // compiler could drop the work that fills it.
        benchmark::DoNotOptimize(s.values[n]);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_FnExecutorAddI64(benchmark::State& state) {
    // Only a run-time pointer to the body is given here, which makes this the counterpart of the
    // bound variant below.
    const node::FunctionNode<std::int64_t, std::int64_t, std::int64_t> def(&add_i64);
    run_executor(state, def, {core::Value::make(std::int64_t{20}), core::Value::make(std::int64_t{22})});
}
void BM_FnExecutorMulF64(benchmark::State& state) {
    const node::FunctionNode<double, double, double> def(&mul_f64);
    run_executor(state, def, {core::Value::make(1.5), core::Value::make(2.0)});
}
// The same nodes with their bodies bound at compile time (as the catalogue registers them).
void BM_FnExecutorAddI64Bound(benchmark::State& state) {
    using Shape = node::fn_detail::FixedShape<decltype(&add_i64)>;
    // The body is also a template argument of `bind`, so the compiler knows the call's target and
    // may inline it; inputs are the same as in the unbound benchmark, so the two times compare
    // directly.
    const node::FunctionNode<std::int64_t, std::int64_t, std::int64_t> def(&add_i64, &Shape::bind<&add_i64>);
    run_executor(state, def, {core::Value::make(std::int64_t{20}), core::Value::make(std::int64_t{22})});
}
void BM_FnExecutorFoldFiveBound(benchmark::State& state) {
    using Shape = node::fn_detail::FoldShape<decltype(&mul_f64)>;
    const node::FoldNode<double> def(&mul_f64, &Shape::bind<&mul_f64>);
    std::vector<core::Value> five;
    // Folding these takes four multiplications and gives 120.
    for (double x : {1.0, 2.0, 3.0, 4.0, 5.0}) five.push_back(core::Value::make(x));
    run_executor(state, def, std::move(five));
}

void BM_FnExecutorFoldFive(benchmark::State& state) {
    const node::FoldNode<double> def(&mul_f64);
    std::vector<core::Value> five;
    for (double x : {1.0, 2.0, 3.0, 4.0, 5.0}) five.push_back(core::Value::make(x));
    run_executor(state, def, std::move(five));
}

BENCHMARK(BM_FnExecutorAddI64);
BENCHMARK(BM_FnExecutorAddI64Bound);
BENCHMARK(BM_FnExecutorFoldFiveBound);
BENCHMARK(BM_FnExecutorMulF64);
BENCHMARK(BM_FnExecutorFoldFive);

// ---- chains through the interpreter ----

class FixedDef final : public node::DefinitionBase<FixedDef> {
public:
    // The type id is a parameter because the entry and the return share this class but must carry
    // different ids. `build` is a plain function pointer, so only lambdas without captures can be
    // passed.
    FixedDef(Signature s, node::NodeExecutor (*build)(), node::DefinitionTypeId id)
        : sig_(std::move(s)), build_(build), id_(id) {}
    node::DefinitionTypeId type_id() const noexcept override { return id_; }
    Signature signature(const reg::Registry&) const override { return sig_; }
    node::NodeExecutor build(const node::BuildContext&) const override { return build_(); }

private:
    Signature sig_;
    node::NodeExecutor (*build_)();
    node::DefinitionTypeId id_;
};

// Body of the chain's return node: reading its input yields the end of the chain, which is copied
// into the state's returned values. Clearing the stack and the continuation leaves the run nothing
// to go on with. If an input fails, its error is returned before either is cleared.
support::Result<void> return_values(g::ExecContext& ctx) {
    for (std::size_t i = 0; i < ctx.input_count(); ++i) {
        auto v = ctx.input(i);
        if (!v) return std::unexpected(v.error());
        ctx.state().returned.push_back(**v);
    }
    ctx.state().stack.clear();
    ctx.continuation().reset();
    return {};
}

// Selects the value type, the node body and the arity together: i64 with two inputs, f64 with two,
// or f64 with five.
enum class ChainKind { AddI64, MulF64, FoldFive };

// A built chain with what a call needs. Members are destroyed in reverse order, so the graph goes
// before the registry handle it was built with.
struct FnChain {
    reg::RegistryHandle handle;
    g::Graph graph;
    g::NodeId entry;
    core::Value input;
};

// entry -> return, whose value is the end of `length` function nodes, each fed by the one
// before it (and constants on its other inputs).
FnChain make_fn_chain(ChainKind kind, int length) {
    reg::Registry r = reg::registry_init();
    // Both value types are registered whatever the kind, because all three functions below are
    // registered too.
    const DataTypeId f64 = DataTypeId::concrete(reg::register_type<double>(r, "f64", "", reg::Color::Red, 0));
    const DataTypeId i64 = DataTypeId::concrete(reg::register_type<std::int64_t>(r, "i64", "", reg::Color::Red, 0));
    const DataTypeId flow = DataTypeId::flow();
    const DataTypeId t = kind == ChainKind::AddI64 ? i64 : f64;
    r.register_node_value("b/entry", std::make_shared<FixedDef>(Signature{}.output(flow).output(t),
                                                                [] { return node::NodeExecutor::function_entry(); },
                                                                node::definition_type_id<FixedDef>()));
    // Carries the id of a function's return node rather than that of FixedDef, which the entry
    // uses.
    r.register_node_value("b/return", std::make_shared<FixedDef>(
                                          Signature{}.input(flow).input(t),
                                          [] { return node::NodeExecutor::sync(node::make_sync(return_values)); },
                                          node::function_return_type_id()));
    node::register_fn(r, "b/add", &add_i64);
    node::register_fn(r, "b/mul", &mul_f64);
    node::register_fold_fn(r, "b/fold", &mul_f64);

    FnChain c;
    // The registry is moved into the handle, so every registration has to come before this line;
    // afterwards it is read through a view.
    c.handle = reg::make_registry_handle(std::move(r));
    g::GraphBuilder b(c.handle);
    {
        // The view lives only in this block and is released before the graph is built.
        auto view = c.handle->read();
        // Any failed step aborts, as a partly wired chain would give a meaningless time.
        auto must = [](auto result) {
            if (!result) std::abort();
        };
        must(g::create_node(b, **view, "e", "b/entry", {}, {{"out", flow}, {"x", t}}));
        std::string prev = "e";
        std::string prev_out = "x";
        // A node uses the first `arity` names: a and b for the pairs, all five for the fold.
        const char* pins[] = {"a", "b", "c", "d", "e"};
        const int arity = kind == ChainKind::FoldFive ? 5 : 2;
        const char* type = kind == ChainKind::AddI64 ? "b/add" : kind == ChainKind::MulF64 ? "b/mul" : "b/fold";
        for (int i = 0; i < length; ++i) {
            const std::string name = "n" + std::to_string(i);
            std::vector<g::DocPin> inputs;
            for (int k = 0; k < arity; ++k) inputs.push_back({pins[k], t});
            must(g::create_node(b, **view, name, type, std::move(inputs), {{"r", t}}));
            // Only the first input carries the chain. With length 2: n0.a takes e.x, n1.a takes
            // n0.r, and ret.v takes n1.r; with length 0, ret.v takes e.x directly.
            must(g::connect_pins(b, **view, name, "a", prev, prev_out));
            for (int k = 1; k < arity; ++k) {
                // The constant's JSON kind follows the pin type: an integer for i64, a double for
                // f64. Multiplying by 1.0 keeps the value at 1.0 however long the chain, and
                // adding 1 raises it by one per node.
                const boost::json::value one = kind == ChainKind::AddI64 ? boost::json::value(1) : boost::json::value(1.0);
                must(g::set_constant_input(b, **view, name, pins[k], one));
            }
            prev = name;
            prev_out = "r";
        }
        must(g::create_node(b, **view, "ret", "b/return", {{"in", flow}, {"v", t}}, {}));
        // Flow runs straight from entry to return. The function nodes have no flow pins, so they
        // run only because the return's value input pulls them in.
        must(g::connect_flow(b, "e", "out", "ret", "in"));
        must(g::connect_pins(b, **view, "ret", "v", prev, prev_out));
    }
    // The id is looked up now because the builder, which owns the names, is moved away on the next
    // line.
    c.entry = *b.names.nodes.node_key_by_name("e");
    auto built = g::build_graph_now(std::move(b), g::GraphResources::make(), 0);
    if (!built) std::abort();
    c.graph = std::move(*built);
    c.input = kind == ChainKind::AddI64 ? core::Value::make(std::int64_t{0}) : core::Value::make(1.0);
    return c;
}

void run_fn_chain(benchmark::State& state, ChainKind kind) {
    FnChain c = make_fn_chain(kind, static_cast<int>(state.range(0)));
    // One state serves every call, so its step count adds up over the whole run; the counters
    // below rely on that.
    g::GraphState s = g::GraphState::for_graph(c.graph);
    for (auto _ : state) {
        auto out = g::Runner::call(c.graph, s, c.entry, {c.input});
        if (!out) {
            state.SkipWithError(out.error().message().c_str());
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    const auto steps = static_cast<double>(s.steps);
    state.counters["steps"] = benchmark::Counter(steps);
    // Rate and invert together give elapsed time divided by steps, in seconds: 1,000,000 steps in
    // 0.02 s give 2e-8, which the console shows with an n suffix, as 20n.
    state.counters["ns_per_step"] = benchmark::Counter(steps, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_FnChainAddI64(benchmark::State& state) { run_fn_chain(state, ChainKind::AddI64); }
void BM_FnChainMulF64(benchmark::State& state) { run_fn_chain(state, ChainKind::MulF64); }
void BM_FnChainFoldFive(benchmark::State& state) { run_fn_chain(state, ChainKind::FoldFive); }

// The argument is the chain's length: from an input of 0, a hundred adds of 1 return 100.
BENCHMARK(BM_FnChainAddI64)->Arg(100);
BENCHMARK(BM_FnChainMulF64)->Arg(100);
BENCHMARK(BM_FnChainFoldFive)->Arg(100);

}  // namespace
