// The remote-API messages against fixed vectors of the WebSocket protocol.

#include "zenoh/remote_api/protocol.hpp"
#include "zenoh/tests/hex.hpp"

#include <gtest/gtest.h>

namespace zenoh::remote_api {
namespace {

using testing::hex;
using testing::to_hex;

// Checks the protocol's byte layout in both directions: hex vectors are decoded into typed client
// messages, and the encoders' output is compared with expected bytes. The high bit of the first
// byte says that a four-byte little-endian sequence number follows, so 99 is id 0x19 with one and
// 12 has none. Decoding fails at two levels: an unknown id or a cut header gives no message, which
// makes this helper throw, while a bad body gives a message whose body is empty.
ClientMessage decode(const std::string& h) {
    auto m = decode_client(hex(h));
    if (!m) throw std::runtime_error("not decoded");
    return *m;
}

// Returns a copy because callers pass the temporary from decode; binding the result to a const
// reference then keeps it alive, where a reference into the message would dangle. The body must be
// present, and std::get throws if it holds another type.
template <typename T>
T body(const ClientMessage& m) {
    return std::get<T>(*m.body);
}

TEST(RemoteApiProtocol, MinimalConversation) {
    ClientMessage ping = decode("99 00 00 00 00");
    EXPECT_EQ(ping.id, client_id::ping);
    EXPECT_EQ(ping.seq, 0u);
    EXPECT_TRUE(std::holds_alternative<Empty>(*ping.body));
    // The id text follows its length, 0x24 for 36 characters.
    EXPECT_EQ(to_hex(ping_ack(0, "6f1c2a3e-9b4d-4c5e-8f70-1a2b3c4d5e6f")),
              to_hex(hex("80000000002436663163326133652d396234642d346335652d386637302d316132623363346435653666")));

    ClientMessage sub = decode("82 01 00 00 00 | 00 00 00 00 | 07 64 65 6d 6f 2f 2a 2a | 02");
    EXPECT_EQ(sub.seq, 1u);
    EXPECT_EQ(body<DeclareSubscriber>(sub).key, "demo/**");
    EXPECT_EQ(body<DeclareSubscriber>(sub).origin, 2);
    EXPECT_EQ(to_hex(ok(1, 2)), "81 01 00 00 00 02");

    // After the payload come the kind (00), a two-byte encoding id with an empty schema (00 00
    // 00), two 00 flags for the absent attachment and timestamp, and the qos byte.
    SampleBody s{"demo/x", to_bytes("hi"), SampleKind::put, {}, std::nullopt, std::nullopt, 0xa5};
    EXPECT_EQ(to_hex(sample(0, s)), to_hex(hex("05000000000664656d6f2f78026869000000000000a5")));

    // After the key come empty parameters, three 00 flags for absent payload, encoding and
    // attachment, qos, settings, and the timeout 10 27 00 00, which is 0x2710 or 10000 ms.
    ClientMessage get = decode("12 | 01 00 00 00 | 07 64 65 6d 6f 2f 2a 2a | 00 | 00 | 00 | 00 | ad | 10 | 10 27 00 00");
    EXPECT_FALSE(get.seq);
    const Get& g = body<Get>(get);
    EXPECT_EQ(g.id, 1u);
    EXPECT_EQ(g.key, "demo/**");
    EXPECT_EQ(g.parameters, "");
    EXPECT_FALSE(g.payload || g.encoding || g.attachment);
    EXPECT_EQ(g.qos, 0xad);
    EXPECT_EQ(g.settings, 0x10);
    EXPECT_EQ(g.timeout_ms, 10000u);

    // The time travels as a little-endian u64, 00 00 00 80 00 00 00 69, then the id behind its
    // length 0x10.
    ApiTimestamp ts{0x6900000080000000ull, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
    SampleBody r{"demo/x", to_bytes("hi"), SampleKind::put, Encoding::text_plain(), std::nullopt, ts, 0xa5};
    EXPECT_EQ(to_hex(reply_ok(1, r)),
              to_hex(hex("0701000000010664656d6f2f780268690004000000010000008000000069100102030405060708090a0b0c0d0e0f10a5")));
    EXPECT_EQ(to_hex(query_response_final(1)), "08 01 00 00 00");
}

TEST(RemoteApiProtocol, QueryableSessionInfoAndErrors) {
    ClientMessage dq = decode("84 02 00 00 00 02 00 00 00 06 64 65 6d 6f 2f 71 00 02");
    EXPECT_EQ(body<DeclareQueryable>(dq).key, "demo/q");
    EXPECT_FALSE(body<DeclareQueryable>(dq).complete);
    // The queryable's id 2 goes before the query's own id 0.
    EXPECT_EQ(to_hex(query(2, 0, "demo/q", "a=1", std::nullopt, std::nullopt, std::nullopt, 1)),
              "06 02 00 00 00 00 00 00 00 06 64 65 6d 6f 2f 71 03 61 3d 31 00 00 00 01");
    const ReplyOk& rok = body<ReplyOk>(decode("15 00 00 00 00 06 64 65 6d 6f 2f 71 02 79 6f 00 00 00 00 00 ad"));
    EXPECT_EQ(rok.key, "demo/q");
    EXPECT_EQ(rok.payload, to_bytes("yo"));
    EXPECT_EQ(body<ById>(decode("18 00 00 00 00")).id, 0u);
    const Put& put = body<Put>(decode("0e 06 64 65 6d 6f 2f 78 02 68 69 04 00 00 00 00 a5"));
    EXPECT_EQ(put.encoding, Encoding::text_plain());
    EXPECT_EQ(put.qos, 0xa5);
    Zid16 zid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    Zid16 router;
    router.fill(0xaa);
    // Each id carries its own length 0x10; a list starts with its count, 01 for the one router and
    // 00 for the empty list.
    EXPECT_EQ(to_hex(response_session_info(3, zid, {router}, {})),
              "84 03 00 00 00 10 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 01 10 aa aa aa aa aa aa aa aa aa aa aa "
              "aa aa aa aa aa 00");
    const DeclarePublisher& dp = body<DeclarePublisher>(decode("80 04 00 00 00 03 00 00 00 06 64 65 6d 6f 2f 70 00 00 00 a5"));
    EXPECT_EQ(dp.id, 3u);
    EXPECT_EQ(to_hex(error(4, "Publisher declarations are refused here")),
              to_hex(hex("82 04 00 00 00 27 50 75 62 6c 69 73 68 65 72 20 64 65 63 6c 61 72 61 74 69 6f 6e 73 20 61 72 "
                         "65 20 72 65 66 75 73 65 64 20 68 65 72 65")));
}

TEST(RemoteApiProtocol, PublisherMatchingTimestampAndQuerier) {
    // The encoding is optional here, so its absence takes a single 00, whereas a Put spends three
    // bytes even on the default encoding.
    const PublisherPut& pp = body<PublisherPut>(decode("10 00 00 00 00 02 68 69 00 00 00"));
    EXPECT_EQ(pp.payload, to_bytes("hi"));
    EXPECT_FALSE(pp.encoding);
    EXPECT_EQ(body<ById>(decode("9c 02 00 00 00 00 00 00 00")).id, 0u);
    EXPECT_EQ(to_hex(matching_status(2, false)), "89 02 00 00 00 00");
    const MatchingListener& ml = body<MatchingListener>(decode("9a 03 00 00 00 01 00 00 00 00 00 00 00"));
    EXPECT_EQ(ml.listener, 1u);
    // An update is unsolicited: its first byte lacks the high bit, and the four bytes after it are
    // the listener id, not a sequence number.
    EXPECT_EQ(to_hex(matching_status_update(1, true)), "0a 01 00 00 00 01");
    Zid16 ones;
    ones.fill(0x11);
    EXPECT_EQ(to_hex(response_timestamp(4, {0x6900000080000000ull, ones})),
              "83 04 00 00 00 00 00 00 80 00 00 00 69 10 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11");
    EXPECT_EQ(body<Delete>(decode("0f 06 64 65 6d 6f 2f 78 00 00 a5")).key, "demo/x");
    const DeclareQuerier& dq = body<DeclareQuerier>(decode("86 07 00 00 00 05 00 00 00 07 64 65 6d 6f 2f 2a 2a ad 10 10 27 00 00"));
    EXPECT_EQ(dq.timeout_ms, 10000u);
    EXPECT_EQ(body<QuerierGet>(decode("13 06 00 00 00 05 00 00 00 00 00 00 00")).querier, 5u);
    // The 00 after the query id marks an error; a successful reply has 01 there.
    EXPECT_EQ(to_hex(reply_err(6, to_bytes("nope"), Encoding::text_plain())), "07 06 00 00 00 00 04 6e 6f 70 65 04 00 00");
    EXPECT_EQ(to_hex(response_transports(5)), "8b 05 00 00 00 00");
    // a custom encoding travels as id 0xffff with the whole text
    Bytes out;
    Writer(out).encoding(Encoding::from_string("my/custom"));
    EXPECT_EQ(to_hex(out), "ff ff 09 6d 79 2f 63 75 73 74 6f 6d");
}

TEST(RemoteApiProtocol, MalformedMessages) {
    EXPECT_FALSE(decode_client(hex("a5 00 00 00 00")));  // id 37: unknown, dropped without answer
    EXPECT_FALSE(decode_client(hex("82 01 00")));        // truncated header
    // The header survives a bad body, so its sequence number can still be used to address an error
    // answer.
    ClientMessage bad_bool = decode("84 02 00 00 00 02 00 00 00 06 64 65 6d 6f 2f 71 07 02");
    EXPECT_FALSE(bad_bool.body) << "a bool other than 00/01 is a decoding error";
    // The subscriber id needs four bytes and two are left.
    ClientMessage short_body = decode("82 01 00 00 00 00 00");
    EXPECT_FALSE(short_body.body);
    // c3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte.
    ClientMessage bad_utf8 = decode("82 01 00 00 00 00 00 00 00 02 c3 28 02");
    EXPECT_FALSE(bad_utf8.body);
    // The 01 announces a timestamp: eight bytes of time, then an id length of 0f, which is 15.
    ClientMessage bad_zid = decode("0e 01 61 00 00 00 00 00 01 00 00 00 00 00 00 00 00 0f");
    EXPECT_FALSE(bad_zid.body) << "a 16-byte id must say 16";
}

}  // namespace
}  // namespace zenoh::remote_api
