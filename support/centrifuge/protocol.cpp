/*
 * Turns the real-time protocol's JSON messages into typed commands and replies and back. Decoding
 * goes through wire structs with one optional member per message kind, which the JSON reader fills
 * from the record specs; `take_one` then moves the kind that is set into a variant and refuses a
 * message that has several. Encoding visits the variant and writes its body under a key looked up
 * by the variant's index, so the key tables must keep the order of the alternatives. Members
 * holding their empty value are left out on writing and take their default on reading, which lets
 * a message survive the round trip. Line splitting and two helpers that assemble a publish command
 * from text stand beside the codec.
 */
#include "support/centrifuge/protocol.hpp"

#include <boost/json/value.hpp>

#include "support/json/record.hpp"
#include "support/json/write.hpp"

namespace support::json {

// Any value, kept as its text.
template <>
struct Kind<support::centrifuge::RawJson> {
    // The source text is gone once the value is a tree, so it is written anew in compact form;
    // spacing may differ from what `from_text` would have kept.
    static bool from_tree(TreeReader&, boost::json::value& v, support::centrifuge::RawJson& out) {
        out.text = write_compact_json(v);
        return true;
    }
    // Keeps the value's own bytes, inner spacing included, without building a tree: `"data": {"a":
    // 1}` gives the text `{"a": 1}`. False when the value cannot be skipped, and `out` is then
    // left untouched.
    static bool from_text(TextReader& r, support::centrifuge::RawJson& out) {
        (void)r.peek_token();  // to the value's first byte
        // Taken after the peek, since the offset before it may still point at white space ahead of
        // the value, which would then become part of the text.
        const std::size_t start = r.offset();
        if (!r.skip_value()) return false;
        // A copy, so the result does not depend on the frame's buffer staying alive.
        out.text.assign(r.text().substr(start, r.offset() - start));
        return true;
    }
};

}  // namespace support::json

namespace support::centrifuge {

namespace json = support::json;
using json::defaulted_field;

// ---- records (fields by their keys; all may be absent)

const json::RecordSpec& json_record(std::type_identity<ConnectRequest>) {
    // Built on the first call, under the language's thread-safe initialization of local statics,
    // and kept for the life of the program, so the returned reference stays valid. The unnamed
    // parameter only selects the overload: its template argument lets a call from another
    // namespace find this function by argument-dependent lookup. The other specs here work the
    // same way.
    static const auto spec = json::record_spec<ConnectRequest>(
        "ConnectRequest", {defaulted_field<&ConnectRequest::token>("token"), defaulted_field<&ConnectRequest::data>("data"),
                           defaulted_field<&ConnectRequest::name>("name"),
                           defaulted_field<&ConnectRequest::version>("version")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<SubscribeRequest>) {
    static const auto spec = json::record_spec<SubscribeRequest>(
        "SubscribeRequest",
        {defaulted_field<&SubscribeRequest::channel>("channel"), defaulted_field<&SubscribeRequest::token>("token"),
         defaulted_field<&SubscribeRequest::data>("data")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<UnsubscribeRequest>) {
    static const auto spec = json::record_spec<UnsubscribeRequest>(
        "UnsubscribeRequest", {defaulted_field<&UnsubscribeRequest::channel>("channel")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<PublishRequest>) {
    static const auto spec = json::record_spec<PublishRequest>(
        "PublishRequest",
        {defaulted_field<&PublishRequest::channel>("channel"), defaulted_field<&PublishRequest::data>("data")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<RpcRequest>) {
    static const auto spec = json::record_spec<RpcRequest>(
        "RpcRequest", {defaulted_field<&RpcRequest::method>("method"), defaulted_field<&RpcRequest::data>("data")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<SendRequest>) {
    static const auto spec = json::record_spec<SendRequest>("SendRequest", {defaulted_field<&SendRequest::data>("data")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<RefreshRequest>) {
    static const auto spec =
        json::record_spec<RefreshRequest>("RefreshRequest", {defaulted_field<&RefreshRequest::token>("token")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<Error>) {
    static const auto spec = json::record_spec<Error>(
        "Error", {defaulted_field<&Error::code>("code"), defaulted_field<&Error::message>("message"),
                  defaulted_field<&Error::temporary>("temporary")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<ConnectResult>) {
    static const auto spec = json::record_spec<ConnectResult>(
        "ConnectResult",
        {defaulted_field<&ConnectResult::client>("client"), defaulted_field<&ConnectResult::version>("version"),
         defaulted_field<&ConnectResult::data>("data"), defaulted_field<&ConnectResult::expires>("expires"),
         defaulted_field<&ConnectResult::ttl>("ttl"), defaulted_field<&ConnectResult::ping>("ping"),
         defaulted_field<&ConnectResult::pong>("pong")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<SubscribeResult>) {
    static const auto spec = json::record_spec<SubscribeResult>(
        "SubscribeResult",
        {defaulted_field<&SubscribeResult::expires>("expires"), defaulted_field<&SubscribeResult::ttl>("ttl"),
         defaulted_field<&SubscribeResult::data>("data")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<UnsubscribeResult>) {
    // No fields: the presence of the object in a reply is the whole message.
    static const auto spec = json::record_spec<UnsubscribeResult>("UnsubscribeResult", {});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<PublishResult>) {
    static const auto spec = json::record_spec<PublishResult>("PublishResult", {});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<RpcResult>) {
    static const auto spec = json::record_spec<RpcResult>("RpcResult", {defaulted_field<&RpcResult::data>("data")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<RefreshResult>) {
    static const auto spec = json::record_spec<RefreshResult>(
        "RefreshResult",
        {defaulted_field<&RefreshResult::client>("client"), defaulted_field<&RefreshResult::version>("version"),
         defaulted_field<&RefreshResult::expires>("expires"), defaulted_field<&RefreshResult::ttl>("ttl")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<ClientInfo>) {
    static const auto spec = json::record_spec<ClientInfo>(
        "ClientInfo", {defaulted_field<&ClientInfo::user>("user"), defaulted_field<&ClientInfo::client>("client"),
                       defaulted_field<&ClientInfo::conn_info>("conn_info"),
                       defaulted_field<&ClientInfo::chan_info>("chan_info")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<Publication>) {
    static const auto spec = json::record_spec<Publication>(
        "Publication", {defaulted_field<&Publication::data>("data"), defaulted_field<&Publication::info>("info"),
                        defaulted_field<&Publication::offset>("offset")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<Join>) {
    static const auto spec = json::record_spec<Join>("Join", {defaulted_field<&Join::info>("info")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<Leave>) {
    static const auto spec = json::record_spec<Leave>("Leave", {defaulted_field<&Leave::info>("info")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<Unsubscribe>) {
    static const auto spec = json::record_spec<Unsubscribe>(
        "Unsubscribe", {defaulted_field<&Unsubscribe::code>("code"), defaulted_field<&Unsubscribe::reason>("reason")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<Message>) {
    static const auto spec = json::record_spec<Message>("Message", {defaulted_field<&Message::data>("data")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<Disconnect>) {
    static const auto spec = json::record_spec<Disconnect>(
        "Disconnect", {defaulted_field<&Disconnect::code>("code"), defaulted_field<&Disconnect::reason>("reason"),
                       defaulted_field<&Disconnect::reconnect>("reconnect")});
    return spec;
}

namespace {

// The messages as they stand on the wire: every member optional, at most one of them set.
struct CommandWire {
    // Stays 0 when the message has no id; the writers leave 0 out in turn.
    std::uint32_t id = 0;
    std::optional<ConnectRequest> connect;
    std::optional<SubscribeRequest> subscribe;
    std::optional<UnsubscribeRequest> unsubscribe;
    std::optional<PublishRequest> publish;
    std::optional<RpcRequest> rpc;
    std::optional<SendRequest> send;
    std::optional<RefreshRequest> refresh;
};

// Only the id of a command, the rest skipped.
struct IdWire {
    std::uint32_t id = 0;
};

// The channel stands beside the kind of push, not inside it, so it is read for each kind alike and
// is not counted by `take_one`.
struct PushWire {
    std::string channel;
    std::optional<Publication> pub;
    std::optional<Join> join;
    std::optional<Leave> leave;
    std::optional<Unsubscribe> unsubscribe;
    std::optional<Message> message;
    std::optional<Disconnect> disconnect;
};

struct ReplyWire {
    std::uint32_t id = 0;
    // Held apart from the results below: `decode_reply` does not count it among them, so an error
    // next to a result is not refused.
    std::optional<Error> error;
    // Counts as a result in `decode_reply`, but only after its own kinds have been sorted out
    // there.
    std::optional<PushWire> push;
    std::optional<ConnectResult> connect;
    std::optional<SubscribeResult> subscribe;
    std::optional<UnsubscribeResult> unsubscribe;
    std::optional<PublishResult> publish;
    std::optional<RpcResult> rpc;
    std::optional<RefreshResult> refresh;
};

const json::RecordSpec& json_record(std::type_identity<CommandWire>) {
    static const auto spec = json::record_spec<CommandWire>(
        "Command", {defaulted_field<&CommandWire::id>("id"), defaulted_field<&CommandWire::connect>("connect"),
                    defaulted_field<&CommandWire::subscribe>("subscribe"),
                    defaulted_field<&CommandWire::unsubscribe>("unsubscribe"),
                    defaulted_field<&CommandWire::publish>("publish"), defaulted_field<&CommandWire::rpc>("rpc"),
                    defaulted_field<&CommandWire::send>("send"), defaulted_field<&CommandWire::refresh>("refresh")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<IdWire>) {
    // Shares the name "Command" with the full record but lists the id alone, so a bad request
    // member does not have to convert for the id to be read.
    static const auto spec = json::record_spec<IdWire>("Command", {defaulted_field<&IdWire::id>("id")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<PushWire>) {
    static const auto spec = json::record_spec<PushWire>(
        "Push", {defaulted_field<&PushWire::channel>("channel"), defaulted_field<&PushWire::pub>("pub"),
                 defaulted_field<&PushWire::join>("join"), defaulted_field<&PushWire::leave>("leave"),
                 defaulted_field<&PushWire::unsubscribe>("unsubscribe"), defaulted_field<&PushWire::message>("message"),
                 defaulted_field<&PushWire::disconnect>("disconnect")});
    return spec;
}
const json::RecordSpec& json_record(std::type_identity<ReplyWire>) {
    static const auto spec = json::record_spec<ReplyWire>(
        "Reply", {defaulted_field<&ReplyWire::id>("id"), defaulted_field<&ReplyWire::error>("error"),
                  defaulted_field<&ReplyWire::push>("push"), defaulted_field<&ReplyWire::connect>("connect"),
                  defaulted_field<&ReplyWire::subscribe>("subscribe"),
                  defaulted_field<&ReplyWire::unsubscribe>("unsubscribe"),
                  defaulted_field<&ReplyWire::publish>("publish"), defaulted_field<&ReplyWire::rpc>("rpc"),
                  defaulted_field<&ReplyWire::refresh>("refresh")});
    return spec;
}

// Moves the one member that is set into `out`; false when several are.
template <class Variant, class... Members>
bool take_one(Variant& out, std::optional<Members>&... members) {
    // With no member set the count stays 0, the answer is true and `out` keeps what the caller put
    // there, so callers start it with the value that means "none".
    int set = 0;
    (
        [&] {
            if (members) {
                ++set;
                // The variant picks its alternative by the member's type, so the types must be
                // distinct. The fold runs left to right and does not stop at a second member: with
                // `connect` and `rpc` set the count reaches 2 and `out` holds the rpc, so callers
                // must discard `out` on false.
                out = std::move(*members);
            }
        }(),
        ...);
    return set <= 1;
}

// ---- writing: empty texts, zero numbers and false flags are left out

void put(json::Writer& w, std::string_view key, const std::string& text) {
    if (!text.empty()) w.key(key).string(text);
}
void put(json::Writer& w, std::string_view key, const RawJson& data) {
    // The text goes out as it stands and is not checked here, so it must be one complete JSON
    // value. An empty text has to be skipped, as the key would otherwise have no value after it.
    if (!data.empty()) w.key(key).raw(data.text);
}
// Callers with a narrower integer convert it to `std::uint64_t` first: it would convert equally
// well to this overload and to the `bool` one, and the call would be ambiguous.
void put(json::Writer& w, std::string_view key, std::uint64_t n) {
    if (n != 0) w.key(key).u64(n);
}
void put(json::Writer& w, std::string_view key, bool flag) {
    if (flag) w.key(key).boolean(true);
}

// The `write_body` overloads write members only; the key and the braces around them come from
// `write_object`, so a body may turn out empty and still give a valid object.
void write_body(json::Writer& w, const ConnectRequest& r) {
    put(w, "token", r.token);
    put(w, "data", r.data);
    put(w, "name", r.name);
    put(w, "version", r.version);
}
void write_body(json::Writer& w, const SubscribeRequest& r) {
    put(w, "channel", r.channel);
    put(w, "token", r.token);
    put(w, "data", r.data);
}
void write_body(json::Writer& w, const UnsubscribeRequest& r) { put(w, "channel", r.channel); }
void write_body(json::Writer& w, const PublishRequest& r) {
    put(w, "channel", r.channel);
    put(w, "data", r.data);
}
void write_body(json::Writer& w, const RpcRequest& r) {
    put(w, "method", r.method);
    put(w, "data", r.data);
}
void write_body(json::Writer& w, const SendRequest& r) { put(w, "data", r.data); }
void write_body(json::Writer& w, const RefreshRequest& r) { put(w, "token", r.token); }
void write_body(json::Writer& w, const ConnectResult& r) {
    put(w, "client", r.client);
    put(w, "version", r.version);
    put(w, "data", r.data);
    put(w, "expires", r.expires);
    put(w, "ttl", std::uint64_t{r.ttl});
    put(w, "ping", std::uint64_t{r.ping});
    put(w, "pong", r.pong);
}
void write_body(json::Writer& w, const SubscribeResult& r) {
    put(w, "expires", r.expires);
    put(w, "ttl", std::uint64_t{r.ttl});
    put(w, "data", r.data);
}
// Nothing to write, yet `write_object` still produces `"unsubscribe":{}`, and that key is how a
// reader tells the result's kind.
void write_body(json::Writer&, const UnsubscribeResult&) {}
void write_body(json::Writer&, const PublishResult&) {}
void write_body(json::Writer& w, const RpcResult& r) { put(w, "data", r.data); }
void write_body(json::Writer& w, const RefreshResult& r) {
    put(w, "client", r.client);
    put(w, "version", r.version);
    put(w, "expires", r.expires);
    put(w, "ttl", std::uint64_t{r.ttl});
}
void write_body(json::Writer& w, const ClientInfo& r) {
    put(w, "user", r.user);
    put(w, "client", r.client);
    put(w, "conn_info", r.conn_info);
    put(w, "chan_info", r.chan_info);
}
// Declared ahead of `write_object` because its call depends on `T`: only overloads visible at the
// template's definition, or found by argument-dependent lookup, are considered, and that lookup
// does not enter this unnamed namespace for types declared outside it. An overload for a new
// message type must also be declared above the template.
void write_body(json::Writer& w, const Publication& r);
void write_body(json::Writer& w, const Join& r);
void write_body(json::Writer& w, const Leave& r);
void write_body(json::Writer& w, const Unsubscribe& r);
void write_body(json::Writer& w, const Message& r);
void write_body(json::Writer& w, const Disconnect& r);
void write_body(json::Writer& w, const Error& r);

template <class T>
void write_object(json::Writer& w, std::string_view key, const T& body) {
    w.key(key).begin_object();
    write_body(w, body);
    w.end_object();
}
void write_body(json::Writer& w, const Publication& r) {
    put(w, "data", r.data);
    // Written whenever it is present, even if all its members are empty: `"info":{}` reads back as
    // present, while leaving it out would read back as absent.
    if (r.info) write_object(w, "info", *r.info);
    put(w, "offset", r.offset);
}
// The info is not optional here, so the object is written even when it is empty.
void write_body(json::Writer& w, const Join& r) { write_object(w, "info", r.info); }
void write_body(json::Writer& w, const Leave& r) { write_object(w, "info", r.info); }
void write_body(json::Writer& w, const Unsubscribe& r) {
    put(w, "code", std::uint64_t{r.code});
    put(w, "reason", r.reason);
}
void write_body(json::Writer& w, const Message& r) { put(w, "data", r.data); }
void write_body(json::Writer& w, const Disconnect& r) {
    put(w, "code", std::uint64_t{r.code});
    put(w, "reason", r.reason);
    put(w, "reconnect", r.reconnect);
}
void write_body(json::Writer& w, const Error& r) {
    put(w, "code", std::uint64_t{r.code});
    put(w, "message", r.message);
    put(w, "temporary", r.temporary);
}

// Indexed by `Command::request.index()`, so the entries must follow the order of the variant's
// alternatives; a mismatch would compile and send requests under the wrong key. The empty entry
// fills the place of `Pong`, which has no key.
constexpr std::string_view request_keys[] = {"", "connect", "subscribe", "unsubscribe", "publish", "rpc", "send", "refresh"};
// Indexed by `Reply::result.index()` under the same rule. The order is not that of `request_keys`:
// there is no result for `send`, so `refresh` comes one place earlier.
constexpr std::string_view result_keys[] = {"", "connect", "subscribe", "unsubscribe", "publish", "rpc", "refresh", "push"};
// Indexed by `Push::body.index()`; the empty entry is the place of a push with no kind.
constexpr std::string_view push_keys[] = {"", "pub", "join", "leave", "unsubscribe", "message", "disconnect"};

}  // namespace

// Appends one object with no line break after it, so a caller putting several commands in one
// frame must separate them. Id 3 with an unsubscribe from channel `a` gives
// `{"id":3,"unsubscribe":{"channel":"a"}}`.
void append_command(std::string& out, const Command& command) {
    json::Writer w(out);
    w.begin_object();
    put(w, "id", std::uint64_t{command.id});
    std::visit(
        [&](const auto& request) {
            // Decided at compile time because there is no `write_body` for `Pong`; a pong with id
            // 0 therefore comes out as `{}`, which `decode_command` reads back as a pong.
            if constexpr (!std::is_same_v<std::decay_t<decltype(request)>, Pong>)
                write_object(w, request_keys[command.request.index()], request);
        },
        command.request);
    w.end_object();
}

// The error and the result are written independently of each other; a reply with id 0 and neither
// of them is `{}`.
void append_reply(std::string& out, const Reply& reply) {
    json::Writer w(out);
    w.begin_object();
    put(w, "id", std::uint64_t{reply.id});
    if (reply.error) write_object(w, "error", *reply.error);
    std::visit(
        [&](const auto& result) {
            using T = std::decay_t<decltype(result)>;
            // A push needs two levels, with the channel next to the body's key, so it cannot go
            // through `write_object` like the other results. A publication of 1 on `a` gives
            // `{"push":{"channel":"a","pub":{"data":1}}}`.
            if constexpr (std::is_same_v<T, Push>) {
                w.key("push").begin_object();
                put(w, "channel", result.channel);
                std::visit(
                    [&](const auto& body) {
                        // A push with no kind keeps its channel alone, and `decode_reply` reads
                        // that back as an empty body.
                        if constexpr (!std::is_same_v<std::decay_t<decltype(body)>, std::monostate>)
                            write_object(w, push_keys[result.body.index()], body);
                    },
                    result.body);
                w.end_object();
            } else if constexpr (!std::is_same_v<T, std::monostate>) {
                write_object(w, result_keys[reply.result.index()], result);
            }
        },
        reply.result);
    w.end_object();
}

// Fails on text that does not read as the record and on two requests in one command. It does not
// judge the id, so a request with id 0 is returned like any other.
support::Result<Command> decode_command(std::string_view text) {
    auto wire = json::from_text<CommandWire>(text);
    if (!wire) return support::fail(std::move(wire.error()));
    // `Pong` is the starting value because a command with no request member is one: both `{}` and
    // `{"id":5}` end up here unchanged.
    Command command{wire->id, Pong{}};
    if (!take_one(command.request, wire->connect, wire->subscribe, wire->unsubscribe, wire->publish, wire->rpc,
                  wire->send, wire->refresh))
        return support::fail("command with more than one request");
    return command;
}

// Can find an id where `decode_command` fails: `{"id":7,"connect":{},"rpc":{}}` has two requests,
// yet gives 7. An absent id and an id of 0 both give nothing, since 0 is the default and cannot be
// told from absence.
std::optional<std::uint32_t> command_id(std::string_view text) {
    auto wire = json::from_text<IdWire>(text);
    if (!wire || wire->id == 0) return std::nullopt;
    return wire->id;
}

support::Result<Reply> decode_reply(std::string_view text) {
    auto wire = json::from_text<ReplyWire>(text);
    if (!wire) return support::fail(std::move(wire.error()));
    // The result starts as `std::monostate`, which stays when the reply carries only an id or an
    // error.
    Reply reply{wire->id, std::move(wire->error), std::monostate{}};
    // The wire form of a push is not an alternative of the result, so it is first rebuilt as a
    // `Push`; the optional lets it be passed to `take_one` along with the other results.
    std::optional<Push> push;
    if (wire->push) {
        push.emplace();
        push->channel = std::move(wire->push->channel);
        // The kinds are counted within the push itself: `pub` with `join` is refused here, while a
        // push with no kind passes with its body empty.
        if (!take_one(push->body, wire->push->pub, wire->push->join, wire->push->leave, wire->push->unsubscribe,
                      wire->push->message, wire->push->disconnect))
            return support::fail("push with more than one kind");
    }
    // The push takes part in the count, so a reply with both `push` and `connect` is refused.
    if (!take_one(reply.result, wire->connect, wire->subscribe, wire->unsubscribe, wire->publish, wire->rpc,
                  wire->refresh, push))
        return support::fail("reply with more than one result");
    return reply;
}

// Calls `line` in order and synchronously, with views into `frame`, so a callback that keeps a
// line must copy it. `{}`, an empty line and `{}` give two calls.
void for_each_line(std::string_view frame, const std::function<void(std::string_view)>& line) {
    while (!frame.empty()) {
        // JSON strings cannot contain a raw line break, only an escaped one, so the cut never
        // falls inside a string; a value spread over several lines would be split, though.
        const std::size_t end = frame.find('\n');
        std::string_view part = frame.substr(0, end);
        // Blank lines are passed over, including the lone `\r` left by CRLF endings. Other lines
        // are handed on untrimmed, so a trailing `\r` stays with them.
        if (part.find_first_not_of(" \t\r") != std::string_view::npos) line(part);
        // Needed for a last line without a line break: `npos + 1` wraps to 0, nothing would be
        // removed and the loop would never end.
        if (end == std::string_view::npos) break;
        frame.remove_prefix(end + 1);
    }
}

// Writes a bare member without outer braces or id, so the text can be prepared before the id is
// chosen and completed by `append_command_with_body`. `data` is inserted unchanged: it must be one
// complete JSON value, not empty, and free of raw line breaks, at which `for_each_line` would cut
// the command.
void append_publish_body(std::string& out, std::string_view channel, std::string_view data) {
    out += "\"publish\":{\"channel\":";
    // The channel is plain text, unlike `data`, so it is written as a JSON string, quotes
    // included.
    json::append_string(out, channel);
    out += ",\"data\":";
    out += data;
    out += '}';
}

// Wraps a prepared member: id 12 with the publish body for channel `a` and data `{"n":1}` gives
// `{"id":12,"publish":{"channel":"a","data":{"n":1}}}`. The comma is written unconditionally, so
// `body` must not be empty, and unlike in `append_command` an id of 0 is written out.
void append_command_with_body(std::string& out, std::uint32_t id, std::string_view body) {
    out += "{\"id\":";
    json::append_u64(out, id);
    out += ',';
    out += body;
    out += '}';
}

}  // namespace support::centrifuge
