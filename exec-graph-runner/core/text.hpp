#pragma once
// `Text`: a text that holds script source code; a tuple struct around one string.

#include <string>
#include <string_view>

#include "exec-graph-runner/core/type_info.hpp"

namespace exec_graph_runner::core {

struct Text {
    std::string value;
    friend bool operator==(const Text&, const Text&) = default;
};

template <>
struct TypeNames<Text> {
    static constexpr std::string_view path = "exec_graph_runner::core::Text";
    static constexpr std::string_view short_path = "Text";
    static constexpr std::string_view module = "exec_graph_runner::core";
};

}  // namespace exec_graph_runner::core
