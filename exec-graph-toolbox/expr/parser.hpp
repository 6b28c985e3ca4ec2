#pragma once
// Reading the math-expression language.
//
// Two stages. `ExprParser::parse` matches the grammar below and yields a parse tree;
// `parse_expr` (an operator-precedence parse over the children of one `statement` node)
// turns it into an `Expr`.
//
//   program    = start, statement, EOI                      (silent)
//   statement  = prefix? expr (infix prefix? expr)*
//   expr       = "(" statement ")" | function | variable | number   (silent)
//   prefix     = "+" | "-"                                   (atomic)
//   infix      = infix_pow | infix_add | infix_mul           (silent)
//   infix_add  = "+" | "-"        infix_mul = "*" | "/" | "%"        infix_pow = "**" | "^"
//   number     = ("0" | [1-9][0-9]*) ("." [0-9]+)?           (atomic)
//   variable   = [A-Za-z][A-Za-z0-9_]*                       (atomic)
//   function   = variable "(" (statement ("," statement)*)? ")"
//
// Whitespace (space, tab, "\n", "\r") may stand between the elements of the non-atomic
// rules, never inside an atomic one. Choices are ordered: "**" is a power, a name followed
// by "(" is always a call.
//
// A failed match reports the farthest position reached and the node-making rules expected
// there. Nesting deeper than `max_nesting` fails with `nesting_limit_message`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exec-graph-toolbox/expr/ast.hpp"
#include "support/error.hpp"

namespace exec_graph_toolbox::expr {

// The grammar's rules; the order is also the order of the rules in a syntax error.
enum class Rule : std::uint8_t {
    EOI,
    WHITESPACE,
    program,
    statement,
    expr,
    prefix,
    infix,
    infix_add,
    infix_mul,
    infix_pow,
    number,
    variable,
    function,
};

[[nodiscard]] std::string_view rule_name(Rule rule) noexcept;

// One node of the parse tree. `text` is the node's span of the parsed text, which must
// outlive the tree.
struct ParseNode {
    Rule rule = Rule::EOI;
    std::size_t start = 0;
    std::size_t end = 0;
    std::string_view text;
    std::vector<ParseNode> children;
};

// A failed match: where it stopped and what was expected there.
struct SyntaxError {
    std::size_t position = 0;  // byte offset
    std::size_t line = 1;      // from 1
    std::size_t column = 1;    // from 1, in characters
    std::vector<Rule> expected;  // sorted, without repeats
    bool too_deep = false;       // the nesting limit was hit instead

    // "expected prefix, number, or variable", "unknown parsing error" or the nesting message.
    [[nodiscard]] std::string message() const;
    // The message with its place and the line of text marked under the column.
    [[nodiscard]] std::string report(std::string_view text) const;
};

class ExprParser {
public:
    // Matches `rule` from the first character of `text` (the whole text for `program`,
    // which yields a `statement` node and an `EOI` node).
    [[nodiscard]] static std::expected<std::vector<ParseNode>, SyntaxError> parse(Rule rule, std::string_view text);
};

// One level of the operator-precedence table.
struct OperatorLevel {
    enum Role : std::uint8_t { infix_left, infix_right, prefix };
    Rule rule;
    Role role;
};

// The language's table, loosest first: infix_add, infix_mul, prefix, infix_pow (right).
[[nodiscard]] std::span<const OperatorLevel> expr_operator_table() noexcept;

// The operator-precedence parse of a statement's children with the given table (loosest
// level first).
[[nodiscard]] support::Result<Expr> pratt_parse_expr(std::span<const ParseNode> children,
                                                     std::span<const OperatorLevel> table);

// Same, with the language's table.
[[nodiscard]] support::Result<Expr> parse_expr(std::span<const ParseNode> children);

// Parses a whole text into an `Expr`: a syntax error becomes its report.
[[nodiscard]] support::Result<Expr> parse_expression(std::string_view text);

}  // namespace exec_graph_toolbox::expr
