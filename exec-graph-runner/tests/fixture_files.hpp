#pragma once
// The engine tests' data files, read from the source tree wherever the tests run from.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace exec_graph_runner::graph::testing {

// A file of this component's tests/data/load/, from the source tree: under VANTOREL_SOURCE_DIR
// (set by ctest), else under the nearest directory above the working directory, or above the
// test program, that holds it. Empty when there is none.
inline std::string read_load_fixture(std::string_view name) {
    namespace fs = std::filesystem;
    const fs::path relative = fs::path("exec-graph-runner/tests/data/load") / name;
    std::vector<fs::path> roots;
    if (const char* root = std::getenv("VANTOREL_SOURCE_DIR")) roots.emplace_back(root);
    std::error_code ec;
    for (fs::path start : {fs::current_path(ec), fs::read_symlink("/proc/self/exe", ec).parent_path()})
        for (fs::path dir = start; !dir.empty(); dir = dir.parent_path()) {
            roots.push_back(dir);
            if (dir == dir.parent_path()) break;
        }
    for (const fs::path& root : roots) {
        std::ifstream in(root / relative, std::ios::binary);
        if (!in) continue;
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    ADD_FAILURE() << "missing fixture " << relative;
    return {};
}

}  // namespace exec_graph_runner::graph::testing
