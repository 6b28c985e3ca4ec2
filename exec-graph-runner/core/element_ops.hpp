#pragma once
// Element operations on the optional and array forms of one element type T, as the option
// and array nodes call them with values whose types they do not know. Every argument is
// checked by type identity ("invalid type"); every result is a new value owning copies.

#include <cstddef>
#include <string>
#include <vector>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/value.hpp"

namespace exec_graph_runner::core {

template <class T>
[[nodiscard]] support::Result<Value> reflect_option_make_some(Ref value) {
    const T* v = value.template downcast<T>();
    if (v == nullptr) return support::fail(std::string(invalid_type_text));
    return Value::make(Option<T>{*v});
}

template <class T>
[[nodiscard]] support::Result<Value> reflect_option_unwrap_or(Ref option, Ref fallback) {
    const Option<T>* o = option.template downcast<Option<T>>();
    if (o == nullptr) return support::fail(std::string(invalid_type_text));
    if (*o) return Value::make(T(**o));
    const T* d = fallback.template downcast<T>();
    if (d == nullptr) return support::fail(std::string(invalid_type_text));
    return Value::make(T(*d));
}

template <class T>
[[nodiscard]] support::Result<Value> reflect_option_unwrap_or_error(Ref option) {
    const Option<T>* o = option.template downcast<Option<T>>();
    if (o == nullptr) return support::fail(std::string(invalid_type_text));
    if (!*o) return support::fail("attempted to unwrap None");
    return Value::make(T(**o));
}

// Takes the list (not the values) over.
template <class T>
[[nodiscard]] support::Result<Value> reflect_array_make(std::vector<Ref> values) {
    Array<T> out;
    out.reserve(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const T* v = values[i].template downcast<T>();
        if (v == nullptr) return support::fail("invalid element at index " + std::to_string(i));
        out.push_back(*v);
    }
    return Value::make(std::move(out));
}

template <class T>
[[nodiscard]] support::Result<Value> reflect_array_get(Ref array, std::size_t index) {
    const Array<T>* a = array.template downcast<Array<T>>();
    if (a == nullptr) return support::fail(std::string(invalid_type_text));
    if (index >= a->size()) return support::fail("index out of bounds");
    return Value::make(T((*a)[index]));
}

}  // namespace exec_graph_runner::core
