#pragma once
// The upgrade of 0.4 documents to 0.5: the graph becomes the list of edit operations that
// rebuilds it. In order: one DefineType per data type used (first met first), one DefineNode
// per node type, one NodeAdd per node, one ConnectionAdd per edge. Macro entry and exit
// sockets take their descriptions from the node's user-defined pin list; the two for-loop
// node types get the pin order of the catalogue. Configurations and comments are dropped.

#include <expected>
#include <string>
#include <unordered_map>

#include "exec-graph-toolbox/error.hpp"
#include "exec-graph-toolbox/specs.hpp"
#include "exec-graph-toolbox/versions/v0_4.hpp"
#include "exec-graph-toolbox/versions/v0_5.hpp"

namespace exec_graph_toolbox::versions {

// Catalogue lookups by name: data types and node types.
using DataTypeSpecs = std::unordered_map<std::string, specs::DataTypeSpec>;
using NodeSpecsV04 = std::unordered_map<std::string, specs::v0_4::NodeSpec>;

// The record of a data type that the catalogue does not hold.
specs::DataTypeSpec unknown_data_type(std::string name);

// Fails only on a socket type name that does not parse ("invalid data type: {text}").
std::expected<v0_5::JsonGraph, error::GraphError> migrate_v0_5_0(v0_4::JsonGraph graph, const DataTypeSpecs& data_types,
                                                                 const NodeSpecsV04& node_specs);

// The same with the built-in 0.4 catalogue, built afresh for the call.
std::expected<v0_5::JsonGraph, error::GraphError> migrate_v0_5_0(v0_4::JsonGraph graph);

}  // namespace exec_graph_toolbox::versions
