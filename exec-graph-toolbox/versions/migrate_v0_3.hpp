#pragma once
// The upgrade of documents of versions 0.1 and 0.2 to 0.3: variable nodes get fixed pins
// ("flow", "Name", "Value") and take their variable name as a literal "Name" input instead
// of using it as the name of their value pin; links to a variable node's value pin follow.

#include "exec-graph-toolbox/versions/v0_3.hpp"

namespace exec_graph_toolbox::versions {

// Never fails: nodes that do not fit the rules pass through unchanged. The result's version
// is "0.3.0".
v0_3::JsonGraph migrate_v0_3_0(v0_3::JsonGraph graph);

}  // namespace exec_graph_toolbox::versions
