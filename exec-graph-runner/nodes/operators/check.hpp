#pragma once
// The operand check that every operator function starts with, and component views of the
// geometry types. Private to the operator records.

#include <array>
#include <string>
#include <utility>

#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/geom/types.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::nodes::operators::detail {

template <class T>
[[nodiscard]] support::Result<const T*> operand(core::Ref v) {
    const T* p = v.template downcast<T>();
    if (p == nullptr) return support::fail(std::string(core::invalid_type_text));
    return p;
}

// A is checked before B; B is not looked at when A fails.
template <class T>
[[nodiscard]] support::Result<std::pair<const T*, const T*>> operands(core::Ref a, core::Ref b) {
    auto pa = operand<T>(a);
    if (!pa) return std::unexpected(std::move(pa.error()));
    auto pb = operand<T>(b);
    if (!pb) return std::unexpected(std::move(pb.error()));
    return std::pair{*pa, *pb};
}

template <class T>
inline constexpr bool is_geom_v = false;
#define EGR_OPS_GEOM(T, N)                            \
    template <>                                       \
    inline constexpr bool is_geom_v<geom::types::T> = true;
EGR_OPS_GEOM(Vec2, 2)
EGR_OPS_GEOM(Vec3, 3)
EGR_OPS_GEOM(Vec4, 4)
EGR_OPS_GEOM(Bivec2, 1)
EGR_OPS_GEOM(Bivec3, 3)
EGR_OPS_GEOM(Rotor2, 2)
EGR_OPS_GEOM(Rotor3, 4)
#undef EGR_OPS_GEOM

// Components in declaration order.
inline std::array<double, 2> components(const geom::types::Vec2& v) { return {v.x, v.y}; }
inline std::array<double, 3> components(const geom::types::Vec3& v) { return {v.x, v.y, v.z}; }
inline std::array<double, 4> components(const geom::types::Vec4& v) { return {v.x, v.y, v.z, v.w}; }
inline std::array<double, 1> components(const geom::types::Bivec2& v) { return {v.xy}; }
inline std::array<double, 3> components(const geom::types::Bivec3& v) { return {v.yz, v.zx, v.xy}; }
inline std::array<double, 2> components(const geom::types::Rotor2& v) { return {v.s, v.xy}; }
inline std::array<double, 4> components(const geom::types::Rotor3& v) { return {v.s, v.yz, v.zx, v.xy}; }

}  // namespace exec_graph_runner::nodes::operators::detail
