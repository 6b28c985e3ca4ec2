#pragma once
// Values of the run-time enum and bitmask types. A value carries a shared reference to
// its type's variant (or flag) list, sorted by value, and a 32-bit number.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec-graph-runner/core/type_info.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::node {

// One variant of an enum type or one flag (its mask) of a bitmask type.
struct EnumVariantSpec {
    std::optional<std::string> description;
    std::string name;
    std::uint32_t value = 0;
};

[[nodiscard]] EnumVariantSpec new_enum_variant(std::string name, std::uint32_t value);

// Shared, immutable, sorted by value.
using VariantList = std::shared_ptr<const std::vector<EnumVariantSpec>>;

// Sorts by value (stable: equal values keep their given order) into one shared list;
// an empty input fails with "enum must have at least one variant".
[[nodiscard]] support::Result<VariantList> variant_list_from_specs(std::vector<EnumVariantSpec> specs);

// The process-wide empty list of the registration defaults.
[[nodiscard]] const VariantList& empty_variant_list();

struct EnumValue {
    VariantList variants = empty_variant_list();
    std::uint32_t value = 0;
};

struct BitmaskValue {
    VariantList flags = empty_variant_list();
    std::uint32_t bits = 0;
};

// The variant name, or "0x" and the number in upper-case hexadecimal.
void enum_value_to_string(const EnumValue& value, std::string& out);
// The names of the flags whose every bit is set, then "0x.." for the bits no flag
// named, joined with " | "; "0" when nothing is listed.
void bitmask_value_to_string(const BitmaskValue& value, std::string& out);
[[nodiscard]] std::string enum_value_to_string(const EnumValue& value);
[[nodiscard]] std::string bitmask_value_to_string(const BitmaskValue& value);

}  // namespace exec_graph_runner::node

namespace exec_graph_runner::core {
template <>
struct TypeNames<node::EnumValue> {
    static constexpr std::string_view path = "exec_graph_runner::node::EnumValue";
    static constexpr std::string_view short_path = "EnumValue";
    static constexpr std::string_view module = "exec_graph_runner::node";
};
template <>
struct TypeNames<node::BitmaskValue> {
    static constexpr std::string_view path = "exec_graph_runner::node::BitmaskValue";
    static constexpr std::string_view short_path = "BitmaskValue";
    static constexpr std::string_view module = "exec_graph_runner::node";
};
}  // namespace exec_graph_runner::core
