/*
 * Converts between reflected message values and the CDR bytes of a ROS 2 sample. `build` first
 * turns a registered type into a tree of `WireType` nodes; writing and reading both walk that
 * tree, so they agree on field order and array form. Messages recurse through `write_single` and
 * `read_single`, arrays through `write_array` and `read_array`, and primitives are dispatched to
 * their C++ type by `with_prim`. Errors gain the field name or element index on their way out.
 */
#include "plugin-ros2/nodes/sample.hpp"

#include <limits>
#include <map>

#include <fmt/format.h>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/registry/traits.hpp"
#include "plugin-ros2/ext_types/ros2_import.hpp"

namespace plugin_ros2::nodes::sample {

namespace core = exec_graph_runner::core;
namespace reg = exec_graph_runner::registry;
using core::Ref;
using core::Value;
using exec_graph_toolbox::registry::ContainerKind;

namespace {

// Deeper nesting than any real message has: a layout that recurses is refused.
constexpr int max_depth = 64;

template <class T>
constexpr Prim prim_of() {
    // Whatever is not listed falls through to string. The types passed in come from `with_prim`,
    // where `std::string` is the only one left over.
    if constexpr (std::is_same_v<T, bool>) return Prim::boolean;
    else if constexpr (std::is_same_v<T, std::int8_t>) return Prim::i8;
    else if constexpr (std::is_same_v<T, std::uint8_t>) return Prim::u8;
    else if constexpr (std::is_same_v<T, std::int16_t>) return Prim::i16;
    else if constexpr (std::is_same_v<T, std::uint16_t>) return Prim::u16;
    else if constexpr (std::is_same_v<T, std::int32_t>) return Prim::i32;
    else if constexpr (std::is_same_v<T, std::uint32_t>) return Prim::u32;
    else if constexpr (std::is_same_v<T, std::int64_t>) return Prim::i64;
    else if constexpr (std::is_same_v<T, std::uint64_t>) return Prim::u64;
    else if constexpr (std::is_same_v<T, float>) return Prim::f32;
    else if constexpr (std::is_same_v<T, double>) return Prim::f64;
    else return Prim::string;
}

// Calls `f(T{})` with the host type of a primitive.
template <class F>
decltype(auto) with_prim(Prim p, F&& f) {
    // `message` has no host type and shares the string call, so callers that must tell them apart
    // test for `message` first. `f` has to return the same type for every host type, as all the
    // calls here are returns of one function.
    switch (p) {
    case Prim::boolean: return f(bool{});
    case Prim::i8: return f(std::int8_t{});
    case Prim::u8: return f(std::uint8_t{});
    case Prim::i16: return f(std::int16_t{});
    case Prim::u16: return f(std::uint16_t{});
    case Prim::i32: return f(std::int32_t{});
    case Prim::u32: return f(std::uint32_t{});
    case Prim::i64: return f(std::int64_t{});
    case Prim::u64: return f(std::uint64_t{});
    case Prim::f32: return f(float{});
    case Prim::f64: return f(double{});
    case Prim::string:
    case Prim::message: break;
    }
    return f(std::string{});
}

// Tries each primitive and compares the address of its type record with `t`. At most one matches;
// a message type matches none and gives an empty result.
std::optional<Prim> prim_of_type(const core::TypeInfo* t) {
    if (t == nullptr) return std::nullopt;
    std::optional<Prim> out;
    auto check = [&](auto sample) {
        using T = decltype(sample);
        if (t == &core::type_of<T>()) out = prim_of<T>();
    };
    for (Prim p : {Prim::boolean, Prim::i8, Prim::u8, Prim::i16, Prim::u16, Prim::i32, Prim::u32, Prim::i64, Prim::u64,
                   Prim::f32, Prim::f64, Prim::string})
        with_prim(p, check);
    return out;
}

// Builds the layout of one type, depth first. `done` keeps finished layouts by scalar id, so a
// message used by several fields is built once and shared.
support::Result<WireTypePtr> build(const Registry& registry, DataTypeId type, int depth,
                                   std::map<std::uint32_t, WireTypePtr>& done) {
    auto refuse = [&] {
        return support::fail(fmt::format("type {} has no ROS2 wire form", registry.type_display_name(type)));
    };
    // The outermost type has depth 0 and its fields depth 1, so depth 64 still passes and 65 is
    // refused. A type that contains itself ends here: it enters `done` only after its fields are
    // complete, so the lookup below never finds it half built.
    if (!type.is_concrete() || type.container() != ContainerKind::Single || depth > max_depth) return refuse();
    if (auto it = done.find(type.scalar().value); it != done.end()) return it->second;
    if (const auto prim = prim_of_type(registry.type_id_of(type))) {
        auto out = std::make_shared<WireType>(WireType{*prim, {}});
        done.emplace(type.scalar().value, out);
        return WireTypePtr(out);
    }
    const reg::TypeDocs* docs = registry.type_docs(type.scalar());
    // What is not a primitive must be documented as a struct with known fields, since these names
    // and types are the only source of the layout.
    if (docs == nullptr || docs->kind != reg::TypeDocsKind::Struct || !docs->fields) return refuse();
    // Optional data that runs parallel to the fields by index. Without it, or where it is too
    // short, the fixed length below becomes 0, which means a counted array.
    const auto* sizes = reg::get_type_data<ext_types::ros2_import::Ros2ArraySizes>(registry, type);
    auto out = std::make_shared<WireType>();
    out->prim = Prim::message;
    out->fields.reserve(docs->fields->size());
    for (std::size_t i = 0; i < docs->fields->size(); ++i) {
        const reg::StructFieldSpec& spec = (*docs->fields)[i];
        // An array field is split into the layout of its element and a flag. A field holding an
        // array of floats becomes the layout `f32` with `is_array` set. A type that is not
        // concrete is passed on unchanged and refused by the recursive call.
        const bool is_array = spec.data_type.is_concrete() && spec.data_type.container() == ContainerKind::Array;
        const DataTypeId element =
            is_array ? DataTypeId::concrete(spec.data_type.scalar(), ContainerKind::Single) : spec.data_type;
        WireTypePtr field = VR_TRY(build(registry, element, depth + 1, done));
        const std::uint64_t fixed = sizes != nullptr && i < sizes->fixed.size() ? sizes->fixed[i] : 0;
        out->fields.push_back(WireField{spec.name, std::move(field), is_array, fixed});
    }
    done.emplace(type.scalar().value, out);
    return WireTypePtr(out);
}

// Nested calls put the path together from the outside in, as in "field `points`: element 2: field
// `x` missing".
support::Unexpected in_field(const WireField& f, const support::Error& e) {
    return support::fail(fmt::format("field `{}`: {}", f.name, e.message()));
}

std::string_view prim_name(Prim p) {
    // Indexed by the enum's value, so the names must stand in the order of `Prim`, with one for
    // each member.
    static constexpr std::string_view names[] = {"bool", "int8", "uint8", "int16", "uint16", "int32", "uint32",
                                                 "int64", "uint64", "float32", "float64", "string", "message"};
    return names[static_cast<std::size_t>(p)];
}

// ---- writing ----

template <class T>
support::Result<void> write_prim(Ref value, dds::CdrWriter& out) {
    // The type must match exactly; nothing is widened. An `int32` value for an `int64` field is an
    // error and not a conversion.
    const T* v = value ? value.downcast<T>() : nullptr;
    if (v == nullptr)
        return support::fail(fmt::format("expected {}, found {}", prim_name(prim_of<T>()),
                                         value ? value.type_path() : std::string_view("nothing")));
    if constexpr (std::is_same_v<T, bool>) out.put_bool(*v);
    else if constexpr (std::is_same_v<T, std::string>) out.put_string(*v);
    else out.put(*v);
    return {};
}

// Declared ahead because arrays and single values call each other.
support::Result<void> write_single(const WireType& type, Ref value, dds::CdrWriter& out);

// The elements of an array field: the array value of the primitive type, or any list.
support::Result<void> write_array(const WireField& f, Ref value, dds::CdrWriter& out) {
    if (!value || value.kind() != core::Kind::list)
        return support::fail(fmt::format("expected an array, found {}",
                                         value ? value.type_path() : std::string_view("nothing")));
    const std::size_t n = value.field_count();
    // A fixed array is neither padded nor cut: 8 values for a length of 9 fail with "a fixed-size
    // array of 9 elements, not 8".
    if (f.fixed_length != 0 && n != f.fixed_length)
        return support::fail(fmt::format("a fixed-size array of {} elements, not {}", f.fixed_length, n));
    // Only a counted array has its length in front, as a u32. The range check comes before the
    // cast, which would otherwise drop the upper bits. A reader knows a fixed length from the
    // layout.
    if (f.fixed_length == 0) {
        if (n > std::numeric_limits<std::uint32_t>::max()) return support::fail("array too long for a sample");
        out.put(static_cast<std::uint32_t>(n));
    }
    // Arrays of numbers lie in memory as they go on the wire.
    const bool bulk = with_prim(f.type->prim, [&](auto sample) -> bool {
        using T = decltype(sample);
        // Booleans and strings are left out, as they have their own put functions and go one by
        // one through the loop below.
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
            // A list in another representation is not a `core::Array<T>` and also takes the loop,
            // where each element's type is checked.
            if (const auto* a = value.downcast<core::Array<T>>()) {
                out.put_array(a->data(), a->size());
                return true;
            }
        }
        return false;
    });
    if (bulk) return {};
    for (std::size_t i = 0; i < n; ++i)
        if (auto w = write_single(*f.type, value.field(i), out); !w)
            return support::fail(fmt::format("element {}: {}", i, w.error().message()));
    return {};
}

support::Result<void> write_single(const WireType& type, Ref value, dds::CdrWriter& out) {
    if (type.prim != Prim::message)
        return with_prim(type.prim, [&](auto sample) { return write_prim<decltype(sample)>(value, out); });
    if (!value || value.kind() != core::Kind::struct_)
        return support::fail(fmt::format("expected a message, found {}",
                                         value ? value.type_path() : std::string_view("nothing")));
    // A message without fields still takes one byte on the wire. `read_single` consumes the same
    // byte, and without it the values after an empty message would be read from the wrong place.
    if (type.fields.empty()) {
        out.put(std::uint8_t{0});
        return {};
    }
    const std::size_t count = value.field_count();
    // Driven by the layout and not by the value: a field the value has in addition is ignored,
    // while one it lacks is an error.
    for (std::size_t i = 0; i < type.fields.size(); ++i) {
        const WireField& f = type.fields[i];
        // Fields normally stand in layout order; any order is found by name.
        const Ref field = i < count && value.name_at(i) == f.name ? value.field(i) : value.field(f.name);
        if (!field) return support::fail(fmt::format("field `{}` missing", f.name));
        auto w = f.is_array ? write_array(f, field, out) : write_single(*f.type, field, out);
        if (!w) return in_field(f, w.error());
    }
    return {};
}

// ---- reading ----

template <class T>
support::Result<T> read_prim(dds::CdrReader& in) {
    if constexpr (std::is_same_v<T, bool>) return in.get_bool();
    else if constexpr (std::is_same_v<T, std::string>) return in.get_string();
    else return in.get<T>();
}

support::Result<Value> read_single(const WireType& type, dds::CdrReader& in);

// A lower bound for one element, leaving out alignment padding: 4 for a string is its length
// prefix alone, and 1 for a message holds even for one without fields. `read_array` uses it to
// limit element counts, so a value set too high would reject good samples.
std::size_t min_wire_size(const WireType& type) {
    switch (type.prim) {
    case Prim::boolean: case Prim::i8: case Prim::u8: return 1;
    case Prim::i16: case Prim::u16: return 2;
    case Prim::i32: case Prim::u32: case Prim::f32: case Prim::string: return 4;
    case Prim::i64: case Prim::u64: case Prim::f64: return 8;
    case Prim::message: return 1;
    }
    return 1;
}

support::Result<Value> read_array(const WireField& f, dds::CdrReader& in) {
    // A length of 0 means that the count comes from the sample. Either way the count is held
    // against the bytes left before memory is reserved. For a fixed `float64` array with 100 bytes
    // left, 100 / 8 allows 12 elements and 13 are refused; dividing also avoids the overflow that
    // multiplying the count could cause.
    std::size_t n = f.fixed_length;
    if (n == 0)
        n = VR_TRY(in.get_count(min_wire_size(*f.type)));
    else if (n > in.left() / min_wire_size(*f.type))
        return support::fail("sample ends before the message is complete");
    // Messages have no host type here, so their elements go into a dynamic list. Primitives become
    // a typed `core::Array`, the form `write_array` can copy in one piece.
    if (f.type->prim == Prim::message) {
        core::DynamicList list;
        list.items.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            auto v = read_single(*f.type, in);
            if (!v) return support::fail(fmt::format("element {}: {}", i, v.error().message()));
            list.items.push_back(std::move(*v));
        }
        return Value::make(std::move(list));
    }
    return with_prim(f.type->prim, [&](auto sample) -> support::Result<Value> {
        using T = decltype(sample);
        core::Array<T> out;
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
            // The array needs its full size first, because the bulk read stores straight into its
            // memory.
            out.resize(n);
            VR_TRY_VOID(in.get_array(out.data(), n));
        } else {
            out.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                auto v = read_prim<T>(in);
                if (!v) return support::fail(fmt::format("element {}: {}", i, v.error().message()));
                out.push_back(std::move(*v));
            }
        }
        return Value::make(std::move(out));
    });
}

support::Result<Value> read_single(const WireType& type, dds::CdrReader& in) {
    if (type.prim != Prim::message)
        return with_prim(type.prim, [&](auto sample) -> support::Result<Value> {
            // A string on its own is read as text and returns here; strings inside an array go
            // through `read_prim` instead.
            if constexpr (std::is_same_v<decltype(sample), std::string>) return Value::make_text(VR_TRY(in.get_text()));
            auto v = read_prim<decltype(sample)>(in);
            if (!v) return std::unexpected(std::move(v.error()));
            return Value::make(std::move(*v));
        });
    core::DynamicStruct out;
    if (type.fields.empty()) {
        VR_TRY_VOID(in.get<std::uint8_t>());
        return Value::make(std::move(out));
    }
    out.fields.reserve(type.fields.size());
    // The wire carries no field names, so values are taken strictly in layout order and named from
    // the layout. A different order on the sender's side would not be noticed as such.
    for (const WireField& f : type.fields) {
        auto v = f.is_array ? read_array(f, in) : read_single(*f.type, in);
        if (!v) return in_field(f, v.error());
        // Each field is stored under its layout name, which lets `write_single` find it again by
        // position or by name.
        out.fields.emplace_back(f.name, std::move(*v));
    }
    return Value::make(std::move(out));
}

}  // namespace

// Cuts the name at the first "/msg/". For "std_msgs/msg/String" that is at 8, so the package is
// the first 8 characters and the type name starts at 13, after the five characters of the
// separator. A name without that part, such as a service's, is refused.
support::Result<MessageType> message_type_of(const Registry& registry, DataTypeId type) {
    const auto name = ext_types::ros2_import::get_ros2_type(registry, type);
    if (!name) return support::fail(fmt::format("type {} is not a ROS2 message", registry.type_display_name(type)));
    const std::size_t at = name->find("/msg/");
    if (at == std::string::npos) return support::fail(fmt::format("invalid ROS2 message type name `{}`", *name));
    return MessageType{name->substr(0, at), name->substr(at + 5)};
}

support::Result<WireTypePtr> wire_type_of(const Registry& registry, DataTypeId type) {
    // Shared layouts are collected for this one call only; the returned tree keeps its parts alive
    // through shared pointers.
    std::map<std::uint32_t, WireTypePtr> done;
    return build(registry, type, 0, done);
}

// Appends to the caller's writer. When it fails, the bytes put before the failing part are still
// there, so the writer's content must not be sent.
support::Result<void> write_value(const WireType& type, Ref value, dds::CdrWriter& out) {
    return write_single(type, value, out);
}

// Leaves the reader just after the value, so further values can be read from it.
support::Result<Value> read_value(const WireType& type, dds::CdrReader& in) { return read_single(type, in); }

support::Result<std::vector<unsigned char>> value_to_ros2_sample(const WireType& type, Ref value) {
    dds::CdrWriter out;
    // The writer is local, so a message that fails half way is dropped as a whole and no partial
    // sample gets out.
    VR_TRY_VOID(write_single(type, value, out));
    return out.take();
}

support::Result<Value> ros2_sample_to_value(const WireType& type, const unsigned char* data, std::size_t size) {
    dds::CdrReader in = VR_TRY(dds::CdrReader::open(data, size));
    // What follows a complete value (padding, or fields of a longer message) is not read.
    return read_single(type, in);
}

}  // namespace plugin_ros2::nodes::sample
