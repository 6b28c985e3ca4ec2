/*
 * Gives plain and TLS connections one byte stream type and holds the steps that open a connection
 * as a client. split_url turns a URL into a Target, connect_tcp resolves its host and connects,
 * and handshake_tls then runs on the connected stream when the Target asks for TLS. The handshake
 * relies on a context from make_tls_context: the context makes verification mandatory, the
 * handshake sets the name or address to verify. Failures of these steps come back as Result texts,
 * worded through error_text where a network error is the cause.
 */
#include "support/net/detail/stream.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/url/parse.hpp>
#include <fmt/core.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>

namespace support::net::detail {

namespace {

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

// This constructor and the next fill one member each. The methods below test tls_ and dereference
// plain_ only when tls_ is unset.
ByteStream::ByteStream(TcpStream tcp) { plain_.emplace(std::move(tcp)); }
ByteStream::ByteStream(TcpStream tcp, ssl::context& context) { tls_.emplace(std::move(tcp), context); }
ByteStream::ByteStream(ByteStream&&) noexcept = default;
ByteStream::~ByteStream() = default;

ByteStream::executor_type ByteStream::get_executor() noexcept { return tcp().get_executor(); }
// The TCP layer lies at the bottom in both cases, so time limits and a close made through it act
// on TLS connections too.
TcpStream& ByteStream::tcp() noexcept { return tls_ ? beast::get_lowest_layer(*tls_) : *plain_; }

// The operations complete on the stream's executor, which is where they are started (the
// connection's strand or the server's thread): Beast posts some completions (a teardown, a
// time limit that has already passed), which Asio 1.81 cannot do to the executor of a
// type-erased handler. The Beast operation that waits goes on from there as it would on its
// own executor.
void ByteStream::read_some(const BufferList<asio::mutable_buffer>& buffers, IoHandler handler) {
    auto bound = asio::bind_executor(get_executor(), std::move(handler));
    if (tls_) {
        tls_->async_read_some(buffers, std::move(bound));
    } else {
        plain_->async_read_some(buffers, std::move(bound));
    }
}

void ByteStream::write_some(const BufferList<asio::const_buffer>& buffers, IoHandler handler) {
    auto bound = asio::bind_executor(get_executor(), std::move(handler));
    if (tls_) {
        tls_->async_write_some(buffers, std::move(bound));
    } else {
        plain_->async_write_some(buffers, std::move(bound));
    }
}

// The unqualified call picks Beast's overload for the stream's type; over TLS it includes the TLS
// shutdown.
void ByteStream::teardown(beast::role_type role, TeardownHandler handler) {
    using beast::websocket::async_teardown;
    auto bound = asio::bind_executor(get_executor(), std::move(handler));
    if (tls_) {
        async_teardown(role, *tls_, std::move(bound));
    } else {
        async_teardown(role, *plain_, std::move(bound));
    }
}

// The sizes are compared first because std::equal takes its length from a alone and would read
// past a shorter b. The casts matter as well: tolower is undefined for a negative char other than
// EOF.
bool equal_no_case(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_token(std::string_view s) noexcept {
    // all_of is true for an empty range, so the empty name needs its own test.
    if (s.empty()) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

// Refuses control characters except tab. CR and LF are among them, so a value cannot end its line
// and start another header. Bytes from 0x80 up pass, and so does an empty value.
bool is_field_value(std::string_view s) noexcept {
    return std::all_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u != 0x7f);
    });
}

support::Result<void> check_header(std::string_view name, std::string_view value) {
    // The name goes first: once it has passed, it holds token characters only and can be quoted in
    // the second message.
    if (!is_token(name)) return support::fail("invalid header name");
    // The value is never echoed: headers carry keys.
    if (!is_field_value(value)) return support::fail(fmt::format("invalid value of header {}", name));
    return {};
}

support::Result<Target> split_url(std::string_view url, std::string_view plain, std::string_view secure) {
    // The absolute-URI grammar has no fragment, so a URL with "#..." fails here.
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed) return support::fail(fmt::format("invalid url: {}", parsed.error().message()));
    std::string_view scheme = parsed->scheme();
    Target t;
    if (equal_no_case(scheme, secure)) {
        t.tls = true;
    } else if (!equal_no_case(scheme, plain)) {
        return support::fail(fmt::format("unsupported scheme: {}", scheme));
    }
    // A URL such as "https:foo" parses but has no authority, hence the test after parsing.
    if (!parsed->has_authority() || parsed->encoded_host().empty()) return support::fail("invalid url: no host");
    if (parsed->has_userinfo()) return support::fail("invalid url: credentials in the url are not supported");
    // An IPv6 host loses its brackets, as the resolver and the certificate check need it:
    // "[::1]:8080" gives host "::1", while host_header below keeps "[::1]:8080".
    t.host = parsed->host_type() == boost::urls::host_type::ipv6 ? parsed->host_ipv6_address().to_string()
                                                                   : std::string(parsed->host_address());
    t.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                             : std::string(t.tls ? "443" : "80");
    t.host_header = std::string(parsed->encoded_host_and_port());
    t.path = std::string(parsed->encoded_path());
    // A request line needs a path, so an empty one becomes "/" before the query is appended.
    if (t.path.empty()) t.path = "/";
    // has_query is also true for a bare "?", which is therefore kept in the path.
    if (parsed->has_query()) {
        t.path += '?';
        t.path += parsed->encoded_query();
    }
    return t;
}

support::Result<std::shared_ptr<ssl::context>> make_tls_context(const TlsSettings& settings) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    // The context starts without trusted certificates. The system's are loaded only when ca_pem is
    // empty; otherwise the given ones are the whole trust, not an addition.
    if (settings.ca_pem.empty()) {
        ctx->set_default_verify_paths(ec);
        if (ec) return support::fail(fmt::format("failed to load the trusted certificates: {}", ec.message()));
    } else {
        ctx->add_certificate_authority(asio::buffer(settings.ca_pem), ec);
        if (ec) return support::fail(fmt::format("failed to load the trusted certificates: {}", ec.message()));
    }
    // An OpenSSL client does not verify the server by default; without this line the handshake
    // would succeed with any certificate.
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
}

asio::awaitable<support::Result<void>> connect_tcp(TcpStream& stream, const Target& target, bool no_delay) {
    asio::ip::tcp::resolver resolver(stream.get_executor());
    boost::system::error_code ec;
    auto endpoints =
        co_await resolver.async_resolve(target.host, target.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return support::fail(fmt::format("failed to resolve {}: {}", target.host, error_text(ec)));
    // The addresses in order until one accepts. Each socket is opened here: Asio's connect over
    // a range reports a socket that cannot be opened (no file descriptor left) as "Operation
    // canceled", where the cause is wanted.
    ec = asio::error::not_found;  // no address at all, as Asio says it
    for (const auto& entry : endpoints) {
        boost::system::error_code closed;
        // Closes the socket of the attempt before, since open fails on one that is already open.
        // The error of the close itself is of no interest.
        stream.socket().close(closed);
        stream.socket().open(entry.endpoint().protocol(), ec);
        if (ec) break;
        co_await stream.async_connect(entry.endpoint(), asio::redirect_error(asio::use_awaitable, ec));
        // A time limit that has passed holds for the remaining addresses too, so trying them would
        // be pointless. Other errors move on to the next entry, and the last one is reported.
        if (!ec || ec == beast::error::timeout) break;
    }
    if (ec) co_return support::fail(fmt::format("failed to connect to {}:{}: {}", target.host, target.port, error_text(ec)));
    if (no_delay) stream.socket().set_option(asio::ip::tcp::no_delay(true), ec);
    co_return support::Result<void>{};
}

asio::awaitable<support::Result<void>> handshake_tls(TlsStream& stream, const Target& target) {
    SSL* ssl_handle = stream.native_handle();
    if (is_ip_literal(target.host)) {
        // No server name for an address; the certificate must name the address itself.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), target.host.c_str());
    } else {
        // The first call sends the name to the server, which may choose its certificate by it; the
        // second makes verification compare the certificate with the name. Both must come before
        // the handshake.
        SSL_set_tlsext_host_name(ssl_handle, target.host.c_str());
        SSL_set1_host(ssl_handle, target.host.c_str());
    }
    boost::system::error_code ec;
    co_await stream.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return support::Result<void>{};
    std::string text = error_text(ec);
    // The handshake's own error says little about a rejected certificate; the verify result holds
    // the reason, such as an expired or self-signed one.
    long verified = SSL_get_verify_result(ssl_handle);
    if (verified != X509_V_OK) text = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verified));
    co_return support::fail(fmt::format("TLS handshake with {} failed: {}", target.host, text));
}

// Beast's stream time limit and the system's connect timeout are different codes; both read the
// same to the user.
std::string error_text(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout || ec == asio::error::timed_out) return "timed out";
    return ec.message();
}

}  // namespace support::net::detail
