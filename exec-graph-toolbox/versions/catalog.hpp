#pragma once
// The two built-in node catalogues that the upgrades of old documents consult: the node
// types as they stood in 0.3 documents, and the node types and data types as they stood in
// 0.4 documents. Both are stored compressed in the program and are read only.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "exec-graph-toolbox/specs.hpp"
#include "support/error.hpp"

namespace exec_graph_toolbox::versions {

// The 261 node specifications of the 0.3 catalogue, built once per process on first use
// (under a once-guard) and shared from then on.
[[nodiscard]] const std::vector<specs::v0_4::NodeSpec>& builtin_specs_v0_3();

// The 0.4 catalogue's 30 data types and 282 node types. The catalogue is read once per
// process; every call returns a new list or map of copies, owned by the caller. In the maps
// a later record of the same name replaces an earlier one.
[[nodiscard]] std::vector<specs::DataTypeSpec> builtin_data_type_list_v0_4();
[[nodiscard]] std::vector<specs::v0_4::NodeSpec> builtin_node_spec_list_v0_4();
[[nodiscard]] std::unordered_map<std::string, specs::DataTypeSpec> builtin_data_types_v0_4();
[[nodiscard]] std::unordered_map<std::string, specs::v0_4::NodeSpec> builtin_node_specs_v0_4();

// Catalogue texts: exactly one JSON value (only whitespace after it), nesting up to 128.
[[nodiscard]] support::Result<std::vector<specs::v0_4::NodeSpec>> parse_catalogue_v0_3(std::string_view text);
[[nodiscard]] support::Result<specs::GraphMeta> parse_catalogue_v0_4(std::string_view text);

// Inflates a raw DEFLATE stream (no zlib or gzip header). `size_hint` is the expected size
// of the result, used to size the output.
[[nodiscard]] support::Result<std::string> inflate_raw(std::span<const unsigned char> data, std::size_t size_hint = 0);

}  // namespace exec_graph_toolbox::versions
