// Values as ROS 2 samples (wire layouts of imported types, CDR both ways, refused samples),
// ROS 2 names and their DDS forms, node name sanitising and the service type split.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/reflect.hpp"
#include "plugin-ros2/dds/naming.hpp"
#include "plugin-ros2/ext_types/ros2_import.hpp"
#include "plugin-ros2/nodes/sample.hpp"
#include "plugin-ros2/nodes/service_client.hpp"
#include "plugin-ros2/nodes/utils/node.hpp"
#include "plugin-ros2/tests/ros2_import_fixture.hpp"
#include "support/text/debug.hpp"

namespace plugin_ros2::nodes::sample {
namespace {

namespace core = exec_graph_runner::core;
using Bytes = std::vector<unsigned char>;

// gtest builds a new fixture for each test, so the registry is fresh every time. A test may
// therefore rename the ROS 2 type of `uuid` without affecting the others.
class Samples : public ::testing::Test {
protected:
    void SetUp() override {
        ext_types::Ros2TypeSet set;
        // Point and Nothing come before Shape, which uses them, the order in which the collection
        // delivers a set. Shape has one field for each case of interest: string, sequence of
        // messages, fixed array, byte sequence, field-less message and boolean.
        set.messages = {
            {"geo/Point", {{"x", "float64", false}, {"y", "float64", false}}},
            {"geo/Nothing", {}},
            {"geo/Shape",
             {{"name", "string", false},
              {"pts", "geo/Point", true},
              {"ids", "int32", true, 3},
              {"raw", "uint8", true},
              {"nothing", "geo/Nothing", false},
              {"on", "bool", false}}},
        };
        // The import registers the names below `ros2/`, so `geo/Shape` is looked up as
        // `ros2/geo/Shape` in the tests.
        ext_types::ros2_import::import_ros2_definitions(r, set);
    }
    // Both results are dereferenced unchecked, so this is just for types known to have a wire
    // form. A test of a refusal calls `wire_type_of` itself.
    WireTypePtr layout(std::string_view type) { return *wire_type_of(r, *r.parse_data_type(type)); }

    static core::Value point(double x, double y) {
        core::DynamicStruct p;
        p.insert("x", core::Value::make(x));
        p.insert("y", core::Value::make(y));
        return core::Value::make(std::move(p));
    }
    // The caller chooses the length of `ids`, so a test can build a value that does not fit the
    // declared `int32[3]`; the rest is fixed.
    static core::Value shape(std::vector<std::int32_t> ids) {
        core::DynamicStruct s;
        s.insert("name", core::Value::make(std::string("tri")));
        // A sequence of messages is a list of values, while the primitive sequences below are
        // typed arrays.
        core::DynamicList pts;
        pts.items = {point(1, 2), point(-3, 4.5)};
        s.insert("pts", core::Value::make(std::move(pts)));
        s.insert("ids", core::Value::make(core::Array<std::int32_t>(ids.begin(), ids.end())));
        s.insert("raw", core::Value::make(core::Array<std::uint8_t>{7, 8}));
        s.insert("nothing", core::Value::make(core::DynamicStruct{}));
        s.insert("on", core::Value::make(true));
        return core::Value::make(std::move(s));
    }

    // Must stay declared before `r`: members are initialised in order of declaration, and `r`
    // refers to the registry that this one holds locked.
    plugin_ros2::testing::LockedBuiltins builtins;
    exec_graph_runner::registry::Registry& r = builtins.registry;
};

// The exact bytes: alignment counted after the header, the fixed-size array without a count,
// the field-less message as one zero octet.
TEST_F(Samples, ShapeOnTheWire) {
    auto bytes = value_to_ros2_sample(*layout("ros2/geo/Shape"), shape({10, 11, 12}).ref());
    ASSERT_TRUE(bytes) << bytes.error().message();
    // Offsets after the four header bytes: name 0 to 7, its count of 4 including the zero; pts
    // count at 8, padding from 12, doubles from 16 to 47; ids 48 to 59; raw count at 60 and its
    // bytes at 64 and 65; nothing at 66; on at 67. Counted from the start of the sample, the
    // doubles would need other padding.
    const Bytes expected = {
        0, 1, 0, 0,                                // plain CDR, little-endian
        4, 0, 0, 0, 't', 'r', 'i', 0,              // name
        2, 0, 0, 0, 0, 0, 0, 0,                    // pts: count, padding to 8
        0, 0, 0, 0, 0, 0, 0xf0, 0x3f,              // 1.0
        0, 0, 0, 0, 0, 0, 0, 0x40,                 // 2.0
        0, 0, 0, 0, 0, 0, 0x08, 0xc0,              // -3.0
        0, 0, 0, 0, 0, 0, 0x12, 0x40,              // 4.5
        10, 0, 0, 0, 11, 0, 0, 0, 12, 0, 0, 0,     // ids, no count
        2, 0, 0, 0, 7, 8,                          // raw
        0,                                         // nothing
        1,                                         // on
    };
    EXPECT_EQ(*bytes, expected);
    // Decoding the same bytes shows that reader and writer agree, not just that the writer matches
    // the table.
    auto back = ros2_sample_to_value(*layout("ros2/geo/Shape"), bytes->data(), bytes->size());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(core::debug_text(back->ref()), core::debug_text(shape({10, 11, 12}).ref()));
}

TEST_F(Samples, BigEndianDecodesToTheSameValue) {
    // The second header byte selects the byte order, 1 for little and 0 for big. The double 1.0 is
    // 0x3ff0000000000000, so its bytes f0 3f end the field here and begin it as 3f f0 in the other
    // sample.
    const Bytes little = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 0, 0, 0, 0, 0, 0, 0, 0x40};
    const Bytes big = {0, 0, 0, 0, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0};
    auto a = ros2_sample_to_value(*layout("ros2/geo/Point"), little.data(), little.size());
    auto b = ros2_sample_to_value(*layout("ros2/geo/Point"), big.data(), big.size());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(core::debug_text(a->ref()), core::debug_text(b->ref()));
    // Equality of the two alone would also hold if both were decoded wrongly in the same way, so
    // one is checked against the known point.
    EXPECT_EQ(core::debug_text(a->ref()), core::debug_text(point(1, 2).ref()));
}

TEST_F(Samples, ValuesThatDoNotFitAreRefused) {
    // A fixed-size array has no count on the wire, so a reader could not notice two elements
    // instead of three; the writer has to refuse them.
    auto wrong_length = value_to_ros2_sample(*layout("ros2/geo/Shape"), shape({1, 2}).ref());
    ASSERT_FALSE(wrong_length);
    EXPECT_EQ(wrong_length.error().message(), "field `ids`: a fixed-size array of 3 elements, not 2");
    // The mismatch is at the top level, so the message names no field, unlike the one for `ids`.
    auto wrong_type = value_to_ros2_sample(*layout("ros2/geo/Point"), core::Value::make(std::string("x")).ref());
    ASSERT_FALSE(wrong_type);
    EXPECT_EQ(wrong_type.error().message(), "expected a message, found std::string");
    // A field left out is an error; no zero is filled in for `y`.
    core::DynamicStruct half;
    half.insert("x", core::Value::make(1.0));
    auto missing = value_to_ros2_sample(*layout("ros2/geo/Point"), core::Value::make(std::move(half)).ref());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "field `y` missing");
}

TEST_F(Samples, SamplesThatDoNotDecodeAreRefused) {
    const auto s = layout("string");  // std_msgs/msg/String
    // A string is a 4-byte count that includes the terminating zero, then the bytes. In order: a
    // cut header, a cut count, 9 bytes announced with 2 present, a count of 0 where even an empty
    // string needs 1, a last byte that is not zero, and a UTF-8 lead byte without its
    // continuation. The last two bodies are valid empty strings, so their header alone is refused.
    const std::vector<std::pair<Bytes, std::string>> cases = {
        {{0, 1}, "sample is shorter than its encapsulation header"},
        {{0, 1, 0, 0, 2, 0}, "sample ends before the message is complete"},
        {{0, 1, 0, 0, 9, 0, 0, 0, 'a', 0}, "sample ends before the message is complete"},
        {{0, 1, 0, 0, 0, 0, 0, 0}, "string without its terminating zero"},
        {{0, 1, 0, 0, 2, 0, 0, 0, 'a', 'b'}, "string without its terminating zero"},
        {{0, 1, 0, 0, 2, 0, 0, 0, 0xc3, 0}, "string is not valid UTF-8"},
        {{0, 2, 0, 0, 1, 0, 0, 0, 0}, "parameter-list encapsulation is not supported"},
        {{0, 7, 0, 0, 1, 0, 0, 0, 0}, "unsupported encapsulation 0x0007"},
    };
    for (const auto& [bytes, message] : cases) {
        auto v = ros2_sample_to_value(*s, bytes.data(), bytes.size());
        ASSERT_FALSE(v) << message;
        EXPECT_EQ(v.error().message(), message);
    }
    // padding to a whole word after the message is accepted, whether the encapsulation options
    // count it (as XCDR says) or not (as some writers leave them)
    for (const std::uint8_t options : {0, 3}) {
        // The string takes 5 bytes, the count of 1 and the zero, so 3 more fill up the 8. That is
        // the 3 the options may hold.
        const Bytes padded = {0, 1, 0, options, 1, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_TRUE(ros2_sample_to_value(*s, padded.data(), padded.size())) << int{options};
    }
    // a sequence count larger than the sample, and a boolean that is neither 0 nor 1
    const Bytes shape_bytes = {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f};
    // The empty name ends at offset 5 after the header and padding leads to 8, where the count
    // 0x7fffffff is read with no bytes left behind it.
    auto huge = ros2_sample_to_value(*layout("ros2/geo/Shape"), shape_bytes.data(), shape_bytes.size());
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(), "field `pts`: sequence of 2147483647 elements does not fit in the sample");
    // A boolean needs no alignment, so the body is the single octet 2.
    const Bytes flag = {0, 1, 0, 0, 2};
    auto b = ros2_sample_to_value(*layout("boolean"), flag.data(), flag.size());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), "invalid boolean 2");
}

// A complete value is the message, whatever follows it in the sample: padding, bytes of any
// length, or the further fields of a longer message of another writer.
TEST_F(Samples, BytesAfterACompleteValueAreLeftUnread) {
    struct Case {
        std::string type;
        Bytes bytes;
        core::Value expected;
    };
    // The literal is turned into a `std::string` first, so that the value holds the type a decoded
    // string has.
    auto text = [](const char* t) { return core::Value::make(std::string(t)); };
    // Bytes used after the header, of those present: 5 of 12, 6 of 12, 6 of 7 and 16 of 24. In the
    // last sample the unread 8 bytes are the double 10.0.
    const std::vector<Case> cases = {
        {"string", {0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, text("")},
        {"string", {0, 1, 0, 0, 2, 0, 0, 0, 'a', 0, 0, 0, 1, 2, 3, 4}, text("a")},
        {"string", {0, 0, 0, 0, 0, 0, 0, 2, 'b', 0, 0xff}, text("b")},  // big-endian, one odd byte
        // a point followed by a third float64: the first two fields are the message
        {"ros2/geo/Point",
         {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0xf8, 0x3f, 0, 0, 0, 0, 0, 0, 0, 0xc0, 0, 0, 0, 0, 0, 0, 0x24, 0x40},
         point(1.5, -2)},
    };
    for (const auto& c : cases) {
        auto v = ros2_sample_to_value(*layout(c.type), c.bytes.data(), c.bytes.size());
        ASSERT_TRUE(v) << c.type << ": " << v.error().message();
        EXPECT_EQ(core::debug_text(v->ref()), core::debug_text(c.expected.ref())) << c.type;
    }
}

TEST_F(Samples, MessageTypesOfPins) {
    // A built-in type can stand for a standard message: `boolean` travels as `std_msgs/msg/Bool`.
    EXPECT_EQ(message_type_of(r, *r.parse_data_type("boolean")), (MessageType{"std_msgs", "Bool"}));
    EXPECT_EQ(message_type_of(r, *r.parse_data_type("ros2/geo/Shape")), (MessageType{"geo", "Shape"}));
    auto none = message_type_of(r, *r.parse_data_type("uuid"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "type uuid is not a ROS2 message");
    // Naming a ROS 2 type is not checked here; the name is judged when it is asked for, and one
    // without `/msg/` is refused.
    ext_types::ros2_import::set_ros2_type(r, *r.parse_data_type("uuid"), "a/srv/B_Request");
    EXPECT_EQ(message_type_of(r, *r.parse_data_type("uuid")).error().message(),
              "invalid ROS2 message type name `a/srv/B_Request`");
    // The second call replaces the first name. The split is at the first `/msg/`, so the rest,
    // with another `/msg/` in it, stays whole as the type name.
    ext_types::ros2_import::set_ros2_type(r, *r.parse_data_type("uuid"), "a/msg/b/msg/c");
    EXPECT_EQ(message_type_of(r, *r.parse_data_type("uuid")), (MessageType{"a", "b/msg/c"}));
    // The name set above gives `uuid` a message type but no layout, so the two lookups can differ
    // for one type.
    auto no_layout = wire_type_of(r, *r.parse_data_type("uuid"));
    ASSERT_FALSE(no_layout);
    EXPECT_EQ(no_layout.error().message(), "type uuid has no ROS2 wire form");
}

TEST(ServiceTypes, Split) {
    using service_client::split_ros2_service_type;
    using service_client::ServiceType;
    EXPECT_EQ(split_ros2_service_type("example/srv/AddTwoInts_Request"), (ServiceType{"example", "AddTwoInts"}));
    // Just the form is checked: an empty service name between `/srv/` and `_Request` is accepted.
    EXPECT_EQ(split_ros2_service_type("example/srv/_Request"), (ServiceType{"example", ""}));
    // Each breaks one part of the form: the wrong ending, `msg` in place of `srv`, and `Request`
    // without its underscore.
    for (std::string_view bad : {"example/srv/AddTwoInts_Response", "example/msg/A_Request", "example/srv/Request"}) {
        auto r = split_ros2_service_type(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().message(), fmt::format("invalid ROS2 service type name `{}`", bad));
    }
}

TEST(Naming, TopicNamesExpandAndAreChecked) {
    using dds::expand_name;
    using dds::NameKind;
    // A leading `!` marks an expected error message, so one table holds both outcomes. No expanded
    // name can begin with it, as the character is not allowed in names.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"chatter", "/main/chatter"},
        {"/chatter", "/chatter"},
        {"~", "/main/p1"},
        {"~/status", "/main/p1/status"},
        {"{node}/x", "/main/p1/x"},
        {"a/b_2", "/main/a/b_2"},
        {"", "!topic name must not be empty"},
        {"chat ter", "!topic name must not contain characters other than alphanumerics, '_', '~', '{', or '}'"},
        {"chatter/", "!topic name must not end with a forward slash"},
        {"a//b", "!topic name must not contain repeated forward slashes"},
        {"2d", "!topic name must not have a token that starts with a number"},
        {"a~", "!'~' must be the first character of the topic name"},
        {"~x", "!'~' must be followed by a forward slash in the topic name"},
        {"{nope}", "!topic name has an unknown substitution: {nope}"},
    };
    for (const auto& [input, expected] : cases) {
        // With node `p1` in namespace `/main`, a relative name gets the namespace in front, `~`
        // becomes `/main/p1`, and a name that starts with a slash stays as it is.
        auto out = expand_name(input, NameKind::topic, "p1", "/main");
        EXPECT_EQ(out ? *out : "!" + out.error().message(), expected) << input;
    }
    // The root namespace must not add a second slash: `/x`, not `//x`.
    EXPECT_EQ(*expand_name("x", NameKind::service, "p1", "/"), "/x");
    // The prefix tells the kinds apart, `rt` for topics, `rq` and `rr` for the two directions of a
    // service. Service names also get an ending, so request and reply differ in both.
    EXPECT_EQ(dds::topic_dds_name("/main/chatter"), "rt/main/chatter");
    EXPECT_EQ(dds::service_request_dds_name("/add"), "rq/addRequest");
    EXPECT_EQ(dds::service_reply_dds_name("/add"), "rr/addReply");
    EXPECT_EQ(dds::dds_type_name("std_msgs", "msg", "String"), "std_msgs::msg::dds_::String_");
}

TEST(Naming, NodeNamesAreSanitized) {
    using utils::node::sanitize_ros2_name;
    // Characters that do not fit become `_`, a leading digit gets an `n` and a leading underscore
    // a `u`, and an empty name becomes `unnamed`. Letters beyond ASCII are kept, while a byte that
    // is not UTF-8 becomes `_`.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"my graph", "my_graph"}, {"2d-nav", "n2d_nav"}, {"_tmp", "u_tmp"},        {"\u00e9t\u00e9", "\u00e9t\u00e9"},
        {"", "unnamed"},          {"3D demo!", "n3D_demo_"}, {"p4242", "p4242"}, {"a\xff", "a_"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(sanitize_ros2_name(input), expected) << input;
    EXPECT_TRUE(dds::validate_node_name("p4242"));
    // The check is stricter than the sanitiser above: an accented letter passes through the one
    // and is refused by the other.
    EXPECT_EQ(dds::validate_node_name("n\u00e9").error().message(),
              "node name must not contain characters other than alphanumerics or '_'");
    EXPECT_EQ(dds::validate_namespace("/a/").error().message(), "namespace must not end with a forward slash");
}

}  // namespace
}  // namespace plugin_ros2::nodes::sample
