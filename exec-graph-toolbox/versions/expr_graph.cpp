/*
 * Turns expression text into a macro graph: parse, build the operator tree, collect the variables,
 * place the entry and exit nodes, then let `compile_expr_node` fill in what lies between. Both end
 * nodes must be in the graph first, because the compile step is given their ids as its source and
 * target. The display functions turn the tree back into text, which labels the exit socket.
 */
#include "exec-graph-toolbox/versions/expr_graph.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "exec-graph-toolbox/expr/compiler.hpp"
#include "exec-graph-toolbox/expr/parser.hpp"
#include "exec-graph-toolbox/versions/catalog.hpp"

namespace exec_graph_toolbox::versions {

namespace {

void display_into(const expr::Expr& e, std::string& out);

// Every operation used as an operand gets parentheses, negation included, so no precedence table
// is needed. A sum of a and the product of b and c prints as "a + (b * c)", and a double negation
// as "-(-x)".
void operand_into(const expr::Expr& e, std::string& out) {
    if (std::holds_alternative<expr::ArithOp>(e.node)) {
        out += '(';
        display_into(e, out);
        out += ')';
    } else {
        display_into(e, out);
    }
}

void display_into(const expr::Expr& e, std::string& out) {
    if (const auto* n = std::get_if<expr::Expr::Number>(&e.node)) {
        out += n->text;
    } else if (const auto* v = std::get_if<expr::Expr::Variable>(&e.node)) {
        out += v->name;
    } else if (const auto* c = std::get_if<expr::Expr::Call>(&e.node)) {
        out += c->name;
        out += '(';
        for (std::size_t i = 0; i < c->arguments.size(); ++i) {
            if (i > 0) out += ", ";
            // Commas already separate the arguments, so they skip `operand_into`: "max(a + b, c)"
            // gets no inner parentheses.
            display_into(c->arguments[i], out);
        }
        out += ')';
    } else {
        const auto& op = std::get<expr::ArithOp>(e.node);
        // Negation is a prefix with a single operand, so it is written here and returns before the
        // separator loop.
        if (op.kind == expr::ArithOp::Neg) {
            out += '-';
            operand_into(op.operands.front(), out);
            return;
        }
        std::string_view separator;
        switch (op.kind) {
        case expr::ArithOp::Add: separator = " + "; break;
        case expr::ArithOp::Sub: separator = " - "; break;
        case expr::ArithOp::Mul: separator = " * "; break;
        case expr::ArithOp::Div: separator = " / "; break;
        case expr::ArithOp::Rem: separator = " % "; break;
        case expr::ArithOp::Pow: separator = "^"; break;
        case expr::ArithOp::Neg: break;
        }
        for (std::size_t i = 0; i < op.operands.size(); ++i) {
            if (i > 0) out += separator;
            operand_into(op.operands[i], out);
        }
    }
}

Socket float_socket(std::string id, std::string label, std::string description) {
    Socket socket;
    socket.id = std::move(id);
    socket.label = std::move(label);
    socket.description = std::move(description);
    socket.value_type = "float";
    return socket;
}

}  // namespace

std::string expr_display(const expr::Expr& e) {
    std::string out;
    display_into(e, out);
    return out;
}

support::Result<graphv6::GraphV6> compile_expression(std::string_view text) {
    auto nodes = expr::ExprParser::parse(expr::Rule::program, text);
    if (!nodes) return support::fail(nodes.error().report(text));
    // The emptiness test must come first, as `front()` on an empty list is undefined.
    if (nodes->empty() || nodes->front().rule != expr::Rule::statement) {
        return support::fail("internal error: expected statement");
    }
    auto tree = expr::pratt_parse_expr(nodes->front().children, expr::expr_operator_table());
    if (!tree) return support::fail(std::move(tree.error()));

    // Keeps each variable once, at its first place. For "b + a * b" the names are b, a, and the
    // position becomes the socket id: b is "out-0" and a is "out-1".
    std::vector<std::string> names;
    for (std::string& name : tree->variables()) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }

    // Checked before any node is built, since every socket made here has the type "float".
    const auto types = builtin_data_types_v0_4();
    if (!types.contains("float")) return support::fail("type `float` not found");

    graphv6::GraphV6 graph = graphv6::GraphV6::create();
    std::uint64_t counter = 0;
    // Each call moves one place down a diagonal: the entry lands at (0, 0) and the exit at (150,
    // 50). The counter then stands at 2 when it is passed to `compile_expr_node`.
    auto next_position = [&counter] {
        const auto place = static_cast<double>(counter++);
        return Position{150.0 * place, 50.0 * place};
    };

    Node entry;
    entry.id = expr::random_node_id();
    entry.type = "macro/entry";
    entry.position = next_position();
    // An expression without variables, such as "1 + 2", still gets an entry node, just with no
    // outputs.
    for (std::size_t i = 0; i < names.size(); ++i) {
        entry.outputs.push_back(float_socket(fmt::format("out-{}", i), names[i], "Input variable: " + names[i]));
    }
    // Copied now because the node is moved into the graph on the next line, while its id is needed
    // again for the compile step.
    const std::string entry_id = entry.id;
    if (auto r = graph.add_node(NodeAdd{std::move(entry)}); !r) return support::fail(r.error().report());

    const std::string shown = expr_display(*tree);
    Node exit;
    exit.id = expr::random_node_id();
    exit.type = "macro/exit";
    exit.position = next_position();
    exit.inputs.push_back(float_socket("in-0", shown, "Result of math expression:\n" + shown));
    const std::string exit_id = exit.id;
    if (auto r = graph.add_node(NodeAdd{std::move(exit)}); !r) return support::fail(r.error().report());

    // The names can be moved only here, after the entry sockets were built from them. Their order
    // must stay as it was, so that position i still matches "out-i".
    const expr::EntryInputs inputs{entry_id, std::move(names)};
    // The target's "in-0" has to equal the id given to the exit socket above.
    if (auto r = expr::compile_expr_node(graph, *tree, inputs, expr::CompileTarget{exit_id, "in-0"}, counter); !r) {
        return support::fail(std::move(r.error()));
    }
    return graph;
}

}  // namespace exec_graph_toolbox::versions
