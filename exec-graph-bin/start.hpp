#pragma once
// The program's frame: logging, the Ctrl-C handler, the command line, the configuration and
// the race of the agent main against the shutdown channel.

#include <cstdint>
#include <string_view>

namespace vantorel_agent {

// The level that the -v and -q counts select: error, warn, info (neither), debug, trace.
[[nodiscard]] int verbosity_delta(std::uint8_t verbose, std::uint8_t quiet) noexcept;

// Sets the level for every target that no directive names, from the counts (also when both
// are 0, giving info).
void apply_verbosity(std::uint8_t verbose, std::uint8_t quiet);

// Adds the configuration's `rust_log` as one directive; then, when either count is not zero,
// the counts' level again so that they win over a bare level there. A text that is not one
// directive is reported and left out.
void apply_rust_log(std::string_view text, std::uint8_t verbose, std::uint8_t quiet);

// Runs the whole program; returns the process exit code.
int user_main(int argc, char** argv);

}  // namespace vantorel_agent
