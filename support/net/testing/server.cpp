/*
 * Serves HTTP and WebSocket on loopback from one io_context run by one thread. accept_loop starts
 * a coroutine for each connection; with TLS it passes through serve_secure for the handshake, then
 * reaches serve. That one reads requests in a loop and either answers through the HTTP handler and
 * respond, or hands the stream to upgrade and the WebSocket handler for good. Each connection has
 * a Live entry whose drop function must follow the stream as it moves between coroutines. Other
 * threads reach the list of entries and the acceptor by posting to the context.
 */
#include "support/net/testing/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/core.h>

#include <atomic>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "support/net/detail/stream.hpp"

namespace support::net::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using detail::ByteStream;
// no permessage-deflate (never accepted): keeps Beast's deflate engine out of the build
using Ws = websocket::stream<ByteStream, false>;

// Names match without regard to case, and the first of several equal headers wins. The view points
// into this request and is valid only as long as it.
std::optional<std::string_view> ServerRequest::header(std::string_view name) const {
    for (const Header& h : headers)
        if (detail::equal_no_case(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

namespace {

// How to drop one live connection; the serving coroutine keeps it pointing at its stream.
struct Live {
    // Empty while there is no stream to close, so callers test it first.
    std::function<void()> drop;
};

// Wraps the WebSocket stream for the handler. Stream errors become failed Results, so a handler's
// loop can end on the first failed read.
class SocketImpl final : public ServerSocket {
public:
    SocketImpl(Ws ws, ServerRequest request) : ws_(std::move(ws)), request_(std::move(request)) {}

    const ServerRequest& upgrade_request() const override { return request_; }

    asio::awaitable<support::Result<std::string>> read() override {
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return support::fail(ec.message());
        co_return beast::buffers_to_string(buffer.data());
    }
    asio::awaitable<support::Result<void>> write(std::string text, bool binary) override {
        // Sets the type of the message written next, so it precedes the write.
        ws_.binary(binary);
        boost::system::error_code ec;
        // text is a parameter kept in the coroutine's frame, so the buffer stays valid until the
        // write completes.
        co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return support::fail(ec.message());
        co_return support::Result<void>{};
    }
    asio::awaitable<support::Result<void>> close(std::uint16_t code, std::string reason) override {
        websocket::close_reason why;
        why.code = code;
        why.reason = reason;
        boost::system::error_code ec;
        co_await ws_.async_close(why, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return support::fail(ec.message());
        co_return support::Result<void>{};
    }
    // Closes the lowest layer directly: neither a close frame nor a TLS shutdown is sent.
    void drop() override { ws_.next_layer().tcp().close(); }

    Ws& stream() { return ws_; }

private:
    Ws ws_;
    ServerRequest request_;
};

}  // namespace

struct LoopbackServer::Impl {
    // The context goes first (before the handlers and the TLS context its coroutines use).
    ~Impl() {
        // The acceptor belongs to the context and must go before it. Destroying the context then
        // frees the suspended coroutines while the other members still exist.
        acceptor.reset();
        io.reset();
    }

    std::optional<asio::io_context> io{std::in_place};
    std::optional<tcp::acceptor> acceptor{std::in_place, *io};
    std::optional<ssl::context> tls;
    HttpHandler http_handler;
    WebSocketHandler ws_handler;
    std::list<std::weak_ptr<Live>> live;  // on the server's thread only
    std::atomic<std::size_t> accepted{0};
    std::uint16_t port = 0;
    std::thread thread;

    // The list holds weak pointers; the connection's coroutine owns the entry. Expired ones are
    // removed here, so the list does not grow with every connection ever made.
    std::shared_ptr<Live> track() {
        auto l = std::make_shared<Live>();
        std::erase_if(live, [](const std::weak_ptr<Live>& w) { return w.expired(); });
        live.push_back(l);
        return l;
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
            // Any accept error ends the loop, including the one that stop_listening causes by
            // closing the acceptor.
            if (ec) co_return;
            // Counted before the TLS handshake, so a client that fails it counts too.
            ++accepted;
            if (tls) {
                // Spawned rather than awaited, so that the loop can accept the next client while
                // this one is served.
                asio::co_spawn(*io, serve_secure(this, std::move(socket)), asio::detached);
            } else {
                asio::co_spawn(*io, serve(this, ByteStream(detail::TcpStream(std::move(socket))), track()), asio::detached);
            }
        }
    }

    static asio::awaitable<void> serve_secure(Impl* self, tcp::socket socket) {
        std::shared_ptr<Live> live = self->track();
        ByteStream stream(detail::TcpStream(std::move(socket)), *self->tls);
        // The reference is to a local of this coroutine, so it is valid only until the stream is
        // moved or the coroutine ends.
        live->drop = [&stream] { stream.tcp().close(); };
        boost::system::error_code ec;
        // A client that connects and stays silent would otherwise hold the coroutine forever.
        stream.tcp().expires_after(std::chrono::seconds(10));
        co_await stream.tls()->async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        // The stream is about to move into serve, which sets its own drop; the old reference must
        // not be used after that.
        live->drop = nullptr;
        if (ec) co_return;
        // The limit would otherwise go on to apply to the reads and writes of the requests.
        stream.tcp().expires_never();
        co_await serve(self, std::move(stream), std::move(live));
    }

    // Holds a connection open without answering: input is thrown away until the client closes or
    // the connection is dropped.
    static asio::awaitable<void> wait_for_close(ByteStream& stream) {
        char scratch[512];
        for (;;) {
            boost::system::error_code ec;
            co_await stream.async_read_some(asio::buffer(scratch), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
        }
    }

    // Written by hand so that the announced length can differ from what is sent: Content-Length is
    // that of the full body, whatever part the caller appends.
    static std::string raw_head(const ServerResponse& r, bool keep_alive) {
        std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\n", r.status, status_reason(r.status),
                                       r.body.size());
        for (const Header& h : r.headers) head += fmt::format("{}: {}\r\n", h.name, h.value);
        if (!keep_alive) head += "Connection: close\r\n";
        return head + "\r\n";
    }

    // Small coroutines: the compiler's time grows fast with the size of one coroutine.
    static asio::awaitable<std::optional<http::request<http::string_body>>> read_request(ByteStream& stream,
                                                                                       beast::flat_buffer& buffer) {
        http::request_parser<http::string_body> parser;
        // 64u << 20 is 67108864 bytes, or 64 MiB. A larger body makes the read fail, and serve
        // ends the connection without an answer.
        parser.body_limit(64u << 20);
        boost::system::error_code ec;
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::nullopt;
        co_return parser.release();
    }

    static asio::awaitable<bool> write_response(ByteStream& stream, ServerResponse response, bool keep_alive) {
        http::response<http::string_body> out{static_cast<http::status>(response.status), 11};
        // set replaces an earlier field of the same name, so the last of several equal headers is
        // sent.
        for (const Header& h : response.headers) out.set(h.name, h.value);
        out.body() = std::move(response.body);
        out.keep_alive(keep_alive);
        if (response.mode == ServerResponse::Mode::chunked) {
            out.chunked(true);
        } else {
            // Sets Content-Length from the body, so it must follow the move of the body above.
            out.prepare_payload();
        }
        boost::system::error_code ec;
        co_await http::async_write(stream, out, asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec && keep_alive;
    }

    static asio::awaitable<bool> write_raw(ByteStream& stream, std::string raw) {
        boost::system::error_code ec;
        co_await asio::async_write(stream, asio::buffer(raw), asio::redirect_error(asio::use_awaitable, ec));
        co_return !ec;
    }

    static asio::awaitable<bool> drip(Impl* self, ByteStream& stream, ServerResponse response, bool keep_alive) {
        bool ok = co_await write_raw(stream, raw_head(response, keep_alive));
        const std::size_t pieces = static_cast<std::size_t>(std::max(1, response.drip_pieces));
        // Rounds up: 10 bytes in 3 pieces give a step of 4, sent as 4, 4 and 2. Rounding can also
        // yield fewer pieces: 5 bytes in 4 give a step of 2, sent as 2, 2 and 1. An empty body
        // gives a step of 0, but then the loop does not run.
        const std::size_t step = (response.body.size() + pieces - 1) / pieces;
        for (std::size_t at = 0; ok && at < response.body.size(); at += step) {
            // The wait comes before each piece, the first included, so the head arrives alone.
            asio::steady_timer timer(*self->io, response.drip_interval);
            co_await timer.async_wait(asio::use_awaitable);
            ok = co_await write_raw(stream, response.body.substr(at, step));
        }
        co_return ok && keep_alive;
    }

    // Answers as the response's mode says; whether the connection serves another request.
    static asio::awaitable<bool> respond(Impl* self, ByteStream& stream, ServerResponse response, bool keep_alive) {
        using Mode = ServerResponse::Mode;
        if (response.mode == Mode::normal || response.mode == Mode::chunked) {
            bool more = co_await write_response(stream, std::move(response), keep_alive);
            co_return more;
        }
        if (response.mode == Mode::drip) {
            bool more = co_await drip(self, stream, std::move(response), keep_alive);
            co_return more;
        }
        // True for the modes that keep the connection open afterwards; close_mid_body leaves it
        // false and returns at once.
        bool stall = response.mode == Mode::stall_mid_body || response.mode == Mode::no_answer;
        if (response.mode != Mode::no_answer) {
            // Half is rounded down: of a 5-byte body 2 bytes are sent, while the head announces 5.
            std::string raw = raw_head(response, false) + response.body.substr(0, response.body.size() / 2);
            // If the write fails, the connection is broken and there is nothing left to wait for.
            stall = co_await write_raw(stream, std::move(raw)) && stall;
        }
        if (stall) co_await wait_for_close(stream);
        co_return false;
    }

    // Takes over the stream, the request and the Live entry. The entry lives in this coroutine's
    // frame, so the connection can be dropped until the handler ends.
    static asio::awaitable<void> upgrade(Impl* self, ByteStream stream, http::request<http::string_body> message,
                                         ServerRequest request, std::shared_ptr<Live> live) {
        auto socket = std::make_shared<SocketImpl>(Ws(std::move(stream)), std::move(request));
        std::weak_ptr<SocketImpl> weak = socket;
        // A weak pointer, so that the entry does not keep the socket alive once the coroutine and
        // the handler have let go of it.
        live->drop = [weak] {
            if (auto s = weak.lock()) s->drop();
        };
        boost::system::error_code ec;
        // The upgrade request has already been read from the stream, so the accept gets it as a
        // message instead of reading one.
        co_await socket->stream().async_accept(message, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        co_await self->ws_handler(socket);
    }

    static asio::awaitable<void> serve(Impl* self, ByteStream stream, std::shared_ptr<Live> live) {
        live->drop = [&stream] { stream.tcp().close(); };
        // Outside the loop because a read may take in bytes of the next request, which the next
        // pass then uses.
        beast::flat_buffer buffer;
        for (;;) {
            auto message = co_await read_request(stream, buffer);
            if (!message) co_return;
            // The parts are copied because message is still needed, for the accept or for
            // keep_alive.
            ServerRequest request{std::string(message->method_string()), std::string(message->target()), {},
                                  message->body()};
            for (const auto& field : *message)
                request.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
            // Without a WebSocket handler the upgrade request goes on to the HTTP handler like any
            // other.
            if (websocket::is_upgrade(*message) && self->ws_handler) {
                co_await upgrade(self, std::move(stream), std::move(*message), std::move(request), std::move(live));
                // stream and live have been moved away, so the loop must not continue.
                co_return;
            }
            ServerResponse response = self->http_handler ? self->http_handler(request) : ServerResponse{.status = 404};
            bool more = co_await respond(self, stream, std::move(response), message->keep_alive());
            if (!more) co_return;
        }
    }
};

LoopbackServer::LoopbackServer() : LoopbackServer(Options{}) {}

// The loop is spawned before the thread starts, so run() finds work and does not return at once.
LoopbackServer::LoopbackServer(Options options) : impl_(std::make_shared<Impl>()) {
    if (options.tls) {
        impl_->tls.emplace(ssl::context::tls_server);
        impl_->tls->use_certificate_chain(asio::buffer(options.tls->cert_pem));
        impl_->tls->use_private_key(asio::buffer(options.tls->key_pem), ssl::context::pem);
    }
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor->open(endpoint.protocol());
    impl_->acceptor->bind(endpoint);
    impl_->acceptor->listen();
    // The endpoint asked for port 0; only after bind is the system's choice known.
    impl_->port = impl_->acceptor->local_endpoint().port();
    asio::co_spawn(*impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io->run(); });
}

// The join guarantees that no handler or coroutine is running when impl_ is destroyed after this
// body.
LoopbackServer::~LoopbackServer() {
    impl_->io->stop();
    impl_->thread.join();
}

// The member is assigned without a lock and read on the server's thread, which is why it is set
// before requests arrive.
void LoopbackServer::on_http(HttpHandler handler) { impl_->http_handler = std::move(handler); }
void LoopbackServer::on_websocket(WebSocketHandler handler) { impl_->ws_handler = std::move(handler); }
std::uint16_t LoopbackServer::port() const noexcept { return impl_->port; }
std::size_t LoopbackServer::connections_accepted() const noexcept { return impl_->accepted.load(); }
asio::any_io_executor LoopbackServer::executor() const { return impl_->io->get_executor(); }

// host changes only the text, for instance to "localhost" to match a certificate's DNS name; the
// server still listens on 127.0.0.1.
std::string LoopbackServer::url(std::string_view path, bool websocket, std::string_view host) const {
    std::string_view scheme = impl_->tls ? (websocket ? "wss" : "https") : (websocket ? "ws" : "http");
    return fmt::format("{}://{}:{}{}", scheme, host, impl_->port, path);
}

// The list belongs to the server's thread, so the work is posted there. Waiting keeps done alive
// for the posted function. Not to be called from a handler: it would block the very thread that
// has to run the work.
void LoopbackServer::drop_connections() {
    std::promise<void> done;
    asio::post(*impl_->io, [impl = impl_.get(), &done] {
        for (auto& weak : impl->live)
            if (auto l = weak.lock(); l && l->drop) l->drop();
        done.set_value();
    });
    done.get_future().wait();
}

// Posted and awaited like drop_connections, with the same rule for handlers. The acceptor is
// closed by the time this returns.
void LoopbackServer::stop_listening() {
    std::promise<void> done;
    asio::post(*impl_->io, [impl = impl_.get(), &done] {
        boost::system::error_code ec;
        impl->acceptor->close(ec);
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace support::net::testing
