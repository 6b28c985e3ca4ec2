// The Zenoh side of the flood benchmark (scripts/delivery-flood): our own client sessions on a
// router, without a graph.
//
//   vantorel-zenoh-flood sub ENDPOINT KEY
//       a client session with a subscriber of KEY (a queue of 256 samples, as the agent's
//       `zenoh/subscribe_str` declares it) that takes and counts every sample, all those queued
//       at a wake-up at once; each line on standard input prints "count <n> dropped <n> cpu_us
//       <processor time of this process>"; ends at end of input. The baseline of what the router
//       gives a subscriber.
//   vantorel-zenoh-flood pub ENDPOINT KEY [AGENT_UUID GRAPH]
//       a client session with a publisher of KEY; with an agent and a graph it first asks that
//       agent to start a session of the stored graph (the command a hub sends) and prints the
//       answer as "answer <text>"; then each line "<n>" on standard input puts n samples back to
//       back and prints "sent <n>", and a line "run <rate> <seconds>" puts samples for that long,
//       <rate> a second on an absolute schedule (0: back to back, as fast as it goes), and prints
//       "sent <n> in <seconds taken>"; ends at end of input. The samples of one batch (a millisecond's worth, or
//       256 back to back) are put together on the session's thread and so go out in one network batch.
//
// Prints "ready" once its session is open (and, for pub, once the agent has answered).

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "exec-graph-proto/zenoh/keys.hpp"
#include "support/log.hpp"
#include "zenoh/session.hpp"

namespace {

namespace asio = boost::asio;
namespace proto = exec_graph_proto::zenoh;

long long cpu_us() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000LL + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

void say(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// One thread runs the sessions: the reader of a subscriber is one thread, as the peers of the
// other paths read theirs.
struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::thread thread{[this] { io.run(); }};

    ~Runtime() {
        guard.reset();
        io.stop();
        thread.join();
    }

    std::shared_ptr<zenoh::Session> client(const std::string& endpoint) {
        zenoh::Config c;
        c.mode = zenoh::WhatAmI::client;
        c.connect = {endpoint};
        auto opened = asio::co_spawn(io, zenoh::Session::open(io, std::move(c)), asio::use_future).get();
        if (!opened) {
            say("ERROR " + opened.error().chain());
            std::exit(2);
        }
        return *opened;
    }
};

// Takes every sample queued at a wake-up at once, as the agent's subscriber node does, and hands them back with
// the next receive.
asio::awaitable<void> count_samples(zenoh::Subscriber& sub, std::atomic<std::uint64_t>& received) {
    std::vector<zenoh::Sample> samples;
    for (;;) {
        samples = co_await sub.refill(std::move(samples), 64);
        if (samples.empty()) co_return;
        received.fetch_add(samples.size(), std::memory_order_relaxed);
    }
}

int subscribe(const std::string& endpoint, const std::string& key) {
    Runtime rt;
    auto session = rt.client(endpoint);
    auto sub = session->declare_subscriber(key, 256);
    if (!sub) {
        say("ERROR " + sub.error().chain());
        return 2;
    }
    std::atomic<std::uint64_t> received{0};
    asio::co_spawn(rt.io, count_samples(*sub, received), asio::detached);
    say("ready");
    std::string line;
    while (std::getline(std::cin, line))
        say("count " + std::to_string(received.load()) + " dropped " + std::to_string(sub->dropped()) + " cpu_us " +
            std::to_string(cpu_us()));
    session->close();
    return 0;
}

asio::awaitable<std::string> ask(std::shared_ptr<zenoh::Session> session, std::string key, std::string payload) {
    zenoh::GetOptions options;
    options.payload = zenoh::to_bytes(payload);
    options.encoding = zenoh::Encoding::application_json();
    auto replies = session->get(key, std::move(options));
    if (!replies) co_return "error: " + replies.error().chain();
    std::string answer;
    for (;;) {
        std::optional<zenoh::Reply> reply = co_await replies->recv();
        if (!reply) break;
        if (reply->ok())
            answer += std::string(zenoh::as_text(reply->sample().payload));
        else
            answer += "error: " + std::string(zenoh::as_text(reply->error().payload));
    }
    co_return answer.empty() ? std::string("error: no answer") : answer;
}

// Puts `n` samples in one handler on the session's thread, so that its link's writer, which runs there too,
// sends them in one network batch (as far as one holds them): the readers' figures, which share a batch's
// fixed costs among its messages, then compare from run to run. How many were put.
long put_batch(asio::io_context& io, zenoh::Publisher& pub, const zenoh::Bytes& payload, long n) {
    return asio::post(io, asio::use_future([&pub, &payload, n] {
               long sent = 0;
               for (long k = 0; k < n; ++k)
                   if (pub.put(payload)) ++sent;
               return sent;
           }))
        .get();
}

// Puts for `seconds`, `rate` a second (0: back to back); what was put and the seconds it took. Paced puts go out
// in batches of a millisecond's worth, each due at its absolute time, so that a late wake-up is made
// up by the next batch.
std::pair<long, double> run(asio::io_context& io, zenoh::Publisher& pub, const zenoh::Bytes& payload, double rate,
                            double seconds) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    const long batch = rate > 0 ? std::max(1L, static_cast<long>(rate / 1000)) : 256;
    long sent = 0;
    for (;;) {
        const auto now = Clock::now();
        if (now >= end) break;
        if (rate > 0) {
            const long due = static_cast<long>(std::chrono::duration<double>(now - start).count() * rate);
            if (due < sent + batch) {
                std::this_thread::sleep_until(start + std::chrono::duration<double>((sent + batch) / rate));
                continue;
            }
        }
        sent += put_batch(io, pub, payload, batch);
    }
    return {sent, std::chrono::duration<double>(Clock::now() - start).count()};
}

int publish(const std::string& endpoint, const std::string& key, const std::string* agent, const std::string* graph) {
    Runtime rt;
    auto session = rt.client(endpoint);
    auto pub = session->declare_publisher(key);
    if (!pub) {
        say("ERROR " + pub.error().chain());
        return 2;
    }
    if (agent != nullptr) {
        auto uuid = proto::Uuid::parse(*agent);
        if (!uuid) {
            say("ERROR invalid agent id");
            return 2;
        }
        const std::string command_key = proto::agent_key(proto::key_prefix, proto::agent_id_text(*uuid), proto::leaf::command_json);
        const std::string payload = R"({"command":{"SessionCreate":{"graph":")" + *graph + R"(","start_paused":false}}})";
        say("answer " + asio::co_spawn(rt.io, ask(session, command_key, payload), asio::use_future).get());
    }
    // Sent once the subscribers are declared (the agent's session has been started above).
    for (int i = 0; i < 10000 && !pub->matching_status(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    say("ready");
    const zenoh::Bytes payload = zenoh::to_bytes("hello over zenoh");
    std::string line;
    while (std::getline(std::cin, line)) {
        double rate = 0, seconds = 0;
        if (std::sscanf(line.c_str(), "run %lf %lf", &rate, &seconds) == 2) {
            const auto [sent, took] = run(rt.io, *pub, payload, rate, seconds);
            say("sent " + std::to_string(sent) + " in " + std::to_string(took));
            continue;
        }
        const long n = std::atol(line.c_str());
        long sent = 0;
        for (; sent < n; ++sent)
            if (!pub->put(payload)) break;
        say("sent " + std::to_string(sent));
    }
    session->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the link's CLOSE goes out
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    support::log::reload(support::log::Filter::with_default(support::log::Level::warn));
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "sub") return subscribe(args[1], args[2]);
    if (args.size() == 3 && args[0] == "pub") return publish(args[1], args[2], nullptr, nullptr);
    if (args.size() == 5 && args[0] == "pub") return publish(args[1], args[2], &args[3], &args[4]);
    std::fputs("usage: vantorel-zenoh-flood sub ENDPOINT KEY | pub ENDPOINT KEY [AGENT_UUID GRAPH]\n", stderr);
    return 2;
}
