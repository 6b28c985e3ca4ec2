#pragma once
// The editor's files, embedded gzip-compressed at build time (editor/ in the source tree).

#include <span>
#include <string_view>

namespace exec_graph_web::assets {

struct EditorAsset {
    std::string_view path;          // the route
    std::string_view gzip;          // one gzip member
    std::string_view content_type;
};

[[nodiscard]] std::span<const EditorAsset> editor_assets() noexcept;

}  // namespace exec_graph_web::assets
