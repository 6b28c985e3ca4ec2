#include "exec-graph-runner/core/value.hpp"

#include <limits>
#include <string>

namespace exec_graph_runner::core {

void Value::release_heap() noexcept {
    if (payload_.heap->count.fetch_sub(1, std::memory_order_acq_rel) == 1) type()->ops->destroy(payload_.heap);
}

MutRef Value::as_mut() noexcept {
    if (!has_value()) support::fatal("a writable view of an empty value");
    if ((tagged_ & heap_bit) != 0 && payload_.heap->count.load(std::memory_order_acquire) != 1)
        support::fatal("a writable view of a shared value of type " + std::string(type()->type_path));
    return {type(), const_cast<void*>(object())};
}

void Value::wrong_type_fatal(const TypeInfo& expected) noexcept {
    std::string text = "value is not of type ";
    text += expected.type_path;
    support::fatal(text);
}

std::vector<ValueSlot> value_slots_from_elem(ValueSlot slot, std::size_t n) {
    if (n > std::numeric_limits<std::ptrdiff_t>::max() / sizeof(ValueSlot))
        support::fatal("value table size overflows: " + std::to_string(n) + " slots");
    std::vector<ValueSlot> table;
    if (n == 0) return table;  // the given slot is released on return
    table.reserve(n);
    for (std::size_t i = 0; i + 1 < n; ++i) table.push_back(slot);
    table.push_back(std::move(slot));
    return table;
}

support::Error wrong_data_type(const TypeInfo& expected) {
    std::string text = "wrong data type, expected ";
    text += expected.type_path;
    return support::Error(std::move(text));
}

support::Result<const Value*> read_input(std::span<const ValueSlot> inputs, std::size_t index) {
    if (index >= inputs.size()) return support::fail("invalid input index");
    if (!inputs[index].has_value()) return support::fail("input is not set");
    return &inputs[index];
}

support::Result<const Value*> read_input(InputRefs inputs, std::size_t index) {
    if (index >= inputs.size()) return support::fail("invalid input index");
    if (!inputs[index].has_value()) return support::fail("input is not set");
    return &inputs[index];
}

}  // namespace exec_graph_runner::core
