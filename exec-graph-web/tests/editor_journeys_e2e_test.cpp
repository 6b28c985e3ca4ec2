// The editor page as people use it, in headless Chromium against `vantorel-agent --web`: build
// a graph from nothing and run it, import and fly the mission, links the agent refuses, undo,
// reload and a second tab, the macro and ROS 2 views. Each journey keeps a screenshot in
// build/<preset>/test-artifacts/editor/.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "exec-graph-web/tests/journeys.hpp"
#include "support/json/write.hpp"
#include "plugin-ros2/tests/dds_loopback.hpp"
#include "ros-monitor-lib/tests/dds_peer_support.hpp"

namespace exec_graph_web {
namespace {

namespace fs = std::filesystem;
using testing::expect_clean_page;
using testing::number_of;
using testing::run_journey;
using testing::screenshot_path;
using testing::text_of;
using testing::texts_of;
using testing::WebAgent;

// The agent's directory of one journey, empty: a repeated run (--gtest_repeat) meets no graph
// the run before it stored.
fs::path journey_dir(const std::string& name) {
    testing::enter_scratch_directory();
    fs::remove_all(fs::current_path() / name);
    return fs::current_path() / name;
}

void expect_screenshot(const fs::path& shot) {
    ASSERT_TRUE(fs::exists(shot)) << shot;
    EXPECT_GT(fs::file_size(shot), 10'000u);
}

// One journey: `script` against the agent with the URL and the screenshot's path first, then
// `args`; its object, whose page is expected clean, and a screenshot taken.
struct Journey {
    boost::json::object r;
    std::string output;
};
Journey walk(const WebAgent& agent, const std::string& name, const std::string& script, std::vector<std::string> args = {}) {
    EXPECT_FALSE(agent.url().empty()) << agent.log();
    const auto shot = screenshot_path(name);
    args.insert(args.begin(), {agent.url(), shot.string()});
    auto [r, output] = run_journey(script, args);
    SCOPED_TRACE(output);
    SCOPED_TRACE(agent.log());
    expect_clean_page(r);
    expect_screenshot(shot);
    return {std::move(r), std::move(output)};
}

// The messages that `vantorel-agent run` logs for a graph file, in order.
std::vector<std::string> run_logs(const fs::path& dir, const std::string& file) {
    const std::string out = testing::run_command(fmt::format("cd '{}' && NO_COLOR=1 exec timeout 60 '{}' run '{}' 2>&1",
                                                             dir.string(), testing::agent_program().string(), file));
    std::vector<std::string> messages;
    std::istringstream lines(out);
    const std::string marker = "exec_graph_connector::agent_task: ";
    for (std::string line; std::getline(lines, line);)
        if (auto at = line.find(marker); at != std::string::npos) messages.push_back(line.substr(at + marker.size()));
    return messages;
}

TEST(EditorJourney, APersonBuildsTheSummingLoopFromAnEmptyGraphSavesAndRunsIt) {
    VANTOREL_REQUIRE_BROWSER();
    WebAgent agent(journey_dir("build-loop"));
    auto [r, output] = walk(agent, "build-loop", "journey-build-loop.mjs");
    SCOPED_TRACE(output);
    EXPECT_EQ(texts_of(r, "nodes").size(), 10u);
    EXPECT_EQ(number_of(r, "links"), 11);
    EXPECT_EQ(text_of(r, "unsaved"), "no");  // edits show as unsaved until saved
    EXPECT_EQ(text_of(r, "saved"), "yes");
    EXPECT_EQ(text_of(r, "name"), "summing-loop");
    const std::vector<std::string> expected{"1", "2", "3", "4", "5", "15"};
    EXPECT_EQ(texts_of(r, "log"), expected);
    // The stored file runs from the command line as the page ran it; the old name is gone.
    EXPECT_EQ(run_logs(agent.dir(), "data/summing-loop.json"), expected);
    EXPECT_FALSE(fs::exists(agent.dir() / "data/graph-1.json"));
    // Built from what the palette offers first: the current node types, none deprecated.
    EXPECT_TRUE(texts_of(r, "deprecated").empty());
    const auto saved = support::json::parse(testing::read_text(agent.dir() / "data/summing-loop.json"));
    ASSERT_TRUE(saved && saved->is_object());
    std::set<std::string> types;
    for (const auto& op : saved->at("operations").as_array())
        if (const auto* add = op.as_object().if_contains("NodeAdd"))
            types.insert(std::string(add->at("type").as_string()));
    const std::set<std::string> current{"event/on_start", "variable/set/2", "flow/for_loop", "variable/get/2",
                                        "math/integer/add", "debug/log/2", "flow/halt_success"};
    EXPECT_EQ(types, current);
}

// "rgb(r, g, b)" as its three parts.
std::array<int, 3> rgb_of(const std::string& css) {
    std::array<int, 3> c{-1, -1, -1};
    std::sscanf(css.c_str(), "rgb(%d, %d, %d)", &c[0], &c[1], &c[2]);
    return c;
}

TEST(EditorJourney, NothingOnThePageGetsInTheWayOfAPerson) {
    VANTOREL_REQUIRE_BROWSER();
    const fs::path dir = journey_dir("in-the-way");
    fs::create_directories(dir / "data");
    // 44 graphs and examples/loop, stored before the agent starts.
    const std::string empty = R"({"vantorelVersion":"0.6.0","operations":[]})";
    for (int i = 1; i <= 44; ++i) testing::write_text(dir / "data" / fmt::format("graph-{}.json", i), empty);
    testing::write_text(dir / "data/loop.json", testing::read_text(testing::source_path("examples/loop/main.json")));
    WebAgent agent(dir);
    auto [r, output] = walk(agent, "in-the-way", "journey-in-the-way.mjs");
    SCOPED_TRACE(output);

    // Listed as a person counts: graph-2 before graph-10; the sessions list stays on screen.
    std::vector<std::string> counted;
    for (int i = 1; i <= 44; ++i) counted.push_back(fmt::format("graph-{}", i));
    counted.push_back("loop");
    EXPECT_EQ(texts_of(r, "listed"), counted);
    EXPECT_TRUE(r.contains("sessionsOnScreen") && r.at("sessionsOnScreen").as_bool());
    // A read-only view promises no editing.
    const std::string hint = text_of(r, "readOnlyHint");
    EXPECT_NE(hint.find("read only"), std::string::npos) << hint;
    EXPECT_EQ(hint.find("set its inputs"), std::string::npos) << hint;

    // Shown whole, no node under the minimap or the zoom buttons.
    EXPECT_EQ(number_of(r, "minimapParts"), 2);
    EXPECT_TRUE(texts_of(r, "covered").empty());
    EXPECT_TRUE(texts_of(r, "loopOverlaps").empty());
    // Flow-control nodes show in the minimap and as a palette swatch; i64 and f64 pins differ.
    const auto* minimap = r.if_contains("minimapColours");
    ASSERT_TRUE(minimap && minimap->is_array() && minimap->as_array().size() == 10u) << output;
    for (const auto& c : minimap->as_array()) EXPECT_NE(std::string(c.as_array()[0].as_string()), "rgb(255, 255, 255)");
    for (const auto& c : texts_of(r, "flowSwatch")) EXPECT_NE(c, "rgb(255, 255, 255)");
    const auto& pins = r.at("pinColours").as_object();
    const auto i64 = rgb_of(text_of(pins, "i64")), f64 = rgb_of(text_of(pins, "f64"));
    const int dr = i64[0] - f64[0], dg = i64[1] - f64[1], db = i64[2] - f64[2];
    EXPECT_GE(std::sqrt(dr * dr + dg * dg + db * db), 100.0) << text_of(pins, "i64") << " " << text_of(pins, "f64");

    // A Shift box selects nodes and no text.
    EXPECT_GT(number_of(r, "boxSelected"), 0);
    EXPECT_EQ(text_of(r, "selectedText"), "");
    // A link drawn to a pin at the canvas's edge lands on it, the view still.
    EXPECT_LT(number_of(r, "pinFromEdge"), 40);  // within the margin where a dragged link used to pan the view
    EXPECT_FALSE(r.at("viewMovedByLink").as_bool());
    EXPECT_EQ(number_of(r, "linkMade"), 1);
    // A palette entry dropped onto a node is added beside it, and the page says so.
    EXPECT_EQ(texts_of(r, "dropped").size(), 1u);
    EXPECT_FALSE(r.at("droppedOverLoop").as_bool());
    EXPECT_NE(text_of(r, "dropNotice").find("beside loop"), std::string::npos) << text_of(r, "dropNotice");
    // The palette offers first what a person looks for.
    const auto& first = r.at("firstFor").as_object();
    EXPECT_EQ(text_of(first, "log"), "debug/log/2");
    EXPECT_EQ(text_of(first, "add"), "math/integer/add");
    EXPECT_EQ(text_of(first, "loop"), "flow/for_loop");
    // A big graph shown whole is one picture of all its nodes and links, no elements; a click on
    // it selects the node under the mouse, a Shift box the nodes within it.
    ASSERT_TRUE(r.contains("far") && r.at("far").is_object()) << output;
    EXPECT_EQ(number_of(r.at("far").as_object(), "nodes"), 160);
    EXPECT_EQ(number_of(r.at("far").as_object(), "links"), 159);
    EXPECT_EQ(number_of(r, "farElements"), 0);
    EXPECT_EQ(text_of(r, "picked"), "sum77");
    EXPECT_EQ(number_of(r, "boxedFar"), 4);
}

TEST(EditorJourney, TheMissionIsImportedLaidOutAndFlownWhileItsHeatmapGrows) {
    VANTOREL_REQUIRE_BROWSER();
    WebAgent agent(journey_dir("mission"), "--load px4:mock");
    const auto file = testing::source_path("examples/mission/main.json");
    auto [r, output] = walk(agent, "mission", "journey-mission.mjs", {file.string()});
    SCOPED_TRACE(output);
    // Every node and link of the document is drawn.
    const auto document = support::json::parse(testing::read_text(file));
    ASSERT_TRUE(document && document->is_object());
    std::int64_t nodes = 0, links = 0;
    for (const auto& op : document->at("operations").as_array()) {
        nodes += op.as_object().contains("NodeAdd") ? 1 : 0;
        links += op.as_object().contains("ConnectionAdd") ? 1 : 0;
    }
    ASSERT_GT(nodes, 30);
    EXPECT_EQ(number_of(r, "nodes"), nodes);
    EXPECT_EQ(number_of(r, "links"), links);
    EXPECT_EQ(number_of(r, "overlaps"), 0);
    // Each second a new heatmap: the links that fired in it, with their rates.
    EXPECT_FALSE(text_of(r, "firstHeat").empty());
    EXPECT_GE(number_of(r, "heatUpdates"), 3);
    EXPECT_NE(text_of(r, "laterHeat"), text_of(r, "firstHeat"));
    EXPECT_EQ(text_of(r, "state"), "running");
    EXPECT_TRUE(r.contains("stopped"));
}

TEST(EditorJourney, LinksTheAgentRefusesAreRefusedWithTheAgentsReason) {
    VANTOREL_REQUIRE_BROWSER();
    WebAgent agent(journey_dir("refused"));
    auto [r, output] =
        walk(agent, "refused-links", "journey-refused-links.mjs", {testing::agent_program().string(), agent.dir().string()});
    SCOPED_TRACE(output);
    const auto* cases = r.if_contains("cases");
    ASSERT_TRUE(cases && cases->is_array() && cases->as_array().size() == 3) << output;
    const char* reasons[] = {"cannot connect pins with different data types (i64 != f64)",
                             "cannot connect flow pin to data pin",
                             "invalid signature for compare/less: type `vec3` does not implement `Ord`"};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& c = cases->as_array()[i].as_object();
        EXPECT_EQ(text_of(c, "page"), std::string("Link refused: ") + reasons[i]);
        EXPECT_EQ(text_of(c, "agent"), reasons[i]);  // `run` of the same link says the same
        EXPECT_EQ(number_of(c, "links"), 0);
        EXPECT_FALSE(text_of(c, "marked").empty()) << "the pin is marked";
    }
    // The accepted link gave "<" its type: no open pin left.
    EXPECT_EQ(support::json::write_compact_json(r.at("lessTypes")), "[false,false]");
}

TEST(EditorJourney, UndoAfterADeleteBringsTheNodeBackWithItsLinks) {
    VANTOREL_REQUIRE_BROWSER();
    WebAgent agent(journey_dir("undo"));
    auto [r, output] = walk(agent, "undo-delete", "journey-undo-delete.mjs", {testing::source_path("examples/loop/main.json").string()});
    SCOPED_TRACE(output);
    const auto counts = [&](std::string_view key) { return support::json::write_compact_json(r.at(key)); };
    EXPECT_EQ(counts("before"), R"({"nodes":10,"links":11})");
    EXPECT_EQ(counts("deleted"), R"({"nodes":9,"links":6})");
    EXPECT_EQ(text_of(r, "unsaved"), "no");
    EXPECT_EQ(counts("undone"), R"({"nodes":10,"links":11})");
    EXPECT_EQ(texts_of(r, "loopLinksAfterUndo"), texts_of(r, "loopLinks"));
    EXPECT_EQ(texts_of(r, "loopLinks").size(), 5u);
    EXPECT_EQ(text_of(r, "savedAfterUndo"), "yes");  // back to what is stored
    EXPECT_EQ(counts("redone"), R"({"nodes":9,"links":6})");
    EXPECT_TRUE(r.at("redoneByY").as_bool());
    EXPECT_EQ(text_of(r, "valueUndone"), "5");
    EXPECT_EQ(text_of(r, "valueRedone"), "7");
    EXPECT_EQ(text_of(r, "focusKept"), "INPUT");
    EXPECT_EQ(text_of(r, "pasted"), "loop_2");
    EXPECT_EQ(texts_of(r, "pastedInputs"), (std::vector<std::string>{"1", "5"}));
    EXPECT_EQ(counts("afterPaste"), R"({"nodes":11,"links":11})");
}

TEST(EditorJourney, AReloadAndASecondTabShowTheGraphAsSaved) {
    VANTOREL_REQUIRE_BROWSER();
    WebAgent agent(journey_dir("reload"));
    auto [r, output] = walk(agent, "reload", "journey-reload.mjs", {testing::source_path("examples/loop/main.json").string()});
    SCOPED_TRACE(output);
    EXPECT_TRUE(r.contains("same") && r.at("same").as_bool());
    EXPECT_EQ(text_of(r, "first"), "2");
    EXPECT_EQ(text_of(r, "state"), "yes");
    EXPECT_EQ(texts_of(r, "listed"), (std::vector<std::string>{"main"}));  // named after the imported file
    EXPECT_EQ(number_of(r, "sessions"), 1);
    EXPECT_TRUE(r.contains("secondSame") && r.at("secondSame").as_bool());
    EXPECT_TRUE(texts_of(r, "secondErrors").empty());
}

TEST(EditorJourney, MacrosAndTheRos2GraphAreShown) {
    VANTOREL_REQUIRE_BROWSER();
    const fs::path dir = journey_dir("views");
    fs::create_directories(dir);
    auto [peer, build_error] = ros_monitor_lib::testing::build_peer(dir);
    VANTOREL_REQUIRE(!peer.empty(), "the DDS peer does not build: " << build_error);
    VANTOREL_REQUIRE(fs::exists(ros_monitor_lib::testing::monitor_program()), "vantorel-ros-monitor is not built");
    plugin_ros2::testing::isolate_dds("editor");  // the agent, its monitor and the peer inherit it
    WebAgent agent(dir / "agent", "--load ros2");
    auto [r, output] = walk(agent, "views", "journey-views.mjs", {fs::absolute(peer).string()});
    SCOPED_TRACE(output);
    const auto macros = texts_of(r, "macros");
    EXPECT_NE(std::find(macros.begin(), macros.end(), "flow/for_loop"), macros.end());
    EXPECT_EQ(text_of(r, "macroTitle"), "macro flow/for_loop");
    EXPECT_GT(number_of(r, "macroNodes"), 2);
    EXPECT_GT(number_of(r, "macroLinks"), 1);
    EXPECT_EQ(text_of(r, "readOnly"), "macro · read only");
    EXPECT_EQ(text_of(r, "ros"), "live");
    EXPECT_EQ(texts_of(r, "topics"), (std::vector<std::string>{"/chatter"}));
    EXPECT_EQ(texts_of(r, "services"), (std::vector<std::string>{"/add_two_ints"}));
    EXPECT_EQ(texts_of(r, "nodes"), (std::vector<std::string>{"/demo/talker"}));
    EXPECT_TRUE(texts_of(r, "topicsAfterEnd").empty());
}

// examples/loop with another first total: its result is that number and 15.
std::string loop_starting_at(const std::string& total) {
    std::string text = testing::read_text(testing::source_path("examples/loop/main.json"));
    const std::regex reset(R"("id":\s*"in-2",[^}]*"valueType":\s*"i64",\s*"value":\s*0)");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(text, m, reset)) << "the reset value was not found in examples/loop";
    if (m.empty()) return text;
    const auto end = static_cast<std::size_t>(m.position(0) + m.length(0));
    return text.substr(0, end - 1) + total + text.substr(end);
}

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

std::string stored(const WebAgent& agent, const std::string& name) {
    return testing::read_text(agent.dir() / "data" / (name + ".json"));
}

// The value of a node's input in a stored document, as its JSON text.
std::string input_of(const std::string& document, const std::string& node, const std::string& pin) {
    auto doc = support::json::parse(document);
    if (!doc || !doc->is_object()) return "?";
    for (const auto& op : doc->as_object().at("operations").as_array()) {
        const auto* add = op.as_object().if_contains("NodeAdd");
        if (!add || add->as_object().at("id").as_string() != node) continue;
        for (const auto& s : add->as_object().at("inputs").as_array())
            if (s.as_object().at("id").as_string() == pin) {
                const auto* v = s.as_object().if_contains("value");
                return v ? support::json::write_compact_json(*v) : "none";
            }
    }
    return "?";
}

TEST(EditorJourney, IntegersBeyondTwoToThe53StayExactFromTheInputToTheAgentsRun) {
    VANTOREL_REQUIRE_BROWSER();
    const fs::path dir = journey_dir("integers");
    write_text(dir / "data" / "big.json", loop_starting_at("9007199254740999"));
    WebAgent agent(dir);
    auto [r, output] = walk(agent, "integers", "journey-integers.mjs", {"big"});
    SCOPED_TRACE(output);
    EXPECT_EQ(text_of(r, "storedShown"), "9007199254740999");
    EXPECT_EQ(text_of(r, "outOfRange"), "out of range: i64 holds -9223372036854775808 to 9223372036854775807");
    EXPECT_NE(text_of(r, "outOfRangeNotice").find("out of range: i64 holds -9223372036854775808 to 9223372036854775807"), std::string::npos);
    EXPECT_EQ(text_of(r, "fraction").rfind("not a whole number (i64 holds", 0), 0u) << text_of(r, "fraction");
    EXPECT_EQ(text_of(r, "typed"), "9007199254740993");
    EXPECT_EQ(text_of(r, "state"), "yes");
    EXPECT_EQ(texts_of(r, "reloaded"), (std::vector<std::string>{"9007199254740993", "5"}));
    const std::string saved = stored(agent, "big");
    EXPECT_EQ(input_of(saved, "reset", "in-2"), "9007199254740993");
    EXPECT_EQ(input_of(saved, "loop", "in-2"), "5");  // the refused value was not taken
    EXPECT_EQ(input_of(saved, "loop", "in-1"), "1");
    // The agent runs the saved file: 2^53+1 and 1+2+3+4+5.
    const auto logs = run_logs(agent.dir(), "data/big.json");
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(), "9007199254741008");
}

// A chain of log nodes from the start event, one per (id, type, value) constant.
std::string log_chain(const std::vector<std::array<std::string, 3>>& constants) {
    std::string ops = R"({"NodeAdd":{"id":"start","type":"event/on_start","position":[0,0],"inputs":[],)"
                      R"("outputs":[{"id":"out-0","label":"flow","valueType":"flow"}]}})";
    std::string previous = "start";
    int x = 0;
    for (const auto& [id, type, value] : constants) {
        x += 320;
        ops += fmt::format(R"(,{{"NodeAdd":{{"id":"{}","type":"debug/log/2","position":[{},0],"inputs":[)"
                           R"({{"id":"in-0","label":"flow","valueType":"flow"}},)"
                           R"({{"id":"in-1","label":"Log","valueType":"{}","value":{}}}],)"
                           R"("outputs":[{{"id":"out-0","label":"flow","valueType":"flow"}}]}}}})",
                           id, x, type, value);
        ops += fmt::format(R"(,{{"ConnectionAdd":{{"source":"{}","sourceHandle":"out-0","target":"{}","targetHandle":"in-0"}}}})",
                           previous, id);
        previous = id;
    }
    return R"({"vantorelVersion":"0.6.0","operations":[)" + ops + "]}";
}

TEST(EditorJourney, IntegersOf128BitsSurviveOpenEditSaveAndRun) {
    VANTOREL_REQUIRE_BROWSER();
    const fs::path dir = journey_dir("wide-integers");
    const std::string low = "-170141183460469231731687303715884105728";
    const std::string high = "340282366920938463463374607431768211455";
    const std::string json = R"({"big":12345678901234567890123})";
    write_text(dir / "data" / "wide.json", log_chain({{{"low", "i128", low}},
                                                      {{"high", "u128", high}},
                                                      {{"past", "u128", "18446744073709551617"}},
                                                      {{"json", "json", json}}}));
    WebAgent agent(dir);
    auto [r, output] = walk(agent, "wide-integers", "journey-wide-integers.mjs", {"wide"});
    SCOPED_TRACE(output);
    EXPECT_EQ(texts_of(r, "shown"), (std::vector<std::string>{low, high, "18446744073709551617", json}));
    EXPECT_EQ(texts_of(r, "marked"), (std::vector<std::string>{"", "", "", ""}));
    EXPECT_EQ(text_of(r, "typed"), "18446744073709551618");
    EXPECT_EQ(text_of(r, "state"), "yes");
    const std::string debug_json = R"(JsonValue(Object {"big": Number(12345678901234567890123)}))";
    EXPECT_EQ(texts_of(r, "log"), (std::vector<std::string>{low, high, "18446744073709551618", debug_json}));
    const std::string saved = stored(agent, "wide");
    EXPECT_EQ(input_of(saved, "low", "in-1"), low);
    EXPECT_EQ(input_of(saved, "high", "in-1"), high);
    EXPECT_EQ(input_of(saved, "past", "in-1"), "18446744073709551618");
    EXPECT_EQ(input_of(saved, "json", "in-1"), json);
    EXPECT_EQ(run_logs(agent.dir(), "data/wide.json"), (std::vector<std::string>{low, high, "18446744073709551618", debug_json}));
}

// A failed run has its own state, and marks the node that failed.
TEST(EditorJourney, AFailedRunIsToldApartFromAFinishedOneAndMarksItsNode) {
    VANTOREL_REQUIRE_BROWSER();
    const fs::path dir = journey_dir("failed-run");
    const std::string graph =
        R"({"vantorelVersion":"0.6.0","operations":[)"
        R"({"NodeAdd":{"id":"start","type":"event/on_start","position":[0,0],"inputs":[],"outputs":[{"id":"out-0","label":"flow","valueType":"flow"}]}},)"
        R"({"NodeAdd":{"id":"div","type":"math/integer/div","position":[0,200],"inputs":[{"id":"in-0","label":"A","valueType":"i64","value":6},{"id":"in-1","label":"B","valueType":"i64","value":0}],"outputs":[{"id":"out-0","label":"Result","valueType":"i64"}]}},)"
        R"({"NodeAdd":{"id":"log","type":"debug/log/2","position":[320,0],"inputs":[{"id":"in-0","label":"flow","valueType":"flow"},{"id":"in-1","label":"Log","valueType":"i64"}],"outputs":[{"id":"out-0","label":"flow","valueType":"flow"}]}},)"
        R"({"ConnectionAdd":{"source":"start","sourceHandle":"out-0","target":"log","targetHandle":"in-0"}},)"
        R"({"ConnectionAdd":{"source":"div","sourceHandle":"out-0","target":"log","targetHandle":"in-1"}}]})";
    write_text(dir / "data" / "divide.json", graph);
    WebAgent agent(dir);
    auto [r, output] = walk(agent, "failed-run", "journey-failed-run.mjs", {"divide"});
    SCOPED_TRACE(output);
    const auto& failed = r.at("failed").as_object();
    EXPECT_EQ(text_of(failed, "badge"), "failed");
    EXPECT_EQ(text_of(failed, "listed"), "failed");
    EXPECT_EQ(texts_of(failed, "marked"), std::vector<std::string>{"div"});
    EXPECT_EQ(texts_of(failed, "buttons"), (std::vector<std::string>{"close"}));
    EXPECT_TRUE(r.at("closed").as_bool());
    const auto& finished = r.at("finished").as_object();
    EXPECT_EQ(text_of(finished, "badge"), "finished");
    EXPECT_EQ(text_of(finished, "listed"), "finished");
    EXPECT_TRUE(texts_of(finished, "marked").empty());
}

TEST(EditorJourney, APageNeverRunsAnotherVersionThanItShowsWithoutSayingSo) {
    VANTOREL_REQUIRE_BROWSER();
    const fs::path dir = journey_dir("stale");
    write_text(dir / "data" / "loop.json", testing::read_text(testing::source_path("examples/loop/main.json")));
    WebAgent agent(dir);
    auto [r, output] = walk(agent, "stale", "journey-stale.mjs", {"loop", (agent.dir() / "data" / "loop.json").string()});
    SCOPED_TRACE(output);
    const auto followed = texts_of(r, "followed");
    ASSERT_EQ(followed.size(), 3u);
    EXPECT_EQ(followed[0], "3");
    EXPECT_EQ(followed[1], "yes");
    EXPECT_NE(followed[2].find("saved elsewhere"), std::string::npos) << followed[2];
    EXPECT_EQ(texts_of(r, "firstRun"), (std::vector<std::string>{"1", "2", "3", "6"}));
    const auto& asked = r.at("asked").as_object();
    EXPECT_NE(text_of(asked, "text").find("Run would run the stored version"), std::string::npos) << text_of(asked, "text");
    EXPECT_EQ(texts_of(asked, "choices"), (std::vector<std::string>{"theirs", "mine", "cancel"}));
    EXPECT_EQ(texts_of(r, "secondRun"), (std::vector<std::string>{"1", "2", "3"}));
}

// A graph of 5,000 nodes opens framed whole in the free canvas with an overview, the fit button
// frames it again, and at 100 % a drag that starts on a link pans; a node selected near stays
// selected when the view goes far from it, and Delete removes it.
TEST(EditorJourney, ABigGraphIsFramedWithAnOverviewAndPansFromALink) {
    VANTOREL_REQUIRE_BROWSER();
    WebAgent agent(journey_dir("big"));
    auto [r, output] = walk(agent, "big", "journey-big.mjs", {"5000"});
    SCOPED_TRACE(output);
    for (const char* when : {"opened", "fitted"}) {
        SCOPED_TRACE(when);
        ASSERT_TRUE(r.contains(when) && r.at(when).is_object());
        const auto& f = r.at(when).as_object();
        EXPECT_TRUE(f.at("inPane").as_bool());
        EXPECT_TRUE(f.at("clear").as_bool());
        EXPECT_TRUE(f.at("overview").as_bool());
        EXPECT_LT(f.at("zoom").to_number<double>(), 0.05);  // further out than the old smallest zoom
    }
    EXPECT_TRUE(r.at("movedAway").as_bool());  // so that the fit button had something to do
    EXPECT_TRUE(r.at("linkPoint").as_bool());
    EXPECT_TRUE(r.at("pannedFromLink").as_bool());
    // A drag on the empty canvas beyond the band of drawn nodes moves the view by all of it; the
    // nodes in view then stand where the view puts them, the pane scrolled back.
    ASSERT_TRUE(r.at("emptyPoint").as_bool());
    EXPECT_EQ(support::json::write_compact_json(r.at("viewMovedBy")), support::json::write_compact_json(r.at("longDrag")));
    const auto& after = r.at("afterLongDrag").as_object();
    EXPECT_GT(testing::number_of(after, "inView"), 10);
    EXPECT_LE(testing::number_of(after, "off"), 1);
    EXPECT_EQ(testing::number_of(after, "scrolled"), 0);
    EXPECT_EQ(testing::number_of(after, "shields"), 0);
    // Near, the canvas draws what is in view, not the graph; the selection outlives the view.
    EXPECT_GT(testing::number_of(r, "drawnNear"), 10);
    EXPECT_LT(testing::number_of(r, "drawnNear"), 500);
    const std::string picked = text_of(r, "picked");
    ASSERT_FALSE(picked.empty());
    EXPECT_FALSE(r.at("pickedInViewAway").as_bool());
    EXPECT_EQ(text_of(r, "panelAway"), picked);
    EXPECT_EQ(testing::number_of(r, "nodesAfterDelete"), 4999);
    EXPECT_TRUE(r.at("deletedGone").as_bool());
}

// Palette entries clicked one after the other land in free canvas space, the first in the
// middle; an entry dropped onto a node at the canvas's right edge lands beside it in view.
TEST(EditorJourney, NodesAddedWithoutAPlaceLandInFreeCanvasSpace) {
    VANTOREL_REQUIRE_BROWSER();
    WebAgent agent(journey_dir("palette-places"));
    auto [r, output] = walk(agent, "palette-places", "journey-palette-places.mjs");
    SCOPED_TRACE(output);
    EXPECT_EQ(number_of(r, "count"), 12);
    EXPECT_LT(number_of(r, "firstFromMiddle"), 30);
    ASSERT_TRUE(r.contains("clicked") && r.at("clicked").is_object());
    const auto& clicked = r.at("clicked").as_object();
    EXPECT_EQ(number_of(clicked, "covers"), 2);  // the overview and the zoom buttons were there to avoid
    for (const char* what : {"overlapping", "outOfPane", "covered"}) EXPECT_TRUE(texts_of(clicked, what).empty()) << what;
    EXPECT_TRUE(r.at("dropInView").as_bool());
    EXPECT_TRUE(texts_of(r, "dropOverlapping").empty());
    EXPECT_NE(text_of(r, "dropNotice").find("beside"), std::string::npos) << text_of(r, "dropNotice");
}

// What the page says: a float beyond any float's range, notices that go once mended or once
// another graph opens, a 20-digit number whole in the side panel, an import named after its
// file, a long graph name in a toolbar of one row.
TEST(EditorJourney, ThePageSaysWhatIsWrongAndStopsSayingItOnceMended) {
    VANTOREL_REQUIRE_BROWSER();
    WebAgent agent(journey_dir("texts"));
    auto [r, output] = walk(agent, "texts", "journey-texts.mjs");
    SCOPED_TRACE(output);
    EXPECT_EQ(text_of(r, "tooBig").rfind("out of range", 0), 0u) << text_of(r, "tooBig");
    EXPECT_NE(text_of(r, "tooBigNotice").find("out of range"), std::string::npos);
    for (const char* gone : {"goneWhenMended", "goneInOtherGraph"}) EXPECT_TRUE(r.contains(gone) && r.at(gone).as_bool()) << gone;
    EXPECT_EQ(text_of(r, "untypedNote"), "link or choose a type");
    EXPECT_EQ(text_of(r, "typedNote"), "");
    EXPECT_EQ(text_of(r, "panelValue"), "-9223372036854775808");
    EXPECT_TRUE(r.contains("panelValueWhole") && r.at("panelValueWhole").as_bool());
    EXPECT_EQ(text_of(r, "imported"), "Summing-loop-2");
    EXPECT_EQ(number_of(r, "longName"), 118);
    EXPECT_EQ(number_of(r, "toolbarRows"), 1);
    EXPECT_TRUE(r.contains("fullNameShown") && r.at("fullNameShown").as_bool());
}

TEST(EditorJourney, TwoTabsOnOneGraphNeverOverwriteEachOtherSilently) {
    VANTOREL_REQUIRE_BROWSER();
    WebAgent agent(journey_dir("two-tabs"));
    auto [r, output] = walk(agent, "two-tabs", "journey-two-tabs.mjs", {testing::source_path("examples/loop/main.json").string()});
    SCOPED_TRACE(output);
    const std::string name = text_of(r, "name");
    EXPECT_EQ(texts_of(r, "bFollows"), (std::vector<std::string>{"6", "yes"}));
    const auto& asked = r.at("asked").as_object();
    EXPECT_NE(text_of(asked, "text").find("was changed elsewhere"), std::string::npos);
    EXPECT_EQ(texts_of(asked, "choices"), (std::vector<std::string>{"mine", "theirs", "copy", "cancel"}));
    EXPECT_EQ(support::json::write_compact_json(r.at("theirs")), R"(["2","yes",true])");
    EXPECT_NE(text_of(r, "copy"), name);
    EXPECT_EQ(support::json::write_compact_json(r.at("copyKept")), R"(["2",true,"yes"])");
    EXPECT_EQ(texts_of(r, "aAfterCopy"), (std::vector<std::string>{"3", "yes"}));
    EXPECT_EQ(input_of(stored(agent, text_of(r, "copy")), "loop", "in-1"), "2");
    EXPECT_NE(text_of(r.at("otherAsked").as_object(), "text").find("was changed elsewhere"), std::string::npos);
    EXPECT_NE(text_of(r, "otherTold").find("was saved elsewhere"), std::string::npos) << text_of(r, "otherTold");
    EXPECT_NE(text_of(r, "aTold").find("was saved elsewhere"), std::string::npos) << text_of(r, "aTold");
    EXPECT_NE(text_of(r, "aAsked").find("was changed elsewhere"), std::string::npos);
    EXPECT_EQ(text_of(r, "aCancelled"), "no");
    // The other browser kept its version (from before A's last save), over A's 7.
    const std::string x = stored(agent, name);
    EXPECT_EQ(input_of(x, "loop", "in-2"), "6");
    EXPECT_EQ(input_of(x, "loop", "in-1"), "3");
    EXPECT_TRUE(texts_of(r, "otherErrors").empty());
}

TEST(EditorJourney, AnAgentRestartedUnderThePageLosesNoEditAndThePageSavesAfterwards) {
    VANTOREL_REQUIRE_BROWSER();
    const fs::path dir = journey_dir("restart");
    fs::create_directories(dir);
    const auto shot = screenshot_path("restart");
    auto [r, output] = run_journey("journey-restart.mjs", {"-", shot.string(), testing::agent_program().string(), dir.string(),
                                                           testing::source_path("examples/loop/main.json").string()});
    SCOPED_TRACE(output);
    expect_clean_page(r);
    expect_screenshot(shot);
    EXPECT_EQ(text_of(r, "before"), "no");
    EXPECT_EQ(texts_of(r, "offlineButtons"), (std::vector<std::string>{"Save (offline)", "▶ Run (offline)"}));
    for (const char* key : {"saveOffline", "runOffline"})
        EXPECT_EQ(text_of(r, key).rfind("offline: the agent cannot be reached", 0), 0u) << key << ": " << text_of(r, key);
    EXPECT_EQ(texts_of(r, "keptOffline"), (std::vector<std::string>{"6", "no"}));
    EXPECT_TRUE(r.contains("stillOffline") && r.at("stillOffline").as_bool());
    EXPECT_EQ(text_of(r, "reconnected"), "online");
    EXPECT_EQ(texts_of(r, "keptAfter"), (std::vector<std::string>{"6", "no"}));
    EXPECT_EQ(texts_of(r, "listed"), (std::vector<std::string>{"main"}));
    EXPECT_EQ(text_of(r, "saved"), "yes");
    EXPECT_EQ(texts_of(r, "afterReload"), (std::vector<std::string>{"3", "6", "no"}));
    EXPECT_NE(text_of(r, "reloadedWhileDown").find("The agent cannot be reached"), std::string::npos) << text_of(r, "reloadedWhileDown");
    EXPECT_EQ(texts_of(r, "backAfterDown"), (std::vector<std::string>{"3", "yes"}));
    const std::string saved = testing::read_text(dir / "data" / "main.json");
    EXPECT_EQ(input_of(saved, "loop", "in-2"), "6");
    EXPECT_EQ(input_of(saved, "loop", "in-1"), "3");
}

// Stopped with Ctrl+C and started again on the same port three times, once with a silent
// listener on the port meanwhile: the page comes back each time with the edit kept.
TEST(EditorJourney, APageComesBackAfterEachRestartOfTheAgentEvenAfterASilentPort) {
    VANTOREL_REQUIRE_BROWSER();
    const fs::path dir = journey_dir("reconnect");
    fs::create_directories(dir);
    const auto shot = screenshot_path("reconnect");
    auto [r, output] = run_journey("journey-reconnect.mjs", {"-", shot.string(), testing::agent_program().string(), dir.string(),
                                                             testing::source_path("examples/loop/main.json").string()});
    SCOPED_TRACE(output);
    expect_clean_page(r);
    EXPECT_TRUE(r.contains("silentTook") && r.at("silentTook").as_bool());  // the page did try the silent port
    const auto* rounds = r.if_contains("rounds");
    ASSERT_TRUE(rounds && rounds->is_array() && rounds->as_array().size() == 3u);
    for (const auto& round : rounds->as_array()) {
        EXPECT_TRUE(round.at("online").as_bool()) << support::json::write_compact_json(round);
        EXPECT_EQ(text_of(round.as_object(), "kept"), "7");
    }
    EXPECT_EQ(text_of(r, "saved"), "yes");
}

TEST(EditorJourney, AGraphDeletedInAnotherTabIsShownSoAndStoredAgainOnSaveAndFinishedRunsSaySo) {
    VANTOREL_REQUIRE_BROWSER();
    WebAgent agent(journey_dir("deleted"));
    auto [r, output] = walk(agent, "deleted", "journey-deleted.mjs",
                            {testing::source_path("examples/loop/main.json").string(), testing::source_path("examples/ticker/main.json").string()});
    SCOPED_TRACE(output);
    const std::string name = text_of(r, "name");
    EXPECT_EQ(text_of(r, "shown"), "deleted elsewhere");
    EXPECT_NE(text_of(r, "deletedNotice").find("was deleted elsewhere"), std::string::npos);
    EXPECT_EQ(text_of(r, "runRefused"), "\"" + name + "\" was deleted elsewhere: Save stores it again before it can run.");
    EXPECT_EQ(text_of(r, "runRefused").find("data/"), std::string::npos);
    // Stored again, nothing says it is deleted any more.
    EXPECT_EQ(text_of(r, "noticeAfterSave").find("deleted elsewhere"), std::string::npos) << text_of(r, "noticeAfterSave");
    EXPECT_EQ(texts_of(r.at("asked").as_object(), "choices"), (std::vector<std::string>{"mine", "copy", "cancel"}));
    EXPECT_EQ(support::json::write_compact_json(r.at("listedAgain")), fmt::format(R"([["{0}"],["{0}"]])", name));
    EXPECT_TRUE(fs::exists(agent.dir() / "data" / (name + ".json")));
    // The step inside the for-loop macro names the person's node and a node type, never an id.
    ASSERT_TRUE(r.contains("inside") && r.at("inside").is_object()) << output;
    const auto& inside = r.at("inside").as_object();
    EXPECT_EQ(text_of(inside, "node"), "loop");
    EXPECT_EQ(text_of(inside, "text").rfind("loop › ", 0), 0u) << text_of(inside, "text");
    EXPECT_FALSE(std::regex_search(text_of(inside, "text"), std::regex("[0-9a-f]{8}-[0-9a-f]{4}"))) << text_of(inside, "text");
    // The step line names pins by the labels the nodes show ("Value = 0"), never by pin ids.
    const auto pins = texts_of(r, "stepPins");
    EXPECT_NE(std::find(pins.begin(), pins.end(), "Value"), pins.end()) << ::testing::PrintToString(pins);
    for (const auto& p : pins) EXPECT_FALSE(std::regex_match(p, std::regex("(in|out)-[0-9]+"))) << p;
    // Stepping keeps every node clear of the minimap, which is there at every step.
    EXPECT_TRUE(r.contains("stepCovered") && texts_of(r, "stepCovered").empty()) << output;
    EXPECT_TRUE(r.contains("minimapSeen") && r.at("minimapSeen").as_bool()) << output;
    EXPECT_TRUE(r.contains("inSight") && r.at("inSight").as_bool());
    EXPECT_EQ(text_of(r, "badge"), "finished");
    EXPECT_EQ(text_of(r, "listed"), "finished");
    EXPECT_NE(text_of(r, "telemetry").find("carries no telemetry"), std::string::npos);
    // A finished run shows no rates, though it showed them while it ran.
    EXPECT_FALSE(texts_of(r, "ratesRunning").empty());
    EXPECT_EQ(text_of(r, "tickerBadge"), "finished");
    EXPECT_EQ(text_of(r, "tickerListed"), "finished");
    EXPECT_TRUE(texts_of(r, "ratesFinished").empty()) << support::json::write_compact_json(r.at("ratesFinished"));
    EXPECT_TRUE(texts_of(r, "otherErrors").empty());
}

TEST(EditorJourney, EditGraphOnTheSessionOfARenamedGraphOpensItUnderItsNewName) {
    VANTOREL_REQUIRE_BROWSER();
    WebAgent agent(journey_dir("rename"));
    auto [r, output] = walk(agent, "rename", "journey-rename.mjs");
    SCOPED_TRACE(output);
    EXPECT_EQ(text_of(r, "running"), "running");
    EXPECT_EQ(texts_of(r, "openedHere"), (std::vector<std::string>{"ticker", "yes"}));
    EXPECT_NE(text_of(r, "noticeHere").find("was renamed to \"ticker\""), std::string::npos);
    EXPECT_EQ(text_of(r, "openedThere"), "ticker-2");
    EXPECT_EQ(text_of(r, "sessionName"), text_of(r, "first"));
    EXPECT_NE(text_of(r, "noticeElsewhere").find("\"" + text_of(r, "first") + "\""), std::string::npos);
    EXPECT_TRUE(r.contains("viewKept") && r.at("viewKept").as_bool());
    // An unrelated graph imported later took the first name: opened only when the person says so.
    EXPECT_EQ(text_of(r, "imported"), text_of(r, "first"));
    EXPECT_NE(text_of(r, "asked").find("is not the one this session runs"), std::string::npos);
    EXPECT_EQ(texts_of(r, "stayed"), (std::vector<std::string>{"true", text_of(r, "first")}));
    EXPECT_TRUE(texts_of(r, "otherErrors").empty());
}

}  // namespace
}  // namespace exec_graph_web
