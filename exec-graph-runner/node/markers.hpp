#pragma once
// Marker types of pins: `Flow` for flow pins, `Wildcard` for pins whose type is resolved
// when a graph is built. They carry no data.

#include <string_view>

#include "exec-graph-runner/core/type_info.hpp"

namespace exec_graph_runner::node {

struct Flow {};
struct Wildcard {};

}  // namespace exec_graph_runner::node

namespace exec_graph_runner::core {
template <>
struct TypeNames<node::Flow> {
    static constexpr std::string_view path = "exec_graph_runner::node::Flow";
    static constexpr std::string_view short_path = "Flow";
    static constexpr std::string_view module = "exec_graph_runner::node";
};
template <>
struct TypeNames<node::Wildcard> {
    static constexpr std::string_view path = "exec_graph_runner::node::Wildcard";
    static constexpr std::string_view short_path = "Wildcard";
    static constexpr std::string_view module = "exec_graph_runner::node";
};
}  // namespace exec_graph_runner::core
