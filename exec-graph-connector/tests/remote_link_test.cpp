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
    // One scripted event on the connection; its kind decides what the socket's read() returns: a
    // frame, an orderly end or a failure.
    struct Incoming {
        enum class Kind : std::uint8_t { message, end, error };
        Kind kind;
        std::string text;
    };
    // Frames said before the link reads wait in this queue, so a test can script the server
    // without running the context first.
    Server() : channel(support::async::Mpsc<Incoming>::channel(64)) {}

    // try_send returns at once, which lets a test body, itself no coroutine, script events between
    // runs of the context.
    void say(std::string frame) { (void)channel.first.try_send({Incoming::Kind::message, std::move(frame)}); }
    void hang_up() { (void)channel.first.try_send({Incoming::Kind::end, {}}); }
    void break_down(std::string error) { (void)channel.first.try_send({Incoming::Kind::error, std::move(error)}); }
    // Returns a copy, so the caller can compare it without holding the lock.
    std::vector<std::string> heard() {
        std::lock_guard lock(mutex);
        return written;
    }

    // The test holds the sending end as `first`; the socket reads from `second`.
    std::pair<support::async::Mpsc<Incoming>::Sender, support::async::Mpsc<Incoming>::Receiver> channel;
    std::mutex mutex;
    std::vector<std::string> written;
    bool closed = false;
    // While set, every write fails with "broken pipe" and is not recorded in `written`.
    bool refuse_writes = false;
};

// The link's side of the scripted connection. It shares ownership of the Server, so a test can
// still look at `closed` and `written` after the link has destroyed the socket.
class ScriptedSocket final : public LinkSocket {
public:
    ScriptedSocket(asio::any_io_executor strand, std::shared_ptr<Server> server)
        : strand_(std::move(strand)), server_(std::move(server)) {}
    asio::any_io_executor executor() const override { return strand_; }
    asio::awaitable<support::Result<std::optional<std::string>>> read() override {
        // Suspends until the test scripts an event, just as a real connection waits for data.
        auto next = co_await server_->channel.second.recv();
        // An ended channel and a scripted hang-up look the same to the link: an empty optional,
        // meaning an orderly end and not an error.
        if (!next || next->kind == Server::Incoming::Kind::end) co_return std::nullopt;
        if (next->kind == Server::Incoming::Kind::error) co_return support::fail(next->text);
        co_return std::optional<std::string>(std::move(next->text));
    }
    asio::awaitable<support::Result<void>> write(std::string text) override {
        // The lock may be held here because nothing below suspends; a co_await under it could
        // block the context's only thread.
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

// The error lines (and apart the warnings) logged while alive, without their prefix.
class ErrorLog {
public:
    // Takes over the process-wide log writer for the life of the fixture.
    ErrorLog() {
        support::log::install(support::log::Filter::with_default(support::log::Level::info), false);
        support::log::set_writer([this](support::log::Level level, std::string_view line) {
            // Levels grow from severe to chatty, so this lets errors and warnings through and
            // drops the rest.
            if (level > support::log::Level::warn) return;
            std::lock_guard lock(mutex);
            // Cuts the line after its first ": ", where the prefix ends; a line without one is
            // kept whole.
            const auto at = line.find(": ");
            (level == support::log::Level::error ? lines : warnings)
                .emplace_back(line.substr(at == std::string_view::npos ? 0 : at + 2));
        });
    }
    // The writer captured `this`, so it has to be removed before the object goes away.
    ~ErrorLog() { support::log::set_writer({}); }
    // Empties the list, so each check sees only the lines logged since the previous one, and
    // settle() counts from zero again.
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return std::exchange(lines, {});
    }
    // Unlike taken(), this leaves the warnings in place, so they add up over the whole test.
    std::vector<std::string> warned() {
        std::lock_guard lock(mutex);
        return warnings;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> warnings;
};

// Runs one link against a scripted server on a single thread. Nothing moves by itself: send() and
// say() only queue work, and run_until() or settle() then drives the context until the effect
// shows.
class LinkTest : public ::testing::Test {
protected:
    explicit LinkTest(DebugBacklog backlog = {}) {
        // Started in the body, when the server, the context and the log capture have all been
        // constructed.
        link = RemoteLink::start(std::make_unique<ScriptedSocket>(asio::make_strand(io), server), "ws://srv/x", backlog);
    }

    // A request sent now; its outcome lands in the returned slot.
    std::shared_ptr<std::optional<support::Result<Reply>>> send(RemoteRequest request, std::chrono::nanoseconds timeout) {
        // Shared by the test and the completion handler, whichever lives longer. An empty slot
        // means that the request is still waiting; an answer and a failure both fill it.
        auto out = std::make_shared<std::optional<support::Result<Reply>>>();
        asio::co_spawn(io, link->send_request(std::move(request), timeout),
                       [out](std::exception_ptr e, support::Result<Reply> r) {
                           // An exception thrown here leaves through io.run_for(), so it ends the
                           // test instead of looking like a request that never completes.
                           if (e) std::rethrow_exception(e);
                           out->emplace(std::move(r));
                       });
        return out;
    }
    // A time-out of zero means none: such a request waits until it is answered or the link ends.
    std::shared_ptr<std::optional<support::Result<Reply>>> send_exec(std::uint64_t node, std::chrono::nanoseconds timeout = 0ns) {
        return send(RemoteRequest{node, ExecRequest{}}, timeout);
    }

    // Runs the context until `done` holds (at most 5 s of polling).
    template <class F>
    void run_until(F done) {
        // The condition is checked before each slice of 1 ms, so one that already holds costs
        // nothing.
        for (int i = 0; i < 5000 && !done(); ++i) {
            // A context that ran out of work counts as stopped, and run_for() would return at once
            // without this call.
            io.restart();
            io.run_for(1ms);
        }
        ASSERT_TRUE(done()) << "the condition never held";
    }
    // Runs until the log holds `lines` lines, however slow the machine, then a little longer so
    // that a line too many shows too.
    void settle(std::size_t lines) {
        // The count covers the error lines since the last taken(); warnings are not included.
        run_until([&] {
            std::lock_guard lock(log.mutex);
            return log.lines.size() >= lines;
        });
        io.restart();
        io.run_for(20ms);
    }

    // Declared first and therefore destroyed last, after the link and the socket whose strand runs
    // on it.
    asio::io_context io;
    std::shared_ptr<Server> server = std::make_shared<Server>();
    std::shared_ptr<RemoteLink> link;
    ErrorLog log;
};

// Turns the three states of a slot into text: still waiting, failed with a message, or answered.
std::string text_of(const std::shared_ptr<std::optional<support::Result<Reply>>>& slot) {
    if (!*slot) return "(waiting)";
    if (!**slot) return "error: " + (**slot).error().message();
    return reply_debug(***slot);
}

TEST_F(LinkTest, RepliesFindTheirRequestsByIdInAnyOrderAndFraming) {
    auto first = send_exec(1);
    auto second = send_exec(2);
    // Both requests must be on the wire before the server answers, or their ids would not be known
    // yet.
    run_until([&] { return server->heard().size() == 2; });
    // The link numbers its requests from 1 in the order of sending; the node number is independent
    // of the id and matches it here only because of the arguments.
    EXPECT_EQ(server->heard(), (std::vector<std::string>{R"({"id":1,"node":1,"exec":{"exec_id":0,"time":0,"inputs":[]}})",
                                                         R"({"id":2,"node":2,"exec":{"exec_id":0,"time":0,"inputs":[]}})"}));
    // the second is answered first; one frame, two lines, an empty line between them
    server->say("{\"id\":2,\"node\":2,\"exec_ok\":{\"exec_id\":0,\"outputs\":[2]}}\r\n\n{\"id\":1,\"exec_ok\":[0,[1]]}\n");
    run_until([&] { return *first && *second; });
    // The first answer came in the short form [0,[1]], which is read by position as exec_id and
    // outputs, and without a node, hence None.
    EXPECT_EQ(text_of(first), "Reply { node: None, data: ExecOk(ExecReply { exec_id: 0, outputs: [Number(1)] }) }");
    EXPECT_EQ(text_of(second), "Reply { node: Some(2), data: ExecOk(ExecReply { exec_id: 0, outputs: [Number(2)] }) }");
    // The \r\n ends the first line of the frame and the next \n ends an empty one. Only that empty
    // line is an error; the carriage return is accepted.
    const auto errors = log.taken();
    ASSERT_EQ(errors.size(), 1u) << "the empty line";
    EXPECT_TRUE(errors[0].starts_with("remote node ws://srv/x error:\n")) << errors[0];

    // an answer for nothing pending is logged and changes nothing
    server->say(R"({"id":7,"init_ok":{}})");
    // Requests never carry id 0, so this is reported as an unexpected message and not as an
    // unknown reply like id 7.
    server->say(R"({"id":0,"exec_ok":{"exec_id":0,"outputs":[]}})");
    settle(2);
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"remote node ws://srv/x error:\nunknown reply id=7",
                                                     "unexpected message from remote node ws://srv/x"}));
}

TEST_F(LinkTest, ARequestWithATimeOutFailsWhenItPassesAndItsLateAnswerIsUnknown) {
    auto late = send_exec(1, 30ms);
    auto patient = send_exec(1, 0ns);
    // Only the request with the 30 ms limit can finish here, as the server has said nothing.
    run_until([&] { return bool(*late); });
    EXPECT_EQ(text_of(late), "error: request timed out after 30ms");
    // Id 1 belonged to the request that timed out. Its entry is gone by now, so the late answer
    // must not reach the other request, which has id 2.
    server->say(R"({"id":1,"init_ok":{}})");
    settle(1);
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"remote node ws://srv/x error:\nunknown reply id=1"}));
    EXPECT_FALSE(*patient) << "a request without a time-out waits on";
    // the server hangs up: what waits gets "connection closed", what comes later "channel closed"
    server->hang_up();
    // This request has no time-out, so only the end of the connection can finish it.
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
    // Its limit of 10 s is longer than the 5 s that run_until() allows, so within this test it can
    // only end because the link does.
    auto c = send(RemoteRequest{std::nullopt, DiscoveryRequest{}}, 10s);
    run_until([&] { return server->heard().size() == 3; });
    // The fixture holds the only handle of the test; the requests still waiting must not keep the
    // link alive.
    link.reset();
    run_until([&] { return *a && *b && *c; });
    for (const auto& slot : {a, b, c}) EXPECT_EQ(text_of(slot), "error: connection closed");
    run_until([&] { return server->closed; });
    // Dropping the link is a normal end and logs no error.
    EXPECT_TRUE(log.taken().empty());
}

TEST_F(LinkTest, DebugMessagesGoToTheLogOfTheGraphHoldingTheNode) {
    auto resources = exec_graph_runner::graph::GraphResources::make();
    const exec_graph_runner::graph::NodeId node{4, 1};
    // Ties the node to the resources of its graph; debug messages for that node then land in the
    // log kept there.
    link->add_node(node, resources);
    server->say(R"({"node":4294967300,"debug_message":"warming up","id":0})");
    // A message without a node is reported as coming from node 0.
    server->say(R"({"id":0,"debug_message":"for nobody"})");
    // No node with number 99 was added, so the text is dropped and only the number is logged.
    server->say(R"({"id":0,"node":99,"debug_message":"for a stranger"})");
    settle(2);
    auto debug = resources->get_resource<exec_graph_runner::graph::DebugLog>();
    ASSERT_TRUE(debug);
    // Just the first message arrived. Its node number 4294967300 is 2^32 + 4, which stands for
    // NodeId{4, 1}: the index in the low 32 bits and the second number above them.
    ASSERT_EQ((*debug)->entries.size(), 1u);
    EXPECT_EQ((*debug)->entries[0].node, node);
    EXPECT_EQ(std::get<exec_graph_runner::graph::DebugLogMessage>((*debug)->entries[0].payload),
              (exec_graph_runner::graph::DebugLogMessage{"warming up", 0}));
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"remote node ws://srv/x sent unknown node id: 0",
                                                     "remote node ws://srv/x sent unknown node id: 99"}));
    // a debug message that answers a request is that request's reply
    auto asked = send_exec(4);
    // This is the link's first request and so has id 1; the debug messages before it carried id 0
    // and used up no id.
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
    // The request is accepted before its write fails, and a failed write does not answer it, so it
    // ends by its own timer.
    auto unwritten = send_exec(1, 40ms);
    run_until([&] { return bool(*unwritten); });
    EXPECT_EQ(text_of(unwritten), "error: request timed out after 40ms") << "it waits for its timer";
    // By now the writer has stopped, so a new request is refused at once, which is why it needs no
    // time-out.
    auto refused = send_exec(1);
    run_until([&] { return bool(*refused); });
    EXPECT_EQ(text_of(refused), "error: channel closed");
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"remote node ws://srv/x error:\nbroken pipe"}));
    // The reader outlives the writer: the connection is closed only when reading fails as well.
    server->break_down("connection reset by peer");
    run_until([&] { return server->closed; });
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"remote node ws://srv/x error:\nconnection reset by peer"}));
}

TEST_F(LinkTest, JunkLinesAreLoggedAFewAtATimeWithACountOfTheRest) {
    // one frame of 2,000 lines that do not parse, then one more frame's worth later
    std::string junk;
    // Each line is different, so the limit cannot come from merging equal messages.
    for (int i = 0; i < 2000; ++i) junk += "not json " + std::to_string(i) + "\n";
    server->say(junk);
    settle(10);
    const auto first = log.taken();
    // Exactly ten, as settle() ran on a little longer and an eleventh line would have shown.
    ASSERT_EQ(first.size(), 10u);
    EXPECT_TRUE(first[0].starts_with("remote node ws://srv/x error:\n")) << first[0];
    // the link still works, and its end writes the count of what was held back
    auto asked = send_exec(4);
    // The junk must not have ended the reader or used up a request id: the next request still gets
    // id 1 and its answer.
    run_until([&] { return !server->heard().empty(); });
    server->say(R"({"id":1,"exec_ok":{"exec_id":0,"outputs":[]}})");
    run_until([&] { return bool(*asked); });
    EXPECT_TRUE(**asked);
    link.reset();
    run_until([&] { return server->closed; });
    settle(1);
    // Of the 2,000 lines ten were written, which leaves 1,990; the count appears when the link
    // ends.
    EXPECT_EQ(log.taken(), (std::vector<std::string>{"1990 log lines about ws://srv/x were suppressed"}));
}

TEST_F(LinkTest, AnEndedLinkRefusesTheHandOverAndADroppedRequestReadsChannelClosed) {
    {
        std::lock_guard lock(server->mutex);
        server->refuse_writes = true;
    }
    // taken, then the writer fails and stops: the request waits for its timer
    auto first = std::make_shared<std::optional<bool>>();
    // hand_over() returns an empty optional when the link refuses the request, and otherwise a
    // PendingReply to wait on; the test keeps only which of the two it was.
    asio::co_spawn(io, link->hand_over(RemoteRequest{1, ExecRequest{}}, 30ms),
                   [first](std::exception_ptr e, std::optional<PendingReply> p) {
                       if (e) std::rethrow_exception(e);
                       first->emplace(p.has_value());
                   });
    // Waits for the error line too, since it shows that the writer has failed and stopped before
    // the second request is handed over.
    run_until([&] { return bool(*first) && !log.lines.empty(); });
    EXPECT_TRUE(**first);
    // now the link takes nothing more
    auto later = std::make_shared<std::optional<bool>>();
    asio::co_spawn(io, link->hand_over(RemoteRequest{1, ExecRequest{}}, 0ns),
                   [later](std::exception_ptr e, std::optional<PendingReply> p) {
                       if (e) std::rethrow_exception(e);
                       later->emplace(p.has_value());
                   });
    run_until([&] { return bool(*later); });
    // Here the refusal shows as an empty optional, where send_request() would report "channel
    // closed".
    EXPECT_FALSE(**later);
    // a reply slot dropped without an answer
    auto [tx, rx] = support::async::Oneshot<CallOutcome>::channel();
    // Built directly on a bare channel, so that the sending end can be dropped without a link
    // taking part.
    PendingReply orphan(std::move(rx));
    { auto gone = std::move(tx); }
    auto waited = std::make_shared<std::optional<std::string>>();
    // `orphan` has to outlive the coroutine that waits on it; the run_until() below finishes it
    // within this scope.
    asio::co_spawn(io, orphan.wait(), [waited](std::exception_ptr e, support::Result<Reply> r) {
        if (e) std::rethrow_exception(e);
        waited->emplace(r ? "reply" : r.error().message());
    });
    run_until([&] { return bool(*waited); });
    EXPECT_EQ(**waited, "channel closed");
}

// A link whose nodes may keep 8 debug messages or 100 bytes of them waiting.
class SmallBacklog : public LinkTest {
protected:
    // The first limit counts messages and the second their bytes; the tests reach them separately
    // with many short texts and with a few long ones.
    SmallBacklog() : LinkTest(DebugBacklog{8, 100}) {}

    using Entries = std::vector<std::pair<std::uint64_t, std::string>>;
    // The log's entries: (node index, text), telemetry as "telemetry".
    static Entries entries_of(exec_graph_runner::graph::GraphResources& resources) {
        Entries out;
        auto debug = resources.resource<exec_graph_runner::graph::DebugLog>();
        for (const auto& e : debug->entries) {
            // Null for an entry that holds telemetry values instead of a message.
            const auto* m = std::get_if<exec_graph_runner::graph::DebugLogMessage>(&e.payload);
            out.emplace_back(e.node.index, m ? m->text + (m->level ? " (error)" : "") : "telemetry");
        }
        return out;
    }
    // Runs until the log's last entry reads `text`.
    void until_last(exec_graph_runner::graph::GraphResources& resources, const std::string& text) {
        // Messages of a node arrive in order, so once the last one said is in the log, the earlier
        // ones have been handled too.
        run_until([&] {
            const Entries e = entries_of(resources);
            return !e.empty() && e.back().second == text;
        });
    }
    // One frame of debug messages numbered from `from` up to but not including `to`, each on its
    // own line and with id 0, so that none is taken for a reply.
    static std::string debug_lines(std::uint64_t node, int from, int to, std::size_t size = 2) {
        std::string out;
        for (int i = from; i < to; ++i) {
            std::string text = "m" + std::to_string(i);
            // Pads the text with dots up to `size` and never shortens it: number 2009 with size 30
            // becomes "m2009" and 25 dots.
            text.resize(std::max(text.size(), size), '.');
            out += R"({"id":0,"node":)" + std::to_string(node) + R"(,"debug_message":")" + text + "\"}\n";
        }
        return out;
    }
    // The numbers of the "dropped {} debug messages" warnings, added up.
    std::size_t dropped() {
        std::size_t n = 0;
        // warned() does not empty the list, so the sum covers all drops since the fixture started.
        for (const std::string& w : log.warned()) {
            EXPECT_TRUE(w.ends_with(" debug messages of remote node ws://srv/x: they came faster than the graph took them"))
                << w;
            // Skips the word in front; stoul then reads the digits and stops at the space after
            // them.
            n += std::stoul(w.substr(std::string_view("dropped ").size()));
        }
        return n;
    }
};

TEST_F(SmallBacklog, ANodesWaitingMessagesAreBoundedOldestFirstAndTheDropIsReported) {
    namespace gr = exec_graph_runner::graph;
    auto resources = gr::GraphResources::make();
    const gr::NodeId node{4, 1};
    link->add_node(node, resources);
    // entries of the graph itself stay, whatever the server sends
    gr::debug_log_push(*resources, gr::NodeId{7, 1}, gr::DebugLogMessage{"other node", 0});
    // Same node as the server's messages, but pushed by the graph itself, so it must not count
    // towards the limit or be dropped.
    gr::debug_log_push(*resources, node, gr::DebugLogMessage{"own failure", 1});
    gr::debug_log_push(*resources, node, std::vector<double>{1.0});

    const std::uint64_t key = node_word(node);
    // Arrives as one frame, far faster than the log is emptied; the texts run from "m0" to "m999".
    server->say(debug_lines(key, 0, 1000));
    until_last(*resources, "m999");
    Entries entries = entries_of(*resources);
    // The three entries of the graph plus at most eight messages. Eight texts of four bytes take
    // 32 of the 100 bytes, so it is the count that limits them here.
    ASSERT_LE(entries.size(), 3u + 8u);
    EXPECT_EQ(entries[0], (std::pair<std::uint64_t, std::string>{7, "other node"}));
    EXPECT_EQ(entries[1], (std::pair<std::uint64_t, std::string>{4, "own failure (error)"}));
    EXPECT_EQ(entries[2], (std::pair<std::uint64_t, std::string>{4, "telemetry"}));
    // the newest stay, in order, with nothing missing between them
    const std::size_t kept = entries.size() - 3;
    ASSERT_GE(kept, 4u);
    // The kept ones are the tail of the thousand: with eight kept, the first is number 1000 - 8 =
    // 992 and the last is 999.
    for (std::size_t i = 0; i < kept; ++i) EXPECT_EQ(entries[3 + i].second, "m" + std::to_string(1000 - kept + i));

    // the agent takes the log: what comes next is counted afresh
    {
        auto debug = resources->resource<gr::DebugLog>();
        debug->entries.clear();
    }
    server->say(debug_lines(key, 1000, 1006));
    until_last(*resources, "m1005");
    // Six messages of five bytes stay within both limits, so none is dropped once the log has been
    // emptied.
    EXPECT_EQ(entries_of(*resources).size(), 6u);

    // messages past the byte bound: those that fit in half of it stay (here one of 30 bytes),
    // and always the newest one
    server->say(debug_lines(key, 2000, 2010, 30));
    until_last(*resources, "m2009" + std::string(25, '.'));
    entries = entries_of(*resources);
    // The six short messages from before are gone too, as the oldest give way first.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].second, "m2008" + std::string(25, '.'));
    server->say(debug_lines(key, 3000, 3001, 500));
    // This one text of 500 bytes is over the whole byte limit and stays only because it is the
    // newest; all older ones make way for it.
    until_last(*resources, "m3000" + std::string(495, '.'));
    EXPECT_EQ(entries_of(*resources).size(), 1u);

    // Drops not yet reported are written out when the link ends, so the sum below is taken only
    // after that. It has to balance: dropped, plus `kept` taken by the clear, plus the one still
    // in the log, make 1,017 sent.
    link.reset();
    run_until([&] { return server->closed; });
    io.restart();
    io.run_for(20ms);
    // every message the agent did not take is either in the log or counted in a warning
    EXPECT_EQ(dropped() + kept + 1, 1000u + 6u + 10u + 1u);
    // Drops are gathered into few warnings, so that a flood of messages does not become a flood of
    // log lines.
    EXPECT_LE(log.warned().size(), 5u) << "a few lines for 1,000 drops";
}

TEST(RemoteRequestIds, StartAtOneAndWrapPastTheLargestToOne) {
    // The counter holds the next id to give out and is advanced by the call.
    std::uint32_t counter = 1;
    EXPECT_EQ(take_request_id(counter), 1u);
    EXPECT_EQ(take_request_id(counter), 2u);
    // The largest 32-bit value is still given out; the step after it would be 0, which is skipped
    // because id 0 marks a message that answers no request.
    counter = 4294967295u;
    EXPECT_EQ(take_request_id(counter), 4294967295u);
    EXPECT_EQ(take_request_id(counter), 1u);
    EXPECT_EQ(take_request_id(counter), 2u);
}

}  // namespace
}  // namespace exec_graph_connector::plugins::http::remote
