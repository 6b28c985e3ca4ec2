// The web service's real-time endpoint on loopback: remote-procedure round trips over one
// connection ("macro.list", answered from the registry; "graph.load", whose file is read on the
// blocking pool), the delivery rate of one session's stream to 100 subscribers (a graph that logs
// at 1 kHz; every log line reaches every subscriber), and the editor's script over HTTP, as the
// stored gzip member or inflated while it is sent.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <filesystem>
#include <thread>

#include "exec-graph-agent/multi_agent.hpp"
#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "exec-graph-web/token.hpp"
#include "exec-graph-web/web_service.hpp"
#include "support/file.hpp"
#include "support/log.hpp"
#include "support/net/http.hpp"
#include "support/net/websocket.hpp"

namespace {

namespace asio = boost::asio;
using support::net::WebSocket;

// One complete service with its own io threads, built anew each time a benchmark function runs.
// The functions construct it before their timed loop, so start-up is not part of the result.
struct Web {
    Web() {
        support::log::install(support::log::Filter::parse("error"), false);
        std::string dir = (std::filesystem::temp_directory_path() / "vantorel-web-bench-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
        // buffer, and afterwards dir holds the real directory name.
        if (!::mkdtemp(dir.data())) std::abort();
        // The working directory belongs to the whole process. Relative paths such as "data" used
        // after this point fall in the new directory, so files must be written after the Web is
        // built.
        std::filesystem::current_path(dir);
        agents = std::make_shared<exec_graph_connector::multi_agent::MultiAgent>(
            std::make_shared<exec_graph_connector::agent::AgentEnvironment>(), exec_graph_connector::nodes::new_agent_registry);
        exec_graph_web::WebServiceOptions options;
        options.port = 0;
        // The streaming benchmark is the largest user, with one control connection and 100
        // subscribers, 101 in all.
        options.max_connections_per_address = 256;  // every client of the benchmark is on loopback
        service = *exec_graph_web::bind_web_service(io.get_executor(), agents,
                                                    exec_graph_connector::nodes::new_agent_registry(), options);
        // Spawned before the threads start, so io.run() finds work waiting and does not return at
        // once.
        asio::co_spawn(io, exec_graph_web::serve(service), asio::detached);
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
        token = *exec_graph_web::token::generate_token(exec_graph_web::token::unix_now());
        // Port 0 lets the system pick a free port, so the address can only be formed after
        // binding, from the port the service reports.
        url = "ws://127.0.0.1:" + std::to_string(exec_graph_web::service_port(*service)) + "/connection/websocket";
    }
    ~Web() {
        // Sessions and the service are told to end while the io threads still run; only then is
        // the context stopped. The joins must come last, because destroying a joinable std::thread
        // ends the program.
        exec_graph_connector::multi_agent::destroy_all_sessions(*agents);
        exec_graph_web::stop(*service);
        io.stop();
        for (auto& t : threads) t.join();
    }
    template <class T>
    T run(asio::awaitable<T> task) {
        // Blocks the calling thread until the coroutine has finished on an io thread, and rethrows
        // what it threw. Call it from the benchmark's thread: from an io thread it would hold one
        // of the four while waiting.
        return asio::co_spawn(io, std::move(task), asio::use_future).get();
    }
    // A connected client.
    asio::awaitable<std::shared_ptr<WebSocket>> client() {
        auto ws = co_await WebSocket::connect(url);
        if (!ws) std::abort();
        // Shared ownership lets a detached reader such as count_logs keep the socket alive after
        // the benchmark has dropped its own pointer.
        auto shared = std::make_shared<WebSocket>(std::move(*ws));
        (void)co_await shared->write(R"({"id":1,"connect":{"token":")" + token + R"("}})");
        (void)co_await shared->read();
        co_return shared;
    }

    // Declared first and so destroyed last, after the agents and the service that were set up
    // around it.
    asio::io_context io;
    std::shared_ptr<exec_graph_connector::multi_agent::MultiAgent> agents;
    std::shared_ptr<exec_graph_web::WebService> service;
    std::vector<std::thread> threads;
    std::string token;
    std::string url;
};

// Sends one call and takes the next message as its answer without comparing ids, so the connection
// must have no other reader and no pending messages. The parameters are taken by value because the
// coroutine keeps them across its suspensions.
asio::awaitable<bool> round_trip(std::shared_ptr<WebSocket> ws, std::uint32_t id, std::string call) {
    (void)co_await ws->write(R"({"id":)" + std::to_string(id) + R"(,"rpc":)" + call + "}");
    auto reply = co_await ws->read();
    // A closed socket counts as failure, and so does the quoted word "error" anywhere in the
    // reply.
    co_return reply.has_value() && reply->data.find(R"("error")") == std::string::npos;
}

void BM_Web_RpcRoundTrip(benchmark::State& state) {
    Web web;
    auto ws = web.run(web.client());
    // Id 1 was used by the connect message, and the increment comes before the call, so the first
    // call carries id 2.
    std::uint32_t id = 1;
    for (auto _ : state)
        if (!web.run(round_trip(ws, ++id, R"({"method":"macro.list"})"))) state.SkipWithError("the call failed");
    // kIsRate divides by the elapsed time, which is wall time here: 200 calls in 0.05 s give 4000
    // per second.
    state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Web_RpcRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A graph of the store read and migrated per call: the file work goes to the blocking pool and back.
void BM_Web_GraphLoadRoundTrip(benchmark::State& state) {
    Web web;
    std::filesystem::create_directories("data");
    if (!support::write_file_atomic("data/stored.json", R"({"vantorelVersion":"0.6.0","operations":[]})")) std::abort();
    auto ws = web.run(web.client());
    std::uint32_t id = 1;
    for (auto _ : state)
        if (!web.run(round_trip(ws, ++id, R"({"method":"graph.load","data":{"name":"stored"}})")))
            state.SkipWithError("the call failed");
    state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Web_GraphLoadRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The editor's script over one kept connection: argument 1 takes gzip (the stored bytes), 0 does
// not (inflated while it is sent, in chunks).
void BM_Web_EditorScript(benchmark::State& state) {
    Web web;
    const bool gzip = state.range(0) == 1;
    auto client = support::net::HttpClient::make();
    if (!client) std::abort();
    const std::string url = "http://127.0.0.1:" + std::to_string(exec_graph_web::service_port(*web.service)) + "/assets/index.js";
    // Capturing by reference is sound because web.run waits for the coroutine to end before the
    // loop goes on. Zero stands for a failed request, a status other than 200, an unreadable body
    // or an empty one.
    auto fetch = [&]() -> asio::awaitable<std::size_t> {
        support::net::HttpRequest request{.url = url};
        request.set_header("accept-encoding", gzip ? "gzip" : "identity");
        auto response = co_await client->send(std::move(request));
        if (!response || response->status() != 200) co_return 0;
        auto body = co_await response->read_body();
        co_return body ? body->size() : 0;
    };
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::size_t n = web.run(fetch());
        if (n == 0) state.SkipWithError("the request failed");
        bytes += n;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Web_EditorScript)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The timer at 1000 Hz drives the log node through its flow input, and the clock feeds the value
// to be logged.
constexpr std::string_view logging_graph = R"({"vantorelVersion":"0.6.0","operations":[
{"NodeAdd":{"id":"timer","type":"event/on_timer","position":[0,0],"inputs":[{"id":"in-0","label":"Hz","valueType":"f64","value":1000.0}],"outputs":[{"id":"out-0","label":"out","valueType":"flow"}]}},
{"NodeAdd":{"id":"clock","type":"robotics/sensors/clock","position":[0,200],"inputs":[],"outputs":[{"id":"out-0","label":"Time","valueType":"f64"}]}},
{"NodeAdd":{"id":"show","type":"debug/log","position":[200,0],"inputs":[{"id":"in-0","label":"in","valueType":"flow"},{"id":"in-1","label":"time","valueType":"f64"}],"outputs":[{"id":"out-0","label":"out","valueType":"flow"}]}},
{"ConnectionAdd":{"source":"timer","sourceHandle":"out-0","target":"show","targetHandle":"in-0"}},
{"ConnectionAdd":{"source":"clock","sourceHandle":"out-0","target":"show","targetHandle":"in-1"}}]})";

// Counts the log items a subscriber receives until the socket closes.
asio::awaitable<void> count_logs(std::shared_ptr<WebSocket> ws, std::shared_ptr<std::atomic<std::uint64_t>> count) {
    for (;;) {
        auto m = co_await ws->read();
        if (!m) co_return;
        std::string_view data = m->data;
        // One message may carry several log items, so each occurrence is counted, not each
        // message. Relaxed order is enough because the number is only a tally and guards no other
        // data.
        for (auto at = data.find(R"("type":"log")"); at != std::string_view::npos; at = data.find(R"("type":"log")", at + 1))
            count->fetch_add(1, std::memory_order_relaxed);
    }
}

void BM_Web_SessionStreamTo100Subscribers(benchmark::State& state) {
    Web web;
    std::filesystem::create_directories("data");
    (void)support::write_file_atomic("data/logger.json", logging_graph);
    auto control = web.run(web.client());
    auto id = web.run([](std::shared_ptr<WebSocket> ws) -> asio::awaitable<std::string> {
        (void)co_await ws->write(R"({"id":2,"rpc":{"method":"session.create","data":{"name":"logger","start_paused":false}}})");
        auto reply = co_await ws->read();
        if (!reply) co_return std::string();
        // The pattern is six characters long, so the id starts at at + 6, and 36 is the length of
        // a UUID in text form. The search begins after the reply's first eight characters.
        auto at = reply->data.find(R"("id":")", 8);
        co_return at == std::string::npos ? std::string() : reply->data.substr(at + 6, 36);
    }(control));
    // One length check covers a missing reply, a reply without an id and a cut-off id.
    if (id.size() != 36) return state.SkipWithError("no session");
    auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::vector<std::shared_ptr<WebSocket>> subscribers;
    for (int i = 0; i < 100; ++i) {
        auto ws = web.run(web.client());
        web.run(ws->write(R"({"id":2,"subscribe":{"channel":"session_)" + id + R"("}})"));
        asio::co_spawn(web.io, count_logs(ws, count), asio::detached);
        subscribers.push_back(std::move(ws));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // every subscriber past the history
    // Taken after the pause, so lines delivered while the subscribers were joining are left out of
    // the rate.
    const std::uint64_t before = count->load();
    // The loop does no work itself; it only lets time pass while the io threads deliver. Twenty
    // iterations of 100 ms make a window of about 2 s.
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double delivered = static_cast<double>(count->load() - before);
    // If every line of the 1 kHz graph arrives, this approaches 100000 per second, and dividing by
    // the 100 subscribers gives 1000 lines.
    state.counters["deliveries_per_s"] = benchmark::Counter(delivered, benchmark::Counter::kIsRate);
    state.counters["lines_per_s"] = benchmark::Counter(delivered / 100, benchmark::Counter::kIsRate);
    // Aborting the sockets makes the pending reads fail, which ends the count_logs loops.
    for (auto& ws : subscribers) ws->abort();
}
BENCHMARK(BM_Web_SessionStreamTo100Subscribers)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
