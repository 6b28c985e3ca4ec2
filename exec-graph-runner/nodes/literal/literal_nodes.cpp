/*
 * Registers three typed literal nodes as function nodes over identity functions that the logic and
 * math catalogues define. Each call chains two steps: register_fn adds the node and returns its
 * docs entry, which document_fn then fills in.
 */
#include "exec-graph-runner/nodes/literal/literal_nodes.hpp"

#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/nodes/fn_docs.hpp"
#include "exec-graph-runner/nodes/logic/logic_nodes.hpp"
#include "exec-graph-runner/nodes/math/float_fns.hpp"
#include "exec-graph-runner/nodes/math/integer_fns.hpp"

namespace exec_graph_runner::nodes::literal {

// The order of the three calls is the catalogue order, so keep it when editing.
void register_fixed_literal_nodes(registry::Registry& r) {
    using registry::CoreCategory;
    // One notice shared by all three nodes, passed as the last argument of document_fn.
    constexpr std::string_view deprecated = "Use `literal/any` instead.";
    // The function is a template argument, so it is fixed at compile time and the node needs no
    // stored pointer.
    document_fn(node::register_fn<&logic::bool_identity>(r, "literal/boolean"), "Make Boolean",
                "Creates a literal boolean.", {{"Value"}}, {{"Result"}}, CoreCategory::Math_Boolean, deprecated);
    document_fn(node::register_fn<&math::float_identity>(r, "literal/float"), "Make Float", "Creates a literal float.",
                {{"Value"}}, {{"Result"}}, CoreCategory::Math_Float, deprecated);
    document_fn(node::register_fn<&math::int_identity>(r, "literal/integer"), "Make Int",
                "Creates a literal integer.", {{"Value"}}, {{"Result"}}, CoreCategory::Math_Integer, deprecated);
}

}  // namespace exec_graph_runner::nodes::literal
