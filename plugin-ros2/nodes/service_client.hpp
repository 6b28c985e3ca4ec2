#pragma once
// `ros2/service/client`: each activation sends its `Request` to the service of its `Service`
// constant and continues with the matching response on `Response`.

#include <chrono>
#include <string>
#include <string_view>

#include "exec-graph-runner/node/definition.hpp"
#include "support/error.hpp"

namespace plugin_ros2::nodes::service_client {

// How long a call waits for a server's request reader and reply writer to match the client's
// endpoints before it fails.
inline constexpr std::chrono::milliseconds service_match_timeout{5000};

struct ServiceType {
    std::string package;
    std::string name;
    friend bool operator==(const ServiceType&, const ServiceType&) = default;
};

// "pkg/srv/Name_Request" gives ("pkg", "Name"); any other text fails with
// "invalid ROS2 service type name `{}`".
[[nodiscard]] support::Result<ServiceType> split_ros2_service_type(std::string_view name);

[[nodiscard]] exec_graph_runner::node::NodeExecutor create_ros2_service_client(
    const exec_graph_runner::node::BuildContext& ctx);

}  // namespace plugin_ros2::nodes::service_client
