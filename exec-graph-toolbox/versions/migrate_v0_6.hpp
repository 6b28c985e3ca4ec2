#pragma once
// The upgrade of 0.5 documents to 0.6: one operation for one, the metadata widened to its
// six keys and the node specification of every DefineNode rewritten in the current form.
// Never fails.

#include "exec-graph-toolbox/specs.hpp"
#include "exec-graph-toolbox/versions/operation.hpp"
#include "exec-graph-toolbox/versions/v0_5.hpp"
#include "exec-graph-toolbox/versions/v0_6.hpp"

namespace exec_graph_toolbox::versions {

// Label, container, count and constness kept; a bare wildcard becomes wildcard 0; an empty
// help text becomes absent; no default count and no default.
[[nodiscard]] specs::PinSpec upgrade_pin_spec_v0_6(specs::v0_4::PinSpec pin);

// Every trait name T becomes [0, T]; the pins go through `upgrade_pin_spec_v0_6`.
[[nodiscard]] specs::NodeSpec upgrade_node_spec_v0_6(specs::v0_4::NodeSpec spec);

// DefineNode gets the upgraded specification; every other variant passes unchanged.
[[nodiscard]] Operation migrate_operation_v0_6(OperationV05 op);

// The four keys kept (an empty text stays present), colour and deprecation absent; no
// metadata stays none.
[[nodiscard]] v0_6::GraphMetadata upgrade_metadata_v0_6(std::optional<GraphMetadata> metadata);

// The whole document: version "0.6.0" whatever it said; the four metadata keys kept (an
// empty text stays present), colour and deprecation absent; no metadata stays none; every
// operation through `migrate_operation_v0_6`, in order.
[[nodiscard]] v0_6::JsonGraph migrate_v0_6_0(v0_5::JsonGraph graph);

}  // namespace exec_graph_toolbox::versions
