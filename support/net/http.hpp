#pragma once
// An HTTP/1.1 client over plain TCP or TLS (certificate and host name verified).
//
//     auto client = VR_TRY(HttpClient::make());                 // one per group of requests
//     HttpRequest request{.url = "https://hub/api/projects/12"};
//     auto response = co_await client.send(std::move(request));
//     if (response) { auto body = co_await response->read_body(); }
//
// `send` returns once the response head has arrived; the body is read afterwards, whole
// (`read_body`, within the client's size limit) or streamed (`download`). The client's time
// limit covers one exchange from connecting to the last byte of the body; a download replaces
// it by a limit per read. Redirects are not followed: a 3xx response is returned as it is.
// Connections are kept open after a fully read body and reused by later requests to the same
// host; a request that fails on a reused connection before anything came back is sent once
// more on a fresh one. A client may serve many requests at once from any threads; a response
// belongs to one coroutine at a time. Dropping a response before its body is read closes its
// connection. Kept connections belong to the execution context of the requests that opened
// them: drop the client before that context.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/net/tls.hpp"

namespace support::net {

struct Header {
    std::string name;
    std::string value;
    friend bool operator==(const Header&, const Header&) = default;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // http://host[:port]/path?query or https://...
    std::vector<Header> headers;
    std::string body;

    // Sets a header, replacing every header of that name (names compare without case).
    void set_header(std::string_view name, std::string value);
};

struct HttpClientOptions {
    // One exchange: connecting, sending, the response head and reading the body.
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    // The largest body that `read_body` accepts.
    std::size_t max_body = std::size_t{64} << 20;
    TlsSettings tls;
};

class HttpResponse {
public:
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    [[nodiscard]] unsigned status() const noexcept;
    [[nodiscard]] const std::vector<Header>& headers() const noexcept;
    // The first header of that name (compared without case).
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
    // What the Content-Length header announces; none without one (chunked bodies among them).
    [[nodiscard]] std::optional<std::uint64_t> content_length() const noexcept;

    // The whole body, within the exchange's time limit; "response body too large" past the
    // client's `max_body`. Read once.
    [[nodiscard]] boost::asio::awaitable<support::Result<std::string>> read_body();

    // Streams the body into `sink` chunk by chunk; each read must bring data within
    // `read_timeout` (no limit on the whole). `progress` (optional) hears the bytes received
    // so far and the announced length after every chunk. A sink failure stops the download
    // with that error. The number of bytes received.
    using Sink = std::function<support::Result<void>(std::string_view chunk)>;
    using Progress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;
    [[nodiscard]] boost::asio::awaitable<support::Result<std::uint64_t>> download(Sink sink, Progress progress,
                                                                                  std::chrono::milliseconds read_timeout);

    struct Impl;

private:
    friend class HttpClient;
    explicit HttpResponse(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class HttpClient {
public:
    // Fails when the TLS context cannot be made (for example unreadable `ca_pem`).
    [[nodiscard]] static support::Result<HttpClient> make(HttpClientOptions options = {});

    // Sends the request and waits for the response head. Failures (a URL or header that
    // cannot be sent, name resolution, connection, TLS, time limit, malformed response) are
    // errors; every status is a response.
    [[nodiscard]] boost::asio::awaitable<support::Result<HttpResponse>> send(HttpRequest request) const;

    [[nodiscard]] const HttpClientOptions& options() const noexcept;

    struct Impl;

private:
    explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

// Whether `send` would take the request: its URL, method and header names and values
// ("invalid url: …", "unsupported scheme: …", "invalid request method", "invalid header
// name", "invalid value of header {name}"; header values are never echoed).
[[nodiscard]] support::Result<void> check_request(const HttpRequest& request);

// The standard reason phrase of a status code ("Not Found"), empty for a code without one.
[[nodiscard]] std::string_view status_reason(unsigned code) noexcept;

}  // namespace support::net
