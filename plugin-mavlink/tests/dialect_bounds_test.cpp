// Crafted dialect definitions: entry values that nest powers deeply or raise to huge exponents,
// an enum defined twice with many entries, and directories and archives past the size limits.
// Each gives a clear error or a bounded result.

#include "plugin-mavlink/ext_types/load.hpp"
#include "plugin-mavlink/tests/mavlink_test_support.hpp"

namespace plugin_mavlink::testing {
namespace {

using ext_types::mavlink::DialectTables;
using ext_types::mavlink::MavlinkTypeSet;
using support::log::Level;

// "2**2**…**2" with `levels` powers.
std::string nested_powers(std::string_view operand, std::size_t levels) {
    std::string out(operand);
    out.reserve((operand.size() + 2) * (levels + 1));
    for (std::size_t i = 0; i < levels; ++i) {
        out += "**";
        out += operand;
    }
    return out;
}

// The value of one entry written with `value`, or the reader's error.
support::Result<std::uint32_t> entry_value(const std::string& value) {
    DialectTables tables;
    const std::string xml = dialect_xml(R"(<enum name="E"><entry name="E_X" value=")" + value + R"("/></enum>)", "");
    auto read = ext_types::mavlink::read_definition_file("test", xml, tables);
    if (!read) return std::unexpected(std::move(read.error()));
    return tables.enums.at(0).entries.at(0).value;
}

TEST(DialectBounds, EntryValuesAreReadWithoutRecursionAndWithBoundedWork) {
    struct Case {
        std::string value;
        std::optional<std::uint32_t> expected;  // none: refused
    };
    const Case cases[] = {
        // 100,000 levels: once a stack overflow
        {nested_powers("2", 100'000), std::nullopt},
        {nested_powers("1", 100'000), 1},
        {nested_powers("0x1", 100'000), 1},
        // a huge exponent of 0 or 1: once a loop of that many rounds
        {"1**18446744073709551615", 1},
        {"0**18446744073709551615", 0},
        {"18446744073709551615**0", 1},
        {"0**0", 1},
        // powers group from the right
        {"2**3**2", 512},
        {" 2 ** 0b11 ", 8},
        {"2**31", 2147483648u},
        {"2**32", std::nullopt},                    // past 32 bits
        {"2**64", std::nullopt},                    // past 64 bits
        {"4294967295**18446744073709551615", std::nullopt},
        {"2**", std::nullopt},
        {"**2", std::nullopt},
        {"2***3", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string shown = c.value.substr(0, 40);
        const auto value = entry_value(c.value);
        if (c.expected) {
            ASSERT_TRUE(value) << shown << ": " << value.error().message();
            EXPECT_EQ(*value, *c.expected) << shown;
        } else {
            ASSERT_FALSE(value) << shown << " gave " << *value;
            EXPECT_TRUE(value.error().message().starts_with("invalid value `" + c.value.substr(0, 10)))
                << value.error().message().substr(0, 200);
            EXPECT_LT(value.error().message().size(), 400u) << "the value is cut in the message";
        }
    }
}

// An enum of `count` entries E_<first> ... with values 2 * index + `offset`.
std::string big_enum(std::size_t first, std::size_t count, std::uint32_t offset) {
    std::string entries;
    entries.reserve(count * 48);
    for (std::size_t i = first; i < first + count; ++i)
        entries += fmt::format(R"(<entry name="E_{}" value="{}"/>)", i, 2 * i + offset);
    return dialect_xml(R"(<enum name="E">)" + entries + "</enum>", "");
}

TEST(DialectBounds, AnEnumDefinedTwiceWithManyEntriesMergesEachEntryOnce) {
    // The second definition overlaps the first by half: those entries take its values, the
    // others come after the first's, in its order. (A merge that searched the entries for each
    // new one took minutes here.)
    constexpr std::size_t n = 100'000;
    std::vector<ext_types::mavlink::DefinitionFile> files;
    files.push_back({"/a.xml", big_enum(0, n, 0)});
    files.push_back({"/b.xml", big_enum(n / 2, n, 1)});
    const MavlinkTypeSet set = ext_types::mavlink::read_definition_files(std::move(files));
    ASSERT_EQ(set.enums.size(), 1u);
    const auto& entries = set.enums[0].entries;
    ASSERT_EQ(entries.size(), n + n / 2);
    for (std::size_t i = 0; i < entries.size(); i += 997) {
        EXPECT_EQ(entries[i].name, std::to_string(i)) << i;
        EXPECT_EQ(entries[i].value, 2 * i + (i < n / 2 ? 0 : 1)) << i;
    }
    EXPECT_EQ(entries.back().name, std::to_string(n + n / 2 - 1));

    // within one definition a repeated name stays twice; a later definition replaces the first
    DialectTables tables;
    ASSERT_TRUE(ext_types::mavlink::read_definition_file(
        "a", dialect_xml(R"(<enum name="F"><entry name="F_A" value="1"/><entry name="F_A" value="2"/></enum>)", ""),
        tables));
    ASSERT_TRUE(ext_types::mavlink::read_definition_file(
        "b", dialect_xml(R"(<enum name="F"><entry name="F_A" value="3"/><entry name="F_B" value="4"/></enum>)", ""),
        tables));
    std::vector<std::pair<std::string, std::uint32_t>> merged;
    for (const auto& e : tables.enums.at(0).entries) merged.emplace_back(e.short_name, e.value);
    EXPECT_EQ(merged, (std::vector<std::pair<std::string, std::uint32_t>>{{"A", 3}, {"A", 2}, {"B", 4}}));
}

constexpr std::uint64_t limit = ext_types::definition_limits.total_bytes;

// A definition file of `bytes` bytes: one message (its id the sum of its name's letters),
// padded with blanks.
std::string padded_dialect(std::string_view message, std::size_t bytes) {
    unsigned id = 0;
    for (char c : message) id += static_cast<unsigned char>(c);
    std::string xml = dialect_xml(
        "", fmt::format(R"(<message id="{}" name="{}"><field type="uint8_t" name="x"/></message>)", id, message));
    xml.resize(bytes, ' ');
    return xml;
}

TEST(DialectBounds, ADirectoryPastTheTotalLimitFailsTheLoadAndAFilePastItsOwnIsSkipped) {
    TempDir dir;
    write_file(dir / "a.xml", padded_dialect("A", limit / 2 + 1));
    write_file(dir / "b.xml", padded_dialect("B", limit / 2 + 1));
    auto over = ext_types::mavlink::load_mavlink_definitions(dir.path().string());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), fmt::format("directory content is larger than {} bytes", limit));
    auto task = exec_graph_connector::testing::run_sync(ext_types::load_types_task(dir.path().string(), 1, 1));
    ASSERT_FALSE(task);
    EXPECT_EQ(task.error().message(), fmt::format("failed to load types: {}, error: directory content is larger than "
                                                  "{} bytes",
                                                  dir.path().string(), limit));

    // up to the limit the files are read
    fs::resize_file(dir / "b.xml", limit - fs::file_size(dir / "a.xml"));
    auto full = ext_types::mavlink::load_mavlink_definitions(dir.path().string());
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->messages.size(), 2u);

    // a single file past the per-file limit is refused on its own
    TempDir alone;
    write_file(alone / "big.xml", padded_dialect("BIG", ext_types::definition_limits.entry_bytes + 1));
    write_file(alone / "sub" / "small.xml", padded_dialect("SMALL", 1000));
    LogCapture logs;
    auto skipped = ext_types::mavlink::load_mavlink_definitions(alone.path().string());
    ASSERT_TRUE(skipped) << skipped.error().message();
    ASSERT_EQ(skipped->messages.size(), 1u);
    EXPECT_EQ(skipped->messages[0].name, "SMALL");
    const auto errors = logs.at(Level::error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("failed to parse ")) << errors[0];
    EXPECT_TRUE(errors[0].ends_with(fmt::format("big.xml: file is larger than {} bytes", limit))) << errors[0];
}

TEST(DialectBounds, AnArchivePastTheTotalLimitFailsTheLoad) {
    TempDir src, store, work;
    WorkingDirectory cwd(work.path());
    write_file(src / "a.xml", padded_dialect("A", limit / 2 + 1));
    write_file(src / "b.xml", padded_dialect("B", limit / 2 + 1));
    const fs::path archive = store / "defs.zip";
    make_zip(src.path(), archive);
    auto over = ext_types::mavlink::load_mavlink_definitions(archive.string());
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), fmt::format("archive content is larger than {} bytes", limit));
    EXPECT_FALSE(fs::exists(work / ".defs.zip.cache"));
}

}  // namespace
}  // namespace plugin_mavlink::testing
