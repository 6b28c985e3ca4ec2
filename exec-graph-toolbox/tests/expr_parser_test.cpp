// Expression grammar, precedence parse and syntax tree.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec-graph-toolbox/expr/ast.hpp"
#include "exec-graph-toolbox/expr/parser.hpp"

namespace exec_graph_toolbox::expr {
namespace {

// A compact picture of a tree: Add[a, Mul[2, sin(b)]]; numbers as written.
std::string picture(const Expr& e) {
    if (const auto* n = std::get_if<Expr::Number>(&e.node)) return n->text;
    if (const auto* v = std::get_if<Expr::Variable>(&e.node)) return v->name;
    // The lambda and picture call each other, so the recursion goes as deep as the tree.
    auto join = [](const std::vector<Expr>& items) {
        std::string out;
        // The separator goes in front of an item and is left out for the first, so an empty
        // argument list gives an empty string and the call prints as f().
        for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + picture(items[i]);
        return out;
    };
    if (const auto* c = std::get_if<Expr::Call>(&e.node)) return fmt::format("{}({})", c->name, join(c->arguments));
    // std::get throws std::bad_variant_access when the node holds another alternative, so a new
    // kind of node needs its own branch above this line.
    const auto& op = std::get<ArithOp>(e.node);
    // Indexed by op.kind, so the entries must stand in the order of the enumerators; one inserted
    // in the middle would shift the names after it.
    static constexpr const char* names[] = {"Add", "Sub", "Mul", "Div", "Rem", "Pow", "Neg"};
    return fmt::format("{}[{}]", names[op.kind], join(op.operands));
}

// Gives the tree or the error as one string, so a table can compare either with plain text and a
// wrongly rejected expression shows its reason in the failure output.
std::string parsed(std::string_view text) {
    auto e = parse_expression(text);
    if (!e) return "error: " + e.error().message();
    return picture(*e);
}

struct TreeCase {
    const char* text;
    const char* tree;
};

// Add, Sub and Div take a left operand of their own kind into one list, so a - b - c is Sub[a, b,
// c], while Rem stays nested. A parenthesised right operand is kept apart. A minus is merged into
// a number written without a sign, so -(2) is -2 but -(-2) is Neg[-2]. Powers bind tighter than
// the minus, hence Neg[Pow[2, 2]] for -2^2.
TEST(ExprParser, PrecedenceAssociativityAndFolding) {
    const TreeCase cases[] = {
        {"a + 2 * sin(b)", "Add[a, Mul[2, sin(b)]]"},
        {"a+b*c", "Add[a, Mul[b, c]]"},
        {"(a+b)*c", "Mul[Add[a, b], c]"},
        {"a*b+c", "Add[Mul[a, b], c]"},
        {"a + b + c", "Add[a, b, c]"},
        {"(a + b) + c", "Add[a, b, c]"},
        {"a + (b + c)", "Add[a, Add[b, c]]"},
        {"a - b + c - d", "Sub[Add[Sub[a, b], c], d]"},
        {"a - b - c", "Sub[a, b, c]"},
        {"a - (b - c)", "Sub[a, Sub[b, c]]"},
        {"a / b / c", "Div[a, b, c]"},
        {"a % b % c", "Rem[Rem[a, b], c]"},
        {"2 ** 3 ^ 2", "Pow[2, Pow[3, 2]]"},
        {"a^b^c", "Pow[a, Pow[b, c]]"},
        {"-a^b", "Neg[Pow[a, b]]"},
        {"-a*b", "Mul[Neg[a], b]"},
        {"a^-b", "Pow[a, Neg[b]]"},
        {"2^-3*4", "Mul[Pow[2, -3], 4]"},
        {"-2", "-2"},
        {"- 2", "-2"},
        {"-(2)", "-2"},
        {"-x", "Neg[x]"},
        {"+x", "x"},
        {"-(-2)", "Neg[-2]"},
        {"-2^2", "Neg[Pow[2, 2]]"},
        {"(a)", "a"},
        {"((((a))))", "a"},
        {"sin (x)", "sin(x)"},
        {"a (b)", "a(b)"},
        {"SIN(x)", "SIN(x)"},
        {"a_1", "a_1"},
        {"pi", "pi"},
        {"f()", "f()"},
        {"max(a, b, c)", "max(a, b, c)"},
        {"f( a ,b+1 )", "f(a, Add[b, 1])"},
        {"0", "0"},
        {"0.5", "0.5"},
        {"10.25", "10.25"},
        {"7", "7"},
        {"2.50", "2.50"},
        {"  a + b  ", "Add[a, b]"},
        {"a\n+\tb", "Add[a, b]"},
        {"a\r\n* b", "Mul[a, b]"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.tree) << c.text;
}

struct ErrorCase {
    const char* text;
    std::size_t line;
    std::size_t column;
    const char* message;
};

TEST(ExprParser, SyntaxErrorsNameTheFarthestPlaceAndTheExpectedRules) {
    const ErrorCase cases[] = {
        {"a +", 1, 4, "expected prefix, number, or variable"},
        // A statement that fails as a whole with several records inside reports itself.
        {"", 1, 1, "expected statement"},
        {"   ", 1, 4, "expected statement"},
        {"a b", 1, 3, "expected EOI, infix_add, infix_mul, or infix_pow"},
        {"2 * * 3", 1, 5, "expected prefix, number, or variable"},
        {"--x", 1, 2, "expected number or variable"},
        {"f(a,)", 1, 5, "expected statement"},
        {"1e3", 1, 2, "expected EOI, infix_add, infix_mul, or infix_pow"},
        {"a\n+ )", 2, 3, "expected prefix, number, or variable"},
        {"é+", 1, 1, "expected statement"},
        {"x + é", 1, 5, "expected prefix, number, or variable"},
    };
    for (const auto& c : cases) {
        // Parsing by rule gives the bare message. parse_expression adds the position and the
        // source excerpt to it, which would not match the table.
        auto r = ExprParser::parse(Rule::program, c.text);
        // The checks below read r.error(), which needs a failed result, so an accepted text has to
        // stop the test here.
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().line, c.line) << c.text;
        EXPECT_EQ(r.error().column, c.column) << c.text;
        EXPECT_EQ(r.error().message(), c.message) << c.text;
    }
}

TEST(ExprParser, TextsOutsideTheGrammarFail) {
    // Numbers take no extra leading zero and need digits on both sides of the point. Operands next
    // to each other are no product, so 2x and 2(3) fail, and a second sign needs parentheses.
    for (const char* text : {"* *", "1 0", "_a", "1a", "0123", "00", "007", ".5", "5.", "1.2.3", "f(,)", "f(a b)",
                             "2x", "2 x", "2(3)", "- -x", "(a", "a)", "f(a", "a + b +", "a,b", "()"}) {
        EXPECT_FALSE(ExprParser::parse(Rule::program, text).has_value()) << text;
    }
}

TEST(ExprParser, ErrorReportShowsTheLineAndMarksTheColumn) {
    auto r = parse_expression("a +");
    ASSERT_FALSE(r.has_value());
    // The marker line repeats the three-character margin and then has column - 1 spaces, here 3,
    // which puts the caret just behind the plus sign.
    EXPECT_EQ(r.error().message(), "expected prefix, number, or variable at line 1, column 4\n | a +\n |    ^");

    // With no expected rules to list, the message falls back to a fixed text.
    SyntaxError none;
    EXPECT_EQ(none.message(), "unknown parsing error");
    SyntaxError two{0, 1, 1, {Rule::number, Rule::variable}, false};
    EXPECT_EQ(two.message(), "expected number or variable");
}

TEST(ExprParser, ProgramGivesAStatementThenEndOfInput) {
    auto r = ExprParser::parse(Rule::program, " a + f(2, b) ");
    ASSERT_TRUE(r.has_value());
    // The blanks around the statement leave no nodes of their own, and the end of input is a node
    // beside the statement, not inside it.
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].rule, Rule::statement);
    EXPECT_EQ((*r)[1].rule, Rule::EOI);
    const auto& kids = (*r)[0].children;
    // Operands and the operator still stand side by side in source order here; no node groups them
    // by precedence yet.
    ASSERT_EQ(kids.size(), 3u);
    EXPECT_EQ(kids[0].rule, Rule::variable);
    EXPECT_EQ(kids[1].rule, Rule::infix_add);
    EXPECT_EQ(kids[1].text, "+");
    EXPECT_EQ(kids[2].rule, Rule::function);
    ASSERT_EQ(kids[2].children.size(), 3u);  // name and one statement per argument
    EXPECT_EQ(kids[2].children[0].text, "f");
    EXPECT_EQ(kids[2].children[1].rule, Rule::statement);
    EXPECT_EQ(kids[2].children[2].rule, Rule::statement);

    // Single rules match from the first character without needing the whole text.
    auto pow = ExprParser::parse(Rule::infix_pow, "**x");
    ASSERT_TRUE(pow.has_value());
    EXPECT_EQ(pow->front().text, "**");
    EXPECT_FALSE(ExprParser::parse(Rule::number, "x").has_value());
}

TEST(ExprParser, UnknownTokensInTheChildrenAreReportedNotRaised) {
    // An end-of-input node stands where an operand has to be, a list built by hand to reach the
    // error path.
    ParseNode eoi{Rule::EOI, 0, 0, "", {}};
    auto r = parse_expr(std::vector<ParseNode>{eoi});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "internal error: unexpected token: EOI");
}

TEST(ExprParser, NestingBeyondTheLimitFailsInsteadOfOverflowing) {
    // nested(2) gives ((x)).
    auto nested = [](std::size_t levels) {
        return std::string(levels, '(') + "x" + std::string(levels, ')');
    };
    // Parentheses leave no trace in the tree, so 200 levels still come out as the bare variable.
    EXPECT_EQ(parsed(nested(200)), "x");
    const std::string deep = parsed(nested(100000));
    // Just the start is compared and printed, which keeps a failure readable whatever follows the
    // message.
    EXPECT_TRUE(deep.starts_with(std::string("error: ") + nesting_limit_message)) << deep.substr(0, 80);

    // calls(2) gives f(f(x)), so the nesting here runs through argument lists instead of plain
    // parentheses.
    auto calls = [](std::size_t levels) {
        std::string text;
        for (std::size_t i = 0; i < levels; ++i) text += "f(";
        return text + "x" + std::string(levels, ')');
    };
    const std::string deep_calls = parsed(calls(100000));
    EXPECT_TRUE(deep_calls.starts_with(std::string("error: ") + nesting_limit_message)) << deep_calls.substr(0, 80);

    // The limit is on the tree: a chain of powers with negated exponents parses with and
    // without the parentheses of its text form.
    std::string chain = "2";
    std::string parenthesised = "2";
    // Two rounds give 2^-2^-2 and, once closed, 2^(-2^(-2)); both mean Pow[2, Neg[Pow[2, -2]]].
    // Each round opens one parenthesis, so 120 are closed after the loop.
    for (int i = 0; i < 120; ++i) {
        chain += "^-2";
        parenthesised += "^(-2";
    }
    parenthesised += std::string(120, ')');
    const std::string flat_chain = parsed(chain);
    EXPECT_EQ(flat_chain, parsed(parenthesised));
    // Two identical errors would also pass the comparison above, so success is checked separately.
    EXPECT_FALSE(flat_chain.starts_with("error")) << flat_chain.substr(0, 80);

    // Long flat chains are fine when they flatten, and limited when they nest.
    std::string sum = "a";
    std::string powers = "a";
    std::string alternating = "a";
    // The sum folds into one node. Powers group to the right and nest once per step, and each
    // change between minus and plus wraps what came before in a new node, so the other two grow
    // deep without any parentheses.
    for (int i = 0; i < 50000; ++i) {
        sum += "+a";
        powers += "^a";
        alternating += i % 2 ? "+a" : "-a";
    }
    auto flat = parse_expression(sum);
    ASSERT_TRUE(flat.has_value());
    // The first a and the 50000 added ones are operands of a single Add.
    EXPECT_EQ(std::get<ArithOp>(flat->node).operands.size(), 50001u);
    EXPECT_EQ(parsed(powers), std::string("error: ") + nesting_limit_message);
    EXPECT_EQ(parsed(alternating), std::string("error: ") + nesting_limit_message);
}

struct VariablesCase {
    const char* text;
    std::vector<std::string> names;
};

// Names come in the order of the text, unsorted, and the name of a called function is not among
// them.
TEST(ExprTree, VariablesInWalkOrderWithRepeats) {
    const VariablesCase cases[] = {
        {"x * x", {"x", "x"}},
        {"2", {}},
        {"pi()", {}},
        {"f(a, b, a)", {"a", "b", "a"}},
        {"b ^ a", {"b", "a"}},
        {"sin(x) + x", {"x", "x"}},
        {"c % -d - e / f", {"c", "d", "e", "f"}},
    };
    for (const auto& c : cases) {
        auto e = parse_expression(c.text);
        ASSERT_TRUE(e.has_value()) << c.text;
        EXPECT_EQ(expr_variables(*e), c.names) << c.text;
    }
}

TEST(ExprTree, CopiesAreDeepAndIndependent) {
    auto e = parse_expression("a + f(b)");
    ASSERT_TRUE(e.has_value());
    Expr copy = *e;
    // The replaced argument lies two levels below the root, in operand 1 of the sum, so a copy
    // that shared its subtrees would change the original as well.
    std::get<Expr::Call>(std::get<ArithOp>(copy.node).operands[1].node).arguments[0] = Expr::number("3");
    EXPECT_EQ(picture(*e), "Add[a, f(b)]");
    EXPECT_EQ(picture(copy), "Add[a, f(3)]");
    EXPECT_NE(copy, *e);
}

}  // namespace
}  // namespace exec_graph_toolbox::expr
