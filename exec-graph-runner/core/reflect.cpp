/*
 * Runs operations on values whose type is known only at run time: free functions such as apply,
 * clone, partial_eq and debug_text take the operation table from a reference's type info and call
 * through it with the raw object pointer. The second half supplies those operations for the
 * dynamic containers, which keep their fields as Values, and instantiates type info and tables for
 * them. Nested fields go back through the free functions, so a tree is walked one level at a time
 * and may mix dynamic and concrete values. Failures a caller can handle come back as expected or
 * optional, while misuse goes to support::fatal.
 */
#include "exec-graph-runner/core/reflect.hpp"

#include <string>

#include "exec-graph-runner/core/reflect_impl.hpp"
#include "support/text/debug.hpp"

namespace exec_graph_runner::core {

std::string_view kind_name(Kind kind) noexcept {
    switch (kind) {
        case Kind::struct_: return "struct";
        case Kind::tuple_struct: return "tuple struct";
        case Kind::tuple: return "tuple";
        case Kind::list: return "list";
        case Kind::array: return "array";
        case Kind::map: return "map";
        case Kind::set: return "set";
        case Kind::enum_: return "enum";
        case Kind::opaque: return "opaque";
    }
    // Covers a kind that matches no case, since running off the end of a non-void function is
    // undefined.
    return "opaque";
}

// The roles of a and b depend on the reason. For an unknown variant, a is the enum and b the
// variant, so a = "Shape" and b = "Circle" give "variant with name `Circle` does not exist on enum
// `Shape`". For a missing field, a is the variant and b the field. Code that builds an error must
// fill them in accordingly.
std::string ApplyError::text() const {
    std::string out;
    switch (reason) {
        case Reason::kind_mismatch:
            out = "attempted to apply a ";
            out += kind_name(from_kind);
            out += " value to a ";
            out += kind_name(to_kind);
            out += " value";
            break;
        case Reason::missing_field:
            out = "enum variant `" + a + "` does not have a field named `" + b + "`";
            break;
        case Reason::type_mismatch:
            out = "`" + a + "` is not `" + b + "`";
            break;
        case Reason::unknown_variant:
            out = "variant with name `" + b + "` does not exist on enum `" + a + "`";
            break;
    }
    return out;
}

std::string CloneError::text() const { return "cloning is not implemented for `" + type_path + "`"; }

// The target must not be empty, because its info is dereferenced at once. A type with no apply
// entry is treated as a programming error and goes to support::fatal; an ApplyError comes only
// from the type's own apply.
ApplyResult apply(MutRef target, Ref source) {
    if (target.info->ops->apply == nullptr)
        support::fatal("apply is not supported for " + std::string(target.as_ref().type_path()));
    return target.info->ops->apply(target.ptr, source);
}

void apply_forced(MutRef target, Ref source) {
    if (auto r = apply(target, source); !r) support::fatal(r.error().text());
}

CloneResult clone(Ref object) { return object.info->ops->clone(object.ptr); }

Value to_dynamic(Ref object) { return object.info->ops->to_dynamic(object.ptr); }

// The left operand's table decides how the right one is read. The result has three states: equal,
// unequal, and nullopt for values that cannot be compared.
std::optional<bool> partial_eq(Ref a, Ref b) { return a.info->ops->partial_eq(a.ptr, b); }

// Returns nullopt when the object's type offers no hash; the dynamic containers below give that
// answer for any content.
std::optional<std::uint64_t> reflect_hash(Ref object) { return object.info->ops->hash(object.ptr); }

void debug_text(Ref object, support::text::Formatter& f) { object.info->ops->debug(object.ptr, f); }

void debug_text(Ref object, std::string& out) {
    support::text::Formatter f(out);
    debug_text(object, f);
}

std::string debug_text(Ref object) {
    std::string out;
    debug_text(object, out);
    return out;
}

namespace {
// A non-null list_drain entry marks a type as a list and stands for the whole group, so a table
// that sets it must also set the insert, remove, push and pop entries. The null info test comes
// first because an empty reference has no table or type path to read.
const TypeOps& list_ops(MutRef list) {
    if (list.info == nullptr || list.info->ops->list_drain == nullptr)
        support::fatal("not a list: " + std::string(list.info != nullptr ? list.as_ref().type_path() : "no value"));
    return *list.info->ops;
}
}  // namespace

// Types are compared by TypeInfo address, which relies on there being one such object per type. On
// a mismatch or an empty source, the Value is moved into the error, so the caller gets it back
// instead of losing it.
std::expected<void, Value> replace(MutRef target, Value source) {
    if (!source.has_value() || source.type() != target.info) return std::unexpected(std::move(source));
    target.info->ops->replace(target.ptr, source);
    return {};
}

std::string variant_path(Ref enum_value) {
    std::string out(enum_value.type_path());
    out += "::";
    out += enum_value.variant_name();
    return out;
}

void list_insert(MutRef list, std::size_t index, Value value) {
    list_ops(list).list_insert(list.ptr, index, std::move(value));
}
Value list_remove(MutRef list, std::size_t index) { return list_ops(list).list_remove(list.ptr, index); }
void list_push(MutRef list, Value value) { list_ops(list).list_push(list.ptr, std::move(value)); }
std::optional<Value> list_pop(MutRef list) { return list_ops(list).list_pop(list.ptr); }
std::vector<Value> list_drain(MutRef list) { return list_ops(list).list_drain(list.ptr); }

// Overwriting a field keeps its position, and a new name goes at the end, so existing field
// indexes stay stable. With fields x and y, inserting x changes index 0 and inserting z creates
// index 2. The linear scan keeps names unique among fields added this way.
void DynamicStruct::insert(std::string name, Value value) {
    for (auto& [n, v] : fields)
        if (n == name) {
            v = std::move(value);
            return;
        }
    fields.emplace_back(std::move(name), std::move(value));
}

namespace detail {

// Argument order matters, because only the seed is shifted. Arithmetic wraps modulo 2^64 by
// design. The last three steps are each reversible (a shift-xor, or multiplication by an odd
// constant), so they spread bits without merging distinct values of x.
std::uint64_t hash_mix(std::uint64_t seed, std::uint64_t value) noexcept {
    std::uint64_t x = seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return x;
}

std::uint64_t hash_bytes(std::uint64_t seed, const void* data, std::size_t size) noexcept {
    std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
    // Reading as unsigned char prevents sign extension: a byte 0xff held in a signed char would
    // widen to all ones and flip the upper 56 bits of h as well.
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ULL;
    }
    // The length is mixed in last. With size 0 the loop is skipped and data is not read, so a null
    // pointer is acceptable there.
    return hash_mix(h, size);
}

// Hashes the path text rather than the address of the info, so the result does not depend on where
// the object lives.
std::uint64_t hash_type(const TypeInfo& info) noexcept {
    return hash_bytes(0, info.type_path.data(), info.type_path.size());
}

// Callers such as the dynamic list's insert and remove use the index straight after their check,
// so they depend on control not coming back from here. Being noexcept, an exception leaving
// support::fatal would end in std::terminate.
void broken_precondition(std::string text) noexcept { support::fatal(text); }

namespace {

// This overload pair lets eq_by_index walk both plain value vectors and name-value vectors; the
// second one ignores the name.
Ref ref_of(const Value& v) { return v.ref(); }
Ref ref_of(const std::pair<std::string, Value>& f) { return f.second.ref(); }

// Stops at the first field that is not equal and passes on its result, so order decides between
// false and nullopt. Comparing [1, 2] with [1, 3] gives true at index 0, then returns false at
// index 1. Had index 0 been incomparable, nullopt would be returned without looking at index 1.
template <class Vec>
std::optional<bool> eq_by_index(const Vec& fields, Ref other) {
    if (other.field_count() != fields.size()) return false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const Ref of = other.field(i);
        if (!of) return false;
        auto r = partial_eq(ref_of(fields[i]), of);
        if (!r || !*r) return r;
    }
    return true;
}

// All or nothing: the first field that cannot be cloned ends the loop with its error, and the
// copies made so far are destroyed with the local vector.
std::expected<std::vector<Value>, CloneError> clone_values(const std::vector<Value>& in) {
    std::vector<Value> out;
    out.reserve(in.size());
    for (const auto& v : in) {
        auto c = clone(v.ref());
        if (!c) return std::unexpected(std::move(c.error()));
        out.push_back(std::move(*c));
    }
    return out;
}

std::expected<std::vector<std::pair<std::string, Value>>, CloneError> clone_named(
    const std::vector<std::pair<std::string, Value>>& in) {
    std::vector<std::pair<std::string, Value>> out;
    out.reserve(in.size());
    for (const auto& [n, v] : in) {
        auto c = clone(v.ref());
        if (!c) return std::unexpected(std::move(c.error()));
        out.emplace_back(n, std::move(*c));
    }
    return out;
}

// Has no error path, unlike clone_values, because to_dynamic returns a plain Value.
std::vector<Value> dynamic_values(const std::vector<Value>& in) {
    std::vector<Value> out;
    out.reserve(in.size());
    for (const auto& v : in) out.push_back(to_dynamic(v.ref()));
    return out;
}

std::vector<std::pair<std::string, Value>> dynamic_named(const std::vector<std::pair<std::string, Value>>& in) {
    std::vector<std::pair<std::string, Value>> out;
    out.reserve(in.size());
    for (const auto& [n, v] : in) out.emplace_back(n, to_dynamic(v.ref()));
    return out;
}

// Prefers the represented type's path, so a dynamic value prints under the name of the type it
// stands for. The returned view borrows its text from one of the two arguments.
std::string_view path_of(const TypeInfo* represented, std::string_view own) {
    return represented != nullptr ? represented->type_path : own;
}

// Applies each source field onto the same field of a dynamic value by replacing it with
// the source field's dynamic form.
template <class Vec, class Find>
ApplyResult apply_fields(Vec& fields, Ref source, Kind kind, Find find) {
    // Checked before any write, so a kind mismatch leaves the target's fields unchanged.
    if (source.kind() != kind) return std::unexpected(ApplyError::kind_mismatch(source.kind(), kind));
    const std::size_t n = source.field_count();
    // Source fields for which find returns null are skipped, and target fields missing from the
    // source keep their value. Applying {y: 5, z: 7} to {x: 1, y: 2} gives {x: 1, y: 5}.
    for (std::size_t i = 0; i < n; ++i)
        if (Value* slot = find(fields, source, i); slot != nullptr) *slot = to_dynamic(source.field(i));
    return {};
}

}  // namespace

// Fields are matched by name in both eq and apply, so their order does not affect either. Clones
// and dynamic copies keep the represented type.
template <>
struct Impl<DynamicStruct> {
    using D = DynamicStruct;
    static constexpr Kind kind = Kind::struct_;
    static const TypeInfo* represented(const D& d) { return d.represented; }
    static std::size_t field_count(const D& d) { return d.fields.size(); }
    static Ref field_at(const D& d, std::size_t i) { return i < d.fields.size() ? d.fields[i].second.ref() : Ref{}; }
    // Hands out no mutable references to fields; contents change through apply or
    // DynamicStruct::insert instead.
    static MutRef field_at_mut(D&, std::size_t) { return {}; }
    static std::optional<std::string_view> name_at(const D& d, std::size_t i) {
        if (i < d.fields.size()) return std::string_view(d.fields[i].first);
        return std::nullopt;
    }
    static void debug(const D& d, Formatter& f) {
        auto s = f.debug_struct(path_of(d.represented, TypeNames<D>::path));
        for (const auto& [n, v] : d.fields) s.field_with(n, [&](Formatter& inner) { debug_text(v.ref(), inner); });
        s.finish();
    }
    // Equal counts plus finding each name in the other value amount to equal name sets, as long as
    // names here are unique. Thus {x: 1, y: 2} equals {y: 2, x: 1}.
    static std::optional<bool> eq(const D& d, Ref other) {
        if (other.kind() != Kind::struct_ || other.field_count() != d.fields.size()) return false;
        for (const auto& [n, v] : d.fields) {
            const Ref of = other.field(std::string_view(n));
            if (!of) return false;
            auto r = partial_eq(v.ref(), of);
            if (!r || !*r) return r;
        }
        return true;
    }
    static std::optional<std::uint64_t> hash(const D&) { return std::nullopt; }
    static CloneResult clone(const D& d) {
        auto f = clone_named(d.fields);
        if (!f) return std::unexpected(std::move(f.error()));
        return Value::make(D{d.represented, std::move(*f)});
    }
    static Value to_dynamic(const D& d) { return Value::make(D{d.represented, dynamic_named(d.fields)}); }
    static ApplyResult apply(D& d, Ref source) {
        return apply_fields(d.fields, source, Kind::struct_, [](auto& fields, Ref src, std::size_t i) -> Value* {
            const auto name = src.name_at(i);
            // A null slot makes apply_fields skip this source field, so apply never adds fields,
            // unlike insert.
            if (!name) return nullptr;
            for (auto& [n, v] : fields)
                if (n == *name) return &v;
            return nullptr;
        });
    }
    static std::optional<D> from_reflect(Ref source) {
        if (source.kind() != Kind::struct_) return std::nullopt;
        D d{source.represented(), {}};
        // The core:: prefix is needed because the member to_dynamic hides the free function inside
        // this class. A field without a name is stored under an empty one.
        for (std::size_t i = 0; i < source.field_count(); ++i)
            d.fields.emplace_back(std::string(source.name_at(i).value_or("")), core::to_dynamic(source.field(i)));
        return d;
    }
};

// Shared operations for containers whose fields are addressed by position. The requires tests
// choose between a member called items and one called fields, and tolerate a container with no
// represented member, so one body serves the tuple struct, tuple and list.
template <class D, Kind K>
struct SequenceImpl {
    static constexpr Kind kind = K;
    static std::vector<Value>& items(D& d) {
        if constexpr (requires { d.items; })
            return d.items;
        else
            return d.fields;
    }
    static const std::vector<Value>& items(const D& d) {
        if constexpr (requires { d.items; })
            return d.items;
        else
            return d.fields;
    }
    static const TypeInfo* represented(const D& d) {
        if constexpr (requires { d.represented; })
            return d.represented;
        else
            return nullptr;
    }
    // Takes the represented type from like but the contents from values, which lets clone and
    // to_dynamic differ only in how they produce the vector.
    static D make(const D& like, std::vector<Value> values) {
        D out{};
        if constexpr (requires { out.represented; }) out.represented = like.represented;
        items(out) = std::move(values);
        return out;
    }
    static std::size_t field_count(const D& d) { return items(d).size(); }
    static Ref field_at(const D& d, std::size_t i) { return i < items(d).size() ? items(d)[i].ref() : Ref{}; }
    static MutRef field_at_mut(D&, std::size_t) { return {}; }
    static void debug(const D& d, Formatter& f) {
        if constexpr (K == Kind::list) {
            auto l = f.debug_list();
            for (const auto& v : items(d)) l.entry_with([&](Formatter& inner) { debug_text(v.ref(), inner); });
            l.finish();
        } else {
            // A plain tuple prints with an empty name; a tuple struct prints its represented path,
            // or its own when it represents nothing.
            const std::string_view name =
                K == Kind::tuple ? std::string_view() : path_of(represented(d), TypeNames<D>::path);
            auto t = f.debug_tuple(name);
            for (const auto& v : items(d)) t.field_with([&](Formatter& inner) { debug_text(v.ref(), inner); });
            t.finish();
        }
    }
    static std::optional<bool> eq(const D& d, Ref other) {
        // The kind must match exactly, so a dynamic list and a dynamic tuple with the same items
        // are unequal.
        if (other.kind() != K) return false;
        return eq_by_index(items(d), other);
    }
    static std::optional<std::uint64_t> hash(const D&) { return std::nullopt; }
    static CloneResult clone(const D& d) {
        auto c = clone_values(items(d));
        if (!c) return std::unexpected(std::move(c.error()));
        return Value::make(make(d, std::move(*c)));
    }
    static Value to_dynamic(const D& d) { return Value::make(make(d, dynamic_values(items(d)))); }
    // Merges by position: shared indexes are overwritten, extra source values are appended, and a
    // longer target keeps its tail. Applying [9] to [1, 2, 3] gives [9, 2, 3], and applying [7, 8]
    // to [1] gives [7, 8].
    static ApplyResult apply(D& d, Ref source) {
        if (source.kind() != K) return std::unexpected(ApplyError::kind_mismatch(source.kind(), K));
        auto& values = items(d);
        for (std::size_t i = 0; i < source.field_count(); ++i) {
            Value v = core::to_dynamic(source.field(i));
            if (i < values.size())
                values[i] = std::move(v);
            else
                values.push_back(std::move(v));
        }
        return {};
    }
    static std::optional<D> from_reflect(Ref source) {
        if (source.kind() != K) return std::nullopt;
        std::vector<Value> values;
        for (std::size_t i = 0; i < source.field_count(); ++i) values.push_back(core::to_dynamic(source.field(i)));
        D out{};
        if constexpr (requires { out.represented; }) out.represented = source.represented();
        items(out) = std::move(values);
        return out;
    }
};

template <>
struct Impl<DynamicTupleStruct> : SequenceImpl<DynamicTupleStruct, Kind::tuple_struct> {};
template <>
struct Impl<DynamicTuple> : SequenceImpl<DynamicTuple, Kind::tuple> {
    // Hides the base version for callers that go through this specialisation. Calls made inside
    // SequenceImpl are bound statically and still use the base one.
    static const TypeInfo* represented(const DynamicTuple&) { return nullptr; }
};
template <>
struct Impl<DynamicList> : SequenceImpl<DynamicList, Kind::list> {
    // A dynamic list holds values of any type: nothing is converted.
    static void insert(DynamicList& d, std::size_t index, Value v) {
        // An index equal to the length is valid and appends: with three items, 0 to 3 are accepted
        // and 4 is refused.
        if (index > d.items.size())
            broken_precondition("insertion index (is " + std::to_string(index) + ") should be <= len (is " +
                                std::to_string(d.items.size()) + ")");
        d.items.insert(d.items.begin() + static_cast<std::ptrdiff_t>(index), std::move(v));
    }
    static Value remove(DynamicList& d, std::size_t index) {
        if (index >= d.items.size())
            broken_precondition("removal index (is " + std::to_string(index) + ") should be < len (is " +
                                std::to_string(d.items.size()) + ")");
        // The value must be moved out before the erase, which shifts later items down over this
        // slot.
        Value out = std::move(d.items[index]);
        d.items.erase(d.items.begin() + static_cast<std::ptrdiff_t>(index));
        return out;
    }
    static void push(DynamicList& d, Value v) { d.items.push_back(std::move(v)); }
    static std::optional<Value> pop(DynamicList& d) {
        // An empty list is an ordinary result here, not a broken precondition as in remove.
        if (d.items.empty()) return std::nullopt;
        Value out = std::move(d.items.back());
        d.items.pop_back();
        return out;
    }
    // The exchange leaves a fresh empty vector behind, so the list can be used again at once
    // rather than being in an unspecified moved-from state.
    static std::vector<Value> drain(DynamicList& d) { return std::exchange(d.items, {}); }
};

// Holds the active variant's name, index and kind beside its fields. Fields are stored as
// name-value pairs for every variant kind; those copied from unnamed fields get an empty name, and
// name_at reports names only for struct variants.
template <>
struct Impl<DynamicEnum> {
    using D = DynamicEnum;
    static constexpr Kind kind = Kind::enum_;
    static const TypeInfo* represented(const D& d) { return d.represented; }
    static std::size_t field_count(const D& d) { return d.fields.size(); }
    static Ref field_at(const D& d, std::size_t i) { return i < d.fields.size() ? d.fields[i].second.ref() : Ref{}; }
    static MutRef field_at_mut(D&, std::size_t) { return {}; }
    static std::optional<std::string_view> name_at(const D& d, std::size_t i) {
        if (d.kind == VariantKind::struct_ && i < d.fields.size()) return std::string_view(d.fields[i].first);
        return std::nullopt;
    }
    static std::string_view variant_name(const D& d) { return d.variant; }
    static std::size_t variant_index(const D& d) { return d.index; }
    static VariantKind variant_kind(const D& d) { return d.kind; }
    static void debug(const D& d, Formatter& f) {
        if (d.kind == VariantKind::struct_) {
            auto s = f.debug_struct(d.variant);
            for (const auto& [n, v] : d.fields) s.field_with(n, [&](Formatter& inner) { debug_text(v.ref(), inner); });
            s.finish();
        } else if (d.kind == VariantKind::tuple) {
            auto t = f.debug_tuple(d.variant);
            for (const auto& [n, v] : d.fields) t.field_with([&](Formatter& inner) { debug_text(v.ref(), inner); });
            t.finish();
        } else {
            // A variant that is neither struct nor tuple prints as its bare name.
            f.write_str(d.variant);
        }
    }
    // The variant's name and kind must agree before any field is compared; the index and
    // represented type play no part. Fields are then matched by position.
    static std::optional<bool> eq(const D& d, Ref other) {
        if (other.kind() != Kind::enum_ || other.variant_name() != d.variant || other.variant_kind() != d.kind)
            return false;
        return eq_by_index(d.fields, other);
    }
    static std::optional<std::uint64_t> hash(const D&) { return std::nullopt; }
    static CloneResult clone(const D& d) {
        auto c = clone_named(d.fields);
        if (!c) return std::unexpected(std::move(c.error()));
        return Value::make(D{d.represented, d.variant, d.index, d.kind, std::move(*c)});
    }
    static Value to_dynamic(const D& d) {
        return Value::make(D{d.represented, d.variant, d.index, d.kind, dynamic_named(d.fields)});
    }
    // Replaces the variant as a whole instead of merging: applying Square{side} to Circle{radius}
    // leaves only side. The target keeps its own represented type.
    static ApplyResult apply(D& d, Ref source) {
        if (source.kind() != Kind::enum_) return std::unexpected(ApplyError::kind_mismatch(source.kind(), Kind::enum_));
        // The kind test above guarantees that copy holds a value. Building it fully before d is
        // changed also matters when the source refers to something inside d, since the assignments
        // below overwrite those fields.
        auto copy = from_reflect(source);
        d.variant = copy->variant;
        d.index = copy->index;
        d.kind = copy->kind;
        d.fields = std::move(copy->fields);
        return {};
    }
    static std::optional<D> from_reflect(Ref source) {
        if (source.kind() != Kind::enum_) return std::nullopt;
        D d{source.represented(), std::string(source.variant_name()), source.variant_index(), source.variant_kind(), {}};
        for (std::size_t i = 0; i < source.field_count(); ++i)
            d.fields.emplace_back(std::string(source.name_at(i).value_or("")), core::to_dynamic(source.field(i)));
        return d;
    }
};

}  // namespace detail

// These explicit instantiations emit the type info and operation tables in this translation unit.
// They come after the Impl specialisations because a specialisation must be declared before its
// first use would instantiate the primary template.
template struct TypeInfoOf<DynamicStruct>;
template struct OpsOf<DynamicStruct>;
template struct TypeInfoOf<DynamicTupleStruct>;
template struct OpsOf<DynamicTupleStruct>;
template struct TypeInfoOf<DynamicTuple>;
template struct OpsOf<DynamicTuple>;
template struct TypeInfoOf<DynamicList>;
template struct OpsOf<DynamicList>;
template struct TypeInfoOf<DynamicEnum>;
template struct OpsOf<DynamicEnum>;

}  // namespace exec_graph_runner::core
