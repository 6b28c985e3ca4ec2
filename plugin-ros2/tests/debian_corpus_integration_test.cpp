// Real interface definitions that no one here wrote: the .msg and .srv files of Debian's ROS
// message packages (installed by scripts/setup), laid out as interface packages in a
// temporary folder and zipped at run time, then parsed, scanned, cached and imported.
//
// They are ROS 1 definitions. Where ROS 1 accepts what the grammar here refuses, the files
// are listed below with the reason; every other file must parse and import.

#include <algorithm>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "plugin-ros2/ext_types/ros2_import.hpp"
#include "plugin-ros2/ext_types/ros2_read.hpp"
#include "plugin-ros2/tests/ros2_import_fixture.hpp"
#include "plugin-ros2/tests/ros2_test_support.hpp"
#include "rosmsg/lib.hpp"

namespace plugin_ros2::ext_types {
namespace {

using namespace plugin_ros2::testing;
using support::log::Level;

constexpr std::string_view packages[] = {
    "std_msgs",        "geometry_msgs",  "sensor_msgs",        "nav_msgs",   "actionlib_msgs",
    "diagnostic_msgs", "shape_msgs",     "stereo_msgs",        "trajectory_msgs", "visualization_msgs",
    "tf2_msgs",        "map_msgs",       "move_base_msgs",     "pcl_msgs",   "rosgraph_msgs",
};

// Files the parser refuses, with the reason.
const std::map<std::string, std::string> parse_failures = {
    // ROS 1 allows upper-case field names (the camera matrices D, K, R, P; the baseline T)
    {"sensor_msgs/msg/CameraInfo", "the first character of 'D' must be alpha"},
    {"stereo_msgs/msg/DisparityImage", "the first character of 'T' must be alpha"},
    // ROS 1 allows definition lines indented by a blank; here the type before the first
    // blank is then empty
    {"sensor_msgs/msg/FluidPressure", "name must not be empty"},
    {"sensor_msgs/msg/Illuminance", "name must not be empty"},
    {"sensor_msgs/msg/MagneticField", "name must not be empty"},
    {"sensor_msgs/msg/RelativeHumidity", "name must not be empty"},
    {"sensor_msgs/msg/Temperature", "name must not be empty"},
};

class DebianCorpus : public ::testing::Test {
protected:
    void SetUp() override {
        for (std::string_view package : packages) {
            const fs::path share = fs::path("/usr/share") / package;
            ASSERT_TRUE(fs::is_directory(share / "msg")) << share << " missing: run scripts/setup";
            write_file(tmp_ / "defs" / package / "package.xml", manifest(package));
            for (std::string_view kind : {"msg", "srv"}) {
                if (!fs::is_directory(share / kind)) continue;
                for (const auto& e : fs::directory_iterator(share / kind)) {
                    if (e.path().extension() != fmt::format(".{}", kind)) continue;
                    write_file(tmp_ / "defs" / package / kind / e.path().filename().string(), read_file(e.path()));
                    files_.push_back({std::string(package), std::string(kind), e.path().stem().string(),
                                      read_file(e.path())});
                }
            }
        }
        std::sort(files_.begin(), files_.end(), [](const File& a, const File& b) { return a.key() < b.key(); });
    }

    struct File {
        std::string package, kind, name, text;
        [[nodiscard]] std::string key() const { return package + "/" + kind + "/" + name; }
    };
    TempDir tmp_;
    std::vector<File> files_;
};

TEST_F(DebianCorpus, EveryFileParsesExceptTheListedOnes) {
    std::size_t messages = 0, services = 0;
    std::map<std::string, std::string> failed;
    for (const File& f : files_) {
        const bool is_msg = f.kind == "msg";
        (is_msg ? messages : services) += 1;
        if (is_msg) {
            if (auto m = rosmsg::parse_msg_text(f.package, f.name, f.text); !m) failed[f.key()] = m.error().chain();
        } else {
            if (auto s = rosmsg::parse_srv_text(f.package, f.name, f.text); !s) failed[f.key()] = s.error().chain();
        }
    }
    EXPECT_EQ(failed, parse_failures);
    // the corpus is what these packages shipped when this test was written
    EXPECT_GE(messages, 150u);
    EXPECT_GE(services, 10u);
}

// The names registered by an import: ros2/<package>/<Name>.
std::set<std::string> imported_types(const exec_graph_runner::registry::Registry& r) {
    std::set<std::string> out;
    for (std::uint32_t row = 1; row <= r.types().size(); ++row) {
        const std::string* name = r.types().type_name(exec_graph_toolbox::registry::ScalarDataTypeId{row});
        if (name != nullptr && name->starts_with("ros2/")) out.insert(name->substr(5));
    }
    return out;
}

std::set<std::string> set_names(const Ros2TypeSet& s) {
    std::set<std::string> out;
    for (const auto& m : s.messages) out.insert(m.name);
    for (const auto& v : s.services) out.insert(v.name);
    return out;
}

// Whether a definition text has a field whose type is the bare word `Header` (with any indent).
bool has_bare_header_field(std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        line.remove_prefix(std::min(line.size(), line.find_first_not_of(" \t")));
        if (line.starts_with("Header ") || line.starts_with("Header\t")) return true;
        start = end + 1;
    }
    return false;
}

// As shipped: ROS 1 resolves a bare `Header` to std_msgs/Header, here it names a message of
// the file's own package, which no package defines; ROS 1 has the primitives time and
// duration, which map to no registry type here. Every message and service that is left out
// must be left out for one of these reasons or because a file it needs did not parse.
TEST_F(DebianCorpus, AsShippedEveryLossHasAListedReason) {
    std::set<std::string> with_bare_header;
    std::set<std::string> unparsed;
    for (const File& f : files_) {
        if (f.kind == "msg" && f.package != "std_msgs" && has_bare_header_field(f.text) &&
            !parse_failures.contains(f.key()))
            with_bare_header.insert(f.package + "/" + f.name);
        if (parse_failures.contains(f.key())) unparsed.insert(f.package + "/" + f.name);
    }

    LogCapture logs;
    auto direct = read_ros2_packages(tmp_ / "defs");
    ASSERT_TRUE(direct) << direct.error().message();
    std::set<std::string> reported_unparsed;
    for (const auto& e : logs.at(Level::error)) {
        ASSERT_TRUE(e.starts_with("failed to parse `")) << e;
        const std::string path = e.substr(17, e.find('`', 17) - 17);
        const fs::path p(path);
        reported_unparsed.insert(p.parent_path().parent_path().filename().string() + "/" + p.stem().string());
    }
    EXPECT_EQ(reported_unparsed, unparsed);

    std::set<std::string> skipped;
    for (const auto& w : logs.at(Level::warn)) {
        const std::size_t a = w.find('`') + 1, b = w.find('`', a), c = w.find('`', b + 1) + 1, d = w.find('`', c);
        const std::string owner = w.substr(a, b - a), missing = w.substr(c, d - c);
        if (w.starts_with("skipping message ")) {
            EXPECT_EQ(missing, owner.substr(0, owner.find('/')) + "/Header") << w;
            skipped.insert(owner);
        } else {
            ASSERT_TRUE(w.starts_with("skipping service ")) << w;
            EXPECT_TRUE(unparsed.contains(missing)) << w;
        }
    }
    EXPECT_EQ(skipped, with_bare_header);

    // the archive gives the same definitions, scanned and then from its cache
    make_zip(tmp_ / "defs", tmp_ / "ros.zip");
    const TempDir work;
    const WorkingDirectory cwd(work.path());
    auto zipped = read_ros2_packages(tmp_ / "ros.zip");
    ASSERT_TRUE(zipped) << zipped.error().message();
    logs.clear();
    auto cached = read_ros2_packages(tmp_ / "ros.zip");
    ASSERT_TRUE(cached);
    EXPECT_TRUE(logs.records().empty());
    EXPECT_EQ(*cached, *zipped);
    EXPECT_EQ(set_names(*direct), set_names(*zipped));

    LockedBuiltins builtins;
    exec_graph_runner::registry::Registry& r = builtins.registry;
    logs.clear();
    ros2_import::import_ros2_definitions(r, *cached);
    const std::set<std::string> imported = imported_types(r);
    for (const auto& e : logs.at(Level::error)) {
        const std::string reason = e.substr(e.find(", ") + 2);
        ASSERT_TRUE(reason.starts_with("unknown type: ")) << e;
        const std::string type = reason.substr(14);
        if (type == "time" || type == "duration") continue;
        // a message that was not imported itself
        EXPECT_FALSE(imported.contains(type)) << e;
        EXPECT_TRUE(set_names(*cached).contains(type) || unparsed.contains(type) || with_bare_header.contains(type)) << e;
    }
    EXPECT_GT(imported.size(), 60u);
}

// Ported to ROS 2 conventions (`port_to_ros2`): the whole corpus parses, is collected
// without a warning and imports without an error.
TEST_F(DebianCorpus, PortedToRos2TheWholeCorpusParsesAndImports) {
    const fs::path ported = tmp_ / "ported";
    for (const File& f : files_)
        write_file(ported / f.package / f.kind / (f.name + "." + f.kind), port_to_ros2(f.text));
    for (std::string_view package : packages) write_file(ported / package / "package.xml", manifest(package));
    write_file(ported / "builtin_interfaces/package.xml", manifest("builtin_interfaces"));
    write_file(ported / "builtin_interfaces/msg/Time.msg", "int32 sec\nuint32 nanosec\n");
    write_file(ported / "builtin_interfaces/msg/Duration.msg", "int32 sec\nuint32 nanosec\n");
    make_zip(ported, tmp_ / "ported.zip");

    const TempDir work;
    const WorkingDirectory cwd(work.path());
    LogCapture logs;
    auto set = read_ros2_packages(tmp_ / "ported.zip");
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_TRUE(logs.at(Level::error).empty()) << logs.at(Level::error).front();
    EXPECT_TRUE(logs.at(Level::warn).empty()) << logs.at(Level::warn).front();

    std::size_t msg_files = 2, srv_files = 0;
    for (const File& f : files_) (f.kind == "msg" ? msg_files : srv_files) += 1;
    EXPECT_EQ(set->messages.size(), msg_files);
    EXPECT_EQ(set->services.size(), srv_files);

    LockedBuiltins builtins;
    exec_graph_runner::registry::Registry& r = builtins.registry;
    logs.clear();
    ros2_import::import_ros2_definitions(r, *set);
    EXPECT_TRUE(logs.at(Level::error).empty()) << logs.at(Level::error).front();
    // every message and service half, less the std_msgs wrappers of the built-in scalar types
    std::set<std::string> expected;
    for (const auto& m : set->messages) expected.insert(m.name);
    for (const auto& s : set->services) expected.insert({s.name + "_Request", s.name + "_Response"});
    for (std::string_view builtin : {"Bool", "String", "UInt8", "Int8", "UInt16", "Int16", "UInt32", "Int32",
                                     "UInt64", "Int64", "Float32", "Float64"})
        expected.erase("std_msgs/" + std::string(builtin));
    EXPECT_EQ(imported_types(r), expected);
    // a field of std_msgs/Header became the imported Header type, and a constant imported
    const auto header = r.parse_data_type("ros2/std_msgs/Header");
    ASSERT_TRUE(header);
    EXPECT_EQ(ros2_import::get_ros2_type(r, *header), "std_msgs/msg/Header");
    EXPECT_TRUE(r.has_node("ros2/consts/sensor_msgs/NavSatStatus/STATUS_FIX"));
    EXPECT_TRUE(r.has_node("ros2/consts/visualization_msgs/Marker/ARROW"));
}

}  // namespace
}  // namespace plugin_ros2::ext_types
