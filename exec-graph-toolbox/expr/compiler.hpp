#pragma once
// Compiling an expression tree into float math nodes of an editable graph.
//
// The caller has added the macro entry node (one float output "out-<i>" per variable) and
// the exit node; `compile_expr_node` adds, through the graph's own edit operations, one node
// per operation or call (created before its operands, operands left to right), sets number
// literals as constants of the inputs they feed, connects variables from the entry outputs,
// and connects each node to its consumer once its operands are done.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exec-graph-toolbox/expr/ast.hpp"
#include "exec-graph-toolbox/graphv6.hpp"
#include "support/error.hpp"

namespace exec_graph_toolbox::expr {

using graphv6::GraphV6;

// The input that the value of the sub-expression being compiled must reach.
struct CompileTarget {
    std::string node;
    std::string socket;
};

// The macro entry node and its variables in output order (output i is "out-<i>").
struct EntryInputs {
    std::string node;
    std::vector<std::string> names;
};

// How many arguments a function takes: exactly `count`, or `count` or more.
struct Arity {
    unsigned count = 0;
    bool at_least = false;

    // "2" or "2 or more".
    [[nodiscard]] std::string text() const;
};

struct FunctionInfo {
    std::string node_type;
    Arity arity;
};

// The function table, by exact name: "sin" -> {"math/float/sin", 1}, "lerp" -> {"math/lerp", 3}.
[[nodiscard]] const FunctionInfo* find_function(std::string_view name) noexcept;

// A fresh random node id in UUID text form: byte 6 is 0x8a and byte 8 starts with the bits
// 1 and 0 (lower-case, 8-4-4-4-12).
[[nodiscard]] std::string random_node_id();

// Compiles `expr` so that its value reaches `target`. `counter` numbers the nodes made (node
// n is placed at (150 n, 50 n)). Everything added stays in the graph when it fails.
[[nodiscard]] support::Result<void> compile_expr_node(GraphV6& graph, const Expr& expr, const EntryInputs& entry,
                                                      const CompileTarget& target, std::uint64_t& counter);

}  // namespace exec_graph_toolbox::expr
