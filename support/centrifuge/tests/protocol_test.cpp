// The protocol's messages: exact texts both ways for every kind, tolerance of keys the codec
// does not know, data kept verbatim, and what is refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/centrifuge/protocol.hpp"

namespace support::centrifuge {
namespace {

// Pins the codec to exact texts. Two tables pair a message value with its JSON: each row is
// written and compared with the text, then the text is read and compared with the value. The other
// tests give hand-written text to the readers, for extra keys, raw data and refusals, and check
// how a frame splits into lines and that both ways of writing a publish agree. The writers append
// to the caller's string, so each comparison starts from an empty one.
struct CommandCase {
    Command command;
    std::string text;
};

TEST(Protocol, CommandsWriteAndReadBack) {
    // Fields at their default leave no key: an id of 0, an empty token or empty data is not
    // written, so ConnectRequest{} becomes "connect":{}. A Pong with id 0 has nothing left to
    // write and is the bare {}, which must read back as a Pong and not as an error.
    const std::vector<CommandCase> cases = {
        {{1, ConnectRequest{"t0k", {}, "vantorel", "0.1.0"}},
         R"({"id":1,"connect":{"token":"t0k","name":"vantorel","version":"0.1.0"}})"},
        {{1, ConnectRequest{}}, R"({"id":1,"connect":{}})"},
        {{2, SubscribeRequest{"info:commands#12", {}, {}}}, R"({"id":2,"subscribe":{"channel":"info:commands#12"}})"},
        {{3, UnsubscribeRequest{"a"}}, R"({"id":3,"unsubscribe":{"channel":"a"}})"},
        {{4, PublishRequest{"data:logs#12", RawJson{R"({"message":"hi","n":[1,2.5,null]})"}}},
         R"({"id":4,"publish":{"channel":"data:logs#12","data":{"message":"hi","n":[1,2.5,null]}}})"},
        {{5, RpcRequest{"graph.load", RawJson{R"({"name":"main"})"}}},
         R"({"id":5,"rpc":{"method":"graph.load","data":{"name":"main"}}})"},
        {{0, SendRequest{RawJson{"\"x\""}}}, R"({"send":{"data":"x"}})"},
        {{6, RefreshRequest{"new"}}, R"({"id":6,"refresh":{"token":"new"}})"},
        {{0, Pong{}}, "{}"},
    };
    for (const CommandCase& c : cases) {
        std::string text;
        append_command(text, c.command);
        EXPECT_EQ(text, c.text);
        // Reads the expected text rather than the one just written, so a fault in the writer and
        // one in the reader are reported separately.
        auto back = decode_command(c.text);
        // An ASSERT, since the next line dereferences the result, which needs a value.
        ASSERT_TRUE(back) << c.text << ": " << back.error().message();
        EXPECT_EQ(*back, c.command) << c.text;
    }
}

// The reply holds an id, an optional error and one result; an error row, a push-free empty reply
// and a bare {} leave the result as std::monostate.
struct ReplyCase {
    Reply reply;
    std::string text;
};

TEST(Protocol, RepliesAndPushesWriteAndReadBack) {
    const ClientInfo info{"u1", "c1", RawJson{R"({"role":"x"})"}, {}};
    // False and zero are left out as well: the first row has no expires or ttl, the second no
    // version, ping or pong. The offset 18446744073709551615 is the largest 64-bit unsigned value,
    // so a reader that went through a double or a signed integer would fail that row.
    const std::vector<ReplyCase> cases = {
        {{1, std::nullopt, ConnectResult{"c-1", "5.0", {}, false, 0, 25, true}},
         R"({"id":1,"connect":{"client":"c-1","version":"5.0","ping":25,"pong":true}})"},
        {{1, std::nullopt, ConnectResult{"c-2", "", RawJson{"[1]"}, true, 60, 0, false}},
         R"({"id":1,"connect":{"client":"c-2","data":[1],"expires":true,"ttl":60}})"},
        {{2, std::nullopt, SubscribeResult{}}, R"({"id":2,"subscribe":{}})"},
        {{3, std::nullopt, UnsubscribeResult{}}, R"({"id":3,"unsubscribe":{}})"},
        {{4, std::nullopt, PublishResult{}}, R"({"id":4,"publish":{}})"},
        {{5, std::nullopt, RpcResult{RawJson{R"({"ok":true})"}}}, R"({"id":5,"rpc":{"data":{"ok":true}}})"},
        {{6, std::nullopt, RefreshResult{"c-1", "5.0", true, 30}},
         R"({"id":6,"refresh":{"client":"c-1","version":"5.0","expires":true,"ttl":30}})"},
        {{7, Error{103, "permission denied", false}, std::monostate{}},
         R"({"id":7,"error":{"code":103,"message":"permission denied"}})"},
        {{8, Error{100, "internal", true}, std::monostate{}},
         R"({"id":8,"error":{"code":100,"message":"internal","temporary":true}})"},
        {{0, std::nullopt, std::monostate{}}, "{}"},
        {{0, std::nullopt, Push{"ch", Publication{RawJson{R"({"a":1})"}, info, 18446744073709551615ull}}},
         R"({"push":{"channel":"ch","pub":{"data":{"a":1},"info":{"user":"u1","client":"c1","conn_info":{"role":"x"}},"offset":18446744073709551615}}})"},
        {{0, std::nullopt, Push{"ch", Join{info}}},
         R"({"push":{"channel":"ch","join":{"info":{"user":"u1","client":"c1","conn_info":{"role":"x"}}}}})"},
        {{0, std::nullopt, Push{"ch", Leave{ClientInfo{}}}}, R"({"push":{"channel":"ch","leave":{"info":{}}}})"},
        {{0, std::nullopt, Push{"ch", Unsubscribe{2500, "server unsubscribe"}}},
         R"({"push":{"channel":"ch","unsubscribe":{"code":2500,"reason":"server unsubscribe"}}})"},
        {{0, std::nullopt, Push{"", Message{RawJson{"\"m\""}}}}, R"({"push":{"message":{"data":"m"}}})"},
        {{0, std::nullopt, Push{"", Disconnect{3500, "invalid token", false}}},
         R"({"push":{"disconnect":{"code":3500,"reason":"invalid token"}}})"},
    };
    for (const ReplyCase& c : cases) {
        std::string text;
        append_reply(text, c.reply);
        EXPECT_EQ(text, c.text);
        auto back = decode_reply(c.text);
        ASSERT_TRUE(back) << c.text << ": " << back.error().message();
        EXPECT_EQ(*back, c.reply) << c.text;
    }
}

TEST(Protocol, ReadersIgnoreUnknownKeysAndKeepDataVerbatim) {
    // The blanks around the object are accepted, and the unknown subs is skipped whole although it
    // holds nested objects; ping, which comes after it, must still be read.
    auto connected = decode_reply(
        R"( {"id":1,"connect":{"client":"c","version":"5","subs":{"x":{}},"ping":25,"pong":true,"session":"s","node":"n"}} )");
    ASSERT_TRUE(connected) << connected.error().message();
    EXPECT_EQ(std::get<ConnectResult>(connected->result).ping, 25u);

    // The braces balance here, so the x after 1e400 is the only fault: data kept as raw text is
    // still checked to be JSON.
    auto publication = decode_reply(
        "{\"push\":{\"channel\":\"c\",\"pub\":{\"data\": {\"s\" : \"\\u00e9\\n\", \"big\": 1e400x} }}}");
    EXPECT_FALSE(publication);  // not JSON
    publication = decode_reply(
        "{\"push\":{\"channel\":\"c\",\"pub\":{\"data\": {\"s\" : \"\\u00e9\\n\", \"f\": 1.50} ,\"tags\":{\"k\":\"v\"},\"time\":5}}}");
    ASSERT_TRUE(publication) << publication.error().message();
    EXPECT_EQ(std::get<Publication>(std::get<Push>(publication->result).body).data.text,
              "{\"s\" : \"\\u00e9\\n\", \"f\": 1.50}");

    // A push of a kind this codec does not read, and a result of a command it does not send.
    auto refresh_push = decode_reply(R"({"push":{"channel":"c","refresh":{"expires":true}}})");
    ASSERT_TRUE(refresh_push);
    // An unknown kind of push reads successfully with an empty body, so a newer server does not
    // turn into a read error.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(std::get<Push>(refresh_push->result).body));
    auto history = decode_reply(R"({"id":9,"history":{"publications":[]}})");
    ASSERT_TRUE(history);
    // The id survives even when the result is of an unknown kind, so the reply can still be
    // matched to its command.
    EXPECT_EQ(history->id, 9u);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(history->result));

    auto command = decode_command(R"({"id":3,"publish":{"channel":"c","data":null,"b64data":""}})");
    ASSERT_TRUE(command);
    // An explicit null is data like any other and is kept as the text null, not taken for a
    // missing key.
    EXPECT_EQ(std::get<PublishRequest>(command->request).data.text, "null");
}

TEST(Protocol, RefusesWhatIsNotOneMessage) {
    // Columns count from 1 and name the last character read: "hello" with its quotes ends at
    // column 7, and in {"id":1} {"id":2} the second object opens at column 10. The refusal of two
    // requests carries no position.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("hello")", "invalid type: string \"hello\", expected struct Command at line 1 column 7"},
        {R"({"id":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 8"},
        {R"({"id":1,"connect":{},"publish":{}})", "command with more than one request"},
        {R"({"id":1} {"id":2})", "trailing characters at line 1 column 10"},
        {R"({"id":1,"connect":{"token":5}})", "invalid type: integer `5`, expected a string at line 1 column 28"},
    };
    for (const auto& [text, error] : cases) {
        auto read = decode_command(text);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error().message(), error) << text;
    }
    auto two = decode_reply(R"({"id":1,"connect":{},"subscribe":{}})");
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error().message(), "reply with more than one result");
}

TEST(Protocol, FramesHoldOneMessagePerLine) {
    std::vector<std::string> lines;
    // Of the five lines, the empty one and the one of blanks alone are skipped. Only the newline
    // is cut off, so the carriage return stays at the end of the last line.
    for_each_line("{\"id\":1}\n{}\n\n  \n{\"id\":2}\r\n", [&](std::string_view l) { lines.emplace_back(l); });
    EXPECT_EQ(lines, (std::vector<std::string>{"{\"id\":1}", "{}", "{\"id\":2}\r"}));

    std::string fast;
    std::string body;
    // The body is built without the id, which is added when the command is put together. Both
    // paths must give the same bytes; the escaped quotes in the data would show it being escaped a
    // second time.
    append_publish_body(body, "data:x#1", R"({"a":"\"q\""})");
    append_command_with_body(fast, 42, body);
    std::string slow;
    append_command(slow, Command{42, PublishRequest{"data:x#1", RawJson{R"({"a":"\"q\""})"}}});
    EXPECT_EQ(fast, slow);
}

}  // namespace
}  // namespace support::centrifuge
