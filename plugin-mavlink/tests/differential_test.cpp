// The spec-driven codec against the compiled-in common dialect, message by message: the
// dialect loaded from its definition files (which the build writes; loader_test compares them
// with the published ones) must give every compiled message the same
// id, CRC extra byte and length, and the two codecs must encode the same values to the same
// bytes and decode each other's payloads (as payloads and as checked frames) to the same
// values. Values are drawn at random per field: members of enumerations, known bits of flag
// sets, any bits elsewhere (floats included, compared bit for bit).

#include <cstring>
#include <map>
#include <random>

#include "exec-graph-runner/core/reflect.hpp"
#include "mavlink-dialects/tests/dialect_test_support.hpp"
#include "plugin-mavlink/tests/mavlink_test_support.hpp"

namespace plugin_mavlink::testing {
namespace {

namespace detail = mavlink_dialects::detail;
namespace common = mavlink_dialects::common;
using detail::ValueKind;
using exec_graph_runner::core::DynamicList;
using exec_graph_runner::core::DynamicStruct;
using exec_graph_runner::core::Ref;
using exec_graph_runner::core::Value;
using exec_graph_runner::node::BitmaskValue;
using exec_graph_runner::node::EnumValue;
using mavlink_dialects::MavLinkFrame;
using mavlink_dialects::MavLinkVersion;
using message::FramePayload;
using message::MavlinkFrameOrPayload;
using message::MavlinkPayload;
using trait::FieldSpec;
using trait::MavlinkScalarType;
using trait::MessageSpec;

// Width of one element inside the compiled record. It is kept apart from the field's `wire_size`:
// offsets in a record advance by this width, offsets in a payload by the wire size.
std::size_t width_of(ValueKind kind, const void* table) { return mavlink_dialects::testing::element_width(kind, table); }

// Fills every field of a zeroed record of `m` with drawn values.
void fill_record(const detail::MessageLayout& m, unsigned char* record, std::mt19937_64& rng) {
    // Writes at the record offsets, so the order of the fields has no effect on where a value
    // lands, only on which draw it gets.
    for (std::size_t i = 0; i < m.wire_fields; ++i) {
        const detail::WireField& f = m.wire[i];
        const std::size_t width = width_of(f.kind, f.table);
        for (std::size_t k = 0; k < f.count; ++k) {
            std::uint64_t v = rng();
            if (f.kind == ValueKind::Enum) {
                const auto& t = *static_cast<const detail::EnumTable*>(f.table);
                // Picks a member by index, because the compiled decoder refuses numbers outside
                // the enumeration. With 5 members a draw of 17 takes index 17 % 5 = 2.
                v = t.values[v % t.count];
            } else if (f.kind == ValueKind::Flags) {
                // Unknown bits are cleared up front: both decoders drop them, so a record that had
                // them would not come back equal.
                v &= static_cast<const detail::FlagTable*>(f.table)->known_bits;
            }
            // Copies the first `width` bytes of the draw, which are its low bytes on a
            // little-endian host. The member or mask chosen above relies on that when the field is
            // narrower than 8 bytes.
            std::memcpy(record + f.offset + k * width, &v, width);
        }
    }
}

// The result is zero-extended, so a signed element is not widened by its sign: an int8 of -1 gives
// 0xFF. The width must not exceed 8.
std::uint64_t bits_at(const unsigned char* p, std::size_t width) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, width);
    return v;
}

// One element of the plugin's value for a field with the bits of the compiled record.
Value element_value(const FieldSpec& f, std::uint64_t bits) {
    // Enumerations and flag sets come before the scalar types, because their scalar type describes
    // just the integer that carries them. Both hold their number in 32 bits.
    if (f.enum_type) {
        if (f.bitmask) return Value::make(BitmaskValue{f.variants, static_cast<std::uint32_t>(bits)});
        return Value::make(EnumValue{f.variants, static_cast<std::uint32_t>(bits)});
    }
    // The argument selects the type and its value is overwritten. Copying the bits instead of
    // converting the number keeps floats exact, NaN patterns included.
    auto as = [&](auto zero) {
        std::memcpy(&zero, &bits, sizeof zero);
        return Value::make(zero);
    };
    // The cases mirror the `registered` column of the scalar table: char and the version byte
    // become plain u8 values, and the codec refuses a value of another type.
    switch (f.scalar_type) {
        case MavlinkScalarType::UInt8:
        case MavlinkScalarType::Char:
        case MavlinkScalarType::UInt8MavlinkVersion: return as(std::uint8_t{});
        case MavlinkScalarType::UInt16: return as(std::uint16_t{});
        case MavlinkScalarType::UInt32: return as(std::uint32_t{});
        case MavlinkScalarType::UInt64: return as(std::uint64_t{});
        case MavlinkScalarType::Int8: return as(std::int8_t{});
        case MavlinkScalarType::Int16: return as(std::int16_t{});
        case MavlinkScalarType::Int32: return as(std::int32_t{});
        case MavlinkScalarType::Int64: return as(std::int64_t{});
        case MavlinkScalarType::Float: return as(float{});
        case MavlinkScalarType::Double: return as(double{});
    }
    // Every enumerator returns above, so this is for a code outside the enumeration.
    return {};
}

// The compiled field of a dialect field name (a C++ keyword gets a trailing "_" there).
const detail::TextField* text_field(const detail::MessageLayout& m, std::string_view name) {
    // Gives null when no name matches; the callers depend on every field of the spec having a
    // compiled counterpart.
    for (std::size_t i = 0; i < m.text_fields; ++i) {
        const std::string_view compiled = m.text[i].name;
        // The length test limits the match to exactly one added underscore: `x` finds `x_` but
        // neither `x__` nor `xy_`.
        if (compiled == name || (compiled.size() == name.size() + 1 && compiled.starts_with(name) && compiled.back() == '_'))
            return &m.text[i];
    }
    return nullptr;
}

// Loading and registering the whole dialect is done once for the suite, and the tests read the
// shared registry through read views.
class Differential : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const fs::path defs = definitions_dir();
        // A failed assertion leaves this function at once, with the pointers that were not yet set
        // still null.
        ASSERT_TRUE(fs::exists(defs / "common.xml")) << definitions_missing << defs;
        auto set = ext_types::mavlink::load_mavlink_definitions(defs.string());
        ASSERT_TRUE(set) << set.error().message();
        set_ = new ext_types::mavlink::MavlinkTypeSet(std::move(*set));
        registry_ = new reg::RegistryHandle(registry_with(*set_));
    }
    // Deleting a null pointer does nothing, so this also works after a set-up that stopped early.
    static void TearDownTestSuite() {
        delete registry_;
        delete set_;
    }

    // The spec registered for message id `id`.
    static const MessageSpec* spec_of(const reg::Registry& r, std::uint32_t id, std::string& name) {
        // Searches the loaded set by id, since types are registered by name. `name` is filled as
        // soon as the id is found, even if the type lookup then fails, and stays as it was when
        // the id is unknown. The result is a pointer and not a copy, so the tests hold their read
        // view for as long as they use it.
        for (const auto& m : set_->messages) {
            if (m.id != id) continue;
            name = m.name;
            const auto type = r.parse_data_type("mavlink/messages/" + m.name);
            if (!type) return nullptr;
            return ext_types::mavlink::find_message_spec(r, *type);
        }
        return nullptr;
    }

    // Owned by the suite: set in SetUpTestSuite, deleted in TearDownTestSuite.
    static ext_types::mavlink::MavlinkTypeSet* set_;
    static reg::RegistryHandle* registry_;
};

ext_types::mavlink::MavlinkTypeSet* Differential::set_ = nullptr;
reg::RegistryHandle* Differential::registry_ = nullptr;

TEST_F(Differential, EveryCompiledMessageIsLoadedWithItsIdCrcExtraAndLength) {
    auto view = (*registry_)->read();
    const auto infos = common::message_infos();
    // Guards against a pass on an empty or cut-down table, where the loop would compare little or
    // nothing.
    ASSERT_GT(infos.size(), 200u);
    for (std::size_t index = 0; index < infos.size(); ++index) {
        // The infos and the layouts are parallel arrays, so one index serves both.
        const detail::MessageLayout& m = common::detail::message_layouts[index];
        std::string name;
        const MessageSpec* spec = spec_of(**view, m.id, name);
        ASSERT_NE(spec, nullptr) << m.name;
        EXPECT_EQ(spec->crc_extra, m.crc_extra) << name;
        std::size_t length = 0;
        // Sums the full length, before any truncation. A single value has array length 0, hence
        // the max with 1: a u16 adds 2 * 1 bytes and a float[3] adds 4 * 3 = 12.
        for (std::uint8_t i : spec->wire_order) {
            const FieldSpec& f = (*spec->fields)[i];
            length += trait::scalar_size(f.scalar_type) * std::max<std::size_t>(1, f.array_length);
        }
        EXPECT_EQ(length, m.v2_length) << name;
        // Catches a field missing from the wire order or the definition that the length alone
        // might not show.
        EXPECT_EQ(spec->fields->size(), m.text_fields) << name;
    }
}

TEST_F(Differential, BothCodecsAgreeOnEveryMessage) {
    auto view = (*registry_)->read();
    const reg::Registry& r = **view;
    // The fixed seed makes each run draw the same values, so a failure can be repeated.
    std::mt19937_64 rng(20240611);
    const auto infos = common::message_infos();
    for (std::size_t index = 0; index < infos.size(); ++index) {
        const detail::MessageLayout& m = common::detail::message_layouts[index];
        std::string name;
        const MessageSpec* spec = spec_of(r, m.id, name);
        ASSERT_NE(spec, nullptr) << m.name;
        SCOPED_TRACE(name);
        for (int round = 0; round < 4; ++round) {
            // One buffer size holds any message of the dialect. It is zeroed every round, so gaps
            // between fields never carry leftovers of the previous message.
            alignas(8) unsigned char record[common::CommonMessage::storage_size] = {};
            fill_record(m, record, rng);
            // The reference encoding. The plugin's value below is built from the same record, so a
            // difference in the bytes can be traced to the codecs and not to the input.
            const mavlink_dialects::MessagePayload compiled = detail::encode_record(m, record, MavLinkVersion::V2);

            // the plugin's value of the same record, fields in declaration order
            DynamicStruct value;
            for (const FieldSpec& f : *spec->fields) {
                // Looked up by name because the compiled record has its own offsets; `f` supplies
                // the type and `tf` the place of the bytes.
                const detail::TextField* tf = text_field(m, f.name);
                ASSERT_NE(tf, nullptr) << f.name;
                const std::size_t width = width_of(tf->kind, tf->table);
                // A single value is inserted as it is; a list, even of one element, would have the
                // wrong shape for the codec.
                if (f.array_length == 0) {
                    value.insert(f.name, element_value(f, bits_at(record + tf->offset, width)));
                    continue;
                }
                ASSERT_EQ(f.array_length, tf->count) << f.name;
                DynamicList list;
                for (std::size_t k = 0; k < tf->count; ++k)
                    list.items.push_back(element_value(f, bits_at(record + tf->offset + k * width, width)));
                value.insert(f.name, Value::make(std::move(list)));
            }
            const Value plugin_value = Value::make(std::move(value));

            // the same bytes
            auto encoded = trait::encode_message_payload(*spec, plugin_value.ref(), r);
            ASSERT_TRUE(encoded) << encoded.error().text();
            const MavlinkPayload& payload = encoded->payload()->payload;
            // The compiled data is already truncated, so this compares the cutting of trailing
            // zeros as well as the field order.
            ASSERT_EQ(std::vector<std::uint8_t>(compiled.data().begin(), compiled.data().end()), payload.bytes);
            EXPECT_EQ(encoded->payload()->crc_extra, m.crc_extra);

            // each decodes the other's payload to the record's values
            mavlink_dialects::MessagePayload ours;
            // The plugin's bytes in the form the compiled decoder takes: a fixed buffer with the
            // length set separately.
            ours.id = payload.id;
            ours.length = payload.bytes.size();
            std::copy(payload.bytes.begin(), payload.bytes.end(), ours.bytes.begin());
            alignas(8) unsigned char back[common::CommonMessage::storage_size] = {};
            mavlink_dialects::DialectError error;
            ASSERT_TRUE(detail::decode_record(m, ours, back, error)) << error.text();
            for (std::size_t i = 0; i < m.text_fields; ++i) {
                const detail::TextField& tf = m.text[i];
                const std::size_t bytes = width_of(tf.kind, tf.table) * tf.count;
                // Compared as bytes and field by field. A NaN then equals itself, 0.0 and -0.0
                // count as different, and bytes between the fields play no part.
                EXPECT_EQ(std::memcmp(record + tf.offset, back + tf.offset, bytes), 0) << tf.name;
            }

            // The same payload in both input forms. The payload form states its CRC extra
            // outright, while the frame form has a checksum computed with it, so each goes through
            // its own check in the decoder.
            MavlinkFrameOrPayload as_payload;
            as_payload.value.emplace<1>(FramePayload{MavlinkPayload{m.id, std::vector<std::uint8_t>(
                compiled.data().begin(), compiled.data().end()), compiled.length, MavLinkVersion::V2}, m.crc_extra});
            MavlinkFrameOrPayload as_frame;
            as_frame.value.emplace<0>(MavLinkFrame::build(7, 1, 1, compiled, m.crc_extra));
            for (const MavlinkFrameOrPayload* input : {&as_payload, &as_frame}) {
                auto decoded = trait::decode_message_payload(*spec, *input, r);
                ASSERT_TRUE(decoded) << decoded.error().text();
                const Ref d = decoded->ref();
                for (const FieldSpec& f : *spec->fields) {
                    const detail::TextField* tf = text_field(m, f.name);
                    const std::size_t width = width_of(tf->kind, tf->table);
                    // The size of the plugin's element, used below to copy a plain value out of
                    // it; `width` is for the record side.
                    const std::size_t wire = trait::scalar_size(f.scalar_type);
                    const Ref field = d.field(f.name);
                    for (std::size_t k = 0; k < tf->count; ++k) {
                        // Elements of an array are reached by index in the list; for a single
                        // value the field itself is the element.
                        const Ref element = f.array_length == 0 ? field : field.field(k);
                        const std::uint64_t want = bits_at(record + tf->offset + k * width, width);
                        // Starts at zero so that a narrow value is zero-extended in the same way
                        // as `want`, and signed and float elements compare by their bits.
                        std::uint64_t got = 0;
                        if (const auto* e = element.downcast<EnumValue>()) {
                            got = e->value;
                        } else if (const auto* b = element.downcast<BitmaskValue>()) {
                            got = b->bits;
                        } else {
                            // What is neither an enum nor a flag set must be a plain scalar, whose
                            // bytes can be copied directly from the value's address.
                            ASSERT_EQ(element.kind(), exec_graph_runner::core::Kind::opaque) << f.name;
                            std::memcpy(&got, element.ptr, wire);
                        }
                        EXPECT_EQ(got, want) << f.name << "[" << k << "]";
                    }
                }
            }
        }
    }
}

TEST_F(Differential, FlagSetsAreMaskedToTheirKnownBitsByBothDecoders) {
    // HEARTBEAT's base_mode is a flag set; SYS_STATUS's sensors have unassigned high bits.
    auto view = (*registry_)->read();
    const reg::Registry& r = **view;
    for (const std::uint32_t id : {0u, 1u}) {
        const auto* info = common::find_message_info(id);
        ASSERT_NE(info, nullptr);
        // The info points into the table of infos, so the difference of the pointers is its index,
        // which is also the index of the layout.
        const auto index = static_cast<std::size_t>(info - common::message_infos().data());
        const detail::MessageLayout& m = common::detail::message_layouts[index];
        std::string name;
        const MessageSpec* spec = spec_of(r, id, name);
        ASSERT_NE(spec, nullptr);
        // Every bit is set at full length, so unknown flag bits are certain to be present and no
        // trailing zeros are involved.
        std::vector<std::uint8_t> bytes(m.v2_length, 0xFF);
        // enumerations hold members (the compiled decoder refuses others)
        std::size_t offset = 0;
        // Walks the payload in wire order to find the enum bytes. In HEARTBEAT `custom_mode` takes
        // offsets 0 to 3, so `type`, `autopilot` and `system_status` are cleared at 4, 5 and 7,
        // while `base_mode` at 6 keeps 0xFF.
        for (std::size_t i = 0; i < m.wire_fields; ++i) {
            const detail::WireField& f = m.wire[i];
            if (f.kind == ValueKind::Enum) {
                for (std::size_t k = 0; k < f.count * f.wire_size; ++k) bytes[offset + k] = 0;
            }
            // Advances for every kind of field; skipping the others would put the next enum at the
            // wrong offset.
            offset += std::size_t{f.count} * f.wire_size;
        }
        MavlinkFrameOrPayload input;
        // `bytes` is copied and not moved, because the compiled decoder gets the same input below.
        input.value.emplace<1>(FramePayload{MavlinkPayload{id, bytes, bytes.size(), MavLinkVersion::V2}, m.crc_extra});
        auto decoded = trait::decode_message_payload(*spec, input, r);
        ASSERT_TRUE(decoded) << decoded.error().text();
        mavlink_dialects::MessagePayload payload;
        payload.id = id;
        payload.length = bytes.size();
        std::copy(bytes.begin(), bytes.end(), payload.bytes.begin());
        alignas(8) unsigned char record[common::CommonMessage::storage_size] = {};
        mavlink_dialects::DialectError error;
        ASSERT_TRUE(detail::decode_record(m, payload, record, error)) << error.text();
        std::size_t flag_fields = 0;
        for (std::size_t i = 0; i < m.text_fields; ++i) {
            const detail::TextField& tf = m.text[i];
            if (tf.kind != ValueKind::Flags) continue;
            ++flag_fields;
            const auto* bits = decoded->ref().field(tf.name).downcast<BitmaskValue>();
            ASSERT_NE(bits, nullptr) << tf.name;
            const auto& t = *static_cast<const detail::FlagTable*>(tf.table);
            // With every bit set on the wire, masking must leave exactly the known bits; the next
            // check holds the compiled decoder to the same result.
            EXPECT_EQ(bits->bits, t.known_bits) << tf.name;
            EXPECT_EQ(bits->bits, bits_at(record + tf.offset, t.width)) << tf.name;
        }
        // Without this the test would pass for a message in which no flag field was found.
        EXPECT_GT(flag_fields, 0u) << name;
    }
}

}  // namespace
}  // namespace plugin_mavlink::testing
