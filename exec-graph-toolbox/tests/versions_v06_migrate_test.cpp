// The upgrade of 0.5 operations to the current form: pins, node specifications and the
// operations that pass through unchanged.

#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "exec-graph-toolbox/tests/versions_old_helpers.hpp"
#include "exec-graph-toolbox/versions/migrate_v0_6.hpp"
#include "exec-graph-toolbox/versions/operation_json.hpp"

namespace exec_graph_toolbox::versions {
namespace {

using test::compact;
using test::json;

// Checks the step from 0.5 to the current form at three levels: one pin, one operation and a whole
// document. Each case starts as JSON text, is read by the old reader, upgraded, and written as
// compact text, so one string comparison covers the values, the key order and the keys left out. A
// case that fails to read stops its test with a fatal assertion, so later mismatches come from the
// upgrade or the writer.
TEST(MigrateV06, PinsTable) {
    struct Case {
        std::string_view old_pin;
        std::string_view new_pin;
    };
    // What the rows pin down: a plain `wildcard` becomes `{"wildcard":0}`, while the other types
    // keep their form. Empty help text is dropped, but a single space is text and stays. `isConst`
    // is written only when true, and `count` is written even when it is `one`.
    const Case cases[] = {
        {R"({"label":"A","helpText":"","type":"wildcard","container":"single","count":"one","isConst":false})",
         R"({"label":"A","type":{"wildcard":0},"container":"single","count":"one"})"},
        {R"({"label":"B","helpText":"help","type":{"data":"float"},"container":"array","count":"zero_or_more","isConst":true})",
         R"({"label":"B","helpText":"help","type":{"data":"float"},"container":"array","count":"zero_or_more","isConst":true})"},
        {R"({"label":"","helpText":" ","type":"flow","container":"option","count":"one","isConst":false})",
         R"({"label":"","helpText":" ","type":"flow","container":"option","count":"one"})"},
        {R"({"label":"U","helpText":"","type":"user_defined","container":"any","count":"one","isConst":false})",
         R"({"label":"U","type":"user_defined","container":"any","count":"one"})"},
        {R"({"label":"V","helpText":"","type":"user_defined_or_flow","container":"any","count":"zero_or_more","isConst":false})",
         R"({"label":"V","type":"user_defined_or_flow","container":"any","count":"zero_or_more"})"},
    };
    for (const auto& c : cases) {
        // The 0.5 pins are read with the record type of the v0_4 namespace, which is what the
        // upgrade function takes.
        auto old = support::json::from_value<specs::v0_4::PinSpec>(json(c.old_pin));
        ASSERT_TRUE(old) << c.old_pin << ": " << old.error().message();
        const specs::PinSpec upgraded = upgrade_pin_spec_v0_6(*old);
        // The old pin text has no keys for defaults, so the upgrade must leave both absent rather
        // than fill in a zero or a null.
        EXPECT_FALSE(upgraded.default_count.has_value());
        EXPECT_FALSE(upgraded.default_value.has_value());
        EXPECT_EQ(compact(specs::to_json(upgraded)), c.new_pin);
    }
}

TEST(MigrateV06, NodeSpecificationAndOperations) {
    // The old traits are a flat list of names. Each one is paired with 0, the same number the
    // plain wildcard pins receive, so `["Eq","Ord"]` becomes `[[0,"Eq"],[0,"Ord"]]` and matches
    // pins A and B.
    const std::string_view define_old =
        R"({"DefineNode":{"type":"compare/equal","category":"Utilities/Operators","theme":"green","traits":["Eq","Ord"],"label":"==","helpText":"h","inputs":[{"label":"A","helpText":"","type":"wildcard","container":"single","count":"one","isConst":false},{"label":"B","helpText":"","type":"wildcard","container":"single","count":"one","isConst":false}],"outputs":[],"agentTypes":["core"],"deprecated":"old"}})";
    auto op = operation_v0_5_from_json(json(define_old));
    ASSERT_TRUE(op) << op.error().message();
    const Operation upgraded = migrate_operation_v0_6(*op);
    EXPECT_EQ(compact(to_value(upgraded)),
              R"({"DefineNode":{"type":"compare/equal","category":"Utilities/Operators","theme":"green","traits":[[0,"Eq"],[0,"Ord"]],"label":"==","helpText":"h","inputs":[{"label":"A","type":{"wildcard":0},"container":"single","count":"one"},{"label":"B","type":{"wildcard":0},"container":"single","count":"one"}],"outputs":[],"agentTypes":["core"],"deprecated":"old"}})");

    // no traits stays no traits
    auto bare = operation_v0_5_from_json(
        json(R"({"DefineNode":{"type":"t","category":"c","theme":"red","label":"l","inputs":[],"outputs":[]}})"));
    // The text also omits the node's help text, agent types and deprecation note, so this shows
    // that those keys are optional in the old form.
    ASSERT_TRUE(bare);
    EXPECT_TRUE(std::get<DefineNode>(migrate_operation_v0_6(*bare)).spec->traits.empty());

    // every other variant passes unchanged, in both directions of the text
    for (std::string_view text : {
             R"({"SetGraphType":"world"})",
             R"({"DefineType":{"type":"vec2","theme":"blue","fields":[["x","float"],["y","float"]]}})",
             R"({"UnDefineType":"a"})",
             R"({"UnDefineNode":"b"})",
             R"({"NodeAdd":{"id":"n","type":"t","position":[1.0,2.0],"inputs":[{"id":"in-0","label":"x","valueType":"f64","value":{"k":[1,2.5]}}],"outputs":[]}})",
             R"({"NodeMove":{"id":"n","position":[3.0,4.0]}})",
             R"({"NodeSetInput":{"id":"n","socket":"in-0","value":null}})",
             R"({"NodeReplace":{"id":"n","type":"u","inputs":[],"outputs":[]}})",
             R"({"NodeRemove":"n"})",
             R"({"ConnectionAdd":{"source":"a","sourceHandle":"o","target":"b","targetHandle":"i"}})",
             R"({"ConnectionRemove":{"source":"a","sourceHandle":"o","target":"b","targetHandle":"i"}})",
             R"({"CommentAdd":{"id":"c","text":"t","nodes":[],"color":"c"}})",
             R"({"CommentEdit":{"id":"c","text":"t","color":null}})",
             R"({"CommentRemove":"c"})",
         }) {
        auto old = operation_v0_5_from_json(json(text));
        ASSERT_TRUE(old) << text;
        const Operation now = migrate_operation_v0_6(*old);
        // Holds only while the old and the current variant list their alternatives in the same
        // order. An alternative inserted in the middle of one of them fails here even where the
        // text still agrees.
        EXPECT_EQ(now.index(), old->index());
        // The input is also the expected output, so each sample must be spelled the way the writer
        // spells it: no spaces, keys in the writer's order, and whole coordinates with their
        // fraction, as in `[1.0,2.0]`. The null color of CommentEdit and the null value of
        // NodeSetInput must be written, not skipped.
        EXPECT_EQ(compact(to_value(now)), text);
    }
}

TEST(MigrateV06, WholeDocument) {
    struct Case {
        std::string_view old_doc;
        std::string_view new_doc;
    };
    // The old version text has no influence: `whatever` is replaced like `0.5.0`. Empty metadata
    // texts are kept, unlike the empty help text of a pin. Operations keep their order and their
    // duplicates, as b, a, b shows, since the list is a sequence of edits.
    const Case cases[] = {
        {R"({"vantorelVersion":"0.5.0","operations":[]})", R"({"vantorelVersion":"0.6.0","operations":[]})"},
        {R"({"vantorelVersion":"whatever","metadata":{"type":"","category":"c","label":"l","helpText":""},"operations":[]})",
         R"({"vantorelVersion":"0.6.0","metadata":{"type":"","category":"c","label":"l","helpText":""},"operations":[]})"},
        {R"({"vantorelVersion":"0.5.0","operations":[{"NodeRemove":"b"},{"NodeRemove":"a"},{"NodeRemove":"b"}]})",
         R"({"vantorelVersion":"0.6.0","operations":[{"NodeRemove":"b"},{"NodeRemove":"a"},{"NodeRemove":"b"}]})"},
    };
    for (const auto& c : cases) {
        auto old = v0_5::read_document(json(c.old_doc));
        ASSERT_TRUE(old) << c.old_doc << ": " << old.error().message();
        // The old document is moved from, so nothing below may read it again.
        const v0_6::JsonGraph now = migrate_v0_6_0(std::move(*old));
        EXPECT_EQ(now.vantorel_version, "0.6.0");
        // The old samples carry four metadata keys at most; color and deprecated have no source
        // there and must stay absent.
        EXPECT_FALSE(now.metadata.color || now.metadata.deprecated);
        EXPECT_EQ(compact(v0_6::write_document(now)), c.new_doc);
    }
}

}  // namespace
}  // namespace exec_graph_toolbox::versions
