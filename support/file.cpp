#include "support/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <random>
#include <system_error>

#include <fmt/core.h>

#include "support/text/echo.hpp"
#include "support/text/utf8.hpp"

namespace support {

std::string os_error_text(int error_number, OsErrorForm form) {
    if (form == OsErrorForm::plain) return std::generic_category().message(error_number);
    return fmt::format("{} (os error {})", std::generic_category().message(error_number), error_number);
}

std::string too_large_text(std::uint64_t max_bytes) { return fmt::format("file is larger than {} bytes", max_bytes); }

std::string file_error_text(std::string_view path, std::string_view reason) {
    std::string out = text::echo(path, text::EchoForm{text::EchoForm::unlimited});
    out += ": ";
    out += reason;
    return out;
}

std::string file_error_text(std::string_view path, int error_number) {
    if (error_number == ENOENT) return file_error_text(path, "not found");
    return file_error_text(path, os_error_text(error_number, OsErrorForm::plain));
}

namespace {

// A failed read: the system's error number, or 0 for a failure of another kind (`text`).
struct ReadFailure {
    int error_number = 0;
    std::string text;
};

std::expected<std::string, ReadFailure> read_bytes(const std::string& path, std::uint64_t max_bytes) {
    // Opened without blocking, so that a FIFO without a writer is refused rather than waited on.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(ReadFailure{errno, {}});
    struct stat info {};
    int err = ::fstat(fd, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
    if (err != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::unexpected(ReadFailure{err, err != 0 ? std::string() : std::string("not a regular file")});
    }
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
        ::close(fd);
        return std::unexpected(ReadFailure{0, too_large_text(max_bytes)});
    }
    // Read straight into the text, sized for the file and a little more (one read past the
    // size seen tells the end); a file that grows while it is read gets more room.
    // The room is not cleared first: only the bytes read are kept. (The size handed to the
    // callback can be the room made rather than the size asked for.)
    const auto grow = [](std::string& text, std::size_t size) {
        text.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
    };
    std::string out;
    std::size_t used = 0;
    grow(out, static_cast<std::size_t>(info.st_size) + 1);
    for (;;) {
        if (used == out.size()) grow(out, std::max<std::size_t>(out.size() * 2, 65536));
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            ::close(fd);
            return std::unexpected(ReadFailure{err, {}});
        }
        if (n == 0) break;
        // The file may grow while it is read: the bound holds for what is read, not the size seen.
        if (static_cast<std::uint64_t>(n) > max_bytes - used) {
            ::close(fd);
            return std::unexpected(ReadFailure{0, too_large_text(max_bytes)});
        }
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(used);
    return out;
}

std::expected<std::string, ReadFailure> read_text(const std::string& path, std::uint64_t max_bytes) {
    auto bytes = read_bytes(path, max_bytes);
    if (bytes && !text::is_valid_utf8(*bytes))
        return std::unexpected(ReadFailure{0, "stream did not contain valid UTF-8"});
    return bytes;
}

Unexpected failure_text(const ReadFailure& failure, OsErrorForm form) {
    return fail(failure.error_number != 0 ? os_error_text(failure.error_number, form) : failure.text);
}

}  // namespace

Result<std::string> read_file_bytes(const std::string& path, OsErrorForm form, std::uint64_t max_bytes) {
    auto bytes = read_bytes(path, max_bytes);
    if (!bytes) return failure_text(bytes.error(), form);
    return std::move(*bytes);
}

Result<std::string> read_file_text(const std::string& path, OsErrorForm form, std::uint64_t max_bytes) {
    auto text = read_text(path, max_bytes);
    if (!text) return failure_text(text.error(), form);
    return std::move(*text);
}

Result<std::string> read_user_file_text(const std::string& path, std::string_view shown, std::uint64_t max_bytes) {
    auto text = read_text(path, max_bytes);
    if (!text) {
        const ReadFailure& f = text.error();
        const std::string_view name = shown.empty() ? std::string_view(path) : shown;
        return fail(f.error_number != 0 ? file_error_text(name, f.error_number) : file_error_text(name, f.text));
    }
    return std::move(*text);
}

namespace {

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

namespace {

// A file's temporary name: "{name}.tmp-{8 hexadecimal digits}".
constexpr std::string_view temp_marker = ".tmp-";
constexpr std::size_t temp_digits = 8;

// The system's error number of a failed write, or 0.
int write_atomic(const std::string& path, std::string_view bytes, bool owner_only) {
    // The temporary file sits in the target's directory so that the rename stays on one file
    // system; a replaced file keeps its permission bits.
    std::random_device random;
    std::string temp = fmt::format("{}{}{:08x}", path, temp_marker, random());
    mode_t mode = 0666;
    struct stat existing {};
    bool had_file = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    if (had_file) mode = existing.st_mode & 07777;
    if (owner_only) mode = 0600;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return errno;
    if (had_file || owner_only) (void)::fchmod(fd, mode);
    bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        return err != 0 ? err : EIO;
    }
    return 0;
}

}  // namespace

bool is_write_temporary(std::string_view file_name) {
    const std::size_t at = file_name.rfind(temp_marker);
    if (at == std::string_view::npos || at == 0) return false;
    const std::string_view digits = file_name.substr(at + temp_marker.size());
    return digits.size() == temp_digits &&
           digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<void> write_file_atomic(const std::string& path, std::string_view bytes, bool owner_only) {
    if (int err = write_atomic(path, bytes, owner_only); err != 0) return fail(os_error_text(err));
    return {};
}

Result<void> write_user_file_atomic(const std::string& path, std::string_view bytes) {
    int err = write_atomic(path, bytes, false);
    if (err == ENOENT) return fail(file_error_text(path, "folder not found"));
    if (err != 0) return fail(file_error_text(path, err));
    return {};
}

}  // namespace support
