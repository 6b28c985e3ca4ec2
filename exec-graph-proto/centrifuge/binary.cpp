/*
 * Translates between the Centrifuge structures and their Protocol Buffers form, writing replies
 * and reading commands. In both directions a message follows its own length, written as a varint,
 * so several can stand one after another in a buffer. For writing, a visitor over the reply's
 * variant picks the field number that tells the receiver which result or push it holds. For
 * reading, the buffer is cut into frames, each frame's fields are merged into one command, and
 * that command goes to the callback before the next frame is looked at.
 */
#include "exec-graph-proto/centrifuge/binary.hpp"

#include "exec-graph-proto/wire.hpp"

namespace exec_graph_proto::centrifuge {

namespace cf = support::centrifuge;
using wire::Bytes;
using wire::ByteView;
using wire::Key;
using wire::Reader;
using wire::Writer;

namespace {

// Only a view is made, so the text must stay alive and unchanged while the bytes are in use.
ByteView bytes_of(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// ---- writing: default values are left out, empty sub-messages are not (they say which reply it is)

void data_field(Writer& w, std::uint32_t field, const cf::RawJson& data) {
    // The JSON text goes out byte for byte as a bytes field; it is not parsed or reformatted here.
    if (!data.empty()) w.bytes_field(field, bytes_of(data.text));
}

// The caller gives the field number because it depends on the enclosing message: 5 in a
// publication, 1 in a join or leave.
void write_client_info(Writer& w, std::uint32_t field, const cf::ClientInfo& info) {
    const auto mark = w.begin(field);
    w.string_field_if_set(1, info.user);
    w.string_field_if_set(2, info.client);
    data_field(w, 3, info.conn_info);
    data_field(w, 4, info.chan_info);
    w.end(mark);
}

// Runs while `ResultBody` has the push sub-message open, so the numbers passed to `begin` here are
// fields of the push, not of the reply. A publication is thus field 4 inside the push, which is
// itself field 4 of the reply. An empty body writes nothing and leaves a push with at most its
// channel.
struct PushBody {
    Writer& w;
    void operator()(std::monostate) const {}
    void operator()(const cf::Publication& p) const {
        const auto mark = w.begin(4);
        data_field(w, 4, p.data);
        if (p.info) write_client_info(w, 5, *p.info);
        w.uint64_field_if_set(6, p.offset);
        w.end(mark);
    }
    void operator()(const cf::Join& j) const {
        const auto mark = w.begin(5);
        write_client_info(w, 1, j.info);
        w.end(mark);
    }
    void operator()(const cf::Leave& l) const {
        const auto mark = w.begin(6);
        write_client_info(w, 1, l.info);
        w.end(mark);
    }
    void operator()(const cf::Unsubscribe& u) const {
        const auto mark = w.begin(7);
        w.uint64_field_if_set(2, u.code);
        w.string_field_if_set(3, u.reason);
        w.end(mark);
    }
    void operator()(const cf::Message& m) const {
        const auto mark = w.begin(8);
        data_field(w, 1, m.data);
        w.end(mark);
    }
    void operator()(const cf::Disconnect& d) const {
        const auto mark = w.begin(11);
        w.uint64_field_if_set(1, d.code);
        w.string_field_if_set(2, d.reason);
        w.bool_field_if_set(3, d.reconnect);
        w.end(mark);
    }
};

// The numbers passed to `begin` here are fields of the reply itself. The ping writes nothing, so
// with id 0 the whole body is empty and `append_reply` emits just the length 0.
struct ResultBody {
    Writer& w;
    void operator()(std::monostate) const {}  // the ping
    void operator()(const cf::ConnectResult& r) const {
        const auto mark = w.begin(5);
        w.string_field_if_set(1, r.client);
        w.string_field_if_set(2, r.version);
        w.bool_field_if_set(3, r.expires);
        w.uint64_field_if_set(4, r.ttl);
        data_field(w, 5, r.data);
        w.uint64_field_if_set(7, r.ping);
        w.bool_field_if_set(8, r.pong);
        w.end(mark);
    }
    void operator()(const cf::SubscribeResult& r) const {
        const auto mark = w.begin(6);
        w.bool_field_if_set(1, r.expires);
        w.uint64_field_if_set(2, r.ttl);
        data_field(w, 11, r.data);
        w.end(mark);
    }
    // Closing the sub-message as soon as it is opened leaves a field of length zero; without it
    // this reply would look like a ping.
    void operator()(const cf::UnsubscribeResult&) const { w.end(w.begin(7)); }
    void operator()(const cf::PublishResult&) const { w.end(w.begin(8)); }
    void operator()(const cf::RpcResult& r) const {
        const auto mark = w.begin(13);
        data_field(w, 1, r.data);
        w.end(mark);
    }
    void operator()(const cf::RefreshResult& r) const {
        const auto mark = w.begin(14);
        w.string_field_if_set(1, r.client);
        w.string_field_if_set(2, r.version);
        w.bool_field_if_set(3, r.expires);
        w.uint64_field_if_set(4, r.ttl);
        w.end(mark);
    }
    void operator()(const cf::Push& p) const {
        const auto mark = w.begin(4);
        w.string_field_if_set(2, p.channel);
        // The visitor shares this writer, so the body must be written before `end` closes the
        // push.
        std::visit(PushBody{w}, p.body);
        w.end(mark);
    }
};

// ---- reading

bool read_data(Reader& r, Key k, cf::RawJson& out) {
    Bytes bytes;
    if (!r.read_bytes(k, bytes)) return false;
    out.text.assign(bytes.begin(), bytes.end());
    return true;
}

// `emplace` starts a fresh request each time, so if a command carries two request fields, the
// later one replaces the earlier, whatever their types. The reference `m` stays valid during the
// read because nothing else changes the variant meanwhile.
template <class T, class Merge>
bool request(Reader& r, Key k, cf::Command& c, Merge merge) {
    T& m = c.request.emplace<T>();
    return r.message(k, [&](Reader& rr, Key kk) { return merge(rr, m, kk); });
}

// Handles one field of a command and returns false on failure. The `||` reaches `r.at` only after
// a failed read, to add the message and field name to the reader's error.
bool merge_command_field(Reader& r, cf::Command& c, Key k) {
    switch (k.field) {
    case 1: return r.read_uint32(k, c.id) || r.at("Command", "id");
    case 4:
        return request<cf::ConnectRequest>(r, k, c, [](Reader& rr, cf::ConnectRequest& m, Key kk) {
            switch (kk.field) {
            case 1: return rr.read_string(kk, m.token);
            case 2: return read_data(rr, kk, m.data);
            case 4: return rr.read_string(kk, m.name);
            case 5: return rr.read_string(kk, m.version);
            default: return rr.skip(kk);
            }
        }) || r.at("Command", "connect");
    case 5:
        return request<cf::SubscribeRequest>(r, k, c, [](Reader& rr, cf::SubscribeRequest& m, Key kk) {
            switch (kk.field) {
            case 1: return rr.read_string(kk, m.channel);
            case 2: return rr.read_string(kk, m.token);
            case 8: return read_data(rr, kk, m.data);
            default: return rr.skip(kk);
            }
        }) || r.at("Command", "subscribe");
    case 6:
        return request<cf::UnsubscribeRequest>(r, k, c, [](Reader& rr, cf::UnsubscribeRequest& m, Key kk) {
            return kk.field == 1 ? rr.read_string(kk, m.channel) : rr.skip(kk);
        }) || r.at("Command", "unsubscribe");
    case 7:
        return request<cf::PublishRequest>(r, k, c, [](Reader& rr, cf::PublishRequest& m, Key kk) {
            switch (kk.field) {
            case 1: return rr.read_string(kk, m.channel);
            case 2: return read_data(rr, kk, m.data);
            default: return rr.skip(kk);
            }
        }) || r.at("Command", "publish");
    case 12:
        return request<cf::SendRequest>(r, k, c, [](Reader& rr, cf::SendRequest& m, Key kk) {
            return kk.field == 1 ? read_data(rr, kk, m.data) : rr.skip(kk);
        }) || r.at("Command", "send");
    case 13:
        return request<cf::RpcRequest>(r, k, c, [](Reader& rr, cf::RpcRequest& m, Key kk) {
            switch (kk.field) {
            case 1: return read_data(rr, kk, m.data);
            case 2: return rr.read_string(kk, m.method);
            default: return rr.skip(kk);
            }
        }) || r.at("Command", "rpc");
    case 14:
        return request<cf::RefreshRequest>(r, k, c, [](Reader& rr, cf::RefreshRequest& m, Key kk) {
            return kk.field == 1 ? rr.read_string(kk, m.token) : rr.skip(kk);
        }) || r.at("Command", "refresh");
    // Unknown fields are passed over, so a command with additional fields can still be read.
    default: return r.skip(k);
    }
}

}  // namespace

// Appends to `out`, so repeated calls build up one buffer of several replies. An error takes
// precedence: when it is set, `result` is not written.
void append_reply(std::string& out, const cf::Reply& reply) {
    Bytes body;
    Writer w(body);
    w.uint64_field_if_set(1, reply.id);
    if (reply.error) {
        const auto mark = w.begin(2);
        w.uint64_field_if_set(1, reply.error->code);
        w.string_field_if_set(2, reply.error->message);
        w.bool_field_if_set(3, reply.error->temporary);
        w.end(mark);
    } else {
        std::visit(ResultBody{w}, reply.result);
    }
    // The length comes first but is known only once the body is complete, hence the separate
    // buffers. A body of 300 bytes gets the prefix AC 02.
    Bytes length;
    Writer(length).varint(body.size());
    out.append(length.begin(), length.end());
    out.append(body.begin(), body.end());
}

// Commands are delivered as they are read, so those ahead of a malformed frame have already
// reached the callback when the error is returned. An empty message succeeds without a call.
support::Result<void> for_each_command(std::string_view message,
                                       const std::function<void(cf::Command&)>& command) {
    ByteView rest = bytes_of(message);
    while (!rest.empty()) {
        Reader head(rest);
        std::uint64_t n = 0;
        if (!head.varint(n)) return support::fail(head.take_error());
        // The size of the length prefix: with 10 bytes in `rest` and 9 remaining after the varint,
        // `at` is 1.
        const std::size_t at = rest.size() - head.remaining();
        // Must come before `subspan`, whose behaviour is undefined past the end. Comparing with
        // what remains, rather than adding `at` and `n`, cannot overflow for a huge `n`.
        if (n > head.remaining()) return support::fail("command length past the end of the message");
        Reader r(rest.subspan(at, n));
        // A frame that sets no request field keeps this start value, so a frame of length 0
        // arrives as a pong with id 0.
        cf::Command c{0, cf::Pong{}};
        if (!r.fields([&](Reader& rr, Key k) { return merge_command_field(rr, c, k); }))
            return support::fail(r.take_error());
        command(c);
        // Skips prefix and payload together. The prefix takes at least one byte, so the loop
        // advances even when `n` is 0.
        rest = rest.subspan(at + n);
    }
    return {};
}

}  // namespace exec_graph_proto::centrifuge
