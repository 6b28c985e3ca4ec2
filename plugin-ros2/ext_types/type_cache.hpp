#pragma once
// The private type cache of interface archives: ".<archive file name>.cache" in the working
// directory, a 16-byte header and the encoded `Ros2TypeSet`.
//
// A cache is used only when it was made from the same archive: the header's key is the
// archive's modification time in nanoseconds, and the body starts with the archive's
// canonical path and size, so a file of the same name elsewhere, or the same file with other
// content at the same time stamp, is read again. The file is written to a temporary file and
// renamed over the old one; a write that fails is logged and the loaded set is kept.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "exec-graph-agent/types/type_cache.hpp"
#include "plugin-ros2/ext_types/ros2_read.hpp"
#include "support/error.hpp"

namespace plugin_ros2::ext_types {

using exec_graph_connector::types::CacheSource;
using exec_graph_connector::types::cache_source_of;
using exec_graph_connector::types::encode_type_cache_header;
using exec_graph_connector::types::ros2_cache_kind;
using exec_graph_connector::types::type_cache_path;
using exec_graph_connector::types::TypeCacheHeader;
using exec_graph_connector::types::write_type_cache_header;

// The body: the source's path and size, then the set. Decoding consumes it exactly.
[[nodiscard]] std::string encode_type_cache(const CacheSource& source, const Ros2TypeSet& set);
struct DecodedCache {
    std::string canonical_path;
    std::uint64_t size = 0;
    Ros2TypeSet set;
};
[[nodiscard]] support::Result<DecodedCache> decode_type_cache(std::string_view body);

// The set of an archive: from its cache when that matches, else scanned (and the cache
// rewritten).
[[nodiscard]] support::Result<Ros2TypeSet> read_ros2_packages_cached(const std::filesystem::path& archive);

}  // namespace plugin_ros2::ext_types
