// Format-independent reading and writing of the geometry, text, identifier, JSON and task
// values, through an in-memory source that can present any shape.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/core/reflect_serde.hpp"
#include "exec-graph-runner/core/task_id.hpp"
#include "exec-graph-runner/core/text.hpp"
#include "exec-graph-runner/core/uuid.hpp"
#include "exec-graph-runner/geom/types.hpp"
#include "exec-graph-runner/nodes/json/json_value.hpp"
#include "exec-graph-runner/nodes/variables2/var_name.hpp"
#include "exec-graph-runner/tests/reflect_helpers.hpp"
#include "support/json/parse.hpp"
#include "support/text/debug.hpp"

namespace {

using namespace exec_graph_runner::core;
using namespace exec_graph_runner::geom::types;
using exec_graph_connector::nodes::task::TaskId;
using exec_graph_runner::nodes::json::JsonValue;
using exec_graph_runner::nodes::variables2::VarName;
using UuidT = exec_graph_runner::core::Uuid;
using support::Result;

// ---------------------------------------------------------------------------------------
// An in-memory value of any shape.

struct Content {
    // The tag decides which payload field below counts; the others keep their defaults. `u64` and
    // `i64` are separate so that a source can offer the same number either way: `u(3)` and `i(3)`
    // reach the visitor through different calls.
    enum class K { unit, none, some, boolean, u64, i64, f64, str, bytes, seq, map, struct_, newtype, enum_ };
    K k = K::unit;
    bool b = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
    std::string s;  // text, or the name of a struct or newtype
    std::vector<std::uint8_t> bytes;
    std::vector<Content> items;  // seq; some and newtype: one; map and struct: key, value, key, value...
};

// The builders below keep the test tables short. A default `Content` is already the unit value,
// because `k` starts as `K::unit`.
Content unit() { return {}; }
Content none() { return {.k = Content::K::none}; }
Content some(Content c) { return {.k = Content::K::some, .items = {std::move(c)}}; }
Content boolean(bool b) { return {.k = Content::K::boolean, .b = b}; }
Content u(std::uint64_t n) { return {.k = Content::K::u64, .u = n}; }
Content i(std::int64_t n) { return {.k = Content::K::i64, .i = n}; }
Content f(double x) { return {.k = Content::K::f64, .f = x}; }
Content str(std::string s) { return {.k = Content::K::str, .s = std::move(s)}; }
// The iterator pair selects the range constructor of the vector. Taking a view with its own length
// lets a `std::string` that contains zero bytes pass whole.
Content bytes(std::string_view raw) { return {.k = Content::K::bytes, .bytes = {raw.begin(), raw.end()}}; }
Content seq(std::vector<Content> items) { return {.k = Content::K::seq, .items = std::move(items)}; }
// Flattens the pairs into one list: {a: 1, b: 2} becomes a, 1, b, 2. Order and repeated keys are
// kept, which the duplicate-field and repeated-key cases need. Taking the entries by value allows
// moving out of them.
Content map(std::vector<std::pair<Content, Content>> entries) {
    Content c{.k = Content::K::map};
    for (auto& [key, value] : entries) {
        c.items.push_back(std::move(key));
        c.items.push_back(std::move(value));
    }
    return c;
}
Content newtype(std::string name, Content inner) {
    return {.k = Content::K::newtype, .s = std::move(name), .items = {std::move(inner)}};
}
// Carries no payload: the visitor is only told that an enum was found.
Content enum_value() { return {.k = Content::K::enum_}; }

// Turns a content into one line for comparisons and failure messages. Suffixes keep the number
// kinds apart, as in `1u`, `-1i` and `1.0f`. Bytes show only their count, so two byte strings of
// equal length render alike.
std::string render(const Content& c) {
    std::string out;
    const auto list = [&](std::string_view open, std::string_view close, bool pairs) {
        out += open;
        for (std::size_t n = 0; n < c.items.size(); ++n) {
            // In a map or struct, odd positions are values and follow their key after a colon;
            // even positions start a new entry. The items "x", 1.0f, "y", 2.0f give `{"x": 1.0f,
            // "y": 2.0f}`.
            if (n > 0) out += pairs && n % 2 == 1 ? ": " : ", ";
            out += render(c.items[n]);
        }
        out += close;
    };
    switch (c.k) {
        case Content::K::unit: return "()";
        case Content::K::none: return "None";
        case Content::K::some: return "Some(" + render(c.items[0]) + ")";
        case Content::K::boolean: return c.b ? "true" : "false";
        case Content::K::u64: return fmt::format("{}u", c.u);
        case Content::K::i64: return fmt::format("{}i", c.i);
        case Content::K::f64: return support::text::debug_f64(c.f) + "f";
        case Content::K::str: return support::text::debug_str(c.s);
        case Content::K::bytes: return fmt::format("bytes[{}]", c.bytes.size());
        case Content::K::seq: list("[", "]", false); return out;
        case Content::K::map: list("{", "}", true); return out;
        // The name must go into `out` before `list` runs, because `list` appends to `out`.
        case Content::K::struct_: out = c.s + " "; list("{", "}", true); return out;
        case Content::K::newtype: return c.s + "(" + render(c.items[0]) + ")";
        case Content::K::enum_: return "enum";
    }
    // Each enumerator returns inside the switch; this only gives the function an end for a tag
    // outside the enumeration.
    return out;
}

// Presents a content to the readers. A human-readable source by default; `newtype_marks`
// false makes it a source that does not mark newtypes and hands the newtype reader its
// own content, as formats that only order their fields do.
class ContentDeserializer final : public Deserializer {
public:
    struct Options {
        bool human_readable = true;
        bool newtype_marks = true;
    };
    // Records what the reader asked the source for. Only the outermost deserializer gets the
    // pointer, as those built for nested contents leave it null, so inner requests do not
    // overwrite the outer ones.
    struct Requests {
        std::string struct_name;
        std::vector<std::string> fields;
        std::string newtype_name;
    };

    ContentDeserializer(const Content& c, Options options, Requests* requests = nullptr)
        : c_(c), options_(options), requests_(requests) {}

    bool is_human_readable() const override { return options_.human_readable; }

    // The name and the field list are recorded but do not steer the result: the content decides
    // which visit call follows. That is how a test can hand a struct reader a sequence, a map or a
    // plain number.
    Result<void> deserialize_struct(std::string_view name, std::span<const std::string_view> fields,
                                    Visitor& v) override {
        if (requests_ != nullptr) {
            requests_->struct_name = name;
            requests_->fields.assign(fields.begin(), fields.end());
        }
        return deserialize_any(v);
    }
    Result<void> deserialize_newtype_struct(std::string_view name, Visitor& v) override {
        if (requests_ != nullptr) requests_->newtype_name = name;
        // Passing `*this` lets the reader ask the same content again for the inner value, so
        // `str("n")` can be read as a `VarName`. With marks on, the same string arrives through
        // `visit_str` at the newtype reader, which refuses it.
        if (!options_.newtype_marks) return v.visit_newtype_struct(*this);
        return deserialize_any(v);
    }

    // Makes the one visit call that matches the tag. The nested deserializers and the accessors
    // are locals that hold references into `c_`, so a visitor may use them only during the call.
    Result<void> deserialize_any(Visitor& v) override {
        switch (c_.k) {
            case Content::K::unit: return v.visit_unit();
            case Content::K::none: return v.visit_none();
            case Content::K::some: {
                // The options go down with the content, so a compact source stays compact at each
                // depth.
                ContentDeserializer inner(c_.items[0], options_);
                return v.visit_some(inner);
            }
            case Content::K::boolean: return v.visit_bool(c_.b);
            case Content::K::u64: return v.visit_u64(c_.u);
            case Content::K::i64: return v.visit_i64(c_.i);
            case Content::K::f64: return v.visit_f64(c_.f);
            case Content::K::str: return v.visit_str(c_.s);
            case Content::K::bytes: return v.visit_bytes(c_.bytes);
            case Content::K::seq: {
                Seq access(c_.items, options_);
                return v.visit_seq(access);
            }
            case Content::K::map:
            // A written struct is presented as a map keyed by its field names. This is what lets
            // the round-trip test feed the serializer's output straight back to the reader.
            case Content::K::struct_: {
                Map access(c_.items, options_);
                return v.visit_map(access);
            }
            case Content::K::newtype: {
                ContentDeserializer inner(c_.items[0], options_);
                return v.visit_newtype_struct(inner);
            }
            case Content::K::enum_: return v.visit_enum();
        }
        return {};
    }

private:
    class Seq final : public SeqAccess {
    public:
        Seq(const std::vector<Content>& items, Options options) : items_(items), options_(options) {}
        // Returns false at the end, true after an element was read, and the reader's own error if
        // the read fails. The position moves on before the read. A reader that stops asking early
        // leaves the rest untouched, which is why a longer sequence is still accepted.
        Result<bool> next_element(ReadFn read) override {
            if (next_ == items_.size()) return false;
            ContentDeserializer d(items_[next_++], options_);
            if (auto r = read(d); !r) return std::unexpected(std::move(r.error()));
            return true;
        }
        // Counts what is left, not the total: after one of three elements has been read it gives
        // 2.
        std::optional<std::size_t> size_hint() const override { return items_.size() - next_; }

    private:
        const std::vector<Content>& items_;
        Options options_;
        std::size_t next_ = 0;
    };
    // One index walks the flat key, value, key, value list. Each `next_key` that returns true has
    // to be followed by one `next_value`; otherwise the next key read would land on a value.
    class Map final : public MapAccess {
    public:
        Map(const std::vector<Content>& items, Options options) : items_(items), options_(options) {}
        Result<bool> next_key(ReadFn read) override {
            if (next_ == items_.size()) return false;
            ContentDeserializer d(items_[next_++], options_);
            if (auto r = read(d); !r) return std::unexpected(std::move(r.error()));
            return true;
        }
        // Does no end check of its own. It relies on the preceding `next_key` and on each key in
        // the list having a value after it.
        Result<void> next_value(ReadFn read) override {
            ContentDeserializer d(items_[next_++], options_);
            return read(d);
        }

    private:
        const std::vector<Content>& items_;
        Options options_;
        std::size_t next_ = 0;
    };

    // The content is referenced, not copied, so the caller has to keep it alive while reading;
    // this is why the tests hold sources in named variables.
    const Content& c_;
    Options options_;
    Requests* requests_;
};

// Builds the content that a value writes.
class ContentSerializer final : public Serializer {
public:
    // The flag is only reported to the value being written; nothing in this class changes its
    // output by it.
    explicit ContentSerializer(bool human_readable = true) : human_readable_(human_readable) {}
    bool is_human_readable() const override { return human_readable_; }

    Result<void> serialize_unit() override { return emit(unit()); }
    Result<void> serialize_none() override { return emit(none()); }
    // Opens a frame without a matching end call: the next value emitted fills it and closes it.
    // `serialize_newtype_struct` works the same way.
    Result<void> serialize_some() override { return open({.k = Content::K::some}); }
    Result<void> serialize_bool(bool v) override { return emit(boolean(v)); }
    Result<void> serialize_u64(std::uint64_t v) override { return emit(u(v)); }
    Result<void> serialize_i64(std::int64_t v) override { return emit(i(v)); }
    Result<void> serialize_f64(double v) override { return emit(f(v)); }
    Result<void> serialize_str(std::string_view v) override { return emit(str(std::string(v))); }
    Result<void> serialize_newtype_struct(std::string_view name) override {
        return open({.k = Content::K::newtype, .s = std::string(name)});
    }
    Result<void> begin_struct(std::string_view name, std::size_t fields) override {
        // Remembered until `end_struct`, which compares it with the fields that really arrived.
        // The counts are a stack of their own, so a nested struct is checked against its own
        // number.
        declared_fields_.push_back(fields);
        return open({.k = Content::K::struct_, .s = std::string(name)});
    }
    // Puts the name straight into the open struct's items; the value follows through the next
    // serialize call and so lands right behind it.
    Result<void> struct_field(std::string_view name) override {
        stack_.back().items.push_back(str(std::string(name)));
        return {};
    }
    Result<void> end_struct() override {
        // Each field adds two items, its name and its value: a `Vec2` declares 2 fields and must
        // end with 4 items.
        EXPECT_EQ(stack_.back().items.size(), 2 * declared_fields_.back());
        declared_fields_.pop_back();
        return close();
    }
    Result<void> begin_seq(std::optional<std::size_t>) override { return open({.k = Content::K::seq}); }
    Result<void> end_seq() override { return close(); }
    // Keys and values arrive as ordinary emitted values in turn, which yields the same flat layout
    // that the `map` builder makes. The announced size is ignored here and for sequences.
    Result<void> begin_map(std::optional<std::size_t>) override { return open({.k = Content::K::map}); }
    Result<void> end_map() override { return close(); }

    // Call it once, after writing is complete. An empty stack shows that each opened container was
    // closed; the root is moved out.
    Content take() {
        EXPECT_TRUE(stack_.empty());
        return std::move(root_);
    }

private:
    Result<void> open(Content c) {
        stack_.push_back(std::move(c));
        return {};
    }
    // The frame is popped before it is emitted, so the finished content goes to its parent and not
    // into itself.
    Result<void> close() {
        Content done = std::move(stack_.back());
        stack_.pop_back();
        return emit(std::move(done));
    }
    // Hands a finished value to the innermost open frame, or makes it the root. For
    // `TaskId{"main"}` the newtype and `some` frames are opened, then the string fills `some`,
    // which closes into the newtype, which closes in turn and becomes the root
    // `TaskId(Some("main"))`.
    Result<void> emit(Content c) {
        if (stack_.empty()) {
            root_ = std::move(c);
            return {};
        }
        Content& top = stack_.back();
        top.items.push_back(std::move(c));
        // A newtype or `some` holds exactly one value.
        if (top.k == Content::K::newtype || top.k == Content::K::some) return close();
        // Sequences, maps and structs stay open for more items until their end call.
        return {};
    }

    bool human_readable_;
    // The containers still open, the innermost last.
    std::vector<Content> stack_;
    std::vector<std::size_t> declared_fields_;
    Content root_;
};

// Reads through the public entry point, `deserialize_reflect`, and keeps the outcome as a result
// so that the helpers below can look at either side.
template <class T>
Result<Value> read(const Content& c, ContentDeserializer::Options options = {}) {
    ContentDeserializer d(c, options);
    return deserialize_reflect<T>(d);
}

// For cases that must fail. A source that is accepted by mistake gives `<read ...>` with the
// value, so the failed comparison shows what was read.
template <class T>
std::string read_error(const Content& c, ContentDeserializer::Options options = {}) {
    auto r = read<T>(c, options);
    if (r) return "<read " + debug_text(r->ref()) + ">";
    return r.error().message();
}

// Puts successes and failures into one string, which lets a single table hold both; a failure is
// wrapped as `<error ...>`. It also checks that the value holds exactly `T`, which the debug text
// alone would not prove.
template <class T>
std::string read_debug(const Content& c, ContentDeserializer::Options options = {}) {
    auto r = read<T>(c, options);
    if (!r) return "<error " + r.error().message() + ">";
    EXPECT_TRUE(r->template is<T>());
    return debug_text(r->ref());
}

// Finds the entry by the value's runtime type, so one table can mix types. A missing entry is
// reported and gives an empty string instead of a null dereference.
std::string written(const Value& v, bool human_readable = true) {
    const auto* entries = reflect_serde_entries(*v.type());
    EXPECT_NE(entries, nullptr);
    if (entries == nullptr) return {};
    ContentSerializer s(human_readable);
    auto r = entries->serialize(v.ref(), s);
    EXPECT_TRUE(r);
    return render(s.take());
}

// Written by T's entry, whatever the value's own type.
template <class T>
std::string written_as(const Value& v) {
    // Unlike `written`, this does not check for a missing entry, so `T` must be a type that has
    // one.
    ContentSerializer s;
    auto r = reflect_serde_entries(type_of<T>())->serialize(v.ref(), s);
    EXPECT_TRUE(r);
    return render(s.take());
}

const std::string nil_uuid_text = "00000000-0000-0000-0000-000000000000";
const std::string some_uuid_text = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// ---------------------------------------------------------------------------------------

TEST(ReflectSerde, GeometryFromSequencesAndMaps) {
    struct Case {
        const char* what;
        Content source;
        std::string expected;
    };
    // The sequence case mixes unsigned, signed and floating numbers, and each ends up as a
    // floating component. In the skipping case, "X" differs from "x" by case, 7 is past the last
    // field, and the nested enum shows that skipped values are walked without being judged.
    const Case cases[] = {
        {"sequence of numbers of every kind", seq({u(1), i(-2), f(3.5)}), "Vec3 { x: 1.0, y: -2.0, z: 3.5 }"},
        {"keys by index", map({{u(0), f(1)}, {u(1), f(2)}, {u(2), f(3)}}), "Vec3 { x: 1.0, y: 2.0, z: 3.0 }"},
        {"names and indices mixed", map({{str("x"), f(1)}, {u(1), f(2)}, {str("z"), f(3)}}),
         "Vec3 { x: 1.0, y: 2.0, z: 3.0 }"},
        {"byte-string key", map({{str("x"), f(1)}, {bytes("y"), f(2)}, {str("z"), f(3)}}),
         "Vec3 { x: 1.0, y: 2.0, z: 3.0 }"},
        {"unknown keys skipped with nested values",
         map({{str("x"), f(1)}, {str("q"), map({{str("a"), seq({unit(), enum_value()})}})}, {u(7), str("far")},
              {str("X"), boolean(true)}, {str("y"), f(2)}, {str("z"), f(3)}}),
         "Vec3 { x: 1.0, y: 2.0, z: 3.0 }"},
        // The reader asks for three elements only; what follows is the source's affair.
        {"longer sequence", seq({f(1), f(2), f(3), str("rest")}), "Vec3 { x: 1.0, y: 2.0, z: 3.0 }"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_debug<Vec3>(c.source), c.expected) << c.what;

    // The keys come in reverse field order; the result must follow the names, not the order of
    // arrival.
    EXPECT_EQ(read_debug<Rotor3>(map({{str("xy"), f(4)}, {str("zx"), f(3)}, {str("yz"), f(2)}, {str("s"), f(1)}})),
              "Rotor3 { s: 1.0, yz: 2.0, zx: 3.0, xy: 4.0 }");
    EXPECT_EQ(read_debug<Bivec2>(seq({f(0.5)})), "Bivec2 { xy: 0.5 }");
}

TEST(ReflectSerde, GeometryFailures) {
    struct Case {
        const char* what;
        Content source;
        std::string message;
    };
    // In the "field twice" case, the name "x" and the index 0 mean the same field, so the second
    // is a duplicate and is reported by name. A key of 0.0 is refused although it equals a valid
    // index. The null component fails as soon as it is read, before the absence of y and z could
    // matter.
    const Case cases[] = {
        {"short sequence", seq({f(1), f(2)}), "invalid length 2, expected struct Vec3 with 3 elements"},
        {"empty sequence", seq({}), "invalid length 0, expected struct Vec3 with 3 elements"},
        {"component of another kind", seq({f(1), str("a"), f(3)}), "invalid type: string \"a\", expected f64"},
        {"signed key", map({{i(-1), f(1)}}), "invalid type: integer `-1`, expected field identifier"},
        {"boolean key", map({{boolean(true), f(1)}}), "invalid type: boolean `true`, expected field identifier"},
        {"float key", map({{f(0), f(1)}}), "invalid type: floating point `0.0`, expected field identifier"},
        {"field twice", map({{str("x"), f(1)}, {u(0), f(2)}}), "duplicate field `x`"},
        {"first missing field in field order", map({{str("z"), f(3)}, {str("y"), f(2)}}), "missing field `x`"},
        {"keys are case-sensitive", map({{str("X"), f(1)}, {str("y"), f(2)}, {str("z"), f(3)}}), "missing field `x`"},
        {"null component", map({{str("x"), unit()}}), "invalid type: unit value, expected f64"},
        {"text", str("a"), "invalid type: string \"a\", expected struct Vec3"},
        {"number", u(3), "invalid type: integer `3`, expected struct Vec3"},
        {"newtype", newtype("Vec3", seq({})), "invalid type: newtype struct, expected struct Vec3"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<Vec3>(c.source), c.message) << c.what;
    // The two types differ in their count, so both the singular "1 element" and the plural form
    // are covered.
    EXPECT_EQ(read_error<Bivec2>(seq({})), "invalid length 0, expected struct Bivec2 with 1 element");
    EXPECT_EQ(read_error<Rotor2>(seq({f(1)})), "invalid length 1, expected struct Rotor2 with 2 elements");
}

TEST(ReflectSerde, RequestsNameTheTypeAndItsFields) {
    ContentDeserializer::Requests requests;
    const Content source = seq({f(1), f(2), f(3)});
    ContentDeserializer d(source, {}, &requests);
    ASSERT_TRUE(deserialize_reflect<Bivec3>(d));
    EXPECT_EQ(requests.struct_name, "Bivec3");
    // The field list is in the type's own order, yz, zx, xy, which is also the order in which a
    // sequence is read.
    EXPECT_EQ(requests.fields, (std::vector<std::string>{"yz", "zx", "xy"}));

    // The same `Requests` object is used again; this read goes through the newtype request, which
    // sets only `newtype_name`.
    const Content name = newtype("VarName", str("v"));
    ContentDeserializer nd(name, {}, &requests);
    ASSERT_TRUE(deserialize_reflect<VarName>(nd));
    EXPECT_EQ(requests.newtype_name, "VarName");
}

TEST(ReflectSerde, TextAndVariableNames) {
    struct Case {
        const char* what;
        Content source;
        std::string expected;  // debug text, or the failure
    };
    // A marked newtype and a sequence are both accepted, while a bare string is not, because this
    // source marks its newtypes. Errors from inside the wrapper name the inner expectation, "a
    // string"; errors about the wrapper name the tuple struct.
    const Case text_cases[] = {
        {"newtype", newtype("Text", str("a\"b")), R"(Text("a\"b"))"},
        {"sequence of one", seq({str("s")}), R"(Text("s"))"},
        {"sequence of two: the second is not asked for", seq({str("s"), u(1)}), R"(Text("s"))"},
        {"UTF-8 bytes", newtype("Text", bytes("h\xc3\xa9")), "Text(\"h\xc3\xa9\")"},
        {"empty sequence", seq({}), "<error invalid length 0, expected tuple struct Text with 1 element>"},
        {"bytes that are not UTF-8", newtype("Text", bytes("\xff")),
         "<error invalid value: byte array, expected a string>"},
        {"inner number", newtype("Text", u(5)), "<error invalid type: integer `5`, expected a string>"},
        {"bare string", str("x"), "<error invalid type: string \"x\", expected tuple struct Text>"},
    };
    for (const auto& c : text_cases) EXPECT_EQ(read_debug<Text>(c.source), c.expected) << c.what;

    EXPECT_EQ(read_error<VarName>(map({{str("a"), str("b")}})), "invalid type: map, expected tuple struct VarName");
    EXPECT_EQ(read_error<VarName>(seq({})), "invalid length 0, expected tuple struct VarName with 1 element");
    // A source that does not mark newtypes hands the reader the inner value itself.
    EXPECT_EQ(read_debug<VarName>(str("n"), {.newtype_marks = false}), R"(VarName("n"))");
    // Without marks the wrapper accepts any content, so the map is refused one step later, by the
    // reader of the inner string. Compare the marked source above, where the message names the
    // tuple struct.
    EXPECT_EQ(read_error<VarName>(map({}), {.newtype_marks = false}), "invalid type: map, expected a string");
}

TEST(ReflectSerde, UuidsFromReadableAndCompactSources) {
    std::string raw(16, '\0');
    // The bytes 0x10 to 0x1f are all different, so a swapped or dropped byte would show in the
    // expected text.
    for (std::size_t n = 0; n < 16; ++n) raw[n] = static_cast<char>(0x10 + n);
    const std::string raw_text = "10111213-1415-1617-1819-1a1b1c1d1e1f";
    std::vector<Content> byte_values;
    for (std::size_t n = 0; n < 16; ++n) byte_values.push_back(u(0x10 + n));
    std::vector<Content> fifteen(byte_values.begin(), byte_values.end() - 1);
    std::vector<Content> out_of_range = byte_values;
    // 256 is one more than a byte can hold. The list still has 16 entries, so the range and not
    // the length must be what fails.
    out_of_range[3] = u(256);

    const std::string uuid_debug = "Uuid(" + some_uuid_text + ")";
    const std::string raw_debug = "Uuid(" + raw_text + ")";
    struct Case {
        const char* what;
        bool human_readable;
        Content source;
        std::string expected;
    };
    // A readable source may give text, 16 raw bytes or a list of 16 byte values. A compact one is
    // asked for bytes: 16 are accepted, the 36 characters of the text form fail on length, and a
    // string fails on its type.
    const Case cases[] = {
        {"upper-case text", true, newtype("Uuid", str("67E55044-10B1-426F-9247-BB680E5FE0C8")), uuid_debug},
        {"braced text", true, newtype("Uuid", str("{" + some_uuid_text + "}")), uuid_debug},
        {"16 bytes", true, newtype("Uuid", bytes(raw)), raw_debug},
        {"16 byte values", true, newtype("Uuid", seq(byte_values)), raw_debug},
        {"15 byte values", true, newtype("Uuid", seq(fifteen)), "<error invalid length 15, expected a UUID string>"},
        {"byte value out of range", true, newtype("Uuid", seq(out_of_range)),
         "<error invalid value: integer `256`, expected u8>"},
        {"boolean", true, newtype("Uuid", boolean(true)), "<error invalid type: boolean `true`, expected a UUID string>"},
        {"compact: 16 bytes", false, newtype("Uuid", bytes(raw)), raw_debug},
        {"compact: 36 bytes of text", false, newtype("Uuid", bytes(some_uuid_text)),
         "<error UUID parsing failed: invalid length: expected 16 bytes, found 36>"},
        {"compact: text", false, newtype("Uuid", str(some_uuid_text)),
         "<error invalid type: string \"" + some_uuid_text + "\", expected bytes>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read_debug<UuidT>(c.source, {.human_readable = c.human_readable}), c.expected) << c.what;

    // The prefix in upper case is refused. Only the start of the message is compared, which leaves
    // the detail after it open.
    const std::string bad = read_error<UuidT>(newtype("Uuid", str("URN:UUID:" + some_uuid_text)));
    EXPECT_TRUE(bad.starts_with("UUID parsing failed: ")) << bad;
}

TEST(ReflectSerde, JsonValuesTakeTheShapeOfTheSource) {
    // The key "b" comes twice. Its first value is a long list that has to be read in full, with
    // NaN, absent and wrapped entries, before 9 replaces it.
    const Content source = newtype(
        "JsonValue", map({{str("b"), seq({u(1), i(-2), i(3), f(1.5), f(std::nan("")), unit(), none(), some(boolean(true)),
                                          str("s")})},
                          {str("a"), map({})},
                          {str("b"), u(9)}}));
    auto v = read<JsonValue>(source);
    ASSERT_TRUE(v) << v.error().message();
    // A reference into the value held by `v`, so it is valid only while `v` lives.
    const boost::json::value& tree = v->get<JsonValue>().get();
    // A repeated key keeps its first place and takes its last value.
    EXPECT_EQ(tree, *support::json::parse(R"({"b": 9, "a": {}})"));

    // JSON has no infinity, so that element becomes null, as do unit and none, while `some` is
    // dropped in favour of what it holds. The nine elements therefore give three nulls in a row.
    auto items = read<JsonValue>(newtype("JsonValue", seq({u(1), i(-2), i(3), f(1.5), f(INFINITY), unit(), none(),
                                                          some(boolean(true)), str("s")})));
    ASSERT_TRUE(items);
    EXPECT_EQ(items->get<JsonValue>().get(), *support::json::parse(R"([1, -2, 3, 1.5, null, null, null, true, "s"])"));
    // Non-negative integers are held as unsigned ones, as the JSON reader holds them.
    EXPECT_TRUE(items->get<JsonValue>().get().as_array()[2].is_uint64());

    struct Case {
        Content source;
        std::string message;
    };
    // The byte string inside a sequence gives the same message as one directly inside the newtype,
    // so the error comes out of the nesting unchanged. The last case fails earlier, at the
    // wrapper.
    const Case failures[] = {
        {newtype("JsonValue", bytes("ab")), "invalid type: byte array, expected any valid JSON value"},
        {newtype("JsonValue", enum_value()), "invalid type: enum, expected any valid JSON value"},
        {newtype("JsonValue", map({{u(1), unit()}})), "invalid type: integer `1`, expected a string key"},
        {newtype("JsonValue", seq({bytes("x")})), "invalid type: byte array, expected any valid JSON value"},
        {boolean(false), "invalid type: boolean `false`, expected tuple struct JsonValue"},
    };
    for (const auto& c : failures) EXPECT_EQ(read_error<JsonValue>(c.source), c.message) << render(c.source);
}

TEST(ReflectSerde, TaskIdentifiers) {
    struct Case {
        const char* what;
        Content source;
        std::string expected;
    };
    // An empty name and an absent one both give the identifier without a name, and a name wrapped
    // in `some` reads like a plain one. The pattern allows 1 to 99 characters, so 100 is the first
    // length refused.
    const Case cases[] = {
        {"name", newtype("TaskId", str("patrol-2_b")), R"(TaskId(Some("patrol-2_b")))"},
        {"empty name", newtype("TaskId", str("")), "TaskId(None)"},
        {"none", newtype("TaskId", none()), "TaskId(None)"},
        {"some name", newtype("TaskId", some(str("x"))), R"(TaskId(Some("x")))"},
        {"sequence of one", seq({str("x")}), R"(TaskId(Some("x")))"},
        {"name with a blank", newtype("TaskId", str("a b")),
         "<error invalid value: string \"a b\", expected [a-zA-Z0-9_-]{1, 99}>"},
        {"name of 100 characters", newtype("TaskId", str(std::string(100, 'a'))),
         "<error invalid value: string \"" + std::string(100, 'a') + "\", expected [a-zA-Z0-9_-]{1, 99}>"},
        {"number", newtype("TaskId", u(1)), "<error invalid type: integer `1`, expected a string>"},
        {"empty sequence", seq({}), "<error invalid length 0, expected tuple struct TaskId with 1 element>"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_debug<TaskId>(c.source), c.expected) << c.what;
    // The upper limit itself, 99 characters, is still accepted.
    EXPECT_EQ(read_debug<TaskId>(newtype("TaskId", str(std::string(99, 'z')))),
              "TaskId(Some(\"" + std::string(99, 'z') + "\"))");
}

TEST(ReflectSerde, WrittenForms) {
    JsonValue json(*support::json::parse(R"({"z": [1, -1, 0.5, null, true], "a": "t"})"));
    struct Case {
        Value value;
        std::string expected;
    };
    // Inside JSON, null is written as unit and not as none, and the integers split by sign: 1
    // becomes `1u` and -1 becomes `-1i`. Since the rendered text is compared, the member order z,
    // a is checked as well.
    const Case cases[] = {
        {Value::make(Vec2{1, 2}), "Vec2 {\"x\": 1.0f, \"y\": 2.0f}"},
        {Value::make(Bivec3{1, 2, 3}), "Bivec3 {\"yz\": 1.0f, \"zx\": 2.0f, \"xy\": 3.0f}"},
        {Value::make(Rotor3{1, 2, 3, 4}), "Rotor3 {\"s\": 1.0f, \"yz\": 2.0f, \"zx\": 3.0f, \"xy\": 4.0f}"},
        {Value::make(Text{"a"}), "Text(\"a\")"},
        {Value::make(VarName{"v"}), "VarName(\"v\")"},
        {Value::make(*UuidT::parse(some_uuid_text)), "Uuid(\"" + some_uuid_text + "\")"},
        {Value::make(std::move(json)), "JsonValue({\"z\": [1u, -1i, 0.5f, (), true], \"a\": \"t\"})"},
        {Value::make(TaskId{}), "TaskId(None)"},
        {Value::make(TaskId{"main"}), "TaskId(Some(\"main\"))"},
    };
    for (const auto& c : cases) EXPECT_EQ(written(c.value), c.expected);
    // The text form of an identifier, also for a compact format.
    EXPECT_EQ(written(Value::make(UuidT{}), false), "Uuid(\"" + nil_uuid_text + "\")");
}

// Uses the type's own entry for both directions and compares debug texts, so `T` needs no equality
// operator. The fatal assertions leave only this helper, so the calls that follow in the test
// still run.
template <class T>
void expect_round_trip(const T& original) {
    const Value v = Value::make(original);
    ContentSerializer s;
    ASSERT_TRUE(reflect_serde_entries(type_of<T>())->serialize(v.ref(), s));
    // Kept in a named variable because the deserializer refers to it, and because the failure
    // messages print it.
    const Content c = s.take();
    ContentDeserializer d(c, {});
    auto back = reflect_serde_entries(type_of<T>())->deserialize(d);
    ASSERT_TRUE(back) << render(c) << ": " << back.error().message();
    ASSERT_TRUE(back->template is<T>());
    EXPECT_EQ(debug_text(back->ref()), debug_text(v.ref())) << render(c);
}

// The samples cover what each form can vary in: signs and fractions for the components, a line
// break in the text, both integer kinds, a float and empty containers in the JSON, and an
// identifier with and without a name.
TEST(ReflectSerde, EveryTypeReadsWhatItWrites) {
    expect_round_trip(Vec2{1, -2});
    expect_round_trip(Vec3{1, 2, 3});
    expect_round_trip(Vec4{1, 2, 3, 4});
    expect_round_trip(Bivec2{0.25});
    expect_round_trip(Bivec3{1, 2, 3});
    expect_round_trip(Rotor2{1, 0.5});
    expect_round_trip(Rotor3{1, 2, 3, 4});
    expect_round_trip(Text{"line\nbreak"});
    expect_round_trip(VarName{"count"});
    expect_round_trip(*UuidT::parse(some_uuid_text));
    expect_round_trip(JsonValue(*support::json::parse(R"({"k": [1, -2, 2.5, null, "s", {}], "e": []})")));
    expect_round_trip(TaskId{});
    expect_round_trip(TaskId{"task_1"});
}

TEST(ReflectSerde, EntriesExistForTheTypesThatReadThemselves) {
    EXPECT_NE(reflect_serde_entries(type_of<Vec2>()), nullptr);
    EXPECT_NE(reflect_serde_entries(type_of<JsonValue>()), nullptr);
    EXPECT_NE(reflect_serde_entries(type_of<TaskId>()), nullptr);
    EXPECT_EQ(reflect_serde_entries(type_of<double>()), nullptr);
    // `Text` can be read and written by its own entry, but an optional around it has none: entries
    // belong to the exact type.
    EXPECT_EQ(reflect_serde_entries(type_of<Option<Text>>()), nullptr);
    EXPECT_EQ(reflect_serde_entries(type_of<DynamicStruct>()), nullptr);
}

TEST(ReflectSerde, WritingConvertsFromOtherReflectedValues) {
    using namespace exec_graph_runner::core::testing;
    // A dynamic struct converts leniently: a missing field is 0.
    EXPECT_EQ(written_as<Vec2>(dyn_struct({{"y", Value::make(2.0)}})), "Vec2 {\"x\": 0.0f, \"y\": 2.0f}");
    // `VarName` and `Text` are different types that each wrap one string. The output carries the
    // name of the type whose entry writes, not that of the source value.
    EXPECT_EQ(written_as<Text>(Value::make(VarName{"v"})), "Text(\"v\")");
}

// `EXPECT_DEATH` runs the block in a child process, so the stop does not end the test program. The
// expected message is a regular expression, in which the dot also matches any character. The
// "DeathTest" ending of the suite name makes gtest run it ahead of the ordinary suites.
TEST(ReflectSerdeDeathTest, WritingAValueThatDoesNotConvertStops) {
    const Value number = Value::make(std::uint8_t{5});
    EXPECT_DEATH(
        {
            ContentSerializer s;
            (void)reflect_serde_entries(type_of<Vec2>())->serialize(number.ref(), s);
        },
        "FromReflect::from_reflect failed when called on type `exec_graph_runner::geom::types::Vec2` with this "
        "value: 5");
}

}  // namespace
