#pragma once
// The MAVLink plugin as the plugin host keeps it: the dialect loaded from its source (if any)
// and the MAVLink ids under which the agent sends. Initialised into a registry it registers
// the graph trait "MAVLinkMessage", the value types "mavlink_frame" and "mavlink_header", a
// graph set-up that gives every graph the globals MAV_SYS_ID and MAV_COMP_ID, the seven node
// types, and the dialect's enums and messages.

#include <cstdint>
#include <optional>

#include "exec-graph-connector/plugins/host.hpp"
#include "plugin-mavlink/ext_types/mavlink.hpp"

namespace exec_graph_runner::graph {
class GraphResources;
}

namespace plugin_mavlink {

using ext_types::mavlink::MavlinkTypeSet;

class MavlinkPlugin final : public exec_graph_connector::plugins::Plugin {
public:
    MavlinkPlugin(std::optional<MavlinkTypeSet> types, std::uint8_t system_id, std::uint8_t component_id)
        : types_(std::move(types)), system_id_(system_id), component_id_(component_id) {}

    support::Result<void> init(const exec_graph_runner::registry::RegistryHandle& registry) override;

    [[nodiscard]] const std::optional<MavlinkTypeSet>& types() const noexcept { return types_; }
    [[nodiscard]] std::uint8_t system_id() const noexcept { return system_id_; }
    [[nodiscard]] std::uint8_t component_id() const noexcept { return component_id_; }

private:
    std::optional<MavlinkTypeSet> types_;
    std::uint8_t system_id_;
    std::uint8_t component_id_;
};

// Everything but the dialect, under one write lock: "poisoned lock: another task failed
// inside" for a poisoned lock; a registry that holds the plugin already is refused with the
// duplicate-name error of its first name, and nothing is registered.
support::Result<void> register_mavlink_plugin(const exec_graph_runner::registry::RegistryHandle& registry,
                                              std::uint8_t system_id, std::uint8_t component_id);

// The graph set-up: MAV_SYS_ID and MAV_COMP_ID as u8 values in the graph's globals.
void set_mavlink_id_globals(std::uint8_t system_id, std::uint8_t component_id,
                            exec_graph_runner::graph::GraphResources& resources);

// The seven node types with their docs (nodes.cpp); the caller holds the write lock.
void register_mavlink_nodes(exec_graph_runner::registry::Registry& registry);

// The loaded dialect's message ids and CRC extra bytes, kept with "mavlink_frame" for the
// receive loops' checks.
void attach_dialect_crcs(exec_graph_runner::registry::Registry& registry, const MavlinkTypeSet& set);

}  // namespace plugin_mavlink
