#pragma once
// Element equality as the equality records and the array tables use it: IEEE equality for
// floats and every geometry component, strings by their bytes, JSON values deeply.

#include <type_traits>

#include "exec-graph-runner/core/text.hpp"
#include "exec-graph-runner/nodes/json/json_value.hpp"
#include "exec-graph-runner/nodes/operators/check.hpp"
#include "exec-graph-runner/nodes/operators/records.hpp"
#include "exec-graph-runner/nodes/variables2/var_name.hpp"

namespace exec_graph_runner::nodes::operators {

template <class T>
[[nodiscard]] bool element_equal(const T& a, const T& b) {
    if constexpr (detail::is_geom_v<T>) {
        const auto x = detail::components(a);
        const auto y = detail::components(b);
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!(x[i] == y[i])) return false;
        return true;
    } else if constexpr (std::is_same_v<T, core::Text> || std::is_same_v<T, variables2::VarName>) {
        return a.value == b.value;
    } else if constexpr (std::is_same_v<T, json::JsonValue>) {
        return json_value_eq(a.get(), b.get());
    } else {
        return a == b;
    }
}

}  // namespace exec_graph_runner::nodes::operators
