// Loading a dialect: the definition files of a directory or an archive read in order into one
// set.

#include "plugin-mavlink/ext_types/mavlink.hpp"

#include <filesystem>
#include <istream>

#include <fmt/format.h>

#include "exec-graph-agent/types/readers.hpp"
#include "plugin-mavlink/ext_types/load.hpp"
#include "support/log.hpp"
#include "support/text/debug.hpp"
#include "support/text/echo.hpp"
#include "support/text/utf8.hpp"

namespace plugin_mavlink::ext_types::mavlink {

namespace fs = std::filesystem;
namespace readers = exec_graph_connector::types::readers;
namespace log = support::log;
using support::text::echo;

namespace {

// Up to `limit` bytes of the stream, and whether it holds more (reading stops there).
struct Chunk {
    std::string bytes;
    // When set, `bytes` ends at the last chunk that fitted and is not the file's full content.
    bool more = false;
};
support::Result<Chunk> read_at_most(std::istream& in, std::uint64_t limit) {
    Chunk out;
    char buffer[8192];
    while (in) {
        in.read(buffer, sizeof buffer);
        // The last read usually comes up short and sets the fail state, but gcount still tells how
        // much arrived. That part is appended before the loop condition ends the loop.
        const auto n = static_cast<std::size_t>(in.gcount());
        // `bytes` never grows past the limit, so the subtraction cannot wrap. With a limit of
        // 10000 and 8192 bytes held, 1808 more are accepted and 1809 are not.
        if (n > limit - out.bytes.size()) {
            out.more = true;
            return out;
        }
        out.bytes.append(buffer, n);
    }
    // Only bad() counts as a failure, since reaching the end of the file sets the fail state too.
    if (in.bad()) return support::fail("failed to read the file");
    return out;
}

// The XML files below `path`: one past the per-file limit is refused on its own, like an
// unreadable one; files that together pass the total limit fail the load, as the entries of
// an archive do.
support::Result<MavlinkTypeSet> read_directory(const fs::path& path) {
    const readers::DirReader reader = readers::dir_reader_new(path);
    std::vector<fs::path> found;
    readers::TypeDirWalk walk = readers::read_type_dir(reader, {fs::path()});
    // The order of the walk is kept, and it matters: a message defined in a later file replaces
    // one with the same id.
    while (auto next = walk.next())
        if (has_extension(*next, "xml")) found.push_back(std::move(*next));
    const readers::ArchiveReadLimits& limits = ext_types::definition_limits;
    std::uint64_t left = limits.total_bytes;
    std::vector<DefinitionFile> files;
    files.reserve(found.size());
    for (const fs::path& file : found) {
        auto opened = reader.open(file);
        if (!opened) {
            // The error takes the place of the content, so the file is logged later with its
            // reason and the rest still load. Such a file uses nothing of the total.
            files.push_back({file.string(), support::fail(opened.error().text)});
            continue;
        }
        auto read = read_at_most(**opened, limits.entry_bytes);
        if (!read) {
            files.push_back({file.string(), support::fail(std::move(read.error()))});
        } else if (read->more) {
            files.push_back({file.string(), support::fail(fmt::format("file is larger than {} bytes", limits.entry_bytes))});
        } else if (read->bytes.size() > left) {
            // With both limits at 16 MiB, files of 10 and 7 MiB each pass alone, but the second
            // exceeds the 6 MiB left and the whole load fails. Testing first also keeps the
            // subtraction below from wrapping.
            return support::fail(fmt::format("directory content is larger than {} bytes", limits.total_bytes));
        } else {
            left -= read->bytes.size();
            files.push_back({file.string(), std::move(read->bytes)});
        }
    }
    return read_definition_files(std::move(files));
}

}  // namespace

bool has_extension(const fs::path& path, std::string_view extension) {
    const std::string ext = path.extension().string();
    // extension() includes the dot, which substr(1) drops; on an empty view that call would throw,
    // hence the test before it. The comparison respects case, so "XML" is not "xml".
    return !ext.empty() && std::string_view(ext).substr(1) == extension;
}

MavlinkTypeSet read_definition_files(std::vector<DefinitionFile> files) {
    // One set of tables serves all files, so a later file can extend an enum from an earlier one.
    DialectTables tables;
    for (DefinitionFile& file : files) {
        log::debug(log_target, "parsing {}", echo(file.path));
        const std::string stem = fs::path(file.path).stem().string();
        // A view into `stem`, valid for this pass of the loop only. A name that is not valid UTF-8
        // gives an empty dialect name, and the file is still read.
        const std::string_view dialect = support::text::is_valid_utf8(stem) ? std::string_view(stem) : std::string_view();
        support::Result<void> read = file.content ? read_definition_file(dialect, *file.content, tables)
                                                  : support::Result<void>(std::unexpected(file.content.error()));
        if (!read) log::error(log_target, "failed to parse {}: {}", echo(file.path), echo(read.error().message()));
    }
    log::info(log_target, "parsed {} enums, {} messages", tables.enums.size(), tables.messages.size());
    return convert_tables(tables);
}

support::Result<MavlinkTypeSet> load_mavlink_definitions(const std::string& path) {
    std::error_code ec;
    // Tested first, so a directory whose name ends in ".zip" is read as a directory. An error in
    // the test counts as not being one.
    if (fs::is_directory(path, ec)) return read_directory(path);
    if (has_extension(path, "zip")) return ext_types::read_mavlink_archive(path);
    return support::fail(fmt::format("unsupported file type: {}", support::text::debug(std::string_view(path))));
}

}  // namespace plugin_mavlink::ext_types::mavlink
