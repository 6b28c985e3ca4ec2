// The spec-driven codec on a small dialect: wire order, arrays and char arrays, truncation,
// enums and flag sets through the registry, the checks of a frame or payload, and every error.

#include <cstring>

#include "exec-graph-runner/core/reflect.hpp"
#include "plugin-mavlink/tests/mavlink_test_support.hpp"

namespace plugin_mavlink::testing {
namespace {

using exec_graph_runner::core::DynamicList;
using exec_graph_runner::core::DynamicStruct;
using exec_graph_runner::core::Value;
using exec_graph_runner::node::BitmaskValue;
using exec_graph_runner::node::EnumValue;
using mavlink_dialects::MavLinkFrame;
using mavlink_dialects::MavLinkVersion;
using message::FramePayload;
using message::MavlinkFrameOrPayload;
using message::MavlinkPayload;
using trait::CodecError;
using trait::FieldSpec;
using trait::MavlinkScalarType;
using trait::MessageSpec;

// MY_STATE_BIG is there because 300 cannot fit a one-byte field. MY_FLAGS leaves out the bit of
// value 2, so its known bits are 1 + 4 = 5 and masking can be observed.
constexpr std::string_view probe_xml = R"(
<enum name="MY_STATE"><entry name="MY_STATE_OFF" value="0"/><entry name="MY_STATE_ON" value="1"/>
  <entry name="MY_STATE_BIG" value="300"/></enum>
<enum name="MY_FLAGS" bitmask="true"><entry name="MY_FLAGS_A" value="1"/><entry name="MY_FLAGS_B" value="4"/></enum>
)";
// PROBE mixes element sizes so that its wire order differs from its declaration order, and its
// extension must stay last although it is wider than most base fields. WIDE adds up to exactly 256
// bytes (200 + 56), the largest payload the decoder takes.
constexpr std::string_view probe_messages = R"(
<message id="300" name="PROBE">
  <field type="uint8_t" name="state" enum="MY_STATE">A state.</field>
  <field type="char[5]" name="label">A label.</field>
  <field type="uint16_t" name="word">A word.</field>
  <field type="uint8_t" name="flags" enum="MY_FLAGS">Flags.</field>
  <field type="int8_t" name="signed_state" enum="MY_STATE">A signed state.</field>
  <field type="float[3]" name="v">A vector.</field>
  <extensions/>
  <field type="uint32_t" name="ext">An extension.</field>
</message>
<message id="7" name="WIDE"><field type="uint8_t[200]" name="a"/><field type="uint8_t[56]" name="b"/></message>
)";

// Fixture that registers the small dialect once per test and keeps copies of both message specs.
// The helpers take an optional spec, so a test can alter a copy and run the codec with it while
// the registry stays unchanged.
class Codec : public ::testing::Test {
protected:
    // The specs are copied out by value, so they stay usable after the read view taken here is
    // released.
    Codec() : registry_(registry_with(set_of(dialect_xml(probe_xml, probe_messages)))) {
        auto view = registry_->read();
        spec_ = *ext_types::mavlink::find_message_spec(**view, *(**view).parse_data_type("mavlink/messages/PROBE"));
        wide_ = *ext_types::mavlink::find_message_spec(**view, *(**view).parse_data_type("mavlink/messages/WIDE"));
        // Enum and flag values carry their variant list, so the lists are taken from the spec's
        // own fields to build values that match it. The list of `state` also serves
        // `signed_state`, which has the same enum.
        for (const FieldSpec& f : *spec_.fields) {
            if (f.name == "state") states_ = f.variants;
            if (f.name == "flags") flags_ = f.variants;
        }
    }

    // PROBE with every field set.
    DynamicStruct probe() const {
        // Inserted in declaration order, so `fields[i]` in the tests is the field with index i in
        // the spec: 0 state, 1 label, 2 word, 3 flags, 4 signed_state, 5 v, 6 ext.
        DynamicStruct s;
        s.insert("state", Value::make(EnumValue{states_, 1}));
        s.insert("label", list_of<std::uint8_t>({'a', 'b', 'c', 'd', 'e'}));
        s.insert("word", Value::make(std::uint16_t{0x1234}));
        s.insert("flags", Value::make(BitmaskValue{flags_, 5}));
        s.insert("signed_state", Value::make(EnumValue{states_, 0}));
        s.insert("v", list_of<float>({1.0f, 2.0f, 3.0f}));
        s.insert("ext", Value::make(std::uint32_t{0xAABBCCDD}));
        return s;
    }

    template <class T>
    static Value list_of(std::initializer_list<T> items) {
        DynamicList l;
        for (T item : items) l.items.push_back(Value::make(item));
        return Value::make(std::move(l));
    }

    // A null spec means PROBE's; the same holds for decode below.
    trait::CodecResult<MavlinkFrameOrPayload> encode(DynamicStruct s, const MessageSpec* spec = nullptr) const {
        auto view = registry_->read();
        return trait::encode_message_payload(spec ? *spec : spec_, Value::make(std::move(s)).ref(), **view);
    }
    // A failed encode is reported as a test failure and gives an empty vector, so the caller's
    // comparison still runs without touching a missing result.
    std::vector<std::uint8_t> bytes(DynamicStruct s) const {
        auto encoded = encode(std::move(s));
        EXPECT_TRUE(encoded) << encoded.error().text();
        return encoded ? encoded->payload()->payload.bytes : std::vector<std::uint8_t>{};
    }
    trait::CodecResult<Value> decode(const MavlinkFrameOrPayload& input, const MessageSpec* spec = nullptr) const {
        auto view = registry_->read();
        return trait::decode_message_payload(spec ? *spec : spec_, input, **view);
    }
    // A negative crc_extra selects PROBE's own. Others are cut to a byte, so a caller's
    // `spec_.crc_extra + 1` stays a wrong value even at 255, where it wraps to 0.
    MavlinkFrameOrPayload payload(std::vector<std::uint8_t> data, std::uint32_t id = 300, int crc_extra = -1) const {
        MavlinkFrameOrPayload p;
        // Read before the vector is moved: the braced initializer runs left to right, so
        // `data.size()` written after the move would see a moved-from vector.
        const std::size_t n = data.size();
        p.value.emplace<1>(FramePayload{MavlinkPayload{id, std::move(data), n, MavLinkVersion::V2},
                                        static_cast<std::uint8_t>(crc_extra < 0 ? spec_.crc_extra : crc_extra)});
        return p;
    }
    // Success gives an empty string, which then fails the comparison with the expected error text.
    std::string error_of(DynamicStruct s) const {
        auto encoded = encode(std::move(s));
        return encoded ? "" : encoded.error().text();
    }

    reg::RegistryHandle registry_;
    MessageSpec spec_;
    MessageSpec wide_;
    exec_graph_runner::node::VariantList states_;
    exec_graph_runner::node::VariantList flags_;
};

// Little-endian, 26 bytes in total. The offsets used by the tests below are v 0 to 11, word 12,
// state 14, label 15 to 19, flags 20, signed_state 21 and ext 22 to 25.
const std::vector<std::uint8_t> probe_bytes = {
    0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0x40, 0x40,  // v (4-byte elements first)
    0x34, 0x12,                                         // word
    1, 'a', 'b', 'c', 'd', 'e', 5, 0,                   // state, label, flags, signed_state
    0xDD, 0xCC, 0xBB, 0xAA,                             // ext, after the base fields
};

TEST_F(Codec, FieldsGoOutInWireOrderAndComeBack) {
    // Indices into the declaration order: the base fields go by falling element size (float, u16,
    // then the bytes), equal sizes keep their declared order, and the extension follows whatever
    // its size. An array counts by its element, so char[5] sorts as one byte.
    EXPECT_EQ(spec_.wire_order, (std::vector<std::uint8_t>{5, 2, 0, 1, 3, 4, 6}));
    EXPECT_EQ(bytes(probe()), probe_bytes);
    auto decoded = decode(payload(probe_bytes));
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(exec_graph_runner::core::partial_eq(decoded->ref(), Value::make(probe()).ref()), true)
        << exec_graph_runner::core::debug_text(decoded->ref());
    // fields in declaration order, a char array as a list of u8
    EXPECT_EQ(decoded->ref().name_at(0), "state");
    EXPECT_EQ(*decoded->ref().field("label").field(4).downcast<std::uint8_t>(), 'e');
}

TEST_F(Codec, ShortListsArePaddedLongOnesCutAndZerosTruncated) {
    DynamicStruct s = probe();
    s.fields[1].second = list_of<std::uint8_t>({'x'});              // label: 4 zeros follow
    s.fields[5].second = list_of<float>({1.0f, 2.0f, 3.0f, 4.0f});  // the fourth is ignored
    s.fields[6].second = Value::make(std::uint32_t{0});             // the extension drops off
    // The first 22 bytes are the base fields; ext, now zero, would have filled the remaining four.
    std::vector<std::uint8_t> want(probe_bytes.begin(), probe_bytes.begin() + 22);
    want[15] = 'x';
    for (int i = 16; i < 20; ++i) want[static_cast<std::size_t>(i)] = 0;
    want.resize(21);  // signed_state 0 is cut too; flags (5) is the last non-zero byte
    EXPECT_EQ(bytes(std::move(s)), want);

    // `signed_state` is already 0 in the probe value, so the other six fields are the ones to
    // clear.
    DynamicStruct zeros = probe();
    zeros.fields[0].second = Value::make(EnumValue{states_, 0});
    zeros.fields[1].second = list_of<std::uint8_t>({});
    zeros.fields[2].second = Value::make(std::uint16_t{0});
    zeros.fields[3].second = Value::make(BitmaskValue{flags_, 0});
    zeros.fields[5].second = list_of<float>({});
    zeros.fields[6].second = Value::make(std::uint32_t{0});
    // Truncation stops at one byte, so a message of zeros is sent as a single zero and not as an
    // empty payload.
    EXPECT_EQ(bytes(std::move(zeros)), std::vector<std::uint8_t>{0});
}

TEST_F(Codec, TruncatedAndFullPayloadsDecodeAlike) {
    auto full = decode(payload(probe_bytes));
    // The cut falls after the label, at offset 20. The decoder has to supply zeros for the bytes
    // that are gone, which is what the checks on ext and flags show.
    std::vector<std::uint8_t> cut(probe_bytes.begin(), probe_bytes.begin() + 20);  // drops flags .. ext
    auto truncated = decode(payload(cut));
    ASSERT_TRUE(full && truncated);
    EXPECT_EQ(*truncated->ref().field("ext").downcast<std::uint32_t>(), 0u);
    EXPECT_EQ(truncated->ref().field("flags").downcast<BitmaskValue>()->bits, 0u);
    std::vector<std::uint8_t> padded = probe_bytes;
    // Surplus bytes after the 26 that PROBE reads are ignored up to 256; one more byte is refused,
    // even though it is zero.
    padded.resize(256, 0);
    auto exactly_256 = decode(payload(padded));
    ASSERT_TRUE(exactly_256) << exactly_256.error().text();
    EXPECT_EQ(exec_graph_runner::core::partial_eq(exactly_256->ref(), full->ref()), true);
    padded.push_back(0);
    EXPECT_EQ(decode(payload(padded)).error().text(), "payload too large");
}

TEST_F(Codec, IdsAndChecksumsAreChecked) {
    // The payload keeps PROBE's CRC extra, so the id is the only thing that differs.
    EXPECT_EQ(decode(payload(probe_bytes, 301)).error().kind(), CodecError::Kind::MessageIdMismatch);
    EXPECT_EQ(decode(payload(probe_bytes, 300, spec_.crc_extra + 1)).error().kind(), CodecError::Kind::ChecksumMismatch);

    // The raw payload has a fixed buffer with a separate length, so both must be set before a
    // frame is built from it.
    mavlink_dialects::MessagePayload raw;
    raw.id = 300;
    raw.length = probe_bytes.size();
    std::copy(probe_bytes.begin(), probe_bytes.end(), raw.bytes.begin());
    MavlinkFrameOrPayload frame;
    frame.value.emplace<0>(MavLinkFrame::build(3, 1, 1, raw, spec_.crc_extra));
    EXPECT_TRUE(decode(frame));
    // A frame carries a checksum and not the CRC extra itself. Building it with the wrong extra
    // gives a checksum that the decoder cannot reproduce from the spec.
    std::get<0>(frame.value) = MavLinkFrame::build(3, 1, 1, raw, static_cast<std::uint8_t>(spec_.crc_extra + 1));
    EXPECT_EQ(decode(frame).error().kind(), CodecError::Kind::ChecksumMismatch);
    // The frame for id 7 is still built with PROBE's CRC extra. Its checksum therefore agrees with
    // the spec, and the error must come from the id comparison.
    raw.id = 7;
    std::get<0>(frame.value) = MavLinkFrame::build(3, 1, 1, raw, spec_.crc_extra);
    const auto mismatch = decode(frame).error();
    EXPECT_EQ(mismatch.kind(), CodecError::Kind::MessageIdMismatch);
    // `expected` is the id of the spec and `actual` the id found in the frame.
    EXPECT_EQ(mismatch.expected(), 300u);
    EXPECT_EQ(mismatch.actual(), 7u);
}

TEST_F(Codec, EnumsTravelByNumberAndMustFitTheirField) {
    // a number that names no variant
    DynamicStruct s = probe();
    s.fields[0].second = Value::make(EnumValue{states_, 7});
    auto b = bytes(std::move(s));
    // Offset 14 is `state`: 12 bytes of v and 2 of word come before it.
    EXPECT_EQ(b[14], 7);
    auto decoded = decode(payload(b));
    ASSERT_TRUE(decoded);
    // The unnamed number survives the round trip unchanged; neither direction looks it up among
    // the variants.
    EXPECT_EQ(decoded->ref().field("state").downcast<EnumValue>()->value, 7u);

    // a variant that does not fit the byte is refused, not cut to 44
    DynamicStruct big = probe();
    big.fields[0].second = Value::make(EnumValue{states_, 300});
    EXPECT_EQ(error_of(std::move(big)), "enum value 300 does not fit the u8 field `state`");
    DynamicStruct big_signed = probe();
    // 128 would fit an unsigned byte, but the limit of an i8 is 127, so the check has to follow
    // the signedness of the field.
    big_signed.fields[4].second = Value::make(EnumValue{states_, 128});
    EXPECT_EQ(error_of(std::move(big_signed)), "enum value 128 does not fit the i8 field `signed_state`");

    // a negative number in a signed enum field is the enum reader's error
    std::vector<std::uint8_t> negative = probe_bytes;
    // Offset 21 is `signed_state`; as an i8, 0xFD is 253 - 256 = -3.
    negative[21] = 0xFD;  // -3
    EXPECT_EQ(decode(payload(negative)).error().text(), "invalid enum: -3");
    // a value of the wrong kind is the registry writer's error
    DynamicStruct wrong = probe();
    // The number 1 is a valid state, but a plain u8 is not an enum value and is not converted.
    wrong.fields[0].second = Value::make(std::uint8_t{1});
    EXPECT_EQ(error_of(std::move(wrong)), "expected enum");
}

TEST_F(Codec, FlagSetsAreMaskedToTheirKnownBits) {
    std::vector<std::uint8_t> all = probe_bytes;
    // Offset 20 is `flags`; of the eight bits set, 0xFF & 5 leaves 5.
    all[20] = 0xFF;
    auto decoded = decode(payload(all));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->ref().field("flags").downcast<BitmaskValue>()->bits, 5u);
}

TEST_F(Codec, ValuesOfTheWrongShapeAreRefused) {
    // Calls the codec directly because the `encode` helper wraps its argument in a struct, and
    // here the value must not be one.
    auto view = registry_->read();
    EXPECT_EQ(trait::encode_message_payload(spec_, Value::make(std::uint8_t{1}).ref(), **view).error().text(),
              "expected struct");
    DynamicStruct missing = probe();
    // Removes ext: an extension field may be dropped from the wire when zero, but the value to
    // encode must still have it.
    missing.fields.pop_back();
    EXPECT_EQ(error_of(std::move(missing)), "field not found");
    DynamicStruct scalar_for_list = probe();
    scalar_for_list.fields[5].second = Value::make(1.0f);
    EXPECT_EQ(error_of(std::move(scalar_for_list)), "expected list");
    DynamicStruct wider = probe();
    // The number 1 would fit a u16. The refusal is about the type of the value, so there is no
    // narrowing.
    wider.fields[2].second = Value::make(std::uint32_t{1});
    EXPECT_EQ(error_of(std::move(wider)), "expected u16");
    DynamicStruct double_for_float = probe();
    double_for_float.fields[5].second = list_of<double>({1.0});
    EXPECT_EQ(error_of(std::move(double_for_float)), "expected f32");
    // fields in another order are found by name
    DynamicStruct reordered = probe();
    // Swaps state and ext, which leaves the wire order untouched because it comes from the spec.
    std::swap(reordered.fields[0], reordered.fields[6]);
    EXPECT_EQ(bytes(std::move(reordered)), probe_bytes);
}

TEST_F(Codec, AWireOrderThatDoesNotFitItsFieldsIsAnInternalError) {
    MessageSpec twice = spec_;
    // Lists index 0 twice, so `state` is written twice. The last byte of ext is non-zero, so
    // nothing is truncated and the result is 26 + 1 = 27 bytes.
    twice.wire_order = {5, 2, 0, 0, 1, 3, 4, 6};
    auto encoded = encode(probe(), &twice);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->payload()->payload.bytes.size(), probe_bytes.size() + 1);
    MavlinkFrameOrPayload p = payload(encoded->payload()->payload.bytes);
    EXPECT_TRUE(decode(p, &twice));  // the later bytes land in `state`

    MessageSpec missing = spec_;
    // Without index 6 the decoder never reads ext and cannot give the field a value.
    missing.wire_order = {5, 2, 0, 1, 3, 4};
    EXPECT_EQ(decode(payload(probe_bytes), &missing).error().text(), "invalid index");
    MessageSpec outside = spec_;
    // PROBE has seven fields, so the valid indices are 0 to 6.
    outside.wire_order = {9};
    EXPECT_EQ(encode(probe(), &outside).error().text(), "invalid index");
    EXPECT_EQ(decode(payload(probe_bytes), &outside).error().text(), "invalid index");
}

TEST_F(Codec, FieldsNeedingMoreThan256BytesFailToDecode) {
    // WIDE declares 256 bytes; a spec that reads one more element runs out of buffer
    MessageSpec longer = wide_;
    // The field list is shared and const, so it is copied, extended and put into a new shared
    // pointer; `wide_` keeps its two fields.
    std::vector<FieldSpec> fields = *wide_.fields;
    // An array length of 0 marks a single value. This adds one byte, so the spec now needs 257.
    fields.push_back(FieldSpec{"c", std::nullopt, MavlinkScalarType::UInt8, 0});
    longer.fields = std::make_shared<const std::vector<FieldSpec>>(std::move(fields));
    longer.wire_order.push_back(2);
    // WIDE's CRC extra has to be passed because the helper would use PROBE's. Three bytes are
    // enough for WIDE, as the missing 253 read as zeros; with the longer spec the read past byte
    // 256 fails.
    MavlinkFrameOrPayload p = payload({1, 2, 3}, 7, wide_.crc_extra);
    EXPECT_TRUE(decode(p, &wide_));
    EXPECT_EQ(decode(p, &longer).error().text(), "buffer too short");
}

// `custom_mode`, the one field wider than a byte, comes first on the wire as four zeros. The last
// byte is non-zero, so cutting trailing zeros would leave the nine bytes as they are.
TEST(Heartbeat, IsTheGroundStationPayload) {
    const MavlinkFrameOrPayload h = trait::heartbeat_payload();
    ASSERT_NE(h.payload(), nullptr);
    EXPECT_EQ(h.payload()->crc_extra, 50);
    EXPECT_EQ(h.payload()->payload.id, 0u);
    EXPECT_EQ(h.payload()->payload.bytes, (std::vector<std::uint8_t>{0, 0, 0, 0, 6, 8, 0, 4, 3}));
    EXPECT_EQ(h.payload()->payload.length, 9u);
}

}  // namespace
}  // namespace plugin_mavlink::testing
