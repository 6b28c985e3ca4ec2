/*
 * Serves a WebSocket endpoint through which remote clients declare entities, publish and query in
 * the router's core. Server accepts sockets and gives each one a Connection on its own strand,
 * where a reader coroutine decodes a message, dispatches it and only then reads the next. Outgoing
 * messages take the opposite path: strand code and core callbacks on any thread put encoded bytes
 * in a bounded queue that a single writer coroutine drains. Queries from the core wait in a locked
 * hand-over list until the strand adopts them into its own table, which must happen before the
 * client learns their ids. When the reader stops, shutdown clears the tables, and the destructors
 * of the entries take the matching entities out of the core.
 */
#include "zenoh/remote_api/server.hpp"

#include "zenoh/keyexpr.hpp"
#include "zenoh/on_strand.hpp"
#include "zenoh/remote_api/protocol.hpp"
#include "support/async/notify.hpp"
#include "support/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <random>
#include <set>

namespace zenoh::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace api = remote_api;
namespace log = support::log;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

constexpr std::string_view api_target = "zenoh::remote_api";
// Limit on one incoming message. A longer one makes the read fail, which ends the connection.
constexpr std::size_t max_message = 64u << 20;
constexpr std::size_t max_queued = 16u << 20;      // bytes waiting to be written to one client
constexpr std::size_t max_open_queries = 1000;      // unfinished queries handed to one client
constexpr auto queryable_settle = std::chrono::milliseconds(50);

// Builds the session id from four 32-bit random draws, each split into four bytes, and prints it
// as 36 characters in groups of 8-4-4-4-12 hex digits.
std::string random_uuid() {
    std::random_device rd;
    std::array<std::uint8_t, 16> b;
    for (std::size_t i = 0; i < 16; i += 4) {
        std::uint32_t v = rd();
        for (std::size_t j = 0; j < 4; ++j) b[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
    // Version and variant bits of a random (version 4) UUID: the third group begins with 4 and the
    // fourth with 8, 9, a or b. A byte 8 of 0xff, for instance, becomes 0xbf.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    std::string out;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += fmt::format("{:02x}", b[i]);
    }
    return out;
}

api::Zid16 zid16(const ZenohId& z) { return z.padded(); }

// The core counts time from 1900 and the client from the Unix epoch, so timestamps are converted
// here on the way out and in from_api on the way in. No timestamp stays no timestamp.
std::optional<api::ApiTimestamp> to_api(const std::optional<Timestamp>& t) {
    if (!t) return std::nullopt;
    return api::ApiTimestamp{api::ntp1900_to_unix(t->time), zid16(t->id)};
}

// A timestamp with a refused clock id becomes no timestamp at all: the put or delete that carried
// it is still published, just without one.
std::optional<Timestamp> from_api(const std::optional<api::ApiTimestamp>& t) {
    if (!t) return std::nullopt;
    auto id = ZenohId::from_bytes(t->id);
    if (!id) return std::nullopt;  // an all-zero clock id is refused
    return Timestamp{api::unix_to_ntp1900(t->time), *id};
}

// The qos byte comes from the caller, because subscriptions send a fixed one while replies derive
// theirs from the get.
api::SampleBody body_of(const Sample& s, std::uint8_t qos) {
    api::SampleBody b;
    b.key = s.key;
    b.payload = s.payload;
    b.kind = s.kind;
    b.encoding = s.encoding;
    b.attachment = s.attachment;
    b.timestamp = to_api(s.timestamp);
    b.qos = qos;
    return b;
}

class Server;

// One WebSocket client: a session whose entities live in the router's core.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // The socket must already run on the given strand, as accept_loop arranges: reads, writes and
    // the strand-only tables are then serialized without a lock.
    Connection(std::shared_ptr<Core> core, Strand strand, tcp::socket socket)
        : core_(core), strand_(strand), ws_(std::move(socket)), session_id_(random_uuid()) {}

    // The life of the session: handshake, then the read loop, then shutdown. A failed handshake
    // returns early without shutdown, since no writer has been started and nothing has been
    // declared yet.
    asio::awaitable<void> run() {
        // Holds the object for as long as this coroutine runs; the server itself keeps only a weak
        // pointer.
        auto self = shared_from_this();
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = std::chrono::seconds(10);
        timeouts.idle_timeout = std::chrono::seconds(60);  // pings at half of it; clients answer them
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        ws_.read_message_max(max_message);
        boost::system::error_code ec;
        co_await ws_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            log::warn(api_target, "refused a WebSocket client: {}", ec.message());
            co_return;
        }
        ws_.binary(true);
        log::info(api_target, "remote-API client connected ({})", session_id_);
        // Started only after the handshake, because nothing may be written to the stream before
        // it. Messages leave through this one coroutine, as Beast allows one write at a time; a
        // read may be pending beside it.
        asio::co_spawn(strand_, [self]() { return self->writer(); }, asio::detached);
        beast::flat_buffer buffer;
        for (;;) {
            // async_read appends to the buffer, so the previous message has to be removed first.
            buffer.clear();
            co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) break;
            if (!ws_.got_binary()) {
                log::debug(api_target, "ignoring a text message");
                continue;
            }
            auto data = buffer.cdata();
            // The view points into the buffer, which the next read overwrites. handle runs to its
            // end without suspending, so the view holds for the whole call, and messages take
            // effect in the order they arrived.
            handle(ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
        }
        if (ec != websocket::error::closed)
            log::info(api_target, "remote-API client {} gone: {}", session_id_, ec.message());
        else
            log::info(api_target, "remote-API client {} closed", session_id_);
        // Reached however the reading ended: a close by the client, an idle timeout, or the writer
        // closing the socket after a failed write.
        shutdown();
    }

    // Any thread.
    void close() {
        {
            std::lock_guard lock(qmu_);
            closing_ = true;
        }
        wake_.notify_one();
    }

private:
    // ---- sending ----

    void enqueue(Bytes message) {
        {
            std::lock_guard lock(qmu_);
            if (dead_) return;
            // With 15 MiB waiting, a message of 2 MiB is dropped while one of 1 MiB still fits,
            // since reaching the limit exactly is allowed.
            if (queued_ + message.size() > max_queued) {
                // Warns at the first drop, the 1001st, the 2001st and so on, so that a stuck
                // client does not flood the log.
                if (dropped_++ % 1000 == 0)
                    log::warn(api_target, "remote-API client {} does not read: {} message(s) dropped", session_id_,
                              dropped_);
                return;
            }
            queued_ += message.size();
            queue_.push_back(std::move(message));
        }
        wake_.notify_one();
    }

    asio::awaitable<void> writer() {
        auto self = shared_from_this();
        for (;;) {
            // One wake-up may stand for several messages, so the inner loop empties the queue
            // before waiting again.
            co_await wake_.notified();
            for (;;) {
                Bytes message;
                bool closing = false;
                {
                    std::lock_guard lock(qmu_);
                    // Set by shutdown. Leaving here releases the writer's hold on the connection.
                    if (dead_) co_return;
                    if (queue_.empty()) {
                        // The closing flag is looked at only once the queue is empty: messages
                        // accepted before close() go out ahead of the close frame.
                        closing = closing_;
                        if (!closing) break;
                    } else {
                        message = std::move(queue_.front());
                        queue_.pop_front();
                        // The bytes leave the count as the write begins, so the limit covers
                        // waiting messages and not the one being written.
                        queued_ -= message.size();
                    }
                }
                boost::system::error_code ec;
                if (closing) {
                    co_await ws_.async_close(websocket::close_code::going_away,
                                             asio::redirect_error(asio::use_awaitable, ec));
                    co_return;
                }
                co_await ws_.async_write(asio::buffer(message), asio::redirect_error(asio::use_awaitable, ec));
                if (ec) {
                    // Closing the socket makes the reader's pending read fail, and the reader then
                    // does the cleanup. The writer must not clear the tables itself.
                    beast::get_lowest_layer(ws_).close(ec);
                    co_return;
                }
            }
        }
    }

    // ---- handling, strictly in arrival order ----

    void handle(ByteView data) {
        std::optional<api::ClientMessage> m = api::decode_client(data);
        if (!m) {
            log::debug(api_target, "dropping a message with an unknown id or a truncated header");
            return;
        }
        if (!m->body) {
            if (m->seq) enqueue(api::error(*m->seq, "deserialization error"));
            log::debug(api_target, "dropping a malformed message (id {})", m->id);
            return;
        }
        support::Result<void> r = dispatch(*m);
        if (!m->seq) {
            if (!r) log::debug(api_target, "message {} failed: {}", m->id, r.error().message());
            return;
        }
        if (!r) enqueue(api::error(*m->seq, r.error().message()));
    }

    // Answers acknowledged requests itself when it has a specific answer; Ok otherwise.
    support::Result<void> dispatch(const api::ClientMessage& m) {
        namespace c = api::client_id;
        const api::ClientBody& b = *m.body;
        // The 0 is a filler: seq goes into an answer only where m.seq has been checked.
        std::uint32_t seq = m.seq.value_or(0);
        // Sends the Ok for a declaration or its undoing. A failure passes through unchanged, and
        // handle turns it into the error answer, so a request never gets both.
        auto acked = [&](support::Result<void> r) -> support::Result<void> {
            if (r && m.seq) enqueue(api::ok(seq, m.id));
            return r;
        };
        // std::get throws if the body is of another type than the case expects, so the decoder
        // must pair each id with the body type used here. Keep the two in step when adding a
        // message.
        switch (m.id) {
            case c::ping:
                if (m.seq) enqueue(api::ping_ack(seq, session_id_));
                return {};
            case c::declare_publisher: return acked(declare_publisher(std::get<api::DeclarePublisher>(b)));
            case c::undeclare_publisher: return acked(undeclare(publishers_, std::get<api::ById>(b).id, "Publisher"));
            case c::declare_subscriber: return acked(declare_subscriber(std::get<api::DeclareSubscriber>(b)));
            case c::undeclare_subscriber: return acked(undeclare(subscribers_, std::get<api::ById>(b).id, "Subscriber"));
            case c::declare_queryable: return acked(declare_queryable(std::get<api::DeclareQueryable>(b)));
            case c::undeclare_queryable: return acked(undeclare(queryables_, std::get<api::ById>(b).id, "Queryable"));
            case c::declare_querier: return acked(declare_querier(std::get<api::DeclareQuerier>(b)));
            // A querier is only a set of stored defaults with nothing in the core, so erasing the
            // entry is all there is to undo.
            case c::undeclare_querier: {
                std::uint32_t id = std::get<api::ById>(b).id;
                if (queriers_.erase(id) == 0) return support::fail(fmt::format("Querier with id {} does not exist", id));
                return acked({});
            }
            // From here to reply_err success is silent, even for a message with a sequence number;
            // a failure is still answered by handle.
            case c::put: return put(std::get<api::Put>(b));
            case c::del: return del(std::get<api::Delete>(b));
            case c::publisher_put: return publisher_put(std::get<api::PublisherPut>(b));
            case c::publisher_delete: return publisher_delete(std::get<api::PublisherDelete>(b));
            case c::get: return get(std::get<api::Get>(b));
            case c::querier_get: return querier_get(std::get<api::QuerierGet>(b));
            case c::reply_ok: return reply_ok(std::get<api::ReplyOk>(b));
            case c::reply_del: return reply_del(std::get<api::ReplyDel>(b));
            case c::reply_err: return reply_err(std::get<api::ReplyErr>(b));
            case c::query_response_final:
                // An id that is unknown or already finished is ignored. The id stays behind in
                // query_order_, where adopt_queries tolerates it and sweeps it out later.
                queries_.erase(std::get<api::ById>(b).id);  // releasing the query finishes it
                return {};
            case c::publisher_declare_matching_listener:
                return acked(declare_matching_listener(std::get<api::MatchingListener>(b)));
            case c::undeclare_matching_listener:
                return acked(undeclare(listeners_, std::get<api::ById>(b).id, "Matching listener"));
            case c::publisher_get_matching_status: {
                std::uint32_t id = std::get<api::ById>(b).id;
                auto it = publishers_.find(id);
                if (it == publishers_.end())
                    return support::fail(fmt::format("Publisher with id: '{}' does not exist", id));
                // The client's publisher id means nothing to the core, which is asked by the id it
                // gave out itself.
                if (m.seq) enqueue(api::matching_status(seq, core_->matching(it->second.core_id)));
                return {};
            }
            case c::get_session_info: {
                std::vector<api::Zid16> routers, peers;
                for (const ZenohId& z : core_->connected(WhatAmI::router)) routers.push_back(zid16(z));
                for (const ZenohId& z : core_->connected(WhatAmI::peer)) peers.push_back(zid16(z));
                if (m.seq) enqueue(api::response_session_info(seq, zid16(core_->zid()), routers, peers));
                return {};
            }
            case c::get_timestamp:
                if (m.seq) enqueue(api::response_timestamp(seq, now_timestamp()));
                return {};
            case c::get_transports:
                if (m.seq) enqueue(api::response_transports(seq));
                return {};
            case c::get_links:
                if (m.seq) enqueue(api::response_links(seq));
                return {};
            case c::declare_transport_events_listener:
            case c::declare_link_events_listener: {
                // this endpoint reports no transport or link events: the listener just never fires
                std::uint32_t id = std::get<api::EventsListener>(b).id;
                // Transport and link listeners have separate tables, so the same id may be used
                // once in each.
                auto& table = m.id == c::declare_transport_events_listener ? transport_listeners_ : link_listeners_;
                if (!table.insert(id).second)
                    return support::fail(fmt::format("Events listener with id: '{}' already exists", id));
                return acked({});
            }
            case c::undeclare_transport_events_listener:
            case c::undeclare_link_events_listener: {
                std::uint32_t id = std::get<api::ById>(b).id;
                auto& table = m.id == c::undeclare_transport_events_listener ? transport_listeners_ : link_listeners_;
                if (table.erase(id) == 0)
                    return support::fail(fmt::format("Events listener with id {} does not exist", id));
                return acked({});
            }
            case c::liveliness_get:
                // Ends the get for the client, which waits for a final even when the request
                // fails; the error follows only if there is a sequence number.
                enqueue(api::query_response_final(std::get<api::LivelinessGet>(b).id));
                return support::fail("liveliness is not supported by this router");
            default: return support::fail("not supported by this router");
        }
    }

    // Works for tables whose entries remove their core entity in the destructor: erasing the entry
    // is the undeclaration.
    template <typename Map>
    support::Result<void> undeclare(Map& table, std::uint32_t id, std::string_view what) {
        if (table.erase(id) == 0) return support::fail(fmt::format("{} with id {} does not exist", what, id));
        return {};
    }

    static support::Result<void> check_key(const std::string& key) { return validate_keyexpr(key); }

    // ---- entities ----

    struct PublisherEntry {
        std::string key;
        Encoding encoding;
        std::uint8_t qos;
        // The core's own id, distinct from the client's id that keys the table.
        std::uint32_t core_id;
        std::shared_ptr<Core> core;
        // A moved-from entry has a null core and does nothing here, so the publisher is removed
        // once, by the entry that ends up in the table.
        ~PublisherEntry() {
            if (core) core->remove_publisher(core_id);
        }
        PublisherEntry(std::string k, Encoding e, std::uint8_t q, std::uint32_t id, std::shared_ptr<Core> c)
            : key(std::move(k)), encoding(std::move(e)), qos(q), core_id(id), core(std::move(c)) {}
        // Needed because the destructor suppresses the implicit move, and a copy would remove the
        // same publisher twice. Moving the pointer out is what disarms the source.
        PublisherEntry(PublisherEntry&& o) noexcept
            : key(std::move(o.key)), encoding(std::move(o.encoding)), qos(o.qos), core_id(o.core_id),
              core(std::move(o.core)) {}
    };

    // Removes a core entity when dropped.
    struct Handle {
        std::shared_ptr<Core> core;
        std::uint32_t id = 0;
        // Which removal to call, so that one type serves subscribers, queryables and matching
        // listeners.
        void (Core::*remove)(std::uint32_t) = nullptr;
        Handle(std::shared_ptr<Core> c, std::uint32_t i, void (Core::*r)(std::uint32_t))
            : core(std::move(c)), id(i), remove(r) {}
        // Takes the core pointer away from the source, whose destructor then removes nothing.
        Handle(Handle&& o) noexcept : core(std::move(o.core)), id(o.id), remove(o.remove) {}
        ~Handle() {
            if (core) (core.get()->*remove)(id);
        }
    };

    // Defaults that querier_get combines with the parameters and payload of a single get.
    struct QuerierEntry {
        std::string key;
        std::uint8_t qos, settings;
        std::uint32_t timeout_ms;
    };

    // Checks the key and the id before touching the core, so a refused declaration leaves nothing
    // to undo. The other declarations keep the same order.
    support::Result<void> declare_publisher(const api::DeclarePublisher& d) {
        VR_TRY_VOID(check_key(d.key));
        if (publishers_.contains(d.id)) return support::fail(fmt::format("Publisher with id: '{}' already exists", d.id));
        std::uint32_t core_id = core_->add_publisher(d.key);
        publishers_.emplace(d.id, PublisherEntry(d.key, d.encoding, d.qos, core_id, core_));
        return {};
    }

    support::Result<void> declare_subscriber(const api::DeclareSubscriber& d) {
        VR_TRY_VOID(check_key(d.key));
        if (subscribers_.contains(d.id))
            return support::fail(fmt::format("Subscriber with id: '{}' already exists", d.id));
        // Weak, so that a callback stored in the core does not keep the connection alive. A sample
        // that comes after the connection is gone is dropped.
        std::weak_ptr<Connection> weak = weak_from_this();
        // Copied out because the callback outlives the message that d refers to.
        std::uint32_t sub_id = d.id;
        std::uint32_t core_id = core_->add_subscriber(d.key, [weak, sub_id](const Sample& s) {
            if (auto c = weak.lock()) c->enqueue(api::sample(sub_id, body_of(s, 0xa5)));
        });
        subscribers_.emplace(d.id, Handle(core_, core_id, &Core::remove_subscriber));
        return {};
    }

    support::Result<void> declare_queryable(const api::DeclareQueryable& d) {
        VR_TRY_VOID(check_key(d.key));
        if (queryables_.contains(d.id))
            return support::fail(fmt::format("Queryable with id: '{}' already exists", d.id));
        std::weak_ptr<Connection> weak = weak_from_this();
        std::uint32_t qbl_id = d.id;
        // the client installs its handler only once it has our Ok: hold queries back a little
        auto ready_at = Clock::now() + queryable_settle;
        // ready_at is fixed at declaration and shared by all queries of this queryable: one
        // arriving after 20 ms waits about 30 ms more, one after 60 ms is forwarded at once.
        std::uint32_t core_id = core_->add_queryable(d.key, d.complete, [weak, qbl_id, ready_at](Query&& q) {
            if (auto c = weak.lock()) c->deliver_query(qbl_id, std::move(q), ready_at);
        });
        queryables_.emplace(d.id, Handle(core_, core_id, &Core::remove_queryable));
        return {};
    }

    // Called under the core's lock: only queues.
    void deliver_query(std::uint32_t queryable, Query&& q, Clock::time_point ready_at) {
        Bytes event;
        {
            std::lock_guard lock(query_mu_);
            std::uint32_t id = next_query_++;
            // Encoded before the query is moved away on the next step, while its fields can still
            // be read.
            event = api::query(queryable, id, q.key_expr(), q.parameters(), q.payload(), q.encoding(), q.attachment(),
                               1);
            incoming_.emplace_back(id, std::move(q));
        }
        auto now = Clock::now();
        if (now >= ready_at) {
            asio::post(strand_, [self = shared_from_this(), event = std::move(event)]() mutable {
                // Adopt first, send second: once the client has seen the id it may reply or finish
                // at once, and the query must then be in the table.
                self->adopt_queries();
                self->enqueue(std::move(event));
            });
            return;
        }
        // The handler holds the timer as well as the connection. Without that the timer would be
        // destroyed on return, which cancels the wait and lets the query out early.
        auto timer = std::make_shared<asio::steady_timer>(strand_, ready_at - now);
        timer->async_wait([self = shared_from_this(), timer, event = std::move(event)](const boost::system::error_code&) mutable {
            self->adopt_queries();
            self->enqueue(std::move(event));
        });
    }

    // Moves queries handed over by the core into the table the reader uses (strand only).
    void adopt_queries() {
        std::deque<std::pair<std::uint32_t, Query>> fresh;
        {
            std::lock_guard lock(query_mu_);
            // Swapped out so that the lock is held briefly and no query is released under it;
            // deliver_query takes the same lock while the core's lock is held.
            fresh.swap(incoming_);
        }
        for (auto& [id, q] : fresh) {
            queries_.emplace(id, std::move(q));
            query_order_.push_back(id);
        }
        // The order list may name queries finished long ago. Erasing those changes nothing and the
        // loop goes on to the next, so with 1001 open queries exactly one live query is given up,
        // the oldest.
        while (queries_.size() > max_open_queries && !query_order_.empty()) {
            queries_.erase(query_order_.front());  // the oldest unfinished query is finished
            query_order_.pop_front();
        }
        // Finished ids are otherwise dropped only by the loop above, which does not run for a
        // client that keeps up. Sweeping past 4000 entries bounds the list without a search at
        // each finish.
        if (query_order_.size() > 4 * max_open_queries)
            std::erase_if(query_order_, [&](std::uint32_t id) { return !queries_.contains(id); });
    }

    support::Result<void> declare_querier(const api::DeclareQuerier& d) {
        VR_TRY_VOID(check_key(d.key));
        if (queriers_.contains(d.id)) return support::fail(fmt::format("Querier with id: '{}' already exists", d.id));
        queriers_.emplace(d.id, QuerierEntry{d.key, d.qos, d.settings, d.timeout_ms});
        return {};
    }

    support::Result<void> declare_matching_listener(const api::MatchingListener& d) {
        if (listeners_.contains(d.listener))
            return support::fail(fmt::format("Matching listener with id: '{}' already exists", d.listener));
        // The listener is tied to the publisher's core id, so the publisher has to be declared
        // first.
        auto pub = publishers_.find(d.target);
        if (pub == publishers_.end())
            return support::fail(fmt::format("Publisher with id: '{}' does not exist", d.target));
        std::weak_ptr<Connection> weak = weak_from_this();
        std::uint32_t listener = d.listener;
        std::uint32_t core_id = core_->add_matching_listener(pub->second.core_id, [weak, listener](bool status) {
            if (auto c = weak.lock()) c->enqueue(api::matching_status_update(listener, status));
        });
        listeners_.emplace(d.listener, Handle(core_, core_id, &Core::remove_matching_listener));
        return {};
    }

    // ---- data ----

    support::Result<void> put(const api::Put& p) {
        VR_TRY_VOID(check_key(p.key));
        Sample s;
        s.key = p.key;
        s.payload = p.payload;
        s.encoding = p.encoding;
        s.attachment = p.attachment;
        s.timestamp = from_api(p.timestamp);
        core_->publish(std::move(s));
        return {};
    }

    support::Result<void> del(const api::Delete& d) {
        VR_TRY_VOID(check_key(d.key));
        Sample s;
        s.key = d.key;
        s.kind = SampleKind::del;
        s.attachment = d.attachment;
        s.timestamp = from_api(d.timestamp);
        core_->publish(std::move(s));
        return {};
    }

    // Uses the key checked at declaration, so no check is needed here. The message's encoding wins
    // over the publisher's if it has one.
    support::Result<void> publisher_put(const api::PublisherPut& p) {
        auto it = publishers_.find(p.publisher);
        if (it == publishers_.end()) return support::fail(fmt::format("Publisher with id {} does not exist", p.publisher));
        Sample s;
        s.key = it->second.key;
        s.payload = p.payload;
        s.encoding = p.encoding.value_or(it->second.encoding);
        s.attachment = p.attachment;
        s.timestamp = from_api(p.timestamp);
        core_->publish(std::move(s));
        return {};
    }

    support::Result<void> publisher_delete(const api::PublisherDelete& p) {
        auto it = publishers_.find(p.publisher);
        if (it == publishers_.end()) return support::fail(fmt::format("Publisher with id {} does not exist", p.publisher));
        Sample s;
        s.key = it->second.key;
        s.kind = SampleKind::del;
        s.attachment = p.attachment;
        s.timestamp = from_api(p.timestamp);
        core_->publish(std::move(s));
        return {};
    }

    // Common end of get and querier_get; the key must have been checked. Arguments are taken by
    // value, so undeclaring a querier does not affect a get already under way.
    void start_get(std::uint32_t get_id, std::string key, std::string parameters, std::optional<Bytes> payload,
                   std::optional<Encoding> encoding, std::optional<Bytes> attachment, std::uint8_t qos,
                   std::uint8_t settings, std::uint32_t timeout_ms) {
        QueryRequest q;
        q.key = std::move(key);
        q.parameters = std::move(parameters);
        q.payload = std::move(payload);
        q.encoding = std::move(encoding);
        q.attachment = std::move(attachment);
        // 0 means the default of 10 seconds, and longer waits are cut to one hour: 5,000,000 ms
        // becomes 3,600,000.
        q.timeout = std::chrono::milliseconds(timeout_ms == 0 ? 10000 : std::min<std::uint32_t>(timeout_ms, 3'600'000));
        // The low two bits choose the target. The value 3 names none, so the request keeps its
        // default.
        std::uint8_t target = settings & 0x03;
        if (target <= 2) q.target = static_cast<wire::QueryTarget>(target);
        bool matching_only = (settings & 0x10) != 0;
        // Keeps the low four bits of the request's qos and sets two fixed ones: 0x05 gives 0xa5,
        // and 0x1f gives 0xaf.
        std::uint8_t reply_qos = static_cast<std::uint8_t>((qos & 0x0f) | 0x20 | 0x80);
        std::weak_ptr<Connection> weak = weak_from_this();
        ReplySink sink;
        // Copied before q is moved into the core, for the key filter in the reply callback.
        std::string get_key = q.key;
        sink.on_reply = [weak, get_id, matching_only, get_key, reply_qos](Reply&& r) {
            auto c = weak.lock();
            if (!c) return;
            if (r.ok()) {
                // A reply on a key outside the one asked for is left out silently when the setting
                // demands matching keys; the final still follows.
                if (matching_only && !keyexpr_intersects(get_key, r.sample().key)) return;
                c->enqueue(api::reply_ok(get_id, body_of(r.sample(), reply_qos)));
            } else {
                c->enqueue(api::reply_err(get_id, r.error().payload, r.error().encoding));
            }
        };
        sink.on_final = [weak, get_id] {
            if (auto c = weak.lock()) c->enqueue(api::query_response_final(get_id));
        };
        core_->query(std::move(q), std::move(sink));
    }

    support::Result<void> get(const api::Get& g) {
        if (auto k = check_key(g.key); !k) {
            enqueue(api::query_response_final(g.id));  // the client waits for a final in any case
            return k;
        }
        start_get(g.id, g.key, g.parameters, g.payload, g.encoding, g.attachment, g.qos, g.settings, g.timeout_ms);
        return {};
    }

    support::Result<void> querier_get(const api::QuerierGet& g) {
        auto it = queriers_.find(g.querier);
        if (it == queriers_.end()) {
            // As in get, an unknown querier still yields a final, so that the client does not wait
            // for replies that cannot come.
            enqueue(api::query_response_final(g.id));
            return support::fail(fmt::format("Querier with id {} does not exist", g.querier));
        }
        const QuerierEntry& q = it->second;
        start_get(g.id, q.key, g.parameters, g.payload, g.encoding, g.attachment, q.qos, q.settings, q.timeout_ms);
        return {};
    }

    // Null if the query is unknown, finished or given up for newer ones. The pointer is for
    // immediate use: a later erase or adoption may release the query.
    Query* find_query(std::uint32_t id) {
        adopt_queries();
        auto it = queries_.find(id);
        return it == queries_.end() ? nullptr : &it->second;
    }

    // A reply leaves the query open, so a client may send several. It ends with the client's final
    // message, by eviction or at shutdown.
    support::Result<void> reply_ok(const api::ReplyOk& r) {
        Query* q = find_query(r.query);
        if (!q) return support::fail(fmt::format("Query with id {} does not exist", r.query));
        return q->reply(r.key, r.payload, r.encoding, r.attachment);
    }

    support::Result<void> reply_del(const api::ReplyDel& r) {
        Query* q = find_query(r.query);
        if (!q) return support::fail(fmt::format("Query with id {} does not exist", r.query));
        return q->reply_del(r.key);
    }

    support::Result<void> reply_err(const api::ReplyErr& r) {
        Query* q = find_query(r.query);
        if (!q) return support::fail(fmt::format("Query with id {} does not exist", r.query));
        return q->reply_err(r.payload, r.encoding);
    }

    // Gives strictly increasing times within one connection, already counted from the Unix epoch
    // and so not passed through to_api.
    api::ApiTimestamp now_timestamp() {
        auto since = std::chrono::system_clock::now().time_since_epoch();
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
        auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
        // Seconds in the upper 32 bits, the fraction in units of 1/2^32 s below: half a second is
        // 500,000,000 ns and gives 2^31. Nanoseconds stay under 2^30, so the shift fits in 64
        // bits.
        std::uint64_t t = (static_cast<std::uint64_t>(secs.count()) << 32) |
                          ((static_cast<std::uint64_t>(frac.count()) << 32) / 1'000'000'000u);
        // Two calls in the same tick, or a clock set back, would repeat or lower the value; one
        // more than the last is used instead.
        if (t <= last_timestamp_) t = last_timestamp_ + 1;
        last_timestamp_ = t;
        return {t, zid16(core_->zid())};
    }

    // Drops everything the client owned; queries handed to it are finished, its gets end silently.
    void shutdown() {
        {
            // Done first, so that callbacks still arriving while the tables are cleared find the
            // queue dead and add nothing.
            std::lock_guard lock(qmu_);
            dead_ = true;
            queue_.clear();
        }
        // Lets a waiting writer see dead_ and return; otherwise it would keep the connection
        // alive.
        wake_.notify_one();
        // Listeners go before the publishers they are attached to.
        listeners_.clear();
        subscribers_.clear();
        queryables_.clear();
        publishers_.clear();
        queriers_.clear();
        // Brings in queries the core has just handed over, so that they too are finished by the
        // clear below.
        adopt_queries();
        queries_.clear();
        boost::system::error_code ec;
        beast::get_lowest_layer(ws_).close(ec);
    }

    std::shared_ptr<Core> core_;
    Strand strand_;
    websocket::stream<tcp::socket, false> ws_;
    std::string session_id_;

    // strand only
    std::map<std::uint32_t, PublisherEntry> publishers_;
    std::map<std::uint32_t, Handle> subscribers_, queryables_, listeners_;
    std::map<std::uint32_t, QuerierEntry> queriers_;
    std::set<std::uint32_t> transport_listeners_, link_listeners_;
    std::map<std::uint32_t, Query> queries_;
    // Adoption order of the queries, oldest first; may hold ids no longer in queries_.
    std::deque<std::uint32_t> query_order_;
    std::uint64_t last_timestamp_ = 0;

    // handed over by the core
    std::mutex query_mu_;
    // Guarded by query_mu_ along with incoming_, so ids are given out in the order the queries are
    // listed.
    std::uint32_t next_query_ = 0;
    std::deque<std::pair<std::uint32_t, Query>> incoming_;

    // send queue
    std::mutex qmu_;
    std::deque<Bytes> queue_;
    // Total size of the messages in queue_, kept in step under qmu_.
    std::size_t queued_ = 0;
    std::size_t dropped_ = 0;
    // Closing still lets the queue drain; dead_ stops sending altogether.
    bool closing_ = false;
    bool dead_ = false;
    support::async::Notify wake_;
};

// Owns the listening socket and tracks its clients weakly: a Connection lives by its own
// coroutines, and the list serves only to count clients and to close them.
class Server final : public RemoteApiServer, public std::enable_shared_from_this<Server> {
public:
    Server(std::shared_ptr<Core> core, Strand strand) : core_(core), strand_(strand), acceptor_(strand) {}

    // Each step runs only if those before it succeeded, so the first error is the one reported.
    // Must be called on an object held by a shared_ptr, because the accept loop takes a share of
    // it.
    support::Result<void> bind(const std::string& host, std::uint16_t port) {
        boost::system::error_code ec;
        // Takes a numeric address only; a host name such as "localhost" is refused, not resolved.
        auto address = asio::ip::make_address(host, ec);
        if (ec) return support::fail(fmt::format("invalid remote-API address \"{}\": {}", host, ec.message()));
        tcp::endpoint ep(address, port);
        acceptor_.open(ep.protocol(), ec);
        // Has to be set before the bind to have an effect on it.
        if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor_.bind(ep, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return support::fail(fmt::format("cannot serve the remote API on {}:{}: {}", host, port, ec.message()));
        // Read back from the socket, because a requested port 0 is replaced by one the system
        // picks.
        port_ = acceptor_.local_endpoint(ec).port();
        log::info(api_target, "remote API listening on ws/{}:{}", host, port_);
        // The captured pointer keeps the server alive until the loop ends, which closing the
        // acceptor brings about.
        asio::co_spawn(strand_, [self = shared_from_this()]() { return self->accept_loop(); }, asio::detached);
        return {};
    }

    std::uint16_t port() const override { return port_; }

    void close() override {
        // The acceptor belongs to the strand, so it is closed there and not on the caller's
        // thread. The pending accept then fails and the loop sees the closed acceptor.
        run_on_strand(strand_, [self = shared_from_this()] {
            boost::system::error_code ec;
            self->acceptor_.close(ec);
        });
        std::lock_guard lock(mu_);
        for (auto& weak : connections_)
            if (auto c = weak.lock()) c->close();
        connections_.clear();
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            // One strand per client: clients run in parallel while the work of each stays
            // serialized. Accepting onto it makes it the socket's executor.
            auto strand = asio::make_strand(core_->executor());
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor_.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
            // Looked at before ec, since a closed acceptor also reports an error and the retry
            // below would then repeat forever.
            if (!acceptor_.is_open() || core_->closed()) co_return;
            if (ec) continue;
            socket.set_option(tcp::no_delay(true), ec);
            auto conn = std::make_shared<Connection>(core_, strand, std::move(socket));
            {
                std::lock_guard lock(mu_);
                // Gone clients leave expired pointers behind; without removing them first they
                // would count against the limit.
                std::erase_if(connections_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
                if (connections_.size() >= core_->config().max_links) {
                    log::warn(api_target, "refusing a WebSocket client: {} are connected", connections_.size());
                    // Dropping conn destroys its socket, so the client is cut off before any
                    // handshake. Clients still in their handshake count as connected.
                    continue;
                }
                connections_.push_back(conn);
            }
            asio::co_spawn(strand, [conn]() { return conn->run(); }, asio::detached);
        }
    }

    std::shared_ptr<Core> core_;
    Strand strand_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::mutex mu_;
    std::vector<std::weak_ptr<Connection>> connections_;
};

}  // namespace

// On failure the error is returned and the server is destroyed with it: the accept loop starts
// only after every step of bind has succeeded.
support::Result<std::shared_ptr<RemoteApiServer>> start_remote_api(const std::shared_ptr<Core>& core,
                                                                   const std::string& host, std::uint16_t port) {
    auto server = std::make_shared<Server>(core, asio::make_strand(core->executor()));
    VR_TRY_VOID(server->bind(host, port));
    return std::shared_ptr<RemoteApiServer>(server);
}

}  // namespace zenoh::detail
