// The web service on loopback against real clients: plain HTTP requests for the routes and the
// token, the published real-time client (npm centrifuge, with ws) for every call and channel,
// raw WebSocket peers for what that client never sends, and a flood of connections.

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <mutex>
#include <optional>
#include <sstream>

#include <sys/resource.h>
#include <unistd.h>

#include "support/log.hpp"
#include "support/tests/log_capture.hpp"

#include "exec-graph-web/tests/fixture.hpp"
#include "exec-graph-agent/multi_agent.hpp"
#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "exec-graph-web/token.hpp"

namespace exec_graph_web {
namespace {

using testing::http_request;
using testing::peer_dir;
using testing::run_command;
using testing::Service;

std::string gunzip(const std::string& gz) {
    z_stream z{};
    inflateInit2(&z, 16 + MAX_WBITS);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    std::string out;
    int rc = Z_OK;
    while (rc == Z_OK) {
        char buffer[16384];
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z.avail_out);
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END ? out : "<bad gzip>";
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string node(const std::string& script, const std::string& args) {
    return run_command(fmt::format("cd '{}' && exec timeout 120 node {} {} 2>&1", peer_dir().string(), script, args));
}

std::string local_token(const Service& s) {
    auto r = http_request(s.port(), "GET", "/api/token?sid=test");
    EXPECT_EQ(r.status, 200u) << r.body;
    return r.body;
}

TEST(WebHttp, EditorFilesAreServedGzippedOrPlainWithSecurityHeaders) {
    Service s;
    auto gz = http_request(s.port(), "GET", "/", {{"accept-encoding", "gzip, deflate, br"}});
    EXPECT_EQ(gz.status, 200u);
    EXPECT_EQ(gz.header("content-encoding"), "gzip");
    EXPECT_EQ(gz.header("content-type"), "text/html");
    EXPECT_EQ(gz.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(gz.header("content-security-policy").size(), 98u);
    EXPECT_EQ(gz.header("access-control-allow-origin"), "*");
    EXPECT_EQ(gz.header("content-length"), std::to_string(gz.body.size()));
    const std::string page = gunzip(gz.body);
    EXPECT_NE(page.find("/assets/index.js"), std::string::npos);

    // Inflated while it is sent: no length beforehand, the body in chunks.
    auto plain = http_request(s.port(), "GET", "/");
    EXPECT_FALSE(plain.has("content-encoding"));
    EXPECT_FALSE(plain.has("content-length"));
    EXPECT_EQ(plain.header("transfer-encoding"), "chunked");
    EXPECT_EQ(testing::dechunk(plain.body).bytes, page);

    // gzip with a quality value is not the stored member: the layer compresses the page anew.
    auto q = http_request(s.port(), "GET", "/assets/index.js", {{"accept-encoding", "gzip;q=0.5"}});
    EXPECT_EQ(q.header("content-encoding"), "gzip");
    EXPECT_EQ(q.header("content-type"), "application/javascript");
    EXPECT_NE(gunzip(testing::dechunk(q.body).bytes).find("/connection/websocket"), std::string::npos);  // the bundled editor script

    // Another encoding the request prefers: the layer compresses the plain page with it.
    auto br = http_request(s.port(), "GET", "/", {{"accept-encoding", "gzip;q=0.2, br"}});
    EXPECT_EQ(br.header("content-encoding"), "br");
    auto zstd = http_request(s.port(), "GET", "/", {{"accept-encoding", "zstd"}});
    EXPECT_EQ(zstd.header("content-encoding"), "zstd");
    EXPECT_LT(testing::dechunk(zstd.body).bytes.size(), page.size());

    // A control byte in the header: as if absent.
    auto odd = http_request(s.port(), "GET", "/assets/index.css", {{"accept-encoding", "gzip\x01"}});
    EXPECT_FALSE(odd.has("content-encoding"));

    auto head = http_request(s.port(), "HEAD", "/assets/vantorel-logo.png");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("content-type"), "image/png");
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.header("transfer-encoding"), "chunked");
    auto head_gz = http_request(s.port(), "HEAD", "/assets/vantorel-logo.png", {{"accept-encoding", "gzip"}});
    EXPECT_TRUE(head_gz.body.empty());
    EXPECT_EQ(head_gz.header("content-length"),
              std::to_string(http_request(s.port(), "GET", "/assets/vantorel-logo.png", {{"accept-encoding", "gzip"}}).body.size()));
}

// A client that does not take gzip gets the file inflated piece by piece, and the request log
// says its length is not known ("n/a"); other responses log their content-length.
TEST(WebHttp, AFileForAClientWithoutGzipIsSentInPiecesAsItIsInflated) {
    const auto saved = support::log::current_filter();
    support::log::reload(support::log::Filter::parse("info,exec_graph_web=debug"));
    std::mutex mutex;
    std::vector<std::string> logged;
    support::log::set_writer([&](support::log::Level, std::string_view line) {
        std::lock_guard lock(mutex);
        logged.emplace_back(line);
    });
    Service s;
    auto gz = http_request(s.port(), "GET", "/assets/index.js", {{"accept-encoding", "gzip"}});
    const std::string script = gunzip(gz.body);
    ASSERT_GT(script.size(), 3 * 4096u);

    auto plain = http_request(s.port(), "GET", "/assets/index.js");
    EXPECT_EQ(plain.header("transfer-encoding"), "chunked");
    const auto chunks = testing::dechunk(plain.body);
    EXPECT_TRUE(chunks.complete);
    EXPECT_EQ(chunks.bytes, script);
    EXPECT_GE(chunks.chunks.size(), script.size() / 4096);
    for (std::size_t n : chunks.chunks) EXPECT_LE(n, 4096u);

    // HTTP/1.0 knows no chunks: the body ends with the connection.
    auto old = testing::raw_exchange(s.port(), "GET /assets/index.js HTTP/1.0\r\nhost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(old.status, 200u);
    EXPECT_FALSE(old.has("transfer-encoding"));
    EXPECT_FALSE(old.has("content-length"));
    EXPECT_EQ(old.body, script);

    // The connection goes on after a chunked body: the next response follows the last chunk.
    const std::string host = "host: 127.0.0.1:" + std::to_string(s.port()) + "\r\n";
    auto both = testing::raw_exchange(s.port(), "GET /assets/index.css HTTP/1.1\r\n" + host + "\r\n" +
                                                    "GET /nothing HTTP/1.1\r\n" + host + "connection: close\r\n\r\n");
    const auto first = testing::dechunk(both.body);
    EXPECT_TRUE(first.complete);
    EXPECT_TRUE(first.rest.starts_with("HTTP/1.1 404 Not Found\r\n")) << first.rest.substr(0, 80);

    auto missing = http_request(s.port(), "GET", "/nothing");
    EXPECT_EQ(missing.status, 404u);
    support::log::set_writer({});
    support::log::reload(saved);
    std::lock_guard lock(mutex);
    auto count = [&](const std::string& part) {
        return std::count_if(logged.begin(), logged.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    EXPECT_GE(count("status=200, length=n/a, latency="), 3) << ::testing::PrintToString(logged);
    EXPECT_EQ(count("status=200, length=" + std::to_string(gz.body.size()) + ", latency="), 1);
    EXPECT_GE(count("status=404, length=0, latency="), 2);
}

TEST(WebHttp, UnknownPathsMethodsAndPreflight) {
    Service s;
    auto missing = http_request(s.port(), "GET", "/nothing");
    EXPECT_EQ(missing.status, 404u);
    EXPECT_TRUE(missing.body.empty());
    auto post = http_request(s.port(), "POST", "/");
    EXPECT_EQ(post.status, 405u);
    EXPECT_EQ(post.header("allow"), "GET,HEAD");
    EXPECT_EQ(http_request(s.port(), "DELETE", "/api/token?sid=a").status, 405u);

    auto preflight = http_request(s.port(), "OPTIONS", "/assets/index.js", {{"access-control-request-method", "GET"}});
    EXPECT_EQ(preflight.status, 200u);
    EXPECT_EQ(preflight.header("access-control-allow-methods"), "*");
    EXPECT_EQ(preflight.header("access-control-allow-headers"), "*");

    auto version = http_request(s.port(), "GET", "/connection/websocket",
                                {{"connection", "upgrade, close"}, {"upgrade", "websocket"}, {"sec-websocket-version", "8"},
                                 {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    EXPECT_EQ(version.status, 400u);
    EXPECT_EQ(version.body, "`Sec-WebSocket-Version` header did not include '13'");
    auto ws_post = http_request(s.port(), "POST", "/connection/websocket");
    EXPECT_EQ(ws_post.status, 405u);
    EXPECT_EQ(ws_post.body, "Request method must be `GET`");
    auto foreign = http_request(s.port(), "GET", "/connection/websocket",
                                {{"connection", "Upgrade, close"}, {"upgrade", "websocket"}, {"sec-websocket-version", "13"},
                                 {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"origin", "http://evil.example"}});
    EXPECT_EQ(foreign.status, 403u);
}

// The WebSocket endpoint's answers, refusals and 101 alike, and a refused host's, are logged by
// the request-logging layer as the routes' are: a start line, then the status line.
TEST(WebHttp, EveryAnswerOfTheEndpointAndTheHostCheckIsInTheRequestLog) {
    WebServiceOptions options;
    options.auth_deadline = std::chrono::milliseconds(300);  // ends the upgraded connection that says nothing
    Service s(options);
    const std::vector<std::pair<std::string, std::string>> handshake{
        {"connection", "Upgrade"}, {"upgrade", "websocket"}, {"sec-websocket-version", "13"},
        {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}};
    auto with = [](std::vector<std::pair<std::string, std::string>> headers, std::pair<std::string, std::string> changed) {
        bool found = false;
        for (auto& h : headers)
            if (h.first == changed.first) found = true, h.second = changed.second;
        if (!found) headers.push_back(std::move(changed));
        return headers;
    };
    // a refused request's connection closes after the answer
    const auto refused = with(handshake, {"connection", "Upgrade, close"});
    struct Case {
        std::string method, target;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        std::string length;  // as the status line gives it
    };
    const std::vector<Case> cases{
        {"POST", "/connection/websocket", {}, 405, "28"},
        {"GET", "/connection/websocket?v=8", with(refused, {"sec-websocket-version", "8"}), 400, "51"},
        {"GET", "/connection/websocket?c=close", with(refused, {"connection", "close"}), 400, "43"},
        {"GET", "/connection/websocket?h=other", with(refused, {"host", "evil.example"}), 403, "160"},
        {"GET", "/connection/websocket?ok", handshake, 101, "n/a"},
    };
    for (const Case& c : cases) {
        support::log::testing::LogCapture capture("info,exec_graph_web=debug");
        auto answer = http_request(s.port(), c.method, c.target, c.headers);
        EXPECT_EQ(answer.status, c.status) << c.target << answer.body;
        const auto lines = capture.messages("exec_graph_web", support::log::Level::debug);
        auto at = std::find(lines.begin(), lines.end(),
                            "started processing request method=" + c.method + " uri=" + c.target);
        ASSERT_NE(at, lines.end()) << c.target << ::testing::PrintToString(lines);
        const std::string status = fmt::format("status={}, length={}, latency=", c.status, c.length);
        EXPECT_TRUE(std::any_of(at, lines.end(), [&](const std::string& l) { return l.starts_with(status); }))
            << c.target << " " << status << ::testing::PrintToString(lines);
    }
}

TEST(WebToken, LoopbackGetsATokenWithoutCrossOriginHeaders) {
    Service s;
    auto r = http_request(s.port(), "GET", "/api/token?sid=abc");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r.has("access-control-allow-origin"));
    EXPECT_TRUE(token::check_token(r.body, token::unix_now()));
    EXPECT_EQ(http_request(s.port(), "GET", "/api/token").status, 400u);
    EXPECT_EQ(http_request(s.port(), "GET", "/api/token?sid=abc&otp=12a").body, "Invalid OTP");
    EXPECT_EQ(http_request(s.port(), "GET", "/api/token?sid=abc&otp=123-456-789").body, "Invalid OTP");
    auto foreign = http_request(s.port(), "GET", "/api/token?sid=abc", {{"origin", "http://evil.example"}});
    EXPECT_EQ(foreign.status, 403u);
    auto own = http_request(s.port(), "GET", "/api/token?sid=abc", {{"origin", s.url("")}});
    EXPECT_EQ(own.status, 200u);
    // The secret is the owner's alone.
    auto perms = std::filesystem::status("data/.hmac-secret").permissions();
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(WebRealtime, PublishedClientCallsEveryProcedureAndFollowsChannels) {
    Service s;
    std::filesystem::remove_all("data");
    const auto out = node("calls.mjs", fmt::format("'{}' '{}'", s.url("/connection/websocket", true), local_token(s)));
    const auto lines = lines_of(out);
    SCOPED_TRACE(out);
    EXPECT_TRUE(has_line(lines, R"({"connected":true})"));
    EXPECT_TRUE(has_line(lines, R"({"method":"graphs.list","data":[]})"));  // the store holds the secret only
    EXPECT_TRUE(has_line(lines, R"({"method":"graph.create","data":{"saved_as":"graph-1"}})"));
    EXPECT_TRUE(has_line(lines, R"({"method":"graph.create","error":100,"message":"invalid graph"})"));
    EXPECT_TRUE(has_line(lines, R"({"method":"graph.save","data":null})"));
    EXPECT_TRUE(has_line(lines, R"({"method":"graph.load","data":null})"));
    EXPECT_TRUE(has_line(lines,
                         R"({"method":"graph.load","error":107,"message":"invalid first character `.`, must be a-z or 0-9 at line 1 column 14"})"));
    EXPECT_TRUE(has_line(
        lines, R"({"method":"graph.load","error":107,"message":"invalid character `/`, must be a-z, 0-9, `-`, `_`, or `.` at line 1 column 13"})"));
    EXPECT_FALSE(std::filesystem::exists("etc"));
    EXPECT_TRUE(has_line(lines, R"({"method":"graphs.list","data":["graph-1","mission"]})") ||
                has_line(lines, R"({"method":"graphs.list","data":["mission","graph-1"]})"));
    EXPECT_TRUE(has_line(lines, R"({"catalogue":["colors","types","categories","nodes"],"colors":7,"nodes":true})"));
    EXPECT_TRUE(has_line(
        lines, R"({"method":"macro.load","error":107,"message":"invalid character `.`, must be a-z, 0-9, `-`, `_`, or `/` at line 1 column 21"})"));
    EXPECT_TRUE(has_line(lines, R"({"method":"graphs.lists","error":104,"message":"method not found"})"));
    EXPECT_TRUE(has_line(lines, R"({"first":"initial_graph","initialName":"graph-1","kinds":["actions","initial_graph","log","state"]})"));
    // The pause shows as "paused", or, when the timer's run starts paused, as that run's entry node.
    EXPECT_TRUE(has_line(lines, R"({"pausedState":{"type":"state","state":"paused"}})") ||
                std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                    return l.starts_with(R"({"pausedState":{"type":"state","state":"exec_finish","node":["timer"])");
                }));
    EXPECT_TRUE(has_line(lines, R"({"method":"session.create","error":107,"message":"Error: ./data/missing-graph.json: not found\n"})"));
    EXPECT_TRUE(has_line(
        lines, R"({"method":"session.create","error":107,"message":"missing field `start_paused` at line 1 column 18"})"));
    EXPECT_TRUE(has_line(lines, R"({"method":"session.debug.pause","data":null})"));
    EXPECT_TRUE(has_line(lines, R"({"method":"session.debug.step","data":null})"));
    EXPECT_TRUE(has_line(lines, R"({"method":"session.debug.resume","data":null})"));
    EXPECT_TRUE(has_line(lines, R"({"method":"session.action","error":107,"message":"action not found"})"));
    EXPECT_TRUE(has_line(lines, R"({"method":"session.destroy","data":null})"));
    EXPECT_TRUE(has_line(lines, R"({"method":"session.debug.step","error":107,"message":"session not found"})"));
    EXPECT_TRUE(has_line(lines, R"({"method":"graph.destroy","data":null})"));
    EXPECT_TRUE(has_line(lines, R"({"method":"graph.destroy","error":100,"message":"graph not found"})"));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with(R"({"events":["graph_created:graph-1","graph_saved:mission","graph_saved:mission","session_created)") &&
               l.find("session_destroyed") != std::string::npos && l.find("graph_destroyed:mission") != std::string::npos;
    }));
}

// The processor time of this process (user and system, all threads), in seconds.
double process_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

// Sessions whose graphs never stop, more of them than the service has threads, started from one
// connection, which goes on calling: every call is answered (the later ones on that connection
// too), and stopping the sessions ends their graphs.
TEST(WebRealtime, CallsAreAnsweredBesideEndlessSessionsWhichStopEnds) {
    Service s;
    const std::size_t sessions = s.threads.size() + 1;
    const auto out = node("endless.mjs", fmt::format("'{}' '{}' {}", s.url("/connection/websocket", true), local_token(s),
                                                     sessions));
    SCOPED_TRACE(out);
    std::map<std::string, std::size_t> answered;
    double slowest = 0;
    for (const std::string& line : lines_of(out)) {
        auto v = boost::json::parse(line).as_object();
        if (!v.contains("ms")) continue;
        const std::string method(v.at("method").as_string());
        EXPECT_TRUE(v.at("ok").as_bool()) << line;
        if (v.at("ok").as_bool()) ++answered[method];
        slowest = std::max(slowest, v.at("ms").to_number<double>());
    }
    EXPECT_EQ(answered["session.create"], sessions);
    EXPECT_EQ(answered["graphs.list"], sessions + 5);
    EXPECT_EQ(answered["session.destroy"], sessions);
    EXPECT_LT(slowest, 5000.0) << "a call waited behind the sessions' graphs";
    EXPECT_TRUE(exec_graph_connector::multi_agent::list_sessions(*s.agents).empty());
    // Nothing runs any more: the process is idle but for a little bookkeeping.
    const double cpu0 = process_cpu_seconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double busy = (process_cpu_seconds() - cpu0) /
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    EXPECT_LT(busy, 0.5) << "cores still busy after the sessions were stopped";
}

TEST(WebRealtime, TokensThatAreForgedExpiredOrEmptyAreRefused) {
    Service s;
    const auto url = s.url("/connection/websocket", true);
    const auto now = token::unix_now();
    auto signed_claims = [](std::string claims) { return *token::sign_raw(R"({"alg":"HS256"})", claims); };
    const std::string good = local_token(s);
    std::string changed = good;
    changed[changed.find('.') + 3] ^= 1;  // a claim changed after signing
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"good", good},
        {"expired", signed_claims(fmt::format(R"({{"exp":{},"iat":{}}})", now, now - 10))},
        {"from the future", signed_claims(fmt::format(R"({{"exp":{},"iat":{}}})", now + 1000, now + 400))},
        {"changed claim", changed},
        {"no exp", signed_claims(fmt::format(R"({{"iat":{}}})", now))},
        {"other algorithm", *token::sign_raw(R"({"alg":"none"})", fmt::format(R"({{"exp":{},"iat":{}}})", now + 100, now))},
        {"two parts", good.substr(0, good.rfind('.'))},
        {"empty", "''"},
    };
    for (const auto& [name, tok] : cases) {
        auto out = node("connect.mjs", fmt::format("'{}' {}", url, tok.empty() || tok == "''" ? "''" : "'" + tok + "'"));
        EXPECT_EQ(out, name == "good" ? "connected\n" : "disconnected 3500 invalid token\n") << name;
    }
}

TEST(WebRealtime, ProtocolEdgesFromARawPeer) {
    WebServiceOptions options;
    // No case here is about the connect deadline: on a loaded machine the peer can take seconds
    // to frame and send its oversized message, which must end on its size, not as stale.
    options.auth_deadline = std::chrono::minutes(1);
    Service s(options);
    const auto url = s.url("/connection/websocket", true);
    const auto tok = local_token(s);
    auto raw = [&](const char* kind) { return lines_of(node("raw.mjs", fmt::format("'{}' '{}' {}", url, tok, kind))); };

    EXPECT_EQ(raw("rpc-first").back(), "closed 3501 bad request");
    auto twice = raw("connect-twice");
    EXPECT_EQ(twice.back(), "closed 3501 bad request");

    auto two = raw("two-per-message");
    std::string all;
    for (auto& l : two) all += l + "\n";
    EXPECT_NE(all.find(R"({"id":2,"rpc":{"data":["flow/assert",)"), std::string::npos) << all;
    EXPECT_NE(all.find(R"({"id":3,"error":{"code":104,"message":"method not found"}})"), std::string::npos) << all;

    std::filesystem::remove_all("data");  // no store: the listing is empty reply data
    all.clear();
    for (auto& l : raw("list")) all += l + "\n";
    EXPECT_NE(all.find(R"({"id":2,"rpc":{}})"), std::string::npos) << all;

    auto garbage = raw("garbage");
    all.clear();
    for (auto& l : garbage) all += l + "\n";
    EXPECT_EQ(all.find(R"("id":2)"), std::string::npos) << all;  // the rest of that message is dropped
    EXPECT_NE(all.find(R"({"id":1,"connect")"), std::string::npos) << all;
    EXPECT_EQ(garbage.back(), "closed 3501 bad request");  // a line without an id to answer under

    auto dup = raw("subscribe-twice");
    all.clear();
    for (auto& l : dup) all += l + "\n";
    EXPECT_NE(all.find(R"({"id":3,"error":{"code":105,"message":"already subscribed"}})"), std::string::npos) << all;

    auto many = raw("many-subscriptions");
    all.clear();
    for (auto& l : many) all += l + "\n";
    EXPECT_NE(all.find(R"({"id":130,"error":{"code":106,"message":"limit exceeded"}})"), std::string::npos) << all;

    auto big = raw("oversized");
    EXPECT_EQ(big.back(), "closed 1009 message too big");
    // The server goes on serving.
    EXPECT_EQ(http_request(s.port(), "GET", "/api/token?sid=x").status, 200u);
}

// After connect, a command that does not read is answered under its id when the id reads (and
// the connection goes on), else the connection is closed with 3501 "bad request": no caller waits
// for an answer that never comes.
TEST(WebRealtime, UnreadableCommandsAreAnsweredOrCloseTheConnectionWithAReason) {
    Service s;
    const auto url = s.url("/connection/websocket", true);
    const auto tok = local_token(s);
    struct Case {
        const char* what;
        std::string payload;
        std::string answer;  // the line that answers it; a close ends the connection
    };
    const std::vector<Case> cases{
        {"a call whose method is no text", R"({"id":5,"rpc":{"method":7}})",
         R"(message {"id":5,"error":{"code":107,"message":"bad request"}})"},
        {"a command of two kinds", R"({"id":6,"rpc":{"method":"macro.list"},"subscribe":{"channel":"x"}})",
         R"(message {"id":6,"error":{"code":107,"message":"bad request"}})"},
        {"not JSON", "not json", "closed 3501 bad request"},
        {"a text id", R"({"id":"5","rpc":{"method":"macro.list"}})", "closed 3501 bad request"},
        {"an id past 64 bits", R"({"id":18446744073709551616,"rpc":{"method":"macro.list"}})", "closed 3501 bad request"},
        {"NaN", R"({"id":5,"rpc":{"method":"macro.list","data":NaN}})", "closed 3501 bad request"},
        {"cut short", R"({"id":5,"rpc":{"method":"macro.l)", "closed 3501 bad request"},
        {"a binary message", R"(binary:{"id":5,"rpc":{"method":"macro.list"}})", "closed 3501 bad request"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto lines = lines_of(node("raw.mjs", fmt::format("'{}' '{}' unreadable '{}'", url, tok, c.payload)));
        ASSERT_FALSE(lines.empty());
        const bool answered = c.answer.starts_with("message");
        EXPECT_TRUE(has_line(lines, c.answer) || lines.back() == c.answer) << lines.back();
        const bool served_after = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.starts_with(R"(message {"id":9,"rpc":)");
        });
        EXPECT_EQ(served_after, answered);
        if (answered) {
            EXPECT_EQ(lines.back(), "closed 1000 ");
        }
    }
}

// A client that asks for replies and does not read them is closed (3008 "slow") once what it
// holds passes the bound; the replies past it are dropped, and the service goes on serving.
TEST(WebRealtime, AClientThatDoesNotReadWhatItAskedForIsClosedAsSlow) {
    WebServiceOptions options;
    options.max_queued_bytes = std::size_t{4} << 20;
    Service s(options);
    std::filesystem::remove_all("data");
    std::filesystem::create_directories("data");
    std::string large = R"({"vantorelVersion":"0.6.0","operations":[)";
    for (int i = 0; i < 300; ++i)
        large += fmt::format(R"({}{{"NodeAdd":{{"id":"n{}","type":"literal/string","position":[0,0],"inputs":[{{"id":)"
                             R"("in-0","label":"v","valueType":"string","value":"{}"}}],"outputs":[]}}}})",
                             i ? "," : "", i, std::string(3000, 'y'));
    std::ofstream("data/large.json") << large << "]}";
    const auto url = s.url("/connection/websocket", true);
    const auto tok = local_token(s);
    const auto lines = lines_of(node("raw.mjs", fmt::format("'{}' '{}' never-read 30 large", url, tok)));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "closed 3008 slow");
    const int replies = std::stoi(lines[lines.size() - 2].substr(std::string("replies ").size()));
    EXPECT_LT(replies, 30);
    std::string all;
    for (auto& l : lines_of(node("raw.mjs", fmt::format("'{}' '{}' list", url, tok)))) all += l + "\n";
    EXPECT_NE(all.find(R"({"id":2,"rpc":)"), std::string::npos) << all;
    std::filesystem::remove_all("data");
}

// What writes to the store leave when the agent stops in the middle of one (their temporary
// files) is removed when the service starts; nothing else is.
TEST(WebStore, TemporariesOfWritesThatDidNotEndAreRemovedAtStart) {
    testing::enter_scratch_directory();
    std::filesystem::remove_all("data");
    std::filesystem::create_directories("data");
    const std::vector<std::string> left{"kept.json.tmp-0123abcd", ".creating-00112233aabbccdd", ".hmac-secret.tmp-deadbeef"};
    const std::vector<std::string> kept{"kept.json", "notes.tmp-xyz", "graph-1.json"};
    for (const auto& name : left) std::ofstream("data/" + name) << "{\"partial";
    for (const auto& name : kept) std::ofstream("data/" + name) << R"({"vantorelVersion":"0.6.0","operations":[]})";
    Service s;
    for (const auto& name : left) EXPECT_FALSE(std::filesystem::exists("data/" + name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists("data/" + name)) << name;
    std::filesystem::remove_all("data");
}

// A stored graph whose macro would expand past what loading allows gets that error, naming the
// graph's file and the macro, as `run` gives it.
TEST(WebRealtime, ASessionOfAGraphTooLargeToExpandIsRefusedNamingTheFile) {
    Service s;
    std::filesystem::remove_all("data");
    std::filesystem::create_directories("data");
    std::ofstream("data/heavy.json")
        << R"({"vantorelVersion":"0.6.0","metadata":{"type":"custom/heavy"},"operations":[)"
           R"({"NodeAdd":{"id":"entry","type":"macro/entry","position":[0,0],"inputs":[],"outputs":[]}},)"
           R"({"NodeAdd":{"id":"exit","type":"macro/exit","position":[0,0],"inputs":[],"outputs":[]}},)"
           R"({"NodeAdd":{"id":"lit","type":"literal/string","position":[0,0],"inputs":[{"id":"in-0","label":"v",)"
           R"("valueType":"string","value":")"
        << std::string(1 << 20, 'x') << R"("}],"outputs":[]}}]})";
    std::string many = R"({"vantorelVersion":"0.6.0","operations":[)";
    for (int i = 0; i < 1025; ++i)
        many += fmt::format(R"({}{{"NodeAdd":{{"id":"m{}","type":"custom/heavy","position":[0,0],"inputs":[],"outputs":[]}}}})",
                            i ? "," : "", i);
    std::ofstream("data/many.json") << many << "]}";
    const auto lines = lines_of(node("raw.mjs", fmt::format("'{}' '{}' call session.create '{}'",
                                                            s.url("/connection/websocket", true), local_token(s),
                                                            R"({"name":"many","start_paused":false})")));
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    EXPECT_NE(all.find(R"({"id":2,"error":{"code":107,"message":"Error: ./data/many.json: macro expansion size limit )"
                       R"(reached: 1025 instances of custom/heavy would bring 1025.0 MiB of constants (at most 1024.0 )"
                       R"(MiB in all)\n  m0\n"}})"),
              std::string::npos)
        << all;
    std::filesystem::remove_all("data");
}

// A WebSocket must connect within the deadline of its start: silence (WebSocket pings alone) and
// a connect that comes late end in 3502 "stale"; junk (lines that are no command, binary
// messages) ends it at once in 3501 "bad request", and a message larger than any connect command
// (a few KB: junk, or a connect padded past it) in 1009 "message too big". A client that
// connected in time is served past the deadline. What comes in time is sent as the client opens:
// the deadline leaves room for a loaded machine (with 800 ms a message sent at once on a machine
// at a load of 100 came after it), and what comes late comes half the deadline after it.
TEST(WebRealtime, AConnectionThatDoesNotConnectInTimeIsClosedWhateverItSends) {
    WebServiceOptions options;
    options.auth_deadline = std::chrono::seconds(3);
    const auto late = std::to_string((options.auth_deadline * 3 / 2).count());
    Service s(options);
    const auto url = s.url("/connection/websocket", true);
    const auto tok = local_token(s);
    const std::vector<std::pair<std::string, const char*>> cases{
        {"silent", "closed 3502 stale"},
        {"junk", "closed 3501 bad request"},
        {"late-connect " + late, "closed 3502 stale"},
        {"big-before-connect", "closed 1009 message too big"},
        {"big-connect", "closed 1009 message too big"},
    };
    for (const auto& [kind, closed] : cases) {
        const auto lines = lines_of(node("raw.mjs", fmt::format("'{}' '{}' {}", url, tok, kind)));
        ASSERT_FALSE(lines.empty()) << kind;
        EXPECT_EQ(lines.back(), closed) << kind;
    }
    std::string all;
    for (const auto& l : lines_of(node("raw.mjs", fmt::format("'{}' '{}' connect-then-wait {}", url, tok, late)))) all += l + "\n";
    EXPECT_NE(all.find(R"({"id":2,"rpc":{"data":["flow/assert",)"), std::string::npos) << all;
    EXPECT_NE(all.find("closed 1000"), std::string::npos) << all;
}

TEST(WebRealtime, BinaryFormForThePublishedClientAndARawPeer) {
    Service s;
    std::filesystem::remove_all("data");
    const auto out = node("protobuf.mjs", fmt::format("'{}' '{}'", s.url("/connection/websocket", true), local_token(s)));
    const auto lines = lines_of(out);
    SCOPED_TRACE(out);
    EXPECT_TRUE(has_line(lines, R"({"connected":true})"));
    EXPECT_TRUE(has_line(lines, R"({"method":"graph.create","data":{"saved_as":"graph-1"}})"));
    EXPECT_TRUE(has_line(lines, R"({"method":"graphs.list","data":["graph-1"]})"));
    EXPECT_TRUE(has_line(
        lines, R"({"method":"graph.load","error":107,"message":"invalid first character `.`, must be a-z or 0-9 at line 1 column 14"})"));
    EXPECT_TRUE(has_line(lines, R"({"method":"graphs.lists","error":104,"message":"method not found"})"));
    EXPECT_TRUE(has_line(lines, R"({"event":{"type":"graph_created","name":"graph-1"}})"));
    EXPECT_TRUE(has_line(lines, R"({"unknownChannel":102})"));
    // Asked for by query parameter: no subprotocol. Both calls of one message are answered (the
    // presence command as not served); a command cut short, which has no id to answer under,
    // closes the connection (3501 "bad request") after the commands before it.
    EXPECT_TRUE(has_line(lines, R"({"rawProtocol":""})"));
    EXPECT_TRUE(has_line(
        lines,
        R"({"rawBinary":true,"rawReplies":["{\"id\":1,\"result\":5}","{\"id\":2,\"result\":13}","{\"id\":3,\"error\":[108,\"not available\"]}",)"
        R"("{\"id\":4,\"error\":[104,\"method not found\"]}"],"rawClosed":3501})"));
}

// Whether the server closed the connection: its next read ends (or `within` passes first).
bool closed_by_server(boost::asio::ip::tcp::socket& socket, std::chrono::milliseconds within) {
    socket.non_blocking(true);
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        char c;
        boost::system::error_code ec;
        socket.read_some(boost::asio::buffer(&c, 1), ec);
        if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) return true;
        if (ec != boost::asio::error::would_block || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// How many of `sockets` the server has closed, once `expected` of them are (or within 20 s).
std::size_t count_closed_by_server(std::vector<boost::asio::ip::tcp::socket>& sockets, std::size_t expected) {
    std::vector<bool> ended(sockets.size(), false);
    std::size_t closed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (closed < expected && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t i = 0; i < sockets.size(); ++i)
            if (!ended[i] && closed_by_server(sockets[i], std::chrono::milliseconds(0))) {
                ended[i] = true;
                ++closed;
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return closed;
}

boost::asio::ip::tcp::socket dial(boost::asio::io_context& io, const std::string& from, std::uint16_t port) {
    boost::asio::ip::tcp::socket socket(io);
    socket.open(boost::asio::ip::tcp::v4());
    socket.bind({boost::asio::ip::make_address(from), 0});
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    return socket;
}

std::string token_request(std::uint16_t port) {
    return "GET /api/token?sid=x HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) + "\r\nconnection: close\r\n\r\n";
}

// A thousand connections from forty addresses (25 each, within an address's share) meet the
// service's bound: those past it are closed by the server at once. Addresses holding many take
// no more than seven eighths of the places: a newcomer is served while they stay, and addresses
// holding one each fill the rest; then the next is refused, and served once the flood has gone.
TEST(WebHttp, AThousandConnectionsAreBoundedAndTheServerKeepsServing) {
    WebServiceOptions options;
    options.auth_deadline = std::chrono::minutes(1);  // an idle connection stays: it is not what closes them here
    Service s(options);
    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> flood;
    for (int i = 0; i < 1000; ++i) flood.push_back(dial(io, fmt::format("127.0.0.{}", 2 + i % 40), s.port()));
    // The server takes them as fast as the machine lets it: look until enough have ended (or 20 s).
    EXPECT_EQ(count_closed_by_server(flood, 1000u - 448u), 1000u - 448u);
    std::vector<boost::asio::ip::tcp::socket> few;
    for (int i = 0; i < 63; ++i) few.push_back(dial(io, fmt::format("127.0.1.{}", 1 + i), s.port()));
    for (auto& socket : few) EXPECT_FALSE(closed_by_server(socket, std::chrono::milliseconds(100)));
    EXPECT_EQ(testing::raw_exchange(s.port(), token_request(s.port())).status, 200u) << "room kept for a newcomer";
    // The last place, once the newcomer has given its own back.
    for (int i = 0; i < 100; ++i) {
        few.push_back(dial(io, "127.0.1.64", s.port()));
        if (!closed_by_server(few.back(), std::chrono::seconds(1))) break;  // a refused one is closed at once
        few.pop_back();
    }
    EXPECT_EQ(few.size(), 64u);
    EXPECT_EQ(testing::raw_exchange(s.port(), token_request(s.port()), "127.0.2.1").status, 0u) << "the bound holds";
    flood.clear();
    few.clear();
    unsigned status = 0;
    for (int i = 0; i < 500 && status != 200; ++i) {
        status = testing::raw_exchange(s.port(), token_request(s.port())).status;
        if (status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status, 200u);
}

// One address holds its share of connections; more from it are closed at once, while every other
// address is served, and a place it gives back is its own again.
TEST(WebHttp, OneAddressGetsItsShareAndTheOthersAreServed) {
    WebServiceOptions options;
    options.max_connections_per_address = 4;
    options.auth_deadline = std::chrono::minutes(1);
    Service s(options);
    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> held;
    for (int i = 0; i < 4; ++i) held.push_back(dial(io, "127.0.0.2", s.port()));
    for (auto& socket : held) EXPECT_FALSE(closed_by_server(socket, std::chrono::milliseconds(200)));
    auto extra = dial(io, "127.0.0.2", s.port());
    EXPECT_TRUE(closed_by_server(extra, std::chrono::seconds(10)));
    EXPECT_EQ(testing::raw_exchange(s.port(), token_request(s.port()), "127.0.0.1").status, 200u);
    EXPECT_EQ(testing::raw_exchange(s.port(), token_request(s.port()), "127.0.0.3").status, 200u);
    held.pop_back();
    unsigned status = 0;
    for (int i = 0; i < 500 && status == 0; ++i) {
        status = testing::raw_exchange(s.port(), token_request(s.port()), "127.0.0.2").status;
        if (status == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(status, 200u);
}

// Two addresses holding many connections take at most seven eighths of the places, whatever
// they ask for: a third address is served while they stay (the flood from a few hosts that used
// to lock everyone else out).
TEST(WebHttp, AddressesHoldingManyLeaveRoomForTheOthers) {
    WebServiceOptions options;
    options.max_connections = 32;
    options.max_connections_per_address = 32;
    options.auth_deadline = std::chrono::minutes(1);
    Service s(options);
    boost::asio::io_context io;
    std::vector<boost::asio::ip::tcp::socket> flood;
    for (int i = 0; i < 40; ++i) flood.push_back(dial(io, i % 2 ? "127.0.0.2" : "127.0.0.3", s.port()));
    EXPECT_EQ(count_closed_by_server(flood, 40u - 28u), 40u - 28u);
    EXPECT_EQ(testing::raw_exchange(s.port(), token_request(s.port()), "127.0.0.4").status, 200u);
}

// Behind a listener on every IPv6 address, a browser on this machine's IPv4 loopback is seen in the
// IPv6-mapped form, which is no loopback address: it is asked for a password (the request used
// to hang), and its page names a loopback address, which the service answers to.
TEST(WebToken, AnIpv4BrowserOfAnIpv6ListenerIsAskedForAPassword) {
    WebServiceOptions options;
    options.host = "::";
    Service s(options);
    auto r = testing::raw_exchange(s.port(), token_request(s.port()));
    EXPECT_EQ(r.status, 401u);
    EXPECT_EQ(r.body, "Please enter an OTP token from logs");
}

// Before a token is shown, a connection has the deadline to send a whole request: one that sends
// nothing, or drips a request a byte at a time, is cut off; its bytes never extend the deadline.
TEST(WebHttp, ARequestMustArriveWholeWithinTheDeadline) {
    WebServiceOptions options;
    options.auth_deadline = std::chrono::milliseconds(500);
    Service s(options);
    boost::asio::io_context io;
    auto silent = dial(io, "127.0.0.1", s.port());
    EXPECT_TRUE(closed_by_server(silent, std::chrono::seconds(10)));

    const std::string request = token_request(s.port());
    auto dripping = dial(io, "127.0.0.1", s.port());
    std::size_t sent = 0;
    for (; sent < request.size(); ++sent) {
        boost::system::error_code ec;
        boost::asio::write(dripping, boost::asio::buffer(&request[sent], 1), ec);
        if (ec || closed_by_server(dripping, std::chrono::milliseconds(100))) break;
    }
    EXPECT_LT(sent, request.size()) << "the whole request went through a byte at a time";
}

// The rule against DNS rebinding: the agent answers requests that name it by its address, a loopback
// name or an allowed host name, on every route.
TEST(WebHttp, RequestsNamingAnotherHostAreRefused) {
    WebServiceOptions options;
    options.allowed_hosts = {"Editor.Example"};
    Service s(options);
    const std::string port = std::to_string(s.port());
    const std::vector<std::pair<std::string, unsigned>> cases = {
        {"127.0.0.1:" + port, 200},
        {"127.0.0.1", 200},
        {"localhost:" + port, 200},
        {"LocalHost", 200},
        {"127.0.0.2:" + port, 200},
        {"[::1]:" + port, 200},
        {"editor.example:" + port, 200},
        {"rebind.example:" + port, 403},
        {"rebind.example", 403},
        {"127.0.0.1.rebind.example", 403},
        {"localhost.rebind.example:" + port, 403},
        {"10.0.0.5:" + port, 403},
        {"127.0.0.1:" + port + ":1", 403},
        {"[::1:" + port, 403},
        {"", 403},
    };
    for (const auto& [host, status] : cases) {
        auto r = http_request(s.port(), "GET", "/api/token?sid=a", {{"host", host}});
        EXPECT_EQ(r.status, status) << host;
        if (status == 403) {
            EXPECT_TRUE(r.body.starts_with("Forbidden host")) << host << ": " << r.body;
        }
    }
    EXPECT_EQ(testing::raw_exchange(s.port(), "GET /api/token?sid=a HTTP/1.1\r\nconnection: close\r\n\r\n").status, 403u);
    EXPECT_EQ(testing::raw_exchange(s.port(), "GET /api/token?sid=a HTTP/1.0\r\n\r\n").status, 200u);

    // A page of another site whose name now resolves to this machine: its own origin matches its
    // Host, and it still gets nothing.
    const std::string rebind = "rebind.example:" + port;
    const std::vector<std::pair<std::string, std::string>> page_headers = {{"host", rebind}, {"origin", "http://" + rebind}};
    for (const char* target : {"/", "/api/token?sid=a", "/assets/index.js"})
        EXPECT_EQ(http_request(s.port(), "GET", target, page_headers).status, 403u) << target;
    auto upgrade = page_headers;
    upgrade.insert(upgrade.end(), {{"connection", "Upgrade, close"}, {"upgrade", "websocket"}, {"sec-websocket-version", "13"},
                                   {"sec-websocket-key", "dGhlIHNhbXBsZSBub25jZQ=="}});
    EXPECT_EQ(http_request(s.port(), "GET", "/connection/websocket", upgrade).status, 403u);
}

// Without a configured port the service takes the first port of 9180 to 9200 that binds, with a
// warning for each one before it; with all 21 taken it logs the range and fails. The listener is
// on a loopback address of this test's own, so that other agents on 9180 do not count.
TEST(WebService, WithoutAPortTheFirstFreePortOfTheRangeIsTaken) {
    namespace asio = boost::asio;
    const std::string host = fmt::format("127.{}.{}.1", 2 + ::getpid() % 250, 1 + (::getpid() / 250) % 250);
    struct Case {
        std::vector<std::uint16_t> taken;
        std::optional<std::uint16_t> bound;
    };
    std::vector<std::uint16_t> all;
    for (std::uint16_t p = first_port; p <= last_port; ++p) all.push_back(p);
    const std::vector<Case> cases = {
        {{}, 9180},
        {{9180, 9181}, 9182},
        {{9180, 9182}, 9181},
        {std::vector<std::uint16_t>(all.begin(), all.end() - 1), 9200},
        {all, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taken.size());
        asio::io_context io;
        std::vector<asio::ip::tcp::acceptor> holders;
        for (std::uint16_t p : c.taken) {
            holders.emplace_back(io, asio::ip::tcp::endpoint(asio::ip::make_address(host), p));  // listening, no reuse
        }
        std::mutex mutex;
        std::vector<std::string> lines;
        support::log::set_writer([&](support::log::Level level, std::string_view line) {
            std::lock_guard lock(mutex);
            if (level <= support::log::Level::warn) lines.emplace_back(line);
        });
        auto agents = std::make_shared<exec_graph_connector::multi_agent::MultiAgent>(
            std::make_shared<exec_graph_connector::agent::AgentEnvironment>(), exec_graph_connector::nodes::new_agent_registry);
        WebServiceOptions options;
        options.host = host;
        auto service = bind_web_service(io.get_executor(), agents, exec_graph_connector::nodes::new_agent_registry(), options);
        support::log::set_writer({});
        std::vector<std::string> expected;
        const std::uint16_t end = c.bound ? *c.bound : last_port + 1;
        for (std::uint16_t p = first_port; p < end; ++p)
            if (std::find(c.taken.begin(), c.taken.end(), p) != c.taken.end())
                expected.push_back(fmt::format("Could not bind to {}:{}: Address already in use", host, p));
        if (!c.bound) expected.push_back("Could not bind to any port in range 9180-9200");
        ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
        for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
        ASSERT_EQ(service.has_value(), c.bound.has_value());
        if (c.bound) {
            EXPECT_EQ(service_port(**service), *c.bound);
            EXPECT_EQ(service_url(**service), fmt::format("http://{}:{}", host, *c.bound));
        }
    }
    // A configured port that is taken: one error, and no port of the range is tried.
    asio::io_context io;
    asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::make_address(host), 0));
    const std::uint16_t taken = holder.local_endpoint().port();
    std::vector<std::pair<support::log::Level, std::string>> lines;
    std::mutex mutex;
    support::log::set_writer([&](support::log::Level level, std::string_view line) {
        std::lock_guard lock(mutex);
        if (level <= support::log::Level::warn) lines.emplace_back(level, line);
    });
    WebServiceOptions options;
    options.host = host;
    options.port = taken;
    auto agents = std::make_shared<exec_graph_connector::multi_agent::MultiAgent>(
        std::make_shared<exec_graph_connector::agent::AgentEnvironment>(), exec_graph_connector::nodes::new_agent_registry);
    auto refused = bind_web_service(io.get_executor(), agents, exec_graph_connector::nodes::new_agent_registry(), options);
    support::log::set_writer({});
    EXPECT_FALSE(refused);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, support::log::Level::error);
    EXPECT_NE(lines[0].second.find(fmt::format("Could not bind to {}:{}: Address already in use", host, taken)),
              std::string::npos)
        << lines[0].second;
}

// A connected client that answers no ping is closed with 3012 "no pong" once the ping interval
// and the pong timeout have passed; one that answers is pinged again an interval after each
// answer and stays connected past them.
TEST(WebRealtime, AClientThatAnswersNoPingIsClosedWithNoPong) {
    WebServiceOptions options;
    // Pings come often; a pong has long enough to come back from a loaded machine.
    options.ping_interval = std::chrono::milliseconds(300);
    options.pong_timeout = std::chrono::milliseconds(3000);
    Service s(options);
    const auto url = s.url("/connection/websocket", true);
    const auto tok = local_token(s);
    auto raw = [&](std::string kind) { return lines_of(node("raw.mjs", fmt::format("'{}' '{}' {}", url, tok, kind))); };
    // Pings come at least an interval apart, so these span more than the interval and the timeout
    // together. Were a ping to wait for the close deadline of the one before, the peer's own bound
    // (10 s) would end the connection first.
    const auto pings = (options.ping_interval + options.pong_timeout) / options.ping_interval + 2;
    auto answering_run = std::async(std::launch::async, raw, fmt::format("answer-pings {}", pings));
    const auto silent = raw("silent-after-connect");
    const auto answering = answering_run.get();
    ASSERT_FALSE(silent.empty());
    EXPECT_EQ(silent.back(), "closed 3012 no pong");
    EXPECT_TRUE(has_line(silent, "message {}")) << "no ping before the close";
    ASSERT_FALSE(answering.empty());
    EXPECT_TRUE(has_line(answering, fmt::format("answered {} pings", pings))) << ::testing::PrintToString(answering);
    EXPECT_TRUE(answering.back().starts_with("closed 1000")) << answering.back();  // it closed itself
}

}  // namespace
}  // namespace exec_graph_web
