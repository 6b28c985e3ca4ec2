#include "exec-graph-runner/registry/builtins.hpp"

#include <string>

#include "exec-graph-runner/nodes/containers/array_nodes.hpp"
#include "exec-graph-runner/nodes/convert/convert_nodes.hpp"
#include "exec-graph-runner/nodes/debug_log/debug_log_nodes.hpp"
#include "exec-graph-runner/nodes/enum_bitmask/enum_bitmask_nodes.hpp"
#include "exec-graph-runner/nodes/flow/parallel_node.hpp"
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
    // function/entry: registered by the function and macro boundary library
    // function/return: registered by the function and macro boundary library
    // macro/entry: registered by the function and macro boundary library
    // macro/exit: registered by the function and macro boundary library
    // event/on_start: registered by the event library
    // event/on_tick: registered by the event library
    // event/on_timer: registered by the event library

    // Development.
    nodes::debug_log::register_debug_log_nodes(r);  // debug/log, debug/log/2
    // debug/telemetry: registered by the debug and telemetry library

    // Flow control.
    // flow/branch: registered by the flow control library
    // flow/sequence: registered by the flow control library
    // flow/selector: registered by the flow control library
    nodes::flow::register_parallel_node(r);  // flow/parallel
    // flow/lotto: registered by the flow control library
    // flow/while_loop: registered by the flow control library
    // flow/throw: registered by the flow control library
    // flow/try: registered by the flow control library

    // Variables.
    // variable/set: registered by the variable library
    // variable/get: registered by the variable library
    // variable/set/local: registered by the variable library
    // variable/get/local: registered by the variable library
    // variable/set/2: registered by the variable library
    // variable/get/2: registered by the variable library
    // variable/set/local/2: registered by the variable library
    // variable/get/local/2: registered by the variable library

    // Values: select, arrays, options, enums and bitmasks, trait operators, literals.
    nodes::select::register_select_nodes(r);          // select/by_condition, select/by_index
    nodes::containers::register_array_nodes(r);       // array/make .. array/swap
    // option/make_some: registered by the option library
    // option/make_none: registered by the option library
    // option/is_some: registered by the option library
    // option/is_none: registered by the option library
    // option/unwrap_or: registered by the option library
    // option/unwrap_or_error: registered by the option library
    nodes::enum_bitmask::register_enum_bitmask_nodes(r);    // enum/to_int .. bitmask/from_int
    nodes::trait_ops::register_trait_operator_nodes(r);     // convert/to_string .. math/is_finite
    // literal/any: registered by the literal library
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
    // json/encode: registered by the JSON node library
    // json/decode: registered by the JSON node library
    return {};
}

std::expected<void, GraphError> register_builtins(const RegistryHandle& registry) {
    {
        auto guard = registry->write();
        if (!guard) return std::unexpected(GraphError(std::string(poisoned_lock_text)));
        register_core_catalogue(**guard);
    }
    if (auto json = register_json_nodes(registry); !json) return std::unexpected(GraphError(json.error().message()));
    // The embedded macro graphs: registered by the embedded macro library, in order
    // flow/assert, flow/assert/equal, flow/assert/not_equal, flow/for_loop,
    // flow/for_loop_break, flow/decorators/fail, flow/decorators/flip, flow/decorators/succeed.
    return {};
}

RegistryHandle new_with_builtins() {
    RegistryHandle handle = make_registry_handle(registry_init());
    if (auto builtins = register_builtins(handle); !builtins) support::fatal(builtins.error().message());
    if (auto geometry = nodes::geometry::register_geometry(handle); !geometry) support::fatal(geometry.error().message());
    return handle;
}

}  // namespace exec_graph_runner::registry
