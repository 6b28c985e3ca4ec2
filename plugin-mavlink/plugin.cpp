/*
 * Installs the MAVLink support into a node registry in two steps. The first refuses a registry
 * that already has one of the plugin's names, then adds the trait, the value types, a graph
 * initializer for the two id globals and the nodes. The second runs when a dialect was loaded: it
 * adds the dialect's types and attaches a sorted id-to-CRC table to the frame type. The second
 * step depends on the first, which registers that frame type.
 */
#include "plugin-mavlink/plugin.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/nodes/variables/global_variables.hpp"
#include "plugin-mavlink/message.hpp"
#include "plugin-mavlink/udp.hpp"

namespace plugin_mavlink {

namespace reg = exec_graph_runner::registry;
using exec_graph_runner::core::Value;

namespace {

// The names the plugin registers; a registry that has one of them holds the plugin already.
constexpr std::string_view node_names[] = {"mavlink/udp/send", "mavlink/udp/recv", "mavlink/udp/send_frame",
                                           "mavlink/udp/recv_frame", "mavlink/encode", "mavlink/decode",
                                           "mavlink/encode/heartbeat"};
constexpr std::string_view type_names[] = {"mavlink_frame", "mavlink_header"};

}  // namespace

support::Result<void> MavlinkPlugin::init(const reg::RegistryHandle& registry) {
    // Takes and releases its own write lock before the lock below is taken, so the two steps are
    // separate critical sections.
    VR_TRY_VOID(register_mavlink_plugin(registry, system_id_, component_id_));
    if (!types_) return {};
    auto guard = registry->write();
    // The basic registrations are already in place here, so this failure ends in fatal instead of
    // an error return.
    if (!guard) support::fatal(std::string(reg::poisoned_lock_text));
    ext_types::mavlink::register_mavlink_types(*types_, **guard);
    attach_dialect_crcs(**guard, *types_);
    return {};
}

support::Result<void> register_mavlink_plugin(const reg::RegistryHandle& registry, std::uint8_t system_id,
                                              std::uint8_t component_id) {
    auto guard = registry->write();
    if (!guard) return support::fail(std::string(reg::poisoned_lock_text));
    reg::Registry& r = **guard;
    // Both name checks come before the first registration, so a refusal leaves the registry as it
    // was.
    for (std::string_view name : node_names)
        if (r.has_node(name)) return support::fail(fmt::format("node with name `{}` already registered", name));
    for (std::string_view name : type_names)
        if (r.parse_data_type(name)) return support::fail(fmt::format("data type `{}` already registered", name));

    reg::register_trait<trait::MessageSpec>(r, "MAVLinkMessage");
    message::register_message_types(r);
    // The ids are captured by value because the initializer outlives this call.
    r.add_graph_initializer([system_id, component_id](exec_graph_runner::graph::GraphResources& resources) {
        set_mavlink_id_globals(system_id, component_id, resources);
    });
    register_mavlink_nodes(r);
    return {};
}

void set_mavlink_id_globals(std::uint8_t system_id, std::uint8_t component_id,
                            exec_graph_runner::graph::GraphResources& resources) {
    auto globals = resources.resource<exec_graph_runner::nodes::variables::GlobalVariables>();
    globals->set("MAV_SYS_ID", Value::make(system_id));
    globals->set("MAV_COMP_ID", Value::make(component_id));
}

void attach_dialect_crcs(reg::Registry& registry, const MavlinkTypeSet& set) {
    const auto frame_type = registry.data_type_of(&exec_graph_runner::core::type_of<message::MavlinkFrameOrPayload>());
    if (!frame_type) return;
    DialectCrcs crcs;
    crcs.by_id.reserve(set.messages.size());
    for (const auto& m : set.messages) crcs.by_id.emplace_back(m.id, m.crc_extra);
    // Pairs sort by id, then by CRC extra; a repeated id keeps its entries.
    std::sort(crcs.by_id.begin(), crcs.by_id.end());
    reg::insert_type_data(registry, *frame_type, std::move(crcs));
}

}  // namespace plugin_mavlink
