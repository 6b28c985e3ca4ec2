#pragma once
// `TaskId`: the optional name of a graph of the project, which a task node runs as a
// child task; a tuple struct around one optional string. Its module path is that of
// the agent node types, where the task node lives.

#include <optional>
#include <string>
#include <string_view>

#include "exec-graph-runner/core/type_info.hpp"

namespace exec_graph_connector::nodes::task {

struct TaskId {
    std::optional<std::string> name;
    friend bool operator==(const TaskId&, const TaskId&) = default;
};

}  // namespace exec_graph_connector::nodes::task

namespace exec_graph_runner::core {
template <>
struct TypeNames<exec_graph_connector::nodes::task::TaskId> {
    static constexpr std::string_view path = "exec_graph_connector::nodes::task::TaskId";
    static constexpr std::string_view short_path = "TaskId";
    static constexpr std::string_view module = "exec_graph_connector::nodes::task";
};
}  // namespace exec_graph_runner::core
