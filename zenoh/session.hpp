#pragma once
// Our Zenoh node: a session in client, peer or router mode over TCP, with publishers, subscribers, queryables
// and queries, and (router mode) the remote-API WebSocket endpoint for browser clients.
//
//     zenoh::Config cfg;
//     cfg.mode = zenoh::WhatAmI::client;
//     cfg.connect = {"tcp/127.0.0.1:7447"};
//     auto session = co_await zenoh::Session::open(io, cfg);          // Result<std::shared_ptr<Session>>
//     auto sub = (*session)->declare_subscriber("demo/**");          // Result<Subscriber>
//     std::optional<Sample> s = co_await sub->recv();                 // nullopt once undeclared or closed
//     (*session)->put("demo/x", zenoh::to_bytes("hi"));
//     auto replies = (*session)->get("demo/q?x=1");                   // Result<Replies>
//     for (auto r = co_await replies->recv(); r; r = co_await replies->recv()) ...  // ends at the final answer or time-out
//
// Every queue is bounded. A subscriber whose queue is full holds up the link that fills it (which then reads no
// more until the subscriber has taken half its queue), so that the other side drops what the subscriber cannot
// take; a subscriber that takes nothing for `reader_patience` holds up nothing and loses what its full queue
// cannot take, as it does for puts of its own session (counted and logged). A reply stream that is not read fast
// enough loses the newest replies, a queryable answers the queries that its full queue cannot take with an error
// reply at once, a peer that does not read its socket loses droppable publications, and one that stops reading
// altogether is disconnected. The session runs on the io_context it was opened on (its links,
// timers and callbacks such as matching listeners).

#include "zenoh/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace support::async {
class HeldLock;
namespace detail {
class WaiterChain;
}
}  // namespace support::async

namespace zenoh {

namespace detail {
class Core;
class SampleQueue;
struct QueryState;
template <typename T>
struct Inbox;

// The session's record of one declared subscriber, queryable or matching listener: removed from the session when the
// handle that owns it goes, or when another record is moved over it.
class Declaration {
public:
    using Undeclare = void (Core::*)(std::uint32_t);
    Declaration(std::shared_ptr<Core> core, std::uint32_t id, Undeclare undeclare);
    Declaration(Declaration&&) noexcept = default;
    Declaration& operator=(Declaration&& other) noexcept;
    ~Declaration();

private:
    void undeclare();
    std::shared_ptr<Core> core_;
    std::uint32_t id_ = 0;
    Undeclare undeclare_ = nullptr;
};
}  // namespace detail

struct Config {
    WhatAmI mode = WhatAmI::peer;
    std::optional<ZenohId> id;          // a random one when absent
    std::vector<std::string> listen;    // "tcp/HOST:PORT" (port 0: any free port, see Session::listening)
    std::vector<std::string> connect;   // "tcp/HOST:PORT"
    std::chrono::milliseconds lease{10000};
    std::chrono::milliseconds query_timeout{10000};  // default time-out of get and queriers
    std::chrono::milliseconds connect_timeout{5000}; // peer and router: how long open waits for `connect`
    std::optional<std::uint16_t> remote_api_port;    // router mode: serve the remote-API WebSocket here (0: any)
    std::string remote_api_host = "0.0.0.0";
    std::size_t max_links = 256;                     // accepted TCP sessions at once
    std::size_t send_queue_bytes = 1u << 20;         // per link: droppable data beyond this much unsent is dropped
    // How long a link waits for a subscriber that takes nothing from its full queue before it stops waiting for it.
    std::chrono::milliseconds reader_patience{100};
};

struct ReplyError {
    Bytes payload;
    Encoding encoding;
};

struct Reply {
    std::variant<Sample, ReplyError> result;
    bool ok() const { return result.index() == 0; }
    const Sample& sample() const { return std::get<Sample>(result); }
    const ReplyError& error() const { return std::get<ReplyError>(result); }
};

class Subscriber {
public:
    Subscriber(Subscriber&&) noexcept = default;
    Subscriber& operator=(Subscriber&&) noexcept = default;
    ~Subscriber() = default;  // undeclares
    const std::string& key_expr() const { return key_; }
    // The next sample; nullopt once the subscriber is undeclared or the session closed. The Subscriber must
    // outlive the call.
    boost::asio::awaitable<std::optional<Sample>> recv();
    // Waits for a sample, then appends it and up to `limit` in all of those queued to `batch` and hands it
    // back: one wake-up takes what came meanwhile. Appends nothing only once undeclared or closed.
    boost::asio::awaitable<std::vector<Sample>> recv_many(std::vector<Sample> batch, std::size_t limit);
    // As recv_many, for a reader that is done with the samples of `batch` (its last receive's): they are handed
    // back and the batch comes back holding only the next samples. Later samples are read over the keys and
    // payloads handed back, so a reader that receives this way does not allocate and free a payload for each
    // sample. A sample it received stays its own until it hands it back; one it wants to keep longer it moves or
    // copies out of the batch first.
    boost::asio::awaitable<std::vector<Sample>> refill(std::vector<Sample> batch, std::size_t limit);
    // Samples lost because the queue was full.
    std::size_t dropped() const;
    // For a reader that only passes samples on to a queue of its own: while it waits in recv or recv_many with
    // nothing queued, each delivered sample is offered to `pass_on` first, on the delivering thread, and one
    // it takes (true) never reaches the reader. One it refuses (false, the sample as it was) is queued and
    // wakes the reader, and none is offered again until the reader waits with nothing queued once more, so
    // samples keep their order. `pass_on` must not wait nor call into the session; it completes what it woke
    // through `wakes` (a support::async::HeldWakes), which are woken once it has returned. It may keep its own
    // queue's lock in `kept` for the next sample it is offered (the samples of a batch then take it once); the
    // delivery lets it go before it does anything else and before `wakes` are woken. Set it before the
    // subscriber is first read.
    void pass_on(std::function<bool(Sample& sample, support::async::detail::WaiterChain& wakes,
                                    support::async::HeldLock& kept)>
                     pass_on);

private:
    friend class Session;
    Subscriber(std::shared_ptr<detail::Core> core, std::uint32_t id, std::string key,
               std::shared_ptr<detail::SampleQueue> inbox);
    std::string key_;
    std::shared_ptr<detail::SampleQueue> inbox_;
    detail::Declaration declaration_;  // last: undeclared before the inbox is released
};

// A query handed to a queryable. Reply any number of times; the querier learns that no more replies come when
// the Query is destroyed (or finish() is called).
class Query {
public:
    Query(Query&&) noexcept;
    Query& operator=(Query&&) noexcept;
    ~Query();
    const std::string& key_expr() const;
    const std::string& parameters() const;
    const std::optional<Bytes>& payload() const;
    const std::optional<Encoding>& encoding() const;
    const std::optional<Bytes>& attachment() const;
    // "key?parameters", or the key alone without parameters.
    std::string selector() const;

    // `key` must be a valid key expression; a reply on a key outside the query's is still sent (the querier
    // filters).
    support::Result<void> reply(std::string_view key, Bytes payload, Encoding encoding = {},
                                std::optional<Bytes> attachment = std::nullopt);
    support::Result<void> reply_del(std::string_view key);
    support::Result<void> reply_err(Bytes payload, Encoding encoding = {});
    void finish();

private:
    friend class detail::Core;
    explicit Query(std::shared_ptr<detail::QueryState> state);
    std::shared_ptr<detail::QueryState> state_;
};

class Queryable {
public:
    Queryable(Queryable&&) noexcept = default;
    Queryable& operator=(Queryable&&) noexcept = default;
    ~Queryable() = default;  // undeclares
    const std::string& key_expr() const { return key_; }
    // The next query, in arrival order; nullopt once undeclared or closed. The Queryable must outlive the call.
    boost::asio::awaitable<std::optional<Query>> recv();

private:
    friend class Session;
    Queryable(std::shared_ptr<detail::Core> core, std::uint32_t id, std::string key,
              std::shared_ptr<detail::Inbox<Query>> inbox);
    std::string key_;
    std::shared_ptr<detail::Inbox<Query>> inbox_;
    detail::Declaration declaration_;  // last: undeclared before the inbox is released
};

// The replies of one get, in arrival order; ends when every answering node said it is done, or at the time-out.
class Replies {
public:
    Replies(Replies&&) noexcept;
    Replies& operator=(Replies&&) noexcept;
    ~Replies();
    boost::asio::awaitable<std::optional<Reply>> recv();

    // internal: made by Session::get and Querier::get
    explicit Replies(std::shared_ptr<detail::Inbox<Reply>> inbox);

private:
    std::shared_ptr<detail::Inbox<Reply>> inbox_;
};

class MatchingListener {
public:
    MatchingListener(MatchingListener&&) noexcept = default;
    MatchingListener& operator=(MatchingListener&&) noexcept = default;
    ~MatchingListener() = default;  // removes the callback

private:
    friend class Publisher;
    MatchingListener(std::shared_ptr<detail::Core> core, std::uint32_t id);
    detail::Declaration declaration_;
};

struct PutOptions {
    Encoding encoding;
    std::optional<Bytes> attachment;
};

class Publisher {
public:
    Publisher(Publisher&&) noexcept;
    Publisher& operator=(Publisher&&) noexcept;
    ~Publisher();
    const std::string& key_expr() const { return key_; }
    const Encoding& encoding() const { return encoding_; }
    support::Result<void> put(Bytes payload, std::optional<Bytes> attachment = std::nullopt);
    support::Result<void> del();
    // True while some subscriber (here or on a connected node) intersects the key.
    bool matching_status() const;
    // Calls `callback` with the new status whenever it changes (and at once when it is already true).
    MatchingListener declare_matching_listener(std::function<void(bool)> callback);

private:
    friend class Session;
    Publisher(std::shared_ptr<detail::Core> core, std::uint32_t id, std::string key, Encoding encoding);
    std::shared_ptr<detail::Core> core_;
    std::uint32_t id_ = 0;
    std::string key_;
    Encoding encoding_;
};

struct GetOptions {
    std::optional<Bytes> payload;
    std::optional<Encoding> encoding;
    std::optional<Bytes> attachment;
    std::optional<std::chrono::milliseconds> timeout;  // the session's query time-out when absent
};

class Querier {
public:
    const std::string& key_expr() const { return key_; }
    std::chrono::milliseconds timeout() const { return timeout_; }
    support::Result<Replies> get(std::optional<Bytes> payload = std::nullopt, std::string_view parameters = {});

private:
    friend class Session;
    Querier(std::shared_ptr<detail::Core> core, std::string key, std::chrono::milliseconds timeout);
    std::shared_ptr<detail::Core> core_;
    std::string key_;
    std::chrono::milliseconds timeout_;
};

// "too many queries waiting on {key}, try again later": the error reply to a query that a queryable's full queue
// cannot take.
std::string queryable_busy_text(std::string_view key);

class Session {
public:
    // Starts listening, connects and (router mode) serves the remote-API endpoint. A client fails when none of
    // its connect endpoints answers. Peers and routers try each connect endpoint once and wait (at most
    // `connect_timeout`) until every session so opened has delivered the other side's declarations, so that a
    // put or get made right after open reaches what is already declared there; they do not fail for an endpoint
    // that does not answer, and keep retrying it in the background.
    //
    // While no session is open a put reaches this node's own subscribers only: nothing is kept for nodes that
    // connect later, and the put still succeeds. A get then ends with the replies of this node's queryables.
    // The session runs on `io`, which may be run by one thread or several.
    static boost::asio::awaitable<support::Result<std::shared_ptr<Session>>> open(boost::asio::io_context& io,
                                                                                   Config config);
    ~Session();  // closes
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const ZenohId& zid() const;
    WhatAmI mode() const;
    std::chrono::milliseconds query_timeout() const;
    // The endpoints actually listened on ("tcp/127.0.0.1:40123"), and the remote-API port when served.
    std::vector<std::string> listening() const;
    std::optional<std::uint16_t> remote_api_port() const;
    // Ids of the nodes this one has an open transport session with, by their role.
    std::vector<ZenohId> connected(WhatAmI whatami) const;

    support::Result<void> put(std::string_view key, Bytes payload, PutOptions options = {});
    support::Result<void> del(std::string_view key);
    support::Result<Subscriber> declare_subscriber(std::string_view key, std::size_t capacity = 256);
    // Queries wait in a queue of `capacity`; one that finds it full is answered at once with the error reply
    // `queryable_busy_text(key)` (text/plain) and never reaches `recv`.
    support::Result<Queryable> declare_queryable(std::string_view key, bool complete = false,
                                                 std::size_t capacity = 256);
    support::Result<Publisher> declare_publisher(std::string_view key, Encoding encoding = {});
    support::Result<Querier> declare_querier(std::string_view key,
                                             std::optional<std::chrono::milliseconds> timeout = std::nullopt);
    // `selector` is "key" or "key?parameters".
    support::Result<Replies> get(std::string_view selector, GetOptions options = {});

    // Sends CLOSE on every link, stops listening; every receiver then ends. Idempotent.
    void close();

    // The executor of the session's own I/O context: where its links run and its receivers' wake-ups are
    // delivered from. A task that only moves what a subscriber delivers on to elsewhere runs cheapest here.
    boost::asio::any_io_executor executor() const;

private:
    explicit Session(std::shared_ptr<detail::Core> core);
    std::shared_ptr<detail::Core> core_;
};

}  // namespace zenoh
