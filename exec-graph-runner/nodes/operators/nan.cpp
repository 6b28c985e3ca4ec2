// Float check records of f32 and f64.

#include <cmath>

#include "exec-graph-runner/nodes/operators/check.hpp"
#include "exec-graph-runner/nodes/operators/records.hpp"

namespace exec_graph_runner::nodes::operators {

namespace {

// In the return, the first dereference unwraps the Result and the second follows the operand
// pointer.
template <class T>
support::Result<bool> is_nan(core::Ref a) {
    auto v = detail::operand<T>(a);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::isnan(**v);
}

// Not the negation of is_nan: an infinity gives false in both.
template <class T>
support::Result<bool> is_finite(core::Ref a) {
    auto v = detail::operand<T>(a);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::isfinite(**v);
}

}  // namespace

// Positional: the NaN check comes first, then the finiteness check.
template <class T>
registry::ReflectCheckNaN nan_record() {
    return {&is_nan<T>, &is_finite<T>};
}

template registry::ReflectCheckNaN nan_record<float>();
template registry::ReflectCheckNaN nan_record<double>();

}  // namespace exec_graph_runner::nodes::operators
