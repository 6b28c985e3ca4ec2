/*
 * Reads ROS 2 package files from a directory tree or a zip archive. read_type_dir lists the files
 * below a path and read_text_file loads one of them, while ZipSource::open_archive reads an
 * archive once and keeps the wanted texts in memory. ZipSource::open then answers from those
 * entries without touching the archive again. Text from both sources passes through checked_utf8
 * before it is handed out.
 */
#include "plugin-ros2/ext_types/package_source.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include "plugin-ros2/ext_types/ros2_read.hpp"
#include "support/log.hpp"
#include "support/text/utf8.hpp"

namespace plugin_ros2::ext_types {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view readers_target = "exec_graph_connector::types::readers";

support::Result<std::string> checked_utf8(std::string bytes) {
    if (!support::text::is_valid_utf8(bytes)) return support::fail("stream did not contain valid UTF-8");
    return bytes;
}

// The match is case-sensitive, and a file named just ".msg" is not wanted because std::filesystem
// sees no extension in it.
bool wanted_entry(const fs::path& path) {
    const fs::path ext = path.extension();
    return path.filename() == "package.xml" || ext == ".msg" || ext == ".srv";
}

struct ArchiveCloser {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
};

// libarchive may have no message to give, and building a std::string from a null pointer is
// undefined, hence the fallback.
std::string archive_text(archive* a, std::string_view fallback) {
    const char* text = archive_error_string(a);
    return text != nullptr ? std::string(text) : std::string(fallback);
}

}  // namespace

// Walks the tree with an explicit stack instead of recursion. A `start` that is not a directory is
// returned as the only file. The order of the result follows the directory iteration, which is
// unspecified.
std::vector<fs::path> read_type_dir(const fs::path& start) {
    std::vector<fs::path> files;
    std::vector<fs::path> stack{start};
    while (!stack.empty()) {
        fs::path path = std::move(stack.back());
        stack.pop_back();
        std::error_code ec;
        // a path that is gone or cannot be examined is no directory: the caller's open reports it
        if (!fs::is_directory(path, ec)) {
            files.push_back(std::move(path));
            continue;
        }
        fs::directory_iterator it(path, ec);
        if (ec) {
            support::log::warn(readers_target, "failed to read directory: {}, error: {}", shown(path.string()),
                               ec.message());
            continue;
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            stack.push_back(it->path());
        }
    }
    return files;
}

support::Result<std::string> read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return support::fail(std::strerror(errno));
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return support::fail(std::strerror(errno));
    return checked_utf8(std::move(bytes));
}

// Roots the name: "pkg/msg/A.msg" becomes "/pkg/msg/A.msg", and a name that is already absolute
// replaces the "/" and stays as it is.
fs::path zip_entry_path(std::string_view name) { return fs::path("/") / fs::path(name); }

support::Result<ZipSource> ZipSource::open_archive(const fs::path& path) {
    std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
    if (!a) return support::fail("out of memory");
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK)
        return support::fail(archive_text(a.get(), "failed to open archive"));

    ZipSource source;
    for (;;) {
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        // A fatal error ends the whole opening, whereas ARCHIVE_FAILED concerns one entry, whose
        // error is stored below so that the others stay usable.
        if (r == ARCHIVE_FATAL) return support::fail(archive_text(a.get(), "invalid archive"));
        const char* raw = archive_entry_pathname(entry);
        if (raw == nullptr) continue;
        // Empty content means the entry was never read; a failed read is stored as an error
        // instead, and open() tells the two apart.
        Entry e{raw, std::nullopt};
        fs::path entry_path = zip_entry_path(e.name);
        if (r == ARCHIVE_FAILED) {
            e.content = support::fail(archive_text(a.get(), "unreadable entry"));
        } else if (archive_entry_filetype(entry) == AE_IFREG && wanted_entry(entry_path)) {
            std::string bytes;
            char buffer[8192];
            for (;;) {
                const la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
                if (n < 0) {
                    e.content = support::fail(archive_text(a.get(), "unreadable entry"));
                    break;
                }
                if (n == 0) {
                    // Validated only once the data is complete, because a multi-byte character can
                    // be split between two buffers.
                    e.content = checked_utf8(std::move(bytes));
                    break;
                }
                // Tested before appending, so `bytes` never grows past the limit; an entry of
                // exactly max_entry_size bytes is accepted. After the break the next header call
                // skips the unread rest.
                if (bytes.size() + static_cast<std::size_t>(n) > max_entry_size) {
                    e.content = support::fail(fmt::format("entry too large (more than {} bytes)", max_entry_size));
                    break;
                }
                bytes.append(buffer, static_cast<std::size_t>(n));
            }
        }
        source.paths_.push_back(std::move(entry_path));
        source.entries_.push_back(std::move(e));
    }
    return source;
}

support::Result<std::string> ZipSource::open(const fs::path& path) const {
    // Rooting the path and then cutting the first character makes "pkg/A.msg" and "/pkg/A.msg"
    // both look for the entry "pkg/A.msg". If a name occurs twice in the archive, the first entry
    // wins.
    std::string name = (fs::path("/") / path).string();
    name.erase(0, 1);
    for (const Entry& e : entries_) {
        if (e.name != name) continue;
        // This tests whether a read took place, not whether it succeeded: a stored read error is
        // returned by the next line with its own reason.
        if (!e.content) return support::fail("entry not read: only manifests and definition files are kept");
        return *e.content;
    }
    return support::fail("specified file not found in archive");
}

}  // namespace plugin_ros2::ext_types
