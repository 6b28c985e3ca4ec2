// People using the editor page (headless Chromium, tests/peer/journeys.mjs) against a real
// `vantorel-agent --web` process: a first visit (its screenshot kept as
// build/<preset>/test-artifacts/editor/first-visit.png); coming back to stored graphs and a running
// session, with a reload and a second tab; signing in from another machine with the password
// from the agent's log, alone and twenty at once; working on while one address floods the agent.
// Other machines are the machine's own non-loopback address, or addresses in a network namespace
// that the test makes (root and `ip` needed); each test says in its output which it used. After
// each journey the agent must still run, and its log must hold no sanitizer report.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "exec-graph-web/tests/fixture.hpp"
#include "exec-graph-web/tests/journeys.hpp"
#include "support/tests/require.hpp"
#include "support/tests/tied_child.hpp"

namespace exec_graph_web {
namespace {

namespace fs = std::filesystem;
using testing::peer_dir;
using testing::run_command;

std::string file_text(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A graph that logs the time twice a second.
constexpr std::string_view ticker_graph = R"({"vantorelVersion":"0.6.0","operations":[
{"NodeAdd":{"id":"timer","type":"event/on_timer","position":[0,0],
 "inputs":[{"id":"in-0","label":"Hz","valueType":"f64","value":2.0}],"outputs":[{"id":"out-0","label":"out","valueType":"flow"}]}},
{"NodeAdd":{"id":"clock","type":"robotics/sensors/clock","position":[0,200],"inputs":[],
 "outputs":[{"id":"out-0","label":"Time","valueType":"f64"}]}},
{"NodeAdd":{"id":"show","type":"debug/log","position":[200,0],
 "inputs":[{"id":"in-0","label":"in","valueType":"flow"},{"id":"in-1","label":"time","valueType":"f64"}],
 "outputs":[{"id":"out-0","label":"out","valueType":"flow"}]}},
{"ConnectionAdd":{"source":"timer","sourceHandle":"out-0","target":"show","targetHandle":"in-0"}},
{"ConnectionAdd":{"source":"clock","sourceHandle":"out-0","target":"show","targetHandle":"in-1"}}]})";

// A network namespace of the test's own, its loopback up and `count` more addresses on it
// (10.77.0.2 and on): connections between them stay inside it.
class Namespace {
public:
    static std::optional<Namespace> make(int count) {
        if (::geteuid() != 0 || run_command("command -v ip").empty()) return std::nullopt;
        Namespace ns(fmt::format("vantorel-web-{}", ::getpid()));
        std::string setup = fmt::format("ip netns add {0} && ip -n {0} link set lo up", ns.name);
        for (int i = 0; i < count; ++i) {
            ns.addresses.push_back(fmt::format("10.77.0.{}", i + 2));
            setup += fmt::format(" && ip -n {} addr add {}/32 dev lo", ns.name, ns.addresses.back());
        }
        if (std::system((setup + " 2>/dev/null").c_str()) != 0) return std::nullopt;
        ns.made = true;
        return ns;
    }
    Namespace(Namespace&& o) noexcept : name(std::move(o.name)), addresses(std::move(o.addresses)), made(std::exchange(o.made, false)) {}
    ~Namespace() {
        if (made) (void)std::system(fmt::format("ip netns del {} 2>/dev/null", name).c_str());
    }
    [[nodiscard]] std::vector<std::string> prefix() const { return {"ip", "netns", "exec", name}; }

    std::string name;
    std::vector<std::string> addresses;

private:
    explicit Namespace(std::string n) : name(std::move(n)) {}
    bool made = false;
};

// The machine's first IPv4 address of global scope, if it has one.
std::optional<std::string> own_address() {
    const std::string out = run_command("ip -4 -o addr show scope global 2>/dev/null");
    std::smatch m;
    const std::regex inet(R"(inet (\d+\.\d+\.\d+\.\d+)/)");
    if (!std::regex_search(out, m, inet)) return std::nullopt;
    return m[1];
}

// `vantorel-agent --web` in a fresh working directory (graphs stored beforehand go to its
// ./data), its output in agent.log there. Ended with SIGTERM by its pid, and with the test's
// process should that end first (a tied child).
class Agent {
public:
    Agent(const std::string& host, const std::vector<std::string>& stored, std::vector<std::string> prefix = {}) {
        testing::enter_scratch_directory();
        dir = fs::current_path() / fmt::format("agent-{}", ++started);
        fs::create_directories(dir / "data");
        for (const auto& name : stored) std::ofstream(dir / "data" / (name + ".json")) << ticker_graph;
        log = dir / "agent.log";
        const char* binary_dir = std::getenv("VANTOREL_BINARY_DIR");
        std::vector<std::string> args = std::move(prefix);
        args.push_back((fs::path(binary_dir ? binary_dir : ".") / "vantorel-agent").string());
        for (const char* a : {"--web", "--web-port", "0", "--web-host"}) args.emplace_back(a);
        args.push_back(host);
        std::vector<std::string> env{"NO_COLOR=1"};
        for (char** e = environ; *e != nullptr; ++e)
            if (!std::string_view(*e).starts_with("RUST_LOG=") && !std::string_view(*e).starts_with("NO_COLOR=")) env.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid = support::testing::start_tied_child(
            args, support::testing::ChildSetup().open(1, log.string(), O_WRONLY | O_CREAT | O_TRUNC).dup2(1, 2).chdir(dir.string()),
            envp.data());
        EXPECT_GT(pid, 0) << "cannot start " << args.front();
        exited = pid <= 0;
        const std::regex banner(R"(\|\s+http://\S+:(\d+)\s+\|)");
        for (int i = 0; i < 1200 && port == 0 && alive(); ++i) {
            std::smatch m;
            const std::string text = file_text(log);
            if (std::regex_search(text, m, banner))
                port = static_cast<std::uint16_t>(std::stoi(m[1]));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Agent() { stop(); }

    [[nodiscard]] bool alive() {
        if (exited) return false;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            exit_status = status;
        }
        return !exited;
    }
    // Ends the agent; what its log holds then.
    std::string stop() {
        if (alive()) {
            ::kill(pid, SIGTERM);
            for (int i = 0; i < 400 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (alive()) ::kill(pid, SIGKILL);
            int status = 0;
            if (!exited && ::waitpid(pid, &status, 0) == pid) exited = true;
        }
        return file_text(log);
    }
    [[nodiscard]] std::string url(const std::string& host) const { return fmt::format("http://{}:{}/", host, port); }

    fs::path dir;
    fs::path log;
    pid_t pid = -1;
    std::uint16_t port = 0;
    bool exited = false;
    int exit_status = 0;
    static inline int started = 0;
};

// Runs a journey; its lines (one JSON object each), with the node's own output on failure.
std::vector<std::string> journey(const std::string& name, const std::string& options,
                                 const std::vector<std::string>& prefix = {}) {
    std::string command = "cd '" + peer_dir().string() + "' && exec ";
    for (const auto& p : prefix) command += p + " ";
    command += fmt::format("timeout 240 node journeys.mjs {} '{}' 2>&1", name, options);
    std::vector<std::string> lines;
    std::istringstream out(run_command(command));
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return all;
}

// Whether the journey printed this line (exactly).
bool saw(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The agent ran through the journey and stops cleanly: no sanitizer report in its log.
void expect_agent_survived(Agent& agent) {
    EXPECT_TRUE(agent.alive()) << "the agent ended during the journey";
    const std::string log = agent.stop();
    EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
}

void require_browser() {
    VANTOREL_REQUIRE(fs::exists("/usr/bin/chromium"), "chromium is missing: run scripts/setup");
    VANTOREL_REQUIRE(fs::exists(peer_dir() / "node_modules/puppeteer-core/package.json"),
                     "the npm peers are missing: run scripts/setup");
}

// An agent that listens on every interface prints the addresses a browser opens the page at, the
// loopback one first and this machine's own after it, and the page is served at each of them.
TEST(Journeys, AnAgentOnEveryInterfacePrintsAddressesABrowserCanOpen) {
    Agent agent("0.0.0.0", {});
    ASSERT_NE(agent.port, 0) << file_text(agent.log);
    const std::string log = file_text(agent.log);
    std::vector<std::string> hosts;
    const std::regex row(R"(\|\s+http://([^\s/]+):(\d+)\s+\|)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), row); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ((*it)[2], std::to_string(agent.port));
        hosts.push_back((*it)[1]);
    }
    ASSERT_FALSE(hosts.empty()) << log;
    EXPECT_EQ(hosts.front(), "127.0.0.1") << log;
    EXPECT_EQ(std::count(hosts.begin(), hosts.end(), "0.0.0.0"), 0) << log;
    if (const auto own = own_address()) {
        EXPECT_NE(std::find(hosts.begin(), hosts.end(), *own), hosts.end()) << *own << "\n" << log;
    }
    std::cout << "addresses printed: " << ::testing::PrintToString(hosts) << "\n";
    for (const std::string& host : hosts) {
        // as a browser asks for the page it was given
        const auto page = testing::raw_exchange(
            agent.port, fmt::format("GET / HTTP/1.1\r\nhost: {}:{}\r\nconnection: close\r\n\r\n", host, agent.port), host, host);
        EXPECT_EQ(page.status, 200u) << host;
        EXPECT_EQ(page.header("content-type"), "text/html") << host;
    }
    expect_agent_survived(agent);
}

TEST(Journeys, AFirstVisitCreatesRunsAndStopsAGraph) {
    require_browser();
    Agent agent("127.0.0.1", {});
    ASSERT_NE(agent.port, 0) << file_text(agent.log);
    const auto shot = testing::screenshot_path("first-visit");
    const auto lines = journey("first-visit", fmt::format(R"({{"url":"{}","screenshot":"{}"}})", agent.url("127.0.0.1"), shot.string()));
    SCOPED_TRACE(joined(lines));
    EXPECT_TRUE(saw(lines, R"({"online":true,"catalogue":true,"graphs":[],"sessions":[]})"));
    EXPECT_TRUE(saw(lines, R"({"created":"graph-1","nodes":3,"links":2,"listed":["graph-1"]})"));
    EXPECT_TRUE(saw(lines, R"({"running":true,"sessions":1})"));
    EXPECT_TRUE(saw(lines, R"({"stopped":true,"sessionView":false,"sessions":[]})"));
    EXPECT_TRUE(saw(lines, R"({"errors":[]})"));
    EXPECT_TRUE(saw(lines, R"({"done":true})"));
    EXPECT_TRUE(fs::exists(agent.dir / "data/graph-1.json"));
    ASSERT_TRUE(fs::exists(shot));
    EXPECT_GT(fs::file_size(shot), 10'000u);
    expect_agent_survived(agent);
}

TEST(Journeys, ReloadAndASecondTabWithStoredGraphsAndARunningSession) {
    require_browser();
    Agent agent("127.0.0.1", {"patrol", "survey"});
    ASSERT_NE(agent.port, 0) << file_text(agent.log);
    const auto lines = journey("returning", fmt::format(R"({{"url":"{}","stored":["patrol","survey"]}})", agent.url("127.0.0.1")));
    SCOPED_TRACE(joined(lines));
    EXPECT_TRUE(saw(lines, R"({"tab":1,"graphs":["patrol","survey"]})"));
    EXPECT_TRUE(saw(lines, R"({"tab":1,"running":true})"));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with(R"({"tab":1,"reloaded":true,"graphs":["patrol","survey"],"sessions":[")") &&
               l.ends_with(R"("],"same":true})");
    }));
    EXPECT_TRUE(saw(lines, R"({"tab":1,"history":true})"));
    EXPECT_TRUE(saw(lines, R"({"tab":2,"following":true,"tab1Following":true})"));
    EXPECT_TRUE(saw(lines, R"({"stopped":true,"tab1SessionView":false,"tab2SessionView":false})"));
    EXPECT_TRUE(saw(lines, R"({"errors":[]})"));
    EXPECT_TRUE(saw(lines, R"({"done":true})"));
    expect_agent_survived(agent);
}

TEST(Journeys, SignInFromAnotherMachineWithThePasswordFromTheLog) {
    require_browser();
    // The machine's own address where it has one, else one of a namespace of the test's own.
    const auto own = own_address();
    const std::optional<Namespace> ns = own ? std::nullopt : Namespace::make(1);
    VANTOREL_REQUIRE(own || ns, "no address other than loopback, and no network namespace can be made (root and ip needed)");
    const std::string host = own ? *own : ns->addresses[0];
    if (own)
        std::cout << "another machine: this machine's own address " << host << "\n";
    else
        std::cout << "another machine: address " << host << " in the network namespace " << ns->name << "\n";
    const auto prefix = ns ? ns->prefix() : std::vector<std::string>{};
    Agent agent(host, {"patrol"}, prefix);
    ASSERT_NE(agent.port, 0) << file_text(agent.log);
    const auto lines = journey("remote-sign-in",
                               fmt::format(R"({{"url":"{}","ip":"{}","log":"{}","stored":["patrol"]}})", agent.url(host), host,
                                           agent.log.string()),
                               prefix);
    SCOPED_TRACE(joined(lines));
    EXPECT_TRUE(saw(lines, R"({"asked":true,"appShown":false,"grouped":true})"));
    EXPECT_TRUE(saw(lines, R"({"wrongPassword":"Invalid OTP"})"));
    EXPECT_TRUE(saw(lines, R"({"online":true,"appShown":true,"askedShown":false})"));
    EXPECT_TRUE(saw(lines, R"({"graphs":["patrol"]})"));
    EXPECT_TRUE(saw(lines, R"({"running":true})"));
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with(R"({"cameBack":true,"askedShown":false,"sessions":[")") && l.ends_with(R"(,"same":true})");
    }));
    EXPECT_TRUE(saw(lines, R"({"errors":[]})"));
    EXPECT_TRUE(saw(lines, R"({"done":true})"));
    const std::string log = file_text(agent.log);
    EXPECT_NE(log.find(fmt::format("creating new token for {}", host)), std::string::npos) << log;
    expect_agent_survived(agent);
}

TEST(Journeys, TwentyPeopleOnOtherMachinesSignInAtOnce) {
    require_browser();
    auto ns = Namespace::make(20);
    VANTOREL_REQUIRE(ns, "twenty client addresses need a network namespace of the test's own (root and ip needed)");
    std::cout << "other machines: addresses " << ns->addresses.front() << " to " << ns->addresses.back()
              << " in the network namespace " << ns->name << "\n";
    Agent agent("0.0.0.0", {"patrol", "survey"}, ns->prefix());
    ASSERT_NE(agent.port, 0) << file_text(agent.log);
    std::string ips;
    for (const auto& a : ns->addresses) ips += (ips.empty() ? "\"" : ",\"") + a + "\"";
    const auto lines = journey("many-sign-ins",
                               fmt::format(R"({{"port":{},"ips":[{}],"log":"{}","stored":["patrol","survey"]}})", agent.port,
                                           ips, agent.log.string()),
                               ns->prefix());
    SCOPED_TRACE(joined(lines));
    for (const auto& l : lines)
        if (l.starts_with(R"({"milliseconds")")) std::cout << "steps done after " << l << "\n";
    EXPECT_TRUE(saw(lines, R"({"asked":20})"));
    EXPECT_TRUE(saw(lines, R"({"passwords":20})"));
    EXPECT_TRUE(saw(lines, R"({"signedIn":20,"sameGraphs":true})"));
    EXPECT_TRUE(saw(lines, R"({"errors":[]})"));
    EXPECT_TRUE(saw(lines, R"({"done":true})"));
    expect_agent_survived(agent);
}

TEST(Journeys, AnEditorWorksOnAndANewcomerSignsInWhileOneAddressFloods) {
    require_browser();
    Agent agent("127.0.0.1", {"patrol"});
    ASSERT_NE(agent.port, 0) << file_text(agent.log);
    // More sockets than the agent takes in all, from another loopback address than the browsers'.
    const auto lines = journey("under-flood", fmt::format(R"({{"url":"{}","port":{},"from":"127.0.0.2","sockets":600,"stored":["patrol"]}})",
                                                          agent.url("127.0.0.1"), agent.port));
    SCOPED_TRACE(joined(lines));
    EXPECT_TRUE(saw(lines, R"({"editorRunning":true})"));
    EXPECT_TRUE(saw(lines, R"({"floodRefused":true})"));
    EXPECT_TRUE(saw(lines, R"({"editorLogGoesOn":true})"));
    EXPECT_TRUE(saw(lines, R"({"editorPaused":"paused","editorResumed":"running"})") ||
                std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
                    // a pause can land on a step of the running graph, shown as that step
                    return l.starts_with(R"({"editorPaused":")") && l.ends_with(R"(","editorResumed":"running"})");
                }));
    EXPECT_TRUE(saw(lines, R"({"editorCreated":"graph-1"})"));
    EXPECT_TRUE(saw(lines, R"({"newcomerSignedIn":true,"newcomerFollows":true})"));
    EXPECT_TRUE(saw(lines, R"({"junkWebSocketsClosed":true,"drippedRequestsCut":true})"));
    EXPECT_TRUE(saw(lines, R"({"errors":[]})"));
    EXPECT_TRUE(saw(lines, R"({"done":true})"));
    expect_agent_survived(agent);
}

// SIGTERM or SIGINT in the middle of a save lets it finish: the graph arrives whole, is written
// and answered, and the agent then exits by itself, leaving no temporary file.
TEST(Journeys, AStopInTheMiddleOfASaveLetsItFinishAndAnswer) {
    for (const char* signal : {"SIGTERM", "SIGINT"}) {
        SCOPED_TRACE(signal);
        Agent agent("127.0.0.1", {});
        ASSERT_NE(agent.port, 0) << file_text(agent.log);
        const std::string out = run_command(fmt::format("cd '{}' && exec timeout 90 node save-then-stop.mjs http://127.0.0.1:{} {} {} 2 2>&1",
                                                        peer_dir().string(), agent.port, agent.pid, signal));
        EXPECT_NE(out.find(R"(answer {"id":2,"rpc":{"data":null}})"), std::string::npos) << out;
        for (int i = 0; i < 200 && agent.alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(agent.alive()) << "the agent ends by itself";
        EXPECT_TRUE(WIFEXITED(agent.exit_status) && WEXITSTATUS(agent.exit_status) == 0) << agent.exit_status;
        const std::string log = file_text(agent.log);
        EXPECT_NE(log.find(fmt::format("Received {}, exiting...", signal)), std::string::npos) << log;
        EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
        EXPECT_GT(fs::file_size(agent.dir / "data/big.json"), std::uintmax_t{2'000'000});
        for (const auto& entry : fs::directory_iterator(agent.dir / "data"))
            EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
}

}  // namespace
}  // namespace exec_graph_web
