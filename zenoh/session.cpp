/*
 * Turns the calls on a session and its handles into calls on one shared core. Outgoing samples,
 * replies and queries are built here and handed to the core; what comes back passes through a
 * bounded queue, filled by a sink or by the core itself, which the handle's reader awaits.
 * Subscribers, queryables, publishers and matching listeners hold the core and an id, and their
 * destruction removes that id from it, while a received query refers to the core weakly. Keys are
 * checked where a caller supplies them, so handles declared with a key send without checking it
 * again. Opening checks the configuration first, then listens, and connects last.
 */
#include "zenoh/session.hpp"

#include "zenoh/core.hpp"
#include "zenoh/keyexpr.hpp"
#include "zenoh/link.hpp"
#include "zenoh/remote_api/server.hpp"
#include "support/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zenoh {

namespace log = support::log;
using detail::Core;
using detail::Inbox;
using support::async::Mpsc;
using support::async::SendStatus;

namespace {

// Replies one query can have waiting for its reader. A further reply that finds this many queued
// is lost and counted, and the querier is not held up.
constexpr std::size_t reply_capacity = 1024;

// A sink that queues into a bounded inbox and counts what it loses.
template <typename T>
auto make_inbox(std::size_t capacity, std::string key) {
    // A capacity of 0 becomes 1, so that an inbox can hold at least one item.
    auto [tx, rx] = Mpsc<T>::channel(std::max<std::size_t>(capacity, 1));
    auto inbox = std::make_shared<Inbox<T>>(std::move(rx));
    // The sink takes the sender and shares only the drop counter, not the inbox: the core holding
    // a sink does not keep the reader's end alive.
    auto sink = [tx = std::move(tx), dropped = inbox->dropped, key = std::move(key)](auto&& item) {
        // Only a full queue counts as a loss; any other status is passed over in silence.
        if (tx.try_send(std::forward<decltype(item)>(item)) == SendStatus::full) {
            std::size_t n = dropped->fetch_add(1) + 1;
            // Warns at the 1st, 1001st, 2001st loss and so on: a flood that loses every item would
            // otherwise write a log line for each.
            if (n % 1000 == 1) log::warn(detail::log_target, "queue of \"{}\" is full: {} item(s) lost", key, n);
        }
    };
    // The two ends part here: the inbox goes into the reader's handle, the sink to the core.
    return std::pair{std::move(inbox), std::move(sink)};
}

// A queryable's inbox. A query that the full queue cannot take is answered at once with an error reply (so that
// no querier waits for its time-out or sees its query end unanswered); the sink runs under the core's lock, so the
// reply goes out from the session's executor.
auto make_query_inbox(std::size_t capacity, std::string key, boost::asio::any_io_executor executor) {
    auto [tx, rx] = Mpsc<Query>::channel(std::max<std::size_t>(capacity, 1));
    auto inbox = std::make_shared<Inbox<Query>>(std::move(rx));
    auto sink = [tx = std::move(tx), dropped = inbox->dropped, key = std::move(key),
                 executor = std::move(executor)](Query&& query) {
        // The keeping variant is needed because a refused query is still used below: it is moved
        // into the posted handler, which answers it.
        if (tx.try_send_keeping(query) != SendStatus::full) return;  // queued, or undeclared: dropping it ends it
        std::size_t n = dropped->fetch_add(1) + 1;
        if (n % 1000 == 1)
            log::warn(detail::log_target, "queue of \"{}\" is full: {} quer{} answered with an error", key, n,
                      n == 1 ? "y" : "ies");
        // The handler owns the query and its text, so it depends on neither the sink nor its key
        // by the time it runs. The error reply goes out before the handler is destroyed and lets
        // go of the query, which would finish it. The result is ignored, since a session closed in
        // the meantime leaves nobody to answer.
        boost::asio::post(executor, [query = std::move(query), text = queryable_busy_text(key)]() mutable {
            (void)query.reply_err(to_bytes(text), Encoding::text_plain());
        });
    };
    return std::pair{std::move(inbox), std::move(sink)};
}

support::Result<void> check_key(std::string_view key) { return validate_keyexpr(key); }

// The inbox exists before the core sees the query, so a reply that arrives at once has a place to
// go. The sender is moved into `on_reply` and none is kept here. The inbox takes its name from
// `request.key`, which is why it is made before the request is moved away.
support::Result<Replies> start_query(const std::shared_ptr<Core>& core, detail::QueryRequest request) {
    auto [inbox, sink] = make_inbox<Reply>(reply_capacity, request.key);
    detail::ReplySink rs;
    rs.on_reply = [sink = std::move(sink)](Reply&& r) mutable { sink(std::move(r)); };
    core->query(std::move(request), std::move(rs));
    return Replies(std::move(inbox));
}

// Starts keeping a session to each endpoint and waits until each has had its first attempt (and a session it
// opened, the other side's declarations), or until `limit`.
boost::asio::awaitable<void> wait_ready(std::shared_ptr<boost::asio::steady_timer> timer,
                                        std::shared_ptr<std::size_t> pending) {
    // Needed for the case where every endpoint reported before this coroutine started: their
    // cancel found no wait to end, and a wait begun now would last until the limit. Both this
    // check and the start of the wait run on the strand with no suspension between them, so no
    // countdown can slip in.
    if (*pending == 0) co_return;
    boost::system::error_code ec;
    // A cancel ends the wait with an error code, which would be thrown without the redirect. The
    // code is not looked at: all endpoints ready and the limit reached both mean going on.
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

// Takes its arguments by reference, so the caller must keep them alive until it is done; `open`
// awaits it directly and holds both in its own frame. It reports no failure: with three endpoints
// of which two are ready, the count stays at 1 and the wait runs to the limit, after which opening
// goes on all the same.
boost::asio::awaitable<void> first_connections(const std::shared_ptr<Core>& core,
                                               const std::vector<std::string>& endpoints,
                                               std::chrono::milliseconds limit) {
    // The timer and the count live on one strand: the wait starts there, and each ready call counts down there.
    auto strand = boost::asio::make_strand(core->executor());
    // The limit runs from here, so time spent starting the connections below counts against it.
    auto timer = std::make_shared<boost::asio::steady_timer>(strand, limit);
    auto pending = std::make_shared<std::size_t>(endpoints.size());
    for (const std::string& endpoint : endpoints) {
        // Each endpoint gets a connection of its own, with 0 for no link open yet. The callback
        // owns the timer and the count, as it may come after the limit, when this coroutine is
        // gone; it then only counts down. The count is right only if each endpoint reports ready
        // once.
        detail::maintain_connection(core, {endpoint}, 0, [strand, timer, pending] {
            boost::asio::post(strand, [timer, pending] {
                if (--*pending == 0) timer->cancel();
            });
        });
    }
    co_await boost::asio::co_spawn(strand, wait_ready(timer, pending), boost::asio::use_awaitable);
}

}  // namespace

// ---- Declaration --------------------------------------------------------------------------------------------

detail::Declaration::Declaration(std::shared_ptr<Core> core, std::uint32_t id, Undeclare undeclare)
    : core_(std::move(core)), id_(id), undeclare_(undeclare) {}
// Removes the declaration held so far before taking over the other's. The self-assignment check
// matters: without it the handle would undeclare itself.
detail::Declaration& detail::Declaration::operator=(Declaration&& other) noexcept {
    if (this != &other) {
        undeclare();
        // The move leaves the other's core null, which is what marks it as having nothing to
        // undeclare; its id can stay as it is.
        core_ = std::move(other.core_);
        id_ = other.id_;
        undeclare_ = other.undeclare_;
    }
    return *this;
}
detail::Declaration::~Declaration() { undeclare(); }
// Calls the core's removal method chosen at construction, such as `Core::remove_subscriber`, with
// the id. It leaves `core_` set, so it is to run once per declaration: the assignment replaces the
// core right after it, and the destructor ends the object.
void detail::Declaration::undeclare() {
    if (core_) ((*core_).*undeclare_)(id_);
}

boost::asio::any_io_executor Session::executor() const { return core_->executor(); }

// ---- Subscriber -----------------------------------------------------------------------------------------------

Subscriber::Subscriber(std::shared_ptr<Core> core, std::uint32_t id, std::string key,
                       std::shared_ptr<detail::SampleQueue> inbox)
    : key_(std::move(key)), inbox_(std::move(inbox)), declaration_(std::move(core), id, &Core::remove_subscriber) {}
// The queue's own receives, not coroutines of their own that await them: a receive is one coroutine frame (and
// the queue's, which each holds its queue while it runs).
boost::asio::awaitable<std::optional<Sample>> Subscriber::recv() { return inbox_->recv(); }
boost::asio::awaitable<std::vector<Sample>> Subscriber::recv_many(std::vector<Sample> batch, std::size_t limit) {
    return inbox_->recv_many(std::move(batch), limit);
}
boost::asio::awaitable<std::vector<Sample>> Subscriber::refill(std::vector<Sample> batch, std::size_t limit) {
    return inbox_->refill(std::move(batch), limit);
}
// Without an inbox there is nothing to count, so this gives 0; the receives above need one.
std::size_t Subscriber::dropped() const { return inbox_ ? inbox_->dropped() : 0; }
void Subscriber::pass_on(
    std::function<bool(Sample&, support::async::detail::WaiterChain&, support::async::HeldLock&)> pass_on) {
    if (inbox_) inbox_->set_pass_on(std::move(pass_on));
}

// ---- Query ----------------------------------------------------------------------------------------------------

Query::Query(std::shared_ptr<detail::QueryState> state) : state_(std::move(state)) {}
Query::Query(Query&&) noexcept = default;
Query& Query::operator=(Query&&) noexcept = default;
Query::~Query() = default;  // the state finishes the query when the last holder goes
// This and the accessors below return references into the shared state: they last as long as
// something holds that state, and a query that was moved from has none to read.
const std::string& Query::key_expr() const { return state_->key; }
const std::string& Query::parameters() const { return state_->parameters; }
const std::optional<Bytes>& Query::payload() const { return state_->payload; }
const std::optional<Encoding>& Query::encoding() const { return state_->encoding; }
const std::optional<Bytes>& Query::attachment() const { return state_->attachment; }
// Key `a/b` with parameters `x=1` gives `a/b?x=1`; with empty parameters it gives `a/b`, without
// the question mark.
std::string Query::selector() const {
    return state_->parameters.empty() ? state_->key : state_->key + "?" + state_->parameters;
}

// May be called several times, as a reply does not finish the query. Success means that the core
// was given the reply, not that the querier got it. The key is checked for its form only and is
// not compared with the query's.
support::Result<void> Query::reply(std::string_view key, Bytes payload, Encoding encoding,
                                   std::optional<Bytes> attachment) {
    VR_TRY_VOID(check_key(key));
    if (state_->finished) return support::fail("the query is already finished");
    // The query does not keep the core alive; locking it here does so for the length of this call,
    // and fails once the core is gone.
    auto core = state_->core.lock();
    if (!core) return support::fail("the session is closed");
    Sample s;
    s.key = std::string(key);
    s.payload = std::move(payload);
    s.encoding = std::move(encoding);
    s.attachment = std::move(attachment);
    core->reply(state_->origin, Reply{std::move(s)});
    return {};
}

// Answers with a deletion of `key`: a sample without payload whose kind tells it from an empty
// put.
support::Result<void> Query::reply_del(std::string_view key) {
    VR_TRY_VOID(check_key(key));
    if (state_->finished) return support::fail("the query is already finished");
    auto core = state_->core.lock();
    if (!core) return support::fail("the session is closed");
    Sample s;
    s.key = std::string(key);
    s.kind = SampleKind::del;
    core->reply(state_->origin, Reply{std::move(s)});
    return {};
}

// Takes no key, since an error concerns the query as a whole and travels as a `ReplyError` in
// place of a sample.
support::Result<void> Query::reply_err(Bytes payload, Encoding encoding) {
    if (state_->finished) return support::fail("the query is already finished");
    auto core = state_->core.lock();
    if (!core) return support::fail("the session is closed");
    core->reply(state_->origin, Reply{ReplyError{std::move(payload), std::move(encoding)}});
    return {};
}

// Lets the holder end the query before the handle goes. A handle that was moved from has no state
// and nothing to finish.
void Query::finish() {
    if (state_) state_->finish();
}

// ---- Queryable ------------------------------------------------------------------------------------------------

std::string queryable_busy_text(std::string_view key) {
    return "too many queries waiting on " + std::string(key) + ", try again later";
}

Queryable::Queryable(std::shared_ptr<Core> core, std::uint32_t id, std::string key,
                     std::shared_ptr<Inbox<Query>> inbox)
    : key_(std::move(key)), inbox_(std::move(inbox)), declaration_(std::move(core), id, &Core::remove_queryable) {}
boost::asio::awaitable<std::optional<Query>> Queryable::recv() {
    // The copy in the coroutine's frame keeps the inbox alive while the receive is suspended, even
    // if the queryable is destroyed meanwhile. The copy is made only when the awaitable starts to
    // run, so the queryable must live until then.
    std::shared_ptr<Inbox<Query>> inbox = inbox_;
    co_return co_await inbox->rx.recv();
}

// ---- Replies --------------------------------------------------------------------------------------------------

Replies::Replies(std::shared_ptr<Inbox<Reply>> inbox) : inbox_(std::move(inbox)) {}
Replies::Replies(Replies&&) noexcept = default;
Replies& Replies::operator=(Replies&&) noexcept = default;
Replies::~Replies() = default;
boost::asio::awaitable<std::optional<Reply>> Replies::recv() {
    // Held for the same reason as in `Queryable::recv`: the replies handle may go while a receive
    // is waiting.
    std::shared_ptr<Inbox<Reply>> inbox = inbox_;
    co_return co_await inbox->rx.recv();
}

// ---- Publisher ------------------------------------------------------------------------------------------------

MatchingListener::MatchingListener(std::shared_ptr<Core> core, std::uint32_t id)
    : declaration_(std::move(core), id, &Core::remove_matching_listener) {}

Publisher::Publisher(std::shared_ptr<Core> core, std::uint32_t id, std::string key, Encoding encoding)
    : core_(std::move(core)), id_(id), key_(std::move(key)), encoding_(std::move(encoding)) {}
Publisher::Publisher(Publisher&&) noexcept = default;
// Removes the publisher registered so far, then takes over the other's registration. The other is
// left with a null core, so its destructor removes nothing.
Publisher& Publisher::operator=(Publisher&& other) noexcept {
    if (this != &other) {
        if (core_) core_->remove_publisher(id_);
        core_ = std::move(other.core_);
        id_ = other.id_;
        key_ = std::move(other.key_);
        encoding_ = std::move(other.encoding_);
    }
    return *this;
}
Publisher::~Publisher() {
    if (core_) core_->remove_publisher(id_);
}

// The key was checked when the publisher was declared. Since `publish` returns nothing, the closed
// check before it is the only way a caller learns that the session has ended. Key and encoding are
// copied for each put, as the publisher needs them for the next.
support::Result<void> Publisher::put(Bytes payload, std::optional<Bytes> attachment) {
    if (core_->closed()) return support::fail("the session is closed");
    Sample s;
    s.key = key_;
    s.payload = std::move(payload);
    s.encoding = encoding_;
    s.attachment = std::move(attachment);
    core_->publish(std::move(s));
    return {};
}

support::Result<void> Publisher::del() {
    if (core_->closed()) return support::fail("the session is closed");
    Sample s;
    s.key = key_;
    s.kind = SampleKind::del;
    core_->publish(std::move(s));
    return {};
}

bool Publisher::matching_status() const { return core_->matching(id_); }

// The listener gets its own share of the core and its own id, so it is removed from the core when
// it goes, not when the publisher does.
MatchingListener Publisher::declare_matching_listener(std::function<void(bool)> callback) {
    return MatchingListener(core_, core_->add_matching_listener(id_, std::move(callback)));
}

// ---- Querier --------------------------------------------------------------------------------------------------

Querier::Querier(std::shared_ptr<Core> core, std::string key, std::chrono::milliseconds timeout)
    : core_(std::move(core)), key_(std::move(key)), timeout_(timeout) {}

// Each call starts a separate query with its own reply inbox, so several can run at once from one
// querier. The timeout is the one fixed at declaration.
support::Result<Replies> Querier::get(std::optional<Bytes> payload, std::string_view parameters) {
    if (core_->closed()) return support::fail("the session is closed");
    detail::QueryRequest q;
    q.key = key_;
    q.parameters = std::string(parameters);
    q.payload = std::move(payload);
    q.timeout = timeout_;
    return start_query(core_, std::move(q));
}

// ---- Session --------------------------------------------------------------------------------------------------

Session::Session(std::shared_ptr<Core> core) : core_(std::move(core)) {}
// Closes the core even while subscribers, publishers or queriers still share it; those handles
// stay valid objects, and a put or get through them then fails. After an explicit `close` the core
// is closed a second time here, so `Core::close` has to bear repeated calls.
Session::~Session() { close(); }

// The checks come before the core exists, so a bad configuration fails with nothing started. A
// client needs one working link to open, whereas a peer or router opens even if no endpoint could
// be reached in time.
boost::asio::awaitable<support::Result<std::shared_ptr<Session>>> Session::open(boost::asio::io_context& io,
                                                                                Config config) {
    if (config.mode == WhatAmI::client && config.connect.empty())
        co_return support::fail("a client session needs a connect endpoint");
    if (config.remote_api_port && config.mode != WhatAmI::router)
        co_return support::fail("the remote-API endpoint is served in router mode only");
    if (config.lease < std::chrono::milliseconds(100)) co_return support::fail("the lease must be at least 100 ms");
    for (const std::string& e : config.listen) {
        // Parsed only to find a malformed endpoint early; the result is not kept, and the text
        // itself is what gets passed on.
        auto p = detail::parse_tcp_endpoint(e);
        if (!p) co_return support::fail(p.error());
    }
    for (const std::string& e : config.connect) {
        auto p = detail::parse_tcp_endpoint(e);
        if (!p) co_return support::fail(p.error());
    }
    ZenohId zid = config.id.value_or(ZenohId::random());
    // Guards against an empty id given in the configuration.
    if (zid.empty()) co_return support::fail("a zenoh id may not be empty");
    auto core = std::make_shared<Core>(io.get_executor(), config, zid);
    // Made before anything is started: when a later step fails, the early return destroys the
    // session, whose destructor closes the core.
    std::shared_ptr<Session> session(new Session(core));
    auto listening = detail::start_listeners(core);
    if (!listening) co_return support::fail(listening.error());
    if (config.remote_api_port) {
        auto api = detail::start_remote_api(core, config.remote_api_host, *config.remote_api_port);
        if (!api) co_return support::fail(api.error());
        core->set_remote_api(*api);
    }
    // Endpoints are tried one after another in the configured order, and the first that connects
    // ends the search. If the first of three fails and the second connects, the third is not
    // tried.
    if (config.mode == WhatAmI::client) {
        std::optional<support::Error> last;
        // 0 means no link yet, so a successful `connect_once` must yield a nonzero id.
        std::uint64_t link = 0;
        for (const std::string& endpoint : config.connect) {
            auto r = co_await detail::connect_once(core, endpoint);
            if (r) {
                link = *r;
                break;
            }
            last = r.error();
        }
        // `last` is set here: the list was checked not to be empty, and each failed attempt stored
        // its error. Only the last endpoint's error is reported.
        if (link == 0) co_return support::fail(last->context("unable to open a client session"));
        // One keeper gets the whole list along with the link already open, since a client holds a
        // single session and its endpoints are alternatives. The branch below keeps a connection
        // to each endpoint instead.
        detail::maintain_connection(core, config.connect, link);
    } else if (!config.connect.empty()) {
        co_await first_connections(core, config.connect, config.connect_timeout);
    }
    log::info(detail::log_target, "zenoh {} session {} opened", whatami_name(config.mode), zid.to_string());
    co_return session;
}

const ZenohId& Session::zid() const { return core_->zid(); }
WhatAmI Session::mode() const { return core_->config().mode; }
std::chrono::milliseconds Session::query_timeout() const { return core_->config().query_timeout; }
std::vector<std::string> Session::listening() const { return core_->listening(); }
std::optional<std::uint16_t> Session::remote_api_port() const { return core_->remote_api_port(); }
std::vector<ZenohId> Session::connected(WhatAmI whatami) const { return core_->connected(whatami); }

// Checks the key on every call, unlike a declared publisher. The key check comes first, so a bad
// key is reported as such even on a closed session.
support::Result<void> Session::put(std::string_view key, Bytes payload, PutOptions options) {
    VR_TRY_VOID(check_key(key));
    if (core_->closed()) return support::fail("the session is closed");
    Sample s;
    s.key = std::string(key);
    s.payload = std::move(payload);
    s.encoding = std::move(options.encoding);
    s.attachment = std::move(options.attachment);
    core_->publish(std::move(s));
    return {};
}

support::Result<void> Session::del(std::string_view key) {
    VR_TRY_VOID(check_key(key));
    if (core_->closed()) return support::fail("the session is closed");
    Sample s;
    s.key = std::string(key);
    s.kind = SampleKind::del;
    core_->publish(std::move(s));
    return {};
}

support::Result<Subscriber> Session::declare_subscriber(std::string_view key, std::size_t capacity) {
    VR_TRY_VOID(check_key(key));
    if (core_->closed()) return support::fail("the session is closed");
    auto inbox = std::make_shared<detail::SampleQueue>(capacity, std::string(key));
    // The core gets its own share of the queue, which can take samples from this call on, before
    // the caller has the subscriber in hand. The id ties the subscriber to this registration for
    // its removal.
    std::uint32_t id = core_->add_subscriber(std::string(key), inbox);
    return Subscriber(core_, id, std::string(key), std::move(inbox));
}

support::Result<Queryable> Session::declare_queryable(std::string_view key, bool complete, std::size_t capacity) {
    VR_TRY_VOID(check_key(key));
    if (core_->closed()) return support::fail("the session is closed");
    // Queries the full inbox refuses are answered from the core's executor, which is why it is
    // passed along here.
    auto [inbox, sink] = make_query_inbox(capacity, std::string(key), core_->executor());
    std::uint32_t id =
        core_->add_queryable(std::string(key), complete, [sink = std::move(sink)](Query&& q) { sink(std::move(q)); });
    return Queryable(core_, id, std::string(key), std::move(inbox));
}

support::Result<Publisher> Session::declare_publisher(std::string_view key, Encoding encoding) {
    VR_TRY_VOID(check_key(key));
    if (core_->closed()) return support::fail("the session is closed");
    // The core registers the key alone; the encoding stays in the publisher, which puts it on each
    // sample.
    std::uint32_t id = core_->add_publisher(std::string(key));
    return Publisher(core_, id, std::string(key), std::move(encoding));
}

// Registers nothing with the core, so a querier has no id and nothing to remove when it goes. The
// session's default timeout is read now and kept for every later get.
support::Result<Querier> Session::declare_querier(std::string_view key, std::optional<std::chrono::milliseconds> timeout) {
    VR_TRY_VOID(check_key(key));
    if (core_->closed()) return support::fail("the session is closed");
    return Querier(core_, std::string(key), timeout.value_or(core_->config().query_timeout));
}

support::Result<Replies> Session::get(std::string_view selector, GetOptions options) {
    auto [key, parameters] = detail::split_selector(selector);
    // Only the key part is checked as a key expression; the parameters go into the request as they
    // were split off.
    VR_TRY_VOID(check_key(key));
    if (core_->closed()) return support::fail("the session is closed");
    detail::QueryRequest q;
    q.key = std::move(key);
    q.parameters = std::move(parameters);
    q.payload = std::move(options.payload);
    q.encoding = std::move(options.encoding);
    q.attachment = std::move(options.attachment);
    q.timeout = options.timeout.value_or(core_->config().query_timeout);
    return start_query(core_, std::move(q));
}

void Session::close() {
    if (core_) core_->close();
}

}  // namespace zenoh
