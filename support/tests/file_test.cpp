/*
 * Exercises the file helpers on a real scratch directory: reads as bytes or as text, atomic
 * writes, and the variants for a user's files whose errors name the path. The fixture creates
 * files and lists what is in the directory, so a test can compare both the exact error text and
 * what a write left on disk. Tables of cases hold the failures, and one plain test checks how
 * temporary names are recognised.
 */
#include "support/file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "support/tests/scratch_directory.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
protected:
    std::string at(const std::string& name) const { return dir + "/" + name; }
    void put(const std::string& name, const std::string& bytes) const {
        std::ofstream(at(name), std::ios::binary) << bytes;
    }
    // Sorted because a directory iterator gives its entries in no fixed order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    support::testing::ScratchDirectory scratch{"support-file"};
    // Must stay below `scratch`: members are initialised in the order they are declared, and this
    // one reads the other's path.
    std::string dir = scratch.path().string();
};

TEST_F(Files, ReadsGiveTheWholeFileOrTheSystemsErrorText) {
    // The length is given because a string made from the pointer alone would end at the zero byte
    // and hold just "a". These are four bytes: a, zero, 0xff and newline.
    const std::string binary("a\0\xff\n", 4);
    put("empty", "");
    put("binary", binary);
    put("text", "h\xc3\xa9llo\n");
    fs::create_directory(at("folder"));

    EXPECT_EQ(read_file_bytes(at("empty")), std::string());
    EXPECT_EQ(read_file_bytes(at("binary")), binary);
    EXPECT_EQ(read_file_text(at("text")), "h\xc3\xa9llo\n");

    struct Case {
        std::string path;
        bool text;
        std::string message;
    };
    // "text/below" treats a regular file as a folder, which the system reports as error 21's
    // neighbour 20, not as a missing file. The binary file fails only as text, since 0xff cannot
    // occur in UTF-8; the same bytes were read whole above.
    const std::vector<Case> cases{
        {at("missing"), false, "No such file or directory (os error 2)"},
        {at("missing"), true, "No such file or directory (os error 2)"},
        {at("folder"), true, "Is a directory (os error 21)"},
        {at("binary"), true, "stream did not contain valid UTF-8"},
        {at("text/below"), true, "Not a directory (os error 20)"},
    };
    // The plain form drops the "(os error 21)" that the table expects for the same folder.
    auto plain = read_file_text(at("folder"), OsErrorForm::plain);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().message(), "Is a directory");
    for (const Case& c : cases) {
        auto read = c.text ? read_file_text(c.path) : read_file_bytes(c.path);
        ASSERT_FALSE(read) << c.path;
        EXPECT_EQ(read.error().message(), c.message) << c.path;
    }
}

// A user's file: every error names it once, as the user wrote it (or as `shown`), with "not
// found" for a missing file or folder and no error number.
TEST_F(Files, UserFileErrorsNameTheFileOnce) {
    put("binary", std::string("a\0\xff", 3));
    put("ok", "fine");
    fs::create_directory(at("folder"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_user_file_text(at("ok")), "fine");
    struct Case {
        std::string path;
        std::string message;
    };
    const std::vector<Case> cases{
        {at("missing"), at("missing") + ": not found"},
        {at("absent/missing"), at("absent/missing") + ": not found"},
        {at("folder"), at("folder") + ": Is a directory"},
        {at("binary"), at("binary") + ": stream did not contain valid UTF-8"},
        {at("fifo"), at("fifo") + ": not a regular file"},
        {at("ok/below"), at("ok/below") + ": Not a directory"},
        {at("line\x1b[31m"), at("line\\u{1b}[31m") + ": not found"},
    };
    for (const Case& c : cases) {
        auto read = read_user_file_text(c.path);
        ASSERT_FALSE(read) << c.path;
        EXPECT_EQ(read.error().message(), c.message);
    }
    // The second argument takes the place of the real path in the message, while the real path is
    // still the one opened.
    auto shown = read_user_file_text(at("missing"), "graphs/main.json");
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().message(), "graphs/main.json: not found");

    EXPECT_TRUE(write_user_file_atomic(at("written"), "x"));
    EXPECT_EQ(read_file_bytes(at("written")), "x");
    // A write creates its target, so what is missing here is the parent folder, and the message
    // says so instead of the "not found" that a read of such a path gives.
    auto nowhere = write_user_file_atomic(at("absent/out"), "x");
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().message(), at("absent/out") + ": folder not found");
    auto onto_folder = write_user_file_atomic(at("folder"), "x");
    ASSERT_FALSE(onto_folder);
    EXPECT_EQ(onto_folder.error().message(), at("folder") + ": Is a directory");
}

TEST_F(Files, ReadsRefuseWhatIsNotARegularFileOrIsTooLarge) {
    put("ten", "0123456789");
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    // The limit is inclusive: ten bytes pass with a limit of 10, and the same file is refused
    // below with a limit of 9.
    EXPECT_EQ(read_file_bytes(at("ten"), OsErrorForm::numbered, 10), "0123456789");
    struct Case {
        std::string path;
        std::uint64_t limit;
        std::string message;
    };
    const std::vector<Case> cases{
        {at("ten"), 9, "file is larger than 9 bytes"},
        {at("fifo"), kMaxDocumentBytes, "not a regular file"},  // would wait for a writer
        {"/dev/zero", kMaxDocumentBytes, "not a regular file"},  // would never end
    };
    for (const Case& c : cases) {
        auto read = read_file_text(c.path, OsErrorForm::numbered, c.limit);
        ASSERT_FALSE(read) << c.path;
        EXPECT_EQ(read.error().message(), c.message) << c.path;
    }
}

TEST_F(Files, AtomicWriteCreatesAndReplacesKeepingThePermissionBits) {
    ASSERT_TRUE(write_file_atomic(at("out"), "first"));
    EXPECT_EQ(read_file_bytes(at("out")), "first");

    // Changes the mode between the two writes, so the final check shows that the replacement takes
    // over the mode of the file it replaces.
    ASSERT_EQ(::chmod(at("out").c_str(), 0640), 0);
    ASSERT_TRUE(write_file_atomic(at("out"), std::string(100000, 'x')));
    EXPECT_EQ(read_file_bytes(at("out")), std::string(100000, 'x'));
    struct stat st {};
    ASSERT_EQ(::stat(at("out").c_str(), &st), 0);
    // The mask removes the file type from st_mode and keeps the permission, setuid, setgid and
    // sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(names(), std::vector<std::string>{"out"});  // no temporary file left
}

// The temporary file of a write that never ended is told by its name, and only by its own form.
TEST(FileTemporaries, AWritesTemporaryIsToldByItsName) {
    // The form is a name that is not empty, then ".tmp-" and exactly eight lowercase hexadecimal
    // digits at the very end. The refused rows break one part each: no suffix, capitals, seven
    // digits, nine digits, nothing before the suffix, and text after it.
    const std::vector<std::pair<std::string, bool>> cases{
        {"graph-1.json.tmp-0123abcd", true}, {".hmac-secret.tmp-ffffffff", true},
        {"graph-1.json", false},             {"graph-1.json.tmp-0123ABCD", false},
        {"graph-1.json.tmp-0123abc", false}, {"graph-1.json.tmp-0123abcde", false},
        {".tmp-0123abcd", false},            {"a.tmp-0123abcd.json", false},
    };
    for (const auto& [name, temporary] : cases) EXPECT_EQ(is_write_temporary(name), temporary) << name;
}

TEST_F(Files, AFailedWriteLeavesNothingBehindAndTheOldFileIntact) {
    // The target is a directory: the rename fails after the data was written.
    fs::create_directory(at("taken"));
    // A file inside the folder shows afterwards that the failed write did not clear or replace the
    // folder.
    put("taken/inner", "kept");
    auto onto_directory = write_file_atomic(at("taken"), "new");
    ASSERT_FALSE(onto_directory);
    EXPECT_EQ(onto_directory.error().message(), "Is a directory (os error 21)");
    EXPECT_EQ(read_file_bytes(at("taken/inner")), "kept");

    // No such directory: nothing can be created.
    auto nowhere = write_file_atomic(at("absent/out"), "x");
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().message(), "No such file or directory (os error 2)");
    // Both failures are covered by this listing: a leftover temporary file would appear beside
    // "taken".
    EXPECT_EQ(names(), std::vector<std::string>{"taken"});
}

TEST_F(Files, AWriteIntoAReadOnlyDirectoryFailsAndKeepsTheOldFile) {
    // Permission bits do not stop root, so the write would succeed and the expected error would
    // not come.
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
    put("old", "old");
    // Without write permission no entry can be added to the folder, though "old" itself can still
    // be read and is writable. The denial therefore comes from creating the temporary file beside
    // it.
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    auto denied = write_file_atomic(at("old"), "new");
    // Restored before the assertions, because a failed ASSERT returns at once and would leave the
    // folder read-only for the clean-up.
    fs::permissions(dir, fs::perms::owner_all);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().message(), "Permission denied (os error 13)");
    EXPECT_EQ(read_file_bytes(at("old")), "old");
}

}  // namespace
}  // namespace support
