/*
 * Turns the configuration into named plugin sources and those into entries that load on demand.
 * Source strings are classified by prefix, suffix or, for packages, by the type in their
 * vantorel.toml; a bad one is logged and skipped so the rest still load. Each entry keeps its own
 * source and, when called, starts a coroutine that picks the loader for that kind.
 */
#include "exec-graph-bin/plugin_list.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <sstream>

#include <fmt/core.h>

#include "support/file.hpp"
#include "exec-graph-agent/types/readers.hpp"
#include "exec-graph-agent/agent.hpp"
#include "exec-graph-connector/plugins/dylib.hpp"
#include "exec-graph-connector/plugins/http/remote_plugin.hpp"
#include "plugin-mavlink/ext_types/load.hpp"
#include "plugin-px4/plugin.hpp"
#include "plugin-ros2/plugin.hpp"
#include "support/log.hpp"
#include "support/text/echo.hpp"
#include "support/text/utf8.hpp"

namespace vantorel_agent {

namespace {

constexpr std::string_view kTarget = "vantorel_agent";
namespace readers = exec_graph_connector::types::readers;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Follows symbolic links; a path that can't be examined counts as not a directory.
bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The extension of the last path component: the text after its last dot, none when the
// component's only dot is its first character.
std::optional<std::string_view> extension(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // Without this, the second dot of ".." would count as an extension separator and give an empty
    // extension.
    if (name == "..") return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// Escapes quotes and backslashes only; other characters pass through unchanged.
std::string quoted_debug(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string read_all(std::istream& in) {
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// UTF-8 is checked before the parser sees the text. Every parsed type other than Ros2 becomes
// mavlink, so a new package type needs its own case here.
support::Result<PackageType> parse_definition(const std::string& text) {
    if (!support::text::is_valid_utf8(text)) return support::fail("stream did not contain valid UTF-8");
    auto definition = readers::parse_vantorel_pkg_def(text);
    if (!definition) return support::fail(definition.error());
    return definition->type == readers::VantorelPkgType::Ros2 ? PackageType::ros2 : PackageType::mavlink;
}

}  // namespace

support::Result<PackageType> read_package_definition(const std::string& path) {
    // Every error names the package once: "{path}: missing vantorel.toml", "{path}: not found".
    auto named = [&](std::string_view reason) { return support::file_error_text(path, reason); };
    std::string text;
    // The directory test comes first, so a directory named "msgs.zip" is read as a directory
    // rather than opened as an archive.
    if (is_directory(path)) {
        auto file = readers::dir_reader_new(path).open("vantorel.toml");
        if (!file) return support::fail(support::Error(named("missing vantorel.toml"), support::Error(file.error().text)));
        text = read_all(**file);
    } else if (extension(path) == "zip") {
        // Opening the file first gives the operating system's own error for a missing archive.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        // The descriptor only proves that the file opens; the zip reader gets the path, so it is
        // closed right after. O_NONBLOCK keeps the open from waiting on a FIFO that has no writer.
        if (fd < 0) return support::fail(support::file_error_text(path, errno));
        ::close(fd);
        auto archive = readers::zip_reader_new(path);
        if (!archive) return support::fail(named(archive.error().text));
        auto entry = archive->open("vantorel.toml");
        if (!entry) return support::fail(support::Error(named("missing vantorel.toml"), support::Error(entry.error().text)));
        text = read_all(**entry);
    } else {
        return support::fail(fmt::format("unsupported file type: {}", quoted_debug(path)));
    }
    auto type = parse_definition(text);
    // The parser's message lacks the path, so it is added here like in the other errors.
    if (!type) return support::fail(named(type.error().message()));
    return type;
}

support::Result<Px4PluginSource> parse_px4_address(std::string_view source) {
    if (source == "px4") return Px4PluginSource{};
    if (source == "px4:mock") return Px4PluginSource{{IpAddr::v4(0, 0, 0, 0), 0}, {IpAddr::v4(0, 0, 0, 0), 0}, true};
    if (starts_with(source, "px4:")) {
        std::string_view rest = source.substr(4);
        if (starts_with(rest, "//")) rest.remove_prefix(2);
        if (auto addr = parse_socket_addr(rest)) {
            Px4PluginSource px4;
            px4.px4_addr = *addr;
            return px4;
        }
    }
    return support::fail(fmt::format("invalid px4 address: {}", source));
}

// The result keeps configuration order and doesn't merge duplicates: a mavlink section together
// with a "mavlink" entry gives two sources.
std::vector<PluginSource> build_plugin_list(const Config& config) {
    std::vector<PluginSource> list;
    if (config.mavlink)
        list.push_back({"mavlink (config)", MavlinkSource{config.mavlink->messages, config.mavlink->mavlink_id.first,
                                                          config.mavlink->mavlink_id.second}});
    if (config.ros2) list.push_back({"ros2 (config)", Ros2Source{config.ros2->messages}});
    if (config.px4) list.push_back({"px4 (config)", Px4PluginSource{config.px4->src_addr, config.px4->px4_addr, false}});

    for (const std::string& s : config.plugins) {
        if (starts_with(s, "ws://") || starts_with(s, "wss://")) {
            list.push_back({s, RemoteServerSource{s}});
        } else if (s == "mavlink") {
            list.push_back({s, MavlinkSource{}});
        } else if (starts_with(s, "mavlink:")) {
            // Skips the 8 characters of "mavlink:"; the system and component ids stay at 255 and
            // 190.
            list.push_back({s, MavlinkSource{s.substr(8)}});
        } else if (s == "ros2") {
            list.push_back({s, Ros2Source{}});
        } else if (starts_with(s, "ros2:")) {
            list.push_back({s, Ros2Source{s.substr(5)}});
        } else if (s == "px4" || starts_with(s, "px4:")) {
            auto px4 = parse_px4_address(s);
            if (px4)
                list.push_back({s, *px4});
            else
                support::log::error(kTarget, "failed to create px4 plugin: {}", support::text::echo(px4.error().message()));
        } else if (ends_with(s, ".so") || ends_with(s, ".dylib") || ends_with(s, ".dll")) {
            list.push_back({s, NativeLibrarySource{s}});
        } else if (ends_with(s, ".zip") || is_directory(s)) {
            auto type = read_package_definition(s);
            if (!type)
                support::log::error(kTarget, "failed to read plugin definition: {}", support::text::echo(type.error().message()));
            else if (*type == PackageType::ros2)
                list.push_back({s, Ros2Source{s}});
            else
                list.push_back({s, MavlinkSource{s}});
        } else {
            support::log::error(kTarget, "unknown plugin source: {}", support::text::echo(s));
        }
    }
    return list;
}

PluginSet new_random_id(std::vector<PluginSource> sources) {
    PluginSet set;
    set.agent_id = exec_graph_connector::agent::new_agent_id();
    return append_resources(std::move(set), std::move(sources));
}

// ---- sources to loads ----

namespace {

// Goes through the text form, which serves both address families; make_address throws on text it
// can't parse, but this text comes from inet_ntop.
plugin_px4::SocketAddress socket_address(const SocketAddr& address) {
    return {boost::asio::ip::make_address(address.ip.to_string()), address.port};
}

// Both parameters are taken by value so that they live in the coroutine frame: the pointers from
// get_if stay valid across each co_await, and the context doesn't depend on the caller's
// reference. Moving paths out therefore empties this copy alone.
PluginLoad load_source(PluginSource source, PluginContext context) {
    if (auto* ros2 = std::get_if<Ros2Source>(&source.kind)) {
        auto loaded = co_await plugin_ros2::load_ros2_types_task(std::move(ros2->interface_path));
        co_return std::move(loaded);
    }
    if (auto* library = std::get_if<NativeLibrarySource>(&source.kind)) {
        auto loaded = co_await exec_graph_connector::plugins::load_dylib_plugin(std::move(library->path));
        co_return std::move(loaded);
    }
    if (auto* remote = std::get_if<RemoteServerSource>(&source.kind)) {
        auto loaded = co_await exec_graph_connector::plugins::http::load_remote_plugin(std::move(remote->url));
        co_return std::move(loaded);
    }
    if (auto* mavlink = std::get_if<MavlinkSource>(&source.kind)) {
        auto loaded = co_await plugin_mavlink::ext_types::load_types_task(std::move(mavlink->dialect_path),
                                                                          mavlink->system_id, mavlink->component_id);
        co_return std::move(loaded);
    }
    // Px4PluginSource is the one alternative left. A kind added to the variant without a branch
    // above would end here in std::bad_variant_access.
    auto& px4 = std::get<Px4PluginSource>(source.kind);
    plugin_px4::Px4Source px4_source{source.name, socket_address(px4.src_addr), socket_address(px4.px4_addr), px4.mock};
    auto loaded = co_await plugin_px4::px4_plugin_run(std::move(px4_source), std::move(context));
    co_return std::move(loaded);
}

}  // namespace

PluginEntry plugin_entry(PluginSource source) {
    // The name is copied before the lambda capture moves the source away; reading it inside the
    // call would depend on argument order.
    std::string name = source.name;
    return new_plugin_entry(std::move(name), [source = std::move(source)](const PluginContext& context) {
        // The lambda isn't mutable, so its captured source is const and gets copied for each call,
        // leaving the entry's own source intact.
        return load_source(source, context);
    });
}

PluginSet append_resources(PluginSet set, std::vector<PluginSource> list) {
    for (auto& source : list) set.sources.push_back(plugin_entry(std::move(source)));
    return set;
}

}  // namespace vantorel_agent
