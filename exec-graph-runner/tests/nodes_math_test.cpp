// The integer and float math nodes of the built-in catalogue, run by name: overflow edges,
// division by zero, shifts, powers, NaN and infinities, signed zeros, array reductions and
// constants.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-runner/tests/catalogue_fn_support.hpp"

namespace exec_graph_runner::registry::testing {
namespace {

using core::Value;

// Expected results use this for any NaN, since same_double does not compare NaN payloads.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gives each of a node's n inputs the same declared type, to match the list of values passed to
// run_node.
std::vector<std::string_view> types(std::size_t n, std::string_view type) { return std::vector(n, type); }

// An integer result, or the failure's message.
struct IntCase {
    const char* node;
    std::vector<I> inputs;
    // Ignored in rows that expect an error, where it is written as 0.
    I result;
    // An empty text means the node is expected to succeed.
    const char* error = "";
};

// Folds run left to right and fail at the first step out of range, so kMax + 1 - 1 overflows
// although the full sum would fit. The range is not symmetric: -(2^32) * 2^31 is exactly kMin and
// passes, the same product without the sign is 2^63 and fails, and negating kMin fails. Division
// truncates toward zero, so 7 / -2 is -3, and a remainder takes the sign of the dividend, so -7
// rem 2 is -1. kMin rem -1 counts as an overflow, although the mathematical remainder is 0.
TEST(IntegerMathNodes, ResultsAndFailures) {
    // Shift counts use their low six bits: 64 shifts by 0, -1 by 63 and 68 by 4, so 16 shr 68 is
    // 1. Right shifts keep the sign, so -1 stays -1. Exponents must lie between 0 and 4294967295,
    // and anything outside is reported as an overflow even for a base of 1, whose power would fit.
    // 3^39 is the last power of 3 in range and 3^40 fails. Clamp checks its bounds before the
    // value, and equal bounds are allowed.
    const IntCase cases[] = {
        {"math/integer/add", {1, 2, 3}, 6},
        {"math/integer/add", {kMax, 1}, 0, "integer overflow"},
        {"math/integer/add", {kMax, 1, -1}, 0, "integer overflow"},  // left to right
        {"math/integer/add", {kMin, -1}, 0, "integer overflow"},
        {"math/integer/sub", {10, 3, 2}, 5},
        {"math/integer/sub", {kMin, 1}, 0, "integer overflow"},
        {"math/integer/sub", {0, kMin}, 0, "integer overflow"},
        {"math/integer/sub", {-1, kMax}, kMin},
        {"math/integer/mul", {3, 4, 5}, 60},
        {"math/integer/mul", {I{1} << 32, I{1} << 31}, 0, "integer overflow"},
        {"math/integer/mul", {-(I{1} << 32), I{1} << 31}, kMin},
        {"math/integer/mul", {kMin, -1}, 0, "integer overflow"},
        {"math/integer/div", {7, -2}, -3},
        {"math/integer/div", {-7, 2}, -3},
        {"math/integer/div", {100, 5, 2}, 10},
        {"math/integer/div", {7, 0}, 0, "division by zero"},
        {"math/integer/div", {kMin, -1}, 0, "integer overflow"},
        {"math/integer/div", {100, 5, 0, 2}, 0, "division by zero"},
        {"math/integer/rem", {-7, 2}, -1},
        {"math/integer/rem", {7, -2}, 1},
        {"math/integer/rem", {5, 0}, 0, "division by zero"},
        {"math/integer/rem", {kMin, -1}, 0, "integer overflow"},
        {"math/integer/rem", {kMin, 0}, 0, "division by zero"},
        {"math/integer/rem", {kMin, 1}, 0},
        {"math/integer/min", {4, 2, 3, 1}, 1},
        {"math/integer/max", {kMin, kMax, 0}, kMax},
        {"math/integer/and", {0b1100, 0b1010, 0b1000}, 0b1000},
        {"math/integer/or", {1, 2, 4}, 7},
        {"math/integer/xor", {1, 3, 7}, 5},
        {"math/integer/neg", {kMin}, 0, "integer overflow"},
        {"math/integer/neg", {kMax}, kMin + 1},
        {"math/integer/neg", {5}, -5},
        {"math/integer/abs", {kMin}, 0, "integer overflow"},
        {"math/integer/abs", {-5}, 5},
        {"math/integer/sign", {-9}, -1},
        {"math/integer/sign", {0}, 0},
        {"math/integer/sign", {kMin}, -1},
        {"math/integer/sign", {kMax}, 1},
        {"math/integer/not", {0}, -1},
        {"math/integer/not", {kMin}, kMax},
        {"math/integer/shl", {1, 64}, 1},
        {"math/integer/shl", {1, 63}, kMin},
        {"math/integer/shl", {1, -1}, kMin},
        {"math/integer/shl", {kMin, 1}, 0},
        {"math/integer/shl", {3, 1}, 6},
        {"math/integer/shr", {-8, 1}, -4},
        {"math/integer/shr", {-1, 63}, -1},
        {"math/integer/shr", {-1, 5}, -1},
        {"math/integer/shr", {kMin, 63}, -1},
        {"math/integer/shr", {16, 68}, 1},
        {"math/integer/swap_bytes", {0x0102030405060708}, 0x0807060504030201},
        {"math/integer/swap_bytes", {-1}, -1},
        {"math/integer/pow", {0, 0}, 1},
        {"math/integer/pow", {kMin, 0}, 1},
        {"math/integer/pow", {0, 5}, 0},
        {"math/integer/pow", {2, 62}, 4611686018427387904},
        {"math/integer/pow", {2, 63}, 0, "integer overflow"},
        {"math/integer/pow", {2, -1}, 0, "integer overflow"},
        {"math/integer/pow", {1, -1}, 0, "integer overflow"},  // negative exponents fail
        {"math/integer/pow", {0, kMin}, 0, "integer overflow"},
        {"math/integer/pow", {1, 4294967296}, 0, "integer overflow"},  // beyond 32 bits
        {"math/integer/pow", {-2, 63}, kMin},
        {"math/integer/pow", {1, 4294967295}, 1},
        {"math/integer/pow", {-1, 4294967295}, -1},
        {"math/integer/pow", {3, 39}, 4052555153018976267},
        {"math/integer/pow", {-3, 39}, -4052555153018976267},
        {"math/integer/pow", {3, 40}, 0, "integer overflow"},
        {"math/integer/pow", {kMin, 1}, kMin},
        {"math/integer/pow", {kMin, 2}, 0, "integer overflow"},
        {"math/integer/clamp", {5, 7, 3}, 0, "min > max"},
        {"math/integer/clamp", {5, 3, 3}, 3},
        {"math/integer/clamp", {1, 3, 7}, 3},
        {"math/integer/clamp", {9, 3, 7}, 7},
        {"math/integer/clamp", {5, 3, 7}, 5},
        {"literal/integer", {kMin}, kMin},
    };
    for (const IntCase& c : cases) {
        // Names the node and its inputs in any failure below, since the rows share the same
        // checks.
        SCOPED_TRACE(::testing::Message() << c.node << " " << ::testing::PrintToString(c.inputs));
        std::vector<Value> inputs;
        for (I x : c.inputs) inputs.push_back(Value::make(x));
        // Each input is declared as i64, and the single output as i64 too.
        const NodeRun run = run_node(c.node, std::move(inputs), types(c.inputs.size(), "i64"), {"i64"});
        EXPECT_EQ(run.error, c.error);
        if (*c.error == '\0') {
            // The type is checked first and stops the test if it is wrong, so the get below does
            // not ask for a type the output lacks.
            ASSERT_NE(run.outputs[0].get_if<I>(), nullptr);
            EXPECT_EQ(run.outputs[0].get<I>(), c.result);
        } else {
            EXPECT_FALSE(run.outputs[0].has_value()) << "a failing node sets no output";
        }
    }
}

TEST(IntegerMathNodes, AnInputOfAnotherTypeFailsWhereItIsRead) {
    // The fold stops at the first failing step: a bad third input is never read after an
    // overflow of the first two.
    std::vector<Value> inputs{Value::make(I{1}), Value::make(I{2}), Value::make(1.5)};
    // The third input is declared as i64 but holds a double. The declaration does not settle the
    // matter: the value's own type is checked when the node reads it.
    EXPECT_EQ(run_node("math/integer/add", std::move(inputs), {"i64", "i64", "i64"}, {"i64"}).error,
              "invalid input type");
    // The same bad third input, but now the first two overflow. The overflow is what gets
    // reported, so the node reads its inputs one step at a time.
    std::vector<Value> overflowing{Value::make(kMax), Value::make(I{1}), Value::make(1.5)};
    EXPECT_EQ(run_node("math/integer/add", std::move(overflowing), {"i64", "i64", "i64"}, {"i64"}).error,
              "integer overflow");
    // An input that holds nothing has a message of its own, distinct from one that holds the wrong
    // type.
    std::vector<Value> unset{Value::make(I{1}), Value()};
    EXPECT_EQ(run_node("math/integer/rem", std::move(unset), {"i64", "i64"}, {"i64"}).error, "input is not set");
}

// Equal as doubles, bit for bit (so -0.0 differs from 0.0), any NaN matching any NaN.
::testing::AssertionResult same_double(double got, double want) {
    // A plain == would not do here, because it calls -0.0 and 0.0 equal and a NaN unequal to
    // itself.
    if (std::isnan(want) ? std::isnan(got) : std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(want))
        return ::testing::AssertionSuccess();
    // The bits are printed as well, so that two doubles that look alike in decimal can still be
    // told apart.
    return ::testing::AssertionFailure() << "got " << got << " (bits " << std::hex << std::bit_cast<std::uint64_t>(got)
                                         << "), want " << want;
}

struct FloatCase {
    const char* node;
    std::vector<double> inputs;
    // Ignored in rows that expect an error.
    double result;
    const char* error = "";
    bool near = false;  // within 2 ulp: the platform's transcendental functions
};

// Overflow and division by zero are not failures for floats: 1e308 + 1e308 is infinity and 0 / 0
// is NaN. The one failure is a clamp whose bounds are reversed or NaN. A NaN value between valid
// bounds passes through as NaN, and -0.0 clamped to 0..1 stays -0.0, because it does not compare
// less than 0.0.
TEST(FloatMathNodes, IeeeResultsSignedZerosAndTheOneFailure) {
    // Min and max skip NaN unless every input is NaN, and keep the first of two equal inputs, so
    // min(0.0, -0.0) is 0.0 while min(-0.0, 0.0) is -0.0. The sign of a zero counts, so sign(-0.0)
    // is -1. Halves round away from zero: 2.5 gives 3 and -2.5 gives -3. The log of 8 to base 1 is
    // infinity, as ln 8 / 0 would be. For hypot(1e308, 1e308) and asinh(-1e300) the squares
    // overflow a double but the results are finite, so a formula that squares its input directly
    // would fail these rows.
    const FloatCase cases[] = {
        {"math/float/add", {1e308, 1e308}, kInf},
        {"math/float/add", {0.1, 0.2, 0.3}, 0.6000000000000001},
        {"math/float/add", {-0.0, -0.0}, -0.0},
        {"math/float/sub", {1.0, 0.25, 0.5}, 0.25},
        {"math/float/mul", {-0.0, 5.0}, -0.0},
        {"math/float/div", {1.0, 0.0}, kInf},
        {"math/float/div", {1.0, -0.0}, -kInf},
        {"math/float/div", {0.0, 0.0}, kNaN},
        {"math/float/div", {8.0, 2.0, 2.0}, 2.0},
        {"math/float/min", {kNaN, 2.0}, 2.0},
        {"math/float/min", {2.0, kNaN}, 2.0},
        {"math/float/min", {kNaN, kNaN}, kNaN},
        {"math/float/min", {0.0, -0.0}, 0.0},
        {"math/float/min", {-0.0, 0.0}, -0.0},
        {"math/float/min", {3.0, kNaN, 1.0}, 1.0},
        {"math/float/max", {-0.0, 0.0}, -0.0},
        {"math/float/max", {kNaN, -kInf}, -kInf},
        {"math/float/max", {1.0, kNaN, 3.0, 2.0}, 3.0},
        {"math/float/rem", {-7.5, 2.0}, -1.5},
        {"math/float/rem", {7.5, -2.0}, 1.5},
        {"math/float/rem", {1.0, 0.0}, kNaN},
        {"math/float/rem", {kInf, 1.0}, kNaN},
        {"math/float/rem", {5.0, kInf}, 5.0},
        {"math/float/neg", {0.0}, -0.0},
        {"math/float/abs", {-0.0}, 0.0},
        {"math/float/abs", {-kInf}, kInf},
        {"math/float/sign", {-0.0}, -1.0},
        {"math/float/sign", {0.0}, 1.0},
        {"math/float/sign", {kNaN}, kNaN},
        {"math/float/sign", {-kInf}, -1.0},
        {"math/float/floor", {-0.5}, -1.0},
        {"math/float/ceil", {-0.5}, -0.0},
        {"math/float/round", {0.5}, 1.0},
        {"math/float/round", {-0.5}, -1.0},
        {"math/float/round", {2.5}, 3.0},
        {"math/float/round", {-2.5}, -3.0},
        {"math/float/round", {-0.4}, -0.0},
        {"math/float/fract", {-1.25}, -0.25},
        {"math/float/fract", {kInf}, kNaN},
        {"math/float/sqrt", {-1.0}, kNaN},
        {"math/float/sqrt", {-0.0}, -0.0},
        {"math/float/cbrt", {-27.0}, -3.0, "", true},
        {"math/float/exp2", {10.0}, 1024.0},
        {"math/float/ln", {0.0}, -kInf},
        {"math/float/ln", {-1.0}, kNaN},
        {"math/float/log2", {8.0}, 3.0},
        {"math/float/log10", {1000.0}, 3.0, "", true},
        {"math/float/acosh", {0.5}, kNaN},
        {"math/float/acosh", {1.0}, 0.0},
        {"math/float/acosh", {2.0}, 1.3169578969248166, "", true},
        {"math/float/atanh", {1.0}, kInf},
        {"math/float/atanh", {-1.0}, -kInf},
        {"math/float/atanh", {0.5}, 0.5493061443340549, "", true},
        {"math/float/asinh", {-0.0}, -0.0},
        {"math/float/asinh", {1.0}, 0.881373587019543, "", true},
        {"math/float/asinh", {-1e300}, -691.4686750787736, "", true},
        {"math/float/asinh", {kInf}, kInf},
        {"math/float/sin", {-0.0}, -0.0},
        {"math/float/tanh", {kInf}, 1.0},
        {"math/float/deg2rad", {180.0}, 3.141592653589793},
        {"math/float/rad2deg", {3.141592653589793}, 180.0},
        {"math/float/pow", {2.0, 0.5}, 1.4142135623730951},
        {"math/float/pow", {0.0, -1.0}, kInf},
        {"math/float/pow", {kNaN, 0.0}, 1.0},
        {"math/float/log", {8.0, 2.0}, 3.0, "", true},
        {"math/float/log", {8.0, 1.0}, kInf},
        {"math/float/log", {1.0, 1.0}, kNaN},
        {"math/float/atan2", {0.0, -1.0}, 3.141592653589793},
        {"math/float/atan2", {-0.0, -1.0}, -3.141592653589793},
        {"math/float/hypot", {3.0, 4.0}, 5.0},
        {"math/float/hypot", {1e308, 1e308}, 1.4142135623730952e308, "", true},
        {"math/float/clamp", {kNaN, 0.0, 1.0}, kNaN},
        {"math/float/clamp", {0.5, kNaN, 1.0}, 0.0, "min > max, or either is NaN"},
        {"math/float/clamp", {0.5, 0.0, kNaN}, 0.0, "min > max, or either is NaN"},
        {"math/float/clamp", {0.5, 2.0, 1.0}, 0.0, "min > max, or either is NaN"},
        {"math/float/clamp", {2.0, 0.0, 1.0}, 1.0},
        {"math/float/clamp", {-1.0, 0.0, 1.0}, 0.0},
        {"math/float/clamp", {-0.0, 0.0, 1.0}, -0.0},
        {"math/float/clamp", {5.0, 1.0, 1.0}, 1.0},
        {"literal/float", {-0.0}, -0.0},
    };
    for (const FloatCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.node << " " << ::testing::PrintToString(c.inputs));
        std::vector<Value> inputs;
        for (double x : c.inputs) inputs.push_back(Value::make(x));
        const NodeRun run = run_node(c.node, std::move(inputs), types(c.inputs.size(), "f64"), {"f64"});
        EXPECT_EQ(run.error, c.error);
        // A row that expects a failure has nothing more to compare.
        if (*c.error != '\0') continue;
        ASSERT_NE(run.outputs[0].get_if<double>(), nullptr);
        const double got = run.outputs[0].get<double>();
        if (c.near) {
            // The tolerance is relative, a little over twice the double epsilon of 2.2e-16. For an
            // expected 3.0 it allows about 1.35e-15. It would shrink to nothing for an expected
            // zero, so the rows marked near have nonzero, finite results.
            EXPECT_NEAR(got, c.result, std::abs(c.result) * 4.5e-16);
        } else {
            EXPECT_TRUE(same_double(got, c.result));
        }
    }
}

// The constants are compared as bit patterns, so being off by the last bit fails. This also fixes
// the exact NaN that the nan node gives, which same_double would leave open.
TEST(FloatMathNodes, ConstantsAreTheCorrectlyRoundedValues) {
    const struct {
        const char* node;
        std::uint64_t bits;
    } cases[] = {
        {"math/float/consts/pi", 0x400921FB54442D18},      {"math/float/consts/tau", 0x401921FB54442D18},
        {"math/float/consts/e", 0x4005BF0A8B145769},       {"math/float/consts/ln_10", 0x40026BB1BBB55516},
        {"math/float/consts/ln_2", 0x3FE62E42FEFA39EF},    {"math/float/consts/log10_e", 0x3FDBCB7B1526E50E},
        {"math/float/consts/log2_e", 0x3FF71547652B82FE},  {"math/float/consts/sqrt1_2", 0x3FE6A09E667F3BCD},
        {"math/float/consts/sqrt2", 0x3FF6A09E667F3BCD},   {"math/float/consts/nan", 0x7FF8000000000000},
        {"math/float/consts/inf", 0x7FF0000000000000},     {"math/float/consts/neg_inf", 0xFFF0000000000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node);
        // Constant nodes take no inputs, so both the values and their declared types are empty.
        const NodeRun run = run_node(c.node, {}, {}, {"f64"});
        ASSERT_EQ(run.error, "");
        EXPECT_EQ(std::bit_cast<std::uint64_t>(run.outputs[0].get<double>()), c.bits);
    }
}

// Min and max give the index and the value of the first extreme element: {3, 1, 1} gives index 1.
// When nothing is found they give index -1 and value 0. An array holding only kMax gets that same
// answer from min, as does one holding only kMin from max, so index -1 does not by itself mean the
// array was empty. The sum goes left to right and fails on an overflow along the way, as the add
// node does.
TEST(MathArrayNodes, ReductionsOverIntegerArrays) {
    const struct {
        const char* node;
        std::vector<I> array;
        // Compared only for min and max. The sum has no index output, and its rows hold 0 here.
        I index;
        I result;
        const char* error = "";
    } cases[] = {
        {"math/integer/min_of_array", {3, 1, 1}, 1, 1},
        {"math/integer/min_of_array", {}, -1, 0},
        {"math/integer/min_of_array", {kMax}, -1, 0},
        {"math/integer/min_of_array", {kMax, kMin}, 1, kMin},
        {"math/integer/max_of_array", {1, 5, 5}, 1, 5},
        {"math/integer/max_of_array", {kMin}, -1, 0},
        {"math/integer/max_of_array", {}, -1, 0},
        {"math/integer/sum_of_array", {}, 0, 0},
        {"math/integer/sum_of_array", {kMin, kMax}, 0, -1},
        {"math/integer/sum_of_array", {kMax, 1, -1}, 0, 0, "integer overflow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.node << " " << ::testing::PrintToString(c.array));
        // The node's name decides the shape of its output: sum gives one integer, while the others
        // give an index followed by the value.
        const bool pair = std::string_view(c.node).find("sum") == std::string_view::npos;
        const NodeRun run = run_node(c.node, {Value::make(core::Array<I>(c.array))}, {"array<i64>"},
                                     pair ? std::vector<std::string_view>{"i64", "i64"} : types(1, "i64"));
        EXPECT_EQ(run.error, c.error);
        if (*c.error != '\0') continue;
        if (pair) {
            EXPECT_EQ(run.outputs[0].get<I>(), c.index);
            EXPECT_EQ(run.outputs[1].get<I>(), c.result);
        } else {
            EXPECT_EQ(run.outputs[0].get<I>(), c.result);
        }
    }
}

// NaN elements are passed over but still count as positions, so the minimum of {2, NaN, 1, 1} is
// at index 2. An array with only NaN answers like an empty one, with index -1 and value 0.0. So
// does {inf} for min and {-inf, NaN} for max, the counterparts of kMax and kMin in the integer
// nodes.
TEST(MathArrayNodes, ReductionsOverFloatArraysPassOverNaN) {
    const struct {
        const char* node;
        std::vector<double> array;
        I index;
        double result;
    } cases[] = {
        {"math/float/min_of_array", {2.0, kNaN, 1.0, 1.0}, 2, 1.0},
        {"math/float/min_of_array", {kNaN}, -1, 0.0},
        {"math/float/min_of_array", {}, -1, 0.0},
        {"math/float/min_of_array", {kInf}, -1, 0.0},
        {"math/float/min_of_array", {-0.0, 0.0}, 0, -0.0},
        {"math/float/max_of_array", {}, -1, 0.0},
        {"math/float/max_of_array", {-kInf, kNaN}, -1, 0.0},
        {"math/float/max_of_array", {1.0, 3.0, 3.0}, 1, 3.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.node << " " << ::testing::PrintToString(c.array));
        const NodeRun run =
            run_node(c.node, {Value::make(core::Array<double>(c.array))}, {"array<f64>"}, {"i64", "f64"});
        ASSERT_EQ(run.error, "");
        EXPECT_EQ(run.outputs[0].get<I>(), c.index);
        // The bits are compared here, so the row {-0.0, 0.0} requires the first zero with its sign
        // kept.
        EXPECT_TRUE(same_double(run.outputs[1].get<double>(), c.result));
    }
    // Adding starts from positive zero, so the sum of {-0.0} is 0.0. Once 1e308 + 1e308 has become
    // infinity, adding -1e308 does not bring it back, and unlike the integer sum this is a result
    // and not an error.
    const struct {
        std::vector<double> array;
        double sum;
    } sums[] = {{{}, 0.0}, {{-0.0}, 0.0}, {{0.1, 0.2}, 0.30000000000000004}, {{1e308, 1e308, -1e308}, kInf}};
    for (const auto& c : sums) {
        const NodeRun run = run_node("math/float/sum_of_array", {Value::make(core::Array<double>(c.array))},
                                     {"array<f64>"}, {"f64"});
        ASSERT_EQ(run.error, "");
        // A plain comparison would accept -0.0 for the second row, where the sum has to be
        // positive zero.
        EXPECT_TRUE(same_double(run.outputs[0].get<double>(), c.sum));
    }
}

}  // namespace
}  // namespace exec_graph_runner::registry::testing
