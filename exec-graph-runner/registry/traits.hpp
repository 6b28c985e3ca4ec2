#pragma once
// The trait data records: one record type per graph trait, holding the type's own
// operations for that trait or its own facts. The conversion entries (`DefaultFn`,
// `SerializeFn`, `DeserializeFn`) are in type_data.hpp.
//
// Operations take their value arguments as views of reflected objects, check that each is
// exactly of the implementing type ("invalid type") and return new values owned by the
// caller.

#include <string>
#include <string_view>

#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/registry/type_data.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::registry {

// The build failure of a node whose input type lacks the record of the trait it needs.
inline constexpr std::string_view missing_trait_registration_text = "missing trait registration";

// "ROS2Type": the ROS 2 message type a data type maps to ("std_msgs/msg/Bool").
struct Ros2TypeName {
    std::string name;
};

// "ToString"
struct ReflectToString {
    support::Result<std::string> (*to_string)(core::Ref value) = nullptr;
};

// "NaN"
struct ReflectCheckNaN {
    support::Result<bool> (*is_nan)(core::Ref value) = nullptr;
    support::Result<bool> (*is_finite)(core::Ref value) = nullptr;
};

// "Eq"
struct ReflectEq {
    support::Result<bool> (*eq)(core::Ref a, core::Ref b) = nullptr;
    support::Result<bool> (*ne)(core::Ref a, core::Ref b) = nullptr;
};

// "Ord"
struct ReflectOrd {
    support::Result<bool> (*lt)(core::Ref a, core::Ref b) = nullptr;
    support::Result<bool> (*le)(core::Ref a, core::Ref b) = nullptr;
    support::Result<bool> (*gt)(core::Ref a, core::Ref b) = nullptr;
    support::Result<bool> (*ge)(core::Ref a, core::Ref b) = nullptr;
};

// "Lerp"
struct ReflectLerp {
    support::Result<core::Value> (*lerp)(core::Ref a, core::Ref b, double alpha) = nullptr;
};

// "Slerp"
struct ReflectSlerp {
    support::Result<core::Value> (*slerp)(core::Ref a, core::Ref b, double alpha) = nullptr;
};

// "Enum" and "Bitmask": their presence marks a run-time enum or bitmask type.
struct EnumMarker {};
struct BitmaskMarker {};

}  // namespace exec_graph_runner::registry
