#include "support/text/number.hpp"

#include <cmath>

#include "support/text/float_layout.hpp"

namespace support::text {

namespace {

template <class F>
void append_with_sign(std::string& out, F v, detail::FloatForm form, int precision) {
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
    if (std::isfinite(v) && out.find('.', at) == std::string::npos) out.append(".0");
}
std::string display_f64_with_point(double v) {
    std::string out;
    append_display_f64_with_point(out, v);
    return out;
}

void append_fixed_f64(std::string& out, double v, int precision) {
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

void append_json_f64(std::string& out, double v) { append_with_sign(out, v, detail::FloatForm::json, -1); }
std::string json_f64(double v) { return form_of(v, detail::FloatForm::json, -1); }

void append_json_str(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b >= 0x20 && b != '"' && b != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (b) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default:
                out.append("\\u00");
                out.push_back(hex[b >> 4]);
                out.push_back(hex[b & 0xF]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

}  // namespace support::text
