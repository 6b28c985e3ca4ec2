#pragma once
// Runs of graph documents as the agent runs them, under the fused driver or the stepwise
// reference, recorded in a form by which two runs can be compared: the result or error, the
// steps count, the debug log, the value table, the node memory, the graph variables and the
// activation counts. And a writer of graph documents, node by node.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "exec-graph-agent/nodes/connector_nodes.hpp"
#include "exec-graph-runner/graph/debug_log.hpp"
#include "exec-graph-runner/graph/load.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/graph/runner.hpp"
#include "exec-graph-runner/graph/state.hpp"
#include "exec-graph-runner/nodes/variables/global_variables.hpp"
#include "exec-graph-toolbox/graphv6.hpp"
#include "exec-graph-toolbox/versions/load.hpp"
#include "support/tests/source_tree.hpp"
#include "support/text/debug.hpp"

namespace exec_graph_connector::testing {

namespace gr = exec_graph_runner::graph;
namespace core = exec_graph_runner::core;
using gr::Driver;
using exec_graph_toolbox::graphv6::GraphV6;

inline std::string loops_dir() { return ::support::testing::source_path("bench/loops").string(); }

inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::string with_count(std::string text, std::int64_t n) {
    for (std::size_t at = text.find("1000003"); at != std::string::npos; at = text.find("1000003", at))
        text.replace(at, 7, std::to_string(n));
    return text;
}

inline std::string text_of(const core::Value& v) {
    if (!v.has_value()) return "-";
    if (const auto* n = v.get_if<std::int64_t>()) return std::to_string(*n);
    if (const auto* d = v.get_if<double>()) {  // as the log writes it: 3.0, 2.5
        std::string t = fmt::format("{}", *d);
        return t.find_first_of(".ein") == std::string::npos ? t + ".0" : t;
    }
    if (const auto* b = v.get_if<bool>()) return *b ? "true" : "false";
    if (const auto* t = v.get_if<std::string>()) return "'" + *t + "'";
    return "?";
}

// What a run leaves behind, in a form both drivers can be compared by.
struct RunRecord {
    std::string result;  // the returned values, the error, or what the log's last line says
    std::uint64_t steps = 0;
    std::vector<std::string> log;
    std::vector<std::string> values;
    std::vector<std::string> memory;
    std::string globals;
    std::vector<std::string> activations;
    // The failures that no catch took (the stack was empty after them): what fails a run.
    std::size_t uncaught = 0;
    friend bool operator==(const RunRecord&, const RunRecord&) = default;
};

inline std::string show(const RunRecord& r) {
    std::string out = fmt::format("result {} steps {} uncaught {}\n", r.result, r.steps, r.uncaught);
    for (const std::string& l : r.log) out += "  log " + l + "\n";
    return out;
}

struct Built {
    std::optional<gr::Graph> graph;
    std::shared_ptr<gr::GraphResources> resources;
    std::string error;
};

inline Built build(std::optional<GraphV6> doc) {
    Built b;
    b.resources = gr::GraphResources::make();
    if (!doc) {
        b.error = "the document does not load";
        return b;
    }
    auto built = gr::load_and_build_graph(std::move(*doc), nodes::new_agent_registry(), b.resources, 0);
    if (!built) {
        b.error = built.error().report();
        return b;
    }
    b.graph = std::move(*built);
    return b;
}

inline Built build_text(const std::string& text) {
    auto doc = exec_graph_toolbox::versions::parse_graph_document<GraphV6>(text);
    return build(doc ? std::optional<GraphV6>(std::move(*doc)) : std::nullopt);
}

inline void record(const gr::Graph& g, const gr::GraphState& s, RunRecord& r) {
    r.steps = s.steps;
    if (auto log = s.resources->get_resource<gr::DebugLog>()) {
        for (const gr::DebugLogEntry& e : (*log)->entries) {
            const auto& m = std::get<gr::DebugLogMessage>(e.payload);
            r.log.push_back(fmt::format("{}v{} {} {}", e.node.index, e.node.version, m.level, m.text));
        }
    }
    for (const core::Value& v : s.values) r.values.push_back(text_of(v));
    for (const gr::MemoryKey k : g.memory_keys) {
        const core::Value* v = s.memory(k);
        r.memory.push_back(v != nullptr ? text_of(*v) : "-");
    }
    if (auto globals = s.resources->get_resource<exec_graph_runner::nodes::variables::GlobalVariables>())
        r.globals = support::text::debug(**globals);
}

// Empties what a run leaves in the graph's resources (the graph variables, the node log), so
// that the next run of the same build starts as afresh.
inline void reset_resources(const Built& b) {
    if (auto globals = b.resources->get_resource<exec_graph_runner::nodes::variables::GlobalVariables>()) {
        auto& store = *(*globals)->store();
        for (auto& entry : store.entries) {
            store.mutex.lock();
            core::Value previous = store.mutex.replace(entry.second, core::Value());
            store.mutex.unlock();
        }
    }
    b.resources->resource<gr::DebugLog>()->entries.clear();
}

// An on-start program as the agent runs it, counting activations: the fused driver's run,
// or the reference's steps one at a time, each that is not an `InputPending` counted under
// the source of the entry on top before it. The result is the last line logged. With a
// `slice`, the fused driver runs the graph in calls of that many steps at most, as the
// agent does with a graph that runs long. Without `counted`, the fused driver counts nothing,
// as the agent runs a graph nobody watches (no activations recorded).
inline RunRecord run_event(const Built& b, Driver driver, std::uint64_t slice = 0, bool counted = true) {
    RunRecord r;
    if (!b.graph) {
        r.result = b.error;
        return r;
    }
    const gr::Graph& g = *b.graph;
    gr::GraphState s = gr::GraphState::for_graph(g);
    const std::optional<gr::NodeId> start = g.meta->nodes.node_key_by_name("start");
    if (!start) {
        r.result = "no start";
        return r;
    }
    if (auto started = gr::Runner::start(g, s, *start, {}); !started) r.result = started.error().report();
    gr::ActivationCounts counts;
    counts.prepare(g);
    gr::ActivationCounts* const fused_counts = counted ? &counts : nullptr;
    if (driver == Driver::Fused && slice != 0) {
        while (!s.stack.empty()) r.uncaught += gr::Runner::run(g, s, fused_counts, s.steps + slice);
    } else if (driver == Driver::Fused) {
        r.uncaught = gr::Runner::run(g, s, fused_counts);
    } else {
        using Kind = gr::StepOutcome::Kind;
        for (;;) {
            const gr::StackEntry top = s.stack.empty() ? gr::StackEntry{} : s.stack.back();
            const gr::StepOutcome o = gr::Runner::step_plain(g, s);
            if (o.kind == gr::StepOutcome::Kind::Finished) break;
            if (o.kind == Kind::InputPending) continue;
            counts.count(top.source, top.source_outflow);
            if ((o.kind == Kind::NodeError || o.kind == Kind::InputError || o.kind == Kind::AlreadyRunning) &&
                s.stack.empty())
                ++r.uncaught;
        }
    }
    for (const gr::ActivationCounts::Activations& a : counts.take())
        r.activations.push_back(
            fmt::format("{}v{}:{}x{}", a.source.index, a.source.version, static_cast<std::int64_t>(a.outflow), a.n));
    record(g, s, r);
    if (r.result.empty()) r.result = r.log.empty() ? "nothing logged" : r.log.back().substr(r.log.back().find(' ') + 1);
    return r;
}

inline RunRecord run_event(const std::string& text, Driver driver) { return run_event(build_text(text), driver); }

// A function graph called with `arguments` through `Runner::call`.
inline RunRecord run_call(const std::string& text, const std::vector<core::Value>& arguments, Driver driver) {
    RunRecord r;
    const Built b = build_text(text);
    if (!b.graph) {
        r.result = b.error;
        return r;
    }
    const gr::Graph& g = *b.graph;
    gr::GraphState s = gr::GraphState::for_graph(g);
    auto out = gr::Runner::call(g, s, *g.meta->nodes.node_key_by_name("start"), arguments, driver);
    if (!out) {
        r.result = out.error().report();
    } else {
        for (const core::Value& v : *out) r.result += "0 " + text_of(v);
    }
    record(g, s, r);
    return r;
}

// The function form's arguments (<shape>-function.args: a type and a value a line).
inline std::vector<core::Value> read_arguments(const std::string& text) {
    std::vector<core::Value> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::string type = line.substr(0, line.find(' '));
        const std::string value = line.substr(line.find(' ') + 1);
        if (type == "i64") out.push_back(core::Value::make(static_cast<std::int64_t>(std::stoll(value))));
        if (type == "f64") out.push_back(core::Value::make(std::stod(value)));
        if (type == "string") out.push_back(core::Value::make(value.substr(1, value.size() - 2)));
    }
    return out;
}

// The result as the constant form logs it ("0 {value}"), whatever the form.
inline std::string result_text(const RunRecord& r) { return r.result.substr(r.result.find(' ') + 1); }

// A graph document written node by node, as scripts/gen-loop-shapes writes them: pins are
// (label, type, value as JSON text or empty), sockets "in-k" and "out-k".
class Doc {
public:
    struct Pin {
        std::string label, type, value;
    };
    Doc& node(const std::string& id, const std::string& type, const std::vector<Pin>& inputs,
              const std::vector<Pin>& outputs) {
        auto socks = [](const char* dir, const std::vector<Pin>& pins) {
            std::vector<std::string> out;
            for (std::size_t k = 0; k < pins.size(); ++k) {
                const Pin& p = pins[k];
                out.push_back(fmt::format(R"({{"id":"{}-{}","label":"{}","valueType":"{}"{}}})", dir, k, p.label, p.type,
                                          p.value.empty() ? "" : ",\"value\":" + p.value));
            }
            return fmt::format("[{}]", fmt::join(out, ","));
        };
        ops_.push_back(fmt::format(R"({{"NodeAdd":{{"id":"{}","type":"{}","position":[0,0],"inputs":{},"outputs":{}}}}})",
                                   id, type, socks("in", inputs), socks("out", outputs)));
        return *this;
    }
    Doc& link(const std::string& src, int out, const std::string& dst, int in) {
        links_.push_back(fmt::format(
            R"({{"ConnectionAdd":{{"source":"{}","sourceHandle":"out-{}","target":"{}","targetHandle":"in-{}"}}}})", src,
            out, dst, in));
        return *this;
    }
    // Common nodes.
    Doc& set_local(const std::string& id, const std::string& name, const std::string& type, std::string value = "") {
        return node(id, "variable/set/local/2", {{"flow", "flow", ""}, {"Name", "var_name", quoted(name)}, {"Value", type, value}},
                    {{"flow", "flow", ""}});
    }
    Doc& get_local(const std::string& id, const std::string& name, const std::string& type) {
        return node(id, "variable/get/local/2", {{"Name", "var_name", quoted(name)}}, {{"Value", type, ""}});
    }
    Doc& binary(const std::string& id, const std::string& type, const std::string& value_type, const std::string& result,
                std::string b = "") {
        return node(id, type, {{"A", value_type, ""}, {"B", value_type, b}}, {{"Result", result, ""}});
    }
    Doc& literal(const std::string& id, const std::string& type, const std::string& value) {
        return node(id, type == "i64" ? "literal/integer" : "literal/float", {{"Value", type, value}}, {{"Result", type, ""}});
    }
    // The program's end: logs `value`'s output 0 after `after`'s outflow, and halts.
    Doc& log_and_halt(const std::string& after, int out, const std::string& value, const std::string& type) {
        node("log", "debug/log", {{"in", "flow", ""}, {"value", type, ""}}, {{"out", "flow", ""}});
        node("halt", "flow/halt_success", {{"in", "flow", ""}}, {});
        return link(after, out, "log", 0).link(value, 0, "log", 1).link("log", 0, "halt", 0);
    }
    // The document; a macro's (a custom node's definition) with the type `macro`.
    std::string text(const std::string& macro = "") const {
        std::vector<std::string> all = ops_;
        all.insert(all.end(), links_.begin(), links_.end());
        const std::string metadata = macro.empty() ? "" : fmt::format(R"("metadata":{{"type":"{}"}},)", macro);
        return fmt::format(R"({{"vantorelVersion":"0.6.0",{}"operations":[{}]}})", metadata, fmt::join(all, ","));
    }

    static std::string quoted(const std::string& s) { return "\"" + s + "\""; }

private:
    std::vector<std::string> ops_, links_;
};

}  // namespace exec_graph_connector::testing
