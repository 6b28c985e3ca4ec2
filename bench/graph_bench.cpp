// The interpreter on a chain of synchronous nodes: time per activation, for flow nodes that
// each read the previous node's output and for flow nodes that each read a pure node.

#include <benchmark/benchmark.h>

#include <boost/json/value.hpp>

#include <memory>
#include <string>

#include "exec-graph-runner/graph/builder.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/graph/runner.hpp"
#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/registry/register_type.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace {

namespace g = exec_graph_runner::graph;
namespace node = exec_graph_runner::node;
namespace reg = exec_graph_runner::registry;
namespace core = exec_graph_runner::core;
using exec_graph_toolbox::registry::DataTypeId;
using exec_graph_toolbox::signature::Signature;

// Times how long the interpreter takes to step through a chain of nodes that each add 1.0.
// BenchDef pairs a fixed signature with a build function, so make_chain can register its three
// node kinds, wire them up by name and turn the builder into a graph. run_chain keeps that graph
// and one GraphState for the whole run: each iteration starts it with 0.0 and calls step_plain
// until Finished. The chain is built before the timed loop, so only starting and stepping are
// measured.
class BenchDef final : public node::DefinitionBase<BenchDef> {
public:
    BenchDef(Signature s, node::NodeExecutor (*build)()) : sig_(std::move(s)), build_(build) {}
    Signature signature(const reg::Registry&) const override { return sig_; }
    node::NodeExecutor build(const node::BuildContext&) const override { return build_(); }

private:
    Signature sig_;
    node::NodeExecutor (*build_)();
};

// Serves both b/step and b/pure: index 0 is the first value pin, as flow pins are not counted, so
// one body fits a signature with flow pins and one without. An input error is passed on before any
// output is set.
support::Result<void> add_one(g::ExecContext& ctx) {
    auto x = ctx.input_as<double>(0);
    if (!x) return std::unexpected(x.error());
    return ctx.set_output(0, core::Value::make(**x + 1.0));
}

struct Chain {
    reg::RegistryHandle handle;
    g::Graph graph;
    g::NodeId start;
};

// `length` flow nodes in a row; with `pure`, each reads its value through a pure node.
Chain make_chain(int length, bool pure) {
    reg::Registry r = reg::registry_init();
    const DataTypeId f64 = DataTypeId::concrete(reg::register_type<double>(r, "f64", "", reg::Color::Red, 0));
    const DataTypeId flow = DataTypeId::flow();
    // The value output x is filled from the list given to Runner::start, so that list must hold
    // one f64.
    r.register_node_value("b/start", std::make_shared<BenchDef>(Signature{}.output(flow).output(f64),
                                                                [] { return node::NodeExecutor::event_entry(); }));
    r.register_node_value(
        "b/step", std::make_shared<BenchDef>(Signature{}.input(flow).input(f64).output(flow).output(f64),
                                             [] { return node::NodeExecutor::sync(node::make_sync(add_one)); }));
    r.register_node_value("b/pure", std::make_shared<BenchDef>(Signature{}.input(f64).output(f64), [] {
                              return node::NodeExecutor::sync(node::make_sync(add_one));
                          }));
    Chain c;
    // Takes the registry over, so the types and nodes must all be registered above this line.
    c.handle = reg::make_registry_handle(std::move(r));
    g::GraphBuilder b(c.handle);
    {
        auto view = c.handle->read();
        auto must = [](auto result) {
            if (!result) std::abort();
        };
        must(g::create_node(b, **view, "s", "b/start", {}, {{"out", flow}, {"x", f64}}));
        std::string prev = "s";
        std::string prev_out = "x";
        for (int i = 0; i < length; ++i) {
            const std::string name = "n" + std::to_string(i);
            must(g::create_node(b, **view, name, "b/step", {{"in", flow}, {"v", f64}}, {{"out", flow}, {"r", f64}}));
            // connect_flow names the source first, while connect_pins names the reading pin first.
            // With length 2 and `pure`, values run s, p0, n0, p1, n1 and flow runs s, n0, n1.
            must(g::connect_flow(b, prev, "out", name, "in"));
            if (pure) {
                const std::string p = "p" + std::to_string(i);
                must(g::create_node(b, **view, p, "b/pure", {{"v", f64}}, {{"r", f64}}));
                must(g::connect_pins(b, **view, p, "v", prev, prev_out));
                must(g::connect_pins(b, **view, name, "v", p, "r"));
            } else {
                must(g::connect_pins(b, **view, name, "v", prev, prev_out));
            }
            // Only the flow node becomes prev, since a pure node has no flow pins to carry the
            // chain on. From here the value pin is r; x exists on the start node alone.
            prev = name;
            prev_out = "r";
        }
    }  // the read lock is released before the build takes it
    // Must be read before the builder is moved from below. The lookup finds s because a failed
    // create_node has already aborted.
    c.start = *b.names.nodes.node_key_by_name("s");
    auto built = g::build_graph_now(std::move(b), g::GraphResources::make(), 0);
    if (!built) std::abort();
    c.graph = std::move(*built);
    return c;
}

void run_chain(benchmark::State& state, bool pure) {
    const int length = static_cast<int>(state.range(0));
    Chain c = make_chain(length, pure);
    g::GraphState s = g::GraphState::for_graph(c.graph);
    std::int64_t activations = 0;
    for (auto _ : state) {
        (void)g::Runner::start(c.graph, s, c.start, {core::Value::make(0.0)});
        for (;;) {
            const g::StepOutcome o = g::Runner::step_plain(c.graph, s);
            if (o.kind == g::StepOutcome::Kind::Finished) break;
            ++activations;
        }
    }
    state.SetItemsProcessed(activations);
    // Rate and invert together give seconds per activation: 1,000,000 activations in 0.05 s give
    // 5e-8, that is 50 ns.
    state.counters["ns_per_step"] =
        benchmark::Counter(static_cast<double>(activations), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_GraphSyncChain(benchmark::State& state) { run_chain(state, false); }
void BM_GraphSyncChainWithPureNodes(benchmark::State& state) { run_chain(state, true); }

BENCHMARK(BM_GraphSyncChain)->Arg(100);
BENCHMARK(BM_GraphSyncChainWithPureNodes)->Arg(100);

}  // namespace
