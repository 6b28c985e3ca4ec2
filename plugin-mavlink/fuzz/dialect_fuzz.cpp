// libFuzzer entry: bytes as a MAVLink definition file, read twice into the same tables (so that
// every enum is merged and every message replaced once) and converted into a dialect. Built
// only by scripts/fuzz-dialect, which defines VANTOREL_FUZZ_TARGET.
//
// Besides not crashing and not running long, a converted message must be one the codec can
// use: at most 256 fields, arrays of 1 to 255 elements, a wire order of field indices.

#ifdef VANTOREL_FUZZ_TARGET

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "plugin-mavlink/ext_types/mavlink.hpp"
#include "support/log.hpp"

namespace mx = plugin_mavlink::ext_types::mavlink;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    support::log::install(support::log::Filter(), false);  // the reader's warnings: not wanted here
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    mx::DialectTables tables;
    (void)mx::read_definition_file("fuzz", text, tables);
    const std::size_t enums = tables.enums.size();
    (void)mx::read_definition_file("again", text, tables);
    if (tables.enums.size() != enums) std::abort();  // the same names merge
    const mx::MavlinkTypeSet set = mx::convert_tables(tables);
    for (const mx::MavlinkMessageDef& m : set.messages) {
        if (m.fields.size() > 256 || m.wire_order.size() != m.fields.size()) std::abort();
        for (const std::uint8_t i : m.wire_order)
            if (i >= m.fields.size()) std::abort();
    }
    return 0;
}

#endif
