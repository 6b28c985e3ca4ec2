// The router's remote-API WebSocket endpoint: a Beast client speaking the protocol's bytes, and the published
// zenoh-ts client (run by deno) exchanging puts, subscriptions, gets and queries with our TCP sessions.

#include "zenoh/remote_api/protocol.hpp"
#include "zenoh/tests/harness.hpp"
#include "support/tests/require.hpp"
#include "support/tests/command.hpp"
#include "support/tests/source_tree.hpp"
#include "support/net/websocket.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace zenoh {
namespace {

using namespace testing;

std::shared_ptr<Session> open_router(Runtime& rt) {
    Config c = router_config();
    c.remote_api_port = 0;
    c.remote_api_host = "127.0.0.1";
    return rt.open(c);
}

// Runs `op` to its end and keeps its result in `*out`.
template <typename T>
asio::awaitable<void> store_result(asio::awaitable<T> op, std::optional<T>* out) {
    out->emplace(co_await std::move(op));
}

// A blocking WebSocket client that sends and receives whole binary messages: support::net's client
// (whose Beast code that library compiles), run on an io_context of its own one operation at a time.
class WsClient {
public:
    explicit WsClient(std::uint16_t port) {
        auto ws = run(support::net::WebSocket::connect(fmt::format("ws://127.0.0.1:{}/", port)), 15s);
        if (!ws || !*ws) throw std::runtime_error(ws ? ws->error().chain() : "the WebSocket connect did not end");
        ws_.emplace(std::move(**ws));
    }
    void send(const Bytes& b) {
        auto sent = run(ws_->write(std::string(b.begin(), b.end()), true), 3s);
        if (!sent || !*sent) throw std::runtime_error(sent ? sent->error().chain() : "a WebSocket write did not end");
    }
    void send_hex(const std::string& h) { send(hex(h)); }
    // The next message; empty after 3 s without one (the stream is then unusable).
    Bytes recv() {
        auto message = run(ws_->read(), 3s);
        if (!message || !*message) return {};
        const std::string& d = (*message)->data;
        return Bytes(d.begin(), d.end());
    }
    std::string recv_hex() { return to_hex(recv()); }

private:
    // The result of `op`, or nullopt when it did not end within `limit`: the connection is then
    // closed, which ends the operation.
    template <typename T>
    std::optional<T> run(asio::awaitable<T> op, std::chrono::seconds limit) {
        std::optional<T> out;
        asio::co_spawn(io_, store_result(std::move(op), &out), asio::detached);
        io_.restart();
        io_.run_for(limit);
        if (out) return out;
        if (ws_) ws_->abort();
        io_.restart();
        io_.run();
        return std::nullopt;
    }

    asio::io_context io_;
    std::optional<support::net::WebSocket> ws_;
};

TEST(RemoteApi, PingSubscribePutAndErrors) {
    Runtime rt;
    auto router = open_router(rt);
    ASSERT_TRUE(router->remote_api_port());
    WsClient ws(*router->remote_api_port());
    ws.send_hex("99 00 00 00 00");
    Bytes ack = ws.recv();
    ASSERT_EQ(ack.size(), 42u);
    EXPECT_EQ(to_hex(ByteView(ack).first(6)), "80 00 00 00 00 24");  // PingAck, seq 0, a 36-character id
    ws.send_hex("82 01 00 00 00 | 00 00 00 00 | 07 64 65 6d 6f 2f 2a 2a | 02");
    EXPECT_EQ(ws.recv_hex(), "81 01 00 00 00 02");

    // a put from a TCP client of the router reaches the WebSocket subscriber
    auto client = rt.open(client_config(router->listening().at(0)));
    auto pub = client->declare_publisher("demo/x");
    ASSERT_TRUE(eventually([&] { return pub->matching_status(); }));
    ASSERT_TRUE(pub->put(to_bytes("hi")));
    EXPECT_EQ(to_hex(ws.recv()), to_hex(hex("05000000000664656d6f2f78026869000000000000a5")));

    // a put from the WebSocket client reaches a TCP subscriber and comes back to its own subscriber
    auto sub = client->declare_subscriber("demo/**");
    auto probe = client->declare_subscriber("probe/x");  // declared after the first on the same link
    ASSERT_TRUE(eventually([&] { return router->declare_publisher("probe/x")->matching_status(); }));
    ws.send_hex("0e 06 64 65 6d 6f 2f 6a 02 68 69 05 00 00 00 00 a5");  // Put demo/j "hi" application/json
    auto s = next(rt, *sub);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->key, "demo/j");
    EXPECT_EQ(s->encoding, Encoding::application_json());
    EXPECT_EQ(ws.recv_hex(), "05 00 00 00 00 06 64 65 6d 6f 2f 6a 02 68 69 00 05 00 00 00 00 a5");

    // the same subscriber id twice, an unknown undeclaration, a malformed body
    ws.send_hex("82 02 00 00 00 | 00 00 00 00 | 01 61 | 02");
    EXPECT_EQ(ws.recv_hex(), to_hex(remote_api::error(2, "Subscriber with id: '0' already exists")));
    ws.send_hex("83 03 00 00 00 07 00 00 00");
    EXPECT_EQ(ws.recv_hex(), to_hex(remote_api::error(3, "Subscriber with id 7 does not exist")));
    ws.send_hex("84 04 00 00 00 02 00 00 00 01 71 07 02");
    EXPECT_EQ(ws.recv_hex(), to_hex(remote_api::error(4, "deserialization error")));
    ws.send_hex("82 05 00 00 00 | 09 00 00 00 | 03 61 2f 2f | 02");  // "a//" is not a key expression
    Bytes bad_key = ws.recv();
    ASSERT_FALSE(bad_key.empty());
    EXPECT_EQ(bad_key[0], 0x82);
    // still usable: session info names the router's id
    ws.send_hex("8c 06 00 00 00");
    Bytes info = ws.recv();
    ASSERT_GE(info.size(), 22u);
    EXPECT_EQ(to_hex(ByteView(info).first(6)), "84 06 00 00 00 10");
    EXPECT_EQ(Bytes(info.begin() + 6, info.begin() + 22),
              Bytes(router->zid().bytes().begin(), router->zid().bytes().end()));
}

TEST(RemoteApi, GetAndQueryableAcrossTheEndpoint) {
    Runtime rt;
    auto router = open_router(rt);
    WsClient ws(*router->remote_api_port());
    ws.send_hex("84 01 00 00 00 02 00 00 00 06 64 65 6d 6f 2f 71 00 02");  // DeclareQueryable 2 "demo/q"
    EXPECT_EQ(ws.recv_hex(), "81 01 00 00 00 04");
    auto client = rt.open(client_config(router->listening().at(0)));
    // our get reaches the WebSocket queryable once its declaration is known
    std::optional<Replies> replies;
    Bytes query;
    for (int i = 0; i < 50 && query.empty(); ++i) {
        replies = *client->get("demo/q?a=1", {.timeout = 3s});
        query = ws.recv();
        if (query.empty()) replies.reset();
    }
    ASSERT_FALSE(query.empty());
    ASSERT_EQ(query[0], 0x06);
    std::uint32_t qid = query[5] | (query[6] << 8) | (query[7] << 16) | (query[8] << 24);
    Bytes expected = remote_api::query(2, qid, "demo/q", "a=1", std::nullopt, std::nullopt, std::nullopt, 1);
    EXPECT_EQ(to_hex(query), to_hex(expected));
    Bytes reply{0x15};
    remote_api::Writer w(reply);
    w.u32(qid);
    w.string("demo/q");
    w.bytes(to_bytes("yo"));
    w.encoding({});
    w.boolean(false);
    w.boolean(false);
    w.u8(0xad);
    ws.send(reply);
    Bytes fin{0x18};
    remote_api::Writer(fin).u32(qid);
    ws.send(fin);
    auto r = next(rt, *replies);
    ASSERT_TRUE(r);
    EXPECT_EQ(as_text(r->sample().payload), "yo");
    EXPECT_FALSE(next(rt, *replies)) << "the client's final ends the get";

    // a get from the WebSocket client with nothing to answer it ends at once
    ws.send_hex("12 | 07 00 00 00 | 08 6e 6f 62 6f 64 79 2f 2a | 00 | 00 | 00 | 00 | ad | 10 | 10 27 00 00");
    EXPECT_EQ(ws.recv_hex(), "08 07 00 00 00");
}

asio::awaitable<void> keep_publishing(std::shared_ptr<Session> s, std::shared_ptr<std::atomic<bool>> stop) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!stop->load()) {
        (void)s->put("demo/ts/from-cpp", to_bytes("hello-js"), {Encoding::text_plain()});
        t.expires_after(100ms);
        co_await t.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> keep_querying(std::shared_ptr<Session> s, std::shared_ptr<std::atomic<bool>> stop,
                                    std::shared_ptr<std::string> answer, std::shared_ptr<std::mutex> mu) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!stop->load()) {
        auto replies = s->get("demo/ts/q", {.timeout = 2s});
        for (;;) {
            std::optional<Reply> r = co_await replies->recv();
            if (!r) break;
            if (r->ok()) {
                std::lock_guard lock(*mu);
                *answer = std::string(as_text(r->sample().payload));
            }
        }
        t.expires_after(100ms);
        co_await t.async_wait(asio::use_awaitable);
    }
}

asio::awaitable<void> answer_from_cpp(std::shared_ptr<Queryable> q) {
    for (;;) {
        std::optional<Query> query = co_await q->recv();
        if (!query) co_return;
        (void)query->reply("demo/cpp/q", to_bytes("answer-from-cpp:" + query->parameters()));
    }
}

TEST(RemoteApi, PublishedTypeScriptClientTalksWithOurSessions) {
    const std::filesystem::path source = std::filesystem::absolute(::support::testing::source_root());
    auto dir = source / "zenoh/tests/zenoh-ts";
    VANTOREL_REQUIRE(std::filesystem::exists(dir / "node_modules/@eclipse-zenoh/zenoh-ts/package.json"),
                     "the zenoh-ts client is not installed in " << dir << " (scripts/setup installs it)");
    std::string deno = find_deno(source);
    VANTOREL_REQUIRE(!deno.empty(), "deno is not installed (scripts/setup installs it)");

    Runtime rt;
    auto router = open_router(rt);
    auto cpp = rt.open(client_config(router->listening().at(0)));
    auto sub = cpp->declare_subscriber("demo/cpp/**");
    auto qbl = shared(cpp->declare_queryable("demo/cpp/q"));
    ASSERT_TRUE(sub);
    ASSERT_TRUE(eventually([&] { return router->declare_publisher("demo/cpp/x")->matching_status(); }));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto answer = std::make_shared<std::string>();
    auto mu = std::make_shared<std::mutex>();
    asio::co_spawn(rt.io(), keep_publishing(cpp, stop), asio::detached);
    asio::co_spawn(rt.io(), keep_querying(cpp, stop, answer, mu), asio::detached);
    asio::co_spawn(rt.io(), answer_from_cpp(qbl), asio::detached);

    std::string cmd = fmt::format("cd '{}' && NO_COLOR=1 '{}' run -A --no-prompt check.mjs {} 2>&1; echo EXIT $?",
                                  dir.string(), deno, *router->remote_api_port());
    const std::string out = ::support::testing::run_command(cmd, 90s).out;
    stop->store(true);
    SCOPED_TRACE(out);
    EXPECT_NE(out.find("CHECK OPEN"), std::string::npos);
    EXPECT_NE(out.find("CHECK SAMPLE demo/ts/from-cpp hello-js text/plain"), std::string::npos);
    EXPECT_NE(out.find("CHECK PUT DONE"), std::string::npos);
    EXPECT_NE(out.find("CHECK REPLY demo/cpp/q answer-from-cpp:from=js"), std::string::npos);
    EXPECT_NE(out.find("CHECK GET DONE"), std::string::npos);
    EXPECT_NE(out.find("CHECK QUERIES ANSWERED true"), std::string::npos);
    EXPECT_NE(out.find("CHECK CLOSED"), std::string::npos);
    EXPECT_NE(out.find("EXIT 0"), std::string::npos);

    // what our session saw of the TypeScript client
    auto s = next(rt, *sub, 2s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->key, "demo/cpp/from-js");
    EXPECT_EQ(as_text(s->payload), "hi-cpp");
    EXPECT_EQ(s->encoding, Encoding::application_json());
    std::lock_guard lock(*mu);
    EXPECT_EQ(*answer, "yo");
}

}  // namespace
}  // namespace zenoh
