#pragma once
// toml++ as every unit of this system includes it: exceptions on, formatters off (TOML is
// only read here), and the parser's own invariant checks always on, throwing
// `TomlInvariantBroken` (some malformed texts break them: an abort with assertions on,
// undefined behaviour without). The library's inline functions are shared by the units that
// include it, so they must all see the same settings (its ABI namespaces keep apart only some
// of them, not the assertions): include toml++ through this header only. Linked statically,
// the library's compiled part (the parser) is built once, in support/toml_impl.cpp.

#include <stdexcept>
#include <string_view>

namespace support {

struct TomlInvariantBroken : std::runtime_error {
    TomlInvariantBroken() : std::runtime_error("malformed configuration") {}
};
[[noreturn]] inline void toml_invariant_broken() { throw TomlInvariantBroken(); }

}  // namespace support

#define TOML_EXCEPTIONS 1
#define TOML_ENABLE_FORMATTERS 0
#pragma push_macro("NDEBUG")
#undef NDEBUG
#define TOML_ASSERT(expr) ((expr) ? static_cast<void>(0) : ::support::toml_invariant_broken())
#include <toml++/toml.h>
#pragma pop_macro("NDEBUG")

namespace support {

// The table of a TOML text. Throws toml::parse_error where the text is malformed (a
// character that toml++ would misjudge included, refused at its place before toml++ reads
// the text) and `TomlInvariantBroken` where the parser's own checks fail.
toml::table parse_toml(std::string_view text);

}  // namespace support
