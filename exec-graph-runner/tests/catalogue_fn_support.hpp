#pragma once
// Runs one node of the built-in catalogue by name: builds it for the given input and output
// types and calls its executor once on a hand-made value table.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-runner/registry/builtins.hpp"
#include "exec-graph-runner/tests/fn_support.hpp"

namespace exec_graph_runner::registry::testing {

using I = std::int64_t;
inline constexpr I kMin = std::numeric_limits<I>::min();
inline constexpr I kMax = std::numeric_limits<I>::max();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline const RegistryHandle& catalogue() {
    static const RegistryHandle handle = new_with_builtins();
    return handle;
}

struct NodeRun {
    std::string error;  // empty: success
    std::vector<core::Value> outputs;
};

// The node's build with one input per value (typed as given) and `output_types`, then one
// activation. A failed build is reported as "build: " and its message.
inline NodeRun run_node(std::string_view name, std::vector<core::Value> inputs, std::vector<std::string_view> input_types,
                        std::vector<std::string_view> output_types) {
    const auto view = catalogue()->read();
    if (!view) return {"registry lock poisoned", {}};
    const Registry& r = **view;
    const node::NodeDefinition* def = r.get_node(name);
    if (def == nullptr) return {"no node " + std::string(name), {}};
    std::vector<node::BuildInput> pins(inputs.size());
    for (std::size_t i = 0; i < pins.size() && i < input_types.size(); ++i)
        pins[i].type = *r.parse_data_type(input_types[i]);
    std::vector<node::BuildOutput> outs(output_types.size());
    for (std::size_t i = 0; i < outs.size(); ++i) outs[i].type = *r.parse_data_type(output_types[i]);
    static const std::shared_ptr<graph::GraphResources> no_resources;
    const node::NodeExecutor executor = def->build(node::BuildContext{
        .inputs = pins, .outputs = outs, .registry = r, .registry_handle = catalogue(), .resources = no_resources});
    if (executor.kind() == node::NodeExecutor::Kind::Failed) return {"build: " + executor.error().message(), {}};
    node::fn_testing::Activation a(std::move(inputs), output_types.size());
    NodeRun run;
    if (auto done = a.run(executor); !done) {
        run.error = done.error().message();
        if (run.error.empty()) run.error = "<empty error>";
    }
    for (std::size_t i = 0; i < output_types.size(); ++i) run.outputs.push_back(a.output(i));
    return run;
}

// Values of one type as a list of inputs.
template <class T>
std::vector<core::Value> values_of(std::initializer_list<T> xs) {
    std::vector<core::Value> out;
    for (const T& x : xs) out.push_back(core::Value::make(x));
    return out;
}

}  // namespace exec_graph_runner::registry::testing
