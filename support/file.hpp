#pragma once
// Whole-file reading and writing. Errors read as the operating system states them, with the
// error number: "No such file or directory (os error 2)". Writes go to a temporary file beside
// the target that is renamed over it once complete, so a failed write never leaves a partial
// file and a reader never sees one.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace support {

// How an operating system error reads: "No such file or directory (os error 2)" (numbered) or
// "No such file or directory" (plain).
enum class OsErrorForm : unsigned char { numbered, plain };

[[nodiscard]] std::string os_error_text(int error_number, OsErrorForm form = OsErrorForm::numbered);

// Bounds on what one read takes in. They are generous: they keep /dev/zero or a gigabyte file
// from exhausting memory, not a large graph from loading.
inline constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t{256} << 20;      // graph documents, definitions
inline constexpr std::uint64_t kMaxConfigBytes = std::uint64_t{16} << 20;         // configuration files
inline constexpr std::uint64_t kMaxArchiveEntryBytes = std::uint64_t{64} << 20;   // one inflated archive entry
inline constexpr std::uint64_t kMaxArchiveTotalBytes = std::uint64_t{512} << 20;  // all entries of one archive read

// The error of a file that holds more than `max_bytes`: "file is larger than {max_bytes} bytes".
[[nodiscard]] std::string too_large_text(std::uint64_t max_bytes);

// The whole file, which must be a regular file ("not a regular file": a FIFO or a device is
// never opened for reading) of at most `max_bytes`.
[[nodiscard]] Result<std::string> read_file_bytes(const std::string& path, OsErrorForm form = OsErrorForm::numbered,
                                                  std::uint64_t max_bytes = kMaxDocumentBytes);
// The whole file, which must be valid UTF-8 ("stream did not contain valid UTF-8").
[[nodiscard]] Result<std::string> read_file_text(const std::string& path, OsErrorForm form = OsErrorForm::numbered,
                                                 std::uint64_t max_bytes = kMaxDocumentBytes);

// The same for a user's file, with errors that name it once: "{path}: not found" when the file,
// or a folder on its way, does not exist, else "{path}: {reason}" with the reason as above
// without the error number ("{path}: Permission denied", "{path}: Is a directory"). The path is
// shown as given (or as `shown`, the name the user knows it by, when not empty), its control
// characters escaped.
[[nodiscard]] Result<std::string> read_user_file_text(const std::string& path, std::string_view shown = {},
                                                      std::uint64_t max_bytes = kMaxDocumentBytes);
// "{path}: {reason}" of a failed operation on a user's file; "{path}: not found" for ENOENT.
[[nodiscard]] std::string file_error_text(std::string_view path, int error_number);
[[nodiscard]] std::string file_error_text(std::string_view path, std::string_view reason);

// Replaces (or creates) the file at `path` with `bytes`, all or nothing. A replaced file
// keeps its permission bits; a new one gets 0666 less the process's umask. With `owner_only` the
// file is readable and writable by its owner alone (0600), whether new or replaced.
[[nodiscard]] Result<void> write_file_atomic(const std::string& path, std::string_view bytes, bool owner_only = false);
// Whether `file_name` (a name without folders) is that of the temporary file of a
// `write_file_atomic` that did not end (the process stopped in the middle of it).
[[nodiscard]] bool is_write_temporary(std::string_view file_name);
// The same for a user's file: "{path}: folder not found" when a folder on its way does not
// exist, else "{path}: {reason}".
[[nodiscard]] Result<void> write_user_file_atomic(const std::string& path, std::string_view bytes);

}  // namespace support
