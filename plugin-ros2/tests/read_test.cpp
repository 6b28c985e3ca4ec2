// Interface package scans (directory and archive), the collection in dependency order, and
// constant values as JSON.

#include <cmath>

#include <gtest/gtest.h>

#include "plugin-ros2/ext_types/ros2_read.hpp"
#include "plugin-ros2/tests/ros2_test_support.hpp"

namespace plugin_ros2::ext_types {
namespace {

using namespace plugin_ros2::testing;
using support::log::Level;

// The names keep the order of the set, so a comparison with a literal list checks the dependency
// order as well as the contents.
std::vector<std::string> message_names(const Ros2TypeSet& set) {
    std::vector<std::string> out;
    for (const auto& m : set.messages) out.push_back(m.name);
    return out;
}

std::vector<std::string> service_names(const Ros2TypeSet& set) {
    std::vector<std::string> out;
    for (const auto& s : set.services) out.push_back(s.name);
    return out;
}

// Scans `dir` both ways: directly and as a zip archive of it; both must give the same set
// (in the same order unless packages are found in listing order).
Ros2TypeSet scan_both(const TempDir& tmp, const fs::path& dir, bool same_order = true) {
    // The direct scan runs before the archive exists. The zip is written beside `dir`, not in it,
    // as long as callers pass a folder below `tmp`.
    const Ros2TypeSet direct = collect_types_and_services(scan_directory(dir));
    const fs::path zip = tmp / "both.zip";
    make_zip(dir, zip);
    auto source = exec_graph_connector::types::readers::zip_reader_new(zip);
    EXPECT_TRUE(source) << source.error().message();
    // A fatal gtest assertion cannot be used in a function that returns a value, so the failed
    // expectation above is followed by this return, which keeps `*source` from being read on an
    // error.
    if (!source) return direct;
    const Ros2TypeSet archived = collect_types_and_services(scan_archive(*source));
    // With the same order the whole sets are compared: fields, services and constants too.
    // Otherwise just the sorted message names are, so a difference in fields or services would not
    // show there.
    if (same_order) {
        EXPECT_EQ(archived, direct);
    } else {
        auto a = message_names(archived), b = message_names(direct);
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b);
    }
    return direct;
}

// A folder or archive without a manifest gives an empty set, and a warning that names it.
TEST(Ros2Read, NoManifestGivesAnEmptySet) {
    TempDir tmp;
    // The definition itself is valid, so the missing manifest is what leaves the set empty.
    write_file(tmp / "defs/msg/A.msg", "int32 x\n");
    const fs::path zip = tmp / "defs.zip";
    // The archive is made before package.xml is written further down, so it stays without a
    // manifest.
    make_zip(tmp / "defs", zip);
    auto archive = exec_graph_connector::types::readers::zip_reader_new(zip);
    ASSERT_TRUE(archive) << archive.error().message();
    const std::string why = ": holds no ROS 2 package (no package.xml in it or in a folder below it)";
    for (bool archived : {false, true}) {
        // A new capture for each pass: the exact comparisons below would fail if records of the
        // directory scan were still there during the archive scan.
        LogCapture logs;
        const Ros2TypeSet set = collect_types_and_services(archived ? scan_archive(*archive) : scan_directory(tmp / "defs"));
        EXPECT_EQ(set, Ros2TypeSet{});
        EXPECT_EQ(logs.at(Level::info),
                  (std::vector<std::string>{"collecting types...", "collecting services...", "parsed 0 types, 0 services"}));
        EXPECT_EQ(logs.at(Level::warn), std::vector<std::string>{(archived ? zip : tmp / "defs").string() + why});
    }
    // One package is enough.
    write_file(tmp / "defs/package.xml", "<package><name>p</name></package>");
    // This scan needs its own capture, since those of the loop ended with their passes.
    LogCapture logs;
    EXPECT_EQ(collect_types_and_services(scan_directory(tmp / "defs")).messages.size(), 1u);
    EXPECT_TRUE(logs.at(Level::warn).empty());
}

TEST(Ros2Read, PackagesFieldsAndConstants) {
    TempDir tmp;
    const fs::path d = tmp / "defs";
    // the manifest sits directly in the configured directory; its name, not the folder's, counts
    write_file(d / "package.xml", manifest("geo"));
    // Fields and constants are mixed on purpose: a line with `=` becomes a constant and does not
    // appear among the fields. `nan` parses as a float64 but has no JSON number, so `null` is
    // expected for it below.
    write_file(d / "msg/Point.msg", "float64 x\nfloat64 y\nuint8 MAX = 7\nstring NAME = \"pt\"\nfloat64 BAD = nan\n");
    // One line for each array form: `Point[]` is unbounded, `[3]` keeps its length, and the bound
    // of `string<=8` is dropped, which leaves a plain `string`.
    write_file(d / "msg/Path.msg", "Point[] points\nstring<=8 label\nint32[3] ids\n");
    // Here the constants have no blanks around `=`, unlike those in Point.msg. There is one on
    // each side of `---`, to show that request and response keep their own.
    write_file(d / "srv/Measure.srv", "Point a\nPoint b\nint8 LIMIT=-3\n---\nfloat64 distance\nbool OK=true\n");
    // ignored: wrong extensions and places
    write_file(d / "msg/Upper.MSG", "int32 x\n");
    write_file(d / "srv/Stray.msg", "int32 x\n");
    write_file(d / "msg/notes.txt", "hello\n");
    write_file(d / "other/Package.XML", manifest("ignored"));

    const Ros2TypeSet set = scan_both(tmp, d);
    // Path sorts before Point by file name, yet Point comes first because Path has a field of that
    // type.
    EXPECT_EQ(message_names(set), (std::vector<std::string>{"geo/Point", "geo/Path"}));
    // Stops the test before `services[0]` is read from an empty list.
    ASSERT_EQ(set.services.size(), 1u);
    const Ros2MessageEntry& path = set.messages[1];
    // The unqualified `Point` was resolved to the package that holds the file, hence `geo/Point`.
    // The last number is the fixed length, given for `ids` alone.
    EXPECT_EQ(path.fields, (std::vector<Ros2FieldEntry>{
                               {"points", "geo/Point", true}, {"label", "string", false}, {"ids", "int32", true, 3}}));
    EXPECT_EQ(set.services[0].name, "geo/Measure");
    EXPECT_EQ(set.services[0].request.size(), 2u);
    EXPECT_EQ(set.services[0].response, (std::vector<Ros2FieldEntry>{{"distance", "float64", false}}));
    // Constants of messages come first, in message order, then those of services. A service has
    // two owners, named with `_Request` and `_Response`.
    EXPECT_EQ(set.constants, (std::vector<Ros2ConstantEntry>{
                                 {"geo/Point", "MAX", "uint8", "7"},
                                 {"geo/Point", "NAME", "string", "\"pt\""},
                                 {"geo/Point", "BAD", "float64", "null"},
                                 {"geo/Measure_Request", "LIMIT", "int8", "-3"},
                                 {"geo/Measure_Response", "OK", "bool", "true"},
                             }));
}

TEST(Ros2Read, NestedPackagesAreTheirOwn) {
    TempDir tmp;
    const fs::path d = tmp / "defs";
    write_file(d / "outer/package.xml", manifest("outer"));
    write_file(d / "outer/msg/A.msg", "int32 a\n");
    // A manifest inside another package's folder starts a package of its own, so B must become
    // `inner/B` and not belong to `outer`.
    write_file(d / "outer/inner/package.xml", manifest("inner"));
    write_file(d / "outer/inner/msg/B.msg", "int32 b\n");
    // below the outer msg directory, not in it: never read
    write_file(d / "outer/msg/deep/C.msg", "int32 c\n");
    // Neither package depends on the other, so their order follows the listing, which may differ
    // between folder and archive. That is why the order is left out here and the names are sorted
    // below.
    const Ros2TypeSet set = scan_both(tmp, d, false);
    std::vector<std::string> names = message_names(set);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"inner/B", "outer/A"}));
}

TEST(Ros2Read, DependencyOrderMissingTypesAndCycles) {
    // The tables are filled by hand to fix the insertion order. Each half is a list of constants
    // and then a list of fields; a field gives its name, type, package (`nullopt` for a primitive)
    // and whether it is an array.
    Ros2Tables tables;
    // A, B and C go in with the dependent first, the reverse of the order they must come out in:
    // the walk from A reaches C through B, so C is written first.
    tables.messages.insert("p/A", {{}, {{"b", "B", "p", false}}});
    tables.messages.insert("p/B", {{}, {{"c", "C", "p", false}}});
    tables.messages.insert("p/C", {{}, {{"v", "float64", std::nullopt, false}}});
    tables.messages.insert("p/Lost", {{}, {{"c", "C", "p", false}, {"m", "Missing", "p", false}}});
    tables.messages.insert("p/User", {{}, {{"l", "Lost", "p", true}}});
    tables.messages.insert("p/X", {{}, {{"y", "Y", "p", false}}});
    tables.messages.insert("p/Y", {{}, {{"x", "X", "p", false}}});
    // The constant is entered with an empty owner; the collection fills in `p/Ok_Request`, as the
    // expected constants show.
    tables.services.insert("p/Ok", {{{{"", "R", "uint8", "1"}}, {{"a", "A", "p", false}}}, {{}, {}}});
    // The fault is in the response half, so both halves must be resolved before the service is
    // accepted. Its constant S must vanish with it.
    tables.services.insert("p/Bad", {{}, {{{"", "S", "uint8", "1"}}, {{"z", "Z", "other", false}}}});

    LogCapture logs;
    const Ros2TypeSet set = collect_types_and_services(tables);
    // B and C before A; Lost left out while C, written for it, stays; User is written although
    // its field type is missing; Y before X, closing the cycle
    EXPECT_EQ(message_names(set), (std::vector<std::string>{"p/C", "p/B", "p/A", "p/User", "p/Y", "p/X"}));
    EXPECT_EQ(service_names(set), (std::vector<std::string>{"p/Ok"}));
    EXPECT_EQ(set.constants, (std::vector<Ros2ConstantEntry>{{"p/Ok_Request", "R", "uint8", "1"}}));
    // The whole list is compared, so order and repetition count: a cycle gives two records, the
    // skipped name and then the path that closes it.
    EXPECT_EQ(logs.at(Level::warn), (std::vector<std::string>{
                                        "skipping message `p/Lost`: missing type `p/Missing`",
                                        // met again through User, and left out again
                                        "skipping message `p/Lost`: missing type `p/Missing`",
                                        "skipping `p/X`: circular dependency detected",
                                        "p/X -> p/Y -> p/X",
                                        "skipping service `p/Bad`: missing type `other/Z`",
                                    }));
    // The totals count what was written, not what was in the tables: nine messages less Lost, X
    // and Y included, would be eight names only if B and C were counted apart from A.
    EXPECT_EQ(logs.at(Level::info).back(), "parsed 6 types, 1 services");
    EXPECT_TRUE(logs.has("writing type: p/C"));
    EXPECT_TRUE(logs.has("writing service: p/Ok"));
}

TEST(Ros2Read, LongChainsDoNotExhaustTheStack) {
    Ros2Tables tables;
    constexpr int n = 100000;
    // M0 names M1 names ... names M(n-1): the walk goes n deep
    for (int i = 0; i < n; ++i) {
        std::vector<PendingField> fields;
        // The last message gets no field, which ends the chain without a missing type.
        if (i + 1 < n) fields.push_back({"next", "M" + std::to_string(i + 1), "p", false});
        tables.messages.insert("p/M" + std::to_string(i), {{}, std::move(fields)});
    }
    // M0 is visited first and cannot be written until M99999 is, so all 100000 entries are pending
    // at once. A walk that recursed once per message would risk running out of stack here.
    const Ros2TypeSet set = collect_types_and_services(tables);
    // Fatal, because `front()` and `back()` on an empty list are undefined.
    ASSERT_EQ(set.messages.size(), std::size_t(n));
    EXPECT_EQ(set.messages.front().name, "p/M" + std::to_string(n - 1));
    EXPECT_EQ(set.messages.back().name, "p/M0");
}

TEST(Ros2Read, LaterPackageOfTheSameNameReplacesAtTheFirstPosition) {
    Ros2Tables tables;
    tables.messages.insert("p/A", {{}, {{"one", "int32", std::nullopt, false}}});
    tables.messages.insert("p/B", {{}, {}});
    // Inserting an existing key replaces its value but keeps its place: A stays ahead of B, and
    // its field is now `two`.
    tables.messages.insert("p/A", {{}, {{"two", "int32", std::nullopt, false}}});
    const Ros2TypeSet set = collect_types_and_services(tables);
    EXPECT_EQ(message_names(set), (std::vector<std::string>{"p/A", "p/B"}));
    EXPECT_EQ(set.messages[0].fields[0].name, "two");

    TempDir tmp;
    write_file(tmp / "d/a/package.xml", manifest("same"));
    write_file(tmp / "d/a/msg/M.msg", "int32 first\n");
    write_file(tmp / "d/b/package.xml", manifest("same"));
    write_file(tmp / "d/b/msg/M.msg", "int32 second\n");
    // Two folders declare the same package name, so both files map to `same/M` and one entry
    // remains. Which file won is not checked, just the count and the name.
    const Ros2TypeSet scanned = collect_types_and_services(scan_directory(tmp / "d"));
    ASSERT_EQ(scanned.messages.size(), 1u);
    EXPECT_EQ(scanned.messages[0].name, "same/M");
}

TEST(Ros2Read, FailuresAreLoggedAndSkipped) {
    TempDir tmp;
    const fs::path d = tmp / "defs";
    write_file(d / "good/package.xml", manifest("good"));
    write_file(d / "good/msg/Fine.msg", "int32 x\n");
    // A type without a field name, which the parser refuses as an invalid line.
    write_file(d / "good/msg/Broken.msg", "int32\n");
    // The byte 0xE9 followed by a quote is not a valid UTF-8 sequence, so this file fails while it
    // is read, before any parsing.
    write_file(d / "good/msg/Latin.msg", "string s \"caf\xE9\"\n");
    write_file(d / "good/srv/NoSep.srv", "int32 a\n");
    // The escape byte 0x1b would act on a terminal if it were logged raw.
    write_file(d / "good/msg/Esc.msg", "int32\x1b[2J\n");
    // The next three manifests fail in different ways: no name, two names, and XML that ends
    // inside an element. None of these folders adds a message.
    write_file(d / "noname/package.xml", "<package><version>1</version></package>");
    write_file(d / "twice/package.xml", "<package><name>a</name><name>b</name></package>");
    write_file(d / "junk/package.xml", "<package><name>");

    LogCapture logs;
    // Both scans run under one capture, so records can appear twice. The checks below therefore
    // look for a matching record instead of comparing whole lists.
    const Ros2TypeSet set = scan_both(tmp, d);
    // A failing file costs just its own definition: Fine survives beside four bad neighbours in
    // the same package.
    EXPECT_EQ(message_names(set), (std::vector<std::string>{"good/Fine"}));
    const auto errors = logs.at(Level::error);
    // Prefix and suffix are matched apart because the path between them begins with the temporary
    // folder or the archive, which differ.
    auto has_error = [&](std::string_view prefix, std::string_view suffix) {
        return std::any_of(errors.begin(), errors.end(),
                           [&](const std::string& e) { return e.starts_with(prefix) && e.ends_with(suffix); });
    };
    EXPECT_TRUE(has_error("failed to parse `", "Broken.msg`, error: invalid line: int32"));
    EXPECT_TRUE(has_error("failed to read: `", "Latin.msg`, error: stream did not contain valid UTF-8"));
    // outside text reaches the log with its control characters escaped
    EXPECT_TRUE(has_error("failed to parse `", "Esc.msg`, error: invalid line: int32\\u{1b}[2J"));
    EXPECT_TRUE(has_error("failed to parse `",
                          "NoSep.srv`, error: Could not find separator '---' between request and response"));
    const auto warnings = logs.at(Level::warn);
    // A bad manifest is logged as a warning, while a bad definition file is an error.
    auto has_warning = [&](std::string_view suffix) {
        return std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
            return w.starts_with("failed to parse package.xml: ") && w.ends_with(suffix);
        });
    };
    EXPECT_TRUE(has_warning("noname/package.xml, error: missing field `name`"));
    EXPECT_TRUE(has_warning("twice/package.xml, error: duplicate field `name`"));
    EXPECT_TRUE(has_warning("junk/package.xml, error: Start-end tags mismatch at offset 16") ||
                std::any_of(warnings.begin(), warnings.end(),
                            [](const std::string& w) { return w.find("junk/package.xml, error: ") != w.npos; }));
}

TEST(Ros2Read, UnlistableDefinitionDirectoryIsLogged) {
    // Root ignores permission bits, so the scan would succeed and the expectations below would
    // fail.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
    TempDir tmp;
    write_file(tmp / "d/package.xml", manifest("p"));
    write_file(tmp / "d/msg/A.msg", "int32 a\n");
    fs::permissions(tmp / "d/msg", fs::perms::none);
    LogCapture logs;
    const Ros2TypeSet set = collect_types_and_services(scan_directory(tmp / "d"));
    // Access is given back before the checks, so that the folder can be listed and removed again
    // whatever they find.
    fs::permissions(tmp / "d/msg", fs::perms::owner_all);
    EXPECT_TRUE(set.messages.empty());
    EXPECT_TRUE(logs.has_prefix("failed to read directory: "));
}

TEST(Ros2Read, ManifestReader) {
    // The `format` attribute and the `version` element do not affect the result; the text of
    // `name` alone is returned.
    EXPECT_EQ(read_package_xml("<package format=\"3\"><name>std_msgs</name><version>1</version></package>").value(),
              "std_msgs");
    // only a child of the root counts
    EXPECT_EQ(read_package_xml("<package><deps><name>x</name></deps></package>").error().message(),
              "missing field `name`");
    // Empty text is an error, not an empty package name.
    EXPECT_FALSE(read_package_xml(""));
}

TEST(Ros2Read, ConstantValuesAsJson) {
    using rosmsg::PrimitiveValue;
    // The edges of each kind: `uint8` 200 must print as a number and not a character, the 64-bit
    // limits must not pass through a double, `0.1f` must not show its widened digits, 1.0 keeps
    // its point, and infinity and NaN become `null`.
    const std::pair<PrimitiveValue, std::string_view> cases[] = {
        {PrimitiveValue(true), "true"},
        {PrimitiveValue(std::uint8_t{200}), "200"},
        {PrimitiveValue(std::int8_t{-128}), "-128"},
        {PrimitiveValue(std::uint64_t{18446744073709551615ull}), "18446744073709551615"},
        {PrimitiveValue(std::int64_t{INT64_MIN}), "-9223372036854775808"},
        {PrimitiveValue(0.1f), "0.1"},
        {PrimitiveValue(1.0), "1.0"},
        {PrimitiveValue(1e300), "1e300"},
        {PrimitiveValue(double(INFINITY)), "null"},
        {PrimitiveValue(std::nanf("")), "null"},
        {PrimitiveValue(std::string("a \"q\"\n")), "\"a \\\"q\\\"\\n\""},
    };
    for (const auto& [value, json] : cases) EXPECT_EQ(constant_value_json(value), json);
}

TEST(Ros2Read, ReadPackagesChoosesTheScan) {
    TempDir tmp;
    write_file(tmp / "d/package.xml", manifest("p"));
    write_file(tmp / "d/msg/A.msg", "int32 a\n");
    auto set = read_ros2_packages(tmp / "d");
    ASSERT_TRUE(set);
    EXPECT_EQ(message_names(*set), (std::vector<std::string>{"p/A"}));
    // An archive name with no file behind it, an empty path, a missing folder and a regular file
    // that is no archive all give the same refusal, which ends with the path as it was passed.
    for (const fs::path& path : {tmp / "d.ZIP", fs::path(), tmp / "missing", tmp / "d/package.xml"}) {
        auto refused = read_ros2_packages(path);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error().message(), "unsupported file type: " + path.string());
    }
}

}  // namespace
}  // namespace plugin_ros2::ext_types
