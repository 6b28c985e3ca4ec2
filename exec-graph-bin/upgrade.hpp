#pragma once
// The `upgrade` command: the latest release of a channel from the release server, its
// manifest and archive checked against the release key's minisign signatures, the
// executable taken out of the 7z archive and swapped in for the running file, the previous
// one kept as "<exe>.old".

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "exec-graph-bin/cli.hpp"
#include "support/error.hpp"

namespace support::net {
class HttpClient;
}

namespace vantorel_agent {

inline constexpr std::string_view upgrade_target = "vantorel_agent::upgrade";
// The environment variable that replaces the built-in release server, and the one that replaces
// the built-in public key in a build for the tests (`release_key_from_environment`).
inline constexpr const char* release_server_variable = "VANTOREL_RELEASE_SERVER";
inline constexpr const char* release_key_variable = "VANTOREL_RELEASE_PUBLIC_KEY";

// The minisign public key that must have signed a release: the built-in one; in a build for the
// tests, the environment's when it is set and not empty.
[[nodiscard]] std::string release_key_text();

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

// The slowest archive download that goes on: a window of `window` that brings fewer than
// `min_bytes` ends it. Each read has its own time limit too; this one ends a server that drips a
// byte every few seconds, which would hold the upgrade for ever. A real slow link stays far
// above it (64 KiB a minute is about 9 kbit/s).
struct DownloadFloor {
    std::chrono::steady_clock::duration window = std::chrono::minutes(1);
    std::uint64_t min_bytes = std::uint64_t{64} << 10;
};

// Counts a download's bytes window by window, from its start.
class DownloadPace {
public:
    using Clock = std::chrono::steady_clock;
    DownloadPace(DownloadFloor floor, Clock::time_point start) : floor_(floor), window_start_(start) {}

    // `bytes` arrived at `now`. Once a window has passed, it fails when the window brought fewer
    // than the floor's bytes ("the release archive arrives too slowly: {n} bytes in the last {s}
    // s, expected at least {min}"), and a new window starts otherwise.
    [[nodiscard]] support::Result<void> add(std::uint64_t bytes, Clock::time_point now);

private:
    DownloadFloor floor_;
    Clock::time_point window_start_;
    std::uint64_t window_bytes_ = 0;
};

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

// The archive's whole body, with a progress bar; each read within the hub client's time limit and
// the download above `floor`.
[[nodiscard]] boost::asio::awaitable<support::Result<std::string>> download_archive(const support::net::HttpClient& client,
                                                                                  std::string url, DownloadFloor floor);

[[nodiscard]] boost::asio::awaitable<support::Result<void>> upgrade_command(commands::Upgrade options);

}  // namespace vantorel_agent
