// AgentCommand, the hub's command to one agent, read from JSON.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "exec-graph-proto/hub/agent_command.hpp"

namespace exec_graph_proto::hub {
namespace {

// Lower case with hyphens, the form that to_string gives, so identifiers read from other spellings
// can be compared with it.
constexpr std::string_view id = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Gives "(read)" for a text that reads, so an unexpected success shows up as a mismatch and
// error() is asked only of a failure.
std::string error_of(std::string_view text) {
    auto r = parse_agent_command(text);
    return r ? "(read)" : r.error().message();
}

TEST(AgentCommand, Reads) {
    // The unknown key "extra" holds nested values and must be passed over without disturbing the
    // three fields.
    auto c = parse_agent_command(R"({"agent_id": "67e55044-10b1-426f-9247-bb680e5fe0c8", "tag": "move",
                                     "data": {"x": [1, -2, 0.5], "a": null}, "extra": [[{}]]})");
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->agent_id.to_string(), id);
    EXPECT_EQ(c->tag, "move");
    EXPECT_EQ(c->data, boost::json::parse(R"({"x": [1, -2, 0.5], "a": null})"));

    // A null `data` counts as present, unlike a missing one, which fails. The keys come in another
    // order here and the tag is empty; both are accepted.
    auto null_data = parse_agent_command(R"({"data": null, "tag": "", "agent_id": "67e55044-10b1-426f-9247-bb680e5fe0c8"})");
    ASSERT_TRUE(null_data) << null_data.error().message();
    EXPECT_TRUE(null_data->data.is_null());

    auto array = parse_agent_command(R"(["67e55044-10b1-426f-9247-bb680e5fe0c8", "t", 5])");
    ASSERT_TRUE(array) << array.error().message();
    // Boost.JSON compares signed and unsigned integers by value, so the check holds whichever of
    // the two kinds the reader picked for 5.
    EXPECT_EQ(array->data, boost::json::value(5u));

    // the four UUID forms, digits of either case, read to the same identifier
    for (std::string_view form : {"67E55044-10B1-426F-9247-BB680E5FE0C8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                                  "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "67e5504410b1426f9247bb680e5fe0c8"}) {
        // The raw string is closed and reopened around the form, which puts it between the JSON
        // quotes.
        auto r = parse_agent_command(R"({"agent_id": ")" + std::string(form) + R"(", "tag": "t", "data": 1})");
        ASSERT_TRUE(r) << form << ": " << r.error().message();
        EXPECT_EQ(r->agent_id.to_string(), id) << form;
    }
}

TEST(AgentCommand, Failures) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    // The column tells when a fault is noticed. A missing field is known only at the closing
    // brace, column 64 in the first case; a duplicate is reported at the end of the second key,
    // column 18, before its value is read. An array that is too short fails at its bracket, one
    // that is too long at the first surplus element.
    const Case cases[] = {
        {R"({"agent_id": "67e55044-10b1-426f-9247-bb680e5fe0c8", "tag": "t"})", "missing field `data` at line 1 column 64"},
        {R"({"tag": "t", "data": 1})", "missing field `agent_id` at line 1 column 23"},
        {R"({"agent_id": "67e55044-10b1-426f-9247-bb680e5fe0c8", "data": 1})", "missing field `tag` at line 1 column 63"},
        {R"({"tag": "t", "tag": "u"})", "duplicate field `tag` at line 1 column 18"},
        {R"({"agent_id": 5})", "invalid type: integer `5`, expected a UUID string at line 1 column 14"},
        {R"({"agent_id": "abc"})", "UUID parsing failed: invalid length: expected length 32 for simple format, found 3 at line 1 column 18"},
        {R"({"agent_id": "67e55044-10b1-426f-9247-bb680e5fe0cg"})",
         "UUID parsing failed: invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-]: "
         "found `g` at 36 at line 1 column 51"},
        {R"({"tag": 1})", "invalid type: integer `1`, expected a string at line 1 column 9"},
        {R"(["67e55044-10b1-426f-9247-bb680e5fe0c8", "t"])", "invalid length 2, expected struct AgentCommand with 3 elements at line 1 column 45"},
        {R"(["67e55044-10b1-426f-9247-bb680e5fe0c8", "t", 1, 2])", "trailing characters at line 1 column 50"},
        {"null", "invalid type: unit value, expected struct AgentCommand at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"agent_id": "67e55044-10b1-426f-9247-bb680e5fe0c8", "tag": "t", "data": 1} {})", "trailing characters at line 1 column 77"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;

    // data nests within the reader's budget: the record is the first level
    auto nested = [](std::size_t depth) {
        // Only `data` is nested, as that many empty arrays one inside the other; depth 2 gives
        // [[]].
        return R"({"agent_id": "67e55044-10b1-426f-9247-bb680e5fe0c8", "tag": "t", "data": )" + std::string(depth, '[') +
               std::string(depth, ']') + "}";
    };
    // With the record as level 1, 126 arrays reach level 127 and still read; one more reaches
    // level 128 and fails.
    EXPECT_EQ(error_of(nested(126)), "(read)");
    EXPECT_TRUE(error_of(nested(127)).starts_with("recursion limit exceeded at line 1 column ")) << error_of(nested(127));
}

}  // namespace
}  // namespace exec_graph_proto::hub
