// Ordering records: booleans false first, integers at full width, floats by IEEE comparison
// (every answer false with a NaN), strings by unsigned bytes.

#include <cstdint>
#include <string>

#include "exec-graph-runner/nodes/operators/check.hpp"
#include "exec-graph-runner/nodes/operators/records.hpp"

namespace exec_graph_runner::nodes::operators {

namespace {

enum class Cmp { lt, le, gt, ge };

template <class T, Cmp C>
support::Result<bool> compare(core::Ref a, core::Ref b) {
    const T* px = a.template downcast<T>();
    const T* py = b.template downcast<T>();
    if (px == nullptr || py == nullptr) [[unlikely]]
        return std::unexpected(std::move(detail::operands<T>(a, b).error()));
    const T& x = *px;
    const T& y = *py;
    // std::string compares through char_traits<char>, which orders bytes as unsigned char.
    if constexpr (C == Cmp::lt) return x < y;
    if constexpr (C == Cmp::le) return x <= y;
    if constexpr (C == Cmp::gt) return x > y;
    if constexpr (C == Cmp::ge) return x >= y;
}

}  // namespace

template <class T>
registry::ReflectOrd ord_record() {
    return {&compare<T, Cmp::lt>, &compare<T, Cmp::le>, &compare<T, Cmp::gt>, &compare<T, Cmp::ge>};
}

#define EGR_ORD_INSTANCE(T) template registry::ReflectOrd ord_record<T>();
EGR_ORD_INSTANCE(bool)
EGR_ORD_INSTANCE(std::uint8_t)
EGR_ORD_INSTANCE(std::int8_t)
EGR_ORD_INSTANCE(std::uint16_t)
EGR_ORD_INSTANCE(std::int16_t)
EGR_ORD_INSTANCE(std::uint32_t)
EGR_ORD_INSTANCE(std::int32_t)
EGR_ORD_INSTANCE(std::uint64_t)
EGR_ORD_INSTANCE(std::int64_t)
EGR_ORD_INSTANCE(core::u128)
EGR_ORD_INSTANCE(core::i128)
EGR_ORD_INSTANCE(float)
EGR_ORD_INSTANCE(double)
EGR_ORD_INSTANCE(std::string)
#undef EGR_ORD_INSTANCE

}  // namespace exec_graph_runner::nodes::operators
