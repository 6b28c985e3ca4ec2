// libFuzzer entry: bytes as a response body of the hub, the first byte choosing which record it
// is read as: the project record, a graph's history, a graph, a custom node, the custom types.
// Built only by scripts/fuzz-hub, which defines VANTOREL_FUZZ_TARGET.
//
// A custom node that reads is the node type "custom/{name}".

#ifdef VANTOREL_FUZZ_TARGET

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "exec-graph-connector/hub_records.hpp"
#include "support/log.hpp"

namespace hub = exec_graph_connector::hub;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    support::log::install(support::log::Filter(), false);  // migration warnings: not wanted here
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 5) {
        case 0: (void)hub::read_project_record(body); break;
        case 1: (void)hub::read_graph_history(body); break;
        case 2: (void)hub::read_graph_response(body, "7", hub::FetchKind::Graph); break;
        case 3: {
            auto node = hub::read_graph_response(body, "n7", hub::FetchKind::CustomNode);
            if (node && node->document().metadata.type != "custom/n7") std::abort();
            break;
        }
        default: (void)hub::read_custom_types(body); break;
    }
    return 0;
}

#endif
