#pragma once
// File reading and writing for the tools. Errors read as the operating system states them
// ("No such file or directory (os error 2)"). Writes go to a temporary file beside the target
// that is renamed over it once complete, so a failed write never leaves a partial file.

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace vantorel_agent {

// "{description} (os error {n})".
[[nodiscard]] std::string os_error_text(int error_number);

[[nodiscard]] support::Result<std::string> read_file_bytes(const std::string& path);
// The whole file, which must be valid UTF-8 ("stream did not contain valid UTF-8").
[[nodiscard]] support::Result<std::string> read_file_text(const std::string& path);

// Replaces (or creates) the file at `path` with `bytes`, all or nothing.
[[nodiscard]] support::Result<void> write_file_bytes(const std::string& path, std::string_view bytes);

}  // namespace vantorel_agent
