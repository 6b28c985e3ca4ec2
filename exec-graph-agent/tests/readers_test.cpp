// File sources: the base-path rule of a directory reader, archive entries by name, the
// recursive listing and the plugin package file.

#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec-graph-agent/types/readers.hpp"
#include "support/log.hpp"
#include "support/tests/scratch_directory.hpp"

namespace exec_graph_connector::types::readers {
namespace {

// Checks how files are found and read: through a directory reader bound to a base path, through a
// zip reader that looks entries up by name, and through a recursive walk of a directory. The
// directory and zip tests share a fixture that builds a small tree with one file outside the base,
// so that leaving the base can be told from a missing file. The last tests parse the text of a
// package definition and check which texts are refused and with what message.
std::string read_all(Reader& reader) { return std::string(std::istreambuf_iterator<char>(*reader), {}); }

// Files "a", "b" and "s/c" lie under "base", and "secret" lies beside it in "other". A reader on
// "base" can reach "secret" just by a path that leaves the base.
class ReaderDir : public ::testing::Test {
protected:
    // The directories must exist before put() runs, since an ofstream creates a file but not its
    // parent directories.
    ReaderDir() {
        fs::create_directories(root_ / "base" / "s");
        fs::create_directories(root_ / "other");
        put("base/a", "A");
        put("base/b", "B");
        put("base/s/c", "C");
        put("other/secret", "S");
    }
    void put(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel, std::ios::binary) << text; }

    // (removed with its contents whatever permissions a test left on them)
    const support::testing::ScratchDirectory scratch_{"vantorel-readers"};
    // Declared after scratch_ because it is initialized from it, and members are initialized in
    // the order of their declaration.
    const fs::path root_ = scratch_.path();
};

TEST_F(ReaderDir, BasePathRule) {
    DirReader reader = dir_reader_new(root_ / "base");
    struct Case {
        fs::path path;
        bool inside;
    };
    // What counts is where a path ends up, not how it is written: "s/../a" holds ".." but stays
    // inside, and an absolute path is accepted when it lies under the base. "s/../../other/secret"
    // climbs one level more than it went down and is refused.
    const std::vector<Case> cases = {
        {"a", true},
        {"s/c", true},
        {"s/../a", true},
        {root_ / "base" / "a", true},
        {"../other/secret", false},
        {"s/../../other/secret", false},
        {root_ / "other" / "secret", false},
        {"/etc/passwd", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto opened = reader.open(c.path);
        if (c.inside) {
            ASSERT_TRUE(opened.has_value()) << opened.error().text;
        } else {
            ASSERT_FALSE(opened.has_value());
            EXPECT_EQ(opened.error().kind, IoErrorKind::InvalidInput);
            EXPECT_EQ(opened.error().text, "outside of base path");
        }
    }
    auto a = reader.open("a");
    EXPECT_EQ(read_all(*a), "A");
}

TEST_F(ReaderDir, LinksAreResolvedBeforeTheBaseCheck) {
    // The text "escape/secret" has no ".." and looks as if it were inside the base, so a check of
    // the path's text alone would let it through.
    fs::create_symlink(root_ / "other", root_ / "base" / "escape");
    DirReader reader = dir_reader_new(root_ / "base");
    auto opened = reader.open("escape/secret");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().text, "outside of base path");
    EXPECT_FALSE(reader.is_dir("escape").has_value());
}

TEST_F(ReaderDir, OnlyRegularFilesAreOpened) {
    ASSERT_EQ(::mkfifo((root_ / "base" / "fifo").c_str(), 0600), 0);  // opening it would wait for a writer
    fs::create_symlink("/dev/zero", root_ / "base" / "zero");
    // With "/" as the base both paths are inside it, so the error has to come from the kind of
    // file and not from the base rule.
    DirReader reader = dir_reader_new("/");
    for (const fs::path& path : {root_ / "base" / "fifo", fs::path("/dev/zero")}) {
        auto opened = reader.open(path);
        ASSERT_FALSE(opened.has_value()) << path;
        EXPECT_EQ(opened.error().text, "not a regular file");
    }
}

TEST_F(ReaderDir, MissingDirectory) {
    // Making a reader for a directory that does not exist succeeds and keeps the path as given.
    // The error appears at the first open, as NotFound and not as InvalidInput.
    DirReader reader = dir_reader_new(root_ / "nowhere");
    EXPECT_EQ(reader.base(), root_ / "nowhere");
    auto opened = reader.open("a");
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, IoErrorKind::NotFound);
}

TEST_F(ReaderDir, RecursiveListingYieldsEveryFileOnce) {
    // The locked directory is made just for ordinary users: root reads a directory whatever its
    // permission bits say, so no warning could be expected there.
    if (::geteuid() != 0) fs::create_directories(root_ / "base" / "locked");
    if (::geteuid() != 0) fs::permissions(root_ / "base" / "locked", fs::perms::none);
    std::vector<std::string> warnings;
    // The writer holds a reference to the local list, so it is reset right after the walk, before
    // an assertion can leave the test.
    support::log::set_writer([&](support::log::Level, std::string_view line) { warnings.emplace_back(line); });
    DirReader reader = dir_reader_new(root_ / "base");
    auto walk = read_type_dir(reader, {"."});
    std::vector<std::string> files;
    while (auto path = walk.next()) files.push_back(path->filename().string());
    support::log::set_writer(nullptr);
    // Directory iteration has no fixed order, so the names are sorted before the comparison.
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"a", "b", "c"}));
    if (::geteuid() != 0) {
        // The unreadable directory costs one warning and does not end the walk: the files beside
        // it were still listed.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("failed to read directory: "), std::string::npos) << warnings[0];
    }
}

TEST_F(ReaderDir, ArchiveEntriesByName) {
    fs::path zip = root_ / "pkg.zip";
    {
        archive* a = archive_write_new();
        archive_write_set_format_zip(a);
        ASSERT_EQ(archive_write_open_filename(a, zip.c_str()), ARCHIVE_OK);
        for (auto [name, text] : std::vector<std::pair<std::string, std::string>>{{"package.xml", "<p/>"}, {"msg/A.msg", "int32 x"}}) {
            archive_entry* e = archive_entry_new();
            archive_entry_set_pathname(e, name.c_str());
            // The size goes into the entry's header, so it is set before the header is written.
            // libarchive takes no more data for an entry than this size.
            archive_entry_set_size(e, static_cast<la_int64_t>(text.size()));
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_perm(e, 0644);
            archive_write_header(a, e);
            archive_write_data(a, text.data(), text.size());
            archive_entry_free(e);
        }
        archive_write_close(a);
        archive_write_free(a);
    }
    auto reader = zip_reader_new(zip);
    ASSERT_TRUE(reader.has_value()) << reader.error().text;
    // An entry is found with or without a leading slash, though it is stored without one.
    for (const char* name : {"package.xml", "/package.xml"}) {
        auto entry = reader->open(name);
        ASSERT_TRUE(entry.has_value()) << name;
        EXPECT_EQ(read_all(*entry), "<p/>");
    }
    auto nested = reader->open("msg/A.msg");
    ASSERT_TRUE(nested.has_value());
    EXPECT_EQ(read_all(*nested), "int32 x");
    // A backslash is not taken as a separator, so this name does not match the stored "msg/A.msg".
    EXPECT_FALSE(reader->open("msg\\A.msg").has_value());
    EXPECT_FALSE(reader->open("missing").has_value());
    EXPECT_EQ(root_anchored_path("msg/A.msg"), fs::path("/msg/A.msg"));

    EXPECT_FALSE(zip_reader_new(root_ / "none.zip").has_value());
    // The file exists but holds the single byte "A". It is refused when the reader is made, not
    // later when an entry is opened.
    EXPECT_FALSE(zip_reader_new(root_ / "base" / "a").has_value());
}

TEST(VantorelPkgDef, TypeWords) {
    EXPECT_EQ(parse_vantorel_pkg_def("type = \"ros2\"\n")->type, VantorelPkgType::Ros2);
    EXPECT_EQ(parse_vantorel_pkg_def("type = \"mavlink\"\n")->type, VantorelPkgType::Mavlink);
    // The type words are case-sensitive, and the message repeats the word as it was written.
    auto upper = parse_vantorel_pkg_def("type = \"ROS2\"\n");
    ASSERT_FALSE(upper.has_value());
    EXPECT_EQ(upper.error().message(), "unknown variant `ROS2`, expected `ros2` or `mavlink`");
    // This is well-formed TOML, so the refusal is about the missing field. The text "type = "
    // further down fails earlier, as TOML.
    auto none = parse_vantorel_pkg_def("name = \"x\"\n");
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(), "missing field `type`");
    EXPECT_FALSE(parse_vantorel_pkg_def("type = ").has_value());
}

// Texts that break the TOML parser's own assertions, or hold a character outside strings and
// comments that it misjudges, are refused like any other malformed text, in every build.
TEST(VantorelPkgDef, TextsThatBreakTheParsersAssertionsAreRefused) {
    // The texts put the trouble in different places: unclosed brackets, a stray character alone,
    // in a key, in a table name, in an inline table and in a string that never ends.
    for (const std::string_view text : {"[`x]", "[[\n", "x = [}", "\u031A", "type\u031A = \"ros2\"",
                                        "[a\u031A]", "type = \"\"\"\u031A", "x = { y\u031A = 1 }"}) {
        auto def = parse_vantorel_pkg_def(text);
        EXPECT_FALSE(def.has_value()) << text;
    }
    // Apart from the stray character this is a valid definition, so the message can be tied to
    // that character alone.
    auto stray = parse_vantorel_pkg_def("type\u031A = \"ros2\"");
    ASSERT_FALSE(stray.has_value());
    EXPECT_EQ(stray.error().message(), "invalid character: only strings and comments may hold it");
    // Such characters stay welcome in strings and comments.
    auto def = parse_vantorel_pkg_def("# caf\u00e9 \u031A\ntype = \"ros2\"\nname = \"caf\u00e9\u031A\"\n");
    ASSERT_TRUE(def.has_value()) << def.error().message();
    EXPECT_EQ(def->type, VantorelPkgType::Ros2);
}

}  // namespace
}  // namespace exec_graph_connector::types::readers
