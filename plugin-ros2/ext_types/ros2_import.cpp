/*
 * Registers loaded interface definitions as struct types and their constants as nodes. An import
 * first indexes the registered types that already carry a ROS 2 name, then adds messages, service
 * halves and constants in that order. One KnownTypes map is shared by the whole import: a struct
 * enters it once registered, and later field types are looked up in it. A struct must therefore be
 * registered before one that names it, and a struct whose field type is found neither in the
 * primitive table nor in the map is refused.
 */
#include "plugin-ros2/ext_types/ros2_import.hpp"

#include <array>
#include <utility>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/registry/docs.hpp"
#include "exec-graph-runner/registry/runtime_types.hpp"
#include "exec-graph-runner/registry/serialize.hpp"
#include "exec-graph-runner/registry/traits.hpp"
#include "plugin-ros2/lib.hpp"
#include "support/json/parse.hpp"
#include "support/log.hpp"
#include "support/text/echo.hpp"

namespace plugin_ros2::ext_types::ros2_import {

namespace reg = exec_graph_runner::registry;
namespace node = exec_graph_runner::node;
namespace log = support::log;
using support::text::echo;
using exec_graph_toolbox::registry::ContainerKind;

namespace {

constexpr std::string_view target = "plugin_ros2::ext_types::ros2_import";
constexpr reg::TypeCategory ros2_type_category = 4;

// Changes only A to Z, whatever the locale, and leaves the bytes of multi-byte UTF-8 characters
// alone. Keys of KnownTypes pass through here both when stored and when looked up; dropping it on
// one side would break the match.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// "pkg/Name" with its one "/" replaced by "/<kind>/"; any other text unchanged.
std::string ros2_name(std::string_view name, std::string_view kind) {
    const std::size_t slash = name.find('/');
    // With kind "msg", "pkg/Name" becomes "pkg/msg/Name". A second slash means the name already
    // has three parts, so it is not expanded again.
    if (slash == std::string_view::npos || name.find('/', slash + 1) != std::string_view::npos)
        return std::string(name);
    return fmt::format("{}/{}/{}", name.substr(0, slash), kind, name.substr(slash + 1));
}

// The ROS 2 type name of an imported entry: its first "/" replaced by "/<kind>/".
std::string entry_ros2_type(std::string_view name, std::string_view kind) {
    // Unlike ros2_name, a name with more slashes is still expanded at the first one: "a/b/c" with
    // "msg" becomes "a/msg/b/c".
    const std::size_t slash = name.find('/');
    if (slash == std::string_view::npos) return std::string(name);
    return fmt::format("{}/{}/{}", name.substr(0, slash), kind, name.substr(slash + 1));
}

// Every "/msg/" and "/srv/" of a ROS 2 type name as "/".
std::string fold_kind_segments(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    std::size_t i = 0;
    while (i < name.size()) {
        const std::string_view rest = name.substr(i);
        if (rest.starts_with("/msg/") || rest.starts_with("/srv/")) {
            out += '/';
            // Five characters cover the segment with both its slashes, so the closing slash cannot
            // open another match: "a/msg/msg/b" becomes "a/msg/b", while "pkg/srv/Add_Request"
            // becomes "pkg/Add_Request".
            i += 5;
        } else {
            out += name[i++];
        }
    }
    return out;
}

// Rebuilds the map from what earlier imports recorded through set_ros2_type. Rows count from 1,
// hence the inclusive bound. Types without a recorded ROS 2 name are passed over, and if two names
// fold to the same key the later row wins.
KnownTypes known_ros2_types(const Registry& registry) {
    KnownTypes known;
    const auto& types = registry.types();
    for (std::uint32_t row = 1; row <= types.size(); ++row) {
        const std::string* name = types.type_name(ScalarDataTypeId{row});
        if (name == nullptr) continue;
        const auto id = registry.parse_data_type(*name);
        if (!id || !id->is_concrete() || id->container() != ContainerKind::Single) continue;
        const auto ros = get_ros2_type(registry, *id);
        if (!ros) continue;
        // "/srv/" folded too, so that a second import into the same registry finds the
        // service halves of the first and skips them as it skips the messages
        known.insert_or_assign(ascii_lower(fold_kind_segments(*ros)), id->scalar());
    }
    return known;
}

// Registers one struct, or logs why it could not. The field types must already resolve through the
// primitive table or `known`, so callers pass dependencies first.
void register_ros2_message_type(const std::string& name, const std::vector<Ros2FieldEntry>& fields,
                                std::string description, std::string_view kind, Registry& registry,
                                KnownTypes& known) {
    std::string key = ascii_lower(name);
    // The key is lower-cased, so "pkg/Pose" and "pkg/pose" count as the same type. The one
    // registered first stays, even when the fields differ.
    if (known.contains(key)) return;
    // The lambda gives the field lookups a Result to fail into, since the function itself returns
    // nothing. One unresolved field stops the struct before register_struct_type is called.
    auto registered = [&]() -> support::Result<ScalarDataTypeId> {
        std::vector<reg::StructFieldSpec> specs;
        specs.reserve(fields.size());
        for (const auto& f : fields) {
            const ScalarDataTypeId scalar = VR_TRY(map_ros2_primitive(f.type, registry, known));
            specs.push_back(reg::new_struct_field(
                f.name, DataTypeId::concrete(scalar, f.is_array ? ContainerKind::Array : ContainerKind::Single)));
        }
        auto id = reg::register_struct_type(registry, std::nullopt, fmt::format("ros2/{}", name),
                                            std::move(description), specs, ros2_type_category);
        if (!id) return support::fail(id.error().message());
        return *id;
    }();
    if (!registered) {
        log::error(target, "failed to register ROS2 type `{}`, {}", echo(name), echo(registered.error().message()));
        return;
    }
    // Recorded with its kind, for example "pkg/srv/Add_Request" for a service half. A later import
    // finds the type again through this name.
    set_ros2_type(registry, DataTypeId::concrete(*registered), entry_ros2_type(name, kind));
    Ros2ArraySizes sizes;
    sizes.fixed.reserve(fields.size());
    // One number per field in the order of `specs`, zeros included, so that an index into the
    // struct's fields is also an index here.
    for (const auto& f : fields) sizes.fixed.push_back(f.fixed_size);
    reg::insert_type_data(registry, DataTypeId::concrete(*registered), std::move(sizes));
    // Entered only after success. A refused type stays unknown, and later fields naming it fail
    // with "unknown type".
    known.insert_or_assign(std::move(key), *registered);
}

// Converts the constant's JSON text to a value of its declared type before registering anything,
// so text that does not parse or does not fit the type leaves no node behind.
support::Result<void> register_constant(const Ros2ConstantEntry& constant, Registry& registry,
                                        const KnownTypes& known) {
    const ScalarDataTypeId scalar = VR_TRY(map_ros2_primitive(constant.type, registry, known));
    const DataTypeId type = DataTypeId::concrete(scalar);
    boost::json::value tree = VR_TRY(support::json::parse(constant.value));
    exec_graph_runner::core::Value value = VR_TRY(reg::deserialize_value(registry, type, std::move(tree)));
    // A constant FOO of message "pkg/Name" becomes the node "ros2/consts/pkg/Name/FOO". The owner
    // keeps equal constant names in different messages apart.
    const std::string node_name = fmt::format("ros2/consts/{}/{}", constant.owner, constant.name);
    reg::NodeDocs* entry =
        VR_TRY(registry.try_register_node_value(node_name, std::make_shared<const Ros2ConstantNode>(type, value)));
    reg::NodeDocs docs;
    docs.set_label(fmt::format("Get {}", constant.name))
        .set_help_text(fmt::format("{} = {}\n\nImported ROS2 constant from {}", constant.name, constant.value,
                                   constant.owner))
        .add_data_output_doc("Result", "");
    reg::set_node_docs(*entry, std::move(docs));
    entry->category = make_ros2_category();
    return {};
}

}  // namespace

// The single output declared here is index 0, the one the executor from `build` writes to.
node::Signature Ros2ConstantNode::signature(const Registry&) const {
    node::Signature s;
    s.output(data_type_);
    return s;
}

node::NodeExecutor Ros2ConstantNode::build(const node::BuildContext&) const {
    return node::NodeExecutor::sync(
        node::make_sync([value = value_](exec_graph_runner::graph::ExecContext& ctx) -> support::Result<void> {
            return ctx.set_output(0, value);
        }));
}

std::optional<std::string> get_ros2_type(const Registry& registry, DataTypeId id) {
    const auto* data = reg::get_type_data<reg::Ros2TypeName>(registry, id);
    if (data == nullptr) return std::nullopt;
    return data->name;
}

void set_ros2_type(Registry& registry, DataTypeId id, std::string name) {
    reg::insert_type_data(registry, id, reg::Ros2TypeName{std::move(name)});
}

// Resolves a field or constant type in two steps: the primitive table with an exact,
// case-sensitive match, then the imported types without regard to case. "int32" gives the
// registry's i32, and "pkg/Pose" is looked up as "pkg/pose".
support::Result<ScalarDataTypeId> map_ros2_primitive(std::string_view type, const Registry& registry,
                                                     const KnownTypes& known) {
    // Several ROS names share one registry type, such as "byte" and "int8", so the ROS name cannot
    // be recovered from the scalar id alone. The array length must follow the number of rows.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> table = {{
        {"bool", "boolean"},
        {"byte", "i8"},
        {"char", "u8"},
        {"int8", "i8"},
        {"uint8", "u8"},
        {"int16", "i16"},
        {"uint16", "u16"},
        {"int32", "i32"},
        {"uint32", "u32"},
        {"int64", "i64"},
        {"uint64", "u64"},
        {"float32", "f32"},
        {"float64", "f64"},
        {"string", "string"},
    }};
    for (const auto& [ros, ours] : table) {
        if (ros != type) continue;
        if (const auto id = registry.parse_data_type(ours)) {
            if (id->is_concrete() && id->container() == ContainerKind::Single) return id->scalar();
            return support::fail(fmt::format("type is not primitive: {}", type));
        }
        // A listed name that the registry cannot parse is not yet an error; the imported types are
        // still tried.
        break;
    }
    if (auto it = known.find(ascii_lower(type)); it != known.end()) return it->second;
    return support::fail(fmt::format("unknown type: {}", type));
}

void import_ros2_definitions(const RegistryHandle& registry, const Ros2TypeSet& set) {
    auto guard = registry->write();
    // The caller gets no result, so this log line is the only sign that nothing was imported.
    if (!guard) {
        log::error(target, "failed to import ROS2 definitions, {}", reg::registry_lock_poisoned_text);
        return;
    }
    import_ros2_definitions(**guard, set);
}

void import_ros2_definitions(Registry& registry, const Ros2TypeSet& set) {
    // Taken before anything is registered, so types from an earlier import are skipped and can
    // still serve as field types of new ones.
    KnownTypes known = known_ros2_types(registry);
    if (!registry.make_category(ros2_category_path))
        registry.register_category(std::string(ros2_category_path), [] { return make_ros2_category(); });

    // Relies on the order of `set.messages`, which collect_types_and_services fills with
    // dependencies first.
    for (const auto& m : set.messages)
        register_ros2_message_type(m.name, m.fields,
                                   fmt::format("Imported ROS2 message type:\n{}", ros2_name(m.name, "msg")), "msg",
                                   registry, known);
    // Comes after the messages because request and response fields name them. A service "pkg/Add"
    // yields two independent structs, "pkg/Add_Request" and "pkg/Add_Response"; one can be refused
    // while the other is registered.
    for (const auto& s : set.services) {
        const std::string service_type = ros2_name(s.name, "srv");
        register_ros2_message_type(s.name + "_Request", s.request,
                                   fmt::format("Imported ROS2 service request:\n{}", service_type), "srv", registry,
                                   known);
        register_ros2_message_type(s.name + "_Response", s.response,
                                   fmt::format("Imported ROS2 service response:\n{}", service_type), "srv", registry,
                                   known);
    }
    // The owner serves only as text in the node name and help, so constants are registered even
    // when their owner's struct was refused.
    for (const auto& c : set.constants)
        if (auto done = register_constant(c, registry, known); !done)
            log::error(target, "failed to register ROS2 constant `{}`, {}", echo(c.name),
                       echo(done.error().message()));
}

}  // namespace plugin_ros2::ext_types::ros2_import
