/*
 * Sets up agents that a test can run and then inspect, by two routes. The fixture registers small
 * node types, wires a graph through a builder and turns that builder into an agent; the order is
 * begin, add nodes, link them, make the agent. The free functions near the end write graph
 * documents as JSON text, which are parsed into a project and made into an agent with the agent's
 * own registry. Results come back through storage shared with the running side and guarded by a
 * mutex: the journal that the test nodes write, and the lists that the recording connector fills.
 */
#pragma once
// Node types, graphs and helpers for the agent runtime's tests: a registry with event nodes
// under their catalogue names, a recorder that notes what ran at which agent time, halt,
// failing, delaying and background nodes; agents made from graphs built in code.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <map>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-agent/agent.hpp"
#include "exec-graph-agent/agent_task.hpp"
#include "exec-graph-agent/connector.hpp"
#include "exec-graph-agent/nodes/agent_bodies.hpp"
#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "exec-graph-agent/tests/graph_documents.hpp"
#include "exec-graph-agent/time_driver.hpp"
#include "exec-graph-runner/graph/async.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/graph/debug_log.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/node/async.hpp"
#include "exec-graph-runner/registry/serialize.hpp"
#include "exec-graph-runner/tests/graph_test_support.hpp"
#include "exec-graph-toolbox/versions/load.hpp"
#include "support/json/write.hpp"

namespace exec_graph_connector::testing {

namespace gr = exec_graph_runner::graph;
namespace node = exec_graph_runner::node;

// A project of one graph stored under `name`, its active graph.
inline project::Project test_project(std::string name, exec_graph_toolbox::graphv6::GraphV6 graph) {
    project::Project p;
    // The name is copied here before the next line moves it into the map key; in the other order
    // active_graph would get a moved-from string.
    p.active_graph = name;
    p.graphs.emplace(std::move(name), std::make_shared<const exec_graph_toolbox::graphv6::GraphV6>(std::move(graph)));
    return p;
}
namespace reg = exec_graph_runner::registry;
using exec_graph_runner::core::Value;
using gr::DocPin;
using gr::testing::TestDef;
using time_driver::Duration;
using DataTypeId = exec_graph_toolbox::registry::DataTypeId;
using Signature = exec_graph_toolbox::signature::Signature;

// Runs a coroutine to its end on a private context.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    // The optional spares T a default constructor, and staying empty is how a task that never
    // finished is told from one that returned.
    std::optional<T> out;
    // The task and the target are parameters and not captures, because a coroutine's parameters
    // live in its frame while captures stay in the closure object.
    auto body = [](boost::asio::awaitable<T> t, std::optional<T>* into) -> boost::asio::awaitable<void> {
        T value = co_await std::move(t);
        into->emplace(std::move(value));
    };
    boost::asio::co_spawn(io, body(std::move(task), &out), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    // Blocks the caller until the context has no work left. An exception from the task also leaves
    // through this call, since the completion handler throws it from inside run().
    io.run();
    // Reached when the task is still suspended but what it waits for does not count as work on
    // this context, so run() had nothing more to do.
    if (!out) throw std::runtime_error("task did not finish");
    return std::move(*out);
}

// What ran: one line per activation, in order, from any thread.
class Journal {
public:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    // Returns a copy made under the lock, so a test can go through it while an agent is still
    // adding lines.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The count may be out of date once the lock is released, but lines are never removed, so
    // waiting for it to reach a number works.
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A connector that keeps what it is given (and takes logs unless told not to).
class RecordingConnector final : public connector::Connector {
public:
    struct Log {
        std::string agent;
        std::uint64_t time_us;
        std::string message;
        std::string source;  // the node path's segments joined by "::"
        bool is_error;
        std::size_t segments = 0;  // how many the path has
    };
    // Kept apart from the connector because the connector itself is given away as a unique_ptr;
    // the test holds its own shared_ptr to this part and reads it there. The mutex guards all
    // three lists.
    struct Shared {
        std::mutex mutex;
        std::vector<Log> logs;
        std::vector<std::string> infos;
        std::vector<std::string> connected;
    };

    // shared must not be null, since the recording methods lock its mutex directly.
    explicit RecordingConnector(std::shared_ptr<Shared> shared, bool takes_logs = true)
        : shared_(std::move(shared)), takes_logs_(takes_logs) {}
    connector::ConnectorTypeId type_id() const noexcept override {
        return node::definition_type_id<RecordingConnector>();
    }
    // Only reports the flag. send_log does not look at it and records whatever reaches it.
    bool takes_logs() const noexcept override { return takes_logs_; }
    connector::ConnectorResult send_log(const connector::Uuid& agent, std::uint64_t time_us, std::string message,
                                        connector::StackTrace source, bool is_error) override {
        std::string path;
        // Segments a and b give "a::b", and an empty trace gives an empty path. The text is built
        // before the lock is taken, which keeps the locked part short.
        for (std::size_t i = 0; i < source.size(); ++i) path += (i ? "::" : "") + source[i].node;
        std::lock_guard lock(shared_->mutex);
        shared_->logs.push_back(Log{agent.to_string(), time_us, std::move(message), std::move(path), is_error, source.size()});
        return {};
    }
    void send_info(const connector::Uuid& agent) override {
        std::lock_guard lock(shared_->mutex);
        shared_->infos.push_back(agent.to_string());
    }
    void on_agent_connected(const connector::Uuid& agent) override {
        std::lock_guard lock(shared_->mutex);
        shared_->connected.push_back(agent.to_string());
    }

private:
    std::shared_ptr<Shared> shared_;
    bool takes_logs_;
};

// Whole milliseconds, cut and not rounded: 1 s and 250'999'999 ns give 1250.
inline std::string ms_text(Duration d) { return fmt::format("{}", d.secs * 1000 + d.nanos / 1'000'000); }

// The agent's clock from a node's context.
// An asynchronous activation that flows on at once, as a send that the system takes at once.
inline node::AsyncTask::Awaitable flow_on_at_once(gr::AsyncExecContext ctx) {
    // The coroutine owns ctx, as it came by value, and returns it as its result; a failed outflow
    // is returned as the error instead. There is no co_await here, so the body runs through in one
    // go.
    if (auto flowed = ctx.outflow(0); !flowed) co_return std::unexpected(flowed.error());
    co_return std::move(ctx);
}

// Finds the time driver among the graph's resources. Without a TimeResource it returns a default
// Duration and no error, so a missing clock shows up only as an odd time in the journal.
inline Duration clock_of(const gr::GraphState& state) {
    auto t = state.resources->get_resource<agent::TimeResource>();
    if (!t) return Duration{};
    return time_driver::time_driver_now((*t)->driver);
}

// A registry with f64 and the test node types, and graphs built from it.
class AgentFixture : public ::testing::Test {
protected:
    AgentFixture() {
        reg::Registry r = reg::registry_init();
        // Has to come before define_nodes, whose signatures copy f64; up to here f64 holds only
        // its default value.
        f64 = DataTypeId::concrete(reg::register_type<double>(r, "f64", "", reg::Color::Red, 0));
        // The member initialisers have run by now, so the journal and kept_senders that the node
        // types capture already exist. All types must be in before the next line moves r into the
        // handle.
        define_nodes(r);
        registry = reg::make_registry_handle(std::move(r));
        // The project stays empty, because agents of this fixture get their graph from the builder
        // and not by looking it up in the link.
        link = connector::make_shared_connector({}, {}, std::make_unique<RecordingConnector>(recorded));
    }

    void define(reg::Registry& r, std::string_view name, Signature sig, TestDef::BuildFn build) {
        r.register_node_value(name, std::make_shared<TestDef>(std::move(sig), std::move(build)));
    }

    void define_nodes(reg::Registry& r) {
        const DataTypeId flow = DataTypeId::flow();
        // Shared by the plain event types below: it ignores the build context and returns an event
        // entry, so these nodes have no body of their own.
        auto event = [](auto&) { return node::NodeExecutor::event_entry(); };
        define(r, "event/on_start", Signature{}.output(flow), event);
        define(r, "event/on_tick", Signature{}.output(flow).output(f64), event);
        define(r, "event/on_timer", Signature{}.input(f64).output(flow), event);
        define(r, "t/event", Signature{}.output(flow).output(f64), event);
        // A local copy lets the lambdas capture the shared_ptr and not `this`, so each executor
        // keeps the journal alive by itself.
        auto journal = this->journal;
        // "t/mark" notes "{name}@{ms}", "t/record" notes "{name}={value}@{ms}"; both continue.
        define(r, "t/mark", Signature{}.input(flow).output(flow), [journal](const node::BuildContext& b) {
            // The name is copied into a string of its own because the executor runs after the
            // build call, when b need not exist any more.
            std::string name(b.name);
            return node::NodeExecutor::sync(node::make_sync([journal, name](gr::ExecContext& ctx) -> support::Result<void> {
                // A node with the name a that runs at 1.5 s of agent time writes "a@1500". The
                // line is added before the outflow, so it stands ahead of the lines of nodes
                // further along.
                journal->add(fmt::format("{}@{}", name, ms_text(clock_of(ctx.state()))));
                return ctx.outflow(0);
            }));
        });
        define(r, "t/record", Signature{}.input(flow).input(f64).output(flow), [journal](const node::BuildContext& b) {
            std::string name(b.name);
            return node::NodeExecutor::sync(node::make_sync([journal, name](gr::ExecContext& ctx) -> support::Result<void> {
                // Index 0 is the f64 although the flow pin is declared before it: flow pins are
                // not counted here. If the input cannot be read, the activation ends with that
                // error, with no journal line and no outflow.
                auto v = ctx.input_as<double>(0);
                if (!v) return std::unexpected(v.error());
                journal->add(fmt::format("{}={}@{}", name, **v, ms_text(clock_of(ctx.state()))));
                return ctx.outflow(0);
            }));
        });
        // The flow output lets a graph link something after this node, but it is never taken: each
        // activation ends with the error "boom".
        define(r, "t/fail", Signature{}.input(flow).output(flow), [](auto&) {
            return node::NodeExecutor::sync(
                node::make_sync([](gr::ExecContext&) -> support::Result<void> { return support::fail("boom"); }));
        });
        // Pin 0: leaves a catch entry that re-enters at pin 1, then runs outflow 0; pin 1: outflow 1.
        define(r, "t/try", Signature{}.input(flow).input(flow).output(flow).output(flow), [](auto&) {
            return node::NodeExecutor::sync(node::make_sync([](gr::ExecContext& ctx) -> support::Result<void> {
                // An activation at pin 1 pushes no entry of its own, so a failure after outflow 1
                // is not led back here by this pass.
                if (ctx.pin() == 1) return ctx.outflow(1);
                // Has to be on the stack before outflow 0 is taken, because a failure in that
                // branch can only return here through an entry that is already there.
                ctx.state().stack.push_back(gr::StackEntry{ctx.node(), 1, ctx.node(), gr::no_outflow, 1});
                return ctx.outflow(0);
            }));
        });
        // There is no output pin, so a branch ends here. The two halt types differ only in the
        // flag they hand to halt_node_exec.
        define(r, "flow/halt_success", Signature{}.input(flow), [](auto&) {
            return node::NodeExecutor::sync(node::make_sync(
                [](gr::ExecContext& ctx) -> support::Result<void> { return agent::halt_node_exec(ctx, true); }));
        });
        define(r, "flow/halt_failure", Signature{}.input(flow), [](auto&) {
            return node::NodeExecutor::sync(node::make_sync(
                [](gr::ExecContext& ctx) -> support::Result<void> { return agent::halt_node_exec(ctx, false); }));
        });
        // Waits its input in seconds of agent time, then continues.
        define(r, "t/delay", Signature{}.input(flow).input(f64).output(flow), [](auto&) {
            // The wait is the agent's own delay_exec, so a test with this node goes through that
            // code and not through a copy.
            return node::NodeExecutor::async(node::make_async(
                [](gr::ExecContext& ctx) -> node::AsyncTask::Awaitable { return nodes::delay_exec(ctx).take(); }));
        });
        // Takes the asynchronous path without waiting for agent time, in contrast to t/delay.
        define(r, "t/at_once", Signature{}.input(flow).output(flow), [](auto&) {
            return node::NodeExecutor::async(node::make_async(
                [](gr::ExecContext& ctx) -> node::AsyncTask::Awaitable { return flow_on_at_once(gr::AsyncExecContext(ctx)); }));
        });
        define(r, "t/clock", Signature{}.output(f64), [](auto&) {
            return node::NodeExecutor::sync(node::make_sync(nodes::clock_exec));
        });
        // An event node whose build registers background work: a user task that sends the
        // trigger values 1, 2, 3 to this node through the executor channel, one log request,
        // and then ends.
        define(r, "t/background", Signature{}.output(flow).output(f64), [](const node::BuildContext& b) {
            // The channel is looked up under this build's own key. If that fails, the node is
            // built as a failed executor that carries the message.
            auto sender = gr::graph_channel(*b.resources, b.channel_key);
            if (!sender) return node::NodeExecutor::failed(sender.error().message());
            const gr::NodeId self = b.node;
            // The lambda is called on the spot and its closure is gone at the end of this
            // statement, while the coroutine may run later. The sender and the node id are
            // therefore parameters, which live in the coroutine frame; captures would dangle.
            auto work = [](gr::ExecutorSender tx, gr::NodeId node) -> agent::UserTask {
                for (double v : {1.0, 2.0, 3.0}) {
                    gr::EventValues values;
                    values.push_back(Value::make(v));
                    gr::ExecutorRequest request = gr::ExecutorTrigger{node, std::move(values)};
                    // Each send is awaited before the next value is made, so the triggers go out
                    // in the order 1, 2, 3. A false result ends the task with an error, and the
                    // remaining values and the log request are not sent.
                    const bool sent = co_await tx.send(std::move(request));
                    if (!sent) co_return std::unexpected(exec_graph_toolbox::error::GraphError("channel closed"));
                }
                // The result of this last send is ignored, so the task still ends with success if
                // the channel has closed by then.
                gr::ExecutorRequest done = gr::ExecutorLog{node, "background done"};
                (void)co_await tx.send(std::move(done));
                co_return std::expected<void, exec_graph_toolbox::error::GraphError>{};
            }(std::move(*sender), self);
            // The task's key is made from the same channel_key that found the sender. When the
            // task cannot be registered, the node is built as failed, so a test does not wait for
            // triggers that never come.
            if (!agent::spawn_agent_task(*b.resources, gr::StateKey::from_word(b.channel_key), std::move(work)))
                return node::NodeExecutor::failed(std::string(agent::tasks_not_available_text));
            return node::NodeExecutor::event_entry();
        });
        // An event node whose build queues, without waiting, triggers with the values 1 to 5
        // for itself and a log request after the first, then drops its sending end: the agent
        // task finds all six waiting when it takes the channel.
        define(r, "t/burst", Signature{}.output(flow).output(f64), [](const node::BuildContext& b) {
            auto sender = gr::graph_channel(*b.resources, b.channel_key);
            if (!sender) return node::NodeExecutor::failed(sender.error().message());
            for (double v : {1.0, 2.0, 3.0, 4.0, 5.0}) {
                gr::EventValues values;
                values.push_back(Value::make(v));
                (void)sender->try_send(gr::ExecutorTrigger{b.node, std::move(values)});
                // The queue becomes 1, log, 2, 3, 4, 5. The results of try_send are dropped, so
                // the channel must have room for all six.
                if (v == 1.0) (void)sender->try_send(gr::ExecutorLog{b.node, "after one"});
            }
            return node::NodeExecutor::event_entry();
        });
        // An event node whose build keeps a sending end of the executor channel in `kept_senders`
        // and sends nothing.
        auto kept = kept_senders;
        define(r, "t/keeper", Signature{}.output(flow), [kept](const node::BuildContext& b) {
            auto sender = gr::graph_channel(*b.resources, b.channel_key);
            if (!sender) return node::NodeExecutor::failed(sender.error().message());
            // The channel keeps a live sending end until the sender is taken out of this vector,
            // which the test can do through kept_senders. Each build adds one entry. The vector
            // has no lock, so a build and the test must not touch it at the same time.
            kept->push_back(std::move(*sender));
            return node::NodeExecutor::event_entry();
        });
        // An event node whose build registers a user task that throws.
        define(r, "t/throwing_task", Signature{}.output(flow), [](const node::BuildContext& b) {
            auto work = []() -> agent::UserTask {
                // The co_return after this line is never reached, but it makes the lambda a
                // coroutine, so the exception belongs to the task. Without it the throw would come
                // out of the build call itself.
                throw std::runtime_error("worker crashed");
                co_return std::expected<void, exec_graph_toolbox::error::GraphError>{};
            }();
            (void)agent::spawn_agent_task(*b.resources, gr::StateKey::from_word(b.channel_key), std::move(work));
            return node::NodeExecutor::event_entry();
        });
        // An event node whose build registers a user task that fails.
        define(r, "t/bad_task", Signature{}.output(flow), [](const node::BuildContext& b) {
            // Ends with an error value where t/throwing_task ends with an exception, so the two
            // cover both ways a task can fail.
            auto work = []() -> agent::UserTask {
                co_return std::unexpected(exec_graph_toolbox::error::GraphError("worker broke"));
            }();
            (void)agent::spawn_agent_task(*b.resources, gr::StateKey::from_word(b.channel_key), std::move(work));
            return node::NodeExecutor::event_entry();
        });
    }

    // "t/note": notes "{name}: {inputs as compact JSON, comma-separated}" and continues.
    void define_note(reg::Registry& r) {
        using exec_graph_toolbox::signature::PinContainer;
        using exec_graph_toolbox::signature::PinCount;
        using exec_graph_toolbox::signature::PinKind;
        using exec_graph_toolbox::signature::PinType;
        // Accepts zero or more data inputs of any type. The constructor does not define t/note; a
        // test that needs it calls this method with a registry of its own, before that registry
        // becomes a handle.
        const PinType any{PinCount::zero_or_more(0), PinKind::any(), false, PinContainer::Any};
        auto journal = this->journal;
        define(r, "t/note", Signature{}.input(flow).input_pin(any).output(flow), [journal](const node::BuildContext& b) {
            std::string name(b.name);
            reg::RegistryHandle handle = b.registry_handle;
            std::vector<DataTypeId> types;
            // The pin itself accepts any type, so the actual type of each input is noted at build
            // time; serialize_value needs it later, and types[i] must belong to input i.
            for (const auto& in : b.inputs) types.push_back(in.type);
            return node::NodeExecutor::sync(
                node::make_sync([journal, handle, name, types](gr::ExecContext& ctx) -> support::Result<void> {
                    // The guard is held while all inputs are serialized. An error in any step
                    // leaves the lambda early, so a line is journaled only when it is complete.
                    auto guard = VR_TRY(handle->read_or_error());
                    std::string line = name + ":";
                    for (std::size_t i = 0; i < types.size(); ++i) {
                        const auto* v = VR_TRY(ctx.input(i));
                        auto tree = VR_TRY(reg::serialize_value(*guard, types[i], v->ref()));
                        // Inputs whose JSON is 7 and true give "n: 7, true" for a node named n;
                        // with no inputs the line is just "n:".
                        line += (i ? ", " : " ") + support::json::write_compact_json(tree);
                    }
                    journal->add(std::move(line));
                    return ctx.outflow(0);
                }));
        });
    }

    // The journal lines that start with `prefix`, in order.
    std::vector<std::string> notes(std::string_view prefix) const {
        // This is a plain prefix test, so pass the separator too: "a" also matches the lines of a
        // node ab, while "a@" does not.
        std::vector<std::string> out;
        for (auto& l : journal->lines())
            if (l.starts_with(prefix)) out.push_back(l);
        return out;
    }

    // ---- graph building ----

    void begin() { builder.emplace(registry); }
    void add(std::string_view id, std::string_view type, std::vector<DocPin> inputs, std::vector<DocPin> outputs) {
        // begin() must have been called, since the builder is dereferenced unchecked. The view is
        // held in a variable so that the registry stays readable during the call.
        auto view = registry->read();
        auto r = gr::create_node(*builder, **view, id, type, std::move(inputs), std::move(outputs));
        // A failed ASSERT returns from this helper only; the test body goes on with its next
        // statement.
        ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    void flow_link(std::string_view src, std::string_view src_pin, std::string_view dst, std::string_view dst_pin) {
        auto r = gr::connect_flow(*builder, src, src_pin, dst, dst_pin);
        ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    // Takes the destination first, the other way round from flow_link. The pin names are those
    // given to add.
    void data_link(std::string_view dst, std::string_view dst_pin, std::string_view src, std::string_view src_pin) {
        auto view = registry->read();
        auto r = gr::connect_pins(*builder, **view, dst, dst_pin, src, src_pin);
        ASSERT_TRUE(r.has_value()) << r.error().message();
    }
    void constant(std::string_view node_id, std::string_view pin, boost::json::value value) {
        auto view = registry->read();
        auto r = gr::set_constant_input(*builder, **view, node_id, pin, std::move(value));
        ASSERT_TRUE(r.has_value()) << r.error().message();
    }

    // Common shapes.
    void start(std::string_view id) { add(id, "event/on_start", {}, {{"out", flow}}); }
    void timer(std::string_view id, double hz) {
        add(id, "event/on_timer", {{"Hz", f64}}, {{"out", flow}});
        // Comes after add, because the constant is set on a node that must already be in the
        // builder.
        constant(id, "Hz", hz);
    }
    void tick(std::string_view id) { add(id, "event/on_tick", {}, {{"out", flow}, {"period", f64}}); }
    void mark(std::string_view id) { add(id, "t/mark", {{"in", flow}}, {{"out", flow}}); }
    void record(std::string_view id) { add(id, "t/record", {{"in", flow}, {"v", f64}}, {{"out", flow}}); }
    void halt(std::string_view id, bool success) {
        add(id, success ? "flow/halt_success" : "flow/halt_failure", {{"in", flow}}, {});
    }
    void delay(std::string_view id, double secs) {
        add(id, "t/delay", {{"in", flow}, {"secs", f64}}, {{"out", flow}});
        constant(id, "secs", secs);
    }

    std::expected<agent::AgentHandle, exec_graph_toolbox::error::GraphError> make_agent(std::string name = "main") {
        // Uses the builder up. The reset leaves it empty, not moved-from, so a second agent needs
        // begin() and its nodes added again.
        auto b = std::move(*builder);
        builder.reset();
        return run_sync(agent::create_agent_from_builder(link, registry, nullptr, std::move(b), std::move(name)));
    }
    agent::AgentHandle agent_ok() {
        auto a = make_agent();
        // Throws because an ASSERT cannot be used in a function that returns a value; the
        // exception fails the test and carries the report.
        if (!a) throw std::runtime_error(a.error().report());
        return std::move(*a);
    }

    std::vector<RecordingConnector::Log> logs() {
        std::lock_guard lock(recorded->mutex);
        return recorded->logs;
    }

    const DataTypeId flow = DataTypeId::flow();
    DataTypeId f64;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    // Filled by t/keeper. Clearing it drops the sending ends held here.
    std::shared_ptr<std::vector<gr::ExecutorSender>> kept_senders = std::make_shared<std::vector<gr::ExecutorSender>>();
    std::shared_ptr<RecordingConnector::Shared> recorded = std::make_shared<RecordingConnector::Shared>();
    reg::RegistryHandle registry;
    connector::SharedConnectorHandle link;
    // Holds a value only between begin() and make_agent().
    std::optional<gr::GraphBuilder> builder;
};

// ---- graph documents ----

inline std::string link_json(const std::string& from, const std::string& out, const std::string& to,
                             const std::string& in) {
    // Doubled braces print as single ones. The handles are pin ids such as "out-0" and "in-0". The
    // texts go in without JSON escaping, so they must not contain quotes or backslashes.
    return fmt::format(R"({{"ConnectionAdd":{{"source":"{}","sourceHandle":"{}","target":"{}","targetHandle":"{}"}}}})",
                       from, out, to, in);
}
inline std::string doc(const std::vector<std::string>& ops) {
    // The operations keep the order given, so put nodes ahead of the links that name them.
    return fmt::format(R"({{"vantorelVersion":"0.6.0","operations":[{}]}})", fmt::join(ops, ","));
}
// The ids in this pin and the next are what link_json must name to link flow to or from the nodes
// that use them.
inline const std::string flow_in = R"({"id":"in-0","label":"in","valueType":"flow"})";
inline const std::string flow_out = R"({"id":"out-0","label":"out","valueType":"flow"})";

inline std::string start(const std::string& id) { return node_json(id, "event/on_start", "", flow_out); }
inline std::string log(const std::string& id, const std::string& message) {
    return node_json(id, "debug/log",
                     flow_in + fmt::format(R"(,{{"id":"in-1","label":"m","valueType":"string","value":"{}"}})", message),
                     flow_out);
}
inline std::string halt(const std::string& id, bool success) {
    return node_json(id, success ? "flow/halt_success" : "flow/halt_failure", flow_in);
}
inline std::string delay(const std::string& id, double secs) {
    // The delay is written with one decimal: 2 becomes 2.0, but 0.04 becomes 0.0, so use steps of
    // a tenth of a second.
    return node_json(id, "time/delay",
                     flow_in + fmt::format(R"(,{{"id":"in-1","label":"Delay","valueType":"f64","value":{:.1f}}})", secs),
                     flow_out);
}

inline std::string i64_in(int pin, const std::string& label, std::int64_t value) {
    return fmt::format(R"({{"id":"in-{}","label":"{}","valueType":"i64","value":{}}})", pin, label, value);
}
// The first index is fixed at 1 and only the last one varies. Links take the body flow from out-0,
// the index from out-1 and the flow after the loop from out-2.
inline std::string for_loop(const std::string& id, std::int64_t last) {
    return node_json(id, "flow/for_loop",
                     R"({"id":"in-0","label":"flow","valueType":"flow"},)" + i64_in(1, "First Index", 1) + "," +
                         i64_in(2, "Last Index", last),
                     R"({"id":"out-0","label":"Loop Body","valueType":"flow"},)"
                     R"({"id":"out-1","label":"Index","valueType":"i64"},)"
                     R"({"id":"out-2","label":"Completed","valueType":"flow"})");
}
// The value pin in-2 has no constant, so it needs a data link, as endless_loop makes from the
// loop's index. The variable is always handled as i64.
inline std::string set_var(const std::string& id, const std::string& name) {
    return node_json(id, "variable/set/2",
                     fmt::format(R"({{"id":"in-0","label":"flow","valueType":"flow"}},)"
                                 R"({{"id":"in-1","label":"Name","valueType":"var_name","value":"{}"}},)"
                                 R"({{"id":"in-2","label":"Value","valueType":"i64"}})",
                                 name),
                     R"({"id":"out-0","label":"flow","valueType":"flow"})");
}
// There is no flow pin, so this node is attached only by a link from out-0. To read what set_var
// wrote, give both the same name.
inline std::string get_var(const std::string& id, const std::string& name) {
    return node_json(id, "variable/get/2",
                     fmt::format(R"({{"id":"in-0","label":"Name","valueType":"var_name","value":"{}"}})", name),
                     R"({"id":"out-0","label":"Value","valueType":"i64"})");
}
// Like log, but in-1 has a type and no constant, so the value must come over a link. The type has
// to suit the source, for example "i64" for get_var.
inline std::string log_value(const std::string& id, const std::string& type) {
    return node_json(id, "debug/log", flow_in + fmt::format(R"(,{{"id":"in-1","label":"v","valueType":"{}"}})", type),
                     flow_out);
}

// A start event into a loop that sets a variable to its index, for as long as anybody waits.
inline std::string endless_loop() {
    // The last index is 2^62, which still fits in an int64. Even at a billion rounds a second the
    // loop would take about 146 years, so a test has to stop the agent by other means. The loop's
    // out-2 is left unlinked.
    return doc({start("s"), for_loop("loop", std::int64_t{1} << 62), set_var("set", "x"),
                link_json("s", "out-0", "loop", "in-0"), link_json("loop", "out-0", "set", "in-0"),
                link_json("loop", "out-1", "set", "in-2")});
}

inline exec_graph_toolbox::graphv6::GraphV6 parse(const std::string& text) {
    auto graph = exec_graph_toolbox::versions::parse_graph_document<exec_graph_toolbox::graphv6::GraphV6>(text);
    // A document that does not parse throws here with the report; in make_agent below this leaves
    // the function and does not end up in Made::error.
    if (!graph) throw std::runtime_error(graph.error().report());
    return std::move(*graph);
}

// ---- agents made from graph documents ----

struct Made {
    // Filled only when make_agent creates the connector itself. With a link passed in, it stays
    // empty, and so do the results of the methods below.
    std::shared_ptr<RecordingConnector::Shared> recorded = std::make_shared<RecordingConnector::Shared>();
    connector::SharedConnectorHandle link;
    // After make_agent exactly one of agent and error is set, so check agent before using it.
    std::optional<agent::AgentHandle> agent;
    std::optional<exec_graph_toolbox::error::GraphError> error;

    // The texts the graph logged, in order.
    std::vector<std::string> logged() const {
        std::lock_guard lock(recorded->mutex);
        std::vector<std::string> out;
        for (const auto& l : recorded->logs)
            if (!l.is_error) out.push_back(l.message);
        return out;
    }
    std::vector<RecordingConnector::Log> errors() const {
        std::lock_guard lock(recorded->mutex);
        std::vector<RecordingConnector::Log> out;
        for (const auto& l : recorded->logs)
            if (l.is_error) out.push_back(l);
        return out;
    }
    // Counts the send_info calls recorded so far, over all agents on this connector.
    std::size_t infos() const {
        std::lock_guard lock(recorded->mutex);
        return recorded->infos.size();
    }
};

// An agent of the project's graph `main` (documents by name), made as the run command makes it; with
// `environment`, its id and plugins.
inline Made make_agent(const std::map<std::string, std::string>& graphs, const std::string& main = "main",
                       connector::SharedConnectorHandle link = nullptr, std::optional<agent::Uuid> id = std::nullopt,
                       std::shared_ptr<const agent::AgentEnvironment> environment = nullptr) {
    Made m;
    project::Project p;
    p.active_graph = main;
    for (const auto& [name, text] : graphs)
        p.graphs.emplace(name, std::make_shared<const exec_graph_toolbox::graphv6::GraphV6>(parse(text)));
    // The project is moved into a new connector only if no link was passed. With a link, the
    // project built above is dropped and the agent is made from that link, though the documents
    // have still been parsed.
    m.link = link ? link : connector::make_shared_connector(std::move(p), {}, std::make_unique<RecordingConnector>(m.recorded));
    // An id takes precedence: it replaces any environment passed in with a new one that has this
    // id and no plugins.
    if (id) environment = std::make_shared<const agent::AgentEnvironment>(agent::AgentEnvironment{*id, {}});
    // Creation runs to its end here, on the private context of run_sync; a failure comes back as a
    // value and is stored in error.
    auto made = run_sync(agent::create_agent(m.link, nodes::new_agent_registry(), environment, main));
    if (made)
        m.agent.emplace(std::move(*made));
    else
        m.error = made.error();
    return m;
}

}  // namespace exec_graph_connector::testing
