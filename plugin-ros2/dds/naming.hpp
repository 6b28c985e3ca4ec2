#pragma once
// ROS 2 names and their DDS forms: the validation of node names, namespaces, topic and
// service names (with the expansion of relative and private names), and the DDS topic and
// type names that ROS 2 programs use for topics ("rt/..."), service requests ("rq/...Request")
// and replies ("rr/...Reply"), and message types ("pkg::msg::dds_::Name_").
//
// Nothing here depends on the registry or on DDS itself: the graph monitor uses it too.

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace plugin_ros2::dds {

// A node name: alphanumerics and '_', not starting with a number, at most 255 bytes.
[[nodiscard]] support::Result<void> validate_node_name(std::string_view name);
// An absolute namespace ("/" or "/a/b"): tokens of alphanumerics and '_', none starting with
// a number, no repeated or trailing slash.
[[nodiscard]] support::Result<void> validate_namespace(std::string_view ns);
// "/" for the root namespace, else namespace, "/", name.
[[nodiscard]] std::string node_fully_qualified_name(std::string_view ns, std::string_view name);

enum class NameKind { topic, service };

// The fully qualified form of a topic or service name given to a node: an absolute name as
// it stands, "~" and "~/x" below the node's own name, any other name below its namespace;
// "{node}", "{ns}" and "{namespace}" are replaced first. Fails with the reason the name is
// refused ("topic name must not be empty", ...).
[[nodiscard]] support::Result<std::string> expand_name(std::string_view name, NameKind kind,
                                                       std::string_view node_name, std::string_view node_namespace);

// The DDS topic of a topic: "rt" and the fully qualified name.
[[nodiscard]] std::string topic_dds_name(std::string_view fully_qualified);
// The DDS topics of a service's requests ("rq", name, "Request") and replies ("rr", name, "Reply").
[[nodiscard]] std::string service_request_dds_name(std::string_view fully_qualified);
[[nodiscard]] std::string service_reply_dds_name(std::string_view fully_qualified);

// The DDS type of a ROS 2 type: "pkg/msg/Name" gives "pkg::msg::dds_::Name_",
// "pkg/srv/Name_Request" gives "pkg::srv::dds_::Name_Request_".
[[nodiscard]] std::string dds_type_name(std::string_view package, std::string_view kind, std::string_view name);

}  // namespace plugin_ros2::dds
