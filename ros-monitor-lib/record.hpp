#pragma once
// The monitor program's record stream: frames of a 32-bit little-endian length N and N bytes
// holding exactly one update record, nothing before, between or after them.
//
// An update record is a 64-bit sequence number (the reader ignores it) and one
// `RosGraphEvent`, in the "compact" encoding (the name given to the program after "-f"):
// integers little-endian of fixed width (u64 8 bytes, u32 4, the variant index and the
// enumerations as u32), a text as its u32 byte length and its UTF-8 bytes, a list and a map
// as a u32 count and the items (a map's as key and value texts in pairs; the last of a
// repeated key wins), records field by field in declaration order, a duration as its seconds
// (u64) and nanoseconds (u32).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ros-monitor-lib/types.hpp"
#include "support/error.hpp"

namespace ros_monitor_lib::record {

// What the program is asked for with "-f".
inline constexpr std::string_view format_name = "compact";

// The longest record a reader takes; a longer frame is a decode error.
inline constexpr std::uint32_t max_record_size = 16u << 20;

// Appends one frame (the length and the record) to `out`.
void append_frame(std::string& out, std::uint64_t sequence, const types::RosGraphEvent& event);

// The record alone, without the length.
[[nodiscard]] std::string encode_update_record(std::uint64_t sequence, const types::RosGraphEvent& event);

// The event of one whole record; fails when the bytes do not hold exactly one record.
[[nodiscard]] support::Result<types::RosGraphEvent> decode_update_record(std::span<const std::uint8_t> bytes);

}  // namespace ros_monitor_lib::record
