#pragma once
// One activation of a sequence of flow outputs, shared by the sequence node's kernel and the
// engine's inline operation so that both run it alike.

#include <cstdint>

#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/node/definition.hpp"

namespace exec_graph_runner::graph {

// At flow input 0 the first output, at any other pin the output after the one whose index
// the memory slot `held` holds (none when it holds nothing or the last was done). While
// outputs remain it keeps the index and sets `reenter`: the node is to be entered again once
// the output's chain is done; after the last it leaves the slot empty, so a loop running
// through the sequence keeps a bounded stack. `count` is the number of flow outputs, at least
// one.
[[gnu::always_inline]] inline std::uint32_t sequence_step(core::Value& held, std::uint64_t pin, std::uint64_t count,
                                                          bool& reenter) {
    std::uint64_t k = 0;
    if (pin != 0) {
        const std::uint64_t* index = held.get_if<std::uint64_t>();
        if (index == nullptr) return node::fast_no_outflow;
        if (*index + 1 >= count) {
            held.reset();
            return node::fast_no_outflow;
        }
        k = *index + 1;
    }
    if (k + 1 < count) {
        held.assign_inline(k);
        reenter = true;
    } else {
        held.reset();
    }
    return static_cast<std::uint32_t>(k);
}

}  // namespace exec_graph_runner::graph
