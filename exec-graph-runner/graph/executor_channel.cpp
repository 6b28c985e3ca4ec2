/*
 * Builds the bounded request channel of a graph state and gives callers sending ends of it, looked
 * up by key in the graph's resources.
 */
#include "exec-graph-runner/graph/executor_channel.hpp"

#include "exec-graph-runner/graph/resources.hpp"
#include "support/text/debug.hpp"

namespace exec_graph_runner::graph {

void debug_fmt(support::text::Formatter& f, StateKey key) {
    f.debug_tuple("AgentTaskId").field(support::text::SlotKeyForm{key.index, key.version}).finish();
}

ExecutorChannelEntry ExecutorChannelEntry::make() {
    auto [tx, rx] = ExecutorMpsc::channel(executor_channel_capacity);
    return ExecutorChannelEntry{std::move(tx), std::move(rx)};
}

std::expected<ExecutorSender, exec_graph_toolbox::error::GraphError> graph_channel(const GraphResources& resources,
                                                                                  std::uint64_t channel_key) {
    auto table = resources.get_resource<ExecutorChannel>();
    if (!table) return std::unexpected(exec_graph_toolbox::error::GraphError(std::string(channel_not_available_text)));
    // The word splits into version (high half) and index (low half): 0x100000000 is index 0,
    // version 1. An outdated version finds nothing, just as a vacant slot does.
    const ExecutorChannelEntry* entry = (*table)->entries.get(StateKey::from_word(channel_key));
    if (entry == nullptr)
        return std::unexpected(exec_graph_toolbox::error::GraphError(std::string(channel_not_available_text)));
    // Copies the sender, so the entry keeps its own for later callers.
    return entry->sender;
}

}  // namespace exec_graph_runner::graph
