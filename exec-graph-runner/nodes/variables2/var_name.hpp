#pragma once
// `VarName`: the name of a variable; a tuple struct around one string.

#include <string>
#include <string_view>

#include "exec-graph-runner/core/type_info.hpp"

namespace exec_graph_runner::nodes::variables2 {

struct VarName {
    std::string value;
    friend bool operator==(const VarName&, const VarName&) = default;
};

}  // namespace exec_graph_runner::nodes::variables2

namespace exec_graph_runner::core {
template <>
struct TypeNames<nodes::variables2::VarName> {
    static constexpr std::string_view path = "exec_graph_runner::nodes::variables2::VarName";
    static constexpr std::string_view short_path = "VarName";
    static constexpr std::string_view module = "exec_graph_runner::nodes::variables2";
};
}  // namespace exec_graph_runner::core
