// Documents of version 0.5: the envelope around the operation list.

#include <string>

#include <gtest/gtest.h>

#include "exec-graph-toolbox/tests/versions_old_helpers.hpp"
#include "exec-graph-toolbox/versions/v0_5.hpp"

namespace exec_graph_toolbox::versions {
namespace {

using test::compact;
using test::json;

// Runs the 0.5 document reader and writer on parsed JSON. A stored fixture must come back equal
// after being read and written, the array form of the envelope must read and then be written as a
// keyed object, and malformed documents must fail with an exact message. Each test gets a result
// that holds either a document or an error, so success or failure is asserted before the result is
// used.
TEST(VersionsOldV05, DocumentSurvivesReadAndWrite) {
    const auto original = test::fixture("macro_v0_5.json");
    auto doc = v0_5::read_document(original);
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(doc->vantorel_version, "0.5.0");
    ASSERT_TRUE(doc->metadata);
    EXPECT_EQ(doc->metadata->label, "Loops");
    // A fatal assertion, because the next check indexes element 3 of the list.
    ASSERT_EQ(doc->operations.size(), 16u);
    EXPECT_TRUE(std::holds_alternative<DefineNodeV05>(doc->operations[3]));
    EXPECT_EQ(v0_5::write_document(*doc), original);
}

TEST(VersionsOldV05, EnvelopeKeysAndForms) {
    // The first operation is valid, yet the whole read fails: a variant given as a bare string has
    // no payload, and no partial document is returned.
    auto doc = v0_5::read_document(json(R"(["0.5.0", null, [{"NodeRemove": "a"}, "SetGraphType"]])"));
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message(), "invalid type: unit variant, expected newtype variant");

    // In the array form the places are version, metadata, operations; null fills the metadata
    // place and reads as absent.
    doc = v0_5::read_document(json(R"(["0.5.0", null, [{"NodeRemove": "a"}, {"SetGraphType": "world"}]])"));
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_FALSE(doc->metadata);
    // the metadata key is left out when absent
    EXPECT_EQ(compact(v0_5::write_document(*doc)),
              R"({"vantorelVersion":"0.5.0","operations":[{"NodeRemove":"a"},{"SetGraphType":"world"}]})");
}

TEST(VersionsOldV05, BadDocumentsFailWithTheReaderMessage) {
    struct Case {
        const char* what;
        const char* doc;
        const char* message;
    };
    // Some rows also show what is accepted. With null metadata the error comes from the
    // operations, so the null itself was read without complaint. In the current-form row it is the
    // pin that lacks `helpText`.
    const Case cases[] = {
        {"nodes instead of operations", R"({"vantorelVersion": "0.5.0", "nodes": []})", "missing field `operations`"},
        {"no version", R"({"operations": []})", "missing field `vantorelVersion`"},
        {"null metadata reads", R"({"vantorelVersion": "0.5.0", "metadata": null, "operations": 3})",
         "invalid type: integer `3`, expected a sequence"},
        {"six-key metadata", R"({"vantorelVersion": "0.5.0", "metadata": {"type": "generic"}, "operations": []})",
         "missing field `category`"},
        {"short array", R"(["0.5.0", null])", "invalid length 2, expected struct JsonGraph with 3 elements"},
        {"operation with two keys", R"({"vantorelVersion": "0.5.0", "operations": [{"NodeRemove": "a", "CommentRemove": "b"}]})",
         "invalid value: map, expected map with a single key"},
        {"current-form pin", R"({"vantorelVersion": "0.5.0", "operations": [{"DefineNode": {"type": "t", "category": "c",
           "theme": "red", "label": "L", "inputs": [{"label": "x", "type": "flow", "container": "single", "count": "one"}],
           "outputs": []}}]})",
         "missing field `helpText`"},
        {"not a record", "null", "invalid type: null, expected struct JsonGraph"},
    };
    for (const auto& c : cases) {
        auto doc = v0_5::read_document(json(c.doc));
        ASSERT_FALSE(doc) << c.what;
        EXPECT_EQ(doc.error().message(), c.message) << c.what;
    }
}

}  // namespace
}  // namespace exec_graph_toolbox::versions
