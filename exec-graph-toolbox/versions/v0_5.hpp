#pragma once
// Graph documents of version 0.5: already a list of edit operations, in their older form
// (DefineNode carries six-key pins), with the four-key graph metadata.
//
//     {"vantorelVersion": "0.5.0", "metadata": {...}, "operations": [{"NodeAdd": {...}}, ...]}

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/json/fwd.hpp>

#include "exec-graph-toolbox/versions/operation.hpp"
#include "exec-graph-toolbox/versions/v0_3.hpp"
#include "support/error.hpp"

namespace support::json {
struct RecordSpec;
}

namespace exec_graph_toolbox::versions::v0_5 {

struct JsonGraph {
    std::string vantorel_version;
    std::optional<GraphMetadata> metadata;  // all four keys, or left out
    std::vector<OperationV05> operations;

    friend bool operator==(const JsonGraph&, const JsonGraph&) = default;
};

const support::json::RecordSpec& json_record(std::type_identity<JsonGraph>);

[[nodiscard]] boost::json::value to_value(const JsonGraph& graph);

// The document read from a JSON value, which it consumes.
[[nodiscard]] support::Result<JsonGraph> read_document(boost::json::value value);
// The document as a new JSON value.
[[nodiscard]] boost::json::value write_document(const JsonGraph& graph);

}  // namespace exec_graph_toolbox::versions::v0_5
