#pragma once
// File sources for definitions loaded at run time (dialect XML files, interface packages,
// plugin package files): a directory, every access kept inside it, or a zip archive.

#include <filesystem>
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/file.hpp"

namespace exec_graph_connector::types::readers {

namespace fs = std::filesystem;

// An I/O failure: the kind tells a path outside the base apart from the others.
enum class IoErrorKind : std::uint8_t { InvalidInput, NotFound, Other };
struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string text;
    [[nodiscard]] const std::string& message() const noexcept { return text; }
};
template <class T>
using IoResult = std::expected<T, IoError>;

// A reading handle over a file or an archive entry.
using Reader = std::unique_ptr<std::istream>;

class DirReader {
public:
    // Never fails: a path that cannot be made canonical (a missing directory) is normalised lexically.
    explicit DirReader(const fs::path& directory);

    [[nodiscard]] const fs::path& base() const noexcept { return base_; }
    // The path inside the base that `path` names (links resolved), or "outside of base path".
    [[nodiscard]] IoResult<fs::path> resolve_in_base(const fs::path& path) const;
    // A regular file of at most `support::kMaxDocumentBytes` ("not a regular file", "file is
    // larger than {} bytes").
    [[nodiscard]] IoResult<Reader> open(const fs::path& path) const;
    [[nodiscard]] IoResult<bool> is_dir(const fs::path& path) const;
    [[nodiscard]] IoResult<std::vector<fs::path>> read_dir(const fs::path& path) const;

private:
    fs::path base_;
};

// Bounds on what one read of an archive inflates: per entry and over all entries read.
struct ArchiveReadLimits {
    std::uint64_t entry_bytes = support::kMaxArchiveEntryBytes;
    std::uint64_t total_bytes = support::kMaxArchiveTotalBytes;
};

// One archive entry read whole: its name and its content or the archive reader's error.
struct ZipEntryContent {
    std::string name;
    IoResult<std::string> content;
};

class ZipReader {
public:
    static IoResult<ZipReader> open_archive(const fs::path& archive);

    // The entry named by `path`, with or without a leading '/'; names are matched exactly. An
    // entry that inflates past the default `ArchiveReadLimits::entry_bytes` is an error.
    [[nodiscard]] IoResult<Reader> open(std::string_view path) const;
    [[nodiscard]] const std::vector<std::string>& entries() const noexcept { return entries_; }
    [[nodiscard]] const fs::path& path() const noexcept { return archive_; }
    // The entries whose names `wanted` accepts, in archive order, read in one pass (each
    // `open` reads the archive from its start up to the entry, so reading many entries one by
    // one takes time quadratic in their number). An entry that inflates to more than
    // `limits.entry_bytes` gets the error "entry is larger than {} bytes" (reading stops there);
    // entries that together pass `limits.total_bytes` fail the whole read ("archive content is
    // larger than {} bytes").
    [[nodiscard]] IoResult<std::vector<ZipEntryContent>> read_entries(
        const std::function<bool(std::string_view)>& wanted, const ArchiveReadLimits& limits = {}) const;

private:
    fs::path archive_;
    std::vector<std::string> entries_;
};

[[nodiscard]] DirReader dir_reader_new(const fs::path& directory);
[[nodiscard]] IoResult<ZipReader> zip_reader_new(const fs::path& archive);

// An archive entry name joined onto "/".
[[nodiscard]] fs::path root_anchored_path(std::string_view entry_name);

// The files below the start paths, depth first from a stack (a directory's entries come out
// in the reverse of their listing order); directories are never yielded, paths outside the
// base are dropped, an unlistable directory is logged and skipped.
class TypeDirWalk {
public:
    TypeDirWalk(const DirReader& reader, std::vector<fs::path> start);
    std::optional<fs::path> next();

private:
    const DirReader* reader_;
    std::vector<fs::path> stack_;
};

[[nodiscard]] TypeDirWalk read_type_dir(const DirReader& reader, std::vector<fs::path> start);

// The content of a plugin package's `vantorel.toml`.
enum class VantorelPkgType : std::uint8_t { Ros2, Mavlink };
struct VantorelPkgDef {
    VantorelPkgType type = VantorelPkgType::Ros2;
};
[[nodiscard]] support::Result<VantorelPkgDef> parse_vantorel_pkg_def(std::string_view toml_text);

}  // namespace exec_graph_connector::types::readers
