#pragma once
// The `upgrade` command: the latest release of a channel from the release server, its
// manifest and archive checked against the release key's minisign signatures, the
// executable taken out of the 7z archive and swapped in for the running file, the previous
// one kept as "<exe>.old".

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "exec-graph-bin/cli.hpp"
#include "support/error.hpp"

namespace vantorel_agent {

inline constexpr std::string_view upgrade_target = "vantorel_agent::upgrade";
// The environment variables that replace the built-in release server and public key.
inline constexpr const char* release_server_variable = "VANTOREL_RELEASE_SERVER";
inline constexpr const char* release_key_variable = "VANTOREL_RELEASE_PUBLIC_KEY";

// Only ASCII letters and digits, "+", "-", "." and "_" (the empty text passes).
[[nodiscard]] bool is_version_text(std::string_view text);

struct ReleaseManifest {
    std::string version;
    std::string url;
    std::string date;
};
// The first three pieces of the text cut at each line feed (a carriage return stays in its
// piece); nothing when there are fewer.
[[nodiscard]] std::optional<ReleaseManifest> parse_release_manifest(std::string_view text);

// Whether the release's date sorts before the build's, byte by byte (a proper prefix first).
[[nodiscard]] bool release_is_older(std::string_view release_date, std::string_view build_date);

// The download buffer's first capacity and the progress bar's total: the announced length
// kept within 2 MiB to 32 MiB, 2 MiB without one.
[[nodiscard]] std::size_t download_capacity(std::optional<std::uint64_t> content_length);

// The largest release archive that is downloaded, and the largest executable taken out of one:
// a server or an archive cannot make the agent fill its memory before the signature is checked.
inline constexpr std::size_t max_archive_bytes = std::size_t{256} << 20;
inline constexpr std::size_t max_executable_bytes = std::size_t{512} << 20;

// The data of the one entry of the 7z archive whose name ends in "/vantorel-agent", logged as
// "extracting {name}". No such entry, several, an empty one or one larger than `limit` bytes are
// errors; so is anything the archive reader refuses.
[[nodiscard]] support::Result<std::string> extract_agent_executable(std::string_view archive,
                                                                    std::size_t limit = max_executable_bytes);

// Keeps the running file as "<exe>.old" (replacing an earlier one) and renames `new_path`
// over `exe_path` in one step: the executable's path always names a whole executable, the
// previous one when the swap fails.
[[nodiscard]] support::Result<void> replace_running_exe(const std::string& new_path, const std::string& exe_path);

[[nodiscard]] boost::asio::awaitable<support::Result<void>> upgrade_command(commands::Upgrade options);

}  // namespace vantorel_agent
