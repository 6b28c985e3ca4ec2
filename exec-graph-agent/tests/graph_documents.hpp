#pragma once
// Graph documents in the 0.6 format: node operations, and for the project tests graphs whose
// nodes use custom nodes, start tasks and carry pins of given types.

#include <fmt/format.h>

#include <string>
#include <vector>

namespace exec_graph_connector::testing {

// A NodeAdd operation.
inline std::string node_json(const std::string& id, const std::string& type, const std::string& inputs = "",
                             const std::string& outputs = "") {
    return fmt::format(R"({{"NodeAdd":{{"id":"{}","type":"{}","position":[0,0],"inputs":[{}],"outputs":[{}]}}}})", id,
                       type, inputs, outputs);
}

// A graph whose nodes use the given custom nodes, start the given tasks and carry a pin
// of each given type name.
inline std::string graph_json(const std::vector<std::string>& custom_nodes, const std::vector<std::string>& tasks = {},
                       const std::vector<std::string>& pin_types = {}, const std::string& metadata_type = "") {
    std::vector<std::string> ops;
    if (!metadata_type.empty()) {
        ops.push_back(node_json("entry", "macro/entry", "", R"({"id":"out-0","label":"exec","valueType":"flow"})"));
        ops.push_back(node_json("exit", "macro/exit", R"({"id":"in-0","label":"done","valueType":"flow"})"));
        ops.push_back(R"({"ConnectionAdd":{"source":"entry","sourceHandle":"out-0","target":"exit","targetHandle":"in-0"}})");
    }
    int n = 0;
    for (const auto& c : custom_nodes) ops.push_back(node_json(fmt::format("c{}", n++), "custom/" + c));
    for (const auto& t : tasks)
        ops.push_back(node_json(fmt::format("t{}", n++), "flow/task",
                                fmt::format(R"({{"id":"in-0","label":"task","valueType":"task","value":"{}"}})", t)));
    for (const auto& p : pin_types)
        ops.push_back(node_json(fmt::format("p{}", n++), "t/pin", fmt::format(R"({{"id":"in-0","label":"v","valueType":"{}"}})", p)));
    std::string metadata = metadata_type.empty() ? "" : fmt::format(R"("metadata":{{"type":"{}"}},)", metadata_type);
    return fmt::format(R"({{"vantorelVersion":"0.6.0",{}"operations":[{}]}})", metadata, fmt::join(ops, ","));
}

}  // namespace exec_graph_connector::testing
