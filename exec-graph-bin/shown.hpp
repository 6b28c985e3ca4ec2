#pragma once
// Text from outside input as it appears in messages and logs: control characters escaped in
// the \u{1b} form, and text longer than 200 bytes cut with an ellipsis. Ordinary text is
// shown unchanged.

#include <string>
#include <string_view>

namespace vantorel_agent {

[[nodiscard]] std::string shown(std::string_view text);

}  // namespace vantorel_agent
