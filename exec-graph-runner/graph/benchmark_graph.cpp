/*
 * Unpacks the graph document built into the program and loads it as an editable graph. The steps
 * depend on their order: the inflated text is checked as UTF-8 before it is parsed, and the parsed
 * value is consumed by the upgrade. A caller needs no error path.
 */
#include "exec-graph-runner/graph/benchmark_graph.hpp"

#include <string>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "exec-graph-toolbox/versions/catalog.hpp"
#include "exec-graph-toolbox/versions/load.hpp"
#include "support/error.hpp"
#include "support/json/parse.hpp"
#include "support/text/utf8.hpp"

namespace exec_graph_runner::graph {

namespace gv6 = exec_graph_toolbox::graphv6;

gv6::GraphV6 benchmark_graph() {
    auto text = exec_graph_toolbox::versions::inflate_raw(benchmark_graph_deflated(), benchmark_graph_inflated_size());
    if (!text) support::fatal(fmt::format("benchmark graph does not inflate: {}", text.error().message()));
    if (!support::text::is_valid_utf8(*text)) support::fatal("benchmark graph is not UTF-8 text");
    auto value = support::json::parse(*text);
    if (!value) support::fatal(fmt::format("benchmark graph does not parse: {}", value.error().message()));
    auto graph = exec_graph_toolbox::versions::upgrade_graph<gv6::GraphV6>(std::move(*value));
    if (!graph) support::fatal(fmt::format("benchmark graph does not load: {}", graph.error().message()));
    // The graph lives inside the result, so without the move it would be copied.
    return std::move(*graph);
}

}  // namespace exec_graph_runner::graph
