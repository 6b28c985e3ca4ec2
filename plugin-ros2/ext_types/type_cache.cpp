#include "plugin-ros2/ext_types/type_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "exec-graph-connector/types/readers.hpp"
#include "support/file.hpp"
#include "support/log.hpp"
#include "support/text/echo.hpp"
#include "support/text/utf8.hpp"

namespace plugin_ros2::ext_types {

namespace fs = std::filesystem;
namespace log = support::log;
using support::text::echo;

namespace {

constexpr std::string_view target = "plugin_ros2::ext_types";

// ---- body encoding: counts and lengths as u32, sizes as u64, little-endian ----

void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_text(std::string& out, std::string_view text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}
void put_fields(std::string& out, const std::vector<Ros2FieldEntry>& fields) {
    put_u32(out, static_cast<std::uint32_t>(fields.size()));
    for (const auto& f : fields) {
        put_text(out, f.name);
        put_text(out, f.type);
        out.push_back(f.is_array ? '\1' : '\0');
        put_u64(out, f.fixed_size);
    }
}

class BodyReader {
public:
    explicit BodyReader(std::string_view body) : rest_(body) {}

    support::Result<std::uint64_t> fixed(int width) {
        if (rest_.size() < static_cast<std::size_t>(width)) return support::fail("cache body is truncated");
        std::uint64_t v = 0;
        for (int i = 0; i < width; ++i) v |= std::uint64_t(static_cast<unsigned char>(rest_[i])) << (8 * i);
        rest_.remove_prefix(static_cast<std::size_t>(width));
        return v;
    }
    // A count of items that each take at least one byte: never more than the bytes left.
    support::Result<std::size_t> count() {
        const std::uint64_t n = VR_TRY(fixed(4));
        if (n > rest_.size()) return support::fail("cache body is truncated");
        return static_cast<std::size_t>(n);
    }
    support::Result<std::string> text() {
        const std::uint64_t n = VR_TRY(fixed(4));
        if (n > rest_.size()) return support::fail("cache body is truncated");
        std::string out(rest_.substr(0, n));
        rest_.remove_prefix(n);
        if (!support::text::is_valid_utf8(out)) return support::fail("cache body holds a text that is not UTF-8");
        return out;
    }
    support::Result<bool> boolean() {
        const std::uint64_t b = VR_TRY(fixed(1));
        if (b > 1) return support::fail(fmt::format("cache body holds an invalid boolean {}", b));
        return b == 1;
    }
    support::Result<std::vector<Ros2FieldEntry>> fields() {
        const std::size_t n = VR_TRY(count());
        std::vector<Ros2FieldEntry> out;
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            Ros2FieldEntry f;
            f.name = VR_TRY(text());
            f.type = VR_TRY(text());
            f.is_array = VR_TRY(boolean());
            f.fixed_size = VR_TRY(fixed(8));
            out.push_back(std::move(f));
        }
        return out;
    }
    [[nodiscard]] std::size_t left() const noexcept { return rest_.size(); }

private:
    std::string_view rest_;
};

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

support::Result<Ros2TypeSet> read_cache(const fs::path& cache_path, const CacheSource& source) {
    std::ifstream in(cache_path, std::ios::binary);
    if (!in) return support::fail(errno_text(errno));
    unsigned char h[16];
    in.read(reinterpret_cast<char*>(h), sizeof h);
    if (in.gcount() != static_cast<std::streamsize>(sizeof h)) return support::fail("failed to fill whole buffer");
    const std::uint8_t kind = h[7];
    if (kind != 1 && kind != 2) return support::fail("invalid data");
    const std::uint16_t header_size = static_cast<std::uint16_t>(h[0] | (h[1] << 8));
    const std::uint16_t version = static_cast<std::uint16_t>(h[2] | (h[3] << 8));
    if (version != 1 || header_size != 16 || h[4] != 'V' || h[5] != 'R' || h[6] != 'L')
        return support::fail("invalid cache header");
    std::uint64_t key = 0;
    for (int i = 0; i < 8; ++i) key |= std::uint64_t(h[8 + i]) << (8 * i);
    if (key != source.key) return support::fail(fmt::format("cache expired, {} != {}", key, source.key));
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return support::fail(errno_text(errno));
    DecodedCache decoded = VR_TRY(decode_type_cache(body));
    if (decoded.canonical_path != source.canonical_path)
        return support::fail(fmt::format("cache made from {}, not {}", decoded.canonical_path, source.canonical_path));
    if (decoded.size != source.size)
        return support::fail(fmt::format("cache expired, size {} != {}", decoded.size, source.size));
    return std::move(decoded.set);
}

// The header and the body, written in one piece through a temporary file and a rename.
support::Result<void> write_cache(const fs::path& cache_path, const CacheSource& source, const Ros2TypeSet& set) {
    TypeCacheHeader header;
    header.kind = ros2_cache_kind;
    header.key = source.key;
    const std::array<unsigned char, 16> head = encode_type_cache_header(header);
    std::string file(reinterpret_cast<const char*>(head.data()), head.size());
    file += encode_type_cache(source, set);
    return support::write_file_atomic(cache_path.string(), file);
}

}  // namespace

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

support::Result<CacheSource> cache_source_of(const fs::path& archive) {
    struct stat st {};
    if (::stat(archive.c_str(), &st) != 0) return support::fail(errno_text(errno));
    if (st.st_mtim.tv_sec < 0) return support::fail("modification time is before 1970");
    CacheSource source;
    // wrapping arithmetic, as the key is defined
    source.key = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000ull +
                 static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    source.size = static_cast<std::uint64_t>(st.st_size);
    std::error_code ec;
    const fs::path canonical = fs::canonical(archive, ec);
    if (ec) return support::fail(ec.message());
    source.canonical_path = canonical.string();
    return source;
}

std::string encode_type_cache(const CacheSource& source, const Ros2TypeSet& set) {
    std::string out;
    put_text(out, source.canonical_path);
    put_u64(out, source.size);
    put_u32(out, static_cast<std::uint32_t>(set.constants.size()));
    for (const auto& c : set.constants) {
        put_text(out, c.owner);
        put_text(out, c.name);
        put_text(out, c.type);
        put_text(out, c.value);
    }
    put_u32(out, static_cast<std::uint32_t>(set.messages.size()));
    for (const auto& m : set.messages) {
        put_text(out, m.name);
        put_fields(out, m.fields);
    }
    put_u32(out, static_cast<std::uint32_t>(set.services.size()));
    for (const auto& s : set.services) {
        put_text(out, s.name);
        put_fields(out, s.request);
        put_fields(out, s.response);
    }
    return out;
}

support::Result<DecodedCache> decode_type_cache(std::string_view body) {
    BodyReader in(body);
    DecodedCache out;
    out.canonical_path = VR_TRY(in.text());
    out.size = VR_TRY(in.fixed(8));
    const std::size_t constants = VR_TRY(in.count());
    out.set.constants.reserve(constants);
    for (std::size_t i = 0; i < constants; ++i) {
        Ros2ConstantEntry c;
        c.owner = VR_TRY(in.text());
        c.name = VR_TRY(in.text());
        c.type = VR_TRY(in.text());
        c.value = VR_TRY(in.text());
        out.set.constants.push_back(std::move(c));
    }
    const std::size_t messages = VR_TRY(in.count());
    out.set.messages.reserve(messages);
    for (std::size_t i = 0; i < messages; ++i) {
        Ros2MessageEntry m;
        m.name = VR_TRY(in.text());
        m.fields = VR_TRY(in.fields());
        out.set.messages.push_back(std::move(m));
    }
    const std::size_t services = VR_TRY(in.count());
    out.set.services.reserve(services);
    for (std::size_t i = 0; i < services; ++i) {
        Ros2ServiceEntry s;
        s.name = VR_TRY(in.text());
        s.request = VR_TRY(in.fields());
        s.response = VR_TRY(in.fields());
        out.set.services.push_back(std::move(s));
    }
    if (in.left() != 0) return support::fail(fmt::format("cache body has {} bytes left over", in.left()));
    return out;
}

support::Result<fs::path> type_cache_path(const fs::path& archive) {
    const std::string name = archive.filename().string();
    if (name.empty() || !support::text::is_valid_utf8(name)) return support::fail("invalid path");
    return fs::path(fmt::format(".{}.cache", name));
}

support::Result<Ros2TypeSet> read_ros2_packages_cached(const fs::path& archive) {
    const fs::path cache_path = VR_TRY(type_cache_path(archive));
    const CacheSource source = VR_TRY(cache_source_of(archive));

    std::error_code ec;
    if (fs::exists(cache_path, ec)) {
        auto cached = read_cache(cache_path, source);
        if (cached) return cached;
        log::info(target, "failed to read cache: {}, error: {}", echo(cache_path.string()),
                  echo(cached.error().message()));
    }

    auto zip = exec_graph_connector::types::readers::zip_reader_new(archive);
    if (!zip) return support::fail(zip.error().message());
    Ros2TypeSet set = collect_types_and_services(scan_archive(*zip));
    if (auto written = write_cache(cache_path, source, set); !written)
        log::warn(target, "failed to write cache: {}, error: {}", echo(cache_path.string()),
                  echo(written.error().message()));
    return set;
}

}  // namespace plugin_ros2::ext_types
