/*
 * Sends HTTP/1.1 requests over pooled TCP or TLS connections and hands the body out afterwards. A
 * request takes an idle connection with the same key or opens a new one, writes itself and reads
 * the head; if a body is still to come, the connection and its half-run parser move into the
 * response. Reading that body to its end gives a reusable connection back to the client's idle
 * list, while an error or a dropped response destroys it. Concurrent requests share the idle list
 * under a mutex; a connection has one owner at a time, and its reads and writes run on its strand.
 */
#include "support/net/http.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "support/net/detail/stream.hpp"

namespace support::net {

namespace http = boost::beast::http;
using namespace detail;

namespace {

using Clock = std::chrono::steady_clock;
using Parser = http::response_parser<http::buffer_body>;
using Message = http::request<http::string_body>;

// Counts the idle connections of one client over all hosts together, not per host.
constexpr std::size_t max_idle_connections = 16;
constexpr auto idle_lifetime = std::chrono::seconds(50);
constexpr std::size_t read_chunk = 16 * 1024;

}  // namespace

// One connection, used by one exchange at a time; its operations run on its strand.
struct Connection {
    // TLS with `tls`, else plain TCP.
    Connection(Strand s, std::string k, ssl::context* tls)
        : strand(std::move(s)), key(std::move(k)),
          stream(tls ? ByteStream(TcpStream(strand), *tls) : ByteStream(TcpStream(strand))) {}

    // Declared before `stream` because the constructor builds the stream from this member, which
    // makes the strand the executor its operations complete on.
    Strand strand;
    std::string key;  // scheme, host and port: which requests may reuse it
    ByteStream stream;
    // Bytes read from the socket but not yet parsed. Reading the head can pull in the start of the
    // body, so the body must be read through this same buffer.
    beast::flat_buffer buffer;
    Clock::time_point idle_since{};

    TcpStream& tcp() { return stream.tcp(); }
};

struct HttpClient::Impl {
    HttpClientOptions options;
    // Declared before `idle`, so the idle TLS streams are destroyed before the context they refer
    // to.
    std::shared_ptr<ssl::context> tls;
    // Guards `idle`. `options` and `tls` are filled in by `make` before the client is handed out
    // and are read without the lock.
    std::mutex mutex;
    std::vector<std::unique_ptr<Connection>> idle;

    // Drops every connection idle for more than 50 seconds, whatever its key, then takes the one
    // with this key that was put back last, as the least likely to have been closed by the server.
    // Null when none fits.
    std::unique_ptr<Connection> take_idle(const std::string& key) {
        std::lock_guard lock(mutex);
        auto now = Clock::now();
        std::erase_if(idle, [&](const std::unique_ptr<Connection>& c) { return now - c->idle_since > idle_lifetime; });
        for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
            if ((*it)->key != key) continue;
            auto found = std::move(*it);
            // A reverse iterator's base lies one element further on, so the step forward comes
            // first: for the last element, `std::next(it).base()` is `end() - 1`. Erasing the slot
            // also keeps the moved-from null out of the list, whose entries are dereferenced
            // unchecked.
            idle.erase(std::next(it).base());
            return found;
        }
        return nullptr;
    }

    // Takes a connection whose response has been read to its end; leftover body bytes would be
    // parsed as the head of the next response. The fields are set before locking, while the caller
    // is still the sole owner.
    void put_idle(std::unique_ptr<Connection> c) {
        c->idle_since = Clock::now();
        c->tcp().expires_never();
        std::lock_guard lock(mutex);
        // Entries are appended, so the front one has been idle longest; destroying it closes its
        // socket and keeps the list at 16.
        if (idle.size() >= max_idle_connections) idle.erase(idle.begin());
        idle.push_back(std::move(c));
    }
};

struct HttpResponse::Impl {
    // Keeps the TLS context alive for `connection`, which is declared later and so destroyed
    // first, even if the HttpClient has gone.
    std::shared_ptr<HttpClient::Impl> client;
    // Null, like `parser`, when the response was complete with its head; null again once the body
    // has been read or reading it has failed.
    std::unique_ptr<Connection> connection;
    std::unique_ptr<Parser> parser;
    std::string host;
    unsigned status = 0;
    std::vector<Header> headers;
    std::optional<std::uint64_t> content_length;
    bool body_started = false;
};

namespace {

// What one attempt of an exchange gives back.
struct Attempt {
    // Null when the attempt failed; `error` then says why.
    std::unique_ptr<Parser> parser;
    std::string error;
    bool retryable = false;  // failed on a reused connection before any byte of the response
};

asio::awaitable<Attempt> write_and_read_head(Connection& c, const Message& message, std::string_view host,
                                             bool reused) {
    ByteStream& stream = c.stream;
    Attempt a;
    boost::system::error_code ec;
    co_await http::async_write(stream, message, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        a.error = fmt::format("failed to send the request to {}: {}", host, error_text(ec));
        // A server may close an idle connection just as it is reused, so this failure is worth a
        // fresh connection. A timeout is not, since both attempts share one deadline and it has
        // passed.
        a.retryable = reused && ec != beast::error::timeout;
        co_return a;
    }
    auto parser = std::make_unique<Parser>();
    // Beast's default body limit would cut off long downloads; `read_body` applies `max_body`
    // itself.
    parser->body_limit(boost::none);
    parser->header_limit(64 * 1024);
    // The answer to HEAD may announce a Content-Length but carries no body; without this the
    // parser would wait for bytes that never come.
    if (message.method() == http::verb::head) parser->skip(true);
    co_await http::async_read_header(stream, c.buffer, *parser, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
        a.error = fmt::format("failed to read the response from {}: {}", host, error_text(ec));
        // Once a byte of the response has arrived the server has plainly acted on the request, so
        // it is not sent again.
        a.retryable = reused && !parser->got_some() && ec != beast::error::timeout;
        co_return a;
    }
    a.parser = std::move(parser);
    co_return a;
}

// Connects a fresh connection when needed, then sends and reads the head; on the connection's strand.
asio::awaitable<Attempt> exchange(Connection* c, const Message* message, const Target* target,
                                  Clock::time_point deadline, bool reused) {
    // Set anew for reused connections too, as `put_idle` removed the limit. It stays in force
    // after the head, so `read_body` runs under the same deadline.
    c->tcp().expires_at(deadline);
    if (!reused) {
        auto connected = co_await connect_tcp(c->tcp(), *target);
        if (!connected) co_return Attempt{nullptr, connected.error().message(), false};
        if (TlsStream* tls = c->stream.tls()) {
            auto secured = co_await handshake_tls(*tls, *target);
            if (!secured) co_return Attempt{nullptr, secured.error().message(), false};
        }
    }
    Attempt a = co_await write_and_read_head(*c, *message, target->host, reused);
    co_return a;
}

// Passes the body on piece by piece through one fixed buffer, so memory use does not grow with the
// body. The view given to `on_chunk` is valid only during that call, and an error from it ends the
// reading with the parser unfinished.
template <class OnChunk>
asio::awaitable<support::Result<std::uint64_t>> read_chunks(Connection& c, Parser& parser,
                                                            std::string_view host, OnChunk& on_chunk,
                                                            std::optional<std::chrono::milliseconds> per_read) {
    char buffer[read_chunk];
    std::uint64_t received = 0;
    while (!parser.is_done()) {
        // Replaces the exchange's deadline and starts afresh for each read; without `per_read` the
        // deadline stands.
        if (per_read) c.tcp().expires_after(*per_read);
        parser.get().body().data = buffer;
        parser.get().body().size = sizeof buffer;
        boost::system::error_code ec;
        co_await http::async_read_some(c.stream, c.buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        // Beast reports a full buffer this way; the next round supplies the space again, so it is
        // no failure.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return support::fail(fmt::format("failed to read the response body from {}: {}", host, error_text(ec)));
        // Beast leaves the unused space in `size`: if 10384 of the 16384 bytes remain, 6000 were
        // received. Zero is possible when a read brought only chunk framing.
        std::size_t n = sizeof buffer - parser.get().body().size;
        if (n == 0) continue;
        received += n;
        auto taken = on_chunk(std::string_view(buffer, n), received);
        if (!taken) co_return support::fail(std::move(taken.error()));
    }
    co_return received;
}

// Reads the rest of the body on the connection's strand, then hands a reusable connection back.
template <class OnChunk>
asio::awaitable<support::Result<std::uint64_t>> read_body_on_strand(HttpResponse::Impl* r, OnChunk* on_chunk,
                                                                    std::optional<std::chrono::milliseconds> per_read) {
    Connection& c = *r->connection;
    support::Result<std::uint64_t> read = co_await read_chunks(c, *r->parser, r->host, *on_chunk, per_read);
    // After `put_idle` another request may own the connection, so `c` must not be used from here
    // on. The reset below then finds a null pointer; in the other cases it closes the connection.
    if (read && r->parser->get().keep_alive()) r->client->put_idle(std::move(r->connection));
    r->connection.reset();
    co_return read;
}

}  // namespace

void HttpRequest::set_header(std::string_view name, std::string value) {
    std::erase_if(headers, [&](const Header& h) { return equal_no_case(h.name, name); });
    headers.push_back(Header{std::string(name), std::move(value)});
}

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, where Impl is complete, as `unique_ptr` needs.
// A moved-from response holds null and its accessors must not be called.
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

unsigned HttpResponse::status() const noexcept { return impl_->status; }
const std::vector<Header>& HttpResponse::headers() const noexcept { return impl_->headers; }
std::optional<std::uint64_t> HttpResponse::content_length() const noexcept { return impl_->content_length; }

// The view points into the stored header list, so it must not outlive the response.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
    for (const Header& h : impl_->headers)
        if (equal_no_case(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

asio::awaitable<support::Result<std::string>> HttpResponse::read_body() {
    if (impl_->body_started) co_return support::fail("response body already read");
    // Set before anything can fail, so a failed read cannot be tried again.
    impl_->body_started = true;
    std::string body;
    const std::size_t limit = impl_->client->options.max_body;
    // Checked before `reserve`, so an announced length beyond the limit allocates nothing.
    if (impl_->content_length && *impl_->content_length > limit) co_return support::fail("response body too large");
    if (impl_->content_length) body.reserve(static_cast<std::size_t>(*impl_->content_length));
    auto append = [&body, limit](std::string_view chunk, std::uint64_t) -> support::Result<void> {
        // Bodies without a Content-Length are caught here, before the chunk that would pass the
        // limit is appended.
        if (body.size() + chunk.size() > limit) return support::fail("response body too large");
        body.append(chunk);
        return {};
    };
    if (!impl_->connection) co_return body;  // complete with its head
    // Copied because `read_body_on_strand` gives away or destroys the connection while still
    // running on this strand. The raw pointers passed to it stay valid, as this coroutine waits
    // for it to end.
    Strand strand = impl_->connection->strand;
    auto read = co_await on_strand(strand, read_body_on_strand(impl_.get(), &append, std::nullopt));
    if (!read) co_return support::fail(std::move(read.error()));
    co_return body;
}

asio::awaitable<support::Result<std::uint64_t>> HttpResponse::download(Sink sink, Progress progress,
                                                                         std::chrono::milliseconds read_timeout) {
    if (impl_->body_started) co_return support::fail("response body already read");
    impl_->body_started = true;
    const std::optional<std::uint64_t> total = impl_->content_length;
    // Runs on the connection's strand. `progress` is not told of a chunk that the sink refused,
    // and without a sink the bytes are only counted.
    auto deliver = [&sink, &progress, total](std::string_view chunk, std::uint64_t received) -> support::Result<void> {
        if (sink) {
            auto taken = sink(chunk);
            if (!taken) return taken;
        }
        if (progress) progress(received, total);
        return {};
    };
    if (!impl_->connection) co_return std::uint64_t{0};
    Strand strand = impl_->connection->strand;
    auto read = co_await on_strand(strand, read_body_on_strand(impl_.get(), &deliver, read_timeout));
    co_return read;
}

support::Result<HttpClient> HttpClient::make(HttpClientOptions options) {
    auto impl = std::make_shared<Impl>();
    // Must come before `options` is moved from below.
    auto tls = make_tls_context(options.tls);
    if (!tls) return support::fail(std::move(tls.error()));
    impl->tls = std::move(*tls);
    impl->options = std::move(options);
    return HttpClient(std::move(impl));
}

const HttpClientOptions& HttpClient::options() const noexcept { return impl_->options; }

support::Result<void> check_request(const HttpRequest& request) {
    auto target = split_url(request.url, "http", "https");
    if (!target) return support::fail(std::move(target.error()));
    if (!is_token(request.method)) return support::fail("invalid request method");
    for (const Header& h : request.headers) VR_TRY_VOID(check_header(h.name, h.value));
    return {};
}

asio::awaitable<support::Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
    // Keeps the client's state alive while this coroutine is suspended, even if the HttpClient is
    // destroyed meanwhile.
    std::shared_ptr<Impl> client = impl_;
    auto checked = check_request(request);
    if (!checked) co_return support::fail(std::move(checked.error()));
    // Needs no check: `check_request` has just split the same URL successfully.
    auto target = split_url(request.url, "http", "https");

    Message message;
    message.version(11);
    message.method_string(request.method);
    message.target(target->path);
    // Set before the caller's headers, so a Host header among them replaces this one.
    message.set(http::field::host, target->host_header);
    for (const Header& h : request.headers) message.set(h.name, h.value);
    // These methods go through `prepare_payload` even with an empty body, so an empty POST states
    // "Content-Length: 0". It runs after the caller's headers are set, so the computed length
    // replaces one given there.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
        message.body() = std::move(request.body);
        message.prepare_payload();
    }

    const std::string key = fmt::format("{}://{}:{}", target->tls ? "https" : "http", target->host, target->port);
    // Fixed once for both attempts: with a limit of 30 seconds, a first attempt that fails after 4
    // leaves 26 for the second.
    const Clock::time_point deadline = Clock::now() + client->options.timeout;
    auto executor = co_await asio::this_coro::executor;
    // Runs at most twice. Only the first round looks for an idle connection; the second opens a
    // fresh one, so it cannot meet another stale connection.
    for (int attempt = 0;; ++attempt) {
        std::unique_ptr<Connection> c = attempt == 0 ? client->take_idle(key) : nullptr;
        const bool reused = c != nullptr;
        if (!c) {
            c = std::make_unique<Connection>(asio::make_strand(executor), key, target->tls ? &*client->tls : nullptr);
        }
        // A reused connection keeps the strand of the request that opened it, which may belong to
        // another executor than this coroutine's.
        Strand strand = c->strand;
        Attempt a = co_await on_strand(strand, exchange(c.get(), &message, &*target, deadline, reused));
        if (a.parser) {
            auto r = std::make_unique<HttpResponse::Impl>();
            r->client = client;
            r->host = target->host;
            const auto& head = a.parser->get();
            r->status = head.result_int();
            for (const auto& field : head) r->headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
            r->content_length = a.parser->content_length() ? std::optional<std::uint64_t>(*a.parser->content_length())
                                                           : std::nullopt;
            // No body follows (a 204, a HEAD or a length of zero), so the connection can go back
            // at once, or closes at the end of this scope if it may not be kept.
            if (a.parser->is_done()) {
                if (head.keep_alive()) client->put_idle(std::move(c));
            } else {
                r->connection = std::move(c);
                // The parser knows how much of the body is outstanding, so it must travel with its
                // connection.
                r->parser = std::move(a.parser);
            }
            co_return HttpResponse(std::move(r));
        }
        if (!a.retryable || attempt > 0) co_return support::fail(std::move(a.error));
    }
}

// The views refer to string literals and stay valid for the whole run; a code not listed, such as
// 299, gives an empty one.
std::string_view status_reason(unsigned code) noexcept {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

}  // namespace support::net
