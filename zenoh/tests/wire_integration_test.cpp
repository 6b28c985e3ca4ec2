// Our router and client speaking to a scripted peer that sends and expects fixed byte vectors; peers that send
// garbage, vanish or fall silent.

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "support/tests/scratch_directory.hpp"
#include "support/tests/tied_child.hpp"
#include "zenoh/tests/harness.hpp"
#include "zenoh/wire/codec.hpp"

namespace zenoh {
namespace {

using namespace testing;
using namespace wire;

const std::string client_zid = "c1 c2 c3 c4 c5 c6 c7 c8 c9 ca cb cc cd ce cf d0";
const std::string router_zid = "a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af b0";

// A scripted client: opens a session with the rows of the minimal conversation, then reads network messages.
class ScriptedClient {
public:
    explicit ScriptedClient(std::uint16_t port) : socket(port) {}

    // Rows 1 and 3; returns the router's InitAck and OpenAck.
    std::pair<Init, Open> open() {
        socket.write(hex("13 00 01 09 f2" + client_zid));
        auto ack = decode_one(socket.read_batch());
        Init init = std::get<Init>(ack);
        Bytes open_syn{0, 0, 0x42, 0x0a, 0x05};
        Writer w(open_syn);
        w.bytes(init.cookie);
        open_syn[0] = static_cast<std::uint8_t>(open_syn.size() - 2);
        socket.write(open_syn);
        auto oack = decode_one(socket.read_batch());
        router_sn = std::get<Open>(oack).initial_sn;
        return {init, std::get<Open>(oack)};
    }

    void send_frame(const std::string& network_hex) {
        Frame f{true, sn++, {}};
        Bytes b = encode_batch(f);
        Bytes body = hex(network_hex);
        b.insert(b.end(), body.begin(), body.end());
        b[0] = static_cast<std::uint8_t>((b.size() - 2) & 0xff);
        b[1] = static_cast<std::uint8_t>((b.size() - 2) >> 8);
        socket.write(b);
    }

    // The next network message, skipping keep-alives; nullopt at end of stream or time-out.
    std::optional<NetworkMessage> next() {
        while (pending.empty()) {
            Bytes b = socket.read_batch();
            if (b.empty()) return std::nullopt;
            raw_batches.push_back(b);
            auto d = decode_batch(ByteView(b).subspan(2));
            if (!d) return std::nullopt;
            for (auto& m : d->messages)
                if (auto* f = std::get_if<Frame>(&m))
                    for (auto& n : f->messages) pending.push_back(std::move(n));
        }
        NetworkMessage m = std::move(pending.front());
        pending.erase(pending.begin());
        return m;
    }

    static TransportMessage decode_one(const Bytes& b) {
        auto d = decode_batch(ByteView(b).subspan(2));
        if (!d || d->messages.size() != 1) throw std::runtime_error("expected one message");
        return d->messages[0];
    }

    RawSocket socket;
    std::uint64_t sn = 5;
    std::uint64_t router_sn = 0;
    std::vector<NetworkMessage> pending;
    std::vector<Bytes> raw_batches;
};

Bytes encode_network(const NetworkMessage& m) {
    Bytes out;
    Writer w(out);
    encode(w, m);
    return out;
}

struct OurRouter : ::testing::Test {
    Runtime rt;
    std::shared_ptr<Session> router = [&] {
        Config c = router_config();
        c.id = *ZenohId::from_bytes(hex(router_zid));
        return rt.open(c);
    }();
    std::string endpoint = router->listening().at(0);
    std::uint16_t port = port_of(endpoint);
};

TEST_F(OurRouter, AnswersTheMinimalConversationAndForwardsAPut) {
    ScriptedClient c(port);
    auto [init, open] = c.open();
    EXPECT_TRUE(init.ack);
    EXPECT_EQ(init.whatami, WhatAmI::router);
    EXPECT_EQ(init.zid, *ZenohId::from_bytes(hex(router_zid)));
    EXPECT_FALSE(init.resolution) << "defaults accepted: no size parameters";
    EXPECT_FALSE(init.patch) << "no patch proposed: none answered";
    EXPECT_TRUE(open.ack);
    EXPECT_EQ(open.lease_ms, 10000u);

    c.send_frame("1e 22 01 00 07 64 65 6d 6f 2f 2a 2a");  // row 5: D_SUBSCRIBER 1 "demo/**"
    auto other = rt.open(client_config(endpoint));
    auto pub = other->declare_publisher("demo/x");
    ASSERT_TRUE(eventually([&] { return pub->matching_status(); }));
    ASSERT_TRUE(pub->put(to_bytes("hi")));
    auto m = c.next();
    ASSERT_TRUE(m);
    // row 6, byte for byte, with the router's own initial sequence number
    Bytes expected = encode_batch(Frame{true, c.router_sn, {}});
    Bytes push = hex("3d 00 06 64 65 6d 6f 2f 78 01 02 68 69");
    expected.insert(expected.end(), push.begin(), push.end());
    expected[0] = static_cast<std::uint8_t>(expected.size() - 2);
    EXPECT_EQ(to_hex(c.raw_batches.back()), to_hex(expected));

    c.socket.write(hex("01 00 04"));     // row 7
    c.socket.write(hex("02 00 23 00"));  // row 8
    EXPECT_TRUE(c.socket.closed_by_peer());
    EXPECT_TRUE(eventually([&] { return router->connected(WhatAmI::client).size() == 1; }));
}

TEST_F(OurRouter, EchoesSizeParametersAndPatchOfTheInitiator) {
    RawSocket s(port);
    s.write(hex("18 00 c1 09 f2 e4 df ba b6 46 23 07 4f c0 49 33 b5 b1 7c 61 94 0a 00 08 27 01"));
    Init ack = std::get<Init>(ScriptedClient::decode_one(s.read_batch()));
    EXPECT_EQ(ack.resolution, 0x0a);
    EXPECT_EQ(ack.batch_size, 2048);
    EXPECT_EQ(ack.patch, 1u);
}

TEST_F(OurRouter, AnswersQueriesWithResponsesAndFinals) {
    auto other = rt.open(client_config(endpoint));
    auto qbl = other->declare_queryable("demo/q");
    ASSERT_TRUE(qbl);
    // The queryable's declaration reaches the router before the scripted request is sent. The probes ask with
    // the parameter "probe"; a probe's query that comes late is passed over below.
    ASSERT_TRUE(eventually([&] {
        auto probe = rt.open(client_config(endpoint));
        auto replies = probe->get("demo/q?probe", {.timeout = 200ms});
        return next(rt, *qbl, 1s).has_value();
    }, 20s));  // each probe opens a session: slow on a loaded machine
    // opened only now: it sends no keep-alives, and the router would end it after its lease
    ScriptedClient c(port);
    c.open();
    c.send_frame("3c 01 00 06 64 65 6d 6f 2f 71 03");  // REQUEST 1 "demo/q"
    auto q = next(rt, *qbl);
    while (q && q->parameters() == "probe") q = next(rt, *qbl);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->parameters(), "");
    EXPECT_EQ(q->key_expr(), "demo/q");
    ASSERT_TRUE(q->reply("demo/q", to_bytes("{\"a\":1}"), Encoding::application_json()));
    q.reset();
    auto resp = c.next();
    ASSERT_TRUE(resp);
    const Response& r = std::get<Response>(*resp);
    EXPECT_EQ(r.id, 1u);
    EXPECT_EQ(r.key, WireExpr::full("demo/q"));
    const Put& put = std::get<Put>(std::get<wire::Reply>(r.body).body);
    EXPECT_EQ(put.encoding, Encoding::application_json());
    EXPECT_EQ(put.payload, to_bytes("{\"a\":1}"));
    auto fin = c.next();
    ASSERT_TRUE(fin);
    EXPECT_EQ(to_hex(encode_network(*fin)), "1a 01");

    c.send_frame("3c 02 00 09 64 65 6d 6f 2f 6e 6f 6e 65 03");  // REQUEST 2 "demo/none"
    auto fin2 = c.next();
    ASSERT_TRUE(fin2);
    EXPECT_EQ(to_hex(encode_network(*fin2)), "1a 02");
}

TEST_F(OurRouter, AnswersInterestsWithAggregatedAndPlainDeclarations) {
    auto other = rt.open(client_config(endpoint));
    auto sub = other->declare_subscriber("demo/s/**");
    ScriptedClient c(port);
    c.open();
    ASSERT_TRUE(eventually([&] { return router->declare_publisher("demo/s/1")->matching_status(); }));

    c.send_frame("79 03 b3 00 08 64 65 6d 6f 2f 73 2f 31");  // CurrentFuture id 3, K|S|R|N|A, "demo/s/1"
    auto d1 = c.next();
    auto d2 = c.next();
    ASSERT_TRUE(d1 && d2);
    const Declare& decl = std::get<Declare>(*d1);
    EXPECT_EQ(decl.interest_id, 3u);
    const DeclEntity& e = std::get<DeclEntity>(decl.decl);
    EXPECT_EQ(e.kind, EntityKind::subscriber);
    EXPECT_EQ(e.key, WireExpr::full("demo/s/1")) << "aggregated: the interest's own key";
    EXPECT_EQ(to_hex(encode_network(*d2)), "3e 03 1a");

    c.send_frame("79 04 33 00 07 64 65 6d 6f 2f 2a 2a");  // CurrentFuture id 4, not aggregated, "demo/**"
    auto d3 = c.next();
    auto d4 = c.next();
    ASSERT_TRUE(d3 && d4);
    EXPECT_EQ(std::get<DeclEntity>(std::get<Declare>(*d3).decl).key, WireExpr::full("demo/s/**"));
    EXPECT_EQ(to_hex(encode_network(*d4)), "3e 04 1a");

    c.send_frame("79 05 33 00 08 6f 74 68 65 72 2f 2a 2a");  // nothing on "other/**": D_FINAL alone
    auto d5 = c.next();
    ASSERT_TRUE(d5);
    EXPECT_EQ(to_hex(encode_network(*d5)), "3e 05 1a");

    // future: the subscriber goes away, both interests see it undeclared
    sub = support::fail("gone");
    auto u1 = c.next();
    auto u2 = c.next();
    ASSERT_TRUE(u1 && u2);
    EXPECT_TRUE(std::holds_alternative<UndeclEntity>(std::get<Declare>(*u1).decl));
    EXPECT_TRUE(std::holds_alternative<UndeclEntity>(std::get<Declare>(*u2).decl));
}

TEST_F(OurRouter, GarbageBeforeTheHandshakeIsDroppedAndOthersCarryOn) {
    RawSocket s(port);
    s.write(hex("05 00 68 65 6c 6c 6f"));  // a batch "hello": its first byte is no transport message
    EXPECT_TRUE(s.closed_by_peer());
    auto a = rt.open(client_config(endpoint));
    auto b = rt.open(client_config(endpoint));
    auto sub = a->declare_subscriber("ok");
    auto pub = b->declare_publisher("ok");
    ASSERT_TRUE(eventually([&] { return pub->matching_status(); }));
    ASSERT_TRUE(pub->put(to_bytes("still")));
    EXPECT_TRUE(next(rt, *sub));
}

TEST_F(OurRouter, GarbageOnAnOpenSessionClosesItAsInvalid) {
    ScriptedClient c(port);
    c.open();
    c.socket.write(hex("03 00 25 05 ff"));  // a frame holding an unknown message id
    Bytes close = c.socket.read_batch();
    EXPECT_EQ(to_hex(close), "02 00 23 02");
    EXPECT_TRUE(c.socket.closed_by_peer());
    EXPECT_TRUE(eventually([&] { return router->connected(WhatAmI::client).empty(); }));
}

TEST_F(OurRouter, AVanishingClientIsDroppedWithItsDeclarations) {
    auto other = rt.open(client_config(endpoint));
    auto pub = other->declare_publisher("v/x");
    {
        ScriptedClient c(port);
        c.open();
        c.send_frame("1e 22 01 00 03 76 2f 78");  // D_SUBSCRIBER 1 "v/x"
        ASSERT_TRUE(eventually([&] { return pub->matching_status(); }));
        c.socket.close();  // no CLOSE: the connection just ends
    }
    EXPECT_TRUE(eventually([&] { return !pub->matching_status(); }));
    EXPECT_TRUE(eventually([&] { return router->connected(WhatAmI::client).size() == 1; }));
}

TEST(LeaseExpiry, ASilentPeerGetsKeepAlivesThenCloseExpired) {
    Runtime rt;
    Config cfg = router_config();
    cfg.lease = 1000ms;
    auto router = rt.open(cfg);
    RawSocket s(port_of(router->listening().at(0)));
    s.write(hex("13 00 01 09 f2" + client_zid));
    Init ack = std::get<Init>(ScriptedClient::decode_one(s.read_batch()));
    Bytes open_syn{0, 0, 0x42, 0x0a, 0x05};
    Writer w(open_syn);
    w.bytes(ack.cookie);
    open_syn[0] = static_cast<std::uint8_t>(open_syn.size() - 2);
    s.write(open_syn);
    Open oack = std::get<Open>(ScriptedClient::decode_one(s.read_batch()));
    EXPECT_EQ(oack.lease_ms, 1000u);
    EXPECT_EQ(to_hex(s.read_batch()), "01 00 04") << "a keep-alive within a quarter of the lease";
    Bytes last;
    for (int i = 0; i < 20; ++i) {
        Bytes b = s.read_batch();
        if (b.empty()) break;
        last = b;
        if (to_hex(b) != "01 00 04") break;
    }
    EXPECT_EQ(to_hex(last), "02 00 23 05");
    EXPECT_TRUE(eventually([&] { return router->connected(WhatAmI::client).empty(); }));
}

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The router of the tests below, in a process of its own that they stop: it listens with a
// lease of 1 s and writes its port to the file the test names, then waits to be ended.
TEST(LeaseStandIn, DISABLED_RouterUntilEnded) {
    const char* port_file = std::getenv("VANTOREL_LEASE_PORT_FILE");
    ASSERT_NE(port_file, nullptr) << "started by the tests of StoppedRouter only";
    Runtime rt;
    Config cfg = router_config();
    cfg.lease = 1000ms;
    auto router = rt.open(cfg);
    const std::string partial = std::string(port_file) + ".part";
    std::ofstream(partial) << port_of(router->listening().at(0));
    std::filesystem::rename(partial, port_file);
    for (int i = 0; i < 1200; ++i) std::this_thread::sleep_for(100ms);  // until ended
    FAIL() << "not ended";
}

// A router with a lease of 1 s in a child process that the test stops with SIGSTOP and lets run
// again, and our scripted client's session with it.
class StoppedRouter : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string port_file = (dir / "port").string();
        router = support::testing::start_stand_in("LeaseStandIn.DISABLED_RouterUntilEnded", "VANTOREL_LEASE_",
                                                  {"VANTOREL_LEASE_PORT_FILE=" + port_file}, log);
        ASSERT_GT(router, 0);
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(port_file); }, 60s)) << read_text(log);
        std::uint16_t port = 0;
        std::ifstream(port_file) >> port;
        client.emplace(port);
        ASSERT_EQ(client->open().second.lease_ms, 1000u);
    }
    void TearDown() override {
        if (router <= 0) return;
        ::kill(router, SIGKILL);
        ::waitpid(router, nullptr, 0);
    }
    // A keep-alive every tenth of the lease for `span`.
    void keep_alive(std::chrono::milliseconds span) {
        for (auto end = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < end;) {
            client->socket.write(hex("01 00 04"));
            std::this_thread::sleep_for(100ms);
        }
    }
    // What the router sends until it closes the connection (at most 100 batches).
    std::vector<std::string> batches() {
        std::vector<std::string> sent;
        for (Bytes b; sent.size() < 100 && !(b = client->socket.read_batch()).empty();) sent.push_back(to_hex(b));
        return sent;
    }

    const support::testing::ScratchDirectory dir{"lease-stall"};
    const std::string log = (dir / "out.txt").string();  // the router's
    pid_t router = -1;
    std::optional<ScriptedClient> client;
};

// Stopped for twice the lease while the peer kept sending its keep-alives, which wait in its
// socket: once it runs again the link goes on (the lease counts what the other side sent, not how
// long this side did not look).
TEST_F(StoppedRouter, ALinkThePeerKeptAliveOutlastsTheStall) {
    try {
        keep_alive(500ms);
        ASSERT_EQ(::kill(router, SIGSTOP), 0);
        keep_alive(2000ms);
        ASSERT_EQ(::kill(router, SIGCONT), 0);
        keep_alive(1500ms);
        // Our CLOSE ends it; all it sent before are keep-alives, no CLOSE of its own (an expired lease).
        client->socket.write(hex("02 00 23 00"));
    } catch (const std::exception& e) {
        FAIL() << "the link ended: " << e.what() << "\n" << read_text(log);
    }
    const std::vector<std::string> sent = batches();
    ASSERT_FALSE(sent.empty());
    for (const std::string& batch : sent) EXPECT_EQ(batch, "01 00 04") << read_text(log);
    EXPECT_TRUE(eventually([&] { return read_text(log).find("closed by the other side") != std::string::npos; }))
        << read_text(log);
}

// A peer silent through the stall and after it: the lease still runs out once the router runs again.
TEST_F(StoppedRouter, ALinkThePeerLeftSilentExpiresAfterTheStall) {
    keep_alive(500ms);
    ASSERT_EQ(::kill(router, SIGSTOP), 0);
    std::this_thread::sleep_for(2000ms);
    ASSERT_EQ(::kill(router, SIGCONT), 0);
    const std::vector<std::string> sent = batches();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), "02 00 23 05") << "CLOSE, the lease expired\n" << read_text(log);
    EXPECT_TRUE(eventually([&] { return read_text(log).find("lease expired") != std::string::npos; }))
        << read_text(log);
}

TEST(OurClient, OpensWithTheScriptedRouterAndDeliversItsPushes) {
    Runtime rt;
    asio::io_context raw_io;
    asio::ip::tcp::acceptor acceptor(raw_io, {asio::ip::make_address("127.0.0.1"), 0});
    Config cfg = client_config(fmt::format("tcp/127.0.0.1:{}", acceptor.local_endpoint().port()));
    cfg.id = *ZenohId::from_bytes(hex(client_zid));
    auto opening = asio::co_spawn(rt.io(), Session::open(rt.io(), cfg), asio::use_future);
    asio::ip::tcp::socket sock = acceptor.accept();
    auto read_batch = [&] {
        Bytes head(2);
        asio::read(sock, asio::buffer(head));
        Bytes body(head[0] | (head[1] << 8));
        asio::read(sock, asio::buffer(body));
        head.insert(head.end(), body.begin(), body.end());
        return head;
    };
    EXPECT_EQ(to_hex(read_batch()), to_hex(hex("15 00 81 09 f2" + client_zid + "27 01")))
        << "InitSyn: client, 16-byte id, default sizes, patch 1";
    asio::write(sock, asio::buffer(hex("18 00 21 09 f0" + router_zid + "04 de ad be ef")));  // row 2
    Open osyn = std::get<Open>(ScriptedClient::decode_one(read_batch()));
    EXPECT_EQ(osyn.lease_ms, 10000u);
    EXPECT_EQ(osyn.cookie, hex("de ad be ef"));
    asio::write(sock, asio::buffer(hex("03 00 62 0a 2a")));  // row 4
    ASSERT_EQ(opening.wait_for(5s), std::future_status::ready);
    auto session = opening.get();
    ASSERT_TRUE(session);
    EXPECT_EQ((*session)->connected(WhatAmI::router), std::vector<ZenohId>{*ZenohId::from_bytes(hex(router_zid))});

    auto sub = (*session)->declare_subscriber("demo/**");
    ASSERT_TRUE(sub);
    // our client's declaration: D_SUBSCRIBER with the full key, in a reliable frame at its initial SN
    Bytes decl;
    for (int i = 0; i < 5; ++i) {
        decl = read_batch();
        if (to_hex(decl) != "01 00 04") break;
    }
    auto d = decode_batch(ByteView(decl).subspan(2));
    ASSERT_TRUE(d);
    const Frame& f = std::get<Frame>(d->messages[0]);
    EXPECT_EQ(f.sn, osyn.initial_sn);
    const DeclEntity& e = std::get<DeclEntity>(std::get<Declare>(f.messages.at(0)).decl);
    EXPECT_EQ(e.key, WireExpr::full("demo/**"));

    const char* pushes[] = {
        "0f 00 25 2a 3d 00 06 64 65 6d 6f 2f 78 01 02 68 69",
        "0e 00 25 2b 3d 00 06 64 65 6d 6f 2f 70 41 1a 00",
        "29 00 25 2c 3d 00 06 64 65 6d 6f 2f 74 21 80 80 80 80 88 80 80 80 e9 10 a1 a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac "
        "ad ae af b0 02 68 69",
        "0b 00 25 2d 1e 20 05 00 04 64 65 6d 6f",
        "0b 00 25 2e 7d 05 02 2f 79 01 02 68 69",
        "10 00 04 25 2f 3d 00 06 64 65 6d 6f 2f 61 01 02 68 69",
    };
    for (const char* p : pushes) asio::write(sock, asio::buffer(hex(p)));
    struct Want { const char* key; Encoding encoding; const char* payload; bool timestamp; };
    const Want wants[] = {{"demo/x", {}, "hi", false},
                          {"demo/p", Encoding::application_protobuf(), "", false},
                          {"demo/t", {}, "hi", true},
                          {"demo/y", {}, "hi", false},
                          {"demo/a", {}, "hi", false}};
    auto expect_wants = [&] {
        for (const Want& w : wants) {
            auto s = next(rt, *sub);
            ASSERT_TRUE(s) << w.key;
            EXPECT_EQ(s->key, w.key);
            EXPECT_EQ(s->encoding, w.encoding);
            EXPECT_EQ(as_text(s->payload), w.payload);
            EXPECT_EQ(s->timestamp.has_value(), w.timestamp);
        }
    };
    expect_wants();
    // The same batches again, back to back in one write and then cut into pieces of several sizes, across their
    // boundaries (a length prefix split in two, a batch's end and the next one's start in one read): each is read
    // whole, and in order.
    Bytes stream;
    for (const char* p : pushes) {
        const Bytes b = hex(p);
        stream.insert(stream.end(), b.begin(), b.end());
    }
    sock.set_option(asio::ip::tcp::no_delay(true));
    for (const std::size_t piece : {stream.size(), std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{13}}) {
        SCOPED_TRACE(::testing::Message() << "pieces of " << piece << " bytes");
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            asio::write(sock, asio::buffer(stream.data() + at, std::min(piece, stream.size() - at)));
            std::this_thread::sleep_for(1ms);
        }
        expect_wants();
    }
    (*session)->close();
    Bytes close;
    for (int i = 0; i < 5; ++i) {
        close = read_batch();
        if (to_hex(close) != "01 00 04") break;
    }
    EXPECT_EQ(to_hex(close), "02 00 23 00") << "a clean close sends CLOSE(session, generic)";
}

}  // namespace
}  // namespace zenoh
