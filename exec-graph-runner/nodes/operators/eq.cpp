// Equality records and the deep equality of JSON values.

#include <cstdint>
#include <string>

#include <boost/json/value.hpp>

#include "exec-graph-runner/core/text.hpp"
#include "exec-graph-runner/nodes/json/json_value.hpp"
#include "exec-graph-runner/nodes/operators/check.hpp"
#include "exec-graph-runner/nodes/operators/element_eq.hpp"
#include "exec-graph-runner/nodes/operators/records.hpp"
#include "exec-graph-runner/nodes/variables2/var_name.hpp"

namespace exec_graph_runner::nodes::operators {

// Checking the kind first meets the precondition of the get_ accessors below, which read the value
// as that kind without converting it. An int64 5 and a uint64 5 therefore compare unequal. Arrays
// and objects recurse, so the call depth follows the nesting of the values.
bool json_value_eq(const boost::json::value& a, const boost::json::value& b) noexcept {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case boost::json::kind::null:
            return true;
        case boost::json::kind::bool_:
            return a.get_bool() == b.get_bool();
        case boost::json::kind::int64:
            return a.get_int64() == b.get_int64();
        case boost::json::kind::uint64:
            return a.get_uint64() == b.get_uint64();
        // A NaN makes a value unequal even to itself, and so also any array or object that holds
        // it.
        case boost::json::kind::double_:
            return a.get_double() == b.get_double();
        case boost::json::kind::string:
            return a.get_string() == b.get_string();
        case boost::json::kind::array: {
            const auto& x = a.get_array();
            const auto& y = b.get_array();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i)
                if (!json_value_eq(x[i], y[i])) return false;
            return true;
        }
        case boost::json::kind::object: {
            const auto& x = a.get_object();
            const auto& y = b.get_object();
            // Keys are unique within an object, so equal sizes plus a match in y for each member
            // of x cover both directions. {a:1, b:2} and {a:1, c:2} pass the size check and fail
            // when b is looked up.
            if (x.size() != y.size()) return false;
            for (const auto& member : x) {
                const auto* other = y.if_contains(member.key());
                if (other == nullptr || !json_value_eq(member.value(), *other)) return false;
            }
            return true;
        }
    }
    return false;
}

namespace {

template <class T>
support::Result<bool> eq(core::Ref a, core::Ref b) {
    auto ops = detail::operands<T>(a, b);
    if (!ops) return std::unexpected(std::move(ops.error()));
    return element_equal(*ops->first, *ops->second);
}

// Negates element_equal instead of comparing again, so ne is the exact opposite of eq for valid
// operands. A Vec2 with a NaN component gives eq false and ne true against itself. A type mismatch
// stays an error in both.
template <class T>
support::Result<bool> ne(core::Ref a, core::Ref b) {
    auto ops = detail::operands<T>(a, b);
    if (!ops) return std::unexpected(std::move(ops.error()));
    return !element_equal(*ops->first, *ops->second);
}

}  // namespace

// The initialiser is positional: equality first, then inequality.
template <class T>
registry::ReflectEq eq_record() {
    return {&eq<T>, &ne<T>};
}

// The maker's body is visible only in this source file, so a type used elsewhere needs an entry
// here or the program will not link.
#define EGR_EQ_INSTANCE(T) template registry::ReflectEq eq_record<T>();
EGR_EQ_INSTANCE(bool)
EGR_EQ_INSTANCE(std::uint8_t)
EGR_EQ_INSTANCE(std::int8_t)
EGR_EQ_INSTANCE(std::uint16_t)
EGR_EQ_INSTANCE(std::int16_t)
EGR_EQ_INSTANCE(std::uint32_t)
EGR_EQ_INSTANCE(std::int32_t)
EGR_EQ_INSTANCE(std::uint64_t)
EGR_EQ_INSTANCE(std::int64_t)
EGR_EQ_INSTANCE(core::u128)
EGR_EQ_INSTANCE(core::i128)
EGR_EQ_INSTANCE(float)
EGR_EQ_INSTANCE(double)
EGR_EQ_INSTANCE(std::string)
EGR_EQ_INSTANCE(core::Text)
EGR_EQ_INSTANCE(variables2::VarName)
EGR_EQ_INSTANCE(json::JsonValue)
EGR_EQ_INSTANCE(geom::types::Vec2)
EGR_EQ_INSTANCE(geom::types::Vec3)
EGR_EQ_INSTANCE(geom::types::Vec4)
EGR_EQ_INSTANCE(geom::types::Bivec2)
EGR_EQ_INSTANCE(geom::types::Bivec3)
EGR_EQ_INSTANCE(geom::types::Rotor2)
EGR_EQ_INSTANCE(geom::types::Rotor3)
#undef EGR_EQ_INSTANCE

}  // namespace exec_graph_runner::nodes::operators
