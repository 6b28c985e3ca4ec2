// list-types, list-nodes, dump-meta and benchmark, run as a user runs them.

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "exec-graph-bin/tests/e2e_support.hpp"
#include "support/json/parse.hpp"

namespace vantorel_agent::e2e {
namespace {

// Runs the agent program with real arguments and checks its output, exit code and the files it
// leaves. The list tests cut the output into lines and check columns and order, the dump-meta
// tests work in a temporary folder, and the benchmark tests match the report by its shape because
// its numbers vary. The helper here yields no extra empty line for a final newline, so line counts
// equal the number of printed lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(ListE2e, WithoutPluginsOrAllOnlyTheHintIsShown) {
    AgentRun nodes = run_agent({"list-nodes"});
    EXPECT_EQ(nodes.exit_code, 0);
    auto lines = lines_of(nodes.out);
    ASSERT_EQ(lines.size(), 1u) << nodes.out;
    // The line is searched rather than compared whole, so whatever the logger puts around the
    // message does not matter.
    EXPECT_TRUE(contains(lines[0], "INFO vantorel_agent::run_node: add plugins with --load argument, or use --all to "
                                   "include primitive nodes"))
        << lines[0];
    AgentRun types = run_agent({"list-types"});
    EXPECT_TRUE(contains(types.out, "add plugins with --load argument, or use --all to include primitive types"));
    // -q hides the hint; nothing is left
    EXPECT_EQ(run_agent({"-q", "list-nodes"}).out, "");
}

TEST(ListE2e, AllListsTheBuiltInNodesSortedWithTheirSignatures) {
    AgentRun r = run_agent({"list-nodes", "--all"});
    EXPECT_EQ(r.exit_code, 0);
    auto lines = lines_of(r.out);
    ASSERT_GT(lines.size(), 100u);
    std::vector<std::string> names;
    std::size_t width = 0;
    for (const auto& line : lines) {
        auto arrow = line.find(" -> ");
        ASSERT_NE(arrow, std::string::npos) << line;
        // The name ends at the first blank, since padding or the separating blank follows it.
        names.push_back(line.substr(0, line.find(' ')));
        width = std::max(width, names.back().size());
    }
    // The column is as wide as the longest name but at least 30, so the width has to be worked out
    // over the whole list before a line can be checked.
    width = std::max<std::size_t>(width, 30);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // the name padded to the column, then one blank, then the signature
        EXPECT_EQ(lines[i].substr(0, names[i].size()), names[i]);
        // With a width of 30, "math/float/add" takes 14 bytes, 17 blanks follow and the signature
        // starts at index 31.
        EXPECT_EQ(lines[i].find_first_not_of(' ', names[i].size()), width + 1) << lines[i];
    }
    // The newline in front ties the name to the start of a line, so a longer name ending the same
    // way would not match.
    EXPECT_TRUE(contains(r.out, "\nmath/float/add ")) << r.out.substr(0, 500);
    EXPECT_FALSE(contains(r.out, "add plugins with --load"));
}

TEST(ListE2e, AllListsTheBuiltInTypesWithTheirFields) {
    AgentRun r = run_agent({"list-types", "-a"});
    EXPECT_EQ(r.exit_code, 0);
    auto lines = lines_of(r.out);
    ASSERT_GT(lines.size(), 10u);
    // Whole lines can be compared because the padding blank sorts before letters, digits and
    // slashes, which gives the same order as the bare names.
    EXPECT_TRUE(std::is_sorted(lines.begin(), lines.end()));
    bool vec3 = false;
    for (const auto& line : lines) {
        if (line.rfind("vec3 ", 0) == 0) {
            vec3 = true;
            // 4 bytes of name and 26 blanks fill the 30-byte column, then comes one separating
            // blank and the fields.
            EXPECT_EQ(line, "vec3" + std::string(26, ' ') + " { x: f64, y: f64, z: f64 }");
        }
        if (line.rfind("boolean ", 0) == 0) {
            // 7 and 23 make 30 again; without fields the separating blank is left out as well.
            EXPECT_EQ(line, "boolean" + std::string(23, ' '));
        }
    }
    EXPECT_TRUE(vec3) << r.out;
}

TEST(ListE2e, PluginsThatCannotLoadAddNothing) {
    AgentRun r = run_agent({"list-nodes", "--load", "missing.so", "--load", "nonsense"});
    // A plugin that fails to load is logged and skipped, so the command still succeeds.
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(contains(r.out, "only plugin nodes will be shown, use --all to include primitive nodes")) << r.out;
    EXPECT_TRUE(contains(r.out, "exec_graph_connector::plugins: failed to load library: missing.so, error: Could not "
                                "open library: "))
        << r.out;
    EXPECT_TRUE(contains(r.out, "unknown plugin source: nonsense")) << r.out;
    // Log lines only: nothing listed.
    for (const auto& line : lines_of(r.out))
        EXPECT_TRUE(contains(line, "vantorel_agent") || contains(line, "exec_graph_connector::plugins")) << line;
}

TEST(DumpMetaE2e, WritesTheCatalogueAndReplacesItOnASecondRun) {
    TempDir dir;
    AgentRun r = run_agent({"dump-meta", "meta.json"}, {.cwd = dir.path()});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // Success is silent: the catalogue goes to the file and nothing is printed.
    EXPECT_EQ(r.out, "");
    auto text = dir.read("meta.json");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->rfind("{\n  \"colors\": {\n", 0), 0u);
    EXPECT_EQ(text->substr(text->size() - 2), "}\n");
    auto parsed = support::json::parse(*text);
    ASSERT_TRUE(parsed) << parsed.error().message();
    const auto& root = parsed->as_object();
    // A Boost.JSON object iterates in insertion order, so this list also pins the order of the
    // members in the file.
    std::vector<std::string> keys;
    for (const auto& kv : root) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"colors", "types", "categories", "nodes"}));
    EXPECT_GT(root.at("nodes").as_array().size(), 100u);
    EXPECT_GT(root.at("types").as_array().size(), 10u);

    // The old content is ten times longer than the new, so a write that did not cut the file would
    // leave a tail of x behind and fail the comparison below.
    dir.write("meta.json", std::string(10 * text->size(), 'x'));
    AgentRun again = run_agent({"dump-meta", "meta.json"}, {.cwd = dir.path()});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(dir.read("meta.json"), text);
    // No temporary or backup file may remain beside the result.
    EXPECT_EQ(dir.names(), std::vector<std::string>{"meta.json"});
}

TEST(DumpMetaE2e, UnwritablePathsFailWithTheSystemsError) {
    TempDir dir;
    AgentRun missing = run_agent({"dump-meta", dir.file("no/dir/meta.json")});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_TRUE(contains(missing.out, dir.file("no/dir/meta.json") + ": folder not found")) << missing.out;
    // The missing parent folders must not be created on the way to the error.
    EXPECT_TRUE(dir.names().empty());

    AgentRun is_dir = run_agent({"dump-meta", dir.path()});
    EXPECT_EQ(is_dir.exit_code, 1);
    EXPECT_TRUE(contains(is_dir.out, dir.path() + ": Is a directory")) << is_dir.out;
    EXPECT_TRUE(dir.names().empty());
}

// Whether `out` is "time: {digits and dots}{s|ms|µs|ns}\nnodes/sec: {digits}.{two digits} million\n".
// (Checked by hand: g++ 12 warns about uninitialised members inside <regex> at -O1.)
bool is_benchmark_report(std::string_view out) {
    // Eats the part from the front of the view. On a mismatch the view stays as it was, which lets
    // the unit check below try one spelling after another at the same place.
    const auto take = [&out](std::string_view part) {
        if (!out.starts_with(part)) return false;
        out.remove_prefix(part.size());
        return true;
    };
    // One byte of `set` or more.
    const auto span = [&out](std::string_view set) {
        // When the rest consists wholly of bytes from the set, the search returns npos, and the
        // minimum turns that into the remaining length.
        const std::size_t n = std::min(out.find_first_not_of(set), out.size());
        out.remove_prefix(n);
        return n > 0;
    };
    if (!take("time: ") || !span("0123456789.")) return false;
    if (!take("s\n") && !take("ms\n") && !take("µs\n") && !take("ns\n")) return false;
    if (!take("nodes/sec: ") || !span("0123456789") || !take(".")) return false;
    // The point is already eaten, so the position of the blank is the number of decimals: "10
    // million" gives 2, while "1 million" gives 1 and "100 million" gives 3, and both are refused.
    const std::size_t fraction = out.find(' ');
    return fraction == 2 && span("0123456789") && take(" million\n") && out.empty();
}

TEST(BenchmarkE2e, ReportsTimeAndRate) {
    // The checker is tried on malformed reports first, since a lax one would let the runs below
    // pass unnoticed.
    for (const char* bad : {"time: 1.5s\nnodes/sec: 3.1 million\n", "time: 1.5h\nnodes/sec: 3.10 million\n",
                            "time: 1.5s\nnodes/sec: 3.100 million\n", "time: s\nnodes/sec: 3.10 million\n"})
        EXPECT_FALSE(is_benchmark_report(bad)) << bad;
    EXPECT_TRUE(is_benchmark_report("time: 850.25µs\nnodes/sec: 312.07 million\n"));
    // Zero iterations must still produce a well-formed rate, and "bench" has to work as a second
    // name for the command.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"benchmark", "-i", "0"}, {"bench", "--iterations", "2000"}, {"benchmark", "-i", "1"}}) {
        AgentRun r = run_agent(args);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(is_benchmark_report(r.out)) << r.out;
    }
}

TEST(BenchmarkE2e, CtrlCEndsALongRunWithExitCode0) {
    bool pressed = false;
    std::chrono::steady_clock::time_point at;
    auto started = std::chrono::steady_clock::now();
    // 4294967295 is the largest 32-bit unsigned count, so the run cannot finish before the key
    // press.
    AgentRun r = run_agent({"benchmark", "-i", "4294967295"},
                           {.timeout = std::chrono::seconds(30), .on_output = [&](pid_t pid, const std::string&) {
                                // the run takes minutes; press once the program is well under way
                                if (std::chrono::steady_clock::now() - started < std::chrono::seconds(2) ||
                                    !blocks_signal(pid, SIGINT))
                                    return false;
                                // Sent after SIGINT is blocked in the program: before that, the
                                // signal's default action would kill the process and there would
                                // be no exit code 0 to check.
                                kill(pid, SIGINT);
                                at = std::chrono::steady_clock::now();
                                pressed = true;
                                return true;
                            }});
    // Without a press the time point was never set, and the duration checked at the end would mean
    // nothing.
    ASSERT_TRUE(pressed);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Received SIGINT, exiting...")) << r.out;
    // An interrupted run prints no rate, as its count would be incomplete.
    EXPECT_FALSE(contains(r.out, "nodes/sec")) << r.out;
    EXPECT_LT(std::chrono::steady_clock::now() - at, std::chrono::milliseconds(4500));
}

}  // namespace
}  // namespace vantorel_agent::e2e
