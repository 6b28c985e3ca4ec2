#pragma once
// The sockets of a node made from its type's specification, for graphs built around a node
// type without a document. The n-th socket of a list is "in-n" or "out-n", counted over
// the whole list across pins; a repeatable pin gives `defaultCount` sockets (none when it
// has no count), every other pin one.

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "exec-graph-toolbox/specs.hpp"
#include "exec-graph-toolbox/versions/operation.hpp"

namespace exec_graph_toolbox::versions {

// The data type names a derivation met, before any container: the names of data pins and
// "string" for user-defined pins. Flow and wildcard pins add nothing.
using UsedTypes = std::unordered_set<std::string>;

// One socket of `pin` at `index`: its label, its type text ("flow", the data type's name,
// "wildcard/{index}", "string" for user-defined pins) wrapped by an option or array
// container, and the pin's default as its value. The pin's help text is not used.
[[nodiscard]] Socket socket_for_pin(const specs::PinSpec& pin, std::uint32_t index, bool input, UsedTypes& used);

// The sockets of a node type's inputs (`input` true) or outputs, in order.
[[nodiscard]] std::vector<Socket> sockets_for_spec(const std::vector<specs::PinSpec>& pins, bool input,
                                                   UsedTypes& used);

}  // namespace exec_graph_toolbox::versions
