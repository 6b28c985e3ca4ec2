#pragma once
// The engine tests' data files, read from the source tree wherever the tests run from.

#include <string>
#include <string_view>

#include "support/tests/source_tree.hpp"

namespace exec_graph_runner::graph::testing {

// A file of this component's tests/data/load/, from the source tree wherever the tests run.
inline std::string read_load_fixture(std::string_view name) {
    return ::support::testing::read_source_file("exec-graph-runner/tests/data/load/" + std::string(name));
}

}  // namespace exec_graph_runner::graph::testing
