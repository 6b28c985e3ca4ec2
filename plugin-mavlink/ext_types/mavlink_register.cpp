// A loaded dialect as data types of a registry: enums first, so that message fields find
// them, then messages, each with its specification attached.

#include <fmt/format.h>

#include "exec-graph-runner/registry/runtime_types.hpp"
#include "plugin-mavlink/ext_types/mavlink.hpp"
#include "support/log.hpp"
#include "support/text/echo.hpp"

namespace plugin_mavlink::ext_types::mavlink {

namespace reg = exec_graph_runner::registry;
namespace log = support::log;
using exec_graph_toolbox::registry::ContainerKind;
using exec_graph_toolbox::registry::DataTypeId;
using support::text::echo;
using trait::FieldSpec;

namespace {

// The catalogue group of the dialect's types.
constexpr reg::TypeCategory mavlink_category = 5;

std::optional<DataTypeId> single_type(const reg::Registry& registry, std::string_view name) {
    const auto id = registry.parse_data_type(name);
    // Anything but a plain single type gives no result instead of an error, which lets field_of
    // fall back to the primitive.
    if (id && id->is_concrete() && id->container() == ContainerKind::Single) return id;
    return std::nullopt;
}

// The field's data type and codec entry: its enum type when that is registered as a plain
// type, else the primitive of its element type; an array of it for an array field.
support::Result<std::pair<reg::StructFieldSpec, FieldSpec>> field_of(const reg::Registry& registry,
                                                                      const MavlinkFieldDef& def) {
    FieldSpec spec;
    spec.name = def.name;
    spec.scalar_type = def.scalar_type;
    spec.array_length = def.array_length;
    std::optional<DataTypeId> type;
    // An enum that is not registered does not fail the field: `type` stays empty and the branch
    // below uses the number type.
    if (def.enum_name) type = single_type(registry, "mavlink/enums/" + *def.enum_name);
    if (type) {
        spec.enum_type = type->scalar();
        // Asked first because the answer also tells the kind: no flags means the type is handled
        // as an ordinary enum.
        if (auto flags = reg::bitmask_flags_of(registry, *type)) {
            spec.bitmask = true;
            spec.known_bits = 0;
            // Flags 1, 2 and 8 give known_bits 11. The loop has to finish before the flags are
            // moved into the spec below.
            for (const auto& flag : *flags) spec.known_bits |= flag.value;
            spec.variants = std::move(flags);
        } else {
            spec.variants = reg::enum_variants_of(registry, *type);
        }
    } else {
        const std::string_view primitive = trait::scalar_registered_name(def.scalar_type);
        const auto id = registry.parse_data_type(primitive);
        if (!id) return support::fail(fmt::format("unknown type: {}", trait::scalar_variant_name(def.scalar_type)));
        // The result becomes the element type, so a name that parses to a container or a type that
        // is not concrete is refused here.
        if (!id->is_concrete() || id->container() != ContainerKind::Single)
            return support::fail(fmt::format("type is not primitive: {}", trait::scalar_variant_name(def.scalar_type)));
        type = id;
    }
    // Done last, so that the lookups above see the element type. The spec's enum_type stays that
    // of one element, and array_length tells the two cases apart.
    if (def.array_length != 0) type = DataTypeId::concrete(type->scalar(), ContainerKind::Array);
    return std::pair{reg::with_field_description(reg::new_struct_field(def.name, *type), def.description),
                     std::move(spec)};
}

// Both lists get one item per field in declaration order, which is what the indices in wire_order
// refer to. A field that fails ends the function before anything is registered, so no message
// appears with fields missing.
support::Result<void> register_message(reg::Registry& registry, const MavlinkMessageDef& m) {
    std::vector<reg::StructFieldSpec> fields;
    std::vector<FieldSpec> specs;
    fields.reserve(m.fields.size());
    specs.reserve(m.fields.size());
    for (const MavlinkFieldDef& def : m.fields) {
        auto [field, spec] = VR_TRY(field_of(registry, def));
        fields.push_back(std::move(field));
        specs.push_back(std::move(spec));
    }
    auto id = reg::register_struct_type(registry, std::nullopt, "mavlink/messages/" + m.name, m.description, fields,
                                        mavlink_category);
    if (!id) return support::fail(id.error().message());
    // The spec hangs on the type's id, so it can be attached only once the registration has
    // succeeded. A refused message gets none.
    attach_message_spec(registry, DataTypeId::concrete(*id),
                        trait::build_message_spec(m.id, m.crc_extra, std::move(specs), m.wire_order));
    return {};
}

support::Result<void> register_enum(reg::Registry& registry, const MavlinkEnumDef& e) {
    std::vector<reg::EnumVariantSpec> variants;
    variants.reserve(e.entries.size());
    // Variants keep the order of the entries. An entry named RETURN_TO_LAUNCH is registered as
    // Return_To_Launch with its value unchanged.
    for (const MavlinkEnumEntry& entry : e.entries)
        variants.push_back(reg::with_variant_description(
            exec_graph_runner::node::new_enum_variant(variant_name_of(entry.name), entry.value), entry.description));
    const std::string name = "mavlink/enums/" + e.name;
    // The arguments are the same for both kinds. The choice made here is what field_of later finds
    // again through bitmask_flags_of.
    auto id = e.bitmask ? reg::register_bitmask_type(registry, std::nullopt, name, e.description, variants, mavlink_category)
                        : reg::register_enum_type(registry, std::nullopt, name, e.description, variants, mavlink_category);
    if (!id) return support::fail(id.error().message());
    return {};
}

}  // namespace

std::string variant_name_of(std::string_view entry) {
    std::string out(entry);
    // Starting at 1 leaves the first character alone and keeps out[i - 1] in range; an empty name
    // skips the loop. The previous character may already be lowered, but underscores never change,
    // so the test holds. A capital after a digit is lowered too: 3D_FIX becomes 3d_Fix.
    for (std::size_t i = 1; i < out.size(); ++i)
        if (out[i - 1] != '_' && out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    return out;
}

void register_mavlink_types(const MavlinkTypeSet& set, const reg::RegistryHandle& registry) {
    // The guard lives until the function returns, so others who take the lock see either none of
    // the dialect or all that could be registered.
    auto guard = registry->write();
    if (!guard) support::fatal(std::string(reg::poisoned_lock_text));
    register_mavlink_types(set, **guard);
}

// Takes no lock itself, so the caller must have sole access to the registry. All enums go before
// the first message, because field_of looks them up by name; registered later, they would leave
// the fields as plain numbers.
void register_mavlink_types(const MavlinkTypeSet& set, reg::Registry& registry) {
    for (const MavlinkEnumDef& e : set.enums) {
        if (auto done = register_enum(registry, e); !done)
            log::error(log_target, "failed to register MAVLink enum `{}`, {}", echo(e.name), echo(done.error().message()));
    }
    for (const MavlinkMessageDef& m : set.messages) {
        // A failure is logged and the loop goes on, so one refused message does not cost the rest
        // of the dialect.
        if (auto done = register_message(registry, m); !done)
            log::error(log_target, "failed to register MAVLink type `{}`, {}", echo(m.name), echo(done.error().message()));
    }
}

void attach_message_spec(reg::Registry& registry, DataTypeId id, MessageSpec spec) {
    reg::insert_type_data(registry, id, std::move(spec));
}

const MessageSpec* find_message_spec(const reg::Registry& registry, DataTypeId id) {
    // Asks by the C++ type MessageSpec, the same type that attach_message_spec hands over; the two
    // have to stay in step.
    return reg::get_type_data<MessageSpec>(registry, id);
}

// Only builds the error and does not look at whether the id has a spec, so that test belongs to
// the caller.
support::Error not_a_mavlink_message(const reg::Registry& registry, DataTypeId id) {
    return support::Error(fmt::format("type {} is not a MAVLink message", registry.type_display_name(id)));
}

}  // namespace plugin_mavlink::ext_types::mavlink
