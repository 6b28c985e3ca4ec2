/*
 * Reads version 0.6 documents from a JSON tree and writes them either as a tree or straight to
 * text. Both writers take the metadata keys from each_metadata_key and leave out metadata that is
 * empty, so they agree on which keys appear and in what order. A change to the outer keys has to
 * be made in the record table, in write_document_text and in to_value. The conversion functions at
 * the end return plain copies, as their source and target types are the same.
 */
#include "exec-graph-toolbox/versions/v0_6.hpp"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "exec-graph-toolbox/versions/operation_json.hpp"
#include "support/json/record.hpp"
#include "support/json/write.hpp"

namespace exec_graph_toolbox::versions::v0_6 {
namespace json = boost::json;
namespace sj = support::json;

const sj::RecordSpec& json_record(std::type_identity<GraphMetadata>) {
    // A metadata key added here must also go into each_metadata_key, or it would be read and then
    // lost on writing.
    static const auto spec = sj::record_spec<GraphMetadata>("GraphMetadata", {
        sj::defaulted_field<&GraphMetadata::type>("type"),
        sj::defaulted_field<&GraphMetadata::category>("category"),
        sj::defaulted_field<&GraphMetadata::label>("label"),
        sj::defaulted_field<&GraphMetadata::help_text>("helpText"),
        sj::defaulted_field<&GraphMetadata::color>("color"),
        sj::defaulted_field<&GraphMetadata::deprecated>("deprecated"),
    });
    return spec;
}

const sj::RecordSpec& json_record(std::type_identity<JsonGraph>) {
    static const auto spec = sj::record_spec<JsonGraph>("JsonGraph", {
        sj::required_field<&JsonGraph::vantorel_version>("vantorelVersion"),
        sj::defaulted_field<&JsonGraph::metadata>("metadata"),
        sj::required_field<&JsonGraph::operations>("operations"),
    });
    return spec;
}

namespace {

// The metadata's keys that are present, in their order.
template <class F>
void each_metadata_key(const GraphMetadata& m, F&& f) {
    // The two arrays are paired by index, so a new key needs an entry at the same place in both.
    // The loop runs over `keys`; one entry more there than in `fields` would read past the end.
    // With only type and color set, `f` is called for "type" and then "color". A field holding an
    // empty string counts as present.
    const std::optional<std::string>* fields[] = {&m.type, &m.category, &m.label, &m.help_text, &m.color,
                                                  &m.deprecated};
    static constexpr std::string_view keys[] = {"type", "category", "label", "helpText", "color", "deprecated"};
    for (std::size_t i = 0; i < std::size(keys); ++i)
        if (*fields[i]) f(keys[i], **fields[i]);
}

}  // namespace

void write_document_text(std::string& text, const JsonGraph& graph, sj::Layout layout) {
    // Writes as it walks the graph, without building a tree first. Calls must nest: a key comes
    // before its value, and each begin needs its matching end.
    sj::Writer out(text, layout);
    out.begin_object();
    out.key("vantorelVersion").string(graph.vantorel_version);
    if (!graph.metadata.empty()) {
        out.key("metadata").begin_object();
        each_metadata_key(graph.metadata, [&out](std::string_view key, const std::string& value) { out.key(key).string(value); });
        out.end_object();
    }
    out.key("operations").begin_array();
    for (const auto& op : graph.operations) versions::write_operation(out, op);
    out.end_array();
    out.end_object();
}

json::value to_value(const GraphMetadata& m) {
    json::object o;
    each_metadata_key(m, [&o](std::string_view key, const std::string& value) { o.emplace(key, json::string(value)); });
    return o;
}

json::value to_value(const JsonGraph& graph) {
    const bool with_metadata = !graph.metadata.empty();
    // The number is a capacity, not a size: the object starts empty, with room for three keys or
    // two.
    json::object o(with_metadata ? 3 : 2);
    o.emplace("vantorelVersion", json::string(graph.vantorel_version));
    if (with_metadata) o.emplace("metadata", to_value(graph.metadata));
    json::array ops;
    ops.reserve(graph.operations.size());
    for (const auto& op : graph.operations) ops.push_back(versions::to_value(op));
    o.emplace("operations", std::move(ops));
    return o;
}

support::Result<JsonGraph> read_document(json::value value) { return sj::from_value<JsonGraph>(std::move(value)); }

json::value write_document(const JsonGraph& graph) { return to_value(graph); }

GraphMetadata convert_metadata_v0_6(const GraphMetadata& metadata) { return metadata; }

// Copies the whole list, so the caller's operations stay as they were and the result can be
// changed freely.
std::vector<Operation> convert_operations_v0_6(const std::vector<Operation>& operations) { return operations; }

Comment v0_6_record_from(const Comment& comment) { return comment; }

NodeAdd v0_6_record_from(const NodeAdd& node) { return node; }

}  // namespace exec_graph_toolbox::versions::v0_6
