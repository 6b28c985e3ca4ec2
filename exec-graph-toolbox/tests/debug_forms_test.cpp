/*
 * Fixes the exact debug text of ids, naming errors and graph errors. Values go through debug, some
 * with a FormatSpec, and the whole string is compared, so a changed field name, quote or space is
 * a failure. Errors without data print just their name, while errors with data print it in
 * parentheses or as named fields in braces.
 */
#include "exec-graph-toolbox/error.hpp"
#include "exec-graph-toolbox/registry.hpp"

#include "support/text/debug.hpp"

#include <gtest/gtest.h>

namespace exec_graph_toolbox {
namespace {

using registry::ContainerKind;
using registry::DataTypeId;
using registry::IdentError;
using registry::PathError;
using registry::RegistryError;
using registry::ScalarDataTypeId;
using support::text::debug;
using support::text::FormatSpec;

TEST(DebugForms, Identifiers) {
    EXPECT_EQ(debug(ScalarDataTypeId{12}), "ScalarDataTypeId(12)");
    // The hex flags given for the wrapper reach the number inside it: 255 prints as FF or ff, with
    // no 0x prefix.
    EXPECT_EQ(debug(ScalarDataTypeId{255}, FormatSpec{.hex_upper = true}), "ScalarDataTypeId(FF)");
    EXPECT_EQ(debug(ScalarDataTypeId{255}, FormatSpec{.hex_lower = true}), "ScalarDataTypeId(ff)");
    EXPECT_EQ(debug(DataTypeId::flow()), "Flow");
    EXPECT_EQ(debug(DataTypeId::wildcard(3, ContainerKind::Array)), "Wildcard { idx: 3, container: Array }");
    EXPECT_EQ(debug(DataTypeId::concrete(ScalarDataTypeId{5}, ContainerKind::Option)),
              "Concrete { scalar: ScalarDataTypeId(5), container: Option }");
    EXPECT_EQ(debug(DataTypeId::concrete(ScalarDataTypeId{5})), "Concrete { scalar: ScalarDataTypeId(5), container: Single }");
    EXPECT_EQ(debug(ScalarDataTypeId{7}, FormatSpec{.pretty = true}), "ScalarDataTypeId(\n    7,\n)");
}

TEST(DebugForms, NamingErrors) {
    struct Case {
        // Owns the text, since the debug call that made it is over before the loop compares it.
        std::string text;
        std::string_view expected;
    };
    // Text is quoted and escaped as in source: a double quote inside a string gets a backslash,
    // and so does a single quote inside a character. A nested error appears in its own debug form,
    // as in err: InvalidChar.
    const Case cases[] = {
        {debug(registry::TypeNameError::UnexpectedWildcard), "UnexpectedWildcard"},
        {debug(registry::InvalidDataType{"a \"b\""}), R"(InvalidDataType("a \"b\""))"},
        {debug(PathError::Empty), "Empty"},
        {debug(PathError::InvalidChar), "InvalidChar"},
        {debug(IdentError::empty()), "Empty"},
        {debug(IdentError::too_short(3)), "TooShort { min_len: 3 }"},
        {debug(IdentError::too_long(128)), "TooLong { max_len: 128 }"},
        {debug(IdentError::invalid_first_char(U'9')), "InvalidFirstChar('9')"},
        {debug(IdentError::invalid_first_char(U'\'')), R"(InvalidFirstChar('\''))"},
        {debug(IdentError::invalid_char(U'/', U'.')), "InvalidChar { ch: '/', sep: '.' }"},
        {debug(RegistryError::data_already_registered(ScalarDataTypeId{12}, "vec3")),
         R"(DataAlreadyRegistered { id: ScalarDataTypeId(12), name: "vec3" })"},
        {debug(RegistryError::invalid_name("a b", PathError::InvalidChar)), R"(InvalidName { name: "a b", err: InvalidChar })"},
        {debug(RegistryError::invalid_node_name("", IdentError::empty())), R"(InvalidNodeName { name: "", err: Empty })"},
        {debug(RegistryError::node_already_registered("math/add")), R"(NodeAlreadyRegistered { name: "math/add" })"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(DebugForms, GraphError) {
    using namespace error;
    EXPECT_EQ(debug(PinLocation::in("b")), R"(In("b"))");
    EXPECT_EQ(debug(PinLocation::out("out-2")), R"(Out("out-2"))");
    // Splitting m1::inner gives two locations and the pin lands on the last, so m1 shows None and
    // inner shows Some.
    EXPECT_EQ(debug(GraphError::at_pin("bad", "m1::inner", PinDirection::In, "b")),
              R"(Error { message: "bad", backtrace: StackTrace([("m1", None), ("inner", Some(In("b")))]) })");
    EXPECT_EQ(debug(GraphError("none")), R"(Error { message: "none", backtrace: StackTrace([]) })");
}

}  // namespace
}  // namespace exec_graph_toolbox
