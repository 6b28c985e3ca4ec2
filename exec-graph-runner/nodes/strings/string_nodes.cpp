/*
 * Implements the text functions behind the string nodes and registers them. Trimming scans inward
 * from either end, decoding one UTF-8 character at a time, while counting and replacing at an
 * empty pattern only tell lead bytes from continuation bytes. Inputs are read in place and results
 * are new values. The functions report no errors of their own: odd or empty input gives a defined
 * result instead.
 */
#include "exec-graph-runner/nodes/strings/string_nodes.hpp"

#include <string_view>

#include <boost/json/value.hpp>

#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/nodes/fn_docs.hpp"
#include "support/text/utf8.hpp"

namespace exec_graph_runner::nodes::strings {

namespace {

// UTF-8 continuation bytes have the top bits 10. In the two bytes C3 A9 of one character, A9 masks
// to 80 and matches, while the lead byte C3 masks to C0 and does not.
constexpr bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The end of the leading white space of `s`.
std::size_t white_prefix_end(std::string_view s) noexcept {
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t next = pos;
        // Decoding moves `next`, not `pos`, so on a break `pos` still marks the first character to
        // keep. Bytes that do not decode end the white space too.
        const auto c = support::text::decode_utf8(s, next);
        if (!c || !is_white_space(*c)) break;
        pos = next;
    }
    return pos;
}

// The start of the trailing white space of `s`.
std::size_t white_suffix_start(std::string_view s) noexcept {
    std::size_t end = s.size();
    while (end > 0) {
        // Steps back over continuation bytes to where the last character should begin, as UTF-8
        // can only be decoded forwards.
        std::size_t start = end - 1;
        while (start > 0 && is_continuation(s[start])) --start;
        std::size_t pos = start;
        const auto c = support::text::decode_utf8(s.substr(0, end), pos);
        // The decoded character must end exactly at `end`. For a space followed by a stray byte
        // 80, the walk back reaches the space, but decoding stops one byte short, so both bytes
        // are kept.
        if (!c || pos != end || !is_white_space(*c)) break;
        end = start;
    }
    return end;
}

}  // namespace

bool is_white_space(char32_t c) noexcept {
    // Settles everything up to the space at once: only the space itself and 09 to 0D count. The
    // next line dismisses the rest of ASCII, so the long list is reached only from 0x85 up.
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

Result<std::int64_t> byte_length(const std::string& s) { return static_cast<std::int64_t>(s.size()); }

Result<std::int64_t> char_count(const std::string& s) {
    std::int64_t n = 0;
    // Counts the bytes that start a character: C3 A9 adds 1 here but 2 in `byte_length`. No
    // decoding is done, so malformed text still gets a count.
    for (const char c : s) n += is_continuation(c) ? 0 : 1;
    return n;
}

Result<bool> contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

Result<std::string> trim(const std::string& s) {
    const std::size_t start = white_prefix_end(s);
    // The second scan sees only what the first one left, so in an all-white text the two cannot
    // overlap: `rest` is empty and so is the result.
    const std::string_view rest = std::string_view(s).substr(start);
    return std::string(rest.substr(0, white_suffix_start(rest)));
}

Result<std::string> trim_start(const std::string& s) { return s.substr(white_prefix_end(s)); }

Result<std::string> trim_end(const std::string& s) { return s.substr(0, white_suffix_start(s)); }

Result<std::string> replace(const std::string& source, const std::string& from, const std::string& to) {
    std::string out;
    // Needs its own branch: in the search loop below an empty `from` would match at `pos` without
    // moving it, and the loop would not end.
    if (from.empty()) {
        // Room for an insertion before each byte and one at the end: "ab" with "-" becomes
        // "-a-b-", 2 + 1 * 3 = 5 bytes. Multi-byte characters need fewer insertions, so this is an
        // upper bound.
        out.reserve(source.size() + to.size() * (source.size() + 1));
        out += to;
        for (std::size_t i = 0; i < source.size();) {
            std::size_t next = i + 1;
            while (next < source.size() && is_continuation(source[next])) ++next;
            out.append(source, i, next - i);
            out += to;
            i = next;
        }
        return out;
    }
    std::size_t pos = 0;
    // Searches the source, not the output, and resumes after the match, so inserted text is not
    // matched again: replacing "aa" by "b" in "aaa" gives "ba".
    for (std::size_t hit = source.find(from); hit != std::string::npos; hit = source.find(from, pos)) {
        out.append(source, pos, hit - pos);
        out += to;
        pos = hit + from.size();
    }
    out.append(source, pos);
    return out;
}

Result<std::string> concat(std::span<const std::string* const> parts) {
    std::size_t size = 0;
    // Sums the sizes first so the result is allocated once. The pointers are dereferenced
    // unchecked and must not be null; no parts give an empty string.
    for (const std::string* p : parts) size += p->size();
    std::string out;
    out.reserve(size);
    for (const std::string* p : parts) out += *p;
    return out;
}

Result<std::string> concat_array(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Goes before every element but the first, so empty elements still count: "a", "", "b"
        // with "," give "a,,b".
        if (i != 0) out += separator;
        out += parts[i];
    }
    return out;
}

void register_string_nodes(registry::Registry& r) {
    using node::register_fn;
    constexpr registry::CoreCategory cat = registry::CoreCategory::Utilities_String;
    document_fn(register_fn<&byte_length>(r, "string/byte_length"), "",
                "Returns the length of the string in bytes (not characters or graphemes).", {{"S"}}, {{"Result"}},
                cat);
    document_fn(register_fn<&char_count>(r, "string/char_count"), "", "Returns the number of characters in the string.",
                {{"S"}}, {{"Result"}}, cat);
    document_fn(register_fn<&contains>(r, "string/contains"), "",
                "Returns true if the string contains the given substring.", {{"Search In"}, {"Substring"}},
                {{"Result"}}, cat);
    document_fn(register_fn<&trim>(r, "string/trim"), "", "Removes whitespace from the beginning and end of the string.",
                {{"String"}}, {{"Result"}}, cat);
    document_fn(register_fn<&trim_start>(r, "string/trim_start"), "",
                "Removes whitespace from the beginning of the string.", {{"String"}}, {{"Result"}}, cat);
    document_fn(register_fn<&trim_end>(r, "string/trim_end"), "", "Removes whitespace from the end of the string.",
                {{"String"}}, {{"Result"}}, cat);
    document_fn(register_fn<&replace>(r, "string/replace"), "",
                "Replaces all occurrences of the given substring with another.", {{"Source"}, {"From"}, {"To"}},
                {{"Result"}}, cat);
    // Registered through the collecting variant because `concat` takes its inputs as one span,
    // however many pins the node has.
    document_fn(node::register_collect_fn<&concat, node::FastCode::Op::ConcatText>(r, "string/concat"), "",
                "Concatenates all strings together.", {{"A"}, {"B"}, {"@C"}}, {{"Result"}}, cat);
    register_fn<&concat_array>(r, "string/concat_array")
        .set_help_text("Concatenates all strings in the array into a single string.")
        .add_data_input_doc("Array", "")
        .add_data_input_doc("Separator", "The string used to separate each element.",
                            exec_graph_toolbox::specs::JsonBox(boost::json::value(", ")))
        .add_data_output_doc("Result", "")
        .set_core_category(cat);
}

}  // namespace exec_graph_runner::nodes::strings
