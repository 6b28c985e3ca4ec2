#include "exec-graph-runner/nodes/logic/logic_nodes.hpp"

#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/nodes/fn_docs.hpp"

namespace exec_graph_runner::nodes::logic {

Result<bool> bool_and(std::span<const bool* const> values) {
    for (const bool* v : values)
        if (!*v) return false;
    return true;
}

Result<bool> bool_or(std::span<const bool* const> values) {
    for (const bool* v : values)
        if (*v) return true;
    return false;
}

Result<bool> bool_nand(std::span<const bool* const> values) { return !*bool_and(values); }
Result<bool> bool_nor(std::span<const bool* const> values) { return !*bool_or(values); }

Result<bool> bool_xor(std::span<const bool* const> values) {
    bool odd = false;
    for (const bool* v : values) odd ^= *v;
    return odd;
}

Result<bool> bool_not(const bool& a) { return !a; }
Result<bool> bool_identity(const bool& a) { return a; }

void register_logic_nodes(registry::Registry& r) {
    constexpr registry::CoreCategory cat = registry::CoreCategory::Math_Boolean;
    const auto collect = [&](const char* name, Result<bool> (*fn)(std::span<const bool* const>), const char* help,
                             const char* result) {
        document_fn(node::register_collect_fn(r, name, fn), "", help, {{"A"}, {"B"}, {"@C"}}, {{"Result", result}},
                    cat);
    };
    collect("logic/boolean/and", &bool_and,
            "Returns logical AND between values (result is true if all inputs are true).", "Result, A & B & C & ...");
    collect("logic/boolean/or", &bool_or, "Returns logical OR between values (result is true if any input is true).",
            "Result, A | B | C | ...");
    collect("logic/boolean/nand", &bool_nand,
            "Returns logical NAND between values (result is true if any input is false).",
            "Result, !(A & B & C & ...)");
    collect("logic/boolean/nor", &bool_nor,
            "Returns logical NOR between values (result is true if all inputs are false).",
            "Result, !(A | B | C | ...)");
    collect("logic/boolean/xor", &bool_xor,
            "Returns logical XOR between values (result is true if an odd number of inputs is true).",
            "Result, A ^ B ^ C ^ ...");
    document_fn(node::register_fn(r, "logic/boolean/not", &bool_not), "", "Returns logical NOT of the input.", {{"A"}},
                {{"Result", "Result, !A"}}, cat);
}

}  // namespace exec_graph_runner::nodes::logic
