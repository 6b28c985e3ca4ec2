/*
 * Decodes the hub's JSON response bodies into the types that a project load works with. Nested
 * wrapper structs mirror the layers of each response, and a json_record function for each of them
 * ties its members to their JSON keys. The readers at the end decode a whole body through
 * read_record, which replaces any decoder error with one fixed text, and then peel off the layers.
 * Graph content alone is kept as a JSON tree, so that it can be checked and edited before
 * upgrade_graph turns it into a GraphV6.
 */
#include "exec-graph-connector/hub_records.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/core.h>

#include <algorithm>

#include "exec-graph-connector/http.hpp"
#include "exec-graph-toolbox/versions/load.hpp"
#include "support/json/record.hpp"
#include "support/json/write.hpp"

namespace exec_graph_connector::hub {

namespace {

// The custom type's fields: an object of type names, in document order; a repeated field keeps
// its first place and its last type name.
struct TypeFields {
    // A vector, since document order has to survive; names stay unique because entries are added
    // through `set`.
    std::vector<std::pair<std::string, std::string>> pairs;

    // Searches from the front for the name. Reading {"a": "x", "b": "y", "a": "z"} leaves a with z
    // first, then b with y.
    void set(std::string_view name, std::string type) {
        for (auto& [n, t] : pairs)
            if (n == name) {
                t = std::move(type);
                return;
            }
        pairs.emplace_back(std::string(name), std::move(type));
    }
};

}  // namespace
}  // namespace exec_graph_connector::hub

namespace support::json {

// Has to be declared before TypeDefinition's record spec first needs this Kind, and in the
// namespace of the primary template, which is why the hub namespace is closed above and opened
// again below. Both readers add entries through TypeFields::set, so repeated fields come out the
// same from a tree and from text.
template <>
struct Kind<exec_graph_connector::hub::TypeFields> {
    using Fields = exec_graph_connector::hub::TypeFields;
    static bool from_tree(TreeReader& r, boost::json::value& v, Fields& out) {
        if (!v.is_object()) return r.invalid_type(v, "a map");
        for (auto& entry : v.get_object()) {
            std::string type;
            // Stops at the first value that does not read as a string; fields set before it remain
            // in `out`.
            if (!Kind<std::string>::from_tree(r, entry.value(), type)) return false;
            out.set(entry.key(), std::move(type));
        }
        return true;
    }
    static bool from_text(TextReader& r, Fields& out) {
        return read_object_text(
            r, "a map",
            [](TextReader& rr, void* ctx, std::string_view key) {
                std::string name(key);  // the view does not outlive the value's read
                std::string type;
                if (!Kind<std::string>::from_text(rr, type)) return false;
                // The lambda captures nothing: `ctx` is the address of `out`, passed as the last
                // argument of read_object_text.
                static_cast<Fields*>(ctx)->set(name, std::move(type));
                return true;
            },
            &out);
    }
};

}  // namespace support::json

namespace exec_graph_connector::hub {

namespace json = support::json;
namespace gv = exec_graph_toolbox::graphv6;
using json::required_field;

namespace {

// ---- the hub's records (every key required)

struct ProjectWrapper3 {
    // Innermost layer of the project record, which looks like {"feedback_token": "...", "data":
    // {"Project": {"active_graph": 12}}}. Inner structs come first because a member's type must be
    // complete.
    std::uint64_t active_graph = 0;
};
struct ProjectWrapper2 {
    // Spelled like its JSON key, as are the other capitalised members below.
    ProjectWrapper3 Project;
};
struct ProjectWrapper1 {
    std::string feedback_token;
    ProjectWrapper2 data;
};
struct GraphHistoryItem {
    // Found in a history as {"assets": [{"Graph": {"graph_id": 5}}]}.
    std::uint64_t graph_id = 0;
};
struct GraphHistoryItemWrapper {
    GraphHistoryItem Graph;
};
struct GraphHistory {
    std::vector<GraphHistoryItemWrapper> assets;
};
struct GraphWrapper4 {
    // Reached as data, Graph, data, content. It accepts any JSON value here, so
    // read_graph_response has to check that it is an object.
    boost::json::value content;
};
struct GraphWrapper3 {
    GraphWrapper4 data;
};
struct GraphWrapper2 {
    GraphWrapper3 Graph;
};
struct GraphWrapper1 {
    GraphWrapper2 data;
};
struct TypeDefinition {
    std::uint32_t id = 0;
    TypeFields fields;
};
struct TypeWrapper2 {
    TypeDefinition DataType;
};
struct TypeWrapper1 {
    // Each entry has the form {"DataType": {"id": 7, "fields": {"x": "..."}}}, where a field's
    // value is a type name.
    std::vector<TypeWrapper2> assets;
};

// The std::type_identity argument carries the struct's type without needing an object of it, and
// lets argument-dependent lookup find the overload in the struct's own namespace. The spec is a
// local static, built once on the first call, so the returned reference stays valid afterwards.
// The overloads below work the same way.
const json::RecordSpec& json_record(std::type_identity<ProjectWrapper3>) {
    static const auto spec =
        json::record_spec<ProjectWrapper3>("ProjectWrapper3", {required_field<&ProjectWrapper3::active_graph>("active_graph")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<ProjectWrapper2>) {
    static const auto spec =
        json::record_spec<ProjectWrapper2>("ProjectWrapper2", {required_field<&ProjectWrapper2::Project>("Project")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<ProjectWrapper1>) {
    static const auto spec = json::record_spec<ProjectWrapper1>(
        "ProjectWrapper1", {required_field<&ProjectWrapper1::feedback_token>("feedback_token"),
                            required_field<&ProjectWrapper1::data>("data")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<GraphHistoryItem>) {
    static const auto spec =
        json::record_spec<GraphHistoryItem>("GraphHistoryItem", {required_field<&GraphHistoryItem::graph_id>("graph_id")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<GraphHistoryItemWrapper>) {
    static const auto spec = json::record_spec<GraphHistoryItemWrapper>(
        "GraphHistoryItemWrapper", {required_field<&GraphHistoryItemWrapper::Graph>("Graph")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<GraphHistory>) {
    static const auto spec =
        json::record_spec<GraphHistory>("GraphHistory", {required_field<&GraphHistory::assets>("assets")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<GraphWrapper4>) {
    static const auto spec =
        json::record_spec<GraphWrapper4>("GraphWrapper4", {required_field<&GraphWrapper4::content>("content")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<GraphWrapper3>) {
    static const auto spec = json::record_spec<GraphWrapper3>("GraphWrapper3", {required_field<&GraphWrapper3::data>("data")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<GraphWrapper2>) {
    static const auto spec =
        json::record_spec<GraphWrapper2>("GraphWrapper2", {required_field<&GraphWrapper2::Graph>("Graph")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<GraphWrapper1>) {
    static const auto spec = json::record_spec<GraphWrapper1>("GraphWrapper1", {required_field<&GraphWrapper1::data>("data")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<TypeDefinition>) {
    static const auto spec = json::record_spec<TypeDefinition>(
        "TypeDefinition", {required_field<&TypeDefinition::id>("id"), required_field<&TypeDefinition::fields>("fields")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<TypeWrapper2>) {
    static const auto spec =
        json::record_spec<TypeWrapper2>("TypeWrapper2", {required_field<&TypeWrapper2::DataType>("DataType")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<TypeWrapper1>) {
    static const auto spec = json::record_spec<TypeWrapper1>("TypeWrapper1", {required_field<&TypeWrapper1::assets>("assets")});
    return spec;
}

}  // namespace

namespace {

// One record of type T, the whole body (only whitespace may follow it).
template <class T>
support::Result<T> read_record(std::string_view body) {
    auto record = json::from_text<T>(body);
    // The decoder's own message is dropped here, so callers see the same text whatever was wrong
    // with the body.
    if (!record) return support::fail(std::string(http::decode_error_text));
    return std::move(*record);
}

}  // namespace

support::Result<ProjectRecord> read_project_record(std::string_view body) {
    ProjectWrapper1 record = VR_TRY(read_record<ProjectWrapper1>(body));
    // The token is moved out of the decoded record, which is local and not used again.
    return ProjectRecord{std::move(record.feedback_token), record.data.Project.active_graph};
}

support::Result<std::optional<std::uint64_t>> read_graph_history(std::string_view body) {
    const GraphHistory history = VR_TRY(read_record<GraphHistory>(body));
    // An empty history is a success without a number, distinct from a body that fails to decode:
    // hub_fetch_graph then falls back to the name.
    if (history.assets.empty()) return std::optional<std::uint64_t>();
    std::uint64_t newest = 0;
    // Takes the largest number, so the order of the list does not matter: 4, 9, 7 gives 9.
    // Starting from 0 cannot hide an entry, as the numbers are unsigned.
    for (const auto& item : history.assets) newest = std::max(newest, item.Graph.graph_id);
    return std::optional<std::uint64_t>(newest);
}

std::expected<GraphV6, GraphError> read_graph_response(std::string_view body, std::string_view name, FetchKind kind) {
    auto wrapper = read_record<GraphWrapper1>(body);
    if (!wrapper) return std::unexpected(GraphError(wrapper.error().message()));
    // A reference into the wrapper, so the metadata change below edits the decoded tree itself.
    boost::json::value& content = wrapper->data.Graph.data.content;
    // Must come before the get_object call below, which requires an object.
    if (!content.is_object()) return std::unexpected(GraphError("invalid graph, expected object"));
    if (kind == FetchKind::CustomNode) {
        boost::json::object metadata;
        // The metadata is built anew, so nothing of what the hub sent under that key remains. A
        // node named "crop" gets the type "custom/crop".
        metadata["type"] = "custom/" + std::string(name);
        metadata["category"] = "Unsorted";
        metadata["label"] = "Custom Node";
        metadata["helpText"] = "";
        content.get_object()["metadata"] = std::move(metadata);  // in place when present, else at the end
    }
    // Applies to both kinds, after the metadata is in place, so the upgrade works on the replaced
    // metadata.
    return exec_graph_toolbox::versions::upgrade_graph<GraphV6>(std::move(content));
}

support::Result<std::vector<project::DataType>> read_custom_types(std::string_view body) {
    TypeWrapper1 types = VR_TRY(read_record<TypeWrapper1>(body));
    std::vector<project::DataType> out;
    out.reserve(types.assets.size());
    for (auto& wrapper : types.assets) {
        TypeDefinition& d = wrapper.DataType;
        // The number also makes the name: id 7 becomes "type7". The field pairs are moved out,
        // which is why the loop takes non-const references. Repeated ids are all kept here; in
        // load_hub_project the last one wins.
        out.push_back(project::DataType{d.id, fmt::format("type{}", d.id), std::move(d.fields.pairs)});
    }
    return out;
}

}  // namespace exec_graph_connector::hub
