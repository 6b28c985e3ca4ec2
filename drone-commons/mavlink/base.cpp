/*
 * Runs the MAVLink link to one UDP peer. Outgoing messages are encoded to frame bytes and sent as
 * datagrams; incoming bytes are searched for frames, which are validated and decoded one at a time
 * through a FrameReader. Beside that it tracks whether the peer is alive and joins chunked status
 * texts, handing them to the log and to a handler. Liveness and status texts each have their own
 * mutex, while the link counters are relaxed atomics. Decoding does not touch liveness or status
 * texts itself: mark_peer_seen and handle_status_text have to be called for that.
 */
#include "drone-commons/mavlink/base.hpp"

#include <algorithm>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "support/log.hpp"
#include "support/text/echo.hpp"
#include "support/text/utf8.hpp"

namespace drone_commons::mavlink::base {

namespace asio = boost::asio;
namespace log = support::log;
using md::MavLinkFrame;
using md::MavLinkVersion;

namespace {

constexpr std::uint32_t set_mode_id = 11;
constexpr std::uint32_t current_event_sequence_id = 411;
// SET_MODE's full payload: custom_mode (4 bytes), target_system, base_mode.
constexpr std::size_t set_mode_length = 6;

// Returns one past the end when there is no start byte, so the caller's remaining span is then
// empty.
const std::uint8_t* find_start_byte(std::span<const std::uint8_t> bytes) noexcept {
    return std::find_if(bytes.data(), bytes.data() + bytes.size(), [](std::uint8_t b) {
        return b == md::v1_start_byte || b == md::v2_start_byte;
    });
}

// The header of a received frame; its payload stays out of the log, since it may hold a secret
// (the decoded message's text redacts those fields).
std::string frame_text(const MavLinkFrame& f) {
    return fmt::format(
        "MavLinkFrame {{ version: {}, incompat_flags: {}, compat_flags: {}, sequence: {}, system_id: {}, "
        "component_id: {}, message_id: {}, payload_length: {}, checksum: {}, signed: {} }}",
        md::version_name(f.version()), f.incompat_flags, f.compat_flags, f.sequence, f.system_id, f.component_id,
        f.message_id(), f.payload.length, f.checksum, f.signature.has_value());
}

}  // namespace

std::string address_text(const SocketAddress& address) {
    const auto ip = address.address();
    // An IPv6 address contains colons itself; the brackets keep them apart from the one before the
    // port.
    if (ip.is_v6()) return fmt::format("[{}]:{}", ip.to_string(), address.port());
    return fmt::format("{}:{}", ip.to_string(), address.port());
}

// The socket must not be null. It is shared, so the non-blocking mode set here holds for its other
// users too.
MavlinkBase::MavlinkBase(std::uint8_t system_id, std::uint8_t component_id, std::shared_ptr<UdpSocket> socket,
                         SocketAddress peer)
    : peer_(peer), peer_text_(address_text(peer)), socket_(std::move(socket)), system_id_(system_id),
      component_id_(component_id) {
    // Sends are tried at once and wait for writability only when the socket cannot take them.
    socket_->non_blocking(true);
}

// Logs the loss only if the peer still counts as connected; after a timeout apply_peer_timeout has
// already logged it.
MavlinkBase::~MavlinkBase() {
    std::lock_guard lock(last_seen_mutex_);
    if (last_seen_) log::info(log_target, "connection lost with {}", peer_);
}

// ---------------------------------------------------------------------------------------------
// Sending

std::vector<std::uint8_t> MavlinkBase::frame_bytes(const md::DialectMessage& message) {
    // Both counters move before the encoding, so a message that fails to encode still counts as
    // sent and uses up a sequence number. The number has 8 bits and goes from 255 back to 0.
    sent_.fetch_add(1, std::memory_order_relaxed);
    const std::uint8_t sequence = sequence_.fetch_add(1, std::memory_order_relaxed);
    auto payload = message.encode(MavLinkVersion::V2);
    if (!payload) {
        log::debug(log_target, "failed to send message to {}: {}", peer_, payload.error().text());
        return {};
    }
    const MavLinkFrame frame = MavLinkFrame::build(sequence, system_id_, component_id_, *payload, message.crc_extra());
    std::vector<std::uint8_t> bytes;
    if (auto r = frame.serialize_to(bytes); !r) {
        log::debug(log_target, "failed to send message to {}: {}", peer_, r.error());
        return {};
    }
    return bytes;
}

// Not a coroutine itself: the message is encoded during the call, and the returned awaitable owns
// the bytes. The caller's message may therefore be gone before the awaitable runs, and sequence
// numbers follow the order of calls, not of awaits.
asio::awaitable<void> MavlinkBase::send_message(const md::DialectMessage& message) {
    return send_datagram(frame_bytes(message));
}

asio::awaitable<void> MavlinkBase::send_datagram(std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) co_return;  // the encoding failed and was logged
    boost::system::error_code ec;
    // Each pass tries the send again after the socket reports writable, since another user may
    // have filled it in between. A failed wait leaves its error in ec and ends the loop, so both
    // kinds of failure reach the one log line below.
    for (;;) {
        socket_->send_to(asio::buffer(bytes), peer_, 0, ec);
        if (ec != asio::error::would_block) break;
        co_await socket_->async_wait(UdpSocket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
    }
    if (ec) log::debug(log_target, "failed to send message to {}: {}", peer_, ec.message());
}

asio::awaitable<void> MavlinkBase::send_heartbeat(const md::DialectMessage& heartbeat) {
    log::trace(log_target, "sending heartbeat to {}", peer_);
    return send_then_apply_peer_timeout(frame_bytes(heartbeat));
}

// The timeout check rides on the heartbeat, so a silent peer is noticed even when nothing arrives.
// A failed send is only logged and does not skip the check.
asio::awaitable<void> MavlinkBase::send_then_apply_peer_timeout(std::vector<std::uint8_t> bytes) {
    auto send = send_datagram(std::move(bytes));
    co_await std::move(send);
    apply_peer_timeout(Clock::now());
}

// ---------------------------------------------------------------------------------------------
// Receiving

std::optional<MavLinkFrame> MavlinkBase::next_frame(FrameReader& reader) {
    // Every failed pass either leaves the loop or drops at least the start byte, so the search
    // ends on any input.
    while (!reader.bytes_.empty()) {
        const std::uint8_t* const end = reader.bytes_.data() + reader.bytes_.size();
        const std::uint8_t* const start = find_start_byte(reader.bytes_);
        std::span<const std::uint8_t> rest(start, end);
        auto frame = md::read_frame(rest);
        if (frame) {
            reader.frame_start_ = start;
            reader.bytes_ = rest;
            return std::move(*frame);
        }
        if (bad_input_.admit(log::Level::debug, peer_text_))
            log::debug(log_target, "mavlink recv error: {}", md::frame_read_error_text(frame.error()));
        // Without a start byte, start equals end and start + 1 would lie past the buffer, so this
        // exit must come first.
        if (frame.error() == md::FrameReadError::NoStartByte) break;
        // The start byte claims more bytes than are left: it was not a frame's.
        reader.bytes_ = std::span<const std::uint8_t>(start + 1, end);
    }
    // Drops the leftover bytes: another call on this reader returns nullopt at once instead of
    // reporting them again.
    reader.bytes_ = {};
    return std::nullopt;
}

std::optional<ReceivedMessage> MavlinkBase::decode_next_message(FrameReader& reader) {
    for (;;) {
        std::optional<MavLinkFrame> frame = next_frame(reader);
        if (!frame) return std::nullopt;
        if (log::enabled(log::Level::trace, log_target)) log::trace(log_target, "received frame: {}", frame_text(*frame));

        // A frame that cannot be validated (unknown message id, bad checksum) proves only that its
        // start byte was not a frame's: the search goes on at the next byte, so that stray bytes
        // never hide the frames behind them.
        const std::uint32_t id = frame->message_id();
        // reader.bytes_ already begins behind the frame. This span takes in the frame's own bytes
        // again, all but the first, for the checks below that reject it and resume the search
        // inside it.
        const std::span<const std::uint8_t> after_start(reader.frame_start_ + 1,
                                                        reader.bytes_.data() + reader.bytes_.size());
        const md::DialectMessageInfo* info = md::common::find_message_info(id);
        if (info == nullptr) {
            if (bad_input_.admit(log::Level::warn, peer_text_))
                log::warn(log_target, "failed to validate checksum: {}",
                          fmt::format("message id {} is not in the dialect", id));
            reader.bytes_ = after_start;
            continue;
        }
        if (!frame->checksum_matches(info->crc_extra)) {
            if (bad_input_.admit(log::Level::warn, peer_text_))
                log::warn(log_target, "failed to validate checksum: {}",
                          fmt::format("checksum {:#06x} of message {} does not match {:#06x}", frame->checksum, id,
                                      frame->compute_checksum(info->crc_extra)));
            reader.bytes_ = after_start;
            continue;
        }
        if (frame->version() == MavLinkVersion::V2 && (frame->incompat_flags & ~md::incompat_flag_signed) != 0) {
            // A flag we do not know may change the frame's layout: the frame cannot be read.
            if (bad_input_.admit(log::Level::debug, peer_text_))
                log::debug(log_target, "dropped frame of message {} with unknown incompatibility flags {:#04x}", id,
                           frame->incompat_flags);
            reader.bytes_ = after_start;
            continue;
        }
        // From here on the frame is known to be genuine, so continue skips it whole instead of
        // searching its bytes. This message is neither counted nor returned.
        if (id == current_event_sequence_id) continue;
        received_.fetch_add(1, std::memory_order_relaxed);

        md::DialectResult<md::common::CommonMessage> message = [&] {
            // base_mode is the last of the six bytes, at index 5. MAVLink 2 trims trailing zeros,
            // so a shorter payload has no base_mode byte and already reads as 0. The patch goes
            // into a copy after the checksum test, and the returned frame keeps the bytes as
            // received.
            if (id != set_mode_id || frame->payload.length != set_mode_length)
                return md::common::decode_common_message(frame->payload);
            // Senders fill SET_MODE's base_mode with values outside MAV_MODE; it is read as 0.
            md::MessagePayload patched = frame->payload;
            patched.bytes[set_mode_length - 1] = 0;
            return md::common::decode_common_message(patched);
        }();
        if (!message) {
            if (bad_input_.admit(log::Level::warn, peer_text_))
                log::warn(log_target, "failed to decode message {}: {}", id, message.error().text());
            continue;
        }
        if (log::enabled(log::Level::trace, log_target))
            log::trace(log_target, "decoded message: {}", debug_text_of(*message));
        return ReceivedMessage{std::move(*frame), std::move(*message)};
    }
}

// ---------------------------------------------------------------------------------------------
// Peer liveness

void MavlinkBase::mark_peer_seen(Clock::time_point now) {
    {
        // This lock is released before status_mutex_ is taken, so the two are never nested here
        // and a status handler run by the flush can call is_connected.
        std::lock_guard lock(last_seen_mutex_);
        if (!last_seen_) log::info(log_target, "connection established with {}", peer_);
        last_seen_ = now;
    }
    std::lock_guard lock(status_mutex_);
    flush_stale_status_text(status_, now);
}

void MavlinkBase::apply_peer_timeout(Clock::time_point now) {
    std::lock_guard lock(last_seen_mutex_);
    // Resetting the time makes the loss log once and lets the next mark_peer_seen log a new
    // connection. A peer not seen yet cannot time out.
    if (last_seen_ && now - *last_seen_ > peer_timeout) {
        log::info(log_target, "connection lost with {}", peer_);
        last_seen_.reset();
    }
}

// Stays true for a silent peer until apply_peer_timeout next runs.
bool MavlinkBase::is_connected() const {
    std::lock_guard lock(last_seen_mutex_);
    return last_seen_.has_value();
}

// Two separate loads, not one snapshot. The second number counts frames that passed validation,
// including those whose payload then failed to decode.
std::pair<std::uint32_t, std::uint32_t> MavlinkBase::link_counters() const noexcept {
    return {sent_.load(std::memory_order_relaxed), received_.load(std::memory_order_relaxed)};
}

// ---------------------------------------------------------------------------------------------
// Status-text reassembly

void MavlinkBase::handle_status_text(const md::common::Statustext& message, Clock::time_point now) {
    const auto severity = static_cast<std::uint8_t>(message.severity);
    std::lock_guard lock(status_mutex_);
    // Id 0 marks a text that fits in one message; any other id groups the chunks of a longer one.
    if (message.id == 0) {
        deliver_status_text(status_, severity, message.text);
        return;
    }
    auto& chunks = status_.chunks;
    auto it = chunks.find(message.id);
    if (it == chunks.end()) {
        if (chunks.size() >= status_text_max_sets) {
            // Bounded: the oldest text in progress goes out with what it has.
            auto oldest = std::min_element(chunks.begin(), chunks.end(), [](const auto& x, const auto& y) {
                return x.second.created < y.second.created;
            });
            // Delivered before the erase, since the set lives in the map.
            deliver_chunk_set(status_, oldest->second, oldest->second.severity);
            chunks.erase(oldest);
        }
        it = chunks.emplace(message.id, ChunkSet{now, severity, {}}).first;
    }
    ChunkSet& set = it->second;
    // Chunks may come in any order: chunk 2 arriving first makes three slots, with 0 and 1 still
    // empty. A repeated chunk overwrites its slot.
    if (message.chunk_seq >= set.slots.size()) set.slots.resize(std::size_t{message.chunk_seq} + 1);
    ChunkSlot& slot = set.slots[message.chunk_seq];
    const bool has_nul = std::find(message.text.begin(), message.text.end(), 0) != message.text.end();
    // State 0 is a chunk not yet here, 1 a full chunk, 2 one with a zero byte, which ends the
    // text. A text of 120 bytes has two full chunks of 50 and a third with 20 bytes and zeros; if
    // they arrive as 2, 0, 1, it is complete only at the last. Without an ending chunk the set
    // waits for eviction or its age limit.
    slot.state = has_nul ? 2 : 1;
    slot.text = message.text;

    const bool ended = std::any_of(set.slots.begin(), set.slots.end(), [](const ChunkSlot& s) { return s.state == 2; });
    const bool gap = std::any_of(set.slots.begin(), set.slots.end(), [](const ChunkSlot& s) { return s.state == 0; });
    if (ended && !gap) {
        deliver_chunk_set(status_, set, severity);
        chunks.erase(it);
    }
}

void MavlinkBase::set_status_text_handler(StatusTextHandler handler) {
    // Declared before the lock, so the old handler is destroyed after the mutex is released.
    // Handlers run under that mutex, so once this returns the old one is no longer running and
    // will not be called again.
    StatusTextHandler previous;
    std::lock_guard lock(status_mutex_);
    previous = std::exchange(status_.handler, std::move(handler));
}

std::size_t MavlinkBase::status_texts_in_progress() const {
    std::lock_guard lock(status_mutex_);
    return status_.chunks.size();
}

// The caller holds status_mutex_. Age counts from a set's first chunk, and later chunks do not
// extend it.
void MavlinkBase::flush_stale_status_text(StatusState& status, Clock::time_point now) {
    for (auto it = status.chunks.begin(); it != status.chunks.end();) {
        if (now - it->second.created >= status_text_max_age) {
            deliver_chunk_set(status, it->second, it->second.severity);
            it = status.chunks.erase(it);
        } else {
            ++it;
        }
    }
}

// Bytes are joined before the UTF-8 conversion, so a character split between two chunks stays
// whole. A missing chunk between others ends up as 50 spaces.
void MavlinkBase::deliver_chunk_set(StatusState& status, const ChunkSet& set, std::uint8_t severity) {
    // The texts of all slots in order, empty slots as zero bytes.
    std::vector<std::uint8_t> joined;
    joined.reserve(set.slots.size() * 50);
    for (const ChunkSlot& slot : set.slots) joined.insert(joined.end(), slot.text.begin(), slot.text.end());
    deliver_status_text(status, severity, joined);
}

// Runs with status_mutex_ held, and so does the handler, which must not call methods that take it.
void MavlinkBase::deliver_status_text(StatusState& status, std::uint8_t severity, std::span<const std::uint8_t> bytes) {
    std::string text = support::text::lossy_utf8(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    while (!text.empty() && text.back() == '\0') text.pop_back();
    std::replace(text.begin(), text.end(), '\0', ' ');

    const log::Level level = severity <= 2 ? log::Level::error
                             : severity <= 4 ? log::Level::warn
                             : severity <= 6 ? log::Level::info
                                             : log::Level::debug;
    // The vehicle's text, with its control characters escaped.
    if (log::enabled(level, log_target)) {
        support::text::EchoForm form;
        form.limit = 1024;
        log::log(level, log_target, "{}", support::text::echo(text, form));
    }
    // The handler gets the text unescaped and at full length; the escaping and the limit apply to
    // the log line alone.
    if (status.handler) status.handler(severity, std::move(text));
}

}  // namespace drone_commons::mavlink::base
