/*
 * Implements five nodes that draw random values from one generator kept among the graph's
 * resources, and registers them with their docs. Each node pairs a signature, which looks up the
 * pins' data types in the registry, with a build step that wraps a captureless lambda as a
 * synchronous executor. When evaluated, the lambda reads its inputs, draws through the shared
 * helper and stores output 0. Inputs come before the draw, so an activation that fails on an input
 * leaves the generator's sequence where it was.
 */
#include "exec-graph-runner/nodes/random/random_nodes.hpp"

#include <cstdint>
#include <memory>
#include <utility>

#include <boost/json/value.hpp>

#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/nodes/random/graph_rng.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::nodes::random {

namespace {

using graph::ExecContext;
using node::DataTypeId;
using node::NodeExecutor;
using node::Signature;
using node::fn_detail::data_type_or_stop;
using registry::CoreCategory;
using JsonBox = exec_graph_toolbox::specs::JsonBox;

// One draw under the generator's lock; the lock is released before the caller stores.
template <class F>
auto draw(const ExecContext& ctx, F&& f) {
    const auto& resources = ctx.state().resources;
    // Reported through fatal, not as an error Result like a bad input: without resources there is
    // no generator to draw from.
    if (!resources) support::fatal("graph state without resources");
    auto rng = resources->resource<GraphRng>();
    // The named local `rng` lives until the call has finished, and the plain `auto` return type
    // hands the drawn number out as a value, so no reference to the generator leaves with it.
    return f(*rng);
}

// The return type has no room for an error, so the C++ type must be registered before a signature
// that uses it is asked for.
template <class T>
DataTypeId data_type(const registry::Registry& registry) {
    return data_type_or_stop(registry, core::type_of<T>());
}

// Takes the callable by value and moves it into the executor, so nothing refers back to the frame
// of the build call.
template <class F>
NodeExecutor sync(F f) {
    return NodeExecutor::sync(node::make_sync(std::move(f)));
}

}  // namespace

Signature RandomBooleanNode::signature(const registry::Registry& registry) const {
    return Signature{}.output(data_type<bool>(registry));
}

NodeExecutor RandomBooleanNode::build(const node::BuildContext&) const {
    return sync([](ExecContext& ctx) -> support::Result<void> {
        const bool value = draw(ctx, [](GraphRng& rng) { return rng.boolean(); });
        return ctx.set_output(0, core::Value::make(value));
    });
}

// Pin order is a contract with build: the weight declared here is read there as input 0.
Signature RandomBooleanWeightedNode::signature(const registry::Registry& registry) const {
    return Signature{}.input(data_type<double>(registry)).output(data_type<bool>(registry));
}

NodeExecutor RandomBooleanWeightedNode::build(const node::BuildContext&) const {
    return sync([](ExecContext& ctx) -> support::Result<void> {
        auto weight = ctx.input_as<double>(0);
        if (!weight) return std::unexpected(std::move(weight.error()));
        const double x = draw(ctx, [](GraphRng& rng) { return rng.unit_f64(); });
        // Since x lies in [0, 1), the strict comparison makes weight 0 always false and weight 1
        // always true; 0.7 is true for x in [0, 0.7). The weight is not clamped: 1.5 acts like 1,
        // -1 acts like 0, and NaN gives false.
        return ctx.set_output(0, core::Value::make(**weight > x));
    });
}

Signature RandomFloatNode::signature(const registry::Registry& registry) const {
    return Signature{}.output(data_type<double>(registry));
}

NodeExecutor RandomFloatNode::build(const node::BuildContext&) const {
    return sync([](ExecContext& ctx) -> support::Result<void> {
        const double x = draw(ctx, [](GraphRng& rng) { return rng.unit_f64(); });
        return ctx.set_output(0, core::Value::make(x));
    });
}

// Min is input 0 and Max is input 1; build reads them by these positions, so the two must change
// together.
Signature RandomFloatRangeNode::signature(const registry::Registry& registry) const {
    const DataTypeId f64 = data_type<double>(registry);
    return Signature{}.input(f64).input(f64).output(f64);
}

NodeExecutor RandomFloatRangeNode::build(const node::BuildContext&) const {
    return sync([](ExecContext& ctx) -> support::Result<void> {
        auto min = ctx.input_as<double>(0);
        if (!min) return std::unexpected(std::move(min.error()));
        auto max = ctx.input_as<double>(1);
        if (!max) return std::unexpected(std::move(max.error()));
        const double x = draw(ctx, [](GraphRng& rng) { return rng.unit_f64(); });
        // Scales the unit draw to the span and shifts it by Min: Min 2, Max 6 and x 0.25 give span
        // 4, scaled 1 and result 3. Equal finite bounds give Min. The bounds are not compared, so
        // Min 6 and Max 2 give span -4 and count down from 6, here to 5.
        const double span = **max - **min;
        const double scaled = span * x;
        return ctx.set_output(0, core::Value::make(scaled + **min));
    });
}

Signature RandomIntegerNode::signature(const registry::Registry& registry) const {
    const DataTypeId i64 = data_type<std::int64_t>(registry);
    return Signature{}.input(i64).input(i64).output(i64);
}

NodeExecutor RandomIntegerNode::build(const node::BuildContext&) const {
    return sync([](ExecContext& ctx) -> support::Result<void> {
        auto min = ctx.input_as<std::int64_t>(0);
        if (!min) return std::unexpected(std::move(min.error()));
        auto max = ctx.input_as<std::int64_t>(1);
        if (!max) return std::unexpected(std::move(max.error()));
        const std::int64_t lo = **min;
        const std::int64_t hi = **max;
        // `in_range` requires lo <= hi, so the check has to come before the draw. Equal bounds
        // pass and yield that one value; 5 and 3 fail, and no generator step is used up.
        if (lo > hi) return support::fail(std::string(min_above_max_text));
        const std::int64_t value = draw(ctx, [lo, hi](GraphRng& rng) { return rng.in_range(lo, hi); });
        return ctx.set_output_i64(0, value);
    });
}

// The docs name the pins in the order in which each signature declares them, so a pin added or
// moved there needs the same change here.
void register_random_nodes(registry::Registry& registry) {
    registry::register_node<RandomBooleanNode>(registry, "random/boolean")
        .set_label("Random Boolean")
        .set_help_text("Generates a uniformly distributed random boolean.")
        .add_data_output_doc("Value", "")
        .set_core_category(CoreCategory::Math_Boolean);

    registry::register_node<RandomBooleanWeightedNode>(registry, "random/boolean/weighted")
        .set_label("Random Boolean with Weight")
        .set_help_text("Generates a weighted random boolean. Range of weight is 0.0 - 1.0, and e.g. with weight 0.7, "
                       "the probability of true will be 70%.")
        .add_data_input_doc("Weight", "", JsonBox(boost::json::value(0.5)))
        .add_data_output_doc("Value", "")
        .set_core_category(CoreCategory::Math_Boolean);

    registry::register_node<RandomFloatNode>(registry, "random/float")
        .set_label("Random Float")
        .set_help_text("Generates a uniformly distributed random float between 0 and 1.")
        .add_data_output_doc("Value", "")
        .set_core_category(CoreCategory::Math_Float);

    registry::register_node<RandomFloatRangeNode>(registry, "random/float/range")
        .set_label("Random Float in Range")
        .set_help_text("Generates a uniformly distributed random float between Min and Max (>= Min and < Max).")
        .add_data_input_doc("Min", "Minimum value.", JsonBox(boost::json::value(0.0)))
        .add_data_input_doc("Max", "Maximum value.", JsonBox(boost::json::value(1.0)))
        .add_data_output_doc("Value", "")
        .set_core_category(CoreCategory::Math_Float);

    // The explicit std::int64_t makes the JSON values signed integers, in line with the i64 pins;
    // 0.0 would be held as a double.
    registry::register_node<RandomIntegerNode>(registry, "random/integer")
        .set_label("Random Integer in Range")
        .set_help_text("Generates a uniformly distributed random integer between Min and Max inclusive (i.e. >= Min "
                       "and <= Max).")
        .add_data_input_doc("Min", "Minimum value.", JsonBox(boost::json::value(std::int64_t{0})))
        .add_data_input_doc("Max", "Maximum value.", JsonBox(boost::json::value(std::int64_t{100})))
        .add_data_output_doc("Value", "")
        .set_core_category(CoreCategory::Math_Integer);
}

}  // namespace exec_graph_runner::nodes::random
