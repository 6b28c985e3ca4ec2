#pragma once
// MAVLink dialects learnt at run time: the definition files (XML in the published MAVLink
// format) of a directory or a zip archive read into one `MavlinkTypeSet` of enums and
// messages, each message with its wire order and CRC extra byte; and the registration of a
// set into a registry, enums as enum or bitmask types "mavlink/enums/{name}" and messages as
// struct types "mavlink/messages/{name}" that carry their `MessageSpec`.
//
// Log target: plugin_mavlink::ext_types::mavlink.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "exec-graph-runner/registry/registry.hpp"
#include "plugin-mavlink/trait.hpp"
#include "support/error.hpp"

namespace plugin_mavlink::ext_types::mavlink {

using trait::MavlinkScalarType;
using trait::MessageSpec;

inline constexpr std::string_view log_target = "plugin_mavlink::ext_types::mavlink";

// ---- the loaded set ----

struct MavlinkEnumEntry {
    std::string name;  // without the enum's name and "_" in front: ACTIVE of MAV_STATE_ACTIVE
    std::uint32_t value = 0;
    std::string description;
    friend bool operator==(const MavlinkEnumEntry&, const MavlinkEnumEntry&) = default;
};

struct MavlinkEnumDef {
    std::string name;
    std::string description;
    bool bitmask = false;
    std::vector<MavlinkEnumEntry> entries;  // in file order
    friend bool operator==(const MavlinkEnumDef&, const MavlinkEnumDef&) = default;
};

struct MavlinkFieldDef {
    std::string name;
    std::string description;
    MavlinkScalarType scalar_type = MavlinkScalarType::UInt8;
    std::optional<std::string> enum_name;
    std::uint8_t array_length = 0;  // 0: a single value
    friend bool operator==(const MavlinkFieldDef&, const MavlinkFieldDef&) = default;
};

struct MavlinkMessageDef {
    std::uint32_t id = 0;
    std::string name;
    std::string description;
    std::vector<MavlinkFieldDef> fields;  // declaration order, extensions included; at most 256
    std::vector<std::uint8_t> wire_order;  // indices into `fields`
    std::uint8_t crc_extra = 0;
    friend bool operator==(const MavlinkMessageDef&, const MavlinkMessageDef&) = default;
};

struct MavlinkTypeSet {
    std::vector<MavlinkEnumDef> enums;
    std::vector<MavlinkMessageDef> messages;
    friend bool operator==(const MavlinkTypeSet&, const MavlinkTypeSet&) = default;
};

// ---- the definition reader ----

struct XmlEnumEntry {
    std::string name;  // as written
    std::string short_name;
    std::uint32_t value = 0;
    std::string description;
};

struct XmlEnum {
    std::string name;
    std::string description;
    bool bitmask = false;
    std::vector<XmlEnumEntry> entries;
};

struct XmlField {
    std::string name;
    std::string description;
    MavlinkScalarType type = MavlinkScalarType::UInt8;
    std::optional<std::uint64_t> array_length;  // written T[N]
    std::optional<std::string> enum_name;
    bool extension = false;  // after the message's <extensions/>
};

struct XmlMessage {
    std::uint32_t id = 0;
    std::string name;
    std::string description;
    std::vector<XmlField> fields;
    std::string dialect;  // of the file that defined it
};

// What the files of one load add to: enums by name and messages by id, each table in the order
// its names were first defined.
struct DialectTables {
    std::vector<XmlEnum> enums;
    std::unordered_map<std::string, std::size_t> enum_index;
    // Of an enum defined more than once: its entries' positions by name.
    std::unordered_map<std::size_t, std::unordered_map<std::string, std::size_t>> entry_index;
    std::vector<XmlMessage> messages;
    std::unordered_map<std::uint32_t, std::size_t> message_index;
};

// Adds the definitions of one file. An enum defined before gains the new entries (an entry of
// a name it has is replaced); a message of an id defined before is replaced, with a warning.
// An <include> reads no other file. On a failure the definitions completed before it stay.
support::Result<void> read_definition_file(std::string_view dialect, std::string_view content, DialectTables& tables);

// The positions of the message's fields in serialization order: the fields before the first
// extension stably sorted by element size, largest first, then the extensions as declared.
[[nodiscard]] std::vector<std::size_t> serialization_order(const XmlMessage& message);
// CRC-16/MCRF4XX over the name and the base fields' types and names, folded to one byte.
[[nodiscard]] std::uint8_t message_crc_extra(const XmlMessage& message);

// The set of the tables: messages with an array of 0 or more than 255 elements or with more
// than 256 fields are logged and left out.
[[nodiscard]] MavlinkTypeSet convert_tables(const DialectTables& tables);

// ---- loading ----

// Whether the file name's extension (the text after its last dot, none for a name whose only
// dot leads it) is exactly `extension`.
[[nodiscard]] bool has_extension(const std::filesystem::path& path, std::string_view extension);

// The set of a directory (every file with the extension "xml" below it) or a zip archive (its
// entries with that extension, through the cache file ".{archive name}.cache" in the working
// directory). "unsupported file type: {quoted path}" for anything else.
[[nodiscard]] support::Result<MavlinkTypeSet> load_mavlink_definitions(const std::string& path);

// The files of a load, in order: each file's name, and its content or why it could not be read.
struct DefinitionFile {
    std::string path;
    support::Result<std::string> content;
};
// Reads them into one set, logging "parsing {}" per file, "failed to parse {}: {}" for a file
// that fails, and "parsed {} enums, {} messages".
[[nodiscard]] MavlinkTypeSet read_definition_files(std::vector<DefinitionFile> files);

// ---- registration ----

// "Nav_Takeoff" for NAV_TAKEOFF: every ASCII capital that follows neither the start nor an
// underscore made lower case.
[[nodiscard]] std::string variant_name_of(std::string_view entry);

// Under the registry's write lock (a poisoned lock stops the program): the set's enums, then
// its messages; a refused enum or message is logged and skipped.
void register_mavlink_types(const MavlinkTypeSet& set, const exec_graph_runner::registry::RegistryHandle& registry);
void register_mavlink_types(const MavlinkTypeSet& set, exec_graph_runner::registry::Registry& registry);

// The spec as the type data of the trait "MAVLinkMessage" (replacing one before).
void attach_message_spec(exec_graph_runner::registry::Registry& registry, exec_graph_toolbox::registry::DataTypeId id,
                         MessageSpec spec);
// The spec of exactly this id (an array or option of a message type has none).
[[nodiscard]] const MessageSpec* find_message_spec(const exec_graph_runner::registry::Registry& registry,
                                                   exec_graph_toolbox::registry::DataTypeId id);
// "type {} is not a MAVLink message".
[[nodiscard]] support::Error not_a_mavlink_message(const exec_graph_runner::registry::Registry& registry,
                                                   exec_graph_toolbox::registry::DataTypeId id);

}  // namespace plugin_mavlink::ext_types::mavlink
