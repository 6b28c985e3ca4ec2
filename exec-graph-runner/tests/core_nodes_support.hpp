#pragma once
// A registry with the core node types and a few test nodes, graphs written as editable
// documents, and drivers that run them through the loader, the builder and the interpreter.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-runner/graph/async.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/graph/debug_log.hpp"
#include "exec-graph-runner/graph/load.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/graph/runner.hpp"
#include "exec-graph-runner/node/async.hpp"
#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/registry/builtins.hpp"
#include "exec-graph-runner/nodes/flow/embedded_macros.hpp"
#include "exec-graph-runner/tests/graph_test_support.hpp"
#include "exec-graph-runner/tests/registry_test_fixture.hpp"
#include "exec-graph-toolbox/tests/graphv6_test_support.hpp"

namespace exec_graph_runner::graph::core_testing {

namespace gv6 = exec_graph_toolbox::graphv6;
using core::Value;
using gv6::GraphV6;
using gv6::testing::edge;
using gv6::testing::must_apply;
using gv6::testing::node_add;
using gv6::testing::sock;

// What the test nodes saw: the marks in order.
struct Trace {
    std::vector<std::int64_t> marks;
};

// Registers the test nodes: `t/mark` (flow, i64 -> flow) records its input; `t/fail` (flow ->
// flow) fails with "boom"; `t/async` (flow, boolean -> flow) finishes later, failing with
// "async boom" when its input is true.
inline void register_test_nodes(registry::Registry& r, const std::shared_ptr<Trace>& trace) {
    using graph::testing::TestDef;
    const auto i64 = registry::testing::id_of(r, "i64");
    const auto boolean = registry::testing::id_of(r, "boolean");
    const auto flow = node::DataTypeId::flow();
    r.register_node_value("t/mark", std::make_shared<TestDef>(
                                        node::Signature{}.input(flow).input(i64).output(flow), [trace](auto&) {
                                            return node::NodeExecutor::sync(
                                                node::make_sync([trace](ExecContext& c) -> support::Result<void> {
                                                    auto v = c.input_as<std::int64_t>(0);
                                                    if (!v) return std::unexpected(v.error());
                                                    trace->marks.push_back(**v);
                                                    return {};
                                                }));
                                        }));
    r.register_node_value("t/fail", std::make_shared<TestDef>(node::Signature{}.input(flow).output(flow), [](auto&) {
                              return node::NodeExecutor::sync(node::make_sync(
                                  [](ExecContext&) -> support::Result<void> { return support::fail("boom"); }));
                          }));
    r.register_node_value(
        "t/async", std::make_shared<TestDef>(node::Signature{}.input(flow).input(boolean).output(flow), [](auto&) {
            return node::NodeExecutor::async(node::make_async([](ExecContext& ctx) -> node::AsyncTask::Awaitable {
                AsyncExecContext owned(ctx);
                return [](AsyncExecContext c) -> node::AsyncTask::Awaitable {
                    auto fail = c.input_as<bool>(0);
                    if (!fail) co_return std::unexpected(fail.error());
                    if (**fail) co_return support::fail("async boom");
                    co_return c;
                }(std::move(owned));
            }));
        }));
}

// The built-in catalogue (embedded macros included) and the test nodes.
inline registry::RegistryHandle core_registry(const std::shared_ptr<Trace>& trace) {
    registry::RegistryHandle handle = registry::make_registry_handle(registry::registry_init());
    auto builtins = registry::register_builtins(handle);
    if (!builtins) ADD_FAILURE() << builtins.error().message();
    auto guard = handle->write();
    if (guard) register_test_nodes(**guard, trace);
    return handle;
}

// ---- documents ----

// A socket "in-k" / "out-k" of a type, with an optional constant.
inline gv6::Socket in(int k, std::string type, std::optional<boost::json::value> value = std::nullopt) {
    return sock("in-" + std::to_string(k), std::move(type), std::move(value));
}
inline gv6::Socket out(int k, std::string type) { return sock("out-" + std::to_string(k), std::move(type)); }

class Doc {
public:
    GraphV6 graph;

    void node(std::string id, std::string type, std::vector<gv6::Socket> inputs = {},
              std::vector<gv6::Socket> outputs = {}) {
        must_apply(graph, node_add(std::move(id), std::move(type), std::move(inputs), std::move(outputs)));
    }
    // Output k of `src` to input j of `dst`.
    void link(const std::string& src, int k, const std::string& dst, int j) {
        must_apply(graph, exec_graph_toolbox::versions::ConnectionAdd{
                              edge(src, "out-" + std::to_string(k), dst, "in-" + std::to_string(j))});
    }
    // Common nodes.
    void start(std::string id) { node(std::move(id), "event/on_start", {}, {out(0, "flow")}); }
    void mark(std::string id, std::int64_t value) {
        node(std::move(id), "t/mark", {in(0, "flow"), in(1, "i64", boost::json::value(value))}, {out(0, "flow")});
    }
    void sequence(std::string id, int outputs) {
        std::vector<gv6::Socket> outs;
        for (int k = 0; k < outputs; ++k) outs.push_back(out(k, "flow"));
        node(std::move(id), "flow/sequence", {in(0, "flow")}, std::move(outs));
    }
    void throw_node(std::string id, std::optional<std::string> text) {
        std::optional<boost::json::value> value;
        if (text) value = boost::json::value(*text);
        node(std::move(id), "flow/throw", {in(0, "flow"), in(1, "string", std::move(value))});
    }
};

// ---- running ----

// Steps a run to its end, running pending tasks on a private context and applying their
// completions; the messages of the node errors on the way, in order.
inline std::vector<std::string> drain(const Graph& g, GraphState& s, std::size_t* max_stack = nullptr) {
    std::vector<std::string> errors;
    for (std::uint64_t guard = 0; guard < 10'000'000; ++guard) {
        if (max_stack != nullptr && s.stack.size() > *max_stack) *max_stack = s.stack.size();
        StepOutcome o = Runner::step_plain(g, s);
        if (o.kind == StepOutcome::Kind::NodeError || o.kind == StepOutcome::Kind::InputError)
            errors.push_back(o.message);
        if (o.kind != StepOutcome::Kind::Finished) continue;
        if (s.pending.empty()) return errors;
        PendingFuture p = std::move(s.pending.front());
        s.pending.erase(s.pending.begin());
        AsyncCompletion done = p.future->is_ready() ? p.future->take_ready() : graph::testing::run_pending(p);
        auto applied = Runner::complete_async(g, s, p.node, std::move(done));
        if (!applied) errors.push_back(applied.error().message());
    }
    ADD_FAILURE() << "graph did not finish";
    return errors;
}

inline NodeId key_of(const Graph& g, std::string_view id) {
    const std::optional<NodeId> key = g.meta->nodes.node_key_by_name(id);
    if (!key) ADD_FAILURE() << "no node " << id;
    return key.value_or(NodeId{});
}

// Starts at the event entry `entry` and runs to the end.
inline std::vector<std::string> run_from(const Graph& g, GraphState& s, std::string_view entry) {
    auto started = Runner::start(g, s, key_of(g, entry), {});
    if (!started) {
        ADD_FAILURE() << started.error().message();
        return {};
    }
    return drain(g, s);
}

// The messages of the graph's debug log, oldest first (taken out of the log).
inline std::vector<DebugLogEntry> take_log(GraphResources& resources) {
    auto log = resources.resource<DebugLog>();
    std::vector<DebugLogEntry> out(log->entries.begin(), log->entries.end());
    log->entries.clear();
    return out;
}

class CoreNodesTest : public ::testing::Test {
protected:
    std::shared_ptr<Trace> trace = std::make_shared<Trace>();
    registry::RegistryHandle handle = core_registry(trace);
    std::shared_ptr<GraphResources> resources = GraphResources::make();

    std::expected<Graph, GraphError> build(Doc doc) {
        return load_and_build_graph(std::move(doc.graph), handle, resources, 0);
    }
    Graph build_ok(Doc doc) {
        auto g = build(std::move(doc));
        if (!g) {
            ADD_FAILURE() << g.error().report();
            return Graph{};
        }
        return std::move(*g);
    }
    // Builds and runs an event graph from its entry "s"; the node errors.
    std::vector<std::string> run(Doc doc) {
        Graph g = build_ok(std::move(doc));
        if (!g.meta) return {"graph did not build"};
        GraphState s = GraphState::for_graph(g);
        auto errors = run_from(g, s, "s");
        EXPECT_TRUE(s.stack.empty());
        return errors;
    }
    std::vector<std::int64_t> marks() const { return trace->marks; }
};

}  // namespace exec_graph_runner::graph::core_testing
