#pragma once
// The array operation table of one element type T: the fourteen operations that the array
// nodes call on arrays whose element type they learn only from the registry. Operands are
// checked in argument order by type identity ("invalid type"); indices are signed and must
// lie inside the array ("index out of bounds"); every changed array is a new value, except
// where the engine changes one that nothing else holds in place.

#include <cstdint>
#include <utility>
#include <vector>

#include "exec-graph-runner/core/value.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::registry {
class Registry;
}

namespace exec_graph_runner::nodes::containers {

struct ReflectArray {
    // The list is taken over; the values in it are only read.
    support::Result<core::Value> (*make)(std::vector<core::Ref> values) = nullptr;
    // The new array and the index of the added element.
    support::Result<std::pair<core::Value, std::uint64_t>> (*add)(core::Ref array, core::Ref element) = nullptr;
    support::Result<core::Value> (*append)(core::Ref first, core::Ref second) = nullptr;
    support::Result<bool> (*contains)(core::Ref array, core::Ref element) = nullptr;
    // The index of the first equal element, or -1.
    support::Result<std::int64_t> (*find)(core::Ref array, core::Ref element) = nullptr;
    support::Result<core::Value> (*get)(core::Ref array, std::int64_t index) = nullptr;
    support::Result<bool> (*equals)(core::Ref first, core::Ref second) = nullptr;
    support::Result<core::Value> (*insert)(core::Ref array, core::Ref element, std::int64_t index) = nullptr;
    support::Result<std::uint64_t> (*length)(core::Ref array) = nullptr;
    support::Result<core::Value> (*remove_index)(core::Ref array, std::int64_t index) = nullptr;
    // The new array and whether any element was removed.
    support::Result<std::pair<core::Value, bool>> (*remove)(core::Ref array, core::Ref element) = nullptr;
    support::Result<core::Value> (*reverse)(core::Ref array) = nullptr;
    support::Result<core::Value> (*set)(core::Ref array, std::int64_t index, core::Ref element) = nullptr;
    support::Result<core::Value> (*swap)(core::Ref array, std::int64_t first, std::int64_t second) = nullptr;
    // `add` and `set` in place, on an array that nothing else holds (see `node::ArrayInPlace`).
    bool (*add_in_place)(core::Value& array, const core::Value& element, std::uint64_t& index) = nullptr;
    bool (*set_in_place)(core::Value& array, std::int64_t index, const core::Value& element) = nullptr;
};

// Defined in array_ops_impl.hpp; instantiated for the core element types.
template <class T>
[[nodiscard]] ReflectArray array_record();

// Stores the record of every registered core element type as type data of its array type.
void install_array_tables(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::containers
