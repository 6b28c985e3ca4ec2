#pragma once
// A hub of our own for tests, on loopback: REST resources served from a table of paths (every
// request recorded) and the real-time endpoint "/connection/websocket" (what agents publish
// recorded). Also the hub's JSON bodies.

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/centrifuge/testing/fake_server.hpp"
#include "support/log.hpp"
#include "support/net/testing/server.hpp"

namespace exec_graph_connector::testing {

using support::net::testing::LoopbackServer;
using support::net::testing::ServerRequest;
using support::net::testing::ServerResponse;

class FakeHub {
public:
    explicit FakeHub(support::centrifuge::testing::FakeRealtimeServer::Options realtime = {},
                     LoopbackServer::Options server = {})
        : server_(std::move(server)), realtime_(server_, std::move(realtime)) {
        server_.on_http([this](const ServerRequest& r) {
            std::lock_guard lock(mutex_);
            requests_.push_back(r);
            auto found = routes_.find(r.target);
            return found == routes_.end() ? ServerResponse{.status = 404, .body = "{\"error\":\"not found\"}"}
                                          : found->second;
        });
    }

    void set(std::string path, ServerResponse response) {
        std::lock_guard lock(mutex_);
        routes_[std::move(path)] = std::move(response);
    }
    void json(std::string path, std::string body) { set(std::move(path), ServerResponse{.body = std::move(body)}); }

    // The project link "http(s)://127.0.0.1:{port}/projects/{id}/{key}[#graph]".
    [[nodiscard]] std::string link(std::string_view id, std::string_view key, std::string_view graph = {}) const {
        std::string out = server_.url(fmt::format("/projects/{}/{}", id, key));
        if (!graph.empty()) out += fmt::format("#{}", graph);
        return out;
    }
    [[nodiscard]] std::string base() const { return server_.url(""); }

    [[nodiscard]] std::vector<ServerRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    [[nodiscard]] std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& r : requests()) out.push_back(r.target);
        return out;
    }

    LoopbackServer& server() { return server_; }
    support::centrifuge::testing::FakeRealtimeServer& realtime() { return realtime_; }

private:
    // What the handler uses comes first: the server goes first, and its thread with it, so that a request it
    // is still serving never finds them gone.
    mutable std::mutex mutex_;
    std::map<std::string, ServerResponse> routes_;
    std::vector<ServerRequest> requests_;
    LoopbackServer server_;
    support::centrifuge::testing::FakeRealtimeServer realtime_;
};

// Log lines written while it lives.
class LogCapture {
public:
    LogCapture() {
        support::log::set_writer([this](support::log::Level, std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LogCapture() { support::log::set_writer({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    [[nodiscard]] std::string all() const {
        std::lock_guard lock(mutex_);
        std::string out;
        for (const auto& l : lines_) out += l + "\n";
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// ---- the hub's bodies

inline std::string project_record(std::string_view token, std::uint64_t active_graph) {
    return fmt::format(R"({{"feedback_token":"{}","data":{{"Project":{{"active_graph":{},"name":"p"}}}},"extra":1}})",
                       token, active_graph);
}
inline std::string history_record(const std::vector<std::uint64_t>& ids) {
    std::vector<std::string> items;
    for (auto id : ids) items.push_back(fmt::format(R"({{"Graph":{{"graph_id":{}}}}})", id));
    return fmt::format(R"({{"assets":[{}]}})", fmt::join(items, ","));
}
inline std::string graph_record(std::string_view content) {
    return fmt::format(R"({{"data":{{"Graph":{{"data":{{"content":{}}}}}}}}})", content);
}
// Types as (id, fields object text) pairs.
inline std::string types_record(const std::vector<std::pair<std::uint32_t, std::string>>& types) {
    std::vector<std::string> items;
    for (const auto& [id, fields] : types) items.push_back(fmt::format(R"({{"DataType":{{"id":{},"fields":{}}}}})", id, fields));
    return fmt::format(R"({{"assets":[{}]}})", fmt::join(items, ","));
}

}  // namespace exec_graph_connector::testing
