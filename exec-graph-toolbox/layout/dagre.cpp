/*
 * Turns node sizes and edges into positions by splicing them as JSON into an embedded script,
 * feeding that script to a child process and parsing what it prints between two marker lines.
 * run_dagre drives the path: dagre_input_json builds the literal, run_child moves the bytes and
 * owns the process, then text_between_markers and read_dagre_output decode the answer. Node
 * identity is positional throughout: entry i of the sizes is node i in the script and entry i of
 * the result. Errors travel back as support::Result values, and the exit status is checked before
 * the output is looked at.
 */
#include "exec-graph-toolbox/layout/dagre.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "support/json/record.hpp"
#include "support/process.hpp"
#include "support/json/write.hpp"
#include "support/text/echo.hpp"
#include "support/text/utf8.hpp"

// POSIX leaves this declaration to the program; run_child passes it on so that the child inherits
// the environment.
extern char** environ;

namespace exec_graph_toolbox::layout {

namespace {

// Nodes are keyed by the text of their index and read back by the same index, which keeps the
// positions in input order. The graph is not a multigraph, so a repeated source and target pair
// counts as one edge.
constexpr std::string_view script_text = R"script(// Layered layout of a node graph; the input is put in place of the placeholder below.
import dagre from "npm:@dagrejs/dagre@^1";

type LayoutInput = {
  armor: string;
  nodes: [number, number][];
  edges: [number, number][];
};

const input: LayoutInput = "$INPUT_RAW$";

const graph = new dagre.graphlib.Graph();
graph.setGraph({ rankdir: "LR" });
graph.setDefaultEdgeLabel(() => ({}));
input.nodes.forEach(([width, height], index) => {
  graph.setNode(String(index), { width, height, index });
});
for (const [source, target] of input.edges) {
  graph.setEdge(String(source), String(target));
}
dagre.layout(graph);

const positions = input.nodes.map((_, index) => {
  const node = graph.node(String(index));
  return [node.x, node.y, node.rank];
});
console.log(input.armor);
console.log(JSON.stringify({ positions }));
console.log(input.armor);
)script";

// The quotes belong to the pattern: replacing them too leaves an object literal in the script
// instead of a string that holds JSON.
constexpr std::string_view placeholder = "\"$INPUT_RAW$\"";

struct ChildOutput {
    // The exit code, or 128 plus the signal number for a child ended by a signal: SIGKILL, 9,
    // gives 137.
    int status = 0;
    std::string out;
    std::string err;
    bool err_cut = false;  // the child wrote more to its standard error than was kept
};

// Takes the descriptor by reference and leaves -1 behind, so a second call does nothing and cannot
// close a number that was reused meanwhile. The poll loop in run_child also reads -1 as "this pipe
// is finished".
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A write that reports a closed reader as EPIPE instead of raising SIGPIPE in the process.
ssize_t write_quietly(int fd, std::string_view bytes) {
    sigset_t pipe_signal;
    sigset_t previous;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    // A SIGPIPE that was already pending came from elsewhere, so it must not be swallowed below.
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // Saved at once, because the signal calls that follow may overwrite errno.
    const int code = errno;
    // The failed write left a SIGPIPE pending on this thread. It is taken out while still blocked,
    // since restoring the mask first would deliver it; the zero timeout keeps the call from
    // waiting.
    if (n < 0 && code == EPIPE && !was_pending) {
        const timespec no_wait{0, 0};
        while (::sigtimedwait(&pipe_signal, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = code;
    return n;
}

// "deno error:\n" and the child's error output: invalid UTF-8 replaced, control characters
// other than line breaks and tabs escaped, an ellipsis where it was cut.
support::Error deno_error(const ChildOutput& child) {
    std::string text = "deno error:\n";
    // No limit is needed here because run_child has already held the text to error_limit bytes.
    support::text::append_echo(text, support::text::lossy_utf8(child.err),
                               {.limit = support::text::EchoForm::unlimited, .multiline = true, .cut = child.err_cut});
    return support::Error(std::move(text));
}

// On Linux, EPIPE (32) gives "Broken pipe (os error 32)".
support::Error os_error(int code) { return support::Error(fmt::format("{} (os error {})", std::strerror(code), code)); }

// Waits for the child to end, up to the deadline; true once it has ended (and been reaped).
support::Result<bool> reap_before(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // waitpid has no timeout, hence the polling with WNOHANG. It runs before the clock is
        // read, so a child that has already ended counts as ended even when the deadline has
        // passed.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return true;
        if (done < 0 && errno != EINTR) return support::fail(os_error(errno));
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Sleeps 5 ms, or less when the deadline is nearer: with 2 ms left the nap is 2 ms.
        const auto nap = std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(5));
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(nap).count();
        const timespec pause{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        ::nanosleep(&pause, nullptr);
    }
}

// Kills the child and every process of its group (what it started, unless they left the
// group), and reaps the child; a killed child ends at once.
void kill_and_reap(pid_t pid) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    // Blocking is acceptable here because SIGKILL cannot be caught or ignored. Giving up on EINTR
    // would leave a zombie behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Starts the program with three pipes, writes `input` to it, collects both outputs and waits
// for it. Whatever happens, the child is ended and reaped by the deadline: one that keeps
// its pipes open, one that closes them and goes on running, and one that writes more than
// the limits all stop there. A child that leaves before taking its whole input fails the
// write; its error output travels with that failure.
support::Result<ChildOutput> run_child(const DagreRunner& runner, std::string_view input) {
    // The -1 values let the failure path below close just the pipes that were opened.
    int in_pipe[2] = {-1, -1};
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    // Close-on-exec keeps the parent's ends out of the child. If the child inherited the write end
    // of its own input, it would not see end of file there.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int code = errno;
        for (int* p : {in_pipe, out_pipe, err_pipe}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
        return support::fail(os_error(code));
    }
    posix_spawn_file_actions_t actions;
    // dup2 clears close-on-exec on the copies, so descriptors 0, 1 and 2 survive the exec while
    // the originals vanish.
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // The directory changes in the child alone; the parent's own stays as it is.
    if (runner.working_directory) posix_spawn_file_actions_addchdir_np(&actions, runner.working_directory->c_str());

    // argv needs writable char pointers, so the arguments live in local strings that outlast the
    // spawn call.
    std::string program = runner.program;
    std::string run = "run";
    std::string local_packages = "--node-modules-dir=manual";
    std::string offline = "--cached-only";
    std::string dash = "-";
    char* argv[] = {program.data(), run.data(), local_packages.data(), offline.data(), dash.data(), nullptr};
    // The child leads a process group of its own, so that ending it ends what it started too.
    pid_t pid = -1;
    const int spawned = support::process::spawn(pid, program.c_str(), argv, environ,
                                                {.actions = &actions, .search_path = true, .own_group = true});
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copies of the child's ends: output reads reach end of file only
    // when no write end is left open, and a write reports EPIPE only when no reader is left.
    close_fd(in_pipe[0]);
    close_fd(out_pipe[1]);
    close_fd(err_pipe[1]);
    if (spawned != 0) {
        close_fd(in_pipe[1]);
        close_fd(out_pipe[0]);
        close_fd(err_pipe[0]);
        if (spawned == ECANCELED)
            return support::fail(fmt::format("the layout runner was not started: {}", support::process::stopping_text));
        return support::fail(support::Error("layout feature requires `deno` to be installed", os_error(spawned)));
    }

    ::fcntl(in_pipe[1], F_SETFL, ::fcntl(in_pipe[1], F_GETFL) | O_NONBLOCK);
    ChildOutput result;
    std::optional<support::Error> failure;       // ends the run: the child is killed
    std::optional<support::Error> write_failure;  // the child stopped reading: it may still explain why
    std::size_t written = 0;
    // The loop closes the input after the last byte is written, which does not happen when there
    // are no bytes, so end of file is sent here.
    if (input.empty()) close_fd(in_pipe[1]);
    const auto deadline = std::chrono::steady_clock::now() + runner.timeout;
    bool timed_out = false;
    char buffer[65536];
    // All three pipes are served together, because writing the whole input first could deadlock
    // with a child blocked on a full output pipe.
    while (!failure && (out_pipe[0] >= 0 || err_pipe[0] >= 0 || in_pipe[1] >= 0)) {
        pollfd fds[3];
        nfds_t count = 0;
        // Closed pipes are skipped, so a slot number does not identify a pipe. Once the input is
        // done, slot 0 is the standard output; the pointer leads back to the right variable.
        int* owners[3];
        auto watch = [&](int& fd, short events) {
            if (fd < 0) return;
            fds[count] = pollfd{fd, events, 0};
            owners[count++] = &fd;
        };
        watch(in_pipe[1], POLLOUT);
        watch(out_pipe[0], POLLIN);
        watch(err_pipe[0], POLLIN);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast truncates, so less than a millisecond left already counts as timed out.
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // Waits at most a second per turn, which also keeps the value within int. When nothing is
        // ready, every revents is zero and the loop returns to the deadline check.
        const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            failure = os_error(errno);
            break;
        }
        for (nfds_t i = 0; i < count && !failure; ++i) {
            // Hang-up and error events pass this test too; the read or write that follows then
            // shows what happened.
            if (fds[i].revents == 0) continue;
            int& fd = *owners[i];
            if (&fd == &in_pipe[1]) {
                // The pipe is non-blocking, so a write may take just part of the rest. `written`
                // marks where the next one resumes, and EAGAIN simply waits for another turn.
                const ssize_t n = write_quietly(fd, input.substr(written));
                if (n < 0 && errno == EPIPE) {
                    // Kept apart from `failure` so that the loop goes on and collects the child's
                    // error output.
                    write_failure = os_error(EPIPE);
                    close_fd(fd);
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    failure = os_error(errno);
                    close_fd(fd);
                } else if (n > 0) {
                    written += static_cast<std::size_t>(n);
                    if (written == input.size()) close_fd(fd);
                }
                continue;
            }
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            // A read error ends this pipe just as end of file does.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                close_fd(fd);
                continue;
            }
            if (n < 0) continue;
            const std::string_view got(buffer, static_cast<std::size_t>(n));
            if (&fd == &out_pipe[0]) {
                // The layout is useless once cut: stop the child rather than read on.
                if (result.out.size() + got.size() > runner.output_limit) {
                    failure = support::Error(fmt::format("layout program wrote more than {} bytes to its standard output",
                                                         runner.output_limit));
                    break;
                }
                result.out.append(got);
            } else {
                // Keep the start of the error output, read and drop the rest.
                const std::size_t room = runner.error_limit - std::min(result.err.size(), runner.error_limit);
                result.err.append(got.substr(0, room));
                if (got.size() > room) result.err_cut = true;
            }
        }
    }
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);

    // The pipes are closed, but the child may go on running: it gets until the deadline.
    int status = 0;
    if (!timed_out && !failure) {
        auto ended = reap_before(pid, status, deadline);
        if (!ended) failure = std::move(ended.error());
        else timed_out = !*ended;
    }
    // When reap_before returned true, neither flag is set, so a pid that was already reaped, and
    // may be reused, is not signalled.
    if (timed_out || failure) kill_and_reap(pid);
    if (timed_out) {
        return support::fail(fmt::format("layout program did not finish within {} ms", runner.timeout.count()));
    }
    if (failure) return support::fail(std::move(*failure));
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (write_failure) {
        // A child that exited with 0 and said nothing has no explanation to add, so the bare write
        // error is returned; otherwise its error output becomes the cause.
        if (result.status == 0 && result.err.empty()) return support::fail(std::move(*write_failure));
        return support::fail(support::Error(write_failure->message(), deno_error(result)));
    }
    return result;
}

}  // namespace

// The static is built on the first call and shared by later ones, so returning a reference is
// valid.
const support::json::RecordSpec& json_record(std::type_identity<DagreOutput>) {
    static const auto spec = support::json::record_spec<DagreOutput>(
        "DagreOutput", {support::json::required_field<&DagreOutput::positions>("positions")});
    return spec;
}

support::Result<DagreOutput> read_dagre_output(std::string_view text) {
    auto output = support::json::from_text<DagreOutput>(text);
    // The layout output names a null where the record should be "null", as a tree reader does.
    constexpr std::string_view unit = "invalid type: unit value, ";
    // A message starting "invalid type: unit value, expected" comes out starting "invalid type:
    // null, expected"; other errors pass unchanged.
    if (!output && output.error().message().starts_with(unit)) {
        return support::fail("invalid type: null, " + output.error().message().substr(unit.size()));
    }
    return output;
}

std::string dagre_input_json(std::span<const NodeSize> sizes, std::span<const LayoutEdge> edges) {
    std::string out = "{\"armor\":";
    // The marker travels through the input, so the script prints the very constant that
    // text_between_markers compares with.
    support::json::append_string(out, layout_marker);
    out += ",\"nodes\":[";
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (i > 0) out += ',';
        out += '[';
        support::json::append_f64(out, sizes[i].width);
        out += ',';
        support::json::append_f64(out, sizes[i].height);
        out += ']';
    }
    out += "],\"edges\":[";
    for (std::size_t i = 0; i < edges.size(); ++i) {
        if (i > 0) out += ',';
        out += '[';
        support::json::append_u64(out, edges[i].source);
        out += ',';
        support::json::append_u64(out, edges[i].target);
        out += ']';
    }
    out += "]}";
    return out;
}

std::string_view dagre_script() noexcept { return script_text; }

DagreRunner installed_layout_runner() {
    DagreRunner runner;
    const char* dir = std::getenv("VANTOREL_LAYOUT_DIR");
    runner.working_directory = dir != nullptr ? std::string(dir) : std::string(VANTOREL_LAYOUT_DIR);
    const std::string installed = *runner.working_directory + "/node_modules/deno/deno";
    // When this check fails, `program` keeps its default and is looked up on the search path.
    if (::access(installed.c_str(), X_OK) == 0) runner.program = installed;
    return runner;
}

std::string text_between_markers(std::string_view output) {
    // These are views into `output`; the joined copy is made before returning, so the result does
    // not depend on the caller's buffer.
    std::vector<std::string_view> collected;
    bool inside = false;
    while (!output.empty()) {
        const std::size_t end = output.find('\n');
        // Without a final line break `end` is npos, and substr then takes the whole rest as the
        // last line.
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line == layout_marker) {
            // With M for the marker line, "x\nM\na\r\nb\nM\ny" yields "a\nb".
            if (inside) break;
            inside = true;
            continue;
        }
        if (inside) collected.push_back(line);
    }
    std::string out;
    for (std::size_t i = 0; i < collected.size(); ++i) {
        if (i > 0) out += '\n';
        out += collected[i];
    }
    return out;
}

support::Result<std::vector<LayoutPosition>> run_dagre(std::span<const NodeSize> sizes,
                                                       std::span<const LayoutEdge> edges, const DagreRunner& runner) {
    std::string script(script_text);
    // The placeholder has to be present in script_text: with npos as position, replace would throw
    // std::out_of_range.
    script.replace(script.find(placeholder), placeholder.size(), dagre_input_json(sizes, edges));

    auto child = run_child(runner, script);
    if (!child) return support::fail(std::move(child.error()));
    if (child->status != 0) return support::fail(deno_error(*child));

    auto output = read_dagre_output(text_between_markers(support::text::lossy_utf8(child->out)));
    if (!output) return support::fail(std::move(output.error()));
    // auto_layout indexes the result by node number, so a shorter list would be read past its end.
    if (output->positions.size() != sizes.size()) {
        return support::fail(fmt::format("internal error, {} != {}", sizes.size(), output->positions.size()));
    }
    std::vector<LayoutPosition> positions;
    positions.reserve(output->positions.size());
    for (const auto& [x, y, rank] : output->positions) positions.push_back({x, y, rank});
    return positions;
}

}  // namespace exec_graph_toolbox::layout
