#pragma once
// The configuration file (TOML, named by --config) and its merge with the command line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exec-graph-bin/cli.hpp"
#include "exec-graph-bin/net_addr.hpp"
#include "support/error.hpp"

namespace vantorel_agent {

struct ConfigDashboard {
    IpAddr host = IpAddr::v4(127, 0, 0, 1);
    std::optional<std::uint16_t> port;
    std::vector<std::string> allowed_hosts;  // host names the web service answers to, beside its address and loopback
    friend bool operator==(const ConfigDashboard&, const ConfigDashboard&) = default;
};

struct ConfigZenoh {
    std::vector<std::string> connect;
    std::vector<std::string> listen;
    friend bool operator==(const ConfigZenoh&, const ConfigZenoh&) = default;
};

struct ConfigMavlink {
    std::optional<std::string> messages;
    std::pair<std::uint8_t, std::uint8_t> mavlink_id{255, 190};  // system id, component id
    friend bool operator==(const ConfigMavlink&, const ConfigMavlink&) = default;
};

struct ConfigRos2 {
    std::optional<std::string> messages;
    friend bool operator==(const ConfigRos2&, const ConfigRos2&) = default;
};

struct ConfigPX4 {
    SocketAddr src_addr{IpAddr::v4(0, 0, 0, 0), 30881};
    SocketAddr px4_addr{IpAddr::v4(127, 0, 0, 1), 18570};
    friend bool operator==(const ConfigPX4&, const ConfigPX4&) = default;
};

struct Config {
    std::optional<std::string> project;
    std::optional<std::string> rust_log;
    std::optional<ConfigDashboard> dashboard;
    std::optional<ConfigZenoh> zenoh;
    std::optional<ConfigMavlink> mavlink;
    std::optional<ConfigRos2> ros2;
    std::optional<ConfigPX4> px4;
    std::vector<std::string> plugins;
    friend bool operator==(const Config&, const Config&) = default;
};

// Reads the TOML text strictly: unknown keys, values of the wrong kind or range and
// malformed addresses are refused. The error starts "TOML parse error at line {}, column {}",
// shows the line and ends with the reason.
[[nodiscard]] support::Result<Config> parse_config(std::string_view text);

// Reads the file (UTF-8) and parses it. The error names the file once: "{path}: not found",
// "{path}: TOML parse error at line ...".
[[nodiscard]] support::Result<Config> load_config(const std::string& path);

// Adds the command line's Zenoh, web and plugin options; moves `args.load` out.
void merge_cli_into_config(Config& config, Arguments& args);

}  // namespace vantorel_agent
