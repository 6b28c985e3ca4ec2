/*
 * Turns the protocol's messages into bytes and back. decode_client() strips the header byte and
 * optional sequence id, then hands the same Reader to read_body(), which picks the fields to read
 * by message id. In the other direction each builder starts a buffer with header() and appends its
 * fields through a Writer on that buffer. Reader failures are sticky: after the first bad or short
 * field, later reads yield zeros or empty values, so callers check ok() once after a run of reads.
 * Writer and Reader methods are mirror images, and a layout change in one needs the same change in
 * the other.
 */
#include "zenoh/remote_api/protocol.hpp"

#include "support/text/utf8.hpp"

namespace zenoh::remote_api {

namespace {

// Exists only on the wire: Writer::encoding() emits it for id 0 with a schema, and
// Reader::encoding() turns it back into id 0.
constexpr std::uint16_t custom_encoding = 0xffff;
// Seconds occupy the upper 32 bits, so the shift leaves the fraction bits of a converted time
// untouched. The operand must be unsigned 64-bit, because the shifted value exceeds the signed
// 64-bit maximum.
constexpr std::uint64_t epoch_offset = std::uint64_t{2208988800} << 32;  // 1900-01-01 to 1970-01-01, NTP64

// Every message starts with its id; bit 7 announces a sequence id.
Bytes header(std::uint8_t id, std::optional<std::uint32_t> seq) {
    Bytes out;
    Writer w(out);
    // Ids must stay below 0x80 to leave bit 7 free. Id 1 with a sequence id gives 0x81 followed by
    // four bytes, without one just 0x01.
    w.u8(static_cast<std::uint8_t>(id | (seq ? 0x80 : 0)));
    if (seq) w.u32(*seq);
    return out;
}

// Shared by sample() and reply_ok(), so both carry the same layout. Each optional field is a
// presence byte followed by the value only when present, the form Reader::option() reads.
void write_sample_body(Writer& w, const SampleBody& s) {
    w.string(s.key);
    w.bytes(s.payload);
    w.u8(static_cast<std::uint8_t>(s.kind));
    w.encoding(s.encoding);
    w.boolean(s.attachment.has_value());
    if (s.attachment) w.bytes(*s.attachment);
    w.boolean(s.timestamp.has_value());
    if (s.timestamp) w.timestamp(*s.timestamp);
    w.u8(s.qos);
}

std::optional<ClientBody> read_body(std::uint8_t id, Reader& r) {
    namespace c = client_id;
    // An absent optional field consumes one byte (00); a present one consumes 01 and then the
    // value.
    auto opt_bytes = [&] { return r.option([&] { return r.bytes(); }); };
    auto opt_ts = [&] { return r.option([&] { return r.timestamp(); }); };
    auto opt_enc = [&] { return r.option([&] { return r.encoding(); }); };
    // Fields have no tags or names on the wire, so the order of the reads in each case is the
    // message layout; swapping two statements would misread everything after them.
    ClientBody body;
    switch (id) {
        case c::declare_publisher: {
            DeclarePublisher m;
            m.id = r.u32();
            m.key = r.string();
            m.encoding = r.encoding();
            m.qos = r.u8();
            body = std::move(m);
            break;
        }
        case c::declare_subscriber: {
            DeclareSubscriber m;
            m.id = r.u32();
            m.key = r.string();
            m.origin = r.u8();
            body = std::move(m);
            break;
        }
        case c::declare_queryable: {
            DeclareQueryable m;
            m.id = r.u32();
            m.key = r.string();
            m.complete = r.boolean();
            m.origin = r.u8();
            body = std::move(m);
            break;
        }
        case c::declare_querier: {
            DeclareQuerier m;
            m.id = r.u32();
            m.key = r.string();
            m.qos = r.u8();
            m.settings = r.u8();
            m.timeout_ms = r.u32();
            body = std::move(m);
            break;
        }
        case c::declare_liveliness_token: {
            DeclareToken m;
            m.id = r.u32();
            m.key = r.string();
            body = std::move(m);
            break;
        }
        case c::declare_liveliness_subscriber: {
            DeclareLivelinessSubscriber m;
            m.id = r.u32();
            m.key = r.string();
            m.history = r.boolean();
            body = std::move(m);
            break;
        }
        case c::undeclare_publisher:
        case c::undeclare_subscriber:
        case c::undeclare_queryable:
        case c::undeclare_querier:
        case c::undeclare_liveliness_token:
        case c::undeclare_liveliness_subscriber:
        case c::query_response_final:
        case c::undeclare_matching_listener:
        case c::publisher_get_matching_status:
        case c::querier_get_matching_status:
        case c::undeclare_transport_events_listener:
        // These ids share one body type, so the handler has to look at ClientMessage::id to tell
        // them apart.
        case c::undeclare_link_events_listener: body = ById{r.u32()}; break;
        case c::get_session_info:
        case c::get_timestamp:
        case c::ping:
        case c::get_transports:
        // Nothing is read for these; the header is the whole message.
        case c::get_links: body = Empty{}; break;
        case c::put: {
            Put m;
            m.key = r.string();
            m.payload = r.bytes();
            m.encoding = r.encoding();
            m.attachment = opt_bytes();
            m.timestamp = opt_ts();
            m.qos = r.u8();
            body = std::move(m);
            break;
        }
        case c::del: {
            Delete m;
            m.key = r.string();
            m.attachment = opt_bytes();
            m.timestamp = opt_ts();
            m.qos = r.u8();
            body = std::move(m);
            break;
        }
        case c::publisher_put: {
            PublisherPut m;
            m.publisher = r.u32();
            m.payload = r.bytes();
            // Unlike put, the encoding here is optional and costs a presence byte.
            m.encoding = opt_enc();
            m.attachment = opt_bytes();
            m.timestamp = opt_ts();
            body = std::move(m);
            break;
        }
        case c::publisher_delete: {
            PublisherDelete m;
            m.publisher = r.u32();
            m.attachment = opt_bytes();
            m.timestamp = opt_ts();
            body = std::move(m);
            break;
        }
        case c::get: {
            Get m;
            m.id = r.u32();
            m.key = r.string();
            m.parameters = r.string();
            m.payload = opt_bytes();
            m.encoding = opt_enc();
            m.attachment = opt_bytes();
            m.qos = r.u8();
            m.settings = r.u8();
            m.timeout_ms = r.u32();
            body = std::move(m);
            break;
        }
        case c::querier_get: {
            QuerierGet m;
            m.id = r.u32();
            m.querier = r.u32();
            // No key, qos, settings or timeout is read here, in contrast to get; the message names
            // a querier by number instead.
            m.parameters = r.string();
            m.payload = opt_bytes();
            m.encoding = opt_enc();
            m.attachment = opt_bytes();
            body = std::move(m);
            break;
        }
        case c::liveliness_get: {
            LivelinessGet m;
            m.id = r.u32();
            m.key = r.string();
            m.timeout_ms = r.u32();
            body = std::move(m);
            break;
        }
        case c::reply_ok: {
            ReplyOk m;
            m.query = r.u32();
            m.key = r.string();
            m.payload = r.bytes();
            m.encoding = r.encoding();
            m.attachment = opt_bytes();
            m.timestamp = opt_ts();
            m.qos = r.u8();
            body = std::move(m);
            break;
        }
        case c::reply_del: {
            ReplyDel m;
            m.query = r.u32();
            m.key = r.string();
            m.attachment = opt_bytes();
            m.timestamp = opt_ts();
            m.qos = r.u8();
            body = std::move(m);
            break;
        }
        case c::reply_err: {
            ReplyErr m;
            m.query = r.u32();
            m.payload = r.bytes();
            m.encoding = r.encoding();
            body = std::move(m);
            break;
        }
        case c::publisher_declare_matching_listener:
        case c::querier_declare_matching_listener: {
            MatchingListener m;
            // The listener's own number comes first, then the number of the entity it refers to.
            m.listener = r.u32();
            m.target = r.u32();
            body = m;
            break;
        }
        case c::declare_transport_events_listener:
        case c::declare_link_events_listener: {
            EventsListener m;
            m.id = r.u32();
            m.history = r.boolean();
            body = m;
            break;
        }
        // decode_client() rejects ids above the last constant and every id up to it has a case, so
        // this is reached only if an id is added without one. The message then arrives with no
        // body.
        default: return std::nullopt;
    }
    // One check covers every read above, since ok_ never returns to true. A partly filled body is
    // discarded here, so callers never see the zeros that failed reads return.
    if (!r.ok()) return std::nullopt;
    return body;
}

}  // namespace

// ---- primitives -----------------------------------------------------------------------------------------------

void Writer::u16(std::uint16_t v) {
    // Low byte first: 0x1234 goes out as 34 12. The casts keep just the lowest eight bits.
    u8(static_cast<std::uint8_t>(v));
    u8(static_cast<std::uint8_t>(v >> 8));
}
void Writer::u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Writer::u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
}
void Writer::varint(std::uint64_t v) {
    // Seven bits per byte, lowest group first, with the high bit set on all but the last byte. 300
    // becomes ac 02: the low seven bits 0x2c plus 0x80, then 300 >> 7 = 2. Zero still writes one
    // byte, and a full 64-bit value takes ten.
    while (v >= 0x80) {
        u8(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    u8(static_cast<std::uint8_t>(v));
}
void Writer::bytes(ByteView b) {
    varint(b.size());
    // The view must not point into the output buffer itself, since the insertion may reallocate
    // it.
    out_.insert(out_.end(), b.begin(), b.end());
}
void Writer::encoding(const Encoding& e) {
    // Id 0 with schema "x" is written as ff ff 01 78. Id 0 with an empty schema falls through to
    // the plain form, 00 00 00.
    if (e.id == 0 && !e.schema.empty()) {
        u16(custom_encoding);
        string(e.schema);
        return;
    }
    u16(e.id);
    string(e.schema);
}

ByteView Reader::take(std::size_t n) {
    // Comparing with the remaining length avoids the overflow that pos_ + n could have. pos_ never
    // passes the end, so the subtraction cannot wrap: with 10 bytes and pos_ 8, a request for 3
    // fails because 3 > 2, and pos_ stays at 8.
    if (!ok_ || n > data_.size() - pos_) {
        ok_ = false;
        return {};
    }
    // This is a view into the caller's data, not a copy; bytes() and zid() copy out of it before
    // returning.
    ByteView out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
}
std::uint8_t Reader::u8() {
    ByteView b = take(1);
    // An empty view means the read failed. The 0 returned then looks like a real zero byte, and
    // only ok() tells them apart.
    return b.empty() ? 0 : b[0];
}
std::uint16_t Reader::u16() {
    ByteView b = take(2);
    return b.empty() ? 0 : static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}
std::uint32_t Reader::u32() {
    ByteView b = take(4);
    std::uint32_t v = 0;
    // A failed take() gives an empty view, so the loop does not run and the result is 0. The cast
    // comes before the shift because a byte promoted to int could overflow when shifted by 24.
    for (std::size_t i = 0; i < b.size(); ++i) v |= static_cast<std::uint32_t>(b[i]) << (8 * i);
    return v;
}
std::uint64_t Reader::u64() {
    ByteView b = take(8);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < b.size(); ++i) v |= static_cast<std::uint64_t>(b[i]) << (8 * i);
    return v;
}
bool Reader::boolean() {
    std::uint8_t b = u8();
    // Bytes such as 02 fail the whole message instead of counting as true.
    if (b > 1) ok_ = false;
    return b == 1;
}
std::uint64_t Reader::varint() {
    std::uint64_t v = 0;
    // At most ten bytes are accepted (shifts 0 to 63). ac 02 decodes as 0x2c + (2 << 7) = 300.
    for (int shift = 0; shift < 64; shift += 7) {
        std::uint8_t b = u8();
        // Without this check, the 0 from a failed u8() would pass for a final byte and a truncated
        // number would be returned as complete.
        if (!ok_) return 0;
        v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if (b < 0x80) return v;
    }
    // The tenth byte still had its continuation bit set, so the number is too long for 64 bits.
    ok_ = false;
    return 0;
}
Bytes Reader::bytes() {
    std::uint64_t n = varint();
    // Checked in 64 bits before the cast below, so a huge length cannot shrink to a small one
    // where size_t is narrower. take() then checks against what is actually left, before any
    // memory is allocated for the result.
    if (n > data_.size()) {
        ok_ = false;
        return {};
    }
    ByteView b = take(static_cast<std::size_t>(n));
    return Bytes(b.begin(), b.end());
}
std::string Reader::string() {
    Bytes b = bytes();
    std::string s(b.begin(), b.end());
    // The text is still returned when invalid; the sticky flag is what makes the message fail.
    if (!support::text::is_valid_utf8(s)) ok_ = false;
    return s;
}
Zid16 Reader::zid() {
    Zid16 z{};
    // The id carries a length prefix like any byte string, so it takes 17 bytes, the first being
    // 0x10.
    if (varint() != 16) {
        ok_ = false;
        return z;
    }
    ByteView b = take(16);
    // On truncated input the view is empty and the id stays all zeros.
    if (b.size() == 16) std::copy(b.begin(), b.end(), z.begin());
    return z;
}
Encoding Reader::encoding() {
    std::uint16_t id = u16();
    std::string schema = string();
    // Wire ids ffff and 0 both end up as id 0 here. A non-empty schema with id 0 is therefore
    // always written back with ffff.
    if (id == custom_encoding) return Encoding{0, std::move(schema)};
    return Encoding{id, std::move(schema)};
}
ApiTimestamp Reader::timestamp() {
    ApiTimestamp t;
    t.time = u64();
    t.id = zid();
    return t;
}

// ---- messages -------------------------------------------------------------------------------------------------

std::optional<ClientMessage> decode_client(ByteView message) {
    Reader r(message);
    std::uint8_t head = r.u8();
    if (!r.ok()) return std::nullopt;
    ClientMessage m;
    // A head of 0x99 is id 25 (ping) with a sequence id following, since 0x99 = 0x80 + 25.
    m.id = head & 0x7f;
    if (m.id > client_id::undeclare_link_events_listener) return std::nullopt;
    if (head & 0x80) {
        m.seq = r.u32();
        if (!r.ok()) return std::nullopt;
    }
    // A body that fails to decode does not drop the message: id and seq are kept, so the caller
    // can still tell which request was bad.
    m.body = read_body(m.id, r);
    return m;
}

// Ids passed to header() in these builders number server messages separately from client_id: 1 is
// ok() here but undeclare_publisher from a client.
Bytes ping_ack(std::uint32_t seq, std::string_view session_id) {
    Bytes out = header(0, seq);
    Writer(out).string(session_id);
    return out;
}
Bytes ok(std::uint32_t seq, std::uint8_t acknowledged_id) {
    Bytes out = header(1, seq);
    // ok(7, 25) yields 81 07 00 00 00 19.
    Writer(out).u8(acknowledged_id);
    return out;
}
Bytes error(std::uint32_t seq, std::string_view text) {
    Bytes out = header(2, seq);
    Writer(out).string(text);
    return out;
}
Bytes response_timestamp(std::uint32_t seq, const ApiTimestamp& t) {
    Bytes out = header(3, seq);
    Writer(out).timestamp(t);
    return out;
}
Bytes response_session_info(std::uint32_t seq, const Zid16& zid, const std::vector<Zid16>& routers,
                            const std::vector<Zid16>& peers) {
    Bytes out = header(4, seq);
    Writer w(out);
    w.zid(zid);
    // Each list is a varint count followed by that many length-prefixed ids, so an empty list is a
    // single 00.
    w.varint(routers.size());
    for (const Zid16& z : routers) w.zid(z);
    w.varint(peers.size());
    for (const Zid16& z : peers) w.zid(z);
    return out;
}
Bytes sample(std::uint32_t subscriber, const SampleBody& s) {
    // There is no sequence id, as this answers no single request; the subscriber number tells the
    // client where the sample belongs.
    Bytes out = header(5, std::nullopt);
    Writer w(out);
    w.u32(subscriber);
    write_sample_body(w, s);
    return out;
}
Bytes query(std::uint32_t queryable, std::uint32_t query_id, std::string_view key, std::string_view parameters,
            const std::optional<Bytes>& payload, const std::optional<Encoding>& encoding,
            const std::optional<Bytes>& attachment, std::uint8_t accepted_replies) {
    Bytes out = header(6, std::nullopt);
    Writer w(out);
    w.u32(queryable);
    w.u32(query_id);
    w.string(key);
    w.string(parameters);
    w.boolean(payload.has_value());
    if (payload) w.bytes(*payload);
    w.boolean(encoding.has_value());
    if (encoding) w.encoding(*encoding);
    w.boolean(attachment.has_value());
    if (attachment) w.bytes(*attachment);
    w.u8(accepted_replies);
    return out;
}
Bytes reply_ok(std::uint32_t get, const SampleBody& s) {
    Bytes out = header(7, std::nullopt);
    Writer w(out);
    w.u32(get);
    // reply_ok() and reply_err() share message id 7. This flag tells the client whether a sample
    // or an error payload and its encoding follows.
    w.boolean(true);
    write_sample_body(w, s);
    return out;
}
Bytes reply_err(std::uint32_t get, ByteView payload, const Encoding& encoding) {
    Bytes out = header(7, std::nullopt);
    Writer w(out);
    w.u32(get);
    w.boolean(false);
    w.bytes(payload);
    w.encoding(encoding);
    return out;
}
Bytes query_response_final(std::uint32_t get) {
    Bytes out = header(8, std::nullopt);
    Writer(out).u32(get);
    return out;
}
Bytes matching_status(std::uint32_t seq, bool matching) {
    Bytes out = header(9, seq);
    Writer(out).boolean(matching);
    return out;
}
Bytes matching_status_update(std::uint32_t listener, bool matching) {
    Bytes out = header(10, std::nullopt);
    Writer w(out);
    w.u32(listener);
    w.boolean(matching);
    return out;
}
Bytes response_transports(std::uint32_t seq) {
    Bytes out = header(11, seq);
    Writer(out).varint(0);
    return out;
}
Bytes response_links(std::uint32_t seq) {
    Bytes out = header(12, seq);
    Writer(out).varint(0);
    return out;
}

std::uint64_t unix_to_ntp1900(std::uint64_t t) { return t + epoch_offset; }
// Times before 1970 have no Unix form and become 0 instead of wrapping to a huge value.
std::uint64_t ntp1900_to_unix(std::uint64_t t) { return t >= epoch_offset ? t - epoch_offset : 0; }

}  // namespace zenoh::remote_api
