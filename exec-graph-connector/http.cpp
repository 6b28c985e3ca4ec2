/*
 * Carries a hub request from URL and key to body text in layers: hub_get_body builds and checks
 * it, hub_http_send performs the exchange and sorts the outcome, and HubError keeps transport
 * failures apart from bad statuses until they become text. Both coroutines hold the client by
 * reference, so it must outlive them. A body is read only after a 2xx status.
 */
#include "exec-graph-connector/http.hpp"

#include <fmt/core.h>

#include "exec-graph-bin/build_info.hpp"
#include "support/log.hpp"

namespace exec_graph_connector::http {

namespace net = support::net;

std::string HubError::message() const {
    if (kind_ == Kind::RequestFailed) return fmt::format("request failed: {}", detail_);
    std::string_view reason = net::status_reason(status_);
    return fmt::format("unexpected status: {} {}", status_, reason.empty() ? "<unknown status code>" : reason);
}

std::string user_agent() { return "VantorelAI/" + vantorel_agent::version_text(); }

support::Result<HubClient> hub_http_client() {
    net::HttpClientOptions options;
    options.timeout = hub_timeout;
    options.max_body = hub_max_body;
    return HubClient::make(std::move(options));
}

boost::asio::awaitable<std::expected<net::HttpResponse, HubError>> hub_http_send(const HubClient& client,
                                                                                net::HttpRequest request) {
    request.set_header("User-Agent", user_agent());
    support::log::info(log_target, "-> {}", request.url);
    // Copied because the request is moved into send, while the line for a bad status still needs
    // the URL.
    std::string url = request.url;
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(HubError::request_failed(response.error().message()));
    const unsigned status = response->status();
    if (status >= 200 && status <= 299) {
        // A missing length is logged as 0, so 0 here doesn't prove an empty body.
        support::log::info(log_target, "<- {}, length: {}", status, response->content_length().value_or(0));
        co_return std::move(*response);
    }
    support::log::error(log_target, "<- {}, {}", status, url);
    co_return std::unexpected(HubError::unexpected_status(static_cast<std::uint16_t>(status)));
}

boost::asio::awaitable<support::Result<std::string>> hub_get_body(const HubClient& client, std::string url,
                                                                  std::string key) {
    net::HttpRequest request;
    request.url = std::move(url);
    request.set_header("Authorization", "Bearer " + key);
    // Checked before hub_http_send, so a refused request is neither logged nor sent.
    auto checked = net::check_request(request);
    if (!checked) co_return support::fail(std::move(checked.error()));
    auto response = co_await hub_http_send(client, std::move(request));
    if (!response) co_return support::fail(response.error().message());
    auto body = co_await response->read_body();
    co_return body;
}

}  // namespace exec_graph_connector::http
