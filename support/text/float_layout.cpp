#include "support/text/float_layout.hpp"

#include <charconv>
#include <cmath>

#include "support/text/float_digits.hpp"

namespace support::text::detail {

namespace {

// Beyond this many digits after the point every double and float is exact: the rest are zeros.
constexpr int max_exact_precision = 1100;

template <class F>
void append_fixed(std::string& out, F abs, int precision) {
    const int exact = precision < max_exact_precision ? precision : max_exact_precision;
    const std::size_t start = out.size();
    // integral part: at most 309 digits for a double; then the point and the digits after it
    out.resize(start + 320 + static_cast<std::size_t>(exact));
    auto res = std::to_chars(out.data() + start, out.data() + out.size(), abs, std::chars_format::fixed, exact);
    out.resize(static_cast<std::size_t>(res.ptr - out.data()));
    if (precision > exact) out.append(static_cast<std::size_t>(precision - exact), '0');
}

// digits with the point `point` places after the first digit, zeros filled in as needed;
// `min_fraction` adds ".0" to an integral value.
void append_positional(std::string& out, const Decimal& d, bool min_fraction) {
    const int len = d.length;
    const int point = d.point;
    const auto digits = d.view();
    if (point <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits);
    } else if (point >= len) {
        out.append(digits);
        out.append(static_cast<std::size_t>(point - len), '0');
        if (min_fraction) out.append(".0");
    } else {
        out.append(digits.substr(0, static_cast<std::size_t>(point)));
        out.push_back('.');
        out.append(digits.substr(static_cast<std::size_t>(point)));
    }
}

// d[.ddd]e<exponent>, no "+" and no leading zeros in the exponent.
void append_scientific(std::string& out, const Decimal& d) {
    const auto digits = d.view();
    out.push_back(digits[0]);
    if (digits.size() > 1) {
        out.push_back('.');
        out.append(digits.substr(1));
    }
    out.push_back('e');
    char buf[8];
    auto res = std::to_chars(buf, buf + sizeof buf, d.point - 1);
    out.append(buf, res.ptr);
}

template <class F>
bool append_body(std::string& out, F v, FloatForm form, int precision) {
    if (std::isnan(v)) {
        out.append("NaN");
        return false;
    }
    const bool negative = std::signbit(v);
    if (std::isinf(v)) {
        out.append("inf");
        return negative;
    }
    const F abs = std::fabs(v);
    if (precision >= 0) {
        append_fixed(out, abs, precision);
        return negative;
    }
    const Decimal d = shortest_decimal(abs);
    switch (form) {
        case FloatForm::debug:
            if (abs != F(0) && (abs < F(1e-4) || abs >= F(1e16)))
                append_scientific(out, d);
            else
                append_positional(out, d, true);
            break;
        case FloatForm::display:
            append_positional(out, d, false);
            break;
    }
    return negative;
}

}  // namespace

bool append_float_body(std::string& out, double v, FloatForm form, int precision) {
    return append_body(out, v, form, precision);
}
bool append_float_body(std::string& out, float v, FloatForm form, int precision) {
    return append_body(out, v, form, precision);
}

}  // namespace support::text::detail
