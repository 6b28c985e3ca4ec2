#pragma once
// The private type caches of definition archives (ROS 2 interface packages, MAVLink dialects):
// ".<archive file name>.cache" in the working directory, a 16-byte header and a body that
// starts with the archive's canonical path and size, followed by the loaded set in the
// owner's own compact encoding.
//
// A cache is used only when it was made from the same archive: the header's key is the
// archive's modification time in nanoseconds and the body names the archive's canonical
// path and size, so a file of the same name elsewhere, or the same file with other content
// at the same time stamp, is read again. Files are written to a temporary file and renamed
// over the old one.

#include <array>
#include <cstdint>
#include <filesystem>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace exec_graph_connector::types {

// 16 bytes, little-endian, no gaps: header size (16), version (1), "VRL", kind, key.
struct TypeCacheHeader {
    std::uint16_t header_size = 16;
    std::uint16_t version = 1;
    std::array<char, 3> magic = {'V', 'R', 'L'};
    std::uint8_t kind = 1;
    std::uint64_t key = 0;
};

inline constexpr std::uint8_t ros2_cache_kind = 1;
inline constexpr std::uint8_t mavlink_cache_kind = 2;

[[nodiscard]] std::array<unsigned char, 16> encode_type_cache_header(const TypeCacheHeader& header);
support::Result<void> write_type_cache_header(std::ostream& out, const TypeCacheHeader& header);
// The stored key. Checked in this order: 16 bytes present ("failed to fill whole buffer"), the
// kind one of the two known ("invalid data"), then version, size and magic ("invalid cache
// header"). Either kind is accepted: a body of the other kind fails to decode.
[[nodiscard]] support::Result<std::uint64_t> read_type_cache_header(std::istream& in);

// What the cache of an archive is keyed by.
struct CacheSource {
    std::string canonical_path;
    std::uint64_t size = 0;
    std::uint64_t key = 0;  // modification time, ns since 1970 (wrapping)
};

// The archive's metadata; fails with the system's error or for a time before 1970.
[[nodiscard]] support::Result<CacheSource> cache_source_of(const std::filesystem::path& archive);

// ".defs.zip.cache" for ".../defs.zip"; "invalid path" without a UTF-8 file name.
[[nodiscard]] support::Result<std::filesystem::path> type_cache_path(const std::filesystem::path& archive);

// The body of the cache file at `cache_path` when its key is the source's ("cache expired,
// {stored} != {current}" otherwise); the caller decodes it and checks the source it names.
[[nodiscard]] support::Result<std::string> read_type_cache_file(const std::filesystem::path& cache_path,
                                                                const CacheSource& source);
// The source a decoded body names against the archive's: "cache made from {}, not {}",
// "cache expired, size {} != {}".
[[nodiscard]] support::Result<void> check_cache_source(std::string_view canonical_path, std::uint64_t size,
                                                       const CacheSource& source);
// The header (with `kind` and `key`) and the body, in one piece through a temporary file and a
// rename.
[[nodiscard]] support::Result<void> write_type_cache_file(const std::filesystem::path& cache_path, std::uint8_t kind,
                                                          std::uint64_t key, std::string_view body);

// ---- body encoding: counts and lengths as u32, sizes as u64, little-endian ----

void put_cache_u8(std::string& out, std::uint8_t v);
void put_cache_u32(std::string& out, std::uint32_t v);
void put_cache_u64(std::string& out, std::uint64_t v);
void put_cache_text(std::string& out, std::string_view text);
// The source every body starts with: the canonical path and the size.
void put_cache_source(std::string& out, const CacheSource& source);

// Reads a body front to back; every read fails on a body that ends too early.
class CacheBodyReader {
public:
    explicit CacheBodyReader(std::string_view body) : rest_(body) {}

    support::Result<std::uint64_t> fixed(int width);
    // A count of items that each take at least one byte: never more than the bytes left.
    support::Result<std::size_t> count();
    // UTF-8 text.
    support::Result<std::string> text();
    support::Result<bool> boolean();
    [[nodiscard]] std::size_t left() const noexcept { return rest_.size(); }

private:
    std::string_view rest_;
};

}  // namespace exec_graph_connector::types
