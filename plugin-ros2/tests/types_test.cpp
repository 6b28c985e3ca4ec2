// The ROS 2 value types: the JSON forms of QoS policies, topic and service names, their
// equality and diagnostic text, and what the plugin's registration leaves in a registry.

#include <cmath>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/registry/serialize.hpp"
#include "exec-graph-runner/registry/traits.hpp"
#include "plugin-ros2/dds/domain.hpp"
#include "plugin-ros2/dds/qos.hpp"
#include "plugin-ros2/lib.hpp"
#include "plugin-ros2/tests/ros2_import_fixture.hpp"
#include "plugin-ros2/types.hpp"
#include "support/json/parse.hpp"
#include "support/json/write.hpp"
#include "support/text/debug.hpp"

namespace plugin_ros2::types {
namespace {

namespace reg = exec_graph_runner::registry;
namespace core = exec_graph_runner::core;

// Checks the ROS 2 value types from their JSON form up to their registration. The small helpers
// turn JSON text into values and back, so the QoS tests can compare plain strings, including the
// exact error messages. Further tests cover equality, the filling in of defaults, the domain id
// taken from the environment and the debug text. The last group registers the plugin into a fresh
// registry for each test and then looks up types, traits and nodes by name, going through the
// registry rather than calling the conversions directly.
boost::json::value json(std::string_view text) { return *support::json::parse(text); }
// The writer appends to a string it is given; this wrapper starts from an empty one, so the result
// can be compared as a whole.
std::string text(const boost::json::value& v) {
    std::string out;
    support::json::write_json(out, v);
    return out;
}

// Reads `input` as a QosPolicies: "ok:<written back>" or "err:<message>".
std::string read_qos(std::string_view input) {
    // json() dereferences the parse result unchecked, so `input` must be well-formed JSON; the
    // errors reported here come from the conversion and not from the parser.
    auto q = qos_from_json(json(input));
    if (!q) return "err:" + q.error().message();
    return "ok:" + text(qos_to_json(*q));
}

TEST(QosJson, ReadAndWrittenBack) {
    // Each policy can be an object or a positional array. Unknown keys are ignored, a null policy
    // counts as unset, and fields a variant does not use are dropped, as with `depth` under
    // `keep_all`. For tagged arrays the reported length leaves out the tag: ["keep_last", 5, 6]
    // gives length 2. Integers are accepted for durations and written back as 2.0, but 5.0 is
    // refused where an i32 is expected, as is 2147483648, one above its maximum. A missing
    // `duration` is an error while a null one is kept. Output follows a fixed field order, not the
    // input's.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{}", "ok:{}"},
        {R"({"comment": 1, "other": [1]})", "ok:{}"},
        {R"({"durability": null})", "ok:{}"},
        {R"({"history": {"type": "keep_last", "depth": 10}})", R"(ok:{"history":{"type":"keep_last","depth":10}})"},
        {R"({"history": {"type": "keep_all", "depth": 5}})", R"(ok:{"history":{"type":"keep_all"}})"},
        {R"({"history": "keep_all"})",
         R"(err:invalid type: string "keep_all", expected internally tagged enum History)"},
        {R"({"history": {"depth": 5}})", "err:missing field `type`"},
        {R"({"history": {"type": "KeepAll"}})", "err:unknown variant `KeepAll`, expected `keep_last` or `keep_all`"},
        {R"({"history": ["keep_last", 5]})", R"(ok:{"history":{"type":"keep_last","depth":5}})"},
        {R"({"history": ["keep_last", 5, 6]})", "err:invalid length 2, expected 1 element in sequence"},
        {R"({"history": ["keep_last"]})", "err:invalid length 0, expected struct variant History::KeepLast with 1 element"},
        {R"({"history": ["keep_all"]})", R"(ok:{"history":{"type":"keep_all"}})"},
        {R"({"history": ["keep_all", 1]})", "err:invalid length 1, expected 0 elements in sequence"},
        {R"({"history": {"type": "keep_last", "Depth": 3}})", "err:missing field `depth`"},
        {R"({"history": {"type": 3}})", "err:invalid type: integer `3`, expected variant identifier"},
        {R"({"durability": "transient_local"})", R"(ok:{"durability":"transient_local"})"},
        {R"({"durability": {"transient_local": null}})", R"(ok:{"durability":"transient_local"})"},
        {R"({"durability": {}})", "err:invalid value: map, expected map with a single key"},
        {R"({"durability": 1})", "err:invalid type: integer `1`, expected string or map"},
        {R"({"durability": "durable"})",
         "err:unknown variant `durable`, expected one of `volatile`, `transient_local`, `transient`, `persistent`"},
        {R"({"destination_order": "by_source_time_stamp"})", R"(ok:{"destination_order":"by_source_time_stamp"})"},
        {R"({"destination_order": "by_source_timestamp"})",
         "err:unknown variant `by_source_timestamp`, expected `by_reception_timestamp` or `by_source_time_stamp`"},
        {R"({"deadline": {"duration": null}})", R"(ok:{"deadline":{"duration":null}})"},
        {R"({"deadline": {}})", "err:missing field `duration`"},
        {R"({"deadline": {"duration": 2}})", R"(ok:{"deadline":{"duration":2.0}})"},
        {R"({"deadline": [1.5]})", R"(ok:{"deadline":{"duration":1.5}})"},
        {R"({"deadline": {"duration": "soon"}})", R"(err:invalid type: string "soon", expected f64)"},
        {R"({"ownership": {"type": "exclusive", "strength": 2147483648}})",
         "err:invalid value: integer `2147483648`, expected i32"},
        {R"({"ownership": {"type": "exclusive", "strength": -1}})",
         R"(ok:{"ownership":{"type":"exclusive","strength":-1}})"},
        {R"({"ownership": {"type": "exclusive", "strength": 5.0}})",
         "err:invalid type: floating point `5.0`, expected i32"},
        {R"({"presentation": ["group", true, false]})",
         R"(ok:{"presentation":{"access_scope":"group","coherent_access":true,"ordered_access":false}})"},
        {R"({"presentation": {"access_scope": "group"}})", "err:missing field `coherent_access`"},
        {R"({"presentation": 3})", "err:invalid type: integer `3`, expected struct Presentation"},
        {R"({"resource_limits": [1, 2, 3.0]})", "err:invalid type: floating point `3.0`, expected i32"},
        {R"({"resource_limits": [1, 2]})", "err:invalid length 2, expected struct ResourceLimits with 3 elements"},
        {R"({"history": {"type": "keep_last", "depth": 5}, "comment": 1})",
         R"(ok:{"history":{"type":"keep_last","depth":5}})"},
        {R"({"liveliness": {"type": "manual_by_topic", "lease_duration": 0.5}})",
         R"(ok:{"liveliness":{"type":"manual_by_topic","lease_duration":0.5}})"},
        {R"({"reliability": {"type": "reliable"}})", "err:missing field `max_blocking_time`"},
        {R"({"reliability": {"type": "best_effort", "max_blocking_time": 1}})",
         R"(ok:{"reliability":{"type":"best_effort"}})"},
        {R"({"lifespan": {"duration": 1}, "durability": "volatile"})",
         R"(ok:{"durability":"volatile","lifespan":{"duration":1.0}})"},
        {"[null,null,null,null,null,null,null,null,null,null,null,null]", "ok:{}"},
        {"[null,null,null,null,null,null,null,null,null,null,null]",
         "err:invalid length 11, expected struct QosPolicies with 12 elements"},
        {"[null,null,null,null,null,null,null,null,null,null,null,null,null]",
         "err:invalid length 13, expected fewer elements in array"},
        {"true", "err:invalid type: boolean `true`, expected struct QosPolicies"},
    };
    // EXPECT lets the loop go on after a mismatch, and the streamed input tells which row failed.
    for (const auto& [input, expected] : cases) EXPECT_EQ(read_qos(input), expected) << input;
}

TEST(QosValues, EqualityAndNaN) {
    QosPolicies a;
    // NaN compares unequal to itself, so a policy set holding one is not even equal to its own
    // copy.
    a.deadline = Deadline{QoSDuration{std::nan("")}};
    EXPECT_FALSE(a == a) << "a NaN duration equals nothing";
    // JSON has no NaN, so it is written as null, the same text as a deadline without a duration.
    EXPECT_EQ(text(qos_to_json(a)), R"({"deadline":{"duration":null}})");
    // The round trip therefore loses the NaN: what comes back is a deadline that is set but has an
    // empty duration.
    EXPECT_EQ(*qos_from_json(qos_to_json(a)), QosPolicies{.deadline = Deadline{}});
    QosPolicies b, c;
    b.lifespan = Lifespan{QoSDuration{0.0}};
    // Zero and negative zero differ in their bits but compare equal as floating-point numbers, so
    // equality must go by value.
    c.lifespan = Lifespan{QoSDuration{-0.0}};
    EXPECT_EQ(b, c);
    // One policy set on one side only is enough to make the two unequal.
    c.history = HistoryKeepAll{};
    EXPECT_NE(b, c);
}

// Endpoints take ROS 2's default profile for every policy left unset; a policy that is set
// stays as it is, and the policies outside the profile stay unset (DDS's defaults).
TEST(QosValues, Ros2DefaultsFillOnlyWhatIsUnset) {
    // The profile fills three policies: reliable with a blocking time of 0.1, volatile durability,
    // and a history that keeps the last 10.
    QosPolicies ros2_default;
    ros2_default.reliability = ReliabilityReliable{QoSDuration{0.1}};
    ros2_default.durability = Durability::Volatile;
    ros2_default.history = HistoryKeepLast{10};
    EXPECT_EQ(dds::with_ros2_defaults({}), ros2_default);

    // All three profile policies are set to something other than the default, and a deadline
    // outside the profile is added, so a single overwritten value would break the equality below.
    QosPolicies explicit_qos;
    explicit_qos.reliability = ReliabilityBestEffort{};
    explicit_qos.durability = Durability::TransientLocal;
    explicit_qos.history = HistoryKeepAll{};
    explicit_qos.deadline = Deadline{QoSDuration{2.0}};
    EXPECT_EQ(dds::with_ros2_defaults(explicit_qos), explicit_qos);

    QosPolicies partly;
    // A depth of 1 must survive: the history counts as set, so the default depth of 10 may not
    // replace it.
    partly.history = HistoryKeepLast{1};
    partly.lifespan = Lifespan{QoSDuration{0.5}};
    // The expected value is the input plus the two missing profile policies; history and lifespan
    // are carried over unchanged.
    QosPolicies filled = partly;
    filled.reliability = ros2_default.reliability;
    filled.durability = ros2_default.durability;
    EXPECT_EQ(dds::with_ros2_defaults(partly), filled);
}

// ROS_DOMAIN_ID as ROS 2 programs read it.
TEST(Ros2Domain, FromTheEnvironment) {
    // The text is copied before the loop because setenv and unsetenv may invalidate the pointer
    // getenv returned. The optional also keeps an unset variable apart from an empty one, so the
    // right state can be put back.
    const char* before = std::getenv("ROS_DOMAIN_ID");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    // Unset and empty both mean domain 0, and 232 is the highest value accepted, so 233 is the
    // first one refused. The whole text has to be a plain decimal number: the trailing space in `7
    // ` and the prefix in `0x10` are errors, and 99999999999, too large for 32 bits, is refused
    // instead of wrapping round.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "0"},
        {"", "0"},
        {"0", "0"},
        {"42", "42"},
        {"232", "232"},
        {"233", "err:invalid ROS_DOMAIN_ID `233` (expected 0 to 232)"},
        {"-1", "err:invalid ROS_DOMAIN_ID `-1` (expected 0 to 232)"},
        {"7 ", "err:invalid ROS_DOMAIN_ID `7 ` (expected 0 to 232)"},
        {"0x10", "err:invalid ROS_DOMAIN_ID `0x10` (expected 0 to 232)"},
        {"99999999999", "err:invalid ROS_DOMAIN_ID `99999999999` (expected 0 to 232)"},
    };
    for (const auto& [value, expected] : cases) {
        // A row without a value has to remove the variable, since the previous row may have left
        // one in place.
        if (value)
            ::setenv("ROS_DOMAIN_ID", value->c_str(), 1);
        else
            ::unsetenv("ROS_DOMAIN_ID");
        const auto domain = dds::ros2_domain_from_env();
        // Success and failure are folded into one string so that each row needs a single
        // comparison. It is an EXPECT, so a mismatch does not return early and skip restoring the
        // variable.
        EXPECT_EQ(domain ? std::to_string(*domain) : "err:" + domain.error().message(), expected)
            << value.value_or("(unset)");
    }
    // The environment belongs to the whole process, so later tests would otherwise see the last
    // value from the table.
    if (saved)
        ::setenv("ROS_DOMAIN_ID", saved->c_str(), 1);
    else
        ::unsetenv("ROS_DOMAIN_ID");
}

TEST(QosValues, DiagnosticText) {
    QosPolicies q;
    q.history = HistoryKeepLast{4};
    q.durability = Durability::TransientLocal;
    // A deadline that is set without a duration must print as Some with an inner None, which keeps
    // it apart from an unset deadline, printed as plain None.
    q.deadline = Deadline{};
    const std::string shown = support::text::debug(q);
    EXPECT_EQ(shown,
              "QosPolicies { durability: Some(TransientLocal), presentation: None, deadline: Some(Deadline { duration: "
              "QoSDuration(None) }), latency_budget: None, ownership: None, liveliness: None, time_based_filter: None, "
              "reliability: None, destination_order: None, history: Some(KeepLast { depth: 4 }), resource_limits: "
              "None, lifespan: None }");
    EXPECT_EQ(support::text::debug(RosTopic{"/a"}), R"(RosTopic("/a"))");
}

// ---- registration ----

class Registered : public ::testing::Test {
protected:
    // Googletest skips the test body after a fatal failure here, so the tests can rely on the
    // plugin being registered.
    void SetUp() override { ASSERT_TRUE(register_ros2_plugin(r)); }
    // Dereferences the lookup unchecked, so `name` must be a type the registry knows.
    reg::DataTypeId id(std::string_view name) { return *r.parse_data_type(name); }
    plugin_ros2::testing::LockedBuiltins builtins;
    // A reference into `builtins`, which must stay declared first so that the registry exists when
    // this is bound.
    reg::Registry& r = builtins.registry;
};

TEST_F(Registered, ValueTypesInTheCatalogue) {
    const std::vector<std::tuple<std::string, std::string, reg::Color>> expected = {
        {"ros2_qos", "Quality of Service settings for ROS2 DDS.", reg::Color::Red},
        {"ros2_topic", "ROS2 topic name.", reg::Color::Purple},
        {"ros2_service", "ROS2 service name.", reg::Color::Purple},
    };
    // Zero stands for "no previous type yet", so the id comparison starts with the second row.
    std::uint32_t previous = 0;
    for (const auto& [name, help, theme] : expected) {
        const reg::DataTypeId type = id(name);
        const reg::TypeDocs* docs = r.type_docs(type.scalar());
        ASSERT_NE(docs, nullptr) << name;
        EXPECT_EQ(docs->help_text, help);
        EXPECT_EQ(docs->theme, theme);
        EXPECT_EQ(reg::type_category_text(docs->category), "Other");
        EXPECT_EQ(docs->kind, reg::TypeDocsKind::Plain) << "no struct nodes for " << name;
        EXPECT_FALSE(r.has_node("struct/" + name + "/make"));
        if (previous != 0) {
            // The three types must take neighbouring ids in table order: if the first were 40, the
            // others would have to be 41 and 42. Registering another type between them would break
            // this.
            EXPECT_EQ(type.scalar().value, previous + 1) << "consecutive ids";
        }
        previous = type.scalar().value;
    }
    // QoS settings can be compared but offer no string conversion, while topic names have one.
    EXPECT_TRUE(r.types().type_has_trait(id("ros2_qos").scalar(), "Eq"));
    EXPECT_FALSE(r.types().type_has_trait(id("ros2_qos").scalar(), "ToString"));
    EXPECT_TRUE(r.types().type_has_trait(id("ros2_topic").scalar(), "ToString"));
}

TEST_F(Registered, JsonThroughTheRegistry) {
    // The raw literal is the JSON text of an empty string, not empty input; an empty topic name is
    // accepted as it stands.
    auto topic = reg::deserialize_value(r, id("ros2_topic"), json(R"("")"));
    ASSERT_TRUE(topic);
    EXPECT_EQ(topic->get<RosTopic>().value, "");
    auto wrong = reg::deserialize_value(r, id("ros2_topic"), json("5"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "invalid type: integer `5`, expected a string");
    // One bad element fails the whole list, and the message is the element's own, without its
    // position.
    auto list = reg::deserialize_value(r, *r.parse_data_type("array<ros2_service>"), json(R"(["/a", 1])"));
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), "invalid type: integer `1`, expected a string");
    // The default has every policy unset, hence the empty object when it is written.
    auto qos = reg::default_value(r, id("ros2_qos"));
    ASSERT_TRUE(qos);
    EXPECT_EQ(text(*reg::serialize_value(r, id("ros2_qos"), qos->ref())), "{}");
    // Passes a topic value under the QoS type id; the serializer has to notice the mismatch and
    // return an error instead of reading the value as QoS settings.
    auto other = reg::serialize_value(r, id("ros2_qos"), topic->ref());
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "wrong data type, expected plugin_ros2::types::QosPolicies");
}

TEST_F(Registered, EqAndToString) {
    // The lookup gives a null pointer when a type lacks the trait, so both results are asserted
    // before use.
    const auto* eq = reg::find_trait_data<reg::ReflectEq>(r, id("ros2_topic"));
    const auto* to_string = reg::find_trait_data<reg::ReflectToString>(r, id("ros2_service"));
    ASSERT_NE(eq, nullptr);
    ASSERT_NE(to_string, nullptr);
    const auto a = core::Value::make(RosTopic{"/a"});
    const auto a2 = core::Value::make(RosTopic{"/a"});
    // Names are compared as written: the trailing slash makes "/a/" a different topic from "/a".
    const auto slash = core::Value::make(RosTopic{"/a/"});
    const auto service = core::Value::make(RosService{"/srv"});
    EXPECT_EQ(eq->eq(a.ref(), a2.ref()), true);
    EXPECT_EQ(eq->eq(a.ref(), slash.ref()), false);
    EXPECT_EQ(eq->ne(a.ref(), slash.ref()), true);
    // The comparison returns a result that can carry an error, so a false here means that no
    // answer was given, not that the values are unequal. Comparing a topic with a service is such
    // an error, even though both hold a string.
    ASSERT_FALSE(eq->eq(a.ref(), service.ref()));
    EXPECT_EQ(eq->eq(a.ref(), service.ref()).error().message(), "invalid type");
    EXPECT_EQ(to_string->to_string(service.ref()), "/srv");
    // A default-constructed service has an empty name and converts to an empty string.
    EXPECT_EQ(to_string->to_string(core::Value::make(RosService{}).ref()), "");
}

TEST_F(Registered, NodeTypesWithTheirDocs) {
    struct Expected {
        std::string name, label, help;
        std::size_t flow_inputs, data_inputs, outputs;
    };
    // The three numbers are flow inputs, data inputs and total outputs; the publish node, for
    // example, has 1 + 2 = 3 inputs and 1 output.
    for (const Expected& e : std::vector<Expected>{
             {"ros2/topic/publish", "Ros2 Publish", "Publishes a message to a ROS2 topic over DDS.", 1, 2, 1},
             {"ros2/topic/subscribe", "Ros2 Subscribe", "Subscribes to a ROS2 topic over DDS.", 0, 1, 2},
             {"ros2/service/client", "Ros2 Service Client", "Calls a ROS2 service over DDS.", 1, 2, 2},
         }) {
        const reg::NodeEntry* entry = r.node_entry(e.name);
        ASSERT_NE(entry, nullptr) << e.name;
        EXPECT_EQ(entry->docs.label, e.label);
        EXPECT_EQ(entry->docs.help_text, e.help);
        EXPECT_EQ(reg::category_path_text(*entry->docs.category), "Robotics/ROS2");
        EXPECT_EQ(entry->docs.flow_inputs.size(), e.flow_inputs);
        EXPECT_EQ(entry->docs.data_inputs.size(), e.data_inputs);
        const auto signature = entry->definition->signature(r);
        // The documentation lists flow and data inputs separately while the signature holds them
        // in one list, so the sizes must add up or the two descriptions have drifted apart.
        EXPECT_EQ(signature.inputs.size(), e.flow_inputs + e.data_inputs) << e.name;
        EXPECT_EQ(signature.outputs.size(), e.outputs) << e.name;
        // Any type constraint has to name this trait; a signature without constraints passes as
        // well.
        for (const auto& c : signature.constraints) EXPECT_EQ(c.trait, "ROS2Type");
        // Flow inputs come first, so this index is the first data input: 1 for publish and the
        // service client, 0 for subscribe, which has no flow input.
        EXPECT_TRUE(signature.inputs[e.flow_inputs].is_const) << e.name;
    }
    EXPECT_EQ(r.node_entry("ros2/topic/subscribe")->docs.data_outputs.at(0).name, "Message");
    EXPECT_NE(r.make_category("Robotics/ROS2"), nullptr);
}

// A second initialisation into the same registry is refused, not a stop of the program.
TEST_F(Registered, ASecondRegistrationFailsWithAClearError) {
    // SetUp has already registered the plugin once, so this call meets existing names; the error
    // names `ros2_qos`, the first of the value types.
    auto again = register_ros2_plugin(r);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "data type `ros2_qos` already registered");
}

}  // namespace
}  // namespace plugin_ros2::types
