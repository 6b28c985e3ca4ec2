#pragma once
// The messages between the agent and a remote node server: requests (discovery, init, exec)
// written as one compact JSON object each, and responses read one per line of a received
// message, with the discovery records a server describes itself with. Also what the callers
// accept of a reply, and the time-outs a discovery gives.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "exec-graph-runner/graph/node_id.hpp"
#include "support/error.hpp"

namespace exec_graph_connector::plugins::http::remote {

// ---- discovery records ----

struct DiscoveryOptions {
    double init_timeout = 0.0;  // seconds
    double exec_timeout = 0.0;
};

struct DiscoveryTypeSpec {
    std::string data_type;
    std::optional<std::string> description;
    std::optional<std::vector<std::pair<std::string, std::string>>> fields;  // [field name, type name]
};

// "flow", {"data": type name}, {"wildcard": index}, "any" or "any_or_flow".
struct DiscoveryPinType {
    enum class Kind : std::uint8_t { Flow, Data, Wildcard, Any, AnyOrFlow };
    Kind kind = Kind::Flow;
    std::string data;
    std::uint8_t wildcard = 0;
};

enum class DiscoveryContainer : std::uint8_t { Single, Option, Array, Any };
enum class DiscoveryCount : std::uint8_t { One, ZeroOrMore };

struct DiscoveryPinSpec {
    std::string label;
    std::optional<std::string> description;
    DiscoveryPinType pin_type;
    std::optional<DiscoveryContainer> container;
    std::optional<DiscoveryCount> count;
    std::optional<std::uint32_t> default_count;
    std::optional<boost::json::value> default_value;
    std::optional<bool> is_const;
};

struct DiscoveryNodeSpec {
    std::string node_type;
    std::string label;
    std::optional<std::string> description;
    std::optional<std::vector<DiscoveryPinSpec>> inputs;
    std::optional<std::vector<DiscoveryPinSpec>> outputs;
};

struct Discovery {
    DiscoveryOptions options;
    std::vector<DiscoveryTypeSpec> types;
    std::vector<DiscoveryNodeSpec> nodes;
};

// ---- requests ----

struct ExecPin {
    std::string label;
    std::uint32_t exec_id = 0;
};

struct DataPin {
    std::string label;
    std::string type;         // the type's display name ("f64", "array<f64>", "<unknown>")
    boost::json::value data;  // the constant of a data input, else null
};

struct InitRequest {
    std::string node_id;
    std::string node_type;
    std::vector<ExecPin> exec_inputs;
    std::vector<ExecPin> exec_outputs;
    std::vector<DataPin> data_inputs;
    std::vector<DataPin> data_outputs;
};

struct ExecRequest {
    std::uint32_t exec_id = 0;
    std::uint64_t time = 0;  // agent clock, whole microseconds
    std::vector<boost::json::value> inputs;
};

struct DiscoveryRequest {};

using RequestData = std::variant<DiscoveryRequest, InitRequest, ExecRequest>;

// A request without its id, which the connection assigns.
struct RemoteRequest {
    std::optional<std::uint64_t> node;
    RequestData data;
};

// {"id":…,"node":…,"discovery"|"init"|"exec":{…}}, compact; "node" only when there is one.
[[nodiscard]] std::string write_request(std::uint32_t id, const RemoteRequest& request);

// ---- responses ----

struct Empty {};

struct ExecReply {
    std::uint32_t exec_id = 0;
    std::vector<boost::json::value> outputs;
};

struct ErrorReply {
    std::string text;
};

struct DebugMessage {
    std::string text;
};

// In the order of the reply keys: "discovery_ok", "init_ok", "exec_ok", "error", "debug_message".
using ReplyData = std::variant<Discovery, Empty, ExecReply, ErrorReply, DebugMessage>;

struct Reply {
    std::optional<std::uint64_t> node;
    ReplyData data;
};

struct RemoteResponse {
    std::uint32_t id = 0;
    Reply reply;
};

// One line of a received message. The JSON reader's error texts end in " at line 1 column C".
[[nodiscard]] support::Result<RemoteResponse> read_response(std::string_view line);

// Calls `line` for each line of a message: split at "\n", a "\r" before it dropped, the text
// after the last "\n" a line when it is not empty.
template <class F>
void for_each_line(std::string_view message, F&& line) {
    while (!message.empty()) {
        const std::size_t end = message.find('\n');
        std::string_view text = message.substr(0, end);
        if (end != std::string_view::npos && !text.empty() && text.back() == '\r') text.remove_suffix(1);
        line(text);
        if (end == std::string_view::npos) break;
        message.remove_prefix(end + 1);
    }
}

// The diagnostic form: `Reply { node: Some(5), data: ExecOk(ExecReply { exec_id: 0, outputs: [Number(1.5)] }) }`.
[[nodiscard]] std::string reply_debug(const Reply& reply);

// What a request accepts of its reply: the reply data of index `Accepted` of `ReplyData`
// whose node is absent (or, with `node`, equal to it). An error reply fails with the
// server's text, any other with "unexpected reply: {reply_debug}".
template <std::size_t Accepted>
support::Result<std::variant_alternative_t<Accepted, ReplyData>> accept_reply(Reply reply,
                                                                               std::optional<std::uint64_t> node) {
    if (auto* error = std::get_if<ErrorReply>(&reply.data)) return support::fail(std::move(error->text));
    const bool node_fits = !reply.node || (node && *reply.node == *node);
    if (reply.data.index() != Accepted || !node_fits) return support::fail("unexpected reply: " + reply_debug(reply));
    return std::get<Accepted>(std::move(reply.data));
}

// ---- node keys and time-outs ----

// A node's key on the wire: its version in the upper 32 bits, its index in the lower.
[[nodiscard]] constexpr std::uint64_t node_word(exec_graph_runner::graph::NodeId id) noexcept { return id.word(); }
// A key read back; the version gets its lowest bit set.
[[nodiscard]] constexpr exec_graph_runner::graph::NodeId node_of_word(std::uint64_t word) noexcept {
    return {static_cast<std::uint32_t>(word), static_cast<std::uint32_t>(word >> 32) | 1u};
}

}  // namespace exec_graph_connector::plugins::http::remote
