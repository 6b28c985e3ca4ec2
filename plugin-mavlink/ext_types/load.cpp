/*
 * Loads a zip archive's MAVLink definitions through a binary cache file and turns a loaded dialect
 * into the plugin object. read_mavlink_archive tries the cache first; when that is absent or
 * fails, it unpacks and parses the XML entries and writes the cache anew. The encoder and the read
 * functions behind the decoder agree by order alone, so a change to one needs the same change in
 * the other. load_types_task gets here by way of mavlink::load_mavlink_definitions, which chooses
 * between a directory and an archive.
 */
#include "plugin-mavlink/ext_types/load.hpp"

#include <fmt/format.h>

#include "exec-graph-agent/types/type_cache.hpp"
#include "plugin-mavlink/plugin.hpp"
#include "support/log.hpp"
#include "support/text/echo.hpp"

namespace plugin_mavlink::ext_types {

namespace fs = std::filesystem;
namespace cache = exec_graph_connector::types;
namespace readers = exec_graph_connector::types::readers;
namespace log = support::log;
using mavlink::MavlinkEnumDef;
using mavlink::MavlinkFieldDef;
using mavlink::MavlinkMessageDef;
using support::text::echo;

namespace {

// An error from any step here is not fatal to the load: read_mavlink_archive logs it and reads the
// archive instead.
support::Result<MavlinkTypeSet> read_cache(const fs::path& cache_path, const cache::CacheSource& source) {
    const std::string body = VR_TRY(cache::read_type_cache_file(cache_path, source));
    cache::CacheBodyReader in(body);
    // Path and size stand before the set and must be taken in this order, since each read moves
    // the reader forward.
    const std::string canonical_path = VR_TRY(in.text());
    const std::uint64_t size = VR_TRY(in.fixed(8));
    VR_TRY_VOID(cache::check_cache_source(canonical_path, size, source));
    // What the reader has not consumed is the set. With a body of 1000 bytes and 940 left,
    // decoding starts at offset 60. The temporary substring lives until the call returns, and the
    // set keeps strings of its own.
    return decode_mavlink_type_set(body.substr(body.size() - in.left()));
}

support::Result<MavlinkFieldDef> read_field(cache::CacheBodyReader& in) {
    MavlinkFieldDef f;
    f.name = VR_TRY(in.text());
    f.description = VR_TRY(in.text());
    const std::uint64_t code = VR_TRY(in.fixed(1));
    // Checked before the cast, so that a damaged byte cannot become a scalar type outside the
    // enumeration.
    if (code >= trait::scalar_type_count) return support::fail(fmt::format("cache body holds an invalid type {}", code));
    f.scalar_type = static_cast<trait::MavlinkScalarType>(code);
    if (VR_TRY(in.boolean())) f.enum_name = VR_TRY(in.text());
    if (VR_TRY(in.boolean())) {
        const std::uint64_t length = VR_TRY(in.fixed(1));
        // In the definition a length of 0 means a single value, and the encoder writes no length
        // for those. A zero behind a set flag is therefore damage, and accepting it would quietly
        // turn an array into a single value.
        if (length == 0) return support::fail("cache body holds an array of length 0");
        f.array_length = static_cast<std::uint8_t>(length);
    }
    return f;
}

support::Result<MavlinkMessageDef> read_message(cache::CacheBodyReader& in) {
    MavlinkMessageDef m;
    m.id = static_cast<std::uint32_t>(VR_TRY(in.fixed(4)));
    m.name = VR_TRY(in.text());
    m.description = VR_TRY(in.text());
    const std::size_t fields = VR_TRY(in.count());
    // Wire order positions are single bytes, 0 to 255, so 256 fields is the most they can address.
    // The test comes before the reserve, which keeps a damaged count from asking for a huge
    // allocation.
    if (fields > 256) return support::fail(fmt::format("cache body holds a message of {} fields", fields));
    m.fields.reserve(fields);
    for (std::size_t i = 0; i < fields; ++i) m.fields.push_back(VR_TRY(read_field(in)));
    const std::size_t order = VR_TRY(in.count());
    m.wire_order.reserve(order);
    for (std::size_t i = 0; i < order; ++i) m.wire_order.push_back(static_cast<std::uint8_t>(VR_TRY(in.fixed(1))));
    m.crc_extra = static_cast<std::uint8_t>(VR_TRY(in.fixed(1)));
    return m;
}

// Takes the parts in the order the encoder's enum loop puts them; within an entry the value sits
// between name and description.
support::Result<MavlinkEnumDef> read_enum(cache::CacheBodyReader& in) {
    MavlinkEnumDef e;
    e.name = VR_TRY(in.text());
    e.description = VR_TRY(in.text());
    e.bitmask = VR_TRY(in.boolean());
    const std::size_t entries = VR_TRY(in.count());
    e.entries.reserve(entries);
    for (std::size_t i = 0; i < entries; ++i) {
        mavlink::MavlinkEnumEntry entry;
        entry.name = VR_TRY(in.text());
        entry.value = static_cast<std::uint32_t>(VR_TRY(in.fixed(4)));
        entry.description = VR_TRY(in.text());
        e.entries.push_back(std::move(entry));
    }
    return e;
}

}  // namespace

// Lists are written behind their counts and optional parts behind a flag byte, which is how the
// decoder knows where each ends. The lists are vectors walked in order, so equal sets give equal
// bytes.
std::string encode_mavlink_type_set(const MavlinkTypeSet& set) {
    std::string out;
    cache::put_cache_u32(out, static_cast<std::uint32_t>(set.enums.size()));
    for (const MavlinkEnumDef& e : set.enums) {
        cache::put_cache_text(out, e.name);
        cache::put_cache_text(out, e.description);
        cache::put_cache_u8(out, e.bitmask ? 1 : 0);
        cache::put_cache_u32(out, static_cast<std::uint32_t>(e.entries.size()));
        for (const auto& entry : e.entries) {
            cache::put_cache_text(out, entry.name);
            cache::put_cache_u32(out, entry.value);
            cache::put_cache_text(out, entry.description);
        }
    }
    cache::put_cache_u32(out, static_cast<std::uint32_t>(set.messages.size()));
    for (const MavlinkMessageDef& m : set.messages) {
        cache::put_cache_u32(out, m.id);
        cache::put_cache_text(out, m.name);
        cache::put_cache_text(out, m.description);
        cache::put_cache_u32(out, static_cast<std::uint32_t>(m.fields.size()));
        for (const MavlinkFieldDef& f : m.fields) {
            cache::put_cache_text(out, f.name);
            cache::put_cache_text(out, f.description);
            // The type is stored as its number in the enumeration, so renumbering
            // MavlinkScalarType changes what bytes already in cache files mean.
            cache::put_cache_u8(out, static_cast<std::uint8_t>(f.scalar_type));
            cache::put_cache_u8(out, f.enum_name ? 1 : 0);
            if (f.enum_name) cache::put_cache_text(out, *f.enum_name);
            // A single value writes just the flag 0; an array of 16 writes 1 and then 16.
            cache::put_cache_u8(out, f.array_length != 0 ? 1 : 0);
            if (f.array_length != 0) cache::put_cache_u8(out, f.array_length);
        }
        cache::put_cache_u32(out, static_cast<std::uint32_t>(m.wire_order.size()));
        for (std::uint8_t i : m.wire_order) cache::put_cache_u8(out, i);
        cache::put_cache_u8(out, m.crc_extra);
    }
    return out;
}

support::Result<MavlinkTypeSet> decode_mavlink_type_set(std::string_view bytes) {
    cache::CacheBodyReader in(bytes);
    MavlinkTypeSet set;
    const std::size_t enums = VR_TRY(in.count());
    set.enums.reserve(enums);
    for (std::size_t i = 0; i < enums; ++i) set.enums.push_back(VR_TRY(read_enum(in)));
    const std::size_t messages = VR_TRY(in.count());
    set.messages.reserve(messages);
    for (std::size_t i = 0; i < messages; ++i) set.messages.push_back(VR_TRY(read_message(in)));
    // Leftover bytes mean the data was not laid out as read, even though each part decoded, so the
    // set is refused rather than returned.
    if (in.left() != 0) return support::fail(fmt::format("cache body has {} bytes left over", in.left()));
    return set;
}

support::Result<MavlinkTypeSet> read_mavlink_archive(const fs::path& archive) {
    // Unlike an unusable cache, a failure in either of these two calls ends the load. The source
    // is taken before the archive is opened; it serves both to check the old cache and to label
    // the new one.
    const fs::path cache_path = VR_TRY(cache::type_cache_path(archive));
    const cache::CacheSource source = VR_TRY(cache::cache_source_of(archive));

    std::error_code ec;
    // With the error code form, a failing test counts as no cache instead of throwing. A missing
    // cache is not logged, only one that cannot be used.
    if (fs::exists(cache_path, ec)) {
        auto cached = read_cache(cache_path, source);
        if (cached) return cached;
        log::info(log_target, "failed to read cache: {}, error: {}", echo(cache_path.string()),
                  echo(cached.error().message()));
    }

    auto zip = readers::zip_reader_new(archive);
    if (!zip) return support::fail(zip.error().message());
    auto entries = zip->read_entries(
        [](std::string_view name) { return mavlink::has_extension(readers::root_anchored_path(name), "xml"); }, definition_limits);
    if (!entries) return support::fail(entries.error().message());
    std::vector<mavlink::DefinitionFile> files;
    files.reserve(entries->size());
    for (auto& entry : *entries) {
        // The empty failure is a placeholder that both branches replace. An entry that could not
        // be read travels on with its error, so read_definition_files can log it and still use the
        // others.
        support::Result<std::string> content = support::fail("");
        if (entry.content)
            content = std::move(*entry.content);
        else
            content = support::fail(std::move(entry.content.error().text));
        files.push_back({readers::root_anchored_path(entry.name).string(), std::move(content)});
    }
    MavlinkTypeSet set = mavlink::read_definition_files(std::move(files));

    std::string body;
    // The source goes first and the set after it, the order in which read_cache takes them apart.
    cache::put_cache_source(body, source);
    body += encode_mavlink_type_set(set);
    if (auto written = cache::write_type_cache_file(cache_path, cache::mavlink_cache_kind, source.key, body); !written)
        log::warn(log_target, "failed to write cache: {}, error: {}", echo(cache_path.string()),
                  echo(written.error().message()));
    return set;
}

// The parameters are taken by value because this is a coroutine: the copies live in its frame, so
// they stay valid even if it runs on after the caller's arguments are gone.
exec_graph_connector::plugins::PluginLoad load_types_task(std::optional<std::string> path, std::uint8_t system_id,
                                                          std::uint8_t component_id) {
    if (!path) co_return std::make_unique<MavlinkPlugin>(std::nullopt, system_id, component_id);
    auto types = mavlink::load_mavlink_definitions(*path);
    if (!types)
        co_return support::fail(
            fmt::format("failed to load types: {}, error: {}", echo(*path), types.error().message()));
    log::info(log_target, "loaded types: {}", echo(*path));
    co_return std::make_unique<MavlinkPlugin>(std::move(*types), system_id, component_id);
}

}  // namespace plugin_mavlink::ext_types
