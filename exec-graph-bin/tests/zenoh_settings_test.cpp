// The Zenoh session settings of the agent service and the hub, from the command line and the configuration.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-bin/zenoh_settings.hpp"

namespace vantorel_agent {
namespace {

using Endpoints = std::vector<std::string>;

Arguments parse_agent_ok(std::vector<std::string> args) {
    args.insert(args.begin(), "agent");
    auto outcome = parse_arguments(args);
    if (auto* exit = std::get_if<ParseExit>(&outcome)) {
        ADD_FAILURE() << "parse failed: " << exit->err;
        return {};
    }
    return std::get<Arguments>(std::move(outcome));
}

// The agent service's settings for `cli` over a configuration file's `text`.
zenoh::Config agent_settings(std::vector<std::string> cli, const std::string& text = "") {
    Arguments args = parse_agent_ok(std::move(cli));
    auto config = parse_config(text);
    if (!config) throw std::runtime_error(config.error().message());
    merge_cli_into_config(*config, args);
    if (!config->zenoh) throw std::runtime_error("no zenoh section");
    auto settings = agent_zenoh_config(*config->zenoh, *exec_graph_runner::core::Uuid::parse("0a1b2c3d-0000-4000-8000-00000000000f"));
    if (!settings) throw std::runtime_error(settings.error().message());
    return *settings;
}

TEST(ZenohSettings, AnAgentConnectsToTheDefaultEndpointOnlyWhenNoneIsGiven) {
    const zenoh::Config plain = agent_settings({"--zenoh"});
    EXPECT_EQ(plain.connect, Endpoints{"tcp/127.0.0.1:7558"});
    EXPECT_TRUE(plain.listen.empty()) << "no default listen endpoint";
    EXPECT_EQ(plain.mode, zenoh::Config{}.mode) << "no mode set";
    EXPECT_EQ(plain.id->bytes()[0], 0x0f) << "the UUID's bytes reversed";
    EXPECT_EQ(plain.id->to_string(), "0a1b2c3d00004000800000000000000f") << "shown last byte first";

    EXPECT_EQ(agent_settings({"--zconnect", "tcp/10.0.0.1:1", "--zconnect", "tcp/10.0.0.2:2"}).connect,
              (Endpoints{"tcp/10.0.0.1:1", "tcp/10.0.0.2:2"}));
    const zenoh::Config merged =
        agent_settings({"--zconnect", "tcp/b:2", "--zlisten", "tcp/127.0.0.1:0"}, "[zenoh]\nconnect = [\"tcp/a:1\"]\n");
    EXPECT_EQ(merged.connect, (Endpoints{"tcp/a:1", "tcp/b:2"}));
    EXPECT_EQ(merged.listen, Endpoints{"tcp/127.0.0.1:0"});
    EXPECT_EQ(agent_settings({}, "[zenoh]\nlisten = [\"tcp/127.0.0.1:0\"]\n").connect, Endpoints{"tcp/127.0.0.1:7558"});
}

TEST(ZenohSettings, TheHubIsARouterOfTheCommandLineOnly) {
    auto plain = hub_zenoh_config(parse_agent_ok({"hub"}));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->mode, zenoh::WhatAmI::router);
    EXPECT_EQ(plain->listen, Endpoints{"tcp/0.0.0.0:7558"});
    EXPECT_TRUE(plain->connect.empty()) << "no default connect endpoint";
    EXPECT_EQ(plain->remote_api_port, 7559);
    EXPECT_EQ(plain->remote_api_host, "0.0.0.0");
    ASSERT_TRUE(plain->id);
    // A fresh router identity: the UUID (the Zenoh id read last byte first) has 80 at the start of its third
    // group and the variant 8, 9, a or b at the start of its fourth; a second hub gets another. Read from the
    // bytes: the id's text leaves out its zero bytes at the end, which a random UUID starts with once in 256.
    const zenoh::ByteView fresh = plain->id->bytes();
    ASSERT_EQ(fresh.size(), 16u) << plain->id->to_string();
    EXPECT_EQ(fresh[9], 0x80) << plain->id->to_string();
    EXPECT_EQ(fresh[7] & 0xc0, 0x80) << plain->id->to_string();
    EXPECT_NE(hub_zenoh_config(parse_agent_ok({"hub"}))->id, plain->id);

    auto given = hub_zenoh_config(parse_agent_ok({"--zlisten", "tcp/127.0.0.1:7000", "--zconnect", "tcp/a:1", "--zconnect",
                                            "tcp/b:2", "--zid", "0a1b2c3d-0000-4000-8000-00000000000f", "hub"}));
    ASSERT_TRUE(given);
    EXPECT_EQ(given->listen, Endpoints{"tcp/127.0.0.1:7000"});
    EXPECT_EQ(given->connect, (Endpoints{"tcp/a:1", "tcp/b:2"}));
    EXPECT_EQ(given->id->bytes()[0], 0x0f);
    EXPECT_EQ(given->id->to_string(), "0a1b2c3d00004000800000000000000f");

    auto nil = hub_zenoh_config(parse_agent_ok({"--zid", "00000000-0000-0000-0000-000000000000", "hub"}));
    ASSERT_FALSE(nil);
    EXPECT_TRUE(nil.error().message().starts_with("invalid zenoh id 00000000-0000-0000-0000-000000000000"))
        << nil.error().message();
}

// The remote API follows the router onto loopback: only when every listen endpoint is one.
TEST(ZenohSettings, TheHubsRemoteApiStaysOnLoopbackWhenTheRouterDoes) {
    struct Case {
        std::vector<std::string> listen;
        std::string host;
    };
    const Case cases[] = {
        {{}, "0.0.0.0"},
        {{"tcp/127.0.0.1:7558"}, "127.0.0.1"},
        {{"tcp/127.0.0.2:7000", "tcp/[::1]:7001", "tcp/localhost:7002"}, "127.0.0.1"},
        {{"tcp/127.0.0.1:7558", "tcp/0.0.0.0:7600"}, "0.0.0.0"},
        {{"tcp/192.168.1.5:7558"}, "0.0.0.0"},
        {{"tcp/[::]:7558"}, "0.0.0.0"},
        {{"tcp/robot.local:7558"}, "0.0.0.0"},
        {{"tcp/128.0.0.1:7558"}, "0.0.0.0"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        for (const std::string& endpoint : c.listen) {
            args.push_back("--zlisten");
            args.push_back(endpoint);
        }
        args.push_back("hub");
        auto config = hub_zenoh_config(parse_agent_ok(args));
        ASSERT_TRUE(config);
        EXPECT_EQ(config->remote_api_host, c.host) << (c.listen.empty() ? "no --zlisten" : c.listen.front());
    }
}

}  // namespace
}  // namespace vantorel_agent
