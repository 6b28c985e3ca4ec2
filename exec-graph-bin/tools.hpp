#pragma once
// The tools that need no agent: expr, migrate and print.

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace vantorel_agent {

// Compiles the expression into a macro graph, reads it back, lays it out and writes the
// 0.6 document (pretty JSON and one line feed) to `output`. Prints nothing on success.
[[nodiscard]] support::Result<void> expr_command(std::string_view expression, const std::string& output);

// The path with the extension of its last component replaced by "backup" (".backup" added
// when it has none): graphs/main.json -> graphs/main.backup, main -> main.backup.
[[nodiscard]] std::string backup_path(std::string_view path);

// Rewrites a graph document of any version as 0.6, keeping the previous file under the
// backup path, and logs "graph saved to {}".
[[nodiscard]] support::Result<void> migrate_command(const std::string& path);

// Writes the line for the word on standard output; a word it does not know is the error
// "unknown print command".
[[nodiscard]] support::Result<void> print_command(std::string_view word);

}  // namespace vantorel_agent
