#pragma once
// Inside the session: the routing core shared by local entities (the session's own and the remote-API
// clients'), TCP transport links, and the remote-API endpoint. Not for inclusion outside zenoh/.
//
// One mutex guards the core's tables. Work done under it never waits: deliveries go into bounded queues
// (subscriber and queryable inboxes, link send queues, WebSocket send queues) and user callbacks are posted.

#include "zenoh/sample_queue.hpp"
#include "zenoh/session.hpp"
#include "zenoh/wire/messages.hpp"
#include "support/async/mpsc.hpp"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <unordered_map>

namespace zenoh::detail {

inline constexpr std::string_view log_target = "zenoh";

template <typename T>
struct Inbox {
    explicit Inbox(typename support::async::Mpsc<T>::Receiver r) : rx(std::move(r)) {}
    typename support::async::Mpsc<T>::Receiver rx;
    std::shared_ptr<std::atomic<std::size_t>> dropped = std::make_shared<std::atomic<std::size_t>>(0);
};

using SampleSink = std::function<void(const Sample&)>;
// The subscriber queues that a link's delivery filled: the link waits for room in each before it delivers more.
using Congested = std::vector<std::shared_ptr<SampleQueue>>;
using QuerySink = std::function<void(Query&&)>;

struct ReplySink {
    std::function<void(Reply&&)> on_reply;
    std::function<void()> on_final;
};

struct QueryRequest {
    std::string key;
    std::string parameters;
    std::optional<Bytes> payload;
    std::optional<Encoding> encoding;
    std::optional<Bytes> attachment;
    std::chrono::milliseconds timeout{10000};
    wire::QueryTarget target = wire::QueryTarget::best_matching;
};

// What a Query object shares with the core: the query's fields and where its replies go.
struct QueryState {
    std::weak_ptr<Core> core;
    std::uint64_t origin = 0;
    std::uint32_t queryable = 0;
    std::string key, parameters;
    std::optional<Bytes> payload;
    std::optional<Encoding> encoding;
    std::optional<Bytes> attachment;
    std::atomic<bool> finished{false};
    ~QueryState();
    void finish();
};

class Link;
class RemoteApiServer;

// Splits "key?parameters".
std::pair<std::string, std::string> split_selector(std::string_view selector);

class Core : public std::enable_shared_from_this<Core> {
public:
    Core(boost::asio::io_context::executor_type executor, Config config, ZenohId zid);
    ~Core();

    // Where the session's links, timers and callbacks run. An io_context's own (not type-erased): a link's
    // strand over it is small enough to live inside the any_io_executor its coroutines carry, so that the
    // executor's copies for each read and wake-up allocate nothing.
    const boost::asio::io_context::executor_type& executor() const { return executor_; }
    const Config& config() const { return config_; }
    const ZenohId& zid() const { return zid_; }

    // ---- local entities (session and remote-API clients) ----
    std::uint32_t add_subscriber(std::string key, SampleSink sink);
    std::uint32_t add_subscriber(std::string key, std::shared_ptr<SampleQueue> queue);
    void remove_subscriber(std::uint32_t id);
    std::uint32_t add_queryable(std::string key, bool complete, QuerySink sink);
    void remove_queryable(std::uint32_t id);
    std::uint32_t add_publisher(std::string key);
    void remove_publisher(std::uint32_t id);
    bool matching(std::uint32_t publisher);
    std::uint32_t add_matching_listener(std::uint32_t publisher, std::function<void(bool)> callback);
    void remove_matching_listener(std::uint32_t id);
    void publish(Sample sample);
    void query(QueryRequest request, ReplySink sink);

    // ---- from Query objects ----
    void reply(std::uint64_t origin, Reply reply);
    void finish_target(std::uint64_t origin);

    // ---- links ----
    // Registers an opened link and sends it our declarations; false when the core is closed.
    bool link_opened(const std::shared_ptr<Link>& link);
    void link_closed(std::uint64_t link_id);
    // A message from a link; the subscriber queues it filled are added to `full`, and the readers its
    // delivery woke to `wakes`, which the link wakes once it has delivered what it has read (and before it waits).
    void on_message(std::uint64_t link_id, wire::NetworkMessage&& message, Congested& full,
                    support::async::HeldWakes& wakes);
    // The messages of one frame, in order, under one lock, up to and with the first that fills a subscriber
    // queue (added to `full`); how many were taken (all of them when the link is gone). `wakes` as above.
    std::size_t on_messages(std::uint64_t link_id, std::span<wire::NetworkMessage> messages, Congested& full,
                            support::async::HeldWakes& wakes);
    std::vector<ZenohId> connected(WhatAmI whatami);
    bool link_alive(std::uint64_t link_id);
    // Posts `ready` once the link's session has delivered the other side's initial declarations (their final,
    // interest 0), or at once when it has or the link is gone.
    void when_declared(std::uint64_t link_id, std::function<void()> ready);

    // ---- lifetime ----
    void add_listening(std::string endpoint);
    std::vector<std::string> listening();
    void set_remote_api(std::shared_ptr<RemoteApiServer> server);
    std::optional<std::uint16_t> remote_api_port();
    bool closed() const { return closed_.load(); }
    // Closes links, endpoints and entities; every receiver ends.
    void close();
    // Called when the core closes (acceptors and connect loops stop).
    void on_close(std::function<void()> f);

    std::uint32_t next_entity_id() { return next_entity_.fetch_add(1); }

private:
    // A subscriber of this node: a queue (the session's) or a callback (the remote API's clients).
    struct LocalSub {
        std::string key;
        SampleSink sink;
        std::optional<SampleQueueEnd> queue;
    };
    struct LocalQbl { std::string key; bool complete; QuerySink sink; };
    struct LocalPub { std::string key; std::map<std::uint64_t, std::uint32_t> interests; };  // link -> interest id
    struct Listener { std::uint32_t publisher; std::function<void(bool)> callback; bool last = false; };

    // What we have declared to a link for one of its interests (or, id 0, everything for peers and routers).
    struct View {
        std::uint32_t interest_id = 0;
        std::uint8_t options = 0;
        std::optional<std::string> key;
        std::map<std::string, std::uint32_t> subs, qbls;  // key -> our entity id on that link
    };

    struct Face {
        std::shared_ptr<Link> link;
        std::map<std::uint16_t, std::string> keyexprs;  // the remote's expression ids
        std::map<std::uint32_t, std::string> subs, qbls;  // the remote's entities
        std::vector<View> views;
        std::map<std::uint32_t, std::uint64_t> requests;  // request id we sent -> origin
        std::uint32_t next_request = 1;
        std::uint32_t next_decl = 1;
        bool declared = false;                            // the other side's initial declarations are in
        std::vector<std::function<void()>> on_declared;   // waiting for them
    };

    struct Origin {
        std::optional<ReplySink> local;
        std::uint64_t link = 0;  // remote origin: the link and its request id
        std::uint32_t request = 0;
        std::size_t outstanding = 0;
        std::shared_ptr<void> timer;
    };

    bool is_router() const { return config_.mode == WhatAmI::router; }
    std::optional<std::string> resolve(Face& face, const wire::WireExpr& key);
    void send(Face& face, wire::NetworkMessage message, bool droppable = false);

    std::uint32_t insert_subscriber(LocalSub sub);

    // Where a publication on one key goes: the local subscribers and the links that want it. Kept per key until
    // a subscriber or a link comes or goes, so that a publication looks its way up instead of matching every
    // subscriber's expression.
    struct Route {
        std::vector<LocalSub*> subs;
        std::vector<std::pair<std::uint64_t, Face*>> faces;
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    const Route& route(const std::string& key) {
        if (last_route_ && last_route_->first == key) [[likely]] return last_route_->second;
        return find_route(key);
    }
    const Route& find_route(const std::string& key);
    void forget_routes() {
        routes_.clear();
        last_route_ = nullptr;
    }

    // To every subscriber of the route (the last one takes the sample, the others copies; from a link, `p` is left
    // holding what the decoder reads the link's next publication over). From a link: `full` learns the queues it
    // filled, `wakes` holds the readers it woke and `held` the lock of the queue it offered to last (for the
    // frame's next sample); a put of our own posts its wake-ups.
    void deliver_local(const Route& route, Sample&& s);
    void deliver_local(const Route& route, Publication p, Congested& full, support::async::HeldWakes& wakes,
                       HeldQueueLock& held);
    // The same where a callback or more than one queue takes it.
    [[gnu::noinline]] void deliver_lent(const Route& route, Publication p, Congested& full,
                                        support::async::HeldWakes& wakes, HeldQueueLock& held);
    bool face_wants_push(const Face& f, std::string_view key) const;
    void route_push(std::uint64_t from, const Route& route, const std::string& key, wire::Push& push,
                    support::async::HeldWakes& wakes);

    // declarations pushed to links
    std::vector<std::pair<std::string, bool>> known_keys(std::uint64_t except, wire::EntityKind kind);
    void sync_view(Face& face, std::uint64_t link_id, View& view, std::optional<std::uint32_t> interest_id);
    void sync_all_views();
    void update_matching();
    bool pub_matches(const std::string& key);
    void send_publisher_interest(std::uint32_t pub_id, LocalPub& pub);

    // queries
    std::uint64_t start_origin(Origin origin, std::chrono::milliseconds timeout);
    void fan_out(std::uint64_t origin_id, std::uint64_t from, const QueryRequest& q, const wire::Request* raw);
    void target_done(std::uint64_t origin_id);
    void end_origin(std::uint64_t origin_id);
    void deliver_reply(std::uint64_t origin_id, Reply reply, const wire::Response* raw);

    void handle(std::uint64_t link_id, Face& face, wire::Push&& m, Congested& full, support::async::HeldWakes& wakes,
                HeldQueueLock& held);
    void handle(std::uint64_t link_id, Face& face, wire::Request&& m);
    void handle(std::uint64_t link_id, Face& face, wire::Response&& m);
    void handle(std::uint64_t link_id, Face& face, wire::ResponseFinal&& m);
    void handle(std::uint64_t link_id, Face& face, wire::Declare&& m);
    void handle(std::uint64_t link_id, Face& face, wire::Interest&& m);
    void handle(std::uint64_t link_id, Face& face, wire::Oam&& m);

    boost::asio::io_context::executor_type executor_;
    Config config_;
    ZenohId zid_;
    std::atomic<bool> closed_{false};
    std::atomic<std::uint32_t> next_entity_{1};

    std::mutex mu_;
    std::map<std::uint32_t, LocalSub> subs_;
    std::map<std::uint32_t, LocalQbl> qbls_;
    std::map<std::uint32_t, LocalPub> pubs_;
    std::map<std::uint32_t, Listener> listeners_;
    std::map<std::uint64_t, Face> faces_;
    std::unordered_map<std::string, Route, KeyHash, std::equal_to<>> routes_;
    // The route looked up last (an entry of `routes_`, or none): a stream of publications on one key finds its
    // way with one comparison of the key.
    const std::pair<const std::string, Route>* last_route_ = nullptr;
    std::unordered_map<std::uint64_t, Origin> origins_;
    std::uint64_t next_origin_ = 1;
    std::vector<std::string> listening_;
    std::shared_ptr<RemoteApiServer> remote_api_;
    std::vector<std::function<void()>> on_close_;
    // What a publication from a link is made into for the callbacks and the copies it goes to (see deliver_local).
    Sample lent_;
};

}  // namespace zenoh::detail
