/*
 * Registers the operator nodes whose work is done by methods of reflected traits, so no operator
 * logic lives here. Each registration binds a node name to a trait method and passes the resulting
 * docs to one of three helpers, chosen by the shape of the inputs. The helpers fill in the label,
 * help text, pin names and the shared category.
 */
#include "exec-graph-runner/nodes/trait_ops/trait_ops.hpp"

#include <boost/json/value.hpp>

#include "exec-graph-runner/node/trait_node.hpp"
#include "exec-graph-runner/registry/docs.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-runner/registry/traits.hpp"
#include "exec-graph-toolbox/specs.hpp"

namespace exec_graph_runner::nodes::trait_ops {

namespace {

using registry::CoreCategory;
using registry::NodeDocs;

// For trait methods with a single operand; the docs are changed in place through the reference.
void unary(NodeDocs& docs, const char* label, const char* help) {
    docs.set_label(label)
        .set_help_text(help)
        .add_data_input_doc("Value", "")
        .add_data_output_doc("Result", "")
        .set_core_category(CoreCategory::Utilities_Operators);
}

// A comes before B, which matters for the orderings: "compare/greater" is documented as A > B, so
// swapped names would reverse its meaning for the user.
void binary(NodeDocs& docs, const char* label, const char* help) {
    docs.set_label(label)
        .set_help_text(help)
        .add_data_input_doc("A", "")
        .add_data_input_doc("B", "")
        .add_data_output_doc("Result", "")
        .set_core_category(CoreCategory::Utilities_Operators);
}

// Like the two-operand form, with a third input, Alpha, that carries the JSON value 0.5, halfway
// between A and B.
void interpolation(NodeDocs& docs, const char* label, const char* help) {
    docs.set_label(label)
        .set_help_text(help)
        .add_data_input_doc("A", "")
        .add_data_input_doc("B", "")
        .add_data_input_doc("Alpha", "", exec_graph_toolbox::specs::JsonBox(boost::json::value(0.5)))
        .add_data_output_doc("Result", "")
        .set_core_category(CoreCategory::Utilities_Operators);
}

}  // namespace

void register_trait_operator_nodes(registry::Registry& r) {
    using namespace registry;
    using node::register_fn;

    unary(register_fn(r, "convert/to_string", &ReflectToString::to_string), "ToString",
          "Converts any value to a string.");
    // The two equality nodes bind to `ReflectEq`, the four orderings after them to `ReflectOrd`,
    // each with a trait method of its own.
    binary(register_fn(r, "compare/equal", &ReflectEq::eq), "==",
           "Returns true if the two values are equal (A == B).");
    binary(register_fn(r, "compare/not_equal", &ReflectEq::ne), "!=",
           "Returns true if the two values are not equal (A != B).");
    binary(register_fn(r, "compare/greater", &ReflectOrd::gt), ">", "Returns true if A is greater than B (A > B).");
    binary(register_fn(r, "compare/greater_equal", &ReflectOrd::ge), ">=",
           "Returns true if A is greater than or equal to B (A >= B).");
    binary(register_fn(r, "compare/less", &ReflectOrd::lt), "<", "Returns true if A is less than B (A < B).");
    binary(register_fn(r, "compare/less_equal", &ReflectOrd::le), "<=",
           "Returns true if A is less than or equal to B (A <= B).");
    interpolation(register_fn(r, "math/lerp", &ReflectLerp::lerp), "Lerp",
                  "Linearly interpolates between A and B based on Alpha (result is A when Alpha=0, and B when "
                  "Alpha=1).");
    interpolation(register_fn(r, "math/slerp", &ReflectSlerp::slerp), "Slerp",
                  "Spherically interpolates between A and B based on Alpha (result is A when Alpha=0, and B when "
                  "Alpha=1).");
    unary(register_fn(r, "math/is_nan", &ReflectCheckNaN::is_nan), "Is NaN",
          "Returns true if the value is NaN (for scalars), or any of its components are NaN (for vectors).");
    // Not the opposite of "math/is_nan": an infinite value is neither NaN nor finite, so both
    // checks are false for it. For vectors one asks about any component, the other about all.
    unary(register_fn(r, "math/is_finite", &ReflectCheckNaN::is_finite), "Is Finite",
          "Returns true if the value is finite (for scalars), or all of its components are finite (for vectors).");
}

}  // namespace exec_graph_runner::nodes::trait_ops
