#pragma once
// Format-independent reading and writing of values through the reflection layer.
//
// A format implements `Deserializer` (and hands out `SeqAccess` / `MapAccess` for its
// sequences and maps) and `Serializer`. A reader asks a deserializer for a shape (a struct
// with its name and field names, a newtype struct with its name, a float, a string...)
// and passes a `Visitor`; the deserializer answers by calling the one visitor operation
// that matches what the input holds. A self-describing format may ignore the shape asked
// for and report what it finds (`deserialize_any`); a format that only orders its fields
// answers a struct request with a sequence.
//
// The value types that read and write themselves this way (the geometry types, `Text`,
// `Uuid`, `VarName`, `JsonValue` and `TaskId`) carry one entry pair each, found with
// `reflect_serde_entries`. Failures carry the reader texts: "invalid type: {found},
// expected {expectation}", "invalid length {n}, expected {expectation}", "missing field
// `x`", "duplicate field `x`", "UUID parsing failed: {detail}".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "exec-graph-runner/core/type_info.hpp"
#include "exec-graph-runner/core/value.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::core {

class Deserializer;
class SeqAccess;
class MapAccess;

// A borrowed callable: the reader of one element, key or value from its deserializer.
// It lives only for the call it is passed to.
class ReadFn {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, ReadFn>)
    ReadFn(F&& f) noexcept  // NOLINT: binds any callable for the duration of one call
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, Deserializer& d) -> support::Result<void> {
              return (*static_cast<std::remove_reference_t<F>*>(o))(d);
          }) {}

    support::Result<void> operator()(Deserializer& d) const { return call_(object_, d); }

private:
    void* object_;
    support::Result<void> (*call_)(void*, Deserializer&);
};

// What a reader expects. Every operation that a reader does not override fails with
// "invalid type: {found}, expected {expecting()}", found naming what the input held.
class Visitor {
public:
    virtual ~Visitor() = default;
    [[nodiscard]] virtual std::string expecting() const = 0;

    // Integers of every width up to 64 bits arrive as u64 or i64, floats as f64.
    virtual support::Result<void> visit_bool(bool v);
    virtual support::Result<void> visit_u64(std::uint64_t v);
    virtual support::Result<void> visit_i64(std::int64_t v);
    virtual support::Result<void> visit_f64(double v);
    virtual support::Result<void> visit_str(std::string_view v);
    virtual support::Result<void> visit_bytes(std::span<const std::uint8_t> v);
    virtual support::Result<void> visit_unit();
    virtual support::Result<void> visit_none();
    virtual support::Result<void> visit_some(Deserializer& inner);
    virtual support::Result<void> visit_newtype_struct(Deserializer& inner);
    virtual support::Result<void> visit_seq(SeqAccess& seq);
    virtual support::Result<void> visit_map(MapAccess& map);
    virtual support::Result<void> visit_enum();

    // "invalid type: {found}, expected {expecting()}".
    [[nodiscard]] support::Unexpected invalid_type(std::string_view found) const;
    // "invalid value: {found}, expected {expecting()}".
    [[nodiscard]] support::Unexpected invalid_value(std::string_view found) const;
};

// How failures name what the input held.
namespace found {
[[nodiscard]] std::string boolean(bool v);
[[nodiscard]] std::string unsigned_integer(std::uint64_t v);
[[nodiscard]] std::string signed_integer(std::int64_t v);
[[nodiscard]] std::string floating(double v);
[[nodiscard]] std::string string(std::string_view v);
inline constexpr std::string_view bytes = "byte array";
inline constexpr std::string_view unit = "unit value";
inline constexpr std::string_view option = "Option value";
inline constexpr std::string_view newtype_struct = "newtype struct";
inline constexpr std::string_view sequence = "sequence";
inline constexpr std::string_view map = "map";
inline constexpr std::string_view enum_ = "enum";
}  // namespace found

// One value of the input. Every request but `deserialize_any` is a hint; by default it
// reports what the input holds, as a self-describing format does.
class Deserializer {
public:
    virtual ~Deserializer() = default;
    [[nodiscard]] virtual bool is_human_readable() const { return true; }

    virtual support::Result<void> deserialize_any(Visitor& v) = 0;
    virtual support::Result<void> deserialize_struct(std::string_view name, std::span<const std::string_view> fields,
                                                     Visitor& v);
    virtual support::Result<void> deserialize_newtype_struct(std::string_view name, Visitor& v);
    virtual support::Result<void> deserialize_identifier(Visitor& v);
    virtual support::Result<void> deserialize_f64(Visitor& v);
    virtual support::Result<void> deserialize_u8(Visitor& v);
    virtual support::Result<void> deserialize_string(Visitor& v);
    virtual support::Result<void> deserialize_bytes(Visitor& v);
    // Reads the value and throws it away, whatever its shape.
    virtual support::Result<void> deserialize_ignored_any(Visitor& v);
};

class SeqAccess {
public:
    virtual ~SeqAccess() = default;
    // Reads the next element with `read`; false when the sequence has ended.
    virtual support::Result<bool> next_element(ReadFn read) = 0;
    [[nodiscard]] virtual std::optional<std::size_t> size_hint() const { return std::nullopt; }
};

class MapAccess {
public:
    virtual ~MapAccess() = default;
    // Reads the next key with `read`; false when the map has ended. The value follows.
    virtual support::Result<bool> next_key(ReadFn read) = 0;
    virtual support::Result<void> next_value(ReadFn read) = 0;
};

// Written piece by piece: a newtype struct or `some` is followed by its one inner value;
// a struct by `struct_field` and a value per field, then `end_struct`; a sequence by its
// elements, then `end_seq`; a map by key and value alternately, then `end_map`.
class Serializer {
public:
    virtual ~Serializer() = default;
    [[nodiscard]] virtual bool is_human_readable() const { return true; }

    virtual support::Result<void> serialize_unit() = 0;
    virtual support::Result<void> serialize_none() = 0;
    virtual support::Result<void> serialize_some() = 0;
    virtual support::Result<void> serialize_bool(bool v) = 0;
    virtual support::Result<void> serialize_u64(std::uint64_t v) = 0;
    virtual support::Result<void> serialize_i64(std::int64_t v) = 0;
    virtual support::Result<void> serialize_f64(double v) = 0;
    virtual support::Result<void> serialize_str(std::string_view v) = 0;
    virtual support::Result<void> serialize_newtype_struct(std::string_view name) = 0;
    virtual support::Result<void> begin_struct(std::string_view name, std::size_t fields) = 0;
    virtual support::Result<void> struct_field(std::string_view name) = 0;
    virtual support::Result<void> end_struct() = 0;
    virtual support::Result<void> begin_seq(std::optional<std::size_t> len) = 0;
    virtual support::Result<void> end_seq() = 0;
    virtual support::Result<void> begin_map(std::optional<std::size_t> len) = 0;
    virtual support::Result<void> end_map() = 0;
};

// The entries of one type: read a new owned value of the type; write a reflected object
// as the type (an object of another type is converted from its reflection first, and one
// that does not convert stops the program).
struct ReflectSerdeEntries {
    support::Result<Value> (*deserialize)(Deserializer& d) = nullptr;
    support::Result<void> (*serialize)(Ref object, Serializer& s) = nullptr;
};

// The entries of a type, or null when the type reads and writes no such way.
[[nodiscard]] const ReflectSerdeEntries* reflect_serde_entries(const TypeInfo& type) noexcept;

// The entries' bodies, for the types above.
template <class T>
[[nodiscard]] support::Result<Value> deserialize_reflect(Deserializer& d);
template <class T>
[[nodiscard]] support::Result<void> serialize_reflect(Ref object, Serializer& s);

}  // namespace exec_graph_runner::core
