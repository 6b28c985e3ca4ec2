/*
 * Reads and writes reflected values through abstract Deserializer and Serializer interfaces, so a
 * format needs no knowledge of the types. To read, a typed entry point sends the deserializer a
 * request together with a visitor; the format reports the shape it found by calling a visit
 * method, and the result collects in the visitor's `out`. Geometry types travel as structs of f64
 * components, the other types as newtype structs around one inner value. Writing mirrors that
 * split after the erased object has been downcast or converted to its concrete type. Failures
 * travel up as Result values, except a failed conversion on write, which goes to support::fatal. A
 * lookup by type identity hands out the matching pair of functions.
 */
#include "exec-graph-runner/core/reflect_serde.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/json/value.hpp>

#include "exec-graph-runner/core/reflect_impl.hpp"
#include "support/json/record.hpp"
#include "support/text/utf8.hpp"

namespace exec_graph_runner::core {

// ---------------------------------------------------------------------------------------
// What the input held, as failures name it.

namespace found {
std::string boolean(bool v) { return v ? "boolean `true`" : "boolean `false`"; }
std::string unsigned_integer(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string signed_integer(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
// Goes through a Number tagged as f64 so that the wording of floats comes from the JSON support
// code instead of being formatted here.
std::string floating(double v) {
    support::json::Number n;
    n.kind = support::json::Number::Kind::f64;
    n.f = v;
    return support::json::describe(n);
}
std::string string(std::string_view v) { return support::json::describe_string(v); }
}  // namespace found

// The expected half of the message comes from the derived reader's expecting(), so a reader gets a
// fitting error without building one itself.
support::Unexpected Visitor::invalid_type(std::string_view what) const {
    return support::fail(support::json::invalid_type_message(what, expecting()));
}
// For input whose shape is accepted but whose content is not, such as 300 where U8Reader wants a
// byte.
support::Unexpected Visitor::invalid_value(std::string_view what) const {
    return support::fail(support::json::invalid_value_message(what, expecting()));
}

// These defaults refuse every shape. A reader overrides just the shapes it accepts, so a string
// sent to F64Reader ends here as an invalid type error naming f64.
support::Result<void> Visitor::visit_bool(bool v) { return invalid_type(found::boolean(v)); }
support::Result<void> Visitor::visit_u64(std::uint64_t v) { return invalid_type(found::unsigned_integer(v)); }
support::Result<void> Visitor::visit_i64(std::int64_t v) { return invalid_type(found::signed_integer(v)); }
support::Result<void> Visitor::visit_f64(double v) { return invalid_type(found::floating(v)); }
support::Result<void> Visitor::visit_str(std::string_view v) { return invalid_type(found::string(v)); }
support::Result<void> Visitor::visit_bytes(std::span<const std::uint8_t>) { return invalid_type(found::bytes); }
support::Result<void> Visitor::visit_unit() { return invalid_type(found::unit); }
support::Result<void> Visitor::visit_none() { return invalid_type(found::option); }
support::Result<void> Visitor::visit_some(Deserializer&) { return invalid_type(found::option); }
support::Result<void> Visitor::visit_newtype_struct(Deserializer&) { return invalid_type(found::newtype_struct); }
support::Result<void> Visitor::visit_seq(SeqAccess&) { return invalid_type(found::sequence); }
support::Result<void> Visitor::visit_map(MapAccess&) { return invalid_type(found::map); }
support::Result<void> Visitor::visit_enum() { return invalid_type(found::enum_); }

// The defaults from here on drop the request's hints, here the struct name and field list, and let
// the input decide the shape. A format that cannot tell shapes from its own data has to override
// them.
support::Result<void> Deserializer::deserialize_struct(std::string_view, std::span<const std::string_view>,
                                                       Visitor& v) {
    return deserialize_any(v);
}
// NewtypeReader accepts only a newtype struct or a sequence. A format that keeps this default and
// reports a bare string from deserialize_any therefore gets an invalid type error.
support::Result<void> Deserializer::deserialize_newtype_struct(std::string_view, Visitor& v) {
    return deserialize_any(v);
}
support::Result<void> Deserializer::deserialize_identifier(Visitor& v) { return deserialize_any(v); }
support::Result<void> Deserializer::deserialize_f64(Visitor& v) { return deserialize_any(v); }
support::Result<void> Deserializer::deserialize_u8(Visitor& v) { return deserialize_any(v); }
support::Result<void> Deserializer::deserialize_string(Visitor& v) { return deserialize_any(v); }
support::Result<void> Deserializer::deserialize_bytes(Visitor& v) { return deserialize_any(v); }
support::Result<void> Deserializer::deserialize_ignored_any(Visitor& v) { return deserialize_any(v); }

namespace {

using support::Result;
using TaskId = exec_graph_connector::nodes::task::TaskId;
using JsonValue = nodes::json::JsonValue;
using VarName = nodes::variables2::VarName;

// Runs one request and moves the result out of the reader. The reader may be a temporary, since it
// lives until the full call expression ends. If a request succeeds without calling a visit method,
// the caller receives the initial value of `out`.
template <class T>
Result<T> read_with(Deserializer& d, Result<void> (Deserializer::*request)(Visitor&), auto&& reader) {
    if (auto r = (d.*request)(reader); !r) return std::unexpected(std::move(r.error()));
    return std::move(reader.out);
}

// ---------------------------------------------------------------------------------------
// Scalars inside the values.

struct F64Reader final : Visitor {
    double out = 0.0;
    [[nodiscard]] std::string expecting() const override { return "f64"; }
    Result<void> visit_f64(double v) override {
        out = v;
        return {};
    }
    // Integers are accepted because a whole component may be written as 3 instead of 3.0.
    // Magnitudes above 2^53 can be rounded: 9007199254740993 becomes 9007199254740992.
    Result<void> visit_u64(std::uint64_t v) override {
        out = static_cast<double>(v);
        return {};
    }
    Result<void> visit_i64(std::int64_t v) override {
        out = static_cast<double>(v);
        return {};
    }
};

Result<double> read_f64(Deserializer& d) { return read_with<double>(d, &Deserializer::deserialize_f64, F64Reader{}); }

struct U8Reader final : Visitor {
    std::uint8_t out = 0;
    [[nodiscard]] std::string expecting() const override { return "u8"; }
    Result<void> visit_u64(std::uint64_t v) override {
        // The range check has to come before the cast, which would otherwise wrap 256 to 0.
        if (v > 255) return invalid_value(found::unsigned_integer(v));
        out = static_cast<std::uint8_t>(v);
        return {};
    }
    Result<void> visit_i64(std::int64_t v) override {
        // Both ends need checking for signed input, as the cast would turn -1 into 255.
        if (v < 0 || v > 255) return invalid_value(found::signed_integer(v));
        out = static_cast<std::uint8_t>(v);
        return {};
    }
};

struct StringReader final : Visitor {
    std::string out;
    [[nodiscard]] std::string expecting() const override { return "a string"; }
    Result<void> visit_str(std::string_view v) override {
        // Copies the text, since the view is only borrowed for the duration of the call.
        out.assign(v);
        return {};
    }
    // Lets a format that delivers text as raw bytes still yield a string, provided the bytes are
    // valid UTF-8. The check precedes the copy, so `out` stays untouched on failure.
    Result<void> visit_bytes(std::span<const std::uint8_t> v) override {
        const std::string_view text(reinterpret_cast<const char*>(v.data()), v.size());
        if (!support::text::is_valid_utf8(text)) return invalid_value(found::bytes);
        out.assign(text);
        return {};
    }
};

// Accepts any shape and keeps nothing.
struct IgnoreReader final : Visitor {
    [[nodiscard]] std::string expecting() const override { return "anything at all"; }
    Result<void> visit_bool(bool) override { return {}; }
    Result<void> visit_u64(std::uint64_t) override { return {}; }
    Result<void> visit_i64(std::int64_t) override { return {}; }
    Result<void> visit_f64(double) override { return {}; }
    Result<void> visit_str(std::string_view) override { return {}; }
    Result<void> visit_bytes(std::span<const std::uint8_t>) override { return {}; }
    Result<void> visit_unit() override { return {}; }
    Result<void> visit_none() override { return {}; }
    Result<void> visit_enum() override { return {}; }
    // The same reader can be passed down because it holds no state.
    Result<void> visit_some(Deserializer& inner) override { return inner.deserialize_ignored_any(*this); }
    Result<void> visit_newtype_struct(Deserializer& inner) override { return inner.deserialize_ignored_any(*this); }
    Result<void> visit_seq(SeqAccess& seq) override {
        for (;;) {
            // The outcome has three states: an error, false at the end of the sequence, and true
            // after an element was consumed. Each element is walked in full so that the input ends
            // up just past the sequence.
            auto more = seq.next_element([](Deserializer& d) { return ignore(d); });
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return {};
        }
    }
    Result<void> visit_map(MapAccess& map) override {
        for (;;) {
            auto more = map.next_key([](Deserializer& d) { return ignore(d); });
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return {};
            // Every key must be followed by reading its value before the next key is requested.
            if (auto v = map.next_value([](Deserializer& d) { return ignore(d); }); !v) return v;
        }
    }
    // Static, so that other readers can skip a value without owning an IgnoreReader. Nested input
    // recurses through here, one level per container or wrapper.
    static Result<void> ignore(Deserializer& d) {
        IgnoreReader r;
        return d.deserialize_ignored_any(r);
    }
};

// ---------------------------------------------------------------------------------------
// Geometry values: a struct request; a sequence of the components in field order, or a
// map keyed by field name or field index.

template <class G>
struct FieldKeyReader final : Visitor {
    using I = detail::GeomImpl<G>;
    // Empty means an unknown field, which is not an error: GeomReader skips the value that belongs
    // to it.
    std::optional<std::size_t> out;
    [[nodiscard]] std::string expecting() const override { return "field identifier"; }
    Result<void> visit_str(std::string_view v) override {
        out = I::index_of(v);
        return {};
    }
    Result<void> visit_bytes(std::span<const std::uint8_t> v) override {
        out = I::index_of(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
        return {};
    }
    // Formats may identify fields by position. With three components, key 2 selects the last one
    // and key 3 counts as unknown. Signed keys are not handled here and fail as an invalid type.
    Result<void> visit_u64(std::uint64_t v) override {
        out = v < I::count ? std::optional<std::size_t>(static_cast<std::size_t>(v)) : std::nullopt;
        return {};
    }
};

template <class G>
struct GeomReader final : Visitor {
    using I = detail::GeomImpl<G>;
    // Filled component by component, so after a failure it may be partly written. read_geom
    // returns it only when the whole request succeeded.
    G out{};

    static std::string struct_expectation() { return "struct " + std::string(TypeNames<G>::short_path); }
    // Used only for sequences that end too early, where the element count helps; other mismatches
    // report the plain struct name.
    static std::string seq_expectation() {
        return struct_expectation() + " with " + std::to_string(I::count) + (I::count == 1 ? " element" : " elements");
    }
    [[nodiscard]] std::string expecting() const override { return struct_expectation(); }

    // Components are matched purely by position, so the order of I::members is part of the data
    // format. Elements beyond I::count are not requested here; what happens to them is up to the
    // deserializer.
    Result<void> visit_seq(SeqAccess& seq) override {
        for (std::size_t i = 0; i < I::count; ++i) {
            // I::members holds pointers to members, so this refers to a field of `out` that the
            // callback below fills in.
            double& component = out.*I::members[i];
            auto more = seq.next_element([&](Deserializer& d) -> Result<void> {
                auto c = read_f64(d);
                if (!c) return std::unexpected(std::move(c.error()));
                component = *c;
                return {};
            });
            if (!more) return std::unexpected(std::move(more.error()));
            // Here i is the number of elements actually read: a three-component type given two
            // elements reports length 2.
            if (!*more) return support::fail(support::json::invalid_length_message(i, seq_expectation()));
        }
        return {};
    }

    // Accepts the fields in any order, skips unknown ones, and requires each known field exactly
    // once.
    Result<void> visit_map(MapAccess& map) override {
        // Tracks presence separately, because a component's value cannot show whether the input
        // supplied it.
        bool seen[I::count] = {};
        for (;;) {
            // A fresh reader for each entry, so that no index carries over from the previous key.
            FieldKeyReader<G> key;
            auto more = map.next_key([&](Deserializer& d) { return d.deserialize_identifier(key); });
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            if (!key.out) {
                // The value of an unknown key still has to be consumed, or the next key request
                // would start in the middle of this entry.
                if (auto r = map.next_value([](Deserializer& d) { return IgnoreReader::ignore(d); }); !r) return r;
                continue;
            }
            const std::size_t i = *key.out;
            // Names and indices resolve to the same slot, so a component given once by name and
            // once by index is a duplicate too. The check runs before the value is read, which
            // keeps the first value from being overwritten.
            if (seen[i]) return support::fail("duplicate field `" + std::string(I::names[i]) + "`");
            double& component = out.*I::members[i];
            auto value = map.next_value([&](Deserializer& d) -> Result<void> {
                auto c = read_f64(d);
                if (!c) return std::unexpected(std::move(c.error()));
                component = *c;
                return {};
            });
            if (!value) return value;
            seen[i] = true;
        }
        // Runs after the whole map was read, and reports the first missing component in field
        // order, whatever order the input used.
        for (std::size_t i = 0; i < I::count; ++i)
            if (!seen[i]) return support::fail("missing field `" + std::string(I::names[i]) + "`");
        return {};
    }
};

template <class G>
Result<G> read_geom(Deserializer& d) {
    using I = detail::GeomImpl<G>;
    GeomReader<G> reader;
    // The field names go along with the request for formats that need them to interpret the data.
    if (auto r = d.deserialize_struct(TypeNames<G>::short_path, std::span<const std::string_view>(I::names), reader); !r)
        return std::unexpected(std::move(r.error()));
    return reader.out;
}

// Writes the components in the order of I::names, which must match I::members, since a positional
// format reads them back through GeomReader::visit_seq in that same order.
template <class G>
Result<void> write_geom(const G& g, Serializer& s) {
    using I = detail::GeomImpl<G>;
    // The field count is announced up front, so it has to equal the number of struct_field calls
    // in the loop.
    if (auto r = s.begin_struct(TypeNames<G>::short_path, I::count); !r) return r;
    for (std::size_t i = 0; i < I::count; ++i) {
        if (auto r = s.struct_field(I::names[i]); !r) return r;
        if (auto r = s.serialize_f64(g.*I::members[i]); !r) return r;
    }
    return s.end_struct();
}

// ---------------------------------------------------------------------------------------
// Inner values of the newtype structs.

Result<std::string> read_string(Deserializer& d) {
    return read_with<std::string>(d, &Deserializer::deserialize_string, StringReader{});
}

Result<Uuid> uuid_from_bytes(std::span<const std::uint8_t> bytes) {
    // Must precede the copy, which is bounded only by the length of the source.
    if (bytes.size() != 16)
        return support::fail("UUID parsing failed: invalid length: expected 16 bytes, found " +
                             std::to_string(bytes.size()));
    Uuid u;
    std::copy(bytes.begin(), bytes.end(), u.bytes.begin());
    return u;
}

// A human-readable source: text in one of the four forms, 16 bytes, or 16 byte values.
struct UuidTextReader final : Visitor {
    Uuid out;
    [[nodiscard]] std::string expecting() const override { return "a UUID string"; }
    Result<void> visit_str(std::string_view v) override {
        auto u = Uuid::parse(v);
        // Puts the same prefix on parse errors that uuid_from_bytes uses for length errors, so
        // both read alike.
        if (!u) return support::fail("UUID parsing failed: " + u.error().message());
        out = *u;
        return {};
    }
    Result<void> visit_bytes(std::span<const std::uint8_t> v) override {
        auto u = uuid_from_bytes(v);
        if (!u) return std::unexpected(std::move(u.error()));
        out = *u;
        return {};
    }
    // Takes a list of numbers, each checked by U8Reader, so 256 or -1 fails on that element. A
    // list ending after 15 values reports length 15.
    Result<void> visit_seq(SeqAccess& seq) override {
        for (std::size_t i = 0; i < 16; ++i) {
            std::uint8_t& byte = out.bytes[i];
            auto more = seq.next_element([&](Deserializer& d) -> Result<void> {
                auto b = read_with<std::uint8_t>(d, &Deserializer::deserialize_u8, U8Reader{});
                if (!b) return std::unexpected(std::move(b.error()));
                byte = *b;
                return {};
            });
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return support::fail(support::json::invalid_length_message(i, expecting()));
        }
        return {};
    }
};

// A compact source: exactly 16 bytes.
struct UuidBytesReader final : Visitor {
    Uuid out;
    [[nodiscard]] std::string expecting() const override { return "bytes"; }
    // The only shape accepted here; text from a compact source is refused by the Visitor default.
    Result<void> visit_bytes(std::span<const std::uint8_t> v) override {
        auto u = uuid_from_bytes(v);
        if (!u) return std::unexpected(std::move(u.error()));
        out = *u;
        return {};
    }
};

// The format's own flag picks request and reader as a pair. Only the human-readable branch accepts
// text or a list of numbers.
Result<Uuid> read_uuid(Deserializer& d) {
    if (d.is_human_readable()) return read_with<Uuid>(d, &Deserializer::deserialize_string, UuidTextReader{});
    return read_with<Uuid>(d, &Deserializer::deserialize_bytes, UuidBytesReader{});
}

// Object keys in JSON are strings, so an integer or boolean key falls to the Visitor defaults and
// fails instead of being converted.
struct JsonKeyReader final : Visitor {
    std::string out;
    [[nodiscard]] std::string expecting() const override { return "a string key"; }
    Result<void> visit_str(std::string_view v) override {
        out.assign(v);
        return {};
    }
};

// Any shape but byte strings and enums becomes the JSON tree of that shape.
struct JsonReader final : Visitor {
    boost::json::value out;
    [[nodiscard]] std::string expecting() const override { return "any valid JSON value"; }
    Result<void> visit_bool(bool v) override {
        out = v;
        return {};
    }
    Result<void> visit_u64(std::uint64_t v) override {
        out = v;
        return {};
    }
    // For example, a signed 5 is stored as uint64 and -5 as int64, so write_tree later sends them
    // through serialize_u64 and serialize_i64 respectively.
    Result<void> visit_i64(std::int64_t v) override {
        // A tree holds non-negative integers as unsigned ones.
        if (v >= 0)
            out = static_cast<std::uint64_t>(v);
        else
            out = v;
        return {};
    }
    // JSON has no NaN or infinity, so those become null, and are written back as a unit rather
    // than a float.
    Result<void> visit_f64(double v) override {
        if (std::isfinite(v))
            out = v;
        else
            out = nullptr;
        return {};
    }
    Result<void> visit_str(std::string_view v) override {
        out = boost::json::string(v);
        return {};
    }
    Result<void> visit_unit() override {
        out = nullptr;
        return {};
    }
    // An absent optional and a unit both end up as null, so the difference between them is lost in
    // the tree.
    Result<void> visit_none() override { return visit_unit(); }
    // A present optional leaves no trace in the tree; its inner value fills this same reader.
    Result<void> visit_some(Deserializer& inner) override { return inner.deserialize_any(*this); }
    Result<void> visit_seq(SeqAccess& seq) override {
        boost::json::array items;
        // The hint is only an estimate, so the reservation is capped: a hint of 1000000 reserves
        // 4096 slots, and a longer array grows as elements arrive.
        if (auto hint = seq.size_hint(); hint) items.reserve(std::min<std::size_t>(*hint, 4096));
        for (;;) {
            auto more = seq.next_element([&](Deserializer& d) -> Result<void> {
                // Each element needs a reader of its own, because `out` holds a single value and
                // nested arrays or objects recurse through the same methods.
                JsonReader item;
                if (auto r = d.deserialize_any(item); !r) return r;
                items.push_back(std::move(item.out));
                return {};
            });
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
        }
        out = std::move(items);
        return {};
    }
    Result<void> visit_map(MapAccess& map) override {
        boost::json::object members;
        for (;;) {
            JsonKeyReader key;
            auto more = map.next_key([&](Deserializer& d) { return d.deserialize_string(key); });
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            JsonReader value;
            if (auto r = map.next_value([&](Deserializer& d) { return d.deserialize_any(value); }); !r) return r;
            // A repeated key is not an error: the later value replaces the earlier one.
            // GeomReader, by contrast, rejects duplicates.
            members[key.out] = std::move(value.out);
        }
        out = std::move(members);
        return {};
    }
};

// Asks for any shape, so the input itself decides which kind of JSON value results.
Result<JsonValue> read_json(Deserializer& d) {
    auto tree = read_with<boost::json::value>(d, &Deserializer::deserialize_any, JsonReader{});
    if (!tree) return std::unexpected(std::move(tree.error()));
    return JsonValue(std::move(*tree));
}

// Walks the tree depth first and stops at the first serializer error, which may leave an open
// sequence or map unfinished in the output. Recursion depth equals the nesting depth of the tree.
Result<void> write_tree(const boost::json::value& v, Serializer& s) {
    switch (v.kind()) {
        case boost::json::kind::null: return s.serialize_unit();
        case boost::json::kind::bool_: return s.serialize_bool(v.get_bool());
        // Unsigned, signed and floating numbers go out through separate calls, so the number kind
        // chosen by JsonReader is kept.
        case boost::json::kind::uint64: return s.serialize_u64(v.get_uint64());
        case boost::json::kind::int64: return s.serialize_i64(v.get_int64());
        case boost::json::kind::double_: return s.serialize_f64(v.get_double());
        case boost::json::kind::string: return s.serialize_str(v.get_string());
        case boost::json::kind::array: {
            const auto& items = v.get_array();
            if (auto r = s.begin_seq(items.size()); !r) return r;
            for (const auto& item : items)
                if (auto r = write_tree(item, s); !r) return r;
            return s.end_seq();
        }
        case boost::json::kind::object: {
            const auto& members = v.get_object();
            if (auto r = s.begin_map(members.size()); !r) return r;
            for (const auto& member : members) {
                // The key must go out right before its value; the serializer gets no other sign of
                // which belongs together.
                if (auto r = s.serialize_str(member.key()); !r) return r;
                if (auto r = write_tree(member.value(), s); !r) return r;
            }
            return s.end_map();
        }
    }
    // Each kind returns inside the switch, so this only gives the function a return value on the
    // formal path past it.
    return {};
}

// A task name: absent (none, unit or the empty string) or a name of 1 to 99 characters
// from [a-zA-Z0-9_-], as the JSON reader takes it.
struct TaskNameReader final : Visitor {
    std::optional<std::string> out;
    [[nodiscard]] std::string expecting() const override { return "a string"; }
    Result<void> visit_str(std::string_view v) override {
        // Tested before the name check, as an empty string means no name rather than a malformed
        // one.
        if (v.empty()) {
            out.reset();
            return {};
        }
        // 99 characters pass and 100 fail. Counting bytes is enough because each permitted
        // character takes one byte, and any byte outside the set, including those of multi-byte
        // UTF-8, fails the test.
        const bool ok = v.size() < 100 && std::all_of(v.begin(), v.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        });
        if (!ok)
            return support::fail(support::json::invalid_value_message(found::string(v), "[a-zA-Z0-9_-]{1, 99}"));
        out.emplace(v);
        return {};
    }
    Result<void> visit_none() override {
        out.reset();
        return {};
    }
    Result<void> visit_unit() override { return visit_none(); }
    // The inner string comes back to visit_str of this reader, so a present but empty string also
    // yields no name.
    Result<void> visit_some(Deserializer& inner) override { return inner.deserialize_string(*this); }
};

Result<TaskId> read_task_name(Deserializer& d) {
    // Asks for any shape because the name may arrive as a string, an optional or a unit, and
    // TaskNameReader sorts them out.
    auto name = read_with<std::optional<std::string>>(d, &Deserializer::deserialize_any, TaskNameReader{});
    if (!name) return std::unexpected(std::move(name.error()));
    return TaskId{std::move(*name)};
}

// ---------------------------------------------------------------------------------------
// Newtype structs: the inner value, or a sequence whose first element is the inner value.

template <class T>
struct Newtype;

// The primary template is only declared, so a non-geometry type used with read_value or
// write_value fails to compile until it gets a specialization with read and write.
template <>
struct Newtype<Text> {
    static Result<Text> read(Deserializer& d) {
        auto s = read_string(d);
        if (!s) return std::unexpected(std::move(s.error()));
        return Text{std::move(*s)};
    }
    static Result<void> write(const Text& v, Serializer& s) { return s.serialize_str(v.value); }
};
template <>
struct Newtype<VarName> {
    static Result<VarName> read(Deserializer& d) {
        auto s = read_string(d);
        if (!s) return std::unexpected(std::move(s.error()));
        return VarName{std::move(*s)};
    }
    static Result<void> write(const VarName& v, Serializer& s) { return s.serialize_str(v.value); }
};
template <>
struct Newtype<Uuid> {
    static Result<Uuid> read(Deserializer& d) { return read_uuid(d); }
    // The text form, whatever the format.
    static Result<void> write(const Uuid& v, Serializer& s) { return s.serialize_str(v.to_string()); }
};
template <>
struct Newtype<JsonValue> {
    static Result<JsonValue> read(Deserializer& d) { return read_json(d); }
    static Result<void> write(const JsonValue& v, Serializer& s) { return write_tree(v.get(), s); }
};
template <>
struct Newtype<TaskId> {
    static Result<TaskId> read(Deserializer& d) { return read_task_name(d); }
    static Result<void> write(const TaskId& v, Serializer& s) {
        // An unnamed task is written as an absent optional and a named one as a present optional
        // around the string, both of which TaskNameReader accepts.
        if (!v.name) return s.serialize_none();
        if (auto r = s.serialize_some(); !r) return r;
        return s.serialize_str(*v.name);
    }
};

template <class T>
struct NewtypeReader final : Visitor {
    // Optional, so that T does not have to be default constructible and stays empty until an inner
    // value was read successfully.
    std::optional<T> out;
    [[nodiscard]] std::string expecting() const override {
        return "tuple struct " + std::string(TypeNames<T>::short_path);
    }
    // Shared by both accepted shapes, so the inner value follows the same rules whether it arrives
    // directly or inside a sequence.
    Result<void> read_inner(Deserializer& d) {
        auto v = Newtype<T>::read(d);
        if (!v) return std::unexpected(std::move(v.error()));
        out.emplace(std::move(*v));
        return {};
    }
    Result<void> visit_newtype_struct(Deserializer& inner) override { return read_inner(inner); }
    // Reads one element only. For a JsonValue, input [1, 2] reported through this method yields 1,
    // while the same input reached through visit_newtype_struct yields the whole array.
    Result<void> visit_seq(SeqAccess& seq) override {
        auto more = seq.next_element([&](Deserializer& d) { return read_inner(d); });
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return support::fail(support::json::invalid_length_message(0, expecting() + " with 1 element"));
        return {};
    }
};

// Decides between the struct and the newtype path for reading and writing alike. A type listed
// here needs a detail::GeomImpl, any other a Newtype specialization.
template <class T>
struct IsGeom
    : std::bool_constant<std::is_same_v<T, geom::types::Vec2> || std::is_same_v<T, geom::types::Vec3> ||
                         std::is_same_v<T, geom::types::Vec4> || std::is_same_v<T, geom::types::Bivec2> ||
                         std::is_same_v<T, geom::types::Bivec3> || std::is_same_v<T, geom::types::Rotor2> ||
                         std::is_same_v<T, geom::types::Rotor3>> {};

// The branch is chosen at compile time, so the helper templates of the other path are never
// instantiated for T.
template <class T>
Result<T> read_value(Deserializer& d) {
    if constexpr (IsGeom<T>::value) {
        return read_geom<T>(d);
    } else {
        NewtypeReader<T> reader;
        if (auto r = d.deserialize_newtype_struct(TypeNames<T>::short_path, reader); !r)
            return std::unexpected(std::move(r.error()));
        // Dereferenced without a check: a deserializer must have called one of the reader's
        // accepted visit methods before it reports success.
        return std::move(*reader.out);
    }
}

template <class T>
Result<void> write_value(const T& v, Serializer& s) {
    if constexpr (IsGeom<T>::value) {
        return write_geom(v, s);
    } else {
        // The type name is announced first; the call that follows must write exactly one inner
        // value.
        if (auto r = s.serialize_newtype_struct(TypeNames<T>::short_path); !r) return r;
        return Newtype<T>::write(v, s);
    }
}

}  // namespace

// Wraps the concrete result in a type-erased Value. T is fixed by the chosen instantiation, never
// by the input.
template <class T>
support::Result<Value> deserialize_reflect(Deserializer& d) {
    auto v = read_value<T>(d);
    if (!v) return std::unexpected(std::move(v.error()));
    return Value::make(std::move(*v));
}

template <class T>
support::Result<void> serialize_reflect(Ref object, Serializer& s) {
    // An object that already is a T is written in place, without a conversion.
    if (const T* exact = object.downcast<T>(); exact != nullptr) return write_value(*exact, s);
    // Any other object is first rebuilt as a T through reflection, so a different representation
    // of the same data can still be written.
    auto converted = from_reflect<T>(object);
    if (!converted) {
        std::string text = "FromReflect::from_reflect failed when called on type `";
        text += TypeNames<T>::path;
        text += "` with this value: ";
        debug_text(object, text);
        // A failed conversion is not returned as a Result, unlike the serializer's own errors; the
        // message carries the target type and a dump of the value.
        support::fatal(text);
    }
    // The `template` keyword is required because the type of `converted` depends on T.
    return write_value(converted->template get<T>(), s);
}

// The single list behind both the instantiations and the lookup below, so a type added here gets
// its functions and its entry together.
#define EGR_REFLECT_SERDE_TYPES(X)                                                                                   \
    X(Text) X(Uuid) X(VarName) X(JsonValue) X(TaskId) X(geom::types::Vec2) X(geom::types::Vec3) X(geom::types::Vec4) \
        X(geom::types::Bivec2) X(geom::types::Bivec3) X(geom::types::Rotor2) X(geom::types::Rotor3)

#define EGR_INSTANTIATE(T)                                                   \
    template support::Result<Value> deserialize_reflect<T>(Deserializer&); \
    template support::Result<void> serialize_reflect<T>(Ref, Serializer&);
// The template bodies live in this source file, so callers elsewhere can link only against the
// types instantiated here.
EGR_REFLECT_SERDE_TYPES(EGR_INSTANTIATE)
#undef EGR_INSTANTIATE

const ReflectSerdeEntries* reflect_serde_entries(const TypeInfo& type) noexcept {
// Compares addresses, which relies on type_of returning the same object for a type every time.
// Each expansion has its own block, so the static entries do not clash, and the returned pointer
// stays valid for the whole program.
#define EGR_ENTRY(T)                                                                                    \
    if (&type == &type_of<T>()) {                                                                       \
        static constexpr ReflectSerdeEntries entries{&deserialize_reflect<T>, &serialize_reflect<T>}; \
        return &entries;                                                                                \
    }
    // Expands to one test per listed type, tried in list order; a type outside the list falls
    // through to the null result, which callers have to expect.
    EGR_REFLECT_SERDE_TYPES(EGR_ENTRY)
#undef EGR_ENTRY
    return nullptr;
}

#undef EGR_REFLECT_SERDE_TYPES

}  // namespace exec_graph_runner::core
