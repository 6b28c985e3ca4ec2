#pragma once
// The hub's records as a project load reads them from response bodies: the project record, a
// graph's history, a graph or custom node, the custom types. Every key is required; a body
// that does not decode is "error decoding response body".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec-graph-agent/project/project.hpp"
#include "support/error.hpp"

namespace exec_graph_connector::hub {

using project::GraphError;
using project::GraphV6;

enum class FetchKind : std::uint8_t { Graph, CustomNode };

struct ProjectRecord {
    std::string feedback_token;
    std::uint64_t active_graph = 0;
};
[[nodiscard]] support::Result<ProjectRecord> read_project_record(std::string_view body);
// The newest graph number that a graph's history lists; none for an empty history.
[[nodiscard]] support::Result<std::optional<std::uint64_t>> read_graph_history(std::string_view body);
// The graph of a graph or custom node response ("invalid graph, expected object", the
// document's errors); a custom node's metadata becomes that of the node type "custom/{name}".
[[nodiscard]] std::expected<GraphV6, GraphError> read_graph_response(std::string_view body, std::string_view name,
                                                                     FetchKind kind);
// The hub's custom types, in its order.
[[nodiscard]] support::Result<std::vector<project::DataType>> read_custom_types(std::string_view body);

}  // namespace exec_graph_connector::hub
