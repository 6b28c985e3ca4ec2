#pragma once
// Key expressions: `/`-separated chunks with the wildcards `*` (one chunk), `**` (any number of chunks) and `$*`
// (any run of characters inside a chunk); chunks starting with `@` match only themselves.

#include "support/error.hpp"

#include <string>
#include <string_view>

namespace zenoh {

// Checks that `key` is a canonical key expression; the error says which rule it breaks.
support::Result<void> validate_keyexpr(std::string_view key);

// Rewrites a valid but non-canonical expression into canonical form (merges `**/**`, `$*$*`, turns `**/*` into
// `*/**` and a lone `$*` chunk into `*`); fails for text that no rewrite makes valid.
support::Result<std::string> canonize_keyexpr(std::string_view key);

// Some concrete key matches both expressions.
bool keyexpr_intersects(std::string_view a, std::string_view b);

// Every concrete key matched by `b` is matched by `a`.
bool keyexpr_includes(std::string_view a, std::string_view b);

}  // namespace zenoh
