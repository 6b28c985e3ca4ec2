// The link over one remote node server connection, against a scripted connection: request
// ids, replies routed by id whatever their order or framing, time-outs, unknown ids, debug
// messages into the graph's log, and how every waiting request ends when the connection does.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "exec-graph-connector/plugins/http/remote/handler.hpp"
#include "exec-graph-runner/graph/debug_log.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "support/log.hpp"

namespace exec_graph_connector::plugins::http::remote {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the scripted server sees and says.
struct Server {
    struct Incoming {
        enum class Kind : std::uint8_t { message, end, error };
        Kind kind;
        std::string text;
    };
    Server() : channel(support::async::Mpsc<Incoming>::channel(64)) {}

    void say(std::string frame) { (void)channel.first.try_send({Incoming::Kind::message, std::move(frame)}); }
    void hang_up() { (void)channel.first.try_send({Incoming::Kind::end, {}}); }
    void break_down(std::string error) { (void)channel.first.try_send({Incoming::Kind::error, std::move(error)}); }
    std::vector<std::string> heard() {
        std::lock_guard lock(mutex);
        return written;
    }

    std::pair<support::async::Mpsc<Incoming>::Sender, support::async::Mpsc<Incoming>::Receiver> channel;
    std::mutex mutex;
    std::vector<std::string> written;
    bool closed = false;
    bool refuse_writes = false;
};

class ScriptedSocket final : public LinkSocket {
public:
    ScriptedSocket(asio::any_io_executor strand, std::shared_ptr<Server> server)
        : strand_(std::move(strand)), server_(std::move(server)) {}
    asio::any_io_executor executor() const override { return strand_; }
    asio::awaitable<support::Result<std::optional<std::string>>> read() override {
        auto next = co_await server_->channel.second.recv();
        if (!next || next->kind == Server::Incoming::Kind::end) co_return std::nullopt;
        if (next->kind == Server::Incoming::Kind::error) co_return support::fail(next->text);
        co_return std::optional<std::string>(std::move(next->text));
    }
    asio::awaitable<support::Result<void>> write(std::string text) override {
        std::lock_guard lock(server_->mutex);
        if (server_->refuse_writes) co_return support::fail("broken pipe");
        server_->written.push_back(std::move(text));
        co_return support::Result<void>{};
    }
    asio::awaitable<void> close() override {
        std::lock_guard lock(server_->mutex);
        server_->closed = true;
        co_return;
    }

private:
    asio::any_io_executor strand_;
    std::shared_ptr<Server> server_;
};

// The error lines logged while alive, without their prefix.
class ErrorLog {
public:
    ErrorLog() {
        support::log::install(support::log::Filter::with_default(support::log::Level::info), false);
        support::log::set_writer([this](support::log::Level level, std::string_view line) {
            if (level != support::log::Level::error) return;
            std::lock_guard lock(mutex);
            const auto at = line.find(": ");
            lines.emplace_back(line.substr(at == std::string_view::npos ? 0 : at + 2));
        });
    }
    ~ErrorLog() { support::log::set_writer({}); }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

class LinkTest : public ::testing::Test {
protected:
    LinkTest() { link = RemoteLink::start(std::make_unique<ScriptedSocket>(asio::make_strand(io), server), "ws://srv/x"); }

    // A request sent now; its outcome lands in the returned slot.
    std::shared_ptr<std::optional<support::Result<Reply>>> send(RemoteRequest request, std::chrono::nanoseconds timeout) {
        auto out = std::make_shared<std::optional<support::Result<Reply>>>();
        asio::co_spawn(io, link->send_request(std::move(request), timeout),
                       [out](std::exception_ptr e, support::Result<Reply> r) {
                           if (e) std::rethrow_exception(e);
                           out->emplace(std::move(r));
                       });
        return out;
    }
    std::shared_ptr<std::optional<support::Result<Reply>>> send_exec(std::uint64_t node, std::chrono::nanoseconds timeout = 0ns) {
        return send(RemoteRequest{node, ExecRequest{}}, timeout);
    }

    // Runs the context until `done` holds (at most 5 s of polling).
    template <class F>
    void run_until(F done) {
        for (int i = 0; i < 5000 && !done(); ++i) {
            io.restart();
            io.run_for(1ms);
        }
        ASSERT_TRUE(done()) << "the condition never held";
    }
    // Runs until the log holds `lines` lines, however slow the machine, then a little longer so
    // that a line too many shows too.
    void settle(std::size_t lines) {
        run_until([&] {
            std::lock_guard lock(log.mutex);
            return log.lines.size() >= lines;
        });
        io.restart();
        io.run_for(20ms);
    }

    asio::io_context io;
    std::shared_ptr<Server> server = std::make_shared<Server>();
    std::shared_ptr<RemoteLink> link;
    ErrorLog log;
};

std::string text_of(const std::shared_ptr<std::optional<support::Result<Reply>>>& slot) {
    if (!*slot) return "(waiting)";
    if (!**slot) return "error: " + (**slot).error().message();
    return reply_debug(***slot);
}

TEST_F(LinkTest, RepliesFindTheirRequestsByIdInAnyOrderAndFraming) {
    auto first = send_exec(1);
    auto second = send_exec(2);
    run_until([&] { return server->heard().size() == 2; });
    EXPECT_EQ(server->heard(), (std::vector<std::string>{R"({"id":1,"node":1,"exec":{"exec_id":0,"time":0,"inputs":[]}})",
                                                         R"({"id":2,"node":2,"exec":{"exec_id":0,"time":0,"inputs":[]}})"}));
    // the second is answered first; one frame, two lines, an empty line between them
    server->say("{\"id\":2,\"node\":2,\"exec_ok\":{\"exec_id\":0,\"outputs\":[2]}}\r\n\n{\"id\":1,\"exec_ok\":[0,[1]]}\n");
    run_until([&] { return *first && *second; });
    EXPECT_EQ(text_of(first), "Reply { node: None, data: ExecOk(ExecReply { exec_id: 0, outputs: [Number(1)] }) }");
    EXPECT_EQ(text_of(second), "Reply { node: Some(2), data: ExecOk(ExecReply { exec_id: 0, outputs: [Number(2)] }) }");
    const auto errors = log.taken();
    ASSERT_EQ(errors.size(), 1u) << "the empty line";
    EXPECT_TRUE(errors[0].starts_with("remote node ws://srv/x error:\n")) << errors[0];

    // an answer for nothing pending is logged and changes nothing
    server->say(R"({"id":7,"init_ok":{}})");
    server->say(R"({"id":0,"exec_ok":{"exec_id":0,"outputs":[]}})");
    settle(2);
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"remote node ws://srv/x error:\nunknown reply id=7",
                                                     "unexpected message from remote node ws://srv/x"}));
}

TEST_F(LinkTest, ARequestWithATimeOutFailsWhenItPassesAndItsLateAnswerIsUnknown) {
    auto late = send_exec(1, 30ms);
    auto patient = send_exec(1, 0ns);
    run_until([&] { return bool(*late); });
    EXPECT_EQ(text_of(late), "error: request timed out after 30ms");
    server->say(R"({"id":1,"init_ok":{}})");
    settle(1);
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"remote node ws://srv/x error:\nunknown reply id=1"}));
    EXPECT_FALSE(*patient) << "a request without a time-out waits on";
    // the server hangs up: what waits gets "connection closed", what comes later "channel closed"
    server->hang_up();
    run_until([&] { return bool(*patient); });
    EXPECT_EQ(text_of(patient), "error: connection closed");
    auto after = send_exec(1);
    run_until([&] { return bool(*after); });
    EXPECT_EQ(text_of(after), "error: channel closed");
    EXPECT_TRUE(server->closed) << "the link closes the connection after its tasks end";
}

TEST_F(LinkTest, DroppingTheLastHandleEndsEveryWaitingRequestAndClosesTheConnection) {
    auto a = send_exec(1);
    auto b = send_exec(1);
    auto c = send(RemoteRequest{std::nullopt, DiscoveryRequest{}}, 10s);
    run_until([&] { return server->heard().size() == 3; });
    link.reset();
    run_until([&] { return *a && *b && *c; });
    for (const auto& slot : {a, b, c}) EXPECT_EQ(text_of(slot), "error: connection closed");
    run_until([&] { return server->closed; });
    EXPECT_TRUE(log.taken().empty());
}

TEST_F(LinkTest, DebugMessagesGoToTheLogOfTheGraphHoldingTheNode) {
    auto resources = exec_graph_runner::graph::GraphResources::make();
    const exec_graph_runner::graph::NodeId node{4, 1};
    link->add_node(node, resources);
    server->say(R"({"node":4294967300,"debug_message":"warming up","id":0})");
    server->say(R"({"id":0,"debug_message":"for nobody"})");
    server->say(R"({"id":0,"node":99,"debug_message":"for a stranger"})");
    settle(2);
    auto debug = resources->get_resource<exec_graph_runner::graph::DebugLog>();
    ASSERT_TRUE(debug);
    ASSERT_EQ((*debug)->entries.size(), 1u);
    EXPECT_EQ((*debug)->entries[0].node, node);
    EXPECT_EQ(std::get<exec_graph_runner::graph::DebugLogMessage>((*debug)->entries[0].payload),
              (exec_graph_runner::graph::DebugLogMessage{"warming up", 0}));
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"remote node ws://srv/x sent unknown node id: 0",
                                                     "remote node ws://srv/x sent unknown node id: 99"}));
    // a debug message that answers a request is that request's reply
    auto asked = send_exec(4);
    run_until([&] { return !server->heard().empty(); });
    server->say(R"({"id":1,"debug_message":"not an answer"})");
    run_until([&] { return bool(*asked); });
    EXPECT_EQ(text_of(asked), R"(Reply { node: None, data: DebugMessage("not an answer") })");
}

TEST_F(LinkTest, AReadFailureEndsTheLinkAndAWriteFailureStopsTheWriter) {
    {
        std::lock_guard lock(server->mutex);
        server->refuse_writes = true;
    }
    auto unwritten = send_exec(1, 40ms);
    run_until([&] { return bool(*unwritten); });
    EXPECT_EQ(text_of(unwritten), "error: request timed out after 40ms") << "it waits for its timer";
    auto refused = send_exec(1);
    run_until([&] { return bool(*refused); });
    EXPECT_EQ(text_of(refused), "error: channel closed");
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"remote node ws://srv/x error:\nbroken pipe"}));
    server->break_down("connection reset by peer");
    run_until([&] { return server->closed; });
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"remote node ws://srv/x error:\nconnection reset by peer"}));
}

TEST(RemoteRequestIds, StartAtOneAndWrapPastTheLargestToOne) {
    std::uint32_t counter = 1;
    EXPECT_EQ(take_request_id(counter), 1u);
    EXPECT_EQ(take_request_id(counter), 2u);
    counter = 4294967295u;
    EXPECT_EQ(take_request_id(counter), 4294967295u);
    EXPECT_EQ(take_request_id(counter), 1u);
    EXPECT_EQ(take_request_id(counter), 2u);
}

}  // namespace
}  // namespace exec_graph_connector::plugins::http::remote
