/*
 * Brings the running executable up to a channel's latest release, in a chain where each step needs
 * the one before. upgrade_command fetches a small text manifest, decides from its version and date
 * whether to go on, then checks its signature before using the archive address in it. The archive
 * is held in memory, checked with the same key and unpacked in memory, so the disk is first
 * touched after both signatures have passed. The new file is then written beside the running one
 * and renamed over it. Errors travel back as results, and the first one ends the command.
 */
#include "exec-graph-bin/upgrade.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/core.h>

#include "exec-graph-bin/build_info.hpp"
#include "exec-graph-bin/minisign.hpp"
#include "exec-graph-bin/progress_bar.hpp"
#include "exec-graph-connector/http.hpp"
#include "support/log.hpp"
#include "support/text/echo.hpp"

namespace vantorel_agent {

namespace {

namespace hub = exec_graph_connector::http;
namespace net = support::net;

// The leading slash makes the match cover a whole file name inside a directory:
// "pkg/vantorel-agent" matches, while "pkg/my-vantorel-agent" and a bare "vantorel-agent" at the
// archive's root do not.
constexpr std::string_view executable_suffix = "/vantorel-agent";
constexpr std::size_t min_capacity = std::size_t{2} << 20;
constexpr std::size_t max_capacity = std::size_t{32} << 20;

std::string system_error(std::string_view what, const std::string& path, int error) {
    return fmt::format("{} {}: {}", what, path, std::strerror(error));
}

// A variable that is set but empty counts as unset, so the built-in value still applies.
std::string setting(const char* variable, std::string_view built_in) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0' ? std::string(value) : std::string(built_in);
}

// GET `url` through the hub client; the whole body.
boost::asio::awaitable<support::Result<std::string>> fetch_text(const hub::HubClient& client, std::string url) {
    net::HttpRequest request;
    request.url = std::move(url);
    auto response = co_await hub::hub_http_send(client, std::move(request));
    if (!response) co_return support::fail(response.error().message());
    auto body = co_await response->read_body();
    co_return body;
}

// The signature at `url` + ".sig" must verify `data` with the release key.
boost::asio::awaitable<support::Result<void>> fetch_release(const hub::HubClient& client, std::string url,
                                                            std::string_view data, minisign::PublicKey key) {
    // `data` is a view and `client` a reference, and both must outlive the suspended request.
    // upgrade_command keeps them in its own coroutine frame while it awaits this.
    std::string signature_url = url + ".sig";
    auto signature = co_await fetch_text(client, std::move(signature_url));
    if (!signature) co_return support::fail(std::move(signature.error()));
    auto verified = minisign::verify(key, *signature, data);
    if (!verified) co_return support::fail(fmt::format("failed to verify signature: {}", verified.error().message()));
    co_return support::Result<void>{};
}

// Writes the new executable with the running one's permission bits, flushed to the disk.
support::Result<void> write_executable(const std::string& path, std::string_view bytes, mode_t mode) {
    // O_TRUNC lets a file left at this path by an earlier run be reused. The mode given here
    // applies only to a file that is created, and the umask may take bits from it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return support::fail(system_error("cannot create", path, errno));
    std::size_t done = 0;
    int error = 0;
    // A write may take only part of the bytes, so `done` moves on by what was accepted. An
    // interrupted call changes neither `done` nor `error`, and the loop tries the same range
    // again.
    while (done < bytes.size() && error == 0) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno != EINTR) error = errno;
        if (n > 0) done += static_cast<std::size_t>(n);
    }
    // fchmod sets the exact bits whatever the umask or an existing file's mode. The fsync comes
    // before the caller's rename, so the executable's path is not switched to data that has yet to
    // reach the disk. The first error is the one kept, even if close fails too.
    if (error == 0 && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0)) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return support::fail(system_error("cannot write", path, error));
    return {};
}

}  // namespace

// The accepted words go into the manifest's URL, so a slash, "?", "#" or "%" has to be refused:
// each could change which resource is asked for. The ranges are compared directly, which keeps the
// answer independent of the locale.
bool is_version_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.' || c == '_';
    });
}

std::optional<ReleaseManifest> parse_release_manifest(std::string_view text) {
    std::string pieces[3];
    for (auto& piece : pieces) {
        auto end = text.find('\n');
        // Only the third piece may end without a line feed. "a\nb" fails at the second piece,
        // "a\nb\nc" gives a, b and c, and "a\nb\n" passes with an empty third piece. Text after a
        // third line feed is ignored.
        if (end == std::string_view::npos && &piece != &pieces[2]) return std::nullopt;
        piece = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return ReleaseManifest{std::move(pieces[0]), std::move(pieces[1]), std::move(pieces[2])};
}

// Comparing text gives the order in time only when both dates have the same fixed-width form,
// largest unit first: as text, "10" sorts before "9". An empty release date is older than any
// build date that is not empty.
bool release_is_older(std::string_view release_date, std::string_view build_date) {
    return release_date < build_date;
}

std::size_t download_capacity(std::optional<std::uint64_t> content_length) {
    if (!content_length) return min_capacity;
    // Clamping happens in 64 bits before the cast, so a huge announced length cannot wrap in a
    // narrower size. 10 MiB stays 10 MiB and 100 MiB becomes 32 MiB. This sets only the first
    // reservation, and the string can grow past it.
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(*content_length, min_capacity, max_capacity));
}

std::string release_key_text() {
    if (!release_key_from_environment()) return std::string(release_public_key());
    return setting(release_key_variable, release_public_key());
}

support::Result<void> DownloadPace::add(std::uint64_t bytes, Clock::time_point now) {
    // Bytes are counted before the time is looked at, so the chunk that closes a window belongs to
    // it. With the default floor of 65536 bytes a minute, 40000 bytes at 30 s pass unjudged; 20000
    // more at 61 s make 60000 and fail, while 30000 more make 70000 and open a new window.
    window_bytes_ += bytes;
    const Clock::duration elapsed = now - window_start_;
    if (elapsed < floor_.window) return {};
    if (window_bytes_ < floor_.min_bytes)
        return support::fail(fmt::format(
            "the release archive arrives too slowly: {} bytes in the last {} s, expected at least {}", window_bytes_,
            std::chrono::duration_cast<std::chrono::seconds>(elapsed).count(), floor_.min_bytes));
    // The new window starts at this arrival, not at the old window's nominal end, so a late chunk
    // does not shorten the next one. Nothing is judged between arrivals; a silent connection is
    // left to the time limit of each read.
    window_start_ = now;
    window_bytes_ = 0;
    return {};
}

boost::asio::awaitable<support::Result<std::string>> download_archive(const hub::HubClient& client, std::string url,
                                                                      DownloadFloor floor) {
    net::HttpRequest request;
    request.url = std::move(url);
    auto response = co_await hub::hub_http_send(client, std::move(request));
    if (!response) co_return support::fail(response.error().message());
    const auto too_large = [] {
        return support::fail(fmt::format("the release archive is larger than {} MiB", max_archive_bytes >> 20));
    };
    // An announced length over the limit ends the download before any buffer is reserved. The
    // length may be absent, so the sink below also checks what really arrives.
    if (const auto length = response->content_length(); length && *length > max_archive_bytes) co_return too_large();
    const std::size_t capacity = download_capacity(response->content_length());
    // The sink is moved into the download call but works on the same buffer, bar and pace as this
    // coroutine. Shared ownership keeps them alive for both, and the body is taken from the buffer
    // afterwards.
    auto archive = std::make_shared<std::string>();
    archive->reserve(capacity);
    auto bar = std::make_shared<ProgressBar>(capacity);
    auto pace = std::make_shared<DownloadPace>(floor, DownloadPace::Clock::now());
    net::HttpResponse::Sink sink = [archive, bar, pace, too_large](std::string_view chunk) -> support::Result<void> {
        // The buffer never exceeds the limit because this check precedes the append, so the
        // subtraction cannot wrap. Adding the two sizes instead would need its own overflow check.
        if (chunk.size() > max_archive_bytes - archive->size()) return too_large();
        VR_TRY_VOID(pace->add(chunk.size(), DownloadPace::Clock::now()));
        archive->append(chunk);
        bar->advance(chunk.size());
        return {};
    };
    net::HttpResponse::Progress progress;
    auto read = co_await response->download(std::move(sink), std::move(progress), hub::hub_timeout);
    if (!read) co_return support::fail(std::move(read.error()));
    bar->finish();
    co_return std::move(*archive);
}

support::Result<std::string> extract_agent_executable(std::string_view bytes, std::size_t limit) {
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    archive* a = reader.get();
    // The library may have no message to give, and a null pointer must not become a string.
    auto failure = [a] { return support::fail(archive_error_string(a) ? archive_error_string(a) : "invalid archive"); };
    // Only the 7z format is enabled, so an archive of another kind is refused by the reader. The
    // reader works directly on `bytes`, which must stay valid until this function returns.
    archive_read_support_format_7zip(a);
    if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) return failure();
    std::string executable;
    std::string name;
    std::size_t found = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int next = archive_read_next_header(a, &entry);
        if (next == ARCHIVE_EOF) break;
        // A warning on a header still leaves an entry that can be read. In the data loop below, by
        // contrast, any negative result is a failure, warnings included.
        if (next != ARCHIVE_OK && next != ARCHIVE_WARN) return failure();
        const char* path = archive_entry_pathname(entry);
        const std::string_view entry_name = path != nullptr ? path : "";
        if (!entry_name.ends_with(executable_suffix)) continue;
        support::log::info(upgrade_target, "extracting {}", support::text::echo(entry_name));
        if (++found > 1) continue;  // counted, never concatenated
        // The entry's path belongs to the reader and may change with the next header, so the name
        // is copied for the messages after the loop.
        name = entry_name;
        char block[64 * 1024];
        for (;;) {
            const la_ssize_t n = archive_read_data(a, block, sizeof block);
            if (n < 0) return failure();
            if (n == 0) break;
            // Checked before appending, so the size stays within `limit` and the subtraction
            // cannot wrap. With a limit of 100 and 60 bytes held, a block of 40 fits and one of 41
            // fails.
            if (static_cast<std::size_t>(n) > limit - executable.size())
                return support::fail(fmt::format("the executable {} in the release archive is larger than {} bytes",
                                                 support::text::echo(name), limit));
            executable.append(block, static_cast<std::size_t>(n));
        }
    }
    if (found == 0)
        return support::fail(fmt::format("the release archive holds no executable ending in {}", executable_suffix));
    if (found > 1)
        return support::fail(fmt::format("the release archive holds {} executables ending in {}, expected one", found,
                                         executable_suffix));
    if (executable.empty())
        return support::fail(fmt::format("the executable {} in the release archive is empty", support::text::echo(name)));
    return executable;
}

support::Result<void> replace_running_exe(const std::string& new_path, const std::string& exe_path) {
    // The previous executable keeps a second name; nothing is written into the running file.
    const std::string old_path = exe_path + ".old";
    // The old name has to be free first, since both link and copy_file refuse an existing target.
    // A missing file is the normal case on a first upgrade.
    if (::unlink(old_path.c_str()) != 0 && errno != ENOENT)
        return support::fail(system_error("cannot remove", old_path, errno));
    // A hard link costs no copying and leaves the running file untouched. The copy serves file
    // systems where linking fails, and if that fails too, the swap is not attempted.
    if (::link(exe_path.c_str(), old_path.c_str()) != 0) {
        std::error_code copied;
        std::filesystem::copy_file(exe_path, old_path, copied);
        if (copied) return support::fail(fmt::format("cannot keep {} as {}: {}", exe_path, old_path, copied.message()));
    }
    // One rename: the path names the previous executable until it names the new one.
    if (::rename(new_path.c_str(), exe_path.c_str()) != 0)
        return support::fail(fmt::format("cannot move {} to {}: {}", new_path, exe_path, std::strerror(errno)));
    return {};
}

boost::asio::awaitable<support::Result<void>> upgrade_command(commands::Upgrade options) {
    const std::string channel = options.version ? *options.version : std::string(release_channel());
    const std::string arch = options.arch ? *options.arch : target_arch_text(false);
    if (!is_version_text(channel)) co_return support::fail(fmt::format("invalid version: {}", support::text::echo(channel)));
    if (!is_version_text(arch)) co_return support::fail(fmt::format("invalid arch: {}", support::text::echo(arch)));

    auto client = hub::hub_http_client();
    if (!client) co_return support::fail(std::move(client.error()));
    // With channel "stable" and arch "x86_64" the address ends in
    // /releases/latest-stable-x86_64.txt, and its signature is looked for at the same address with
    // ".sig" added.
    const std::string manifest_url = fmt::format("{}/releases/latest-{}-{}.txt",
                                                 setting(release_server_variable, release_server()), channel, arch);
    auto manifest_text = co_await fetch_text(*client, manifest_url);
    if (!manifest_text) co_return support::fail(std::move(manifest_text.error()));
    auto manifest = parse_release_manifest(*manifest_text);
    if (!manifest) co_return support::fail("failed to parse manifest");

    // This exit and the next come before the signature is fetched, and both report success with
    // nothing changed. --force skips both, so it can reinstall the same version or go back to an
    // older one. Equal dates do not count as older.
    if (manifest->version == version_text() && !options.force) {
        support::log::info(upgrade_target, "already up to date");
        co_return support::Result<void>{};
    }
    if (release_is_older(manifest->date, build_date()) && !options.force) {
        support::log::warn(upgrade_target, "your build is newer than the latest release");
        support::log::warn(upgrade_target, "current build date: {}", build_date());
        support::log::warn(upgrade_target, "release build date: {}", support::text::echo(manifest->date));
        support::log::warn(upgrade_target, "use --force if you want to downgrade");
        co_return support::Result<void>{};
    }

    auto key = minisign::parse_public_key(release_key_text());
    if (!key) co_return support::fail(fmt::format("release public key: {}", key.error().message()));
    // The signature covers the manifest's exact bytes, so the raw text is passed rather than the
    // parsed pieces. It must pass before the download, because the archive's address comes from
    // that text.
    auto manifest_checked = co_await fetch_release(*client, manifest_url, *manifest_text, *key);
    if (!manifest_checked) co_return manifest_checked;
    support::log::info(upgrade_target, "upgrading to {}", support::text::echo(manifest->version));

    const DownloadFloor download_floor;
    auto archive = co_await download_archive(*client, manifest->url, download_floor);
    if (!archive) co_return support::fail(std::move(archive.error()));
    // The archive must verify before extraction, so that the 7z reader sees only bytes signed with
    // the release key.
    auto archive_checked = co_await fetch_release(*client, manifest->url, *archive, *key);
    if (!archive_checked) co_return archive_checked;
    auto executable = extract_agent_executable(*archive);
    if (!executable) co_return support::fail(std::move(executable.error()));
    // A dry run stops only here: it has downloaded, verified and unpacked the release, but written
    // no file.
    if (options.dry_run) {
        support::log::info(upgrade_target, "upgrade done (dry run)");
        co_return support::Result<void>{};
    }

    std::error_code error;
    const std::string exe_path = std::filesystem::read_symlink("/proc/self/exe", error).string();
    if (error) co_return support::fail(fmt::format("cannot find the running executable: {}", error.message()));
    struct stat info {};
    if (::stat(exe_path.c_str(), &info) != 0) co_return support::fail(system_error("cannot read", exe_path, errno));
    // The new file sits in the executable's own directory because rename works only within one
    // file system.
    const std::string new_path = exe_path + ".new";
    // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
    // 0100755 becomes 0755.
    auto written = write_executable(new_path, *executable, info.st_mode & 07777);
    if (!written) co_return written;
    auto replaced = replace_running_exe(new_path, exe_path);
    if (!replaced) co_return replaced;
    support::log::info(upgrade_target, "upgrade done");
    co_return support::Result<void>{};
}

}  // namespace vantorel_agent
