/*
 * Converts values between data types, in two ways. The generic nodes share build_cast_executor,
 * which looks up one cast for the first input and output types at build time and wraps it in a
 * CastExecutor that applies it on every activation. The fixed conversions are plain functions that
 * register_fn turns into nodes. Those from booleans, integers and floats always give a value,
 * while the two string parsers return an error for text outside their grammar or, for integers,
 * outside the range.
 */
#include "exec-graph-runner/nodes/convert/convert_nodes.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <utility>

#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/nodes/fn_docs.hpp"
#include "exec-graph-runner/registry/casts.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::nodes::convert {

namespace {

using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;

// Compares with the ASCII range directly, so the locale has no influence and a char with a
// negative value is simply not a digit.
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Only `text` is folded to lower case, and only its ASCII letters, so `lower` must already be
// lower case: "INF" matches "inf", but an upper-case letter in `lower` could never match.
bool equals_ignoring_case(std::string_view text, std::string_view lower) noexcept {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// True when `s` is digits with an optional point (a digit on at least one side) and an
// optional exponent with at least one digit.
bool is_decimal_literal(std::string_view s) noexcept {
    std::size_t i = 0;
    // Counts the digits on both sides of the point together, so "5." and ".5" pass with one digit
    // each, while "." and an empty string end with none and are refused.
    std::size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        // Marks where the exponent's digits must begin. For "1e" and "1e+" the scan does not move
        // past this mark, and the literal is refused.
        const std::size_t start = i;
        while (i < s.size() && is_digit(s[i])) ++i;
        if (i == start) return false;
    }
    // Text left over after the longest match makes the literal invalid: "1.2.3" stops at the
    // second point, with i at 3 of 5.
    return i == s.size();
}

// The cast chosen at build time, applied to input 0 on every activation.
class CastExecutor final : public node::SyncClosure {
public:
    explicit CastExecutor(registry::CastFn cast) noexcept : cast_(std::move(cast)) {}

    // Errors from the input or from the cast are returned before set_output is reached, so a
    // failed activation writes nothing to output 0.
    support::Result<void> call(graph::ExecContext& ctx) const override {
        auto input = ctx.input(0);
        if (!input) return std::unexpected(std::move(input.error()));
        auto converted = (*cast_)(**input);
        if (!converted) return std::unexpected(std::move(converted.error()));
        return ctx.set_output(0, std::move(*converted));
    }

private:
    // Never empty: build_cast_executor is the only place that creates this class and refuses a
    // missing cast first, which is why call dereferences it unchecked.
    registry::CastFn cast_;
};

}  // namespace

Result<bool> integer_to_boolean(const std::int64_t& value) { return value != 0; }
Result<double> boolean_to_float(const bool& value) { return value ? 1.0 : 0.0; }
// Beyond 2^53 in magnitude not every integer has its own double: 9007199254740993 becomes
// 9007199254740992.
Result<double> integer_to_float(const std::int64_t& value) { return static_cast<double>(value); }
Result<std::int64_t> boolean_to_integer(const bool& value) { return value ? 1 : 0; }

// Works in stages: take off the sign, try the special words, check the grammar, parse the
// magnitude, put the sign back. The order matters, because the words would fail the grammar check
// and from_chars does not accept a leading '+'.
Result<double> string_to_float(const std::string& text) {
    if (text.empty()) return support::fail("cannot parse float from empty string");
    std::string_view body = text;
    const bool negative = body.front() == '-';
    // Takes off one sign only. A second one, as in "+-1", stays in the body and fails the grammar
    // check, and so does the empty body that a lone "-" leaves.
    if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
    const double sign = negative ? -1.0 : 1.0;
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
        return sign * std::numeric_limits<double>::infinity();
    // Sets the sign bit directly, since multiplying a NaN by -1.0 is not a dependable way to
    // change its sign.
    if (equals_ignoring_case(body, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
    // Has to come before from_chars, which parses the longest valid prefix and would take 1.5 from
    // "1.5x" without reporting an error.
    if (!is_decimal_literal(body)) return support::fail("invalid float literal");
    double value = 0.0;
    const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (ec == std::errc::result_out_of_range || end != body.data() + body.size()) {
        // Too large or too small for a double: strtod rounds to an infinity or a zero (or
        // the nearest subnormal) where from_chars reports the range only.
        const std::string copy(body);
        errno = 0;
        value = std::strtod(copy.c_str(), nullptr);
    }
    // The body was parsed without its sign, so the sign is applied here. This also keeps negative
    // zero: "-0" gives -1.0 * 0.0, which is -0.0.
    return sign * value;
}

// NaN and out-of-range values are dealt with before the cast, because casting them to an integer
// is undefined behaviour in C++.
Result<std::int64_t> float_to_integer(const double& value) {
    if (std::isnan(value)) return std::int64_t{0};
    // The constant is 2^63, which a double holds exactly. The largest int64, 2^63 - 1, has no
    // double of its own, so the test is against 2^63 with >= and not against the maximum.
    if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    // Strictly less, because -2^63 is itself a valid int64 and goes through the cast unchanged.
    if (value < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    // The cast drops the fraction: 2.7 gives 2 and -2.7 gives -2.
    return static_cast<std::int64_t>(value);
}

// Builds the value digit by digit with overflow checks and stops at the first problem. "12x"
// therefore reports an invalid digit, but in a run of twenty nines followed by 'x' the overflow is
// met first and reported instead.
Result<std::int64_t> string_to_integer(const std::string& text) {
    if (text.empty()) return support::fail("cannot parse integer from empty string");
    std::string_view digits = text;
    const bool negative = digits.front() == '-';
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    // Reached by a lone "+" or "-", which would otherwise skip the loop and count as 0.
    if (digits.empty()) return support::fail("invalid digit found in string");
    std::int64_t value = 0;
    for (const char c : digits) {
        if (!is_digit(c)) return support::fail("invalid digit found in string");
        const std::int64_t d = c - '0';
        // Negative numbers are built downwards by subtracting each digit: "-12" goes 0, -1, -12.
        // That lets "-9223372036854775808" parse, though its magnitude does not fit in an int64;
        // negating at the end would fail for it.
        if (__builtin_mul_overflow(value, std::int64_t{10}, &value) ||
            (negative ? __builtin_sub_overflow(value, d, &value) : __builtin_add_overflow(value, d, &value))) {
            return support::fail(negative ? "number too small to fit in target type"
                                          : "number too large to fit in target type");
        }
    }
    return value;
}

// Looks at pin 0 on each side only. A node without an input or an output leaves `cast` empty and
// so ends in the same failure as a pair of types with no cast.
node::NodeExecutor build_cast_executor(const node::BuildContext& ctx) {
    registry::CastFn cast;
    if (!ctx.inputs.empty() && !ctx.outputs.empty())
        cast = ctx.registry.get_cast(ctx.inputs[0].type, ctx.outputs[0].type);
    // Reported while the executor is built, so an unsupported pair of types never gets as far as a
    // CastExecutor.
    if (!cast) return node::NodeExecutor::failed(std::string("conversion not implemented for those types"));
    return node::NodeExecutor::sync(std::make_shared<const CastExecutor>(std::move(cast)));
}

node::Signature ConvertAnyNode::signature(const registry::Registry&) const {
    const PinType any{PinCount::one(), PinKind::any(), false, PinContainer::Any};
    return node::Signature{}.input_pin(any).output_pin(any);
}

node::NodeExecutor ConvertAnyNode::build(const node::BuildContext& ctx) const { return build_cast_executor(ctx); }

// The input and output use different wildcard numbers so that their types are resolved
// independently; with one shared number they would have to be the same type, and nothing would be
// converted.
node::Signature ConvertAny2Node::signature(const registry::Registry&) const {
    return node::Signature{}
        .input_pin(PinType{PinCount::one(), PinKind::wildcard(0), false, PinContainer::Single})
        .output_pin(PinType{PinCount::one(), PinKind::wildcard(1), false, PinContainer::Single});
}

node::NodeExecutor ConvertAny2Node::build(const node::BuildContext& ctx) const { return build_cast_executor(ctx); }

void register_convert_any_nodes(registry::Registry& r) {
    constexpr const char* help = "Converts one data type to another, may fail if the conversion is not possible.";
    {
        registry::NodeDocs fresh;
        fresh.set_label("Convert (legacy)")
            .set_help_text(help)
            .add_data_input_doc("", "Input data.")
            .add_data_output_doc("", "Output data.");
        registry::NodeDocs& docs = registry::register_node<ConvertAnyNode>(r, "convert/any");
        registry::set_node_docs(docs, std::move(fresh));
        docs.set_core_category(registry::CoreCategory::Math_Conversions);
        docs.set_deprecated("Use 'convert/any/2' instead.");
    }
    {
        registry::NodeDocs fresh;
        fresh.set_label("Convert")
            .set_help_text(help)
            .add_data_input_doc("In", "Input data.")
            .add_data_output_doc("Out", "Output data.");
        registry::NodeDocs& docs = registry::register_node<ConvertAny2Node>(r, "convert/any/2");
        registry::set_node_docs(docs, std::move(fresh));
        docs.set_core_category(registry::CoreCategory::Math_Conversions);
    }
}

// The two string parsers are filed under Utilities_String, so they name their category themselves
// and do not use `conv`.
void register_fixed_conversion_nodes(registry::Registry& r) {
    using node::register_fn;
    using registry::CoreCategory;
    constexpr CoreCategory conv = CoreCategory::Math_Conversions;
    document_fn(register_fn<&integer_to_boolean>(r, "convert/integer/boolean"), "Int to Bool",
                "Converts an integer to a boolean.", {{"Value"}},
                {{"Result", "Result is false if value is 0, true otherwise."}}, conv);
    document_fn(register_fn<&boolean_to_float>(r, "convert/boolean/float"), "Bool to Float",
                "Converts a boolean to a float.", {{"Value"}}, {{"Result", "Result is 1.0 if value is true, 0.0 otherwise."}},
                conv);
    document_fn(register_fn<&integer_to_float, node::FastCode::Op::IntegerToFloat>(r, "convert/integer/float"), "Int to Float",
                "Converts an integer to a float.", {{"Value"}}, {{"Result"}}, conv);
    document_fn(register_fn<&string_to_float>(r, "convert/string/float"), "Parse Float",
                "Converts a string to a float, returns an error if the string is not a valid float.", {{"Value"}},
                {{"Result"}}, CoreCategory::Utilities_String);
    document_fn(register_fn<&boolean_to_integer>(r, "convert/boolean/integer"), "Bool to Int",
                "Converts a boolean to an integer.", {{"Value"}}, {{"Result", "Result is 1 if value is true, 0 otherwise."}},
                conv);
    document_fn(register_fn<&float_to_integer>(r, "convert/float/integer"), "Float to Int",
                "Converts a float to an integer, truncating the decimal part.", {{"Value"}}, {{"Result"}}, conv);
    document_fn(register_fn<&string_to_integer>(r, "convert/string/integer"), "Parse Int",
                "Converts a string to an integer, returns an error if the string is not a valid integer.", {{"Value"}},
                {{"Result"}}, CoreCategory::Utilities_String);
}

}  // namespace exec_graph_runner::nodes::convert
