/*
 * Answers the calls and feeds the channels of the editor's realtime server: storing graphs,
 * listing node types and macros, running sessions and streaming events. make_realtime_server ties
 * the handlers to their names and gives them copies of the state they share. A handler typically
 * reads its parameters from JSON text, does file work on the blocking pool, and returns JSON text
 * or a call error, often a short one with the detail in the log. Changes to the store are also
 * sent as web events, which the event channel forwards to its subscribers.
 */
#include "exec-graph-web/calls.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include <fmt/core.h>

#include "exec-graph-agent/connector.hpp"
#include "exec-graph-connector/hub.hpp"
#include "exec-graph-agent/multi_agent.hpp"
#include "exec-graph-proto/web/params.hpp"
#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/graph/catalogue.hpp"
#include "exec-graph-runner/graph/constants.hpp"
#include "exec-graph-runner/graph/meta.hpp"
#include "exec-graph-runner/registry/macros.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-toolbox/graphv6.hpp"
#include "exec-graph-toolbox/versions/load.hpp"
#include "exec-graph-web/token.hpp"
#include "exec-graph-web/web_connector.hpp"
#include "ros-monitor-lib/json.hpp"
#include "support/async/blocking.hpp"
#include "support/file.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"
#include "support/log.hpp"
#include "support/text/echo.hpp"
#include "support/text/utf8.hpp"

namespace exec_graph_web::calls {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = support::json;
namespace ma = exec_graph_connector::multi_agent;
namespace web = exec_graph_proto::web;
using exec_graph_toolbox::graphv6::GraphV6;
using realtime::CallError;
using realtime::CallResult;
using realtime::ChannelStream;
using realtime::Publish;

namespace {

constexpr std::string_view log_target = "exec_graph_web";

CallError failure(std::string message) { return {realtime::internal_error, std::move(message)}; }
CallError bad_request(std::string message) { return {realtime::bad_request, std::move(message)}; }

// Empty data is read as the JSON text null, so a call without parameters gets the record reader's
// own message. A record that does not read becomes a bad_request carrying that message.
template <class R>
std::expected<R, CallError> read_params(std::string_view data) {
    auto r = web::read_record<R>(data.empty() ? std::string_view("null") : data);
    if (!r) return std::unexpected(bad_request(r.error().message()));
    return std::move(*r);
}

// The same path serves as the file of a stored graph and, in session_create, as the project
// location of a session on it.
std::string graph_path(std::string_view name) { return fmt::format("{}/{}.json", store_dir, name); }

std::string report(const exec_graph_toolbox::error::GraphError& e) {
    std::string out;
    exec_graph_toolbox::error::format_graph_errors(e, out);
    return out;
}

// The pretty 0.6 text the store keeps of a migrated document. A constant that a run would refuse
// for the type of its pin is refused here, before the store is touched: the reply and the log
// give the run's message, at its node and pin. (A stored file is read as it is: one stored
// before this check still loads, and its run reports the constant.)
std::expected<std::string, CallError> checked_store_text(const GraphV6& graph,
                                                         const exec_graph_runner::registry::RegistryHandle& registry) {
    {
        // The guard lives only for this block, so the registry is not held locked while the text
        // is written below.
        auto guard = registry->read();
        if (!guard) return std::unexpected(failure(std::string(exec_graph_runner::registry::registry_lock_poisoned_text)));
        if (auto checked = exec_graph_runner::graph::check_constants(graph, **guard); !checked) {
            // The run's report, "invalid graph" in the place of its "Error".
            std::string text = report(checked.error());
            support::log::error(log_target, "{}", text);
            // The log has the whole report already; only the reply changes its lead, so "Error: x"
            // is sent as "invalid graph: x". A report without that lead is kept whole.
            constexpr std::string_view lead = "Error: ";
            if (text.starts_with(lead)) text.erase(0, lead.size());
            return std::unexpected(failure("invalid graph: " + text));
        }
    }
    return exec_graph_toolbox::versions::graph_to_text(graph.document(), true);
}

// A document of any version as the text the store keeps; "invalid graph" (logged) when it is
// no graph.
std::expected<std::string, CallError> store_text(boost::json::value document,
                                                 const exec_graph_runner::registry::RegistryHandle& registry) {
    auto graph = exec_graph_toolbox::versions::upgrade_graph<GraphV6>(std::move(document));
    if (!graph) {
        support::log::error(log_target, "{}", report(graph.error()));
        return std::unexpected(failure("invalid graph"));
    }
    return checked_store_text(*graph, registry);
}

// The same from the document's text, read once and written once without a tree; none (not
// logged) when it does not read so: the caller then takes the route through the tree, for the
// error it reports.
std::optional<std::expected<std::string, CallError>> store_text_of(
    std::string_view document, const exec_graph_runner::registry::RegistryHandle& registry) {
    auto graph = exec_graph_toolbox::versions::parse_graph_document<GraphV6>(document);
    if (!graph) return std::nullopt;
    // The two layers of the result differ: an empty optional means the document did not read this
    // way, while an error inside means it read and was refused. A refused constant is therefore
    // final, and the callers do not try the tree for it.
    return checked_store_text(*graph, registry);
}

support::Result<void> write_graph(std::string_view name, const std::string& text) {
    std::error_code ec;
    // A directory that is already there is no error, so the first save creates the store and later
    // ones pass through.
    fs::create_directories(std::string(store_dir), ec);
    if (ec) return support::fail(ec.message());
    return support::write_file_atomic(graph_path(name), text);
}

// The number after "graph-" of a store entry's stem: digits with one optional "+", 32 bits.
std::optional<std::uint32_t> graph_number(std::string_view stem) {
    // The prefix has six characters, so fewer than seven leave no number. "graph-7" gives 7,
    // "graph-+12" gives 12 and "graph-007" gives 7; "graph-+" and "graph-1a" give none.
    if (stem.size() < 7 || !stem.starts_with("graph-")) return std::nullopt;
    std::string_view rest = stem.substr(6);
    if (rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        // Testing after each digit keeps n within 32 bits before the next multiplication, so the
        // 64-bit sum cannot overflow however long the name is. 4294967295 is accepted and
        // 4294967296 is not.
        if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
}

// One more than the largest number of the store's entries (any kind, any extension); 1 when none.
// Past the last 32-bit number it counts on in 64 bits (such names count for nothing themselves).
support::Result<std::uint64_t> next_graph_number() {
    std::error_code ec;
    std::uint64_t largest = 0;
    // A failed open or step also turns the iterator into the end, so the loop stops either way;
    // only the test of ec after it tells a broken listing from a complete one. Without that test a
    // number could be chosen from half a listing.
    for (fs::directory_iterator it(std::string(store_dir), ec), end; !ec && it != end; it.increment(ec)) {
        std::string stem = it->path().stem().string();
        if (!support::text::is_valid_utf8(stem)) continue;
        // stem() drops the last extension only: "graph-3.json" and a directory "graph-3" both
        // count as 3, while "graph-3.json.bak" leaves "graph-3.json", which is no number.
        if (auto n = graph_number(stem)) largest = std::max<std::uint64_t>(largest, *n);
    }
    if (ec) return support::fail(ec.message());
    return largest + 1;
}

// Moves `from` to `to` unless `to` exists; false (and `from` kept) when it does.
support::Result<bool> move_unless_present(const std::string& from, const std::string& to) {
    // The kernel tests for `to` and renames in one step, so of two callers after the same name
    // just one can succeed. A separate existence test would leave a gap between them.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) return support::fail(support::os_error_text(errno));
    // A file system without the no-replace rename: a hard link is made only where no name is.
    if (::link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return false;
        return support::fail(support::os_error_text(errno));
    }
    ::unlink(from.c_str());
    // The text already stands under its final name, so a failed unlink does not matter to the
    // caller; a leftover ".creating-" name is one that remove_store_temporaries looks for.
    return true;
}

// The leading dot keeps such files out of list_graph_names, and graph_number does not match them.
// remove_store_temporaries finds them by this prefix, so the uses have to stay in step.
constexpr std::string_view creating_prefix = ".creating-";

// Writes `text` as the store's next "graph-{n}" and returns the name. Calls that overlap (in
// this process or another) may choose the same number; only one of them gets the file, the
// others choose again. A number whose name is taken (by an overlapping call, or by a name that
// counts for nothing, such as a number past 32 bits) is passed over: the next choice is at least
// one more. The text is complete under its temporary name (which no listing shows) before it
// gets its own.
support::Result<std::string> create_graph_file(const std::string& text) {
    constexpr int attempts = 1000;
    std::error_code ec;
    fs::create_directories(std::string(store_dir), ec);
    if (ec) return support::fail(ec.message());
    std::random_device random;
    // Sixteen random hex digits keep overlapping calls off each other's temporary file. It lies in
    // the store directory itself because neither a rename nor a hard link can cross file systems.
    const std::string temp = fmt::format("{}/{}{:08x}{:08x}", store_dir, creating_prefix, random(), random());
    VR_TRY_VOID(support::write_file_atomic(temp, text));
    std::uint64_t at_least = 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        auto n = next_graph_number();
        if (!n) {
            ::unlink(temp.c_str());
            return std::unexpected(std::move(n.error()));
        }
        // If the largest entry is graph-3, the first choice is 4; if another call takes 4 first,
        // at_least becomes 5. The listing alone is not enough: with graph-4294967295 and
        // graph-4294967296 stored, it gives 4294967296 each time, as the second name is not
        // counted, and only at_least moves the choice on to 4294967297.
        const std::uint64_t number = std::max(*n, at_least);
        std::string name = fmt::format("graph-{}", number);
        auto moved = move_unless_present(temp, graph_path(name));
        if (!moved) {
            ::unlink(temp.c_str());
            return std::unexpected(std::move(moved.error()));
        }
        if (*moved) return name;
        // Reached only when the name was taken; the temporary file is still in place, so the next
        // round tries to move the same complete text.
        at_least = number + 1;
    }
    ::unlink(temp.c_str());
    return support::fail(fmt::format("no free graph number after {} attempts", attempts));
}

}  // namespace

// Goes by names alone and cannot tell an abandoned temporary from one being written at this
// moment, so it must run while no write to the store is under way. Errors are not reported: the
// listing simply ends, or the entry is left where it is.
void remove_store_temporaries() {
    std::error_code ec;
    for (fs::directory_iterator it(std::string(store_dir), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!support::is_write_temporary(name) && !name.starts_with(creating_prefix)) continue;
        // The checks on one entry use their own error codes, because the loop stops as soon as ec
        // is set and one bad entry should not end the sweep.
        std::error_code kind;
        if (!it->is_regular_file(kind)) continue;
        std::error_code removed;
        // remove gives false both on an error and when the file is already gone, so the log names
        // only what this call removed.
        if (fs::remove(it->path(), removed))
            support::log::info(log_target, "removed {}, left by a write to the store that did not end",
                               support::text::echo(it->path().string()));
    }
}

namespace {

// ---- graph store calls ----

asio::awaitable<CallResult> graphs_list(std::string) {
    auto listing = [] { return list_graph_names(); };
    auto names = co_await support::async::run_blocking(std::move(listing));
    if (!names) {
        // A store directory that does not exist yet is no failure. It gives an empty reply text,
        // while a store that exists but holds no graph gives "[]".
        if (names.error().not_found) co_return std::string();
        support::log::error(log_target, "failed to list graphs: {}", names.error().message);
        co_return std::unexpected(failure("failed to list graphs"));
    }
    boost::json::array a;
    for (auto& n : *names) a.emplace_back(n);
    co_return json::write_compact_json(a);
}

// Takes a whole graph document and stores it under a number chosen here. The text is first read
// directly; only if that fails is it parsed into a tree, to find which error to give: text that is
// not JSON is a bad_request, and JSON that is no graph ends as "invalid graph".
asio::awaitable<CallResult> graph_create(WebState state, std::string data) {
    const std::string_view document = data.empty() ? std::string_view("null") : std::string_view(data);
    auto text = store_text_of(document, state.registry);
    if (!text) {
        auto value = json::parse(document);
        if (!value) co_return std::unexpected(bad_request(value.error().message()));
        text = store_text(std::move(*value), state.registry);
    }
    // One of the two routes has filled `text` by now, so this test asks only whether the document
    // was accepted.
    if (!*text) co_return std::unexpected(std::move(text->error()));
    // The scan for a free number and the writing touch the disk, so they run on the blocking pool;
    // the text is moved into the job, as nothing here needs it afterwards.
    auto creation = [text = std::move(**text)] { return create_graph_file(text); };
    auto name = co_await support::async::run_blocking(std::move(creation));
    if (!name) {
        support::log::error(log_target, "failed to save graph: {}", name.error().message());
        co_return std::unexpected(failure("failed to save graph"));
    }
    (void)state.events.send({events::WebEvent::Kind::graph_created, {}, *name, false});
    // The caller did not choose the name, so the reply carries it, for example
    // {"saved_as":"graph-4"}. The same name has just gone out to the event channel.
    std::string reply = R"({"saved_as":)";
    json::append_string(reply, *name);
    reply += '}';
    co_return reply;
}

// What loading a stored file of `bytes` holds at its peak: its text, its document and the
// reply's text, about 8 bytes a byte of the file (measured on a 62 MB graph of 240,000 nodes).
std::size_t load_weight(std::uintmax_t bytes) {
    // The size is capped before it is multiplied, so the product cannot overflow size_t. A file of
    // 62,000,000 bytes weighs 496,000,000.
    constexpr std::uintmax_t per_byte = 8;
    return static_cast<std::size_t>(std::min<std::uintmax_t>(bytes, std::numeric_limits<std::size_t>::max() / per_byte) *
                                    per_byte);
}

// Works in two jobs: the first only asks for the file's size, which gives the weight under which
// the second is queued to read, parse and write out the graph. The size is an estimate for the
// pool, so a file that changes between the two is still read as it then is.
asio::awaitable<CallResult> graph_load(std::string data) {
    auto params = read_params<web::GraphLoadParams>(data);
    if (!params) co_return std::unexpected(params.error());
    // The file, its document and the reply exist only inside the job, which weighs what they
    // hold at once: the pool runs as many large loads at once as its budget holds, however many
    // the callers ask for.
    std::string path = graph_path(params->name);
    auto sizing = [path] {
        std::error_code ec;
        const std::uintmax_t bytes = fs::file_size(path, ec);
        // An unknown size counts as zero and is not reported here; the loading job looks at the
        // file itself and tells a missing one from other trouble.
        return ec ? std::uintmax_t{0} : bytes;
    };
    const std::uintmax_t bytes = co_await support::async::run_blocking(std::move(sizing));
    // none: no such file
    auto loading = [path = std::move(path)]() -> std::optional<support::Result<std::string>> {
        std::error_code ec;
        // A missing file gives false with ec clear. If the test itself fails, the job goes on to
        // the read, whose error then says what is wrong.
        if (!fs::exists(path, ec) && !ec) return std::nullopt;
        auto text = support::read_file_bytes(path);
        if (!text) return std::unexpected(std::move(text.error()));
        // The reply is written anew from the parsed document and is not the file's own bytes, so a
        // file that is no graph is found here and never sent.
        auto graph = exec_graph_toolbox::versions::parse_graph_document<GraphV6>(*text);
        if (!graph) return support::fail(report(graph.error()));
        return exec_graph_toolbox::versions::graph_to_text(graph->document());
    };
    auto reply = co_await support::async::run_blocking(std::move(loading), load_weight(bytes));
    // A missing graph is a successful reply of null, not an error, so a caller has to test for it.
    // A file that exists but does not load is the error case below.
    if (!reply) co_return std::string("null");
    if (!*reply) {
        support::log::error(log_target, "failed to load graph: {}", reply->error().message());
        co_return std::unexpected(failure("failed to load graph"));
    }
    co_return std::move(**reply);
}

asio::awaitable<CallResult> graph_save(WebState state, std::string data) {
    // The document read from the call's text once; only a call that does not read so is read
    // again, through a tree, for the reply that one gives.
    std::string name;
    std::optional<std::expected<std::string, CallError>> text;
    // This record gives the graph as text, so it can go straight to store_text_of. If the
    // parameters or the document do not read, `text` stays empty and the block below takes over; a
    // refused constant fills it with an error and skips that block.
    if (auto params = read_params<web::GraphSaveText>(data)) {
        name = std::move(params->name);
        text = store_text_of(params->graph.text, state.registry);
    }
    if (!text) {
        auto params = read_params<web::GraphSaveParams>(data);
        if (!params) co_return std::unexpected(params.error());
        // Set again, as the first reading may have failed before it had a name.
        name = std::move(params->name);
        text = store_text(std::move(params->graph), state.registry);
    }
    if (!*text) co_return std::unexpected(std::move(text->error()));
    // The job gets a copy of the name because the event after the write still needs it, whereas
    // the text is moved.
    auto writing = [name, text = std::move(**text)] { return write_graph(name, text); };
    auto written = co_await support::async::run_blocking(std::move(writing));
    if (!written) {
        support::log::error(log_target, "failed to save graph: {}", written.error().message());
        co_return std::unexpected(failure("failed to save graph"));
    }
    // Every page that shows the graph learns that the stored one changed.
    (void)state.events.send({events::WebEvent::Kind::graph_saved, {}, std::move(name), false});
    co_return std::string("null");
}

asio::awaitable<CallResult> graph_destroy(events::WebEvents::Sender events, std::string data) {
    auto params = read_params<web::GraphDestroyParams>(data);
    if (!params) co_return std::unexpected(params.error());
    auto removal = [path = graph_path(params->name)] {
        std::error_code removed;
        // remove reports a file that was not there as false without an error. Turning that into
        // no_such_file_or_directory lets a single code carry success, a missing file and a real
        // failure out of the job.
        if (!fs::remove(path, removed) && !removed) removed = std::make_error_code(std::errc::no_such_file_or_directory);
        return removed;
    };
    const std::error_code ec = co_await support::async::run_blocking(std::move(removal));
    if (ec) {
        // Deleting a graph that is not there is told to the caller but not logged, unlike other
        // errors. In both cases no event is sent, since the store did not change.
        if (ec == std::errc::no_such_file_or_directory) co_return std::unexpected(failure("graph not found"));
        support::log::error(log_target, "failed to delete graph: {}", ec.message());
        co_return std::unexpected(failure("failed to delete graph"));
    }
    (void)events.send({events::WebEvent::Kind::graph_destroyed, {}, params->name, false});
    co_return std::string("null");
}

// ---- catalogue and macros ----

asio::awaitable<CallResult> nodes_list(exec_graph_runner::registry::RegistryHandle registry, std::string) {
    // The catalogue is built anew from the registry for each call and is not kept between calls.
    auto meta = exec_graph_runner::graph::try_build_node_catalogue(registry, std::nullopt);
    if (!meta) {
        support::log::error(log_target, "failed to generate list of nodes: {}", meta.error().message());
        co_return std::unexpected(failure("failed to generate list of nodes"));
    }
    co_return json::write_compact_json(exec_graph_runner::graph::catalogue_to_value(*meta));
}

asio::awaitable<CallResult> macro_list(exec_graph_runner::registry::RegistryHandle registry, std::string) {
    // There is no co_await between taking the view and the end of the function, so the registry is
    // not held across a suspension. Keep it that way if steps are added.
    auto view = registry->read();
    if (!view) co_return std::unexpected(failure("registry lock poisoned"));
    boost::json::array a;
    for (auto& name : (*view)->macro_names()) a.emplace_back(name);
    co_return json::write_compact_json(a);
}

asio::awaitable<CallResult> macro_load(exec_graph_runner::registry::RegistryHandle registry, std::string data) {
    auto params = read_params<web::MacroLoadParams>(data);
    if (!params) co_return std::unexpected(params.error());
    // The entry is shared, so the view can be given up at the end of the block and the graph
    // written without it; this pointer keeps the entry alive in the meantime.
    std::shared_ptr<const exec_graph_runner::registry::MacroEntry> entry;
    {
        auto view = registry->read();
        if (!view) co_return std::unexpected(failure("registry lock poisoned"));
        entry = (*view)->get_macro(params->name);
    }
    // An unknown macro is answered with null, as graph_load answers an unknown graph.
    if (!entry) co_return std::string("null");
    co_return exec_graph_toolbox::versions::graph_to_text(entry->graph.document());
}

// ---- sessions ----

std::string id_reply(const ma::Uuid& id) {
    std::string out = R"({"id":)";
    json::append_string(out, id.to_string());
    out += '}';
    return out;
}

// Both calls that create a session end here: the project at `location` is linked first, then a
// session is opened on the link. `remote` only changes how a failed creation is told: a stored
// graph's report is logged, names its file and goes out as bad_request, while a remote one goes
// out as a failure, not logged here. A failed link is handled alike for both.
asio::awaitable<CallResult> create_from(WebState state, std::string location, bool start_paused, bool remote) {
    // The connector made here is what session_stream later looks for in the session's link;
    // through it a subscriber gets the logs and telemetry.
    auto shared = std::make_shared<web_connector::WebConnectorShared>();
    // A copy, since the location is needed again to name the file if the session cannot be
    // created.
    std::string uri = location;
    auto link = co_await exec_graph_connector::connector::connect_project(
        std::make_unique<web_connector::WebConnector>(shared), std::move(uri), state.runtime);
    if (!link) {
        std::string text = report(link.error());
        support::log::error(log_target, "failed to load graph: {}", text);
        co_return std::unexpected(bad_request(std::move(text)));
    }
    auto id = co_await ma::create_session(*state.agents, std::move(*link), start_paused, state.runtime);
    if (!id) {
        if (remote) co_return std::unexpected(failure(report(id.error())));
        // The stored graph's file is named first, as `run` names the file it runs.
        std::string text = report(exec_graph_toolbox::error::in_file(std::move(id.error()), location));
        support::log::error(log_target, "failed to create session: {}", text);
        co_return std::unexpected(bad_request(std::move(text)));
    }
    co_return id_reply(*id);
}

asio::awaitable<CallResult> session_create(WebState state, std::string data) {
    auto params = read_params<web::SessionCreateParams>(data);
    if (!params) co_return std::unexpected(params.error());
    // A stored graph's location is its file path. Its existence is not tested here, so a missing
    // file shows up as an error of the link or of the session.
    co_return co_await create_from(std::move(state), graph_path(params->name), params->start_paused, false);
}

asio::awaitable<CallResult> session_create_remote(WebState state, std::string data) {
    auto params = read_params<web::SessionCreateRemoteParams>(data);
    if (!params) co_return std::unexpected(params.error());
    co_return co_await create_from(std::move(state), std::move(params->project_uri), params->start_paused, true);
}

// For calls that have nothing to return: success is the JSON text null. An error goes out as
// bad_request with its message alone, not the longer text of report.
CallResult null_or(std::expected<void, exec_graph_toolbox::error::GraphError> r) {
    if (!r) return std::unexpected(bad_request(r.error().message()));
    return std::string("null");
}

asio::awaitable<CallResult> session_destroy(WebState state, std::string data) {
    auto params = read_params<web::SessionDestroyParams>(data);
    if (!params) co_return std::unexpected(params.error());
    co_return null_or(ma::destroy_session(*state.agents, params->id));
}

asio::awaitable<CallResult> session_action(WebState state, std::string data) {
    auto params = read_params<web::SessionActionParams>(data);
    if (!params) co_return std::unexpected(params.error());
    co_return null_or(ma::trigger_session_action(*state.agents, params->id, std::move(params->action)));
}

// Pause, resume and step differ only in their parameter record and command. As template parameters
// these give each call its own plain function, which with_state can bind like the others.
template <class Params, ma::SessionCommand Command>
asio::awaitable<CallResult> session_debug_call(WebState state, std::string data) {
    auto params = read_params<Params>(data);
    if (!params) co_return std::unexpected(params.error());
    co_return null_or(ma::send_session_command(*state.agents, params->id, Command));
}

// ---- event channel ----

asio::awaitable<void> forward_web_events(events::WebEvents::Receiver rx, Publish publish) {
    for (;;) {
        auto e = co_await rx.recv();
        if (!e) {
            if (e.error().kind == support::async::BroadcastError::Kind::closed) co_return;
            continue;  // fell behind: go on with the oldest event still held
        }
        // The publish is awaited before the next receive, which keeps the events in order. It also
        // means that a slow subscriber can make this receiver fall behind and lose the oldest
        // events.
        co_await publish(events::encode_web_event(*e));
    }
}

asio::awaitable<void> forward_session_events(ma::SessionEvents::Receiver rx, Publish publish) {
    for (;;) {
        auto e = co_await rx.recv();
        if (!e) {
            if (e.error().kind == support::async::BroadcastError::Kind::closed) co_return;
            continue;
        }
        // Session events are turned into web events first, so the channel has a single form of
        // message whichever of its two sources it comes from.
        co_await publish(events::encode_web_event(events::web_event_from_session_event(*e)));
    }
}

asio::awaitable<void> event_channel_stream(WebState state, Publish publish) {
    using namespace asio::experimental::awaitable_operators;
    // Both subscriptions come before the listings below. A graph or session that appears while the
    // lists are made is then caught by the receiver; the other way round it could be missed by
    // both. The price is that one may be told twice, once from the list and once as an event.
    auto web_rx = state.events.subscribe();
    auto session_rx = ma::subscribe_session_events(*state.agents);
    // Each event is a named local: a braced temporary in the awaited call is destroyed twice by g++ 12.
    auto listing = [] { return list_graph_names(); };
    auto listed = co_await support::async::run_blocking(std::move(listing));
    // A store that cannot be listed is passed over here without an error, and the stream goes on
    // with the sessions and the live events.
    if (auto& names = listed) {
        for (auto& name : *names) {
            const events::WebEvent event{events::WebEvent::Kind::graph_created, {}, std::move(name), false};
            co_await publish(events::encode_web_event(event));
        }
    }
    for (const auto& s : ma::list_sessions(*state.agents)) {
        const events::WebEvent event = events::session_created_event(s);
        co_await publish(events::encode_web_event(event));
    }
    // The two loops run side by side and the stream ends when both have ended. If one throws, the
    // operator cancels the other.
    co_await (forward_web_events(std::move(web_rx), publish) && forward_session_events(std::move(session_rx), publish));
}

// ---- session stream ----

void append_trace(std::string& out, const exec_graph_toolbox::error::StackTrace& trace) {
    out += '[';
    bool first = true;
    for (const auto& frame : trace) {
        // exchange returns the old value and clears the flag, so the first frame gets no comma and
        // later ones do.
        if (!std::exchange(first, false)) out += ',';
        out += '[';
        json::append_string(out, frame.node);
        out += ',';
        if (!frame.pin) {
            out += "null";
        } else {
            out += frame.pin->direction == exec_graph_toolbox::error::PinDirection::In ? R"({"in":)" : R"({"out":)";
            json::append_string(out, frame.pin->pin);
            out += '}';
        }
        out += ']';
    }
    out += ']';
}

}  // namespace

std::string shown_text(std::string text) {
    if (text.size() <= 100) return text;
    // The limit is in bytes, so the cut may fall inside a UTF-8 character; the loop steps back
    // while the byte at the cut continues one. With a two-byte character at bytes 99 and 100, the
    // cut moves from 100 to 99, the whole character is dropped and the ellipsis follows.
    std::size_t cut = 100;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "\u2026";
    return text;
}

// Whole microseconds, rounded down, and 0 for a count of 0 instead of a division by zero. One
// second and 500,000 nanoseconds over 2 runs gives (1,000,000 + 500) / 2 = 500,250.
std::uint64_t average_us(std::uint64_t secs, std::uint32_t nanos, std::uint32_t count) {
    if (count == 0) return 0;
    return (secs * 1'000'000 + nanos / 1000) / count;
}

std::string encode_log(const web_connector::WebLogEntry& e) {
    std::string out;
    out.reserve(128);
    // The wall clock time is held in microseconds but sent in milliseconds, rounded down:
    // 1,234,567 becomes 1234. The elapsed time stays in microseconds. The doubled brace is fmt's
    // way of writing a single one.
    out += fmt::format(R"({{"type":"log","ts_real_ms":{},"ts_elapsed_us":{},"message":)", e.real_us / 1000, e.elapsed_us);
    json::append_string(out, e.message);
    // Level 0 is sent as debug and any other value as error, so a new level would need its own
    // branch here.
    out += e.level == 0 ? R"(,"level":"debug","source":)" : R"(,"level":"error","source":)";
    append_trace(out, e.source);
    out += '}';
    return out;
}

std::string encode_telemetry(const web_connector::WebTelemetry& t) {
    std::string out;
    out.reserve(128);
    out += fmt::format(R"({{"type":"telemetry","ts_real_ms":{},"ts_elapsed_us":{},"data":[)", t.real_us / 1000,
                       t.elapsed_us);
    // A number that is not finite still takes its place in the list, so the positions and the
    // length of the data are kept.
    for (std::size_t i = 0; i < t.data.size(); ++i) {
        if (i > 0) out += ',';
        json::append_f64(out, t.data[i]);  // not finite: null
    }
    out += R"(],"source":)";
    append_trace(out, t.source);
    out += '}';
    return out;
}

namespace {

// Values travel as their debug text, cut to a bounded length, so a large input or output cannot
// swell a state message. The receiver sees strings whatever the value's type.
std::string shown_value(const exec_graph_runner::core::Value& v) {
    return shown_text(exec_graph_runner::core::debug_text(v.ref()));
}

void append_pairs(std::string& out, const exec_graph_connector::agent_task::SessionState::Pairs& pairs) {
    boost::json::object o;
    // Assigning by key means that a name given twice appears once, with its later value.
    for (const auto& [name, value] : pairs) o[name] = shown_value(value);
    json::write_json(out, o);
}

// Running and paused are fixed texts without further fields. The other kinds share the node, the
// execution pin and the inputs; a finish adds its outputs and an error adds its report, so a
// reader has to look at "state" before expecting either.
std::string encode_state(const exec_graph_connector::agent_task::SessionState& s) {
    using K = exec_graph_connector::agent_task::SessionState::Kind;
    if (s.kind == K::running) return R"({"type":"state","state":"running"})";
    if (s.kind == K::paused) return R"({"type":"state","state":"paused"})";
    std::string out = R"({"type":"state","state":)";
    // With running and paused gone, whatever is neither a start nor a finish is written as
    // exec_error.
    json::append_string(out, s.kind == K::exec_start ? "exec_start" : s.kind == K::exec_finish ? "exec_finish" : "exec_error");
    out += R"(,"node":[)";
    // The node's path is split into its parts and sent as a list of names, which is empty when the
    // state has no node.
    if (s.node) {
        bool first = true;
        for (const auto& loc : exec_graph_toolbox::error::split_node_path(*s.node)) {
            if (!std::exchange(first, false)) out += ',';
            json::append_string(out, loc.node);
        }
    }
    out += R"(],"exec_pin":)";
    if (s.exec_pin)
        json::append_string(out, *s.exec_pin);
    else
        out += "null";
    out += R"(,"inputs":)";
    append_pairs(out, s.inputs);
    if (s.kind == K::exec_finish) {
        out += R"(,"outputs":)";
        append_pairs(out, s.outputs);
    }
    if (s.kind == K::exec_error) {
        out += R"(,"error":)";
        json::append_string(out, s.error ? report(*s.error) : std::string());
    }
    out += '}';
    return out;
}

// Sends two lists in one message: how often each flow output was followed, and the average time of
// each node, for example [["a","next",3]] and [["a",250]]. Both are keyed by internal ids in the
// snapshot and translated to names through the graph's metadata, so the graph must be the one the
// counts were taken on.
std::string encode_heatmap(const exec_graph_connector::agent_task::StatsSnapshot& stats,
                           const exec_graph_runner::graph::Graph& graph) {
    std::string out = R"({"type":"heatmap","heatmap":[)";
    bool first = true;
    // Without metadata the lookups below all give nothing, and both lists go out empty.
    const auto* meta = graph.meta.get();
    for (const auto& [key, count] : stats.link_counts) {
        auto node = meta ? meta->nodes.node_name_of(key.source) : std::nullopt;
        auto pin = meta ? meta->nodes.flow_output_name(key.source, static_cast<std::size_t>(key.outflow)) : std::nullopt;
        // An id that has no name is skipped. The comma is decided only after this test, so a
        // skipped entry leaves no stray comma behind.
        if (!node || !pin) continue;
        if (!std::exchange(first, false)) out += ',';
        out += '[';
        json::append_string(out, *node);
        out += ',';
        json::append_string(out, *pin);
        out += fmt::format(",{}]", count);
    }
    out += R"(],"node_avg_time_us":[)";
    // The second list starts afresh; without this its first entry would begin with a comma.
    first = true;
    for (const auto& [id, time] : stats.node_times) {
        auto node = meta ? meta->nodes.node_name_of(id) : std::nullopt;
        // A node that has no runs counted is left out, so it is not shown with an average of 0.
        if (!node || time.count == 0) continue;
        if (!std::exchange(first, false)) out += ',';
        out += '[';
        json::append_string(out, *node);
        out += fmt::format(",{}]", average_us(time.total.secs, time.total.nanos, time.count));
    }
    out += "]}";
    return out;
}

// The watched sources publish their current value, then each new one, until their sender goes.
asio::awaitable<void> actions_source(exec_graph_connector::connector::ActionNames::Receiver rx, Publish publish) {
    for (;;) {
        // The names are copied into the array before the publish, so the borrowed list is not used
        // across the suspension.
        boost::json::array a;
        for (auto& n : rx.borrow_and_update()) a.emplace_back(n);
        co_await publish(R"({"type":"actions","actions":)" + json::write_compact_json(a) + "}");
        const bool changed = co_await rx.changed();
        if (!changed) co_return;
    }
}

asio::awaitable<void> state_source(exec_graph_connector::agent_task::SessionStateCell::Receiver rx, Publish publish) {
    for (;;) {
        // There may be no state yet; then nothing is sent and the source waits for the first one.
        if (auto s = rx.borrow_and_update()) co_await publish(encode_state(*s));
        const bool changed = co_await rx.changed();
        if (!changed) co_return;
    }
}

asio::awaitable<void> stats_source(exec_graph_connector::agent_task::StatsCell::Receiver rx,
                                   std::shared_ptr<const exec_graph_runner::graph::Graph> graph, Publish publish) {
    for (;;) {
        // This source waits before it reads, unlike the two above: counts that are already there
        // when a subscriber joins are sent only with the next change.
        const bool changed = co_await rx.changed();
        if (!changed) co_return;
        if (auto s = rx.borrow_and_update()) co_await publish(encode_heatmap(*s, *graph));
    }
}

asio::awaitable<void> connector_source(std::optional<web_connector::WebConnectorEvents::Receiver> rx, Publish publish) {
    // A session whose connector is not a WebConnector has no receiver. Ending at once lets the
    // other sources of session_stream carry on without this one.
    if (!rx) co_return;
    for (;;) {
        auto e = co_await rx->recv();
        if (!e) {
            if (e.error().kind == support::async::BroadcastError::Kind::closed) co_return;
            continue;
        }
        // An event is taken to be either a log entry or telemetry; std::get throws on anything
        // else, so a further kind would need its own branch here.
        if (auto* log = std::get_if<web_connector::WebLogEntry>(&*e))
            co_await publish(encode_log(*log));
        else
            co_await publish(encode_telemetry(std::get<web_connector::WebTelemetry>(*e)));
    }
}

// Feeds one subscriber: first the initial graph, then the log entries kept so far, then four live
// sources side by side. The stream ends when all four have ended.
asio::awaitable<void> session_stream(ma::SessionHandle handle, std::string initial, Publish publish) {
    using namespace asio::experimental::awaitable_operators;
    auto actions = exec_graph_connector::connector::subscribe_action_names(*handle.connector);
    // The graph goes first because the later messages name its nodes and pins.
    co_await publish(std::move(initial));
    std::optional<web_connector::WebConnectorEvents::Receiver> events;
    if (auto* web = exec_graph_connector::connector::connector_as<web_connector::WebConnector>(handle.connector->connector())) {
        // The history is sent in full before connector_source starts to read the receiver, so old
        // entries come ahead of new ones. Events arriving meanwhile wait in the receiver, which
        // may fall behind if they are too many.
        auto [history, rx] = web_connector::subscribe(*web->shared());
        events.emplace(std::move(rx));
        for (const auto& entry : history) co_await publish(encode_log(entry));
    }
    // Each source takes its own receiver out of the handle, while the graph is passed as a shared
    // pointer that stats_source needs for the names in the heatmap.
    co_await (actions_source(std::move(actions), publish) && state_source(std::move(handle.state), publish) &&
              stats_source(std::move(handle.statistics), handle.graph, publish) &&
              connector_source(std::move(events), publish));
}

asio::awaitable<std::expected<ChannelStream, CallError>> session_subscribe(WebState state, std::string id) {
    // Text that is not a UUID and a UUID without a session get the same answer.
    const CallError unknown{realtime::unknown_channel, "unknown channel"};
    auto uuid = ma::Uuid::parse(id);
    if (!uuid) co_return std::unexpected(unknown);
    auto handle = ma::get_session(*state.agents, *uuid);
    if (!handle) co_return std::unexpected(unknown);
    const auto& link = *handle->connector;
    const std::string& name = exec_graph_connector::connector::active_graph_name(link);
    const GraphV6* graph = exec_graph_connector::project::project_graph(link.project(), name);
    // Checked before any stream exists, so the subscriber gets an error for its request and not a
    // stream that ends at once.
    if (!graph) co_return std::unexpected(failure("failed to load graph"));
    // The first message is made ready here, from the graph as it is when the subscription is made.
    std::string initial = R"({"type":"initial_graph","name":)";
    json::append_string(initial, name);
    initial += R"(,"graph":)";
    initial += exec_graph_toolbox::versions::graph_to_text(graph->document());
    initial += '}';
    co_return ChannelStream([handle = std::move(*handle), initial = std::move(initial)](Publish publish) {
        // The lambda's captures are const, so the handle and the text are copied into the
        // coroutine. The coroutine owns its copies and does not depend on how long the stream
        // object lives.
        return session_stream(handle, initial, std::move(publish));
    });
}

// ---- ROS 2 discovery ----

// What one ROS channel makes of the monitor's events: "ros2_types" one entry per topic or
// service added, "ros2_discovery" every change but the monitor's reset.
enum class RosChannel : std::uint8_t { types, discovery };

// Ends with the monitor's stream: its event channel closed, or this subscriber fell behind.
asio::awaitable<void> ros_channel_stream(std::shared_ptr<ros_monitor_lib::RosGraphEventStream> events, RosChannel kind,
                                         Publish publish) {
    namespace types = ros_monitor_lib::types;
    for (;;) {
        auto item = co_await events->next();
        if (!item || !*item) co_return;
        // The first two stars take off the layers tested above and the third reaches the event
        // itself.
        const types::RosGraphEvent& event = ***item;
        if (kind == RosChannel::types) {
            // An event that yields no types record is passed over, and the stream goes on with the
            // next one.
            if (auto entry = types::ros_types_record_of(event)) co_await publish(types::serialize_ros_types_record(*entry));
        } else if (!std::holds_alternative<types::Reset>(event)) {
            co_await publish(types::serialize_ros_graph_event(event));
        }
    }
}

// Each subscriber gets its own snapshot and receiver; "not available" once the monitor has stopped.
realtime::ChannelHandler ros_channel(ros_monitor_lib::RosMonitor monitor, RosChannel kind) {
    // The monitor is kept by value because the handler stays in the server after this call; each
    // subscription then asks it for a new stream. The channel's text argument is not used.
    return [monitor = std::move(monitor), kind](std::string) -> asio::awaitable<std::expected<ChannelStream, CallError>> {
        auto events = ros_monitor_lib::subscribe_ros_graph(monitor);
        if (!events) co_return std::unexpected(CallError{realtime::not_available, "not available"});
        // shared: a channel stream is copyable, the monitor's stream is not
        co_return ChannelStream([events = std::make_shared<ros_monitor_lib::RosGraphEventStream>(std::move(*events)),
                                 kind](Publish publish) { return ros_channel_stream(events, kind, std::move(publish)); });
    };
}

}  // namespace

namespace {

// A stored file whose name is no graph name is not listed; the log says why, once a file (the
// store is listed for every page that connects).
void left_out(const std::string& file, const std::string& why) {
    // Listings run on the blocking pool and may overlap, so the set has a lock. It lives as long
    // as the process and is not cleared: a file is reported once per run, even if it is deleted
    // and comes back.
    static std::mutex mutex;
    static std::set<std::string> told;
    {
        std::lock_guard lock(mutex);
        // The name is entered under the lock, so of two listings at once only one reports it; the
        // log is written after the lock is released.
        if (!told.insert(file).second) return;
    }
    support::log::warn(log_target, "the stored file {} is not listed as a graph: {}", file, why);
}

}  // namespace

// Gives the names in the order the directory yields them, unsorted. An error in the middle
// discards what was gathered, so a caller gets the whole list or none of it.
std::expected<std::vector<std::string>, ListError> list_graph_names() {
    std::error_code ec;
    fs::directory_iterator it(std::string(store_dir), ec);
    // The flag tells a store that was never created from one that cannot be read; graphs_list
    // makes an empty reply of the first and an error of the second.
    if (ec) return std::unexpected(ListError{ec == std::errc::no_such_file_or_directory, ec.message()});
    std::vector<std::string> names;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(ListError{false, ec.message()});
        std::string file = it->path().filename().string();
        if (file.empty() || file.front() == '.') continue;
        // Only the last dot counts: "a.b.json" gives the name "a.b", while "a.json.bak" is
        // skipped. Names beginning with a dot, such as those of temporary files, are already gone.
        auto dot = file.rfind('.');
        if (dot == std::string::npos || std::string_view(file).substr(dot + 1) != "json") continue;
        std::string stem = file.substr(0, dot);
        // Skipped without a log entry, unlike a name that is readable but not allowed, which
        // left_out reports.
        if (!support::text::is_valid_utf8(stem)) continue;
        if (auto valid = web::validate_graph_name(stem); !valid) {
            left_out(file, valid.error().message());
            continue;
        }
        names.push_back(std::move(stem));
    }
    // A failed step turns the iterator into the end and so leaves the loop before the test inside
    // it; this one catches that case.
    if (ec) return std::unexpected(ListError{false, ec.message()});
    return names;
}

// Builds the server and registers its connect check, calls and channels. The handlers outlive this
// function, so they hold copies of what they need from `state`, not references to the parameter.
std::shared_ptr<realtime::RealtimeServer> make_realtime_server(WebState state) {
    auto server = std::make_shared<realtime::RealtimeServer>();
    server->set_connect_handler([](const std::string& token) -> std::optional<realtime::Refusal> {
        // The token is checked against the clock at the moment of connecting; none accepts the
        // connection and a Refusal turns it away.
        if (token::check_token(token, token::unix_now())) return std::nullopt;
        return realtime::Refusal{};
    });
    using Data = std::string;
    auto with_state = [&](auto f) {
        // The outer lambda captures by reference but is used only within this function. The one it
        // returns stays in the server, so it takes its own copy of the state and of the function.
        return [state, f](Data data) { return f(state, std::move(data)); };
    };
    auto with_registry = [&](auto f) {
        // Handlers that need only the registry get only that, and with_events below does the same
        // for the event sender.
        return [registry = state.registry, f](Data data) { return f(registry, std::move(data)); };
    };
    auto with_events = [&](auto f) {
        return [events = state.events, f](Data data) { return f(events, std::move(data)); };
    };
    server->add_channel("ros2_types", ros_channel(state.ros_monitor, RosChannel::types));
    server->add_channel("ros2_discovery", ros_channel(state.ros_monitor, RosChannel::discovery));
    server->add_rpc("macro.list", with_registry(macro_list));
    server->add_rpc("macro.load", with_registry(macro_load));
    server->add_rpc("nodes.list", with_registry(nodes_list));
    server->add_rpc("graphs.list", graphs_list);
    server->add_rpc("graph.create", with_state(graph_create));
    server->add_rpc("graph.load", graph_load);
    server->add_rpc("graph.save", with_state(graph_save));
    server->add_rpc("graph.destroy", with_events(graph_destroy));
    server->add_channel("event_channel", [state](std::string) -> asio::awaitable<std::expected<ChannelStream, CallError>> {
        // The subscription always succeeds; its receivers are made only when the stream itself
        // starts, in event_channel_stream.
        co_return ChannelStream([state](Publish publish) { return event_channel_stream(state, std::move(publish)); });
    });
    server->add_rpc("session.create", with_state(session_create));
    server->add_rpc("session.create.remote", with_state(session_create_remote));
    server->add_rpc("session.destroy", with_state(session_destroy));
    server->add_rpc("session.action", with_state(session_action));
    server->add_rpc("session.debug.pause", with_state(session_debug_call<web::SessionPauseParams, ma::SessionCommand::pause>));
    server->add_rpc("session.debug.resume",
                    with_state(session_debug_call<web::SessionResumeParams, ma::SessionCommand::resume>));
    server->add_rpc("session.debug.step", with_state(session_debug_call<web::SessionStepParams, ma::SessionCommand::step>));
    // The part of the channel's name that stands for {id} reaches session_subscribe as text, which
    // parses it as a UUID.
    server->add_channel("session_{id}", [state](std::string id) { return session_subscribe(state, std::move(id)); });
    return server;
}

}  // namespace exec_graph_web::calls
