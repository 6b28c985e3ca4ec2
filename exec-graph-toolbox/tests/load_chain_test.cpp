// Loading documents of every version: the version text and where the chain starts, the
// chain from an old document to 0.6, the failures that end it, and the replay into an
// editable graph (here a small stand-in that keeps the edit model's contract).

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec-graph-toolbox/tests/versions_old_helpers.hpp"
#include "exec-graph-toolbox/versions/load.hpp"
#include "exec-graph-toolbox/versions/operation_json.hpp"
#include "support/tests/source_tree.hpp"

namespace exec_graph_toolbox::versions {
namespace {

using error::GraphError;

using test::compact;
using test::json;

// The path is fixed to the v06 data directory, so fixtures in an older format, such as
// `chain_v0_2.json`, have to lie there too.
std::string fixture_text(std::string_view name) {
    return ::support::testing::read_source_file("exec-graph-toolbox/tests/data/v06/" + std::string(name));
}

// Stand-in for the editable graph: node ids must be unique, removals must find their node,
// definitions and a graph type that does not change are accepted without being logged.
struct StandInGraph {
    // Holds the log of operations that took effect, which is what the tests compare, not a copy of
    // the loaded document.
    v0_6::JsonGraph saved;
    // Starts as generic, so a document that sets `generic` on a fresh graph changes nothing and
    // leaves no log entry.
    GraphType type = GraphType::generic;
    std::set<std::string> nodes;

    // Returned by reference, so whatever a caller writes lands in `saved` itself.
    // `apply_operation` only appends operations there; it never sets the metadata.
    v0_6::JsonGraph& document() { return saved; }
};

// Ends in one of three ways: an error with the graph unchanged, an early return with an empty
// optional for operations that have no effect, or a log entry plus the inverse where one is built.
// A successful NodeRemove is logged but has no inverse, so an empty result alone does not mean
// that nothing happened.
std::expected<std::optional<Operation>, GraphError> apply_operation(StandInGraph& g, Operation op) {
    std::optional<Operation> inverse;
    if (auto* add = std::get_if<NodeAdd>(&op)) {
        // `insert` does the duplicate check and the store in one go. On a duplicate the set is
        // unchanged and the return comes before the log, so a refused node leaves no trace.
        if (!g.nodes.insert(add->node.id).second)
            return std::unexpected(GraphError(fmt::format("node with id `{}` already exists", add->node.id)));
        // The id is copied while `add` still points into `op`; the `push_back` at the end moves
        // `op` away.
        inverse = NodeRemove{add->node.id};
    } else if (auto* remove = std::get_if<NodeRemove>(&op)) {
        if (g.nodes.erase(remove->id) == 0) return std::unexpected(GraphError("node not found"));
    } else if (auto* set = std::get_if<SetGraphType>(&op)) {
        if (set->graph_type == g.type) return std::optional<Operation>{};
        // Must come before the assignment below, or the inverse would hold the new type instead of
        // the one to go back to.
        inverse = SetGraphType{g.type};
        g.type = set->graph_type;
    } else if (op.index() >= 1 && op.index() <= 4) {
        // The range 1 to 4 goes by position in the Operation variant, so reordering its
        // alternatives changes which operations are dropped here.
        return std::optional<Operation>{};  // definitions: accepted, no effect
    }
    // Also reached by kinds without a branch above, such as ConnectionAdd. They are logged
    // unchecked: this graph does not test whether the connected nodes exist.
    g.saved.operations.push_back(std::move(op));
    return inverse;
}

// Reports a mismatch with the concept at this one spot instead of somewhere inside the loading
// templates that the tests instantiate.
static_assert(EditableGraph<StandInGraph>);

TEST(LoadVersion, ParseTable) {
    using K = VersionError::Kind;
    // `version` decides which half of a row counts: when it is set, `error` and `message` are
    // ignored.
    struct Case {
        std::string_view text;
        std::optional<GraphVersion> version;
        VersionError error;
        std::string_view message;
    };
    // A version has three or four parts, each from 0 to 255, and a left-out fourth part reads as
    // 0. One leading plus sign and leading zeros are accepted. A wrong number of parts is an
    // InvalidString without text; otherwise the first bad part is named and quoted unchanged. So
    // `...` has four empty parts and fails on the major one, while ` 0.6.0` keeps its space and
    // gives a message with two spaces.
    const Case cases[] = {
        {"0.6.0", GraphVersion{0, 6, 0, 0}, {}, ""},
        {"0.3.0.0", GraphVersion{0, 3, 0, 0}, {}, ""},
        {"1.2.3.4", GraphVersion{1, 2, 3, 4}, {}, ""},
        {"+0.+6.+0", GraphVersion{0, 6, 0, 0}, {}, ""},
        {"00.006.000", GraphVersion{0, 6, 0, 0}, {}, ""},
        {"255.255.255.255", GraphVersion{255, 255, 255, 255}, {}, ""},
        {"0.6", std::nullopt, {K::InvalidString, ""}, "invalid version string"},
        {"0.6.0.0.0", std::nullopt, {K::InvalidString, ""}, "invalid version string"},
        {"", std::nullopt, {K::InvalidString, ""}, "invalid version string"},
        {"...", std::nullopt, {K::InvalidMajor, ""}, "invalid major version: "},
        {"0.6.0.x", std::nullopt, {K::InvalidBuild, "x"}, "invalid build version: x"},
        {"0.256.0", std::nullopt, {K::InvalidMinor, "256"}, "invalid minor version: 256"},
        {" 0.6.0", std::nullopt, {K::InvalidMajor, " 0"}, "invalid major version:  0"},
        {"0.-1.0", std::nullopt, {K::InvalidMinor, "-1"}, "invalid minor version: -1"},
        {"0.6.+", std::nullopt, {K::InvalidPatch, "+"}, "invalid patch version: +"},
        {"0.6.++1", std::nullopt, {K::InvalidPatch, "++1"}, "invalid patch version: ++1"},
        {"0.6.0.", std::nullopt, {K::InvalidBuild, ""}, "invalid build version: "},
        {"x.y.z", std::nullopt, {K::InvalidMajor, "x"}, "invalid major version: x"},  // the first part decides
        {"0.6.0.99999999999999999999", std::nullopt, {K::InvalidBuild, "99999999999999999999"},
         "invalid build version: 99999999999999999999"},
    };
    for (const auto& c : cases) {
        auto v = parse_graph_version(c.text);
        if (c.version) {
            ASSERT_TRUE(v) << c.text;
            EXPECT_EQ(*v, *c.version) << c.text;
        } else {
            ASSERT_FALSE(v) << c.text;
            EXPECT_EQ(v.error(), c.error) << c.text;
            EXPECT_EQ(v.error().message(), c.message) << c.text;
        }
    }
}

TEST(LoadVersion, FirstStepAndVersionText) {
    const std::pair<std::string_view, int> steps[] = {
        {"0.1.0", 1}, {"0.2.0", 1},   {"0.2.0.0", 1}, {"0.2.5", 2},   {"0.2.0.1", 2},       {"0.3.0", 2},
        {"0.3.0.1", 3}, {"0.4.0", 3}, {"0.5.0", 4},   {"0.5.0.1", 5}, {"0.5.1", 5},         {"0.6.0", 5},
        {"0.7.0", 5}, {"255.255.255.255", 5}, {"0.0.0", 1},
    };
    // The parse result is dereferenced unchecked, so each text in the table must be a valid
    // version.
    for (auto [text, step] : steps) EXPECT_EQ(first_upgrade_step(*parse_graph_version(text)), step) << text;

    // Only a string under the key of an object counts. A document that is itself the string
    // `0.6.0` still gets the default.
    for (std::string_view doc : {R"({})", R"({"vantorelVersion":0.6})", R"({"vantorelVersion":null})",
                                 R"([])", R"("0.6.0")", R"({"vantorelVersion":{"v":"0.6.0"}})"})
        EXPECT_EQ(document_version_text(json(doc)), "0.1.0") << doc;
    // The text is handed on without a check; rejecting `x` is left to `parse_graph_version`.
    EXPECT_EQ(document_version_text(json(R"({"vantorelVersion":"x"})")), "x");
}

TEST(LoadChain, OldDocumentRunsEveryStep) {
    auto doc = upgrade_document_text(fixture_text("chain_v0_2.json"));
    ASSERT_TRUE(doc) << doc.error().message();
    EXPECT_EQ(doc->vantorel_version, "0.6.0");
    EXPECT_EQ(doc->metadata.label, "Fail fast");
    EXPECT_EQ(doc->metadata.help_text, "");
    EXPECT_FALSE(doc->metadata.color || doc->metadata.deprecated);

    std::vector<std::string> kinds;
    for (const auto& op : doc->operations) kinds.emplace_back(operation_name(op));
    // The order matters below, where the second NodeAdd is taken by index 4 and the first
    // DefineNode by index 1.
    EXPECT_EQ(kinds, (std::vector<std::string>{"DefineType", "DefineNode", "DefineNode", "NodeAdd", "NodeAdd",
                                               "ConnectionAdd"}));
    // the node that no catalogue knows is gone; the literal input travelled along
    const auto& thrower = std::get<NodeAdd>(doc->operations[4]).node;
    EXPECT_EQ(thrower.id, "throw");
    EXPECT_EQ(thrower.position, (Position{150.0, 50.0}));
    // Searches by value rather than by socket, so the check does not depend on which input the
    // upgrade puts the literal in.
    bool found = false;
    for (const auto& s : thrower.inputs)
        if (s.value && s.value->get() == boost::json::value("boom")) found = true;
    EXPECT_TRUE(found) << compact(to_value(doc->operations[4]));
    // definitions carry the current form of the node specification
    const auto& spec = *std::get<DefineNode>(doc->operations[1]).spec;
    EXPECT_FALSE(spec.type.empty());

    // The first half ends with the upgraded document; this call also replays it. Of the six
    // operations, one DefineType and two DefineNode leave no log entry, which gives the three
    // expected below.
    auto graph = upgrade_graph<StandInGraph>(json(fixture_text("chain_v0_2.json")));
    ASSERT_TRUE(graph) << graph.error().message();
    EXPECT_EQ(graph->saved.vantorel_version, "0.6.0");
    EXPECT_EQ(graph->saved.operations.size(), 3u);  // the definitions are not logged
    EXPECT_EQ(graph->nodes, (std::set<std::string>{"start", "throw"}));
}

TEST(LoadChain, FailuresEndTheLoad) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    const Case cases[] = {
        {R"({"vantorelVersion":"0.6.0","operations":[]} x)", "trailing characters at line 1 column 45"},
        {"{\"vantorelVersion\":\n\"0.6.0\",", "EOF while parsing a value at line 2 column 8"},
        {R"({"vantorelVersion":"0.6","operations":[]})", "invalid version string"},
        {R"({"vantorelVersion":"0.6.0.x","operations":[]})", "invalid build version: x"},
        {R"({"vantorelVersion":"0.256.0","operations":[]})", "invalid minor version: 256"},
        {R"({"operations":[]})", "missing field `nodes`"},
        // a version that is no string means 0.1.0, and the oldest shape wants a string there
        {R"({"vantorelVersion":1,"operations":[]})", "invalid type: integer `1`, expected a string"},
        {R"([])", "invalid length 0, expected struct JsonGraph with 3 elements"},
        {R"(17)", "invalid type: integer `17`, expected struct JsonGraph"},
        {R"({"vantorelVersion":"0.5.0","nodes":[]})", "missing field `operations`"},
        {R"({"vantorelVersion":"0.4.0","nodes":[]})", "missing field `edges`"},
        {R"({"vantorelVersion":"0.7.0","metadata":null,"operations":[]})",
         "invalid type: null, expected struct GraphMetadata"},
        {R"({"vantorelVersion":"0.6.0","operations":[{"NodeAdd":{"id":"a","type":"t","position":[0,0],"inputs":[],"outputs":[]}},{"NodeAdd":{"id":"b","type":"t","position":[0,0],"inputs":[],"outputs":[]}},{"NodeAdd":{"id":"a","type":"t","position":[0,0],"inputs":[],"outputs":[]}}]})",
         "node with id `a` already exists"},
    };
    for (const auto& c : cases) {
        auto graph = parse_graph_document<StandInGraph>(c.text);
        ASSERT_FALSE(graph) << c.text;
        EXPECT_EQ(graph.error().message(), c.message) << c.text;
        // A load error carries only its message, even when a particular node caused it, as in the
        // duplicate id row.
        EXPECT_TRUE(graph.error().locations().empty()) << c.text;
    }
}

TEST(LoadChain, NewerVersionsAreReadAsTheCurrentFormat) {
    // metadata with one key is no 0.5 metadata: only documents above 0.5.0 skip step 4
    const std::string_view body = R"("metadata":{"label":"L"},"operations":[{"SetGraphType":"world"}])";
    for (std::string_view version : {"0.5.0.1", "0.5.1", "0.6.0", "0.7.0", "255.255.255.255"}) {
        // Doubled braces come out as single ones. `body` goes in as an argument, so its own braces
        // need no doubling.
        auto graph = parse_graph_document<StandInGraph>(fmt::format(R"({{"vantorelVersion":"{}",{}}})", version, body));
        ASSERT_TRUE(graph) << version << ": " << graph.error().message();
        EXPECT_EQ(graph->saved.vantorel_version, "0.6.0");
        EXPECT_EQ(graph->saved.metadata.label, "L");
        EXPECT_EQ(graph->type, GraphType::world);
    }
    // The same body at exactly 0.5.0 does go through step 4, which reads the full metadata and
    // misses `type` first.
    auto as_v05 = parse_graph_document<StandInGraph>(fmt::format(R"({{"vantorelVersion":"0.5.0",{}}})", body));
    ASSERT_FALSE(as_v05);
    EXPECT_EQ(as_v05.error().message(), "missing field `type`");
}

TEST(LoadChain, OlderFormDocumentUpgradesItsDefinitions) {
    // This only upgrades and does not replay, so removing the node `x`, which was never added, is
    // no error here.
    auto doc = upgrade_document(json(
        R"({"vantorelVersion":"0.5.0","metadata":{"type":"t","category":"c","label":"l","helpText":""},"operations":[{"DefineNode":{"type":"compare/equal","category":"C","theme":"green","traits":["Eq"],"label":"==","inputs":[{"label":"A","helpText":"","type":"wildcard","container":"single","count":"one","isConst":false}],"outputs":[]}},{"NodeRemove":"x"}]})"));
    ASSERT_TRUE(doc) << doc.error().message();
    // In the definition, the trait `Eq` becomes the pair `[0,"Eq"]`, the type `wildcard` becomes
    // `{"wildcard":0}`, and the empty help text and the false `isConst` are left out. The empty
    // `helpText` of the metadata stays, and so does the NodeRemove.
    EXPECT_EQ(compact(graph_to_value(*doc)),
              R"({"vantorelVersion":"0.6.0","metadata":{"type":"t","category":"c","label":"l","helpText":""},"operations":[{"DefineNode":{"type":"compare/equal","category":"C","theme":"green","traits":[[0,"Eq"]],"label":"==","inputs":[{"label":"A","type":{"wildcard":0},"container":"single","count":"one"}],"outputs":[]}},{"NodeRemove":"x"}]})");
}

TEST(LoadReplay, SavedDocumentAndCopies) {
    auto doc = v0_6::read_document(json(
        R"({"vantorelVersion":"0.9.0","operations":[{"DefineType":{"type":"u8"}},{"NodeAdd":{"id":"a","type":"t","position":[0,0],"inputs":[],"outputs":[]}},{"SetGraphType":"generic"},{"NodeRemove":"a"}]})"));
    ASSERT_TRUE(doc);
    // Copied before the replay, so that the comparison below would show any change made to the
    // source.
    const v0_6::JsonGraph kept = *doc;

    auto graph = parse_graph_v0_6<StandInGraph>(*doc);
    ASSERT_TRUE(graph) << graph.error().message();
    EXPECT_EQ(*doc, kept);  // the owner's document is untouched
    // Two of the four operations remain: the DefineType is not logged, and setting `generic`
    // changes nothing. The version 0.9.0 turns into 0.6.0, and whole-number positions are written
    // with a decimal point.
    EXPECT_EQ(compact(graph_to_value(graph->saved)),
              R"({"vantorelVersion":"0.6.0","operations":[{"NodeAdd":{"id":"a","type":"t","position":[0.0,0.0],"inputs":[],"outputs":[]}},{"NodeRemove":"a"}]})");

    // a document that does not replay gives its error; nothing stops
    v0_6::JsonGraph broken;
    broken.operations.push_back(NodeRemove{"missing"});
    auto failed = parse_graph_v0_6<StandInGraph>(broken);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "node not found");
}

TEST(LoadReplay, ProjectGraphs) {
    v0_6::JsonGraph first, second, broken;
    first.operations.push_back(NodeAdd{Node{"one", "t", {}, {}, {}}});
    second.operations.push_back(NodeAdd{Node{"two", "t", {}, {}, {}}});
    broken.operations.push_back(NodeRemove{"none"});

    std::map<std::string, StandInGraph> graphs;
    // One document may serve several names. For a repeated name the later graph replaces the
    // earlier one and is not merged with it, so `main` holds only `two`.
    auto loaded = load_project_graphs<StandInGraph>({{"main", &first}, {"other", &first}, {"main", &second}}, graphs);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(graphs.size(), 2u);
    EXPECT_EQ(graphs.at("main").nodes, std::set<std::string>{"two"});  // the later pair wins
    EXPECT_EQ(graphs.at("other").nodes, std::set<std::string>{"one"});
    EXPECT_EQ(first.operations.size(), 1u);

    // The load stops at the first failure but is not undone: `a` stays in the map, and neither `b`
    // nor the pair after it is stored. A caller that sees an error may hold a partly filled map.
    auto failed = load_project_graphs<StandInGraph>({{"a", &first}, {"b", &broken}, {"c", &second}}, graphs);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "node not found");
    EXPECT_TRUE(graphs.contains("a"));
    EXPECT_FALSE(graphs.contains("b"));
    EXPECT_FALSE(graphs.contains("c"));
}

TEST(LoadChain, BadInputNeverCrashes) {
    // truncations of a full document at every length, deep nesting and odd kinds
    const std::string full = fixture_text("all_operations.json");
    // Samples every seventh length, always short of the full text. Each cut has to fall inside the
    // JSON, because a prefix that lacks only trailing white space would still be a whole document.
    for (std::size_t n = 0; n < full.size(); n += 7) {
        auto doc = upgrade_document_text(std::string_view(full).substr(0, n));
        EXPECT_FALSE(doc) << n;
    }
    // The error comes at the 128th opening bracket, so the reader gives up long before it has
    // followed all 5000 levels.
    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    auto too_deep = upgrade_document_text(deep);
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().message(), "recursion limit exceeded at line 1 column 128");
    // deep values inside a socket are kept as they are and written back
    std::string nested = "1";
    // The 100 arrays sit inside four outer levels (document, operations list, operation, its
    // fields), which makes 104 and stays below the limit that the previous case hits at 128.
    for (int i = 0; i < 100; ++i) nested = "[" + nested + "]";
    auto ok = upgrade_document_text(fmt::format(
        R"({{"vantorelVersion":"0.6.0","operations":[{{"NodeSetInput":{{"id":"n","socket":"s","value":{}}}}}]}})",
        nested));
    ASSERT_TRUE(ok) << ok.error().message();
}

}  // namespace
}  // namespace exec_graph_toolbox::versions
