// Graph documents of version 0.6: reading, writing, the metadata's skip rules, byte-for-byte
// round trips of the fixtures, and the copies the edit model takes.

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "exec-graph-toolbox/tests/versions_old_helpers.hpp"
#include "exec-graph-toolbox/versions/operation_json.hpp"
#include "exec-graph-toolbox/versions/v0_6.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"
#include "support/tests/source_tree.hpp"

namespace exec_graph_toolbox::versions::v0_6 {
namespace {

using test::compact;
using test::json;

// Checks 0.6 documents against stored fixtures and inline JSON, then the copies made by the
// convert functions. Fixtures are loaded as raw text, so the same string is both the parser's
// input and the expected output of the pretty printer. Failure cases compare whole messages, which
// pins the reader's wording and the order of its checks. Several tests pick operations of
// all_operations.json by position, so they depend on the order that
// FixtureHoldsEveryVariantInOrder fixes.
std::string fixture_text(std::string_view name) {
    return ::support::testing::read_source_file("exec-graph-toolbox/tests/data/v06/" + std::string(name));
}

TEST(DocumentV06, FixturesRoundTripByteForByte) {
    for (std::string_view name : {"all_operations.json", "empty.json", "label_only.json"}) {
        const std::string text = fixture_text(name);
        auto doc = read_document(json(text));
        ASSERT_TRUE(doc) << name << ": " << doc.error().message();
        // The fixture files end with a newline that the pretty printer does not produce, so it is
        // added before the byte comparison.
        const std::string written = support::json::write_pretty_json(write_document(*doc)) + "\n";
        EXPECT_EQ(written, text) << name;
        // and what was written reads as the same document
        auto again = read_document(json(written));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *doc) << name;
    }
}

TEST(DocumentV06, FixtureHoldsEveryVariantInOrder) {
    auto doc = read_document(json(fixture_text("all_operations.json")));
    ASSERT_TRUE(doc) << doc.error().message();
    // These are indices of the variant's alternatives, one for each operation in the file. The 17
    // entries cover 0 to 14, with 5 and 7 twice; the two 5s are the NodeAdd operations at
    // positions 3 and 4. Reordering the alternatives breaks this table even if the JSON stays the
    // same.
    const std::size_t expected[] = {0, 1, 2, 5, 5, 6, 7, 7, 10, 8, 12, 13, 11, 14, 9, 4, 3};
    // Must be fatal: the loop and the lookups after it index the list without a further bounds
    // check.
    ASSERT_EQ(doc->operations.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(doc->operations[i].index(), expected[i]) << i;
    EXPECT_EQ(doc->metadata.help_text, "");  // empty text is present
    const auto& move = std::get<NodeMove>(doc->operations[5]);
    // Covers both a fractional coordinate and one large enough to invite exponent notation.
    EXPECT_EQ(move.position, (Position{300.25, 1e16}));
    const auto& spec = *std::get<DefineNode>(doc->operations[2]).spec;
    // A trait is stored as a pair of a number and a name, here 0 and `Eq`.
    EXPECT_EQ(spec.traits, (std::vector<std::pair<std::uint8_t, std::string>>{{0, "Eq"}}));
    // An absent count would not compare equal to 0, so this also proves that an explicit zero
    // survives reading.
    EXPECT_EQ(spec.outputs.at(0).default_count, 0u);
}

TEST(DocumentV06, MetadataIsLeftOutOnlyWhenAllSixKeysAreAbsent) {
    JsonGraph doc;
    // A default-constructed graph already carries the version text, and its empty operation list
    // is still written, unlike the metadata.
    EXPECT_EQ(compact(write_document(doc)), R"({"vantorelVersion":"0.6.0","operations":[]})");
    doc.metadata.label = "L";
    EXPECT_EQ(compact(write_document(doc)), R"({"vantorelVersion":"0.6.0","metadata":{"label":"L"},"operations":[]})");
    doc.metadata = {};
    // An empty string counts as present, so this one key is enough to bring the metadata object
    // back.
    doc.metadata.deprecated = "";
    EXPECT_EQ(compact(write_document(doc)),
              R"({"vantorelVersion":"0.6.0","metadata":{"deprecated":""},"operations":[]})");
}

TEST(DocumentV06, MetadataForms) {
    // Three spellings of the same empty record: no keys, an array without elements, and keys set
    // to null.
    for (std::string_view text : {R"({})", R"([])", R"({"type":null,"color":null})"}) {
        auto m = support::json::from_value<GraphMetadata>(json(text));
        ASSERT_TRUE(m) << text;
        EXPECT_TRUE(m->empty()) << text;
    }
    // The array form fills the fields in order, and a short array leaves the rest absent. One
    // element therefore sets only `type`.
    auto one = support::json::from_value<GraphMetadata>(json(R"(["flow/x"])"));
    ASSERT_TRUE(one);
    EXPECT_EQ(one->type, "flow/x");
    EXPECT_FALSE(one->category || one->label || one->help_text || one->color || one->deprecated);

    // color, deprecated and type are free texts
    auto free = support::json::from_value<GraphMetadata>(json(R"({"type":"not a type","color":"pink"})"));
    ASSERT_TRUE(free);
    EXPECT_EQ(free->color, "pink");

    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // The array row has seven elements for six fields: too few are accepted, too many are not.
    const Case failures[] = {
        {R"({"type":1})", "invalid type: integer `1`, expected a string"},
        {R"({"deprecated":true})", "invalid type: boolean `true`, expected a string"},
        {R"(["a","b","c","d","e","f","g"])", "invalid length 7, expected fewer elements in array"},
        {R"("label")", "invalid type: string \"label\", expected struct GraphMetadata"},
    };
    for (const auto& c : failures) {
        auto m = support::json::from_value<GraphMetadata>(json(c.text));
        ASSERT_FALSE(m) << c.text;
        EXPECT_EQ(m.error().message(), c.message);
    }
}

TEST(DocumentV06, DocumentReaderFailures) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // Null is refused for the metadata as a whole, although null is accepted for a key inside it.
    // In the row `["0.6.0",[]]` the empty array is taken as the metadata, since that record has an
    // array form, so it is the operations that are missing at length 2.
    const Case cases[] = {
        {R"({"vantorelVersion":"0.6.0","metadata":null,"operations":[]})",
         "invalid type: null, expected struct GraphMetadata"},
        {R"({"vantorelVersion":"0.6.0"})", "missing field `operations`"},
        {R"({"operations":[]})", "missing field `vantorelVersion`"},
        {R"({"vantorelVersion":6,"operations":[]})", "invalid type: integer `6`, expected a string"},
        {R"({"vantorelVersion":"0.6.0","operations":{}})", "invalid type: map, expected a sequence"},
        {R"({"vantorelVersion":"0.6.0","nodes":[]})", "missing field `operations`"},
        {R"(["0.6.0",[]])", "invalid length 2, expected struct JsonGraph with 3 elements"},
        // the defaulted metadata is passed over: the position named is that of `operations`
        {R"(["0.6.0"])", "invalid length 2, expected struct JsonGraph with 3 elements"},
        {R"(null)", "invalid type: null, expected struct JsonGraph"},
        {R"({"vantorelVersion":"0.6.0","operations":[{"NodeRemove":"a"},"NodeRemove"]})",
         "invalid type: unit variant, expected newtype variant"},
    };
    for (const auto& c : cases) {
        auto doc = read_document(json(c.text));
        ASSERT_FALSE(doc) << c.text;
        EXPECT_EQ(doc.error().message(), c.message) << c.text;
    }
    // the array form: the defaulted middle element still needs its place
    auto array_form = read_document(json(R"(["0.7.1",{},[{"NodeRemove":"x"}]])"));
    ASSERT_TRUE(array_form) << array_form.error().message();
    // The reader keeps the version text as it finds it and does not require 0.6.0.
    EXPECT_EQ(array_form->vantorel_version, "0.7.1");
    EXPECT_EQ(array_form->operations.size(), 1u);
}

TEST(DocumentV06, CopiesAreIndependentAndExact) {
    auto doc = read_document(json(fixture_text("all_operations.json")));
    ASSERT_TRUE(doc);
    const JsonGraph original = *doc;

    // Metadata and operations go through their convert functions, while the version is a plain
    // string copy.
    JsonGraph copy{doc->vantorel_version, convert_metadata_v0_6(doc->metadata),
                   convert_operations_v0_6(doc->operations)};
    EXPECT_EQ(copy, original);
    EXPECT_EQ(compact(write_document(copy)), compact(write_document(original)));

    // changing the copy, JSON values included, leaves the source as it was
    auto& log = std::get<NodeAdd>(copy.operations[4]).node;
    // The second input holds a JSON object. Writing through mutate() would show up in the source
    // if the copy shared its storage.
    log.inputs.at(1).value->mutate().as_object()["b"] = "changed";
    log.inputs.at(1).value->mutate().as_object()["z"] = 1;
    copy.operations.push_back(NodeRemove{"start"});
    copy.metadata.label.reset();
    EXPECT_EQ(*doc, original);
    // Compared with literal text because `original` is itself a copy of the document: if all three
    // shared one JSON value, the equality above would hold even after the change.
    EXPECT_EQ(compact(std::get<NodeAdd>(doc->operations[4]).node.inputs.at(1).value->get()),
              R"({"b":1,"a":[2.5,"é\t\"x\"",null,true]})");

    // single records
    const auto& add = std::get<NodeAdd>(doc->operations[3]);
    // The overloads for single records must give an equal record too, here for a node and below
    // for a comment.
    EXPECT_EQ(v0_6_record_from(add), add);
    const auto& comment = std::get<CommentAdd>(doc->operations[10]).comment;
    EXPECT_EQ(v0_6_record_from(comment), comment);

    GraphMetadata label_only;
    label_only.label = "x";
    // Fields that were absent stay absent through the conversion; none turns into an empty text or
    // a null.
    EXPECT_EQ(compact(to_value(convert_metadata_v0_6(label_only))), R"({"label":"x"})");
}

}  // namespace
}  // namespace exec_graph_toolbox::versions::v0_6
