#pragma once
// One MAVLink endpoint over UDP that talks to exactly one peer address: it numbers and sends
// messages of the compiled-in common dialect in MAVLink 2 frames, decodes the frames of the
// datagrams its owner receives, tracks from the peer's heartbeats whether the peer is alive,
// and reassembles status texts that arrive in chunks.
//
// The endpoint never reads its socket: the owner's loop receives each datagram and hands the
// bytes to decode_next_message through a FrameReader. Sends are made on the shared socket
// without waiting unless the socket cannot take the datagram yet; they never fail towards the
// caller (failures are logged).
//
//     MavlinkBase base(254, 190, socket, vehicle);
//     co_await base.send(heartbeat);                  // any encodable record of the dialect
//     FrameReader reader(bytes);
//     while (auto m = base.decode_next_message(reader)) handle(m->frame.system_id, m->message);

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/core.h>

#include "mavlink-dialects/frame/frame.hpp"
#include "mavlink-dialects/mavlink/dialects/common/common.hpp"
#include "support/log_limit.hpp"

namespace drone_commons::mavlink::base {

namespace md = mavlink_dialects;

using UdpSocket = boost::asio::ip::udp::socket;
using SocketAddress = boost::asio::ip::udp::endpoint;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view log_target = "drone_commons::mavlink::base";

// A peer whose last heartbeat is older than this at a heartbeat of ours is lost.
inline constexpr auto peer_timeout = std::chrono::seconds(5);
// An unfinished chunked status text this old is delivered with what has arrived.
inline constexpr auto status_text_max_age = std::chrono::seconds(1);
// Chunked status texts in progress at once; a new one beyond this delivers the oldest first.
inline constexpr std::size_t status_text_max_sets = 32;

// "127.0.0.1:14550", "[::1]:14550".
std::string address_text(const SocketAddress& address);

// The one-line text of a dialect value (message, record, enumeration member), as log lines show it.
template <class T>
std::string debug_text_of(const T& value) {
    std::string text;
    md::common::debug_text(text, value);
    return text;
}

// Receives the severity (a MAV_SEVERITY number) and the text of every finished status text.
// It runs on the receiving loop with the endpoint's status state locked: it must not call the
// status operations of the same endpoint, and it should return promptly.
using StatusTextHandler = std::function<void(std::uint8_t severity, std::string text)>;

// The cursor over one received datagram. The bytes stay where the caller keeps them.
class FrameReader {
public:
    explicit FrameReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    // Bytes not yet read.
    [[nodiscard]] std::size_t remaining() const noexcept { return bytes_.size(); }

private:
    friend class MavlinkBase;
    std::span<const std::uint8_t> bytes_;
    const std::uint8_t* frame_start_ = nullptr;  // the start byte of the frame read last
};

// A decoded message with the frame it came in (whose header tells the sender).
struct ReceivedMessage {
    md::MavLinkFrame frame;
    md::common::CommonMessage message;
};

class MavlinkBase {
public:
    // `socket` must be open; it is switched to non-blocking mode.
    MavlinkBase(std::uint8_t system_id, std::uint8_t component_id, std::shared_ptr<UdpSocket> socket,
                SocketAddress peer);
    MavlinkBase(const MavlinkBase&) = delete;
    MavlinkBase& operator=(const MavlinkBase&) = delete;
    // Logs "connection lost with {}" when the peer is connected.
    ~MavlinkBase();

    [[nodiscard]] const SocketAddress& peer() const noexcept { return peer_; }
    [[nodiscard]] std::uint8_t system_id() const noexcept { return system_id_; }
    [[nodiscard]] std::uint8_t component_id() const noexcept { return component_id_; }
    [[nodiscard]] const std::shared_ptr<UdpSocket>& socket() const noexcept { return socket_; }

    // Numbers and frames `message` at once and sends the datagram when awaited. Counts the
    // attempt whatever happens; a failure is logged at debug level.
    boost::asio::awaitable<void> send_message(const md::DialectMessage& message);
    template <md::common::DialectRecord R>
    boost::asio::awaitable<void> send(const R& record) {
        const md::common::Sendable<R> message(record);
        return send_message(message);
    }

    // Frames the heartbeat at once; when awaited, sends it and then applies the peer timeout.
    boost::asio::awaitable<void> send_heartbeat(const md::DialectMessage& heartbeat);
    template <md::common::DialectRecord R>
    boost::asio::awaitable<void> send_heartbeat(const R& record) {
        const md::common::Sendable<R> message(record);
        return send_heartbeat(message);
    }

    // The next frame of the datagram; none once no further frame can be read. A start byte
    // that does not lead to a whole frame is skipped and the search goes on at the next byte.
    std::optional<md::MavLinkFrame> next_frame(FrameReader& reader);
    // The next frame with a valid checksum and its decoded message; none when the datagram
    // holds no further usable frame. Counts every frame that passes the checksum.
    std::optional<ReceivedMessage> decode_next_message(FrameReader& reader);

    // The loops call this for every HEARTBEAT they accept from the peer.
    void mark_peer_seen(Clock::time_point now = Clock::now());
    // Forgets the peer when it was last seen more than peer_timeout before `now`.
    void apply_peer_timeout(Clock::time_point now = Clock::now());
    [[nodiscard]] bool is_connected() const;
    // (sent, received).
    [[nodiscard]] std::pair<std::uint32_t, std::uint32_t> link_counters() const noexcept;

    // Status-text reassembly.
    void handle_status_text(const md::common::Statustext& message, Clock::time_point now = Clock::now());
    void set_status_text_handler(StatusTextHandler handler);
    [[nodiscard]] std::size_t status_texts_in_progress() const;

private:
    struct ChunkSlot {
        std::uint8_t state = 0;  // 0 empty, 1 a chunk, 2 a chunk whose text holds a NUL
        std::array<std::uint8_t, 50> text{};
    };
    struct ChunkSet {
        Clock::time_point created;
        std::uint8_t severity = 0;
        std::vector<ChunkSlot> slots;  // indexed by chunk_seq
    };
    struct StatusState {
        std::unordered_map<std::uint16_t, ChunkSet> chunks;
        StatusTextHandler handler;
    };

    boost::asio::awaitable<void> send_datagram(std::vector<std::uint8_t> bytes);
    boost::asio::awaitable<void> send_then_apply_peer_timeout(std::vector<std::uint8_t> bytes);
    // Frames `message` with the next sequence number; empty when encoding fails (logged).
    std::vector<std::uint8_t> frame_bytes(const md::DialectMessage& message);

    static void flush_stale_status_text(StatusState& status, Clock::time_point now);
    static void deliver_status_text(StatusState& status, std::uint8_t severity, std::span<const std::uint8_t> bytes);
    static void deliver_chunk_set(StatusState& status, const ChunkSet& set, std::uint8_t severity);

    SocketAddress peer_;
    std::string peer_text_;
    // The lines that the peer's bad frames cause: a datagram of junk gives a few, not one per byte.
    support::log::PeerLimit bad_input_{log_target};
    std::shared_ptr<UdpSocket> socket_;
    std::uint8_t system_id_;
    std::uint8_t component_id_;
    std::atomic<std::uint8_t> sequence_{0};
    std::atomic<std::uint32_t> sent_{0};
    std::atomic<std::uint32_t> received_{0};

    mutable std::mutex last_seen_mutex_;
    std::optional<Clock::time_point> last_seen_;

    mutable std::mutex status_mutex_;
    StatusState status_;
};

}  // namespace drone_commons::mavlink::base

// Socket addresses in log lines, formatted only when the line is written.
template <>
struct fmt::formatter<drone_commons::mavlink::base::SocketAddress> {
    constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
    auto format(const drone_commons::mavlink::base::SocketAddress& address, fmt::format_context& ctx) const {
        // Copied as it is: fmt::format_to would compile fmt's whole formatting engine into every
        // unit that logs an address.
        const std::string text = drone_commons::mavlink::base::address_text(address);
        return std::copy(text.begin(), text.end(), ctx.out());
    }
};
