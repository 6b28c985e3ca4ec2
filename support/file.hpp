#pragma once
// Whole-file reading and writing. Errors read as the operating system states them, with the
// error number: "No such file or directory (os error 2)". Writes go to a temporary file beside
// the target that is renamed over it once complete, so a failed write never leaves a partial
// file and a reader never sees one.

#include <string>
#include <string_view>

#include "support/error.hpp"

namespace support {

// How an operating system error reads: "No such file or directory (os error 2)" (numbered) or
// "No such file or directory" (plain).
enum class OsErrorForm : unsigned char { numbered, plain };

[[nodiscard]] std::string os_error_text(int error_number, OsErrorForm form = OsErrorForm::numbered);

[[nodiscard]] Result<std::string> read_file_bytes(const std::string& path, OsErrorForm form = OsErrorForm::numbered);
// The whole file, which must be valid UTF-8 ("stream did not contain valid UTF-8").
[[nodiscard]] Result<std::string> read_file_text(const std::string& path, OsErrorForm form = OsErrorForm::numbered);

// Replaces (or creates) the file at `path` with `bytes`, all or nothing. A replaced file
// keeps its permission bits; a new one gets 0666 less the process's umask. With `owner_only` the
// file is readable and writable by its owner alone (0600), whether new or replaced.
[[nodiscard]] Result<void> write_file_atomic(const std::string& path, std::string_view bytes, bool owner_only = false);

}  // namespace support
