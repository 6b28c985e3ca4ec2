// Values that grow in place: a text or an array that only the loop holds is changed where it
// is, but a value that something else still holds (another variable, a graph variable that
// a log reads, the same text twice in one concatenation) must stay as it was, as values are
// shared and immutable to everyone who can see them; and a change that fails leaves the value
// as it was. Each program runs under both drivers, which must agree, and logs what it holds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec-graph-agent/tests/engine_runs.hpp"

namespace exec_graph_connector::testing {
namespace {

// A program writer over Doc with the few nodes these programs use.
class InPlaceProgram {
public:
    InPlaceProgram() { d.node("start", "event/on_start", {}, {{"out", "flow", ""}}); }

    // Sets a variable (`global`: a graph variable) from a constant (JSON text) or from the
    // output 0 of `from`; the flow goes on from there.
    InPlaceProgram& set(const std::string& id, const std::string& name, const std::string& type, const std::string& value,
                        const std::string& from = "", bool global = false) {
        d.node(id, global ? "variable/set/2" : "variable/set/local/2",
               {{"flow", "flow", ""}, {"Name", "var_name", Doc::quoted(name)}, {"Value", type, value}}, {{"flow", "flow", ""}});
        if (!from.empty()) d.link(from, 0, id, 2);
        return then(id);
    }
    InPlaceProgram& get(const std::string& id, const std::string& name, const std::string& type, bool global = false) {
        d.node(id, global ? "variable/get/2" : "variable/get/local/2", {{"Name", "var_name", Doc::quoted(name)}},
               {{"Value", type, ""}});
        return *this;
    }
    // `id` = concat of the outputs 0 of `parts`.
    InPlaceProgram& concat(const std::string& id, const std::vector<std::string>& parts) {
        std::vector<Doc::Pin> pins;
        for (std::size_t i = 0; i < parts.size(); ++i) pins.push_back({std::string(1, static_cast<char>('A' + i)), "string", ""});
        d.node(id, "string/concat", pins, {{"Result", "string", ""}});
        for (std::size_t i = 0; i < parts.size(); ++i) d.link(parts[i], 0, id, static_cast<int>(i));
        return *this;
    }
    InPlaceProgram& text(const std::string& id, const std::string& value) {
        d.node(id, "literal/string", {{"Value", "string", Doc::quoted(value)}}, {{"Result", "string", ""}});
        return *this;
    }
    InPlaceProgram& log(const std::string& id, const std::string& from, const std::string& type) {
        d.node(id, "debug/log", {{"in", "flow", ""}, {"value", type, ""}}, {{"out", "flow", ""}});
        d.link(from, 0, id, 1);
        return then(id);
    }
    // A for loop over 1..last: its body is the chain that follows, up to `done()`, then the
    // flow goes on after the loop.
    InPlaceProgram& loop(const std::string& id, int last) {
        d.node(id, "flow/for_loop", {{"flow", "flow", ""}, {"First Index", "i64", "1"}, {"Last Index", "i64", std::to_string(last)}},
               {{"Loop Body", "flow", ""}, {"Index", "i64", ""}, {"Completed", "flow", ""}});
        d.link(at_node_, at_socket_, id, 0);
        loops_.push_back(id);
        at_node_ = id;
        at_socket_ = 0;
        return *this;
    }
    InPlaceProgram& done() {
        at_node_ = loops_.back();
        at_socket_ = 2;
        loops_.pop_back();
        return *this;
    }
    // A catch around the chain that follows, up to `caught()`; a failure logs "caught" and
    // the flow goes on after that log.
    InPlaceProgram& attempt(const std::string& id) {
        d.node(id, "flow/try", {{"flow", "flow", ""}}, {{"flow", "flow", ""}, {"Success", "flow", ""}, {"Failure", "flow", ""}});
        d.link(at_node_, at_socket_, id, 0);
        d.node(id + "_failed", "debug/log", {{"in", "flow", ""}, {"value", "string", "\"caught\""}}, {{"out", "flow", ""}});
        d.link(id, 2, id + "_failed", 0);
        tries_.push_back(id);
        at_node_ = id;
        at_socket_ = 0;
        return *this;
    }
    InPlaceProgram& caught() {
        at_node_ = tries_.back() + "_failed";
        at_socket_ = 0;
        tries_.pop_back();
        return *this;
    }
    InPlaceProgram& then(const std::string& id) {
        d.link(at_node_, at_socket_, id, 0);
        at_node_ = id;
        at_socket_ = 0;
        return *this;
    }

    Doc d;

private:
    std::string at_node_ = "start";
    int at_socket_ = 0;
    std::vector<std::string> loops_, tries_;
};

// What the program logged, in order (level 0), in the log's forms (texts in quotes).
std::vector<std::string> logged(const RunRecord& r) {
    std::vector<std::string> out;
    for (const std::string& line : r.log) {
        const std::size_t level = line.find(' ');
        if (line.compare(level + 1, 2, "0 ") == 0) out.push_back(line.substr(level + 3));
    }
    return out;
}

// `global`: the variables are graph variables.
std::string a_text_another_variable_holds(bool global) {
    InPlaceProgram p;
    p.set("init", "t", "string", "\"a\"", "", global).loop("loop", 3);
    p.get("t1", "t", "string", global).set("keep", "u", "string", "", "t1", global);
    p.get("t2", "t", "string", global).text("x", "x").concat("grown", {"t2", "x"});
    p.set("grow", "t", "string", "", "grown", global);
    p.done().get("u", "u", "string", global).log("log_u", "u", "string");
    p.get("t", "t", "string", global).log("log_t", "t", "string");
    return p.d.text();
}

std::string an_array_another_variable_holds(bool set, bool global) {
    InPlaceProgram p;
    // Added to three times: the last kept array has one element less. Set once: the kept
    // array is the first, which the set must not change.
    p.set("init", "arr", "array<i64>", "[1, 2]", "", global).loop("loop", set ? 1 : 3);
    p.get("a1", "arr", "array<i64>", global).set("keep", "kept", "array<i64>", "", "a1", global);
    p.get("a2", "arr", "array<i64>", global);
    if (set) {
        p.d.node("change", "array/set", {{"Array", "array<i64>", ""}, {"Element", "i64", "9"}, {"Index", "i64", "0"}},
                 {{"Result", "array<i64>", ""}});
    } else {
        p.d.node("change", "array/add", {{"Array", "array<i64>", ""}, {"Element", "i64", "5"}},
                 {{"Result", "array<i64>", ""}, {"Index", "i64", ""}});
    }
    p.d.link("a2", 0, "change", 0);
    p.set("store", "arr", "array<i64>", "", "change", global).done();
    for (const char* name : {"kept", "arr"}) {
        const std::string n = name;
        p.get(n, n, "array<i64>", global);
        p.d.node(n + "_length", "array/length", {{"Array", "array<i64>", ""}}, {{"Result", "i64", ""}});
        p.d.link(n, 0, n + "_length", 0);
        p.d.node(n + "_first", "array/get", {{"Array", "array<i64>", ""}, {"Index", "i64", "0"}}, {{"Result", "i64", ""}});
        p.d.link(n, 0, n + "_first", 0);
        p.log("log_" + n + "_length", n + "_length", "i64").log("log_" + n + "_first", n + "_first", "i64");
    }
    return p.d.text();
}

std::string a_graph_variable_a_log_reads() {
    InPlaceProgram p;
    p.set("init", "g", "string", "\"\"", "", true).loop("loop", 3);
    p.get("g1", "g", "string", true).log("seen", "g1", "string");
    p.get("g2", "g", "string", true).text("x", "x").concat("grown", {"g2", "x"}).set("grow", "g", "string", "", "grown", true);
    p.done().get("g", "g", "string", true).log("log_g", "g", "string");
    return p.d.text();
}

std::string a_text_appended_to_itself(bool global) {
    InPlaceProgram p;
    p.set("init", "t", "string", "\"ab\"", "", global).loop("loop", 2);
    p.get("t1", "t", "string", global).concat("twice", {"t1", "t1"}).set("grow", "t", "string", "", "twice", global);
    p.done().get("t", "t", "string", global).log("log_t", "t", "string");
    return p.d.text();
}

// An array grown in place, then changed where the change fails (an index past its end): the
// failure is caught and the array is as it was before.
std::string a_change_that_fails(bool global) {
    InPlaceProgram p;
    p.set("init", "arr", "array<i64>", "[1, 2]", "", global).loop("loop", 2);
    p.get("a0", "arr", "array<i64>", global);
    p.d.node("grow", "array/add", {{"Array", "array<i64>", ""}, {"Element", "i64", "3"}},
             {{"Result", "array<i64>", ""}, {"Index", "i64", ""}});
    p.d.link("a0", 0, "grow", 0);
    p.set("store_grown", "arr", "array<i64>", "", "grow", global).done().attempt("try");
    p.get("a1", "arr", "array<i64>", global);
    p.d.node("change", "array/set", {{"Array", "array<i64>", ""}, {"Element", "i64", "7"}, {"Index", "i64", "5"}},
             {{"Result", "array<i64>", ""}});
    p.d.link("a1", 0, "change", 0);
    p.set("store", "arr", "array<i64>", "", "change", global).caught();
    p.get("arr", "arr", "array<i64>", global);
    p.d.node("length", "array/length", {{"Array", "array<i64>", ""}}, {{"Result", "i64", ""}});
    p.d.link("arr", 0, "length", 0);
    p.log("log_length", "length", "i64");
    return p.d.text();
}

TEST(EngineValuesInPlace, ValuesSomethingElseHoldsStayAsTheyWere) {
    struct Case {
        std::string name;
        std::string document;
        std::vector<std::string> logged;
    };
    std::vector<Case> cases;
    for (const bool global : {false, true}) {
        const std::vector<Case> forms = {
            {"a text another variable holds", a_text_another_variable_holds(global), {"\"axx\"", "\"axxx\""}},
            {"an array another variable holds, added to", an_array_another_variable_holds(false, global),
             {"4", "1", "5", "1"}},
            {"an array another variable holds, set", an_array_another_variable_holds(true, global), {"2", "1", "2", "9"}},
            {"a text appended to itself", a_text_appended_to_itself(global), {"\"abababab\""}},
            {"a change that fails", a_change_that_fails(global), {"\"caught\"", "4"}},
        };
        for (const Case& c : forms) cases.push_back({c.name + (global ? " in graph variables" : ""), c.document, c.logged});
    }
    cases.push_back({"a graph variable's text that a log reads", a_graph_variable_a_log_reads(),
                     {"\"\"", "\"x\"", "\"xx\"", "\"xxx\""}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunRecord reference = run_event(c.document, Driver::Stepwise);
        const RunRecord fused = run_event(c.document, Driver::Fused);
        EXPECT_EQ(fused, reference) << "fused:\n" << show(fused) << "reference:\n" << show(reference);
        EXPECT_EQ(logged(fused), c.logged) << show(fused);
    }
}

}  // namespace
}  // namespace exec_graph_connector::testing
