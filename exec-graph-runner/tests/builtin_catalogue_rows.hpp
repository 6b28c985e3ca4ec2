/*
 * Holds the expected contents of the built-in catalogue as plain data that a test can compare with
 * what was really registered. One struct describes an entry, the big table strings entries
 * together so that position is part of the expectation, and the set filters that table by row
 * name. The short list at the end continues the sequence where the table stops, but carries names
 * alone, so form, category, label and deprecation text are not recorded for those nodes. The
 * variables are inline, so several test sources can include the header and share one object for
 * each of them.
 */
#pragma once
// The node list of the built-in catalogue: every row in registration order with its form,
// category, label (empty: none set by the catalogue) and deprecation text (empty: none).
//
// `kRowsOfOtherLibraries` names the rows whose node types come from libraries that are not
// assembled into the catalogue yet; the catalogue test expects every other row, in order.
// Remove a name from the set when its library registers it.

#include <set>
#include <string_view>

#include "exec-graph-runner/registry/docs.hpp"

namespace exec_graph_runner::registry::testing {

// Form cannot be worked out from the prefix of a name, which is why each row states it:
// `literal/any` (row 68) is a NodeType while `literal/boolean` (row 69) is a Function, and
// `convert/any/2` (row 166) is a NodeType while `convert/integer/boolean` (row 167) is a Function.
// As the table stands, 64 rows are NodeType and 114 are Function. Because the enum is scoped, a
// Form does not convert to a number or to a category by itself, so putting one in the wrong column
// of a row fails to compile.
enum class Form { NodeType, Function };

// An aggregate without constructors, so the rows below fill it by position and the order of the
// members is part of the table's format. Moving or inserting a member means rewriting every row.
// The compiler catches a swap of `form` and `category`, since their types differ, but not a swap
// of `label` and `deprecated`, which are both string views next to each other. The string views
// own nothing: they point at string literals, which live as long as the program, so rows can be
// copied freely. Text built at run time must outlive any row that refers to it.
struct CatalogueRow {
    // Full registry name, and the key by which a row is matched with the set further down. No name
    // occurs twice in the table. A version suffix is part of the name, so `debug/log` (row 8) and
    // `debug/log/2` (row 9) are two separate entries, each with its own row.
    std::string_view name;
    // Tells which of the two kinds of registration the row expects. It has no default member
    // value, so a row that stopped after the name would silently get the first enumerator,
    // NodeType; write it out in each row.
    Form form;
    // Expected category, which does not always follow the name. `math/lerp` (row 64) sits in
    // Utilities_Operators, `convert/string/float` (row 170) in Utilities_String although its
    // neighbours are in Math_Conversions, and `math/float/hypot` (row 149) in Math_Float_Trig
    // while `math/float/pow` (row 146) is in plain Math_Float. Take the value from the
    // registration when adding a row instead of copying it from the row above.
    CoreCategory category;
    // Label text exactly as expected, including case, spaces and punctuation. The type in brackets
    // keeps apart operations that exist for both number types: row 73 has "+ (Int)" and row 90 has
    // "+ (Float)". In the variable group the plain labels belong to the newer nodes, so
    // `variable/set/2` (row 23) is "Set" and the deprecated `variable/set` (row 19) is "Set
    // (legacy)".
    std::string_view label;
    // Eleven rows carry a text here: 6, 8, 19 to 22, 69 to 72 and 165. Each names a replacement
    // that has its own row in this table and is not deprecated itself; row 19, for example, points
    // to `variable/set/2` in row 23. When a replacement is renamed, these sentences must change
    // with it, as nothing ties them to the name column. The quoting differs too: row 165 puts the
    // name in apostrophes while the other ten use backticks, and a comparison of whole strings
    // sees that difference.
    std::string_view deprecated;
};

using C = CoreCategory;

// The number at the end of each row counts from 1, so the array index is one less: `flow/branch`
// is number 11 and sits at index 10. The array size is deduced from the rows, 178 at present, but
// the numbers are only comments and must be renumbered by hand after an insertion. Rows follow
// registration order, not groups: the integer array functions (100 to 102) come after the float
// arithmetic, and `math/integer/clamp` (118) follows the float constants. Sorting or regrouping
// the rows would therefore change what is expected. `C` shortens CoreCategory to keep each row on
// one line.
inline constexpr CatalogueRow kCatalogueRows[] = {
    {"function/entry", Form::NodeType, C::Graph_Function, "", ""},  // 1
    {"function/return", Form::NodeType, C::Graph_Function, "", ""},  // 2
    {"macro/entry", Form::NodeType, C::Graph_Macro, "Entry (macro)", ""},  // 3
    {"macro/exit", Form::NodeType, C::Graph_Macro, "Exit (macro)", ""},  // 4
    {"event/on_start", Form::NodeType, C::Graph_Events, "", ""},  // 5
    {"event/on_tick", Form::NodeType, C::Graph_Events, "", "Use `event/on_timer` instead."},  // 6
    {"event/on_timer", Form::NodeType, C::Graph_Events, "", ""},  // 7
    {"debug/log", Form::NodeType, C::Development, "", "Use `debug/log/2` instead."},  // 8
    {"debug/log/2", Form::NodeType, C::Development, "", ""},  // 9
    {"debug/telemetry", Form::NodeType, C::Development, "", ""},  // 10
    {"flow/branch", Form::NodeType, C::FlowControl, "", ""},  // 11
    {"flow/sequence", Form::NodeType, C::FlowControl, "", ""},  // 12
    {"flow/selector", Form::NodeType, C::FlowControl, "", ""},  // 13
    {"flow/parallel", Form::NodeType, C::FlowControl, "", ""},  // 14
    {"flow/lotto", Form::NodeType, C::FlowControl, "", ""},  // 15
    {"flow/while_loop", Form::NodeType, C::FlowControl, "", ""},  // 16
    {"flow/throw", Form::NodeType, C::FlowControl, "", ""},  // 17
    {"flow/try", Form::NodeType, C::FlowControl, "", ""},  // 18
    {"variable/set", Form::NodeType, C::Graph_Variables, "Set (legacy)", "Use `variable/set/2` instead."},  // 19
    {"variable/get", Form::NodeType, C::Graph_Variables, "Get (legacy)", "Use `variable/get/2` instead."},  // 20
    {"variable/set/local", Form::NodeType, C::Graph_Variables, "Set (local, legacy)", "Use `variable/set/local/2` instead."},  // 21
    {"variable/get/local", Form::NodeType, C::Graph_Variables, "Get (local, legacy)", "Use `variable/get/local/2` instead."},  // 22
    {"variable/set/2", Form::NodeType, C::Graph_Variables, "Set", ""},  // 23
    {"variable/get/2", Form::NodeType, C::Graph_Variables, "Get", ""},  // 24
    {"variable/set/local/2", Form::NodeType, C::Graph_Variables, "Set (local)", ""},  // 25
    {"variable/get/local/2", Form::NodeType, C::Graph_Variables, "Get (local)", ""},  // 26
    {"select/by_condition", Form::NodeType, C::Utilities_Select, "", ""},  // 27
    {"select/by_index", Form::NodeType, C::Utilities_Select, "", ""},  // 28
    {"array/make", Form::NodeType, C::Utilities_Array, "Make Array", ""},  // 29
    {"array/for_each", Form::NodeType, C::Utilities_Array, "For Each Loop", ""},  // 30
    {"array/add", Form::NodeType, C::Utilities_Array, "", ""},  // 31
    {"array/append", Form::NodeType, C::Utilities_Array, "", ""},  // 32
    {"array/contains", Form::NodeType, C::Utilities_Array, "", ""},  // 33
    {"array/find", Form::NodeType, C::Utilities_Array, "", ""},  // 34
    {"array/get", Form::NodeType, C::Utilities_Array, "", ""},  // 35
    {"array/equals", Form::NodeType, C::Utilities_Array, "", ""},  // 36
    {"array/insert", Form::NodeType, C::Utilities_Array, "", ""},  // 37
    {"array/is_empty", Form::NodeType, C::Utilities_Array, "", ""},  // 38
    {"array/is_not_empty", Form::NodeType, C::Utilities_Array, "", ""},  // 39
    {"array/is_valid_index", Form::NodeType, C::Utilities_Array, "", ""},  // 40
    {"array/length", Form::NodeType, C::Utilities_Array, "", ""},  // 41
    {"array/remove_index", Form::NodeType, C::Utilities_Array, "", ""},  // 42
    {"array/remove", Form::NodeType, C::Utilities_Array, "", ""},  // 43
    {"array/reverse", Form::NodeType, C::Utilities_Array, "", ""},  // 44
    {"array/set", Form::NodeType, C::Utilities_Array, "", ""},  // 45
    {"array/swap", Form::NodeType, C::Utilities_Array, "", ""},  // 46
    {"option/make_some", Form::NodeType, C::Utilities_Option, "", ""},  // 47
    {"option/make_none", Form::NodeType, C::Utilities_Option, "", ""},  // 48
    {"option/is_some", Form::NodeType, C::Utilities_Option, "", ""},  // 49
    {"option/is_none", Form::NodeType, C::Utilities_Option, "", ""},  // 50
    {"option/unwrap_or", Form::NodeType, C::Utilities_Option, "", ""},  // 51
    {"option/unwrap_or_error", Form::NodeType, C::Utilities_Option, "", ""},  // 52
    {"enum/to_int", Form::NodeType, C::Utilities_Operators, "", ""},  // 53
    {"enum/from_int", Form::NodeType, C::Utilities_Operators, "", ""},  // 54
    {"bitmask/to_int", Form::NodeType, C::Utilities_Operators, "", ""},  // 55
    {"bitmask/from_int", Form::NodeType, C::Utilities_Operators, "", ""},  // 56
    {"convert/to_string", Form::Function, C::Utilities_Operators, "ToString", ""},  // 57
    {"compare/equal", Form::Function, C::Utilities_Operators, "==", ""},  // 58
    {"compare/not_equal", Form::Function, C::Utilities_Operators, "!=", ""},  // 59
    {"compare/greater", Form::Function, C::Utilities_Operators, ">", ""},  // 60
    {"compare/greater_equal", Form::Function, C::Utilities_Operators, ">=", ""},  // 61
    {"compare/less", Form::Function, C::Utilities_Operators, "<", ""},  // 62
    {"compare/less_equal", Form::Function, C::Utilities_Operators, "<=", ""},  // 63
    {"math/lerp", Form::Function, C::Utilities_Operators, "Lerp", ""},  // 64
    {"math/slerp", Form::Function, C::Utilities_Operators, "Slerp", ""},  // 65
    {"math/is_nan", Form::Function, C::Utilities_Operators, "Is NaN", ""},  // 66
    {"math/is_finite", Form::Function, C::Utilities_Operators, "Is Finite", ""},  // 67
    {"literal/any", Form::NodeType, C::Utilities_Operators, "", ""},  // 68
    {"literal/boolean", Form::Function, C::Math_Boolean, "Make Boolean", "Use `literal/any` instead."},  // 69
    {"literal/float", Form::Function, C::Math_Float, "Make Float", "Use `literal/any` instead."},  // 70
    {"literal/integer", Form::Function, C::Math_Integer, "Make Int", "Use `literal/any` instead."},  // 71
    {"literal/string", Form::Function, C::Utilities_String, "Make String", "Use `literal/any` instead."},  // 72
    {"math/integer/add", Form::Function, C::Math_Integer, "+ (Int)", ""},  // 73
    {"math/integer/sub", Form::Function, C::Math_Integer, "- (Int)", ""},  // 74
    {"math/integer/mul", Form::Function, C::Math_Integer, "* (Int)", ""},  // 75
    {"math/integer/div", Form::Function, C::Math_Integer, "/ (Int)", ""},  // 76
    {"math/integer/rem", Form::Function, C::Math_Integer, "% (Int)", ""},  // 77
    {"math/integer/min", Form::Function, C::Math_Integer, "Min (Int)", ""},  // 78
    {"math/integer/max", Form::Function, C::Math_Integer, "Max (Int)", ""},  // 79
    {"math/integer/neg", Form::Function, C::Math_Integer, "Negate Int", ""},  // 80
    {"math/integer/abs", Form::Function, C::Math_Integer, "Abs (Int)", ""},  // 81
    {"math/integer/sign", Form::Function, C::Math_Integer, "Sign (Int)", ""},  // 82
    {"math/integer/and", Form::Function, C::Math_Integer, "Bitwise AND (Int)", ""},  // 83
    {"math/integer/or", Form::Function, C::Math_Integer, "Bitwise OR (Int)", ""},  // 84
    {"math/integer/xor", Form::Function, C::Math_Integer, "Bitwise XOR (Int)", ""},  // 85
    {"math/integer/not", Form::Function, C::Math_Integer, "Bitwise NOT (Int)", ""},  // 86
    {"math/integer/shl", Form::Function, C::Math_Integer, "<< (Int)", ""},  // 87
    {"math/integer/shr", Form::Function, C::Math_Integer, ">> (Int)", ""},  // 88
    {"math/integer/swap_bytes", Form::Function, C::Math_Integer, "Swap Bytes (Int)", ""},  // 89
    {"math/float/add", Form::Function, C::Math_Float, "+ (Float)", ""},  // 90
    {"math/float/sub", Form::Function, C::Math_Float, "- (Float)", ""},  // 91
    {"math/float/mul", Form::Function, C::Math_Float, "* (Float)", ""},  // 92
    {"math/float/div", Form::Function, C::Math_Float, "/ (Float)", ""},  // 93
    {"math/float/min", Form::Function, C::Math_Float, "Min (Float)", ""},  // 94
    {"math/float/max", Form::Function, C::Math_Float, "Max (Float)", ""},  // 95
    {"math/float/rem", Form::Function, C::Math_Float, "% (Float)", ""},  // 96
    {"math/float/neg", Form::Function, C::Math_Float, "Negate Float", ""},  // 97
    {"math/float/abs", Form::Function, C::Math_Float, "Abs (Float)", ""},  // 98
    {"math/float/sign", Form::Function, C::Math_Float, "Sign (Float)", ""},  // 99
    {"math/integer/min_of_array", Form::Function, C::Math_Integer, "Min (Int Array)", ""},  // 100
    {"math/integer/max_of_array", Form::Function, C::Math_Integer, "Max (Int Array)", ""},  // 101
    {"math/integer/sum_of_array", Form::Function, C::Math_Integer, "Sum (Int Array)", ""},  // 102
    {"math/float/min_of_array", Form::Function, C::Math_Float, "Min (Float Array)", ""},  // 103
    {"math/float/max_of_array", Form::Function, C::Math_Float, "Max (Float Array)", ""},  // 104
    {"math/float/sum_of_array", Form::Function, C::Math_Float, "Sum (Float Array)", ""},  // 105
    {"math/float/consts/pi", Form::Function, C::Math_Float_Consts, "Get Pi", ""},  // 106
    {"math/float/consts/tau", Form::Function, C::Math_Float_Consts, "Get Tau", ""},  // 107
    {"math/float/consts/e", Form::Function, C::Math_Float_Consts, "Get E", ""},  // 108
    {"math/float/consts/ln_10", Form::Function, C::Math_Float_Consts, "Get Ln_10", ""},  // 109
    {"math/float/consts/ln_2", Form::Function, C::Math_Float_Consts, "Get Ln_2", ""},  // 110
    {"math/float/consts/log10_e", Form::Function, C::Math_Float_Consts, "Get Log10_E", ""},  // 111
    {"math/float/consts/log2_e", Form::Function, C::Math_Float_Consts, "Get Log2_E", ""},  // 112
    {"math/float/consts/sqrt1_2", Form::Function, C::Math_Float_Consts, "Get Sqrt1_2", ""},  // 113
    {"math/float/consts/sqrt2", Form::Function, C::Math_Float_Consts, "Get Sqrt2", ""},  // 114
    {"math/float/consts/nan", Form::Function, C::Math_Float_Consts, "Get NaN", ""},  // 115
    {"math/float/consts/inf", Form::Function, C::Math_Float_Consts, "Get +Inf", ""},  // 116
    {"math/float/consts/neg_inf", Form::Function, C::Math_Float_Consts, "Get -Inf", ""},  // 117
    {"math/integer/clamp", Form::Function, C::Math_Integer, "Clamp (Int)", ""},  // 118
    {"math/integer/pow", Form::Function, C::Math_Integer, "Pow (Int)", ""},  // 119
    {"math/float/clamp", Form::Function, C::Math_Float, "Clamp (Float)", ""},  // 120
    {"math/float/floor", Form::Function, C::Math_Float, "", ""},  // 121
    {"math/float/ceil", Form::Function, C::Math_Float, "", ""},  // 122
    {"math/float/round", Form::Function, C::Math_Float, "", ""},  // 123
    {"math/float/fract", Form::Function, C::Math_Float, "", ""},  // 124
    {"math/float/sqrt", Form::Function, C::Math_Float, "", ""},  // 125
    {"math/float/cbrt", Form::Function, C::Math_Float, "", ""},  // 126
    {"math/float/exp", Form::Function, C::Math_Float, "", ""},  // 127
    {"math/float/exp2", Form::Function, C::Math_Float, "", ""},  // 128
    {"math/float/ln", Form::Function, C::Math_Float, "", ""},  // 129
    {"math/float/log2", Form::Function, C::Math_Float, "", ""},  // 130
    {"math/float/log10", Form::Function, C::Math_Float, "", ""},  // 131
    {"math/float/sin", Form::Function, C::Math_Float_Trig, "", ""},  // 132
    {"math/float/cos", Form::Function, C::Math_Float_Trig, "", ""},  // 133
    {"math/float/tan", Form::Function, C::Math_Float_Trig, "", ""},  // 134
    {"math/float/asin", Form::Function, C::Math_Float_Trig, "", ""},  // 135
    {"math/float/acos", Form::Function, C::Math_Float_Trig, "", ""},  // 136
    {"math/float/atan", Form::Function, C::Math_Float_Trig, "", ""},  // 137
    {"math/float/sinh", Form::Function, C::Math_Float_Trig, "", ""},  // 138
    {"math/float/cosh", Form::Function, C::Math_Float_Trig, "", ""},  // 139
    {"math/float/tanh", Form::Function, C::Math_Float_Trig, "", ""},  // 140
    {"math/float/asinh", Form::Function, C::Math_Float_Trig, "", ""},  // 141
    {"math/float/acosh", Form::Function, C::Math_Float_Trig, "", ""},  // 142
    {"math/float/atanh", Form::Function, C::Math_Float_Trig, "", ""},  // 143
    {"math/float/deg2rad", Form::Function, C::Math_Float_Trig, "", ""},  // 144
    {"math/float/rad2deg", Form::Function, C::Math_Float_Trig, "", ""},  // 145
    {"math/float/pow", Form::Function, C::Math_Float, "Pow (Float)", ""},  // 146
    {"math/float/log", Form::Function, C::Math_Float, "", ""},  // 147
    {"math/float/atan2", Form::Function, C::Math_Float_Trig, "", ""},  // 148
    {"math/float/hypot", Form::Function, C::Math_Float_Trig, "", ""},  // 149
    {"string/byte_length", Form::Function, C::Utilities_String, "", ""},  // 150
    {"string/char_count", Form::Function, C::Utilities_String, "", ""},  // 151
    {"string/contains", Form::Function, C::Utilities_String, "", ""},  // 152
    {"string/trim", Form::Function, C::Utilities_String, "", ""},  // 153
    {"string/trim_start", Form::Function, C::Utilities_String, "", ""},  // 154
    {"string/trim_end", Form::Function, C::Utilities_String, "", ""},  // 155
    {"string/replace", Form::Function, C::Utilities_String, "", ""},  // 156
    {"string/concat", Form::Function, C::Utilities_String, "", ""},  // 157
    {"string/concat_array", Form::Function, C::Utilities_String, "", ""},  // 158
    {"logic/boolean/and", Form::Function, C::Math_Boolean, "", ""},  // 159
    {"logic/boolean/or", Form::Function, C::Math_Boolean, "", ""},  // 160
    {"logic/boolean/nand", Form::Function, C::Math_Boolean, "", ""},  // 161
    {"logic/boolean/nor", Form::Function, C::Math_Boolean, "", ""},  // 162
    {"logic/boolean/xor", Form::Function, C::Math_Boolean, "", ""},  // 163
    {"logic/boolean/not", Form::Function, C::Math_Boolean, "", ""},  // 164
    {"convert/any", Form::NodeType, C::Math_Conversions, "", "Use 'convert/any/2' instead."},  // 165
    {"convert/any/2", Form::NodeType, C::Math_Conversions, "", ""},  // 166
    {"convert/integer/boolean", Form::Function, C::Math_Conversions, "Int to Bool", ""},  // 167
    {"convert/boolean/float", Form::Function, C::Math_Conversions, "Bool to Float", ""},  // 168
    {"convert/integer/float", Form::Function, C::Math_Conversions, "Int to Float", ""},  // 169
    {"convert/string/float", Form::Function, C::Utilities_String, "Parse Float", ""},  // 170
    {"convert/boolean/integer", Form::Function, C::Math_Conversions, "Bool to Int", ""},  // 171
    {"convert/float/integer", Form::Function, C::Math_Conversions, "Float to Int", ""},  // 172
    {"convert/string/integer", Form::Function, C::Utilities_String, "Parse Int", ""},  // 173
    {"random/boolean", Form::NodeType, C::Math_Boolean, "Random Boolean", ""},  // 174
    {"random/boolean/weighted", Form::NodeType, C::Math_Boolean, "Random Boolean with Weight", ""},  // 175
    {"random/float", Form::NodeType, C::Math_Float, "Random Float", ""},  // 176
    {"random/float/range", Form::NodeType, C::Math_Float, "Random Float in Range", ""},  // 177
    {"random/integer", Form::NodeType, C::Math_Integer, "Random Integer in Range", ""},  // 178
};

// Empty at present, so no row is held back and all 178 are expected. An entry has to equal the
// row's whole name: adding `debug/log` would hold back row 8 but not `debug/log/2` in row 9. A
// misspelt name still compiles and simply matches no row, and a name listed twice is stored once.
// Use string literals here, because the set keeps views and not copies of the text. Unlike the two
// constexpr arrays, the set is built when the program starts, so it cannot be used in a
// static_assert.
inline const std::set<std::string_view> kRowsOfOtherLibraries = {
};

// Registered by register_builtins after the node list: the JSON node types and the embedded
// macros, in this order.
inline constexpr std::string_view kNodesAfterTheList[] = {
    "json/encode",        "json/decode",          "flow/assert",          "flow/assert/equal",
    "flow/assert/not_equal", "flow/for_loop",     "flow/for_loop_break",  "flow/decorators/fail",
    "flow/decorators/flip", "flow/decorators/succeed",
};

}  // namespace exec_graph_runner::registry::testing
