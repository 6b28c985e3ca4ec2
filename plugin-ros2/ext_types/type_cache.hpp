#pragma once
// The private type cache of interface archives: ".<archive file name>.cache" in the working
// directory, a 16-byte header and the encoded `Ros2TypeSet`.
//
// A cache is used only when it was made from the same archive: the header's key is the
// archive's modification time in nanoseconds, and the body starts with the archive's
// canonical path and size, so a file of the same name elsewhere, or the same file with other
// content at the same time stamp, is read again. The file is written to a temporary file and
// renamed over the old one; a write that fails is logged and the loaded set is kept.

#include <array>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "plugin-ros2/ext_types/ros2_read.hpp"
#include "support/error.hpp"

namespace plugin_ros2::ext_types {

// 16 bytes, little-endian, no gaps: header size (16), version (1), "VRL", kind, key.
struct TypeCacheHeader {
    std::uint16_t header_size = 16;
    std::uint16_t version = 1;
    std::array<char, 3> magic = {'V', 'R', 'L'};
    std::uint8_t kind = 1;  // 1 ROS 2 interface set, 2 MAVLink dialect
    std::uint64_t key = 0;
};

inline constexpr std::uint8_t ros2_cache_kind = 1;

[[nodiscard]] std::array<unsigned char, 16> encode_type_cache_header(const TypeCacheHeader& header);
support::Result<void> write_type_cache_header(std::ostream& out, const TypeCacheHeader& header);

// What the cache of an archive is keyed by.
struct CacheSource {
    std::string canonical_path;
    std::uint64_t size = 0;
    std::uint64_t key = 0;  // modification time, ns since 1970 (wrapping)
};

// The archive's metadata; fails with the system's error or for a time before 1970.
[[nodiscard]] support::Result<CacheSource> cache_source_of(const std::filesystem::path& archive);

// The body: the source's path and size, then the set. Decoding consumes it exactly.
[[nodiscard]] std::string encode_type_cache(const CacheSource& source, const Ros2TypeSet& set);
struct DecodedCache {
    std::string canonical_path;
    std::uint64_t size = 0;
    Ros2TypeSet set;
};
[[nodiscard]] support::Result<DecodedCache> decode_type_cache(std::string_view body);

// ".defs.zip.cache" for ".../defs.zip"; "invalid path" without a UTF-8 file name.
[[nodiscard]] support::Result<std::filesystem::path> type_cache_path(const std::filesystem::path& archive);

// The set of an archive: from its cache when that matches, else scanned (and the cache
// rewritten).
[[nodiscard]] support::Result<Ros2TypeSet> read_ros2_packages_cached(const std::filesystem::path& archive);

}  // namespace plugin_ros2::ext_types
