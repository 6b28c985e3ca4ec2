#pragma once
// Helpers of the MAVLink plugin's tests: where the published definitions are, a registry of the
// agent with the plugin initialised into it, dialects written inline, and the file, archive,
// working-directory and log helpers of the interface tests.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "exec-graph-agent/tests/agent_test_support.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "plugin-mavlink/ext_types/mavlink.hpp"
#include "plugin-mavlink/plugin.hpp"
#include "plugin-ros2/tests/ros2_test_support.hpp"
#include "support/tests/source_tree.hpp"

namespace plugin_mavlink::testing {

namespace fs = std::filesystem;
namespace reg = exec_graph_runner::registry;
using plugin_ros2::testing::LogCapture;
using plugin_ros2::testing::make_zip;
using plugin_ros2::testing::read_file;
using plugin_ros2::testing::TempDir;
using plugin_ros2::testing::WorkingDirectory;
using plugin_ros2::testing::write_file;

// The repository's root, found wherever the tests run.
inline fs::path source_root() { return ::support::testing::source_root(); }

// The common dialect's files (common.xml with standard.xml and minimal.xml) that the build
// writes from the compiled-in dialect (mavlink-dialects/tools), or where
// VANTOREL_MAVLINK_DEFINITIONS points.
inline fs::path definitions_dir() {
    if (const char* dir = std::getenv("VANTOREL_MAVLINK_DEFINITIONS")) return dir;
    return VANTOREL_MAVLINK_DEFINITIONS_DIR;
}
inline constexpr const char* definitions_missing = "the dialect files are missing (the build writes them: target mavlink_definitions) at ";

// The published definitions in "shared" beside the repository (or beside a directory above it,
// for a checkout in a work tree), where they are.
inline std::optional<fs::path> published_definitions_dir() {
    const fs::path relative = fs::path("shared") / "mavlink" / "message_definitions";
    for (fs::path dir = source_root().parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (fs::exists(dir / relative / "common.xml")) return dir / relative;
        if (dir == dir.parent_path()) break;
    }
    return std::nullopt;
}

// A dialect file around enums and messages written as XML.
inline std::string dialect_xml(std::string_view enums, std::string_view messages) {
    return "<?xml version=\"1.0\"?>\n<mavlink>\n<enums>\n" + std::string(enums) + "</enums>\n<messages>\n" +
           std::string(messages) + "</messages>\n</mavlink>\n";
}

// The set of one dialect text.
inline ext_types::mavlink::MavlinkTypeSet set_of(std::string_view xml) {
    ext_types::mavlink::DialectTables tables;
    auto read = ext_types::mavlink::read_definition_file("test", xml, tables);
    EXPECT_TRUE(read) << read.error().message();
    return ext_types::mavlink::convert_tables(tables);
}

// An agent's registry with the plugin of `set` (ids 255, 190) initialised into it.
inline reg::RegistryHandle registry_with(std::optional<ext_types::mavlink::MavlinkTypeSet> set) {
    reg::RegistryHandle registry = exec_graph_connector::nodes::new_agent_registry();
    MavlinkPlugin plugin(std::move(set), 255, 190);
    auto done = plugin.init(registry);
    EXPECT_TRUE(done) << done.error().message();
    return registry;
}

}  // namespace plugin_mavlink::testing
