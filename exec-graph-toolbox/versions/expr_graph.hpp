#pragma once
// A math expression over named inputs as a macro graph: one macro entry node whose outputs
// are the expression's variables (first occurrence order), one macro exit node whose input
// "in-0" receives the result, and the float math nodes between them.

#include <string>
#include <string_view>

#include "exec-graph-toolbox/expr/ast.hpp"
#include "exec-graph-toolbox/graphv6.hpp"
#include "support/error.hpp"

namespace exec_graph_toolbox::versions {

// Parses `text` and builds its graph. Fails with the parser's report, the compiler's
// message or "type `float` not found"; no graph is returned then.
[[nodiscard]] support::Result<graphv6::GraphV6> compile_expression(std::string_view text);

// The text form of a tree: operands joined by " + ", " - ", " * ", " / ", " % " or "^",
// "-" before a negated operand, calls as name(arg, ...); an operand that is itself an
// operation is wrapped in parentheses, call arguments never are.
[[nodiscard]] std::string expr_display(const expr::Expr& expr);

}  // namespace exec_graph_toolbox::versions
