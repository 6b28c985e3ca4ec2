#pragma once
// Test helpers: a temporary folder, files written into it, zip archives made from a folder
// (through libarchive's writer), a working-directory switch and captured log records.

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/log.hpp"
#include "support/tests/log_capture.hpp"
#include "support/tests/scratch_directory.hpp"

namespace plugin_ros2::testing {

namespace fs = std::filesystem;

class TempDir : public support::testing::ScratchDirectory {
public:
    TempDir() : ScratchDirectory("ros2-test") {}
};

inline void write_file(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string manifest(std::string_view name) {
    return "<?xml version=\"1.0\"?>\n<package format=\"3\">\n  <name>" + std::string(name) +
           "</name>\n  <version>1.0.0</version>\n</package>\n";
}

// Every file below `dir`, stored under its path relative to `dir`, in name order.
inline void make_zip(const fs::path& dir, const fs::path& zip) {
    std::vector<fs::path> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    ASSERT_EQ(archive_write_open_filename(a, zip.c_str()), ARCHIVE_OK) << archive_error_string(a);
    for (const fs::path& file : files) {
        const std::string data = read_file(file);
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, fs::relative(file, dir).generic_string().c_str());
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
        archive_write_header(a, entry);
        archive_write_data(a, data.data(), data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

// Runs the test inside a directory (the type cache is written to the working directory).
class WorkingDirectory {
public:
    explicit WorkingDirectory(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
    ~WorkingDirectory() {
        std::error_code ec;
        fs::current_path(previous_, ec);
    }

private:
    fs::path previous_;
};

// Captures every record (all levels) while alive.
using support::log::testing::LogCapture;
using support::log::testing::LogRecord;

// A ROS 1 definition ported to ROS 2 conventions the way ROS 2's own message packages were:
// definition lines not indented, field names in lower case, `Header` written std_msgs/Header,
// and time and duration as builtin_interfaces/Time and Duration.
inline std::string port_to_ros2(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(start, end - start));
        line.erase(0, std::min(line.size(), line.find_first_not_of(" \t")));
        if (!line.empty() && line[0] != '#' && line != "---") {
            const std::size_t blank = line.find_first_of(" \t");
            std::string type = line.substr(0, blank);
            std::string rest = blank == std::string::npos ? "" : line.substr(blank);
            const std::size_t bracket = type.find('[');
            std::string base = type.substr(0, bracket);
            const std::string suffix = bracket == std::string::npos ? "" : type.substr(bracket);
            if (base == "Header") base = "std_msgs/Header";
            if (base == "time") base = "builtin_interfaces/Time";
            if (base == "duration") base = "builtin_interfaces/Duration";
            const std::size_t name_at = rest.find_first_not_of(" \t");
            const bool constant = rest.find('=') != std::string::npos;
            if (name_at != std::string::npos && !constant)
                for (std::size_t i = name_at; i < rest.size() && rest[i] != ' ' && rest[i] != '\t'; ++i)
                    rest[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(rest[i])));
            line = base + suffix + rest;
        }
        out += line;
        out += '\n';
        start = end + 1;
    }
    return out;
}

}  // namespace plugin_ros2::testing
