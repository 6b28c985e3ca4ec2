#pragma once
// The command line: the root options, the thirteen subcommands and the record that parsing
// fills. Root options other than --version are accepted after a subcommand's name too.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "exec-graph-bin/net_addr.hpp"
#include "exec-graph-runner/core/uuid.hpp"

namespace vantorel_agent {

namespace commands {
struct Run {
    std::optional<std::string> url;
    bool sim_time = false;
    float speed = 1.0f;
};
struct Hub {};
struct RunNode {
    std::string node_type;
    std::vector<std::string> input;
    std::optional<float> repeat;
    bool dump = false;
};
struct Benchmark {
    std::uint32_t iterations = 2000000;
};
struct ListTypes {
    bool all = false;
};
struct ListNodes {
    bool all = false;
};
struct Publish {
    std::string node_type;
    std::optional<std::string> url;
    bool force = false;
};
struct Dbg {
    std::optional<std::string> url;
};
struct Expr {
    std::string expr;
    std::string output;
};
struct Migrate {
    std::string path;
};
struct DumpMeta {
    std::string path;
};
struct Print {
    std::string info;
};
struct Upgrade {
    std::optional<std::string> version;
    bool force = false;
    bool dry_run = false;
    std::optional<std::string> arch;
};
}  // namespace commands

using Commands = std::variant<commands::Run, commands::Hub, commands::RunNode, commands::Benchmark,
                              commands::ListTypes, commands::ListNodes, commands::Publish, commands::Dbg,
                              commands::Expr, commands::Migrate, commands::DumpMeta, commands::Print,
                              commands::Upgrade>;

struct Arguments {
    std::optional<std::string> config;
    bool zenoh = false;
    std::optional<exec_graph_runner::core::Uuid> zid;
    std::vector<std::string> zconnect;
    std::vector<std::string> zlisten;
    std::vector<std::string> load;
    bool web = false;
    std::optional<IpAddr> web_host;
    std::optional<std::uint16_t> web_port;
    std::uint8_t verbose = 0;
    std::uint8_t quiet = 0;
    bool version = false;
    std::optional<Commands> command;
};

// What parsing ends with when it does not give a record: help (exit code 0, text for
// standard output) or a usage error (exit code 2, text for standard error).
struct ParseExit {
    int code = 0;
    std::string out;
    std::string err;
};

using ParseOutcome = std::variant<Arguments, ParseExit>;

// Parses the process arguments (`args[0]`, the executable path, is skipped).
[[nodiscard]] ParseOutcome parse_arguments(const std::vector<std::string>& args);

// The same, writing help or the usage error and ending the process itself.
[[nodiscard]] Arguments parse_command_line(int argc, char** argv);

}  // namespace vantorel_agent
