// Reading many zip entries in one pass.

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-agent/types/readers.hpp"
#include "support/tests/scratch_directory.hpp"

namespace exec_graph_connector::types::readers {
namespace {

// Writes a small zip with libarchive, reads it back in one pass through a name filter, and checks
// that each entry returned holds what opening it by name gives. The same reader is then used again
// with size limits, which shows that a pass leaves it usable for further passes. An entry over its
// own limit carries its own error in the result, while going over the total fails the whole call.
TEST(ZipReaderEntries, OnePassGivesWhatOpenGives) {
    const support::testing::ScratchDirectory dir("zip-entries");
    const fs::path zip = dir / "a.zip";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"p/package.xml", "<package/>"}, {"p/msg/A.msg", "int32 a\n"}, {"p/readme", "x"}, {"p/msg/B.msg", ""}};
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    ASSERT_EQ(archive_write_open_filename(a, zip.c_str()), ARCHIVE_OK);
    for (const auto& [name, text] : files) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(text.size()));
        archive_write_header(a, e);
        archive_write_data(a, text.data(), text.size());
        archive_entry_free(e);
    }
    // Closing writes the zip's central directory, so it must come before the reader opens the
    // file.
    archive_write_close(a);
    archive_write_free(a);

    auto reader = zip_reader_new(zip);
    ASSERT_TRUE(reader);
    auto read = reader->read_entries([](std::string_view name) { return !name.ends_with("readme"); });
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 3u);
    // The results keep the archive's order with "p/readme" left out, and the empty "p/msg/B.msg"
    // still counts as an entry with content.
    const char* names[] = {"p/package.xml", "p/msg/A.msg", "p/msg/B.msg"};
    for (std::size_t i = 0; i < read->size(); ++i) {
        const ZipEntryContent& e = (*read)[i];
        EXPECT_EQ(e.name, names[i]);
        ASSERT_TRUE(e.content);
        auto opened = reader->open(e.name);
        ASSERT_TRUE(opened);
        const std::string one((std::istreambuf_iterator<char>(**opened)), std::istreambuf_iterator<char>());
        EXPECT_EQ(*e.content, one);
    }
    EXPECT_EQ(*(*read)[1].content, "int32 a\n");

    // bounded reads: an entry past its limit gets an error, entries past the total fail the read
    auto all = [](std::string_view) { return true; };
    auto per_entry = reader->read_entries(all, ArchiveReadLimits{8, 100});
    ASSERT_TRUE(per_entry);
    ASSERT_EQ(per_entry->size(), 4u);
    EXPECT_EQ((*per_entry)[0].content.error().message(), "entry is larger than 8 bytes");  // 10 bytes
    EXPECT_EQ(*(*per_entry)[1].content, "int32 a\n");                                     // 8 bytes
    // The four texts hold 10 + 8 + 1 + 0 = 19 bytes, so a total of 17 fails and a total of exactly
    // 19 passes.
    auto total = reader->read_entries(all, ArchiveReadLimits{100, 17});
    ASSERT_FALSE(total);
    EXPECT_EQ(total.error().message(), "archive content is larger than 17 bytes");
    EXPECT_TRUE(reader->read_entries(all, ArchiveReadLimits{100, 19}));
}

}  // namespace
}  // namespace exec_graph_connector::types::readers
