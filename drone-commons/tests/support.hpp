#pragma once
// Helpers of the MAVLink link and emulated vehicle tests: a runtime on background threads, log
// capture, frames of dialect records, a raw UDP peer on loopback, the receive loop of a
// ground station, and outside programs (node-mavlink scripts, GeographicLib tools).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "drone-commons/mavlink/base.hpp"
#include "drone-commons/mavlink/gcs.hpp"
#include "support/async/interval.hpp"
#include "support/async/tests/runtime.hpp"
#include "support/tests/log_capture.hpp"
#include "support/tests/source_tree.hpp"
#include "support/tests/tied_child.hpp"

namespace drone_commons::testing {

namespace asio = boost::asio;
namespace md = mavlink_dialects;
namespace common = mavlink_dialects::common;
using namespace std::chrono_literals;

// A command's outcome as "success" or the failure's message.
inline std::string command_text(const mavlink::gcs::CommandResult& r) { return r ? "success" : r.error().message(); }

// Radians per degree.
inline constexpr float deg = 0.017453292f;

using mavlink::base::SocketAddress;
using mavlink::base::UdpSocket;

// The repository's root, found wherever the tests run.
inline std::filesystem::path source_root() { return ::support::testing::source_root(); }

// ---------------------------------------------------------------------------------------------
// Runtime and logs

// Flights and links run in real time: a run waits up to 30 s unless told otherwise.
class Runtime : public support::async::testing::Runtime {
public:
    explicit Runtime(int threads = 2) : support::async::testing::Runtime(threads, 30s) {}
};

using support::log::testing::LogCapture;

// ---------------------------------------------------------------------------------------------
// Frames

using Bytes = std::vector<std::uint8_t>;

// A frame of any record of the dialect (also those the program never sends).
template <class R>
Bytes frame_of(const R& record, std::uint8_t system_id = 1, std::uint8_t component_id = 1, std::uint8_t sequence = 0,
               md::MavLinkVersion version = md::MavLinkVersion::V2) {
    const md::MessagePayload payload =
        md::detail::encode_record(common::detail::message_layouts[R::INDEX], &record, version);
    auto bytes = md::MavLinkFrame::build(sequence, system_id, component_id, payload, R::CRC_EXTRA).serialize();
    if (!bytes) throw std::runtime_error(bytes.error());
    return *bytes;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct Decoded {
    md::MavLinkFrame frame;
    common::CommonMessage message;
};

// Every valid frame of a datagram, decoded (a test's own reader, independent of the endpoint).
inline std::vector<Decoded> decode_all(const Bytes& datagram) {
    std::vector<Decoded> out;
    std::span<const std::uint8_t> rest(datagram);
    while (!rest.empty()) {
        auto frame = md::read_frame(rest);
        if (!frame) break;
        const auto extra = common::crc_extra(frame->message_id());
        if (!extra || !frame->checksum_matches(*extra)) continue;
        auto message = common::decode_common_message(frame->payload);
        if (message) out.push_back({*frame, *message});
    }
    return out;
}

inline common::Heartbeat gcs_heartbeat() {
    common::Heartbeat hb{};
    hb.type_ = common::MavType::Gcs;
    hb.autopilot = common::MavAutopilot::Invalid;
    hb.base_mode = common::MavModeFlag{192};
    hb.custom_mode = 0;
    hb.system_status = common::MavState::Active;
    hb.mavlink_version = 3;
    return hb;
}

inline common::Heartbeat vehicle_heartbeat(bool armed, std::uint32_t custom_mode = 0x03040000) {
    common::Heartbeat hb{};
    hb.type_ = common::MavType::Quadrotor;
    hb.autopilot = common::MavAutopilot::Px4;
    hb.base_mode = common::MavModeFlag{static_cast<std::uint8_t>(0x1D | (armed ? 0x80 : 0))};
    hb.custom_mode = custom_mode;
    hb.system_status = armed ? common::MavState::Active : common::MavState::Standby;
    hb.mavlink_version = 3;
    return hb;
}

// ---------------------------------------------------------------------------------------------
// Sockets

// A socket on 127.0.0.1 with a port chosen by the system. Its receive buffer holds seconds of
// telemetry, so that a test process held up by a busy machine loses no datagram.
inline std::shared_ptr<UdpSocket> loopback_socket(asio::io_context& io) {
    auto socket = std::make_shared<UdpSocket>(io, SocketAddress(asio::ip::address_v4::loopback(), 0));
    socket->set_option(asio::socket_base::receive_buffer_size(4 << 20));
    return socket;
}

// A plain blocking UDP socket on 127.0.0.1 with a port chosen by the system, for a test that
// plays the other side by hand.
class RawPeer {
public:
    RawPeer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
        // Room for seconds of telemetry: a test that a loaded machine holds up between two reads
        // must not lose what the vehicle sent meanwhile (the system caps it at rmem_max).
        const int room = 4 * 1024 * 1024;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;
    ~RawPeer() { ::close(fd_); }

    [[nodiscard]] SocketAddress address() const { return {asio::ip::address_v4::loopback(), port_}; }

    void send_to(const Bytes& bytes, const SocketAddress& to) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to.port());
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

    // The next datagram, or nullopt after `limit` without one.
    std::optional<Bytes> receive(std::chrono::milliseconds limit = 2000ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        Bytes buffer(2048);
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0) return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }

    // Decoded messages until one satisfies `pred` (returned) or `limit` passes (nullopt); every
    // message read is appended to `seen` when given. The limit bounds a hang: a loaded machine can
    // hold the vehicle up for seconds.
    template <class Pred>
    std::optional<Decoded> receive_until(Pred pred, std::chrono::milliseconds limit = 10s,
                                         std::vector<Decoded>* seen = nullptr) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            auto datagram = receive(left);
            if (!datagram) return std::nullopt;
            for (Decoded& d : decode_all(*datagram)) {
                if (seen) seen->push_back(d);
                if (pred(d)) return d;
            }
        }
    }
    template <class R>
    std::optional<R> receive_record(std::chrono::milliseconds limit = 10s, std::vector<Decoded>* seen = nullptr) const {
        auto d = receive_until([](const Decoded& x) { return x.message.template is<R>(); }, limit, seen);
        if (!d) return std::nullopt;
        return *d->message.template get_if<R>();
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// ---------------------------------------------------------------------------------------------
// The ground station's side of a link: a heartbeat every second, every datagram to the client.
// It yields after each datagram, so that on a single-threaded runtime the procedures read the
// client's broadcast between datagrams and never fall behind it, however long a stall of the
// process let datagrams pile up in the socket.

inline asio::awaitable<void> gcs_link_loop(std::shared_ptr<UdpSocket> socket, std::shared_ptr<mavlink::gcs::Gcs> gcs) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    support::async::Interval beat(ex, 1s);
    std::array<std::uint8_t, 1500> buffer{};
    const common::Heartbeat heartbeat = gcs_heartbeat();
    for (;;) {
        if (beat.next_due() <= std::chrono::steady_clock::now()) {
            co_await beat.tick();
            co_await gcs->endpoint().send_heartbeat(heartbeat);
            continue;
        }
        boost::system::error_code ec;
        const std::size_t n = socket->receive(asio::buffer(buffer), 0, ec);
        if (!ec) {
            gcs->handle_datagram(std::span<const std::uint8_t>(buffer.data(), n));
            co_await asio::post(ex, asio::use_awaitable);
            continue;
        }
        asio::steady_timer timer(ex, beat.next_due());
        if (ec == asio::error::would_block) {
            using namespace asio::experimental::awaitable_operators;
            auto tick = timer.async_wait(asio::use_awaitable);
            auto readable = socket->async_wait(UdpSocket::wait_read, asio::use_awaitable);
            co_await (std::move(tick) || std::move(readable));
        } else {
            co_await timer.async_wait(asio::use_awaitable);  // connection refused while the vehicle is away
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Outside programs

// A program whose standard output is read line by line while it runs: `command` run by /bin/sh,
// a tied child (a program it execs, `cd DIR && exec timeout ...`, ends with the test's process too).
class ChildProcess {
public:
    explicit ChildProcess(const std::string& command) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("cannot start: " + command);
        pid_ = ::support::testing::start_tied_child({"/bin/sh", "-c", command},
                                                    ::support::testing::ChildSetup().dup2(out[1], 1));
        ::close(out[1]);
        if (pid_ <= 0) {
            ::close(out[0]);
            throw std::runtime_error("cannot start: " + command);
        }
        pipe_ = ::fdopen(out[0], "r");
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() {
        if (pipe_ != nullptr) wait();
    }

    // The next line without its newline; nullopt at the end of the output.
    std::optional<std::string> line() {
        std::string out;
        char buf[4096];
        while (std::fgets(buf, sizeof buf, pipe_) != nullptr) {
            out += buf;
            if (!out.empty() && out.back() == '\n') {
                out.pop_back();
                return out;
            }
        }
        if (out.empty()) return std::nullopt;
        return out;
    }
    std::vector<std::string> rest() {
        std::vector<std::string> lines;
        while (auto l = line()) lines.push_back(std::move(*l));
        return lines;
    }
    // Waits for the exit; the exit status as from system().
    int wait() {
        std::fclose(pipe_);
        pipe_ = nullptr;
        int status = -1;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }

private:
    pid_t pid_ = -1;
    FILE* pipe_ = nullptr;
};

// The pinned node-mavlink peer scripts beside these tests; fails the test (never skips) when
// node or the package is missing: scripts/setup installs both.
inline std::filesystem::path node_peer_dir() {
    const auto dir = source_root() / "drone-commons" / "tests" / "peer";
    EXPECT_EQ(std::system("command -v node >/dev/null 2>&1"), 0) << "node is not installed: run scripts/setup";
    EXPECT_TRUE(std::filesystem::exists(dir / "node_modules" / "node-mavlink" / "package.json"))
        << "node-mavlink is missing: run scripts/setup";
    return dir;
}

}  // namespace drone_commons::testing
