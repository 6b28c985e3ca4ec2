/*
 * Implements boolean logic over input lists of any length and registers it as nodes. The list
 * functions receive pointers to the inputs and only read them; NAND and NOR are built by negating
 * AND and OR. Registration adds the five list functions through register_collect_fn and the
 * one-input NOT through register_fn, then documents each one.
 */
#include "exec-graph-runner/nodes/logic/logic_nodes.hpp"

#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/nodes/fn_docs.hpp"

namespace exec_graph_runner::nodes::logic {

// Stops at the first false input. An empty list gives true, the neutral value of AND.
Result<bool> bool_and(std::span<const bool* const> values) {
    for (const bool* v : values)
        if (!*v) return false;
    return true;
}

// Stops at the first true input. An empty list gives false, the neutral value of OR.
Result<bool> bool_or(std::span<const bool* const> values) {
    for (const bool* v : values)
        if (*v) return true;
    return false;
}

// The result is dereferenced without a check, which holds as long as bool_and and bool_or return a
// value on every path. An empty list gives false here and true for bool_nor.
Result<bool> bool_nand(std::span<const bool* const> values) { return !*bool_and(values); }
Result<bool> bool_nor(std::span<const bool* const> values) { return !*bool_or(values); }

// Tracks parity, so it has to visit every input: true, true, true gives true, and true, true gives
// false. An empty list gives false.
Result<bool> bool_xor(std::span<const bool* const> values) {
    bool odd = false;
    for (const bool* v : values) odd ^= *v;
    return odd;
}

Result<bool> bool_not(const bool& a) { return !a; }
// Not registered below; it is the function behind literal/boolean.
Result<bool> bool_identity(const bool& a) { return a; }

void register_logic_nodes(registry::Registry& r) {
    constexpr registry::CoreCategory cat = registry::CoreCategory::Math_Boolean;
    // The input docs name A, B and one further entry, @C, although the function itself takes a
    // list with no fixed length.
    document_fn(node::register_collect_fn<&bool_and>(r, "logic/boolean/and"), "",
                "Returns logical AND between values (result is true if all inputs are true).", {{"A"}, {"B"}, {"@C"}},
                {{"Result", "Result, A & B & C & ..."}}, cat);
    document_fn(node::register_collect_fn<&bool_or>(r, "logic/boolean/or"), "",
                "Returns logical OR between values (result is true if any input is true).", {{"A"}, {"B"}, {"@C"}},
                {{"Result", "Result, A | B | C | ..."}}, cat);
    document_fn(node::register_collect_fn<&bool_nand>(r, "logic/boolean/nand"), "",
                "Returns logical NAND between values (result is true if any input is false).", {{"A"}, {"B"}, {"@C"}},
                {{"Result", "Result, !(A & B & C & ...)"}}, cat);
    document_fn(node::register_collect_fn<&bool_nor>(r, "logic/boolean/nor"), "",
                "Returns logical NOR between values (result is true if all inputs are false).", {{"A"}, {"B"}, {"@C"}},
                {{"Result", "Result, !(A | B | C | ...)"}}, cat);
    document_fn(node::register_collect_fn<&bool_xor>(r, "logic/boolean/xor"), "",
                "Returns logical XOR between values (result is true if an odd number of inputs is true).",
                {{"A"}, {"B"}, {"@C"}}, {{"Result", "Result, A ^ B ^ C ^ ..."}}, cat);
    // NOT has exactly one parameter, so it is registered as a plain function and not as a
    // collecting one.
    document_fn(node::register_fn<&bool_not>(r, "logic/boolean/not"), "", "Returns logical NOT of the input.", {{"A"}},
                {{"Result", "Result, !A"}}, cat);
}

}  // namespace exec_graph_runner::nodes::logic
