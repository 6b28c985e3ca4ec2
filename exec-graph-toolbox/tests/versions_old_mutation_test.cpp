// Damaged old documents: every value of the sample documents in turn replaced by a value of
// another kind, or every array cut short. Reading must fail cleanly or give a record that
// its writer writes back to the same record; a record that reads must also migrate (or fail
// with an error) into a document that the next version's reader accepts.

#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-toolbox/node_specs_json.hpp"
#include "exec-graph-toolbox/tests/versions_old_helpers.hpp"
#include "exec-graph-toolbox/versions/migrate_v0_3.hpp"
#include "exec-graph-toolbox/versions/migrate_v0_4.hpp"
#include "exec-graph-toolbox/versions/migrate_v0_5.hpp"
#include "support/log.hpp"

namespace exec_graph_toolbox::versions {
namespace {

using test::compact;
using test::json;

using Step = std::variant<std::size_t, std::string>;
using Path = std::vector<Step>;

// Appends the path of v and then the paths of the values below it, parents before children. here
// holds the path to v; it grows before a recursive call and is cut back after it, so the caller
// gets it back unchanged. From an empty path, {"a": [7]} gives three entries: the empty path,
// ["a"] and ["a", 0]. The root thus counts as a value to damage.
void collect_paths(const boost::json::value& v, Path& here, std::vector<Path>& out) {
    out.push_back(here);
    if (v.is_array()) {
        const auto& a = v.get_array();
        for (std::size_t i = 0; i < a.size(); ++i) {
            here.emplace_back(i);
            collect_paths(a[i], here, out);
            here.pop_back();
        }
    } else if (v.is_object()) {
        for (const auto& entry : v.get_object()) {
            // The key is copied into an owning string, so the path does not depend on the document
            // it was collected from.
            here.emplace_back(std::string(std::string_view(entry.key())));
            collect_paths(entry.value(), here, out);
            here.pop_back();
        }
    }
}

// Returns a reference into v, so assigning to the result changes the document in place; an empty
// path gives v itself. The path must come from a document of the same shape: the array index is
// not checked, and the object's operator[] inserts a null under a key that is missing.
boost::json::value& at(boost::json::value& v, const Path& path) {
    boost::json::value* cur = &v;
    for (const auto& step : path) {
        if (const auto* i = std::get_if<std::size_t>(&step))
            cur = &cur->as_array()[*i];
        else
            cur = &cur->as_object()[std::get<std::string>(step)];
    }
    return *cur;
}

// Every damaged copy of a document.
std::vector<boost::json::value> damaged(const boost::json::value& doc) {
    std::vector<Path> paths;
    Path here;
    collect_paths(doc, here, paths);
    // Some replacements keep the kind of the value they replace, such as "s" for another string,
    // so part of the copies can still read. A document of n values gives 6n copies, plus one for
    // each array that is not empty.
    const boost::json::value replacements[] = {nullptr, 7, -1.5, "s", boost::json::array(), boost::json::object()};
    std::vector<boost::json::value> out;
    for (const auto& path : paths) {
        for (const auto& r : replacements) {
            // Each copy starts from the untouched document and so carries a single change.
            auto copy = doc;
            at(copy, path) = r;
            out.push_back(std::move(copy));
        }
        auto copy = doc;
        // target points into copy and must not be used once copy has been moved into out.
        auto& target = at(copy, path);
        if (target.is_array() && !target.get_array().empty()) {
            target.get_array().pop_back();
            out.push_back(std::move(copy));
        }
    }
    return out;
}

// Writes a record that read, reads the text back and expects the same record.
template <class Graph, class Read, class Write>
void expect_round_trip(const Graph& graph, Read read, Write write, const boost::json::value& source) {
    // A failed ASSERT_TRUE leaves this helper but not the calling test, whose loop goes on with
    // the next document. Records are compared, not texts, because the source may hold unknown keys
    // that reading drops.
    const auto written = write(graph);
    auto again = read(written);
    ASSERT_TRUE(again) << again.error().message() << "\nsource: " << compact(source) << "\nwritten: " << compact(written);
    EXPECT_TRUE(*again == graph) << "source: " << compact(source);
}

// A present null socket value is written as null and reads back as absent.
v0_4::JsonGraph without_null_values(v0_4::JsonGraph graph) {
    // Without this step the round trip would compare a present null with an absent value and fail.
    // Outputs are left as they are.
    for (auto& node : graph.nodes)
        for (auto& socket : node.inputs)
            if (socket.value && socket.value->is_null()) socket.value.reset();
    return graph;
}

// Swallows log lines while it lives. The destructor sets an empty writer and does not put back an
// earlier one, so nesting it inside a LogCapture would end that capture early.
class QuietLog {
public:
    QuietLog() {
        support::log::set_writer([](support::log::Level, std::string_view) {});
    }
    ~QuietLog() { support::log::set_writer({}); }
};

// A document that reads goes through two migrations with a round trip after each step. Either the
// read or the second migration may fail; migrate_v0_3_0 returns a plain record and has no error
// case.
TEST(VersionsOldMutation, OldestShapeReadsOrFailsAndMigratesToTheNextShape) {
    QuietLog quiet;
    auto catalogue = support::json::from_value<std::vector<specs::v0_4::NodeSpec>>(test::fixture("catalogue_small.json"));
    ASSERT_TRUE(catalogue);
    int read_ok = 0, failed = 0;
    for (const char* name : {"variables_v0_2.json", "links_v0_3.json"}) {
        for (auto& doc : damaged(test::fixture(name))) {
            auto graph = v0_3::read_document(doc);
            if (!graph) {
                EXPECT_FALSE(graph.error().message().empty());
                ++failed;
                continue;
            }
            ++read_ok;
            expect_round_trip(*graph, v0_3::read_document, v0_3::write_document, doc);
            auto v03 = migrate_v0_3_0(*graph);
            // The result has the same record type as its input, so the v0_3 reader and writer
            // serve again. This check has to come before v03 is moved into the next migration.
            expect_round_trip(v03, v0_3::read_document, v0_3::write_document, doc);
            auto v04 = migrate_v0_4_0(std::move(v03), *catalogue);
            if (v04) expect_round_trip(without_null_values(std::move(*v04)), v0_4::read_document, v0_4::write_document, doc);
        }
    }
    // the damage reaches both outcomes
    EXPECT_GT(read_ok, 100);
    EXPECT_GT(failed, 100);
}

TEST(VersionsOldMutation, Version04ReadsOrFailsAndMigratesToTheNextShape) {
    QuietLog quiet;
    auto meta = support::json::from_value<specs::GraphMeta>(test::fixture("catalogue_v0_4_small.json"));
    ASSERT_TRUE(meta);
    DataTypeSpecs types;
    NodeSpecsV04 nodes;
    // If the catalogue lists a type twice, the later entry wins.
    for (auto& t : meta->types) types.insert_or_assign(t.type, t);
    for (auto& n : meta->nodes) nodes.insert_or_assign(n.type, n);
    int read_ok = 0, failed = 0;
    for (const char* name : {"links_v0_4.json", "macro_v0_4.json"}) {
        for (auto& doc : damaged(test::fixture(name))) {
            auto graph = v0_4::read_document(doc);
            if (!graph) {
                EXPECT_FALSE(graph.error().message().empty());
                ++failed;
                continue;
            }
            ++read_ok;
            // Has to run before the migration below, which takes the graph by move.
            expect_round_trip(*graph, v0_4::read_document, v0_4::write_document, doc);
            auto v05 = migrate_v0_5_0(std::move(*graph), types, nodes);
            if (v05) expect_round_trip(*v05, v0_5::read_document, v0_5::write_document, doc);
        }
    }
    // These lower bounds keep the test from passing with nothing checked: if no document could be
    // read, the round trips and migrations above would not run at all.
    EXPECT_GT(read_ok, 100);
    EXPECT_GT(failed, 100);
}

// No migration follows here, so a document either fails with a message or survives the round trip.
TEST(VersionsOldMutation, Version05ReadsOrFails) {
    int read_ok = 0, failed = 0;
    for (auto& doc : damaged(test::fixture("macro_v0_5.json"))) {
        auto graph = v0_5::read_document(doc);
        if (!graph) {
            EXPECT_FALSE(graph.error().message().empty());
            ++failed;
            continue;
        }
        ++read_ok;
        expect_round_trip(*graph, v0_5::read_document, v0_5::write_document, doc);
    }
    EXPECT_GT(read_ok, 100);
    EXPECT_GT(failed, 100);
}

}  // namespace
}  // namespace exec_graph_toolbox::versions
