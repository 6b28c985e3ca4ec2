/*
 * Implements, per element type T, the operations behind a `ReflectArray` table, and `array_record`
 * gathers their addresses into one. An operation first recovers typed pointers from its
 * type-erased operands, then checks any index, and only then builds its result. The operations
 * that change an array copy into a fresh one and leave the source as it was, while the two
 * in-place variants write to the storage they are given and report failure as plain false. Type
 * checks come before bounds checks, so a call with both faults reports "invalid type".
 */
#pragma once
// Bodies of the array operation table; included only by the instantiation files.

#include <algorithm>
#include <string>

#include "exec-graph-runner/core/element_ops.hpp"
#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/type_list.hpp"
#include "exec-graph-runner/nodes/containers/array_ops.hpp"
#include "exec-graph-runner/nodes/operators/element_eq.hpp"

namespace exec_graph_runner::nodes::containers {

namespace array_detail {

inline constexpr std::string_view index_out_of_bounds_text = "index out of bounds";

inline support::Error invalid_type() { return support::Error(std::string(core::invalid_type_text)); }
inline support::Error out_of_bounds() { return support::Error(std::string(index_out_of_bounds_text)); }

// Inside 0 <= index < length (or <= length where `end_allowed`).
inline bool in_bounds(std::int64_t index, std::size_t length, bool end_allowed = false) {
    // The sign is tested while the index is still signed, so the cast below only sees values it
    // can represent unchanged.
    if (index < 0) return false;
    const auto i = static_cast<std::uint64_t>(index);
    // With length 3, index 2 passes either way, index 3 passes only with `end_allowed`, and index
    // 4 never does. An empty array accepts index 0 only with `end_allowed`.
    return end_allowed ? i <= length : i < length;
}

// Null when the operand holds anything but an array of exactly T; callers must test for it before
// they touch the array.
template <class T>
const core::Array<T>* as_array(core::Ref r) {
    return r.template downcast<core::Array<T>>();
}

template <class T>
support::Result<std::pair<core::Value, std::uint64_t>> add(core::Ref array, core::Ref element) {
    const auto* a = as_array<T>(array);
    if (a == nullptr) return std::unexpected(invalid_type());
    const T* e = element.template downcast<T>();
    if (e == nullptr) return std::unexpected(invalid_type());
    core::Array<T> out;
    out.reserve(a->size() + 1);
    out.assign(a->begin(), a->end());
    out.push_back(*e);
    // The index is the old length, read from the source array: adding to three elements gives
    // index 3.
    return std::pair{core::Value::make(std::move(out)), static_cast<std::uint64_t>(a->size())};
}

template <class T>
support::Result<core::Value> append(core::Ref first, core::Ref second) {
    const auto* a = as_array<T>(first);
    if (a == nullptr) return std::unexpected(invalid_type());
    const auto* b = as_array<T>(second);
    if (b == nullptr) return std::unexpected(invalid_type());
    core::Array<T> out;
    out.reserve(a->size() + b->size());
    out.insert(out.end(), a->begin(), a->end());
    out.insert(out.end(), b->begin(), b->end());
    return core::Value::make(std::move(out));
}

// Linear scan that stops at the first match, so duplicates after it are not looked at. An empty
// array gives -1, which is a normal result and not an error.
template <class T>
support::Result<std::int64_t> find(core::Ref array, core::Ref element) {
    const auto* a = as_array<T>(array);
    if (a == nullptr) return std::unexpected(invalid_type());
    const T* e = element.template downcast<T>();
    if (e == nullptr) return std::unexpected(invalid_type());
    for (std::size_t i = 0; i < a->size(); ++i)
        if (operators::element_equal<T>((*a)[i], *e)) return static_cast<std::int64_t>(i);
    return -1;
}

template <class T>
support::Result<bool> contains(core::Ref array, core::Ref element) {
    auto found = find<T>(array, element);
    if (!found) return std::unexpected(std::move(found.error()));
    // `find` gives -1 for no match and 0 for a match at the front, so the test has to include 0.
    return *found >= 0;
}

template <class T>
support::Result<core::Value> get(core::Ref array, std::int64_t index) {
    const auto* a = as_array<T>(array);
    if (a == nullptr) return std::unexpected(invalid_type());
    if (!in_bounds(index, a->size())) return std::unexpected(out_of_bounds());
    // The bounds check above makes the cast lossless. The element is fetched through the erased
    // array, which yields it already wrapped as a value.
    return core::reflect_array_get<T>(array, static_cast<std::size_t>(index));
}

template <class T>
support::Result<bool> equals(core::Ref first, core::Ref second) {
    const auto* a = as_array<T>(first);
    if (a == nullptr) return std::unexpected(invalid_type());
    const auto* b = as_array<T>(second);
    if (b == nullptr) return std::unexpected(invalid_type());
    // Comparing the lengths first also keeps `(*b)[i]` inside the second array. Two empty arrays
    // are equal.
    if (a->size() != b->size()) return false;
    for (std::size_t i = 0; i < a->size(); ++i)
        if (!operators::element_equal<T>((*a)[i], (*b)[i])) return false;
    return true;
}

template <class T>
support::Result<core::Value> insert(core::Ref array, core::Ref element, std::int64_t index) {
    const auto* a = as_array<T>(array);
    if (a == nullptr) return std::unexpected(invalid_type());
    const T* e = element.template downcast<T>();
    if (e == nullptr) return std::unexpected(invalid_type());
    // The end is a valid position here: in an array of three, index 3 adds after the last element
    // and index 4 is refused.
    if (!in_bounds(index, a->size(), true)) return std::unexpected(out_of_bounds());
    core::Array<T> out;
    out.reserve(a->size() + 1);
    const auto at = a->begin() + index;
    // Built in three pieces: inserting x at 1 in [a, b, c] copies a, then x, then b and c. At
    // index 0 the first piece is empty, at the end the last one is.
    out.insert(out.end(), a->begin(), at);
    out.push_back(*e);
    out.insert(out.end(), at, a->end());
    return core::Value::make(std::move(out));
}

template <class T>
support::Result<std::uint64_t> length(core::Ref array) {
    const auto* a = as_array<T>(array);
    if (a == nullptr) return std::unexpected(invalid_type());
    return static_cast<std::uint64_t>(a->size());
}

template <class T>
support::Result<core::Value> remove_index(core::Ref array, std::int64_t index) {
    const auto* a = as_array<T>(array);
    if (a == nullptr) return std::unexpected(invalid_type());
    if (!in_bounds(index, a->size())) return std::unexpected(out_of_bounds());
    core::Array<T> out;
    // The bounds check has ruled out an empty array, so the subtraction cannot wrap around.
    out.reserve(a->size() - 1);
    const auto at = a->begin() + index;
    out.insert(out.end(), a->begin(), at);
    // When the last element is removed, `at + 1` is the end and this copies nothing.
    out.insert(out.end(), at + 1, a->end());
    return core::Value::make(std::move(out));
}

// Drops every equal element, not just the first: removing 1 from [1, 2, 1] gives [2] and true.
// With no match the result is an equal copy and false.
template <class T>
support::Result<std::pair<core::Value, bool>> remove(core::Ref array, core::Ref element) {
    const auto* a = as_array<T>(array);
    if (a == nullptr) return std::unexpected(invalid_type());
    const T* e = element.template downcast<T>();
    if (e == nullptr) return std::unexpected(invalid_type());
    core::Array<T> out;
    out.reserve(a->size());
    for (const auto& x : *a)
        if (!operators::element_equal<T>(x, *e)) out.push_back(x);
    // Has to be worked out before `out` is moved from in the return below.
    const bool removed = out.size() != a->size();
    return std::pair{core::Value::make(std::move(out)), removed};
}

template <class T>
support::Result<core::Value> reverse(core::Ref array) {
    const auto* a = as_array<T>(array);
    if (a == nullptr) return std::unexpected(invalid_type());
    return core::Value::make(core::Array<T>(a->rbegin(), a->rend()));
}

template <class T>
support::Result<core::Value> set(core::Ref array, std::int64_t index, core::Ref element) {
    const auto* a = as_array<T>(array);
    if (a == nullptr) return std::unexpected(invalid_type());
    const T* e = element.template downcast<T>();
    if (e == nullptr) return std::unexpected(invalid_type());
    // The element's type is checked before the index, although the index comes first in the
    // argument list. Unlike `insert`, an index equal to the length is refused, since there is no
    // element to replace.
    if (!in_bounds(index, a->size())) return std::unexpected(out_of_bounds());
    core::Array<T> out(*a);
    out[static_cast<std::size_t>(index)] = *e;
    return core::Value::make(std::move(out));
}

template <class T>
support::Result<core::Value> swap(core::Ref array, std::int64_t first, std::int64_t second) {
    const auto* a = as_array<T>(array);
    if (a == nullptr) return std::unexpected(invalid_type());
    if (!in_bounds(first, a->size()) || !in_bounds(second, a->size())) return std::unexpected(out_of_bounds());
    core::Array<T> out(*a);
    // Equal indices skip the exchange and return an unchanged copy, but they must still lie in
    // bounds.
    if (first != second) std::swap(out[static_cast<std::size_t>(first)], out[static_cast<std::size_t>(second)]);
    return core::Value::make(std::move(out));
}

// The array's own storage, to change in place: the caller holds its only count.
template <class T>
core::Array<T>* owned_array(core::Value& array) {
    // A value of another type gives null, which both in-place operations turn into false.
    const auto* a = array.template get_if<core::Array<T>>();
    return a != nullptr ? const_cast<core::Array<T>*>(a) : nullptr;
}

// An append to a full array: the vector grows geometrically. Out of line, so that an append
// with room is a leaf that saves no registers.
template <class T>
[[gnu::noinline]] void append_growing(core::Array<T>& a, const T& element) {
    a.push_back(element);
}

// On false neither the array nor `index` has been written. No error text is made, so the caller
// has to tell the failure from the return value alone.
template <class T>
bool add_in_place(core::Value& array, const core::Value& element, std::uint64_t& index) {
    core::Array<T>* a = owned_array<T>(array);
    const T* e = element.template get_if<T>();
    if (a == nullptr || e == nullptr) [[unlikely]]
        return false;
    // Taken before the push, so it is the position of the new element. If it equals the capacity
    // there is no free slot and the push must reallocate, which invalidates pointers into the old
    // storage.
    index = a->size();
    if (index == a->capacity()) [[unlikely]]
        append_growing<T>(*a, *e);
    else
        a->push_back(*e);
    return true;
}

template <class T>
bool set_in_place(core::Value& array, std::int64_t index, const core::Value& element) {
    core::Array<T>* a = owned_array<T>(array);
    const T* e = element.template get_if<T>();
    // The null tests must stay in front, because the bounds test reads the size through `a`.
    if (a == nullptr || e == nullptr || !in_bounds(index, a->size())) [[unlikely]]
        return false;
    (*a)[static_cast<std::size_t>(index)] = *e;
    return true;
}

}  // namespace array_detail

template <class T>
ReflectArray array_record() {
    using namespace array_detail;
    // The initialisers are matched to the fields of `ReflectArray` by position, so the two orders
    // must change together. Several entries share a signature, such as `contains` and `equals` or
    // `get` and `remove_index`, and swapping those would still compile.
    return {&core::reflect_array_make<T>, &add<T>,    &append<T>,       &contains<T>, &find<T>,
            &get<T>,                      &equals<T>, &insert<T>,       &length<T>,   &remove_index<T>,
            &remove<T>,                   &reverse<T>, &set<T>,         &swap<T>,     &add_in_place<T>,
            &set_in_place<T>};
}

// The tables of the catalogue's element types are instantiated once, in array_ops.cpp and
// array_ops_other.cpp: a unit that sees these bodies (a type's registration with
// register_type_impl.hpp, and every later file of its unity batch) uses those.
#define EGR_ARRAY_OPS_EXTERN(T) extern template ReflectArray array_record<T>();
EGR_ELEMENT_TYPES(EGR_ARRAY_OPS_EXTERN)
#undef EGR_ARRAY_OPS_EXTERN

}  // namespace exec_graph_runner::nodes::containers
