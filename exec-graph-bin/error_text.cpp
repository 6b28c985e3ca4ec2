/*
 * Strips a graph error's report at both ends, so "Error: Error: x\n" becomes "x".
 */
#include "exec-graph-bin/error_text.hpp"

#include <string_view>

namespace vantorel_agent {

std::string graph_error_text(const exec_graph_toolbox::error::GraphError& error) {
    constexpr std::string_view prefix = "Error: ";
    std::string text = error.report();
    std::string_view rest = text;
    while (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == ' ')) rest.remove_suffix(1);
    // Copied out because `rest` only views `text`, which is destroyed on return.
    return std::string(rest);
}

}  // namespace vantorel_agent
