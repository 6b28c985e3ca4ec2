#pragma once
// The hub's REST client: one HTTP(S) client per project load (10 s per request, bodies up to
// `hub_max_body`), `hub_http_send` through which every hub request goes (User-Agent, the
// exchange's log lines, statuses outside 200-299 as errors) and `hub_get_json`, which fetches
// one JSON record with the project's bearer key. Keys never appear in logs or error texts.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/json/record.hpp"
#include "support/net/http.hpp"

namespace exec_graph_connector::http {

inline constexpr std::string_view log_target = "exec_graph_connector::http";
inline constexpr std::chrono::seconds hub_timeout{10};
inline constexpr std::size_t hub_max_body = std::size_t{64} << 20;
inline constexpr std::string_view decode_error_text = "error decoding response body";

using HubClient = support::net::HttpClient;

// The error of one request sent to the hub.
class HubError {
public:
    enum class Kind : std::uint8_t { RequestFailed, UnexpectedStatus };

    static HubError request_failed(std::string client_error) { return HubError(Kind::RequestFailed, std::move(client_error), 0); }
    static HubError unexpected_status(std::uint16_t status) { return HubError(Kind::UnexpectedStatus, {}, status); }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::uint16_t status() const noexcept { return status_; }
    // "request failed: {client error}" or "unexpected status: 404 Not Found" (a code without a
    // standard reason: "unexpected status: 599 <unknown status code>").
    [[nodiscard]] std::string message() const;

private:
    HubError(Kind kind, std::string detail, std::uint16_t status)
        : kind_(kind), detail_(std::move(detail)), status_(status) {}
    Kind kind_;
    std::string detail_;
    std::uint16_t status_;
};

// "VantorelAI/" and the agent's version text.
[[nodiscard]] std::string user_agent();

// The client of one project load.
[[nodiscard]] support::Result<HubClient> hub_http_client();

// Sends the request with the agent's User-Agent and logs "-> {url}", then "<- {status},
// length: {n}" for a success or "<- {status}, {url}" for another status. The response's body
// is not read yet.
[[nodiscard]] boost::asio::awaitable<std::expected<support::net::HttpResponse, HubError>> hub_http_send(
    const HubClient& client, support::net::HttpRequest request);

// GET `url` with "Authorization: Bearer {key}"; the whole body. Errors: the request's refusal
// ("invalid value of header Authorization"), the `HubError` text, or the body read's text.
[[nodiscard]] boost::asio::awaitable<support::Result<std::string>> hub_get_body(const HubClient& client,
                                                                               std::string url, std::string key);

// The same, decoded as one record of type T (only whitespace may follow it); any decoding
// failure is "error decoding response body".
template <class T>
boost::asio::awaitable<support::Result<T>> hub_get_json(const HubClient& client, std::string url, std::string key) {
    auto body = co_await hub_get_body(client, std::move(url), std::move(key));
    if (!body) co_return support::fail(std::move(body.error()));
    auto record = support::json::from_text<T>(*body);
    if (!record) co_return support::fail(std::string(decode_error_text));
    co_return std::move(*record);
}

}  // namespace exec_graph_connector::http
