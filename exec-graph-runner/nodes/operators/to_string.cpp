// Text records: integers in decimal, floats in the positional display form at their own
// width, strings unchanged, JSON in its compact text, geometry values as labelled components.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "exec-graph-runner/core/text.hpp"
#include "exec-graph-runner/nodes/json/json_value.hpp"
#include "exec-graph-runner/nodes/operators/check.hpp"
#include "exec-graph-runner/nodes/operators/records.hpp"
#include "exec-graph-runner/nodes/variables2/var_name.hpp"
#include "support/json/write.hpp"
#include "support/text/number.hpp"

namespace exec_graph_runner::nodes::operators {

namespace {

// Joins the parts as label=value with a comma and a space between them. Both arrays share N, so a
// label list of the wrong length does not compile, but the order of the labels has to be kept in
// step with detail::components by hand.
template <std::size_t N>
std::string labelled(const std::array<std::string_view, N>& labels, const std::array<double, N>& values) {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        // Written before each part except the first, so no separator trails and a single component
        // such as Bivec2 has none.
        if (i != 0) out += ", ";
        out += labels[i];
        out += '=';
        support::text::append_display_f64(out, values[i]);
    }
    return out;
}

// The branch is chosen at compile time, and the order of the tests matters: bool also counts as an
// integral type, so it has to be caught before the integer branch or it would be formatted as a
// number.
template <class T>
std::string text_of(const T& v) {
    using namespace geom::types;
    using std::string_view;
    if constexpr (std::is_same_v<T, bool>) {
        return v ? "true" : "false";
    } else if constexpr (std::is_same_v<T, float>) {
        return support::text::display_f32(v);
    } else if constexpr (std::is_same_v<T, double>) {
        return support::text::display_f64(v);
    } else if constexpr (std::is_integral_v<T> || std::is_same_v<T, core::u128> || std::is_same_v<T, core::i128>) {
        // The 128-bit types are listed by name because is_integral_v need not cover them.
        return support::text::decimal(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return v;
    } else if constexpr (std::is_same_v<T, core::Text> || std::is_same_v<T, variables2::VarName>) {
        // Both wrappers yield the string they hold, with no quotes or label added.
        return v.value;
    } else if constexpr (std::is_same_v<T, json::JsonValue>) {
        std::string out;
        support::json::write_json(out, v.get());
        return out;
    } else if constexpr (std::is_same_v<T, Vec2>) {
        return labelled<2>({string_view("X"), "Y"}, detail::components(v));
    } else if constexpr (std::is_same_v<T, Vec3>) {
        return labelled<3>({string_view("X"), "Y", "Z"}, detail::components(v));
    } else if constexpr (std::is_same_v<T, Vec4>) {
        return labelled<4>({string_view("X"), "Y", "Z", "W"}, detail::components(v));
    } else if constexpr (std::is_same_v<T, Bivec2>) {
        return labelled<1>({string_view("XY")}, detail::components(v));
    } else if constexpr (std::is_same_v<T, Bivec3>) {
        // The middle component is zx, not xz, so its label and sign follow the stored orientation.
        return labelled<3>({string_view("YZ"), "ZX", "XY"}, detail::components(v));
    } else if constexpr (std::is_same_v<T, Rotor2>) {
        // The label 1 marks the scalar part s, which detail::components puts first for both rotor
        // types.
        return labelled<2>({string_view("1"), "XY"}, detail::components(v));
    } else {
        // The last branch has no condition of its own, so this stops a newly added type from
        // silently being treated as a Rotor3.
        static_assert(std::is_same_v<T, Rotor3>);
        return labelled<4>({string_view("1"), "YZ", "ZX", "XY"}, detail::components(v));
    }
}

// The only failure is the operand check; the formatting itself returns a plain string.
template <class T>
support::Result<std::string> to_string(core::Ref a) {
    auto v = detail::operand<T>(a);
    if (!v) return std::unexpected(std::move(v.error()));
    return text_of(**v);
}

}  // namespace

template <class T>
registry::ReflectToString to_string_record() {
    return {&to_string<T>};
}

// Instantiates the same types as the list in eq.cpp. install_text_and_eq asks for both records, so
// a type added to one list is needed in the other.
#define EGR_TO_STRING_INSTANCE(T) template registry::ReflectToString to_string_record<T>();
EGR_TO_STRING_INSTANCE(bool)
EGR_TO_STRING_INSTANCE(std::uint8_t)
EGR_TO_STRING_INSTANCE(std::int8_t)
EGR_TO_STRING_INSTANCE(std::uint16_t)
EGR_TO_STRING_INSTANCE(std::int16_t)
EGR_TO_STRING_INSTANCE(std::uint32_t)
EGR_TO_STRING_INSTANCE(std::int32_t)
EGR_TO_STRING_INSTANCE(std::uint64_t)
EGR_TO_STRING_INSTANCE(std::int64_t)
EGR_TO_STRING_INSTANCE(core::u128)
EGR_TO_STRING_INSTANCE(core::i128)
EGR_TO_STRING_INSTANCE(float)
EGR_TO_STRING_INSTANCE(double)
EGR_TO_STRING_INSTANCE(std::string)
EGR_TO_STRING_INSTANCE(core::Text)
EGR_TO_STRING_INSTANCE(variables2::VarName)
EGR_TO_STRING_INSTANCE(json::JsonValue)
EGR_TO_STRING_INSTANCE(geom::types::Vec2)
EGR_TO_STRING_INSTANCE(geom::types::Vec3)
EGR_TO_STRING_INSTANCE(geom::types::Vec4)
EGR_TO_STRING_INSTANCE(geom::types::Bivec2)
EGR_TO_STRING_INSTANCE(geom::types::Bivec3)
EGR_TO_STRING_INSTANCE(geom::types::Rotor2)
EGR_TO_STRING_INSTANCE(geom::types::Rotor3)
#undef EGR_TO_STRING_INSTANCE

}  // namespace exec_graph_runner::nodes::operators
