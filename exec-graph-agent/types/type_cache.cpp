/*
 * Turns a definition archive's metadata and an already encoded body into a cache file and back. To
 * load, a caller takes the archive's CacheSource and cache path, lets read_type_cache_file compare
 * the key, decodes the body with CacheBodyReader and passes the path and size found there to
 * check_cache_source. To store, the body starts with put_cache_source, and write_type_cache_file
 * puts the header in front. The body carries no field tags, so the order and widths of the put
 * calls and of the reads must match exactly.
 */
#include "exec-graph-agent/types/type_cache.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "support/file.hpp"
#include "support/text/utf8.hpp"

namespace exec_graph_connector::types {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

// Bytes are placed by shifts rather than by copying the struct, so neither padding nor the host's
// byte order reaches the file. A default header with kind 2 starts 10 00 01 00 56 52 4C 02 in hex,
// then the eight key bytes.
std::array<unsigned char, 16> encode_type_cache_header(const TypeCacheHeader& header) {
    std::array<unsigned char, 16> out{};
    out[0] = static_cast<unsigned char>(header.header_size & 0xFF);
    out[1] = static_cast<unsigned char>(header.header_size >> 8);
    out[2] = static_cast<unsigned char>(header.version & 0xFF);
    out[3] = static_cast<unsigned char>(header.version >> 8);
    for (int i = 0; i < 3; ++i) out[4 + i] = static_cast<unsigned char>(header.magic[i]);
    out[7] = header.kind;
    for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<unsigned char>((header.key >> (8 * i)) & 0xFF);
    return out;
}

support::Result<void> write_type_cache_header(std::ostream& out, const TypeCacheHeader& header) {
    const auto bytes = encode_type_cache_header(header);
    out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!out) return support::fail(errno_text(errno));
    return {};
}

support::Result<std::uint64_t> read_type_cache_header(std::istream& in) {
    unsigned char h[16];
    in.read(reinterpret_cast<char*>(h), sizeof h);
    // Must come before any use of h, whose bytes are uninitialised where the stream ended early.
    if (in.gcount() != static_cast<std::streamsize>(sizeof h)) return support::fail("failed to fill whole buffer");
    const std::uint8_t kind = h[7];
    if (kind != ros2_cache_kind && kind != mavlink_cache_kind) return support::fail("invalid data");
    const auto header_size = static_cast<std::uint16_t>(h[0] | (h[1] << 8));
    const auto version = static_cast<std::uint16_t>(h[2] | (h[3] << 8));
    if (version != 1 || header_size != 16 || h[4] != 'V' || h[5] != 'R' || h[6] != 'L')
        return support::fail("invalid cache header");
    std::uint64_t key = 0;
    // Each byte is widened first: the shift goes up to 56, which is undefined on a 32-bit int.
    for (int i = 0; i < 8; ++i) key |= std::uint64_t(h[8 + i]) << (8 * i);
    return key;
}

support::Result<CacheSource> cache_source_of(const fs::path& archive) {
    struct stat st {};
    if (::stat(archive.c_str(), &st) != 0) return support::fail(errno_text(errno));
    // A negative time would become a huge unsigned number in the key. For a valid one, 2 s and 5
    // ns give 2000000005.
    if (st.st_mtim.tv_sec < 0) return support::fail("modification time is before 1970");
    CacheSource source;
    // wrapping arithmetic, as the key is defined
    source.key = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull +
                 static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    source.size = static_cast<std::uint64_t>(st.st_size);
    std::error_code ec;
    // stat follows links too, so an archive reached through a link gets the same path, size and
    // key as its target.
    const fs::path canonical = fs::canonical(archive, ec);
    if (ec) return support::fail(ec.message());
    source.canonical_path = canonical.string();
    return source;
}

support::Result<fs::path> type_cache_path(const fs::path& archive) {
    // Empty for a path that ends in a slash. Archives of the same name in different directories
    // share one cache path; the canonical path in the body tells them apart.
    const std::string name = archive.filename().string();
    if (name.empty() || !support::text::is_valid_utf8(name)) return support::fail("invalid path");
    return fs::path(fmt::format(".{}.cache", name));
}

support::Result<std::string> read_type_cache_file(const fs::path& cache_path, const CacheSource& source) {
    std::ifstream in(cache_path, std::ios::binary);
    if (!in) return support::fail(errno_text(errno));
    const std::uint64_t key = VR_TRY(read_type_cache_header(in));
    // Tests for a difference, not for a newer time, so an archive replaced by an older copy also
    // expires the cache.
    if (key != source.key) return support::fail(fmt::format("cache expired, {} != {}", key, source.key));
    // Continues right after the 16 header bytes. The extra parentheses keep this from being parsed
    // as a function declaration.
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return support::fail(errno_text(errno));
    return body;
}

support::Result<void> check_cache_source(std::string_view canonical_path, std::uint64_t size,
                                         const CacheSource& source) {
    if (canonical_path != source.canonical_path)
        return support::fail(fmt::format("cache made from {}, not {}", canonical_path, source.canonical_path));
    if (size != source.size) return support::fail(fmt::format("cache expired, size {} != {}", size, source.size));
    return {};
}

support::Result<void> write_type_cache_file(const fs::path& cache_path, std::uint8_t kind, std::uint64_t key,
                                            std::string_view body) {
    TypeCacheHeader header;
    header.kind = kind;
    header.key = key;
    const std::array<unsigned char, 16> head = encode_type_cache_header(header);
    // The length is passed because the header holds zero bytes; as a C string it would end after
    // its first byte.
    std::string file(reinterpret_cast<const char*>(head.data()), head.size());
    file += body;
    return support::write_file_atomic(cache_path.string(), file);
}

void put_cache_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
void put_cache_u32(std::string& out, std::uint32_t v) {
    // Lowest byte first: 258 is stored as 02 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_cache_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_cache_text(std::string& out, std::string_view text) {
    // The length counts bytes, not characters.
    put_cache_u32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}
void put_cache_source(std::string& out, const CacheSource& source) {
    put_cache_text(out, source.canonical_path);
    put_cache_u64(out, source.size);
}

// The width must not exceed 8, the bytes of the result. On a short body nothing is consumed.
support::Result<std::uint64_t> CacheBodyReader::fixed(int width) {
    if (rest_.size() < static_cast<std::size_t>(width)) return support::fail("cache body is truncated");
    std::uint64_t v = 0;
    // Without the unsigned char cast, a byte such as 0x80 could be sign-extended and set all the
    // higher bits.
    for (int i = 0; i < width; ++i) v |= std::uint64_t(static_cast<unsigned char>(rest_[i])) << (8 * i);
    rest_.remove_prefix(static_cast<std::size_t>(width));
    return v;
}

support::Result<std::size_t> CacheBodyReader::count() {
    const std::uint64_t n = VR_TRY(fixed(4));
    // Bounds what a damaged count can make a caller allocate or loop over. With 10 bytes left, the
    // count takes 4, so 6 passes and 7 fails.
    if (n > rest_.size()) return support::fail("cache body is truncated");
    return static_cast<std::size_t>(n);
}

support::Result<std::string> CacheBodyReader::text() {
    const std::uint64_t n = VR_TRY(fixed(4));
    // Needed before both calls below: substr would silently shorten the text, and remove_prefix
    // past the end is undefined. A length of zero gives an empty string.
    if (n > rest_.size()) return support::fail("cache body is truncated");
    std::string out(rest_.substr(0, n));
    rest_.remove_prefix(n);
    if (!support::text::is_valid_utf8(out)) return support::fail("cache body holds a text that is not UTF-8");
    return out;
}

support::Result<bool> CacheBodyReader::boolean() {
    const std::uint64_t b = VR_TRY(fixed(1));
    // Other values are refused rather than read as true, since they show that the reads are out of
    // step with the body or that it is damaged.
    if (b > 1) return support::fail(fmt::format("cache body holds an invalid boolean {}", b));
    return b == 1;
}

}  // namespace exec_graph_connector::types
