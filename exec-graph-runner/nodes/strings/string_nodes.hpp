#pragma once
// The string function nodes. Texts are UTF-8; lengths and positions count bytes except
// where a node counts characters (Unicode scalar values).

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace exec_graph_runner::registry {
class Registry;
}

namespace exec_graph_runner::nodes::strings {

using support::Result;

Result<std::int64_t> byte_length(const std::string& s);
Result<std::int64_t> char_count(const std::string& s);
// An empty substring is contained in every text.
Result<bool> contains(const std::string& haystack, const std::string& needle);
// Leading and/or trailing characters with the Unicode White_Space property removed.
Result<std::string> trim(const std::string& s);
Result<std::string> trim_start(const std::string& s);
Result<std::string> trim_end(const std::string& s);
// Every non-overlapping occurrence, left to right; an empty `from` matches before every
// character and at the end.
Result<std::string> replace(const std::string& source, const std::string& from, const std::string& to);
// Every input of the node, in pin order, without separator.
Result<std::string> concat(std::span<const std::string* const> parts);
Result<std::string> concat_array(const std::vector<std::string>& parts, const std::string& separator);

// True for the code points with the Unicode White_Space property.
[[nodiscard]] bool is_white_space(char32_t c) noexcept;

// Registers string/byte_length .. string/concat_array with their docs, in catalogue order.
void register_string_nodes(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::strings
