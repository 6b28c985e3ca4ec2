#include "exec-graph-web/web_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fmt/core.h>

#include "exec-graph-web/assets.hpp"
#include "exec-graph-web/body.hpp"
#include "exec-graph-web/calls.hpp"
#include "exec-graph-web/detail_beast.hpp"
#include "exec-graph-web/token.hpp"
#include "support/log.hpp"
#include "support/text/duration.hpp"
#include "support/text/echo.hpp"
#include "support/async/root_strand.hpp"

namespace exec_graph_web {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

// An IPv4 peer of an IPv6 socket as the IPv4 address it is, so that it counts and compares once.
asio::ip::address plain(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

}  // namespace

class WebService {
public:
    WebService(asio::any_io_executor ex, tcp::acceptor a, std::shared_ptr<const realtime::RealtimeServer> rt,
               WebServiceOptions options)
        : executor(std::move(ex)), acceptor(std::move(a)), realtime(std::move(rt)), options(std::move(options)) {}

    // Takes a place for a connection from `client`; false when the service or the address is
    // full. The last places are kept for addresses that hold few connections: addresses that
    // hold many (a flood from a few hosts, or many browsers behind one) cannot fill the service,
    // and the others still find room.
    bool admit(const asio::ip::address& client) {
        std::lock_guard lock(mutex_);
        if (connections_ >= options.max_connections) return false;
        const auto found = per_address_.find(client);
        const std::size_t held = found == per_address_.end() ? 0 : found->second;
        if (held >= options.max_connections_per_address) return false;
        if (held >= few_connections && options.max_connections - connections_ <= kept_for_few()) return false;
        ++per_address_[client];
        ++connections_;
        return true;
    }
    void release(const asio::ip::address& client) {
        std::lock_guard lock(mutex_);
        --connections_;
        if (auto it = per_address_.find(client); it != per_address_.end() && --it->second == 0) per_address_.erase(it);
    }

    asio::any_io_executor executor;
    tcp::acceptor acceptor;
    std::shared_ptr<const realtime::RealtimeServer> realtime;
    std::shared_ptr<token::OtpStore> otp = token::new_otp_store();
    const WebServiceOptions options;

private:
    // A browser opens up to six HTTP connections to a host and a WebSocket per tab: an address
    // that holds fewer than this many is one person's, and may take the places kept for such.
    static constexpr std::size_t few_connections = 8;
    [[nodiscard]] std::size_t kept_for_few() const { return options.max_connections / 8; }

    std::mutex mutex_;  // guards the counts; held for a few instructions, never across a wait or a spawn
    std::size_t connections_ = 0;
    std::map<asio::ip::address, std::size_t> per_address_;
};

namespace {

// A connection's place among the service's connections, given back when the connection ends.
class Admission {
public:
    Admission(std::shared_ptr<WebService> service, asio::ip::address client)
        : service_(std::move(service)), client_(client) {}
    Admission(Admission&& other) noexcept = default;
    Admission& operator=(Admission&&) = delete;
    ~Admission() {
        if (service_) service_->release(client_);
    }
    [[nodiscard]] WebService& service() const { return *service_; }

private:
    std::shared_ptr<WebService> service_;  // none once moved from
    asio::ip::address client_;
};

constexpr std::string_view csp =
    "default-src 'self' 'unsafe-inline' data:; connect-src *; object-src 'none'; frame-ancestors 'none'";
// Sending a response (the editor's script is large) to a client that reads slowly.
constexpr auto write_timeout = std::chrono::seconds(60);
constexpr std::size_t max_request_header = 16 * 1024;
constexpr std::size_t max_request_body = 64 * 1024;

bool visible_ascii(std::string_view v) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 32 || c > 126)) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

template <class F>
void for_each_part(std::string_view list, F&& f) {
    while (true) {
        auto comma = list.find(',');
        f(trim(list.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// A response as the layers pass it on: the head with a body of known size (in `head.body()`, or
// `stored`, bytes that live as long as the program), or the head with a body made while it is
// sent (`stream`, whose size nobody knows beforehand).
struct Reply {
    Response head;
    std::string_view stored;
    std::unique_ptr<body::BodySource> stream;
};

Response text_response(const Request& req, http::status status, std::string body) {
    Response res(status, req.version());
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(body);
    return res;
}

// gzip (`gzip` true) or zlib-wrapped deflate.
std::string compress(std::string_view data, bool gzip) {
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS, 8,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        support::fatal("zlib failed to start");
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

void add_security_headers(Response& res) {
    res.set("content-security-policy", csp);
    res.set("referrer-policy", "no-referrer");
}

// The stored gzip member itself to a client that takes gzip, else inflated while it is sent.
Reply serve_asset(const Request& req, const assets::EditorAsset& asset) {
    bool gzip = false;
    auto accept = req.find(http::field::accept_encoding);
    if (accept != req.end() && visible_ascii(accept->value()))
        for_each_part(accept->value(), [&](std::string_view part) { gzip = gzip || part == "gzip"; });
    Reply reply{Response(http::status::ok, req.version()), {}, nullptr};
    reply.head.set(http::field::content_type, asset.content_type);
    if (gzip) {
        reply.head.set(http::field::content_encoding, "gzip");
        reply.stored = asset.gzip;
        reply.head.content_length(asset.gzip.size());
    } else {
        reply.stream = body::inflating_source(asset.gzip);
    }
    add_security_headers(reply.head);
    return reply;
}

std::string compress_br(std::string_view data) {
    std::string out(BrotliEncoderMaxCompressedSize(data.size()), '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        support::fatal("brotli failed");
    out.resize(size);
    return out;
}

std::string compress_zstd(std::string_view data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    std::size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), ZSTD_CLEVEL_DEFAULT);
    if (ZSTD_isError(size)) support::fatal("zstd failed");
    out.resize(size);
    return out;
}

// The response compression layer: gzip, deflate, br or zstd, by the request's preference. A
// body already encoded, or of a known size under 32 bytes, or of a type that is compressed
// already, is passed on as it is; a streamed body is compressed while it is sent.
void compress_response(const Request& req, Reply& reply) {
    Response& res = reply.head;
    if (res.find(http::field::content_encoding) != res.end()) return;
    if (!reply.stream && reply.stored.size() + res.body().size() < 32) return;
    std::string_view type = res[http::field::content_type];
    if (type.starts_with("application/grpc") || type.starts_with("text/event-stream") ||
        (type.starts_with("image/") && !type.starts_with("image/svg+xml")))
        return;
    auto accept = req.find(http::field::accept_encoding);
    if (accept == req.end()) return;
    std::optional<body::Coding> chosen;
    std::string_view chosen_name;
    double best = 0;
    constexpr std::array<std::pair<std::string_view, body::Coding>, 4> known{
        {{"gzip", body::Coding::gzip}, {"deflate", body::Coding::deflate}, {"br", body::Coding::br}, {"zstd", body::Coding::zstd}}};
    for_each_part(accept->value(), [&](std::string_view part) {
        std::string_view name = trim(part.substr(0, part.find(';')));
        double q = 1;
        if (auto at = part.find("q="); at != std::string_view::npos) q = std::atof(std::string(part.substr(at + 2)).c_str());
        for (const auto& [text, coding] : known)
            if (iequals(name, text) && q > best) {
                best = q;
                chosen = coding;
                chosen_name = text;
            }
    });
    if (!chosen) return;
    if (reply.stream) {
        reply.stream = body::compressing_source(std::move(reply.stream), *chosen);
    } else {
        const std::string_view plain = reply.stored.empty() ? std::string_view(res.body()) : reply.stored;
        res.body() = *chosen == body::Coding::br     ? compress_br(plain)
                     : *chosen == body::Coding::zstd ? compress_zstd(plain)
                                                     : compress(plain, *chosen == body::Coding::gzip);
        reply.stored = {};
        res.content_length(res.body().size());
    }
    res.set(http::field::content_encoding, chosen_name);
    res.set(http::field::vary, "accept-encoding");
}

bool is_loopback(const asio::ip::address& a) {
    return a.is_v4() ? (a.to_v4().to_uint() >> 24) == 127 : a.to_v6() == asio::ip::address_v6::loopback();
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name in a Host header: "name", "name:port", "[v6]" or "[v6]:port"; none when malformed.
std::optional<std::string_view> host_name(std::string_view host) {
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && !(rest.front() == ':' && all_digits(rest.substr(1)))) return std::nullopt;
        return host.substr(1, close - 1);
    }
    const auto colon = host.find(':');
    if (colon == std::string_view::npos) return host;
    if (!all_digits(host.substr(colon + 1))) return std::nullopt;
    return host.substr(0, colon);
}

// Whether the request names this agent: the address it reached (`local`, which is the listening
// address unless the listener takes every address), a loopback name, or an allowed host name.
// HTTP/1.0 requests may leave the header out.
bool host_allowed(const WebService& service, const Request& req, const asio::ip::address& local) {
    const auto header = req.find(http::field::host);
    if (header == req.end()) return req.version() < 11;
    const auto name = host_name(header->value());
    if (!name || name->empty()) return false;
    if (iequals(*name, "localhost")) return true;
    boost::system::error_code ec;
    const auto literal = asio::ip::make_address(std::string(*name), ec);
    if (!ec && (is_loopback(plain(literal)) || plain(literal) == local)) return true;
    return std::any_of(service.options.allowed_hosts.begin(), service.options.allowed_hosts.end(),
                       [&](const std::string& allowed) { return iequals(*name, allowed); });
}

// Browsers send the page's origin; the token route and the upgrade take only our own.
bool origin_allowed(const Request& req) {
    auto origin = req.find(http::field::origin);
    if (origin == req.end()) return true;
    return iequals(origin->value(), fmt::format("http://{}", std::string_view(req[http::field::host])));
}

Response route_fixed(WebService& service, const Request& req, const tcp::endpoint& client) {
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    std::string_view query = path.size() < target.size() ? target.substr(path.size() + 1) : std::string_view{};
    const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
    auto method_not_allowed = [&] {
        Response res(http::status::method_not_allowed, req.version());
        res.set(http::field::allow, "GET,HEAD");
        return res;
    };
    for (const auto& asset : assets::editor_assets())
        if (asset.path == path) return method_not_allowed();  // GET and HEAD are served by `route`
    if (path == "/api/token") {
        if (!get) return method_not_allowed();
        if (!origin_allowed(req)) return text_response(req, http::status::forbidden, "Forbidden origin");
        auto answer = token::issue_token(service.otp, query, client.address().to_string(), is_loopback(client.address()),
                                         service.executor);
        return text_response(req, static_cast<http::status>(answer.status), std::move(answer.body));
    }
    return Response(http::status::not_found, req.version());
}

// The routes. A body of known size carries its content-length from here on.
Reply route(WebService& service, const Request& req, const tcp::endpoint& client) {
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    for (const auto& asset : assets::editor_assets()) {
        if (asset.path != path) continue;
        if (req.method() == http::verb::get || req.method() == http::verb::head) return serve_asset(req, asset);
        break;
    }
    Reply reply{route_fixed(service, req, client), {}, nullptr};
    reply.head.prepare_payload();
    return reply;
}

// Checks an upgrade request; the refusal when it fails.
std::optional<Response> check_upgrade(const Request& req) {
    auto refuse = [&](http::status s, std::string_view text) { return text_response(req, s, std::string(text)); };
    if (req.method() != http::verb::get) return refuse(http::status::method_not_allowed, "Request method must be `GET`");
    bool upgrade_token = false;
    for_each_part(req[http::field::connection], [&](std::string_view p) { upgrade_token |= iequals(p, "upgrade"); });
    if (!upgrade_token) return refuse(http::status::bad_request, "Connection header did not include 'upgrade'");
    if (!iequals(req[http::field::upgrade], "websocket"))
        return refuse(http::status::bad_request, "`Upgrade` header did not include 'websocket'");
    if (req.find(http::field::sec_websocket_key) == req.end())
        return refuse(http::status::bad_request, "`Sec-WebSocket-Key` header missing");
    if (req[http::field::sec_websocket_version] != "13")
        return refuse(http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
    if (!origin_allowed(req)) return refuse(http::status::forbidden, "Forbidden origin");
    return std::nullopt;
}

// The protocol form that an upgrade request asks for, and whether it asked by subprotocol.
std::pair<realtime::Encoding, bool> requested_encoding(const Request& req) {
    bool by_subprotocol = false;
    for_each_part(req[http::field::sec_websocket_protocol],
                  [&](std::string_view p) { by_subprotocol |= p == realtime::protobuf_subprotocol; });
    bool by_query = false;
    std::string_view target = req.target();
    const auto mark = target.find('?');
    for (std::string_view query = mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
         !query.empty();) {
        const auto amp = query.find('&');
        by_query |= query.substr(0, amp) == "cf_protocol=protobuf";
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    }
    return {by_subprotocol || by_query ? realtime::Encoding::protobuf : realtime::Encoding::json, by_subprotocol};
}

void add_cors(Response& res) {
    res.set(http::field::access_control_allow_origin, "*");
    res.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
}

// The request-logging layer: a start line when a request enters it, and a line for the answer
// it gets, whichever part of the service gives it (the routes, a refused host, the WebSocket
// endpoint's refusals and its 101).
class RequestLog {
public:
    explicit RequestLog(const Request& req) : started_(std::chrono::steady_clock::now()) {
        support::log::debug(log_target, "started processing request method={} uri={}",
                            std::string_view(req.method_string()), support::text::echo(req.target()));
    }

    void answered(const http::response_header<>& res) const {
        const auto latency = std::chrono::steady_clock::now() - started_;
        const unsigned status = res.result_int();
        if (support::log::enabled(support::log::Level::debug, log_target)) {
            // the content-length the answer carries; none for a body made while it is sent
            auto length = res.find(http::field::content_length);
            const std::string_view shown =
                length != res.end() && visible_ascii(length->value()) ? std::string_view(length->value()) : "n/a";
            support::log::debug(log_target, "status={}, length={}, latency={}", status, shown,
                                support::text::debug_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(latency)));
        }
        if (status >= 500 && status <= 599)
            support::log::error(log_target, "response failed status={} latency={}ms", status,
                                std::chrono::duration_cast<std::chrono::milliseconds>(latency).count());
    }

private:
    std::chrono::steady_clock::time_point started_;
};

// The layers around the routes: cross-origin sharing outermost, then compression, then request
// logging. The token route gets no cross-origin header: only the page's own origin may use it.
Reply respond(WebService& service, const Request& req, const tcp::endpoint& client) {
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    if (req.method() == http::verb::options && req.find(http::field::access_control_request_method) != req.end() &&
        path != "/api/token") {
        Reply preflight{Response(http::status::ok, req.version()), {}, nullptr};
        preflight.head.set(http::field::access_control_allow_methods, "*");
        preflight.head.set(http::field::access_control_allow_headers, "*");
        add_cors(preflight.head);
        preflight.head.prepare_payload();
        return preflight;
    }
    const RequestLog logged(req);
    Reply reply = route(service, req, client);
    logged.answered(reply.head);
    compress_response(req, reply);
    if (path != "/api/token") {
        add_cors(reply.head);
        reply.head.set(http::field::access_control_expose_headers, "*");
    }
    return reply;
}

// Sends a prepared response (Content-Length set, never chunked), without its body when
// `head_only`. The head is formatted apart and both parts go out in one gather write: Beast's
// serializer would instantiate its whole write machinery once per buffer sequence it can
// produce and per kind of write, for the few responses a session sends.
asio::awaitable<void> write_response(beast::tcp_stream& stream, const Response& res, bool head_only,
                                     boost::system::error_code& ec, std::string_view stored = {}) {
    http::fields::writer head{res.base(), res.version(), res.result_int()};
    const std::string head_bytes = beast::buffers_to_string(head.get());
    const asio::const_buffer body = head_only       ? asio::const_buffer()
                                    : stored.empty() ? asio::buffer(res.body())
                                                     : asio::buffer(stored.data(), stored.size());
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head_bytes), body};
    co_await asio::async_write(stream, parts, asio::redirect_error(asio::use_awaitable, ec));
}

// Sends a reply. A streamed body goes out as it is made, each piece in a chunk of its own to an
// HTTP/1.1 client, else as it is until the connection closes. Pieces are gathered into writes of
// about `batch_bytes`: one write per small piece would pay a system call each, and leave the
// socket waiting on the peer's acknowledgements between them.
asio::awaitable<void> write_reply(beast::tcp_stream& stream, Reply& reply, bool head_only,
                                  boost::system::error_code& ec) {
    if (!reply.stream) {
        co_await write_response(stream, reply.head, head_only, ec, reply.stored);
        co_return;
    }
    constexpr std::size_t batch_bytes = 64 * 1024;
    const bool chunked = reply.head.version() >= 11;
    if (chunked)
        reply.head.chunked(true);
    else
        reply.head.keep_alive(false);
    co_await write_response(stream, reply.head, true, ec);
    if (ec || head_only) co_return;
    std::string batch;
    batch.reserve(batch_bytes + body::inflate_piece + 16);
    for (bool done = false; !done;) {
        while (batch.size() < batch_bytes) {
            auto piece = reply.stream->next();
            if (!piece) {
                support::log::error(log_target, "failed to send a response body: {}", piece.error().message());
                ec = asio::error::broken_pipe;  // the body is cut short: the connection must end
                co_return;
            }
            if (piece->empty()) {
                done = true;
                if (chunked) batch += "0\r\n\r\n";
                break;
            }
            if (chunked) batch += fmt::format("{:x}\r\n", piece->size());
            batch += *piece;
            if (chunked) batch += "\r\n";
        }
        co_await asio::async_write(stream, asio::buffer(batch), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        batch.clear();
    }
}

asio::awaitable<void> http_session(Admission admission, tcp::socket socket, tcp::endpoint client) {
    WebService& service = admission.service();
    boost::system::error_code ec;
    const asio::ip::address local = plain(socket.local_endpoint(ec).address());
    if (ec) co_return;
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
        // The whole request within the deadline: a peer that drips bytes or sends nothing is cut off.
        stream.expires_after(service.options.auth_deadline);
        http::request_parser<http::string_body> parser;
        parser.header_limit(max_request_header);
        parser.body_limit(max_request_body);
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        Request req = parser.release();
        stream.expires_after(write_timeout);
        const std::string_view target = req.target();
        const bool upgrade = target.substr(0, target.find('?')) == "/connection/websocket";
        // `respond` logs the routes' requests; these are answered here.
        const bool host_ok = host_allowed(service, req, local);
        std::optional<RequestLog> logged;
        if (upgrade || !host_ok) logged.emplace(req);
        std::optional<Response> refusal;
        if (!host_ok) {
            support::log::debug(log_target, "refused host {} from {}", support::text::echo(req[http::field::host]),
                                client.address().to_string());
            refusal = text_response(req, http::status::forbidden,
                                    "Forbidden host: the agent answers to its own address, to loopback names and to the "
                                    "host names listed in `allowed_hosts` of the [dashboard] configuration section");
        } else if (upgrade) {
            refusal = check_upgrade(req);
            if (refusal) add_cors(*refusal);
        }
        if (refusal) {
            refusal->keep_alive(req.keep_alive());
            refusal->prepare_payload();
            logged->answered(*refusal);
            co_await write_response(stream, *refusal, req.method() == http::verb::head, ec);
            if (ec || !req.keep_alive()) break;
            continue;
        }
        if (upgrade) {
            stream.expires_never();
            auto ws = std::make_unique<detail::WsStream>(std::move(stream));
            beast::websocket::stream_base::timeout timeouts{};
            timeouts.handshake_timeout = std::chrono::seconds(10);
            timeouts.idle_timeout = beast::websocket::stream_base::none();
            timeouts.keep_alive_pings = false;
            ws->set_option(timeouts);
            const auto [encoding, by_subprotocol] = requested_encoding(req);
            // The handshake's answer (101, or the stream's own refusal) is logged as it is sent.
            ws->set_option(beast::websocket::stream_base::decorator(
                [by_subprotocol, log = *logged](beast::websocket::response_type& res) {
                    // a client that offers a subprotocol fails the handshake unless one is selected
                    if (by_subprotocol) res.set(http::field::sec_websocket_protocol, realtime::protobuf_subprotocol);
                    log.answered(res);
                }));
            co_await ws->async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            co_await detail::serve_realtime(service.realtime, std::move(ws), encoding);
            co_return;
        }
        const bool head = req.method() == http::verb::head;
        Reply reply = respond(service, req, client);
        reply.head.keep_alive(req.keep_alive());
        co_await write_reply(stream, reply, head, ec);  // a HEAD answer keeps the GET answer's length
        if (ec || !reply.head.keep_alive()) break;
    }
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

std::string format_address(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

support::Result<tcp::acceptor> bind_once(const asio::any_io_executor& ex, const asio::ip::address& host,
                                         std::uint16_t port) {
    tcp::acceptor acceptor(ex);
    tcp::endpoint ep(host, port);
    boost::system::error_code ec;
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return support::fail(ec.message());
    return acceptor;
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

support::Result<std::shared_ptr<WebService>> bind_web_service(
    asio::any_io_executor executor, std::shared_ptr<exec_graph_connector::multi_agent::MultiAgent> agents,
    exec_graph_runner::registry::RegistryHandle registry, WebServiceOptions options) {
    boost::system::error_code ec;
    auto host = asio::ip::make_address(options.host, ec);
    if (ec) return support::fail(fmt::format("invalid host address `{}`", support::text::echo(options.host)));
    calls::remove_store_temporaries();
    auto [events, first_receiver] = events::WebEvents::channel(events::web_event_capacity);
    { auto dropped = std::move(first_receiver); }
    auto monitor = ros_monitor_lib::new_ros_monitor(
        executor, options.ros_monitor_program.empty() ? ros_monitor_lib::monitor_program_path() : options.ros_monitor_program);
    auto realtime = calls::make_realtime_server(
        {executor, std::move(agents), std::move(registry), std::move(events), std::move(monitor)});

    std::optional<tcp::acceptor> acceptor;
    if (options.port) {
        auto bound = bind_once(executor, host, *options.port);
        if (!bound) {
            support::log::error(log_target, "Could not bind to {}: {}", format_address({host, *options.port}),
                                bound.error().message());
            return support::fail("could not bind the web service");
        }
        acceptor.emplace(std::move(*bound));
    } else {
        for (unsigned port = first_port;; ++port) {
            auto bound = bind_once(executor, host, static_cast<std::uint16_t>(port));
            if (bound) {
                acceptor.emplace(std::move(*bound));
                break;
            }
            support::log::warn(log_target, "Could not bind to {}:{}: {}", host.to_string(), port, bound.error().message());
            if (port > last_port - 1) {
                support::log::error(log_target, "Could not bind to any port in range {}-{}", first_port, last_port);
                return support::fail("could not bind the web service");
            }
        }
    }
    realtime->settings.connect_timeout = options.auth_deadline;
    realtime->settings.ping_interval = options.ping_interval;
    realtime->settings.pong_timeout = options.pong_timeout;
    realtime->settings.max_queued_bytes = options.max_queued_bytes;
    return std::make_shared<WebService>(std::move(executor), std::move(*acceptor), std::move(realtime),
                                        std::move(options));
}

std::string service_url(const WebService& service) {
    return "http://" + format_address(service.acceptor.local_endpoint());
}

std::uint16_t service_port(const WebService& service) { return service.acceptor.local_endpoint().port(); }

std::vector<std::string> urls_to_open(std::string_view host, std::uint16_t port,
                                      const std::vector<std::string>& own_addresses) {
    boost::system::error_code ec;
    const asio::ip::address bound = asio::ip::make_address(host, ec);
    auto url = [port](const asio::ip::address& a) { return "http://" + format_address({a, port}); };
    if (ec) return {fmt::format("http://{}:{}", host, port)};
    if (!bound.is_unspecified()) return {url(bound)};
    std::vector<std::string> urls{url(bound.is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                                                    : asio::ip::address(asio::ip::address_v6::loopback()))};
    for (const std::string& text : own_addresses) {
        const asio::ip::address own = asio::ip::make_address(text, ec);
        if (!ec && own.is_v4() == bound.is_v4()) urls.push_back(url(own));
    }
    return urls;
}

std::vector<std::string> own_addresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
        std::optional<asio::ip::address> a;
        if (i->ifa_addr->sa_family == AF_INET) {
            const auto& in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
            a = asio::ip::address_v4(ntohl(in.s_addr));
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr.s6_addr, bytes.size());
            const asio::ip::address_v6 v6(bytes);
            if (!v6.is_link_local()) a = v6;  // one needs its interface's name in the URL, which browsers refuse
        }
        if (!a || a->is_loopback()) continue;
        std::string text = a->to_string();
        if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
    }
    ::freeifaddrs(list);
    return out;
}

void stop(WebService& service) {
    boost::system::error_code ignored;
    service.acceptor.close(ignored);
}

asio::awaitable<void> serve(std::shared_ptr<WebService> service) {
    for (;;) {
        boost::system::error_code ec;
        tcp::socket socket(asio::make_strand(service->executor));
        co_await service->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted || !service->acceptor.is_open()) co_return;
        if (ec) continue;  // a connection that failed while being accepted
        const tcp::endpoint client = socket.remote_endpoint(ec);
        if (ec || !service->admit(plain(client.address()))) {
            socket.close(ec);
            continue;
        }
        Admission admission(service, plain(client.address()));
        auto ex = socket.get_executor();
        asio::co_spawn(ex, http_session(std::move(admission), std::move(socket), client), asio::detached);
    }
}

asio::awaitable<support::Result<void>> web_service(std::shared_ptr<exec_graph_connector::multi_agent::MultiAgent> agents,
                                                  exec_graph_runner::registry::RegistryHandle registry,
                                                  WebServiceOptions options) {
    // The sessions run beside the service, not behind the strand of a root coroutine it runs in.
    auto ex = support::async::beneath_root(co_await asio::this_coro::executor);
    auto service = bind_web_service(ex, std::move(agents), std::move(registry), std::move(options));
    if (!service) co_return std::unexpected(service.error());
    const tcp::endpoint bound = (**service).acceptor.local_endpoint();
    print_web_address("Web service is running on:",
                      urls_to_open(bound.address().to_string(), bound.port(),
                                   bound.address().is_unspecified() ? own_addresses() : std::vector<std::string>{}));
    co_await serve(*service);
    co_return support::Result<void>{};
}

bool stdout_supports_color() {
    auto on = [](const std::string& v) { return !v.empty() && v != "0" && v != "false"; };
    if (on(env("FORCE_COLOR")) || on(env("CLICOLOR_FORCE"))) return true;
    if (!env("NO_COLOR").empty()) return false;
    if (env("IGNORE_IS_TERMINAL").empty() && !::isatty(STDOUT_FILENO)) return false;
    if (env("TERM") == "dumb" || env("CLICOLOR") == "0") return false;
    return !env("COLORTERM").empty() || !env("TERM_PROGRAM").empty() || !env("TERM").empty();
}

std::string web_address_banner(std::string_view title, const std::vector<std::string>& urls, bool color) {
    std::size_t n = title.size();
    for (const std::string& url : urls) n = std::max(n, url.size());
    std::string out = "\n";
    auto repeat = [](std::string_view s, std::size_t k) {
        std::string r;
        for (std::size_t i = 0; i < k; ++i) r += s;
        return r;
    };
    auto field = [](std::string_view s, std::size_t width) {
        return std::string(s) + std::string(width > s.size() ? width - s.size() : 0, ' ');
    };
    if (!color) {
        const std::string rule = "  +" + repeat("=", n + 8) + "+\n";
        const std::string blank = "  |" + std::string(n + 8, ' ') + "|\n";
        out += rule + blank + "  |    " + field(title, n + 4) + "|\n" + blank;
        for (const std::string& url : urls) out += "  |    " + field(url, n + 4) + "|\n";
        out += blank + rule + "\n";
        return out;
    }
    const std::string blue = "\x1b[34m", yellow = "\x1b[33m", cyan = "\x1b[36m", reset = "\x1b[0m";
    const std::string bar = blue + "║" + reset;
    const std::string blank = "  " + bar + std::string(n + 8, ' ') + bar + "\n";
    out += "  " + blue + "╔" + repeat("═", n + 8) + "╗" + reset + "\n";
    out += blank;
    out += "  " + bar + " \U0001F680  " + yellow + field(title, n + 3) + reset + bar + "\n";
    out += blank;
    for (const std::string& url : urls) out += "  " + bar + " \U0001F517  " + cyan + field(url, n + 3) + reset + bar + "\n";
    out += blank;
    out += "  " + blue + "╚" + repeat("═", n + 8) + "╝" + reset + "\n\n";
    return out;
}

void print_web_address(std::string_view title, const std::vector<std::string>& urls) {
    std::string banner = web_address_banner(title, urls, stdout_supports_color());
    std::fwrite(banner.data(), 1, banner.size(), stdout);
    std::fflush(stdout);
}

}  // namespace exec_graph_web
