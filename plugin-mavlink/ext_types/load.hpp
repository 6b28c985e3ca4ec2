#pragma once
// The MAVLink plugin's load: the dialect of the plugin source read (a directory, or a zip
// archive through its cache file), giving the plugin object that the host initialises into
// every registry. The cache file ".{archive name}.cache" in the working directory holds the
// `TypeCacheHeader` of kind 2 and the encoded set.
//
// Log target: plugin_mavlink::ext_types.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "exec-graph-connector/plugins/host.hpp"
#include "exec-graph-agent/types/readers.hpp"
#include "plugin-mavlink/ext_types/mavlink.hpp"

namespace plugin_mavlink::ext_types {

using mavlink::MavlinkTypeSet;

inline constexpr std::string_view log_target = "plugin_mavlink::ext_types";

// What one load reads at most, from a directory or an archive: one definition file, and all of
// them together. The published definitions are under 3 MB all told (common.xml, the largest,
// about 650 KB), and a loaded dialect takes some 50 times its XML in memory, so a file or a
// whole source past 16 MiB is refused rather than read.
inline constexpr exec_graph_connector::types::readers::ArchiveReadLimits definition_limits{16u << 20, 16u << 20};

// The body of a cache file after the archive's path and size: the set alone. Decoding
// consumes the bytes exactly.
[[nodiscard]] std::string encode_mavlink_type_set(const MavlinkTypeSet& set);
[[nodiscard]] support::Result<MavlinkTypeSet> decode_mavlink_type_set(std::string_view bytes);

// The set of an archive: from its cache when that was made from this archive as it is, else
// read from the archive and the cache rewritten; a cache that cannot be used is logged at info
// level, one that cannot be written at warning level (the set read is kept).
[[nodiscard]] support::Result<MavlinkTypeSet> read_mavlink_archive(const std::filesystem::path& archive);

// The load of a MAVLink plugin source: without a path a plugin without dialect; with one, its
// dialect ("failed to load types: {path}, error: {cause}" when it cannot be read, "loaded
// types: {path}" when it was).
[[nodiscard]] exec_graph_connector::plugins::PluginLoad load_types_task(std::optional<std::string> path,
                                                                        std::uint8_t system_id,
                                                                        std::uint8_t component_id);

}  // namespace plugin_mavlink::ext_types
