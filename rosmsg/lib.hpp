#pragma once
// ROS 2 interface definitions: the records of `.msg` and `.srv` texts, the grammar of type
// tokens and names, and the text parser that makes the records.
//
// Every operation returns its record or one error text; nothing is logged and no partial
// record is returned. Only "element {} is invalid" wraps another error (as its cause).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/error.hpp"

namespace rosmsg {

// A field's or constant's type without its array part: a primitive (neither bound nor
// package), a bounded string (bound only) or a message reference (package only).
struct BaseType {
    std::optional<std::uint64_t> string_bound;
    std::string type_name;
    std::optional<std::string> package;
    friend bool operator==(const BaseType&, const BaseType&) = default;
};

struct FieldType {
    BaseType base;
    // N of "[N]" or "[<=N]"; absent for "[]" and for non-arrays.
    std::optional<std::uint64_t> array_size;
    bool is_array = false;
    bool size_is_upper_bound = false;
    friend bool operator==(const FieldType&, const FieldType&) = default;
};

// One literal. The alternatives keep this order: Bool, Float32, Float64, Int8, UInt8, Int16,
// UInt16, Int32, UInt32, Int64, UInt64, String.
using PrimitiveValue = std::variant<bool, float, double, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t,
                                    std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, std::string>;

// None, one value (non-array field) or a list (array field).
using DefaultValue = std::variant<std::monostate, PrimitiveValue, std::vector<PrimitiveValue>>;

struct FieldDefinition {
    FieldType type;
    DefaultValue default_value;
    std::string name;
    std::vector<std::string> comments;
    friend bool operator==(const FieldDefinition&, const FieldDefinition&) = default;
};

struct ConstantDefinition {
    // As written; always one of the primitive names.
    std::string type_name;
    std::string name;
    std::vector<std::string> comments;
    PrimitiveValue value;
    friend bool operator==(const ConstantDefinition&, const ConstantDefinition&) = default;
};

struct MessageDefinition {
    BaseType own_type;  // package and message name
    std::string name;   // as passed; "<service>_Request" / "_Response" for a service half
    std::vector<std::string> comments;
    std::vector<FieldDefinition> fields;
    std::vector<ConstantDefinition> constants;
    friend bool operator==(const MessageDefinition&, const MessageDefinition&) = default;
};

struct ServiceDefinition {
    MessageDefinition request;
    MessageDefinition response;
    std::string package;
    std::string name;
    friend bool operator==(const ServiceDefinition&, const ServiceDefinition&) = default;
};

// The seventeen primitive type names, compared byte for byte.
[[nodiscard]] bool is_primitive_name(std::string_view name) noexcept;

// "pkg/Name", "string<=5" or "int32"; then "[", "<=", the size and "]" for arrays.
[[nodiscard]] std::string to_string(const BaseType& type);
[[nodiscard]] std::string to_string(const FieldType& type);

// ---- type tokens and names ----

[[nodiscard]] support::Result<BaseType> parse_base_type(std::string_view token,
                                                        std::optional<std::string_view> context_package);
// The entry for every type token: field and constant types and array default elements.
[[nodiscard]] support::Result<FieldType> parse_array_suffix(std::string_view token,
                                                            std::optional<std::string_view> context_package);
// Field names and package names.
[[nodiscard]] support::Result<void> check_field_name(std::string_view name);
[[nodiscard]] support::Result<void> check_message_name(std::string_view name);
[[nodiscard]] support::Result<void> check_constant_name_rule(std::string_view name);

[[nodiscard]] support::Result<MessageDefinition> new_message_definition(std::string_view package,
                                                                        std::string_view name,
                                                                        std::vector<FieldDefinition> fields,
                                                                        std::vector<ConstantDefinition> constants);
[[nodiscard]] ServiceDefinition new_service_definition(std::string_view package, std::string_view name,
                                                       MessageDefinition request, MessageDefinition response);

// Drops empty lines at both ends and folds runs of empty lines into one.
void normalize_comments(std::vector<std::string>& lines);

// ---- texts ----

[[nodiscard]] support::Result<MessageDefinition> parse_msg_text(std::string_view package, std::string_view name,
                                                                std::string_view text);
[[nodiscard]] support::Result<ServiceDefinition> parse_srv_text(std::string_view package, std::string_view name,
                                                                std::string_view text);

// The 0-based indexes of the lines that are exactly "---".
[[nodiscard]] std::vector<std::size_t> find_separator_lines(const std::vector<std::string_view>& lines);

[[nodiscard]] support::Result<FieldDefinition> parse_default_value(const FieldType& type, std::string_view name,
                                                                   std::optional<std::string_view> default_text);
[[nodiscard]] support::Result<ConstantDefinition> check_constant_name(std::string_view type_text,
                                                                      std::string_view name,
                                                                      std::string_view value_text);
[[nodiscard]] support::Result<PrimitiveValue> parse_primitive_value(const FieldType& type, std::string_view text);

}  // namespace rosmsg
