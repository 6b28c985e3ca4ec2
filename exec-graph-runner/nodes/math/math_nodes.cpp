#include "exec-graph-runner/nodes/math/math_nodes.hpp"

#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/nodes/fn_docs.hpp"
#include "exec-graph-runner/nodes/math/float_fns.hpp"
#include "exec-graph-runner/nodes/math/integer_fns.hpp"

namespace exec_graph_runner::nodes::math {

namespace {

using node::register_fn;
using node::register_fold_fn;
using registry::CoreCategory;
using registry::Registry;

constexpr CoreCategory int_cat = CoreCategory::Math_Integer;
constexpr CoreCategory float_cat = CoreCategory::Math_Float;
constexpr CoreCategory trig_cat = CoreCategory::Math_Float_Trig;

// A fold node over A, B and the variable group "@C".
template <class T>
void fold(Registry& r, const char* name, Result<T> (*fn)(const T&, const T&), const char* label, const char* help,
          const char* result, CoreCategory category) {
    document_fn(register_fold_fn(r, name, fn), label, help, {{"A"}, {"B"}, {"@C"}}, {{"Result", result}}, category);
}

template <class T>
void unary(Registry& r, const char* name, Result<T> (*fn)(const T&), const char* label, const char* help,
           const char* result, CoreCategory category) {
    document_fn(register_fn(r, name, fn), label, help, {{"A"}}, {{"Result", result}}, category);
}

template <class T>
void binary(Registry& r, const char* name, Result<T> (*fn)(const T&, const T&), const char* label, const char* help,
            const char* result, CoreCategory category) {
    document_fn(register_fn(r, name, fn), label, help, {{"A"}, {"B"}}, {{"Result", result}}, category);
}

void constant(Registry& r, const char* name, Result<double> (*fn)(), const char* label, const char* help,
              const char* output) {
    document_fn(register_fn(r, name, fn), label, help, {}, {{output}}, CoreCategory::Math_Float_Consts);
}

}  // namespace

void register_integer_arithmetic_nodes(Registry& r) {
    fold(r, "math/integer/add", &int_add, "+ (Int)",
         "Add all arguments together, returns an error if the result overflows.",
         "Result of the addition, A + B + C + ...", int_cat);
    fold(r, "math/integer/sub", &int_sub, "- (Int)",
         "Subtract all arguments from the first, returns an error if the result overflows.",
         "Result of the subtraction, A - B - C - ...", int_cat);
    fold(r, "math/integer/mul", &int_mul, "* (Int)",
         "Multiply all arguments together, returns an error if the result overflows.",
         "Result of the multiplication, A * B * C * ...", int_cat);
    fold(r, "math/integer/div", &int_div, "/ (Int)",
         "Divide the first argument by all others, returns an error if any of the arguments is zero.",
         "Result of the division, A / B / C / ...", int_cat);
    binary(r, "math/integer/rem", &int_rem, "% (Int)",
           "Returns the remainder of the division of the first argument by the second, returns an error if the "
           "second argument is zero.",
           "Remainder of A / B.", int_cat);
    fold(r, "math/integer/min", &int_min, "Min (Int)", "Returns the smallest of all arguments.",
         "Minimum value among all inputs.", int_cat);
    fold(r, "math/integer/max", &int_max, "Max (Int)", "Returns the largest of all arguments.",
         "Maximum value among all inputs.", int_cat);
    unary(r, "math/integer/neg", &int_neg, "Negate Int", "Negate the argument.", "Negated value of A.", int_cat);
    unary(r, "math/integer/abs", &int_abs, "Abs (Int)",
          "Returns the absolute value of the argument, or an error if the result overflows.",
          "Absolute (positive) value of A.", int_cat);
    unary(r, "math/integer/sign", &int_sign, "Sign (Int)",
          "Returns the sign of the argument. Result is 1 if number is positive; -1 if number is negative, 0 if "
          "it's zero.",
          "", int_cat);
    fold(r, "math/integer/and", &int_and, "Bitwise AND (Int)", "Bitwise AND of all arguments.",
         "Result of the bitwise AND, A & B & C & ...", int_cat);
    fold(r, "math/integer/or", &int_or, "Bitwise OR (Int)", "Bitwise OR of all arguments.",
         "Result of the bitwise OR, A | B | C | ...", int_cat);
    fold(r, "math/integer/xor", &int_xor, "Bitwise XOR (Int)", "Bitwise XOR of all arguments.",
         "Result of the bitwise XOR, A ^ B ^ C ^ ...", int_cat);
    unary(r, "math/integer/not", &int_not, "Bitwise NOT (Int)", "Bitwise NOT of the argument.",
          "Result of the bitwise NOT, ~A.", int_cat);
    binary(r, "math/integer/shl", &int_shl, "<< (Int)", "Bitwise left shift of the argument by the second argument.",
           "Result of the bitwise left shift, A << B.", int_cat);
    binary(r, "math/integer/shr", &int_shr, ">> (Int)",
           "Bitwise right shift of the argument by the second argument.",
           "Result of the bitwise right shift, A >> B.", int_cat);
    unary(r, "math/integer/swap_bytes", &int_swap_bytes, "Swap Bytes (Int)", "Reverses the byte order of the integer.",
          "Result of the byte swap, A.swap_bytes().", int_cat);
}

void register_float_arithmetic_nodes(Registry& r) {
    fold(r, "math/float/add", &float_add, "+ (Float)", "Add all arguments together.",
         "Result of the addition, A + B + C + ...", float_cat);
    fold(r, "math/float/sub", &float_sub, "- (Float)", "Subtract all arguments from the first.",
         "Result of the subtraction, A - B - C - ...", float_cat);
    fold(r, "math/float/mul", &float_mul, "* (Float)", "Multiply all arguments together.",
         "Result of the multiplication, A * B * C * ...", float_cat);
    fold(r, "math/float/div", &float_div, "/ (Float)", "Divide the first argument by all others.",
         "Result of the division, A / B / C / ...", float_cat);
    fold(r, "math/float/min", &float_min, "Min (Float)", "Returns the smallest of all arguments.",
         "Minimum value among all inputs.", float_cat);
    fold(r, "math/float/max", &float_max, "Max (Float)", "Returns the largest of all arguments.",
         "Maximum value among all inputs.", float_cat);
    binary(r, "math/float/rem", &float_rem, "% (Float)",
           "Returns the remainder of the division of the first argument by the second.", "Remainder of A / B.",
           float_cat);
    unary(r, "math/float/neg", &float_neg, "Negate Float", "Negate the argument.", "Negated value of A.", float_cat);
    unary(r, "math/float/abs", &float_abs, "Abs (Float)", "Returns the absolute value of the argument.",
          "Absolute (positive) value of A.", float_cat);
    unary(r, "math/float/sign", &float_sign, "Sign (Float)",
          "Returns the sign of the argument. Result is 1.0 if number is positive, +0 or INF; -1.0 if number is "
          "negative, -0.0 or INF; or NAN if number is NAN.",
          "", float_cat);
}

void register_array_reduction_nodes(Registry& r) {
    document_fn(register_fn(r, "math/integer/min_of_array", &int_min_of_array), "Min (Int Array)",
                "Returns the smallest value in the array, and the index at which it was found.",
                {{"Array", "Array of integers."}},
                {{"Index", "Index of the minimum value in the array, or -1 if the array is empty."},
                 {"Result", "Minimum value in the array, or 0 if the array is empty."}},
                int_cat);
    document_fn(register_fn(r, "math/integer/max_of_array", &int_max_of_array), "Max (Int Array)",
                "Returns the largest value in the array, and the index at which it was found.",
                {{"Array", "Array of integers."}},
                {{"Index", "Index of the maximum value in the array, or -1 if the array is empty."},
                 {"Result", "Maximum value in the array, or 0 if the array is empty."}},
                int_cat);
    document_fn(register_fn(r, "math/integer/sum_of_array", &int_sum_of_array), "Sum (Int Array)",
                "Returns the sum of all values in the array.", {{"Array", "Array of integers."}},
                {{"Result", "Sum of all values in the array."}}, int_cat);
    document_fn(register_fn(r, "math/float/min_of_array", &float_min_of_array), "Min (Float Array)",
                "Returns the smallest value in the array, and the index at which it was found.",
                {{"Array", "Array of floats."}},
                {{"Index", "Index of the minimum value in the array, or -1 if the array is empty."},
                 {"Result", "Minimum value in the array, or 0.0 if the array is empty."}},
                float_cat);
    document_fn(register_fn(r, "math/float/max_of_array", &float_max_of_array), "Max (Float Array)",
                "Returns the largest value in the array, and the index at which it was found.",
                {{"Array", "Array of floats."}},
                {{"Index", "Index of the maximum value in the array, or -1 if the array is empty."},
                 {"Result", "Maximum value in the array, or 0.0 if the array is empty."}},
                float_cat);
    document_fn(register_fn(r, "math/float/sum_of_array", &float_sum_of_array), "Sum (Float Array)",
                "Returns the sum of all values in the array.", {{"Array", "Array of floats."}},
                {{"Result", "Sum of all values in the array."}}, float_cat);
}

void register_float_constant_nodes(Registry& r) {
    constant(r, "math/float/consts/pi", &const_pi, "Get Pi", "Returns the value of PI (π, ~3.14159).", "π");
    constant(r, "math/float/consts/tau", &const_tau, "Get Tau", "Returns the value of TAU (τ, ~6.28318).", "τ");
    constant(r, "math/float/consts/e", &const_e, "Get E", "Returns the value of E (~2.71828).", "e");
    constant(r, "math/float/consts/ln_10", &const_ln_10, "Get Ln_10",
             "Returns the natural logarithm of 10 (~2.30258).", "logₑ 10");
    constant(r, "math/float/consts/ln_2", &const_ln_2, "Get Ln_2", "Returns the natural logarithm of 2 (~0.69315).",
             "logₑ 2");
    constant(r, "math/float/consts/log10_e", &const_log10_e, "Get Log10_E",
             "Returns the base 10 logarithm of E (~0.43429).", "log₁₀ e");
    constant(r, "math/float/consts/log2_e", &const_log2_e, "Get Log2_E",
             "Returns the base 2 logarithm of E (~1.44269).", "log₂ e");
    constant(r, "math/float/consts/sqrt1_2", &const_sqrt1_2, "Get Sqrt1_2",
             "Returns the square root of 1/2 (~0.70711).", "√1/2");
    constant(r, "math/float/consts/sqrt2", &const_sqrt2, "Get Sqrt2", "Returns the square root of 2 (~1.41421).",
             "√2");
    constant(r, "math/float/consts/nan", &const_nan, "Get NaN", "Returns the value NaN (Not a Number).", "NaN");
    constant(r, "math/float/consts/inf", &const_inf, "Get +Inf", "Returns the value Infinity.", "∞");
    constant(r, "math/float/consts/neg_inf", &const_neg_inf, "Get -Inf", "Returns the value -Infinity.", "-∞");
}

void register_integer_clamp_pow_nodes(Registry& r) {
    document_fn(register_fn(r, "math/integer/clamp", &int_clamp), "Clamp (Int)",
                "Returns the Value clamped between Min and Max, or an error if Min > Max.",
                {{"Value"}, {"Min"}, {"Max"}}, {{"Result"}}, int_cat);
    document_fn(register_fn(r, "math/integer/pow", &int_pow), "Pow (Int)",
                "Returns Base raised to the power of Exp, or an error if the result overflows.", {{"Base"}, {"Exp"}},
                {{"Result"}}, int_cat);
}

void register_float_function_nodes(Registry& r) {
    document_fn(register_fn(r, "math/float/clamp", &float_clamp), "Clamp (Float)",
                "Returns the value clamped between min and max, or an error if min > max or any is NaN.",
                {{"Value"}, {"Min"}, {"Max"}}, {{"Result"}}, float_cat);

    struct Unary {
        const char* name;
        Result<double> (*fn)(const double&);
        const char* help;
        CoreCategory category;
    };
    static constexpr Unary unaries[] = {
        {"math/float/floor", &float_floor, "Rounds A down to the previous integer.", float_cat},
        {"math/float/ceil", &float_ceil, "Rounds A up to the next integer.", float_cat},
        {"math/float/round", &float_round, "Rounds A to the nearest integer, rounding half-way cases away from zero.",
         float_cat},
        {"math/float/fract", &float_fract, "Returns the fractional part of A.", float_cat},
        {"math/float/sqrt", &float_sqrt, "Returns the square root of A.", float_cat},
        {"math/float/cbrt", &float_cbrt, "Returns the cube root of A.", float_cat},
        {"math/float/exp", &float_exp, "Returns exponential (e) raised to the power of A (e^a).", float_cat},
        {"math/float/exp2", &float_exp2, "Returns 2 raised to the power of A (2^a).", float_cat},
        {"math/float/ln", &float_ln, "Returns the natural logarithm of A.", float_cat},
        {"math/float/log2", &float_log2, "Returns the base 2 logarithm of A.", float_cat},
        {"math/float/log10", &float_log10, "Returns the base 10 logarithm of A.", float_cat},
        {"math/float/sin", &float_sin, "Returns the sine of A (expects radians).", trig_cat},
        {"math/float/cos", &float_cos, "Returns the cosine of A (expects radians).", trig_cat},
        {"math/float/tan", &float_tan, "Returns the tangent of A (expects radians).", trig_cat},
        {"math/float/asin", &float_asin, "Returns the inverse sine (arcsin) of A (result is in radians).", trig_cat},
        {"math/float/acos", &float_acos, "Returns the inverse cosine (arccos) of A (result is in radians).", trig_cat},
        {"math/float/atan", &float_atan, "Returns the inverse tangent (arctan) of A (result is in radians).",
         trig_cat},
        {"math/float/sinh", &float_sinh, "Returns the hyperbolic sine (sinh) of A (expects radians).", trig_cat},
        {"math/float/cosh", &float_cosh, "Returns the hyperbolic cosine (cosh) of A (expects radians).", trig_cat},
        {"math/float/tanh", &float_tanh, "Returns the hyperbolic tangent (tanh) of A (expects radians).", trig_cat},
        {"math/float/asinh", &float_asinh,
         "Returns the inverse hyperbolic sine (arcsinh) of A (result is in radians).", trig_cat},
        {"math/float/acosh", &float_acosh,
         "Returns the inverse hyperbolic cosine (arccosh) of A (result is in radians).", trig_cat},
        {"math/float/atanh", &float_atanh,
         "Returns the inverse hyperbolic tangent (arctanh) of A (result is in radians).", trig_cat},
        {"math/float/deg2rad", &float_deg2rad, "Converts degrees to radians.", trig_cat},
        {"math/float/rad2deg", &float_rad2deg, "Converts radians to degrees.", trig_cat},
    };
    for (const Unary& u : unaries) unary(r, u.name, u.fn, "", u.help, "", u.category);

    document_fn(register_fn(r, "math/float/pow", &float_pow), "Pow (Float)", "Returns Base raised to the power of Exp.",
                {{"Base"}, {"Exp"}}, {{"Result"}}, float_cat);
    document_fn(register_fn(r, "math/float/log", &float_log), "", "Returns the logarithm of A with the given base.",
                {{"A"}, {"Base"}}, {{"Result"}}, float_cat);
    binary(r, "math/float/atan2", &float_atan2, "",
           "Returns the inverse tangent (arctan) of A/B (result is in radians).", "", trig_cat);
    binary(r, "math/float/hypot", &float_hypot, "",
           "Returns the distance between the origin and the point (A, B) on the Euclidean plane.", "", trig_cat);
}

}  // namespace exec_graph_runner::nodes::math
