#pragma once
// One activation of a sequence of flow outputs, shared by the sequence node's kernel and the
// engine's inline operation so that both run it alike.

#include <cstdint>

#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/graph/state.hpp"
#include "exec-graph-runner/node/definition.hpp"

namespace exec_graph_runner::graph {

// At flow input 0 the first output, at any other pin the output after the one whose index
// memory slot 0 holds (none when it holds nothing or the last was done). While outputs remain
// it keeps the index and asks for a re-entry at `reentry`; after the last it leaves the slot
// empty, so a loop running through the sequence keeps a bounded stack. The frame has `count`
// (at least one) flow outputs, a memory slot and its state.
[[gnu::always_inline]] inline std::uint32_t sequence_step(const node::FastFrame& f, std::uint64_t count,
                                                          std::uint64_t reentry) {
    GraphState& s = *f.state;
    const MemoryKey slot = f.memory[0];
    std::uint64_t k = 0;
    if (f.pin != 0) {
        const core::Value* stored = s.memory(slot);
        const std::uint64_t* index = stored != nullptr ? stored->get_if<std::uint64_t>() : nullptr;
        if (index == nullptr) return node::fast_no_outflow;
        if (*index + 1 >= count) {
            s.memory_slot(slot).reset();
            return node::fast_no_outflow;
        }
        k = *index + 1;
    }
    if (k + 1 < count) {
        s.memory_slot(slot).assign_inline(k);
        f.reenter = true;
        f.reentry_pin = reentry;
    } else {
        s.memory_slot(slot).reset();
    }
    return static_cast<std::uint32_t>(k);
}

}  // namespace exec_graph_runner::graph
