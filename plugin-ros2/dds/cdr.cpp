/*
 * Turns the start and the variable-length parts of a CDR sample into checked values. `open`
 * settles the byte order once, and later reads move a single cursor forward. A length or count is
 * tested against the bytes left before it is used. After a failed read the cursor may already be
 * past the length, so the same read cannot be repeated.
 */
#include "plugin-ros2/dds/cdr.hpp"

#include <fmt/format.h>

#include "support/text/utf8.hpp"

namespace plugin_ros2::dds {

support::Result<CdrReader> CdrReader::open(const unsigned char* data, std::size_t size) {
    if (size < encapsulation_size) return support::fail("sample is shorter than its encapsulation header");
    const unsigned id = (unsigned{data[0]} << 8) | data[1];
    switch (id) {
    case 0x0000:
    case 0x0001:
        break;
    case 0x0002:
    case 0x0003:
        return support::fail("parameter-list encapsulation is not supported");
    default:
        return support::fail(fmt::format("unsupported encapsulation 0x{:04x}", id));
    }
    const bool big = id == 0x0000;
    const unsigned char* base = data + encapsulation_size;
    // On a little-endian host only identifier 0x0000 sets the swap; 0x0001 is read as it stands.
    return CdrReader(base, base, data + size, big != (std::endian::native == std::endian::big));
}

support::Result<bool> CdrReader::get_bool() {
    const std::uint8_t b = VR_TRY(get<std::uint8_t>());
    if (b > 1) return support::fail(fmt::format("invalid boolean {}", b));
    return b == 1;
}

support::Result<std::string> CdrReader::get_string() { return std::string(VR_TRY(get_text())); }

support::Result<std::string_view> CdrReader::get_text() {
    const std::uint32_t n = VR_TRY(get<std::uint32_t>());
    if (n == 0) return support::fail("string without its terminating zero");
    if (left() < n) return support::fail("sample ends before the message is complete");
    const char* text = reinterpret_cast<const char*>(at_);
    if (text[n - 1] != '\0') return support::fail("string without its terminating zero");
    const std::string_view s(text, n - 1);
    if (!support::text::is_valid_utf8(s)) return support::fail("string is not valid UTF-8");
    at_ += n;
    return s;
}

support::Result<std::uint32_t> CdrReader::get_count(std::size_t min_element) {
    const std::uint32_t n = VR_TRY(get<std::uint32_t>());
    // Dividing avoids the overflow that `n * min_element` could have. With 10 bytes left and
    // 4-byte elements, 2 pass and 3 fail.
    if (min_element > 0 && n > left() / min_element)
        return support::fail(fmt::format("sequence of {} elements does not fit in the sample", n));
    return n;
}

}  // namespace plugin_ros2::dds
