// Installation of the operator records of the core data types, per catalogue.

#include <cstdint>
#include <string>

#include "exec-graph-runner/core/text.hpp"
#include "exec-graph-runner/nodes/json/json_value.hpp"
#include "exec-graph-runner/nodes/operators/records.hpp"
#include "exec-graph-runner/nodes/variables2/var_name.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::nodes::operators {

namespace {

// The part common to every type installed in this file. Both makers must be instantiated for T in
// their own source files.
template <class T>
void install_text_and_eq(registry::Registry& r) {
    registry::register_trait_impl<T>(r, to_string_record<T>());
    registry::register_trait_impl<T>(r, eq_record<T>());
}

// Adds ordering and interpolation to the common pair, for the integer and floating types alike.
template <class T>
void install_number(registry::Registry& r) {
    install_text_and_eq<T>(r);
    registry::register_trait_impl<T>(r, ord_record<T>());
    registry::register_trait_impl<T>(r, lerp_record<T>());
    // nan_record is instantiated only for float and double, so the test must be made at compile
    // time: a plain if would still refer to the integer versions and fail to link.
    if constexpr (std::is_floating_point_v<T>) registry::register_trait_impl<T>(r, nan_record<T>());
}

}  // namespace

// Booleans and strings get ordering but no interpolation, and core::Text gets neither, so these
// are spelled out instead of going through install_number.
void install_scalar_operator_records(registry::Registry& r) {
    install_text_and_eq<bool>(r);
    registry::register_trait_impl<bool>(r, ord_record<bool>());
    install_text_and_eq<std::string>(r);
    registry::register_trait_impl<std::string>(r, ord_record<std::string>());
    install_text_and_eq<core::Text>(r);
    install_number<std::uint8_t>(r);
    install_number<std::int8_t>(r);
    install_number<std::uint16_t>(r);
    install_number<std::int16_t>(r);
    install_number<std::uint32_t>(r);
    install_number<std::int32_t>(r);
    install_number<std::uint64_t>(r);
    install_number<std::int64_t>(r);
    install_number<core::u128>(r);
    install_number<core::i128>(r);
    install_number<float>(r);
    install_number<double>(r);
}

void install_var_name_operator_records(registry::Registry& r) { install_text_and_eq<variables2::VarName>(r); }

// No geometry type gets ordering. The vectors and bivectors take a lerp record, the rotors a slerp
// record in its place.
void install_geometry_operator_records(registry::Registry& r) {
    using namespace geom::types;
    // T appears in no parameter and cannot be deduced, which is why the calls below name
    // operator() with an explicit type.
    const auto linear = [&]<class T>() {
        install_text_and_eq<T>(r);
        registry::register_trait_impl<T>(r, lerp_record<T>());
    };
    linear.operator()<Vec2>();
    linear.operator()<Vec3>();
    linear.operator()<Vec4>();
    linear.operator()<Bivec2>();
    linear.operator()<Bivec3>();
    install_text_and_eq<Rotor2>(r);
    registry::register_trait_impl<Rotor2>(r, slerp_record<Rotor2>());
    install_text_and_eq<Rotor3>(r);
    registry::register_trait_impl<Rotor3>(r, slerp_record<Rotor3>());
}

void install_json_operator_records(registry::Registry& r) { install_text_and_eq<json::JsonValue>(r); }

}  // namespace exec_graph_runner::nodes::operators
