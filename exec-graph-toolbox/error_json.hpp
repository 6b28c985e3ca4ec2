#pragma once
// The JSON form of a location list, as the agent's log records carry it:
// [["m1", null], ["inner", {"in": "b"}]].

#include "exec-graph-toolbox/error.hpp"

#include <boost/json/array.hpp>

namespace exec_graph_toolbox::error {

boost::json::array locations_to_json(const StackTrace& locations);

}  // namespace exec_graph_toolbox::error
