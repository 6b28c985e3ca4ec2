/*
 * Formats agent and map keys as plain text and reads the agent's UUID back out of a key. The
 * prefix, agent and leaf are joined as given, with no check for slashes or empty parts.
 */
#include "exec-graph-proto/zenoh/keys.hpp"

namespace exec_graph_proto::zenoh {

std::string agent_id_text(const Uuid& id) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(32, '0');
    for (std::size_t i = 0; i < 16; ++i) {
        // High half first: byte 0x1b at index 1 becomes '1' at position 2 and 'b' at position 3.
        out[2 * i] = digits[id.bytes[i] >> 4];
        out[2 * i + 1] = digits[id.bytes[i] & 0xF];
    }
    return out;
}

std::string agent_key(std::string_view prefix, std::string_view agent, std::string_view leaf) {
    std::string out = "vantorel/";
    out.append(prefix).append("/agents/").append(agent).append("/").append(leaf);
    return out;
}

std::string map_key(std::string_view prefix, std::string_view leaf) {
    std::string out = "vantorel/";
    out.append(prefix).append("/map/").append(leaf);
    return out;
}

std::optional<Uuid> sys_id_from_key(std::string_view key) {
    constexpr std::string_view root = "vantorel/0/agents/";
    if (!key.starts_with(root)) return std::nullopt;
    std::string_view segment = key.substr(root.size());
    // Without a further slash, find gives npos and substr keeps the whole rest, so a key that ends
    // at the agent is read too.
    segment = segment.substr(0, segment.find('/'));
    auto id = Uuid::parse(segment);
    if (!id) return std::nullopt;
    return *id;
}

}  // namespace exec_graph_proto::zenoh
