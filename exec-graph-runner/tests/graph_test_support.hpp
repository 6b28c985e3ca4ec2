/*
 * Lets a test describe node types as a signature plus a lambda, wire them into a graph, build it
 * and drive asynchronous work without a shared event loop. A test moves through fixed phases: node
 * types go into a private registry, begin() freezes it behind a handle and opens a builder, the
 * link helpers fill that builder, and build() consumes it. Node names can be looked up during
 * construction and after a successful build, because the lookup switches from the builder's tables
 * to the finished graph's.
 */
#pragma once
// Small node types and a graph-making helper for the engine tests.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

#include <functional>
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
#include "exec-graph-runner/node/async.hpp"
#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/registry/register_type.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::graph::testing {

using exec_graph_toolbox::registry::DataTypeId;
using exec_graph_toolbox::signature::Signature;

// A node type made of a signature and a build function.
class TestDef final : public node::NodeDefinition {
public:
    using BuildFn = std::function<node::NodeExecutor(const node::BuildContext&)>;
    // The default id is the same for every TestDef, so node types defined without an explicit id
    // share one type id and differ by registered name. Pass another id when the engine has to
    // recognise a special node.
    TestDef(Signature signature, BuildFn build, node::DefinitionTypeId id = node::definition_type_id<TestDef>(),
            node::NodeKind kind = node::NodeKind::Regular)
        : signature_(std::move(signature)), build_(std::move(build)), id_(id), kind_(kind) {}

    node::DefinitionTypeId type_id() const noexcept override { return id_; }
    Signature signature(const registry::Registry&) const override { return signature_; }
    node::NodeKind kind() const noexcept override { return kind_; }
    // The stored function runs on each build call, so state that its lambda captures by reference
    // or pointer must outlive the registered definition.
    node::NodeExecutor build(const node::BuildContext& ctx) const override { return build_(ctx); }

private:
    Signature signature_;
    BuildFn build_;
    node::DefinitionTypeId id_;
    node::NodeKind kind_;
};

// Runs a pending task to its end on a private context.
inline AsyncCompletion run_pending(PendingFuture& pending) {
    // The context lives only for this call, and run() blocks the calling thread until the spawned
    // work is finished.
    boost::asio::io_context io;
    std::optional<AsyncCompletion> out;
    // Running the task moves from the future, so a given PendingFuture can be passed here only
    // once.
    boost::asio::co_spawn(io, std::move(*pending.future).run(),
                          [&out](std::exception_ptr e, AsyncCompletion c) {
                              // An exception from the task is thrown again inside the completion
                              // handler, leaves through io.run() and reaches the test that called
                              // run_pending.
                              if (e) std::rethrow_exception(e);
                              out = std::move(c);
                          });
    io.run();
    if (!out) ADD_FAILURE() << "pending task did not complete";
    return out ? std::move(*out) : AsyncCompletion{};
}

// Lets tests write flow pins in signatures as briefly as the fixture's f64 or i64.
inline const DataTypeId flow = DataTypeId::flow();

// The executor of a test function's return node: hands back every data input, in order, as
// the call's returned values and ends the call.
inline node::NodeExecutor return_inputs(const node::BuildContext&) {
    return node::NodeExecutor::sync(node::make_sync([](ExecContext& ctx) -> support::Result<void> {
        for (std::size_t i = 0; i < ctx.input_count(); ++i) {
            auto v = ctx.input(i);
            // The first input that cannot be read ends the node with its error. Values pushed
            // before it stay in returned, and the stack and continuation are left untouched.
            if (!v) return std::unexpected(v.error());
            // Appends rather than assigns: inputs 2 and 3 add 2 and then 3 after whatever returned
            // already holds.
            ctx.state().returned.push_back(**v);
        }
        // Clearing the stack and the continuation together leaves no further node queued, which is
        // what ends the call.
        ctx.state().stack.clear();
        ctx.continuation().reset();
        return {};
    }));
}

// A registry with the types f64, i64 and string and a graph under construction.
class GraphFixture : public ::testing::Test {
protected:
    GraphFixture() {
        registry::Registry reg = registry::registry_init();
        f64 = DataTypeId::concrete(registry::register_type<double>(reg, "f64", "", registry::Color::Red, 0));
        i64 = DataTypeId::concrete(registry::register_type<std::int64_t>(reg, "i64", "", registry::Color::Red, 0));
        text = DataTypeId::concrete(registry::register_type<std::string>(reg, "string", "", registry::Color::Red, 0));
        // Held by pointer so that begin() can give the registry away and leave null behind.
        reg_ = std::make_unique<registry::Registry>(std::move(reg));
    }

    // Registers a node type; call before `begin`.
    void define(std::string_view name, Signature signature, TestDef::BuildFn build,
                node::DefinitionTypeId id = node::definition_type_id<TestDef>(),
                node::NodeKind kind = node::NodeKind::Regular) {
        reg_->register_node_value(name, std::make_shared<TestDef>(std::move(signature), std::move(build), id, kind));
    }

    // Registers a function return node of the given pins that hands back its inputs.
    void define_return(std::string_view name, Signature signature) {
        // The function-return type id, not the name, marks this node as a return; its kind stays
        // Regular.
        define(name, std::move(signature), return_inputs, node::function_return_type_id());
    }

    // Freezes the registry and starts a graph.
    void begin() {
        // Moves the registry out, so begin() works once per fixture and all node types must be
        // defined by then.
        handle = registry::make_registry_handle(std::move(*reg_));
        reg_.reset();
        builder.emplace(handle);
    }

    // The node's id doubles as the name that key() looks up. As in the other graph helpers, a
    // failed ASSERT leaves only the helper, so the test body carries on after the failure is
    // recorded.
    void add(std::string_view id, std::string_view type, std::vector<DocPin> inputs, std::vector<DocPin> outputs) {
        auto view = handle->read();
        auto r = create_node(*builder, **view, id, type, std::move(inputs), std::move(outputs));
        ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    void flow_link(std::string_view src, std::string_view src_pin, std::string_view dst, std::string_view dst_pin) {
        auto r = connect_flow(*builder, src, src_pin, dst, dst_pin);
        ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    // Takes the destination first, the reverse of flow_link. All four arguments are strings, so
    // the compiler will not catch a swapped pair.
    void data_link(std::string_view dst, std::string_view dst_pin, std::string_view src, std::string_view src_pin) {
        auto view = handle->read();
        auto r = connect_pins(*builder, **view, dst, dst_pin, src, src_pin);
        ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    void constant(std::string_view node, std::string_view pin, boost::json::value value) {
        auto view = handle->read();
        auto r = set_constant_input(*builder, **view, node, pin, std::move(value));
        ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    // Needs a live builder or an earlier successful build. An unknown name records a failure and
    // yields a default NodeId, so the test keeps running.
    NodeId key(std::string_view name) const {
        const NodeMetaTable& table = builder ? builder->names.nodes : built_names->nodes;
        const std::optional<NodeId> id = table.node_key_by_name(name);
        if (!id) ADD_FAILURE() << "no node " << name;
        return id.value_or(NodeId{});
    }

    // Consumes the builder, so nothing can be added afterwards and a second call has no builder to
    // use. The error is returned rather than reported, which suits tests that expect a build to
    // fail.
    std::expected<Graph, GraphError> build() {
        auto b = std::move(*builder);
        builder.reset();
        auto g = build_graph_now(std::move(b), resources, 0);
        // Keeps the names alive through shared ownership, so key() still works after the test has
        // moved or destroyed the graph.
        if (g) built_names = g->meta;
        return g;
    }
    // For tests where the build must succeed: a failure is reported and an empty Graph returned,
    // so later checks run against that empty graph.
    Graph build_ok() {
        auto g = build();
        if (!g) {
            ADD_FAILURE() << g.error().report();
            return Graph{};
        }
        return std::move(*g);
    }

    DataTypeId f64, i64, text;
    std::unique_ptr<registry::Registry> reg_;
    registry::RegistryHandle handle;
    std::optional<GraphBuilder> builder;
    std::shared_ptr<const GraphNames> built_names;
    // Created with the fixture and handed to the build, so a test can prepare or inspect the same
    // resources the graph uses.
    std::shared_ptr<GraphResources> resources = GraphResources::make();
};

}  // namespace exec_graph_runner::graph::testing
