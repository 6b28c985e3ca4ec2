#pragma once
// Graph values as ROS 2 samples. A message pin's data type (an imported message type, or a
// built-in scalar with a ROS 2 mapping such as `string` for std_msgs/msg/String) is turned
// once, when the node is built, into its wire layout: the fields in `.msg` order down to
// primitives, with the lengths of fixed-size arrays. Values are then written to and read
// from CDR by that layout alone, without the registry.
//
// Values: a primitive is the scalar value; a message a dynamic struct with its fields by
// name; an array of primitives the array value of their type, an array of messages a dynamic
// list of dynamic structs. A message without fields is one zero octet on the wire.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "plugin-ros2/dds/cdr.hpp"
#include "support/error.hpp"

namespace plugin_ros2::nodes::sample {

using exec_graph_runner::registry::DataTypeId;
using exec_graph_runner::registry::Registry;

// The package and type name of a ROS 2 message type ("std_msgs/msg/Bool": "std_msgs", "Bool").
struct MessageType {
    std::string package;
    std::string name;
    friend bool operator==(const MessageType&, const MessageType&) = default;
};

// The ROS 2 type name that a data type records, split at its first "/msg/". Fails with
// "type {} is not a ROS2 message" or "invalid ROS2 message type name `{}`".
[[nodiscard]] support::Result<MessageType> message_type_of(const Registry& registry, DataTypeId type);

enum class Prim : std::uint8_t { boolean, i8, u8, i16, u16, i32, u32, i64, u64, f32, f64, string, message };

struct WireType;
using WireTypePtr = std::shared_ptr<const WireType>;

struct WireField {
    std::string name;
    WireTypePtr type;
    bool is_array = false;
    std::uint64_t fixed_length = 0;  // arrays: 0 for a sequence (bounded or not)
};

struct WireType {
    Prim prim = Prim::message;
    std::vector<WireField> fields;  // messages
};

// The wire layout of a data type; fails with "type {} has no ROS2 wire form" for a type
// that is neither a supported primitive nor a struct of such.
[[nodiscard]] support::Result<WireTypePtr> wire_type_of(const Registry& registry, DataTypeId type);

// Appends the value's CDR form. Fails for a value that does not fit the layout (a missing
// field, a value of another type, a fixed-size array of another length).
[[nodiscard]] support::Result<void> write_value(const WireType& type, exec_graph_runner::core::Ref value,
                                                dds::CdrWriter& out);
// Reads one value of the layout.
[[nodiscard]] support::Result<exec_graph_runner::core::Value> read_value(const WireType& type, dds::CdrReader& in);

// A whole sample: the encapsulation header and the value.
[[nodiscard]] support::Result<std::vector<unsigned char>> value_to_ros2_sample(const WireType& type,
                                                                               exec_graph_runner::core::Ref value);
// A whole received sample: its value, from the start of the data; bytes after a complete value
// are left unread.
[[nodiscard]] support::Result<exec_graph_runner::core::Value> ros2_sample_to_value(const WireType& type,
                                                                                   const unsigned char* data,
                                                                                   std::size_t size);

}  // namespace plugin_ros2::nodes::sample
