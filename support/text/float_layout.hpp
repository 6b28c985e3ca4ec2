#pragma once
// The layouts of float texts shared by the debug and display forms. Used by the
// text-form sources; callers use debug.hpp and number.hpp.

#include <string>

namespace support::text::detail {

enum class FloatForm : unsigned char {
    debug,    // "1.0", "0.1", "1e16", "1.5e-7"; exponent when |v| < 1e-4 or |v| >= 1e16
    display,  // "1", "0.1", "1000000000000000000000"; never an exponent
};

// Appends the text of |v| without its sign: "NaN", "inf", the digits. A precision of 0 or
// more gives exactly that many digits after the point, correctly rounded. Returns whether a "-" belongs before it: the sign bit of anything but NaN.
bool append_float_body(std::string& out, double v, FloatForm form, int precision);
bool append_float_body(std::string& out, float v, FloatForm form, int precision);

}  // namespace support::text::detail
