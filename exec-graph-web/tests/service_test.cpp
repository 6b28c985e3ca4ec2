// The banner, the web events' JSON form, the channel table's patterns and the web connector's
// history.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "exec-graph-web/calls.hpp"
#include "exec-graph-web/events.hpp"
#include "exec-graph-web/realtime.hpp"
#include "exec-graph-web/web_connector.hpp"
#include "exec-graph-web/web_service.hpp"

namespace exec_graph_web {
namespace {

TEST(Banner, PlainAndColouredFormsHaveTheSameWidth) {
    const std::string plain = web_address_banner("Web service is running on:", {"http://127.0.0.1:9180"}, false);
    // The title sets the width: 26 characters with 4 spaces on either side make the 34 columns of
    // the border. The 21-character address gets 4 spaces before and 9 after to fill the same 34.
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
    const std::string colour = web_address_banner("Web service is running on:", {"http://127.0.0.1:9180"}, true);
    EXPECT_NE(colour.find("\x1b[34m╔══════════════════════════════════╗\x1b[0m"), std::string::npos);
    // Inside the colour codes, title and address are padded to the same 29 columns: 26 characters
    // plus 3 spaces here, 21 plus 8 in the next check. Escape sequences take no room on screen and
    // must not count towards the width.
    EXPECT_NE(colour.find("\U0001F680  \x1b[33mWeb service is running on:   \x1b[0m"), std::string::npos);
    EXPECT_NE(colour.find("\U0001F517  \x1b[36mhttp://127.0.0.1:9180        \x1b[0m"), std::string::npos);
}

// A listener on every interface shows the addresses a browser can open, one line each.
TEST(Banner, AListenerOnEveryInterfaceShowsTheAddressesToOpen) {
    // A mix of IPv4 and IPv6, so that the cases below show which family a wildcard listener picks.
    const std::vector<std::string> own{"10.1.2.3", "2001:db8::5", "192.168.7.20"};
    struct Case {
        std::string host;
        std::vector<std::string> urls;
    };
    const std::vector<Case> cases{
        {"127.0.0.1", {"http://127.0.0.1:9180"}},
        {"10.1.2.3", {"http://10.1.2.3:9180"}},
        {"::1", {"http://[::1]:9180"}},
        {"0.0.0.0", {"http://127.0.0.1:9180", "http://10.1.2.3:9180", "http://192.168.7.20:9180"}},
        {"::", {"http://[::1]:9180", "http://[2001:db8::5]:9180"}},
    };
    for (const Case& c : cases) EXPECT_EQ(urls_to_open(c.host, 9180, own), c.urls) << c.host;
    // With no interface addresses known, the wildcard still offers loopback, so the list isn't
    // empty.
    EXPECT_EQ(urls_to_open("0.0.0.0", 9180, {}), std::vector<std::string>{"http://127.0.0.1:9180"});

    // Addresses of 21, 20 and 24 characters are padded to one common width, so the right border
    // stays straight.
    EXPECT_EQ(web_address_banner("Web service is running on:", urls_to_open("0.0.0.0", 9180, own), false),
              "\n"
              "  +==================================+\n"
              "  |                                  |\n"
              "  |    Web service is running on:    |\n"
              "  |                                  |\n"
              "  |    http://127.0.0.1:9180         |\n"
              "  |    http://10.1.2.3:9180          |\n"
              "  |    http://192.168.7.20:9180      |\n"
              "  |                                  |\n"
              "  +==================================+\n"
              "\n");
    // This host's addresses are its interfaces' own, never loopback ones.
    for (const std::string& a : own_addresses()) {
        // The result depends on the machine and may be empty, so the loop checks only what must be
        // absent.
        EXPECT_NE(a, "127.0.0.1");
        EXPECT_NE(a, "::1");
        // Link-local IPv6 addresses need an interface name to be reached, so they are of no use in
        // an address to open.
        EXPECT_FALSE(a.starts_with("fe80:")) << a;
    }
}

TEST(Banner, NoColorOrARedirectedOutputIsPlain) {
    ::setenv("NO_COLOR", "1", 1);
    // NO_COLOR is removed again after this check, so that the FORCE_COLOR check below is not
    // decided by it. The environment belongs to the whole process and would otherwise carry over
    // into later tests.
    EXPECT_FALSE(stdout_supports_color());
    ::unsetenv("NO_COLOR");
    ::setenv("FORCE_COLOR", "1", 1);
    // FORCE_COLOR gives colour even when the test's output goes to a file or pipe, so the result
    // doesn't depend on how the test is run.
    EXPECT_TRUE(stdout_supports_color());
    ::unsetenv("FORCE_COLOR");
}

TEST(WebEvents, JsonFormsKeepTheirKeyOrder) {
    using events::WebEvent;
    // Parsed from upper case on purpose: the expected JSON has the id in lower case, whatever the
    // spelling it came from.
    auto id = *exec_graph_runner::core::Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    EXPECT_EQ(events::encode_web_event({WebEvent::Kind::session_created, id, "main", true}),
              R"({"type":"session_created","id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","name":"main","paused":true})");
    // A graph event has neither an id nor a paused flag, so those two keys are left out and not
    // written as empty or false.
    EXPECT_EQ(events::encode_web_event({WebEvent::Kind::graph_destroyed, {}, "g", false}),
              R"({"type":"graph_destroyed","name":"g"})");
    exec_graph_connector::multi_agent::SessionEvent finished;
    finished.kind = exec_graph_connector::multi_agent::SessionEvent::Kind::state;
    finished.uuid = id;
    finished.state = exec_graph_connector::multi_agent::SessionStateCode::finished;
    // The session event carries just a state; both flags in the JSON are derived from it.
    EXPECT_EQ(events::encode_web_event(events::web_event_from_session_event(finished)),
              R"({"type":"session_state","id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","paused":true,"finished":true})");
}

// A finished run is not running (paused true, as for any session that does not run) and is told
// apart from a paused one, and a failed run from a finished one, both live and in the event
// channel's snapshot.
TEST(WebEvents, AFinishedSessionIsToldApartFromAPausedOne) {
    using exec_graph_connector::multi_agent::SessionEvent;
    using exec_graph_connector::multi_agent::SessionInfo;
    using exec_graph_connector::multi_agent::SessionStateCode;
    auto id = *exec_graph_runner::core::Uuid::parse("6f9619ff-8b86-d011-b42d-00c04fc964ff");
    const std::string uuid = R"("id":"6f9619ff-8b86-d011-b42d-00c04fc964ff")";
    // Each tail is the end of the JSON object for one state. "paused" is written for all four,
    // while "finished" and "failed" appear only when true, so a client must read a missing key as
    // false. A failed run carries all three flags.
    const struct {
        SessionStateCode state;
        std::string tail;
    } cases[] = {
        {SessionStateCode::running, R"("paused":false})"},
        {SessionStateCode::paused, R"("paused":true})"},
        {SessionStateCode::finished, R"("paused":true,"finished":true})"},
        {SessionStateCode::failed, R"("paused":true,"finished":true,"failed":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.state));
        // The form used when a session is announced from its SessionInfo. It must end in the same
        // tail as the live state event below, or a client that connects late would see a different
        // state from one that was already listening.
        EXPECT_EQ(events::encode_web_event(events::session_created_event(SessionInfo{"main", id, c.state})),
                  R"({"type":"session_created",)" + uuid + R"(,"name":"main",)" + c.tail);
        SessionEvent live;
        live.kind = SessionEvent::Kind::state;
        live.uuid = id;
        live.state = c.state;
        EXPECT_EQ(events::encode_web_event(events::web_event_from_session_event(live)),
                  R"({"type":"session_state",)" + uuid + "," + c.tail);
    }
    // The state is set here to show that it is ignored: a destroyed session is reported by type
    // and id alone.
    SessionEvent gone;
    gone.kind = SessionEvent::Kind::destroyed;
    gone.uuid = id;
    gone.state = SessionStateCode::finished;
    EXPECT_EQ(events::encode_web_event(events::web_event_from_session_event(gone)), R"({"type":"session_destroyed",)" + uuid + "}");
}

TEST(RealtimeTable, ChannelPatterns) {
    realtime::RealtimeServer server;
    // An empty handler is enough, because the test looks channels up and does not call what it
    // finds.
    realtime::ChannelHandler none;
    server.add_channel("event_channel", none);
    server.add_channel("session_{id}", none);
    EXPECT_TRUE(server.find_channel("event_channel"));
    // A pattern must match the whole name; a known name with something after it is another
    // channel.
    EXPECT_FALSE(server.find_channel("event_channel2"));
    // The placeholder needs at least one character, and as the next check shows, it does not match
    // across a slash.
    EXPECT_FALSE(server.find_channel("session_"));
    EXPECT_FALSE(server.find_channel("session_a/b"));
    auto found = server.find_channel("session_abc");
    ASSERT_TRUE(found);
    // The second member is the text the placeholder matched, without the "session_" prefix.
    EXPECT_EQ(found->second, "abc");
}

TEST(WebConnector, KeepsTheLast100LogLinesAndNoTelemetry) {
    auto shared = std::make_shared<web_connector::WebConnectorShared>();
    web_connector::WebConnector c(shared);
    // Lines "0" to "149" overflow the history by 50, so the oldest 50 are dropped and "50" becomes
    // the first one kept.
    for (int i = 0; i < 150; ++i) ASSERT_TRUE(c.send_log({}, 0, std::to_string(i), {}, false));
    // Sent after the last log line: if telemetry were kept as well, it would push out line "50"
    // and the checks below would fail.
    ASSERT_TRUE(c.report_execution({}, 0, {1, 2}, {}));
    auto [history, rx] = web_connector::subscribe(*shared);
    ASSERT_EQ(history.size(), 100u);
    EXPECT_EQ(history.front().message, "50");
    EXPECT_EQ(history.back().message, "149");
}

// A wall clock before 1970 stamps nothing: both operations fail with the clock's error, nothing
// is kept and nothing reaches a subscriber; a clock after it stamps the microseconds.
TEST(WebConnector, AClockBeforeTheEpochFailsAndRecordsNothing) {
    using namespace std::chrono;
    const system_clock::time_point epoch{};
    struct Case {
        system_clock::time_point now;
        bool fails;
    };
    // The limit is exact: one microsecond before the epoch fails, while the epoch itself is valid
    // and gives the stamp 0.
    const std::vector<Case> cases = {
        {epoch - microseconds(1), true},
        {epoch - hours(24 * 365), true},
        {epoch, false},
        {epoch + microseconds(1'700'000'000'123'999), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now.time_since_epoch().count());
        // The clock is passed in, so the test sets the time. The lambda refers to `c`, which
        // outlives the shared state made in this round of the loop.
        auto shared = std::make_shared<web_connector::WebConnectorShared>([&] { return c.now; });
        web_connector::WebConnector connector(shared);
        // Subscribed before anything is sent, so `rx` sees whatever is published live; the second
        // subscription further down shows what was kept as history.
        auto [history, rx] = web_connector::subscribe(*shared);
        auto logged = connector.send_log({}, 5, "line", {}, false);
        auto reported = connector.report_execution({}, 5, {1}, {});
        EXPECT_EQ(!logged, c.fails);
        EXPECT_EQ(!reported, c.fails);
        if (c.fails) {
            EXPECT_EQ(logged.error().message(), web_connector::clock_before_epoch_text);
            EXPECT_EQ(reported.error().message(), web_connector::clock_before_epoch_text);
        }
        auto [kept, unused] = web_connector::subscribe(*shared);
        EXPECT_EQ(kept.size(), c.fails ? 0u : 1u);
        // Each try_recv takes an item out of the queue, so the nested calls count how many
        // arrived, up to two.
        const std::size_t published = rx.try_recv() ? (rx.try_recv() ? 2 : 1) : 0;
        // Two items are published but one is kept: the log line goes to both the subscriber and
        // the history, the telemetry to the subscriber alone.
        EXPECT_EQ(published, c.fails ? 0u : 2u);
        if (!c.fails) {
            EXPECT_EQ(kept.front().real_us,
                      static_cast<std::uint64_t>(duration_cast<microseconds>(c.now.time_since_epoch()).count()));
        }
    }
}

// The session stream's field rules for values shown in "inputs" and "outputs": cut after 100
// bytes, never inside a character.
TEST(SessionStream, ShownValuesAreCutAtACharacterBoundaryAfter100Bytes) {
    const std::string a99(99, 'a'), a100(100, 'a');
    // The limit applies to the text before the ellipsis, so a shown value can be longer than 100
    // bytes. When byte 100 falls inside a character, the cut moves back to that character's start:
    // 97 letters and a 4-byte character end at byte 101, so just the 97 letters stay.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string(150, 'x'), std::string(100, 'x') + "\u2026"},
        {a100, a100},                                           // exactly 100 bytes: unchanged
        {a99, a99},
        {a99 + "\u00e9", a99 + "\u2026"},                        // 101 bytes, byte 100 inside é
        {std::string(98, 'a') + "\u20ac", std::string(98, 'a') + "\u2026"},  // € on bytes 98 to 100
        {a100 + "\u00e9", a100 + "\u2026"},                      // cut right before a character
        {std::string(97, 'a') + "\U0001F680" + "b", std::string(97, 'a') + "\u2026"},  // a 4-byte character
        {"", ""},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(calls::shown_text(text), shown) << text;
}

TEST(SessionStream, LogAndTelemetryItems) {
    web_connector::WebLogEntry entry;
    entry.message = "hello";
    // The JSON has this in milliseconds, rounded down: the trailing 999 microseconds vanish and do
    // not push 123 up to 124. The elapsed time stays in microseconds.
    entry.real_us = 1'700'000'000'123'999;
    entry.elapsed_us = 42;
    entry.level = 1;
    EXPECT_EQ(calls::encode_log(entry),
              R"({"type":"log","ts_real_ms":1700000000123,"ts_elapsed_us":42,"message":"hello","level":"error","source":[]})");
    web_connector::WebTelemetry report;
    // JSON has no form for NaN or infinity, so each becomes null. The entry is not dropped, which
    // keeps the later values at their positions.
    report.data = {1.5, std::nan(""), std::numeric_limits<double>::infinity(), 2.0};
    // Less than a millisecond, so the stamp in the JSON is 0.
    report.real_us = 999;
    report.elapsed_us = 7;
    EXPECT_EQ(calls::encode_telemetry(report),
              R"({"type":"telemetry","ts_real_ms":0,"ts_elapsed_us":7,"data":[1.5,null,null,2.0],"source":[]})");
}

// The heatmap's average: whole microseconds of the total time, divided by the count, rounded down.
TEST(SessionStream, HeatmapAverageTimes) {
    struct Case {
        std::uint64_t secs;
        std::uint32_t nanos;
        std::uint32_t count;
        std::uint64_t average;
    };
    // The first row in steps: 1 s and 1500 ns are 1,000,001 whole microseconds, and a third of
    // that is 333,333. A count of zero gives 0 in place of a division by zero. The last row's
    // 1.8e19 microseconds just fit an unsigned 64-bit integer; a signed one, or a total held in
    // 64-bit nanoseconds, would overflow.
    const std::vector<Case> cases = {
        {1, 1500, 3, 333333},      // 1.0000015 s over 3
        {0, 999, 1, 0},            // under a microsecond
        {10, 500'000'000, 7, 1'500'000},
        {0, 2999, 2, 1},           // 2 µs over 2; the nanoseconds below a microsecond are dropped first
        {2, 0, 0, 0},              // never executed
        {18'000'000'000'000, 0, 1, 18'000'000'000'000'000'000u},
    };
    for (const Case& c : cases) EXPECT_EQ(calls::average_us(c.secs, c.nanos, c.count), c.average) << c.secs << "s " << c.nanos;
}

}  // namespace
}  // namespace exec_graph_web
