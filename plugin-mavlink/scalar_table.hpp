#pragma once
// The element types of MAVLink fields: per type its size on the wire, its signedness, its name
// in the definition format and in messages, and the data type it is registered with. Shared by
// the codec and the definition reader, which needs nothing else of the codec.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace plugin_mavlink::trait {

enum class MavlinkScalarType : std::uint8_t;

struct ScalarInfo {
    std::uint8_t size;
    bool is_signed;
    bool is_integer;
    std::string_view xml;
    std::string_view variant;
    std::string_view registered;
};

// Indexed by the type's code.
inline constexpr std::array<ScalarInfo, 12> scalar_table = {{
    {1, false, true, "uint8_t", "UInt8", "u8"},
    {2, false, true, "uint16_t", "UInt16", "u16"},
    {4, false, true, "uint32_t", "UInt32", "u32"},
    {8, false, true, "uint64_t", "UInt64", "u64"},
    {1, true, true, "int8_t", "Int8", "i8"},
    {2, true, true, "int16_t", "Int16", "i16"},
    {4, true, true, "int32_t", "Int32", "i32"},
    {8, true, true, "int64_t", "Int64", "i64"},
    {4, true, false, "float", "Float", "f32"},
    {8, true, false, "double", "Double", "f64"},
    {1, false, true, "char", "Char", "u8"},
    {1, false, true, "uint8_t_mavlink_version", "UInt8MavlinkVersion", "u8"},
}};

[[nodiscard]] constexpr const ScalarInfo& scalar_info(MavlinkScalarType t) noexcept {
    return scalar_table[static_cast<std::size_t>(t)];
}

}  // namespace plugin_mavlink::trait
