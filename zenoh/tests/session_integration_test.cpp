// Our sessions talking to each other over loopback: client to router to client, peer to peer; puts,
// subscriptions, queries, matching, large messages and bounded queues.

#include "zenoh/tests/harness.hpp"
#include "zenoh/sample_queue.hpp"
#include "zenoh/wire/codec.hpp"

#include <boost/asio/post.hpp>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <numeric>
#include <set>
#include <sstream>

namespace zenoh {
namespace {

using namespace testing;

// Coroutines that serve queryables in the tests (free functions: a capturing lambda would not outlive its call).
// Each owns what it uses: it runs on after the test body has returned, until the session closes.
asio::awaitable<void> echo_queries(std::shared_ptr<Queryable> qbl) {
    for (;;) {
        std::optional<Query> q = co_await qbl->recv();
        if (!q) co_return;
        std::string params = q->parameters();
        const std::optional<Bytes>& payload = q->payload();
        std::string body = payload ? std::string(as_text(*payload)) : "-";
        (void)q->reply(q->key_expr(), to_bytes(params + "|" + body), Encoding::application_json());
    }
}

struct HeldQueries {
    std::mutex mu;
    std::vector<Query> queries;
};

asio::awaitable<void> hold_queries(std::shared_ptr<Queryable> qbl, std::shared_ptr<HeldQueries> held) {
    for (;;) {
        std::optional<Query> q = co_await qbl->recv();
        if (!q) co_return;
        std::lock_guard lock(held->mu);
        held->queries.push_back(std::move(*q));
    }
}

asio::awaitable<void> answer_queries(std::shared_ptr<Queryable> qbl, std::string key, std::string answer,
                                     bool as_error) {
    for (;;) {
        std::optional<Query> q = co_await qbl->recv();
        if (!q) co_return;
        if (as_error)
            (void)q->reply_err(to_bytes(answer), Encoding::text_plain());
        else
            (void)q->reply(key, to_bytes(answer));
    }
}

// The i-th of a stream of samples whose every field changes from one to the next: keys and payloads grow and
// shrink (a key too long to live inside the string, an empty payload), kinds, attachments, timestamps and
// encodings (with a schema, without, the default) come and go. `as_sent`: as a publication carries it (a delete
// has no payload nor encoding).
Sample varied_sample(int i, bool as_sent = false) {
    static const std::vector<std::string> keys = {"p/x", "p/a/key/longer/than/fits/inside/a/string", "p/y/z"};
    static const std::vector<std::size_t> sizes = {40, 3, 0, 100, 17, 1, 64, 2};
    Sample s;
    s.key = keys[i % keys.size()];
    if (i % 3 == 1) s.kind = SampleKind::del;
    if (i % 4 == 2) s.attachment = to_bytes("attached " + std::to_string(i));
    if (i % 5 == 3) s.timestamp = Timestamp{static_cast<std::uint64_t>(i), *ZenohId::from_bytes(to_bytes("clock"))};
    if (as_sent && s.kind == SampleKind::del) return s;
    s.payload.resize(sizes[i % sizes.size()]);
    std::iota(s.payload.begin(), s.payload.end(), static_cast<std::uint8_t>(i));
    if (i % 2 == 0) s.encoding = Encoding::from_string("text/plain;" + std::to_string(i));
    if (i % 6 == 5) s.encoding = Encoding::application_json();
    return s;
}

struct RouterAndClients : ::testing::Test {
    Runtime rt;
    std::shared_ptr<Session> router = rt.open(router_config());
    std::string endpoint = router->listening().at(0);
    std::shared_ptr<Session> a = rt.open(client_config(endpoint));
    std::shared_ptr<Session> b = rt.open(client_config(endpoint));
};

TEST_F(RouterAndClients, ClientSessionsSeeTheRouterAsRouter) {
    EXPECT_EQ(a->connected(WhatAmI::router), std::vector<ZenohId>{router->zid()});
    EXPECT_TRUE(eventually([&] { return router->connected(WhatAmI::client).size() == 2; }));
    EXPECT_EQ(a->zid().size(), 16u);
    EXPECT_NE(a->zid(), b->zid());
}

TEST_F(RouterAndClients, PutReachesASubscriberOnAnotherClientThroughTheRouter) {
    auto sub = a->declare_subscriber("demo/**");
    ASSERT_TRUE(sub);
    auto pub = b->declare_publisher("demo/x", Encoding::application_json());
    ASSERT_TRUE(pub);
    ASSERT_TRUE(eventually([&] { return pub->matching_status(); })) << "the router never declared the subscriber";
    ASSERT_TRUE(pub->put(to_bytes("{\"a\":1}")));
    ASSERT_TRUE(b->put("demo/y/z", to_bytes("pb"), {Encoding::application_protobuf(), to_bytes("att")}));
    ASSERT_TRUE(b->put("other/x", to_bytes("no")));
    ASSERT_TRUE(b->del("demo/gone"));

    auto s1 = next(rt, *sub);
    ASSERT_TRUE(s1);
    EXPECT_EQ(s1->key, "demo/x");
    EXPECT_EQ(as_text(s1->payload), "{\"a\":1}");
    EXPECT_EQ(s1->encoding, Encoding::application_json());
    auto s2 = next(rt, *sub);
    ASSERT_TRUE(s2);
    EXPECT_EQ(s2->key, "demo/y/z");
    EXPECT_EQ(s2->encoding, Encoding::application_protobuf());
    EXPECT_EQ(s2->attachment, to_bytes("att"));
    auto s3 = next(rt, *sub);  // "other/x" is not delivered
    ASSERT_TRUE(s3);
    EXPECT_EQ(s3->key, "demo/gone");
    EXPECT_EQ(s3->kind, SampleKind::del);
}

TEST_F(RouterAndClients, TheRouterSessionAndItsClientsSharePublications) {
    auto on_router = router->declare_subscriber("demo/*");
    auto on_a = a->declare_subscriber("demo/*");
    auto probe = a->declare_subscriber("probe/a");  // known to the router after "demo/*"
    ASSERT_TRUE(on_router && on_a);
    auto pub = b->declare_publisher("demo/r");
    ASSERT_TRUE(eventually([&] {
        return pub->matching_status() && router->declare_publisher("probe/a")->matching_status();
    }));
    ASSERT_TRUE(pub->put(to_bytes("1")));
    auto r1 = next(rt, *on_router);
    ASSERT_TRUE(r1);
    EXPECT_EQ(as_text(r1->payload), "1");
    auto a1 = next(rt, *on_a);
    ASSERT_TRUE(a1);
    EXPECT_EQ(as_text(a1->payload), "1");
    // the router's own put reaches the client
    ASSERT_TRUE(router->put("demo/s", to_bytes("2")));
    auto a2 = next(rt, *on_a);
    ASSERT_TRUE(a2);
    EXPECT_EQ(a2->key, "demo/s");
}

TEST_F(RouterAndClients, GetReachesAQueryableOnAnotherClientAndEnds) {
    auto qbl = shared(a->declare_queryable("demo/q"));
    asio::co_spawn(rt.io(), echo_queries(qbl), asio::detached);

    std::optional<Reply> reply;
    ASSERT_TRUE(eventually([&] {
        GetOptions o;
        o.payload = to_bytes("body");
        o.encoding = Encoding::text_plain();
        auto replies = b->get("demo/q?x=1", o);
        if (!replies) return false;
        reply = next(rt, *replies);
        auto end = next(rt, *replies);
        EXPECT_FALSE(end) << "more than one reply";
        return reply.has_value();
    }));
    ASSERT_TRUE(reply->ok());
    EXPECT_EQ(reply->sample().key, "demo/q");
    EXPECT_EQ(as_text(reply->sample().payload), "x=1|body");
    EXPECT_EQ(reply->sample().encoding, Encoding::application_json());
}

TEST_F(RouterAndClients, GetWithoutQueryableEndsAtOnce) {
    auto replies = b->get("nobody/**");
    ASSERT_TRUE(replies);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(next(rt, *replies));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(RouterAndClients, GetEndsAtItsTimeOutWhenTheQueryableNeverAnswers) {
    auto qbl = shared(a->declare_queryable("slow/q"));
    auto held = std::make_shared<HeldQueries>();
    asio::co_spawn(rt.io(), hold_queries(qbl, held), asio::detached);
    ASSERT_TRUE(eventually([&] {
        auto probe = b->get("slow/q", {.timeout = 200ms});
        (void)next(rt, *probe);
        std::lock_guard lock(held->mu);
        return !held->queries.empty();
    }));
    auto start = std::chrono::steady_clock::now();
    auto replies = b->get("slow/q", {.timeout = 300ms});
    EXPECT_FALSE(next(rt, *replies));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
    std::lock_guard lock(held->mu);
    held->queries.clear();
}

TEST_F(RouterAndClients, ErrorRepliesAndSeveralQueryables) {
    auto q1 = shared(a->declare_queryable("multi/*"));
    auto q2 = shared(b->declare_queryable("multi/**"));
    asio::co_spawn(rt.io(), answer_queries(q1, "multi/x", "yes", false), asio::detached);
    asio::co_spawn(rt.io(), answer_queries(q2, "multi/x", "nope", true), asio::detached);
    auto c = rt.open(client_config(endpoint));
    std::vector<Reply> got;
    ASSERT_TRUE(eventually([&] {
        got.clear();
        auto replies = c->get("multi/x");
        while (auto r = next(rt, *replies)) got.push_back(std::move(*r));
        return got.size() == 2;
    }));
    int ok = 0, err = 0;
    for (auto& r : got) {
        if (r.ok()) {
            ++ok;
            EXPECT_EQ(as_text(r.sample().payload), "yes");
        } else {
            ++err;
            EXPECT_EQ(as_text(r.error().payload), "nope");
            EXPECT_EQ(r.error().encoding, Encoding::text_plain());
        }
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(err, 1);
}

TEST_F(RouterAndClients, MatchingListenerFollowsSubscribersOnOtherClients) {
    auto pub = b->declare_publisher("m/x");
    ASSERT_TRUE(pub);
    std::mutex mu;
    std::vector<bool> seen;
    auto listener = pub->declare_matching_listener([&](bool status) {
        std::lock_guard lock(mu);
        seen.push_back(status);
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(pub->matching_status());
    {
        auto sub = a->declare_subscriber("m/*");
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(mu);
            return seen == std::vector<bool>{true};
        }));
    }
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return seen == std::vector<bool>{true, false};
    }));
    EXPECT_FALSE(pub->matching_status());
}

TEST_F(RouterAndClients, LargePayloadsAreFragmentedAndReassembled) {
    auto sub = a->declare_subscriber("big");
    auto pub = b->declare_publisher("big");
    ASSERT_TRUE(eventually([&] { return pub->matching_status(); }));
    Bytes payload(300'000);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_TRUE(pub->put(payload));
    auto s = next(rt, *sub);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->payload, payload);
}

TEST_F(RouterAndClients, ManyMessagesOfOneBatchOrMoreArriveInOrder) {
    auto sub = a->declare_subscriber("many", 512);
    auto pub = b->declare_publisher("many");
    ASSERT_TRUE(eventually([&] { return pub->matching_status(); }));
    for (std::size_t size : {std::size_t{65536}, std::size_t{65521}, std::size_t{64}}) {
        for (int i = 0; i < 40; ++i) {
            Bytes payload(size, static_cast<std::uint8_t>(i));
            ASSERT_TRUE(pub->put(payload));
            auto s = next(rt, *sub);
            ASSERT_TRUE(s) << size << " #" << i;
            ASSERT_EQ(s->payload, payload);
        }
    }
}

// The router keeps where each key goes; every subscriber or link that comes or goes changes it. Each step
// publishes on the same key again, from a client and from the router itself.
// Publications put together go out in one frame; at the client they alternate between the queues of two
// subscribers, with a third that takes them all (each queue's lock is taken over from the one before): every
// queue gets its own whole and in order.
TEST_F(RouterAndClients, AFrameForSeveralSubscribersReachesEachWholeAndInOrder) {
    auto one = a->declare_subscriber("alt/1", 512);
    auto two = a->declare_subscriber("alt/2", 512);
    auto all = a->declare_subscriber("alt/*", 512);
    ASSERT_TRUE(one && two && all);
    auto p1 = b->declare_publisher("alt/1");
    auto p2 = b->declare_publisher("alt/2");
    ASSERT_TRUE(eventually([&] { return p1->matching_status() && p2->matching_status(); }));
    std::vector<std::string> want_one, want_two, want_all;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::pair<int, std::string>> puts;  // publisher, payload
        for (int i = 0; i < 40; ++i) {
            const int to = (i % 3 == 2) ? 2 : 1;  // two on one key, one on the other
            puts.emplace_back(to, std::to_string(round) + "." + std::to_string(i));
        }
        asio::post(b->executor(), asio::use_future([&] {
                       for (const auto& [to, text] : puts) ASSERT_TRUE((to == 1 ? *p1 : *p2).put(to_bytes(text)));
                   }))
            .get();
        for (const auto& [to, text] : puts) {
            (to == 1 ? want_one : want_two).push_back(text);
            want_all.push_back(text);
        }
    }
    auto take = [&](Subscriber& sub, std::size_t n) {
        std::vector<std::string> got;
        while (got.size() < n) {
            auto s = next(rt, sub);
            if (!s) break;
            got.emplace_back(as_text(s->payload));
        }
        return got;
    };
    EXPECT_EQ(take(*one, want_one.size()), want_one);
    EXPECT_EQ(take(*two, want_two.size()), want_two);
    EXPECT_EQ(take(*all, want_all.size()), want_all);
}

// A sample that a delivery does not keep (here: copied for the first subscriber, then dropped by the full queue
// of the last) lends its key and payload back to the link's decoder, which reads the next publication over them:
// keys longer than a short string's room and payloads that grow and shrink from one publication to the next
// reach the subscribers exactly as they were put, one read a sample at a time and one by refills, whose handed
// back samples' buffers the deliveries trade for theirs.
TEST_F(RouterAndClients, PublicationsReadOverWhatEarlierOnesLeftArriveExactly) {
    const std::string key = "reuse/a/key/longer/than/a/short/string";
    auto kept = a->declare_subscriber(key, 64);
    auto refilled = a->declare_subscriber(key, 64);  // read by refills: later samples over what it hands back
    auto full = a->declare_subscriber("reuse/**", 1);  // never read: it fills, is given up on, and drops
    ASSERT_TRUE(kept && refilled && full);
    auto pub = b->declare_publisher(key);
    ASSERT_TRUE(eventually([&] { return pub->matching_status(); }));
    std::vector<Bytes> sent;
    for (std::size_t size : {40, 3, 100, 0, 17, 17, 64, 1}) {
        Bytes payload(size);
        std::iota(payload.begin(), payload.end(), static_cast<std::uint8_t>(size));
        sent.push_back(payload);
    }
    asio::post(b->executor(), asio::use_future([&] {
                   for (const Bytes& p : sent) ASSERT_TRUE(pub->put(p));
               }))
        .get();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        auto s = next(rt, *kept);
        ASSERT_TRUE(s) << "#" << i;
        EXPECT_EQ(s->key, key) << "#" << i;
        EXPECT_EQ(s->payload, sent[i]) << "#" << i;
    }
    std::vector<Sample> batch;
    for (std::size_t i = 0; i < sent.size();) {
        batch = rt.run(refilled->refill(std::move(batch), 3));
        ASSERT_FALSE(batch.empty()) << "#" << i;
        for (const Sample& s : batch) {
            ASSERT_LT(i, sent.size()) << "more came than was sent";
            EXPECT_EQ(s.key, key) << "#" << i;
            EXPECT_EQ(s.payload, sent[i]) << "#" << i;
            ++i;
        }
    }
    EXPECT_EQ(full->dropped(), sent.size() - 1);
}

// Publications whose keys grow and shrink from one to the next (past a short string's room, by less than twice
// the room a key had and by more, and back) and whose payloads do too reach every subscriber exactly, however
// it takes from its queue: one at a time, many into an empty batch, many appended behind what it holds, and by
// refills of part of the queue or all of it. The decoder reads each key over the one before, and the samples
// that refills hand back lend theirs to later ones. Copies a reader keeps across its receives stay as they were.
TEST_F(RouterAndClients, KeysThatGrowAndShrinkArriveExactlyHoweverTheQueueIsTaken) {
    auto key = [](std::size_t length) {
        std::string k = "grow/";
        for (std::size_t i = 0; k.size() < length; ++i) k.push_back(static_cast<char>('a' + i % 26));
        return k;
    };
    const std::vector<std::vector<std::size_t>> rounds = {
        {6, 16, 20, 31, 45, 8, 61, 100, 12},
        {130, 7, 17, 200, 30, 9, 90},
        {40, 41, 6, 250, 16},
    };
    enum class Way { one, many, appended, refill_part, refill_all };
    struct Reader {
        Way way;
        std::optional<Subscriber> sub;
        std::vector<Sample> batch;  // what it holds between receives (refills hand it back)
        std::size_t got = 0;
        std::vector<std::pair<std::size_t, Sample>> kept;  // copies kept, with the index each was sent at
    };
    std::vector<Reader> readers;
    for (Way way : {Way::one, Way::many, Way::appended, Way::refill_part, Way::refill_all}) {
        auto sub = a->declare_subscriber("grow/**", 64);
        ASSERT_TRUE(sub);
        readers.push_back(Reader{way, std::move(*sub), {}, 0, {}});
    }
    auto probe = b->declare_publisher("grow/probe");
    ASSERT_TRUE(probe);
    ASSERT_TRUE(eventually([&] { return probe->matching_status(); }));
    std::vector<Sample> sent;
    for (const std::vector<std::size_t>& lengths : rounds) {
        const std::size_t first = sent.size();
        for (std::size_t length : lengths) {
            Sample s;
            s.key = key(length);
            s.payload.resize((length * 7) % 90);
            std::iota(s.payload.begin(), s.payload.end(), static_cast<std::uint8_t>(length));
            sent.push_back(std::move(s));
        }
        // put together: they go out in one frame, each read over the one before it
        asio::post(b->executor(), asio::use_future([&] {
                       for (std::size_t i = first; i < sent.size(); ++i)
                           ASSERT_TRUE(b->put(sent[i].key, sent[i].payload));
                   }))
            .get();
        for (Reader& r : readers) {
            SCOPED_TRACE(::testing::Message() << "reader " << static_cast<int>(r.way));
            auto check = [&](const Sample& s) {
                ASSERT_LT(r.got, sent.size()) << "more came than was sent";
                EXPECT_EQ(s.key, sent[r.got].key) << "#" << r.got;
                EXPECT_EQ(s.payload, sent[r.got].payload) << "#" << r.got;
                if (r.got % 3 == 1) r.kept.emplace_back(r.got, s);
                ++r.got;
            };
            while (r.got < sent.size()) {
                if (r.way == Way::one) {
                    auto s = next(rt, *r.sub);
                    ASSERT_TRUE(s) << "#" << r.got;
                    check(*s);
                    continue;
                }
                const std::size_t before = r.way == Way::appended ? r.batch.size() : 0;
                switch (r.way) {
                    case Way::many: r.batch = rt.run(r.sub->recv_many({}, 3)); break;
                    case Way::appended: r.batch = rt.run(r.sub->recv_many(std::move(r.batch), 2)); break;
                    case Way::refill_part: r.batch = rt.run(r.sub->refill(std::move(r.batch), 3)); break;
                    default: r.batch = rt.run(r.sub->refill(std::move(r.batch), 64)); break;
                }
                ASSERT_GT(r.batch.size(), before) << "#" << r.got;
                for (std::size_t k = before; k < r.batch.size(); ++k) check(r.batch[k]);
            }
        }
    }
    for (const Reader& r : readers) {
        EXPECT_EQ(r.got, sent.size());
        for (const auto& [i, s] : r.kept) {
            EXPECT_EQ(s.key, sent[i].key) << "kept #" << i << " of reader " << static_cast<int>(r.way);
            EXPECT_EQ(s.payload, sent[i].payload) << "kept #" << i << " of reader " << static_cast<int>(r.way);
        }
        if (r.way == Way::appended) {
            ASSERT_EQ(r.batch.size(), sent.size()) << "an appending reader holds all it took";
            for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(r.batch[i].key, sent[i].key) << "held #" << i;
        }
    }
}

// Publications whose every field changes from one to the next (kind, key, payload, encoding and schema,
// attachment), put together in frames, reach every subscriber exactly, each in order: the router's own, the only
// one on its node, which takes each where the router's decoder read it, and three on one client, the first two
// given copies and the last the publication itself; read one at a time, by refills of part of the queue and of
// all of it.
TEST_F(RouterAndClients, PublicationsOfEveryKindReachEachSubscriberWithEveryField) {
    enum class Way { one, refill_part, refill_all };
    struct Reader {
        Way way;
        std::optional<Subscriber> sub;
        std::vector<Sample> batch;
        std::vector<Sample> got;
    };
    std::vector<Reader> readers;
    auto sub = router->declare_subscriber("p/**", 64);
    ASSERT_TRUE(sub);
    readers.push_back(Reader{Way::refill_all, std::move(*sub), {}, {}});
    for (Way way : {Way::one, Way::refill_part, Way::refill_all}) {
        sub = a->declare_subscriber("p/**", 64);
        ASSERT_TRUE(sub);
        readers.push_back(Reader{way, std::move(*sub), {}, {}});
    }
    auto probe = b->declare_publisher("p/probe");
    ASSERT_TRUE(probe);
    ASSERT_TRUE(eventually([&] { return probe->matching_status(); }));
    std::vector<Sample> sent;
    for (int round : {5, 12, 1, 9}) {
        const std::size_t first = sent.size();
        for (int k = 0; k < round; ++k) {
            Sample s = varied_sample(static_cast<int>(sent.size()), true);
            s.timestamp.reset();  // our puts carry none
            if (s.kind == SampleKind::del) s.attachment.reset();
            sent.push_back(std::move(s));
        }
        asio::post(b->executor(), asio::use_future([&] {
                       for (std::size_t i = first; i < sent.size(); ++i) {
                           const Sample& s = sent[i];
                           ASSERT_TRUE(s.kind == SampleKind::del ? b->del(s.key)
                                                                 : b->put(s.key, s.payload, {s.encoding, s.attachment}));
                       }
                   }))
            .get();
        for (Reader& r : readers) {
            SCOPED_TRACE(::testing::Message() << "reader " << (&r - readers.data()));
            while (r.got.size() < sent.size()) {
                if (r.way == Way::one) {
                    auto s = next(rt, *r.sub);
                    ASSERT_TRUE(s) << "#" << r.got.size();
                    r.got.push_back(std::move(*s));
                    continue;
                }
                r.batch = rt.run(r.sub->refill(std::move(r.batch), r.way == Way::refill_part ? 3 : 64));
                ASSERT_FALSE(r.batch.empty()) << "#" << r.got.size();
                r.got.insert(r.got.end(), r.batch.begin(), r.batch.end());
            }
            EXPECT_EQ(r.got, sent);
        }
    }
}

TEST_F(RouterAndClients, PublicationsOnOneKeyFollowItsSubscribersAsTheyComeAndGo) {
    auto pub = b->declare_publisher("route/k");
    ASSERT_TRUE(pub);
    auto declared = [](support::Result<Subscriber> s) {
        if (!s) throw std::runtime_error(s.error().message());
        return std::optional<Subscriber>(std::move(*s));
    };
    auto put_both = [&](const std::string& text) {
        ASSERT_TRUE(pub->put(to_bytes(text)));
        ASSERT_TRUE(router->put("route/k", to_bytes(text + "r")));
    };
    // both publications, in either order: the router's own reaches its subscribers before the client's
    auto takes = [&](std::optional<Subscriber>& sub, const std::string& text) {
        std::set<std::string> got;
        for (int i = 0; i < 2; ++i) {
            auto s = next(rt, *sub);
            ASSERT_TRUE(s) << "nothing more came after " << got.size() << " of the publications " << text;
            got.insert(std::string(as_text(s->payload)));
        }
        EXPECT_EQ(got, (std::set<std::string>{text, text + "r"}));
    };
    auto on_router = declared(router->declare_subscriber("route/k"));
    ASSERT_TRUE(eventually([&] { return pub->matching_status(); }));
    put_both("1");
    takes(on_router, "1");

    // a client's subscriber joins the key the router already routes
    auto on_a = declared(a->declare_subscriber("route/*"));
    auto probe = a->declare_subscriber("probe/a");  // known to the router after "route/*"
    ASSERT_TRUE(eventually([&] { return router->declare_publisher("probe/a")->matching_status(); }));
    put_both("2");
    takes(on_router, "2");
    takes(on_a, "2");

    // the router's own subscriber goes, another one comes
    on_router.reset();
    put_both("3");
    takes(on_a, "3");
    auto again = declared(router->declare_subscriber("route/**"));
    put_both("4");
    takes(again, "4");
    takes(on_a, "4");

    // the client's link goes with its subscribers
    a->close();
    EXPECT_TRUE(eventually([&] { return router->connected(WhatAmI::client).size() == 1; }));
    put_both("5");
    takes(again, "5");
}

TEST_F(RouterAndClients, ClosingAClientUndeclaresItsEntitiesAtTheRouter) {
    auto sub = a->declare_subscriber("gone/x");
    auto pub = b->declare_publisher("gone/x");
    ASSERT_TRUE(eventually([&] { return pub->matching_status(); }));
    a->close();
    EXPECT_FALSE(next(rt, *sub, 1s)) << "the subscriber of a closed session ends";
    EXPECT_TRUE(eventually([&] { return !pub->matching_status(); }));
    EXPECT_TRUE(eventually([&] { return router->connected(WhatAmI::client).size() == 1; }));
}

TEST(Peers, PeerToPeerPutAndGet) {
    Runtime rt;
    Config c1;
    c1.listen = {"tcp/127.0.0.1:0"};
    auto p1 = rt.open(c1);
    Config c2;
    c2.connect = {p1->listening().at(0)};
    auto p2 = rt.open(c2);
    ASSERT_TRUE(eventually([&] { return p1->connected(WhatAmI::peer).size() == 1; }));
    ASSERT_TRUE(eventually([&] { return p2->connected(WhatAmI::peer) == std::vector<ZenohId>{p1->zid()}; }));

    auto sub = p1->declare_subscriber("p/**");
    auto pub = p2->declare_publisher("p/a");
    ASSERT_TRUE(eventually([&] { return pub->matching_status(); }));
    ASSERT_TRUE(pub->put(to_bytes("hello")));
    auto s = next(rt, *sub);
    ASSERT_TRUE(s);
    EXPECT_EQ(as_text(s->payload), "hello");

    auto qbl = shared(p2->declare_queryable("p/q"));
    asio::co_spawn(rt.io(), answer_queries(qbl, "p/q", "answer", false), asio::detached);
    std::optional<Reply> r;
    ASSERT_TRUE(eventually([&] {
        auto replies = p1->get("p/q");
        r = next(rt, *replies);
        return r.has_value();
    }));
    EXPECT_EQ(as_text(r->sample().payload), "answer");

    auto querier = p1->declare_querier("p/q", 2s);
    ASSERT_TRUE(querier);
    EXPECT_EQ(querier->timeout(), 2s);
    auto qr = querier->get(to_bytes("with payload"));
    ASSERT_TRUE(qr);
    auto first = next(rt, *qr);
    ASSERT_TRUE(first);
    EXPECT_EQ(as_text(first->sample().payload), "answer");
    EXPECT_FALSE(next(rt, *qr));
    EXPECT_EQ(p1->query_timeout(), 10s);
}

TEST(Peers, OpenReturnsOnceTheConnectedPeersDeclarationsAreKnown) {
    Runtime rt;
    Config c1;
    c1.listen = {"tcp/127.0.0.1:0"};
    auto p1 = rt.open(c1);
    auto qbl = shared(p1->declare_queryable("ready/q"));
    asio::co_spawn(rt.io(), answer_queries(qbl, "ready/q", "here", false), asio::detached);
    auto sub = p1->declare_subscriber("ready/s");
    ASSERT_TRUE(sub);

    // a get and a put made right after open reach the other side: no waiting in between
    Config c2;
    c2.connect = {p1->listening().at(0), "tcp/127.0.0.1:1"};  // the second refuses: open does not wait for it
    auto start = std::chrono::steady_clock::now();
    auto p2 = rt.open(c2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    auto replies = p2->get("ready/q");
    ASSERT_TRUE(replies);
    auto r = next(rt, *replies);
    ASSERT_TRUE(r) << "the get went nowhere";
    EXPECT_EQ(as_text(r->sample().payload), "here");
    ASSERT_TRUE(p2->put("ready/s", to_bytes("now")));
    auto s = next(rt, *sub, 2s);
    ASSERT_TRUE(s) << "the put went nowhere";
    EXPECT_EQ(as_text(s->payload), "now");
}

TEST(Peers, APeerReconnectsAfterTheOtherSideRestarts) {
    Runtime rt;
    // The listener is opened twice on one port: a port of its own, not one the kernel may hand out between.
    const std::string ep = "tcp/127.0.0.1:" + std::to_string(free_port_below_ephemeral_range());
    Config c1;
    c1.listen = {ep};
    auto p1 = rt.open(c1);
    ASSERT_EQ(p1->listening().at(0), ep);
    Config c2;
    c2.connect = {ep};
    auto p2 = rt.open(c2);
    ASSERT_TRUE(eventually([&] { return p2->connected(WhatAmI::peer).size() == 1; }));
    p1->close();
    p1.reset();
    ASSERT_TRUE(eventually([&] { return p2->connected(WhatAmI::peer).empty(); }));
    Config c3;
    c3.listen = {ep};
    auto p3 = rt.open(c3);
    EXPECT_TRUE(eventually([&] { return p2->connected(WhatAmI::peer).size() == 1; }, 5s));
}

TEST(Peers, AClosedSessionsPortsAreFreeOnceCloseReturns) {
    // A session replaced in place: the new one listens on the old one's ports (its sessions' and its remote
    // API's) as soon as the old one is closed.
    Runtime rt;
    Config c = router_config();
    c.listen = {"tcp/127.0.0.1:" + std::to_string(free_port_below_ephemeral_range())};
    c.remote_api_port = free_port_below_ephemeral_range();
    c.remote_api_host = "127.0.0.1";
    ASSERT_NE("tcp/127.0.0.1:" + std::to_string(*c.remote_api_port), c.listen[0]);
    for (int round = 0; round < 20; ++round) {
        auto s = rt.open(c);
        ASSERT_EQ(s->listening().at(0), c.listen[0]);
        ASSERT_EQ(s->remote_api_port(), c.remote_api_port);
        s->close();
    }
}

TEST(Limits, AcceptedSessionsCountPerSessionAndEndWithTheirRuntime) {
    // The links a router accepts count against its own limit only, and a runtime that stops with its links
    // still open (a process that ends, a test that ends) leaves nothing counted behind for the next router.
    for (int round = 0; round < 2; ++round) {
        Runtime rt;
        Config rc = router_config();
        rc.max_links = 2;
        auto router = rt.open(rc);
        auto other = rt.open(router_config());  // a second router of the process, with room of its own
        auto c1 = rt.open(client_config(router->listening().at(0)));
        auto c2 = rt.open(client_config(router->listening().at(0)));
        auto c3 = rt.open(client_config(other->listening().at(0)));
        ASSERT_TRUE(eventually([&] { return router->connected(WhatAmI::client).size() == 2; })) << "round " << round;
        EXPECT_FALSE(rt.run(Session::open(rt.io(), client_config(router->listening().at(0)))))
            << "a third session is refused";
    }
}

TEST(LocalDelivery, ASlowSubscriberLosesTheNewestSamplesNotMemory) {
    Runtime rt;
    Config c;
    auto s = rt.open(c);
    auto sub = s->declare_subscriber("q/x", 4);
    ASSERT_TRUE(sub);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(s->put("q/x", to_bytes(std::to_string(i))));
    EXPECT_EQ(sub->dropped(), 96u);
    for (int i = 0; i < 4; ++i) {
        auto x = next(rt, *sub);
        ASSERT_TRUE(x);
        EXPECT_EQ(as_text(x->payload), std::to_string(i));
    }
}

// A receive of many takes what is queued at once, oldest first, up to its limit, after what its batch held;
// one that finds nothing waits for the next sample; once the session closes it takes what is left, then nothing.
TEST(LocalDelivery, AReceiveOfManyTakesWhatIsQueuedInOrderUpToItsLimit) {
    struct Case {
        int queued;
        std::size_t limit;
        std::vector<std::size_t> takes;  // samples each receive takes
    };
    for (const Case& c : {Case{5, 3, {3, 2}}, Case{5, 64, {5}}, Case{8, 8, {8}}, Case{3, 0, {1, 1, 1}}}) {
        SCOPED_TRACE(::testing::Message() << c.queued << " queued, limit " << c.limit);
        Runtime rt;
        auto s = rt.open(Config{});
        auto sub = s->declare_subscriber("m/x", 8);
        ASSERT_TRUE(sub);
        for (int i = 0; i < c.queued; ++i) ASSERT_TRUE(s->put("m/x", to_bytes(std::to_string(i))));
        int taken = 0;
        for (std::size_t take : c.takes) {
            std::vector<Sample> held(1);
            held[0].payload = to_bytes("held");
            std::vector<Sample> batch = rt.run(sub->recv_many(std::move(held), c.limit));
            ASSERT_EQ(batch.size(), 1 + take);
            EXPECT_EQ(as_text(batch[0].payload), "held");
            for (std::size_t k = 1; k < batch.size(); ++k) EXPECT_EQ(as_text(batch[k].payload), std::to_string(taken++));
        }
        EXPECT_EQ(taken, c.queued);
    }

    Runtime rt;
    auto s = rt.open(Config{});
    auto sub = s->declare_subscriber("m/y", 8);
    ASSERT_TRUE(sub);
    std::vector<Sample> none;
    auto waiting = asio::co_spawn(rt.io(), sub->recv_many(std::move(none), 64), asio::use_future);
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout) << "it took a sample nobody put";
    ASSERT_TRUE(s->put("m/y", to_bytes("late")));
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    std::vector<Sample> late = waiting.get();
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(as_text(late[0].payload), "late");

    ASSERT_TRUE(s->put("m/y", to_bytes("last")));
    s->close();
    std::vector<Sample> left = rt.run(sub->recv_many({}, 64));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(as_text(left[0].payload), "last");
    EXPECT_TRUE(rt.run(sub->recv_many({}, 64)).empty()) << "a closed subscriber's receive ends";
}

// A sample on "p/x", the key of the queues below, carrying `text`.
Sample text_sample(const std::string& text) {
    Sample s;
    s.key = "p/x";
    s.payload = to_bytes(text);
    return s;
}

// A queue of four under a script of deliveries and receives keeps its samples in order against a model: a
// reader that takes one at a time while deliveries go on (what it took is cleared away as the queue moves on), a
// receive of many into an empty batch that takes all (the queue's vector is handed over) or part, one behind a
// held sample, a refill that hands back the last batch (whose samples later deliveries are read over), and
// deliveries into a full queue, which are dropped.
TEST(LocalDelivery, AQueueKeepsItsOrderThroughEveryWayOfTakingFromIt) {
    // pN: N deliveries; r: one receive; mL: a receive of at most L into an empty batch; hL: the same behind a held
    // sample; gL: a refill of at most L handing back the batch of the last of these. Receives come only when
    // something is queued.
    const std::vector<std::string> scripts = {
        "p4 r p1 r p1 r p1 r p1 r p1 m8",  // one at a time past a queue's length, then the rest whole
        "p6 m8 p3 m8 p4 m8",               // whole each time, after drops; the vectors change hands
        "p4 m2 p2 m8 p1 h8",               // part, then the rest with what came meanwhile, then behind a held one
        "p3 h2 m8 p4 r m2 p2 r m8",        // held first, then part and one at a time between deliveries
        "p4 r r p4 m1 r m8",               // deliveries on what was taken one by one, past the capacity
        "p4 m8 p4 g8 p2 g8 p3 g8 p4 g8",   // whole refills: the batch handed back holds what follows
        "p4 m8 p1 g8 p4 g2 p1 g8 p4 r g8", // part, more spares than samples, one at a time among spares
        "p2 m8 p4 r g1 p3 g8 p6 h8 p2 g8", // after ones taken singly, past drops, behind a held one handed back
        "p4 g2 p2 g2 p2 g3 p1 g8",         // refills of part while deliveries wrap round the slots taken
        "p4 m2 p2 r r p2 r g3 p4 h8",      // one at a time over wrapped slots, a refill of all of them wrapped
        "p2 m8 p1 r p2 r p2 m8",           // deliveries filling every slot while they wrap: laid out, then more
    };
    using support::async::Wake;
    for (const std::string& script : scripts) {
        SCOPED_TRACE(script);
        Runtime rt(1);
        auto queue = std::make_shared<detail::SampleQueue>(4, "p/x");
        std::deque<std::string> model;
        std::size_t dropped = 0;
        int next = 0;
        std::istringstream ops(script);
        std::vector<Sample> last;  // the batch of the last receive of many
        for (std::string op; ops >> op;) {
            const std::size_t n = std::stoul(op.substr(1).empty() ? "1" : op.substr(1));
            if (op[0] == 'p') {
                for (std::size_t k = 0; k < n; ++k, ++next) {
                    queue->offer(text_sample(std::to_string(next)), Wake::post);
                    if (model.size() < 4)
                        model.push_back(std::to_string(next));
                    else
                        ++dropped;
                }
                continue;
            }
            ASSERT_FALSE(model.empty()) << "the script receives from an empty queue";
            std::vector<std::string> got, want;
            if (op[0] == 'r') {
                std::optional<Sample> s = rt.run(queue->recv());
                ASSERT_TRUE(s);
                got.emplace_back(as_text(s->payload));
                want.push_back(model.front());
                model.pop_front();
            } else {
                std::vector<Sample> batch;
                if (op[0] == 'h') {
                    batch.push_back(text_sample("held"));
                    want.emplace_back("held");
                }
                batch = op[0] == 'g' ? rt.run(queue->refill(std::move(last), n))
                                     : rt.run(queue->recv_many(std::move(batch), n));
                for (const Sample& s : batch) got.emplace_back(as_text(s.payload));
                last = std::move(batch);
                for (std::size_t k = 0; k < n && !model.empty(); ++k) {
                    want.push_back(model.front());
                    model.pop_front();
                }
            }
            EXPECT_EQ(got, want) << "at " << op;
        }
        EXPECT_TRUE(model.empty()) << "the script leaves samples queued";
        EXPECT_EQ(queue->dropped(), dropped);
        queue->close();
        EXPECT_TRUE(rt.run(queue->recv_many({}, 8)).empty()) << "a closed, drained queue ends";
    }
}

// Samples as a link has them: each round's put in one frame, which the decoder reads over the messages of the
// round before (and so over whatever their publications were left holding once delivered).
struct WireRounds {
    std::vector<wire::NetworkMessage>& read(const std::vector<Sample>& samples) {
        wire::Frame frame{true, sn++, {}};
        for (const Sample& s : samples) {
            std::variant<wire::Put, wire::Del> body;
            if (s.kind == SampleKind::del) {
                body = wire::Del{s.timestamp, std::nullopt, s.attachment};
            } else {
                wire::Put put;
                put.timestamp = s.timestamp;
                if (s.encoding != Encoding::zenoh_bytes()) put.encoding = s.encoding;
                put.attachment = s.attachment;
                put.payload = s.payload;
                body = std::move(put);
            }
            frame.messages.emplace_back(wire::Push{wire::WireExpr::full(s.key), {}, std::move(body)});
        }
        const Bytes bytes = wire::encode_batch(frame);
        if (auto ok = wire::decode_batch_into(ByteView(bytes).subspan(2), decoded); !ok)
            throw std::runtime_error(ok.error().message());
        return std::get<wire::Frame>(decoded.messages.at(0)).messages;
    }

    wire::DecodedBatch decoded;
    std::uint64_t sn = 0;
};

// Offers a round of samples to `queue`: as samples of our own, or as the publications of one frame, where the
// decoder read them (the queue's lock kept from one to the next, as a link's delivery keeps it).
void offer_round(detail::SampleQueue& queue, const std::vector<Sample>& samples, WireRounds* wire) {
    if (!wire) {
        for (const Sample& s : samples) queue.offer(Sample(s), support::async::Wake::post);
        return;
    }
    support::async::HeldWakes wakes;
    detail::HeldQueueLock held;  // let go before the wake-ups
    for (wire::NetworkMessage& m : wire->read(samples)) {
        wire::Push& push = std::get<wire::Push>(m);
        queue.offer(detail::Publication{push.key.suffix, push.body}, wakes, held);
    }
}

// Samples read over the keys and payloads a reader handed back arrive exactly, every field, as they change from
// one to the next and the queue is taken whole or in part, whether they are offered as samples of our own or as
// publications where a link's decoder read them (which the decoder reads its next ones over); copies the reader
// keeps across its receives stay as they were, and a sample offered leaves nothing of itself in the queue but
// what it carried.
TEST(LocalDelivery, SamplesReadOverHandedBackOnesArriveExactly) {
    struct Case {
        std::size_t limit;
        std::vector<int> rounds;  // samples delivered before each refill
    };
    for (const bool from_wire : {false, true})
    for (const Case& c : {Case{8, {3, 8, 1, 5, 8, 2, 7}}, Case{3, {8, 2, 6, 1, 4}}, Case{1, {2, 3, 1}}}) {
        SCOPED_TRACE(::testing::Message() << "limit " << c.limit << (from_wire ? ", publications" : ", samples"));
        Runtime rt(1);
        auto queue = std::make_shared<detail::SampleQueue>(8, "p/**");
        WireRounds wire;
        int sent = 0, got = 0;
        std::vector<std::pair<int, Sample>> kept;  // copies the reader keeps, with what each was sent as
        std::vector<Sample> batch;
        for (int round : c.rounds) {
            std::vector<Sample> samples;
            for (int k = 0; k < round; ++k) samples.push_back(varied_sample(sent++, from_wire));
            offer_round(*queue, samples, from_wire ? &wire : nullptr);
            while (got < sent) {
                batch = rt.run(queue->refill(std::move(batch), c.limit));
                ASSERT_FALSE(batch.empty());
                ASSERT_LE(batch.size(), c.limit);
                for (const Sample& s : batch) {
                    EXPECT_EQ(s, varied_sample(got, from_wire)) << "#" << got;
                    if (got % 3 == 0) kept.emplace_back(got, s);
                    ++got;
                }
            }
        }
        for (const auto& [i, s] : kept) EXPECT_EQ(s, varied_sample(i, from_wire)) << "kept #" << i;
        queue->close();
        EXPECT_TRUE(rt.run(queue->refill(std::move(batch), 8)).empty()) << "a closed, drained queue ends";
    }
}

// A reader that passes samples on has them passed on at delivery while it waits with nothing queued; once it
// refuses one, that one and what follows are queued, in order, and wake it, and none is passed on again until
// it waits with nothing queued once more. Closing drops what the pass-on holds.
TEST(LocalDelivery, AWaitingReaderHasSamplesPassedOnUntilItRefusesOneThenTheyQueueInOrder) {
    Runtime rt(1);
    auto queue = std::make_shared<detail::SampleQueue>(8, "p/x");
    auto texts = [](const std::vector<Sample>& batch) {
        std::vector<std::string> out;
        for (const Sample& s : batch) out.emplace_back(as_text(s.payload));
        return out;
    };
    std::vector<std::string> passed;  // the pass-on runs on the delivering thread: this one
    std::size_t room = 2;
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> held_by_pass_on = held;
    queue->set_pass_on([&passed, &room, held = std::move(held)](Sample& s, support::async::HeldWakes&, support::async::HeldLock&) {
        if (room == 0) return false;
        --room;
        passed.emplace_back(as_text(s.payload));
        return true;
    });
    using support::async::Wake;

    queue->offer(text_sample("0"), Wake::post);
    EXPECT_TRUE(passed.empty()) << "nobody waited: the sample is queued";
    EXPECT_EQ(texts(rt.run(queue->recv_many({}, 64))), std::vector<std::string>{"0"});

    auto waiting = asio::co_spawn(rt.io(), queue->recv_many({}, 64), asio::use_future);
    ASSERT_TRUE(eventually([&] { return queue->reader_waiting(); }));
    queue->offer(text_sample("1"), Wake::post);
    queue->offer(text_sample("2"), Wake::post);
    EXPECT_EQ(passed, (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(queue->reader_waiting()) << "the reader was woken for a sample passed on";
    queue->offer(text_sample("3"), Wake::post);  // refused: queued, and the reader woken
    room = 5;
    queue->offer(text_sample("4"), Wake::post);  // behind a queued one: queued too
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    std::vector<std::string> got = texts(waiting.get());
    if (got.size() == 1) {
        const std::vector<std::string> rest = texts(rt.run(queue->recv_many({}, 64)));
        got.insert(got.end(), rest.begin(), rest.end());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"3", "4"}));
    EXPECT_EQ(passed.size(), 2u);

    auto again = asio::co_spawn(rt.io(), queue->recv_many({}, 64), asio::use_future);
    ASSERT_TRUE(eventually([&] { return queue->reader_waiting(); }));
    queue->offer(text_sample("5"), Wake::post);
    EXPECT_EQ(passed.back(), "5") << "waiting with nothing queued again, it has samples passed on again";

    queue->close();
    EXPECT_TRUE(held_by_pass_on.expired()) << "closing drops the pass-on";
    ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(again.get().empty());
}

// Samples are passed on only while the reader waits: once its wait was cancelled (a receive that ran out of time),
// a sample is queued for it, and a wait begun again has them passed on again.
TEST(LocalDelivery, AReaderWhoseWaitWasCancelledHasNothingPassedOn) {
    Runtime rt(1);
    auto queue = std::make_shared<detail::SampleQueue>(8, "p/x");
    std::vector<std::string> passed;
    queue->set_pass_on([&passed](Sample& s, support::async::HeldWakes&, support::async::HeldLock&) {
        passed.emplace_back(as_text(s.payload));
        return true;
    });
    using support::async::Wake;
    EXPECT_FALSE(next(rt, *queue, 20ms)) << "nothing came";
    queue->offer(text_sample("after"), Wake::post);
    EXPECT_TRUE(passed.empty()) << "passed on with no reader waiting";
    auto got = next(rt, *queue, 5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(as_text(got->payload), "after");

    auto waiting = asio::co_spawn(rt.io(), queue->recv_many({}, 64), asio::use_future);
    ASSERT_TRUE(eventually([&] { return queue->reader_waiting(); }));
    queue->offer(text_sample("again"), Wake::post);
    EXPECT_EQ(passed, std::vector<std::string>{"again"});
    queue->close();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(waiting.get().empty());
}

// A reader on another thread that passes samples on to the same place it puts what it receives (as the agent's
// subscriber does) gets every sample there in delivery order and exactly as it was sent, while deliveries are
// passed on, refused and queued as it parks and wakes: samples of our own offered one by one, and publications
// offered where a link's decoder read them, a frame at a time (what is passed on of those is the queue's own
// sample, made each publication in turn, and queued from there when refused).
TEST(LocalDelivery, SamplesPassedOnAndReceivedKeepTheirOrderWithTheReaderOnAnotherThread) {
    for (const bool from_wire : {false, true}) {
        SCOPED_TRACE(from_wire ? "publications" : "samples");
        Runtime rt(1);
        constexpr int count = 3000;
        constexpr int round = 30;  // offered at once (a frame's), once the reader waits
        auto queue = std::make_shared<detail::SampleQueue>(count, "p/**");
        std::mutex mutex;
        std::vector<Sample> arrived;  // the one place both ways lead to
        std::atomic<int> passed{0};
        int offered = 0;  // to the pass-on, on the delivering thread: this one
        queue->set_pass_on([&](Sample& s, support::async::HeldWakes&, support::async::HeldLock&) {
            if (offered++ % 7 == 3) return false;  // the pass-on's own queue full now and then
            std::lock_guard lock(mutex);
            arrived.push_back(s);
            passed.fetch_add(1, std::memory_order_relaxed);
            return true;
        });
        auto reader = [](std::shared_ptr<detail::SampleQueue> q, std::mutex& m,
                         std::vector<Sample>& out) -> asio::awaitable<void> {
            std::vector<Sample> batch;
            for (;;) {
                batch = co_await q->refill(std::move(batch), 64);  // later samples are read over these
                if (batch.empty()) co_return;
                std::lock_guard lock(m);
                out.insert(out.end(), batch.begin(), batch.end());
            }
        };
        auto done = asio::co_spawn(rt.io(), reader(queue, mutex, arrived), asio::use_future);
        WireRounds wire;
        for (int n = 0; n < count; n += round) {
            ASSERT_TRUE(eventually([&] { return queue->reader_waiting(); }));
            std::vector<Sample> samples;
            for (int k = n; k < n + round; ++k) samples.push_back(varied_sample(k, from_wire));
            offer_round(*queue, samples, from_wire ? &wire : nullptr);
        }
        queue->close();
        ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
        done.get();
        ASSERT_EQ(arrived.size(), std::size_t{count});
        for (int n = 0; n < count; ++n) ASSERT_EQ(arrived[n], varied_sample(n, from_wire)) << "#" << n;
        EXPECT_GT(passed.load(), 0) << "nothing was passed on: the reader never waited with nothing queued";
        EXPECT_LT(passed.load(), count) << "nothing was queued: the pass-on never refused one";
    }
}

// What a link's batch passes on is woken once the whole batch is passed on: a receiver that takes what its
// channel holds when woken (the agent's loop) takes the batch in one hand-over, not its first sample alone. Two
// subscribers pass each sample on into channels of their own, taking each channel's lock for each sample, or
// keeping it from one sample to the next (the delivery moves it from one channel to the other and lets it go
// before it wakes the receivers, which take their channels' items where they are woken: a lock not let go would
// hold them up for good).
TEST(LinkDelivery, ABatchIsPassedOnWholeBeforeWhatItWokeIsWoken) {
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "the channels' locks kept" : "a lock a sample");
        Runtime rt(1);  // one thread: the puts below go out in one batch, and the router sends them on in one
        auto router = rt.open(router_config());
        const std::string endpoint = router->listening().at(0);
        auto a = rt.open(client_config(endpoint));
        auto b = rt.open(client_config(endpoint));
        constexpr int subscribers = 2;
        std::vector<Subscriber> subs;
        std::vector<support::async::Mpsc<std::string>::Receiver> receivers;
        for (int k = 0; k < subscribers; ++k) {
            auto sub = a->declare_subscriber("batch/x");
            ASSERT_TRUE(sub);
            auto [tx, rx] = support::async::Mpsc<std::string>::channel(64);
            sub->pass_on([tx = tx, keep](Sample& s, support::async::HeldWakes& wakes, support::async::HeldLock& kept) {
                auto fill = [&s](std::string& item) { item = as_text(s.payload); };
                const support::async::SendStatus sent =
                    keep ? tx.try_send_filled(fill, wakes, kept) : tx.try_send_filled(fill, wakes);
                return sent == support::async::SendStatus::ok;
            });
            subs.push_back(std::move(*sub));
            receivers.push_back(std::move(rx));
        }
        auto pub = b->declare_publisher("batch/x");
        ASSERT_TRUE(pub);
        ASSERT_TRUE(eventually([&] { return pub->matching_status(); }));
        // The readers park with nothing queued (their start runs before the post that follows it): samples are
        // passed on.
        std::vector<std::future<std::optional<Sample>>> reading;
        for (Subscriber& sub : subs) reading.push_back(asio::co_spawn(rt.io(), sub.recv(), asio::use_future));
        asio::post(rt.io(), asio::use_future).get();

        // What each channel held when it first woke its receiver.
        std::vector<std::promise<std::vector<std::string>>> first(subscribers);
        std::vector<std::future<std::vector<std::string>>> woke;
        for (int k = 0; k < subscribers; ++k) {
            woke.push_back(first[k].get_future());
            auto& rx = receivers[k];
            ASSERT_TRUE(rx.call_when_readable([&first, &rx, k] {
                std::vector<std::string> taken;
                rx.try_recv_many(taken, 64);
                first[k].set_value(std::move(taken));
            }));
        }
        constexpr int count = 10;
        asio::post(rt.io(), asio::use_future([&pub] {
            for (int i = 0; i < count; ++i) ASSERT_TRUE(pub->put(to_bytes(std::to_string(i))));
        })).get();
        std::vector<std::string> expected;
        for (int i = 0; i < count; ++i) expected.push_back(std::to_string(i));
        for (int k = 0; k < subscribers; ++k) {
            ASSERT_EQ(woke[k].wait_for(10s), std::future_status::ready) << "subscriber " << k;
            EXPECT_EQ(woke[k].get(), expected) << "subscriber " << k << ": woken before the batch was passed on whole";
            EXPECT_EQ(reading[k].wait_for(0s), std::future_status::timeout)
                << "subscriber " << k << ": the reader was woken for samples passed on";
        }
        a->close();
        for (auto& r : reading) ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
    }
}

// The tests' own receive with a time-out: one that ran out leaves nothing parked that would take the next
// sample, and a query is not lost either.
TEST(LocalDelivery, AReceiveThatRanOutOfTimeTakesNothingLater) {
    Runtime rt;
    Config c;
    auto s = rt.open(c);
    auto sub = s->declare_subscriber("t/x");
    ASSERT_TRUE(sub);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(next(rt, *sub, 20ms));
    ASSERT_TRUE(s->put("t/x", to_bytes("late")));
    auto x = next(rt, *sub, 2s);
    ASSERT_TRUE(x);
    EXPECT_EQ(as_text(x->payload), "late");

    auto qbl = s->declare_queryable("t/q");
    ASSERT_TRUE(qbl);
    EXPECT_FALSE(next(rt, *qbl, 20ms));
    auto replies = s->get("t/q?late", {.timeout = 2s});
    ASSERT_TRUE(replies);
    auto q = next(rt, *qbl, 2s);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->parameters(), "late");
}

TEST(LocalDelivery, QueriesBeyondTheQueryableQueueAreAnsweredWithAnErrorAtOnce) {
    Runtime rt;
    auto s = rt.open(Config{});
    auto qbl = s->declare_queryable("l/q", false, 1);
    auto first = s->get("l/q", {.timeout = 30s});
    // The queue holds one query: these are answered at once, long before their time-out.
    std::vector<Replies> refused;
    for (int i = 0; i < 3; ++i) refused.push_back(*s->get("l/q", {.timeout = 30s}));
    for (auto& replies : refused) {
        auto r = next(rt, replies);
        ASSERT_TRUE(r);
        ASSERT_FALSE(r->ok());
        EXPECT_EQ(as_text(r->error().payload), "too many queries waiting on l/q, try again later");
        EXPECT_EQ(r->error().payload, to_bytes(queryable_busy_text("l/q")));
        EXPECT_EQ(r->error().encoding, Encoding::text_plain());
        EXPECT_FALSE(next(rt, replies)) << "one reply, then the get ends";
    }
    auto q = next(rt, *qbl);
    ASSERT_TRUE(q);
    ASSERT_TRUE(q->reply("l/q", to_bytes("v")));
    q.reset();  // releasing the query ends the get
    auto r = next(rt, *first);
    ASSERT_TRUE(r);
    EXPECT_EQ(as_text(r->sample().payload), "v");
    EXPECT_FALSE(next(rt, *first));
}

TEST(Config, RefusesWhatCannotWork) {
    Runtime rt;
    Config client;
    client.mode = WhatAmI::client;
    EXPECT_FALSE(rt.run(Session::open(rt.io(), client)));
    Config bad_endpoint;
    bad_endpoint.listen = {"udp/127.0.0.1:1"};
    auto r = rt.run(Session::open(rt.io(), bad_endpoint));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid endpoint \"udp/127.0.0.1:1\": only tcp/HOST:PORT endpoints are supported");
    Config nobody = client_config("tcp/127.0.0.1:1");
    auto n = rt.run(Session::open(rt.io(), nobody));
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "unable to open a client session");
    auto s = rt.open(Config{});
    EXPECT_FALSE(s->put("a//b", {}));
    EXPECT_FALSE(s->declare_subscriber("a?b"));
}

}  // namespace
}  // namespace zenoh
