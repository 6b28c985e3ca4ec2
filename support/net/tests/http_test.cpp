// The HTTP client against loopback servers: exchanges, connection reuse, bodies (whole,
// chunked, streamed), limits of size and time, refused headers, and TLS verification.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "support/net/http.hpp"
#include "support/net/testing/server.hpp"

namespace support::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::FileLimit;
using testing::TestRuntime;
using testing::ServerRequest;
using testing::ServerResponse;
using Mode = ServerResponse::Mode;

// The outcome of one exchange: status and body, or the error text of whichever step failed.
struct Outcome {
    unsigned status = 0;
    std::string body;
    // Stays empty when the response states no length, as for a chunked body. A test can so tell
    // "unknown" from a stated length of 0.
    std::optional<std::uint64_t> length;
    std::string error;
};

// Takes both arguments by value so that the coroutine's frame owns them: a spawned fetch runs on
// after the caller's temporaries are gone. Status and length are stored before the body is read,
// so a failure in the body leaves them set beside the error, while a failed send leaves status at
// 0.
asio::awaitable<Outcome> fetch(HttpClient client, HttpRequest request) {
    Outcome out;
    auto response = co_await client.send(std::move(request));
    if (!response) {
        out.error = response.error().message();
        co_return out;
    }
    out.status = response->status();
    out.length = response->content_length();
    auto body = co_await response->read_body();
    if (!body) {
        out.error = body.error().message();
        co_return out;
    }
    out.body = std::move(*body);
    co_return out;
}

HttpClient make_client(HttpClientOptions options = {}) {
    auto client = HttpClient::make(std::move(options));
    if (!client) ADD_FAILURE() << client.error().message();
    return std::move(*client);
}

// Blocks until the exchange has ended. If the run yields no result, the caller gets a default
// Outcome: status 0, with body and error both empty.
Outcome get(TestRuntime& rt, const HttpClient& client, std::string url, std::vector<Header> headers = {}) {
    return rt.run(fetch(client, HttpRequest{"GET", std::move(url), std::move(headers), {}})).value_or(Outcome{});
}

TEST(HttpClient, SendsTheRequestAndReadsTheResponse) {
    TestRuntime rt;
    LoopbackServer server;
    std::vector<ServerRequest> seen;
    // The handler writes to seen by reference. The checks below read it only after the exchange
    // has ended, so the handler has already stored its request by then.
    server.on_http([&](const ServerRequest& r) {
        seen.push_back(r);
        return ServerResponse{.status = 201, .headers = {{"X-Reply", "yes"}}, .body = "created"};
    });
    auto client = make_client();
    auto out = rt.run(fetch(client, HttpRequest{"POST", server.url("/api/items?x=1"),
                                                      {{"Authorization", "Bearer k"}, {"User-Agent", "test/1"}},
                                                      "{\"a\":1}"}));
    // Must be a fatal check, because the lines after it dereference out.
    ASSERT_TRUE(out);
    EXPECT_EQ(out->error, "");
    EXPECT_EQ(out->status, 201u);
    EXPECT_EQ(out->body, "created");
    // The handler sets no length header itself; the 7 is the size of "created".
    EXPECT_EQ(out->length, 7u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/api/items?x=1");
    EXPECT_EQ(seen[0].body, "{\"a\":1}");
    // The header was sent as "Authorization" and is looked up in lower case, so the match must not
    // depend on case.
    EXPECT_EQ(seen[0].header("authorization"), "Bearer k");
    EXPECT_EQ(seen[0].header("user-agent"), "test/1");
    // The request names no Host header. The client derives it from the URL and has to keep the
    // port, which is not the default one.
    EXPECT_EQ(seen[0].header("host"), fmt::format("127.0.0.1:{}", server.port()));
}

TEST(HttpClient, StatusesAreResponsesAndRedirectsAreNotFollowed) {
    TestRuntime rt;
    LoopbackServer server;
    server.on_http([](const ServerRequest& r) {
        // Any target but /moved answers 404, so a client that followed the Location header would
        // end with 404. Seeing 301 proves that it stopped at the first response.
        if (r.target == "/moved") return ServerResponse{.status = 301, .headers = {{"Location", "/elsewhere"}}};
        return ServerResponse{.status = 404, .body = "no"};
    });
    auto client = make_client();
    auto moved = get(rt, client, server.url("/moved"));
    EXPECT_EQ(moved.status, 301u);
    auto missing = get(rt, client, server.url("/x"));
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, "no");
    EXPECT_EQ(status_reason(404), "Not Found");
    EXPECT_EQ(status_reason(503), "Service Unavailable");
    // A code without a known reason gives an empty text, not an error.
    EXPECT_EQ(status_reason(599), "");
}

TEST(HttpClient, ReusesConnectionsAndServesConcurrentRequests) {
    TestRuntime rt;
    LoopbackServer server;
    // Atomic because the eight requests below can be served at the same time, and the test's own
    // thread reads the count.
    std::atomic<int> served = 0;
    server.on_http([&](const ServerRequest& r) {
        ++served;
        return ServerResponse{.body = r.target};
    });
    auto client = make_client();
    EXPECT_EQ(get(rt, client, server.url("/a")).body, "/a");
    EXPECT_EQ(get(rt, client, server.url("/b")).body, "/b");
    // Each get returns only once its body has been read, so the first connection is idle again
    // before /b is sent. Each get also hands fetch a copy of the client, so a count of 1 shows
    // that copies share their idle connections.
    EXPECT_EQ(server.connections_accepted(), 1u);

    std::vector<std::future<Outcome>> futures;
    // Starts all eight without waiting for any of them, so the requests overlap and one idle
    // connection cannot serve them all at once.
    for (int i = 0; i < 8; ++i)
        futures.push_back(asio::co_spawn(rt.executor(), fetch(client, HttpRequest{"GET", server.url(fmt::format("/{}", i)), {}, {}}),
                                         asio::use_future));
    for (int i = 0; i < 8; ++i) {
        // The bounded wait turns a request that hangs into a failed check instead of a test that
        // never returns from get().
        ASSERT_EQ(futures[static_cast<std::size_t>(i)].wait_for(20s), std::future_status::ready);
        // Every answer echoes its own target, so a response handed to the wrong request would show
        // here.
        EXPECT_EQ(futures[static_cast<std::size_t>(i)].get().body, fmt::format("/{}", i));
    }
    // Two requests in sequence and eight at once make 10. A higher count would mean that some
    // request had been sent twice.
    EXPECT_EQ(served.load(), 10);
}

TEST(HttpClient, ASecondTryOnAFreshConnectionWhenTheIdleOneWasClosed) {
    TestRuntime rt;
    LoopbackServer server;
    server.on_http([](const ServerRequest&) { return ServerResponse{.body = "ok"}; });
    auto client = make_client();
    EXPECT_EQ(get(rt, client, server.url("/")).body, "ok");
    // The client still holds the first connection as idle and learns that it is gone only by using
    // it or looking at it. The next request must therefore recover without showing the caller an
    // error.
    server.drop_connections();
    auto again = get(rt, client, server.url("/"));
    EXPECT_EQ(again.error, "");
    EXPECT_EQ(again.body, "ok");
    // One connection for the first exchange and one for the second, which had to be opened afresh.
    EXPECT_EQ(server.connections_accepted(), 2u);
}

TEST(HttpClient, ChunkedBodiesAndTheBodySizeLimit) {
    TestRuntime rt;
    LoopbackServer server;
    server.on_http([](const ServerRequest& r) {
        return ServerResponse{.body = std::string(3000, 'x'), .mode = r.target == "/chunked" ? Mode::chunked : Mode::normal};
    });
    auto client = make_client();
    auto chunked = get(rt, client, server.url("/chunked"));
    EXPECT_EQ(chunked.body.size(), 3000u);
    // Chunked framing carries no total, so there is no length to report even though all 3000 bytes
    // arrived.
    EXPECT_EQ(chunked.length, std::nullopt);

    auto small = make_client(HttpClientOptions{.max_body = 1000});
    EXPECT_EQ(get(rt, small, server.url("/plain")).error, "response body too large");
    // Here no length announces the 3000 bytes, so the limit of 1000 has to be applied to what
    // actually arrives. The plain body above states its size in advance, and both must end in the
    // same error.
    EXPECT_EQ(get(rt, small, server.url("/chunked")).error, "response body too large");
}

TEST(HttpClient, TheTimeLimitCoversTheWholeExchange) {
    TestRuntime rt;
    LoopbackServer server;
    server.on_http([](const ServerRequest& r) {
        if (r.target == "/silent") return ServerResponse{.mode = Mode::no_answer};
        if (r.target == "/stall") return ServerResponse{.body = std::string(100, 'x'), .mode = Mode::stall_mid_body};
        if (r.target == "/cut") return ServerResponse{.body = std::string(100, 'x'), .mode = Mode::close_mid_body};
        // 4 pieces 150 ms apart: longer than the limit as a whole
        return ServerResponse{.body = "abcd", .mode = Mode::drip, .drip_pieces = 4, .drip_interval = 150ms};
    });
    // In the drip case the three gaps between pieces already add up to 450 ms, past the 400 ms
    // limit, though no single wait comes near it. A limit that restarted with each read would let
    // that body through.
    auto client = make_client(HttpClientOptions{.timeout = 400ms});
    for (std::string path : {"/silent", "/stall", "/drip"}) {
        auto start = std::chrono::steady_clock::now();
        auto out = get(rt, client, server.url(path));
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_NE(out.error.find("timed out"), std::string::npos) << path << ": " << out.error;
        // The lower bound shows that the limit itself ended the exchange and not some earlier
        // failure. It sits a little under 400 ms to allow for timer slack, and the upper bound
        // leaves room for a slow machine.
        EXPECT_GE(took, 350ms) << path;
        EXPECT_LT(took, 3s) << path;
    }
    // A connection closed in the middle of the body has to be reported as a failed read, distinct
    // from a timeout.
    auto cut = get(rt, client, server.url("/cut"));
    EXPECT_NE(cut.error.find("failed to read the response body"), std::string::npos) << cut.error;
}

TEST(HttpClient, ADownloadIsTimedPerReadAndReportsProgress) {
    TestRuntime rt;
    LoopbackServer server;
    server.on_http([](const ServerRequest& r) {
        if (r.target == "/stall") return ServerResponse{.body = std::string(100, 'x'), .mode = Mode::stall_mid_body};
        return ServerResponse{.body = "abcdefgh", .mode = Mode::drip, .drip_pieces = 4, .drip_interval = 1500ms};
    });
    struct Got {
        std::string body;
        // One entry for each progress call: the bytes received so far, and the total if the
        // response states one.
        std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
        std::string error;
    };
    // Captures nothing and takes its inputs as parameters: a coroutine's frame keeps copies of
    // parameters, but a lambda's captures live in the lambda object, which may be gone before the
    // coroutine ends. The inner lambdas may refer to got, since it lives in this frame until the
    // download has finished.
    auto download = [](HttpClient c, std::string url) -> asio::awaitable<Got> {
        Got got;
        HttpRequest request{"GET", url, {}, {}};
        auto response = co_await c.send(std::move(request));
        if (!response) {
            got.error = response.error().message();
            co_return got;
        }
        auto sink = [&got](std::string_view chunk) -> support::Result<void> {
            got.body.append(chunk);
            return {};
        };
        auto progress = [&got](std::uint64_t n, std::optional<std::uint64_t> total) { got.progress.emplace_back(n, total); };
        // The 5 s applies to each read of the body, so a long download may go on for as long as
        // data keeps coming.
        auto done = co_await response->download(sink, progress, 5s);
        if (!done) got.error = done.error().message();
        co_return got;
    };
    // The whole takes 6 s, longer than the client's limit; each read is well within 5 s. The margins
    // leave room for a loaded machine, which can hold the response's head up for seconds.
    auto client = make_client(HttpClientOptions{.timeout = 4s});
    auto slow = rt.run(download(client, server.url("/drip")));
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->error, "");
    EXPECT_EQ(slow->body, "abcdefgh");
    ASSERT_FALSE(slow->progress.empty());
    EXPECT_EQ(slow->progress.back().first, 8u);
    // The dripped body states its length, so the total is known as well as the running count.
    EXPECT_EQ(slow->progress.back().second, 8u);
    // Each report must add bytes: a repeated or falling count fails.
    for (std::size_t i = 1; i < slow->progress.size(); ++i) EXPECT_GT(slow->progress[i].first, slow->progress[i - 1].first);

    auto stalled = rt.run(download(make_client(), server.url("/stall")));
    ASSERT_TRUE(stalled);
    EXPECT_NE(stalled->error.find("timed out"), std::string::npos) << stalled->error;
    // The server stops halfway through its 100 bytes. The 50 that came before the stall have
    // already reached the sink, so a caller whose download fails still holds partial data.
    EXPECT_EQ(stalled->body.size(), 50u);
}

TEST(HttpClient, RefusesWhatCannotBeSentAndReportsRefusedConnections) {
    TestRuntime rt;
    LoopbackServer server;
    auto client = make_client();
    // Sent as it stands, the line break would end the Authorization line and turn the rest into a
    // header of its own. The expected error names the header but leaves out its value, which here
    // is a credential.
    auto injected = get(rt, client, server.url("/"), {{"Authorization", "Bearer secret\r\nX-Evil: 1"}});
    EXPECT_EQ(injected.error, "invalid value of header Authorization");
    EXPECT_EQ(get(rt, client, server.url("/"), {{"Bad Name", "v"}}).error, "invalid header name");
    EXPECT_EQ(get(rt, client, "ftp://127.0.0.1/x").error, "unsupported scheme: ftp");
    // Calling rfind with position 0 tests for a prefix only, so the rest of the message is free to
    // vary.
    EXPECT_EQ(get(rt, client, "not a url").error.rfind("invalid url", 0), 0u);
    // All four requests were refused before a connection was opened.
    EXPECT_EQ(server.connections_accepted(), 0u);

    std::string closed_url;
    {
        // The port was really in use and is given up when the block ends, so a connection to it
        // should be refused.
        LoopbackServer gone;
        closed_url = gone.url("/");
    }
    auto refused = get(rt, client, closed_url);
    EXPECT_EQ(refused.error.rfind("failed to connect to 127.0.0.1:", 0), 0u) << refused.error;
}

TEST(HttpClient, ASocketThatCannotBeOpenedFailsWithTheSystemsReason) {
    TestRuntime rt;
    LoopbackServer server;
    // a first exchange, and a first refusal, set up what is opened once (the resolver's own
    // thread; the sanitizer's checks of the error's type)
    ASSERT_EQ(get(rt, make_client(), server.url("/")).error, "");
    std::string closed_url;
    {
        LoopbackServer gone;
        closed_url = gone.url("/");
    }
    ASSERT_NE(get(rt, make_client(), closed_url).error, "");
    // A new client has no idle connection to fall back on, so its request must open a socket. It
    // is made before the descriptors run out, so that only the request itself meets the shortage.
    auto client = make_client();
    // Declared outside the block so that the checks on it run after the descriptors have been
    // given back.
    Outcome out;
    {
        // every file descriptor the limit allows is taken: the client's socket cannot open
        FileLimit limit(256);
        std::vector<int> held;
        // dup fails once the limit is reached, which happens before 256 copies because descriptors
        // already open count too. The cap on held ends the loop even if the limit does not take
        // effect.
        for (int fd = ::dup(0); fd >= 0 && held.size() < 256; fd = ::dup(0)) held.push_back(fd);
        out = get(rt, client, server.url("/"));
        for (int fd : held) ::close(fd);
    }
    EXPECT_EQ(out.error, fmt::format("failed to connect to 127.0.0.1:{}: Too many open files", server.port()));
    // The 1 is the first exchange of this test; the failed request never reached the server.
    EXPECT_EQ(server.connections_accepted(), 1u);
    // with descriptors again, the same client connects
    EXPECT_EQ(get(rt, client, server.url("/")).error, "");
}

TEST(HttpClient, VerifiesCertificatesAndHostNames) {
    TestRuntime rt;
    // The first list holds DNS names and the second IP addresses. They are matched separately, so
    // the two requests below need one entry each.
    auto certs = testing::make_certificates({"localhost"}, {"127.0.0.1"});
    LoopbackServer server(LoopbackServer::Options{certs});
    server.on_http([](const ServerRequest&) { return ServerResponse{.body = "secret"}; });
    auto trusting = make_client(HttpClientOptions{.tls = {certs.ca_pem}});
    EXPECT_EQ(get(rt, trusting, server.url("/", false, "localhost")).body, "secret");
    EXPECT_EQ(get(rt, trusting, server.url("/", false, "127.0.0.1")).body, "secret");

    // The system's roots do not know the test authority.
    auto untrusting = make_client();
    auto untrusted = get(rt, untrusting, server.url("/", false, "localhost"));
    EXPECT_NE(untrusted.error.find("certificate verify failed"), std::string::npos) << untrusted.error;
    // No part of the response may reach the caller when verification fails.
    EXPECT_EQ(untrusted.body, "");

    // A certificate for another name, from a trusted authority.
    auto other = testing::make_certificates({"other.test"}, {});
    LoopbackServer impostor(LoopbackServer::Options{other});
    impostor.on_http([](const ServerRequest&) { return ServerResponse{.body = "secret"}; });
    // Trusting this authority leaves the name as the only thing that can fail, so the error must
    // speak of a mismatch and not of an unknown issuer.
    auto trusting_other = make_client(HttpClientOptions{.tls = {other.ca_pem}});
    // A host name and an IP literal are checked in different ways and give different messages;
    // "mismatch" is the part they share.
    for (std::string_view host : {"localhost", "127.0.0.1"}) {
        auto mismatch = get(rt, trusting_other, impostor.url("/", false, host));
        EXPECT_NE(mismatch.error.find("mismatch"), std::string::npos) << host << ": " << mismatch.error;
        EXPECT_EQ(mismatch.body, "");
    }
}

}  // namespace
}  // namespace support::net
