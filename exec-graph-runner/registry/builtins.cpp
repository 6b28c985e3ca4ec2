#include "exec-graph-runner/registry/builtins.hpp"

#include <string>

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

void register_builtin_nodes(Registry& r) {
    // Graph boundaries and events.
    nodes::function::register_boundary_nodes(r);  // function/entry, function/return, macro/entry, macro/exit
    nodes::events::register_event_nodes(r);        // event/on_start, event/on_tick, event/on_timer

    // Development.
    nodes::debug_log::register_debug_log_nodes(r);  // debug/log, debug/log/2
    nodes::debug_log::register_telemetry_node(r);   // debug/telemetry

    // Flow control.
    nodes::flow::register_branch_node(r);      // flow/branch
    nodes::flow::register_sequence_node(r);    // flow/sequence
    nodes::flow::register_selector_node(r);    // flow/selector
    nodes::flow::register_parallel_node(r);    // flow/parallel
    nodes::flow::register_lotto_node(r);       // flow/lotto
    nodes::flow::register_while_loop_node(r);  // flow/while_loop
    nodes::flow::register_throw_node(r);       // flow/throw
    nodes::flow::register_try_node(r);         // flow/try

    // Variables.
    nodes::variables::register_variable_nodes(r);  // variable/set .. variable/get/local/2

    // Values: select, arrays, options, enums and bitmasks, trait operators, literals.
    nodes::select::register_select_nodes(r);          // select/by_condition, select/by_index
    nodes::containers::register_array_nodes(r);       // array/make .. array/swap
    nodes::containers::register_option_nodes(r);      // option/make_some .. option/unwrap_or_error
    nodes::enum_bitmask::register_enum_bitmask_nodes(r);    // enum/to_int .. bitmask/from_int
    nodes::trait_ops::register_trait_operator_nodes(r);     // convert/to_string .. math/is_finite
    nodes::literal::register_literal_any_node(r);     // literal/any
    nodes::literal::register_fixed_literal_nodes(r);  // literal/boolean, literal/float, literal/integer
    nodes::select::register_literal_string_node(r);   // literal/string

    // Math, strings and logic.
    nodes::math::register_integer_arithmetic_nodes(r);  // math/integer/add .. math/integer/swap_bytes
    nodes::math::register_float_arithmetic_nodes(r);    // math/float/add .. math/float/sign
    nodes::math::register_array_reduction_nodes(r);     // math/integer/min_of_array .. math/float/sum_of_array
    nodes::math::register_float_constant_nodes(r);      // math/float/consts/pi .. math/float/consts/neg_inf
    nodes::math::register_integer_clamp_pow_nodes(r);   // math/integer/clamp, math/integer/pow
    nodes::math::register_float_function_nodes(r);      // math/float/clamp .. math/float/hypot
    nodes::strings::register_string_nodes(r);           // string/byte_length .. string/concat_array
    nodes::logic::register_logic_nodes(r);              // logic/boolean/and .. logic/boolean/not

    // Conversions and random values.
    nodes::convert::register_convert_any_nodes(r);        // convert/any, convert/any/2
    nodes::convert::register_fixed_conversion_nodes(r);   // convert/integer/boolean .. convert/string/integer
    nodes::random::register_random_nodes(r);              // random/boolean .. random/integer
}

void register_core_catalogue(Registry& r) {
    r.register_core_categories();
    r.register_default_category();
    register_data_traits(r);
    register_builtin_scalar_types(r);
    register_operator_traits(r);
    install_builtin_operator_records(r);
    register_builtin_casts(r);
    register_var_name_type(r);
    register_builtin_nodes(r);
}

support::Result<void> register_json_nodes(const RegistryHandle& registry) {
    auto guard = registry->write();
    if (!guard) return support::fail(std::string(poisoned_lock_text));
    Registry& r = **guard;
    register_json_type(r);
    nodes::json::register_json_nodes(r);  // json/encode, json/decode
    return {};
}

std::expected<void, GraphError> register_builtins(const RegistryHandle& registry) {
    {
        auto guard = registry->write();
        if (!guard) return std::unexpected(GraphError(std::string(poisoned_lock_text)));
        register_core_catalogue(**guard);
    }
    if (auto json = register_json_nodes(registry); !json) return std::unexpected(GraphError(json.error().message()));
    // flow/assert, flow/assert/equal, flow/assert/not_equal, flow/for_loop,
    // flow/for_loop_break, flow/decorators/fail, flow/decorators/flip, flow/decorators/succeed.
    return nodes::flow::register_embedded_macros(registry);
}

RegistryHandle new_with_builtins() {
    RegistryHandle handle = make_registry_handle(registry_init());
    if (auto builtins = register_builtins(handle); !builtins) support::fatal(builtins.error().message());
    if (auto geometry = nodes::geometry::register_geometry(handle); !geometry) support::fatal(geometry.error().message());
    return handle;
}

}  // namespace exec_graph_runner::registry
