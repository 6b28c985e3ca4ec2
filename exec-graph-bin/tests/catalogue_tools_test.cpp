// The list printers, the built-in filter and the catalogue file's text, over a small registry.

#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "exec-graph-bin/catalogue_tools.hpp"
#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/registry/register_type.hpp"
#include "support/json/parse.hpp"

namespace vantorel_agent {
namespace {

namespace reg = exec_graph_runner::registry;
namespace node = exec_graph_runner::node;
using exec_graph_toolbox::registry::DataTypeId;

// Checks the list texts, the filter for built-in names and the catalogue text against a registry
// small enough to write the expected output by hand. This node class hands back the signature it
// was given, so a test can register a node of whatever shape it needs. The registry builder
// registers the types first, because the signatures refer to the id that comes back, and then the
// nodes.
class SignatureNode final : public node::DefinitionBase<SignatureNode> {
public:
    explicit SignatureNode(node::Signature signature) : signature_(std::move(signature)) {}
    node::Signature signature(const reg::Registry&) const override { return signature_; }
    // The tests read signatures and do not run nodes, so a plain event entry is enough to satisfy
    // the interface.
    node::NodeExecutor build(const node::BuildContext&) const override { return node::NodeExecutor::event_entry(); }

private:
    node::Signature signature_;
};

reg::Registry small_registry() {
    reg::Registry r = reg::registry_init();
    auto i64 = reg::register_type<std::int64_t>(r, "i64", "", reg::Color::Red, 0);
    reg::register_type<double>(r, "f64", "", reg::Color::Red, 0);
    const DataTypeId int_id = DataTypeId::concrete(i64);
    // The four signatures cover the printed forms: several inputs, no input, several outputs and
    // no output.
    node::Signature two_in_one_out;
    two_in_one_out.input(int_id).input(int_id).output(int_id);
    node::Signature none_in;
    none_in.output(int_id);
    node::Signature two_out;
    two_out.input(DataTypeId::flow()).output(DataTypeId::flow()).output(int_id);
    node::Signature no_out;
    no_out.input(int_id);
    r.register_node_value("math/add", std::make_shared<SignatureNode>(two_in_one_out));
    r.register_node_value("const", std::make_shared<SignatureNode>(none_in));
    // At 44 bytes this name exceeds the 30-byte minimum, which forces the column to widen.
    r.register_node_value("a/node/name/that/is/longer/than/thirty/bytes", std::make_shared<SignatureNode>(two_out));
    r.register_node_value("sink", std::make_shared<SignatureNode>(no_out));
    return r;
}

TEST(CatalogueTools, NodeLinesPadTheNameAndShowTheSignature) {
    reg::Registry r = small_registry();
    // Names go in unsorted and come out sorted. One input or output is printed bare, several are
    // put in parentheses, and none is shown as "()".
    EXPECT_EQ(node_list_text(r, {"sink", "math/add", "const"}),
              "const                          () -> i64\n"
              "math/add                       (i64, i64) -> i64\n"
              "sink                           i64 -> ()\n");
    const std::string long_name = "a/node/name/that/is/longer/than/thirty/bytes";
    // The column grows to 44, so "sink" gets 40 blanks of padding and then the separating one.
    EXPECT_EQ(node_list_text(r, {long_name, "sink"}),
              long_name + " flow -> (flow, i64)\nsink" + std::string(long_name.size() - 4, ' ') + " i64 -> ()\n");
    EXPECT_EQ(node_list_text(r, {}), "");
}

TEST(CatalogueTools, TypeLinesWithoutFieldsAreThePaddedName) {
    reg::Registry r = small_registry();
    // 3 bytes and 27 blanks fill the column; with no fields to show, the line ends there.
    EXPECT_EQ(type_list_text(r, {"i64", "f64"}), "f64" + std::string(27, ' ') + "\ni64" + std::string(27, ' ') + "\n");
}

TEST(CatalogueTools, NamesAndTheBuiltInFilter) {
    reg::Registry r = small_registry();
    EXPECT_EQ(collect_type_names(r), (std::set<std::string>{"f64", "i64"}));
    EXPECT_EQ(collect_registry_names(r).size(), 4u);
    std::vector<std::string> names{"z", "math/add", "b", "const", "a"};
    // Removes the registered names in place and keeps the rest in their given order: "math/add"
    // and "const" go, while "z", "b", "a" stay unsorted.
    is_primitive_filter(names, collect_registry_names(r));
    EXPECT_EQ(names, (std::vector<std::string>{"z", "b", "a"}));
}

TEST(CatalogueTools, CatalogueFileHasItsFourMembersInOrder) {
    reg::Registry r = reg::registry_init();
    reg::register_type<std::int64_t>(r, "i64", "", reg::Color::Red, 0);
    reg::register_type<double>(r, "f64", "", reg::Color::Red, 0);
    for (const char* name : {"b", "a", "c", "d"})
        r.register_node_value(name, std::make_shared<SignatureNode>(node::Signature{}));
    auto meta = exec_graph_runner::graph::build_node_catalogue(r, std::nullopt);
    std::string text = catalogue_text(meta);
    EXPECT_EQ(text.rfind("{\n  \"colors\": {\n    \"red\": {\n      \"background\": ", 0), 0u) << text.substr(0, 200);
    EXPECT_EQ(text.substr(text.size() - 2), "}\n");
    // The newline and exactly two blanks match a member of the outermost object, so a deeper key
    // of the same name, which is indented further, is not found by mistake.
    auto colors = text.find("\n  \"colors\"");
    auto types = text.find("\n  \"types\"");
    auto categories = text.find("\n  \"categories\"");
    auto nodes = text.find("\n  \"nodes\"");
    EXPECT_TRUE(colors < types && types < categories && categories < nodes) << text;
    // Parsing the text back shows that it is valid JSON and that no registered node or type was
    // lost.
    auto parsed = support::json::parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->at("nodes").as_array().size(), 4u);
    EXPECT_EQ(parsed->at("types").as_array().size(), 2u);
}

}  // namespace
}  // namespace vantorel_agent
