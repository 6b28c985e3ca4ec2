// Dialect loading: the definition reader (names, values, wire order, CRC extra byte, bad and
// broken files), directories and archives, the archive cache and its failures, size limits of
// archives, and the plugin's load.

#include <fcntl.h>
#include <sys/stat.h>

#include <map>

#include "exec-graph-agent/types/type_cache.hpp"
#include "plugin-mavlink/ext_types/load.hpp"
#include "plugin-mavlink/tests/mavlink_test_support.hpp"
#include "support/tests/require.hpp"

namespace plugin_mavlink::testing {
namespace {

using ext_types::mavlink::DialectTables;
using ext_types::mavlink::MavlinkMessageDef;
using ext_types::mavlink::MavlinkTypeSet;
using support::log::Level;

// Searches from the front and returns the first match, or null when no message has the name. The
// pointer points into set.messages, so it is good only while the set lives and its vector is left
// unchanged; the tests keep the set in a local variable for that reason.
const MavlinkMessageDef* message_named(const MavlinkTypeSet& set, std::string_view name) {
    for (const auto& m : set.messages)
        if (m.name == name) return &m;
    return nullptr;
}

// Builds count fields with the distinct names f0, f1 and so on up to count - 1, so a test of the
// field count does not also run into repeated names.
std::string fields_xml(int count, std::string_view type = "uint8_t") {
    std::string out;
    for (int i = 0; i < count; ++i) out += fmt::format("<field type=\"{}\" name=\"f{}\"/>", type, i);
    return out;
}

TEST(DefinitionReader, HeartbeatOfTheDialectFiles) {
    // Takes the two steps by hand: read_definition_file fills the tables from one text, and
    // convert_tables turns them into the finished set. An empty text counts as missing definitions
    // and ends the test with that hint.
    const std::string minimal = read_file(definitions_dir() / "minimal.xml");
    ASSERT_FALSE(minimal.empty()) << definitions_missing << definitions_dir();
    DialectTables tables;
    ASSERT_TRUE(ext_types::mavlink::read_definition_file("minimal", minimal, tables));
    const MavlinkTypeSet set = ext_types::mavlink::convert_tables(tables);
    const MavlinkMessageDef* heartbeat = message_named(set, "HEARTBEAT");
    ASSERT_NE(heartbeat, nullptr);
    EXPECT_EQ(heartbeat->id, 0u);
    // Holds indexes into fields, not field values. Wider types go first and equal widths keep
    // their declared order: custom_mode, declared at index 3, is the one four-byte field and moves
    // to the front, while the single-byte fields 0, 1, 2, 4 and 5 follow unchanged.
    EXPECT_EQ(heartbeat->wire_order, (std::vector<std::uint8_t>{3, 0, 1, 2, 4, 5}));
    // The extra byte is a checksum over the message name and its fields' types and names in wire
    // order, so a slip in any of these, the order included, shows up here as another number.
    EXPECT_EQ(heartbeat->crc_extra, 50);
    // The version field has a scalar type of its own and is not folded into the plain uint8_t,
    // although both take one byte.
    EXPECT_EQ(heartbeat->fields[5].scalar_type, trait::MavlinkScalarType::UInt8MavlinkVersion);
    EXPECT_EQ(heartbeat->fields[0].enum_name, "MAV_TYPE");
    // Without this flag a set that lacks MAV_STATE would skip both checks in the loop and still
    // pass.
    bool found = false;
    for (const auto& e : set.enums) {
        if (e.name != "MAV_STATE") continue;
        found = true;
        EXPECT_EQ(e.entries[4].name, "ACTIVE");
        EXPECT_EQ(e.entries[4].value, 4u);
    }
    EXPECT_TRUE(found);
}

// The dialect files the build writes carry every fact of the published definitions that a
// load keeps, descriptions aside: the same enums with the same entries and values, and the same
// messages with the same fields, wire order and CRC extra byte.
TEST(DefinitionReader, TheDialectFilesSayWhatThePublishedDefinitionsSay) {
    const auto published = published_definitions_dir();
    VANTOREL_REQUIRE(published.has_value(), "the published dialect definitions are not beside the repository: "
                                            "the comparison did not run");
    // Both sides go through the same loader, so a difference found below comes from the definition
    // files and not from two ways of reading them.
    auto ours = ext_types::mavlink::load_mavlink_definitions(definitions_dir().string());
    auto theirs = ext_types::mavlink::load_mavlink_definitions(published->string());
    ASSERT_TRUE(ours) << ours.error().message();
    ASSERT_TRUE(theirs) << theirs.error().message();
    // Takes the set by value because it empties the set into two maps. Keying enums by name and
    // messages by id makes the comparison independent of the order in which files were read. The
    // key is copied before the element is moved, since a pair builds its first member first.
    auto without_descriptions = [](MavlinkTypeSet set) {
        std::map<std::string, ext_types::mavlink::MavlinkEnumDef> enums;
        std::map<std::uint32_t, MavlinkMessageDef> messages;
        for (auto& e : set.enums) {
            e.description.clear();
            for (auto& entry : e.entries) entry.description.clear();
            enums.emplace(e.name, std::move(e));
        }
        for (auto& m : set.messages) {
            m.description.clear();
            for (auto& f : m.fields) f.description.clear();
            messages.emplace(m.id, std::move(m));
        }
        return std::make_pair(std::move(enums), std::move(messages));
    };
    // The results are moved from here, so ours and theirs must not be read after these two lines.
    const auto [our_enums, our_messages] = without_descriptions(std::move(*ours));
    const auto [their_enums, their_messages] = without_descriptions(std::move(*theirs));
    EXPECT_EQ(our_messages.size(), their_messages.size());
    // Two empty sets would also be equal; the lower bound makes sure that something was really
    // compared.
    EXPECT_GT(our_messages.size(), 200u);
    // Walking one side is enough: the sizes are equal and each of their ids is found in ours, so
    // ours can hold no extra message. The enums below are compared the same way.
    for (const auto& [id, message] : their_messages) {
        auto it = our_messages.find(id);
        ASSERT_NE(it, our_messages.end()) << message.name;
        EXPECT_EQ(it->second, message) << message.name;
    }
    EXPECT_EQ(our_enums.size(), their_enums.size());
    for (const auto& [name, e] : their_enums) {
        auto it = our_enums.find(name);
        ASSERT_NE(it, our_enums.end()) << name;
        EXPECT_EQ(it->second, e) << name;
    }
}

TEST(DefinitionReader, EntriesKeepNamesWithoutTheirEnumsPrefixAndReadEveryValueForm) {
    // The four entries cover the value forms: 0x10 is 16, 2**5 is 32, a missing value is 32 + 1 =
    // 33, and 0b101 is 5, which also shows that values may go down again. MAV_STATE_ACTIVE loses
    // the enum's name and the underscore, while OTHER_NAME lacks that prefix and stays whole.
    // Blanks around a description are cut.
    const MavlinkTypeSet set = set_of(dialect_xml(R"(<enum name="MAV_STATE" bitmask="true"><description> State. </description>
      <entry name="MAV_STATE_ACTIVE" value="0x10"><description>Active.</description></entry>
      <entry name="OTHER_NAME" value="2**5"/><entry name="MAV_STATE_NEXT"/><entry name="MAV_STATE_BIN" value="0b101"/>
    </enum>)", ""));
    ASSERT_EQ(set.enums.size(), 1u);
    const auto& e = set.enums[0];
    EXPECT_TRUE(e.bitmask);
    EXPECT_EQ(e.description, "State.");
    ASSERT_EQ(e.entries.size(), 4u);
    EXPECT_EQ(e.entries[0].name, "ACTIVE");
    EXPECT_EQ(e.entries[0].value, 16u);
    EXPECT_EQ(e.entries[0].description, "Active.");
    EXPECT_EQ(e.entries[1].name, "OTHER_NAME");
    EXPECT_EQ(e.entries[1].value, 32u);
    EXPECT_EQ(e.entries[2].value, 33u);  // no value: the one after the previous
    EXPECT_EQ(e.entries[3].value, 5u);
}

TEST(DefinitionReader, ArraySizesAndFieldCountsDecideWhatIsKept) {
    LogCapture logs;
    // Probes both sides of each limit: array sizes 255 and 256 with 0 at the lower end, and 256
    // and 257 fields. The wire order stores indexes as uint8_t, so 256 fields, numbered 0 to 255,
    // are the most it can address.
    const MavlinkTypeSet set = set_of(dialect_xml("", fmt::format(R"(
      <message id="1" name="MAX_ARRAY"><field type="uint8_t[255]" name="a"/></message>
      <message id="2" name="ZERO_ARRAY"><field type="uint8_t[0]" name="z"/></message>
      <message id="3" name="BIG_ARRAY"><field type="uint8_t[256]" name="b"/></message>
      <message id="4" name="MANY">{}</message>
      <message id="5" name="TOO_MANY">{}</message>
      <message id="6" name="TWICE"><field type="uint8_t" name="x"/><field type="uint16_t" name="x"/></message>)",
                                                                  fields_xml(256), fields_xml(257))));
    EXPECT_NE(message_named(set, "MAX_ARRAY"), nullptr);
    EXPECT_EQ(message_named(set, "ZERO_ARRAY"), nullptr);
    EXPECT_EQ(message_named(set, "BIG_ARRAY"), nullptr);
    ASSERT_NE(message_named(set, "MANY"), nullptr);
    EXPECT_EQ(message_named(set, "MANY")->fields.size(), 256u);
    EXPECT_EQ(message_named(set, "TOO_MANY"), nullptr);
    // A bad size or count costs just the message it is in: MANY and TWICE come after rejected
    // messages in the same text and are still kept. The list is compared whole, so the repeated
    // name in TWICE must log no error.
    EXPECT_EQ(logs.at(Level::error), (std::vector<std::string>{"invalid array size 0 for z", "invalid array size 256 for b",
                                                               "too many fields in TOO_MANY"}));
    const MavlinkMessageDef* twice = message_named(set, "TWICE");
    ASSERT_NE(twice, nullptr);
    EXPECT_EQ(twice->wire_order, (std::vector<std::uint8_t>{1, 1}));  // the later name twice
}

TEST(DefinitionReader, LaterDefinitionsReplaceMessagesAndExtendEnums) {
    LogCapture logs;
    // The order of this vector matters, because on a clash the later file wins. Messages clash by
    // id and are replaced whole, name and fields included; enums clash by name and are merged
    // entry by entry.
    std::vector<ext_types::mavlink::DefinitionFile> files;
    files.push_back({"/a.xml", dialect_xml(R"(<enum name="E"><entry name="E_A" value="1"/><entry name="E_B" value="2"/></enum>)",
                                           R"(<message id="9" name="FIRST"><field type="uint8_t" name="x"/></message>)")});
    files.push_back({"/b.xml", dialect_xml(R"(<enum name="E"><entry name="E_B" value="7"/><entry name="E_C" value="3"/></enum>)",
                                           R"(<message id="9" name="SECOND"><field type="uint8_t" name="y"/></message>)")});
    const MavlinkTypeSet set = ext_types::mavlink::read_definition_files(std::move(files));
    ASSERT_EQ(set.messages.size(), 1u);
    EXPECT_EQ(set.messages[0].name, "SECOND");
    // The dialect names in the warning are the file names without directory and extension, so
    // /a.xml appears as a.
    EXPECT_EQ(logs.at(Level::warn), (std::vector<std::string>{
                                        "Message 'SECOND' is already defined in dialect 'a' but found in b. It will be "
                                        "replaced with current definition."}));
    ASSERT_EQ(set.enums.size(), 1u);
    // E_A comes from the first file alone, E_B is in both and takes the later value 7 over 2, and
    // E_C is added by the second file.
    std::vector<std::pair<std::string, std::uint32_t>> entries;
    for (const auto& e : set.enums[0].entries) entries.emplace_back(e.name, e.value);
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::uint32_t>>{{"A", 1}, {"B", 7}, {"C", 3}}));
    // The summary counts what is left after merging: two enum blocks and two messages were read,
    // but one of each remains.
    EXPECT_TRUE(logs.has("parsed 1 enums, 1 messages"));
    EXPECT_TRUE(logs.has("parsing /a.xml"));
}

TEST(DefinitionReader, BadFilesAreLoggedAndTheRestIsLoaded) {
    LogCapture logs;
    std::vector<ext_types::mavlink::DefinitionFile> files;
    // broken after one complete message: that one stays, the cut one does not
    files.push_back({"/broken.xml", std::string(R"(<mavlink><messages>
      <message id="1" name="WHOLE"><field type="uint8_t" name="x"/></message>
      <message id="2" name="CUT"><field type="uint8_t" name="y"/>)")});
    // BEFORE is already taken over when the unknown type in ODD stops the file, so it stays in the
    // set, like WHOLE in the broken file above.
    files.push_back({"/unknown.xml", dialect_xml("", R"(<message id="3" name="BEFORE"><field type="uint8_t" name="x"/></message>
      <message id="4" name="ODD"><field type="uint128_t" name="x"/></message>)")});
    files.push_back({"/bad_id.xml", dialect_xml("", R"(<message id="x1" name="BAD"/>)")});
    // The content of a DefinitionFile can be an error instead of text. A file that could not be
    // read is thus reported in its turn, with its path, in the same form as one that does not
    // parse.
    files.push_back({"/unreadable.xml", support::fail("Permission denied")});
    // includes read no other file, whether missing or the including file itself
    files.push_back({"/includes.xml", "<mavlink><include>missing.xml</include><include>includes.xml</include>" +
                                          dialect_xml("", R"(<message id="5" name="OWN"/>)").substr(32)});
    const MavlinkTypeSet set = ext_types::mavlink::read_definition_files(std::move(files));
    std::vector<std::string> names;
    for (const auto& m : set.messages) names.push_back(m.name);
    // Messages keep the order of the files they came from, with nothing from the failed
    // definitions in between.
    EXPECT_EQ(names, (std::vector<std::string>{"WHOLE", "BEFORE", "OWN"}));
    const auto errors = logs.at(Level::error);
    // Five files give four errors: the one with the includes logs none, neither for the missing
    // file nor for naming itself. Being fatal, the check also guards the indexing below.
    ASSERT_EQ(errors.size(), 4u);
    // Just the start is compared, since the rest is the XML parser's own wording; the other three
    // messages are fixed by the loader or by this test.
    EXPECT_TRUE(errors[0].starts_with("failed to parse /broken.xml: ")) << errors[0];
    EXPECT_EQ(errors[1], "failed to parse /unknown.xml: unknown type `uint128_t` of field x in ODD");
    EXPECT_EQ(errors[2], "failed to parse /bad_id.xml: invalid id `x1` of message BAD");
    EXPECT_EQ(errors[3], "failed to parse /unreadable.xml: Permission denied");
}

// Gives each test a fresh directory of its own, so definitions written by one test are not found
// by another.
class Sources : public ::testing::Test {
protected:
    void write_dialect(const fs::path& path, std::string_view message_name, std::uint32_t id) {
        write_file(path, dialect_xml("", fmt::format(R"(<message id="{}" name="{}"><field type="uint8_t" name="x"/></message>)",
                                                      id, message_name)));
    }
    TempDir dir_;
};

TEST_F(Sources, ADirectoryReadsItsXmlFilesAtAnyDepth) {
    write_dialect(dir_ / "a.xml", "A", 1);
    write_dialect(dir_ / "sub/deeper/b.xml", "B", 2);
    // The extension is matched by case: this valid dialect is left out of the result, just like
    // the text file.
    write_dialect(dir_ / "upper.XML", "UPPER", 3);
    write_file(dir_ / "notes.txt", "not a dialect");
    auto set = ext_types::mavlink::load_mavlink_definitions(dir_.path().string());
    ASSERT_TRUE(set) << set.error().message();
    std::vector<std::string> names;
    for (const auto& m : set->messages) names.push_back(m.name);
    // Directory listings come in no fixed order, so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));

    TempDir empty;
    LogCapture logs;
    // A directory without definitions is a successful load of an empty set, not an error, and
    // still logs its summary.
    auto none = ext_types::mavlink::load_mavlink_definitions(empty.path().string());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->messages.empty() && none->enums.empty());
    EXPECT_TRUE(logs.has("parsed 0 enums, 0 messages"));
}

TEST_F(Sources, OnlyDirectoriesAndZipArchivesAreSources) {
    // This file exists and is refused for its upper-case extension, while nowhere.txt below does
    // not exist and gets the same answer. The kind of source is thus settled by the path, before a
    // missing file becomes an error.
    write_file(dir_ / "defs.ZIP", "whatever");
    const std::string upper = (dir_ / "defs.ZIP").string();
    EXPECT_EQ(ext_types::mavlink::load_mavlink_definitions(upper).error().message(),
              "unsupported file type: \"" + upper + "\"");
    EXPECT_EQ(ext_types::mavlink::load_mavlink_definitions("nowhere.txt").error().message(),
              "unsupported file type: \"nowhere.txt\"");
    // The path is quoted in the message, with quotes and backslashes inside it escaped by a
    // backslash.
    EXPECT_EQ(ext_types::mavlink::load_mavlink_definitions("a\"b\\c").error().message(),
              "unsupported file type: \"a\\\"b\\\\c\"");
    // A name ending in .zip passes the check of the kind, so here the missing file itself is what
    // gets reported.
    EXPECT_EQ(ext_types::mavlink::load_mavlink_definitions((dir_ / "missing.zip").string()).error().message(),
              "No such file or directory");
}

TEST_F(Sources, ThePluginsLoadNamesItsPathInBothOutcomes) {
    using exec_graph_connector::testing::run_sync;
    write_dialect(dir_ / "a.xml", "A", 1);
    LogCapture logs;
    // Without a path the plugin is still made and carries its two ids, but has no types, and
    // nothing is logged.
    auto bare = run_sync(ext_types::load_types_task(std::nullopt, 1, 2));
    ASSERT_TRUE(bare);
    // The task returns the plugin through a more general pointer, so the cast is needed to reach
    // types() and the ids, and gives null if another class was made.
    const auto* plugin = dynamic_cast<const MavlinkPlugin*>(bare->get());
    ASSERT_NE(plugin, nullptr);
    EXPECT_FALSE(plugin->types());
    EXPECT_EQ(plugin->system_id(), 1);
    EXPECT_EQ(plugin->component_id(), 2);
    EXPECT_TRUE(logs.records().empty());

    auto loaded = run_sync(ext_types::load_types_task(dir_.path().string(), 255, 190));
    ASSERT_TRUE(loaded) << loaded.error().message();
    const auto* with_types = dynamic_cast<const MavlinkPlugin*>(loaded->get());
    ASSERT_TRUE(with_types && with_types->types());
    EXPECT_EQ(with_types->types()->messages.size(), 1u);
    EXPECT_TRUE(logs.has("loaded types: " + dir_.path().string()));

    // The loader's own message is kept whole and put behind the path, so the path shows up twice
    // here.
    auto failed = run_sync(ext_types::load_types_task("nowhere.txt", 255, 190));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "failed to load types: nowhere.txt, error: unsupported file type: \"nowhere.txt\"");
}

// ---- the archive cache ----

class ArchiveCache : public ::testing::Test {
protected:
    // Enters work_ because the cache is written to the current directory under a bare file name,
    // not beside the archive. The archive holds two definitions, one of them in a subdirectory,
    // and a text file to be passed over. Its time is fixed at the end, after make_zip has written
    // it, to give a known cache key.
    ArchiveCache() : cwd_(work_.path()) {
        write_file(src_ / "one.xml", dialect_xml(R"(<enum name="E"><entry name="E_A" value="1"/></enum>)",
                                                 R"(<message id="1" name="ONE"><field type="uint8_t" name="x" enum="E"/></message>)"));
        write_file(src_ / "two/two.xml", dialect_xml("", R"(<message id="2" name="TWO"><field type="float[2]" name="v"/></message>)"));
        write_file(src_ / "readme.txt", "not a dialect");
        make_zip(src_.path(), archive_);
        set_mtime(1'700'000'000, 123'456'789);
    }

    // Sets access and modification time alike, to the nanosecond. It is a void function because
    // ASSERT macros return from where they stand, which a constructor does not allow.
    void set_mtime(std::int64_t seconds, long nanos) {
        const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
        ASSERT_EQ(::utimensat(AT_FDCWD, archive_.c_str(), times, 0), 0);
    }
    support::Result<MavlinkTypeSet> load() { return ext_types::mavlink::load_mavlink_definitions(archive_.string()); }
    // Counts the definitions read from source, as each one logs a line starting with this word.
    // Zero therefore means that the set came from the cache.
    static std::size_t parsed(const LogCapture& logs) {
        std::size_t n = 0;
        for (const auto& r : logs.records()) n += r.message.starts_with("parsing ");
        return n;
    }

    // The order of these members matters: archive_ and cache_ are built from store_ and work_,
    // which must exist first, and cwd_ comes last so that it is destroyed first, while the
    // directory it entered is still there.
    TempDir src_;
    TempDir work_;
    TempDir store_;
    fs::path archive_ = store_ / "defs.zip";
    // The cache is named after the archive's file name alone, so archives of the same name in
    // different directories share one cache file.
    fs::path cache_ = work_ / ".defs.zip.cache";
    WorkingDirectory cwd_;
};

TEST_F(ArchiveCache, FirstLoadReadsTheArchiveAndWritesTheCacheTheSecondOnlyTheCache) {
    LogCapture logs;
    auto first = load();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->messages.size(), 2u);
    EXPECT_EQ(parsed(logs), 2u);
    EXPECT_TRUE(logs.has("parsing /one.xml"));
    EXPECT_TRUE(logs.has("parsed 1 enums, 2 messages"));
    const std::string file = read_file(cache_);
    // The key is the archive's modification time in nanoseconds: 1700000000 seconds times 10^9
    // plus 123456789 gives 1700000000123456789.
    const std::uint64_t key = 1'700'000'000ull * 1'000'000'000ull + 123'456'789ull;
    const auto header = exec_graph_connector::types::encode_type_cache_header({16, 1, {'V', 'R', 'L'}, 2, key});
    // The header takes the first 16 bytes of the file, and the encoded set follows.
    EXPECT_EQ(file.substr(0, 16), std::string(header.begin(), header.end()));

    logs.clear();
    auto second = load();
    ASSERT_TRUE(second);
    // Equality with the set read from the archive shows that the cache loses nothing, descriptions
    // and wire order included.
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(parsed(logs), 0u);
    EXPECT_FALSE(logs.has_prefix("parsed"));
    EXPECT_FALSE(logs.has_prefix("failed"));
}

TEST_F(ArchiveCache, ATouchedArchiveExpiresTheCache) {
    ASSERT_TRUE(load());
    set_mtime(1'700'000'001, 0);
    LogCapture logs;
    ASSERT_TRUE(load());
    // The key stored in the cache is named first, then that of the archive as it is now.
    EXPECT_TRUE(logs.has("failed to read cache: .defs.zip.cache, error: cache expired, 1700000000123456789 != "
                         "1700000001000000000"));
    EXPECT_EQ(parsed(logs), 2u);
    logs.clear();
    // The third load finds a valid cache again, which shows that the second one replaced the
    // expired file.
    ASSERT_TRUE(load());
    EXPECT_EQ(parsed(logs), 0u);
}

TEST_F(ArchiveCache, UnusableCachesAreReadAgainAndReplaced) {
    ASSERT_TRUE(load());
    const std::string good = read_file(cache_);
    // Changes one byte in a copy, so good stays intact for the next case and for the comparison at
    // the end.
    auto patched = [&](std::size_t at, char byte) {
        std::string s = good;
        s[at] = byte;
        return s;
    };
    // In order: 10 bytes are too few for the 16-byte header, two cases damage one header byte
    // each, and the last two leave the header whole but make the body one byte too long or too
    // short.
    const std::pair<std::string, std::string> cases[] = {
        {good.substr(0, 10), "failed to fill whole buffer"},
        {patched(4, 'X'), "invalid cache header"},
        {patched(7, '\3'), "invalid data"},
        {good + "x", "cache body has 1 bytes left over"},
        {good.substr(0, good.size() - 1), "cache body is truncated"},
    };
    for (const auto& [content, error] : cases) {
        SCOPED_TRACE(error);
        write_file(cache_, content);
        LogCapture logs;
        ASSERT_TRUE(load());
        EXPECT_TRUE(logs.has_prefix("failed to read cache: .defs.zip.cache, error: " + error));
        EXPECT_EQ(parsed(logs), 2u);
        // Compares the whole file, so the rewritten cache must match the first one byte for byte;
        // the encoding may not depend on anything that changes between runs.
        EXPECT_EQ(read_file(cache_), good);
    }
}

TEST_F(ArchiveCache, AnArchiveOfTheSameNameElsewhereIsNotTakenFromTheCache) {
    ASSERT_TRUE(load());
    TempDir other_src;
    TempDir other_store;
    write_file(other_src / "x.xml", dialect_xml("", R"(<message id="5" name="OTHER"/>)"));
    const fs::path other = other_store / "defs.zip";
    make_zip(other_src.path(), other);
    // Gives the other archive the same time as the fixture's. File name and key now both agree, so
    // the origin recorded in the cache is all that can tell the two archives apart.
    const timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
    LogCapture logs;
    auto set = ext_types::mavlink::load_mavlink_definitions(other.string());
    ASSERT_TRUE(set);
    ASSERT_EQ(set->messages.size(), 1u);
    EXPECT_EQ(set->messages[0].name, "OTHER");
    EXPECT_TRUE(logs.has_prefix("failed to read cache: .defs.zip.cache, error: cache made from "));
}

TEST_F(ArchiveCache, ACacheThatCannotBeWrittenIsLoggedAndTheSetKept) {
    fs::create_directories(cache_ / "in-the-way");  // the rename over it fails, also as root
    LogCapture logs;
    auto set = load();
    ASSERT_TRUE(set) << set.error().message();
    EXPECT_EQ(set->messages.size(), 2u);
    EXPECT_TRUE(logs.has_prefix("failed to write cache: .defs.zip.cache, error: "));
    // The cache is first written under a temporary name and then renamed into place; when the
    // rename fails, that temporary file must be gone as well.
    for (const auto& e : fs::directory_iterator(work_.path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(ArchiveCache, AnArchiveThatDoesNotOpenFailsTheLoad) {
    write_file(store_ / "bad.zip", "this is no archive");
    auto bad = ext_types::mavlink::load_mavlink_definitions((store_ / "bad.zip").string());
    ASSERT_FALSE(bad);
    // The text comes from opening the archive and is not fixed here, so it just has to say
    // something. A failed load must also leave no cache behind.
    EXPECT_FALSE(bad.error().message().empty());
    EXPECT_FALSE(fs::exists(work_ / ".bad.zip.cache"));
}

TEST_F(ArchiveCache, AnEntryThatInflatesTooFarIsRefusedAndTheOthersLoaded) {
    // One byte over the limit: 16 times 2^20 is 16777216, and this entry has 16777217.
    write_file(src_ / "bomb.xml", std::string((16u << 20) + 1, ' '));
    make_zip(src_.path(), archive_);
    ASSERT_LT(fs::file_size(archive_), 1u << 20);  // compressed: a small file that inflates far
    LogCapture logs;
    auto set = load();
    ASSERT_TRUE(set) << set.error().message();
    // The refused entry counts as one failed definition, so ONE and TWO are still loaded.
    EXPECT_EQ(set->messages.size(), 2u);
    EXPECT_TRUE(logs.has("failed to parse /bomb.xml: entry is larger than 16777216 bytes"));
}

TEST(CacheBody, RoundTripAndExactDecoding) {
    // Fills the set with extremes and optional parts: the largest 32-bit entry value, the largest
    // id that fits three bytes (2^24 - 1 = 16777215), an array, an enum reference, descriptions
    // and a field after the extensions mark.
    const MavlinkTypeSet set = set_of(dialect_xml(
        R"(<enum name="E" bitmask="true"><description>d</description><entry name="E_A" value="4294967295"/></enum>)",
        R"(<message id="16777215" name="M"><description>m</description><field type="char[20]" name="s" enum="E">x</field>
           <field type="double" name="d"/><extensions/><field type="int8_t" name="e"/></message>)"));
    const std::string body = ext_types::encode_mavlink_type_set(set);
    auto decoded = ext_types::decode_mavlink_type_set(body);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, set);
    // Tries each shorter length, from the empty body to one byte less than the whole. The decoder
    // has to notice the end wherever it falls, inside a number or a string as well as between two
    // items.
    for (std::size_t cut = 0; cut < body.size(); ++cut)
        EXPECT_FALSE(ext_types::decode_mavlink_type_set(std::string_view(body).substr(0, cut))) << cut;
    // The opposite case: a complete set followed by one more byte is refused, so a body is
    // accepted only at its exact length.
    EXPECT_EQ(ext_types::decode_mavlink_type_set(body + '\0').error().message(), "cache body has 1 bytes left over");
}

}  // namespace
}  // namespace plugin_mavlink::testing
