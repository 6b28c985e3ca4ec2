/*
 * Fills a registry with the integer and float math nodes, tying each function from the two
 * function headers to a node name, a label, help texts, pin names and a category. The function
 * address is a template argument of register_fn or register_fold_fn, whose result goes straight to
 * document_fn together with the texts. Small templates cover the recurring pin layouts, and nodes
 * with other pin names call document_fn directly. The public functions each add one group of nodes
 * to the registry passed in and keep no state of their own.
 */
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

// Shorthands for the categories passed in the calls below. The constant nodes need none, since
// their template sets Math_Float_Consts itself.
constexpr CoreCategory int_cat = CoreCategory::Math_Integer;
constexpr CoreCategory float_cat = CoreCategory::Math_Float;
constexpr CoreCategory trig_cat = CoreCategory::Math_Float_Trig;

// The engine operation that a function is (a fold's over two inputs).
template <auto F>
constexpr node::FastCode::Op fast_code_of = node::FastCode::Op::None;
// These specialisations must stand before the first use of fast_code_of with the same function,
// because C++ does not allow a specialisation after the general template has been instantiated for
// it. Keep them above fold and binary and the calls that instantiate those.
template <>
constexpr node::FastCode::Op fast_code_of<&int_add> = node::FastCode::Op::AddI64;
template <>
constexpr node::FastCode::Op fast_code_of<&int_sub> = node::FastCode::Op::SubI64;
template <>
constexpr node::FastCode::Op fast_code_of<&int_mul> = node::FastCode::Op::MulI64;
template <>
constexpr node::FastCode::Op fast_code_of<&int_div> = node::FastCode::Op::DivI64;
// The remainder is listed for integers only; float_rem falls back to None, as do the min, max,
// bitwise and shift functions.
template <>
constexpr node::FastCode::Op fast_code_of<&int_rem> = node::FastCode::Op::RemI64;
template <>
constexpr node::FastCode::Op fast_code_of<&float_add> = node::FastCode::Op::AddF64;
template <>
constexpr node::FastCode::Op fast_code_of<&float_sub> = node::FastCode::Op::SubF64;
template <>
constexpr node::FastCode::Op fast_code_of<&float_mul> = node::FastCode::Op::MulF64;
// A function and its operation stand for the same node, so a change to how float_div or another
// listed function behaves concerns its entry here as well.
template <>
constexpr node::FastCode::Op fast_code_of<&float_div> = node::FastCode::Op::DivF64;

// A fold node over A, B and the variable group "@C".
template <auto F>
void fold(Registry& r, const char* name, const char* label, const char* help, const char* result,
          CoreCategory category) {
    // The function takes two values, while the node takes A, B and as many more as "@C" holds. The
    // inputs are combined from the left, so 100, 7 and 2 under int_div go 100 / 7 = 14, then 14 /
    // 2 = 7. The same F selects both the function and its engine operation, which keeps the two
    // from drifting apart.
    document_fn(register_fold_fn<F, fast_code_of<F>>(r, name), label, help, {{"A"}, {"B"}, {"@C"}},
                {{"Result", result}}, category);
}

// A node with the single input A and the single output "Result". No engine operation is passed on,
// so an entry in fast_code_of for a function registered this way would have no effect until this
// template hands it over.
template <auto F>
void unary(Registry& r, const char* name, const char* label, const char* help, const char* result,
           CoreCategory category) {
    document_fn(register_fn<F>(r, name), label, help, {{"A"}}, {{"Result", result}}, category);
}

// A node with exactly the inputs A and B. Unlike fold it adds no variable group, which suits
// operations such as remainder and shifts that are not meant to be chained. The engine operation
// is looked up as in fold and is None for a function without an entry.
template <auto F>
void binary(Registry& r, const char* name, const char* label, const char* help, const char* result,
            CoreCategory category) {
    document_fn(register_fn<F, fast_code_of<F>>(r, name), label, help, {{"A"}, {"B"}}, {{"Result", result}},
                category);
}

// A node without inputs, made from a function without parameters. The last text names the output
// pin, so the pin carries a symbol such as "π" where the other templates use "Result".
template <auto F>
void constant(Registry& r, const char* name, const char* label, const char* help, const char* output) {
    document_fn(register_fn<F>(r, name), label, help, {}, {{output}}, CoreCategory::Math_Float_Consts);
}

// A float function of A with no label and an undescribed result.
template <auto F>
void plain(Registry& r, const char* name, const char* help, CoreCategory category) {
    // The empty strings fill the label and the result description that unary expects.
    unary<F>(r, name, "", help, "", category);
}

}  // namespace

// Adds the integer nodes that follow the A, B, "@C" pin scheme. The choice between fold, binary
// and unary has to match the parameter count of the function and whether chaining makes sense;
// clamp and pow have pins of their own and are added by register_integer_clamp_pow_nodes.
void register_integer_arithmetic_nodes(Registry& r) {
    // Overflow is checked at each step of the fold, so INT64_MAX, 1 and -1 fail at the first
    // addition although the full sum would fit.
    fold<&int_add>(r, "math/integer/add", "+ (Int)",
         "Add all arguments together, returns an error if the result overflows.",
         "Result of the addition, A + B + C + ...", int_cat);
    // Order matters here: 10, 3 and 2 give (10 - 3) - 2 = 5.
    fold<&int_sub>(r, "math/integer/sub", "- (Int)",
         "Subtract all arguments from the first, returns an error if the result overflows.",
         "Result of the subtraction, A - B - C - ...", int_cat);
    fold<&int_mul>(r, "math/integer/mul", "* (Int)",
         "Multiply all arguments together, returns an error if the result overflows.",
         "Result of the multiplication, A * B * C * ...", int_cat);
    fold<&int_div>(r, "math/integer/div", "/ (Int)",
         "Divide the first argument by all others, returns an error if any of the arguments is zero.",
         "Result of the division, A / B / C / ...", int_cat);
    // Registered as binary, so it takes two inputs, yet it still passes RemI64 on through
    // fast_code_of.
    binary<&int_rem>(r, "math/integer/rem", "% (Int)",
           "Returns the remainder of the division of the first argument by the second, returns an error if the "
           "second argument is zero.",
           "Remainder of A / B.", int_cat);
    fold<&int_min>(r, "math/integer/min", "Min (Int)", "Returns the smallest of all arguments.",
         "Minimum value among all inputs.", int_cat);
    fold<&int_max>(r, "math/integer/max", "Max (Int)", "Returns the largest of all arguments.",
         "Maximum value among all inputs.", int_cat);
    unary<&int_neg>(r, "math/integer/neg", "Negate Int", "Negate the argument.", "Negated value of A.", int_cat);
    // The one value that overflows is INT64_MIN, whose magnitude is one more than INT64_MAX;
    // int_neg fails on the same input.
    unary<&int_abs>(r, "math/integer/abs", "Abs (Int)",
          "Returns the absolute value of the argument, or an error if the result overflows.",
          "Absolute (positive) value of A.", int_cat);
    unary<&int_sign>(r, "math/integer/sign", "Sign (Int)",
          "Returns the sign of the argument. Result is 1 if number is positive; -1 if number is negative, 0 if "
          "it's zero.",
          "", int_cat);
    fold<&int_and>(r, "math/integer/and", "Bitwise AND (Int)", "Bitwise AND of all arguments.",
         "Result of the bitwise AND, A & B & C & ...", int_cat);
    fold<&int_or>(r, "math/integer/or", "Bitwise OR (Int)", "Bitwise OR of all arguments.",
         "Result of the bitwise OR, A | B | C | ...", int_cat);
    fold<&int_xor>(r, "math/integer/xor", "Bitwise XOR (Int)", "Bitwise XOR of all arguments.",
         "Result of the bitwise XOR, A ^ B ^ C ^ ...", int_cat);
    // In two's complement ~A equals -A - 1, so 5 gives -6 and no input can fail.
    unary<&int_not>(r, "math/integer/not", "Bitwise NOT (Int)", "Bitwise NOT of the argument.",
          "Result of the bitwise NOT, ~A.", int_cat);
    // The count in B is taken modulo 64 by int_shl and int_shr, so a B of 64 leaves A unchanged
    // and neither node returns an error.
    binary<&int_shl>(r, "math/integer/shl", "<< (Int)", "Bitwise left shift of the argument by the second argument.",
           "Result of the bitwise left shift, A << B.", int_cat);
    // The sign bit is copied in from the left: -8 shifted by 1 gives -4, and a negative A never
    // becomes positive.
    binary<&int_shr>(r, "math/integer/shr", ">> (Int)",
           "Bitwise right shift of the argument by the second argument.",
           "Result of the bitwise right shift, A >> B.", int_cat);
    // All eight bytes are reversed, so 1 becomes 2 to the power 56, and applying the node twice
    // gives back the input.
    unary<&int_swap_bytes>(r, "math/integer/swap_bytes", "Swap Bytes (Int)", "Reverses the byte order of the integer.",
          "Result of the byte swap, A.swap_bytes().", int_cat);
}

// The float counterparts of the integer nodes, under "math/float/" names. The path prefix and the
// "(Float)" in the labels tell them from the integer nodes with the same last name part. None of
// these functions returns an error, which is why the help texts mention none.
void register_float_arithmetic_nodes(Registry& r) {
    fold<&float_add>(r, "math/float/add", "+ (Float)", "Add all arguments together.",
         "Result of the addition, A + B + C + ...", float_cat);
    fold<&float_sub>(r, "math/float/sub", "- (Float)", "Subtract all arguments from the first.",
         "Result of the subtraction, A - B - C - ...", float_cat);
    fold<&float_mul>(r, "math/float/mul", "* (Float)", "Multiply all arguments together.",
         "Result of the multiplication, A * B * C * ...", float_cat);
    // A zero divisor carries an infinity or NaN into the following steps instead of stopping the
    // fold.
    fold<&float_div>(r, "math/float/div", "/ (Float)", "Divide the first argument by all others.",
         "Result of the division, A / B / C / ...", float_cat);
    // A NaN input is passed over by float_min and float_max, so one NaN among several numbers does
    // not spoil the result.
    fold<&float_min>(r, "math/float/min", "Min (Float)", "Returns the smallest of all arguments.",
         "Minimum value among all inputs.", float_cat);
    fold<&float_max>(r, "math/float/max", "Max (Float)", "Returns the largest of all arguments.",
         "Maximum value among all inputs.", float_cat);
    binary<&float_rem>(r, "math/float/rem", "% (Float)",
           "Returns the remainder of the division of the first argument by the second.", "Remainder of A / B.",
           float_cat);
    unary<&float_neg>(r, "math/float/neg", "Negate Float", "Negate the argument.", "Negated value of A.", float_cat);
    unary<&float_abs>(r, "math/float/abs", "Abs (Float)", "Returns the absolute value of the argument.",
          "Absolute (positive) value of A.", float_cat);
    // Zero counts by its sign bit: 0.0 gives 1.0 and -0.0 gives -1.0, whereas the integer node
    // gives 0 for zero.
    unary<&float_sign>(r, "math/float/sign", "Sign (Float)",
          "Returns the sign of the argument. Result is 1.0 if number is positive, +0 or INF; -1.0 if number is "
          "negative, -0.0 or INF; or NAN if number is NAN.",
          "", float_cat);
}

// Adds the nodes that reduce one array input. They use register_fn and not a fold, because the
// function receives the whole vector at once and does the looping itself.
void register_array_reduction_nodes(Registry& r) {
    // The function returns an (index, value) tuple, and the output pins are listed in that order.
    // For integers both parts have the same type, so swapping the two pins would still compile and
    // only mislabel the values. For the array 4, 2, 2 the outputs are 1 and 2.
    document_fn(register_fn<&int_min_of_array>(r, "math/integer/min_of_array"), "Min (Int Array)",
                "Returns the smallest value in the array, and the index at which it was found.",
                {{"Array", "Array of integers."}},
                {{"Index", "Index of the minimum value in the array, or -1 if the array is empty."},
                 {"Result", "Minimum value in the array, or 0 if the array is empty."}},
                int_cat);
    document_fn(register_fn<&int_max_of_array>(r, "math/integer/max_of_array"), "Max (Int Array)",
                "Returns the largest value in the array, and the index at which it was found.",
                {{"Array", "Array of integers."}},
                {{"Index", "Index of the maximum value in the array, or -1 if the array is empty."},
                 {"Result", "Maximum value in the array, or 0 if the array is empty."}},
                int_cat);
    // The sums return a single value and so have one output. An empty array gives 0, and the
    // integer version fails as soon as a partial sum overflows.
    document_fn(register_fn<&int_sum_of_array>(r, "math/integer/sum_of_array"), "Sum (Int Array)",
                "Returns the sum of all values in the array.", {{"Array", "Array of integers."}},
                {{"Result", "Sum of all values in the array."}}, int_cat);
    document_fn(register_fn<&float_min_of_array>(r, "math/float/min_of_array"), "Min (Float Array)",
                "Returns the smallest value in the array, and the index at which it was found.",
                {{"Array", "Array of floats."}},
                {{"Index", "Index of the minimum value in the array, or -1 if the array is empty."},
                 {"Result", "Minimum value in the array, or 0.0 if the array is empty."}},
                float_cat);
    document_fn(register_fn<&float_max_of_array>(r, "math/float/max_of_array"), "Max (Float Array)",
                "Returns the largest value in the array, and the index at which it was found.",
                {{"Array", "Array of floats."}},
                {{"Index", "Index of the maximum value in the array, or -1 if the array is empty."},
                 {"Result", "Maximum value in the array, or 0.0 if the array is empty."}},
                float_cat);
    // Values are added in array order, which matters for rounding: 1e16, 1.0, -1e16 gives 0.0,
    // because 1e16 + 1.0 rounds back to 1e16.
    document_fn(register_fn<&float_sum_of_array>(r, "math/float/sum_of_array"), "Sum (Float Array)",
                "Returns the sum of all values in the array.", {{"Array", "Array of floats."}},
                {{"Result", "Sum of all values in the array."}}, float_cat);
}

// Adds the constants as nodes without inputs. Output names such as "√1/2" are UTF-8 text inside
// ordinary string literals, so the file has to stay in that encoding.
void register_float_constant_nodes(Registry& r) {
    constant<&const_pi>(r, "math/float/consts/pi", "Get Pi", "Returns the value of PI (π, ~3.14159).", "π");
    constant<&const_tau>(r, "math/float/consts/tau", "Get Tau", "Returns the value of TAU (τ, ~6.28318).", "τ");
    constant<&const_e>(r, "math/float/consts/e", "Get E", "Returns the value of E (~2.71828).", "e");
    constant<&const_ln_10>(r, "math/float/consts/ln_10", "Get Ln_10",
             "Returns the natural logarithm of 10 (~2.30258).", "logₑ 10");
    constant<&const_ln_2>(r, "math/float/consts/ln_2", "Get Ln_2", "Returns the natural logarithm of 2 (~0.69315).",
             "logₑ 2");
    constant<&const_log10_e>(r, "math/float/consts/log10_e", "Get Log10_E",
             "Returns the base 10 logarithm of E (~0.43429).", "log₁₀ e");
    constant<&const_log2_e>(r, "math/float/consts/log2_e", "Get Log2_E",
             "Returns the base 2 logarithm of E (~1.44269).", "log₂ e");
    constant<&const_sqrt1_2>(r, "math/float/consts/sqrt1_2", "Get Sqrt1_2",
             "Returns the square root of 1/2 (~0.70711).", "√1/2");
    constant<&const_sqrt2>(r, "math/float/consts/sqrt2", "Get Sqrt2", "Returns the square root of 2 (~1.41421).",
             "√2");
    // NaN compares unequal to everything, itself included, so a graph cannot find it by comparing
    // with this output.
    constant<&const_nan>(r, "math/float/consts/nan", "Get NaN", "Returns the value NaN (Not a Number).", "NaN");
    constant<&const_inf>(r, "math/float/consts/inf", "Get +Inf", "Returns the value Infinity.", "∞");
    constant<&const_neg_inf>(r, "math/float/consts/neg_inf", "Get -Inf", "Returns the value -Infinity.", "-∞");
}

void register_integer_clamp_pow_nodes(Registry& r) {
    // The pin names follow the parameter order of int_clamp: value, min, max. All three share one
    // type, so a wrong order here would not be caught by the compiler. Equal bounds are accepted
    // and always give that bound.
    document_fn(register_fn<&int_clamp>(r, "math/integer/clamp"), "Clamp (Int)",
                "Returns the Value clamped between Min and Max, or an error if Min > Max.",
                {{"Value"}, {"Min"}, {"Max"}}, {{"Result"}}, int_cat);
    // Written out because the pins are called Base and Exp, where binary would name them A and B.
    // A negative exponent is reported as an overflow too, even for a base of 1.
    document_fn(register_fn<&int_pow>(r, "math/integer/pow"), "Pow (Int)",
                "Returns Base raised to the power of Exp, or an error if the result overflows.", {{"Base"}, {"Exp"}},
                {{"Result"}}, int_cat);
}

// Adds the remaining float nodes: clamp, the one that can return an error, then the functions of A
// alone, and last those with two inputs. Inputs outside a function's domain, such as a negative A
// for sqrt, give NaN as a normal result.
void register_float_function_nodes(Registry& r) {
    document_fn(register_fn<&float_clamp>(r, "math/float/clamp"), "Clamp (Float)",
                "Returns the value clamped between min and max, or an error if min > max or any is NaN.",
                {{"Value"}, {"Min"}, {"Max"}}, {{"Result"}}, float_cat);

    // Rounds toward negative infinity, so -2.5 gives -3, while ceil gives -2 for the same input.
    plain<&float_floor>(r, "math/float/floor", "Rounds A down to the previous integer.", float_cat);
    plain<&float_ceil>(r, "math/float/ceil", "Rounds A up to the next integer.", float_cat);
    plain<&float_round>(r, "math/float/round",
                        "Rounds A to the nearest integer, rounding half-way cases away from zero.", float_cat);
    plain<&float_fract>(r, "math/float/fract", "Returns the fractional part of A.", float_cat);
    plain<&float_sqrt>(r, "math/float/sqrt", "Returns the square root of A.", float_cat);
    plain<&float_cbrt>(r, "math/float/cbrt", "Returns the cube root of A.", float_cat);
    plain<&float_exp>(r, "math/float/exp", "Returns exponential (e) raised to the power of A (e^a).", float_cat);
    plain<&float_exp2>(r, "math/float/exp2", "Returns 2 raised to the power of A (2^a).", float_cat);
    plain<&float_ln>(r, "math/float/ln", "Returns the natural logarithm of A.", float_cat);
    plain<&float_log2>(r, "math/float/log2", "Returns the base 2 logarithm of A.", float_cat);
    plain<&float_log10>(r, "math/float/log10", "Returns the base 10 logarithm of A.", float_cat);
    plain<&float_sin>(r, "math/float/sin", "Returns the sine of A (expects radians).", trig_cat);
    plain<&float_cos>(r, "math/float/cos", "Returns the cosine of A (expects radians).", trig_cat);
    plain<&float_tan>(r, "math/float/tan", "Returns the tangent of A (expects radians).", trig_cat);
    plain<&float_asin>(r, "math/float/asin", "Returns the inverse sine (arcsin) of A (result is in radians).",
                       trig_cat);
    plain<&float_acos>(r, "math/float/acos", "Returns the inverse cosine (arccos) of A (result is in radians).",
                       trig_cat);
    plain<&float_atan>(r, "math/float/atan", "Returns the inverse tangent (arctan) of A (result is in radians).",
                       trig_cat);
    plain<&float_sinh>(r, "math/float/sinh", "Returns the hyperbolic sine (sinh) of A (expects radians).", trig_cat);
    plain<&float_cosh>(r, "math/float/cosh", "Returns the hyperbolic cosine (cosh) of A (expects radians).",
                       trig_cat);
    plain<&float_tanh>(r, "math/float/tanh", "Returns the hyperbolic tangent (tanh) of A (expects radians).",
                       trig_cat);
    plain<&float_asinh>(r, "math/float/asinh",
                        "Returns the inverse hyperbolic sine (arcsinh) of A (result is in radians).", trig_cat);
    plain<&float_acosh>(r, "math/float/acosh",
                        "Returns the inverse hyperbolic cosine (arccosh) of A (result is in radians).", trig_cat);
    plain<&float_atanh>(r, "math/float/atanh",
                        "Returns the inverse hyperbolic tangent (arctanh) of A (result is in radians).", trig_cat);
    // The angle conversions sit in the trigonometry category beside the functions whose radians
    // they produce or consume.
    plain<&float_deg2rad>(r, "math/float/deg2rad", "Converts degrees to radians.", trig_cat);
    plain<&float_rad2deg>(r, "math/float/rad2deg", "Converts radians to degrees.", trig_cat);

    // Swapping the two pins would change the result without any error, since both are doubles: 2
    // to the power 3 is 8, but 3 to the power 2 is 9.
    document_fn(register_fn<&float_pow>(r, "math/float/pow"), "Pow (Float)", "Returns Base raised to the power of Exp.",
                {{"Base"}, {"Exp"}}, {{"Result"}}, float_cat);
    document_fn(register_fn<&float_log>(r, "math/float/log"), "", "Returns the logarithm of A with the given base.",
                {{"A"}, {"Base"}}, {{"Result"}}, float_cat);
    // The signs of A and B are used separately to pick the quadrant, which a plain quotient would
    // lose: 1 and -1 give 3π/4, not -π/4.
    binary<&float_atan2>(r, "math/float/atan2", "",
           "Returns the inverse tangent (arctan) of A/B (result is in radians).", "", trig_cat);
    binary<&float_hypot>(r, "math/float/hypot", "",
           "Returns the distance between the origin and the point (A, B) on the Euclidean plane.", "", trig_cat);
}

}  // namespace exec_graph_runner::nodes::math
