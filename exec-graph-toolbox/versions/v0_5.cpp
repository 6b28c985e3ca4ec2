/*
 * Reads and writes version 0.5 documents as JSON trees. The record table drives reading, while
 * to_value builds the output by hand and leaves each operation to the shared overloads in the
 * enclosing namespace, so only the three outer keys are handled here.
 */
#include "exec-graph-toolbox/versions/v0_5.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "exec-graph-toolbox/versions/operation_json.hpp"
#include "support/json/record.hpp"

namespace json = support::json;

namespace exec_graph_toolbox::versions::v0_5 {

const json::RecordSpec& json_record(std::type_identity<JsonGraph>) {
    using G = JsonGraph;
    // These keys must match the ones to_value emits; `metadata` is the only one a document may
    // omit.
    static const auto spec = json::record_spec<G>("JsonGraph", {
                                                                   json::required_field<&G::vantorel_version>("vantorelVersion"),
                                                                   json::optional_field<&G::metadata>("metadata"),
                                                                   json::required_field<&G::operations>("operations"),
                                                               });
    return spec;
}

boost::json::value to_value(const JsonGraph& graph) {
    boost::json::object o;
    o.reserve(2 + std::size_t{graph.metadata.has_value()});
    o.emplace("vantorelVersion", graph.vantorel_version);
    if (graph.metadata) o.emplace("metadata", versions::to_value(*graph.metadata));
    boost::json::array operations;
    operations.reserve(graph.operations.size());
    // The array keeps the order of the vector, since an operation's place in the list is recorded
    // nowhere else.
    for (const auto& op : graph.operations) operations.push_back(versions::to_value(op));
    o.emplace("operations", std::move(operations));
    return o;
}

support::Result<JsonGraph> read_document(boost::json::value value) {
    return json::from_value<JsonGraph>(std::move(value));
}

boost::json::value write_document(const JsonGraph& graph) { return to_value(graph); }

}  // namespace exec_graph_toolbox::versions::v0_5
