// The upgrade's pieces that need no server: channel words, manifests, dates, the release key, the
// download's sizing, floor and progress line, and the swap of the executable's files.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "exec-graph-bin/build_info.hpp"
#include "exec-graph-bin/progress_bar.hpp"
#include "exec-graph-bin/upgrade.hpp"
#include "support/tests/scratch_directory.hpp"

namespace vantorel_agent {
namespace {

// The empty text passes as well, so a caller that needs a real version has to test for emptiness
// itself. The four marks are '_', '-', '.' and '+'. "../x" is refused for its slash, not for its
// dots, and "é" because letters outside ASCII do not count.
TEST(Upgrade, VersionTextAllowsLettersDigitsAndFourMarks) {
    for (std::string_view ok : {"", "stable", "dev", "x86_64-linux", "v1.2.3+build_7"}) EXPECT_TRUE(is_version_text(ok)) << ok;
    for (std::string_view bad : {"a/b", "a b", "../x", "é", "a\n", "a:b"}) EXPECT_FALSE(is_version_text(bad)) << bad;
}

TEST(Upgrade, ManifestPiecesAreCutAtLineFeedsOnly) {
    struct Case {
        std::string_view text;
        std::optional<std::array<std::string_view, 3>> pieces;
    };
    // The pieces go by position: version, URL, date. Two line feeds are required, but what follows
    // the second may be empty, so "v1\nu\n" parses with an empty date while "v1\nu" does not. Text
    // after a third line feed is ignored, and a carriage return stays part of its piece.
    const Case cases[] = {
        {"v1\nhttps://x/a.7z\n2025-12-02", std::array<std::string_view, 3>{"v1", "https://x/a.7z", "2025-12-02"}},
        {"v1\nu\nd\nmore\nlines\n", std::array<std::string_view, 3>{"v1", "u", "d"}},
        {"v1\r\nu\r\nd\r\n", std::array<std::string_view, 3>{"v1\r", "u\r", "d\r"}},
        {"v1\nu\n", std::array<std::string_view, 3>{"v1", "u", ""}},
        {"v1\nu", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto m = parse_release_manifest(c.text);
        // This has to stop the test on a mismatch: past it, a parsed manifest means that c.pieces
        // holds a value and can be dereferenced below.
        ASSERT_EQ(m.has_value(), c.pieces.has_value()) << c.text;
        if (!m) continue;
        EXPECT_EQ(m->version, (*c.pieces)[0]);
        EXPECT_EQ(m->url, (*c.pieces)[1]);
        EXPECT_EQ(m->date, (*c.pieces)[2]);
    }
}

// Plain text order gives all of these results, since year, month and day stand in that order at
// fixed widths. A prefix sorts before the longer text, so an empty or shortened date counts as
// older, while a trailing carriage return makes the same day sort later. Equal dates are not
// older.
TEST(Upgrade, OlderReleaseDatesSortFirst) {
    EXPECT_TRUE(release_is_older("2025-11-30", "2025-12-01"));
    EXPECT_TRUE(release_is_older("", "2025-12-01"));
    EXPECT_TRUE(release_is_older("2025-12", "2025-12-01"));
    EXPECT_FALSE(release_is_older("2025-12-01", "2025-12-01"));
    EXPECT_FALSE(release_is_older("2025-12-01\r", "2025-12-01"));
    EXPECT_FALSE(release_is_older("2026-01-01", "2025-12-01"));
}

// The length is clamped: 500,000 is raised to 2,097,152, 3,000,000 lies between the bounds and is
// kept, and 50,000,000 is cut to 33,554,432. An absent length and a length of zero both give the
// lower bound.
TEST(Upgrade, DownloadCapacityIsTheLengthWithinTwoAndThirtyTwoMebibytes) {
    EXPECT_EQ(download_capacity(std::nullopt), 2'097'152u);
    EXPECT_EQ(download_capacity(0), 2'097'152u);
    EXPECT_EQ(download_capacity(500'000), 2'097'152u);
    EXPECT_EQ(download_capacity(3'000'000), 3'000'000u);
    EXPECT_EQ(download_capacity(50'000'000), 33'554'432u);
}

// Windows of one minute from t0: each must bring 64 KiB, however the chunks fall in it.
TEST(Upgrade, ADownloadBelowTheFloorOfAWindowFails) {
    using std::chrono::seconds;
    // Time is passed to the pace as an argument, so the test counts from the clock's epoch and
    // never waits.
    const DownloadPace::Clock::time_point t0{};
    struct Chunk {
        int at;  // seconds after the start
        std::uint64_t bytes;
    };
    struct Case {
        std::string name;
        std::vector<Chunk> chunks;
        std::string error;  // of the last chunk; the others pass
    };
    // A window closes with the first chunk at 60 s or later, and that chunk still counts in it.
    // The slow link brings 30,000 + 30,000 + 5,536 = 65,536 bytes by 61 s, exactly the floor, and
    // passes. After the burst the window closes at 60 s, so the chunks at 69, 119 and 128 s make 3
    // bytes in 68 s.
    const std::vector<Case> cases = {
        {"a slow link", {{20, 30'000}, {40, 30'000}, {61, 5'536}, {100, 65'536}, {125, 1}}, ""},
        {"a byte every 9 s", {{9, 1}, {18, 1}, {27, 1}, {36, 1}, {45, 1}, {54, 1}, {63, 1}},
         "the release archive arrives too slowly: 7 bytes in the last 63 s, expected at least 65536"},
        {"a burst, then a drip", {{1, 10'000'000}, {60, 1}, {69, 1}, {119, 1}, {128, 1}},
         "the release archive arrives too slowly: 3 bytes in the last 68 s, expected at least 65536"},
        {"nothing within a window is not judged before its end", {{59, 1}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadPace pace(DownloadFloor{}, t0);
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            auto added = pace.add(c.chunks[i].bytes, t0 + seconds(c.chunks[i].at));
            const bool last = i + 1 == c.chunks.size();
            // An error that comes a chunk too early fails here, so the cases also fix the moment
            // of the verdict.
            if (!last || c.error.empty()) {
                EXPECT_TRUE(added) << i << ": " << added.error().message();
            } else {
                ASSERT_FALSE(added);
                EXPECT_EQ(added.error().message(), c.error);
            }
        }
    }
}

// The environment replaces the built-in release key only in a build for the tests.
TEST(Upgrade, TheReleaseKeyComesFromTheEnvironmentOnlyInATestBuild) {
    ASSERT_EQ(::setenv(release_key_variable, "RWQ-from-the-environment", 1), 0);
    // Both kinds of build are covered: the expected value follows the build's own answer on
    // whether the environment counts.
    EXPECT_EQ(release_key_text(),
              release_key_from_environment() ? "RWQ-from-the-environment" : std::string(release_public_key()));
    // A variable that is set but empty counts as unset, so it cannot replace the key with nothing.
    ASSERT_EQ(::setenv(release_key_variable, "", 1), 0);
    EXPECT_EQ(release_key_text(), release_public_key());
    ASSERT_EQ(::unsetenv(release_key_variable), 0);
    EXPECT_EQ(release_key_text(), release_public_key());
}

// A 7z archive, made in memory, holding one file `name` of `size` bytes.
std::string seven_zip(const std::string& name, std::size_t size) {
    // libarchive writes into this fixed buffer and cannot grow it. The extra 1 MiB leaves room for
    // the format's own data even if nothing compresses.
    std::string out(size + (std::size_t{1} << 20), '\0');
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format_7zip(a);
    EXPECT_EQ(archive_write_open_memory(a, out.data(), out.size(), &used), ARCHIVE_OK);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0755);
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK);
    const std::string data(size, 'x');
    EXPECT_EQ(archive_write_data(a, data.data(), data.size()), static_cast<la_ssize_t>(size));
    archive_entry_free(entry);
    // Closing writes what is still pending, including the 7z header, so `used` is final only after
    // this call and the buffer may be cut to it only then.
    archive_write_close(a);
    archive_write_free(a);
    out.resize(used);
    return out;
}

// An archive of a few kilobytes can hold an executable of any size: the extraction stops at the
// limit instead of filling the memory.
TEST(Upgrade, ExtractionStopsAtTheExecutableSizeLimit) {
    const std::string archive = seven_zip("dist/vantorel-agent", 200'000);
    // Checks the premise: the archive is less than a tenth of its content, so its own size says
    // little about what it unpacks to.
    ASSERT_LT(archive.size(), 20'000u);
    auto whole = extract_agent_executable(archive, 200'000);
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->size(), 200'000u);
    // The limit is inclusive: 200,000 bytes pass under a limit of 200,000, and one byte less
    // refuses them.
    auto refused = extract_agent_executable(archive, 199'999);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "the executable dist/vantorel-agent in the release archive is larger than 199999 bytes");
}

TEST(Upgrade, ProgressLine) {
    EXPECT_EQ(eta_text(12.46), "12.5s");
    EXPECT_EQ(eta_text(0), "0.0s");
    EXPECT_EQ(human_bytes(512), "512 B");
    EXPECT_EQ(human_bytes(1536), "1.50 KiB");
    EXPECT_EQ(human_bytes(2'097'152), "2.00 MiB");
    // a quarter after 3 s: 9 s left; the bar fills the 60 columns that the rest leaves
    const std::string line =
        progress_line(524'288, 2'097'152, std::chrono::seconds(3), ProgressLook{.width = 120, .colour = false, .tick = 0});
    const std::string tail = "] 512.00 KiB/2.00 MiB (9.0s)";
    EXPECT_TRUE(line.starts_with("⠁ [00:00:03] [###")) << line;
    EXPECT_TRUE(line.ends_with(tail)) << line;
    // The first "] [" lies between the elapsed time and the bar; three characters on, the bar
    // begins.
    const std::size_t bar_start = line.find("] [") + 3;
    const std::string bar = line.substr(bar_start, line.size() - tail.size() - bar_start);
    EXPECT_EQ(line.size() - 2, 120u);  // the spinner is 3 bytes, 1 column
    // The 14 columns before the bar and the 28 of the tail leave 78 of 120. A quarter in whole
    // columns is 19, so '#' fills positions 0 to 18 and '>' stands at 19.
    EXPECT_EQ(bar.find('>'), bar.size() / 4);
    EXPECT_EQ(bar.find_first_not_of('#'), bar.size() / 4);
    // more than the total keeps the bar full
    const std::string over =
        progress_line(3'000'000, 2'097'152, std::chrono::seconds(1), ProgressLook{.width = 80, .colour = false});
    EXPECT_EQ(over.find('>'), std::string::npos) << over;
    // A minus sign from a negative time left would be caught here too.
    EXPECT_EQ(over.find('-'), std::string::npos) << over;
}

class ExecutableSwap : public ::testing::Test {
protected:
    void SetUp() override {
        exe_ = dir_ + "/vantorel-agent";
        write(exe_, "first");
    }

    static void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    static std::string read(const std::string& path) {
        // A file that cannot be opened reads as empty text, so a file's absence has to be tested
        // with exists().
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Must stay declared before dir_, whose initialiser reads it: members are initialised in
    // declaration order.
    support::testing::ScratchDirectory scratch_{"vantorel-swap"};
    std::string dir_ = scratch_.path().string();
    std::string exe_;
};

TEST_F(ExecutableSwap, EachUpgradeKeepsThePreviousFileAsOld) {
    write(exe_ + ".new", "second");
    ASSERT_TRUE(replace_running_exe(exe_ + ".new", exe_));
    EXPECT_EQ(read(exe_), "second");
    EXPECT_EQ(read(exe_ + ".old"), "first");
    EXPECT_FALSE(std::filesystem::exists(exe_ + ".new"));
    // This round starts with an ".old" file already present; the swap has to replace it, which
    // drops "first" for good.
    write(exe_ + ".new", "third");
    ASSERT_TRUE(replace_running_exe(exe_ + ".new", exe_));
    EXPECT_EQ(read(exe_), "third");
    EXPECT_EQ(read(exe_ + ".old"), "second");
}

TEST_F(ExecutableSwap, AFailedSwapLeavesTheExecutableInPlace) {
    auto missing = replace_running_exe(exe_ + ".new", exe_);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message().find("cannot move"), std::string::npos) << missing.error().message();
    EXPECT_EQ(read(exe_), "first");
    // Here neither the new file nor the target exists, and the unrelated executable beside them
    // must stay as it was.
    auto no_exe = replace_running_exe(exe_ + ".new", dir_ + "/absent");
    ASSERT_FALSE(no_exe);
    EXPECT_EQ(read(exe_), "first");
}

}  // namespace
}  // namespace vantorel_agent
