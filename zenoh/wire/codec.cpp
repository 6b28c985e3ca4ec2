/*
 * Turns network and transport messages into bytes and back. Writers visit the message variant,
 * emit a header byte (id in the low 5 bits, flags above it) and then the fields in a fixed order;
 * the readers expect that same order, so both sides have to change together. Optional data travels
 * in extension chains, handled by ExtWriter and read_exts. Malformed input is recorded in the
 * Reader and checked at the end by the decode functions, while an unknown mandatory extension in a
 * network message only clears an `understood` flag, so that this message is dropped and the rest
 * of its frame is still read.
 */
#include "zenoh/wire/codec.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

namespace zenoh::wire {

namespace {

// Message ids (low 5 bits of the header byte).
namespace tid {
inline constexpr std::uint8_t oam = 0x00, init = 0x01, open = 0x02, close = 0x03, keep_alive = 0x04, frame = 0x05,
                              fragment = 0x06, join = 0x07;
}
namespace nid {
inline constexpr std::uint8_t interest = 0x19, response_final = 0x1a, response = 0x1b, request = 0x1c, push = 0x1d,
                              declare = 0x1e, oam = 0x1f;
}
namespace did {
// Ids of the bodies inside a push, request or response. They may repeat transport ids because a
// body is read by its own function, at a place where no transport header can stand.
inline constexpr std::uint8_t put = 0x01, del = 0x02, query = 0x03, reply = 0x04, err = 0x05;
}
namespace decl_id {
// An undeclare id is its declare id plus one; decl_id_of calculates with that.
inline constexpr std::uint8_t keyexpr = 0x00, u_keyexpr = 0x01, subscriber = 0x02, u_subscriber = 0x03,
                              queryable = 0x04, u_queryable = 0x05, token = 0x06, u_token = 0x07, final = 0x1a;
}

// The three header bits above the id. flag_z announces an extension chain; what flag1 and flag2
// mean depends on the message, and INTEREST and OAM read the two together as one 2-bit number.
constexpr std::uint8_t flag1 = 0x20, flag2 = 0x40, flag_z = 0x80;

// The largest lease an OPEN may give in seconds (so that it fits in milliseconds with room to spare).
constexpr std::uint64_t max_lease_seconds = std::uint64_t{1} << 40;

// Extension header byte without its "more" bit: id | mandatory | encoding.
namespace ext {
inline constexpr std::uint8_t enc_unit = 0x00, enc_z64 = 0x20, enc_zbuf = 0x40, mandatory = 0x10, more = 0x80;
// An id only has a meaning within its message, so values repeat: 0x43 is the responder of a
// response, the attachment of a put and the body of a query. A name with `mandatory` makes a
// reader that does not know it drop the network message.
inline constexpr std::uint8_t qos = 0x01 | enc_z64, timestamp = 0x02 | enc_zbuf, node_id = 0x03 | mandatory | enc_z64,
                              target = 0x04 | mandatory | enc_z64, budget = 0x05 | enc_z64, timeout = 0x06 | enc_z64,
                              responder = 0x03 | enc_zbuf, source = 0x01 | enc_zbuf, put_attachment = 0x03 | enc_zbuf,
                              del_attachment = 0x02 | enc_zbuf, query_body = 0x03 | enc_zbuf,
                              query_attachment = 0x05 | enc_zbuf, queryable_info = 0x01 | enc_z64,
                              undecl_key = 0x0f | mandatory | enc_zbuf, patch = 0x07 | enc_z64,
                              fragment_first = 0x02, fragment_drop = 0x03;
}

// Network ids (0x19 to 0x1f) do not overlap the transport ids (0x00 to 0x07). A frame has no
// message count, so decode_batch_into uses this test on the next byte to find where the frame's
// messages end.
bool is_network_id(std::uint8_t header) {
    std::uint8_t id = header & 0x1f;
    return id >= nid::interest && id <= nid::oam;
}

// ---- extension chains -----------------------------------------------------------------------------------------

// Writes a chain, setting the "more" bit of each extension header when another one follows.
class ExtWriter {
public:
    // One object serves one chain, because it remembers the last header it wrote. The caller must
    // already have set flag_z in the message header and must write at least one extension, or the
    // reader would take the next field for an extension header.
    explicit ExtWriter(Writer& w) : w_(w) {}
    void unit(std::uint8_t header) { start(header); }
    void z64(std::uint8_t header, std::uint64_t v) {
        start(header);
        w_.zint(v);
    }
    void zbuf(std::uint8_t header, ByteView content) {
        start(header);
        w_.bytes(content);
    }

private:
    void start(std::uint8_t header) {
        // Whether a header is followed by another is known only when that other one is started, so
        // the bit is set afterwards in the bytes already written. A position is kept rather than a
        // pointer because the buffer may move as it grows.
        if (last_ != npos) w_.buffer()[last_] |= ext::more;
        last_ = w_.size();
        w_.u8(header);
    }
    // Marks that no extension was written yet, so the first one has no predecessor to patch.
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    Writer& w_;
    std::size_t last_ = npos;
};

struct ExtValue {
    std::uint8_t header = 0;  // without the more bit
    std::uint64_t z = 0;
    ByteView buf;
    // The encoding is part of the key, so equal ids with different encodings stay apart: node_id
    // is 0x33 and gives 0x23, responder is 0x43 and stays 0x43. The constants compared with it
    // have to be masked with 0x6f too, or those with the mandatory bit would never match.
    std::uint8_t key() const { return header & 0x6f; }  // id and encoding; mandatory bit ignored for known ones
    bool mandatory() const { return (header & ext::mandatory) != 0; }
};

// Reads a chain; `on` returns true for an understood extension. Returns false when an unknown mandatory one was
// met (the message must be dropped).
template <typename F>
bool read_exts(Reader& r, F&& on) {
    // Call this only when flag_z announced a chain, since the first byte is taken as an extension
    // header unconditionally. An unknown mandatory extension does not end the loop: the chain is
    // read to its end so that the reader stands at the next field and whatever follows the dropped
    // message can still be decoded.
    bool understood_all = true;
    for (;;) {
        std::uint8_t h = r.u8();
        // On a failed read the result says nothing about the failure; callers have to look at
        // r.ok() as well.
        if (!r.ok()) return understood_all;
        ExtValue v;
        v.header = h & 0x7f;
        // The value is read by its encoding before `on` sees it, which is how an extension with an
        // unknown id can be stepped over. The fourth pattern, 0x60, has no known length and
        // therefore fails the reader.
        switch (h & 0x60) {
            case ext::enc_unit: break;
            case ext::enc_z64: v.z = r.zint(); break;
            case ext::enc_zbuf: v.buf = r.bytes(); break;
            default: r.fail("invalid extension encoding"); return understood_all;
        }
        if (!r.ok()) return understood_all;
        if (!on(v) && v.mandatory()) understood_all = false;
        if ((h & ext::more) == 0) return understood_all;
    }
}

// ---- primitives -----------------------------------------------------------------------------------------------

void write_zid_packed(Writer& w, std::uint8_t low_bits, const ZenohId& zid) {
    // The upper four bits hold the length minus one, so lengths 1 to 16 fit: a 16-byte id with low
    // bits 1 gives 0xf1. The id must not be empty, and low_bits has to stay below 16.
    w.u8(static_cast<std::uint8_t>(((zid.size() - 1) << 4) | low_bits));
    w.raw(zid.bytes());
}

ZenohId read_zid(Reader& r, std::size_t len) {
    // The length comes from the caller because it is encoded differently in a packed byte and in a
    // timestamp. An all-zero id is refused by from_bytes and turned into a reader error here.
    ByteView b = r.take(len);
    if (!r.ok()) return {};
    auto id = ZenohId::from_bytes(b);
    if (!id) {
        r.fail("invalid zenoh id");
        return {};
    }
    return *id;
}

void write_timestamp_fields(Writer& w, const Timestamp& ts) {
    w.zint(ts.time);
    // Here the id has a length of its own in front, unlike the packed form, where the length
    // shares a byte with other bits.
    w.bytes(ts.id.bytes());
}

Timestamp read_timestamp_fields(Reader& r) {
    Timestamp ts;
    ts.time = r.zint();
    std::size_t len = r.zint_max(16);
    if (r.ok() && len == 0) r.fail("invalid zenoh id");
    ts.id = read_zid(r, len);
    return ts;
}

void write_encoding(Writer& w, const Encoding& e) {
    bool s = !e.schema.empty();
    // The lowest bit tells whether a schema follows and the id sits above it: text/plain (4) with
    // a schema is written as 9, without one as 8.
    w.zint((static_cast<std::uint64_t>(e.id) << 1) | (s ? 1 : 0));
    if (s) w.string(e.schema);
}

Encoding read_encoding(Reader& r) {
    std::uint64_t id_s = r.zint_max(0xffffffff);
    Encoding e;
    // The id has 16 bits, so the largest number accepted here is 0x1ffff. Without this check the
    // cast below would cut a larger id down to some other, valid-looking one.
    if ((id_s >> 1) > 0xffff) {
        r.fail("encoding id out of range");
        return e;
    }
    e.id = static_cast<std::uint16_t>(id_s >> 1);
    if (id_s & 1) {
        std::size_t len = r.zint_max(255);
        ByteView b = r.take(len);
        e.schema.assign(b.begin(), b.end());
    }
    return e;
}

// Built in a buffer of its own because a zbuf extension puts its length in front of the content.
// responder_bytes and timestamp_bytes do the same for the same reason.
Bytes source_info_bytes(const SourceInfo& s) {
    Bytes out;
    Writer w(out);
    write_zid_packed(w, 0, s.zid);
    w.zint(s.eid);
    w.zint(s.sn);
    return out;
}

SourceInfo read_source_info(ByteView buf, Reader& outer) {
    // A separate reader over the extension's content keeps a damaged field from running on into
    // the rest of the message. Its error is then handed to the outer reader, the only one the
    // callers check. Bytes left over behind the last field are ignored.
    Reader r(buf);
    SourceInfo s;
    std::uint8_t packed = r.u8();
    s.zid = read_zid(r, (packed >> 4) + 1);
    s.eid = static_cast<std::uint32_t>(r.zint_max(0xffffffff));
    s.sn = static_cast<std::uint32_t>(r.zint_max(0xffffffff));
    if (!r.ok()) outer.fail(r.error());
    return s;
}

Bytes responder_bytes(const EntityGlobalId& g) {
    Bytes out;
    Writer w(out);
    write_zid_packed(w, 0, g.zid);
    w.zint(g.eid);
    return out;
}

EntityGlobalId read_responder(ByteView buf, Reader& outer) {
    Reader r(buf);
    EntityGlobalId g;
    std::uint8_t packed = r.u8();
    g.zid = read_zid(r, (packed >> 4) + 1);
    g.eid = static_cast<std::uint32_t>(r.zint_max(0xffffffff));
    if (!r.ok()) outer.fail(r.error());
    return g;
}

Bytes timestamp_bytes(const Timestamp& ts) {
    Bytes out;
    Writer w(out);
    write_timestamp_fields(w, ts);
    return out;
}

// ---- wire expressions -----------------------------------------------------------------------------------------

void write_wire_expr(Writer& w, const WireExpr& k) {
    // Nothing here says whether a suffix follows; the reader learns it from the flag1 bit of the
    // header (or from the options byte of an INTEREST). The bit must therefore be set from the
    // same has_suffix.
    w.zint(k.scope);
    if (k.has_suffix) w.string(k.suffix);
}

// Into `k`, every field (a publication's, read in place over an earlier one: its suffix is copied once, into
// the room the string has).
void read_wire_expr_into(Reader& r, WireExpr& k, bool has_suffix, bool sender_mapping) {
    k.scope = static_cast<std::uint16_t>(r.zint_max(0xffff));
    k.has_suffix = has_suffix;
    k.sender_mapping = sender_mapping;
    if (has_suffix) {
        // straight over the string's room: a plain copy, not the general replace (which checks for overlap). The
        // length is the key's, not the one the callback is given: this library's version grows it to the new
        // room when the string has to grow.
        const ByteView text = r.bytes();
        k.suffix.resize_and_overwrite(text.size(), [text](char* p, std::size_t) noexcept {
            if (!text.empty()) std::memcpy(p, text.data(), text.size());
            return text.size();
        });
    } else {
        // `k` may still hold the suffix of an earlier message, which would otherwise become part
        // of this key.
        k.suffix.clear();
    }
    // Scope 0 adds nothing to the suffix, so with an empty suffix no key is left. A non-zero scope
    // is enough alone, with or without a suffix.
    if (r.ok() && k.scope == 0 && k.suffix.empty()) r.fail("empty key expression");
}

WireExpr read_wire_expr(Reader& r, bool has_suffix, bool sender_mapping) {
    WireExpr k;
    read_wire_expr_into(r, k, has_suffix, sender_mapping);
    return k;
}

// The header bits that belong to write_wire_expr: a key with a suffix and sender mapping gives
// 0x60.
std::uint8_t wire_expr_flags(const WireExpr& k) {
    return static_cast<std::uint8_t>((k.has_suffix ? flag1 : 0) | (k.sender_mapping ? flag2 : 0));
}

// ---- network extensions ---------------------------------------------------------------------------------------

bool net_ext_any(const NetExt& e) { return e.qos || e.timestamp || e.node_id; }

void write_net_ext(ExtWriter& x, const NetExt& e) {
    // The extensions tested here must be the ones net_ext_any tests. If one were missing there,
    // flag_z could stay clear while bytes of a chain are written, and the reader would take them
    // for the body.
    if (e.qos) x.z64(ext::qos, *e.qos);
    if (e.timestamp) x.zbuf(ext::timestamp, timestamp_bytes(*e.timestamp));
    if (e.node_id) x.z64(ext::node_id, *e.node_id);
}

bool read_net_ext(Reader& r, const ExtValue& v, NetExt& e) {
    // Returns true when the extension was one of the shared ones, even if its value was bad,
    // because the failure is already in `r`. False lets the caller try the ids of its own message.
    switch (v.key()) {
        case ext::qos & 0x6f:
            // The value arrives as up to 64 bits but is kept in 8; failing avoids silently taking
            // only the low byte.
            if (v.z > 0xff) r.fail("invalid qos");
            e.qos = static_cast<std::uint8_t>(v.z);
            return true;
        case ext::timestamp & 0x6f: {
            // Read within the extension's own bytes, like the source info, with the error passed
            // on to `r`.
            Reader t(v.buf);
            e.timestamp = read_timestamp_fields(t);
            if (!t.ok()) r.fail(t.error());
            return true;
        }
        case ext::node_id & 0x6f: e.node_id = v.z; return true;
        default: return false;
    }
}

// ---- data messages --------------------------------------------------------------------------------------------

void write_put(Writer& w, const Put& p) {
    bool z = p.source || p.attachment;
    // A put with just an encoding has header 0x41; with timestamp, encoding and an extension it
    // has 0xe1. The fields must follow in the order timestamp, encoding, extensions, payload.
    w.u8(static_cast<std::uint8_t>(did::put | (p.timestamp ? flag1 : 0) | (p.encoding ? flag2 : 0) | (z ? flag_z : 0)));
    if (p.timestamp) write_timestamp_fields(w, *p.timestamp);
    if (p.encoding) write_encoding(w, *p.encoding);
    if (z) {
        ExtWriter x(w);
        if (p.source) x.zbuf(ext::source, source_info_bytes(*p.source));
        if (p.attachment) x.zbuf(ext::put_attachment, *p.attachment);
    }
    w.bytes(p.payload);
}

void write_del(Writer& w, const Del& d) {
    bool z = d.source || d.attachment;
    // A delete carries no payload, and its flag2 bit stays clear as there is no encoding to
    // announce.
    w.u8(static_cast<std::uint8_t>(did::del | (d.timestamp ? flag1 : 0) | (z ? flag_z : 0)));
    if (d.timestamp) write_timestamp_fields(w, *d.timestamp);
    if (z) {
        ExtWriter x(w);
        if (d.source) x.zbuf(ext::source, source_info_bytes(*d.source));
        if (d.attachment) x.zbuf(ext::del_attachment, *d.attachment);
    }
}

void write_put_or_del(Writer& w, const std::variant<Put, Del>& body) {
    if (const Put* p = std::get_if<Put>(&body))
        write_put(w, *p);
    else
        write_del(w, std::get<Del>(body));
}

// Reads a PUT or DEL body into `body`, a new one or an earlier one (a put is read over a Put in place, each
// field set, rather than destroyed and made again); `understood` turns false on an unknown mandatory extension.
void read_put_or_del_into(Reader& r, std::variant<Put, Del>& body, bool& understood) {
    std::uint8_t h = r.u8();
    std::uint8_t id = h & 0x1f;
    if (id == did::put) {
        // If the variant holds a Del, or another kind is needed, the alternative is made anew;
        // otherwise the Put and the memory of its payload are used again.
        Put* earlier = std::get_if<Put>(&body);
        Put& p = earlier ? *earlier : body.emplace<Put>();
        if (h & flag1)
            p.timestamp = read_timestamp_fields(r);
        else
            p.timestamp.reset();
        if (h & flag2)
            p.encoding = read_encoding(r);
        else
            p.encoding.reset();
        // Extensions are assigned only when they occur, so values from an earlier publication have
        // to be cleared first. The timestamp and encoding get the same treatment in their else
        // branches.
        p.source.reset();
        p.attachment.reset();
        if (h & flag_z) {
            // The &= keeps a false set by an outer chain: the push may already have met an unknown
            // mandatory extension, and a clean chain here must not undo that.
            understood &= read_exts(r, [&](const ExtValue& v) {
                if (v.key() == (ext::source & 0x6f)) {
                    p.source = read_source_info(v.buf, r);
                    return true;
                }
                if (v.key() == (ext::put_attachment & 0x6f)) {
                    // The view points into the received batch, so the attachment is copied to
                    // outlive it.
                    p.attachment = Bytes(v.buf.begin(), v.buf.end());
                    return true;
                }
                return false;
            });
        }
        // over the payload's room (the general assign is a call of its own)
        const ByteView payload = r.bytes();
        // resize gives up no memory when the new payload is smaller, so a reused Put seldom
        // allocates. The empty case skips memcpy, which must not be given a null pointer even for
        // zero bytes.
        p.payload.resize(payload.size());
        if (!payload.empty()) std::memcpy(p.payload.data(), payload.data(), payload.size());
        return;
    }
    if (id == did::del) {
        // A delete is always made anew, so its optional fields start empty and need no reset.
        Del& d = body.emplace<Del>();
        if (h & flag1) d.timestamp = read_timestamp_fields(r);
        if (h & flag_z) {
            understood &= read_exts(r, [&](const ExtValue& v) {
                if (v.key() == (ext::source & 0x6f)) {
                    d.source = read_source_info(v.buf, r);
                    return true;
                }
                // id 2 as written by most senders; id 3 as one implementation reads it
                if (v.key() == (ext::del_attachment & 0x6f) || v.key() == (ext::put_attachment & 0x6f)) {
                    d.attachment = Bytes(v.buf.begin(), v.buf.end());
                    return true;
                }
                return false;
            });
        }
        return;
    }
    // `body` keeps whatever it held; the caller finds out through r.ok().
    r.fail("expected a put or a delete");
}

std::variant<Put, Del> read_put_or_del(Reader& r, bool& understood) {
    std::variant<Put, Del> body;
    read_put_or_del_into(r, body, understood);
    return body;
}

void write_query(Writer& w, const Query& q) {
    bool z = q.source || q.body || q.attachment;
    w.u8(static_cast<std::uint8_t>(did::query | (q.consolidation ? flag1 : 0) | (q.parameters ? flag2 : 0) |
                                   (z ? flag_z : 0)));
    // Both optional fields stand in front of the extension chain, each announced by its own header
    // bit.
    if (q.consolidation) w.zint(*q.consolidation);
    if (q.parameters) w.string(*q.parameters);
    if (z) {
        ExtWriter x(w);
        if (q.source) x.zbuf(ext::source, source_info_bytes(*q.source));
        if (q.body) {
            // The extension holds the encoding followed by the bare payload. The payload needs no
            // length because the extension's length bounds it: read_query takes whatever is left
            // behind the encoding.
            Bytes content;
            Writer cw(content);
            write_encoding(cw, q.body->encoding);
            cw.raw(q.body->payload);
            x.zbuf(ext::query_body, content);
        }
        if (q.attachment) x.zbuf(ext::query_attachment, *q.attachment);
    }
}

Query read_query(Reader& r, bool& understood) {
    Query q;
    std::uint8_t h = r.u8();
    // The body's kind is checked rather than assumed, because a request can carry nothing but a
    // query.
    if ((h & 0x1f) != did::query) {
        r.fail("expected a query");
        return q;
    }
    if (h & flag1) q.consolidation = r.zint();
    if (h & flag2) q.parameters = r.string();
    if (h & flag_z) {
        understood &= read_exts(r, [&](const ExtValue& v) {
            switch (v.key()) {
                case ext::source & 0x6f: q.source = read_source_info(v.buf, r); return true;
                case ext::query_body & 0x6f: {
                    // The body is decoded by a reader limited to this extension, so that "whatever
                    // is left" means the end of the extension and not the end of the batch.
                    Reader b(v.buf);
                    QueryBody body;
                    body.encoding = read_encoding(b);
                    ByteView rest = b.take(b.remaining());
                    body.payload.assign(rest.begin(), rest.end());
                    if (!b.ok()) r.fail(b.error());
                    q.body = std::move(body);
                    return true;
                }
                case ext::query_attachment & 0x6f: q.attachment = Bytes(v.buf.begin(), v.buf.end()); return true;
                default: return false;
            }
        });
    }
    return q;
}

void write_reply_body(Writer& w, const std::variant<Reply, Err>& body) {
    if (const Reply* rep = std::get_if<Reply>(&body)) {
        // A reply wraps a complete put or delete with a header of its own, so two header bytes can
        // follow each other, such as 0x04 and then 0x01 for a plain put.
        w.u8(static_cast<std::uint8_t>(did::reply | (rep->consolidation ? flag1 : 0)));
        if (rep->consolidation) w.zint(*rep->consolidation);
        write_put_or_del(w, rep->body);
        return;
    }
    const Err& e = std::get<Err>(body);
    // Bit flag1 is left clear in an error; only the encoding and the source extension are
    // optional.
    w.u8(static_cast<std::uint8_t>(did::err | (e.encoding ? flag2 : 0) | (e.source ? flag_z : 0)));
    if (e.encoding) write_encoding(w, *e.encoding);
    if (e.source) {
        ExtWriter x(w);
        x.zbuf(ext::source, source_info_bytes(*e.source));
    }
    w.bytes(e.payload);
}

std::variant<Reply, Err> read_reply_body(Reader& r, bool& understood) {
    std::uint8_t h = r.u8();
    if ((h & 0x1f) == did::reply) {
        Reply rep;
        if (h & flag1) rep.consolidation = r.zint();
        // No extension of a reply is known here. Optional ones are skipped, and a mandatory one
        // leads to the whole response being dropped. The nested body is read in either case, to
        // get past it.
        if (h & flag_z) understood &= read_exts(r, [](const ExtValue&) { return false; });
        rep.body = read_put_or_del(r, understood);
        return rep;
    }
    if ((h & 0x1f) == did::err) {
        Err e;
        if (h & flag2) e.encoding = read_encoding(r);
        if (h & flag_z) {
            understood &= read_exts(r, [&](const ExtValue& v) {
                if (v.key() == (ext::source & 0x6f)) {
                    e.source = read_source_info(v.buf, r);
                    return true;
                }
                return false;
            });
        }
        ByteView payload = r.bytes();
        e.payload.assign(payload.begin(), payload.end());
        return e;
    }
    r.fail("expected a reply or an error");
    // Only a value to return: the reader has failed, so read_network_into reports false and the
    // result is not used.
    return Reply{};
}

// ---- declarations ---------------------------------------------------------------------------------------------

std::uint8_t decl_id_of(EntityKind k, bool undeclare) {
    // For example, undeclaring a queryable gives 0x04 + 1 = 0x05. Any kind other than subscriber
    // and queryable counts as a token.
    std::uint8_t base = k == EntityKind::subscriber ? decl_id::subscriber
                        : k == EntityKind::queryable ? decl_id::queryable
                                                     : decl_id::token;
    return static_cast<std::uint8_t>(base + (undeclare ? 1 : 0));
}

void write_declaration(Writer& w, const Declaration& d) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, DeclKeyExpr>) {
                // Only the suffix bit is sent, not the mapping bit, and read_declaration
                // accordingly sets sender_mapping to false for this declaration.
                w.u8(static_cast<std::uint8_t>(decl_id::keyexpr | (x.key.has_suffix ? flag1 : 0)));
                w.zint(x.id);
                write_wire_expr(w, x.key);
            } else if constexpr (std::is_same_v<T, UndeclKeyExpr>) {
                w.u8(decl_id::u_keyexpr);
                w.zint(x.id);
            } else if constexpr (std::is_same_v<T, DeclEntity>) {
                // The info is written for a queryable only; on another kind it is left out, and
                // flag_z with it, so that no chain is announced that does not come.
                bool z = x.kind == EntityKind::queryable && x.queryable_info;
                w.u8(static_cast<std::uint8_t>(decl_id_of(x.kind, false) | wire_expr_flags(x.key) | (z ? flag_z : 0)));
                w.zint(x.id);
                write_wire_expr(w, x.key);
                if (z) {
                    ExtWriter e(w);
                    e.z64(ext::queryable_info, *x.queryable_info);
                }
            } else if constexpr (std::is_same_v<T, UndeclEntity>) {
                w.u8(static_cast<std::uint8_t>(decl_id_of(x.kind, true) | (x.key_ext ? flag_z : 0)));
                w.zint(x.id);
                if (x.key_ext) {
                    ExtWriter e(w);
                    // The key goes out as the bytes that were stored, without being interpreted;
                    // the reader stores them back the same way.
                    e.zbuf(ext::undecl_key, *x.key_ext);
                }
            } else {
                w.u8(decl_id::final);
            }
        },
        d);
}

Declaration read_declaration(Reader& r, bool& understood) {
    std::uint8_t h = r.u8();
    std::uint8_t id = h & 0x1f;
    // In a declaration the chain comes after the fields, so each case calls this last. In most
    // network messages it stands before the body instead.
    auto skip_exts = [&](auto&& on) {
        if (h & flag_z) understood &= read_exts(r, on);
    };
    switch (id) {
        case decl_id::keyexpr: {
            DeclKeyExpr d;
            d.id = static_cast<std::uint16_t>(r.zint_max(0xffff));
            d.key = read_wire_expr(r, (h & flag1) != 0, false);
            skip_exts([](const ExtValue&) { return false; });
            return d;
        }
        case decl_id::u_keyexpr: {
            UndeclKeyExpr d;
            d.id = static_cast<std::uint16_t>(r.zint_max(0xffff));
            skip_exts([](const ExtValue&) { return false; });
            return d;
        }
        case decl_id::subscriber:
        case decl_id::queryable:
        case decl_id::token: {
            DeclEntity d;
            d.kind = id == decl_id::subscriber  ? EntityKind::subscriber
                     : id == decl_id::queryable ? EntityKind::queryable
                                                : EntityKind::token;
            d.id = static_cast<std::uint32_t>(r.zint_max(0xffffffff));
            d.key = read_wire_expr(r, (h & flag1) != 0, (h & flag2) != 0);
            skip_exts([&](const ExtValue& v) {
                // The id is accepted for a queryable only. On a subscriber or token it counts as
                // unknown, which matters just when it is marked mandatory.
                if (d.kind == EntityKind::queryable && v.key() == (ext::queryable_info & 0x6f)) {
                    d.queryable_info = v.z;
                    return true;
                }
                return false;
            });
            return d;
        }
        case decl_id::u_subscriber:
        case decl_id::u_queryable:
        case decl_id::u_token: {
            UndeclEntity d;
            d.kind = id == decl_id::u_subscriber  ? EntityKind::subscriber
                     : id == decl_id::u_queryable ? EntityKind::queryable
                                                  : EntityKind::token;
            d.id = static_cast<std::uint32_t>(r.zint_max(0xffffffff));
            skip_exts([&](const ExtValue& v) {
                if (v.key() == (ext::undecl_key & 0x6f)) {
                    d.key_ext = Bytes(v.buf.begin(), v.buf.end());
                    return true;
                }
                return false;
            });
            return d;
        }
        case decl_id::final:
            skip_exts([](const ExtValue&) { return false; });
            return DeclFinal{};
        // The length of an unknown declaration cannot be known, so nothing behind it could be
        // found again: this is a failure of the whole input, not a dropped message.
        default: r.fail("unknown declaration"); return DeclFinal{};
    }
}

// ---- network messages -----------------------------------------------------------------------------------------

void write_network(Writer& w, const NetworkMessage& m) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Push>) {
                // In each branch `z` is computed before the header is written, since the header
                // byte announces the chain. Its condition has to cover every extension written
                // below it. A push with suffix, sender mapping and an extension has header 0xfd.
                bool z = net_ext_any(x.ext);
                w.u8(static_cast<std::uint8_t>(nid::push | wire_expr_flags(x.key) | (z ? flag_z : 0)));
                write_wire_expr(w, x.key);
                if (z) {
                    ExtWriter e(w);
                    write_net_ext(e, x.ext);
                }
                write_put_or_del(w, x.body);
            } else if constexpr (std::is_same_v<T, Request>) {
                bool z = net_ext_any(x.ext) || x.target || x.budget || x.timeout_ms;
                w.u8(static_cast<std::uint8_t>(nid::request | wire_expr_flags(x.key) | (z ? flag_z : 0)));
                w.zint(x.id);
                write_wire_expr(w, x.key);
                if (z) {
                    ExtWriter e(w);
                    write_net_ext(e, x.ext);
                    if (x.target) e.z64(ext::target, *x.target);
                    if (x.budget) e.z64(ext::budget, *x.budget);
                    if (x.timeout_ms) e.z64(ext::timeout, *x.timeout_ms);
                }
                write_query(w, x.query);
            } else if constexpr (std::is_same_v<T, Response>) {
                bool z = net_ext_any(x.ext) || x.responder;
                w.u8(static_cast<std::uint8_t>(nid::response | wire_expr_flags(x.key) | (z ? flag_z : 0)));
                w.zint(x.id);
                write_wire_expr(w, x.key);
                if (z) {
                    ExtWriter e(w);
                    write_net_ext(e, x.ext);
                    if (x.responder) e.zbuf(ext::responder, responder_bytes(*x.responder));
                }
                write_reply_body(w, x.body);
            } else if constexpr (std::is_same_v<T, ResponseFinal>) {
                bool z = net_ext_any(x.ext);
                w.u8(static_cast<std::uint8_t>(nid::response_final | (z ? flag_z : 0)));
                w.zint(x.id);
                if (z) {
                    ExtWriter e(w);
                    write_net_ext(e, x.ext);
                }
            } else if constexpr (std::is_same_v<T, Declare>) {
                bool z = net_ext_any(x.ext);
                // For a declaration flag1 means that an interest id follows, not that a key has a
                // suffix.
                w.u8(static_cast<std::uint8_t>(nid::declare | (x.interest_id ? flag1 : 0) | (z ? flag_z : 0)));
                if (x.interest_id) w.zint(*x.interest_id);
                if (z) {
                    ExtWriter e(w);
                    write_net_ext(e, x.ext);
                }
                write_declaration(w, x.decl);
            } else if constexpr (std::is_same_v<T, Interest>) {
                bool z = net_ext_any(x.ext);
                // The mode takes the place of flag1 and flag2: mode 1 gives header 0x39. That is
                // why the key's bits cannot go into the header and are sent in the options byte.
                w.u8(static_cast<std::uint8_t>(nid::interest | (static_cast<std::uint8_t>(x.mode) << 5) |
                                               (z ? flag_z : 0)));
                w.zint(x.id);
                if (x.mode != interest::Mode::final) {
                    // The three bits describing the key are cleared and set again from the key
                    // itself, so stale bits in x.options cannot announce a key or suffix that is
                    // not written.
                    std::uint8_t options = x.options & ~(interest::suffix | interest::mapping | interest::restricted);
                    if (x.key) {
                        options |= interest::restricted;
                        if (x.key->has_suffix) options |= interest::suffix;
                        if (x.key->sender_mapping) options |= interest::mapping;
                    }
                    w.u8(options);
                    if (x.key) write_wire_expr(w, *x.key);
                }
                if (z) {
                    ExtWriter e(w);
                    write_net_ext(e, x.ext);
                }
            } else {
                bool z = net_ext_any(x.ext);
                // The two encoding bits stay 0, meaning no body, so an OAM goes out with its id
                // and extensions alone.
                w.u8(static_cast<std::uint8_t>(nid::oam | (z ? flag_z : 0)));
                w.zint(x.id);
                if (z) {
                    ExtWriter e(w);
                    write_net_ext(e, x.ext);
                }
            }
        },
        m);
}

// Reads one network message into `out`, a new one (a default Push) or an earlier one: a publication (most of the
// traffic) is read over a Push in place, each field set, rather than destroyed and made again; false when it
// failed (`r` tells) or is dropped for an unknown mandatory extension.
bool read_network_into(Reader& r, NetworkMessage& out) {
    std::uint8_t h = r.u8();
    // Shared by the message's own chain and the chains of its body; one unknown mandatory
    // extension anywhere in them is enough to drop the message.
    bool understood = true;
    auto exts = [&](auto&& on) {
        if (h & flag_z) understood &= read_exts(r, on);
    };
    switch (h & 0x1f) {
        case nid::push: {
            Push* earlier = std::get_if<Push>(&out);
            Push& p = earlier ? *earlier : out.emplace<Push>();
            read_wire_expr_into(r, p.key, (h & flag1) != 0, (h & flag2) != 0);
            // A reused Push still has the extensions of the message before, and the chain sets
            // only those that occur.
            p.ext = {};
            exts([&](const ExtValue& v) { return read_net_ext(r, v, p.ext); });
            read_put_or_del_into(r, p.body, understood);
            break;
        }
        case nid::request: {
            // Unlike a push, the other kinds are built in a local object and moved into `out`,
            // replacing what was there. If reading fails, that happens too, so `out` has no
            // meaning unless true is returned.
            Request q;
            q.id = static_cast<std::uint32_t>(r.zint_max(0xffffffff));
            q.key = read_wire_expr(r, (h & flag1) != 0, (h & flag2) != 0);
            exts([&](const ExtValue& v) {
                // The shared extensions are tried first. Their keys (0x21, 0x42, 0x23) differ from
                // the request's own (0x24, 0x25, 0x26), so neither hides the other.
                if (read_net_ext(r, v, q.ext)) return true;
                switch (v.key()) {
                    case ext::target & 0x6f: q.target = v.z; return true;
                    case ext::budget & 0x6f: q.budget = v.z; return true;
                    case ext::timeout & 0x6f: q.timeout_ms = v.z; return true;
                    default: return false;
                }
            });
            q.query = read_query(r, understood);
            out = std::move(q);
            break;
        }
        case nid::response: {
            Response s;
            s.id = static_cast<std::uint32_t>(r.zint_max(0xffffffff));
            bool has_suffix = (h & flag1) != 0;
            // The key is read by hand because read_wire_expr fails on scope 0 with an empty
            // suffix, which has to be accepted here.
            s.key.scope = static_cast<std::uint16_t>(r.zint_max(0xffff));
            s.key.has_suffix = has_suffix;
            s.key.sender_mapping = (h & flag2) != 0;
            if (has_suffix) s.key.suffix = r.string();  // an error reply may carry an empty key
            exts([&](const ExtValue& v) {
                if (read_net_ext(r, v, s.ext)) return true;
                if (v.key() == (ext::responder & 0x6f)) {
                    s.responder = read_responder(v.buf, r);
                    return true;
                }
                return false;
            });
            s.body = read_reply_body(r, understood);
            out = std::move(s);
            break;
        }
        case nid::response_final: {
            ResponseFinal f;
            f.id = static_cast<std::uint32_t>(r.zint_max(0xffffffff));
            exts([&](const ExtValue& v) { return read_net_ext(r, v, f.ext); });
            out = f;
            break;
        }
        case nid::declare: {
            Declare d;
            if (h & flag1) d.interest_id = static_cast<std::uint32_t>(r.zint_max(0xffffffff));
            exts([&](const ExtValue& v) { return read_net_ext(r, v, d.ext); });
            d.decl = read_declaration(r, understood);
            out = std::move(d);
            break;
        }
        case nid::interest: {
            Interest i;
            i.id = static_cast<std::uint32_t>(r.zint_max(0xffffffff));
            i.mode = static_cast<interest::Mode>((h >> 5) & 0x03);
            // A final interest ends after its id: it has neither options nor key, and reading an
            // options byte would swallow the first byte of the chain or of the next message.
            if (i.mode != interest::Mode::final) {
                i.options = r.u8();
                if (i.options & interest::restricted)
                    i.key = read_wire_expr(r, (i.options & interest::suffix) != 0,
                                           (i.options & interest::mapping) != 0);
            }
            exts([&](const ExtValue& v) { return read_net_ext(r, v, i.ext); });
            out = std::move(i);
            break;
        }
        case nid::oam: {
            Oam o;
            o.id = static_cast<std::uint16_t>(r.zint_max(0xffff));
            exts([&](const ExtValue& v) { return read_net_ext(r, v, o.ext); });
            // The body is read only to move past it, so that the next message in the frame starts
            // at the right byte; its content is not kept.
            switch ((h >> 5) & 0x03) {
                case 0: break;
                case 1: r.zint(); break;
                case 2: r.bytes(); break;
                default: r.fail("invalid oam encoding");
            }
            out = o;
            break;
        }
        default: r.fail("unknown network message"); return false;
    }
    // False has two meanings, told apart by r.ok(): if it holds, the message was read to its end
    // but dropped, and the reader stands at the next one.
    return understood && r.ok();
}

std::optional<NetworkMessage> read_network(Reader& r) {
    NetworkMessage out;
    // Nothing is returned both for a failed and for a dropped message; decode_network asks the
    // reader which it was.
    if (!read_network_into(r, out)) return std::nullopt;
    return out;
}

// ---- transport messages ---------------------------------------------------------------------------------------

void write_transport(Writer& w, const TransportMessage& m) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Init>) {
                // The version and the packed whatami and id come first in both directions.
                // Resolution and batch size are optional as a pair under flag2, so a batch size
                // without a resolution is not sent.
                bool z = x.patch.has_value();
                w.u8(static_cast<std::uint8_t>(tid::init | (x.ack ? flag1 : 0) | (x.resolution ? flag2 : 0) |
                                               (z ? flag_z : 0)));
                w.u8(protocol_version);
                write_zid_packed(w, static_cast<std::uint8_t>(x.whatami), x.zid);
                if (x.resolution) {
                    w.u8(*x.resolution);
                    // Two bytes, low one first: a batch size of 0x1234 goes out as 34 12.
                    w.u8(static_cast<std::uint8_t>(x.batch_size & 0xff));
                    w.u8(static_cast<std::uint8_t>(x.batch_size >> 8));
                }
                // The cookie travels in the INIT that acknowledges and in the OPEN that does not,
                // so the ack flag alone tells the reader whether it is there.
                if (x.ack) w.bytes(x.cookie);
                if (z) {
                    ExtWriter e(w);
                    e.z64(ext::patch, *x.patch);
                }
            } else if constexpr (std::is_same_v<T, Open>) {
                // in seconds only where a reader takes them back (see max_lease_seconds)
                bool seconds = x.lease_ms % 1000 == 0 && x.lease_ms / 1000 <= max_lease_seconds;
                w.u8(static_cast<std::uint8_t>(tid::open | (x.ack ? flag1 : 0) | (seconds ? flag2 : 0)));
                w.zint(seconds ? x.lease_ms / 1000 : x.lease_ms);
                w.zint(x.initial_sn);
                if (!x.ack) w.bytes(x.cookie);
            } else if constexpr (std::is_same_v<T, Close>) {
                w.u8(static_cast<std::uint8_t>(tid::close | (x.session ? flag1 : 0)));
                w.u8(x.reason);
            } else if constexpr (std::is_same_v<T, KeepAlive>) {
                w.u8(tid::keep_alive);
            } else if constexpr (std::is_same_v<T, Frame>) {
                w.u8(static_cast<std::uint8_t>(tid::frame | (x.reliable ? flag1 : 0)));
                w.zint(x.sn);
                // The messages follow each other without count or length. The frame ends at the
                // end of the batch or at the first byte that is not a network header.
                for (const NetworkMessage& n : x.messages) write_network(w, n);
            } else if constexpr (std::is_same_v<T, Fragment>) {
                // The two marks carry no value, so their presence alone is the information; they
                // come before the payload.
                bool z = x.first || x.drop;
                w.u8(static_cast<std::uint8_t>(tid::fragment | (x.reliable ? flag1 : 0) | (x.more ? flag2 : 0) |
                                               (z ? flag_z : 0)));
                w.zint(x.sn);
                if (z) {
                    ExtWriter e(w);
                    if (x.first) e.unit(ext::fragment_first);
                    if (x.drop) e.unit(ext::fragment_drop);
                }
                // The payload has no length in front, so a fragment reaches to the end of its
                // batch and must be the last message in it.
                w.raw(x.payload);
            } else {
                // nothing of ours is ever sent as an ignored message
            }
        },
        m);
}

}  // namespace

// ---- public entry points --------------------------------------------------------------------------------------

void Writer::zint(std::uint64_t v) {
    // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes ac
    // 02.
    for (int i = 0; i < 8; ++i) {
        if (v < 0x80) {
            out_.push_back(static_cast<std::uint8_t>(v));
            return;
        }
        out_.push_back(static_cast<std::uint8_t>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));  // 9th byte: the 8 remaining bits
}

std::uint64_t Reader::zint_long() {
    std::uint64_t v = 0;
    // The counterpart of Writer::zint. Eight bytes give 56 bits, at shifts 0 to 49; the ninth is
    // taken whole, its top bit being data and not a sign of more, so a number never takes more
    // than 9 bytes.
    for (int shift = 0; shift < 56; shift += 7) {
        std::uint8_t b = u8();
        v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
        if (b < 0x80) return v;
    }
    std::uint8_t last = u8();
    return v | (static_cast<std::uint64_t>(last) << 56);
}

std::uint64_t Reader::out_of_range() {
    // Fails and supplies a value in one step, so that a reading function can return the result
    // directly; the 0 is not a value that was read.
    fail("integer out of range");
    return 0;
}

ByteView Reader::truncated() {
    // The empty view lets a caller carry on to its next check without touching memory past the
    // input.
    fail("truncated message");
    return {};
}

std::string Reader::string() { return std::string(as_text(bytes())); }

void encode(Writer& w, const NetworkMessage& m) { write_network(w, m); }
void encode(Writer& w, const TransportMessage& m) { write_transport(w, m); }

Bytes encode_batch(const TransportMessage& m) {
    // Two bytes are reserved for the length, which is known only after the message has been
    // written behind them.
    Bytes out{0, 0};
    Writer w(out);
    write_transport(w, m);
    // The length leaves out its own two bytes and is stored low byte first: 300 bytes give 2c 01.
    // It has 16 bits, so the message must not take more than 65535 bytes. decode_batch_into
    // expects a batch without this prefix.
    std::size_t len = out.size() - 2;
    out[0] = static_cast<std::uint8_t>(len & 0xff);
    out[1] = static_cast<std::uint8_t>(len >> 8);
    return out;
}

namespace {

// Keeps the largest frame's message vector, with its messages, in `out.spare`, and empties `out`.
void recycle(DecodedBatch& out) {
    // Must run before the messages are cleared, which would free the frames' vectors. The old
    // messages stay inside the spare one on purpose, so that their strings and payloads can be
    // read over.
    for (TransportMessage& tm : out.messages)
        if (Frame* f = std::get_if<Frame>(&tm); f && f->messages.capacity() > out.spare.capacity())
            out.spare = std::move(f->messages);
    out.messages.clear();
    out.dropped = 0;
}

}  // namespace

support::Result<DecodedBatch> decode_batch(ByteView batch) {
    DecodedBatch out;
    // Starts from an empty batch, so nothing is reused; a caller that decodes many batches saves
    // allocations by passing the same object to decode_batch_into.
    VR_TRY_VOID(decode_batch_into(batch, out));
    return out;
}

support::Result<void> decode_batch_into(ByteView batch, DecodedBatch& out) {
    Reader r(batch);
    // `out` is emptied before anything is read, so its earlier content is gone even when decoding
    // fails. After a failure it may hold messages read before the error, or a partly read one, and
    // should not be used.
    recycle(out);
    // A batch may hold several transport messages in a row, and an empty batch succeeds with none.
    // The r.ok() test stops the loop after an error; the reason is returned at the end.
    while (!r.empty() && r.ok()) {
        std::uint8_t h = r.u8();
        switch (h & 0x1f) {
            case tid::init: {
                Init m;
                m.ack = (h & flag1) != 0;
                std::uint8_t version = r.u8();
                // Checked before the rest is read, since another version may lay out its fields
                // differently. The r.ok() test leaves a truncated message to be reported as
                // truncated.
                if (r.ok() && version != protocol_version)
                    return support::fail(fmt::format("unsupported protocol version {}", version));
                std::uint8_t packed = r.u8();
                std::uint8_t w = packed & 0x03;
                // The two bits can hold 3, but WhatAmI has only 0 to 2, so this has to be refused
                // before the cast.
                if (r.ok() && w == 3) return support::fail("invalid whatami");
                m.whatami = static_cast<WhatAmI>(w);
                m.zid = read_zid(r, (packed >> 4) + 1);
                if (h & flag2) {
                    m.resolution = r.u8();
                    std::uint8_t lo = r.u8();
                    std::uint8_t hi = r.u8();
                    m.batch_size = static_cast<std::uint16_t>(lo | (hi << 8));
                }
                if (m.ack) {
                    ByteView cookie = r.bytes();
                    m.cookie.assign(cookie.begin(), cookie.end());
                }
                // A set flag with no bytes behind it is accepted as an empty chain, where
                // read_exts would report a truncated message.
                if ((h & flag_z) && !r.empty()) {
                    read_exts(r, [&](const ExtValue& v) {
                        if (v.key() == (ext::patch & 0x6f)) {
                            m.patch = v.z;
                            return true;
                        }
                        return true;  // the others are declined by not echoing them
                    });
                }
                out.messages.emplace_back(std::move(m));
                break;
            }
            case tid::open: {
                Open m;
                m.ack = (h & flag1) != 0;
                std::uint64_t lease = r.zint();
                // For a huge number the unsigned product may wrap around, but the next line fails
                // the reader in that case. The limit of 2^40 seconds times 1000 still fits in 64
                // bits.
                m.lease_ms = (h & flag2) ? lease * 1000 : lease;
                if ((h & flag2) && lease > max_lease_seconds) r.fail("lease out of range");
                m.initial_sn = r.zint();
                // The mirror of INIT: the opening side sends the cookie back, so it is the OPEN
                // without ack that carries one.
                if (!m.ack) {
                    ByteView cookie = r.bytes();
                    m.cookie.assign(cookie.begin(), cookie.end());
                }
                if ((h & flag_z) && !r.empty()) read_exts(r, [](const ExtValue&) { return true; });
                out.messages.emplace_back(std::move(m));
                break;
            }
            case tid::close: {
                Close m;
                m.session = (h & flag1) != 0;
                m.reason = r.u8();
                if (h & flag_z) read_exts(r, [](const ExtValue&) { return true; });
                out.messages.emplace_back(m);
                break;
            }
            case tid::keep_alive:
                if (h & flag_z) read_exts(r, [](const ExtValue&) { return true; });
                out.messages.emplace_back(KeepAlive{});
                break;
            case tid::frame: {
                Frame m;
                m.messages = std::move(out.spare);  // the messages of an earlier frame (or none), read over
                m.reliable = (h & flag1) != 0;
                m.sn = r.zint();
                // The chain is read to reach the first network message; its values and the result
                // are not used.
                if (h & flag_z) read_exts(r, [](const ExtValue& v) { return v.key() == 0x21; });  // QoS
                std::size_t kept = 0;  // messages[0, kept) are this frame's
                while (r.ok() && !r.empty() && is_network_id(r.peek())) {
                    const std::size_t left = r.remaining();
                    // A new element is added only when the messages left by an earlier frame are
                    // used up. Otherwise messages[kept] is an old one, which read_network_into
                    // overwrites.
                    if (kept == m.messages.size()) m.messages.emplace_back();
                    // read in place, over what an earlier frame left there: a message kept costs no move; one
                    // dropped is read over by the next
                    const bool keep = read_network_into(r, m.messages[kept]);
                    // Tested before `keep`, because a failed message also gives false and must not
                    // be counted as dropped.
                    if (!r.ok()) break;
                    if (!keep) {
                        ++out.dropped;
                        continue;
                    }
                    // A frame's messages are mostly alike: room for as many more as the first one's size
                    // leaves, so that the vector is not grown (and its messages moved) step by step (a vector
                    // kept from an earlier frame mostly has it already).
                    if (++kept == 1 && !r.empty())
                        m.messages.reserve(1 + std::min<std::size_t>(r.remaining() / (left - r.remaining()), 255));
                }
                // Removes what lies behind the kept messages: leftovers of an earlier frame, and a
                // dropped or failed message that was read into the next place.
                m.messages.erase(m.messages.begin() + static_cast<std::ptrdiff_t>(kept), m.messages.end());
                out.messages.emplace_back(std::move(m));
                break;
            }
            case tid::fragment: {
                Fragment m;
                m.reliable = (h & flag1) != 0;
                m.more = (h & flag2) != 0;
                m.sn = r.zint();
                if (h & flag_z) {
                    read_exts(r, [&](const ExtValue& v) {
                        if (v.header == ext::fragment_first) m.first = true;
                        else if (v.header == ext::fragment_drop) m.drop = true;
                        return true;
                    });
                }
                // Takes all that is left, which also ends the outer loop.
                ByteView rest = r.take(r.remaining());
                m.payload.assign(rest.begin(), rest.end());
                out.messages.emplace_back(std::move(m));
                break;
            }
            case tid::oam: {
                // The id has no use here but has to be read to reach the extensions and the body.
                // An Ignored entry then takes the message's place in the list.
                r.zint_max(0xffff);
                if (h & flag_z) read_exts(r, [](const ExtValue&) { return true; });
                switch ((h >> 5) & 0x03) {
                    case 0: break;
                    case 1: r.zint(); break;
                    case 2: r.bytes(); break;
                    default: r.fail("invalid oam encoding");
                }
                out.messages.emplace_back(Ignored{});
                break;
            }
            case tid::join: return support::fail("join messages are not supported on unicast links");
            // Without a known id the end of the message cannot be found, so the whole batch is
            // refused.
            default: return support::fail(fmt::format("unknown transport message 0x{:02x}", h));
        }
    }
    // Errors recorded by the nested readers arrive here, including those inside extensions, as
    // these were handed on to `r`.
    if (!r.ok()) return support::fail(r.error());
    return {};
}

support::Result<std::optional<NetworkMessage>> decode_network(ByteView data) {
    Reader r(data);
    // Three outcomes: an error for malformed data, an empty optional for a message dropped over an
    // unknown mandatory extension, and the message itself.
    std::optional<NetworkMessage> m = read_network(r);
    if (!r.ok()) return support::fail(r.error());
    // A dropped message was still read to its end, so this check applies to it as well.
    if (!r.empty()) return support::fail("trailing bytes after a network message");
    return m;
}

}  // namespace zenoh::wire
