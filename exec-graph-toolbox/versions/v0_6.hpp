#pragma once
// Graph documents of version 0.6, the current format: not a picture of a graph but the log
// of the edit operations that build it, with the graph's own six-key description.
//
//     {"vantorelVersion": "0.6.0", "metadata": {...}, "operations": [{"NodeAdd": {...}}, ...]}
//
// `metadata` is left out when all six of its keys are absent; a null `metadata` does not
// read. Records read from a JSON value as an object or as an array of their values in key
// order; they are written as objects, keys in that order.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/json/fwd.hpp>

#include "exec-graph-toolbox/versions/operation.hpp"
#include "support/error.hpp"

namespace support::json {
struct RecordSpec;
enum class Layout : std::uint8_t;
}

namespace exec_graph_toolbox::versions::v0_6 {

// The graph's own description; every key optional and left out when absent. An empty
// text counts as present.
struct GraphMetadata {
    std::optional<std::string> type;  // free text: a macro graph's registered node type
    std::optional<std::string> category;
    std::optional<std::string> label;
    std::optional<std::string> help_text;
    std::optional<std::string> color;       // free text
    std::optional<std::string> deprecated;  // a note, not a flag

    [[nodiscard]] bool empty() const noexcept {
        return !type && !category && !label && !help_text && !color && !deprecated;
    }
    friend bool operator==(const GraphMetadata&, const GraphMetadata&) = default;
};

struct JsonGraph {
    std::string vantorel_version = "0.6.0";
    GraphMetadata metadata;
    std::vector<Operation> operations;  // in the order of replay

    friend bool operator==(const JsonGraph&, const JsonGraph&) = default;
};

const support::json::RecordSpec& json_record(std::type_identity<GraphMetadata>);
const support::json::RecordSpec& json_record(std::type_identity<JsonGraph>);

[[nodiscard]] boost::json::value to_value(const GraphMetadata& metadata);
[[nodiscard]] boost::json::value to_value(const JsonGraph& graph);

// The document read from a JSON value, which it consumes.
[[nodiscard]] support::Result<JsonGraph> read_document(boost::json::value value);
// The document as a new JSON value.
[[nodiscard]] boost::json::value write_document(const JsonGraph& graph);
// The document's text appended to `text`: the text of `write_document`'s tree, without the tree.
void write_document_text(std::string& text, const JsonGraph& graph, support::json::Layout layout);

// Independent copies for the edit model: every field, every optional key's state and every
// JSON value (objects with their key order) copied as they are.
[[nodiscard]] GraphMetadata convert_metadata_v0_6(const GraphMetadata& metadata);
[[nodiscard]] std::vector<Operation> convert_operations_v0_6(const std::vector<Operation>& operations);
[[nodiscard]] Comment v0_6_record_from(const Comment& comment);
[[nodiscard]] NodeAdd v0_6_record_from(const NodeAdd& node);

}  // namespace exec_graph_toolbox::versions::v0_6
