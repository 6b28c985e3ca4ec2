#pragma once
// The upgrade of 0.4 documents to 0.5: the graph becomes the list of edit operations that
// rebuilds it. In order: one DefineType per data type used (first met first), one DefineNode
// per node type, one NodeAdd per node, one ConnectionAdd per edge. Macro entry and exit
// sockets take their descriptions from the node's user-defined pin list; the two for-loop
// node types get the pin order of the catalogue. Configurations and comments are dropped.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "exec-graph-toolbox/error.hpp"
#include "exec-graph-toolbox/registry.hpp"
#include "exec-graph-toolbox/specs.hpp"
#include "exec-graph-toolbox/versions/v0_4.hpp"
#include "exec-graph-toolbox/versions/v0_5.hpp"

namespace exec_graph_toolbox::versions {

// Catalogue lookups by name: data types and node types.
using DataTypeSpecs = std::unordered_map<std::string, specs::DataTypeSpec>;
using NodeSpecsV04 = std::unordered_map<std::string, specs::v0_4::NodeSpec>;

// The record of a data type that the catalogue does not hold.
specs::DataTypeSpec unknown_data_type(std::string name);

// What the upgrade defines ahead of the nodes, gathered node by node in document order: the
// named data types their sockets use, first met first, and the specification of each node
// type's first node.
class DefinitionsV05 {
public:
    // A socket's type text; fails when it does not parse ("invalid data type: {text}"). A
    // text read once is read alike every time: each is read at its first socket only.
    std::expected<void, error::GraphError> note_socket_type(std::string_view value_type);
    // A node's specification, kept when its node type is new.
    void note_node_spec(const specs::v0_4::NodeSpec& spec);
    [[nodiscard]] std::size_t size() const noexcept { return type_names_.size() + node_specs_.size(); }

    // One DefineType per data type, then one DefineNode per node type (the catalogue's
    // specification for macro entries and exits and the two loop types), in order.
    [[nodiscard]] std::vector<OperationV05> take_operations(const DataTypeSpecs& data_types,
                                                            const NodeSpecsV04& node_specs) &&;

private:
    using TextSet = std::unordered_set<std::string, registry::detail::TextHash, std::equal_to<>>;
    std::vector<std::string> type_names_;
    TextSet seen_types_;
    TextSet seen_texts_;
    std::string last_text_;  // the text noted last (sockets in a row often share one)
    std::vector<specs::v0_4::NodeSpec> node_specs_;
    TextSet seen_nodes_;
};

// What the upgrade does to each node once its sockets are made: the sockets of a macro entry
// (outputs) or exit (inputs) take their descriptions from the node's user-defined pin list in
// `configuration` (which is dropped), and the two loop types get the catalogue's pin order.
void finish_node_v0_5(Node& node, std::optional<JsonMap>& configuration);

// Fails only on a socket type name that does not parse ("invalid data type: {text}").
std::expected<v0_5::JsonGraph, error::GraphError> migrate_v0_5_0(v0_4::JsonGraph graph, const DataTypeSpecs& data_types,
                                                                 const NodeSpecsV04& node_specs);

// The same with the built-in 0.4 catalogue, built afresh for the call.
std::expected<v0_5::JsonGraph, error::GraphError> migrate_v0_5_0(v0_4::JsonGraph graph);

}  // namespace exec_graph_toolbox::versions
