/*
 * Builds the sorted variant lists that enum and bitmask values share, and appends the text of such
 * values to a caller's string. The enum lookup is a binary search, so it relies on the order set
 * by variant_list_from_specs.
 */
#include "exec-graph-runner/node/enum_value.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace exec_graph_runner::node {

EnumVariantSpec new_enum_variant(std::string name, std::uint32_t value) {
    return EnumVariantSpec{std::nullopt, std::move(name), value};
}

support::Result<VariantList> variant_list_from_specs(std::vector<EnumVariantSpec> specs) {
    if (specs.empty()) return support::fail("enum must have at least one variant");
    std::stable_sort(specs.begin(), specs.end(),
                     [](const EnumVariantSpec& a, const EnumVariantSpec& b) { return a.value < b.value; });
    return std::make_shared<const std::vector<EnumVariantSpec>>(std::move(specs));
}

const VariantList& empty_variant_list() {
    // Built on the first call, so default-made values can use it even during static
    // initialisation; the list is empty but the pointer is not null.
    static const VariantList empty = std::make_shared<const std::vector<EnumVariantSpec>>();
    return empty;
}

void enum_value_to_string(const EnumValue& value, std::string& out) {
    const auto& list = *value.variants;
    if (!list.empty()) {
        std::size_t base = 0;
        std::size_t size = list.size();
        // Narrows to the last entry not above the value; for 1, 3, 5 and value 3, base becomes 1
        // and 5 is then rejected. Entry 0 remains if all are above, hence the equality test below.
        while (size > 1) {
            const std::size_t half = size / 2;
            const std::size_t mid = base + half;
            if (list[mid].value <= value.value) base = mid;
            size -= half;
        }
        if (list[base].value == value.value) {
            out += list[base].name;
            return;
        }
    }
    out += fmt::format("0x{:X}", value.value);
}

void bitmask_value_to_string(const BitmaskValue& value, std::string& out) {
    std::uint32_t remaining = value.bits;
    bool any = false;
    auto part = [&](std::string_view text) {
        if (any) out += " | ";
        out += text;
        any = true;
    };
    for (const auto& flag : *value.flags) {
        // Tests the original bits, not the remaining ones, so overlapping masks are all named:
        // flags 1, 2 and 3 with bits 7 give three names, then 0x4.
        if ((value.bits & flag.value) == flag.value) {
            part(flag.name);
            remaining &= ~flag.value;
        }
    }
    if (remaining != 0) part(fmt::format("0x{:X}", remaining));
    if (!any) out += "0";
}

std::string enum_value_to_string(const EnumValue& value) {
    std::string out;
    enum_value_to_string(value, out);
    return out;
}

std::string bitmask_value_to_string(const BitmaskValue& value) {
    std::string out;
    bitmask_value_to_string(value, out);
    return out;
}

}  // namespace exec_graph_runner::node
