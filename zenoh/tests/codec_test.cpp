// Byte layouts of the wire messages, checked against fixed vectors of captured and constructed traffic.

#include "zenoh/wire/codec.hpp"
#include "zenoh/tests/hex.hpp"

#include <gtest/gtest.h>

namespace zenoh::wire {
namespace {

using testing::hex;
using testing::to_hex;

const std::string client_zid = "c1 c2 c3 c4 c5 c6 c7 c8 c9 ca cb cc cd ce cf d0";
const std::string router_zid = "a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af b0";

ZenohId zid_of(const std::string& h) { return *ZenohId::from_bytes(hex(h)); }

// Decodes a whole TCP batch (length prefix included) and checks the prefix.
DecodedBatch decode_stream(const Bytes& stream) {
    EXPECT_GE(stream.size(), 2u);
    std::size_t len = stream[0] | (stream[1] << 8);
    EXPECT_EQ(len, stream.size() - 2);
    auto decoded = decode_batch(ByteView(stream).subspan(2));
    EXPECT_TRUE(decoded.has_value()) << (decoded ? "" : decoded.error().message());
    return decoded ? *decoded : DecodedBatch{};
}

Bytes reencode(const std::vector<TransportMessage>& messages) {
    Bytes out{0, 0};
    Writer w(out);
    for (const TransportMessage& m : messages) encode(w, m);
    out[0] = static_cast<std::uint8_t>((out.size() - 2) & 0xff);
    out[1] = static_cast<std::uint8_t>((out.size() - 2) >> 8);
    return out;
}

// The one network message of the one frame of a batch.
template <typename T>
const T& only_message(const DecodedBatch& b) {
    static const T empty{};
    if (b.messages.size() != 1 || !std::holds_alternative<Frame>(b.messages[0])) {
        ADD_FAILURE() << "expected one frame";
        return empty;
    }
    const Frame& f = std::get<Frame>(b.messages[0]);
    if (f.messages.size() != 1 || !std::holds_alternative<T>(f.messages[0])) {
        ADD_FAILURE() << "expected one message of the wanted kind";
        return empty;
    }
    return std::get<T>(f.messages[0]);
}

TEST(Zint, EncodesShortestFormAndDecodesBack) {
    struct Case { std::uint64_t value; const char* bytes; };
    const Case cases[] = {
        {0, "00"}, {127, "7f"}, {128, "80 01"}, {300, "ac 02"}, {3000, "b8 17"}, {10000, "90 4e"},
        {16384, "80 80 01"}, {0xffffffffull, "ff ff ff ff 0f"}, {1ull << 56, "80 80 80 80 80 80 80 80 01"},
        {~0ull, "ff ff ff ff ff ff ff ff ff"},
    };
    for (const Case& c : cases) {
        Bytes out;
        Writer w(out);
        w.zint(c.value);
        EXPECT_EQ(to_hex(out), c.bytes) << c.value;
        Bytes in = hex(c.bytes);
        Reader r(in);
        EXPECT_EQ(r.zint(), c.value);
        EXPECT_TRUE(r.ok());
        EXPECT_TRUE(r.empty());
    }
}

TEST(Zint, TruncatedAndOutOfRangeValuesFail) {
    Bytes truncated = hex("80 80");
    Reader r(truncated);
    r.zint();
    EXPECT_FALSE(r.ok());
    Bytes big = hex("80 80 04");  // 65536
    Reader r2(big);
    r2.zint_max(0xffff);
    EXPECT_FALSE(r2.ok());
}

TEST(MinimalConversation, HandshakeRowsDecodeAndReencodeByteExact) {
    Bytes row1 = hex("13 00 01 09 f2" + client_zid);
    DecodedBatch b1 = decode_stream(row1);
    ASSERT_EQ(b1.messages.size(), 1u);
    const Init& syn = std::get<Init>(b1.messages[0]);
    EXPECT_FALSE(syn.ack);
    EXPECT_EQ(syn.whatami, WhatAmI::client);
    EXPECT_EQ(syn.zid, zid_of(client_zid));
    EXPECT_FALSE(syn.resolution);
    EXPECT_EQ(reencode(b1.messages), row1);

    Bytes row2 = hex("18 00 21 09 f0" + router_zid + "04 de ad be ef");
    DecodedBatch b2 = decode_stream(row2);
    const Init& ack = std::get<Init>(b2.messages[0]);
    EXPECT_TRUE(ack.ack);
    EXPECT_EQ(ack.whatami, WhatAmI::router);
    EXPECT_EQ(ack.cookie, hex("de ad be ef"));
    EXPECT_EQ(reencode(b2.messages), row2);

    Bytes row2s = hex("1b 00 61 09 f0" + router_zid + "0a 00 08 04 de ad be ef");
    DecodedBatch b2s = decode_stream(row2s);
    const Init& acks = std::get<Init>(b2s.messages[0]);
    EXPECT_EQ(acks.resolution, 0x0a);
    EXPECT_EQ(acks.batch_size, 2048);
    EXPECT_EQ(reencode(b2s.messages), row2s);

    Bytes row3 = hex("08 00 42 0a 05 04 de ad be ef");
    DecodedBatch b3 = decode_stream(row3);
    const Open& osyn = std::get<Open>(b3.messages[0]);
    EXPECT_FALSE(osyn.ack);
    EXPECT_EQ(osyn.lease_ms, 10000u);
    EXPECT_EQ(osyn.initial_sn, 5u);
    EXPECT_EQ(osyn.cookie, hex("de ad be ef"));
    EXPECT_EQ(reencode(b3.messages), row3);

    Bytes row4 = hex("03 00 62 0a 2a");
    DecodedBatch b4 = decode_stream(row4);
    const Open& oack = std::get<Open>(b4.messages[0]);
    EXPECT_TRUE(oack.ack);
    EXPECT_EQ(oack.initial_sn, 42u);
    EXPECT_EQ(reencode(b4.messages), row4);

    // a lease that is not whole seconds goes out in milliseconds
    Bytes ms = hex("08 00 02 84 52 ac 02 02 de ad");
    DecodedBatch bm = decode_stream(ms);
    EXPECT_EQ(std::get<Open>(bm.messages[0]).lease_ms, 10500u);
    EXPECT_EQ(std::get<Open>(bm.messages[0]).initial_sn, 300u);
    EXPECT_EQ(reencode(bm.messages), ms);
}

TEST(MinimalConversation, EveryLeaseThatIsWrittenReadsBack) {
    // Whole seconds go out in seconds up to the largest count a reader takes (2^40 s); beyond that, and for
    // anything else, in milliseconds.
    constexpr std::uint64_t max_seconds = std::uint64_t{1} << 40;
    struct Case {
        std::uint64_t lease_ms;
        bool in_seconds;
    };
    for (Case c : {Case{10000, true}, Case{10500, false}, Case{max_seconds * 1000, true},
                   Case{(max_seconds + 1) * 1000, false}, Case{~std::uint64_t{0} / 1000 * 1000, false}}) {
        Open open;
        open.lease_ms = c.lease_ms;
        open.initial_sn = 7;
        open.cookie = hex("01");
        Bytes batch = encode_batch(open);
        EXPECT_EQ((batch[2] & 0x40) != 0, c.in_seconds) << c.lease_ms;
        auto back = decode_batch(ByteView(batch).subspan(2));
        ASSERT_TRUE(back) << c.lease_ms << ": " << back.error().message();
        EXPECT_EQ(std::get<Open>(back->messages.at(0)).lease_ms, c.lease_ms);
    }
}

TEST(MinimalConversation, SubscribePushKeepAliveAndClose) {
    Bytes row5 = hex("0e 00 25 05 1e 22 01 00 07 64 65 6d 6f 2f 2a 2a");
    DecodedBatch b5 = decode_stream(row5);
    EXPECT_EQ(std::get<Frame>(b5.messages[0]).sn, 5u);
    const Declare& d = only_message<Declare>(b5);
    EXPECT_FALSE(d.interest_id);
    const DeclEntity& sub = std::get<DeclEntity>(d.decl);
    EXPECT_EQ(sub.kind, EntityKind::subscriber);
    EXPECT_EQ(sub.id, 1u);
    EXPECT_EQ(sub.key, WireExpr::full("demo/**"));
    EXPECT_EQ(reencode(b5.messages), row5);

    Bytes row6 = hex("0f 00 25 2a 3d 00 06 64 65 6d 6f 2f 78 01 02 68 69");
    DecodedBatch b6 = decode_stream(row6);
    const Push& p = only_message<Push>(b6);
    EXPECT_EQ(p.key, WireExpr::full("demo/x"));
    const Put& put = std::get<Put>(p.body);
    EXPECT_FALSE(put.encoding);
    EXPECT_EQ(put.payload, to_bytes("hi"));
    EXPECT_EQ(reencode(b6.messages), row6);

    EXPECT_EQ(encode_batch(KeepAlive{}), hex("01 00 04"));
    EXPECT_EQ(encode_batch(Close{true, close_reason::generic}), hex("02 00 23 00"));
    EXPECT_EQ(encode_batch(Close{true, close_reason::expired}), hex("02 00 23 05"));
    DecodedBatch b8 = decode_stream(hex("02 00 23 00"));
    EXPECT_EQ(std::get<Close>(b8.messages[0]).reason, close_reason::generic);
}

TEST(RouterToClient, MoreVectorsRoundTrip) {
    struct Case { const char* name; std::string bytes; std::string key; std::optional<Encoding> encoding; const char* payload; };
    const Case cases[] = {
        {"text/plain", "10 00 25 2b 3d 00 06 64 65 6d 6f 2f 78 41 08 02 68 69", "demo/x", Encoding::text_plain(), "hi"},
        {"json", "10 00 25 2c 3d 00 06 64 65 6d 6f 2f 6a 41 0a 02 68 69", "demo/j", Encoding::application_json(), "hi"},
        {"protobuf empty", "0e 00 25 2d 3d 00 06 64 65 6d 6f 2f 70 41 1a 00", "demo/p", Encoding::application_protobuf(), ""},
        {"timestamp",
         "29 00 25 2e 3d 00 06 64 65 6d 6f 2f 74 21 80 80 80 80 88 80 80 80 e9 10" + router_zid + "02 68 69",
         "demo/t", std::nullopt, "hi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stream = hex(c.bytes);
        DecodedBatch b = decode_stream(stream);
        const Push& p = only_message<Push>(b);
        EXPECT_EQ(p.key.suffix, c.key);
        const Put& put = std::get<Put>(p.body);
        EXPECT_EQ(put.encoding, c.encoding);
        EXPECT_EQ(put.payload, to_bytes(c.payload));
        EXPECT_EQ(reencode(b.messages), stream);
    }
    // the timestamp fields
    DecodedBatch bt = decode_stream(hex(cases[3].bytes));
    const Put& tput = std::get<Put>(only_message<Push>(bt).body);
    ASSERT_TRUE(tput.timestamp);
    EXPECT_EQ(tput.timestamp->time, 0xe900000080000000ull);
    EXPECT_EQ(tput.timestamp->id, zid_of(router_zid));

    // expression id 5 = "demo", then a push on scope 5 + "/y" in the sender's mapping
    Bytes decl = hex("0b 00 25 2f 1e 20 05 00 04 64 65 6d 6f");
    DecodedBatch bd = decode_stream(decl);
    const DeclKeyExpr& k = std::get<DeclKeyExpr>(only_message<Declare>(bd).decl);
    EXPECT_EQ(k.id, 5);
    EXPECT_EQ(k.key, WireExpr::full("demo"));
    EXPECT_EQ(reencode(bd.messages), decl);
    Bytes scoped = hex("0b 00 25 30 7d 05 02 2f 79 01 02 68 69");
    DecodedBatch bs = decode_stream(scoped);
    const Push& sp = only_message<Push>(bs);
    EXPECT_EQ(sp.key.scope, 5);
    EXPECT_TRUE(sp.key.sender_mapping);
    EXPECT_EQ(sp.key.suffix, "/y");
    EXPECT_EQ(reencode(bs.messages), scoped);

    // a keep-alive before a frame in one batch
    Bytes two = hex("10 00 04 25 31 3d 00 06 64 65 6d 6f 2f 61 01 02 68 69");
    DecodedBatch b2 = decode_stream(two);
    ASSERT_EQ(b2.messages.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<KeepAlive>(b2.messages[0]));
    EXPECT_EQ(std::get<Push>(std::get<Frame>(b2.messages[1]).messages[0]).key.suffix, "demo/a");
    EXPECT_EQ(reencode(b2.messages), two);
}

TEST(Queries, RequestResponseAndFinalVectors) {
    const std::string responder = "11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 20";
    Bytes req = hex("0d 00 25 05 3c 01 00 06 64 65 6d 6f 2f 71 03");
    DecodedBatch br = decode_stream(req);
    const Request& r = only_message<Request>(br);
    EXPECT_EQ(r.id, 1u);
    EXPECT_EQ(r.key.suffix, "demo/q");
    EXPECT_EQ(r.query, Query{});
    EXPECT_EQ(reencode(br.messages), req);

    Bytes resp = hex("2b 00 25 2a bb 01 00 06 64 65 6d 6f 2f 71 43 12 f0" + responder +
                     "00 04 41 0a 07 7b 22 61 22 3a 31 7d");
    DecodedBatch bs = decode_stream(resp);
    const Response& s = only_message<Response>(bs);
    EXPECT_EQ(s.id, 1u);
    ASSERT_TRUE(s.responder);
    EXPECT_EQ(s.responder->zid, zid_of(responder));
    EXPECT_EQ(s.responder->eid, 0u);
    const Put& put = std::get<Put>(std::get<Reply>(s.body).body);
    EXPECT_EQ(put.encoding, Encoding::application_json());
    EXPECT_EQ(put.payload, to_bytes("{\"a\":1}"));
    EXPECT_EQ(reencode(bs.messages), resp);

    Bytes fin = hex("04 00 25 2b 1a 01");
    DecodedBatch bf = decode_stream(fin);
    EXPECT_EQ(only_message<ResponseFinal>(bf).id, 1u);
    EXPECT_EQ(reencode(bf.messages), fin);

    Bytes timed = hex("15 00 25 0c bc 03 00 06 64 65 6d 6f 2f 71 26 b8 17 63 02 03 78 3d 31");
    DecodedBatch bt = decode_stream(timed);
    const Request& t = only_message<Request>(bt);
    EXPECT_EQ(t.timeout_ms, 3000u);
    EXPECT_EQ(t.query.consolidation, 2u);
    EXPECT_EQ(t.query.parameters, "x=1");
    EXPECT_EQ(reencode(bt.messages), timed);

    // a querier's request with QoS and timeout extensions
    Bytes querier_request = hex("17 00 25 00 fc 01 00 06 64 65 6d 6f 2f 71 a1 0d 26 b8 17 63 02 03 78 3d 31");
    DecodedBatch bp = decode_stream(querier_request);
    const Request& pq = only_message<Request>(bp);
    EXPECT_EQ(pq.ext.qos, 0x0d);
    EXPECT_TRUE(pq.key.sender_mapping);
    EXPECT_EQ(reencode(bp.messages), querier_request);

    // a query body with encoding and payload, and an attachment, through an encode/decode round trip
    Request full;
    full.id = 9;
    full.key = WireExpr::full("a/b");
    full.target = 1;
    full.query.parameters = "p=1";
    full.query.body = QueryBody{Encoding::application_json(), to_bytes("{}")};
    full.query.attachment = to_bytes("att");
    Bytes out;
    Writer w(out);
    encode(w, NetworkMessage(full));
    auto back = decode_network(out);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(std::get<Request>(**back), full);
}

TEST(Interests, InterestAndDeclarationVectors) {
    const char* vectors[] = {
        "0f 00 25 07 79 03 b3 00 08 64 65 6d 6f 2f 73 2f 31",
        "13 00 25 2d 3e 03 22 01 00 08 64 65 6d 6f 2f 73 2f 31 3e 03 1a",
        "0e 00 25 08 79 04 33 00 07 64 65 6d 6f 2f 2a 2a",
        "14 00 25 2e 3e 04 22 02 00 09 64 65 6d 6f 2f 73 2f 2a 2a 3e 04 1a",
        "04 00 25 09 19 03",
        "05 00 25 2f 3e 05 1a",
        "06 00 25 01 79 02 d3 01",
        "0c 00 25 00 3e 00 20 01 00 04 64 65 6d 6f",
        "0b 00 25 01 3e 00 62 01 01 03 2f 2a 2a",
    };
    for (const char* v : vectors) {
        SCOPED_TRACE(v);
        Bytes stream = hex(v);
        DecodedBatch b = decode_stream(stream);
        EXPECT_EQ(reencode(b.messages), stream);
    }
    DecodedBatch b0 = decode_stream(hex(vectors[0]));
    const Interest& i = only_message<Interest>(b0);
    EXPECT_EQ(i.id, 3u);
    EXPECT_EQ(i.mode, interest::Mode::current_future);
    EXPECT_TRUE(i.options & interest::aggregate);
    EXPECT_TRUE(i.options & interest::subscribers);
    ASSERT_TRUE(i.key);
    EXPECT_EQ(i.key->suffix, "demo/s/1");

    DecodedBatch two = decode_stream(hex(vectors[1]));
    const Frame& f = std::get<Frame>(two.messages[0]);
    ASSERT_EQ(f.messages.size(), 2u);
    EXPECT_EQ(std::get<Declare>(f.messages[0]).interest_id, 3u);
    EXPECT_TRUE(std::holds_alternative<DeclFinal>(std::get<Declare>(f.messages[1]).decl));

    DecodedBatch b6 = decode_stream(hex(vectors[6]));
    const Interest& mapped = only_message<Interest>(b6);
    EXPECT_EQ(mapped.key->scope, 1);
    EXPECT_TRUE(mapped.key->sender_mapping);
    EXPECT_FALSE(mapped.key->has_suffix);
}

TEST(Declarations, CapturedAndConstructedExamples) {
    const char* vectors[] = {
        "1e 20 01 00 06 64 65 6d 6f 2f 78", "1e 01 01", "1e 62 01 00 07 64 65 6d 6f 2f 2a 2a",
        "1e 62 01 01 03 2f 2a 2a", "1e 44 01 01", "1e 03 01", "3e 02 1a",
        "1e a4 02 00 06 64 65 6d 6f 2f 71 21 01",
    };
    for (const char* v : vectors) {
        SCOPED_TRACE(v);
        Bytes in = hex(v);
        auto m = decode_network(in);
        ASSERT_TRUE(m && *m) << (m ? "dropped" : m.error().message());
        Bytes out;
        Writer w(out);
        encode(w, **m);
        EXPECT_EQ(to_hex(out), to_hex(in));
    }
    auto q = decode_network(hex(vectors[7]));
    const DeclEntity& e = std::get<DeclEntity>(std::get<Declare>(**q).decl);
    EXPECT_EQ(e.kind, EntityKind::queryable);
    EXPECT_EQ(e.queryable_info, 1u);
}

TEST(DataMessages, PutBodiesRoundTrip) {
    // each body follows a PUSH on "demo/x"
    struct Case { const char* body; std::optional<Encoding> encoding; const char* payload; std::optional<std::string> attachment; };
    const Case cases[] = {
        {"01 02 68 69", std::nullopt, "hi", std::nullopt},
        {"41 0a 00", Encoding::application_json(), "", std::nullopt},
        {"41 0b 08 6d 79 73 63 68 65 6d 61 07 7b 22 6b 22 3a 32 7d", Encoding{5, "myschema"}, "{\"k\":2}", std::nullopt},
        {"41 08 03 61 62 63", Encoding::text_plain(), "abc", std::nullopt},
        {"41 01 09 6d 79 2f 63 75 73 74 6f 6d 03 61 62 63", Encoding{0, "my/custom"}, "abc", std::nullopt},
        {"81 43 03 61 74 74 01 76", std::nullopt, "v", "att"},
        {"41 1a 02 68 69", Encoding::application_protobuf(), "hi", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        Bytes in = hex(std::string("3d 00 06 64 65 6d 6f 2f 78 ") + c.body);
        auto m = decode_network(in);
        ASSERT_TRUE(m && *m);
        const Put& p = std::get<Put>(std::get<Push>(**m).body);
        EXPECT_EQ(p.encoding, c.encoding);
        EXPECT_EQ(p.payload, to_bytes(c.payload));
        EXPECT_EQ(p.attachment.has_value(), c.attachment.has_value());
        if (c.attachment) {
            EXPECT_EQ(*p.attachment, to_bytes(*c.attachment));
        }
        Bytes out;
        Writer w(out);
        encode(w, **m);
        EXPECT_EQ(to_hex(out), to_hex(in));
    }
    // a delete with an attachment uses extension id 2
    Push del{WireExpr::full("a"), {}, Del{std::nullopt, std::nullopt, to_bytes("x")}};
    Bytes out;
    Writer w(out);
    encode(w, NetworkMessage(del));
    EXPECT_EQ(to_hex(out), "3d 00 01 61 82 42 01 78");
}

TEST(Handshake, CapturedInitFromOtherImplementations) {
    Bytes syn = hex("18 00 c1 09 f2 e4 df ba b6 46 23 07 4f c0 49 33 b5 b1 7c 61 94 0a 00 08 27 01");
    DecodedBatch b = decode_stream(syn);
    const Init& i = std::get<Init>(b.messages[0]);
    EXPECT_EQ(i.batch_size, 2048);
    EXPECT_EQ(i.patch, 1u);
    EXPECT_EQ(reencode(b.messages), syn);

    // Z set but nothing follows the empty cookie: taken as no extension
    Bytes ack = hex("17 00 e1 09 f1" + router_zid + "0a 00 08 00");
    DecodedBatch a = decode_stream(ack);
    const Init& ia = std::get<Init>(a.messages[0]);
    EXPECT_TRUE(ia.ack);
    EXPECT_EQ(ia.whatami, WhatAmI::peer);
    EXPECT_TRUE(ia.cookie.empty());
    EXPECT_FALSE(ia.patch);
}

TEST(Fragments, FirstMarkerAndPayload) {
    Fragment f{false, true, 0, true, false, hex("7d 00 08")};
    Bytes b = encode_batch(f);
    EXPECT_EQ(to_hex(b), "06 00 c6 00 02 7d 00 08");
    DecodedBatch d = decode_stream(b);
    EXPECT_EQ(std::get<Fragment>(d.messages[0]), f);
}

// A reader decodes every batch of a link into the same DecodedBatch, and its delivery moves keys and payloads out
// of the publications: each decoding equals a fresh one (no field of the batch before stays, where a publication
// is read over one that had more), and a frame's messages take the room an earlier frame left.
TEST(Reuse, EachBatchDecodedIntoTheSameStorageEqualsAFreshDecoding) {
    const char* const batches[] = {
        // a put with every extension and field (qos, timestamp, node id; timestamp, encoding, attachment), then
        // one on a long key
        "25 00 bd 00 01 61 a1 05 c2 03 05 01 01 33 07 e1 05 01 01 0b 08 6d 79 73 63 68 65 6d 61 43 03 61 74 74 02 68 "
        "69 3d 00 16 72 6f 62 6f 74 2f 31 2f 74 65 6c 65 6d 65 74 72 79 2f 70 6f 73 65 01 01 76",
        "25 01 3d 00 01 62 01 01 77 1d 05 01 01 78",  // plain ones over them; the second by expression id alone
        "25 02 3d 00 01 63 02 3d 00 01 64 01 01 79",  // a delete over a put, then a put over a put
        "25 00 bd 00 01 61 19 01 02 68 69 3d 00 01 62 01 01 76 3d 00 01 63 01 01 77",  // 3 pushes, 1 dropped
        "25 2a 3d 00 06 64 65 6d 6f 2f 78 01 02 68 69",                                   // 1 push
        "23 00",                                                                          // close
        "25 00 3d 00 06 64 65",                                                           // truncated
        "04 25 01 3d 00 01 61 01 01 76 3d 00 01 62 01 01 77",                             // keep-alive, 2 pushes
        "25 05 1e 22 01 00 07 64 65 6d 6f 2f 2a 2a",                                      // a declaration
    };
    DecodedBatch reused;
    const NetworkMessage* first_room = nullptr;
    for (const char* b : batches) {
        SCOPED_TRACE(b);
        auto fresh = decode_batch(hex(b));
        auto into = decode_batch_into(hex(b), reused);
        ASSERT_EQ(into.has_value(), fresh.has_value());
        if (!fresh) {
            EXPECT_EQ(into.error().message(), fresh.error().message());
            continue;
        }
        EXPECT_EQ(reused.dropped, fresh->dropped);
        EXPECT_EQ(to_hex(reencode(reused.messages)), to_hex(reencode(fresh->messages)));
        EXPECT_TRUE(reused.messages == fresh->messages) << "a field of an earlier batch stayed";
        for (const TransportMessage& tm : reused.messages) {
            const auto* f = std::get_if<Frame>(&tm);
            if (f == nullptr) continue;
            if (first_room == nullptr) {
                first_room = f->messages.data();
            } else {
                EXPECT_EQ(f->messages.data(), first_room) << "the room was not reused";
            }
        }
        // what the link's delivery takes from a publication that a subscriber takes (here a frame's first; the
        // others, which nothing took, keep theirs)
        for (TransportMessage& tm : reused.messages)
            if (auto* f = std::get_if<Frame>(&tm); f && !f->messages.empty())
                for (NetworkMessage& m : std::span(f->messages).first(1))
                    if (auto* p = std::get_if<Push>(&m)) {
                        std::string key = std::move(p->key.suffix);
                        if (auto* put = std::get_if<Put>(&p->body)) {
                            Bytes payload = std::move(put->payload);
                            std::optional<Bytes> attachment = std::move(put->attachment);
                            if (put->encoding) Encoding encoding = std::move(*put->encoding);
                        }
                    }
    }
}

// Keys read over the ones an earlier frame left read back exactly as sent, whatever room the string there has:
// one that grows past it (by less than twice, and by more), one that shrinks into it, one the delivery took (an
// empty short string left), one it handed back longer than the next, and a publication by expression id alone.
// Checked against what was sent, not against a fresh decoding, which reads keys the same way.
TEST(Reuse, KeysThatGrowAndShrinkFromOneFrameToTheNextReadBackAsSent) {
    auto key = [](std::size_t length) {
        std::string k = "k/";
        for (std::size_t i = 0; k.size() < length; ++i) k.push_back(static_cast<char>('a' + i % 26));
        return k.substr(0, length);
    };
    auto push = [](std::string k, std::uint8_t byte) {
        Push p{WireExpr::full(std::move(k)), {}, Put{}};
        std::get<Put>(p.body).payload = Bytes(3, byte);
        return p;
    };
    // the suffix length of each message of each frame; 0: by expression id 5 alone
    const std::vector<std::vector<std::size_t>> frames = {
        {3, 16, 40, 20},     // short, just past a short string's room, long
        {20, 31, 45, 100},   // each grows, by less than twice its room
        {4, 70, 8, 0},       // shrinks, grows by more than twice, by id alone
        {50, 100, 130, 17},  // grows from a short key, from long ones, and after the id alone
        {16, 15, 2, 33},
        {25, 250, 26},       // a frame shorter than the one before
    };
    DecodedBatch reused;
    std::uint8_t byte = 0;
    for (const std::vector<std::size_t>& lengths : frames) {
        Frame sent{true, byte, {}};
        for (std::size_t length : lengths) {
            if (length == 0) {
                Push by_id = push("", byte++);
                by_id.key = WireExpr{5, {}, false, false};
                sent.messages.emplace_back(std::move(by_id));
            } else {
                sent.messages.emplace_back(push(key(length), byte++));
            }
        }
        SCOPED_TRACE(::testing::Message() << "frame of " << sent.messages.size() << ", first key " << lengths[0]);
        Bytes batch = encode_batch(sent);
        ASSERT_TRUE(decode_batch_into(ByteView(batch).subspan(2), reused));
        ASSERT_EQ(reused.messages.size(), 1u);
        const auto* got = std::get_if<Frame>(&reused.messages[0]);
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(got->messages.size(), sent.messages.size());
        for (std::size_t i = 0; i < sent.messages.size(); ++i) {
            const auto& want = std::get<Push>(sent.messages[i]);
            const auto* p = std::get_if<Push>(&got->messages[i]);
            ASSERT_NE(p, nullptr) << "#" << i;
            EXPECT_EQ(p->key.suffix, want.key.suffix) << "#" << i;
            EXPECT_EQ(*p, want) << "#" << i;
        }
        // what a delivery does between frames: it takes the first message's key, and hands the second one back a
        // longer key of another sample's (more room, and text the next key must not keep)
        Frame& f = std::get<Frame>(reused.messages[0]);
        std::string taken = std::move(std::get<Push>(f.messages[0]).key.suffix);
        std::string handed_back(200, 'z');
        handed_back.resize(180);
        std::get<Push>(f.messages[1]).key.suffix.swap(handed_back);
    }
}

TEST(Garbage, MalformedBatchesFailWithAReason) {
    struct Case { const char* bytes; const char* error; };
    const Case cases[] = {
        {"01 08 f2 c1", "unsupported protocol version 8"},
        {"01 09 f2 c1 c2", "truncated message"},
        {"09", "unknown transport message 0x09"},
        {"07 09", "join messages are not supported on unicast links"},
        {"25 00 3d 00 06 64 65", "truncated message"},
        {"25 00 3d 00 00 01 00", "empty key expression"},
        {"25 00 bd 00 01 61 e1 01 02 68 69", "invalid extension encoding"},
        {"25 00 1e 09", "unknown declaration"},
        {"25 00 3d 00 01 61 07", "expected a put or a delete"},
    };
    for (const Case& c : cases) {
        auto r = decode_batch(hex(c.bytes));
        ASSERT_FALSE(r.has_value()) << c.bytes;
        EXPECT_EQ(r.error().message(), c.error) << c.bytes;
    }
}

TEST(Garbage, UnknownMandatoryExtensionDropsOnlyThatMessage) {
    // PUSH with an unknown mandatory extension (id 9, unit, M), then a good PUSH in the same frame
    auto r = decode_batch(hex("25 00 bd 00 01 61 19 01 02 68 69 3d 00 01 62 01 01 76"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dropped, 1u);
    const Frame& f = std::get<Frame>(r->messages[0]);
    ASSERT_EQ(f.messages.size(), 1u);
    EXPECT_EQ(std::get<Push>(f.messages[0]).key.suffix, "b");
    // an unknown extension that is not mandatory is skipped
    auto s = decode_batch(hex("25 00 bd 00 01 61 09 01 02 68 69"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->dropped, 0u);
    EXPECT_EQ(std::get<Frame>(s->messages[0]).messages.size(), 1u);
}

}  // namespace
}  // namespace zenoh::wire
