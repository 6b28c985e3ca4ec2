#pragma once
// The editor page's journeys: a real `vantorel-agent --web` (this build) in a directory of its
// own, and a journey script of the test peer (headless Chromium through puppeteer-core) that
// prints one JSON object. Screenshots go to build/<preset>/test-artifacts/editor/.

#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "exec-graph-web/tests/fixture.hpp"
#include "support/json/parse.hpp"
#include "support/tests/require.hpp"
#include "support/tests/source_tree.hpp"
#include "support/tests/tied_child.hpp"

namespace exec_graph_web::testing {

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

inline std::filesystem::path binary_dir() {
    const char* dir = std::getenv("VANTOREL_BINARY_DIR");
    return dir ? std::filesystem::path(dir) : std::filesystem::current_path();
}

inline std::filesystem::path agent_program() { return binary_dir() / "vantorel-agent"; }

inline std::filesystem::path source_path(std::string_view relative) { return ::support::testing::source_path(relative); }

// Where a journey's picture is kept: build/<preset>/test-artifacts/editor/<name>.png.
inline std::filesystem::path screenshot_path(const std::string& name) {
    const auto dir = binary_dir() / "test-artifacts" / "editor";
    std::filesystem::create_directories(dir);
    const auto shot = dir / (name + ".png");
    std::filesystem::remove(shot);
    return shot;
}

// `vantorel-agent --web` on a port of the system's choosing, in `dir` (its graph store is
// dir/data); ended (by its process id) with the object, and with the test's process should that
// end first (a tied child).
class WebAgent {
public:
    WebAgent(std::filesystem::path dir, const std::string& extra_args = "") : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
        pid_ = ::support::testing::start_tied_child(
            {"/bin/sh", "-c",
             fmt::format("NO_COLOR=1 exec timeout 600 '{}' --web --web-port 0 {} > agent.out 2>&1",
                         agent_program().string(), extra_args)},
            ::support::testing::ChildSetup().chdir(dir_.string()));
        EXPECT_GT(pid_, 0) << "cannot start " << agent_program();
        if (pid_ <= 0) return;
        const std::regex banner(R"(\|\s+(http://127\.0\.0\.1:\d+)\s+\|)");
        for (int i = 0; i < 400 && url_.empty(); ++i) {
            std::smatch m;
            const std::string out = log();
            if (std::regex_search(out, m, banner))
                url_ = m[1].str() + "/";
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~WebAgent() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 200 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    WebAgent(const WebAgent&) = delete;
    WebAgent& operator=(const WebAgent&) = delete;

    [[nodiscard]] const std::string& url() const { return url_; }
    [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
    [[nodiscard]] std::string log() const { return read_text(dir_ / "agent.out"); }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::string url_;
};

// Ends the test (a failure in CI) when Chromium or the peer's npm packages are missing.
#define VANTOREL_REQUIRE_BROWSER()                                                                   \
    do {                                                                                             \
        VANTOREL_REQUIRE(std::filesystem::exists("/usr/bin/chromium"), "chromium is missing: run scripts/setup"); \
        VANTOREL_REQUIRE(std::filesystem::exists(::exec_graph_web::testing::source_path(                         \
                             "exec-graph-web/tests/peer/node_modules/puppeteer-core/package.json")),             \
                         "the web peers' npm packages are missing: run scripts/setup");                         \
    } while (false)

struct JourneyResult {
    boost::json::object result;  // the journey's object; "failure" names the step that failed
    std::string output;          // everything the script printed
};

// Runs `node <script> <args...>` in the test peer's directory and reads the last JSON line.
inline JourneyResult run_journey(const std::string& script, const std::vector<std::string>& args, int timeout_s = 240) {
    std::string command = fmt::format("cd '{}' && exec timeout {} node {}", source_path("exec-graph-web/tests/peer").string(),
                                      timeout_s, script);
    for (const auto& a : args) command += fmt::format(" '{}'", a);
    JourneyResult r;
    r.output = run_command(command + " 2>&1");
    std::istringstream lines(r.output);
    std::string last;
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("{")) last = line;
    if (auto v = support::json::parse(last); v && v->is_object()) r.result = v->as_object();
    return r;
}

inline std::string text_of(const boost::json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

inline std::int64_t number_of(const boost::json::object& o, std::string_view key) {
    auto* v = o.if_contains(key);
    if (!v) return -1;
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64()) return static_cast<std::int64_t>(v->as_uint64());
    return -1;
}

inline std::vector<std::string> texts_of(const boost::json::object& o, std::string_view key) {
    std::vector<std::string> out;
    if (auto* v = o.if_contains(key); v && v->is_array())
        for (const auto& e : v->as_array())
            if (e.is_string()) out.emplace_back(e.as_string());
    return out;
}

// The page ran without a script error and asked no other host for anything.
inline void expect_clean_page(const boost::json::object& r) {
    EXPECT_EQ(text_of(r, "failure"), "");
    EXPECT_TRUE(texts_of(r, "errors").empty()) << "page errors";
    EXPECT_TRUE(texts_of(r, "foreign").empty()) << "requests to other hosts";
}

}  // namespace exec_graph_web::testing
