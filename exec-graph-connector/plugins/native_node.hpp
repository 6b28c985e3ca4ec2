#pragma once
// The node types of native plugin libraries: a definition that keeps the library's executor
// (synchronous or asynchronous) and the signature it was registered with, and the part of the
// C interface through which an executor reads its inputs and sets its outputs.

#include <memory>

#include "exec-graph-connector/plugins/vantorel_plugin.h"
#include "exec-graph-runner/node/definition.hpp"

namespace exec_graph_connector::plugins {

// What a library registered for one node type; `library` is kept alive with the definition.
struct NativeExecutor {
    VrlExecFn exec = nullptr;
    VrlStartFn start = nullptr;
    void* data = nullptr;
    std::shared_ptr<const void> library;
};

[[nodiscard]] std::shared_ptr<const exec_graph_runner::node::NodeDefinition> make_native_node(
    NativeExecutor executor, exec_graph_toolbox::signature::Signature signature);

// Fills the activation members of the host's interface table (flow_input ... complete).
void fill_activation_api(VrlApi& api) noexcept;

}  // namespace exec_graph_connector::plugins
