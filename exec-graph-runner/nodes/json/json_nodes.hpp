#pragma once
// The JSON catalogue: the data type `json` (a whole JSON document) and the two data nodes
// that convert between values of any serializable type and `json` values: `json/encode`
// through the type's Serialize entry, `json/decode` through its Deserialize entry.

#include "exec-graph-runner/node/definition.hpp"

namespace exec_graph_runner::nodes::json {

// Captures the type of its data input and the registry handle.
class JsonEncodeNode final : public node::DefinitionBase<JsonEncodeNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

// Captures the type of its data output and the registry handle.
class JsonDecodeNode final : public node::DefinitionBase<JsonDecodeNode> {
public:
    [[nodiscard]] node::Signature signature(const registry::Registry& registry) const override;
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override;
};

// Registers `json/encode` and `json/decode` with their docs in category Utilities/Serialize.
// The json type and the Serialize and Deserialize traits must be registered.
void register_json_nodes(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::json
