/*
 * Supplies small functions with known results and failures, and a hand-built activation to run a
 * node executor against. Each function raises the shared calls counter on entry, before its
 * checks, so failed calls count too and a test can tell whether a function was reached. Activation
 * keeps one flat value table: the constructor moves the inputs to its front, run passes the table
 * to the executor's closure through a new context, and output reads the slots behind the inputs.
 */
#pragma once
// Small functions for the function-node tests and one activation's value table made by hand.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/graph/state.hpp"
#include "exec-graph-runner/node/function_node.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::node::fn_testing {

// Shared by the whole test program and not reset here, so a test should compare against a value it
// set or read beforehand.
inline int calls = 0;

inline support::Result<std::int64_t> add_i64(const std::int64_t& a, const std::int64_t& b) {
    ++calls;
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return support::fail("integer overflow");
    return out;
}
inline support::Result<std::int64_t> sub_i64(const std::int64_t& a, const std::int64_t& b) {
    ++calls;
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) return support::fail("integer overflow");
    return out;
}
inline support::Result<std::int64_t> div_i64(const std::int64_t& a, const std::int64_t& b) {
    ++calls;
    if (b == 0) return support::fail("division by zero");
    // The minimum divided by -1 would be 2^63, one above the largest int64, and the division would
    // be undefined behaviour.
    if (a == std::numeric_limits<std::int64_t>::min() && b == -1) return support::fail("integer overflow");
    return a / b;
}
inline support::Result<double> mul_f64(const double& a, const double& b) {
    ++calls;
    return a * b;
}
inline support::Result<double> div_f64(const double& a, const double& b) {
    ++calls;
    return a / b;
}
inline support::Result<double> pi() {
    ++calls;
    return 3.141592653589793;
}
inline support::Result<std::string> concat(std::span<const std::string* const> parts) {
    ++calls;
    std::string out;
    for (const std::string* p : parts) out += *p;
    return out;
}
// An empty span gives true, and the first false ends the loop.
inline support::Result<bool> all(std::span<const bool* const> values) {
    ++calls;
    for (const bool* v : values)
        if (!*v) return false;
    return true;
}
inline support::Result<std::string> concat_array(const std::vector<std::string>& parts, const std::string& sep) {
    ++calls;
    std::string out;
    // The separator precedes each element but the first: a and b with "-" give "a-b", a alone
    // gives "a".
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : sep) + parts[i];
    return out;
}
// (index, element) of the smallest element; an empty array is an error.
inline support::Result<std::tuple<std::int64_t, double>> min_of_array(const std::vector<double>& values) {
    ++calls;
    if (values.empty()) return support::fail("array is empty");
    std::size_t best = 0;
    // The strict comparison keeps the earliest of equal elements: {2, 1, 1} gives index 1.
    for (std::size_t i = 1; i < values.size(); ++i)
        if (values[i] < values[best]) best = i;
    return std::tuple<std::int64_t, double>{static_cast<std::int64_t>(best), values[best]};
}

// The value table of one activation: inputs first, then outputs.
class Activation {
public:
    Activation(std::vector<core::Value> inputs, std::size_t outputs)
        : state_(graph::RunTemplate{graph::GraphResources::make(), 0, inputs.size() + outputs, 0}),
          inputs_(inputs.size()),
          outputs_(outputs) {
        for (std::size_t i = 0; i < inputs.size(); ++i) state_.values[i] = std::move(inputs[i]);
    }

    support::Result<void> run(const NodeExecutor& executor) {
        graph::ExecContext ctx({}, 0, {}, {}, state_, continuation_, 0, inputs_, inputs_, outputs_);
        return executor.sync_closure()->call(ctx);
    }
    [[nodiscard]] core::Value& output(std::size_t i) { return state_.values[inputs_ + i]; }

private:
    graph::GraphState state_;
    std::optional<graph::StackEntry> continuation_;
    // Number of inputs, and so also the table index of output 0: with two inputs, output(0) is
    // slot 2.
    std::size_t inputs_;
    std::size_t outputs_;
};

}  // namespace exec_graph_runner::node::fn_testing
