// The plugin's value types (JSON, text and reflected forms, framing), the plugin set-up in a
// registry, and the registration of dialect types.

#include <boost/json/parse.hpp>

#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/nodes/variables/global_variables.hpp"
#include "exec-graph-runner/registry/runtime_types.hpp"
#include "exec-graph-runner/registry/serialize.hpp"
#include "exec-graph-runner/registry/traits.hpp"
#include "plugin-mavlink/tests/mavlink_test_support.hpp"
#include "support/json/write.hpp"
#include "support/text/debug.hpp"

namespace plugin_mavlink::testing {
namespace {

namespace core = exec_graph_runner::core;
using core::DynamicStruct;
using core::Value;
using exec_graph_toolbox::registry::ContainerKind;
using exec_graph_toolbox::registry::DataTypeId;
using mavlink_dialects::MavLinkFrame;
using mavlink_dialects::MavLinkVersion;
using message::FramePayload;
using message::MavlinkFrameOrPayload;
using message::MavlinkHeader;
using message::MavlinkPayload;

// Fixture for the value type tests. Its registry is built with no dialect set, and the ids of the
// two single types are looked up once, so the helpers below can be given a type id directly. The
// ids belong to this registry and must not be used with one built elsewhere.
class ValueTypes : public ::testing::Test {
protected:
    // The lookups are dereferenced without a check, so the plugin must already have registered
    // both names when the constructor body runs.
    ValueTypes() : registry_(registry_with(std::nullopt)) {
        auto view = registry_->read();
        frame_ = *(**view).parse_data_type("mavlink_frame");
        header_ = *(**view).parse_data_type("mavlink_header");
    }
    // Deserializes JSON text as the given type. boost::json::parse throws on malformed text, so
    // test inputs must be well-formed JSON; what comes back as an error result is then about the
    // shape or the values, not the syntax.
    support::Result<Value> read(DataTypeId type, std::string_view json) {
        auto view = registry_->read();
        return reg::deserialize_value(**view, type, boost::json::parse(json));
    }
    // Returns the error message, or an empty string when the read succeeds. Comparing with a
    // non-empty expected message therefore also fails if bad input is wrongly accepted.
    std::string error_of(DataTypeId type, std::string_view json) {
        auto r = read(type, json);
        return r ? "" : r.error().message();
    }
    // Serializes to compact JSON, so key order and spacing can be compared literally. A failed
    // serialization is recorded as a non-fatal failure and gives an empty string, which lets the
    // calling test go on to its own comparison.
    std::string write(DataTypeId type, const Value& v) {
        auto view = registry_->read();
        auto json = reg::serialize_value(**view, type, v.ref());
        EXPECT_TRUE(json) << json.error().message();
        return json ? support::json::write_compact_json(*json) : "";
    }
    // Keeps the scalar part of a single type's id and swaps the container kind, which turns the
    // header type into its option or array form without a lookup by name.
    static DataTypeId form(DataTypeId single, ContainerKind kind) { return DataTypeId::concrete(single.scalar(), kind); }

    reg::RegistryHandle registry_;
    DataTypeId frame_;
    DataTypeId header_;
};

TEST_F(ValueTypes, DefaultsAndRoundTrips) {
    // A default value holds the payload variant, not the frame variant. Its length is 255 although
    // it has no bytes, so the two are independent in this type.
    EXPECT_EQ(write(frame_, Value::make(MavlinkFrameOrPayload{})),
              R"({"Payload":{"payload":{"id":0,"payload":[],"length":255,"version":"V2"},"crc_extra":0}})");
    // The JSON order of the fields differs from the C++ member order: the struct is initialised
    // with message_id first, while the text puts it third.
    EXPECT_EQ(write(header_, Value::make(MavlinkHeader{})), R"({"system_id":0,"component_id":0,"message_id":0,"sequence":0})");

    // A frame with a signature and distinct values, so that a swapped field shows up in the text.
    // The version is not set and comes out as V2.
    MavLinkFrame f;
    f.incompat_flags = 1;
    f.sequence = 9;
    f.system_id = 2;
    f.component_id = 3;
    f.payload.id = 33;
    // The length decides how many bytes are written: with length 2 and just the first byte set to
    // 7, the JSON payload is [7,0].
    f.payload.length = 2;
    f.payload.bytes[0] = 7;
    // The checksum is arbitrary and need not match the content: 0xBEEF is written as 48879, and
    // the read further down returns it as stored.
    f.checksum = 0xBEEF;
    f.signature = mavlink_dialects::FrameSignature{4, 123456, {1, 2, 3, 4, 5, 6}};
    MavlinkFrameOrPayload frame;
    // Index 0 is the frame alternative and index 1 the payload one. Tests here pick the variant by
    // index, so reordering the alternatives would break them.
    frame.value.emplace<0>(f);
    const std::string text = write(frame_, Value::make(frame));
    EXPECT_EQ(text,
              R"({"Frame":{"header":{"version":"V2","payload_length":2,"incompat_flags":1,"compat_flags":0,"sequence":9,)"
              R"("system_id":2,"component_id":3,"message_id":33,"_marker_version":null},"payload":{"id":33,"payload":[7,0],)"
              R"("length":2,"version":"V2"},"checksum":48879,"signature":{"link_id":4,"timestamp":{"raw":123456},)"
              R"("value":[1,2,3,4,5,6]}}})");
    // Reading the text back and comparing whole values covers parts that are easy to lose, such as
    // the signature, its timestamp and the stored checksum.
    auto back = read(frame_, text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->get<MavlinkFrameOrPayload>(), frame);

    // the option and array forms
    EXPECT_EQ(write(form(header_, ContainerKind::Option), Value::make(std::optional<MavlinkHeader>())), "null");
    // The two elements use different spellings, one positional and one with named fields, to show
    // that the form is chosen per element and not for the array as a whole.
    auto list = read(form(header_, ContainerKind::Array), "[[1,190,0,7],{\"system_id\":2,\"component_id\":1,\"message_id\":3,\"sequence\":4}]");
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(list->get<std::vector<MavlinkHeader>>().size(), 2u);
    EXPECT_EQ(error_of(form(header_, ContainerKind::Array), "{}"), "invalid type: map, expected a sequence");
}

TEST_F(ValueTypes, HeaderReadsObjectsAndArraysOfExactlyItsFields) {
    // Positional input follows the JSON field order: 1 is system_id, 190 component_id, 0
    // message_id and 7 sequence. The expected C++ value lists the same numbers as 0, 1, 190, 7.
    auto h = read(header_, "[1,190,0,7]");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->get<MavlinkHeader>(), (MavlinkHeader{0, 1, 190, 7}));
    // Named input may come in any order, and the unknown key "other" is ignored rather than
    // rejected.
    auto extra = read(header_, R"({"sequence":7,"other":1,"message_id":0,"component_id":190,"system_id":1})");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->get<MavlinkHeader>(), h->get<MavlinkHeader>());
    // Too few and too many elements give different messages: three elements name the struct and
    // its 4 fields, while five are reported as a surplus.
    EXPECT_EQ(error_of(header_, "[1,190,0]"), "invalid length 3, expected struct MavlinkHeader with 4 elements");
    EXPECT_EQ(error_of(header_, "[1,190,0,7,9]"), "invalid length 5, expected fewer elements in array");
    // 256 is one past the largest u8. It has to be refused, since a silent narrowing would turn it
    // into system 0.
    EXPECT_EQ(error_of(header_, R"({"system_id":256,"component_id":1,"message_id":0,"sequence":0})"),
              "invalid value: integer `256`, expected u8");
    EXPECT_EQ(error_of(header_, R"({"system_id":1,"component_id":1,"message_id":0})"), "missing field `sequence`");
}

TEST_F(ValueTypes, FrameOrPayloadIsAMapWithOneVariantKey) {
    // The keys are deliberately not in written order. A length of 9 with an empty byte list is
    // accepted, so reading does not tie the length to the number of bytes.
    auto p = read(frame_, R"({"Payload":{"crc_extra":50,"payload":{"version":"V2","id":0,"payload":[],"length":9}}})");
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->get<MavlinkFrameOrPayload>().payload()->crc_extra, 50);
    EXPECT_EQ(p->get<MavlinkFrameOrPayload>().payload()->payload.length, 9u);
    // Pairs of input and a fragment of the expected message. They cover a positional body, a bare
    // variant name, two keys or none, a scalar, a key in the wrong case, and an unknown version
    // inside a valid payload.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"Payload":[{"id":0,"payload":[],"length":9,"version":"V2"},50]})", "expected struct variant"},
        {R"("Frame")", "invalid type: unit variant, expected newtype variant"},
        {R"("Payload")", "invalid type: unit variant, expected struct variant"},
        {R"({"Frame":1,"Payload":2})", "map with a single key"},
        {R"({})", "map with a single key"},
        {"42", "invalid type: integer `42`, expected string or map"},
        {R"({"frame":{}})", "unknown variant `frame`, expected `Frame` or `Payload`"},
        {R"({"Payload":{"crc_extra":1,"payload":{"id":0,"payload":[],"length":9,"version":"V3"}}})", "unknown variant `V3`"},
    };
    for (const auto& [json, error] : cases) {
        const std::string got = error_of(frame_, json);
        // A substring search, as the fragments leave out the rest of the message. If the read
        // succeeds, the text is empty and no fragment is found, so wrong acceptance fails here
        // too.
        EXPECT_NE(got.find(error), std::string::npos) << json << " gave " << got;
    }
}

TEST_F(ValueTypes, FrameRecordsNeedTheirMarkerButNotTheirSignature) {
    // The header object is left without its closing brace so that the uses below can add the
    // marker field, or leave it out, before closing it. The version is spelled as a map with a
    // null value here and as a plain string in the payload; both are read.
    const std::string header = R"({"version":{"V1":null},"payload_length":1,"incompat_flags":0,"compat_flags":0,)"
                               R"("sequence":1,"system_id":1,"component_id":1,"message_id":3)";
    const std::string rest = R"(,"payload":{"id":3,"payload":[5],"length":1,"version":"V1"},"checksum":1})";
    // There is no signature key in this input. That is accepted and leaves the signature empty,
    // unlike the marker, whose absence is an error.
    auto unsigned_frame = read(frame_, R"({"Frame":{"header":)" + header + R"(,"_marker_version":null})" + rest + "}");
    ASSERT_TRUE(unsigned_frame) << unsigned_frame.error().message();
    // The pointer refers into the value held by unsigned_frame, which must outlive it. It is
    // checked for null before use because the value could hold the other variant.
    const MavLinkFrame* f = unsigned_frame->get<MavlinkFrameOrPayload>().frame();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->version(), MavLinkVersion::V1);
    EXPECT_FALSE(f->signature);
    EXPECT_EQ(error_of(frame_, R"({"Frame":{"header":)" + header + "}" + rest + "}"), "missing field `_marker_version`");
    // The marker must be null as well as present. Here any error will do, so the wording is not
    // pinned down.
    EXPECT_NE(error_of(frame_, R"({"Frame":{"header":)" + header + R"(,"_marker_version":1})" + rest + "}"), "");
}

TEST_F(ValueTypes, TextForms) {
    using support::text::debug;
    EXPECT_EQ(core::debug_text(Value::make(MavlinkHeader{0, 1, 190, 7}).ref()),
              "MavlinkHeader { system_id: 1, component_id: 190, message_id: 0, sequence: 7 }");
    MavlinkFrameOrPayload zeros;
    // Trailing zero bytes are dropped from the V2 debug text, but one byte is kept: [0, 0, 0]
    // prints as [0]. The length still prints as 3, as it is a separate field.
    zeros.value.emplace<1>(FramePayload{MavlinkPayload{5, {0, 0, 0}, 3, MavLinkVersion::V2}, 0});
    EXPECT_EQ(core::debug_text(Value::make(zeros).ref()), "payload { id: 5, payload: [0], length: 3, version: V2 }");
    MavlinkFrameOrPayload v1;
    // A zero in the middle stays, so [1, 0, 2] prints in full, and the length of 9 is shown as
    // given although there are three bytes.
    v1.value.emplace<1>(FramePayload{MavlinkPayload{5, {1, 0, 2}, 9, MavLinkVersion::V1}, 0});
    EXPECT_EQ(core::debug_text(Value::make(v1).ref()), "payload { id: 5, payload: [1, 0, 2], length: 9, version: V1 }");
    EXPECT_EQ(core::debug_text(Value::make(MavlinkFrameOrPayload{}).ref()),
              "payload { id: 0, payload: [], length: 255, version: V2 }");
}

TEST_F(ValueTypes, ReflectedForms) {
    // Fields in another order plus one the header lacks. Conversion goes by name, so both are
    // tolerated and the result is message 3 from system 1, component 190, sequence 7.
    DynamicStruct other_order;
    other_order.insert("sequence", Value::make(std::uint8_t{7}));
    other_order.insert("extra", Value::make(1.5));
    other_order.insert("message_id", Value::make(std::uint32_t{3}));
    other_order.insert("component_id", Value::make(std::uint8_t{190}));
    other_order.insert("system_id", Value::make(std::uint8_t{1}));
    const Value dynamic = Value::make(other_order);
    const auto header = core::from_reflect_as<MavlinkHeader>(dynamic.ref());
    ASSERT_TRUE(header);
    EXPECT_EQ(*header, (MavlinkHeader{3, 1, 190, 7}));
    // Fields keep their insertion order, so index 2 is message_id. The number 3 would fit, but a
    // u8 is not widened to the u32 the field needs, and the conversion fails.
    other_order.fields[2].second = Value::make(std::uint8_t{3});  // message_id of the wrong width
    EXPECT_FALSE(core::from_reflect_as<MavlinkHeader>(Value::make(other_order).ref()));

    // equality by name; a fifth field makes it unequal
    const Value h = Value::make(MavlinkHeader{3, 1, 190, 7});
    // The dynamic copy of a header has the same four names and values and compares equal. The
    // hand-built one also carries "extra", so it does not, even though converting it gives the
    // same header.
    EXPECT_EQ(core::partial_eq(h.ref(), core::to_dynamic(h.ref()).ref()), true);
    EXPECT_EQ(core::partial_eq(h.ref(), dynamic.ref()), false);

    // applying: by name, field by field, stopping at a type mismatch
    Value target = Value::make(MavlinkHeader{});
    DynamicStruct partial;
    partial.insert("sequence", Value::make(std::uint8_t{9}));
    // A double for a u8 field, placed second on purpose: sequence has been applied by the time
    // this one fails.
    partial.insert("system_id", Value::make(1.0));
    auto applied = core::apply(target.as_mut(), Value::make(partial).ref());
    ASSERT_FALSE(applied);
    // The failed apply is not rolled back. The 9 written before the mismatch stays, so callers
    // cannot assume an unchanged target after an error.
    EXPECT_EQ(target.get<MavlinkHeader>().sequence, 9);

    Value frame = Value::make(MavlinkFrameOrPayload{});
    auto mismatch = core::apply(frame.as_mut(), h.ref());
    ASSERT_FALSE(mismatch);
    // The first argument is the type of the value being applied, the second the type of the
    // target.
    EXPECT_EQ(mismatch.error(), core::ApplyError::type_mismatch("plugin_mavlink::message::MavlinkHeader",
                                                                "plugin_mavlink::message::MavlinkFrameOrPayload"));
    // With a mismatch of the whole type nothing is written, in contrast to the partial apply
    // above.
    EXPECT_EQ(frame.get<MavlinkFrameOrPayload>(), MavlinkFrameOrPayload{});
    // The frame type does not support a reflected clone, and the error carries its type path. It
    // does not compare equal even to itself through reflection, whereas a header can be cloned.
    EXPECT_EQ(core::clone(frame.ref()).error().type_path, "plugin_mavlink::message::MavlinkFrameOrPayload");
    EXPECT_FALSE(core::partial_eq(frame.ref(), frame.ref()));
    EXPECT_TRUE(core::clone(h.ref()));

    // serializing a value of another type is the typed access error
    auto view = registry_->read();
    EXPECT_EQ(reg::serialize_value(**view, header_, frame.ref()).error().message(),
              "wrong data type, expected plugin_mavlink::message::MavlinkHeader");
}

TEST_F(ValueTypes, FramingKeepsFramesAndNumbersPayloadsPerDestination) {
    // Starts well away from zero so that a frame number taken from the counter cannot be mistaken
    // for a default.
    std::atomic<std::uint8_t> sequence{200};
    MavlinkFrameOrPayload p = trait::heartbeat_payload();
    auto framed = message::frame_or_payload_to_frame(p, sequence, 255, 190);
    ASSERT_TRUE(framed);
    // The frame gets the counter's value from before the increment: 200 goes into the frame and
    // 201 is left for the next payload.
    EXPECT_EQ(framed->sequence, 200);
    EXPECT_EQ(sequence.load(), 201);
    EXPECT_EQ(framed->version(), MavLinkVersion::V2);
    EXPECT_EQ(framed->system_id, 255);
    EXPECT_EQ(framed->component_id, 190);
    // The checksum is computed while framing and depends on the payload's crc_extra, which is 50
    // for the MAVLink heartbeat.
    EXPECT_TRUE(framed->checksum_matches(50));

    MavlinkFrameOrPayload as_frame;
    as_frame.value.emplace<0>(*framed);
    // The ids 1 and 1 differ from those in the frame, which shows that they are ignored for a
    // value that is already a frame. The counter is not advanced either.
    auto again = message::frame_or_payload_to_frame(as_frame, sequence, 1, 1);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *framed);  // sequence, ids and checksum as stored
    EXPECT_EQ(sequence.load(), 201);

    MavlinkFrameOrPayload huge;
    // 256 bytes is one more than the one-byte length of a frame can express.
    huge.value.emplace<1>(FramePayload{MavlinkPayload{1, std::vector<std::uint8_t>(256, 1), 256, MavLinkVersion::V2}, 0});
    EXPECT_EQ(message::frame_or_payload_to_frame(huge, sequence, 1, 1).error().message(),
              "payload of 256 bytes does not fit a frame");
    // A refused payload uses up no sequence number, so the receiver sees no gap.
    EXPECT_EQ(sequence.load(), 201);
}

// ---- the plugin in a registry ----

TEST(PluginSetUp, RegistersTraitTypesNodesAndTheIdGlobals) {
    const reg::RegistryHandle registry = registry_with(std::nullopt);
    auto view = registry->read();
    // This reference points into the registry reached through view, so view has to stay alive for
    // the rest of the test.
    const reg::Registry& r = **view;
    ASSERT_NE(reg::get_trait_name<trait::MessageSpec>(r), nullptr);
    EXPECT_EQ(*reg::get_trait_name<trait::MessageSpec>(r), "MAVLinkMessage");

    const auto frame = r.parse_data_type("mavlink_frame");
    const auto header = r.parse_data_type("mavlink_header");
    ASSERT_TRUE(frame && header);
    // The header's id directly follows the frame's. Registering another type between the two would
    // break this.
    EXPECT_EQ(header->scalar().value, frame->scalar().value + 1);
    const reg::TypeDocs* frame_docs = r.type_docs(frame->scalar());
    const reg::TypeDocs* header_docs = r.type_docs(header->scalar());
    EXPECT_EQ(frame_docs->help_text, "Opaque MAVLink message.");
    EXPECT_EQ(frame_docs->theme, reg::Color::Gray);
    EXPECT_EQ(frame_docs->kind, reg::TypeDocsKind::Plain);
    EXPECT_EQ(frame_docs->category, 3);
    EXPECT_EQ(header_docs->kind, reg::TypeDocsKind::Struct);
    EXPECT_EQ(header_docs->theme, reg::Color::Red);
    ASSERT_EQ(header_docs->fields->size(), 4u);
    EXPECT_EQ((*header_docs->fields)[2].name, "message_id");
    EXPECT_EQ(r.type_display_name((*header_docs->fields)[2].data_type), "u32");
    // The header type is marked as comparable and the frame type is not. The frame is also
    // documented as a plain type without fields, and has no make node.
    EXPECT_TRUE(r.types().type_traits(header->scalar()).contains("Eq"));
    EXPECT_FALSE(r.types().type_traits(frame->scalar()).contains("Eq"));
    EXPECT_EQ(r.node_entry("struct/mavlink_header/make")->docs.label, "Make Mavlink_header");
    EXPECT_TRUE(r.has_node("struct/mavlink_header/break"));
    EXPECT_FALSE(r.has_node("struct/mavlink_frame/make"));

    const reg::NodeEntry* send = r.node_entry("mavlink/udp/send");
    ASSERT_NE(send, nullptr);
    EXPECT_EQ(send->docs.label, "Mavlink Send");
    EXPECT_EQ(reg::category_path_text(*send->docs.category), "Robotics/Mavlink");
    ASSERT_EQ(send->docs.data_inputs.size(), 3u);
    EXPECT_EQ(send->docs.data_inputs[0].description,
              "Local Host:Post to bind the socket to, use port 0 to automatically allocate a free port.");
    // The second input has a default address; the third has none, so its value must come from
    // elsewhere.
    EXPECT_EQ(send->docs.data_inputs[1].default_value->get(), boost::json::value("127.0.0.1:14550"));
    EXPECT_FALSE(send->docs.data_inputs[2].default_value);
    const reg::NodeEntry* decode = r.node_entry("mavlink/decode");
    ASSERT_EQ(decode->docs.flow_outputs.size(), 2u);
    EXPECT_EQ(decode->docs.flow_outputs[1].description, "Triggered when decoding fails (e.g. wrong message type).");
    EXPECT_EQ(r.node_entry("mavlink/encode/heartbeat")->docs.data_outputs[0].description, "Encoded frame");
    for (const char* name : {"mavlink/udp/recv", "mavlink/udp/send_frame", "mavlink/udp/recv_frame", "mavlink/encode"})
        EXPECT_EQ(reg::category_path_text(*r.node_entry(name)->docs.category), "Robotics/Mavlink") << name;
    // no flow input on the receivers, no flow pin at all on encode and heartbeat
    EXPECT_TRUE(r.node_entry("mavlink/udp/recv")->docs.flow_inputs.empty());
    EXPECT_TRUE(r.get_node("mavlink/encode")->signature(r).inputs.size() == 1);

    // the graph set-up
    ASSERT_EQ(r.graph_initializers().empty(), false);
    auto resources = exec_graph_runner::graph::GraphResources::make();
    // Set beforehand to another value of another type, a double 1.0. After the initializers run
    // the global must read as the u8 255, so an initializer that kept existing entries would fail
    // here.
    resources->resource<exec_graph_runner::nodes::variables::GlobalVariables>()->set("MAV_SYS_ID", Value::make(1.0));
    for (const auto& init : r.graph_initializers()) init(*resources);
    auto globals = resources->resource<exec_graph_runner::nodes::variables::GlobalVariables>();
    EXPECT_EQ(globals->get("MAV_SYS_ID")->get<std::uint8_t>(), 255);
    EXPECT_EQ(globals->get("MAV_COMP_ID")->get<std::uint8_t>(), 190);
}

TEST(PluginSetUp, ASecondInitialisationIsAnErrorNotAStop) {
    const reg::RegistryHandle registry = registry_with(std::nullopt);
    // The node count before the second attempt, compared afterwards to show that the failed set-up
    // added no nodes.
    std::size_t nodes = 0;
    (**registry->read()).for_each_node([&](auto, const auto&) { ++nodes; });
    // The registry already holds this plugin's nodes, so a second instance collides on a name. The
    // collision has to come back as an error result that the caller can handle.
    MavlinkPlugin again(std::nullopt, 1, 1);
    auto second = again.init(registry);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "node with name `mavlink/udp/send` already registered");
    std::size_t after = 0;
    (**registry->read()).for_each_node([&](auto, const auto&) { ++after; });
    EXPECT_EQ(after, nodes);
}

// ---- dialect types ----

TEST(DialectTypes, VariantNames) {
    // In each word between underscores the first character is kept and the rest is lowered:
    // "3D_FIX" gives "3d_Fix". A lower-case start is not raised, and a double underscore survives
    // as an empty word.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"NAV_RETURN_TO_LAUNCH", "Nav_Return_To_Launch"}, {"A__B", "A__B"}, {"abc", "abc"}, {"3D_FIX", "3d_Fix"},
        {"UNINIT", "Uninit"}, {"NAV_TAKEOFF", "Nav_Takeoff"}, {"", ""}};
    for (const auto& [entry, variant] : cases) EXPECT_EQ(ext_types::mavlink::variant_name_of(entry), variant) << entry;
}

TEST(DialectTypes, EnumsFlagSetsAndMessagesBecomeDataTypes) {
    // Must be created before the registry, because the error about the empty enum is logged while
    // the types are being registered.
    LogCapture logs;
    const reg::RegistryHandle registry = registry_with(set_of(dialect_xml(R"(
      <enum name="MODE"><description>Modes.</description><entry name="MODE_AUTO_RTL" value="3"/></enum>
      <enum name="BITS" bitmask="true"><entry name="BITS_A" value="1"/><entry name="BITS_B" value="2"/></enum>
      <enum name="EMPTY"/>)", R"(
      <message id="12" name="NAMED"><description>Named.</description>
        <field type="char[20]" name="name">The name.</field><field type="uint8_t" name="mode" enum="MODE"/>
        <field type="uint16_t" name="bits" enum="BITS"/><field type="uint8_t" name="other" enum="ELSEWHERE"/>
        <field type="uint8_t[2]" name="modes" enum="MODE"/><field type="uint8_t" name="empty" enum="EMPTY"/></message>)")));
    auto view = registry->read();
    const reg::Registry& r = **view;
    // An enum without entries is logged and skipped. It does not stop the registration of the
    // other enums or of the message that refers to it.
    EXPECT_EQ(logs.at(support::log::Level::error),
              std::vector<std::string>{"failed to register MAVLink enum `EMPTY`, enum must have at least one variant"});
    const auto mode = r.parse_data_type("mavlink/enums/MODE");
    ASSERT_TRUE(mode);
    // The enum's own name is cut from the front of the entry before the case change: MODE_AUTO_RTL
    // becomes AUTO_RTL and then Auto_Rtl.
    EXPECT_EQ((*reg::enum_variants_of(r, *mode))[0].name, "Auto_Rtl");
    EXPECT_EQ(r.type_docs(mode->scalar())->help_text, "Modes.");
    EXPECT_EQ(r.type_docs(mode->scalar())->category, 5);
    EXPECT_TRUE(reg::bitmask_flags_of(r, *r.parse_data_type("mavlink/enums/BITS")));
    EXPECT_TRUE(r.has_node("enum/mavlink/enums/MODE/switch"));
    EXPECT_TRUE(r.has_node("bitmask/mavlink/enums/BITS/make"));

    const auto named = r.parse_data_type("mavlink/messages/NAMED");
    ASSERT_TRUE(named);
    EXPECT_TRUE(r.types().type_traits(named->scalar()).contains("MAVLinkMessage"));
    EXPECT_TRUE(r.has_node("struct/mavlink/messages/NAMED/make"));
    const auto& fields = *r.type_docs(named->scalar())->fields;
    std::vector<std::string> types;
    for (const auto& f : fields) types.push_back(r.type_display_name(f.data_type));
    // char[20] becomes an array of u8, and an array field with an enum an array of that enum.
    // Fields whose enum is unknown (ELSEWHERE) or was skipped (EMPTY) fall back to their integer
    // type, u8.
    EXPECT_EQ(types, (std::vector<std::string>{"array<u8>", "mavlink/enums/MODE", "mavlink/enums/BITS", "u8",
                                               "array<mavlink/enums/MODE>", "u8"}));
    EXPECT_EQ(fields[0].description, "The name.");
    const trait::MessageSpec* spec = ext_types::mavlink::find_message_spec(r, *named);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->message_id, 12u);
    // The data type says just array<u8>; the fixed size of 20 is kept in the message spec.
    EXPECT_EQ((*spec->fields)[0].array_length, 20);
    EXPECT_FALSE((*spec->fields)[0].enum_type);
    EXPECT_EQ((*spec->fields)[1].enum_type, mode->scalar());
    EXPECT_TRUE((*spec->fields)[2].bitmask);
    // The union of the declared flags: 1 and 2 give 3.
    EXPECT_EQ((*spec->fields)[2].known_bits, 3u);
    EXPECT_FALSE((*spec->fields)[3].enum_type);

    // Shares its scalar with the message type, so the lookup must consider the container kind too:
    // an array of messages is not itself a message.
    const DataTypeId array = DataTypeId::concrete(named->scalar(), ContainerKind::Array);
    EXPECT_EQ(ext_types::mavlink::find_message_spec(r, array), nullptr);
    EXPECT_EQ(ext_types::mavlink::not_a_mavlink_message(r, array).message(),
              "type array<mavlink/messages/NAMED> is not a MAVLink message");
}

// A set that is present but empty must behave like no set at all, measured here by the number of
// registered nodes.
TEST(DialectTypes, AnEmptySetRegistersNothing) {
    const reg::RegistryHandle plain = registry_with(std::nullopt);
    const reg::RegistryHandle empty = registry_with(ext_types::mavlink::MavlinkTypeSet{});
    EXPECT_EQ((**plain->read()).node_count(), (**empty->read()).node_count());
}

}  // namespace
}  // namespace plugin_mavlink::testing
