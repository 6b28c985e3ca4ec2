#include "exec-graph-bin/plugin_list.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <random>

#include <fmt/core.h>

#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

#include "exec-graph-bin/files.hpp"
#include "exec-graph-bin/shown.hpp"
#include "support/log.hpp"
#include "support/text/utf8.hpp"

namespace vantorel_agent {

namespace {

constexpr std::string_view kTarget = "vantorel_agent";

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The extension of the last path component: the text after its last dot, none when the
// component's only dot is its first character.
std::optional<std::string_view> extension(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..") return std::nullopt;
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::string quoted_debug(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// The one entry named "vantorel.toml" at the root of a zip archive.
support::Result<std::string> read_zip_definition(const std::string& path) {
    // Opening the file first gives the operating system's error for a missing archive.
    auto bytes = read_file_bytes(path);
    if (!bytes) return bytes;
    struct archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    archive_read_support_filter_none(a);
    if (archive_read_open_memory(a, bytes->data(), bytes->size()) != ARCHIVE_OK) {
        std::string message = archive_error_string(a) ? archive_error_string(a) : "invalid zip archive";
        archive_read_free(a);
        return support::fail(message);
    }
    struct archive_entry* entry = nullptr;
    std::optional<std::string> found;
    std::string failure;
    for (;;) {
        int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            failure = archive_error_string(a) ? archive_error_string(a) : "invalid zip archive";
            break;
        }
        const char* name = archive_entry_pathname(entry);
        if (name == nullptr || std::string_view(name) != "vantorel.toml") continue;
        std::string content;
        char buf[16384];
        la_ssize_t n = 0;
        while ((n = archive_read_data(a, buf, sizeof buf)) > 0) content.append(buf, static_cast<std::size_t>(n));
        if (n < 0) {
            failure = archive_error_string(a) ? archive_error_string(a) : "failed to read archive entry";
            break;
        }
        found = std::move(content);
        break;
    }
    archive_read_free(a);
    if (found) return std::move(*found);
    if (!failure.empty()) return support::fail(support::Error("missing vantorel.toml", support::Error(failure)));
    return support::fail(support::Error("missing vantorel.toml", support::Error("file not found in archive")));
}

support::Result<PackageType> parse_definition(const std::string& text) {
    if (!support::text::is_valid_utf8(text)) return support::fail("stream did not contain valid UTF-8");
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return support::fail(fmt::format("TOML parse error at line {}, column {}: {}", e.source().begin.line,
                                         e.source().begin.column, e.description()));
    }
    const toml::node* type = root.get("type");
    if (type == nullptr) return support::fail("missing field `type`");
    if (!type->is_string())
        return support::fail(fmt::format("TOML parse error at line {}, column {}: invalid type, expected a string",
                                         type->source().begin.line, type->source().begin.column));
    std::string_view value = *type->value<std::string_view>();
    if (value == "ros2") return PackageType::ros2;
    if (value == "mavlink") return PackageType::mavlink;
    return support::fail(fmt::format("TOML parse error at line {}, column {}: unknown variant `{}`, expected `ros2` or "
                                     "`mavlink`",
                                     type->source().begin.line, type->source().begin.column, value));
}

}  // namespace

support::Result<PackageType> read_package_definition(const std::string& path) {
    std::string text;
    if (is_directory(path)) {
        std::error_code ec;
        std::filesystem::path root = std::filesystem::canonical(path, ec);
        if (ec) root = path;
        auto content = read_file_bytes((root / "vantorel.toml").string());
        if (!content) return support::fail(support::Error("missing vantorel.toml", content.error()));
        text = std::move(*content);
    } else if (extension(path) == "zip") {
        auto content = read_zip_definition(path);
        if (!content) return support::fail(content.error());
        text = std::move(*content);
    } else {
        return support::fail(fmt::format("unsupported file type: {}", quoted_debug(path)));
    }
    return parse_definition(text);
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
                support::log::error(kTarget, "failed to create px4 plugin: {}", shown(px4.error().message()));
        } else if (ends_with(s, ".so") || ends_with(s, ".dylib") || ends_with(s, ".dll")) {
            list.push_back({s, NativeLibrarySource{s}});
        } else if (ends_with(s, ".zip") || is_directory(s)) {
            auto type = read_package_definition(s);
            if (!type)
                support::log::error(kTarget, "failed to read plugin definition: {}", shown(type.error().message()));
            else if (*type == PackageType::ros2)
                list.push_back({s, Ros2Source{s}});
            else
                list.push_back({s, MavlinkSource{s}});
        } else {
            support::log::error(kTarget, "unknown plugin source: {}", shown(s));
        }
    }
    return list;
}

exec_graph_runner::core::Uuid new_agent_id() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    exec_graph_runner::core::Uuid id;
    for (std::size_t i = 0; i < 16; i += 8) {
        std::uint64_t word = generator();
        for (std::size_t j = 0; j < 8; ++j) id.bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
    id.bytes[6] = 0x87;
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
    return id;
}

PluginSet new_random_id(std::vector<PluginSource> sources) { return PluginSet{std::move(sources), new_agent_id()}; }

}  // namespace vantorel_agent
