// The banner, the web events' JSON form, the channel table's patterns and the web connector's
// history.

#include <gtest/gtest.h>

#include "exec-graph-web/events.hpp"
#include "exec-graph-web/realtime.hpp"
#include "exec-graph-web/web_connector.hpp"
#include "exec-graph-web/web_service.hpp"

namespace exec_graph_web {
namespace {

TEST(Banner, PlainAndColouredFormsHaveTheSameWidth) {
    const std::string plain = web_address_banner("Web service is running on:", "http://127.0.0.1:9180", false);
    EXPECT_EQ(plain,
              "\n"
              "  +==================================+\n"
              "  |                                  |\n"
              "  |    Web service is running on:    |\n"
              "  |                                  |\n"
              "  |    http://127.0.0.1:9180         |\n"
              "  |                                  |\n"
              "  +==================================+\n"
              "\n");
    const std::string colour = web_address_banner("Web service is running on:", "http://127.0.0.1:9180", true);
    EXPECT_NE(colour.find("\x1b[34m╔══════════════════════════════════╗\x1b[0m"), std::string::npos);
    EXPECT_NE(colour.find("\U0001F680  \x1b[33mWeb service is running on:   \x1b[0m"), std::string::npos);
    EXPECT_NE(colour.find("\U0001F517  \x1b[36mhttp://127.0.0.1:9180        \x1b[0m"), std::string::npos);
}

TEST(Banner, NoColorOrARedirectedOutputIsPlain) {
    ::setenv("NO_COLOR", "1", 1);
    EXPECT_FALSE(stdout_supports_color());
    ::unsetenv("NO_COLOR");
    ::setenv("FORCE_COLOR", "1", 1);
    EXPECT_TRUE(stdout_supports_color());
    ::unsetenv("FORCE_COLOR");
}

TEST(WebEvents, JsonFormsKeepTheirKeyOrder) {
    using events::WebEvent;
    auto id = *exec_graph_runner::core::Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_EQ(events::encode_web_event({WebEvent::Kind::session_created, id, "main", true}),
              R"({"type":"session_created","id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","name":"main","paused":true})");
    EXPECT_EQ(events::encode_web_event({WebEvent::Kind::graph_destroyed, {}, "g", false}),
              R"({"type":"graph_destroyed","name":"g"})");
    exec_graph_connector::multi_agent::SessionEvent finished;
    finished.kind = exec_graph_connector::multi_agent::SessionEvent::Kind::state;
    finished.uuid = id;
    finished.state = exec_graph_connector::multi_agent::SessionStateCode::finished;
    EXPECT_EQ(events::encode_web_event(events::web_event_from_session_event(finished)),
              R"({"type":"session_state","id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","paused":true,"finished":true})");
}

// A finished run is not running (paused true, as for any session that does not run) and is told
// apart from a paused one, both live and in the event channel's snapshot.
TEST(WebEvents, AFinishedSessionIsToldApartFromAPausedOne) {
    using exec_graph_connector::multi_agent::SessionEvent;
    using exec_graph_connector::multi_agent::SessionInfo;
    using exec_graph_connector::multi_agent::SessionStateCode;
    auto id = *exec_graph_runner::core::Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    const std::string uuid = R"("id":"6f9619ff-8b86-d011-b42d-00c04fc964ff")";
    const struct {
        SessionStateCode state;
        std::string tail;
    } cases[] = {
        {SessionStateCode::running, R"("paused":false})"},
        {SessionStateCode::paused, R"("paused":true})"},
        {SessionStateCode::finished, R"("paused":true,"finished":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        EXPECT_EQ(events::encode_web_event(events::session_created_event(SessionInfo{"main", id, c.state})),
                  R"({"type":"session_created",)" + uuid + R"(,"name":"main",)" + c.tail);
        SessionEvent live;
        live.kind = SessionEvent::Kind::state;
        live.uuid = id;
        live.state = c.state;
        EXPECT_EQ(events::encode_web_event(events::web_event_from_session_event(live)),
                  R"({"type":"session_state",)" + uuid + "," + c.tail);
    }
    SessionEvent gone;
    gone.kind = SessionEvent::Kind::destroyed;
    gone.uuid = id;
    gone.state = SessionStateCode::finished;
    EXPECT_EQ(events::encode_web_event(events::web_event_from_session_event(gone)), R"({"type":"session_destroyed",)" + uuid + "}");
}

TEST(RealtimeTable, ChannelPatterns) {
    realtime::RealtimeServer server;
    realtime::ChannelHandler none;
    server.add_channel("event_channel", none);
    server.add_channel("session_{id}", none);
    EXPECT_TRUE(server.find_channel("event_channel"));
    EXPECT_FALSE(server.find_channel("event_channel2"));
    EXPECT_FALSE(server.find_channel("session_"));
    EXPECT_FALSE(server.find_channel("session_a/b"));
    auto found = server.find_channel("session_abc");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->second, "abc");
}

TEST(WebConnector, KeepsTheLast100LogLinesAndNoTelemetry) {
    auto shared = std::make_shared<web_connector::WebConnectorShared>();
    web_connector::WebConnector c(shared);
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(c.send_log({}, 0, std::to_string(i), {}, false));
    ASSERT_TRUE(c.report_execution({}, 0, {1, 2}, {}));
    auto [history, rx] = web_connector::subscribe(*shared);
    ASSERT_EQ(history.size(), 100u);
    EXPECT_EQ(history.front().message, "50");
    EXPECT_EQ(history.back().message, "149");
}

}  // namespace
}  // namespace exec_graph_web
