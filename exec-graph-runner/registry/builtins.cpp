/*
 * Assembles the built-in catalogue of a registry: types, traits, casts and nodes. Each node group
 * pairs a list of names with the function that registers them, and the groups are handed over as
 * deferred work, so their functions needn't run at start-up. `new_with_builtins` drives the
 * sequence: core catalogue, JSON, embedded macros, then geometry. Functions taking a `Registry&`
 * expect the caller to hold the write lock, while those taking a handle lock for themselves and
 * must be called without it.
 */
#include "exec-graph-runner/registry/builtins.hpp"

#include <span>
#include <string>
#include <string_view>

#include "exec-graph-runner/nodes/containers/array_nodes.hpp"
#include "exec-graph-runner/nodes/convert/convert_nodes.hpp"
#include "exec-graph-runner/nodes/debug_log/debug_log_nodes.hpp"
#include "exec-graph-runner/nodes/enum_bitmask/enum_bitmask_nodes.hpp"
#include "exec-graph-runner/nodes/containers/option_nodes.hpp"
#include "exec-graph-runner/nodes/debug_log/telemetry_node.hpp"
#include "exec-graph-runner/nodes/events/event_nodes.hpp"
#include "exec-graph-runner/nodes/flow/embedded_macros.hpp"
#include "exec-graph-runner/nodes/flow/flow_nodes.hpp"
#include "exec-graph-runner/nodes/flow/parallel_node.hpp"
#include "exec-graph-runner/nodes/function/boundary_nodes.hpp"
#include "exec-graph-runner/nodes/json/json_nodes.hpp"
#include "exec-graph-runner/nodes/literal/literal_any.hpp"
#include "exec-graph-runner/nodes/variables/variable_nodes.hpp"
#include "exec-graph-runner/nodes/geometry/catalogue.hpp"
#include "exec-graph-runner/nodes/literal/literal_nodes.hpp"
#include "exec-graph-runner/nodes/logic/logic_nodes.hpp"
#include "exec-graph-runner/nodes/math/math_nodes.hpp"
#include "exec-graph-runner/nodes/random/random_nodes.hpp"
#include "exec-graph-runner/nodes/select/literal_string.hpp"
#include "exec-graph-runner/nodes/select/select_nodes.hpp"
#include "exec-graph-runner/nodes/strings/string_nodes.hpp"
#include "exec-graph-runner/nodes/trait_ops/trait_ops.hpp"
#include "exec-graph-runner/registry/casts.hpp"
#include "exec-graph-runner/registry/data_type_catalogue.hpp"

namespace exec_graph_runner::registry {

namespace {

// The node types of each registration function of the node list, in the order it registers
// them. The registry registers a group when one of its names is first looked up (or the
// node types are listed), and stops the program if the function registers another list.
constexpr std::string_view boundary_names[] = {"function/entry", "function/return", "macro/entry", "macro/exit"};
constexpr std::string_view event_names[] = {"event/on_start", "event/on_tick", "event/on_timer"};
constexpr std::string_view debug_log_names[] = {"debug/log", "debug/log/2"};
constexpr std::string_view telemetry_names[] = {"debug/telemetry"};
// The flow nodes have one group each, so looking up "flow/try" runs `register_try_node` alone and
// leaves loops, selectors and the others unregistered.
constexpr std::string_view branch_names[] = {"flow/branch"};
constexpr std::string_view sequence_names[] = {"flow/sequence"};
constexpr std::string_view selector_names[] = {"flow/selector"};
constexpr std::string_view parallel_names[] = {"flow/parallel"};
constexpr std::string_view lotto_names[] = {"flow/lotto"};
constexpr std::string_view while_loop_names[] = {"flow/while_loop"};
constexpr std::string_view throw_names[] = {"flow/throw"};
constexpr std::string_view try_names[] = {"flow/try"};
// Must stay in step with `register_variable_nodes`, which registers the four older names first and
// then the four "/2" ones in the same order.
constexpr std::string_view variable_names[] = {
    "variable/set", "variable/get", "variable/set/local", "variable/get/local", "variable/set/2", "variable/get/2",
    "variable/set/local/2", "variable/get/local/2"
};
constexpr std::string_view select_names[] = {"select/by_condition", "select/by_index"};
// Follows the order of registration, not the alphabet; sorting the list would make it differ from
// what `register_array_nodes` registers.
constexpr std::string_view array_names[] = {
    "array/make", "array/for_each", "array/add", "array/append", "array/contains", "array/find", "array/get",
    "array/equals", "array/insert", "array/is_empty", "array/is_not_empty", "array/is_valid_index", "array/length",
    "array/remove_index", "array/remove", "array/reverse", "array/set", "array/swap"
};
constexpr std::string_view option_names[] = {
    "option/make_some", "option/make_none", "option/is_some", "option/is_none", "option/unwrap_or",
    "option/unwrap_or_error"
};
constexpr std::string_view enum_bitmask_names[] = {
    "enum/to_int", "enum/from_int", "bitmask/to_int", "bitmask/from_int"
};
// Groups follow the registration function, not the name's prefix. Looking up "math/lerp" therefore
// registers the "convert/to_string" and "compare/" nodes of this group, and none of the other math
// groups.
constexpr std::string_view trait_operator_names[] = {
    "convert/to_string", "compare/equal", "compare/not_equal", "compare/greater", "compare/greater_equal",
    "compare/less", "compare/less_equal", "math/lerp", "math/slerp", "math/is_nan", "math/is_finite"
};
constexpr std::string_view literal_any_names[] = {"literal/any"};
constexpr std::string_view fixed_literal_names[] = {"literal/boolean", "literal/float", "literal/integer"};
// Kept apart from the other literals because a different function registers it, one from the
// `select` nodes.
constexpr std::string_view literal_string_names[] = {"literal/string"};
constexpr std::string_view integer_arithmetic_names[] = {
    "math/integer/add", "math/integer/sub", "math/integer/mul", "math/integer/div", "math/integer/rem",
    "math/integer/min", "math/integer/max", "math/integer/neg", "math/integer/abs", "math/integer/sign",
    "math/integer/and", "math/integer/or", "math/integer/xor", "math/integer/not", "math/integer/shl",
    "math/integer/shr", "math/integer/swap_bytes"
};
constexpr std::string_view float_arithmetic_names[] = {
    "math/float/add", "math/float/sub", "math/float/mul", "math/float/div", "math/float/min", "math/float/max",
    "math/float/rem", "math/float/neg", "math/float/abs", "math/float/sign"
};
// Integer and float reductions share a group, as one function registers both: looking up
// "math/integer/sum_of_array" brings in the three float nodes as well.
constexpr std::string_view array_reduction_names[] = {
    "math/integer/min_of_array", "math/integer/max_of_array", "math/integer/sum_of_array", "math/float/min_of_array",
    "math/float/max_of_array", "math/float/sum_of_array"
};
constexpr std::string_view float_constant_names[] = {
    "math/float/consts/pi", "math/float/consts/tau", "math/float/consts/e", "math/float/consts/ln_10",
    "math/float/consts/ln_2", "math/float/consts/log10_e", "math/float/consts/log2_e", "math/float/consts/sqrt1_2",
    "math/float/consts/sqrt2", "math/float/consts/nan", "math/float/consts/inf", "math/float/consts/neg_inf"
};
// Clamp and pow exist for floats too, but under "math/float/" in the next group. Full names have
// to be unique, the last parts don't.
constexpr std::string_view integer_clamp_pow_names[] = {"math/integer/clamp", "math/integer/pow"};
constexpr std::string_view float_function_names[] = {
    "math/float/clamp", "math/float/floor", "math/float/ceil", "math/float/round", "math/float/fract",
    "math/float/sqrt", "math/float/cbrt", "math/float/exp", "math/float/exp2", "math/float/ln", "math/float/log2",
    "math/float/log10", "math/float/sin", "math/float/cos", "math/float/tan", "math/float/asin", "math/float/acos",
    "math/float/atan", "math/float/sinh", "math/float/cosh", "math/float/tanh", "math/float/asinh", "math/float/acosh",
    "math/float/atanh", "math/float/deg2rad", "math/float/rad2deg", "math/float/pow", "math/float/log",
    "math/float/atan2", "math/float/hypot"
};
constexpr std::string_view string_names[] = {
    "string/byte_length", "string/char_count", "string/contains", "string/trim", "string/trim_start",
    "string/trim_end", "string/replace", "string/concat", "string/concat_array"
};
constexpr std::string_view logic_names[] = {
    "logic/boolean/and", "logic/boolean/or", "logic/boolean/nand", "logic/boolean/nor", "logic/boolean/xor",
    "logic/boolean/not"
};
// The two generic conversions have a group of their own. The fixed ones follow in the next list,
// and "convert/to_string" is among the trait operators.
constexpr std::string_view convert_any_names[] = {"convert/any", "convert/any/2"};
constexpr std::string_view fixed_conversion_names[] = {
    "convert/integer/boolean", "convert/boolean/float", "convert/integer/float", "convert/string/float",
    "convert/boolean/integer", "convert/float/integer", "convert/string/integer"
};
constexpr std::string_view random_names[] = {
    "random/boolean", "random/boolean/weighted", "random/float", "random/float/range", "random/integer"
};

// One unit of deferred registration: the names that trigger it and the function that carries it
// out. A lookup of any one name registers the whole group, so a larger group means more work on
// first use.
struct NodeGroup {
    // A view of one of the arrays above. They have static storage, so the view stays valid however
    // late the group is registered.
    std::span<const std::string_view> names;
    // Has to register exactly `names`, in that order. Being a plain function pointer, it carries
    // no state and gets all it needs from the registry.
    void (*fill)(Registry&);
};

// The node list, in registration order.
const NodeGroup node_groups[] = {
    // Graph boundaries and events.
    {boundary_names, &nodes::function::register_boundary_nodes},
    {event_names, &nodes::events::register_event_nodes},

    // Development.
    {debug_log_names, &nodes::debug_log::register_debug_log_nodes},
    {telemetry_names, &nodes::debug_log::register_telemetry_node},

    // Flow control.
    {branch_names, &nodes::flow::register_branch_node},
    {sequence_names, &nodes::flow::register_sequence_node},
    {selector_names, &nodes::flow::register_selector_node},
    {parallel_names, &nodes::flow::register_parallel_node},
    {lotto_names, &nodes::flow::register_lotto_node},
    {while_loop_names, &nodes::flow::register_while_loop_node},
    {throw_names, &nodes::flow::register_throw_node},
    {try_names, &nodes::flow::register_try_node},

    // Variables.
    {variable_names, &nodes::variables::register_variable_nodes},

    // Values: select, arrays, options, enums and bitmasks, trait operators, literals.
    {select_names, &nodes::select::register_select_nodes},
    {array_names, &nodes::containers::register_array_nodes},
    {option_names, &nodes::containers::register_option_nodes},
    {enum_bitmask_names, &nodes::enum_bitmask::register_enum_bitmask_nodes},
    {trait_operator_names, &nodes::trait_ops::register_trait_operator_nodes},
    {literal_any_names, &nodes::literal::register_literal_any_node},
    {fixed_literal_names, &nodes::literal::register_fixed_literal_nodes},
    {literal_string_names, &nodes::select::register_literal_string_node},

    // Math, strings and logic.
    {integer_arithmetic_names, &nodes::math::register_integer_arithmetic_nodes},
    {float_arithmetic_names, &nodes::math::register_float_arithmetic_nodes},
    {array_reduction_names, &nodes::math::register_array_reduction_nodes},
    {float_constant_names, &nodes::math::register_float_constant_nodes},
    {integer_clamp_pow_names, &nodes::math::register_integer_clamp_pow_nodes},
    {float_function_names, &nodes::math::register_float_function_nodes},
    {string_names, &nodes::strings::register_string_nodes},
    {logic_names, &nodes::logic::register_logic_nodes},

    // Conversions and random values.
    {convert_any_names, &nodes::convert::register_convert_any_nodes},
    {fixed_conversion_names, &nodes::convert::register_fixed_conversion_nodes},
    {random_names, &nodes::random::register_random_nodes},
};

}  // namespace

void register_builtin_nodes(Registry& r) {
    // Calls none of the `fill` functions directly; it passes them on with their names. The order
    // of `node_groups` sets the catalogue order, so moving a row moves its nodes in the listing
    // even though registration happens later.
    for (const NodeGroup& group : node_groups) r.defer_nodes(group.names, group.fill);
}

// Each step builds on earlier ones, so the order of the calls is part of the contract. It takes no
// lock and reports no error of its own.
void register_core_catalogue(Registry& r) {
    r.register_core_categories();
    r.register_default_category();
    // The data traits come before the scalar types, and the operator traits before the operator
    // records that refer to them.
    register_data_traits(r);
    register_builtin_scalar_types(r);
    register_operator_traits(r);
    install_builtin_operator_records(r);
    register_builtin_casts(r);
    // Comes after the operator traits because `var_name` is registered with ToString and Eq. It
    // comes before the nodes because the second-generation variable nodes look this type up for
    // their signature and stop if it is missing.
    register_var_name_type(r);
    register_builtin_nodes(r);
}

support::Result<void> register_json_nodes(const RegistryHandle& registry) {
    // Takes the write lock itself, so a caller that still holds it must release it first. The
    // guard lives to the end of the function and covers both the type and the nodes.
    auto guard = registry->write();
    if (!guard) return support::fail(std::string(poisoned_lock_text));
    Registry& r = **guard;
    // The type goes first so that it is in the registry by the time the nodes that work with it
    // are registered.
    register_json_type(r);
    nodes::json::register_json_nodes(r);  // json/encode, json/decode
    return {};
}

std::expected<void, GraphError> register_builtins(const RegistryHandle& registry) {
    {
        // The inner block ends this guard before the JSON step, which asks for the same lock.
        // Without the braces the thread would wait for a lock it already holds.
        auto guard = registry->write();
        if (!guard) return std::unexpected(GraphError(std::string(poisoned_lock_text)));
        register_core_catalogue(**guard);
    }
    // The JSON step reports a plain support error; only its message is carried over into the
    // `GraphError`. The core catalogue is already in place at this point and isn't rolled back.
    if (auto json = register_json_nodes(registry); !json) return std::unexpected(GraphError(json.error().message()));
    // A new guard, since the first one ended with its block and the JSON step released its own.
    // The macros go in last, when the core and JSON catalogues are there.
    auto guard = registry->write();
    if (!guard) return std::unexpected(GraphError(std::string(poisoned_lock_text)));
    nodes::flow::register_embedded_macros(**guard);
    return {};
}

// Callers get a handle only if every step succeeded, so they have no partly filled registry to
// deal with and no error to check.
RegistryHandle new_with_builtins() {
    RegistryHandle handle = make_registry_handle(registry_init());
    // Must run before the geometry step, which adds to the finished built-in catalogue. Both calls
    // take the handle and are made with no lock held here.
    if (auto builtins = register_builtins(handle); !builtins) support::fatal(builtins.error().message());
    if (auto geometry = nodes::geometry::register_geometry(handle); !geometry) support::fatal(geometry.error().message());
    return handle;
}

}  // namespace exec_graph_runner::registry
