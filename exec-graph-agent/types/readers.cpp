/*
 * Reads package content either from a directory or from a zip archive, and parses the short TOML
 * definition of a package. Directory access goes through one path check that keeps it below a base
 * folder; opening, testing and listing start there. The directory walk drives those calls with a
 * stack of its own and hands out one file path at a time. Archive access lists the entry names
 * once, then opens the archive anew for each later read, so the file must stay in place while its
 * reader is in use. Failures are returned as values rather than thrown.
 */
#include "exec-graph-agent/types/readers.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "support/log.hpp"
#include "support/toml.hpp"

namespace exec_graph_connector::types::readers {

namespace {

constexpr std::string_view kTarget = "exec_graph_connector::types::readers";

// Only a missing path gets a kind of its own, so a caller can tell it from the other system
// errors, such as refused permission, which all become Other.
IoError os_error(const std::error_code& ec) {
    auto kind = ec == std::errc::no_such_file_or_directory ? IoErrorKind::NotFound : IoErrorKind::Other;
    return IoError{kind, ec.message()};
}

IoError outside_base() { return IoError{IoErrorKind::InvalidInput, "outside of base path"}; }

// Compares whole components, not characters: "/a/bc" does not lie in "/a/b", though the text
// starts the same. The base itself counts as inside.
bool starts_with_components(const fs::path& path, const fs::path& base) {
    auto [b, p] = std::mismatch(base.begin(), base.end(), path.begin(), path.end());
    return b == base.end();
}

// An archive opened for reading; freed on scope exit.
struct ArchiveHandle {
    archive* a = archive_read_new();
    ~ArchiveHandle() { archive_read_free(a); }
    ArchiveHandle() = default;
    // With copying deleted there is no implicit move either, so the raw pointer is freed exactly
    // once; open_zip therefore hands the handle out in a unique_ptr.
    ArchiveHandle(const ArchiveHandle&) = delete;
    ArchiveHandle& operator=(const ArchiveHandle&) = delete;
    [[nodiscard]] IoError error() const {
        const char* text = archive_error_string(a);
        return IoError{IoErrorKind::Other, text ? text : "archive error"};
    }
};

// Only the zip format is enabled, so an archive of another format fails here or at the first
// header. 8192 is the block size for reading the file.
IoResult<std::unique_ptr<ArchiveHandle>> open_zip(const fs::path& path) {
    auto handle = std::make_unique<ArchiveHandle>();
    archive_read_support_format_zip(handle->a);
    if (archive_read_open_filename(handle->a, path.c_str(), 8192) != ARCHIVE_OK) return std::unexpected(handle->error());
    return handle;
}

}  // namespace

DirReader::DirReader(const fs::path& directory) {
    std::error_code ec;
    fs::path canonical = fs::canonical(directory, ec);
    if (!ec) {
        base_ = std::move(canonical);
        return;
    }
    // A directory that does not exist (yet) is normalised like the paths joined onto it, so that
    // "./store" holds "store/x.json" and a missing file reads as missing.
    base_ = directory.lexically_normal();
    // "./store/" normalises to "store/", whose last component is empty and would never match the
    // "x.json" of "store/x.json". Dropping it leaves "store"; a bare root is left alone.
    if (base_.has_relative_path() && base_.filename().empty()) base_ = base_.parent_path();
}

IoResult<fs::path> DirReader::resolve_in_base(const fs::path& path) const {
    // An absolute `path` replaces the base in the join, so it passes only if it already points
    // below the base. Normalising first folds "..": with base "/srv/t", "../x" becomes "/srv/x"
    // and is refused.
    fs::path joined = (base_ / path).lexically_normal();
    if (!starts_with_components(joined, base_)) return std::unexpected(outside_base());
    // Links are resolved before the check, so a link inside the base cannot lead out of it.
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(joined, ec);
    if (ec) return joined;
    // A base that does not exist was kept as given (relative, perhaps): compare it in the same
    // form, so that a missing folder reads as missing rather than as outside.
    std::error_code base_ec;
    const fs::path base = fs::weakly_canonical(base_, base_ec);
    if (!starts_with_components(resolved, base_ec ? base_ : base)) return std::unexpected(outside_base());
    // The path is returned with its links unresolved, so names built from it still begin with the
    // base and pass the first check again.
    return joined;
}

IoResult<Reader> DirReader::open(const fs::path& path) const {
    auto resolved = resolve_in_base(path);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    std::error_code ec;
    auto status = fs::status(*resolved, ec);
    if (fs::is_directory(status)) return std::unexpected(IoError{IoErrorKind::Other, "Is a directory"});
    // Checked before opening: opening a FIFO waits for a writer, and a device may never end.
    if (!ec && !fs::is_regular_file(status)) return std::unexpected(IoError{IoErrorKind::Other, "not a regular file"});
    if (auto size = fs::file_size(*resolved, ec); !ec && size > support::kMaxDocumentBytes)
        return std::unexpected(IoError{IoErrorKind::Other, support::too_large_text(support::kMaxDocumentBytes)});
    auto file = std::make_unique<std::ifstream>(*resolved, std::ios::binary);
    // A missing file gets this far, since the checks above act only when `ec` is clear or the path
    // is a directory. Without an errno the failure is taken as a missing file.
    if (!*file) return std::unexpected(os_error(std::error_code(errno ? errno : ENOENT, std::generic_category())));
    return Reader(std::move(file));
}

// False also covers a path that does not exist; an error is returned only when the path leads
// outside the base.
IoResult<bool> DirReader::is_dir(const fs::path& path) const {
    auto resolved = resolve_in_base(path);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    std::error_code ec;
    return fs::is_directory(*resolved, ec);
}

// Entries carry the full joined path, not the bare name, and come in whatever order the file
// system gives them.
IoResult<std::vector<fs::path>> DirReader::read_dir(const fs::path& path) const {
    auto resolved = resolve_in_base(path);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    std::error_code ec;
    fs::directory_iterator it(*resolved, ec);
    if (ec) return std::unexpected(os_error(ec));
    std::vector<fs::path> entries;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    return entries;
}

namespace {

// The whole content of the entry whose header was read last, at most `limit` bytes.
IoResult<std::string> read_entry_data(const ArchiveHandle& handle, std::uint64_t limit) {
    std::string data;
    char buffer[8192];
    for (;;) {
        la_ssize_t n = archive_read_data(handle.a, buffer, sizeof buffer);
        if (n < 0) return std::unexpected(handle.error());
        if (n == 0) return data;
        // `data` never grows beyond `limit`, so the subtraction cannot wrap. With a limit of 10000
        // and 8192 bytes held, a next chunk of 1808 bytes fits and one of 1809 is refused before
        // it is appended.
        if (static_cast<std::uint64_t>(n) > limit - data.size())
            return std::unexpected(IoError{IoErrorKind::Other, fmt::format("entry is larger than {} bytes", limit)});
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

// Calls `visit(handle, name)` for each entry of the archive in order until it returns false.
// An entry whose data `visit` leaves unread is skipped by the next header read.
template <class Visit>
IoResult<void> for_each_entry(const fs::path& archive, Visit&& visit) {
    auto handle = open_zip(archive);
    if (!handle) return std::unexpected(std::move(handle.error()));
    archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header((*handle)->a, &entry);
        if (rc == ARCHIVE_EOF) return {};
        // A warning still leaves a usable entry, so the walk goes on; anything worse ends it with
        // the archive's own error text.
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return std::unexpected((*handle)->error());
        // The name belongs to the entry, which the next header read overwrites, so `visit` must
        // copy what it wants to keep.
        const char* name = archive_entry_pathname(entry);
        if (!visit(**handle, std::string_view(name ? name : ""))) return {};
    }
}

IoError no_entry(std::string_view name) {
    return IoError{IoErrorKind::NotFound, fmt::format("no entry named `{}` in the archive", name)};
}

}  // namespace

// Walking all headers here also makes a damaged or unreadable archive fail at once instead of at
// the first lookup.
IoResult<ZipReader> ZipReader::open_archive(const fs::path& path) {
    ZipReader reader;
    reader.archive_ = path;
    auto listed = for_each_entry(path, [&](const ArchiveHandle&, std::string_view name) {
        reader.entries_.emplace_back(name);
        return true;
    });
    if (!listed) return std::unexpected(std::move(listed.error()));
    return reader;
}

// "a/b.json" and "/a/b.json" both become "a/b.json", the form compared with the stored names. A
// name that was not listed is refused without touching the archive.
IoResult<Reader> ZipReader::open(std::string_view path) const {
    std::string name = root_anchored_path(path).string();
    name.erase(0, 1);  // the one leading '/'
    if (std::find(entries_.begin(), entries_.end(), name) == entries_.end()) return std::unexpected(no_entry(name));
    // Stays empty when the walk meets no such entry, which can happen if the archive changed after
    // it was listed; otherwise it holds the data or the read error.
    std::optional<IoResult<std::string>> content;
    auto walked = for_each_entry(archive_, [&](const ArchiveHandle& handle, std::string_view entry) {
        if (entry != name) return true;
        content = read_entry_data(handle, ArchiveReadLimits{}.entry_bytes);
        // Stops at the first match, so of several entries with the same name the first one counts.
        return false;
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (!content) return std::unexpected(no_entry(name));
    if (!*content) return std::unexpected(std::move(content->error()));
    return Reader(std::make_unique<std::istringstream>(std::move(**content)));
}

// An entry that cannot be read, or is over its own limit, is kept in the result with its error and
// the walk goes on. Going over the total fails the whole call and drops what was collected.
IoResult<std::vector<ZipEntryContent>> ZipReader::read_entries(const std::function<bool(std::string_view)>& wanted,
                                                                const ArchiveReadLimits& limits) const {
    std::vector<ZipEntryContent> out;
    std::uint64_t left = limits.total_bytes;
    bool over_total = false;
    auto walked = for_each_entry(archive_, [&](const ArchiveHandle& handle, std::string_view entry) {
        if (entry.empty() || !wanted(entry)) return true;
        IoResult<std::string> content = read_entry_data(handle, limits.entry_bytes);
        if (content) {
            // The entry is already in memory when it is measured. With a total of 100, entries of
            // 60 and 30 bytes leave 10, so one of 11 ends the walk; failed entries use up nothing.
            if (content->size() > left) {
                over_total = true;
                return false;
            }
            left -= content->size();
        }
        out.push_back({std::string(entry), std::move(content)});
        return true;
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    if (over_total)
        return std::unexpected(
            IoError{IoErrorKind::Other, fmt::format("archive content is larger than {} bytes", limits.total_bytes)});
    return out;
}

DirReader dir_reader_new(const fs::path& directory) { return DirReader(directory); }
IoResult<ZipReader> zip_reader_new(const fs::path& archive) { return ZipReader::open_archive(archive); }

// Joining an already absolute name replaces the "/" on the left, so the leading slash is not
// doubled. ".." components are kept as they are.
fs::path root_anchored_path(std::string_view entry_name) { return fs::path("/") / fs::path(std::string(entry_name)); }

// Keeps only a pointer to the reader, which must outlive the walk.
TypeDirWalk::TypeDirWalk(const DirReader& reader, std::vector<fs::path> start)
    : reader_(&reader), stack_(std::move(start)) {}

// Depth first, last pushed first out: a directory's entries go on top of the stack and are
// finished before older ones. A path outside the base is passed over silently, while a missing one
// is returned like a file, leaving the error to whoever opens it.
std::optional<fs::path> TypeDirWalk::next() {
    while (!stack_.empty()) {
        fs::path path = std::move(stack_.back());
        stack_.pop_back();
        auto dir = reader_->is_dir(path);
        if (!dir) continue;
        if (!*dir) return path;
        auto entries = reader_->read_dir(path);
        if (!entries) {
            support::log::warn(kTarget, "failed to read directory: {}, error: {}", path.string(), entries.error().text);
            continue;
        }
        for (auto& entry : *entries) stack_.push_back(std::move(entry));
    }
    return std::nullopt;
}

TypeDirWalk read_type_dir(const DirReader& reader, std::vector<fs::path> start) {
    return TypeDirWalk(reader, std::move(start));
}

// Only `type` is looked at and other keys are ignored; its value must match exactly, case
// included.
support::Result<VantorelPkgDef> parse_vantorel_pkg_def(std::string_view toml_text) {
    toml::table table;
    try {
        table = support::parse_toml(toml_text);
    } catch (const toml::parse_error& e) {
        return support::fail(std::string(e.description()));
    } catch (const support::TomlInvariantBroken&) {
        return support::fail("malformed package definition");
    }
    const toml::node* type = table.get("type");
    if (!type) return support::fail("missing field `type`");
    // Empty when the node is not a string, so `type = 1` gets the type error rather than the
    // unknown variant one.
    auto text = type->value<std::string>();
    if (!text) return support::fail("invalid type: expected string, expected `ros2` or `mavlink`");
    if (*text == "ros2") return VantorelPkgDef{VantorelPkgType::Ros2};
    if (*text == "mavlink") return VantorelPkgDef{VantorelPkgType::Mavlink};
    return support::fail(fmt::format("unknown variant `{}`, expected `ros2` or `mavlink`", *text));
}

}  // namespace exec_graph_connector::types::readers
