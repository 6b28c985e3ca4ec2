// Expression compiler and the macro graph built around it.

#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec-graph-toolbox/expr/compiler.hpp"
#include "exec-graph-toolbox/expr/parser.hpp"
#include "exec-graph-toolbox/versions/expr_graph.hpp"
#include "support/json/write.hpp"

namespace exec_graph_toolbox::versions {
namespace {

using graphv6::GraphV6;

// The operation log with node ids replaced by U1, U2, ... in order of first appearance.
class LogPicture {
public:
    // Walks the operations in log order, which makes the numbering repeatable. The id map lives in
    // the object, so a second graph given to the same object would go on counting; a new
    // LogPicture starts again at U1.
    std::vector<std::string> lines(const GraphV6& graph) {
        std::vector<std::string> out;
        for (const Operation& op : graph.operations()) out.push_back(line(op));
        return out;
    }

private:
    std::string id(const std::string& raw) {
        // The text is built before the insertion and so sees the old size: the first id gets U1,
        // the second U2. For a known id try_emplace leaves the map alone and the new text is
        // thrown away.
        auto [it, added] = ids_.try_emplace(raw, fmt::format("U{}", ids_.size() + 1));
        return it->second;
    }
    // Writes id:label:type for each socket, then the description after a colon and the value after
    // an equals sign when they are present, as in out-0:a:float:Input variable: a.
    static std::string sockets(const std::vector<Socket>& list) {
        std::string out;
        for (const Socket& s : list) {
            if (!out.empty()) out += ", ";
            out += fmt::format("{}:{}:{}", s.id, s.label, s.value_type);
            if (s.description) out += ":" + *s.description;
            if (s.value) out += "=" + support::json::write_compact_json(s.value->get());
        }
        return out;
    }
    std::string line(const Operation& op) {
        if (const auto* add = std::get_if<NodeAdd>(&op)) {
            const Node& n = add->node;
            return fmt::format("NodeAdd {} {} ({}, {}) in[{}] out[{}]", n.type, id(n.id), n.position.x, n.position.y,
                               sockets(n.inputs), sockets(n.outputs));
        }
        if (const auto* set = std::get_if<NodeSetInput>(&op)) {
            return fmt::format("NodeSetInput {} {} = {}", id(set->id), set->socket,
                               set->value ? support::json::write_compact_json(set->value->get()) : "none");
        }
        if (const auto* c = std::get_if<ConnectionAdd>(&op)) {
            // The language does not fix which of the two id calls runs first. The numbering stays
            // stable in the compared logs because both ends already got their number from an
            // earlier NodeAdd.
            return fmt::format("ConnectionAdd {} {} -> {} {}", id(c->edge.source), c->edge.source_handle,
                               id(c->edge.target), c->edge.target_handle);
        }
        return std::string(operation_name(op));
    }
    std::map<std::string, std::string> ids_;
};

// A failure comes back as a single line starting with "error: ", so a comparison with an expected
// log prints the message. On success the entry node is at index 0, the exit node at index 1, and
// the operations of the expression follow from index 2.
std::vector<std::string> compiled(const char* text) {
    auto graph = compile_expression(text);
    if (!graph) return {"error: " + graph.error().message()};
    return LogPicture().lines(*graph);
}

// An operator's node is added before its operands are visited, and operands go left to right. A
// variable becomes a connection from the entry node, a literal a NodeSetInput, and a nested
// operation is finished and connected before the next operand starts. The link into the exit comes
// last. Node number n, counted from zero at the entry, sits at (150 * n, 50 * n), so sin with n =
// 4 lands at (600, 200).
TEST(ExprCompile, WorkedExampleGivesElevenOperationsInOrder) {
    const std::vector<std::string> expected = {
        "NodeAdd macro/entry U1 (0, 0) in[] out[out-0:a:float:Input variable: a, out-1:b:float:Input variable: b]",
        "NodeAdd macro/exit U2 (150, 50) in[in-0:a + (2 * sin(b)):float:Result of math expression:\na + (2 * sin(b))] "
        "out[]",
        "NodeAdd math/float/add U3 (300, 100) in[in-0:in0:float, in-1:in1:float] out[out-0:out:float]",
        "ConnectionAdd U1 out-0 -> U3 in-0",
        "NodeAdd math/float/mul U4 (450, 150) in[in-0:in0:float, in-1:in1:float] out[out-0:out:float]",
        "NodeSetInput U4 in-0 = 2",
        "NodeAdd math/float/sin U5 (600, 200) in[in-0:in0:float] out[out-0:out:float]",
        "ConnectionAdd U1 out-1 -> U5 in-0",
        "ConnectionAdd U5 out-0 -> U4 in-1",
        "ConnectionAdd U4 out-0 -> U3 in-1",
        "ConnectionAdd U3 out-0 -> U2 in-0",
    };
    EXPECT_EQ(compiled("a + 2 * sin(b)"), expected);
}

struct CompileCase {
    const char* text;
    std::vector<std::string> log;  // after the entry and exit nodes
};

TEST(ExprCompile, LiteralsVariablesOperatorsAndCalls) {
    const std::string in3 = "in[in-0:in0:float, in-1:in1:float, in-2:in2:float] out[out-0:out:float]";
    // A minus before a number makes one negative literal, while before a variable it makes a neg
    // node. pi() adds a constant node, while pi is an ordinary variable fed by the entry. The
    // chain a - b - c becomes one sub node with three inputs, and x * x uses the single entry
    // output twice. In a % b ^ c the power binds tighter, so its node feeds the second input of
    // rem.
    const CompileCase cases[] = {
        {"42", {"NodeSetInput U2 in-0 = 42"}},
        {"x", {"ConnectionAdd U1 out-0 -> U2 in-0"}},
        {"2.5", {"NodeSetInput U2 in-0 = 2.5"}},
        {"-3", {"NodeSetInput U2 in-0 = -3"}},
        {"x * x",
         {"NodeAdd math/float/mul U3 (300, 100) in[in-0:in0:float, in-1:in1:float] out[out-0:out:float]",
          "ConnectionAdd U1 out-0 -> U3 in-0", "ConnectionAdd U1 out-0 -> U3 in-1",
          "ConnectionAdd U3 out-0 -> U2 in-0"}},
        {"a - b - c",
         {"NodeAdd math/float/sub U3 (300, 100) " + in3, "ConnectionAdd U1 out-0 -> U3 in-0",
          "ConnectionAdd U1 out-1 -> U3 in-1", "ConnectionAdd U1 out-2 -> U3 in-2",
          "ConnectionAdd U3 out-0 -> U2 in-0"}},
        {"lerp(a, b, t)",
         {"NodeAdd math/lerp U3 (300, 100) " + in3, "ConnectionAdd U1 out-0 -> U3 in-0",
          "ConnectionAdd U1 out-1 -> U3 in-1", "ConnectionAdd U1 out-2 -> U3 in-2",
          "ConnectionAdd U3 out-0 -> U2 in-0"}},
        {"pi()",
         {"NodeAdd math/float/consts/pi U3 (300, 100) in[] out[out-0:out:float]", "ConnectionAdd U3 out-0 -> U2 in-0"}},
        {"pi", {"ConnectionAdd U1 out-0 -> U2 in-0"}},
        {"-x",
         {"NodeAdd math/float/neg U3 (300, 100) in[in-0:in0:float] out[out-0:out:float]",
          "ConnectionAdd U1 out-0 -> U3 in-0", "ConnectionAdd U3 out-0 -> U2 in-0"}},
        {"-2 * x",
         {"NodeAdd math/float/mul U3 (300, 100) in[in-0:in0:float, in-1:in1:float] out[out-0:out:float]",
          "NodeSetInput U3 in-0 = -2", "ConnectionAdd U1 out-0 -> U3 in-1", "ConnectionAdd U3 out-0 -> U2 in-0"}},
        {"1 + sin(x)",
         {"NodeAdd math/float/add U3 (300, 100) in[in-0:in0:float, in-1:in1:float] out[out-0:out:float]",
          "NodeSetInput U3 in-0 = 1", "NodeAdd math/float/sin U4 (450, 150) in[in-0:in0:float] out[out-0:out:float]",
          "ConnectionAdd U1 out-0 -> U4 in-0", "ConnectionAdd U4 out-0 -> U3 in-1", "ConnectionAdd U3 out-0 -> U2 in-0"}},
        {"sin(x) + 1",
         {"NodeAdd math/float/add U3 (300, 100) in[in-0:in0:float, in-1:in1:float] out[out-0:out:float]",
          "NodeAdd math/float/sin U4 (450, 150) in[in-0:in0:float] out[out-0:out:float]",
          "ConnectionAdd U1 out-0 -> U4 in-0", "ConnectionAdd U4 out-0 -> U3 in-0", "NodeSetInput U3 in-1 = 1",
          "ConnectionAdd U3 out-0 -> U2 in-0"}},
        {"a % b ^ c",
         {"NodeAdd math/float/rem U3 (300, 100) in[in-0:in0:float, in-1:in1:float] out[out-0:out:float]",
          "ConnectionAdd U1 out-0 -> U3 in-0",
          "NodeAdd math/float/pow U4 (450, 150) in[in-0:in0:float, in-1:in1:float] out[out-0:out:float]",
          "ConnectionAdd U1 out-1 -> U4 in-0", "ConnectionAdd U1 out-2 -> U4 in-1", "ConnectionAdd U4 out-0 -> U3 in-1",
          "ConnectionAdd U3 out-0 -> U2 in-0"}},
    };
    for (const auto& c : cases) {
        auto log = compiled(c.text);
        // Must come before the erase, which would run past the end of the one-line list that a
        // failed compile gives.
        ASSERT_GE(log.size(), 2u) << c.text << ": " << log.front();
        log.erase(log.begin(), log.begin() + 2);
        EXPECT_EQ(log, c.log) << c.text;
    }
}

TEST(ExprCompile, LiteralsBeyondSixtyFourBits) {
    // Within the 128-bit ranges a literal keeps its digits (the float pin reads the nearest
    // float); past them it is set as the nearest float; past the float range the JSON reader's
    // error is the result.
    EXPECT_EQ(compiled("18446744073709551615")[2], "NodeSetInput U2 in-0 = 18446744073709551615");
    EXPECT_EQ(compiled("-9223372036854775808")[2], "NodeSetInput U2 in-0 = -9223372036854775808");
    // This is 2^64, the first value too large for 64 unsigned bits, and its digits are still kept.
    EXPECT_EQ(compiled("18446744073709551616")[2], "NodeSetInput U2 in-0 = 18446744073709551616");
    // This is 2^128, one past the unsigned 128-bit maximum, so it is written as a float.
    EXPECT_EQ(compiled("340282366920938463463374607431768211456")[2], "NodeSetInput U2 in-0 = 3.402823669209385e38");
    const std::string huge = "1" + std::string(400, '0');
    auto graph = compile_expression(huge);
    ASSERT_FALSE(graph.has_value());
    EXPECT_TRUE(graph.error().message().starts_with("number out of range")) << graph.error().message();
}

TEST(ExprCompile, MaxTakesEveryArgumentOnOneNode) {
    auto graph = compile_expression("max(a, b, c, d)");
    ASSERT_TRUE(graph.has_value());
    // Index 2 is the first node after entry and exit. Four arguments give four input pins on it,
    // not a chain of nested max nodes.
    const auto& add = std::get<NodeAdd>(graph->operations()[2]).node;
    EXPECT_EQ(add.type, "math/float/max");
    EXPECT_EQ(add.inputs.size(), 4u);
}

TEST(ExprCompile, CompilerErrors) {
    // Names match by case and in full, so Sin and sqrt1_2x are unknown. The argument count is
    // checked before the arguments are compiled: sin(x, foo(y)) reports the count of sin and does
    // not get to foo, whereas max(x, foo(y)) has a valid count and fails on foo.
    const std::pair<const char*, const char*> cases[] = {
        {"add(a)", "function `add` expects 2 or more arguments, got 1"},
        {"sin(a, b)", "function `sin` expects 1 arguments, got 2"},
        {"pi(1)", "function `pi` expects 0 arguments, got 1"},
        {"clamp(x, 0)", "function `clamp` expects 3 arguments, got 2"},
        {"foo(x)", "unknown function `foo`"},
        {"Sin(x)", "unknown function `Sin`"},
        {"sqrt1_2x()", "unknown function `sqrt1_2x`"},
        {"foo()", "unknown function `foo`"},
        {"1 + max(x, foo(y))", "unknown function `foo`"},
        {"1 + sin(x, foo(y))", "function `sin` expects 1 arguments, got 2"},
    };
    for (const auto& [text, message] : cases) {
        auto graph = compile_expression(text);
        ASSERT_FALSE(graph.has_value()) << text;
        EXPECT_EQ(graph.error().message(), message) << text;
    }
}

TEST(ExprCompile, EveryTableFunctionCompilesWithItsArity) {
    // Names with their node type prefix; the argument counts come from the table itself.
    const char* names[] = {"add", "sub",   "mul",   "div",     "min",     "max",   "rem",   "pow",   "log",
                           "atan2", "hypot", "clamp", "lerp",  "abs",     "sign",  "neg",   "exp",   "exp2",
                           "ln",  "log2",  "log10", "sqrt",  "cbrt",    "floor", "ceil",  "round", "fract",
                           "sin", "cos",   "tan",   "asin",  "acos",    "atan",  "sinh",  "cosh",  "tanh",
                           "asinh", "acosh", "atanh", "deg2rad", "rad2deg", "e", "pi", "tau", "nan", "inf",
                           "neg_inf", "ln_2", "ln_10", "log2_e", "log10_e", "sqrt2", "sqrt1_2"};
    for (const char* name : names) {
        const expr::FunctionInfo* f = expr::find_function(name);
        ASSERT_NE(f, nullptr) << name;
        std::string args;
        // Gives the function as many arguments as the table asks for: a count of 2 makes "x, x",
        // and a count of 0 leaves the brackets empty. As they are plain variables, they add
        // connections but no nodes, so index 2 below is the function's own node.
        for (unsigned i = 0; i < f->arity.count; ++i) args += i ? ", x" : "x";
        auto graph = compile_expression(fmt::format("{}({})", name, args));
        ASSERT_TRUE(graph.has_value()) << name << ": " << graph.error().message();
        const auto& node = std::get<NodeAdd>(graph->operations()[2]).node;
        EXPECT_EQ(node.inputs.size(), f->arity.count) << name;
        const std::string expected_type = std::string(name) == "lerp" ? "math/lerp"
                                          : f->arity.count == 0       ? fmt::format("math/float/consts/{}", name)
                                                                      : fmt::format("math/float/{}", name);
        EXPECT_EQ(node.type, expected_type);
    }
    EXPECT_EQ(expr::find_function("SIN"), nullptr);
    EXPECT_EQ(expr::find_function("deg2rad_"), nullptr);
}

TEST(ExprCompile, MissingVariableAndFailedGraphOperations) {
    auto tree = expr::parse_expression("a + zz");
    ASSERT_TRUE(tree.has_value());
    // Built by hand, because compile_expression would give zz an entry output of its own and the
    // missing variable could not arise.
    GraphV6 graph = GraphV6::create();
    Node exit;
    exit.id = "exit";
    exit.type = "macro/exit";
    exit.inputs.push_back(Socket{"in-0", "r", std::nullopt, "float", std::nullopt});
    ASSERT_TRUE(graph.add_node(NodeAdd{exit}).has_value());
    Node entry;
    entry.id = "entry";
    entry.type = "macro/entry";
    entry.outputs.push_back(Socket{"out-0", "a", std::nullopt, "float", std::nullopt});
    ASSERT_TRUE(graph.add_node(NodeAdd{entry}).has_value());

    std::uint64_t counter = 2;
    // The name list stands for the entry outputs by position, so a is read from out-0. The lack of
    // zz shows up only when the second operand is reached, after a has been connected.
    auto r = expr::compile_expr_node(graph, *tree, {"entry", {"a"}}, {"exit", "in-0"}, counter);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "variable `zz` not found in inputs");
    // What was added before the failure stays: the add node and the connection of a.
    EXPECT_EQ(graph.operations().size(), 4u);
    // The add node moved the counter from 2 to 3; the connection left it alone.
    EXPECT_EQ(counter, 3u);

    // A target that is not in the graph: the graph's own error report is the message.
    std::uint64_t again = 2;
    auto missing = expr::compile_expr_node(graph, *expr::parse_expression("1"), {"entry", {}}, {"nowhere", "in-0"}, again);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().message().starts_with("Error: ")) << missing.error().message();
}

// No parser is involved here, so the compiler has to enforce the nesting limit itself and return
// an error where unbounded recursion could exhaust the stack.
TEST(ExprCompile, DeepHandBuiltTreesFailInsteadOfOverflowing) {
    expr::Expr tree = expr::Expr::variable("x");
    // Wraps the tree in one more negation per pass. The lambda moves the old tree into a vector
    // before the result is assigned back, and the moving push_back avoids the copies that an
    // initializer list would make of the growing tree.
    for (int i = 0; i < 300; ++i) tree = expr::Expr::arith(expr::ArithOp::Neg, [&] {
        std::vector<expr::Expr> one;
        one.push_back(std::move(tree));
        return one;
    }());
    GraphV6 graph = GraphV6::create();
    std::uint64_t counter = 0;
    Node exit{"exit", "macro/exit", {}, {Socket{"in-0", "r", std::nullopt, "float", std::nullopt}}, {}};
    ASSERT_TRUE(graph.add_node(NodeAdd{exit}).has_value());
    auto r = expr::compile_expr_node(graph, tree, {"entry", {"x"}}, {"exit", "in-0"}, counter);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), expr::nesting_limit_message);
}

TEST(ExprGraph, EntryAndExitAroundTheExpression) {
    auto x = compiled("x");
    ASSERT_EQ(x.size(), 3u);
    EXPECT_EQ(x[0], "NodeAdd macro/entry U1 (0, 0) in[] out[out-0:x:float:Input variable: x]");
    EXPECT_EQ(x[1], "NodeAdd macro/exit U2 (150, 50) in[in-0:x:float:Result of math expression:\nx] out[]");

    // a is used twice but gets one output, and outputs follow first appearance. An expression
    // without variables, such as 2 + 3, still has an entry node. In -2^2 the power applies first,
    // so the label reads -(2^2).
    auto shared = compiled("a * b + a");
    EXPECT_EQ(shared[0],
              "NodeAdd macro/entry U1 (0, 0) in[] out[out-0:a:float:Input variable: a, out-1:b:float:Input variable: b]");
    EXPECT_EQ(compiled("2 + 3")[0], "NodeAdd macro/entry U1 (0, 0) in[] out[]");
    EXPECT_EQ(compiled("-2^2")[1],
              "NodeAdd macro/exit U2 (150, 50) in[in-0:-(2^2):float:Result of math expression:\n-(2^2)] out[]");

    auto bad = compile_expression("a +");
    ASSERT_FALSE(bad.has_value());
    // The text has three characters, so column 4 is the place just past its end.
    EXPECT_TRUE(bad.error().message().starts_with("expected prefix, number, or variable at line 1, column 4"));
}

TEST(ExprGraph, TextForm) {
    // Nested operators get brackets even where precedence makes them needless, while call
    // arguments do not. Literals keep their spelling (2.50), and -2 counts as a literal, so
    // negating it gives --2, whereas -b is an operation and is bracketed in a - (-b). f() can be
    // shown because unknown names fail only when compiled.
    const std::pair<const char*, const char*> cases[] = {
        {"a + b * 2", "a + (b * 2)"},     {"-(x + 1)", "-(x + 1)"},      {"2^3^2", "2^(3^2)"},
        {"max(a, b + 1)", "max(a, b + 1)"}, {"2.50", "2.50"},            {"a % b", "a % b"},
        {"(a - b) / c", "(a - b) / c"},   {"f()", "f()"},               {"-x", "-x"},
        {"-2", "-2"},                      {"-(-2)", "--2"},              {"a - -b", "a - (-b)"},
    };
    for (const auto& [text, shown] : cases) {
        auto tree = expr::parse_expression(text);
        ASSERT_TRUE(tree.has_value()) << text;
        EXPECT_EQ(expr_display(*tree), shown) << text;
    }
}

TEST(ExprGraph, FreshIdsOfTheRequiredForm) {
    auto first = compile_expression("a + sin(b)");
    auto second = compile_expression("a + sin(b)");
    ASSERT_TRUE(first.has_value() && second.has_value());
    std::set<std::string> seen;
    for (const auto* graph : {&*first, &*second}) {
        for (const Operation& op : graph->operations()) {
            const auto* add = std::get_if<NodeAdd>(&op);
            if (add == nullptr) continue;
            const std::string& id = add->node.id;
            ASSERT_EQ(id.size(), 36u) << id;
            // In UUID text the character at index 14 is the version, and the one at index 19
            // starts with the variant bits 10, which leaves 8, 9, a or b. The dashes split the 36
            // characters into groups of 8, 4, 4, 4 and 12.
            EXPECT_EQ(id.substr(14, 2), "8a") << id;
            EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
            for (std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[dash], '-') << id;
            for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
            seen.insert(id);
        }
    }
    EXPECT_EQ(seen.size(), 8u);  // four nodes per graph, none shared
}

}  // namespace
}  // namespace exec_graph_toolbox::versions
