/*
 * Routes publications, queries, replies and declarations between local entities and the faces of
 * open links. Messages from a link enter through on_messages, which hands each to the handle
 * overload for its type; local calls such as publish and query reach the same tables directly.
 * Those tables are shared under mu_, and the helpers that send, sync views or end queries expect
 * it to be held already. A query becomes an origin that counts its outstanding targets and ends
 * when the count reaches zero or its timer fires. Cached routes point into subs_ and faces_, so a
 * change to subscribers or faces must be followed by forget_routes before the next lookup.
 */
#include "zenoh/core.hpp"

#include "zenoh/keyexpr.hpp"
#include "zenoh/link.hpp"
#include "zenoh/remote_api/server.hpp"
#include "zenoh/wire/codec.hpp"
#include "support/log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <set>

namespace zenoh::detail {

namespace asio = boost::asio;
namespace log = support::log;

// Cuts at the first '?', so "a/b?x=1?y" gives "a/b" and "x=1?y". Without a '?' the second part is
// empty, the same result as for a selector that ends in '?'.
std::pair<std::string, std::string> split_selector(std::string_view selector) {
    std::size_t q = selector.find('?');
    if (q == std::string_view::npos) return {std::string(selector), {}};
    return {std::string(selector.substr(0, q)), std::string(selector.substr(q + 1))};
}

// ---- QueryState -----------------------------------------------------------------------------------------------

QueryState::~QueryState() {
    // The exchange lets either finish() or the destructor report this target, whichever comes
    // first. Counting it twice would take an outstanding place that belongs to another target of
    // the same query.
    if (finished.exchange(true)) return;
    // may run under the core's lock (a full inbox drops the query): finish later
    if (auto c = core.lock()) {
        // The task runs after this object is gone, so it carries copies, and the weak pointer
        // keeps a waiting task from prolonging the core's life.
        std::weak_ptr<Core> weak = c;
        std::uint64_t o = origin;
        asio::post(c->executor(), [weak, o] {
            if (auto cc = weak.lock()) cc->finish_target(o);
        });
    }
}

// Reports the target at once on the calling thread. finish_target locks mu_ itself, which is why
// the destructor posts the same call instead of making it.
void QueryState::finish() {
    if (finished.exchange(true)) return;
    if (auto c = core.lock()) c->finish_target(origin);
}

// ---- helpers --------------------------------------------------------------------------------------------------

namespace {

// Leaves the encoding out when it is zenoh_bytes; from_body then keeps whatever encoding a new
// Sample starts with. The sample itself is copied, not consumed, because publish still delivers it
// locally afterwards.
wire::Put to_put(const Sample& s) {
    wire::Put p;
    p.timestamp = s.timestamp;
    if (s.encoding != Encoding::zenoh_bytes()) p.encoding = s.encoding;
    p.attachment = s.attachment;
    p.payload = s.payload;
    return p;
}

// A delete carries only its timestamp and attachment; a payload or encoding set on the sample does
// not go out.
std::variant<wire::Put, wire::Del> to_body(const Sample& s) {
    if (s.kind == SampleKind::del) return wire::Del{s.timestamp, std::nullopt, s.attachment};
    return to_put(s);
}

// The inverse of to_body. It moves the strings and buffers out of the message, so the body must
// not be read again afterwards.
Sample from_body(std::string&& key, std::variant<wire::Put, wire::Del>&& body) {
    Sample s;
    s.key = std::move(key);
    if (wire::Put* p = std::get_if<wire::Put>(&body)) {
        s.kind = SampleKind::put;
        s.payload = std::move(p->payload);
        if (p->encoding) s.encoding = std::move(*p->encoding);
        s.timestamp = p->timestamp;
        s.attachment = std::move(p->attachment);
    } else {
        wire::Del& d = std::get<wire::Del>(body);
        s.kind = SampleKind::del;
        s.timestamp = d.timestamp;
        s.attachment = std::move(d.attachment);
    }
    return s;
}

// A linear scan over what one remote face has declared. For publications find_route caches the
// outcome per key; for queries fan_out runs the scan each time.
bool any_intersects(const std::map<std::uint32_t, std::string>& entities, std::string_view key) {
    for (const auto& [id, k] : entities)
        if (keyexpr_intersects(k, key)) return true;
    return false;
}

}  // namespace

// ---- Core -----------------------------------------------------------------------------------------------------

Core::Core(asio::io_context::executor_type executor, Config config, ZenohId zid)
    : executor_(std::move(executor)), config_(std::move(config)), zid_(zid) {}

Core::~Core() = default;

// Scope 0 means that the suffix is the whole key. Otherwise the suffix is appended as it is to the
// expression the sender declared under that id: with 7 declared as "home/", scope 7 and suffix
// "temp" give "home/temp". nullopt means the id is unknown, and callers then drop or answer the
// message without a key.
std::optional<std::string> Core::resolve(Face& face, const wire::WireExpr& key) {
    if (key.scope == 0) return key.suffix;
    if (key.sender_mapping) {
        auto it = face.keyexprs.find(key.scope);
        if (it == face.keyexprs.end()) return std::nullopt;
        return it->second + key.suffix;
    }
    return std::nullopt;  // we never declare expression ids
}

// Encodes into a fresh buffer whose ownership is shared with the link, so the message can die on
// return. publish and route_push do not use it, because they encode once for several faces.
void Core::send(Face& face, wire::NetworkMessage message, bool droppable) {
    auto bytes = std::make_shared<Bytes>();
    wire::Writer w(*bytes);
    wire::encode(w, message);
    face.link->send(std::move(bytes), droppable);
}

// ---- local entities -------------------------------------------------------------------------------------------

std::uint32_t Core::add_subscriber(std::string key, SampleSink sink) {
    return insert_subscriber(LocalSub{std::move(key), std::move(sink), std::nullopt});
}

std::uint32_t Core::add_subscriber(std::string key, std::shared_ptr<SampleQueue> queue) {
    return insert_subscriber(LocalSub{std::move(key), nullptr, SampleQueueEnd(std::move(queue))});
}

std::uint32_t Core::insert_subscriber(LocalSub sub) {
    std::uint32_t id = next_entity_id();
    std::lock_guard lock(mu_);
    // close() sets closed_ before it takes mu_ to empty the tables. Checking under the lock
    // therefore leaves two outcomes: the entry is in the table before close() swaps it out, or it
    // is refused here.
    if (closed_) return id;  // the subscriber is dropped at once (after the lock): its receiver ends
    subs_.emplace(id, std::move(sub));
    forget_routes();
    sync_all_views();
    update_matching();
    return id;
}

void Core::remove_subscriber(std::uint32_t id) {
    // Declared before the lock so that it is destroyed after the unlock: destroying a sink or a
    // queue end can run foreign code, which must not find mu_ held.
    std::optional<LocalSub> gone;
    std::lock_guard lock(mu_);
    auto it = subs_.find(id);
    if (it == subs_.end()) return;
    gone = std::move(it->second);
    subs_.erase(it);
    // Cached routes hold raw pointers to entries of subs_, so they must go before anything can
    // look up a route again. Views and listeners come after the erase because both are computed
    // from what is left in the table.
    forget_routes();
    sync_all_views();
    update_matching();
}

std::uint32_t Core::add_queryable(std::string key, bool complete, QuerySink sink) {
    std::uint32_t id = next_entity_id();
    std::lock_guard lock(mu_);
    if (closed_) return id;
    // No forget_routes or update_matching here: routes and matching depend on subscribers alone,
    // and fan_out reads qbls_ afresh for each query.
    qbls_.emplace(id, LocalQbl{std::move(key), complete, std::move(sink)});
    sync_all_views();
    return id;
}

void Core::remove_queryable(std::uint32_t id) {
    // As in remove_subscriber, the entry outlives the lock so that its sink is destroyed without
    // mu_.
    std::optional<LocalQbl> gone;
    std::lock_guard lock(mu_);
    auto it = qbls_.find(id);
    if (it == qbls_.end()) return;
    gone = std::move(it->second);
    qbls_.erase(it);
    sync_all_views();
}

std::uint32_t Core::add_publisher(std::string key) {
    std::uint32_t id = next_entity_id();
    std::lock_guard lock(mu_);
    if (closed_) return id;
    auto& pub = pubs_.emplace(id, LocalPub{std::move(key), {}}).first->second;
    send_publisher_interest(id, pub);
    return id;
}

// Can be called repeatedly: links already recorded in pub.interests are skipped. So add_publisher
// uses it for the links that exist, and link_opened runs it over the publishers again when a new
// one appears.
void Core::send_publisher_interest(std::uint32_t, LocalPub& pub) {
    // A client learns the subscribers behind its router only through an interest.
    if (config_.mode != WhatAmI::client) return;
    for (auto& [link_id, face] : faces_) {
        if (pub.interests.contains(link_id)) continue;
        // Interest ids come from the same per-face counter as declaration ids, so the two never
        // share a number on one link.
        std::uint32_t iid = face.next_decl++;
        pub.interests[link_id] = iid;
        wire::Interest i;
        i.id = iid;
        i.mode = wire::interest::Mode::current_future;
        i.options = wire::interest::keyexprs | wire::interest::subscribers;
        i.key = wire::WireExpr::full(pub.key);
        send(face, i);
    }
}

void Core::remove_publisher(std::uint32_t id) {
    std::lock_guard lock(mu_);
    auto it = pubs_.find(id);
    if (it == pubs_.end()) return;
    // Withdraws the publisher's interest from each link that was told of it, naming it by the id
    // used on that link. A link that has closed since has no face left and is skipped.
    for (auto [link_id, iid] : it->second.interests) {
        auto f = faces_.find(link_id);
        if (f == faces_.end()) continue;
        wire::Interest fin;
        fin.id = iid;
        send(f->second, fin);
    }
    pubs_.erase(it);
    // Listeners refer to their publisher by id and have no meaning without it, so they go with it.
    std::erase_if(listeners_, [&](const auto& l) { return l.second.publisher == id; });
}

// Looks at local subscribers first, then at those declared by remote faces. On a client the latter
// are known through the interests that send_publisher_interest sends.
bool Core::pub_matches(const std::string& key) {
    for (const auto& [id, s] : subs_)
        if (keyexpr_intersects(s.key, key)) return true;
    for (const auto& [lid, f] : faces_)
        if (any_intersects(f.subs, key)) return true;
    return false;
}

bool Core::matching(std::uint32_t publisher) {
    std::lock_guard lock(mu_);
    auto it = pubs_.find(publisher);
    return it != pubs_.end() && pub_matches(it->second.key);
}

std::uint32_t Core::add_matching_listener(std::uint32_t publisher, std::function<void(bool)> callback) {
    std::uint32_t id = next_entity_id();
    std::lock_guard lock(mu_);
    auto pub = pubs_.find(publisher);
    // An unknown publisher still yields an id, but nothing is registered under it and the callback
    // is never called.
    if (pub == pubs_.end()) return id;
    Listener& l = listeners_.emplace(id, Listener{publisher, std::move(callback), false}).first->second;
    // The listener starts from "not matching", so it hears at once only if a subscriber already
    // matches; otherwise its first call comes with the first change. The callback is copied and
    // posted, so it runs without mu_ and may still run after the listener has been removed.
    if (pub_matches(pub->second.key)) {
        l.last = true;
        asio::post(executor_, [cb = l.callback] { cb(true); });
    }
    return id;
}

void Core::remove_matching_listener(std::uint32_t id) {
    std::lock_guard lock(mu_);
    listeners_.erase(id);
}

// Reports transitions, not every change. With two matching subscribers, removing one leaves the
// state true and posts nothing; removing the second posts false. It must run after the tables have
// changed, since it compares the present state with the last one reported.
void Core::update_matching() {
    for (auto& [id, l] : listeners_) {
        auto pub = pubs_.find(l.publisher);
        if (pub == pubs_.end()) continue;
        bool now = pub_matches(pub->second.key);
        if (now == l.last) continue;
        l.last = now;
        asio::post(executor_, [cb = l.callback, now] { cb(now); });
    }
}

// ---- publications ---------------------------------------------------------------------------------------------

const Core::Route& Core::find_route(const std::string& key) {
    auto it = routes_.find(key);
    if (it == routes_.end()) {
        // Forgetting happens before the new entry is built, so the route returned below is not
        // affected. References obtained for other keys earlier do not survive it, so a caller
        // should finish with one route before asking for the next.
        if (routes_.size() >= 4096) forget_routes();  // bounded: keys that come and go are looked up again
        Route r;
        for (auto& [id, sub] : subs_)
            if (keyexpr_intersects(sub.key, key)) r.subs.push_back(&sub);
        // The face pointers stay good because link_closed erases the face and forgets the routes
        // under one hold of the lock.
        for (auto& [link_id, face] : faces_)
            if (face_wants_push(face, key)) r.faces.emplace_back(link_id, &face);
        it = routes_.emplace(key, std::move(r)).first;
    }
    last_route_ = &*it;
    return it->second;
}

// Hands the sample to the subscribers in route order, copying for each queue but one at the very
// end, which takes the original. For queue, callback, queue: the first gets a copy, the callback a
// reference, the last the moved sample. Moving any earlier would leave the later ones an empty
// sample.
void Core::deliver_local(const Route& route, Sample&& s) {
    const std::size_t n = route.subs.size();
    for (std::size_t i = 0; i < n; ++i) {
        LocalSub& sub = *route.subs[i];
        if (sub.sink) {
            sub.sink(s);
            continue;
        }
        const auto wake = support::async::Wake::post;
        i + 1 == n ? sub.queue->get()->offer(std::move(s), wake) : sub.queue->get()->offer(Sample(s), wake);
    }
}

void Core::deliver_local(const Route& route, Publication p, Congested& full, support::async::HeldWakes& wakes,
                         HeldQueueLock& held) {
    // The last queue takes the publication where the decoder read it; what comes before it, below.
    const std::size_t n = route.subs.size();
    // The index n - 1 needs at least one subscriber; handle checks that route.subs is not empty
    // before it calls.
    LocalSub& last = *route.subs[n - 1];
    if (n > 1 || last.sink) [[unlikely]] {
        deliver_lent(route, p, full, wakes, held);
        return;
    }
    // offer returns true when the queue has filled. Recording the queue in full is what makes
    // on_messages stop and gives the caller something to wait on.
    if (last.queue->get()->offer(p, wakes, held)) full.push_back(last.queue->shared());
}

void Core::deliver_lent(const Route& route, Publication p, Congested& full, support::async::HeldWakes& wakes,
                        HeldQueueLock& held) {
    // A callback, and every queue but the last, sees the publication as the core's lent sample, made the
    // publication for them (its buffers traded with the message's, kept from one to the next); the last queue
    // takes that one then.
    exchange_into(lent_, p);
    const std::size_t n = route.subs.size();
    for (std::size_t i = 0; i < n; ++i) {
        LocalSub& sub = *route.subs[i];
        if (sub.sink) {
            // lent_ is one member reused from publication to publication, so a callback must copy
            // whatever it wants to keep after it returns.
            sub.sink(lent_);
            continue;
        }
        SampleQueue& queue = *sub.queue->get();
        const bool filled =
            i + 1 == n ? queue.offer(std::move(lent_), wakes, held) : queue.offer(Sample(lent_), wakes, held);
        // One publication can fill several queues, and each is recorded. Delivery still goes on to
        // the remaining subscribers, so none misses the message on account of another's full
        // queue.
        if (filled) full.push_back(sub.queue->shared());
    }
}

bool Core::face_wants_push(const Face& f, std::string_view key) const {
    // a client sends everything to the node it is attached to, which routes it
    if (config_.mode == WhatAmI::client) return true;
    return any_intersects(f.subs, key);
}

void Core::publish(Sample sample) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Local sinks below run with mu_ held, which also keeps this route and its pointers valid
    // until the delivery is over.
    const Route& r = route(sample.key);
    if (!r.faces.empty()) {
        // Encoded once and shared by the faces. This has to come before the local delivery, which
        // moves the sample away; without remote takers the encoding is skipped altogether.
        auto encoded = std::make_shared<Bytes>();
        wire::Writer w(*encoded);
        wire::encode(w, wire::NetworkMessage(wire::Push{wire::WireExpr::full(sample.key), {}, to_body(sample)}));
        for (auto& [link_id, face] : r.faces) face->link->send(encoded, true);
    }
    // nothing waits here: a full queue drops the sample
    deliver_local(r, std::move(sample));
}

void Core::route_push(std::uint64_t from, const Route& route, const std::string& key, wire::Push& push,
                      support::async::HeldWakes& wakes) {
    // Encoded on first need, so a route whose only face is the sender costs nothing. With faces 3
    // and 5 and a message from 3, face 3 is skipped and the buffer is made for 5; any further face
    // would share it.
    std::shared_ptr<Bytes> encoded;
    for (auto& [link_id, face] : route.faces) {
        if (link_id == from) continue;
        if (!encoded) {
            // the body is lent to the copy that goes out, and taken back for the local subscribers
            wire::NetworkMessage out(wire::Push{wire::WireExpr::full(key), push.ext, std::move(push.body)});
            std::get<wire::Push>(out).ext.node_id.reset();
            encoded = std::make_shared<Bytes>();
            wire::Writer w(*encoded);
            wire::encode(w, out);
            // Without this the local subscribers would get an emptied body. The key is not touched
            // by the loan, which matters because it may be a reference to the message's own
            // suffix.
            push.body = std::move(std::get<wire::Push>(out).body);
        }
        face->link->send(encoded, true, wakes);
    }
}

void Core::handle(std::uint64_t link_id, Face& face, wire::Push&& m, Congested& full,
                  support::async::HeldWakes& wakes, HeldQueueLock& held) {
    // a full key (what most publications carry) is taken from the message, not copied
    std::optional<std::string> resolved;
    if (m.key.scope != 0) {
        resolved = resolve(face, m.key);
        if (!resolved) {
            log::debug(log_target, "dropping a publication on an unknown expression id {}", m.key.scope);
            return;
        }
    }
    std::string& key = resolved ? *resolved : m.key.suffix;
    const Route& r = route(key);
    // Forwarding comes first because local delivery may take the body for good. Only a router
    // passes publications from one link to another; other modes just deliver them to their own
    // subscribers.
    if (is_router()) route_push(link_id, r, key, m, wakes);
    // What the delivery leaves in the message (a spare's key and payload, or the publication itself when it was
    // copied or dropped) the decoder reads the link's next publication over: the strings and payloads of a
    // stream are not made and freed again for every message.
    if (!r.subs.empty()) deliver_local(r, Publication{key, m.body}, full, wakes, held);
}

// ---- declarations ---------------------------------------------------------------------------------------------

std::vector<std::pair<std::string, bool>> Core::known_keys(std::uint64_t except, wire::EntityKind kind) {
    // The set merges equal keys, so two subscribers on "a/b" are announced as one, and "a/b" is
    // withdrawn only when the last of them goes. A router adds what its other links declared,
    // leaving out the link being told so that it does not get its own declarations back.
    std::set<std::string> keys;
    if (kind == wire::EntityKind::subscriber) {
        for (const auto& [id, s] : subs_) keys.insert(s.key);
    } else {
        for (const auto& [id, q] : qbls_) keys.insert(q.key);
    }
    if (is_router()) {
        for (const auto& [link_id, f] : faces_) {
            if (link_id == except) continue;
            const auto& table = kind == wire::EntityKind::subscriber ? f.subs : f.qbls;
            for (const auto& [id, k] : table) keys.insert(k);
        }
    }
    std::vector<std::pair<std::string, bool>> out;
    for (auto& k : keys) out.emplace_back(k, false);
    return out;
}

// Brings one view up to date by comparing the keys it should show with those already declared to
// the remote, and sends just the difference. With "a" declared under id 4 and only "b" wanted now,
// it undeclares 4 and then declares "b" under a new id. A second call without changes sends
// nothing.
void Core::sync_view(Face& face, std::uint64_t link_id, View& view, std::optional<std::uint32_t> interest_id) {
    using wire::EntityKind;
    for (EntityKind kind : {EntityKind::subscriber, EntityKind::queryable}) {
        std::uint8_t bit = kind == EntityKind::subscriber ? wire::interest::subscribers : wire::interest::queryables;
        auto& declared = kind == EntityKind::subscriber ? view.subs : view.qbls;
        std::set<std::string> desired;
        if (view.options & bit) {
            bool any = false;
            for (auto& [k, complete] : known_keys(link_id, kind)) {
                if (view.key && !keyexpr_intersects(*view.key, k)) continue;
                any = true;
                if (!(view.options & wire::interest::aggregate)) desired.insert(k);
            }
            // an aggregated answer carries the interest's own key
            if (any && (view.options & wire::interest::aggregate) && view.key) desired.insert(*view.key);
            // Without a key there is nothing to aggregate under, so the individual keys are
            // declared instead.
            if (any && (view.options & wire::interest::aggregate) && !view.key) {
                for (auto& [k, c] : known_keys(link_id, kind)) desired.insert(k);
            }
        }
        for (auto it = declared.begin(); it != declared.end();) {
            if (desired.contains(it->first)) {
                ++it;
                continue;
            }
            send(face, wire::Declare{std::nullopt, {}, wire::UndeclEntity{kind, it->second, std::nullopt}});
            it = declared.erase(it);
        }
        for (const std::string& k : desired) {
            if (declared.contains(k)) continue;
            std::uint32_t id = face.next_decl++;
            declared.emplace(k, id);
            // The interest id marks declarations that answer a request directly. Later updates
            // come through sync_all_views, which passes nullopt.
            send(face, wire::Declare{interest_id, {}, wire::DeclEntity{kind, id, wire::WireExpr::full(k), std::nullopt}});
        }
    }
}

// Must follow changes to subs_, qbls_ or a face's declarations. A call that turns out to be
// unneeded costs time but no messages.
void Core::sync_all_views() {
    for (auto& [link_id, face] : faces_)
        for (View& v : face.views) sync_view(face, link_id, v, std::nullopt);
}

void Core::when_declared(std::uint64_t link_id, std::function<void()> ready) {
    std::lock_guard lock(mu_);
    auto it = faces_.find(link_id);
    // A link that is already gone counts as ready, and link_closed posts the callbacks still
    // waiting, so a caller is not left hanging by a closing link. Posting even in the ready case
    // keeps the callback from running under mu_.
    if (it == faces_.end() || it->second.declared) {
        asio::post(executor_, std::move(ready));
        return;
    }
    it->second.on_declared.push_back(std::move(ready));
}

void Core::handle(std::uint64_t, Face& face, wire::Declare&& m) {
    std::visit(
        [&](auto& d) {
            using T = std::decay_t<decltype(d)>;
            if constexpr (std::is_same_v<T, wire::DeclKeyExpr>) {
                wire::WireExpr k = d.key;
                // A prefix inside a declaration refers to ids the sender declared earlier, so the
                // lookup is forced into the sender's table. With 4 declared as "a", declaring 5 as
                // scope 4 plus "/b" stores "a/b".
                k.sender_mapping = true;
                std::optional<std::string> key = resolve(face, k);
                // Id 0 is refused because resolve reads scope 0 as "no prefix", so an entry under
                // it could never be used.
                if (!key || d.id == 0) {
                    log::debug(log_target, "ignoring an expression declaration on an unknown scope");
                    return;
                }
                // At the limit, an id that is already in the table can still be given a new
                // expression, since that does not make the table grow.
                if (face.keyexprs.size() >= 65535 && !face.keyexprs.contains(d.id)) return;  // bounded
                face.keyexprs[d.id] = std::move(*key);
            } else if constexpr (std::is_same_v<T, wire::UndeclKeyExpr>) {
                face.keyexprs.erase(d.id);
            } else if constexpr (std::is_same_v<T, wire::DeclEntity>) {
                if (d.kind == wire::EntityKind::token) return;
                std::optional<std::string> key = resolve(face, d.key);
                if (!key) {
                    log::debug(log_target, "ignoring a declaration on an unknown expression id {}", d.key.scope);
                    return;
                }
                auto& table = d.kind == wire::EntityKind::subscriber ? face.subs : face.qbls;
                if (table.size() >= 65536 && !table.contains(d.id)) {
                    log::warn(log_target, "{}: too many declarations; ignoring more", face.link->remote_zid().to_string());
                    return;
                }
                // A repeated id replaces its earlier key. For subscribers the cached routes must
                // go too, because find_route chose faces by these tables.
                table[d.id] = std::move(*key);
                if (d.kind == wire::EntityKind::subscriber) forget_routes();
                sync_all_views();
                if (d.kind == wire::EntityKind::subscriber) update_matching();
            } else if constexpr (std::is_same_v<T, wire::DeclFinal>) {
                // interest 0: the end of the burst a peer or router sends when the session opens
                if (m.interest_id != std::optional<std::uint32_t>(0) || face.declared) return;
                // Finals with other ids end the answer to a particular interest and were turned
                // away above. A repeated final also does nothing, so the waiting callbacks are
                // posted once.
                face.declared = true;
                for (auto& ready : face.on_declared) asio::post(executor_, std::move(ready));
                face.on_declared.clear();
            } else if constexpr (std::is_same_v<T, wire::UndeclEntity>) {
                if (d.kind == wire::EntityKind::token) return;
                auto& table = d.kind == wire::EntityKind::subscriber ? face.subs : face.qbls;
                // An id that was not in the table changes nothing, so the costly sync and matching
                // passes are skipped.
                if (table.erase(d.id) == 0) return;
                if (d.kind == wire::EntityKind::subscriber) forget_routes();
                sync_all_views();
                if (d.kind == wire::EntityKind::subscriber) update_matching();
            }
        },
        m.decl);
}

void Core::handle(std::uint64_t link_id, Face& face, wire::Interest&& m) {
    using wire::interest::Mode;
    if (m.mode == Mode::final) {
        // Id 0 is excluded because it marks the views that link_opened installs for the whole
        // session; a remote cannot cancel those by sending a final for 0.
        std::erase_if(face.views, [&](const View& v) { return v.interest_id == m.id && v.interest_id != 0; });
        return;
    }
    View view;
    view.interest_id = m.id;
    view.options = m.options;
    if (m.key) {
        view.key = resolve(face, *m.key);
        if (!view.key) {
            log::debug(log_target, "ignoring an interest on an unknown expression id {}", m.key->scope);
            return;
        }
    }
    // The matching declarations go out first and the final with the same id last, so the asker
    // knows its answer is complete when the final arrives.
    if (m.mode == Mode::current || m.mode == Mode::current_future) {
        sync_view(face, link_id, view, m.id);
        send(face, wire::Declare{m.id, {}, wire::DeclFinal{}});
    }
    if (m.mode == Mode::future || m.mode == Mode::current_future) {
        if (face.views.size() >= 4096) {
            log::warn(log_target, "{}: too many interests; ignoring more", face.link->remote_zid().to_string());
            return;
        }
        // An interest that reuses an id replaces the old view. The new view is stored after
        // sync_view has filled in what it declared, so later syncs send changes only; for a purely
        // current interest the view is simply discarded.
        std::erase_if(face.views, [&](const View& v) { return v.interest_id == m.id && v.interest_id != 0; });
        face.views.push_back(std::move(view));
    }
}

void Core::handle(std::uint64_t, Face&, wire::Oam&&) {}

// ---- queries --------------------------------------------------------------------------------------------------

std::uint64_t Core::start_origin(Origin origin, std::chrono::milliseconds timeout) {
    // The caller holds mu_ and the timer's handler needs it, so even a timeout of zero cannot look
    // for the origin before it has been put in the table below.
    std::uint64_t id = next_origin_++;
    auto timer = std::make_shared<asio::steady_timer>(executor_, timeout);
    std::weak_ptr<Core> weak = weak_from_this();
    timer->async_wait([weak, id](const boost::system::error_code& ec) {
        // An error here means that end_origin cancelled the timer. A handler already under way
        // when that happens does no harm: ids are not reused, so end_origin finds nothing under
        // this one.
        if (ec) return;
        if (auto c = weak.lock()) {
            std::lock_guard lock(c->mu_);
            c->end_origin(id);
        }
    });
    origin.timer = timer;
    origins_.emplace(id, std::move(origin));
    return id;
}

void Core::fan_out(std::uint64_t origin_id, std::uint64_t from, const QueryRequest& q, const wire::Request*) {
    // The reference stays valid through the loops because a query dropped inside a sink reports
    // its end through a posted task, which cannot end the origin while mu_ is held here.
    Origin& origin = origins_.at(origin_id);
    for (auto& [qid, qbl] : qbls_) {
        if (!keyexpr_intersects(qbl.key, q.key)) continue;
        if (q.target == wire::QueryTarget::all_complete && !(qbl.complete && keyexpr_includes(qbl.key, q.key)))
            continue;
        auto state = std::make_shared<QueryState>();
        state->core = weak_from_this();
        state->origin = origin_id;
        state->queryable = qid;
        state->key = q.key;
        state->parameters = q.parameters;
        state->payload = q.payload;
        state->encoding = q.encoding;
        state->attachment = q.attachment;
        ++origin.outstanding;
        qbl.sink(Query(std::move(state)));
    }
    // 0 stands for a query made locally. One that came over a link is passed on to other links
    // only by a router.
    bool may_forward = from == 0 || is_router();
    if (may_forward) {
        for (auto& [link_id, face] : faces_) {
            if (link_id == from) continue;
            bool wanted = config_.mode == WhatAmI::client || any_intersects(face.qbls, q.key);
            if (!wanted) continue;
            wire::Request r;
            r.id = face.next_request++;
            r.key = wire::WireExpr::full(q.key);
            r.ext.qos = 0x0d;  // data priority, block
            r.timeout_ms = static_cast<std::uint64_t>(q.timeout.count());
            // best_matching is left implicit, and the receiving handler keeps its default target
            // when the field is absent.
            if (q.target != wire::QueryTarget::best_matching) r.target = static_cast<std::uint64_t>(q.target);
            if (!q.parameters.empty()) r.query.parameters = q.parameters;
            if (q.payload || q.encoding)
                r.query.body = wire::QueryBody{q.encoding.value_or(Encoding{}), q.payload.value_or(Bytes{})};
            r.query.attachment = q.attachment;
            // Request ids are counted per face, so this entry is what leads a response from that
            // face back to the origin.
            face.requests[r.id] = origin_id;
            ++origin.outstanding;
            send(face, std::move(r));
        }
    }
    // With nobody to ask, the query ends at once instead of keeping its asker waiting until the
    // timeout.
    if (origin.outstanding == 0) end_origin(origin_id);
}

void Core::query(QueryRequest request, ReplySink sink) {
    std::lock_guard lock(mu_);
    // A closed core still completes the query, without replies, so a caller waiting for on_final
    // is released.
    if (closed_) {
        if (sink.on_final) sink.on_final();
        return;
    }
    Origin origin;
    origin.local = std::move(sink);
    std::uint64_t id = start_origin(std::move(origin), request.timeout);
    fan_out(id, 0, request, nullptr);
}

// Every way a query can end comes through here: last target done, timeout, asker's link closed,
// core closed. The origin leaves the table first, so whichever comes second finds nothing and the
// final is given once.
void Core::end_origin(std::uint64_t origin_id) {
    auto it = origins_.find(origin_id);
    if (it == origins_.end()) return;
    Origin origin = std::move(it->second);
    origins_.erase(it);
    std::static_pointer_cast<asio::steady_timer>(origin.timer)->cancel();
    // Forgets the requests still open on other links, so that responses arriving late find no
    // entry and are dropped.
    for (auto& [link_id, face] : faces_)
        std::erase_if(face.requests, [&](const auto& r) { return r.second == origin_id; });
    if (origin.local) {
        if (origin.local->on_final) origin.local->on_final();
        return;
    }
    auto f = faces_.find(origin.link);
    if (f != faces_.end()) send(f->second, wire::ResponseFinal{origin.request, {}});
}

void Core::target_done(std::uint64_t origin_id) {
    auto it = origins_.find(origin_id);
    if (it == origins_.end()) return;
    if (it->second.outstanding > 0) --it->second.outstanding;
    if (it->second.outstanding == 0) end_origin(origin_id);
}

void Core::finish_target(std::uint64_t origin) {
    std::lock_guard lock(mu_);
    target_done(origin);
}

void Core::deliver_reply(std::uint64_t origin_id, Reply reply, const wire::Response*) {
    auto it = origins_.find(origin_id);
    if (it == origins_.end()) return;  // finished or timed out: late replies are dropped
    Origin& origin = it->second;
    if (origin.local) {
        origin.local->on_reply(std::move(reply));
        return;
    }
    auto f = faces_.find(origin.link);
    if (f == faces_.end()) return;
    // The asker knows the query by its own request id, not by ours, so the answer is rebuilt under
    // the id it used.
    wire::Response r;
    r.id = origin.request;
    r.ext.qos = 0x0d;
    r.responder = wire::EntityGlobalId{zid_, 0};
    if (reply.ok()) {
        Sample& s = std::get<Sample>(reply.result);
        r.key = wire::WireExpr::full(s.key);
        r.body = wire::Reply{std::nullopt, to_body(s)};
    } else {
        ReplyError& e = std::get<ReplyError>(reply.result);
        r.key = wire::WireExpr{0, {}, false, true};
        wire::Err err;
        if (e.encoding != Encoding::zenoh_bytes()) err.encoding = e.encoding;
        err.payload = std::move(e.payload);
        r.body = std::move(err);
    }
    send(f->second, std::move(r));
}

void Core::reply(std::uint64_t origin, Reply reply) {
    std::lock_guard lock(mu_);
    deliver_reply(origin, std::move(reply), nullptr);
}

void Core::handle(std::uint64_t link_id, Face& face, wire::Request&& m) {
    std::optional<std::string> key = resolve(face, m.key);
    if (!key) {
        log::debug(log_target, "answering a query on an unknown expression id {} with nothing", m.key.scope);
        // An explicit final tells the asker that nothing will come; without it, it would wait for
        // its own timeout.
        send(face, wire::ResponseFinal{m.id, {}});
        return;
    }
    QueryRequest q;
    q.key = std::move(*key);
    q.parameters = m.query.parameters.value_or("");
    if (m.query.body) {
        q.payload = std::move(m.query.body->payload);
        q.encoding = std::move(m.query.body->encoding);
    }
    q.attachment = std::move(m.query.attachment);
    std::uint64_t ms = m.timeout_ms.value_or(static_cast<std::uint64_t>(config_.query_timeout.count()));
    // Capped at one hour: 7,200,000 ms becomes 3,600,000. The cap is applied while the value is
    // still unsigned, so a huge one cannot turn into a negative duration.
    q.timeout = std::chrono::milliseconds(std::min<std::uint64_t>(ms, 3'600'000));
    // A target outside 0 to 2, for example 3, is ignored and the default stays.
    if (m.target && *m.target <= 2) q.target = static_cast<wire::QueryTarget>(*m.target);
    Origin origin;
    origin.link = link_id;
    origin.request = m.id;
    std::uint64_t id = start_origin(std::move(origin), q.timeout);
    fan_out(id, link_id, q, &m);
}

void Core::handle(std::uint64_t, Face& face, wire::Response&& m) {
    auto it = face.requests.find(m.id);
    // The entry stays in place after a reply, since several may follow before the ResponseFinal. A
    // missing entry means the query has already ended.
    if (it == face.requests.end()) return;
    std::uint64_t origin = it->second;
    Reply reply;
    if (wire::Reply* rep = std::get_if<wire::Reply>(&m.body)) {
        std::optional<std::string> key = resolve(face, m.key);
        // Loses this one reply only; the target still counts as outstanding until its final
        // arrives.
        if (!key) return;
        reply.result = from_body(std::move(*key), std::move(rep->body));
    } else {
        wire::Err& e = std::get<wire::Err>(m.body);
        reply.result = ReplyError{std::move(e.payload), e.encoding.value_or(Encoding{})};
    }
    deliver_reply(origin, std::move(reply), &m);
}

void Core::handle(std::uint64_t, Face& face, wire::ResponseFinal&& m) {
    auto it = face.requests.find(m.id);
    if (it == face.requests.end()) return;
    std::uint64_t origin = it->second;
    // Erased before target_done, which may end the origin and then sweep this same map; the
    // origin's id was copied out for that reason.
    face.requests.erase(it);
    target_done(origin);
}

// ---- links ----------------------------------------------------------------------------------------------------

bool Core::link_opened(const std::shared_ptr<Link>& link) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    std::uint64_t id = link->id();
    Face& face = faces_[id];
    face.link = link;
    forget_routes();
    WhatAmI remote = link->remote_whatami();
    if (config_.mode != WhatAmI::client && remote != WhatAmI::client) {
        // peers and routers exchange every declaration when the session opens, then keep each other current
        View all;
        all.options = wire::interest::subscribers | wire::interest::queryables;
        // Id 0 on the declarations and the final is what the other side's Declare handler waits
        // for before it treats the link as declared.
        sync_view(face, id, all, 0);
        send(face, wire::Declare{0, {}, wire::DeclFinal{}});
        face.views.push_back(std::move(all));
    } else if (config_.mode == WhatAmI::client) {
        View own;
        own.options = wire::interest::subscribers | wire::interest::queryables;
        sync_view(face, id, own, std::nullopt);
        face.views.push_back(std::move(own));
        for (auto& [pid, pub] : pubs_) send_publisher_interest(pid, pub);
    }
    log::info(log_target, "session opened with {} {}", whatami_name(remote), link->remote_zid().to_string());
    return true;
}

void Core::link_closed(std::uint64_t link_id) {
    // Kept outside the locked block because the log line below still needs the link after its face
    // is erased, and so that dropping this reference does not happen under mu_.
    std::shared_ptr<Link> link;
    {
        std::lock_guard lock(mu_);
        auto it = faces_.find(link_id);
        if (it == faces_.end()) return;
        link = it->second.link;
        for (auto& ready : it->second.on_declared) asio::post(executor_, std::move(ready));
        // Collected first because target_done can end an origin and change the tables being
        // walked. Requests the closed link never answered count as done, so queries waiting on it
        // alone finish now and not at their timeout.
        std::vector<std::uint64_t> waiting;
        for (auto& [rid, origin] : it->second.requests) waiting.push_back(origin);
        faces_.erase(it);
        forget_routes();
        for (std::uint64_t o : waiting) target_done(o);
        // queries that came from the closed link: nobody waits for their answers any more
        std::vector<std::uint64_t> orphans;
        for (auto& [oid, o] : origins_)
            if (!o.local && o.link == link_id) orphans.push_back(oid);
        for (std::uint64_t o : orphans) end_origin(o);
        for (auto& [pid, pub] : pubs_) pub.interests.erase(link_id);
        // Runs once the face is gone, so a router withdraws from its other links the keys that
        // only the closed link had declared.
        sync_all_views();
        update_matching();
    }
    log::info(log_target, "session closed with {} {}", whatami_name(link->remote_whatami()),
              link->remote_zid().to_string());
}

bool Core::link_alive(std::uint64_t link_id) {
    std::lock_guard lock(mu_);
    return faces_.contains(link_id);
}

void Core::on_message(std::uint64_t link_id, wire::NetworkMessage&& message, Congested& full,
                      support::async::HeldWakes& wakes) {
    (void)on_messages(link_id, std::span<wire::NetworkMessage>(&message, 1), full, wakes);
}

// Returns how many messages were consumed, so the caller can offer the rest again once there is
// room. If the second of five fills a queue, the result is 2: that second message was still
// delivered. For an unknown link the whole batch counts as consumed, which discards it.
std::size_t Core::on_messages(std::uint64_t link_id, std::span<wire::NetworkMessage> messages, Congested& full,
                              support::async::HeldWakes& wakes) {
    std::lock_guard lock(mu_);
    auto it = faces_.find(link_id);
    if (it == faces_.end()) return messages.size();
    std::size_t n = 0;
    HeldQueueLock held;  // let go before the lock above, and so before the link wakes what we woke
    while (n < messages.size()) {
        std::visit(
            [&](auto&& m) {
                if constexpr (std::is_same_v<std::decay_t<decltype(m)>, wire::Push>) {
                    handle(link_id, it->second, std::move(m), full, wakes, held);
                } else {
                    // Consecutive publications share the held queue lock. Other messages can run
                    // query or reply sinks, so it is let go before their handlers start.
                    held.release();
                    handle(link_id, it->second, std::move(m));
                }
            },
            std::move(messages[n++]));
        if (!full.empty()) break;  // the link waits for room before the rest
    }
    return n;
}

std::vector<ZenohId> Core::connected(WhatAmI whatami) {
    std::lock_guard lock(mu_);
    std::vector<ZenohId> out;
    for (auto& [id, f] : faces_)
        if (f.link->remote_whatami() == whatami) out.push_back(f.link->remote_zid());
    return out;
}

// ---- lifetime -------------------------------------------------------------------------------------------------

void Core::add_listening(std::string endpoint) {
    std::lock_guard lock(mu_);
    listening_.push_back(std::move(endpoint));
}

std::vector<std::string> Core::listening() {
    std::lock_guard lock(mu_);
    return listening_;
}

void Core::set_remote_api(std::shared_ptr<RemoteApiServer> server) {
    std::lock_guard lock(mu_);
    remote_api_ = std::move(server);
}

std::optional<std::uint16_t> Core::remote_api_port() {
    std::lock_guard lock(mu_);
    if (!remote_api_) return std::nullopt;
    return remote_api_->port();
}

void Core::on_close(std::function<void()> f) {
    std::lock_guard lock(mu_);
    on_close_.push_back(std::move(f));
}

void Core::close() {
    if (closed_.exchange(true)) return;
    // These outlive the locked block on purpose: sinks, queues and links are released after mu_ is
    // free.
    std::map<std::uint32_t, LocalSub> subs;
    std::map<std::uint32_t, LocalQbl> qbls;
    std::vector<std::shared_ptr<Link>> links;
    std::vector<std::function<void()>> hooks;
    std::shared_ptr<RemoteApiServer> api;
    {
        std::lock_guard lock(mu_);
        // Ids are copied because end_origin erases from origins_. Queries end while the faces are
        // still there, so remote askers are sent their final before the links close.
        std::vector<std::uint64_t> ids;
        for (auto& [id, o] : origins_) ids.push_back(id);
        for (std::uint64_t id : ids) end_origin(id);
        subs.swap(subs_);
        forget_routes();
        qbls.swap(qbls_);
        listeners_.clear();
        for (auto& [id, f] : faces_) links.push_back(f.link);
        hooks.swap(on_close_);
        api = std::move(remote_api_);  // the server holds the core: break the cycle
    }
    // Links, server and hooks are called without mu_, so they are free to call back into methods
    // of the core that lock it.
    for (auto& l : links) l->close(wire::close_reason::generic);
    if (api) api->close();
    for (auto& h : hooks) h();
}

}  // namespace zenoh::detail
