#include "exec-graph-bin/plugin_list.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <random>
#include <sstream>

#include <fmt/core.h>

#include "support/file.hpp"
#include "exec-graph-connector/types/readers.hpp"
#include "plugin-ros2/ext_types/ros2_import.hpp"
#include "plugin-ros2/ext_types/ros2_read.hpp"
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

std::string read_all(std::istream& in) {
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

support::Result<PackageType> parse_definition(const std::string& text) {
    if (!support::text::is_valid_utf8(text)) return support::fail("stream did not contain valid UTF-8");
    auto definition = readers::parse_vantorel_pkg_def(text);
    if (!definition) return support::fail(definition.error());
    return definition->type == readers::VantorelPkgType::Ros2 ? PackageType::ros2 : PackageType::mavlink;
}

}  // namespace

support::Result<PackageType> read_package_definition(const std::string& path) {
    std::string text;
    if (is_directory(path)) {
        auto file = readers::dir_reader_new(path).open("vantorel.toml");
        if (!file) return support::fail(support::Error("missing vantorel.toml", support::Error(file.error().text)));
        text = read_all(**file);
    } else if (extension(path) == "zip") {
        // Opening the file first gives the operating system's own error for a missing archive.
        auto opened = support::read_file_bytes(path);
        if (!opened) return support::fail(opened.error());
        auto archive = readers::zip_reader_new(path);
        if (!archive) return support::fail(archive.error().text);
        auto entry = archive->open("vantorel.toml");
        if (!entry) return support::fail(support::Error("missing vantorel.toml", support::Error(entry.error().text)));
        text = read_all(**entry);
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

PluginSet new_random_id(std::vector<PluginSource> sources) {
    PluginSet set;
    set.agent_id = new_agent_id();
    return append_resources(std::move(set), std::move(sources));
}

// ---- the plugin host ----

namespace {

constexpr std::string_view kPluginsTarget = "exec_graph_connector::plugins";
using exec_graph_runner::registry::RegistryHandle;

// A native library kept open for the rest of the process (its code may be referenced from
// any registry it was initialised into).
class DylibPlugin final : public Plugin {
public:
    DylibPlugin(std::string path, void* entry) : path_(std::move(path)), entry_(entry) {}
    support::Result<void> init(const RegistryHandle&) override {
        (void)entry_;
        return support::fail(fmt::format("native plugin library {} cannot be initialised: this build has no "
                                         "interface for native plugin entries",
                                         support::text::echo(path_)));
    }

private:
    std::string path_;
    void* entry_;
};

// The ROS 2 plugin: the interface definitions read at load, imported into every registry.
class Ros2Plugin final : public Plugin {
public:
    explicit Ros2Plugin(std::optional<plugin_ros2::ext_types::Ros2TypeSet> types) : types_(std::move(types)) {}
    support::Result<void> init(const RegistryHandle& registry) override {
        if (types_) plugin_ros2::ext_types::ros2_import::import_ros2_definitions(registry, *types_);
        return {};
    }

private:
    std::optional<plugin_ros2::ext_types::Ros2TypeSet> types_;
};

PluginLoad load_source(PluginSource source, PluginContext context) {
    (void)context;
    if (auto* ros2 = std::get_if<Ros2Source>(&source.kind)) {
        auto loaded = co_await load_ros2_types_task(std::move(ros2->interface_path));
        co_return std::move(loaded);
    }
    if (auto* library = std::get_if<NativeLibrarySource>(&source.kind)) {
        auto loaded = co_await load_dylib_plugin(std::move(library->path));
        co_return std::move(loaded);
    }
    if (auto* remote = std::get_if<RemoteServerSource>(&source.kind))
        co_return support::fail(fmt::format("failed to load remote plugin from: {}, error: remote node servers are "
                                            "not supported by this build",
                                            support::text::echo(remote->url)));
    if (std::holds_alternative<MavlinkSource>(source.kind))
        co_return support::fail(fmt::format("{}: the MAVLink plugin is not available in this build",
                                            support::text::echo(source.name)));
    co_return support::fail(
        fmt::format("{}: the PX4 plugin is not available in this build", support::text::echo(source.name)));
}

}  // namespace

PluginLoad load_dylib_plugin(std::string path) {
    auto failed = [&path](std::string_view what, const char* cause) {
        return support::fail(fmt::format("failed to load library: {}, error: {}: {}", support::text::echo(path), what,
                                         cause != nullptr ? cause : "Could not obtain information about the error"));
    };
    // The path exactly as given: a name without a slash is looked up by the system loader.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) co_return failed("Could not open library", ::dlerror());
    ::dlerror();
    void* entry = ::dlsym(library, "VRLPlugin_load");
    if (entry == nullptr) {
        std::string cause = [] {
            const char* text = ::dlerror();
            return std::string(text != nullptr ? text : "Could not obtain information about the error");
        }();
        ::dlclose(library);
        co_return failed("Could not obtain symbol from the library", cause.c_str());
    }
    support::log::info("exec_graph_connector::plugins::dylib", "loaded library: {}", support::text::echo(path));
    co_return std::make_unique<DylibPlugin>(std::move(path), entry);
}

PluginLoad load_ros2_types_task(std::optional<std::string> path) {
    if (!path) co_return std::make_unique<Ros2Plugin>(std::nullopt);
    auto types = plugin_ros2::ext_types::read_ros2_packages(*path);
    if (!types)
        co_return support::fail(fmt::format("failed to load types: {}, error: {}", support::text::echo(*path),
                                            types.error().message()));
    support::log::info("plugin_ros2::ext_types", "loaded types: {}", support::text::echo(*path));
    co_return std::make_unique<Ros2Plugin>(std::move(*types));
}

PluginEntry new_plugin_entry(std::string name, PluginLoadFn load) { return PluginEntry{std::move(name), std::move(load)}; }

PluginEntry plugin_entry(PluginSource source) {
    std::string name = source.name;
    return new_plugin_entry(std::move(name), [source = std::move(source)](const PluginContext& context) {
        return load_source(source, context);
    });
}

PluginSet append_resources(PluginSet set, std::vector<PluginEntry> entries) {
    for (auto& entry : entries) set.sources.push_back(std::move(entry));
    return set;
}

PluginSet append_resources(PluginSet set, std::vector<PluginSource> list) {
    for (auto& source : list) set.sources.push_back(plugin_entry(std::move(source)));
    return set;
}

boost::asio::awaitable<void> load_plugins(PluginSet& set) {
    std::vector<PluginEntry> entries = std::exchange(set.sources, {});
    const PluginContext context{set.agent_id, set.zenoh_session};
    // One after another, in list order: every load of this build completes without waiting,
    // so the results are those of a joint wait, in the same order.
    for (PluginEntry& entry : entries) {
        support::Result<PluginPtr> loaded = co_await entry.load(context);
        if (loaded)
            set.loaded.push_back(std::move(*loaded));
        else
            support::log::error(kPluginsTarget, "{}", loaded.error().message());
    }
}

boost::asio::awaitable<void> init_plugins(PluginSet& set, RegistryHandle registry) {
    co_await load_plugins(set);
    for (const PluginPtr& plugin : set.loaded) {
        auto done = plugin->init(registry);
        if (!done) support::log::error(kPluginsTarget, "failed to initialize plugin: {}", done.error().message());
    }
}

SharedPluginSet share_plugin_set(PluginSet set) {
    return std::make_shared<support::async::Mutex<PluginSet>>(std::move(set));
}

namespace {

boost::asio::awaitable<void> init_shared_plugins(SharedPluginSet plugins, RegistryHandle registry) {
    auto guard = co_await plugins->lock();
    co_await init_plugins(*guard, std::move(registry));
}

}  // namespace

std::function<boost::asio::awaitable<void>(const RegistryHandle&)> plugin_initialiser(SharedPluginSet plugins) {
    return [plugins = std::move(plugins)](const RegistryHandle& registry) { return init_shared_plugins(plugins, registry); };
}

}  // namespace vantorel_agent
