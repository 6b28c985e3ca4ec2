// Reading a document in one pass, straight from its text into the records of its version,
// and handing each step's record to the next without a JSON value in between, against the
// chain through JSON values: on every document of a corpus and on variants of each that
// reach the corners where the two could part (a key that repeats, a skipped number out of
// range or nesting too deep, the version key last or repeated, nulls, array forms, cut
// texts), both give the same document or the same error. And writing a document's text
// without a tree, against the text of its tree.

#include <filesystem>
#include <limits>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "exec-graph-toolbox/error.hpp"
#include "exec-graph-toolbox/graphv6.hpp"
#include "exec-graph-toolbox/tests/graphv6_test_support.hpp"
#include "exec-graph-toolbox/tests/versions_old_helpers.hpp"
#include "exec-graph-toolbox/versions/load.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"
#include "support/tests/source_tree.hpp"

namespace exec_graph_toolbox::versions {
namespace {

namespace fs = std::filesystem;

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The documents of the toolbox's fixtures and the examples' projects.
std::vector<std::string> corpus() {
    std::vector<std::string> texts;
    for (const char* dir : {"exec-graph-toolbox/tests/data/v06", "exec-graph-toolbox/tests/data/old", "examples"}) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(support::testing::source_path(dir), ec), end; !ec && it != end;
             it.increment(ec)) {
            if (it->is_regular_file() && it->path().extension() == ".json") texts.push_back(read_whole(it->path()));
        }
    }
    EXPECT_GE(texts.size(), 20u) << "the corpus is missing";
    return texts;
}

// The chain through JSON values, from text.
std::expected<v0_6::JsonGraph, error::GraphError> through_values(std::string_view text) {
    auto value = support::json::parse(text);
    if (!value) return std::unexpected(error::graph_error_from(value.error()));
    return upgrade_document_through_values(std::move(*value));
}

// The graph a text loads into, as the programs load it (the operations handed over as they are
// read or upgraded), against the replay of the document of the chain through JSON values: the
// same graph, the same saved text, or the same error.
void expect_same_graph(std::string_view text,
                       const std::expected<v0_6::JsonGraph, error::GraphError>& reference, std::string_view what) {
    auto loaded = parse_graph_document<graphv6::GraphV6>(text);
    auto replayed = reference ? replay_operations<graphv6::GraphV6>(*reference)
                              : std::expected<graphv6::GraphV6, error::GraphError>(std::unexpect, reference.error());
    ASSERT_EQ(loaded.has_value(), replayed.has_value())
        << what << " (graph): " << (loaded ? replayed.error().message() : loaded.error().message());
    if (!loaded) {
        EXPECT_EQ(loaded.error().message(), replayed.error().message()) << what << " (graph)";
        return;
    }
    EXPECT_EQ(graphv6::testing::state_json(*loaded), graphv6::testing::state_json(*replayed)) << what << " (graph)";
    EXPECT_TRUE(loaded->document() == replayed->document()) << what << " (graph's document)";
    EXPECT_EQ(graph_to_text(loaded->document(), true), graph_to_text(replayed->document(), true)) << what << " (saved)";
}

void expect_same(std::string_view text, std::string_view what) {
    const auto one_pass = upgrade_document_text(text);
    const auto reference = through_values(text);
    expect_same_graph(text, reference, what);
    ASSERT_EQ(one_pass.has_value(), reference.has_value())
        << what << ": " << (one_pass ? reference.error().message() : one_pass.error().message()) << "\n" << text;
    if (one_pass) {
        EXPECT_TRUE(*one_pass == *reference) << what << "\n" << text;
    } else {
        EXPECT_EQ(one_pass.error().message(), reference.error().message()) << what << "\n" << text;
    }
    // and from a tree
    if (auto value = support::json::parse(text)) {
        const auto from_tree = upgrade_document(*value);
        ASSERT_EQ(from_tree.has_value(), reference.has_value()) << what << " (tree)";
        if (from_tree) {
            EXPECT_TRUE(*from_tree == *reference) << what << " (tree)";
        } else {
            EXPECT_EQ(from_tree.error().message(), reference.error().message()) << what << " (tree)";
        }
    }
}

// Every occurrence of `from` in `text` replaced by `to`, one at a time (at most `limit`).
std::vector<std::string> each_replaced(const std::string& text, std::string_view from, std::string_view to,
                                       std::size_t limit = 4) {
    std::vector<std::string> out;
    for (std::size_t at = text.find(from); at != std::string::npos && out.size() < limit; at = text.find(from, at + 1)) {
        std::string copy = text;
        copy.replace(at, from.size(), to);
        out.push_back(std::move(copy));
    }
    return out;
}

// The document object with its top-level keys in another order (the first moved last), or in
// the array form of its record; nothing for a text that is no object.
std::optional<std::string> top_level_variant(std::string_view text, bool as_array) {
    auto value = support::json::parse(text);
    if (!value || !value->is_object() || value->get_object().empty()) return std::nullopt;
    const boost::json::object& object = value->get_object();
    if (as_array) {
        boost::json::array items;
        for (const auto& entry : object) items.push_back(entry.value());
        return test::compact(items);
    }
    boost::json::object reordered;
    for (auto it = std::next(object.begin()); it != object.end(); ++it) reordered.emplace(it->key(), it->value());
    reordered.emplace(object.begin()->key(), object.begin()->value());
    return test::compact(reordered);
}

TEST(LoadOnePass, CorpusAndItsVariantsReadAsThroughValues) {
    test::LogCapture quiet;  // the migrations' warnings about the old fixtures
    const std::vector<std::string> texts = corpus();
    std::size_t read = 0;
    for (const std::string& text : texts) {
        expect_same(text, "as it is");
        read += upgrade_document_text(text).has_value() ? 1 : 0;
        if (HasFatalFailure()) return;
        const std::string compact = support::json::parse(text) ? test::compact(*support::json::parse(text)) : text;

        std::vector<std::pair<std::string, std::string>> variants;
        const auto add = [&](std::string_view what, std::vector<std::string> list) {
            for (auto& v : list) variants.emplace_back(what, std::move(v));
        };
        // a key repeated in a record: the tree keeps the last value at the first place
        add("repeated id", each_replaced(compact, R"("id":)", R"("id":"twice","id":)"));
        add("repeated id last", each_replaced(compact, R"("id":)", R"("id":7,"id":)"));
        add("repeated operation key", each_replaced(compact, R"({"NodeAdd":)", R"({"NodeRemove":"x","NodeAdd":)"));
        add("repeated version", each_replaced(compact, R"("vantorelVersion":)", R"("vantorelVersion":"0.4.0","vantorelVersion":)", 1));
        // what an unknown key holds must still be a value the parser accepts
        add("skipped number out of range", each_replaced(compact, R"("id":)", R"("unknown":[1e400],"id":)", 2));
        add("skipped number in range", each_replaced(compact, R"("id":)", R"("unknown":{"a":[-1,2.5e3,true,null,"\u00e9"]},"id":)", 2));
        add("skipped nesting too deep",
            each_replaced(compact, R"("id":)", R"("unknown":)" + std::string(130, '[') + std::string(130, ']') + ",\"id\":", 1));
        add("skipped nesting deep", each_replaced(compact, R"("id":)", R"("unknown":)" + std::string(100, '[') + std::string(100, ']') + ",\"id\":", 1));
        // nulls where optional values stand
        add("null value", each_replaced(compact, R"("value":)", R"("value":null,"v":)"));
        add("null description", each_replaced(compact, R"("label":)", R"("description":null,"label":)", 2));
        add("null metadata", each_replaced(compact, R"("metadata":{)", R"("metadata":null,"m":{)", 1));
        // numbers of every kind where floats stand
        add("integer position", each_replaced(compact, R"("position":[)", R"("position":[18446744073709551615,-9223372036854775808],"p":[)", 2));
        add("huge integer position", each_replaced(compact, R"("position":[)", R"("position":[1e308,123456789012345678901234567890],"p":[)", 2));
        // records as arrays of their values
        add("edge as array", each_replaced(compact, R"({"ConnectionAdd":{"source":)", R"({"ConnectionAdd":["a","out-0","b","in-0"],"x":{"source":)", 2));
        // a text cut short, and one that goes on
        for (std::size_t n = 0; n < compact.size(); n += std::max<std::size_t>(1, compact.size() / 23))
            variants.emplace_back("cut", compact.substr(0, n));
        variants.emplace_back("trailing", compact + " x");
        if (auto v = top_level_variant(text, false)) variants.emplace_back("first key last", *v);
        if (auto v = top_level_variant(text, true)) variants.emplace_back("document as array", *v);

        for (const auto& [what, variant] : variants) {
            expect_same(variant, what);
            if (HasFatalFailure()) return;
        }
    }
    EXPECT_GE(read, 15u) << "most of the corpus should load";
}

TEST(DocumentText, WrittenAsTheTextOfItsTree) {
    test::LogCapture quiet;
    std::size_t written = 0;
    for (const std::string& text : corpus()) {
        auto doc = upgrade_document_text(text);
        if (!doc) continue;
        ++written;
        for (const bool pretty : {false, true}) {
            const boost::json::value tree = graph_to_value(*doc);
            const std::string expected = pretty ? support::json::write_pretty_json(tree) : test::compact(tree);
            EXPECT_EQ(graph_to_text(*doc, pretty), expected) << (pretty ? "pretty" : "compact");
        }
    }
    EXPECT_GE(written, 15u);

    // what a document holds that the corpus may not: every optional key absent and present,
    // nulls, numbers of every kind in values (integers past 64 bits up to the ends of the 128-bit
    // ranges, and one past them), floats that are integral, huge and not finite
    const std::string wide = "340282366920938463463374607431768211455,-170141183460469231731687303715884105728,"
                             "18446744073709551616,-9223372036854775809";
    const std::string every = R"({"vantorelVersion":"0.6.0","metadata":{"label":"L","deprecated":""},"operations":[)"
        R"({"NodeAdd":{"id":"a","type":"t","position":[1.5,-0.0],"inputs":[{"id":"in-0","label":"x","description":"d","valueType":"f64","value":{"k":[1,-2,2.5,1e300,18446744073709551615,)" +
        wide + R"(,340282366920938463463374607431768211456,"\u00e9\n"]}}],"outputs":[]}},)"
        R"({"NodeMove":{"id":"a","position":[1e16,1e-7]}},{"NodeSetInput":{"id":"a","socket":"in-0"}},)"
        R"({"NodeSetInput":{"id":"a","socket":"in-0","value":null}},{"NodeSetInput":{"id":"a","socket":"in-0","value":[]}},)"
        R"({"CommentAdd":{"id":"c","text":"t","nodes":["a"],"color":"red"}},{"CommentEdit":{"id":"c"}},)"
        R"({"CommentEdit":{"id":"c","text":"u","color":"blue"}},{"CommentRemove":"c"},{"SetGraphType":"agent"},)"
        R"({"NodeReplace":{"id":"a","type":"u","inputs":[],"outputs":[{"id":"o","label":"o","valueType":"flow"}]}},)"
        R"({"NodeRemove":"a"},{"UnDefineType":"x"},{"UnDefineNode":"y"}]})";
    auto doc = upgrade_document_text(every);
    ASSERT_TRUE(doc) << doc.error().message();
    doc->operations.push_back(NodeMove{"a", Position{std::numeric_limits<double>::infinity(), 0.0}});
    for (const bool pretty : {false, true}) {
        const boost::json::value tree = graph_to_value(*doc);
        EXPECT_EQ(graph_to_text(*doc, pretty), pretty ? support::json::write_pretty_json(tree) : test::compact(tree));
    }
    // the wide integers keep every digit, as bare numbers
    EXPECT_NE(graph_to_text(*doc, false).find("," + wide + ","), std::string::npos) << graph_to_text(*doc, false);
}

}  // namespace
}  // namespace exec_graph_toolbox::versions
