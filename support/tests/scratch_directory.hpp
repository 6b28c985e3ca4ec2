#pragma once
// A fresh directory under the system's temporary directory for a test's files, removed with the
// object: also when the test fails an ASSERT and returns early, and whatever permissions the test
// left on what it made. A child process that writes into it must be reaped before the object
// ends.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace support::testing {

class ScratchDirectory {
public:
    // `prefix` names the directory ("<prefix>-XXXXXX").
    explicit ScratchDirectory(std::string_view prefix,
                              const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
        std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a scratch directory " + pattern);
        path_ = pattern;
    }
    ~ScratchDirectory() {
        namespace fs = std::filesystem;
        std::error_code ec;
        // A directory without write or search permission keeps its entries from remove_all.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        std::error_code walk;
        for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, walk);
             !walk && it != fs::recursive_directory_iterator(); it.increment(walk))
            if (it->symlink_status(ec).type() == fs::file_type::directory)
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] std::filesystem::path operator/(std::string_view relative) const { return path_ / relative; }

private:
    std::filesystem::path path_;
};

}  // namespace support::testing
