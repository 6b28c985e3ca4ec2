#pragma once
// The facts of a dialect's definition files, as its generator read them: per file, the files
// it includes, its enumerations (name, flag-set marker, entries with their values) and its
// messages (id, name, fields with their type as written, name, enumeration and whether they
// are extensions). Enough to write the definitions back out, without their descriptions.

#include <cstddef>
#include <cstdint>
#include <span>

namespace mavlink_dialects::definitions {

struct DefinitionEntry {
    const char* name;  // "MAV_STATE_ACTIVE"
    std::uint64_t value;
};

struct DefinitionEnum {
    const char* name;  // "MAV_STATE"
    bool bitmask;
    const DefinitionEntry* entries;
    std::size_t count;
};

struct DefinitionField {
    const char* type;       // "uint8_t", "char[16]", "uint8_t_mavlink_version"
    const char* name;       // "custom_mode"
    const char* enum_name;  // "MAV_TYPE"; nullptr for none
    bool extension;         // declared after the message's <extensions/>
};

struct DefinitionMessage {
    std::uint32_t id;
    const char* name;  // "HEARTBEAT"
    const DefinitionField* fields;
    std::size_t count;
};

struct DefinitionFile {
    const char* name;  // "common", for common.xml
    const char* const* includes;  // "standard.xml"
    std::size_t include_count;
    const DefinitionEnum* enums;
    std::size_t enum_count;
    const DefinitionMessage* messages;
    std::size_t message_count;
};

}  // namespace mavlink_dialects::definitions

namespace mavlink_dialects::common {

// The files of the common dialect, each after the files it includes.
[[nodiscard]] std::span<const definitions::DefinitionFile> definition_files() noexcept;

}  // namespace mavlink_dialects::common
