#pragma once
// Runs one node type of a plugin in a small event graph: a start enters the node (or, for a
// pure node, a keeper that reads it), and the keeper "t/keep" keeps the node's data outputs.
// The graph is built and its asynchronous work awaited on a runtime thread, as an agent
// would (deferred builds included).

#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-runner/graph/async.hpp"
#include "exec-graph-runner/graph/builder.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/graph/runner.hpp"
#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-runner/tests/graph_test_support.hpp"
#include "support/async/tests/runtime.hpp"

namespace exec_graph_connector::testing {

// One thread: the graph's activations and completions run in order. A run waits up to a minute: long
// enough for any remote server's time limits, which the tests are about.
class Runtime : public support::async::testing::Runtime {
public:
    Runtime() : support::async::testing::Runtime(1, std::chrono::minutes(1)) {}
};

class PluginGraph {
public:
    struct Outcome {
        std::vector<exec_graph_runner::core::Value> kept;
        std::optional<std::string> error;  // of the last run
        std::shared_ptr<exec_graph_runner::graph::GraphResources> resources;
        std::vector<std::optional<std::string>> errors;  // of every run, in order
    };

    explicit PluginGraph(exec_graph_runner::registry::RegistryHandle handle) : registry(std::move(handle)) {
        define_keep();
    }

    exec_graph_toolbox::registry::DataTypeId type(std::string_view name) {
        auto id = (**registry->read()).parse_data_type(name);
        if (!id) ADD_FAILURE() << "no type " << name;
        return id.value_or(exec_graph_toolbox::registry::DataTypeId::flow());
    }

    // The start enters the node through flow input `enter` and the keeper follows its flow
    // output `leave`; without `enter` the keeper follows the start. `constants` go on the
    // node's inputs. The graph is built once and run `times` times, each from a fresh state.
    Outcome run(std::string_view type, std::vector<exec_graph_runner::graph::DocPin> inputs,
                std::vector<exec_graph_runner::graph::DocPin> outputs,
                std::vector<std::pair<std::string, boost::json::value>> constants, const std::string& enter = "",
                const std::string& leave = "", int times = 1) {
        namespace gr = exec_graph_runner::graph;
        const auto flow = exec_graph_toolbox::registry::DataTypeId::flow();
        gr::GraphBuilder builder(registry);
        std::vector<gr::DocPin> kept{{"in", flow}};
        for (const gr::DocPin& pin : outputs)
            if (!pin.type.is_flow()) kept.push_back(pin);
        {
            auto view = registry->read();
            const exec_graph_runner::registry::Registry& r = **view;
            EXPECT_TRUE(gr::create_node(builder, r, "start", "event/on_start", {}, {{"out", flow}}));
            auto created = gr::create_node(builder, r, "node", type, inputs, outputs);
            EXPECT_TRUE(created) << created.error().message();
            EXPECT_TRUE(gr::create_node(builder, r, "keep", "t/keep", kept, {}));
            for (auto& [pin, value] : constants) {
                auto set = gr::set_constant_input(builder, r, "node", pin, value);
                EXPECT_TRUE(set) << set.error().message();
            }
            for (const gr::DocPin& pin : outputs) {
                if (!pin.type.is_flow()) {
                    EXPECT_TRUE(gr::connect_pins(builder, r, "keep", pin.name, "node", pin.name));
                }
            }
        }
        if (enter.empty()) {
            EXPECT_TRUE(gr::connect_flow(builder, "start", "out", "keep", "in"));
        } else {
            EXPECT_TRUE(gr::connect_flow(builder, "start", "out", "node", enter));
            EXPECT_TRUE(gr::connect_flow(builder, "node", leave, "keep", "in"));
        }
        Outcome out;
        out.resources = gr::GraphResources::make();
        kept_values->clear();
        auto graph = runtime.run(gr::build_graph(std::move(builder), out.resources, 0));
        if (!graph) {
            out.error = graph.error().report();
            return out;
        }
        for (int i = 0; i < times; ++i) {
            out.error = run_once(*graph);
            out.errors.push_back(out.error);
        }
        out.kept = std::move(*kept_values);
        return out;
    }

    exec_graph_runner::registry::RegistryHandle registry;
    Runtime runtime;

private:
    // One run from the start event to the end; its error report, if it failed.
    std::optional<std::string> run_once(const exec_graph_runner::graph::Graph& graph) {
        namespace gr = exec_graph_runner::graph;
        gr::GraphState state = gr::GraphState::for_graph(graph);
        const gr::NodeId start = *graph.meta->nodes.node_key_by_name("start");
        if (auto started = gr::Runner::start(graph, state, start, {}); !started) return started.error().report();
        for (;;) {
            auto step = gr::Runner::run_step(graph, state);
            if (!step) return step.error().report();
            if (*step != gr::StepKind::Finished) continue;
            if (state.pending.empty()) return std::nullopt;
            std::vector<gr::PendingFuture> pending = std::move(state.pending);
            state.pending.clear();
            for (gr::PendingFuture& p : pending) {
                gr::AsyncCompletion completion = runtime.run(std::move(*p.future).run());
                if (auto applied = gr::Runner::complete_async(graph, state, p.node, std::move(completion)); !applied)
                    return applied.error().report();
            }
        }
    }

    // "t/keep": keeps its data inputs, in order.
    void define_keep() {
        namespace sig = exec_graph_toolbox::signature;
        namespace node = exec_graph_runner::node;
        sig::PinType any;
        any.kind = sig::PinKind::any();
        any.count = sig::PinCount::zero_or_more();
        auto into = kept_values;
        auto keep = std::make_shared<exec_graph_runner::graph::testing::TestDef>(
            sig::Signature{}.input(exec_graph_toolbox::registry::DataTypeId::flow()).input_pin(any),
            [into](const node::BuildContext&) {
                return node::NodeExecutor::sync(
                    node::make_sync([into](exec_graph_runner::graph::ExecContext& ctx) -> support::Result<void> {
                        for (std::size_t i = 0; i < ctx.input_count(); ++i) {
                            auto v = ctx.input(i);
                            if (!v) return std::unexpected(v.error());
                            into->push_back(**v);
                        }
                        return {};
                    }));
            });
        (**registry->write()).register_node_value("t/keep", std::move(keep));
    }

    std::shared_ptr<std::vector<exec_graph_runner::core::Value>> kept_values =
        std::make_shared<std::vector<exec_graph_runner::core::Value>>();
};

}  // namespace exec_graph_connector::testing
