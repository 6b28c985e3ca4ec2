/*
 * Boxes dynamic structs, tuple structs, lists and enums in a Value from parts that are taken by
 * value and moved in.
 */
#pragma once
// Small builders of dynamic values for the reflection tests.

#include <string>
#include <utility>
#include <vector>

#include "exec-graph-runner/core/reflect.hpp"

namespace exec_graph_runner::core::testing {

// `represented` is stored as the bare pointer given; null leaves the struct without a represented
// type.
inline Value dyn_struct(std::vector<std::pair<std::string, Value>> fields, const TypeInfo* represented = nullptr) {
    DynamicStruct d;
    d.represented = represented;
    d.fields = std::move(fields);
    return Value::make(std::move(d));
}

inline Value dyn_tuple_struct(std::vector<Value> fields) {
    DynamicTupleStruct d;
    d.fields = std::move(fields);
    return Value::make(std::move(d));
}

inline Value dyn_list(std::vector<Value> items) {
    DynamicList d;
    d.items = std::move(items);
    return Value::make(std::move(d));
}

// The kind follows from the fields: none gives a unit variant, one or more a tuple variant. Tuple
// fields are stored with empty names, and the index keeps its default.
inline Value dyn_enum(std::string variant, std::vector<Value> tuple_fields = {}) {
    DynamicEnum d;
    d.variant = std::move(variant);
    d.kind = tuple_fields.empty() ? VariantKind::unit : VariantKind::tuple;
    for (auto& f : tuple_fields) d.fields.emplace_back(std::string(), std::move(f));
    return Value::make(std::move(d));
}

// A "Some" tuple variant without fields.
inline Value dyn_some_without_fields() {
    DynamicEnum d;
    d.variant = "Some";
    d.index = 1;
    // The kind is set by hand because dyn_enum("Some") without fields would produce a unit
    // variant.
    d.kind = VariantKind::tuple;
    return Value::make(std::move(d));
}

}  // namespace exec_graph_runner::core::testing
