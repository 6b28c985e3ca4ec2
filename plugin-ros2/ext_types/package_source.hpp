#pragma once
// File sources of the interface package scans: the depth-first walk of a directory tree and
// an opened zip archive with its entries in central-directory order.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace plugin_ros2::ext_types {

// Every file below `start`, depth first: a directory's entries are pushed in listing order
// and taken from the top, so they come back in reverse listing order. A directory that
// cannot be listed is logged at warn level and skipped; a path that cannot be examined is
// returned as a file (opening it reports the problem).
[[nodiscard]] std::vector<std::filesystem::path> read_type_dir(const std::filesystem::path& start);

// A whole file as text; fails with the system's error or when the bytes are not UTF-8.
[[nodiscard]] support::Result<std::string> read_text_file(const std::filesystem::path& path);

// An opened zip archive. The entries of interest (manifests and definition files) are read
// once, while the archive is opened; `open` hands out their text.
class ZipSource {
public:
    // Entries larger than this are refused when opened ("entry too large").
    static constexpr std::uint64_t max_entry_size = 16u << 20;

    // Opens the archive and reads its table of entries; fails with the system's or the
    // archive reader's error.
    static support::Result<ZipSource> open_archive(const std::filesystem::path& path);

    // The entry names in archive order, each joined onto "/".
    [[nodiscard]] const std::vector<std::filesystem::path>& entry_paths() const noexcept { return paths_; }
    // The entry whose name is the path without its leading "/", as UTF-8 text.
    [[nodiscard]] support::Result<std::string> open(const std::filesystem::path& path) const;

private:
    struct Entry {
        std::string name;
        std::optional<support::Result<std::string>> content;  // kept for manifests and definitions
    };
    std::vector<std::filesystem::path> paths_;
    std::vector<Entry> entries_;
};

// "/" joined with an entry name.
[[nodiscard]] std::filesystem::path zip_entry_path(std::string_view name);

}  // namespace plugin_ros2::ext_types
