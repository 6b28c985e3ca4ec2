#pragma once
// Registration of the integer and float math function nodes, in the blocks in which the
// core catalogue lists them. Each node gets its label, help text, pin docs and category.

namespace exec_graph_runner::registry {
class Registry;
}

namespace exec_graph_runner::nodes::math {

// math/integer/add .. math/integer/swap_bytes (17 nodes).
void register_integer_arithmetic_nodes(registry::Registry& registry);
// math/float/add .. math/float/sign (10 nodes).
void register_float_arithmetic_nodes(registry::Registry& registry);
// min, max and sum of integer arrays, then of float arrays.
void register_array_reduction_nodes(registry::Registry& registry);
// math/float/consts/pi .. math/float/consts/neg_inf (12 nodes).
void register_float_constant_nodes(registry::Registry& registry);
// math/integer/clamp, math/integer/pow.
void register_integer_clamp_pow_nodes(registry::Registry& registry);
// math/float/clamp .. math/float/hypot (30 nodes).
void register_float_function_nodes(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::math
