// libFuzzer entry: bytes as a .msg text and as a .srv text through the interface parser.
// Built only by scripts/fuzz-rosmsg, which defines VANTOREL_FUZZ_TARGET.
//
// Besides not crashing, a parsed definition must hold only what the grammar admits: field
// names that pass the name rule, constants of primitive types, and field types whose printed
// form parses back to the same type.

#ifdef VANTOREL_FUZZ_TARGET

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rosmsg/lib.hpp"

namespace {

void check(const rosmsg::MessageDefinition& m) {
    for (const auto& f : m.fields) {
        if (!rosmsg::check_field_name(f.name)) std::abort();
        auto again = rosmsg::parse_array_suffix(rosmsg::to_string(f.type), std::nullopt);
        if (!again || !(*again == f.type)) std::abort();
    }
    for (const auto& c : m.constants) {
        if (!rosmsg::is_primitive_name(c.type_name)) std::abort();
        if (!rosmsg::check_constant_name_rule(c.name)) std::abort();
    }
    for (const auto& line : m.comments)
        if (line.find('\n') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto m = rosmsg::parse_msg_text("pkg", "Msg", text)) check(*m);
    if (auto s = rosmsg::parse_srv_text("pkg", "Srv", text)) {
        check(s->request);
        check(s->response);
    }
    return 0;
}

#endif
