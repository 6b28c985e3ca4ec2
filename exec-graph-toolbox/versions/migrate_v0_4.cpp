/*
 * Turns a graph whose nodes hold their own links and flows into one with a separate edge list that
 * refers to sockets by id. Nodes are converted first, with numbered sockets and numeric positions;
 * label-to-id tables are then built from the converted nodes, and the old links and flows are
 * resolved through those tables into edges. The order matters, since an edge can join any two
 * nodes of the document. An unknown node type or an unresolved connection is left out, whereas
 * position text that does not parse fails the whole migration.
 */
#include "exec-graph-toolbox/versions/migrate_v0_4.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "exec-graph-toolbox/versions/catalog.hpp"
#include "support/log.hpp"
#include "support/text/echo.hpp"

namespace exec_graph_toolbox::versions {

namespace {

constexpr std::string_view log_target = "exec_graph_toolbox::versions::migrate_v0_4";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// `lower` must already be in lower case, since only `text` is folded, and only its ASCII letters.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Checks the decimal form (digits, optional fraction, optional exponent) and tells whether a
// value too large or too small for a float would overflow rather than underflow.
bool decimal_form(std::string_view s, bool& large) {
    std::size_t i = 0;
    const std::size_t int_begin = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    const std::string_view int_digits = s.substr(int_begin, i - int_begin);
    std::string_view frac_digits;
    if (i < s.size() && s[i] == '.') {
        const std::size_t frac_begin = ++i;
        while (i < s.size() && is_digit(s[i])) ++i;
        frac_digits = s.substr(frac_begin, i - frac_begin);
    }
    // Digits on one side of the point are enough: `5.` and `.5` pass, a lone `.` does not.
    if (int_digits.empty() && frac_digits.empty()) return false;
    long long exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
        const std::size_t exp_begin = i;
        while (i < s.size() && is_digit(s[i])) {
            // Digits past this bound are consumed but no longer added, so the exponent stays below
            // ten billion and cannot overflow, however long the text is.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (s[i] - '0');
            ++i;
        }
        if (i == exp_begin) return false;
        if (negative) exponent = -exponent;
    }
    // The whole text must be used up, so a trailing space or unit makes it invalid.
    if (i != s.size()) return false;
    // decimal magnitude of the first significant digit
    const auto first_int = int_digits.find_first_not_of('0');
    long long magnitude;
    if (first_int != std::string_view::npos) {
        magnitude = static_cast<long long>(int_digits.size() - first_int) - 1;
    } else {
        const auto first_frac = frac_digits.find_first_not_of('0');
        // The power of ten of the leading digit: `123.4` gives 2 and `0.005` gives -3. A value of
        // zero has no such digit and takes -1.
        magnitude = first_frac == std::string_view::npos ? -1 : -static_cast<long long>(first_frac) - 1;
    }
    // `1e400` gives 0 + 400, so it is large; `1e-400` gives -400, so it is not.
    large = magnitude + exponent > 0;
    return true;
}

error::GraphError invalid_float() { return error::GraphError("invalid float literal"); }

}  // namespace

// Accepts an optional sign followed by `inf`, `infinity` or `nan` in any case, or by a decimal
// number. Values beyond the range of a double become infinity or zero instead of errors.
std::expected<double, error::GraphError> parse_position_text(std::string_view text) {
    if (text.empty()) return std::unexpected(error::GraphError("cannot parse float from empty string"));
    std::string_view body = text;
    bool negative = false;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        // The sign is taken off here because `from_chars` does not accept a leading `+`. A second
        // sign, as in `+-1`, is then refused by `decimal_form`.
        body.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
        return sign * std::numeric_limits<double>::infinity();
    // The sign of a NaN is set by `copysign`, as multiplying by -1 is not a dependable way to set
    // it.
    if (equals_ignoring_case(body, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
    bool large = false;
    if (!decimal_form(body, large)) return std::unexpected(invalid_float());
    double value = 0.0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // `from_chars` leaves `value` untouched when the number is out of range and does not tell
    // which end was passed, so `large` decides between infinity and zero.
    if (ec == std::errc::result_out_of_range) {
        value = large ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || end != body.data() + body.size()) {
        return std::unexpected(invalid_float());
    }
    return sign * value;
}

// x is read first, so its error is the one reported when both texts are bad.
std::expected<std::pair<double, double>, error::GraphError> parse_node_position(std::string_view x,
                                                                                std::string_view y) {
    auto px = parse_position_text(x);
    if (!px) return std::unexpected(std::move(px.error()));
    auto py = parse_position_text(y);
    if (!py) return std::unexpected(std::move(py.error()));
    return std::pair{*px, *py};
}

namespace {

// Socket label -> socket id of one node, in socket order; a repeated label keeps its first
// place and takes the later id.
using SocketIds = TextMap<std::string>;

// Null when either the node or the label is unknown. The result points into the table, so the
// table must not change while it is in use.
const std::string* socket_id(const std::unordered_map<std::string, SocketIds>& table, const std::string& node,
                             const std::string& label) {
    auto found = table.find(node);
    if (found == table.end()) return nullptr;
    return found->second.find(label);
}

// Ids come from the pin's place in the list: the second input becomes `in-1`. A literal parameter
// with the pin's name becomes the socket's value; a link leaves the value empty, because it is
// turned into an edge later.
std::vector<v0_4::Socket> make_sockets(const std::optional<std::vector<v0_3::SocketSpec>>& pins,
                                       std::string_view prefix,
                                       const TextMap<v0_3::Parameter>* parameters) {
    std::vector<v0_4::Socket> sockets;
    if (!pins) return sockets;
    sockets.reserve(pins->size());
    for (std::size_t i = 0; i < pins->size(); ++i) {
        const auto& pin = (*pins)[i];
        v0_4::Socket socket{fmt::format("{}{}", prefix, i), pin.name, pin.value_type, std::nullopt};
        if (parameters)
            if (const auto* parameter = parameters->find(pin.name))
                if (const auto* value = std::get_if<boost::json::value>(parameter)) socket.value = *value;
        sockets.push_back(std::move(socket));
    }
    return sockets;
}

const specs::v0_4::NodeSpec* find_spec(std::span<const specs::v0_4::NodeSpec> catalogue, std::string_view type) {
    for (const auto& spec : catalogue)
        if (spec.type == type) return &spec;
    return nullptr;
}

}  // namespace

std::expected<v0_4::JsonGraph, error::GraphError> migrate_v0_4_0(v0_3::JsonGraph graph,
                                                                 std::span<const specs::v0_4::NodeSpec> catalogue) {
    v0_4::JsonGraph out;
    out.vantorel_version = "0.4.0";
    out.metadata = std::move(graph.metadata);

    // Pass 1: the nodes that the catalogue knows.
    out.nodes.reserve(graph.nodes.size());
    for (const auto& node : graph.nodes) {
        const auto* spec = find_spec(catalogue, node.type);
        if (!spec) {
            // Skipping happens before the position is read, so bad position text on an unknown
            // node does not fail the migration.
            support::log::warn(log_target, "node `{}` of unknown type `{}` left out", support::text::echo(node.id),
                               support::text::echo(node.type));
            continue;
        }
        v0_4::Node converted;
        // Sockets follow the pins stored in the node itself, not those of the catalogue entry,
        // which is only copied into `spec`.
        converted.inputs = make_sockets(node.spec.inputs, "in-", node.parameters ? &*node.parameters : nullptr);
        converted.outputs = make_sockets(node.spec.outputs, "out-", nullptr);
        converted.spec = *spec;
        converted.id = node.id;
        auto position = parse_node_position(node.metadata.position_x, node.metadata.position_y);
        if (!position) return std::unexpected(std::move(position.error()));
        // Later versions hold positions as JSON numbers, which cannot be infinite or NaN: such
        // a coordinate becomes 0 so that the migrated document reads back.
        if (!std::isfinite(position->first) || !std::isfinite(position->second)) {
            support::log::warn(log_target, "node `{}` has a position that is not finite ({}, {}), placed at 0",
                               support::text::echo(node.id), support::text::echo(node.metadata.position_x),
                               support::text::echo(node.metadata.position_y));
            if (!std::isfinite(position->first)) position->first = 0.0;
            if (!std::isfinite(position->second)) position->second = 0.0;
        }
        converted.metadata = {position->first, position->second};
        converted.configuration = node.configuration;
        out.nodes.push_back(std::move(converted));
    }

    // Pass 2: socket ids by node id and label; a later node with the same id replaces the table.
    std::unordered_map<std::string, SocketIds> input_ids, output_ids;
    // Built from the converted nodes, so a left-out node has no table unless a kept node shares
    // its id, and connections to it find no socket.
    for (const auto& node : out.nodes) {
        SocketIds ids;
        for (const auto& socket : node.inputs) ids.insert_or_assign(socket.label, socket.id);
        input_ids.insert_or_assign(node.id, std::move(ids));
    }
    for (const auto& node : out.nodes) {
        SocketIds ids;
        for (const auto& socket : node.outputs) ids.insert_or_assign(socket.label, socket.id);
        output_ids.insert_or_assign(node.id, std::move(ids));
    }

    // The first node of the document with each id (left-out nodes included).
    std::unordered_map<std::string_view, const v0_3::Node*> first_nodes;
    first_nodes.reserve(graph.nodes.size());
    for (const auto& node : graph.nodes) first_nodes.try_emplace(node.id, &node);
    auto first_node = [&](const std::string& id) -> const v0_3::Node* {
        auto found = first_nodes.find(id);
        return found == first_nodes.end() ? nullptr : found->second;
    };

    // Pass 3a: edges from links.
    for (const auto& node : graph.nodes) {
        if (!node.parameters) continue;
        for (const auto& [key, parameter] : *node.parameters) {
            const auto* link = std::get_if<v0_3::Link>(&parameter);
            if (!link) continue;
            // The link sits on the receiving node: its own fields name the source, and the
            // parameter's key is the label of the target input. A link to `a`/`Result` under key
            // `A` of `b` can become `a`, `out-0`, `b`, `in-0`.
            const std::string* source = socket_id(output_ids, link->node_id, link->socket);
            if (!source) {
                // a getter's single output, whatever its label (links named the variable)
                const auto* getter = first_node(link->node_id);
                auto outputs = output_ids.find(link->node_id);
                if (getter && std::string_view(getter->type).starts_with("variable/get") &&
                    outputs != output_ids.end() && !outputs->second.empty())
                    source = &outputs->second.begin()->second;
            }
            const std::string* target = socket_id(input_ids, node.id, key);
            // A connection with an unresolved end is dropped without a log entry or an error.
            if (!source || !target) continue;
            out.edges.push_back(Edge{link->node_id, *source, node.id, *target});
        }
    }

    // Pass 3b: edges from flows.
    for (const auto& node : graph.nodes) {
        if (!node.flows) continue;
        // Flows run the other way from links: the node holding the flow is the source, with the
        // key as its output label, and the flow names the target. Their edges come after those of
        // all links.
        for (const auto& [key, flow] : *node.flows) {
            const std::string* target = socket_id(input_ids, flow.node_id, flow.socket);
            const std::string* source = socket_id(output_ids, node.id, key);
            if (!source || !target) continue;
            out.edges.push_back(Edge{node.id, *source, flow.node_id, *target});
        }
    }
    return out;
}

// Uses the built-in catalogue, so node types it does not list are left out.
std::expected<v0_4::JsonGraph, error::GraphError> migrate_v0_4_0(v0_3::JsonGraph graph) {
    return migrate_v0_4_0(std::move(graph), builtin_specs_v0_3());
}

}  // namespace exec_graph_toolbox::versions
