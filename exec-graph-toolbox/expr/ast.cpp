/*
 * Collects the variable names of an expression tree by a depth-first walk that appends to one
 * shared list, so a + f(b, a) gives a, b, a.
 */
#include "exec-graph-toolbox/expr/ast.hpp"

namespace exec_graph_toolbox::expr {

namespace {

// A number matches no branch and adds nothing. A new node kind with children needs a branch here,
// or its variables are silently left out.
void collect_variables(const Expr& expr, std::vector<std::string>& out) {
    if (const auto* v = std::get_if<Expr::Variable>(&expr.node)) {
        out.push_back(v->name);
    } else if (const auto* op = std::get_if<ArithOp>(&expr.node)) {
        for (const Expr& operand : op->operands) collect_variables(operand, out);
    } else if (const auto* call = std::get_if<Expr::Call>(&expr.node)) {
        for (const Expr& argument : call->arguments) collect_variables(argument, out);
    }
}

}  // namespace

std::vector<std::string> Expr::variables() const {
    std::vector<std::string> out;
    collect_variables(*this, out);
    return out;
}

std::vector<std::string> expr_variables(const Expr& expr) { return expr.variables(); }

}  // namespace exec_graph_toolbox::expr
