// The link's local side: connected agents, network channels between agents, named actions
// and the action names watch.

#include <boost/asio/detached.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include "exec-graph-agent/agent.hpp"
#include "exec-graph-agent/connector.hpp"
#include "exec-graph-agent/tests/agent_test_support.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_connector::connector {
namespace {

namespace reg = exec_graph_runner::registry;

// Drives the link's free functions against a handle made from an empty project and no connector,
// so the effects stay in the process and can be read back at once. The tests that need a link make
// their own, so agents, channels and actions of one are not seen by another. Actions run and name
// changes show before the call returns, while network messages are read by a coroutine that
// try_recv runs on its own io_context. The last test needs no link: it derives channel keys from
// registered type names and decodes values against the same type list.
SharedConnectorHandle noop_link() { return make_shared_connector({}, {}, nullptr); }

TEST(Connector, WithoutAGivenConnectorTheLinkHasNoHub) {
    project::Project p;
    // A hub link in the project does not select a connector by itself: with a null third argument
    // the link gets a NoopConnector all the same.
    p.hub_link = project::HubLink{"https://hub.invalid", "t"};
    auto link = make_shared_connector(std::move(p), {}, nullptr);
    EXPECT_NE(connector_as<NoopConnector>(link->connector()), nullptr);
    // The NoopConnector reports success for what it is given, so a caller sees no error for lack
    // of a hub.
    EXPECT_TRUE(link->connector().send_telemetry(1, Uuid{}, DataTypeId::flow(), {}).has_value());
    EXPECT_TRUE(link->connector().send_log(Uuid{}, 1, "m", {}, true).has_value());

    // The link takes ownership of the connector through the unique_ptr, so what the recorder
    // shares with the test sits in a separate shared_ptr.
    auto shared = std::make_shared<testing::RecordingConnector::Shared>();
    auto given = make_shared_connector({}, {}, std::make_unique<testing::RecordingConnector>(shared));
    EXPECT_EQ(connector_as<NoopConnector>(given->connector()), nullptr);
    EXPECT_NE(connector_as<testing::RecordingConnector>(given->connector()), nullptr);
}

TEST(Connector, AgentConnectsOnce) {
    auto link = noop_link();
    const Uuid id = agent::new_agent_id();
    EXPECT_TRUE(agent_connected(*link, id));
    EXPECT_FALSE(agent_connected(*link, id));
    // The lambda returns the size by value, so no reference into the state leaves with_state.
    EXPECT_EQ(link->with_state([](ConnectorState& s) { return s.agents.size(); }), 1u);
    agent_disconnected(*link, agent::new_agent_id());  // never connected: nothing changes
    EXPECT_EQ(link->with_state([](ConnectorState& s) { return s.agents.size(); }), 1u);
    agent_disconnected(*link, id);
    // Disconnecting frees the ID, so the same one counts as new again.
    EXPECT_TRUE(agent_connected(*link, id));
}

TEST(Connector, ActionsRunEveryCallbackInRegistrationOrder) {
    auto link = noop_link();
    std::vector<std::string> ran;
    EXPECT_EQ(trigger_action(*link, "go").error().message(), "action not found");
    auto names = subscribe_action_names(*link);
    // Marks the current list as seen; has_changed() then turns true only for a later change.
    EXPECT_TRUE(names.borrow_and_update().empty());
    // The returned number identifies this one callback, and unregister_action needs it together
    // with the name.
    const std::uint64_t first = register_action(*link, "go", [&ran] { ran.push_back("first"); });
    EXPECT_TRUE(names.has_changed());
    EXPECT_EQ(names.borrow_and_update(), std::vector<std::string>{"go"});
    const std::uint64_t second = register_action(*link, "go", [&ran] { ran.push_back("second"); });
    EXPECT_FALSE(names.has_changed()) << "a second callback under a known name is no new name";
    const std::uint64_t stop = register_action(*link, "stop", [&ran] { ran.push_back("stop"); });
    EXPECT_EQ(names.borrow_and_update(), (std::vector<std::string>{"go", "stop"}));
    ASSERT_TRUE(trigger_action(*link, "go").has_value());
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
    // A later subscriber sees the list current when it subscribes.
    EXPECT_EQ(subscribe_action_names(*link).borrow(), (std::vector<std::string>{"go", "stop"}));

    // Unregistering takes one callback; the last one of a name takes the name.
    unregister_action(*link, "go", first);
    EXPECT_FALSE(names.has_changed()) << "\"go\" keeps a callback";
    // A number counts only under its own name: the one of "stop" removes nothing from "go", and
    // "stop" itself stays registered, as the last name list shows.
    unregister_action(*link, "go", stop);  // not a number of "go": nothing changes
    unregister_action(*link, "none", stop);
    ran.clear();
    ASSERT_TRUE(trigger_action(*link, "go").has_value());
    EXPECT_EQ(ran, std::vector<std::string>{"second"});
    unregister_action(*link, "go", second);
    EXPECT_EQ(names.borrow_and_update(), std::vector<std::string>{"stop"});
    EXPECT_EQ(trigger_action(*link, "go").error().message(), "action not found");
}

// Takes a message if one is already waiting and never blocks. An empty result means that none was
// there or that recv() gave no value.
std::optional<std::shared_ptr<const NetworkMessage>> try_recv(NetworkReceiver& rx) {
    boost::asio::io_context io;
    std::optional<std::shared_ptr<const NetworkMessage>> out;
    // The receiver and the result are passed as parameters, not captured: the lambda object is
    // gone before poll() first runs the coroutine, while its parameters live on in the coroutine
    // frame.
    boost::asio::co_spawn(io, [](NetworkReceiver& r, decltype(out)& o) -> boost::asio::awaitable<void> {
        auto m = co_await r.recv();
        if (m) o = *m;
    }(rx, out), boost::asio::detached);
    // poll() runs what is ready and returns. A coroutine still waiting in recv() is destroyed
    // together with the io_context.
    io.poll();
    return out;
}

TEST(Connector, NetworkMessagesReachTheReceiversSubscribedBeforeThem) {
    auto link = noop_link();
    const Uuid a = agent::new_agent_id(), b = agent::new_agent_id();
    broadcast_network_message(*link, a, std::nullopt, 7, {boost::json::value(1)});  // nobody listens: lost
    NetworkReceiver first = subscribe_network_channel(*link, 7, a);
    NetworkReceiver second = subscribe_network_channel(*link, 7, b);
    NetworkReceiver other = subscribe_network_channel(*link, 8, b);
    // The target does not filter delivery here: the message names b, yet the receiver that a
    // subscribed on channel 7 gets it too, though a is also the sender.
    broadcast_network_message(*link, a, b, 7, {boost::json::value(2), boost::json::value("x")});
    auto m1 = try_recv(first);
    auto m2 = try_recv(second);
    ASSERT_TRUE(m1 && m2);
    // Compares the two shared_ptrs, so it holds only if both point to the same object, not to
    // equal copies.
    EXPECT_EQ(*m1, *m2) << "receivers share one message";
    // Two values show that this is the second message; the one sent before the subscriptions held
    // a single value.
    EXPECT_EQ((*m1)->values.size(), 2u);
    EXPECT_EQ((*m1)->sender, a);
    EXPECT_EQ((*m1)->target, b);
    // b is the target and subscribed this receiver, but on channel 8, so the channel decides.
    EXPECT_FALSE(try_recv(other).has_value());
}

class Digest : public testing::AgentFixture {};

TEST_F(Digest, ChannelKeysFollowTheTypesAndTheirOrder) {
    reg::Registry r = reg::registry_init();
    const DataTypeId f = DataTypeId::concrete(reg::register_type<double>(r, "f64", "", reg::Color::Red, 0));
    const DataTypeId s = DataTypeId::concrete(reg::register_type<std::string>(r, "string", "", reg::Color::Red, 0));
    auto handle = reg::make_registry_handle(std::move(r));
    // fs2 repeats fs in a separate vector, so equal keys must come from the content; sf has the
    // same types in the other order.
    const std::vector<DataTypeId> fs{f, s}, fs2{f, s}, sf{s, f}, none{};
    const auto k1 = signature_digest(fs, handle), k2 = signature_digest(fs2, handle), k3 = signature_digest(sf, handle);
    ASSERT_TRUE(k1 && k2 && k3);
    EXPECT_EQ(*k1, *k2);
    // Each name is closed by a 0xff byte, so neighbouring names cannot run together: "ab", "c" and
    // "a", "bc" hash different bytes.
    EXPECT_NE(*k1, *k3);
    // SHA-1 of "f64\xffstring\xff", its first 16 bytes.
    EXPECT_EQ(channel_key_text(*k1), "154204445969911287250998588553932267372");
    // An empty type list is valid and has a key of its own. The key text is the 16 bytes read as
    // one decimal number, most significant byte first.
    const auto empty = signature_digest(none, handle);
    ASSERT_TRUE(empty.has_value());
    // SHA-1 of no bytes: da39a3ee5e6b4b0d3255bfef95601890afd80709.
    EXPECT_EQ(channel_key_text(*empty), "290070988920337519491873734171379636368");

    auto view = handle->read();
    const std::vector<boost::json::value> three{1.0, "a", 2.0};
    // Three values against two types are refused as a whole; the message gives the number of types
    // first, then that of the values.
    auto mismatch = decode_network_values(three, fs, **view);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().message(), "data length mismatch, 2 != 3");
    const std::vector<boost::json::value> two{1.5, "a"};
    // Values and types are paired by position: 1.5 goes with f64 and "a" with string.
    auto decoded = decode_network_values(two, fs, **view);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ((*decoded)[0].get<double>(), 1.5);
}

}  // namespace
}  // namespace exec_graph_connector::connector
