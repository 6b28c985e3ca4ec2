// The committed dialect sources are exactly what the generator makes from the dialect
// definitions. Skipped where the definitions are not beside the repository.

#include <gtest/gtest.h>

#include "mavlink-dialects/tests/dialect_test_support.hpp"
#include "support/tests/require.hpp"
#include "support/tests/scratch_directory.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

using mavlink_dialects::testing::source_root;

// A set environment variable wins and is used as it stands; otherwise the definitions are expected
// in a directory beside the repository root, not inside it.
fs::path definitions_dir() {
    if (const char* dir = std::getenv("VANTOREL_MAVLINK_DEFINITIONS")) return dir;
    return source_root().parent_path() / "shared" / "mavlink" / "message_definitions";
}

// Binary mode keeps line endings, so the comparison is byte for byte. A file that cannot be opened
// reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Paths are kept relative to `dir` so that two trees with different roots compare equal, and the
// ordered set removes the effect of the directory iteration order.
std::set<std::string> files_below(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).string());
    }
    return out;
}

TEST(Generated, SourcesMatchTheDefinitions) {
    const fs::path defs = definitions_dir();
    VANTOREL_REQUIRE(fs::exists(defs / "common.xml"),
                     "the published dialect definitions are not at " << defs << ": the comparison did not run");
    const fs::path component = source_root() / "mavlink-dialects";
    const support::testing::ScratchDirectory scratch("mavlink-gen");
    const fs::path& out = scratch.path();
    const std::string cmd = "python3 '" + (component / "gen" / "generate.py").string() + "' --quiet --definitions '" +
                            defs.string() + "' --output '" + out.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

    const auto generated = files_below(out / "mavlink");
    const auto committed = files_below(component / "mavlink");
    // The fixed count catches a loss that hits both trees alike, which the set comparison below
    // would pass. It has to change whenever the generator gains or drops a file.
    EXPECT_EQ(generated.size(), 233u);
    EXPECT_EQ(generated, committed);
    for (const auto& rel : generated) {
        // Comparing inside EXPECT_TRUE keeps two whole source files out of the failure message.
        EXPECT_TRUE(read_file(out / "mavlink" / rel) == read_file(component / "mavlink" / rel))
            << "mavlink-dialects/mavlink/" << rel << " differs from the generator's output: run scripts/gen-mavlink-dialect";
    }
}

}  // namespace
