#pragma once
// The syntax tree of the math-expression language.
//
// A tree carries no positions, no parentheses and no types: every value of the language
// is a float. Each node owns its children; copying a tree copies the whole subtree.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace exec_graph_toolbox::expr {

struct Expr;

// An arithmetic operation. Add, Sub, Mul and Div hold two or more operands applied left
// to right (a - b - c); Rem and Pow hold exactly two (left, right; base, exponent); Neg
// holds one.
struct ArithOp {
    enum Kind : std::uint8_t { Add, Sub, Mul, Div, Rem, Pow, Neg };

    Kind kind = Add;
    std::vector<Expr> operands;

    friend bool operator==(const ArithOp&, const ArithOp&) = default;
};

struct Expr {
    // A literal as written ("0", "12", "0.5"), with "-" in front when folded from a negation.
    struct Number {
        std::string text;
        friend bool operator==(const Number&, const Number&) = default;
    };
    // An ASCII letter followed by letters, digits and "_".
    struct Variable {
        std::string name;
        friend bool operator==(const Variable&, const Variable&) = default;
    };
    struct Call {
        std::string name;
        std::vector<Expr> arguments;
        friend bool operator==(const Call&, const Call&) = default;
    };
    using Arith = ArithOp;

    std::variant<Number, Variable, ArithOp, Call> node;

    [[nodiscard]] static Expr number(std::string text) { return Expr{Number{std::move(text)}}; }
    [[nodiscard]] static Expr variable(std::string name) { return Expr{Variable{std::move(name)}}; }
    [[nodiscard]] static Expr arith(ArithOp::Kind kind, std::vector<Expr> operands) {
        return Expr{ArithOp{kind, std::move(operands)}};
    }
    [[nodiscard]] static Expr call(std::string name, std::vector<Expr> arguments) {
        return Expr{Call{std::move(name), std::move(arguments)}};
    }

    // The names of all variables in a left-to-right walk, repeats kept; call names are not
    // variables.
    [[nodiscard]] std::vector<std::string> variables() const;

    friend bool operator==(const Expr&, const Expr&) = default;
};

// Same as Expr::variables.
[[nodiscard]] std::vector<std::string> expr_variables(const Expr& expr);

// The greatest nesting that parsing and compiling accept; deeper expressions fail with
// `nesting_limit_message` instead of exhausting the stack.
inline constexpr std::size_t max_nesting = 256;
inline constexpr const char* nesting_limit_message = "expression is nested too deeply (more than 256 levels)";

}  // namespace exec_graph_toolbox::expr
