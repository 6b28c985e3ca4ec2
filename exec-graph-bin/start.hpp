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

// Adds the directives of the configuration's `rust_log`, a comma-separated list, in order on top
// of the current filter (a bare level replaces the level for unnamed targets, a target's
// directive its own); then, when either count is not zero, the counts' level again so that they
// win over a bare level there. A directive that cannot be read is warned about and left out.
void apply_rust_log(std::string_view text, std::uint8_t verbose, std::uint8_t quiet);

// Runs the whole program; returns the process exit code.
int user_main(int argc, char** argv);

}  // namespace vantorel_agent
