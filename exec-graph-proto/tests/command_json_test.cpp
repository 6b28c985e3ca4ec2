// The JSON twin of Command: worked examples and the texts of what fails.

#include <gtest/gtest.h>

#include <limits>

#include "exec-graph-proto/zenoh/command.hpp"
#include "support/text/debug.hpp"

namespace exec_graph_proto::zenoh {
namespace {

// Puts both results into one string: the logged form of a command that reads, or the message of
// the failure. An unexpected success in the failure table therefore shows what was read.
std::string outcome(std::string_view text) {
    auto r = parse_command_json(text);
    return r ? support::text::debug(*r) : r.error().message();
}

// Covers the object and array forms at both levels, the record and the message inside it. A
// missing `command` and a null one both give a Command with no member.
TEST(CommandJson, Reads) {
    struct Case {
        std::string_view text;
        Command expected;
    };
    constexpr float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {"{}", Command{}},
        {R"({"command":null})", Command{}},
        {R"( {"other": [1, {"x": null}], "command": null} )", Command{}},
        {"[null]", Command{}},
        {R"({"command":{"NavLand":{}}})", Command{CommandNavLand{}}},
        {R"({"command":{"NavLand":{"ignored":1}}})", Command{CommandNavLand{}}},
        {R"({"command":{"DoPause":[]}})", Command{CommandDoPause{}}},
        {R"([{"SessionDestroy":{}}])", Command{SessionDestroy{}}},
        {R"({"command":{"DoOrbit":{"lat":1,"lon":2,"alt":3,"radius":50}}})", Command{CommandDoOrbit{1, 2, 3, 50}}},
        {R"({"command":{"DoOrbit":[47.5, -8.25, 1e2, 0.5]}})", Command{CommandDoOrbit{47.5F, -8.25F, 100, 0.5F}}},
        // numbers round to the nearest float; beyond the float range, an infinity of its sign
        {R"({"command":{"DoReposition":{"lat":16777217,"lon":1e39,"alt":-1e39}}})",
         Command{CommandDoReposition{16777216.0F, inf, -inf}}},
        {R"({"command":{"DoReposition":{"lat":0.1,"lon":-0,"alt":3.4028235677973362e+38}}})",
         Command{CommandDoReposition{0.1F, -0.0F, std::numeric_limits<float>::max()}}},
        {R"({"command":{"SessionCreate":{"graph":"demo","start_paused":true}}})", Command{SessionCreate{"demo", true}}},
        {R"({"command":{"SessionCreate":["demo",false]}})", Command{SessionCreate{"demo", false}}},
        {R"({"command":{"SessionCreateRemote":{"start_paused":false,"project_uri":"http://h/projects/1/k"}}})",
         Command{SessionCreateRemote{"http://h/projects/1/k", false}}},
        {R"({"command":{"SessionAction":{"uuid":"not checked here","action":"go\u00e9"}}})",
         Command{SessionAction{"not checked here", "go\xc3\xa9"}}},
        {R"({"command":{"SessionDebugPause":{"uuid":"a"}}})", Command{SessionDebugPause{"a"}}},
        {R"({"command":{"SessionDebugResume":["b"]}})", Command{SessionDebugResume{"b"}}},
        {R"({"command":{"SessionDebugStep":{"uuid":"c"}}})", Command{SessionDebugStep{"c"}}},
        {R"({"command":{"ComponentArmDisarm":{"arm":true}}})", Command{CommandComponentArmDisarm{true}}},
        {R"({"command":{"NavTakeoff":{}}})", Command{CommandNavTakeoff{}}},
        {R"({"command":{"NavReturnToLaunch":{}}})", Command{CommandNavReturnToLaunch{}}},
    };
    for (const auto& c : cases) {
        auto r = parse_command_json(c.text);
        // ASSERT ends the whole test at the first text that doesn't read, because the next line
        // dereferences the result.
        ASSERT_TRUE(r) << c.text << ": " << r.error().message();
        EXPECT_EQ(*r, c.expected) << c.text;
    }
}

// The messages are compared whole, position included, so a change in wording or in the point where
// the reader stops shows up here.
TEST(CommandJson, Failures) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    const Case cases[] = {
        {R"({"command":{"DoOrbit":{"lat":1,"lon":2,"alt":3}}})", "missing field `radius` at line 1 column 47"},
        {R"({"command":{"SessionCreate":{"start_paused":true}}})", "missing field `graph` at line 1 column 49"},
        {R"({"command":{"SessionAction":{"action":"a"}}})", "missing field `uuid` at line 1 column 42"},
        {R"({"command":{"ComponentArmDisarm":{"arm":true,"arm":false}}})",
         "duplicate field `arm` at line 1 column 50"},
        {R"({"command":null,"command":null})", "duplicate field `command` at line 1 column 25"},
        // a member named without its message
        {R"({"command":"NavLand"})", "invalid type: unit variant, expected newtype variant at line 1 column 21"},
        {R"({"command":"Nope"})",
         "unknown variant `Nope`, expected one of `SessionCreate`, `SessionCreateRemote`, `SessionDestroy`, "
         "`SessionAction`, `SessionDebugPause`, `SessionDebugResume`, `SessionDebugStep`, `ComponentArmDisarm`, "
         "`NavTakeoff`, `NavLand`, `NavReturnToLaunch`, `DoReposition`, `DoPause`, `DoOrbit` at line 1 column 17"},
        {R"({"command":{"navLand":{}}})",
         "unknown variant `navLand`, expected one of `SessionCreate`, `SessionCreateRemote`, `SessionDestroy`, "
         "`SessionAction`, `SessionDebugPause`, `SessionDebugResume`, `SessionDebugStep`, `ComponentArmDisarm`, "
         "`NavTakeoff`, `NavLand`, `NavReturnToLaunch`, `DoReposition`, `DoPause`, `DoOrbit` at line 1 column 21"},
        // one member only
        {R"({"command":{"NavLand":{},"DoPause":{}}})", "invalid value: map, expected map with a single key at line 1 column 24"},
        {R"({"command":{}})", "invalid value: map, expected map with a single key at line 1 column 13"},
        // messages: an object or an array of the field values
        {R"({"command":{"SessionDestroy":5}})", "invalid type: integer `5`, expected struct SessionDestroy at line 1 column 30"},
        {R"({"command":{"DoOrbit":"x"}})", "invalid type: string \"x\", expected struct CommandDoOrbit at line 1 column 25"},
        {R"({"command":{"SessionCreate":["g"]}})",
         "invalid length 1, expected struct SessionCreate with 2 elements at line 1 column 33"},
        {R"({"command":{"DoPause":[1]}})", "trailing characters at line 1 column 24"},
        {R"({"command":{"SessionDebugStep":["a","b"]}})", "trailing characters at line 1 column 37"},
        {"[]", "invalid length 0, expected struct Command with 1 element at line 1 column 2"},
        {"5", "invalid type: integer `5`, expected struct Command at line 1 column 1"},
        {R"("command")", "invalid type: string \"command\", expected struct Command at line 1 column 9"},
        // field values
        {R"({"command":{"DoReposition":{"lat":"1","lon":2,"alt":3}}})",
         "invalid type: string \"1\", expected f32 at line 1 column 37"},
        {R"({"command":{"DoReposition":{"lat":null,"lon":2,"alt":3}}})",
         "invalid type: unit value, expected f32 at line 1 column 38"},
        {R"({"command":{"DoReposition":{"lat":1e999,"lon":2,"alt":3}}})", "number out of range at line 1 column 39"},
        {R"({"command":{"ComponentArmDisarm":{"arm":1}}})", "invalid type: integer `1`, expected a boolean at line 1 column 41"},
        {R"({"command":{"SessionCreate":{"graph":7,"start_paused":true}}})",
         "invalid type: integer `7`, expected a string at line 1 column 38"},
        // the text as a whole
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {R"({"command":{"NavLand":{}}} x)", "trailing characters at line 1 column 28"},
        {R"({"command":)", "EOF while parsing a value at line 1 column 11"},
    };
    // The text is streamed as well, so that a mismatch tells which case it came from.
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.message) << c.text;
}

// Nothing that Command holds nests deeper than three levels; values of keys it ignores are skipped
// without being held, whatever their depth.
TEST(CommandJson, DeepIgnoredValues) {
    // A value 100000 arrays deep, far past the depth at which a value that is kept, such as the
    // `data` of an AgentCommand, is refused. A skip that used stack for each level could run out
    // here.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // The deep value appears twice, beside `command` in the record and inside the NavLand message,
    // so unknown keys are tested at both levels. The three closing braces end the message, the
    // object that names the member, and the record.
    auto r = parse_command_json(R"({"x":)" + deep + R"(,"command":{"NavLand":{"y":)" + deep + "}}}");
    ASSERT_TRUE(r) << r.error().message();
    // The member after the first deep value must still be found, and the second one must leave no
    // trace in it.
    EXPECT_EQ(*r, Command{CommandNavLand{}});
    // the midpoint between the largest float and 2^128 is already infinite
    EXPECT_EQ(outcome(R"({"command":{"DoOrbit":[0,0,0,3.4028235677973366e38]}})"),
              "Command { command: Some(DoOrbit(CommandDoOrbit { lat: 0.0, lon: 0.0, alt: 0.0, radius: inf })) }");
}

}  // namespace
}  // namespace exec_graph_proto::zenoh
