#pragma once
// The web service on loopback for the tests, in this process, with a fresh graph store: the
// program works in a temporary directory of its own (the store and the token secret are
// relative to the working directory).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "exec-graph-agent/multi_agent.hpp"
#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "exec-graph-web/web_service.hpp"
#include "support/tests/command.hpp"
#include "support/tests/scratch_directory.hpp"
#include "support/tests/source_tree.hpp"
#include "support/tests/tied_child.hpp"

namespace exec_graph_web::testing {

// Moves the program into a new temporary directory once; the directory is removed when the
// program ends (the agents a test starts there are reaped by then: each test ends its own).
inline void enter_scratch_directory() {
    struct Entered {
        Entered() : previous(std::filesystem::current_path()) { std::filesystem::current_path(scratch.path()); }
        ~Entered() {
            std::error_code ec;
            std::filesystem::current_path(previous, ec);
        }
        std::filesystem::path previous;
        ::support::testing::ScratchDirectory scratch{"vantorel-web"};
    };
    static const Entered entered;
}

class Service {
public:
    // The port is the OS's choice whatever `options` says.
    explicit Service(WebServiceOptions options = {}) {
        enter_scratch_directory();
        auto environment = std::make_shared<exec_graph_connector::agent::AgentEnvironment>();
        agents = std::make_shared<exec_graph_connector::multi_agent::MultiAgent>(
            environment, exec_graph_connector::nodes::new_agent_registry);
        options.port = 0;
        auto bound = bind_web_service(io.get_executor(), agents, exec_graph_connector::nodes::new_agent_registry(), options);
        if (!bound) std::abort();
        service = *bound;
        boost::asio::co_spawn(io, serve(service), boost::asio::detached);
        for (int i = 0; i < 3; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Service() {
        exec_graph_connector::multi_agent::destroy_all_sessions(*agents);
        io.stop();
        for (auto& t : threads) t.join();
    }
    [[nodiscard]] std::uint16_t port() const { return service_port(*service); }
    [[nodiscard]] std::string url(std::string_view path, bool ws = false) const {
        return std::string(ws ? "ws" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
    }

    boost::asio::io_context io;
    std::shared_ptr<exec_graph_connector::multi_agent::MultiAgent> agents;
    std::shared_ptr<WebService> service;
    std::vector<std::thread> threads;
};

struct RawResponse {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    [[nodiscard]] bool has(const std::string& name) const { return headers.contains(name); }
    [[nodiscard]] std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Sends `request` whole on a new connection from `from` to `to` and reads the answer to its end;
// status 0 when the server closed the connection without one, or sent nothing for 20 s.
inline RawResponse raw_exchange(std::uint16_t port, const std::string& request, const std::string& from = "127.0.0.1",
                                const std::string& to = "127.0.0.1") {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    const auto source = boost::asio::ip::make_address(from);
    socket.open(source.is_v4() ? boost::asio::ip::tcp::v4() : boost::asio::ip::tcp::v6());
    socket.bind({source, 0});
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address(to), port}, ec);
    if (!ec) boost::asio::write(socket, boost::asio::buffer(request), ec);
    std::string raw;
    while (!ec) {
        pollfd readable{socket.native_handle(), POLLIN, 0};
        if (::poll(&readable, 1, 20'000) <= 0) break;
        std::array<char, 4096> chunk;
        raw.append(chunk.data(), socket.read_some(boost::asio::buffer(chunk), ec));
    }
    RawResponse r;
    auto head_end = raw.find("\r\n\r\n");
    if (head_end == std::string::npos) return r;
    std::string head = raw.substr(0, head_end);
    r.body = raw.substr(head_end + 4);
    r.status = static_cast<unsigned>(std::stoi(head.substr(9, 3)));
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos) {
        std::size_t next = head.find("\r\n", at + 2);
        std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
        auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(c));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        r.headers[name] = value;
        at = next;
    }
    return r;
}

// One request on a new connection ("connection: close", and "host: 127.0.0.1:<port>" unless
// `headers` name a host), read to its end.
inline RawResponse http_request(std::uint16_t port, const std::string& method, const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::string request = method + " " + target + " HTTP/1.1\r\n";
    bool connection = false, host = false;
    for (const auto& h : headers) {
        connection = connection || h.first == "connection";
        host = host || h.first == "host";
    }
    if (!host) request += "host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!connection) request += "connection: close\r\n";
    for (const auto& [k, v] : headers) request += k + ": " + v + "\r\n";
    request += "\r\n";
    return raw_exchange(port, request);
}

// A chunked body read back: its bytes, the size of each chunk, and what followed the last chunk
// (the next response on the connection). `complete` is false when the last chunk is missing.
struct Dechunked {
    std::string bytes;
    std::vector<std::size_t> chunks;
    std::string rest;
    bool complete = false;
};
inline Dechunked dechunk(const std::string& raw) {
    Dechunked d;
    std::size_t at = 0;
    while (at < raw.size()) {
        const std::size_t line_end = raw.find("\r\n", at);
        if (line_end == std::string::npos) return d;
        const std::size_t size = std::stoul(raw.substr(at, line_end - at), nullptr, 16);
        at = line_end + 2;
        if (size == 0) {
            if (raw.compare(at, 2, "\r\n") != 0) return d;
            d.rest = raw.substr(at + 2);
            d.complete = true;
            return d;
        }
        if (at + size + 2 > raw.size() || raw.compare(at + size, 2, "\r\n") != 0) return d;
        d.bytes.append(raw, at, size);
        d.chunks.push_back(size);
        at += size + 2;
    }
    return d;
}

// Runs `command` with /bin/sh and returns what it wrote on its standard output; it ends with
// the test's process too (support/tests/command.hpp). The commands bound their programs
// themselves (`cd DIR && exec timeout ...`); the limit here only backs them up.
inline std::string run_command(const std::string& command) {
    return ::support::testing::run_command(command, std::chrono::minutes(15)).out;
}

// The directory of the npm peers; fails the test when scripts/setup has not installed them.
inline std::filesystem::path peer_dir() {
    auto dir = ::support::testing::source_path("exec-graph-web/tests/peer");
    EXPECT_TRUE(std::filesystem::exists(dir / "node_modules/centrifuge/package.json"))
        << "the npm peers are missing: run scripts/setup";
    return dir;
}

}  // namespace exec_graph_web::testing
