/*
 * Reads the ROS 2 interface packages once and holds the result in a plugin object, which registers
 * it with each registry passed to init. Reading comes before the plugin is made, so a failed read
 * ends the load with an error and no plugin.
 */
#include "plugin-ros2/plugin.hpp"

#include <fmt/core.h>

#include "plugin-ros2/ext_types/ros2_read.hpp"
#include "plugin-ros2/lib.hpp"
#include "support/log.hpp"
#include "support/text/echo.hpp"

namespace plugin_ros2 {

namespace {

using exec_graph_runner::registry::RegistryHandle;

// The ROS 2 plugin: its vocabulary and the interface definitions read at load, added to
// every registry.
class Ros2Plugin final : public exec_graph_connector::plugins::Plugin {
public:
    explicit Ros2Plugin(std::optional<ext_types::Ros2TypeSet> types) : types_(std::move(types)) {}
    support::Result<void> init(const RegistryHandle& registry) override {
        // The set is passed as the member and not moved out, so init can serve several registries.
        return register_ros2_and_import(types_, registry);
    }

private:
    std::optional<ext_types::Ros2TypeSet> types_;
};

}  // namespace

exec_graph_connector::plugins::PluginLoad load_ros2_types_task(std::optional<std::string> path) {
    // A missing path is no error: the plugin is made without a type set.
    if (!path) co_return std::make_unique<Ros2Plugin>(std::nullopt);
    auto types = ext_types::read_ros2_packages(*path);
    if (!types)
        co_return support::fail(fmt::format("failed to load types: {}, error: {}", support::text::echo(*path),
                                            types.error().message()));
    support::log::info("plugin_ros2::ext_types", "loaded types: {}", support::text::echo(*path));
    co_return std::make_unique<Ros2Plugin>(std::move(*types));
}

}  // namespace plugin_ros2
