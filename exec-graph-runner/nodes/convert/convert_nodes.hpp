#pragma once
// Conversion nodes: `convert/any` and `convert/any/2`, which apply the registry's cast for
// the pin types a graph gives them (chosen when the node is built), and the seven fixed
// conversions between booleans, integers, floats and strings.

#include <cstdint>
#include <string>

#include "exec-graph-runner/node/definition.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::registry {
class Registry;
}

namespace exec_graph_runner::nodes::convert {

using support::Result;

// ---- bodies of the fixed conversions ----

Result<bool> integer_to_boolean(const std::int64_t& value);  // value != 0
Result<double> boolean_to_float(const bool& value);
Result<double> integer_to_float(const std::int64_t& value);  // nearest, ties to even
// Optional sign, digits with an optional point, optional exponent; or "inf", "infinity",
// "nan" in any case with an optional sign. Correctly rounded; out-of-range magnitudes give
// an infinity or zero. "cannot parse float from empty string", "invalid float literal".
Result<double> string_to_float(const std::string& text);
Result<std::int64_t> boolean_to_integer(const bool& value);
// Truncation toward zero, saturating at the integer range; NaN gives 0.
Result<std::int64_t> float_to_integer(const double& value);
// Optional '+' or '-' and decimal digits, read left to right: "cannot parse integer from
// empty string", "invalid digit found in string", "number too large to fit in target
// type", "number too small to fit in target type".
Result<std::int64_t> string_to_integer(const std::string& text);

// ---- the cast nodes ----

// `convert/any`: one input and one output whose types the graph chooses (any container).
class ConvertAnyNode final : public node::DefinitionBase<ConvertAnyNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

// `convert/any/2`: input wildcard 0, output wildcard 1, no constraint.
class ConvertAny2Node final : public node::DefinitionBase<ConvertAny2Node> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

// The build of both: an executor holding the cast from the input's resolved type to the
// output's, or "conversion not implemented for those types".
[[nodiscard]] node::NodeExecutor build_cast_executor(const node::BuildContext& ctx);

// Registers `convert/any` (deprecated) and `convert/any/2` with their docs.
void register_convert_any_nodes(registry::Registry& registry);

// Registers convert/integer/boolean .. convert/string/integer with their docs, in
// catalogue order.
void register_fixed_conversion_nodes(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::convert
