/*
 * Out-of-line parts of the resource store: debug text, shard seeding, key lookup and debug
 * logging.
 */
#include "exec-graph-runner/graph/resources.hpp"

#include <random>

#include "exec-graph-runner/graph/debug_log.hpp"
#include "support/text/debug.hpp"

namespace exec_graph_runner::graph {

std::string resource_debug_text(const void* value, void (*form)(support::text::Formatter&, const void*)) {
    std::string out;
    support::text::Formatter f(out);
    form(f, value);
    return out;
}

// The seed must stay fixed afterwards, or stored keys would be sought in the wrong shard.
GraphResources::GraphResources() : seed_((std::uint64_t{std::random_device{}()} << 32) | std::random_device{}()) {}

bool GraphResources::contains_resource(ResourceKey key) const {
    const Shard& shard = shard_of(key);
    std::shared_lock lock(shard.mutex);
    return shard.map.contains(key);
}

void debug_log_push(GraphResources& resources, NodeId node, DebugLogPayload payload) {
    // Write-locks the log's shard until return, so a caller still holding a guard there would
    // deadlock.
    auto log = resources.resource<DebugLog>();
    log->entries.push_back(DebugLogEntry{node, std::move(payload)});
}

}  // namespace exec_graph_runner::graph
