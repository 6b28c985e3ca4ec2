// The dbg command as an operator uses it: the built executable runs in a real terminal (a
// tmux pane on a private server), keys are typed into it and the screen is read back after
// each one. Without a terminal: what the prompt does at the end of its input and when its
// input cannot be read.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-bin/tests/e2e_support.hpp"
#include "support/tests/tied_child.hpp"

namespace vantorel_agent::e2e {
namespace {

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

struct ToolRun {
    int exit_code = -1;
    std::string out;
};

// Runs a program found on the search path and collects its output (both streams).
ToolRun run_tool(const std::vector<std::string>& args) {
    ToolRun result;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
    const pid_t pid = support::testing::start_tied_child(
        args, support::testing::ChildSetup().open(0, "/dev/null", O_RDONLY).dup2(pipe_fds[1], 1).dup2(pipe_fds[1], 2));
    close(pipe_fds[1]);
    if (pid <= 0) {
        close(pipe_fds[0]);
        return result;
    }
    char buf[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) result.out.append(buf, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

// One tmux session on a server of its own, killed with the object whatever happens in the
// test. The pane runs the agent, then prints its exit code and waits.
class Terminal {
public:
    explicit Terminal(const std::vector<std::string>& agent_args) {
        static std::atomic<int> counter{0};
        socket_ = "vantorel-dbg-e2e-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
        std::string command = "env -u RUST_LOG NO_COLOR=1 LANG=C.UTF-8 LC_ALL=C.UTF-8 " + shell_quote(agent_path());
        for (const std::string& a : agent_args) command += " " + shell_quote(a);
        command += "; echo \"[exit $?]\"; exec sleep 600";
        const ToolRun started = tmux({"-f", "/dev/null", "-u", "new-session", "-d", "-s", name_, "-x", "160", "-y",
                                      "50", command});
        started_ = started.exit_code == 0;
        if (!started_) {
            ADD_FAILURE() << "tmux cannot start: " << started.out;
            return;
        }
        socket_path_ = tmux({"display-message", "-p", "-t", name_, "#{socket_path}"}).out;
        while (!socket_path_.empty() && socket_path_.back() == '\n') socket_path_.pop_back();
    }
    // The last session gone, the server ends; its socket file is left behind.
    ~Terminal() {
        if (!started_) return;
        (void)tmux({"kill-session", "-t", name_});
        if (socket_path_.find(socket_) != std::string::npos) unlink(socket_path_.c_str());
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    [[nodiscard]] bool started() const { return started_; }

    // Types the text as it is, then presses Enter.
    void line(const std::string& text) {
        if (!text.empty()) (void)tmux({"send-keys", "-t", name_, "-l", text});
        keys("Enter");
    }
    // Presses keys by their tmux names ("C-c", "Up", "Enter").
    void keys(const std::string& names) { (void)tmux({"send-keys", "-t", name_, names}); }

    // Everything the pane showed, its scrolled-off history included, so counts only grow.
    [[nodiscard]] std::string screen() { return tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", name_}).out; }

    // Polls the screen (up to 10 s) until the text shows `times` times; the last screen.
    std::string wait_for(const std::string& text, std::size_t times = 1) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::string shown;
        for (;;) {
            shown = screen();
            if (count_of(shown, text) >= times) return shown;
            if (std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "never saw `" << text << "` " << times << " time(s) on the screen:\n" << shown;
        return shown;
    }

private:
    ToolRun tmux(std::vector<std::string> args) const {
        args.insert(args.begin(), {"tmux", "-L", socket_});
        return run_tool(args);
    }

    std::string socket_;
    std::string socket_path_;
    std::string name_ = "dbg";
    bool started_ = false;
};

// Somewhere after an indicator, past blanks, "12/16/2026 01:08:10 PM".
bool shows_clock_after_prompt(const std::string& screen) {
    constexpr std::string_view indicator = "〉";
    constexpr std::string_view form = "dd/dd/dddd dd:dd:dd ";
    for (std::size_t at = screen.find(indicator); at != std::string::npos; at = screen.find(indicator, at + 1)) {
        std::size_t i = at + indicator.size();
        while (i < screen.size() && screen[i] == ' ') ++i;
        if (i == at + indicator.size() || screen.size() - i < form.size() + 2) continue;
        bool fits = true;
        for (std::size_t k = 0; k < form.size() && fits; ++k) {
            const char c = screen[i + k];
            fits = form[k] == 'd' ? (c >= '0' && c <= '9') : c == form[k];
        }
        const std::string_view half(screen.data() + i + form.size(), 2);
        if (fits && (half == "AM" || half == "PM")) return true;
    }
    return false;
}

const std::string blank_position(16, ' ');
const std::string indent(18, ' ');

TEST(DbgE2e, AnOperatorStepsInspectsContinuesRestartsAndLeaves) {
    Terminal term({"dbg", example("loop")});
    ASSERT_TRUE(term.started());

    // the prompt: no position yet, the indicator, and the date and time on the right
    std::string shown = term.wait_for(blank_position + "〉");
    EXPECT_TRUE(shows_clock_after_prompt(shown)) << shown;

    // Enter before any command: only a new prompt
    term.line("");
    shown = term.wait_for(blank_position + "〉", 2);
    EXPECT_FALSE(contains(shown, "error")) << shown;

    // the first step stops at the node after the start
    term.line("s");
    term.wait_for("rese variable/s 〉");
    term.line("bt");
    shown = term.wait_for(" 0 reset variable/set/2 0");

    // a step shows the node, the values it received and that it ran
    term.line("s");
    shown = term.wait_for(indent + "has finished execution");
    EXPECT_TRUE(contains(shown, indent + "reset variable/set/2\n" + indent + "    input: Some(VarName(\"total\"))\n" + indent +
                                    "    input: Some(0)\n" + indent + "has finished execution"))
        << shown;
    // Enter repeats the step
    term.line("");
    shown = term.wait_for(indent + "has finished execution", 2);
    EXPECT_TRUE(contains(shown, indent + "    input: Some(\"loop::index\")\n" + indent + "    input: Some(1)\n"))
        << shown;

    // continue runs to the end: the graph's log lines show the values it printed
    term.line("c");
    shown = term.wait_for(": 15\n");
    for (const char* n : {": 1\n", ": 2\n", ": 3\n", ": 4\n", ": 5\n"}) EXPECT_TRUE(contains(shown, n)) << shown;
    EXPECT_TRUE(contains(shown, "INFO vantorel_agent::dbg::agent: NodeId(")) << shown;
    term.line("s");
    term.wait_for("execution completed, press `r` to restart");

    // mistakes are explained and the prompt comes back
    term.line("stepp");
    term.wait_for("error: unrecognized subcommand 'stepp'");
    term.line("s 'x");
    term.wait_for("missing closing quote");

    // restart loads the project again and steps from its start
    const std::size_t stops = count_of(term.screen(), "rese variable/s 〉");
    term.line("r");
    term.line("s");
    term.wait_for("rese variable/s 〉", stops + 1);

    term.line("h");
    shown = term.wait_for("exit, q       - exit the debugger");
    EXPECT_TRUE(contains(shown, "help, h       - print this help\nrestart, r    - restart the project\n")) << shown;

    term.line("q");
    shown = term.wait_for("[exit 0]");
}

TEST(DbgE2e, CtrlCAndCtrlDLeaveWithSuccessAndTheHistoryRecallsLines) {
    {
        Terminal term({"dbg", example("loop")});
        ASSERT_TRUE(term.started());
        term.wait_for(blank_position + "〉");
        // Keys go in only while the prompt is up: between lines the terminal is back in its
        // ordinary mode, where Ctrl-C and Ctrl-D mean something else.
        const std::string at_reset = "rese variable/s 〉";
        term.line("s");
        term.wait_for(at_reset);
        term.line("bt");
        term.wait_for(" 0 reset variable/set/2 0");
        term.wait_for(at_reset, 2);
        // Up brings back "bt"; Ctrl-D on a line with text deletes the character under the
        // cursor instead of leaving
        term.keys("Up");
        term.keys("Left");
        term.keys("C-d");
        term.keys("Enter");
        term.wait_for("error: unrecognized subcommand 'b'");
        term.wait_for(at_reset, 3);
        // three lines back: "s"
        for (int i = 0; i < 3; ++i) term.keys("Up");
        term.keys("Enter");
        std::string shown = term.wait_for(indent + "has finished execution");
        term.wait_for("loop variable/s 〉");
        term.keys("C-c");
        shown = term.wait_for("[exit 0]");
        EXPECT_TRUE(contains(shown, "\nreceived CtrlC, exitting...\n")) << shown;
    }
    {
        Terminal term({"dbg", example("loop")});
        ASSERT_TRUE(term.started());
        term.wait_for(blank_position + "〉");
        term.keys("C-d");
        const std::string shown = term.wait_for("[exit 0]");
        EXPECT_TRUE(contains(shown, "\nreceived CtrlD, exitting...\n")) << shown;
    }
}

TEST(DbgE2e, WithoutATerminalTheEndOfInputLeavesAndAReadFailureFails) {
    AgentRun eof = run_agent({"dbg", example("loop")}, {.timeout = std::chrono::seconds(30)});
    EXPECT_EQ(eof.exit_code, 0) << eof.out << eof.err;
    EXPECT_TRUE(contains(eof.out, "received CtrlD, exitting...\n")) << eof.out;

    TempDir dir;
    AgentRun unreadable =
        run_agent({"dbg", example("loop")}, {.stdin_path = dir.path(), .timeout = std::chrono::seconds(30)});
    EXPECT_EQ(unreadable.exit_code, 1) << unreadable.out << unreadable.err;
    EXPECT_TRUE(contains(unreadable.out, "the debugger's line editor failed: cannot read a line: Is a directory"))
        << unreadable.out;
    EXPECT_FALSE(contains(unreadable.out, "exitting")) << unreadable.out;

    // the first setup failing ends the command before any prompt
    AgentRun missing = run_agent({"dbg", dir.file("missing.json")}, {.timeout = std::chrono::seconds(30)});
    EXPECT_EQ(missing.exit_code, 1) << missing.out << missing.err;
    EXPECT_TRUE(contains(missing.out, "ERROR vantorel_agent: ")) << missing.out;
    EXPECT_FALSE(contains(missing.out, "exitting")) << missing.out;

    dir.write("macro.json",
              R"({"vantorelVersion":"0.6.0","operations":[)"
              R"({"NodeAdd":{"id":"in","type":"macro/entry","position":[0,0],"inputs":[],"outputs":[{"id":"out-0","label":"out","valueType":"flow"}]}},)"
              R"({"NodeAdd":{"id":"out","type":"macro/exit","position":[0,0],"inputs":[{"id":"in-0","label":"in","valueType":"flow"}],"outputs":[]}}]})");
    AgentRun macro = run_agent({"dbg", dir.file("macro.json")}, {.timeout = std::chrono::seconds(30)});
    EXPECT_EQ(macro.exit_code, 1) << macro.out << macro.err;
    EXPECT_TRUE(contains(macro.out, "can only execute event or function graphs")) << macro.out;
}

}  // namespace
}  // namespace vantorel_agent::e2e
