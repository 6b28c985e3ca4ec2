// The web calls' parameter records and the token claims, read from JSON text.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "exec-graph-proto/web/params.hpp"

namespace exec_graph_proto::web {
namespace {

// The hyphenated lower-case form that to_string() gives. The tests compare against it whatever
// form the input was written in.
constexpr std::string_view id = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Gives one string for both outcomes, "(read)" or the error's message, so a table row can hold its
// expectation as plain text. The plain signature also lets error_of<R> be stored as a function
// pointer in those tables.
template <class R>
std::string error_of(std::string_view text) {
    auto r = read_record<R>(text);
    return r ? "(read)" : r.error().message();
}

// Reads a record that is expected to be valid. On failure it records the text and the message,
// then returns a default-made R, so the test goes on and the field checks after it may fail too. R
// must therefore be default constructible.
template <class R>
R read(std::string_view text) {
    auto r = read_record<R>(text);
    // The streamed part runs only when the check fails, so r.error() is not touched on a record
    // that was read.
    EXPECT_TRUE(r) << text << ": " << r.error().message();
    return r ? std::move(*r) : R{};
}

// In the array form the position decides which field an element fills, following the order of the
// record's field table. In the object form the keys may come in another order.
TEST(WebParams, EachRecordReadsFromAnObjectAndAnArray) {
    auto running = read<SessionCreateParams>(R"({"name": "demo", "start_paused": false})");
    EXPECT_EQ(running.name, "demo");
    EXPECT_FALSE(running.start_paused);
    // A key the record doesn't know is skipped with its whole value, here an array with an object
    // in it.
    auto extra = read<SessionCreateParams>(R"({"name": "demo", "start_paused": true, "extra": [1, {"a": null}]})");
    EXPECT_TRUE(extra.start_paused);
    EXPECT_TRUE(read<SessionCreateParams>(R"(["demo", true])").start_paused);
    EXPECT_FALSE(read<SessionCreateParams>(R"(["demo", false])").start_paused);

    auto remote = read<SessionCreateRemoteParams>(R"({"project_uri": "https://h/projects/12/KEY#main", "start_paused": true})");
    EXPECT_EQ(remote.project_uri, "https://h/projects/12/KEY#main");
    EXPECT_TRUE(remote.start_paused);
    EXPECT_FALSE(read<SessionCreateRemoteParams>(R"(["x", false])").start_paused);

    // The keys stand in the opposite order to the table. The array form two checks further down
    // has to put the id first.
    auto action = read<SessionActionParams>(R"({"action": "go", "id": "67e55044-10b1-426f-9247-bb680e5fe0c8"})");
    EXPECT_EQ(action.id.to_string(), id);
    EXPECT_EQ(action.action, "go");
    EXPECT_EQ(read<SessionActionParams>(R"(["67e55044-10b1-426f-9247-bb680e5fe0c8", "go"])").action, "go");

    EXPECT_EQ(read<SessionDestroyParams>(R"({"id": "67e55044-10b1-426f-9247-bb680e5fe0c8"})").id.to_string(), id);
    EXPECT_EQ(read<SessionPauseParams>(R"(["67e55044-10b1-426f-9247-bb680e5fe0c8"])").id.to_string(), id);
    EXPECT_EQ(read<SessionResumeParams>(R"({"id": "67e55044-10b1-426f-9247-bb680e5fe0c8"})").id.to_string(), id);
    EXPECT_EQ(read<SessionStepParams>(R"({"id": "67e55044-10b1-426f-9247-bb680e5fe0c8"})").id.to_string(), id);

    EXPECT_EQ(read<GraphLoadParams>(R"({"name": "Demo.rev_2"})").name, "Demo.rev_2");
    EXPECT_EQ(read<GraphDestroyParams>(R"(["a_b-c"])").name, "a_b-c");
    // The graph comes before the name and is kept as a JSON value, so it is compared with the same
    // text parsed on its own.
    auto save = read<GraphSaveParams>(R"({"graph": {"b": [1, -2, 0.5], "a": {}}, "name": "a"})");
    EXPECT_EQ(save.name, "a");
    EXPECT_EQ(save.graph, boost::json::parse(R"({"b": [1, -2, 0.5], "a": {}})"));
    // A null is a value like others for the graph and counts as present. Leaving the key out is an
    // error, and so is a null for the boolean `start_paused`.
    EXPECT_TRUE(read<GraphSaveParams>(R"({"name": "a", "graph": null})").graph.is_null());
    EXPECT_EQ(read<GraphSaveParams>(R"(["a", [1]])").graph, boost::json::parse("[1]"));
    EXPECT_EQ(read<MacroLoadParams>(R"({"name": "math/lerp"})").name, "math/lerp");

    auto claims = read<JwtClaims>(R"({"exp": 900, "iat": 600})");
    EXPECT_EQ(claims.exp, 900u);
    EXPECT_EQ(claims.iat, 600u);
    // Array order is exp, then iat.
    EXPECT_EQ(read<JwtClaims>("[900, 600]").exp, 900u);
    // The largest unsigned 64-bit value, 2^64 - 1, must come through exactly. It would not survive
    // a detour through a double.
    EXPECT_EQ(read<JwtClaims>(R"({"iat": 0, "exp": 18446744073709551615})").exp, 18446744073709551615u);
    // whitespace and line breaks around the record
    EXPECT_EQ(read<JwtClaims>(" \r\n\t{\"exp\": 1,\n\"iat\": 2}\n ").iat, 2u);
}

// Upper case, braces, the urn prefix and 32 bare digits must all give the same id, printed back in
// lower case with hyphens.
TEST(WebParams, SessionIdsInEveryUuidForm) {
    for (std::string_view form : {"67E55044-10B1-426F-9247-BB680E5FE0C8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                                  "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "67e5504410b1426f9247bb680e5fe0c8"}) {
        auto r = read_record<SessionStepParams>(R"({"id": ")" + std::string(form) + "\"}");
        // Stops the test at a refused form, because the next line dereferences the result.
        ASSERT_TRUE(r) << form << ": " << r.error().message();
        EXPECT_EQ(r->id.to_string(), id);
    }
    // The column is that of the offending value: in `{"id": 5` the digit is the eighth character.
    // A value that is no string fails on its type, before UUID parsing is tried.
    EXPECT_EQ(error_of<SessionActionParams>(R"({"id": 5, "action": "a"})"),
              "invalid type: integer `5`, expected a UUID string at line 1 column 8");
    // Only the start of the message is compared, as the reason that follows comes from the UUID
    // parser. The second text opens a brace that it doesn't close.
    EXPECT_TRUE(error_of<SessionActionParams>(R"({"id": "abc", "action": "a"})").starts_with("UUID parsing failed: "));
    EXPECT_TRUE(error_of<SessionStepParams>(R"j({"id": "{67e55044-10b1-426f-9247-bb680e5fe0c8"})j")
                    .starts_with("UUID parsing failed: "));
}

// Pins the message together with its place. Columns count from 1, and 0 means nothing was read on
// the line. A missing field is reported at the closing brace, column 22 for `{"start_paused":
// true}`, while a duplicate is reported at the end of the second key, column 20 for `{"name": "a",
// "name"`.
TEST(WebParams, Failures) {
    struct Case {
        // Holds an error_of<R>, so each row picks the record type it reads as.
        std::string (*read)(std::string_view);
        std::string_view text;
        std::string_view message;
    };
    // Rows differ in how far the reader gets. A surplus array element is "trailing characters" at
    // that element, while a comma before the bracket is "trailing comma" at the bracket. A number
    // with an exponent counts as floating point even if it is whole, so 9e0 is refused for a u64
    // and shown as 9.0.
    const Case cases[] = {
        {error_of<SessionCreateParams>, R"({"name": "demo", "start_paused": null})",
         "invalid type: unit value, expected a boolean at line 1 column 37"},
        {error_of<SessionCreateParams>, R"({"start_paused": true})", "missing field `name` at line 1 column 22"},
        {error_of<SessionCreateParams>, R"({"name": "a", "name": "b"})", "duplicate field `name` at line 1 column 20"},
        {error_of<SessionCreateParams>, "[]", "invalid length 0, expected struct SessionCreateParams with 2 elements at line 1 column 2"},
        {error_of<SessionCreateParams>, R"(["demo", true, 1])", "trailing characters at line 1 column 16"},
        {error_of<SessionCreateParams>, R"(["demo", true,])", "trailing comma at line 1 column 15"},
        {error_of<SessionCreateParams>, R"({"name": "demo", "start_paused": true} {})", "trailing characters at line 1 column 40"},
        // the flag has no default
        {error_of<SessionCreateParams>, R"({"name": "demo"})", "missing field `start_paused` at line 1 column 16"},
        {error_of<SessionCreateParams>, R"(["demo"])",
         "invalid length 1, expected struct SessionCreateParams with 2 elements at line 1 column 8"},
        {error_of<SessionCreateRemoteParams>, R"({"project_uri": "x"})", "missing field `start_paused` at line 1 column 20"},
        {error_of<SessionCreateParams>, "", "EOF while parsing a value at line 1 column 0"},
        {error_of<SessionCreateParams>, " \n ", "EOF while parsing a value at line 2 column 1"},
        {error_of<SessionCreateParams>, R"({"name": "demo", "start_paused": 1})",
         "invalid type: integer `1`, expected a boolean at line 1 column 34"},
        {error_of<SessionCreateRemoteParams>, R"({"project_uri": null})", "invalid type: unit value, expected a string at line 1 column 20"},
        {error_of<SessionCreateRemoteParams>, "{}", "missing field `project_uri` at line 1 column 2"},
        // empty call data is read as null
        {error_of<SessionStepParams>, "null", "invalid type: unit value, expected struct SessionStepParams at line 1 column 4"},
        {error_of<SessionStepParams>, "[]", "invalid length 0, expected struct SessionStepParams with 1 element at line 1 column 2"},
        {error_of<SessionDestroyParams>, "true", "invalid type: boolean `true`, expected struct SessionDestroyParams at line 1 column 4"},
        {error_of<SessionPauseParams>, R"("x")", "invalid type: string \"x\", expected struct SessionPauseParams at line 1 column 3"},
        {error_of<SessionResumeParams>, "{}", "missing field `id` at line 1 column 2"},
        {error_of<SessionActionParams>, R"({"action": "go"})", "missing field `id` at line 1 column 16"},
        {error_of<SessionActionParams>, R"({"id": "67e55044-10b1-426f-9247-bb680e5fe0c8"})", "missing field `action` at line 1 column 46"},
        {error_of<GraphSaveParams>, R"({"graph": {}})", "missing field `name` at line 1 column 13"},
        {error_of<GraphSaveParams>, R"({"name": "a"})", "missing field `graph` at line 1 column 13"},
        {error_of<GraphSaveParams>, R"(["a"])", "invalid length 1, expected struct GraphSaveParams with 2 elements at line 1 column 5"},
        {error_of<GraphLoadParams>, R"({"name": 1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 12"},
        {error_of<JwtClaims>, R"({"exp": -1, "iat": 1})", "invalid value: integer `-1`, expected u64 at line 1 column 10"},
        {error_of<JwtClaims>, R"({"exp": 1.5, "iat": 1})", "invalid type: floating point `1.5`, expected u64 at line 1 column 11"},
        {error_of<JwtClaims>, R"({"exp": 9e0, "iat": 1})", "invalid type: floating point `9.0`, expected u64 at line 1 column 11"},
        {error_of<JwtClaims>, R"({"exp": 900})", "missing field `iat` at line 1 column 12"},
        {error_of<JwtClaims>, R"({"iat": 600})", "missing field `exp` at line 1 column 12"},
        {error_of<JwtClaims>, R"({"exp": "900", "iat": 1})", "invalid type: string \"900\", expected u64 at line 1 column 13"},
        {error_of<JwtClaims>, R"({"exp" 1})", "expected `:` at line 1 column 8"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.message) << c.text;
}

TEST(WebParams, NameRules) {
    // One character over the limit; the table also has a name of exactly 128, which reads.
    const std::string long_name(129, 'a');
    struct Case {
        std::string name;
        std::string message;  // empty: the name reads
    };
    // The first character has a stricter rule than the rest: `-` and `.` are fine later but not at
    // the start. An `é` takes two bytes in UTF-8, yet the message must show the whole character
    // and not a single byte.
    const Case graph_names[] = {
        {"demo", ""},
        {"Demo.rev_2", ""},
        {"a_b-c", ""},
        {"9", ""},
        {std::string(128, 'a'), ""},
        {"", "identifier cannot be empty"},
        {long_name, "identifier is too long, must be at most 128 characters"},
        {"-a", "invalid first character `-`, must be a-z or 0-9"},
        {".a", "invalid first character `.`, must be a-z or 0-9"},
        {"a b", "invalid character ` `, must be a-z, 0-9, `-`, `_`, or `.`"},
        {"a/b", "invalid character `/`, must be a-z, 0-9, `-`, `_`, or `.`"},
        {"aé", "invalid character `é`, must be a-z, 0-9, `-`, `_`, or `.`"},
        {"éa", "invalid first character `é`, must be a-z or 0-9"},
    };
    for (const auto& c : graph_names) {
        // These three records share the graph name rule. Only SessionCreateParams has
        // `start_paused`; the other two skip it as an unknown key, so one text serves all three.
        for (auto* read : {error_of<GraphLoadParams>, error_of<GraphDestroyParams>, error_of<SessionCreateParams>}) {
            // Ends with the closing quote of the name, so its size in bytes is the column at which
            // a refused name is reported. For "a b" that is 14.
            const std::string name_field = R"({"name": ")" + c.name + "\"";
            // The text goes on after the name, which shows that a refusal is placed at the name
            // and not at the end of the record.
            const std::string got = read(name_field + R"(, "start_paused": false})");
            if (c.message.empty())
                EXPECT_EQ(got, "(read)") << c.name;
            else
                EXPECT_EQ(got, c.message + " at line 1 column " + std::to_string(name_field.size())) << c.name;
        }
    }
    // Checked apart from the loop, because this record also requires a graph.
    EXPECT_EQ(error_of<GraphSaveParams>(R"({"name": "a b", "graph": 1})"),
              "invalid character ` `, must be a-z, 0-9, `-`, `_`, or `.` at line 1 column 14");

    // Macro names take `/` where graph names take `.`, and neither may come first.
    const Case macro_names[] = {
        {"math/lerp", ""},
        {"a/b/c_d-e", ""},
        {"", "identifier cannot be empty"},
        {"math.lerp", "invalid character `.`, must be a-z, 0-9, `-`, `_`, or `/`"},
        {"/math", "invalid first character `/`, must be a-z or 0-9"},
    };
    for (const auto& c : macro_names) {
        const std::string text = R"({"name": ")" + c.name + "\"}";
        // The text ends with the quote and a brace, so its size less one is the column of the
        // closing quote: 20 for "math.lerp".
        const std::string got = error_of<MacroLoadParams>(text);
        if (c.message.empty())
            EXPECT_EQ(got, "(read)") << c.name;
        else
            EXPECT_EQ(got, c.message + " at line 1 column " + std::to_string(text.size() - 1)) << c.name;
    }
    // The same name passes one rule and fails the other, called here directly without any JSON
    // around it.
    EXPECT_TRUE(validate_macro_name("a/b"));
    EXPECT_FALSE(validate_graph_name("a/b"));
}

// The record is the first level: the graph document may nest 126 more, the next fails at its bracket;
// values of ignored keys are skipped whatever their depth.
TEST(WebParams, GraphNesting) {
    // Puts `depth` nested arrays into the graph. The text before the first bracket is 20 bytes
    // long, so the 127th bracket stands at column 147, where the second check expects the error.
    auto nested = [](std::size_t depth) {
        return R"({"name":"a","graph":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    EXPECT_EQ(error_of<GraphSaveParams>(nested(126)), "(read)");
    EXPECT_EQ(error_of<GraphSaveParams>(nested(127)), "recursion limit exceeded at line 1 column 147");
    // Builds 5000 nested objects under the unknown key `x`, far past the limit for the graph. The
    // known fields come after it, so the skipping must also end at the right brace.
    std::string ignored = R"({"x":)";
    for (int i = 0; i < 5000; ++i) ignored += R"({"k":)";
    ignored += "1" + std::string(5000, '}') + R"(,"name":"a","graph":2})";
    EXPECT_EQ(error_of<GraphSaveParams>(ignored), "(read)");
}

}  // namespace
}  // namespace exec_graph_proto::web
