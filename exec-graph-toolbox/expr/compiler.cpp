/*
 * Walks an expression tree from the root and writes it into a graph as nodes, constants and edges.
 * `Compiler::compile` picks the form by the kind of expression: a literal becomes a constant on
 * the target input, a variable becomes an edge, and an operation or call goes to `make_node`. That
 * method adds its node, calls back into `compile` with each of the new inputs as the target, and
 * then joins its own output to the target it was given. The graph and the node counter are shared
 * by reference through the whole walk, and the first error ends it.
 */
#include "exec-graph-toolbox/expr/compiler.hpp"

#include <array>
#include <random>
#include <utility>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "support/json/parse.hpp"

namespace exec_graph_toolbox::expr {

namespace {

struct FunctionRow {
    std::string_view name;
    FunctionInfo info;
};

std::vector<FunctionRow> make_function_table() {
    std::vector<FunctionRow> rows;
    // The name doubles as the tail of the node type, so "sin" under "math/float/" gives
    // "math/float/sin". `lerp` has a type outside that prefix and is therefore added by hand.
    auto add = [&](std::initializer_list<std::string_view> names, std::string_view prefix, Arity arity) {
        for (std::string_view name : names) rows.push_back({name, {fmt::format("{}{}", prefix, name), arity}});
    };
    // The flag `true` makes the count a minimum, so `max(a, b, c)` becomes one node with three
    // inputs.
    add({"add", "sub", "mul", "div", "min", "max"}, "math/float/", {2, true});
    add({"rem", "pow", "log", "atan2", "hypot"}, "math/float/", {2, false});
    add({"clamp"}, "math/float/", {3, false});
    rows.push_back({"lerp", {"math/lerp", {3, false}}});
    add({"abs",   "sign", "neg",  "exp",   "exp2",  "ln",    "log2",  "log10",   "sqrt",   "cbrt",
         "floor", "ceil", "round", "fract", "sin",  "cos",   "tan",   "asin",    "acos",   "atan",
         "sinh",  "cosh", "tanh", "asinh", "acosh", "atanh", "deg2rad", "rad2deg"},
        "math/float/", {1, false});
    // Constants are calls without arguments: `pi()` finds this row, while a bare `pi` is a
    // variable and must be among the entry names.
    add({"e", "pi", "tau", "nan", "inf", "neg_inf", "ln_2", "ln_10", "log2_e", "log10_e", "sqrt2", "sqrt1_2"},
        "math/float/consts/", {0, false});
    return rows;
}

std::string_view arith_node_type(ArithOp::Kind kind) noexcept {
    switch (kind) {
    case ArithOp::Add: return "math/float/add";
    case ArithOp::Sub: return "math/float/sub";
    case ArithOp::Mul: return "math/float/mul";
    case ArithOp::Div: return "math/float/div";
    case ArithOp::Rem: return "math/float/rem";
    case ArithOp::Pow: return "math/float/pow";
    case ArithOp::Neg: return "math/float/neg";
    }
    return "math/float/add";
}

versions::Socket float_socket(std::string id, std::string label) {
    versions::Socket socket;
    socket.id = std::move(id);
    socket.label = std::move(label);
    socket.value_type = "float";
    return socket;
}

support::Unexpected graph_failure(const graphv6::GraphError& error) { return support::fail(error.report()); }

class Compiler {
public:
    Compiler(GraphV6& graph, const EntryInputs& entry, std::uint64_t& counter)
        : graph_(graph), entry_(entry), counter_(counter) {}

    support::Result<void> compile(const Expr& expr, const CompileTarget& target, std::size_t depth) {
        // The root has depth 1, and the check comes before this level touches the graph. Trees
        // from the parser are already held to the same limit; this also covers trees built in
        // another way.
        if (depth > max_nesting) return support::fail(nesting_limit_message);
        if (const auto* number = std::get_if<Expr::Number>(&expr.node)) {
            // The grammar's numbers, with the minus sign that the parser may fold into them, are
            // also valid JSON numbers, so the JSON parser can read the text as it is.
            auto value = support::json::parse(number->text);
            if (!value) return support::fail(std::move(value.error()));
            versions::NodeSetInput op{target.node, target.socket, specs::JsonBox(std::move(*value))};
            if (auto r = graph_.set_input(std::move(op)); !r) return graph_failure(r.error());
            return {};
        }
        if (const auto* variable = std::get_if<Expr::Variable>(&expr.node)) {
            // The position in `names` is the output number, so a name at index 2 is read from
            // "out-2". With duplicate names the first one wins.
            for (std::size_t i = 0; i < entry_.names.size(); ++i) {
                if (entry_.names[i] != variable->name) continue;
                return connect(entry_.node, fmt::format("out-{}", i), target);
            }
            return support::fail(fmt::format("variable `{}` not found in inputs", variable->name));
        }
        if (const auto* op = std::get_if<ArithOp>(&expr.node)) {
            return make_node(arith_node_type(op->kind), op->operands, target, depth);
        }
        // `std::get` throws if the node holds anything but a call, so a new kind of expression
        // needs its own branch above.
        const auto& call = std::get<Expr::Call>(expr.node);
        const FunctionInfo* function = find_function(call.name);
        if (function == nullptr) return support::fail(fmt::format("unknown function `{}`", call.name));
        const std::size_t n = call.arguments.size();
        const bool fits = function->arity.at_least ? n >= function->arity.count : n == function->arity.count;
        // A call with the wrong number of arguments is refused before its own node is made, though
        // nodes of enclosing operations are already in the graph.
        if (!fits) {
            return support::fail(
                fmt::format("function `{}` expects {} arguments, got {}", call.name, function->arity.text(), n));
        }
        return make_node(function->node_type, call.arguments, target, depth);
    }

private:
    support::Result<void> make_node(std::string_view type, const std::vector<Expr>& operands,
                                    const CompileTarget& target, std::size_t depth) {
        versions::Node node;
        node.id = random_node_id();
        node.type = std::string(type);
        node.inputs.reserve(operands.size());
        // The node gets one input per operand, so a flattened `1+2+3` gets in-0, in-1 and in-2.
        for (std::size_t i = 0; i < operands.size(); ++i) {
            node.inputs.push_back(float_socket(fmt::format("in-{}", i), fmt::format("in{}", i)));
        }
        node.outputs.push_back(float_socket("out-0", "out"));
        const auto place = static_cast<double>(counter_++);
        node.position = {150.0 * place, 50.0 * place};
        // The id is copied here because `node` is moved away on the next line, while the operands
        // and the final edge still refer to it.
        const std::string id = node.id;
        if (auto r = graph_.add_node(versions::NodeAdd{std::move(node)}); !r) return graph_failure(r.error());
        for (std::size_t i = 0; i < operands.size(); ++i) {
            // The node must already be in the graph, because the operand sets or connects one of
            // its inputs.
            auto r = compile(operands[i], CompileTarget{id, fmt::format("in-{}", i)}, depth + 1);
            if (!r) return r;
        }
        return connect(id, "out-0", target);
    }

    support::Result<void> connect(const std::string& source, std::string source_handle, const CompileTarget& target) {
        versions::Edge edge{source, std::move(source_handle), target.node, target.socket};
        if (auto r = graph_.connect(std::move(edge)); !r) return graph_failure(r.error());
        return {};
    }

    GraphV6& graph_;
    const EntryInputs& entry_;
    std::uint64_t& counter_;
};

}  // namespace

std::string Arity::text() const { return at_least ? fmt::format("{} or more", count) : fmt::format("{}", count); }

const FunctionInfo* find_function(std::string_view name) noexcept {
    // Built once, on the first call, and not changed afterwards, so the returned row pointers stay
    // valid.
    static const std::vector<FunctionRow> table = make_function_table();
    for (const FunctionRow& row : table) {
        if (row.name == name) return &row.info;
    }
    return nullptr;
}

std::string random_node_id() {
    // Each thread seeds and keeps its own generator, so calls from several threads need no lock.
    thread_local std::mt19937_64 generator{[] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }()};
    std::array<unsigned char, 16> bytes{};
    // Two 64-bit words fill the 16 bytes, lowest byte first.
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        const std::uint64_t word = generator();
        for (std::size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
    }
    bytes[6] = 0x8a;
    // Keeps the low six bits and forces the top two to 1 and 0: 0xff becomes 0xbf, so the fourth
    // group starts with 8, 9, a or b.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Four dashes and 32 digits make up the 36 characters reserved above.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

support::Result<void> compile_expr_node(GraphV6& graph, const Expr& expr, const EntryInputs& entry,
                                        const CompileTarget& target, std::uint64_t& counter) {
    return Compiler(graph, entry, counter).compile(expr, target, 1);
}

}  // namespace exec_graph_toolbox::expr
