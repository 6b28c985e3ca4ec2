#include "zenoh/link.hpp"

#include "zenoh/on_strand.hpp"
#include "zenoh/wire/codec.hpp"
#include "support/async/notify.hpp"
#include "support/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <cstring>
#include <deque>
#include <random>

namespace zenoh::detail {

namespace asio = boost::asio;
namespace log = support::log;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr std::size_t max_reassembly = 16u << 20;  // bytes of one fragmented message
// Messages a link's reader delivers before it lets what waits on its thread run (see `reader`).
constexpr std::size_t turn_messages = 64;
constexpr auto handshake_timeout = std::chrono::seconds(10);
constexpr std::uint8_t default_resolution = 0x0a;
constexpr std::uint8_t reason_unresponsive = 0x06;
// Unsent messages that cannot be dropped (declarations, queries, replies) beyond which a link is given up.
constexpr std::size_t unresponsive_bytes = 32u << 20;

std::atomic<std::uint64_t> next_link_id{1};

std::uint64_t random_u64() {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) | rd();
}

std::string_view reason_text(std::uint8_t reason) {
    switch (reason) {
        case 0: return "generic";
        case 1: return "unsupported";
        case 2: return "invalid";
        case 3: return "max sessions";
        case 4: return "max links";
        case 5: return "expired";
        case 6: return "unresponsive";
        case 7: return "connection to self";
        default: return "unknown";
    }
}

// Smaller of each 2-bit field of two resolution bytes.
std::uint8_t min_resolution(std::uint8_t a, std::uint8_t b) {
    std::uint8_t out = 0;
    for (int shift = 0; shift < 8; shift += 2) {
        std::uint8_t fa = (a >> shift) & 3, fb = (b >> shift) & 3;
        out |= static_cast<std::uint8_t>(std::min(fa, fb) << shift);
    }
    return out;
}

std::string endpoint_text(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("tcp/[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("tcp/{}:{}", ep.address().to_string(), ep.port());
}

class TcpLink final : public Link, public std::enable_shared_from_this<TcpLink> {
public:
    TcpLink(std::shared_ptr<Core> core, Strand strand, tcp::socket socket)
        : core_(core), config_(core->config()), zid_(core->zid()), strand_(std::move(strand)),
          socket_(std::move(socket)), id_(next_link_id.fetch_add(1)), rx_(1u << 18) {}

    std::uint64_t id() const override { return id_; }
    const ZenohId& remote_zid() const override { return remote_zid_; }
    WhatAmI remote_whatami() const override { return remote_whatami_; }

    using Link::send;
    void send(std::shared_ptr<const Bytes> message, bool droppable, support::async::HeldWakes& wakes) override {
        {
            std::lock_guard lock(qmu_);
            if (dead_ || close_reason_) return;
            const std::size_t unsent = queued_bytes_ + writing_bytes_;
            if (droppable && unsent > config_.send_queue_bytes) {
                if (dropped_++ % 1000 == 0)
                    log::warn(log_target, "{}: send queue full, dropped {} publication(s)", remote_zid_.to_string(),
                              dropped_);
                return;
            }
            if (unsent > std::max(4 * config_.send_queue_bytes, unresponsive_bytes)) {
                log::warn(log_target, "closing session with {}: it does not read what we send",
                          remote_zid_.to_string());
                close_reason_ = reason_unresponsive;
                close_requested_ = Clock::now();
            } else {
                queued_bytes_ += message->size();
                queue_.push_back(std::move(message));
            }
        }
        wake_.notify_one(wakes);
    }

    void close(std::uint8_t reason) override {
        {
            std::lock_guard lock(qmu_);
            if (dead_ || close_reason_) return;
            close_reason_ = reason;
            close_requested_ = Clock::now();
        }
        wake_.notify_one();
    }

    // ---- handshake ----

    asio::awaitable<support::Result<void>> handshake(bool initiator) {
        auto self = shared_from_this();
        asio::steady_timer deadline(strand_, handshake_timeout);
        deadline.async_wait([self](const boost::system::error_code& ec) {
            if (!ec) {
                boost::system::error_code ignored;
                self->socket_.close(ignored);
            }
        });
        support::Result<void> r;
        if (initiator) {
            r = co_await initiate();
        } else {
            r = co_await accept();
        }
        deadline.cancel();
        if (!r && socket_.is_open()) {
            boost::system::error_code ignored;
            socket_.close(ignored);
        }
        co_return r;
    }

    // Registers the opened link with the core (which sends it our declarations); false when the core is gone.
    bool register_with_core() {
        std::shared_ptr<Core> core = core_.lock();
        if (core && core->link_opened(shared_from_this())) return true;
        boost::system::error_code ignored;
        socket_.close(ignored);
        return false;
    }

    // Runs a registered link until it ends: reader here, writer and lease watchdog beside it.
    asio::awaitable<void> run() {
        auto self = shared_from_this();
        last_rx_ = last_tx_ = Clock::now();
        asio::co_spawn(strand_, [self]() { return self->writer(); }, asio::detached);
        asio::co_spawn(strand_, [self]() { return self->watchdog(); }, asio::detached);
        co_await reader();
        {
            std::lock_guard lock(qmu_);
            dead_ = true;
            queue_.clear();
            queued_bytes_ = 0;
        }
        boost::system::error_code ignored;
        socket_.close(ignored);
        wake_.notify_one();
        if (auto c = core_.lock()) c->link_closed(id_);
    }

private:
    // ---- batches ----

    // Where the next batch is, once it has been read whole.
    enum class Buffered { batch, more, empty };
    // `batch`: its bytes in `out` (without the length prefix), valid until the next call; `more`: more must be
    // read first, and the buffer's end has room for it; `empty`: the batch announced is empty.
    Buffered buffered_batch(ByteView& out) {
        std::size_t have = rx_end_ - rx_begin_;
        if (have >= 2) {
            std::size_t len = rx_[rx_begin_] | (rx_[rx_begin_ + 1] << 8);
            if (len == 0) return Buffered::empty;
            if (have >= 2 + len) {
                out = ByteView(rx_.data() + rx_begin_ + 2, len);
                rx_begin_ += 2 + len;
                return Buffered::batch;
            }
        }
        if (rx_begin_ > 0) {
            std::memmove(rx_.data(), rx_.data() + rx_begin_, have);
            rx_begin_ = 0;
            rx_end_ = have;
        }
        return Buffered::more;
    }

    // Why a read of the socket ended the stream, if it did.
    static std::optional<std::string> read_error(const boost::system::error_code& ec) {
        if (!ec) return std::nullopt;
        if (ec == asio::error::eof) return "connection closed by the other side";
        return ec.message();
    }

    // The next batch without its length prefix; valid until the next call. (The running reader reads in line.)
    asio::awaitable<support::Result<ByteView>> next_batch() {
        for (;;) {
            ByteView out;
            const Buffered b = buffered_batch(out);
            if (b == Buffered::batch) co_return out;
            if (b == Buffered::empty) co_return support::fail("empty batch");
            boost::system::error_code ec;
            std::size_t n = co_await socket_.async_read_some(asio::buffer(rx_.data() + rx_end_, rx_.size() - rx_end_),
                                                             asio::redirect_error(asio::use_awaitable, ec));
            if (auto why = read_error(ec)) co_return support::fail(*why);
            rx_end_ += n;
        }
    }

    asio::awaitable<support::Result<void>> write_now(Bytes bytes) {
        boost::system::error_code ec;
        co_await asio::async_write(socket_, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return support::fail(ec.message());
        co_return support::Result<void>{};
    }

    asio::awaitable<support::Result<wire::TransportMessage>> read_handshake_message() {
        auto batch = co_await next_batch();
        if (!batch) co_return support::fail(batch.error());
        auto decoded = wire::decode_batch(*batch);
        if (!decoded) co_return support::fail(decoded.error());
        if (decoded->messages.size() != 1) co_return support::fail("expected one handshake message in a batch");
        co_return std::move(decoded->messages[0]);
    }

    asio::awaitable<support::Result<void>> initiate() {
        wire::Init syn;
        syn.whatami = config_.mode;
        syn.zid = zid_;
        syn.patch = 1;
        auto w1 = co_await write_now(wire::encode_batch(syn));
        if (!w1) co_return w1;
        auto m = co_await read_handshake_message();
        if (!m) co_return support::fail(m.error());
        auto* ack = std::get_if<wire::Init>(&*m);
        if (!ack || !ack->ack) co_return support::fail("expected an InitAck");
        std::uint8_t res = ack->resolution.value_or(default_resolution);
        if (min_resolution(res, default_resolution) != res) co_return support::fail("InitAck raised the resolution");
        batch_size_ = ack->batch_size;
        if (batch_size_ < 64) co_return support::fail("batch size too small");
        set_resolution(res);
        patch_ = std::min<std::uint64_t>(ack->patch.value_or(0), 1);
        remote_zid_ = ack->zid;
        remote_whatami_ = ack->whatami;
        if (remote_zid_ == zid_) co_return support::fail("connection to self");
        wire::Open open;
        open.lease_ms = static_cast<std::uint64_t>(config_.lease.count());
        open.initial_sn = tx_sn_ = random_u64() & sn_mask_;
        open.cookie = ack->cookie;
        auto w2 = co_await write_now(wire::encode_batch(open));
        if (!w2) co_return w2;
        auto m2 = co_await read_handshake_message();
        if (!m2) co_return support::fail(m2.error());
        auto* oack = std::get_if<wire::Open>(&*m2);
        if (!oack || !oack->ack) co_return support::fail("expected an OpenAck");
        lease_ = std::min(config_.lease, std::chrono::milliseconds(std::max<std::uint64_t>(oack->lease_ms, 100)));
        co_return support::Result<void>{};
    }

    asio::awaitable<support::Result<void>> accept() {
        auto m = co_await read_handshake_message();
        if (!m) co_return support::fail(m.error());
        auto* syn = std::get_if<wire::Init>(&*m);
        if (!syn || syn->ack) co_return support::fail("expected an InitSyn");
        remote_zid_ = syn->zid;
        remote_whatami_ = syn->whatami;
        if (remote_zid_ == zid_) co_return support::fail("connection to self");
        wire::Init ack;
        ack.ack = true;
        ack.whatami = config_.mode;
        ack.zid = zid_;
        std::uint8_t res = min_resolution(syn->resolution.value_or(default_resolution), default_resolution);
        batch_size_ = syn->resolution ? std::min<std::uint16_t>(syn->batch_size, 65535) : 65535;
        if (batch_size_ < 64) co_return support::fail("batch size too small");
        set_resolution(res);
        if (res != default_resolution || batch_size_ != 65535) {
            ack.resolution = res;
            ack.batch_size = batch_size_;
        }
        if (syn->patch) {
            patch_ = std::min<std::uint64_t>(*syn->patch, 1);
            ack.patch = patch_;
        }
        std::uint64_t cookie = random_u64();
        for (int i = 0; i < 8; ++i) ack.cookie.push_back(static_cast<std::uint8_t>(cookie >> (8 * i)));
        auto w1 = co_await write_now(wire::encode_batch(ack));
        if (!w1) co_return w1;
        auto m2 = co_await read_handshake_message();
        if (!m2) co_return support::fail(m2.error());
        auto* open = std::get_if<wire::Open>(&*m2);
        if (!open || open->ack) co_return support::fail("expected an OpenSyn");
        if (open->cookie != ack.cookie) co_return support::fail("the OpenSyn cookie does not match");
        lease_ = std::min(config_.lease, std::chrono::milliseconds(std::max<std::uint64_t>(open->lease_ms, 100)));
        wire::Open oack;
        oack.ack = true;
        oack.lease_ms = static_cast<std::uint64_t>(config_.lease.count());
        oack.initial_sn = tx_sn_ = random_u64() & sn_mask_;
        auto w2 = co_await write_now(wire::encode_batch(oack));
        if (!w2) co_return w2;
        co_return support::Result<void>{};
    }

    void set_resolution(std::uint8_t res) {
        int bits = 8 << (res & 3);
        sn_mask_ = bits >= 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << bits) - 1);
    }

    // ---- running ----

    asio::awaitable<void> reader() {
        for (;;) {
            // A turn ends once it has delivered `turn_messages`, at the end of a batch: with more read ahead,
            // what waits on this thread (our own writers, the readers of what we just delivered) runs first. A
            // router flooded on one link so keeps its other links fed, and the small batches of a steady
            // stream, read together, cost one turn rather than one each (a turn is a post through the strand).
            if (rx_end_ - rx_begin_ >= 2 && delivered_ >= turn_messages) {
                delivered_ = 0;
                co_await asio::post(strand_, asio::use_awaitable);
            }
            // The next batch, read here rather than by a coroutine of its own: a batch costs no frame made,
            // resumed and destroyed.
            ByteView batch;
            for (Buffered b; (b = buffered_batch(batch)) != Buffered::batch;) {
                std::optional<std::string> why;
                if (b == Buffered::empty) {
                    why = "empty batch";
                } else {
                    delivered_ = 0;  // what waits on this thread runs before the read completes
                    boost::system::error_code ec;
                    const std::size_t n =
                        co_await socket_.async_read_some(asio::buffer(rx_.data() + rx_end_, rx_.size() - rx_end_),
                                                         asio::redirect_error(asio::use_awaitable, ec));
                    why = read_error(ec);
                    if (!why) rx_end_ += n;
                }
                if (why) {
                    std::lock_guard lock(qmu_);
                    if (!close_reason_ && !dead_)
                        log::info(log_target, "session with {} ended: {}", remote_zid_.to_string(), *why);
                    co_return;
                }
            }
            last_rx_ = Clock::now();
            wire::DecodedBatch* decoded = &decoded_;
            if (auto ok = wire::decode_batch_into(batch, decoded_); !ok) {
                log::warn(log_target, "closing session with {}: invalid message: {}", remote_zid_.to_string(),
                          ok.error().message());
                close(wire::close_reason::invalid);
                co_await drain();
                co_return;
            }
            if (decoded->dropped)
                log::debug(log_target, "dropped {} message(s) with unknown mandatory extensions", decoded->dropped);
            std::shared_ptr<Core> core = core_.lock();
            if (!core) co_return;
            // What the batch's messages woke (a subscriber's reader, the queue that its pass-on fed; in a router,
            // the writer of each link they go on to) is woken once the batch is delivered, or before the link
            // waits: once for a batch, not once for its first message and again for the ones that came while
            // that one was taken, and a router sends on what came in one batch in one. This thread goes back to
            // its socket then: they run on it next.
            support::async::HeldWakes wakes;
            wakes.continue_here();
            for (wire::TransportMessage& tm : decoded->messages) {
                ++delivered_;
                if (auto* f = std::get_if<wire::Frame>(&tm)) {
                    const std::span<wire::NetworkMessage> messages(f->messages);
                    delivered_ += messages.size();
                    for (std::size_t at = 0; at < messages.size();) {
                        at += core->on_messages(id_, messages.subspan(at), full_, wakes);
                        if (!full_.empty()) {
                            wakes.complete_all();
                            co_await wait_for_room();
                        }
                    }
                } else if (auto* frag = std::get_if<wire::Fragment>(&tm)) {
                    const bool ok = reassemble(*core, std::move(*frag), wakes);
                    wakes.complete_all();
                    if (!ok) {
                        co_await drain();
                        co_return;
                    }
                    if (!full_.empty()) co_await wait_for_room();
                } else if (auto* c = std::get_if<wire::Close>(&tm)) {
                    log::info(log_target, "session with {} closed by the other side ({})", remote_zid_.to_string(),
                              reason_text(c->reason));
                    co_return;
                } else if (std::holds_alternative<wire::Init>(tm) || std::holds_alternative<wire::Open>(tm)) {
                    log::warn(log_target, "closing session with {}: handshake message on an open session",
                              remote_zid_.to_string());
                    close(wire::close_reason::invalid);
                    wakes.complete_all();
                    co_await drain();
                    co_return;
                }
            }
        }
    }

    // A delivery filled subscriber queues: nothing more is read (and so the other side, once our socket is full,
    // drops what it cannot send) until each has room again or its reader proved stuck.
    // Meanwhile what the other side sent waits in our socket: the lease does not run out on it.
    asio::awaitable<void> wait_for_room() {
        holding_ = true;
        for (const std::shared_ptr<SampleQueue>& queue : full_) co_await queue->wait_for_room(config_.reader_patience);
        full_.clear();
        holding_ = false;
        last_rx_ = Clock::now();
    }

    // After we asked to close: discards input until the writer has sent CLOSE and closed the socket (or the
    // watchdog gave up on it).
    asio::awaitable<void> drain() {
        for (;;) {
            boost::system::error_code ec;
            co_await socket_.async_read_some(asio::buffer(rx_), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
        }
    }

    // Appends one fragment; decodes the message when complete. False when the session must end.
    bool reassemble(Core& core, wire::Fragment&& f, support::async::HeldWakes& wakes) {
        if (f.drop) {
            frag_.clear();
            frag_active_ = false;
            return true;
        }
        bool contiguous = frag_active_ && f.sn == ((frag_sn_ + 1) & sn_mask_);
        if (f.first || (patch_ == 0 && !contiguous)) {
            frag_.clear();
            frag_active_ = true;
        } else if (!contiguous) {
            frag_.clear();  // a gap or a fragment without a start: discard
            frag_active_ = false;
            return true;
        }
        frag_sn_ = f.sn;
        if (frag_.size() + f.payload.size() > max_reassembly) {
            log::warn(log_target, "closing session with {}: fragmented message larger than {} bytes",
                      remote_zid_.to_string(), max_reassembly);
            close(wire::close_reason::invalid);
            return false;
        }
        frag_.insert(frag_.end(), f.payload.begin(), f.payload.end());
        if (f.more) return true;
        frag_active_ = false;
        auto m = wire::decode_network(frag_);
        frag_.clear();
        if (!m) {
            log::warn(log_target, "closing session with {}: invalid fragmented message: {}", remote_zid_.to_string(),
                      m.error().message());
            close(wire::close_reason::invalid);
            return false;
        }
        if (*m) core.on_message(id_, std::move(**m), full_, wakes);
        return true;
    }

    std::uint64_t take_sn() {
        std::uint64_t sn = tx_sn_;
        tx_sn_ = (tx_sn_ + 1) & sn_mask_;
        return sn;
    }

    // Packs queued messages into frames (one frame per batch, each batch within the negotiated size).
    void pack(std::deque<std::shared_ptr<const Bytes>>& items, Bytes& out) {
        const std::size_t max_body = batch_size_ - 2;  // the prefix counts in the batch size
        std::size_t batch_start = std::string::npos;
        auto finish_batch = [&] {
            if (batch_start == std::string::npos) return;
            std::size_t len = out.size() - batch_start - 2;
            out[batch_start] = static_cast<std::uint8_t>(len & 0xff);
            out[batch_start + 1] = static_cast<std::uint8_t>(len >> 8);
            batch_start = std::string::npos;
        };
        for (const auto& item : items) {
            const Bytes& msg = *item;
            if (batch_start != std::string::npos && out.size() - batch_start - 2 + msg.size() <= max_body) {
                out.insert(out.end(), msg.begin(), msg.end());
                continue;
            }
            finish_batch();
            if (msg.size() + 1 + 10 <= max_body) {
                batch_start = out.size();
                out.push_back(0);
                out.push_back(0);
                wire::Writer w(out);
                w.u8(0x25);  // FRAME, reliable
                w.zint(take_sn());
                out.insert(out.end(), msg.begin(), msg.end());
                continue;
            }
            // too large for one batch: fragments, each alone in its batch
            const std::size_t chunk = max_body - 1 - 10 - 1;
            for (std::size_t off = 0; off < msg.size(); off += chunk) {
                std::size_t n = std::min(chunk, msg.size() - off);
                bool more = off + n < msg.size();
                bool first = off == 0 && patch_ >= 1;
                std::size_t start = out.size();
                out.push_back(0);
                out.push_back(0);
                wire::Writer w(out);
                w.u8(static_cast<std::uint8_t>(0x26 | (more ? 0x40 : 0) | (first ? 0x80 : 0)));
                w.zint(take_sn());
                if (first) w.u8(0x02);
                out.insert(out.end(), msg.begin() + static_cast<std::ptrdiff_t>(off),
                           msg.begin() + static_cast<std::ptrdiff_t>(off + n));
                std::size_t len = out.size() - start - 2;
                out[start] = static_cast<std::uint8_t>(len & 0xff);
                out[start + 1] = static_cast<std::uint8_t>(len >> 8);
            }
        }
        finish_batch();
    }

    asio::awaitable<void> writer() {
        auto self = shared_from_this();
        std::deque<std::shared_ptr<const Bytes>> items;
        Bytes out;
        for (;;) {
            co_await wake_.notified();
            for (;;) {
                bool keepalive = false;
                std::optional<std::uint8_t> reason;
                {
                    std::lock_guard lock(qmu_);
                    if (dead_) co_return;
                    items.swap(queue_);
                    writing_bytes_ = queued_bytes_;  // still unsent until written
                    queued_bytes_ = 0;
                    keepalive = std::exchange(keepalive_, false);
                    reason = close_reason_;
                }
                out.clear();
                if (keepalive && items.empty()) {
                    out.insert(out.end(), {0x01, 0x00, 0x04});
                }
                pack(items, out);
                items.clear();
                if (reason) {
                    Bytes c = wire::encode_batch(wire::Close{true, *reason});
                    out.insert(out.end(), c.begin(), c.end());
                }
                if (out.empty()) break;
                boost::system::error_code ec;
                co_await asio::async_write(socket_, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
                last_tx_ = Clock::now();
                {
                    std::lock_guard lock(qmu_);
                    writing_bytes_ = 0;
                }
                if (ec || reason) {
                    boost::system::error_code ignored;
                    socket_.shutdown(tcp::socket::shutdown_both, ignored);
                    socket_.close(ignored);
                    co_return;
                }
            }
        }
    }

    asio::awaitable<void> watchdog() {
        auto self = shared_from_this();
        asio::steady_timer timer(strand_);
        const auto tick = std::max<Clock::duration>(lease_ / 12, std::chrono::milliseconds(20));
        // Where the other side's silence counts from: the last receipt, later by the stalls of this
        // process since.
        Clock::time_point silent_from{};
        for (;;) {
            timer.expires_after(tick);
            boost::system::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            auto now = Clock::now();
            // A wake-up more than a tick late: this process did not run for a while (it was stopped, or
            // starved of the processor). What the other side sent meanwhile waits in our socket, or has
            // been read and waits for the reader, which may run only after us: the time we did not run
            // does not count as the other side's silence. (Late at every tick, the lease still runs
            // out after as many ticks as without.)
            silent_from = std::max(silent_from, last_rx_);
            if (const auto late = now - timer.expiry(); late > tick) silent_from += late;
            bool wake = false;
            {
                std::lock_guard lock(qmu_);
                if (dead_) co_return;
                if (close_reason_) {
                    if (now - close_requested_ > std::chrono::seconds(2)) {
                        boost::system::error_code ignored;
                        socket_.close(ignored);  // the other side does not take our CLOSE
                    }
                } else if (!holding_ && now - silent_from > lease_) {
                    log::warn(log_target, "closing session with {}: nothing received for {} ms (lease expired)",
                              remote_zid_.to_string(), lease_.count());
                    close_reason_ = wire::close_reason::expired;
                    close_requested_ = now;
                    wake = true;
                } else if (now - last_tx_ >= lease_ / 4 && queue_.empty()) {
                    keepalive_ = true;
                    wake = true;
                }
            }
            if (wake) wake_.notify_one();
        }
    }

    std::weak_ptr<Core> core_;
    Config config_;
    ZenohId zid_;
    Strand strand_;
    tcp::socket socket_;
    std::uint64_t id_;

    ZenohId remote_zid_;
    WhatAmI remote_whatami_ = WhatAmI::client;
    std::uint16_t batch_size_ = 65535;
    std::uint64_t sn_mask_ = 0xffffffff;
    std::uint64_t patch_ = 0;
    std::chrono::milliseconds lease_{10000};

    // strand-only state
    Bytes rx_;
    std::size_t rx_begin_ = 0, rx_end_ = 0;
    std::uint64_t tx_sn_ = 0;
    wire::DecodedBatch decoded_;  // the batch being delivered; its storage is reused by the next
    std::size_t delivered_ = 0;   // messages delivered in this turn of the reader
    Bytes frag_;
    bool frag_active_ = false;
    std::uint64_t frag_sn_ = 0;
    Clock::time_point last_rx_{}, last_tx_{};
    Congested full_;        // what the last delivery filled
    bool holding_ = false;  // waiting for room in them

    // send queue, any thread
    std::mutex qmu_;
    std::deque<std::shared_ptr<const Bytes>> queue_;
    std::size_t queued_bytes_ = 0;
    std::size_t writing_bytes_ = 0;  // taken by the writer, not yet written
    std::size_t dropped_ = 0;
    bool keepalive_ = false;
    bool dead_ = false;
    std::optional<std::uint8_t> close_reason_;
    Clock::time_point close_requested_{};
    support::async::Notify wake_;
};

// The sessions that one node's listeners have accepted and that are still open.
using AcceptedCount = std::shared_ptr<std::atomic<std::size_t>>;

// Counts one accepted session for as long as it lives: also when the runtime stops and destroys the session's
// coroutine without finishing it.
class AcceptedSlot {
public:
    explicit AcceptedSlot(AcceptedCount count) : count_(std::move(count)) { ++*count_; }
    AcceptedSlot(AcceptedSlot&& other) noexcept = default;
    AcceptedSlot& operator=(AcceptedSlot&&) = delete;
    ~AcceptedSlot() {
        if (count_) --*count_;
    }

private:
    AcceptedCount count_;
};

asio::awaitable<void> serve_accepted(std::shared_ptr<Core> core, Strand strand, tcp::socket socket,
                                     [[maybe_unused]] AcceptedSlot slot) {  // held by the frame
    auto link = std::make_shared<TcpLink>(core, strand, std::move(socket));
    auto r = co_await link->handshake(false);
    if (!r) {
        log::warn(log_target, "refused an incoming session: {}", r.error().message());
        co_return;
    }
    core.reset();
    if (!link->register_with_core()) co_return;
    co_await link->run();
}

asio::awaitable<void> accept_loop(std::weak_ptr<Core> weak, std::shared_ptr<tcp::acceptor> acceptor,
                                  AcceptedCount accepted) {
    for (;;) {
        std::shared_ptr<Core> core = weak.lock();
        if (!core || core->closed()) co_return;
        auto strand = asio::make_strand(core->executor());  // the new link's
        core.reset();
        boost::system::error_code ec;
        tcp::socket socket = co_await acceptor->async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
        core = weak.lock();
        if (!core || core->closed() || !acceptor->is_open()) co_return;
        if (ec) {
            log::warn(log_target, "accepting a connection failed: {}", ec.message());
            continue;
        }
        if (accepted->load() >= core->config().max_links) {
            log::warn(log_target, "refusing a connection: {} sessions are open", accepted->load());
            socket.close(ec);
            continue;
        }
        socket.set_option(tcp::no_delay(true), ec);
        socket.set_option(asio::socket_base::send_buffer_size(1 << 20), ec);
        AcceptedSlot slot(accepted);
        asio::co_spawn(strand, serve_accepted(core, strand, std::move(socket), std::move(slot)), asio::detached);
    }
}

asio::awaitable<support::Result<std::uint64_t>> connect_on_strand(std::shared_ptr<Core> core, Strand strand,
                                                                  std::string host, std::uint16_t port) {
    tcp::resolver resolver(strand);
    boost::system::error_code ec;
    auto results = co_await resolver.async_resolve(host, std::to_string(port),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return support::fail(fmt::format("cannot resolve {}: {}", host, ec.message()));
    tcp::socket socket(strand);
    asio::steady_timer deadline(strand, handshake_timeout);
    deadline.async_wait([&socket](const boost::system::error_code& e) {
        if (!e) {
            boost::system::error_code ignored;
            socket.close(ignored);
        }
    });
    co_await asio::async_connect(socket, results, asio::redirect_error(asio::use_awaitable, ec));
    deadline.cancel();
    if (ec) co_return support::fail(ec.message());
    socket.set_option(tcp::no_delay(true), ec);
    socket.set_option(asio::socket_base::send_buffer_size(1 << 20), ec);
    auto link = std::make_shared<TcpLink>(core, strand, std::move(socket));
    auto r = co_await link->handshake(true);
    if (!r) co_return support::fail(r.error());
    std::uint64_t id = link->id();
    // registered before the caller hears of it, so that a just-opened session already lists it
    if (!link->register_with_core()) co_return support::fail("the session is closed");
    asio::co_spawn(strand, [link]() { return link->run(); }, asio::detached);
    co_return id;
}

}  // namespace

support::Result<std::pair<std::string, std::uint16_t>> parse_tcp_endpoint(std::string_view endpoint) {
    auto bad = [&](std::string_view why) {
        return support::fail(fmt::format("invalid endpoint \"{}\": {}", endpoint, why));
    };
    if (!endpoint.starts_with("tcp/")) return bad("only tcp/HOST:PORT endpoints are supported");
    std::string_view rest = endpoint.substr(4);
    rest = rest.substr(0, rest.find('#'));  // configuration suffixes are not used
    std::size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port");
    std::string_view host = rest.substr(0, colon), port_text = rest.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return bad("missing host");
    unsigned port = 0;
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port > 65535) return bad("invalid port");
    return std::pair{std::string(host), static_cast<std::uint16_t>(port)};
}

support::Result<void> start_listeners(const std::shared_ptr<Core>& core) {
    auto accepted = std::make_shared<std::atomic<std::size_t>>(0);  // shared by the node's listeners
    for (const std::string& endpoint : core->config().listen) {
        auto parsed = parse_tcp_endpoint(endpoint);
        if (!parsed) return support::fail(parsed.error());
        boost::system::error_code ec;
        auto address = asio::ip::make_address(parsed->first, ec);
        if (ec) return support::fail(fmt::format("invalid endpoint \"{}\": {}", endpoint, ec.message()));
        auto strand = asio::make_strand(core->executor());
        auto acceptor = std::make_shared<tcp::acceptor>(strand);
        tcp::endpoint ep(address, parsed->second);
        acceptor->open(ep.protocol(), ec);
        if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor->bind(ep, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return support::fail(fmt::format("cannot listen on {}: {}", endpoint, ec.message()));
        std::string actual = endpoint_text(acceptor->local_endpoint(ec));
        core->add_listening(actual);
        log::info(log_target, "listening on {}", actual);
        core->on_close([acceptor, strand] {
            run_on_strand(strand, [acceptor] {
                boost::system::error_code ignored;
                acceptor->close(ignored);
            });
        });
        asio::co_spawn(strand, accept_loop(core, acceptor, accepted), asio::detached);
    }
    return {};
}

asio::awaitable<support::Result<std::uint64_t>> connect_once(std::shared_ptr<Core> core, std::string endpoint) {
    auto parsed = parse_tcp_endpoint(endpoint);
    if (!parsed) co_return support::fail(parsed.error());
    auto strand = asio::make_strand(core->executor());
    auto r = co_await asio::co_spawn(strand, connect_on_strand(core, strand, parsed->first, parsed->second),
                                     asio::use_awaitable);
    if (!r) co_return support::fail(r.error().context(fmt::format("cannot connect to {}", endpoint)));
    co_return r;
}

namespace {

asio::awaitable<void> maintain(std::weak_ptr<Core> weak, std::vector<std::string> endpoints, std::uint64_t link,
                               std::function<void()> ready) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::size_t failures = 0;
    for (;;) {
        std::shared_ptr<Core> core = weak.lock();
        if (!core || core->closed()) co_return;
        if (link == 0 || !core->link_alive(link)) {
            link = 0;
            for (const std::string& endpoint : endpoints) {
                auto r = co_await connect_once(core, endpoint);
                if (r) {
                    link = *r;
                    failures = 0;
                    break;
                }
                if (failures++ % 30 == 0) log::warn(log_target, "{}", r.error().chain());
            }
        }
        if (ready) {
            if (link != 0)
                core->when_declared(link, std::move(ready));
            else
                asio::post(core->executor(), std::move(ready));
            ready = nullptr;
        }
        core.reset();
        timer.expires_after(std::chrono::seconds(1));
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace

void maintain_connection(std::shared_ptr<Core> core, std::vector<std::string> endpoints, std::uint64_t first_link,
                         std::function<void()> ready) {
    auto strand = asio::make_strand(core->executor());
    asio::co_spawn(strand, maintain(core, std::move(endpoints), first_link, std::move(ready)), asio::detached);
}

}  // namespace zenoh::detail
