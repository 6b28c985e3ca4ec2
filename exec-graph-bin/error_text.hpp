#pragma once
// The text a command fails with, as the program's last line shows it.

#include <string>

#include "exec-graph-toolbox/error.hpp"

namespace vantorel_agent {

// A graph error as one message: its text, then one indented line per node location, without
// the report form's leading "Error: " (the log line's level says it) and final line feed. An
// error whose text is itself a report (an agent task's end) is shown the same way, once.
[[nodiscard]] std::string graph_error_text(const exec_graph_toolbox::error::GraphError& error);

}  // namespace vantorel_agent
