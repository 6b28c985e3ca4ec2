// The plugin list: section entries first, source texts recognised by their first matching
// form, PX4 addresses, plugin package definitions in directories and zip archives, agent ids.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-bin/plugin_list.hpp"
#include "exec-graph-agent/agent.hpp"
#include "support/log.hpp"
#include "support/tests/scratch_directory.hpp"

namespace vantorel_agent {
namespace {

// Keeps the lines of every level that reach the writer while it is alive. The writer holds a
// pointer to this object, so it must not be moved, and the destructor takes the writer out again.
class LogCapture {
public:
    LogCapture() {
        support::log::set_writer([this](support::log::Level, std::string_view line) { lines.emplace_back(line); });
    }
    ~LogCapture() { support::log::set_writer({}); }
    // True if one single line contains `part`; a text spread over two lines is not found.
    [[nodiscard]] bool has(const std::string& part) const {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;
};

class TempDir {
public:
    [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }
    void write(const std::string& name, const std::string& content) const {
        // Creates the parent directories first, so a name such as "ros/vantorel.toml" also makes
        // the package directory.
        std::filesystem::create_directories(std::filesystem::path(file(name)).parent_path());
        std::ofstream(file(name), std::ios::binary) << content;
    }
    // A zip archive holding the given entries (made by Python's zipfile).
    void zip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) const {
        std::string script = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n";
        // The content is pasted into a Python literal in triple single quotes, so it must hold
        // neither ''' nor a backslash that Python would read as an escape. Double quotes and line
        // breaks pass through unchanged.
        for (const auto& [entry, content] : entries) script += "z.writestr('" + entry + "','''" + content + "''')\n";
        script += "z.close()\n";
        write("make_zip.py", script);
        // Fails the test if Python is missing or the script fails. ASSERT returns from this helper
        // only, so the test itself carries on.
        ASSERT_EQ(std::system(("python3 " + file("make_zip.py") + " " + file(name)).c_str()), 0);
    }

private:
    // Declared before `path_`, which is initialised from it.
    support::testing::ScratchDirectory scratch_{"vantorel-pkg"};
    std::string path_ = scratch_.path().string();
};

std::vector<std::string> names(const std::vector<PluginSource>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.name);
    return out;
}

TEST(PluginList, EmptyConfigurationGivesAnEmptyList) { EXPECT_TRUE(build_plugin_list(Config{}).empty()); }

TEST(PluginList, SectionsComeFirstThenTheSourcesInOrder) {
    Config c;
    c.mavlink = ConfigMavlink{std::nullopt, {1, 2}};
    c.px4 = ConfigPX4{};
    // "x.dll" stands here twice and is expected twice: the list does not merge equal sources.
    c.plugins = {"ros2", "x.dll", "x.dll"};
    auto list = build_plugin_list(c);
    EXPECT_EQ(names(list), (std::vector<std::string>{"mavlink (config)", "px4 (config)", "ros2", "x.dll", "x.dll"}));
    // The pair {1, 2} of the section ends up in the source as its last two values, in the same
    // order.
    EXPECT_EQ(std::get<MavlinkSource>(list[0].kind), (MavlinkSource{std::nullopt, 1, 2}));
    EXPECT_EQ(std::get<Px4PluginSource>(list[1].kind), Px4PluginSource{});
    EXPECT_EQ(std::get<Px4PluginSource>(list[1].kind).src_addr.to_string(), "0.0.0.0:30881");
    EXPECT_EQ(std::get<Px4PluginSource>(list[1].kind).px4_addr.to_string(), "127.0.0.1:18570");
    EXPECT_EQ(std::get<Ros2Source>(list[2].kind), Ros2Source{});
    EXPECT_EQ(std::get<NativeLibrarySource>(list[3].kind).path, "x.dll");
}

TEST(PluginList, SourceFormsAreRecognisedByTheFirstMatchingRule) {
    Config c;
    c.ros2 = ConfigRos2{"ifaces"};
    c.plugins = {"ws://host/p.dll", "wss://h", "mavlink", "mavlink:", "mavlink:dialects.zip", "ros2:", "ros2:pkgs",
                 "lib.so", "lib.dylib", "px4", "px4:mock", "px4:127.0.0.1:14540", "px4://127.0.0.1:14540",
                 "px4:[::1]:14540"};
    auto list = build_plugin_list(c);
    // One section entry and fourteen source texts, so list[i] belongs to c.plugins[i - 1] from
    // index 1 on.
    ASSERT_EQ(list.size(), 15u);
    EXPECT_EQ(list[0].name, "ros2 (config)");
    EXPECT_EQ(std::get<Ros2Source>(list[0].kind).interface_path, "ifaces");
    EXPECT_EQ(std::get<RemoteServerSource>(list[1].kind).url, "ws://host/p.dll");
    EXPECT_EQ(std::get<RemoteServerSource>(list[2].kind).url, "wss://h");
    EXPECT_EQ(std::get<MavlinkSource>(list[3].kind), MavlinkSource{});
    // With the colon the path is present but empty, while plain "mavlink" above leaves it unset.
    // "ros2:" below does the same.
    EXPECT_EQ(std::get<MavlinkSource>(list[4].kind).dialect_path, "");
    // A source text carries only a path, so the two numbers are the defaults, 255 and 190.
    EXPECT_EQ(std::get<MavlinkSource>(list[5].kind), (MavlinkSource{"dialects.zip", 255, 190}));
    EXPECT_EQ(std::get<Ros2Source>(list[6].kind).interface_path, "");
    EXPECT_EQ(std::get<Ros2Source>(list[7].kind).interface_path, "pkgs");
    EXPECT_EQ(std::get<NativeLibrarySource>(list[8].kind).path, "lib.so");
    EXPECT_EQ(std::get<NativeLibrarySource>(list[9].kind).path, "lib.dylib");
    EXPECT_EQ(std::get<Px4PluginSource>(list[10].kind), Px4PluginSource{});
    EXPECT_TRUE(std::get<Px4PluginSource>(list[11].kind).mock);
    EXPECT_EQ(std::get<Px4PluginSource>(list[11].kind).px4_addr.to_string(), "0.0.0.0:0");
    EXPECT_EQ(std::get<Px4PluginSource>(list[12].kind).px4_addr.to_string(), "127.0.0.1:14540");
    EXPECT_EQ(std::get<Px4PluginSource>(list[13].kind).px4_addr.to_string(), "127.0.0.1:14540");
    EXPECT_EQ(std::get<Px4PluginSource>(list[13].kind).src_addr.to_string(), "0.0.0.0:30881");
    EXPECT_EQ(std::get<Px4PluginSource>(list[14].kind).px4_addr.to_string(), "[::1]:14540");
    for (const auto& s : list) EXPECT_FALSE(s.name.empty());
}

TEST(PluginList, UnusableSourcesAreLoggedAndLeftOut) {
    LogCapture log;
    Config c;
    // Names and suffixes are matched by case, so "PX4", ".DLL" and ".ZIP" are unknown. The px4
    // forms need a numeric address: "localhost" is refused, and the mock is spelled "px4:mock"
    // without slashes. The usable sources on both ends show that a bad one does not end the list.
    c.plugins = {"a.so", "PX4", "plugin.DLL", "pkg.ZIP", "px4:localhost:14540", "px4:", "px4://mock", "b.so"};
    auto list = build_plugin_list(c);
    EXPECT_EQ(names(list), (std::vector<std::string>{"a.so", "b.so"}));
    EXPECT_TRUE(log.has("ERROR vantorel_agent: unknown plugin source: PX4") || log.has("unknown plugin source: PX4"));
    EXPECT_TRUE(log.has("unknown plugin source: plugin.DLL"));
    EXPECT_TRUE(log.has("unknown plugin source: pkg.ZIP"));
    for (const char* bad : {"px4:localhost:14540", "px4:", "px4://mock"})
        EXPECT_TRUE(log.has(std::string("failed to create px4 plugin: invalid px4 address: ") + bad)) << bad;
}

TEST(PluginList, PackagesBecomeEntriesOfTheirType) {
    TempDir dir;
    // Only `type` matters here; the extra key and table do not make the definition fail.
    dir.write("ros/vantorel.toml", "type = \"ros2\"\nname = \"extra\"\n[more]\nx = 1\n");
    dir.write("mav/vantorel.toml", "type = \"mavlink\"\n");
    dir.zip("pkg.zip", {{"vantorel.toml", "type = \"mavlink\""}});
    // A directory whose name ends in .zip: it is read as a directory, not opened as an archive.
    std::filesystem::create_directory(dir.file("dir.zip"));
    dir.write("dir.zip/vantorel.toml", "type = \"ros2\"\n");
    Config c;
    c.plugins = {dir.file("ros"), dir.file("mav"), dir.file("pkg.zip"), dir.file("dir.zip")};
    auto list = build_plugin_list(c);
    ASSERT_EQ(list.size(), 4u);
    // The source is given the path of the package, not that of the vantorel.toml inside it.
    EXPECT_EQ(std::get<Ros2Source>(list[0].kind).interface_path, dir.file("ros"));
    EXPECT_EQ(std::get<MavlinkSource>(list[1].kind), (MavlinkSource{dir.file("mav"), 255, 190}));
    EXPECT_EQ(std::get<MavlinkSource>(list[2].kind).dialect_path, dir.file("pkg.zip"));
    EXPECT_EQ(std::get<Ros2Source>(list[3].kind).interface_path, dir.file("dir.zip"));
    EXPECT_EQ(list[0].name, dir.file("ros"));
}

TEST(PluginList, PackageDefinitionsThatCannotBeRead) {
    TempDir dir;
    dir.write("upper/vantorel.toml", "type = \"ROS2\"\n");
    dir.write("px4/vantorel.toml", "type = \"px4\"\n");
    dir.write("empty/vantorel.toml", "");
    std::filesystem::create_directory(dir.file("bare"));
    // The definition counts only at the root of the archive; one in a subdirectory is reported as
    // missing.
    dir.zip("nested.zip", {{"inner/vantorel.toml", "type = \"ros2\""}});
    dir.write("junk.zip", "this is no zip archive");
    dir.write(".zip", "x");
    struct Case {
        std::string path;
        std::string message;
    };
    // "missing.zip" has a known type and so gets as far as "not found". "plain.txt" does not exist
    // either, but is refused for its type. ".zip" does exist and is refused all the same: its name
    // is not taken as having a zip suffix.
    const Case cases[] = {
        {dir.file("upper"), dir.file("upper") + ": unknown variant `ROS2`"},
        {dir.file("px4"), "unknown variant `px4`"},
        {dir.file("empty"), "missing field `type`"},
        {dir.file("bare"), dir.file("bare") + ": missing vantorel.toml"},
        {dir.file("nested.zip"), dir.file("nested.zip") + ": missing vantorel.toml"},
        {dir.file("missing.zip"), dir.file("missing.zip") + ": not found"},
        {dir.file(".zip"), "unsupported file type: \"" + dir.file(".zip") + "\""},
        {dir.file("plain.txt"), "unsupported file type: \"" + dir.file("plain.txt") + "\""},
    };
    for (const auto& c : cases) {
        auto type = read_package_definition(c.path);
        ASSERT_FALSE(type) << c.path;
        EXPECT_NE(type.error().message().find(c.message), std::string::npos) << c.path << ": " << type.error().message();
    }
    // Checked for failure only, without fixing the text of the message.
    EXPECT_FALSE(read_package_definition(dir.file("junk.zip")));

    LogCapture log;
    Config config;
    // The same failures seen through build_plugin_list: each is logged behind "failed to read
    // plugin definition: " and its source is left out.
    config.plugins = {dir.file("bare"), dir.file("missing.zip")};
    EXPECT_TRUE(build_plugin_list(config).empty());
    EXPECT_TRUE(log.has("failed to read plugin definition: " + dir.file("bare") + ": missing vantorel.toml"));
    EXPECT_TRUE(log.has("failed to read plugin definition: " + dir.file("missing.zip") + ": not found"));
}

TEST(PluginList, AgentIdsCarryTheirMarkerBits) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto id = exec_graph_connector::agent::new_agent_id();
        EXPECT_EQ(id.bytes[6], 0x87);
        // The mask keeps the top two bits, which must be 10, so the byte lies between 0x80 and
        // 0xbf.
        EXPECT_EQ(id.bytes[8] & 0xc0, 0x80);
        std::string text = id.to_string();
        // Bytes 0 to 5 take twelve hex digits and two dashes, so byte 6 starts at character 14 of
        // the text.
        EXPECT_EQ(text.substr(14, 2), "87");
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 64u);
    EXPECT_NE(new_random_id().agent_id, new_random_id().agent_id);
}

}  // namespace
}  // namespace vantorel_agent
