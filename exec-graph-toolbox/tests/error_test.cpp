/*
 * Checks how graph errors point at a place in the graph and how they are put into text and JSON. A
 * node id is split at its double colons into a StackTrace, and a pin may be attached to the last
 * entry. GraphError carries that trace and report prints it, while locations_to_json turns the
 * trace itself into nested arrays. Errors of the lower layers enter through graph_error_from,
 * which carries over their message but adds no location.
 */
#include "exec-graph-toolbox/error.hpp"
#include "exec-graph-toolbox/error_json.hpp"
#include "exec-graph-toolbox/registry.hpp"
#include "exec-graph-toolbox/signature.hpp"

#include "support/error.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace exec_graph_toolbox::error {
namespace {

TEST(NodePath, Split) {
    struct Case {
        std::string_view id;
        std::vector<std::string> segments;
    };
    // The split works from the left and keeps empty parts. In a:::b the first two colons are the
    // separator, which leaves :b; in a::::b two separators meet with an empty part between them.
    // An empty id still gives one empty part, so the trace is not empty.
    const Case cases[] = {
        {"a::b", {"a", "b"}},
        {"node", {"node"}},
        {"", {""}},
        {"::a", {"", "a"}},
        {"a::::b", {"a", "", "b"}},
        {"a:::b", {"a", ":b"}},
        {"a:b", {"a:b"}},
        {"a::", {"a", ""}},
        {"outer::inner::node", {"outer", "inner", "node"}},
    };
    for (const Case& c : cases) {
        StackTrace expected;
        for (const std::string& s : c.segments) expected.push_back({s, std::nullopt});
        EXPECT_EQ(split_node_path(c.id), expected) << c.id;
    }
}

TEST(NodePath, PinGoesOnTheLastLocation) {
    EXPECT_EQ(node_path_with_pin("m1::add", PinDirection::Out, "out-0"),
              (StackTrace{{"m1", std::nullopt}, {"add", PinLocation::out("out-0")}}));
    EXPECT_EQ(node_path_with_pin("x", PinDirection::In, "in-1"), (StackTrace{{"x", PinLocation::in("in-1")}}));
}

TEST(GraphError, Report) {
    struct Case {
        GraphError error;
        std::string_view report;
    };
    const Case cases[] = {
        {GraphError("node not found"), "Error: node not found\n"},
        {GraphError::at_pin("wrong type", "m1::inner", PinDirection::In, "b"), "Error: wrong type\n  m1\n  inner in@b\n"},
        {GraphError::at_pin("m", "a::b::c", PinDirection::Out, "out"), "Error: m\n  a\n  b\n  c out@out\n"},
        {GraphError::at_node("m", "n"), "Error: m\n  n\n"},
        {GraphError("x", {{"n", PinLocation::in("in-0")}, {"n", PinLocation::out("out-12")}, {"n", std::nullopt}}),
         "Error: x\n  n in@in-0\n  n out@out-12\n  n\n"},
        // written as is: a message with line breaks spreads over several lines
        {GraphError("two\nlines"), "Error: two\nlines\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.report(), c.report);
        // Starts with a character in the string to prove that format_graph_errors appends to it
        // rather than replacing its content.
        std::string sink = ">";
        format_graph_errors(c.error, sink);
        EXPECT_EQ(sink, ">" + std::string(c.report));
    }
}

TEST(GraphError, LocationsAsJson) {
    struct Case {
        StackTrace locations;
        std::string_view json;
    };
    // A location becomes a pair of name and pin, where the pin is null or an object with the
    // single key in or out.
    const Case cases[] = {
        {split_node_path("m1::inner"), R"([["m1",null],["inner",null]])"},
        {node_path_with_pin("m1::inner", PinDirection::In, "b"), R"([["m1",null],["inner",{"in":"b"}]])"},
        {node_path_with_pin("a::b::c", PinDirection::Out, "out"), R"([["a",null],["b",null],["c",{"out":"out"}]])"},
        {{}, "[]"},
    };
    for (const Case& c : cases) {
        // Compares parsed values, so spacing in the expected text does not matter.
        EXPECT_EQ(boost::json::value(locations_to_json(c.locations)), boost::json::parse(c.json)) << c.json;
    }
}

TEST(GraphError, FromLowerErrorsByText) {
    struct Case {
        GraphError error;
        std::string_view message;
    };
    // Only the outer text of a wrapped error is kept, as the last row shows. The text of an inner
    // error gets into the message when the lower error writes it there itself, as invalid_name
    // does.
    const Case cases[] = {
        {graph_error_from(registry::InvalidDataType{"array<option<f64>>"}), "invalid data type: array<option<f64>>"},
        {graph_error_from(registry::RegistryError::data_already_registered(registry::ScalarDataTypeId{3}, "vec3")),
         "data type `vec3` already registered"},
        {graph_error_from(registry::RegistryError::invalid_name("", registry::PathError::Empty)),
         "invalid name ``: `identifier cannot be empty`"},
        {graph_error_from(signature::SignatureError::invalid_spec("variadic input must be last")),
         "invalid spec: variadic input must be last"},
        {graph_error_from(registry::IdentError::too_long(128)), "identifier is too long, must be at most 128 characters"},
        {graph_error_from(registry::PathError::InvalidChar), "identifier can only contain A-Z, a-z, 0-9, `_` and `-`"},
        {graph_error_from(registry::TypeNameError::InvalidContainer), "invalid container"},
        {graph_error_from(registry::DataTypeError{registry::DataTypeError::Kind::NotFound, "f64", {}}),
         "data type `f64` not found"},
        {graph_error_from(support::Error("invalid version string")), "invalid version string"},
        {graph_error_from(support::Error("outer", support::Error("inner"))), "outer"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_TRUE(c.error.locations().empty());
    }
}

}  // namespace
}  // namespace exec_graph_toolbox::error
