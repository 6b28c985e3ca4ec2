/*
 * Keeps the type set of an interface archive as a flat byte body and restores it from there. A
 * load works out the cache path and the archive's identity first, then tries the cache, and on a
 * miss scans the archive and writes the cache anew. Encoding and decoding mirror each other step
 * by step: the body holds counts and values without names or tags, so the order of the calls is
 * the format. A change on one side needs the same change on the other.
 */
#include "plugin-ros2/ext_types/type_cache.hpp"

#include <system_error>

#include <fmt/format.h>

#include "exec-graph-agent/types/readers.hpp"
#include "support/log.hpp"
#include "support/text/echo.hpp"

namespace plugin_ros2::ext_types {

namespace fs = std::filesystem;
namespace log = support::log;
using support::text::echo;

namespace {

constexpr std::string_view target = "plugin_ros2::ext_types";

using exec_graph_connector::types::CacheBodyReader;
using exec_graph_connector::types::put_cache_text;
using exec_graph_connector::types::put_cache_u32;
using exec_graph_connector::types::put_cache_u64;

// Writes the count, then for each field two texts, one flag byte and the size as a u64.
// `read_fields` takes them back in this order; message fields and both halves of a service share
// the pair.
void put_fields(std::string& out, const std::vector<Ros2FieldEntry>& fields) {
    put_cache_u32(out, static_cast<std::uint32_t>(fields.size()));
    for (const auto& f : fields) {
        put_cache_text(out, f.name);
        put_cache_text(out, f.type);
        out.push_back(f.is_array ? '\1' : '\0');
        put_cache_u64(out, f.fixed_size);
    }
}

support::Result<std::vector<Ros2FieldEntry>> read_fields(CacheBodyReader& in) {
    const std::size_t n = VR_TRY(in.count());
    std::vector<Ros2FieldEntry> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        Ros2FieldEntry f;
        f.name = VR_TRY(in.text());
        f.type = VR_TRY(in.text());
        f.is_array = VR_TRY(in.boolean());
        f.fixed_size = VR_TRY(in.fixed(8));
        out.push_back(std::move(f));
    }
    return out;
}

// Each failure here, whether in the file, the decoding or the comparison with the source, comes
// back as an error that `read_ros2_packages_cached` treats as a miss and not as a failed load.
support::Result<Ros2TypeSet> read_cache(const fs::path& cache_path, const CacheSource& source) {
    const std::string body = VR_TRY(exec_graph_connector::types::read_type_cache_file(cache_path, source));
    DecodedCache decoded = VR_TRY(decode_type_cache(body));
    VR_TRY_VOID(exec_graph_connector::types::check_cache_source(decoded.canonical_path, decoded.size, source));
    // The set is a member of a local, which a plain return would copy; the move hands over its
    // vectors.
    return std::move(decoded.set);
}

// The header and the body, written in one piece through a temporary file and a rename.
support::Result<void> write_cache(const fs::path& cache_path, const CacheSource& source, const Ros2TypeSet& set) {
    return exec_graph_connector::types::write_type_cache_file(cache_path, ros2_cache_kind, source.key,
                                                              encode_type_cache(source, set));
}

}  // namespace

std::string encode_type_cache(const CacheSource& source, const Ros2TypeSet& set) {
    std::string out;
    exec_graph_connector::types::put_cache_source(out, source);
    put_cache_u32(out, static_cast<std::uint32_t>(set.constants.size()));
    for (const auto& c : set.constants) {
        put_cache_text(out, c.owner);
        put_cache_text(out, c.name);
        put_cache_text(out, c.type);
        put_cache_text(out, c.value);
    }
    put_cache_u32(out, static_cast<std::uint32_t>(set.messages.size()));
    for (const auto& m : set.messages) {
        put_cache_text(out, m.name);
        put_fields(out, m.fields);
    }
    put_cache_u32(out, static_cast<std::uint32_t>(set.services.size()));
    for (const auto& s : set.services) {
        put_cache_text(out, s.name);
        put_fields(out, s.request);
        put_fields(out, s.response);
    }
    return out;
}

support::Result<DecodedCache> decode_type_cache(std::string_view body) {
    CacheBodyReader in(body);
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
        m.fields = VR_TRY(read_fields(in));
        out.set.messages.push_back(std::move(m));
    }
    const std::size_t services = VR_TRY(in.count());
    out.set.services.reserve(services);
    for (std::size_t i = 0; i < services; ++i) {
        Ros2ServiceEntry s;
        s.name = VR_TRY(in.text());
        s.request = VR_TRY(read_fields(in));
        s.response = VR_TRY(read_fields(in));
        out.set.services.push_back(std::move(s));
    }
    // A body that decodes but is longer than its counts say is refused as a whole: one extra byte
    // at the end gives "cache body has 1 bytes left over".
    if (in.left() != 0) return support::fail(fmt::format("cache body has {} bytes left over", in.left()));
    return out;
}

support::Result<Ros2TypeSet> read_ros2_packages_cached(const fs::path& archive) {
    const fs::path cache_path = VR_TRY(type_cache_path(archive));
    // Taken before the archive is opened. If the archive is replaced during the scan, the cache
    // then carries the earlier identity and not that of the new file.
    const CacheSource source = VR_TRY(cache_source_of(archive));

    std::error_code ec;
    // The overload with `ec` does not throw; an error while looking counts as no cache and leads
    // to the scan.
    if (fs::exists(cache_path, ec)) {
        auto cached = read_cache(cache_path, source);
        // Only a good cache ends the call here. After a bad one the scan below runs and its result
        // replaces the file.
        if (cached) return cached;
        log::info(target, "failed to read cache: {}, error: {}", echo(cache_path.string()),
                  echo(cached.error().message()));
    }

    auto zip = exec_graph_connector::types::readers::zip_reader_new(archive);
    // With no usable cache there is nothing to fall back on, so an archive that cannot be opened
    // fails the load.
    if (!zip) return support::fail(zip.error().message());
    Ros2TypeSet set = collect_types_and_services(scan_archive(*zip));
    if (auto written = write_cache(cache_path, source, set); !written)
        log::warn(target, "failed to write cache: {}, error: {}", echo(cache_path.string()),
                  echo(written.error().message()));
    return set;
}

}  // namespace plugin_ros2::ext_types
