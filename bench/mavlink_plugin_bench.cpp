// The MAVLink plugin: loading the published common dialect (common.xml with standard.xml and
// minimal.xml) cold from its XML and from the archive cache, and the spec-driven codec per
// message beside the compiled-in dialect on the same payloads (BM_DecodeById in
// mavlink_bench.cpp is the compiled decoder's figure; its encoder is measured here).
//
// The definitions are the dialect files that the build writes from the compiled-in dialect
// (mavlink-dialects/tools), or those where VANTOREL_MAVLINK_DEFINITIONS points.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <benchmark/benchmark.h>

#include "bench/zip_support.hpp"
#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "mavlink-dialects/mavlink/dialects/common/common.hpp"
#include "plugin-mavlink/ext_types/load.hpp"
#include "plugin-mavlink/plugin.hpp"
#include "support/log.hpp"

namespace {

namespace fs = std::filesystem;
namespace common = mavlink_dialects::common;
namespace reg = exec_graph_runner::registry;
using plugin_mavlink::ext_types::mavlink::MavlinkTypeSet;
using plugin_mavlink::message::FramePayload;
using plugin_mavlink::message::MavlinkFrameOrPayload;
using plugin_mavlink::message::MavlinkPayload;

// The environment variable wins and its path is returned unchecked, so a wrong one surfaces later
// as a load error, not as a fall back to the built directory. That directory counts only if it
// holds common.xml; otherwise the result is empty and the benchmarks skip themselves.
std::optional<fs::path> definitions() {
    if (const char* dir = std::getenv("VANTOREL_MAVLINK_DEFINITIONS")) return fs::path(dir);
    const fs::path dir = VANTOREL_MAVLINK_DEFINITIONS_DIR;
    if (fs::exists(dir / "common.xml")) return dir;
    return std::nullopt;
}

// Called before any definitions are loaded, so that log lines below error level do not add to the
// timed work.
void quiet() { support::log::install(support::log::Filter::parse("error"), false); }

void BM_MavlinkLoadXml(benchmark::State& state) {
    quiet();
    const auto dir = definitions();
    if (!dir) return state.SkipWithError("no MAVLink definitions");
    std::size_t messages = 0;
    for (auto _ : state) {
        // Each iteration parses the XML afresh, and the set dies at the end of the loop body, so
        // its destruction is timed too.
        auto set = plugin_mavlink::ext_types::mavlink::load_mavlink_definitions(dir->string());
        if (!set) return state.SkipWithError(set.error().message().c_str());
        messages = set->messages.size();
        benchmark::DoNotOptimize(set);
    }
    // Taken from the last iteration and set once after the loop, so it reports the size of the
    // dialect and not a rate.
    state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_MavlinkLoadXml)->Unit(benchmark::kMillisecond);

// The definitions as a zip archive in a working directory of their own.
class ArchiveDir {
public:
    explicit ArchiveDir(const fs::path& definitions) {
        std::string pattern = (fs::temp_directory_path() / "mavlink-bench-XXXXXX").string();
        // mkdtemp replaces the X's in place, hence the mutable string. On failure all three paths
        // stay empty, which the destructor reads as nothing to undo.
        if (::mkdtemp(pattern.data()) == nullptr) return;
        dir_ = pattern;
        archive_ = dir_ / "common.zip";
        std::vector<std::pair<std::string, std::string>> entries;
        for (const char* name : {"minimal.xml", "standard.xml", "common.xml"}) {
            std::ifstream in(definitions / name, std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            entries.emplace_back(name, content.str());
        }
        vantorel_bench::write_zip(archive_, entries);
        // Saved before the change so the destructor can return. The definitions have been read by
        // now, so a relative path to them was still resolved against the old directory.
        previous_ = fs::current_path();
        fs::current_path(dir_);
    }
    // Leaves the directory before deleting it, since it is the process's working directory until
    // then. The error_code overloads report a failure through ec, which is ignored here, where the
    // plain ones would throw out of a destructor.
    ~ArchiveDir() {
        std::error_code ec;
        if (!previous_.empty()) fs::current_path(previous_, ec);
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    [[nodiscard]] const fs::path& archive() const { return archive_; }
    // Must be the name under which the archive reader keeps its cache. Removing a file that does
    // not exist is no error, so a mismatch would go unnoticed and the cold case would quietly
    // measure cached loads.
    [[nodiscard]] fs::path cache() const { return dir_ / ".common.zip.cache"; }

private:
    fs::path dir_;
    fs::path archive_;
    // Empty until the working directory is about to change; the destructor uses that to decide
    // whether to go back.
    fs::path previous_;
};

// Argument 0: the archive read cold (the cache removed before each load, and written by it);
// 1: read from its cache.
void BM_MavlinkLoadArchive(benchmark::State& state) {
    quiet();
    const auto dir = definitions();
    if (!dir) return state.SkipWithError("no MAVLink definitions");
    ArchiveDir work(*dir);
    const bool cached = state.range(0) == 1;
    // This untimed load proves that the archive can be read and leaves the cache behind, so with
    // argument 1 the first timed iteration already finds it.
    if (!plugin_mavlink::ext_types::read_mavlink_archive(work.archive())) return state.SkipWithError("archive load failed");
    for (auto _ : state) {
        if (!cached) {
            // The timer stops here so that deleting the cache is not charged to the load.
            state.PauseTiming();
            fs::remove(work.cache());
            state.ResumeTiming();
        }
        auto set = plugin_mavlink::ext_types::read_mavlink_archive(work.archive());
        benchmark::DoNotOptimize(set);
    }
}
BENCHMARK(BM_MavlinkLoadArchive)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- the codec per message ----

struct Dialect {
    // The two are used together: the set turns a message id into a name, and the registry turns
    // that name into a type and its spec.
    reg::RegistryHandle registry;
    MavlinkTypeSet set;
};

// Loads on the first call and keeps the outcome for the process, a failure included, so later
// calls cost only the check of the static. Null means that the definitions were not found, did not
// load or were refused by the plugin.
const Dialect* dialect() {
    static const std::optional<Dialect> loaded = []() -> std::optional<Dialect> {
        quiet();
        const auto dir = definitions();
        if (!dir) return std::nullopt;
        auto set = plugin_mavlink::ext_types::mavlink::load_mavlink_definitions(dir->string());
        if (!set) return std::nullopt;
        // The set is copied here before the next line moves the original into the plugin; swapping
        // the two would store a moved-from set.
        Dialect d{exec_graph_connector::nodes::new_agent_registry(), *set};
        plugin_mavlink::MavlinkPlugin plugin(std::move(*set), 255, 190);
        if (!plugin.init(d.registry)) return std::nullopt;
        return d;
    }();
    return loaded ? &*loaded : nullptr;
}

// Goes from id to name by a linear scan, then from name to data type to spec. Gives null if the id
// is not in the set or the name does not parse. It dereferences dialect() unchecked, so callers
// test that for null first.
const plugin_mavlink::trait::MessageSpec* spec_of(const reg::Registry& r, std::uint32_t id) {
    for (const auto& m : dialect()->set.messages) {
        if (m.id != id) continue;
        const auto type = r.parse_data_type("mavlink/messages/" + m.name);
        return type ? plugin_mavlink::ext_types::mavlink::find_message_spec(r, *type) : nullptr;
    }
    return nullptr;
}

// A full-length payload of message R that both decoders take: patterned bytes, enumeration
// fields zero.
template <class R>
mavlink_dialects::MessagePayload sample_payload() {
    std::vector<std::uint8_t> bytes(R::V2_LENGTH);
    // The cast keeps the low eight bits: byte 0 is 11, byte 1 is 48, and byte 7 is 270, stored as
    // 14.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
    auto p = mavlink_dialects::MessagePayload::make(R::ID, bytes, mavlink_dialects::MavLinkVersion::V2);
    const auto& m = common::detail::message_layouts[R::INDEX];
    std::size_t off = 0;
    // Walks the fields in wire order with off at the start of the current one. In HEARTBEAT the
    // four-byte custom_mode comes first, so the first enumeration is zeroed at offset 4.
    for (std::size_t i = 0; i < m.wire_fields; ++i) {
        const auto& w = m.wire[i];
        if (w.kind == mavlink_dialects::detail::ValueKind::Enum)
            std::fill_n(p.bytes.begin() + static_cast<std::ptrdiff_t>(off), w.count * w.wire_size, 0);
        // Advances for every field, zeroed or not; skipping one would shift all later offsets. The
        // count is widened before the multiplication.
        off += std::size_t{w.count} * w.wire_size;
    }
    return p;
}

// Wraps the bytes of sample_payload in the plugin's own input type, so both decoders see the same
// data. The variant is filled by index, with the frame form that also carries the CRC extra.
template <class R>
MavlinkFrameOrPayload plugin_payload() {
    const auto p = sample_payload<R>();
    MavlinkFrameOrPayload out;
    out.value.emplace<1>(FramePayload{
        MavlinkPayload{R::ID, std::vector<std::uint8_t>(p.data().begin(), p.data().end()), p.length,
                       mavlink_dialects::MavLinkVersion::V2},
        R::CRC_EXTRA});
    return out;
}

template <class R>
void BM_PluginDecode(benchmark::State& state) {
    if (dialect() == nullptr) return state.SkipWithError("no MAVLink definitions");
    // Taken once and held through the loop, so that acquiring the registry is not part of the
    // figure.
    auto view = dialect()->registry->read();
    const auto* spec = spec_of(**view, R::ID);
    const MavlinkFrameOrPayload input = plugin_payload<R>();
    // The null test must come first, as the trial decode dereferences spec.
    if (spec == nullptr || !plugin_mavlink::trait::decode_message_payload(*spec, input, **view))
        return state.SkipWithError("sample does not decode");
    for (auto _ : state) {
        auto value = plugin_mavlink::trait::decode_message_payload(*spec, input, **view);
        benchmark::DoNotOptimize(value);
    }
}

template <class R>
void BM_PluginEncode(benchmark::State& state) {
    if (dialect() == nullptr) return state.SkipWithError("no MAVLink definitions");
    auto view = dialect()->registry->read();
    const auto* spec = spec_of(**view, R::ID);
    // The value to encode comes from decoding the sample. A missing spec is turned into an error
    // result, so the single check below covers both failures.
    auto value = spec ? plugin_mavlink::trait::decode_message_payload(*spec, plugin_payload<R>(), **view)
                      : plugin_mavlink::trait::CodecResult<exec_graph_runner::core::Value>(
                            std::unexpected(plugin_mavlink::trait::CodecError::internal_error()));
    if (!value) return state.SkipWithError("sample does not decode");
    for (auto _ : state) {
        auto encoded = plugin_mavlink::trait::encode_message_payload(*spec, value->ref(), **view);
        benchmark::DoNotOptimize(encoded);
    }
}

template <class R>
void BM_CompiledEncode(benchmark::State& state) {
    // Decoding the sample gives a filled record to encode, matching what BM_PluginEncode starts
    // from.
    auto decoded = common::decode_message<R>(sample_payload<R>());
    if (!decoded) return state.SkipWithError("sample does not decode");
    const R record = *decoded;
    for (auto _ : state) {
        // The record is passed by address beside its layout, so the layout must be the one at R's
        // own index.
        auto p = mavlink_dialects::detail::encode_record(common::detail::message_layouts[R::INDEX], &record,
                                                         mavlink_dialects::MavLinkVersion::V2);
        benchmark::DoNotOptimize(p);
    }
}

// The messages of BM_DecodeById: 9 bytes with enumerations and a flag set, 28 bytes of plain
// numbers, 225 bytes with a 45-float array, 167 bytes with a 72-element u16 array.
#define MAVLINK_CODEC_BENCH(R, NAME)                                                     \
    BENCHMARK(BM_PluginDecode<common::R>)->Name("BM_PluginDecode/" NAME);                \
    BENCHMARK(BM_PluginEncode<common::R>)->Name("BM_PluginEncode/" NAME);                \
    BENCHMARK(BM_CompiledEncode<common::R>)->Name("BM_CompiledEncode/" NAME);
// Each use registers three benchmarks, and the adjacent literals join into names such as
// "BM_PluginDecode/Heartbeat_9B", so the rows of one message share a suffix.
MAVLINK_CODEC_BENCH(Heartbeat, "Heartbeat_9B")
MAVLINK_CODEC_BENCH(Attitude, "Attitude_28B")
MAVLINK_CODEC_BENCH(LocalPositionNedCov, "LocalPositionNedCov_225B")
MAVLINK_CODEC_BENCH(ObstacleDistance, "ObstacleDistance_167B")
#undef MAVLINK_CODEC_BENCH

}  // namespace
