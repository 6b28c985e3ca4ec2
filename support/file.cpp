#include "support/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include <fmt/core.h>

#include "support/text/utf8.hpp"

namespace support {

std::string os_error_text(int error_number, OsErrorForm form) {
    if (form == OsErrorForm::plain) return std::generic_category().message(error_number);
    return fmt::format("{} (os error {})", std::generic_category().message(error_number), error_number);
}

std::string too_large_text(std::uint64_t max_bytes) { return fmt::format("file is larger than {} bytes", max_bytes); }

Result<std::string> read_file_bytes(const std::string& path, OsErrorForm form, std::uint64_t max_bytes) {
    // Opened without blocking, so that a FIFO without a writer is refused rather than waited on.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(os_error_text(errno, form));
    struct stat info {};
    int err = ::fstat(fd, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : 0;
    if (err != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return fail(err != 0 ? os_error_text(err, form) : std::string("not a regular file"));
    }
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
        ::close(fd);
        return fail(too_large_text(max_bytes));
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(info.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            ::close(fd);
            return fail(os_error_text(err, form));
        }
        if (n == 0) break;
        // The file may grow while it is read: the bound holds for what is read, not the size seen.
        if (static_cast<std::uint64_t>(n) > max_bytes - out.size()) {
            ::close(fd);
            return fail(too_large_text(max_bytes));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<std::string> read_file_text(const std::string& path, OsErrorForm form, std::uint64_t max_bytes) {
    auto bytes = read_file_bytes(path, form, max_bytes);
    if (!bytes) return bytes;
    if (!text::is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
    return bytes;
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

Result<void> write_file_atomic(const std::string& path, std::string_view bytes) {
    // The temporary file sits in the target's directory so that the rename stays on one file
    // system; a replaced file keeps its permission bits.
    std::random_device random;
    std::string temp = fmt::format("{}.tmp-{:08x}", path, random());
    mode_t mode = 0666;
    struct stat existing {};
    bool had_file = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    if (had_file) mode = existing.st_mode & 07777;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail(os_error_text(errno));
    if (had_file) (void)::fchmod(fd, mode);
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
        return fail(os_error_text(err));
    }
    return {};
}

}  // namespace support
