#pragma once
// The geometry value types: vectors, bivectors and rotors with 64-bit float components.
// A value built from nothing is all zeros (the rotors' scalar part included).

#include <string_view>

#include "exec-graph-runner/core/type_info.hpp"

namespace exec_graph_runner::geom::types {

struct Vec2 {
    double x = 0.0, y = 0.0;
};
struct Vec3 {
    double x = 0.0, y = 0.0, z = 0.0;
};
struct Vec4 {
    double x = 0.0, y = 0.0, z = 0.0, w = 0.0;
};
struct Bivec2 {
    double xy = 0.0;
};
struct Bivec3 {
    double yz = 0.0, zx = 0.0, xy = 0.0;
};
struct Rotor2 {
    double s = 0.0, xy = 0.0;
};
struct Rotor3 {
    double s = 0.0, yz = 0.0, zx = 0.0, xy = 0.0;
};

inline constexpr std::string_view module_path = "exec_graph_runner::geom::types";

}  // namespace exec_graph_runner::geom::types

namespace exec_graph_runner::core {

#define EGR_GEOM_NAMES(T)                                                              \
    template <>                                                                        \
    struct TypeNames<geom::types::T> {                                                 \
        static constexpr std::string_view path = "exec_graph_runner::geom::types::" #T; \
        static constexpr std::string_view short_path = #T;                             \
        static constexpr std::string_view module = geom::types::module_path;           \
    };
EGR_GEOM_NAMES(Vec2)
EGR_GEOM_NAMES(Vec3)
EGR_GEOM_NAMES(Vec4)
EGR_GEOM_NAMES(Bivec2)
EGR_GEOM_NAMES(Bivec3)
EGR_GEOM_NAMES(Rotor2)
EGR_GEOM_NAMES(Rotor3)
#undef EGR_GEOM_NAMES

}  // namespace exec_graph_runner::core
