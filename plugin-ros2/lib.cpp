/*
 * Adds the ROS 2 value types, node types and node category to a registry. The template
 * specialisations at the top tell the registry's core how to reflect the three value types and
 * turn them into JSON, and the macro then instantiates the type records for them. Registration
 * checks for name clashes first, then adds the value types with their traits, the category and the
 * nodes. The node classes hold no state: each gives a signature and passes its build on to the
 * matching function in `nodes`.
 */
#include "plugin-ros2/lib.hpp"

#include <fmt/format.h>

#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/registry/register_type_impl.hpp"
#include "exec-graph-runner/registry/traits.hpp"
#include "plugin-ros2/ext_types/ros2_import.hpp"
#include "plugin-ros2/nodes/publisher.hpp"
#include "plugin-ros2/nodes/service_client.hpp"
#include "plugin-ros2/nodes/subscriber.hpp"
#include "plugin-ros2/types.hpp"

// ---- reflection and JSON forms of the three value types ----

namespace exec_graph_runner::core::detail {

// Opaque: copied and compared by the registry's own operations, not by reflection.
template <>
struct Impl<plugin_ros2::types::QosPolicies> {
    using T = plugin_ros2::types::QosPolicies;
    static constexpr Kind kind = Kind::opaque;
    static void debug(const T& v, Formatter& f) { plugin_ros2::types::debug_fmt(f, v); }
    // No answer from reflection, neither here nor for the hash. Equality of QoS values comes from
    // the `ReflectEq` trait that `register_ros2_plugin` attaches, which uses the type's own `==`.
    static std::optional<bool> eq(const T&, Ref) { return std::nullopt; }
    static std::optional<std::uint64_t> hash(const T&) { return std::nullopt; }
    static CloneResult clone(const T& v) { return clone_not_implemented(v); }
    static Value to_dynamic(const T& v) { return Value::make(v); }
    // Applying and `from_reflect` both go through the exact variants, as an opaque value has no
    // fields from which a value could be put together piece by piece.
    static ApplyResult apply(T& v, Ref source) { return apply_exact(v, source); }
    static std::optional<T> from_reflect(Ref source) { return from_reflect_exact<T>(source); }
};

// Topic and service names share the text-like behaviour but stay two distinct types, so that a pin
// for one can be told from a pin for the other.
template <>
struct Impl<plugin_ros2::types::RosTopic> : TextLikeImpl<plugin_ros2::types::RosTopic> {};
template <>
struct Impl<plugin_ros2::types::RosService> : TextLikeImpl<plugin_ros2::types::RosService> {};

}  // namespace exec_graph_runner::core::detail

namespace exec_graph_runner::core::json_detail {

// QoS settings have a JSON form of their own, read and written by the pair in `types`; the two
// name types below use the shared string form instead.
template <>
struct Form<plugin_ros2::types::QosPolicies> {
    static support::Result<plugin_ros2::types::QosPolicies> read(value& v) { return plugin_ros2::types::qos_from_json(v); }
    static support::Result<value> write(const plugin_ros2::types::QosPolicies& q) {
        return plugin_ros2::types::qos_to_json(q);
    }
};
template <>
struct Form<plugin_ros2::types::RosTopic> : StringNewtypeForm<plugin_ros2::types::RosTopic> {};
template <>
struct Form<plugin_ros2::types::RosService> : StringNewtypeForm<plugin_ros2::types::RosService> {};

}  // namespace exec_graph_runner::core::json_detail

// Instantiates the type information and the operations for the type itself, its `Option` and its
// `Array`. The uses must come after the `Impl` and `Form` specialisations above, since a
// specialisation has to be declared before anything instantiates the template for that type. Each
// line of the macro brings its own semicolon, so the uses have none.
#define VR_ROS2_TYPE(T)                                                        \
    template struct ::exec_graph_runner::core::TypeInfoOf<T>;                  \
    template struct ::exec_graph_runner::core::OpsOf<T>;                       \
    template struct ::exec_graph_runner::core::TypeInfoOf<::exec_graph_runner::core::Option<T>>; \
    template struct ::exec_graph_runner::core::OpsOf<::exec_graph_runner::core::Option<T>>;      \
    template struct ::exec_graph_runner::core::TypeInfoOf<::exec_graph_runner::core::Array<T>>;  \
    template struct ::exec_graph_runner::core::OpsOf<::exec_graph_runner::core::Array<T>>;
VR_ROS2_TYPE(plugin_ros2::types::QosPolicies)
VR_ROS2_TYPE(plugin_ros2::types::RosTopic)
VR_ROS2_TYPE(plugin_ros2::types::RosService)
#undef VR_ROS2_TYPE

namespace plugin_ros2 {

namespace reg = exec_graph_runner::registry;
namespace node = exec_graph_runner::node;
namespace core = exec_graph_runner::core;
using exec_graph_toolbox::registry::ContainerKind;
using exec_graph_toolbox::registry::DataTypeId;
using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;
using node::Signature;
using types::QosPolicies;
using types::RosService;
using types::RosTopic;

namespace {

constexpr reg::TypeCategory other_category = 3;

// The two path segments, joined by a slash, must equal `ros2_category_path`, the key under which
// the category is registered. Change them together.
class Ros2Category final : public reg::Category {
public:
    [[nodiscard]] std::string_view debug_name() const override { return "Robotics_ROS2"; }
    [[nodiscard]] std::vector<std::string_view> path() const override { return {"Robotics", "ROS2"}; }
};

// ---- graph trait operations ----

template <class T>
support::Result<bool> equal(core::Ref a, core::Ref b) {
    // An empty reference and one to another type both end up as null, so comparing a topic with a
    // service name is an error and not a plain "false".
    const T* x = a ? a.downcast<T>() : nullptr;
    const T* y = b ? b.downcast<T>() : nullptr;
    if (x == nullptr || y == nullptr) return support::fail(std::string(core::invalid_type_text));
    return *x == *y;
}

template <class T>
support::Result<bool> not_equal(core::Ref a, core::Ref b) {
    auto eq = equal<T>(a, b);
    // An operand of the wrong type stays an error; only a real answer is negated.
    if (!eq) return eq;
    return !*eq;
}

// The stored name is returned as it is, without quotes or expansion. It serves as the
// `ReflectToString` trait of both name types.
template <class T>
support::Result<std::string> name_text(core::Ref a) {
    const T* x = a ? a.downcast<T>() : nullptr;
    if (x == nullptr) return support::fail(std::string(core::invalid_type_text));
    return x->value;
}

// ---- node types ----

// The single data type of a compiled type and the name of the trait `ROS2Type`: both are
// there once the core catalogue and this plugin's value types are.
template <class T>
DataTypeId single_type(const Registry& r) {
    // The address of the type record is the lookup key, so a type is found only if it was
    // registered under this same C++ type.
    const auto id = r.data_type_of(&core::type_of<T>());
    // Missing registration is a mistake in the start-up order and not in a user's graph, hence the
    // fatal stop instead of an error result.
    if (!id || !id->is_concrete() || id->container() != ContainerKind::Single)
        support::fatal(fmt::format("{} is not registered as a single type", core::type_of<T>().type_path));
    return *id;
}

// The view borrows the string behind the registry's pointer and must not outlive it.
std::string_view ros2_trait(const Registry& r) {
    const std::string* name = reg::get_trait_name<reg::Ros2TypeName>(r);
    if (name == nullptr) support::fatal("the trait ROS2Type is not registered");
    return *name;
}

// Marks the pin as constant, so that its value is there when the node is built: the publisher's
// build reads the topic from the input's `constant` and resolves it once, not at each activation.
PinType constant(DataTypeId id) {
    PinType pin = PinType::from_data_type(id);
    pin.is_const = true;
    return pin;
}

// A single value whose type is left open. The number names the type variable, and the `constraint`
// call with the same number limits it to types with the ROS 2 trait.
PinType message_pin(std::uint8_t wildcard) {
    return PinType{PinCount::one(), PinKind::wildcard(wildcard), false, PinContainer::Single};
}

// The order of the data inputs is a contract with the publisher: its build reads the topic at
// index 0 and the message type at index 1, and each activation reads input 1. The flow pin does
// not count in these indexes.
class PublishNode final : public node::DefinitionBase<PublishNode> {
public:
    [[nodiscard]] Signature signature(const Registry& r) const override {
        const DataTypeId topic = single_type<RosTopic>(r);
        const std::string_view trait = ros2_trait(r);
        return Signature{}
            .input(DataTypeId::flow())
            .output(DataTypeId::flow())
            .input_pin(constant(topic))
            .input_pin(message_pin(0))
            .constraint(0, trait);
    }
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override {
        return nodes::publisher::create_ros2_publisher(ctx);
    }
};

// There is a flow output but no flow input, and `add_node` is told so through `flow_in`. The open
// message type sits on an output here, with the same trait constraint as on the publisher's input.
class SubscribeNode final : public node::DefinitionBase<SubscribeNode> {
public:
    [[nodiscard]] Signature signature(const Registry& r) const override {
        const DataTypeId topic = single_type<RosTopic>(r);
        const std::string_view trait = ros2_trait(r);
        return Signature{}
            .output(DataTypeId::flow())
            .input_pin(constant(topic))
            .output_pin(message_pin(0))
            .constraint(0, trait);
    }
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override {
        return nodes::subscriber::create_ros2_subscriber(ctx);
    }
};

// Request and response use the separate variables 0 and 1, so they can be two different types.
// Each needs its own constraint; with only the first, any type would pass as the response.
class ServiceClientNode final : public node::DefinitionBase<ServiceClientNode> {
public:
    [[nodiscard]] Signature signature(const Registry& r) const override {
        const DataTypeId service = single_type<RosService>(r);
        const std::string_view trait = ros2_trait(r);
        return Signature{}
            .input(DataTypeId::flow())
            .output(DataTypeId::flow())
            .input_pin(constant(service))
            .input_pin(message_pin(0))
            .output_pin(message_pin(1))
            .constraint(0, trait)
            .constraint(1, trait);
    }
    [[nodiscard]] node::NodeExecutor build(const node::BuildContext& ctx) const override {
        return nodes::service_client::create_ros2_service_client(ctx);
    }
};

struct PinDocText {
    std::string_view name;
    std::string_view help;
};

// Fills a fresh set of docs in pin order (flow, then the constant name, then the message pins) and
// hands it to the registered entry. The pins described here must agree with the signature of `N`;
// nothing in this function compares them.
template <class N>
void add_node(Registry& r, std::string_view name, std::string_view label, std::string_view help, bool flow_in,
              PinDocText input, std::optional<PinDocText> data_in, std::optional<PinDocText> data_out) {
    reg::NodeDocs& entry = reg::register_node<N>(r, name);
    reg::NodeDocs docs;
    docs.set_help_text(std::string(help));
    if (flow_in) docs.add_flow_input_doc("flow", "");
    docs.add_flow_output_doc("flow", "");
    docs.add_data_input_doc(std::string(input.name), std::string(input.help));
    if (data_in) docs.add_data_input_doc(std::string(data_in->name), std::string(data_in->help));
    if (data_out) docs.add_data_output_doc(std::string(data_out->name), std::string(data_out->help));
    reg::set_node_docs(entry, std::move(docs));
    // Label and category are set after the docs went in, so that `set_node_docs` cannot overwrite
    // them.
    entry.set_label(std::string(label));
    entry.category = make_ros2_category();
}

}  // namespace

// Each call makes a new object owned by the receiver, so node entries do not share one.
std::unique_ptr<const reg::Category> make_ros2_category() { return std::make_unique<Ros2Category>(); }

support::Result<void> register_ros2_plugin(const RegistryHandle& registry) {
    // The guard covers the checks as well as the additions, so of two initialisations running at
    // once the second sees all that the first added.
    auto guard = registry->write();
    if (!guard) return support::fail(std::string(reg::poisoned_lock_text));
    return register_ros2_plugin(**guard);
}

support::Result<void> register_ros2_plugin(Registry& r) {
    // A second initialisation into one registry: refused before anything is registered.
    for (std::string_view name : {"ros2_qos", "ros2_topic", "ros2_service"})
        if (r.parse_data_type(name)) return support::fail(fmt::format("data type `{}` already registered", name));
    // Looked up apart from the types: a registry that holds one of these node names but none of
    // the value types is also refused before the first change.
    for (std::string_view name : {"ros2/topic/publish", "ros2/topic/subscribe", "ros2/service/client"})
        if (r.has_node(name)) return support::fail(fmt::format("node with name `{}` already registered", name));

    // The value types go in before the nodes because the node signatures look up the topic and
    // service types through `single_type`, which stops the program when they are absent.
    reg::register_type<QosPolicies>(r, "ros2_qos", "Quality of Service settings for ROS2 DDS.", reg::Color::Red,
                                    other_category);
    // QoS values get equality only. The two name types also get a text form, as each is just one
    // string.
    reg::register_trait_impl<QosPolicies>(r, reg::ReflectEq{&equal<QosPolicies>, &not_equal<QosPolicies>});
    reg::register_type<RosTopic>(r, "ros2_topic", "ROS2 topic name.", reg::Color::Purple, other_category);
    reg::register_trait_impl<RosTopic>(r, reg::ReflectToString{&name_text<RosTopic>});
    reg::register_trait_impl<RosTopic>(r, reg::ReflectEq{&equal<RosTopic>, &not_equal<RosTopic>});
    reg::register_type<RosService>(r, "ros2_service", "ROS2 service name.", reg::Color::Purple, other_category);
    reg::register_trait_impl<RosService>(r, reg::ReflectToString{&name_text<RosService>});
    reg::register_trait_impl<RosService>(r, reg::ReflectEq{&equal<RosService>, &not_equal<RosService>});

    // The registry receives a factory and not an object, in line with the ownership rule of
    // `make_ros2_category`.
    r.register_category(std::string(ros2_category_path), [] { return make_ros2_category(); });

    add_node<PublishNode>(r, "ros2/topic/publish", "Ros2 Publish", "Publishes a message to a ROS2 topic over DDS.",
                          true, {"Topic", "Name of the topic to publish to"}, PinDocText{"Message", "Message to publish"},
                          std::nullopt);
    add_node<SubscribeNode>(r, "ros2/topic/subscribe", "Ros2 Subscribe", "Subscribes to a ROS2 topic over DDS.", false,
                            {"Topic", "Name of the topic to subscribe to"}, std::nullopt,
                            PinDocText{"Message", "Received message"});
    add_node<ServiceClientNode>(r, "ros2/service/client", "Ros2 Service Client", "Calls a ROS2 service over DDS.", true,
                                {"Service", "Name of the service to call"}, PinDocText{"Request", "Request message"},
                                PinDocText{"Response", "Response message"});
    return {};
}

support::Result<void> register_ros2_and_import(const std::optional<ext_types::Ros2TypeSet>& types,
                                               const RegistryHandle& registry) {
    // Must succeed first: a second initialisation stops here and imports nothing. The write lock
    // taken inside is released on return, so the import, which receives the handle, can take the
    // lock for itself.
    VR_TRY_VOID(register_ros2_plugin(registry));
    if (types) ext_types::ros2_import::import_ros2_definitions(registry, *types);
    return {};
}

}  // namespace plugin_ros2
