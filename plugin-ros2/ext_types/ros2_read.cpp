/*
 * Finds ROS 2 packages in a directory tree or zip archive and collects their messages, services
 * and constants for import. Both scans gather the package.xml manifests first, then parse the .msg
 * and .srv files lying directly in the msg and srv folders beside each manifest into tables keyed
 * "pkg/Name". The collecting step works on those tables alone: it orders messages by dependency
 * and drops entries that name a type absent from the message table. An unreadable or malformed
 * file is logged and skipped without ending the scan.
 */
#include "plugin-ros2/ext_types/ros2_read.hpp"

#include <iterator>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "plugin-ros2/ext_types/type_cache.hpp"
#include "support/json/write.hpp"
#include "support/log.hpp"
#include "support/text/echo.hpp"
#include "support/text/utf8.hpp"

namespace plugin_ros2::ext_types {

namespace fs = std::filesystem;
namespace log = support::log;
using support::text::echo;
namespace readers = exec_graph_connector::types::readers;

namespace {

// A whole opened file or archive entry as UTF-8 text.
support::Result<std::string> read_text(readers::IoResult<readers::Reader> opened) {
    if (!opened) return support::fail(opened.error().message());
    std::string bytes((std::istreambuf_iterator<char>(**opened)), std::istreambuf_iterator<char>());
    if ((*opened)->bad()) return support::fail("read error");
    // The whole text is checked before any parsing, so one invalid byte rejects the file.
    if (!support::text::is_valid_utf8(bytes)) return support::fail("stream did not contain valid UTF-8");
    return bytes;
}

constexpr std::string_view target = "plugin_ros2::ext_types::ros2_read";

// The name comes from the manifest and the directory is the one holding it; the two need not
// agree. Type names are built from the former, file lookups from the latter.
struct InterfacePackage {
    std::string name;
    fs::path directory;
};

// The owner stays blank until append_constants fills it in, when the message or service half is
// written out. Values are kept as JSON text, the form in which the registry import parses them.
std::vector<Ros2ConstantEntry> pending_constants(const rosmsg::MessageDefinition& m) {
    std::vector<Ros2ConstantEntry> out;
    out.reserve(m.constants.size());
    for (const auto& c : m.constants) out.push_back({"", c.name, c.type_name, constant_value_json(c.value)});
    return out;
}

PendingMessage pending_message(const rosmsg::MessageDefinition& m) {
    PendingMessage out{pending_constants(m), {}};
    out.fields.reserve(m.fields.size());
    for (const auto& f : m.fields) {
        // Only an exact length counts: int32[3] gives 3, while int32[] and int32[<=3] give 0 and
        // are still marked as arrays.
        const std::uint64_t fixed =
            f.type.is_array && f.type.array_size && !f.type.size_is_upper_bound ? *f.type.array_size : 0;
        out.fields.push_back({f.name, f.type.base.type_name, f.type.base.package, f.type.is_array, fixed});
    }
    return out;
}

// Parses one definition file (its text already read) into the tables.
void add_definition(Ros2Tables& tables, const InterfacePackage& package, const fs::path& path, bool is_service,
                    const support::Result<std::string>& text) {
    log::trace(target, "processing file: {}", echo(path.string()));
    // The type name is the file name without its extension: Pose.msg in package "geo" is stored as
    // "geo/Pose".
    const std::string name = path.stem().string();
    // Read failures arrive here as a Result, so both scans report them in the same way and with
    // the path.
    if (!text) {
        log::error(target, "failed to read: `{}`, error: {}", echo(path.string()), echo(text.error().message()));
        return;
    }
    std::string full_name = fmt::format("{}/{}", package.name, name);
    if (is_service) {
        auto parsed = rosmsg::parse_srv_text(package.name, name, *text);
        if (!parsed) {
            log::error(target, "failed to parse `{}`, error: {}", echo(path.string()), echo(parsed.error().chain()));
            return;
        }
        // The halves stay together under the service's name; the _Request and _Response names are
        // only formed when the service is collected.
        tables.services.insert(std::move(full_name),
                               ServiceHalves{pending_message(parsed->request), pending_message(parsed->response)});
    } else {
        auto parsed = rosmsg::parse_msg_text(package.name, name, *text);
        if (!parsed) {
            log::error(target, "failed to parse `{}`, error: {}", echo(path.string()), echo(parsed.error().chain()));
            return;
        }
        tables.messages.insert(std::move(full_name), pending_message(*parsed));
    }
}

// A scanned folder or archive in which no manifest was found is most likely the wrong one (the
// folder of one package's messages, or one above the workspace): say so, naming it.
void warn_if_empty(const std::vector<InterfacePackage>& packages, const fs::path& scanned) {
    if (packages.empty())
        log::warn(target, "{}: holds no ROS 2 package (no package.xml in it or in a folder below it)",
                  echo(scanned.string()));
}

// A failed read and a failed parse take the same route to one warning. Without a name the package
// is dropped, and the definitions beside its manifest are not looked at.
std::optional<InterfacePackage> read_manifest(const fs::path& path, const support::Result<std::string>& text) {
    auto name = text ? read_package_xml(*text) : support::Result<std::string>(std::unexpected(text.error()));
    if (!name) {
        log::warn(target, "failed to parse package.xml: {}, error: {}", echo(path.string()),
                  echo(name.error().message()));
        return std::nullopt;
    }
    return InterfacePackage{std::move(*name), path.parent_path()};
}

// A field with a package becomes "pkg/Type", one without stays bare, such as "int32". These are
// the two spellings map_ros2_primitive resolves.
std::vector<Ros2FieldEntry> field_entries(const std::vector<PendingField>& fields) {
    std::vector<Ros2FieldEntry> out;
    out.reserve(fields.size());
    for (const auto& f : fields)
        out.push_back({f.name, f.package ? fmt::format("{}/{}", *f.package, f.type_name) : f.type_name, f.is_array,
                       f.fixed_size});
    return out;
}

// Copies each constant before naming its owner, because the scanned tables are read-only here.
void append_constants(std::vector<Ros2ConstantEntry>& out, const std::vector<Ros2ConstantEntry>& constants,
                      const std::string& owner) {
    for (const auto& c : constants) {
        out.push_back(c);
        out.back().owner = owner;
    }
}

// Writes `root` after the messages its fields name, depth first, as a recursive walk would:
// each message at most once; a field naming a type outside the table leaves its message out
// (dependencies written before stay written); a message met again on the current chain is a
// cycle, logged and not followed. The chain is an explicit stack, so that long chains of
// definitions cannot exhaust the call stack.
void emit_types_in_dependency_order(const std::string& root, const OrderedTable<PendingMessage>& table,
                                    std::unordered_set<std::string>& written,
                                    std::vector<Ros2ConstantEntry>& constants,
                                    std::vector<Ros2MessageEntry>& messages) {
    if (written.contains(root)) return;
    // Name and message point into the table, which is not modified during the walk. `next_field`
    // remembers where to resume once a dependency's frame has been popped.
    struct Frame {
        const std::string* name;
        const PendingMessage* message;
        std::size_t next_field = 0;
    };
    std::vector<Frame> chain;
    // Holds views, not copies, of the names; they refer to `root` and to table keys, all of which
    // outlive the walk.
    std::unordered_set<std::string_view> on_chain;
    const auto* start = table.find_entry(root);
    if (start == nullptr) return;
    chain.push_back({&start->first, &start->second});
    on_chain.insert(root);

    while (!chain.empty()) {
        // Pushing or popping a frame invalidates this reference, so each branch that does so
        // leaves the iteration without touching `top` again.
        Frame& top = chain.back();
        if (top.next_field < top.message->fields.size()) {
            // The index moves on before the field is examined. When a dependency's frame is gone,
            // the parent continues with its next field, whatever became of the dependency; without
            // the step it would look at the same field forever.
            const PendingField& field = top.message->fields[top.next_field++];
            if (!field.package) continue;
            const std::string type = fmt::format("{}/{}", *field.package, field.type_name);
            const auto* dependency = table.find_entry(type);
            if (dependency == nullptr) {
                log::warn(target, "skipping message `{}`: missing type `{}`", echo(*top.name), echo(type));
                // The name must leave `on_chain` before the frame is popped, since it is read
                // through `top`. Left behind, it would make a later field naming this type look
                // like a cycle.
                on_chain.erase(*top.name);
                chain.pop_back();
                continue;
            }
            // Covers shared dependencies: if A names B and C, and both name D, then D is written
            // below B and passed over below C.
            if (written.contains(type)) continue;
            // With A naming B and B naming A, the walk from A logs "A -> B -> A", then writes B
            // and after it A. The back reference is ignored, so B precedes a type it names.
            if (on_chain.contains(type)) {
                log::warn(target, "skipping `{}`: circular dependency detected", echo(type));
                std::string cycle;
                // Lists the chain from its root, so names leading up to the cycle appear too: "X
                // -> A -> B -> A" when the walk began at X.
                for (const Frame& f : chain) cycle += *f.name + " -> ";
                cycle += type;
                log::warn(target, "{}", echo(cycle));
                continue;
            }
            // the frame points at the table's own key and message
            chain.push_back({&dependency->first, &dependency->second});
            on_chain.insert(dependency->first);
            continue;
        }
        log::debug(target, "writing type: {}", echo(*top.name));
        // Reached once the fields are used up, which puts dependencies ahead: for a Pose naming
        // Point, Point is written first and then Pose.
        written.insert(*top.name);
        append_constants(constants, top.message->constants, *top.name);
        messages.push_back({*top.name, field_entries(top.message->fields)});
        on_chain.erase(*top.name);
        chain.pop_back();
    }
}

}  // namespace

// Looks only at direct children of the document element, whose own tag is not checked. A name
// nested deeper, say inside an export section, is ignored.
support::Result<std::string> read_package_xml(std::string_view text) {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
    if (!parsed) return support::fail(fmt::format("{} at offset {}", parsed.description(), parsed.offset));
    const pugi::xml_node root = doc.document_element();
    std::optional<std::string> name;
    for (pugi::xml_node child : root.children("name")) {
        // Two names are an error instead of letting the first or last win, because the name
        // becomes part of each type name in the package.
        if (name) return support::fail("duplicate field `name`");
        name = child.text().get();
    }
    if (!name) return support::fail("missing field `name`");
    return *name;
}

// Works in two passes: the full walk finds the manifests, then each package's two folders are
// listed. Definition files outside such folders are not read.
Ros2Tables scan_directory(const fs::path& base) {
    const readers::DirReader reader = readers::dir_reader_new(base);
    std::vector<InterfacePackage> packages;
    readers::TypeDirWalk walk = readers::read_type_dir(reader, {reader.base()});
    while (auto file = walk.next()) {
        if (file->filename() != "package.xml") continue;
        if (auto package = read_manifest(*file, read_text(reader.open(*file)))) packages.push_back(std::move(*package));
    }
    warn_if_empty(packages, base);

    Ros2Tables tables;
    for (const InterfacePackage& package : packages) {
        for (std::string_view kind : {"msg", "srv"}) {
            const fs::path dir = package.directory / kind;
            auto entries = reader.read_dir(dir);
            if (!entries) {
                // A package often has only messages or only services, so an absent folder is
                // normal and stays silent; other failures are logged and the next folder is tried.
                if (entries.error().kind != readers::IoErrorKind::NotFound)
                    log::error(target, "failed to read directory: {}, error: {}", echo(dir.string()),
                               echo(entries.error().message()));
                continue;
            }
            const std::string extension = fmt::format(".{}", kind);
            for (const fs::path& entry : *entries)
                if (entry.extension() == extension)
                    add_definition(tables, package, entry, kind == "srv", read_text(reader.open(entry)));
        }
    }
    return tables;
}

Ros2Tables scan_archive(const readers::ZipReader& archive) {
    // The manifests and definition files are read in one pass; the steps below take them
    // from memory in the order and with the results that opening each entry would give.
    auto wanted = [](std::string_view name) {
        const fs::path path(name);
        return path.filename() == "package.xml" || path.extension() == ".msg" || path.extension() == ".srv";
    };
    std::unordered_map<std::string, readers::IoResult<std::string>> contents;
    std::optional<std::string> archive_error;
    if (auto read = archive.read_entries(wanted)) {
        // Keyed by the same anchored path that `paths` holds below, otherwise the lookups in
        // `text_of` would miss. For a repeated entry name the content read last is kept.
        for (auto& e : *read) contents.insert_or_assign(readers::root_anchored_path(e.name).string(), std::move(e.content));
    } else {
        // The scan goes on with empty contents: each manifest lookup then fails with this message
        // and is logged with its path.
        archive_error = read.error().message();
    }
    // Fetches an entry's text from memory and applies the UTF-8 check that read_text makes for
    // files, so both scans reject the same content.
    auto text_of = [&](const fs::path& entry) -> support::Result<std::string> {
        auto found = contents.find(entry.string());
        if (found == contents.end())
            return support::fail(archive_error.value_or(fmt::format("no entry named `{}` in the archive", entry.string())));
        if (!found->second) return support::fail(found->second.error().message());
        if (!support::text::is_valid_utf8(*found->second)) return support::fail("stream did not contain valid UTF-8");
        return *found->second;
    };

    std::vector<fs::path> paths;
    paths.reserve(archive.entries().size());
    for (const std::string& name : archive.entries()) paths.push_back(readers::root_anchored_path(name));

    std::vector<InterfacePackage> packages;
    for (const fs::path& entry : paths) {
        if (entry.filename() != "package.xml") continue;
        if (auto package = read_manifest(entry, text_of(entry))) packages.push_back(std::move(*package));
    }
    warn_if_empty(packages, archive.path());
    Ros2Tables tables;
    for (const InterfacePackage& package : packages) {
        for (std::string_view kind : {"msg", "srv"}) {
            const fs::path dir = package.directory / kind;
            const std::string extension = fmt::format(".{}", kind);
            // The archive has no folder listing, so the full list is filtered by parent path for
            // each package and kind. Files come out in archive order.
            for (const fs::path& entry : paths)
                if (entry.parent_path() == dir && entry.extension() == extension)
                    add_definition(tables, package, entry, kind == "srv", text_of(entry));
        }
    }
    return tables;
}

// Turns the scanned tables into import order. Messages go first, since services may name them.
Ros2TypeSet collect_types_and_services(const Ros2Tables& tables) {
    Ros2TypeSet set;
    log::info(target, "collecting types...");
    // Shared by all roots, so a message already written as a dependency is not repeated when its
    // own turn comes.
    std::unordered_set<std::string> written;
    for (const auto& [name, message] : tables.messages.entries())
        emit_types_in_dependency_order(name, tables.messages, written, set.constants, set.messages);

    log::info(target, "collecting services...");
    for (const auto& [name, halves] : tables.services.entries()) {
        std::optional<std::string> missing;
        // No field refers to a service, so services need no ordering, only a check that each named
        // type is in the message table. The first type not found ends the search and is the one
        // reported.
        for (const auto* half : {&halves.request, &halves.response}) {
            for (const PendingField& f : half->fields) {
                if (!f.package) continue;
                std::string type = fmt::format("{}/{}", *f.package, f.type_name);
                if (!tables.messages.contains(type)) {
                    missing = std::move(type);
                    break;
                }
            }
            if (missing) break;
        }
        if (missing) {
            log::warn(target, "skipping service `{}`: missing type `{}`", echo(name), echo(*missing));
            continue;
        }
        log::debug(target, "writing service: {}", echo(name));
        // Done after the check, so a skipped service leaves no constants behind. For "pkg/Add" the
        // owners are "pkg/Add_Request" and "pkg/Add_Response", the names the import gives the two
        // structs.
        append_constants(set.constants, halves.request.constants, name + "_Request");
        append_constants(set.constants, halves.response.constants, name + "_Response");
        set.services.push_back({name, field_entries(halves.request.fields), field_entries(halves.response.fields)});
    }
    log::info(target, "parsed {} types, {} services", set.messages.size(), set.services.size());
    return set;
}

std::string constant_value_json(const rosmsg::PrimitiveValue& value) {
    std::string out;
    // The order of the tests matters. The signedness trait is false for bool and true for float
    // and double, so without the earlier branches a bool would be written as an unsigned number
    // and a float as an integer.
    std::visit(
        [&out]<class T>(const T& v) {
            if constexpr (std::is_same_v<T, bool>) support::json::append_bool(out, v);
            else if constexpr (std::is_same_v<T, float>) support::json::append_f32(out, v);
            else if constexpr (std::is_same_v<T, double>) support::json::append_f64(out, v);
            else if constexpr (std::is_same_v<T, std::string>) support::json::append_string(out, v);
            else if constexpr (std::is_signed_v<T>) support::json::append_i64(out, v);
            else support::json::append_u64(out, v);
        },
        value);
    return out;
}

support::Result<Ros2TypeSet> read_ros2_packages(const fs::path& path) {
    // The error code overload does not throw. A path that does not exist counts as no directory
    // and is judged by its extension.
    std::error_code ec;
    // Tested before the extension, so a folder named "types.zip" is scanned as a folder.
    if (fs::is_directory(path, ec)) return collect_types_and_services(scan_directory(path));
    if (path.extension() == ".zip") return read_ros2_packages_cached(path);
    return support::fail(fmt::format("unsupported file type: {}", echo(path.string())));
}

}  // namespace plugin_ros2::ext_types
