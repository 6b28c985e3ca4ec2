#pragma once
// JSON text output. A JSON tree prints in the compact form (no whitespace between
// tokens) or the indented form (two spaces per level, "[]" and "{}" for empty
// containers); `Writer` prints the same text piece by piece for callers that have
// records rather than a tree. Both go through one layout, so a record prints the
// same way whichever route it takes.
//
// Number forms: integers in plain decimal (wide integers of a tree, integer.hpp, too); a float as its shortest round-trip
// digits, an integral float keeping ".0" (1.0, 1000000000000000.0), an exponent
// outside 1e-5 .. 1e16 (1e16, 1.5e-7, 1e-6); a float that is not finite as null.
// Strings are quoted with \" \\ \b \f \n \r \t and \u00xx (lower-case hex) for the
// other control characters; everything else, "/" and non-ASCII included, is copied.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace support::json {

enum class Layout : std::uint8_t { compact, pretty };

namespace detail {
class Sink;
}

// Appends the whole tree.
void write_json(std::string& out, const boost::json::value& value, Layout layout = Layout::compact);

// The whole tree as a new text.
[[nodiscard]] std::string write_compact_json(const boost::json::value& value);
[[nodiscard]] std::string write_pretty_json(const boost::json::value& value);

// Single tokens, appended to `out` exactly as the writers print them. Text given to
// the writers must not live inside `out` itself (the output may move while growing).
void append_null(std::string& out);
void append_bool(std::string& out, bool value);
void append_u64(std::string& out, std::uint64_t value);
void append_i64(std::string& out, std::int64_t value);
// null when not finite.
void append_f64(std::string& out, double value);
// The float's own shortest digits (0.1f prints 0.1), not those of its widening to f64.
void append_f32(std::string& out, float value);
// Quoted and escaped; the bytes are not checked for UTF-8.
void append_string(std::string& out, std::string_view text);

// Streaming writer: values, keys and container bounds in document order. Misuse
// (a value in an object without its key, a key outside an object, unbalanced
// ends, a second top-level value) is a programming error and stops the program.
class Writer {
public:
    explicit Writer(std::string& out, Layout layout = Layout::compact) noexcept : out_(out), layout_(layout) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    Writer& null();
    Writer& boolean(bool value);
    Writer& u64(std::uint64_t value);
    Writer& i64(std::int64_t value);
    Writer& f64(double value);
    Writer& f32(float value);
    Writer& string(std::string_view text);
    // A whole tree at the current position, indented to the current depth.
    Writer& value(const boost::json::value& tree);
    // One value already written as JSON text, copied as it is (its own layout kept); the
    // caller vouches that it is one well-formed value.
    Writer& raw(std::string_view json);

    Writer& begin_array();
    Writer& end_array();
    Writer& begin_object();
    Writer& end_object();
    Writer& key(std::string_view key);

    // One top-level value has been written and every container is closed.
    [[nodiscard]] bool complete() const noexcept { return done_; }
    [[nodiscard]] std::uint32_t depth() const noexcept { return depth_; }

private:
    void before_value(detail::Sink& out);
    template <class Put>
    Writer& scalar(Put&& put);
    void after_value() noexcept {
        if (depth_ == 0) done_ = true;
    }
    void open(char bracket, bool object);
    void close(char bracket, bool object);
    [[nodiscard]] bool in_object() const noexcept;

    std::string& out_;
    Layout layout_;
    bool has_element_ = false;  // the innermost open container has an element
    bool key_pending_ = false;  // a key was written and waits for its value
    bool done_ = false;
    std::uint32_t depth_ = 0;
    // One bit per open container, set for objects; deeper nesting spills to the heap.
    static constexpr std::uint32_t inline_levels = 256;
    std::uint64_t kinds_[inline_levels / 64] = {};
    std::vector<std::uint64_t> deep_kinds_;
};

}  // namespace support::json
