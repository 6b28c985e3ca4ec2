#pragma once
// The source tree, for tests that read its files (fixtures, examples, the npm peers): found
// wherever a test program is started, so that one started by hand, from any folder, reads what
// it reads under ctest, and one that cannot find a file fails naming it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace support::testing {

// The repository's root: VANTOREL_SOURCE_DIR when it is set (ctest sets it), else the nearest
// folder above the working directory, or above the test program, that holds this file; empty
// when there is none.
inline std::filesystem::path source_root() {
    namespace fs = std::filesystem;
    if (const char* root = std::getenv("VANTOREL_SOURCE_DIR"); root != nullptr && *root != '\0') return root;
    static const fs::path found = [] {
        std::error_code ec;
        for (const fs::path& start : {fs::current_path(ec), fs::read_symlink("/proc/self/exe", ec).parent_path()}) {
            for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
                if (fs::exists(dir / "support/tests/source_tree.hpp", ec)) return dir;
                if (dir == dir.parent_path()) break;
            }
        }
        return fs::path();
    }();
    return found;
}

// A path in the source tree, given from its root ("exec-graph-toolbox/tests/data/v06/empty.json").
inline std::filesystem::path source_path(std::string_view relative) { return source_root() / relative; }

// The whole of a file of the source tree. A file that cannot be read throws, naming it, so that
// the test ends there (the test framework reports the exception) rather than going on without
// its data.
inline std::string read_source_file(std::string_view relative) {
    std::ifstream in(source_path(relative), std::ios::binary);
    if (!in) {
        const std::filesystem::path root = source_root();
        throw std::runtime_error("missing fixture " + std::string(relative) +
                                 (root.empty() ? std::string(" (no source tree above the working directory or the test "
                                                             "program; set VANTOREL_SOURCE_DIR)")
                                               : " in " + root.string()));
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace support::testing
