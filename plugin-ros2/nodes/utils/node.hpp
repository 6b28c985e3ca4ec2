#pragma once
// The ROS 2 node that the ROS 2 node types of one graph instance share: one DDS participant
// with the node's name and namespace, on the ROS 2 domain (ROS_DOMAIN_ID, 0 when unset). The graph resource `Ros2Nodes` keeps one
// per graph instance; the first build that asks for it creates it and adds its spinner to the
// instance's task list. The spinner announces the node and its endpoints to the ROS 2 graph
// (the topic "ros_discovery_info") whenever they change.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "exec-graph-runner/node/definition.hpp"
#include "plugin-ros2/dds/entity.hpp"
#include "plugin-ros2/types.hpp"
#include "support/async/notify.hpp"
#include "support/error.hpp"

namespace plugin_ros2::nodes::utils::node {

using Gid = std::array<std::uint8_t, 16>;

class Ros2Node {
public:
    Ros2Node(dds::Entity participant, std::string name, std::string ns);

    // Held while topics, writers, readers and clients are created on the node.
    std::mutex mutex;

    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    [[nodiscard]] const std::string& ns() const noexcept { return namespace_; }
    // "/ns/name"
    [[nodiscard]] std::string fully_qualified_name() const;
    [[nodiscard]] dds::Handle participant() const noexcept { return participant_.get(); }

    // A topic of opaque samples on this node's participant (the caller holds the mutex).
    [[nodiscard]] support::Result<dds::Topic> topic(const std::string& dds_name, const std::string& dds_type);
    // Endpoints made on the node are announced by the spinner. They take ROS 2's default
    // profile for every policy that `qos` leaves unset (reliable, volatile, keep last 10), as
    // a ROS 2 node's publishers and subscriptions do.
    [[nodiscard]] support::Result<dds::Writer> writer(dds::Topic topic, const std::string& dds_name,
                                                      const types::QosPolicies& qos = {});
    [[nodiscard]] support::Result<dds::Reader> reader(dds::Topic topic, const std::string& dds_name,
                                                      const types::QosPolicies& qos = {},
                                                      dds::DataCallback on_data = {});

    // The node's announcement: what the spinner writes, and a wake-up when it changes.
    struct Endpoints {
        Gid participant{};
        std::vector<Gid> readers;
        std::vector<Gid> writers;
    };
    [[nodiscard]] Endpoints endpoints() const;
    [[nodiscard]] support::async::Notify& endpoints_changed() noexcept { return changed_; }

private:
    void add_endpoint(dds::Handle entity, bool is_reader);

    dds::Entity participant_;
    std::string name_;
    std::string namespace_;
    mutable std::mutex endpoints_mutex_;
    Endpoints endpoints_;
    support::async::Notify changed_;
};

using Ros2NodePtr = std::shared_ptr<Ros2Node>;

// The graph resource: the ROS 2 node of each graph instance, by graph instance key. The map
// has a lock of its own, so that a build can hold it while it reaches other resources.
struct Ros2Nodes {
    static constexpr std::string_view resource_name = "Ros2Nodes";
    struct Map {
        std::mutex mutex;
        std::map<std::uint64_t, Ros2NodePtr> nodes;
    };
    std::shared_ptr<Map> map = std::make_shared<Map>();
};

// A valid ROS 2 name token for any text: each character that is not alphanumeric becomes one
// "_", a leading number gets "n" in front, and then a leading character that is no letter "u";
// the empty text becomes "unnamed".
[[nodiscard]] std::string sanitize_ros2_name(std::string_view text);

// The graph instance's node, created with its spinner on first use. Fails with
// "invalid ROS2 node name `{}/{}`: {}", "failed to create ROS2 node: {}" or "tasks are not
// available for this state" (nothing is kept then).
[[nodiscard]] support::Result<Ros2NodePtr> get_or_create_ros2_node(const exec_graph_runner::node::BuildContext& ctx);

// The encoded announcement of a node (rmw_dds_common/msg/ParticipantEntitiesInfo).
[[nodiscard]] dds::SampleBytes encode_participant_entities_info(const Ros2Node::Endpoints& endpoints,
                                                                std::string_view ns, std::string_view name);

}  // namespace plugin_ros2::nodes::utils::node
