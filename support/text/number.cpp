/*
 * Writes floats as positional text, with shortest digits or a fixed number of decimals. The forms
 * meet in append_with_sign, which has append_float_body write the unsigned text and then adds the
 * minus. A precision of -1 asks for shortest digits, zero or more for fixed ones.
 */
#include "support/text/number.hpp"

#include <cmath>

#include "support/text/float_layout.hpp"

namespace support::text {

namespace {

template <class F>
void append_with_sign(std::string& out, F v, detail::FloatForm form, int precision) {
    // Whether a minus is due is known only after the body is written, so it is inserted at this
    // offset, behind what `out` already held.
    const std::size_t at = out.size();
    if (detail::append_float_body(out, v, form, precision)) out.insert(at, 1, '-');
}

template <class F>
std::string form_of(F v, detail::FloatForm form, int precision) {
    std::string out;
    append_with_sign(out, v, form, precision);
    return out;
}

}  // namespace

void append_display_f64(std::string& out, double v) { append_with_sign(out, v, detail::FloatForm::display, -1); }
void append_display_f32(std::string& out, float v) { append_with_sign(out, v, detail::FloatForm::display, -1); }
std::string display_f64(double v) { return form_of(v, detail::FloatForm::display, -1); }
std::string display_f32(float v) { return form_of(v, detail::FloatForm::display, -1); }

void append_display_f64_with_point(std::string& out, double v) {
    const std::size_t at = out.size();
    append_display_f64(out, v);
    // The search starts at `at`, so a point in earlier text does not count.
    if (std::isfinite(v) && out.find('.', at) == std::string::npos) out.append(".0");
}
std::string display_f64_with_point(double v) {
    std::string out;
    append_display_f64_with_point(out, v);
    return out;
}

void append_fixed_f64(std::string& out, double v, int precision) {
    // A negative precision would select the shortest form, so it is raised to 0.
    append_with_sign(out, v, detail::FloatForm::display, precision < 0 ? 0 : precision);
}
void append_fixed_f32(std::string& out, float v, int precision) {
    append_with_sign(out, v, detail::FloatForm::display, precision < 0 ? 0 : precision);
}
std::string fixed_f64(double v, int precision) {
    return form_of(v, detail::FloatForm::display, precision < 0 ? 0 : precision);
}
std::string fixed_f32(float v, int precision) {
    return form_of(v, detail::FloatForm::display, precision < 0 ? 0 : precision);
}

}  // namespace support::text
