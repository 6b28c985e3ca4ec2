// libFuzzer entry: bytes as a math expression through the grammar, the precedence parse and
// the compiler into a macro graph. Built only by scripts/fuzz-expr, which defines
// VANTOREL_FUZZ_TARGET.

#ifdef VANTOREL_FUZZ_TARGET

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "exec-graph-toolbox/expr/parser.hpp"
#include "exec-graph-toolbox/versions/expr_graph.hpp"

namespace {

// Operations and calls in the tree: each becomes one node.
std::size_t node_count(const exec_graph_toolbox::expr::Expr& e) {
    using namespace exec_graph_toolbox::expr;
    const std::vector<Expr>* children = nullptr;
    if (const auto* op = std::get_if<ArithOp>(&e.node)) children = &op->operands;
    if (const auto* call = std::get_if<Expr::Call>(&e.node)) children = &call->arguments;
    if (children == nullptr) return 0;
    std::size_t n = 1;
    for (const Expr& child : *children) n += node_count(child);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace exec_graph_toolbox;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto tree = expr::parse_expression(text);
    auto graph = versions::compile_expression(text);
    if (!tree) {
        // the same text fails the same way through the whole compile
        if (graph) std::abort();
        return 0;
    }
    if (!graph) {
        // only unknown functions, wrong argument counts and literals beyond the float range
        // fail after a good parse
        const std::string& m = graph.error().message();
        if (!m.starts_with("unknown function `") && !m.starts_with("function `") &&
            !m.starts_with("number out of range")) {
            std::abort();
        }
        return 0;
    }
    std::size_t added = 0;
    for (const auto& op : graph->operations()) added += std::holds_alternative<versions::NodeAdd>(op) ? 1 : 0;
    if (added != 2 + node_count(*tree)) std::abort();
    // the text form of the tree parses again
    if (!expr::parse_expression(versions::expr_display(*tree)) && versions::expr_display(*tree).find("--") ==
                                                                       std::string::npos) {
        std::abort();
    }
    return 0;
}

#endif
