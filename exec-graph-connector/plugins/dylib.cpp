/*
 * Loads plugins from shared libraries and lets them add node, struct and enum types to a registry
 * through a table of C functions. load_dylib_plugin opens the library, finds its entry and
 * compares interface versions; the resulting plugin's init then calls the entry with the table and
 * a target for this one call. The entry calls back into the api functions, which check the C
 * structs, convert them and register the result under the registry's write lock. A refused call
 * leaves its text in the target, and init reports that text if the entry returns false.
 */
#include "exec-graph-connector/plugins/dylib.hpp"

#include <dlfcn.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <fmt/core.h>

#include "exec-graph-connector/plugins/native_node.hpp"
#include "exec-graph-connector/plugins/node_types.hpp"
#include "exec-graph-connector/plugins/vantorel_plugin.h"
#include "exec-graph-runner/registry/runtime_types.hpp"
#include "support/json/parse.hpp"
#include "support/log.hpp"
#include "support/text/echo.hpp"

namespace exec_graph_connector::plugins {

namespace {

namespace reg = exec_graph_runner::registry;
namespace sig = exec_graph_toolbox::signature;
namespace specs = exec_graph_toolbox::specs;
using reg::RegistryHandle;
using support::text::echo;

// An open library and its entry. It is never closed: node types of every registry it was
// initialised into run its code until the process ends.
struct Library {
    std::string path;
    VrlPluginLoadFn entry;
};

}  // namespace
}  // namespace exec_graph_connector::plugins

// The registry of one call of a library's entry, and the call's last error.
struct VrlRegistry {
    // Borrowed from the argument of init, not owned.
    const exec_graph_runner::registry::RegistryHandle* handle;
    // Copied into the executor of each node type, which thereby shares ownership of the library
    // record.
    std::shared_ptr<const exec_graph_connector::plugins::Library> library;
    // Holds the latest text only: each refusal overwrites it, and a later successful registration
    // does not clear it.
    std::optional<std::string> error;
};

namespace exec_graph_connector::plugins {

namespace {

// Callers are plugin code behind a C interface, so a failure is a status, 1 against 0 for success,
// with its text kept in the target.
int32_t refuse(VrlRegistry* registry, std::string message) {
    registry->error = std::move(message);
    return 1;
}

// For texts where null and empty may mean the same; optional_text below keeps the two apart.
std::string text_of(const char* text) { return text != nullptr ? std::string(text) : std::string(); }
std::optional<std::string> optional_text(const char* text) {
    return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

// The pin as the catalogue describes pins.
support::Result<specs::PinSpec> pin_spec(const VrlPin& pin, bool input) {
    specs::PinSpec spec;
    // The label is checked first because the later messages quote it.
    if (pin.label == nullptr) return support::fail("a pin without a label");
    spec.label = pin.label;
    spec.help_text = optional_text(pin.description);
    switch (pin.kind) {
        case VRL_PIN_FLOW: spec.type.tag = sig::CatalogPinType::Tag::Flow; break;
        case VRL_PIN_DATA:
            if (pin.data_type == nullptr) return support::fail(fmt::format("data pin `{}` without a type", echo(spec.label)));
            spec.type.tag = sig::CatalogPinType::Tag::Data;
            spec.type.data = pin.data_type;
            break;
        case VRL_PIN_WILDCARD:
            // The index is stored in 8 bits: without this check 256 would become 0 and name
            // another wildcard.
            if (pin.wildcard > 255)
                return support::fail(fmt::format("pin `{}`: wildcard index {} above 255", echo(spec.label), pin.wildcard));
            spec.type.tag = sig::CatalogPinType::Tag::Wildcard;
            spec.type.index = static_cast<std::uint8_t>(pin.wildcard);
            break;
        case VRL_PIN_ANY: spec.type.tag = sig::CatalogPinType::Tag::UserDefined; break;
        case VRL_PIN_ANY_OR_FLOW: spec.type.tag = sig::CatalogPinType::Tag::UserDefinedOrFlow; break;
        // The kind is a plain number set by the plugin, so it can lie outside the cases above.
        default: return support::fail(fmt::format("pin `{}`: unknown pin kind {}", echo(spec.label), pin.kind));
    }
    // Bounds the number before it is cast to PinContainer below. The cast relies on both
    // enumerations numbering their containers alike, and the check on VRL_CONTAINER_ANY being the
    // last.
    if (pin.container > VRL_CONTAINER_ANY)
        return support::fail(fmt::format("pin `{}`: unknown container {}", echo(spec.label), pin.container));
    spec.container = static_cast<sig::PinContainer>(pin.container);
    // A default count given for a pin that is not variadic is ignored.
    if (pin.variadic) {
        spec.count = specs::PinCount::ZeroOrMore;
        spec.default_count = pin.default_count;
    }
    // A default value on an output is skipped without being parsed, so even malformed JSON there
    // causes no error.
    if (pin.default_json != nullptr && input) {
        auto value = support::json::parse(pin.default_json);
        if (!value)
            return support::fail(
                fmt::format("pin `{}`: invalid default value: {}", echo(spec.label), value.error().message()));
        spec.default_value.emplace(std::move(*value));
    }
    spec.is_const = pin.is_const;
    return spec;
}

// Converts the inputs and then the outputs, each in the plugin's order, and stops at the first pin
// that pin_spec refuses.
support::Result<specs::NodeSpec> node_spec(const VrlNodeType& node) {
    specs::NodeSpec spec;
    spec.type = text_of(node.name);
    spec.label = text_of(node.label);
    spec.help_text = optional_text(node.help_text);
    spec.category = text_of(node.category);
    for (const bool input : {true, false}) {
        const VrlPin* pins = input ? node.inputs : node.outputs;
        const std::uint32_t count = input ? node.input_count : node.output_count;
        // A null list is accepted when its count is zero, as the loop below then reads nothing.
        if (pins == nullptr && count != 0) return support::fail("a pin list without pins");
        for (std::uint32_t i = 0; i < count; ++i) {
            auto pin = pin_spec(pins[i], input);
            if (!pin) return std::unexpected(std::move(pin.error()));
            (input ? spec.inputs : spec.outputs).push_back(std::move(*pin));
        }
    }
    return spec;
}

// Conversion of the pins needs no registry, so it is done before the lock is taken, and a badly
// formed node type is refused without touching the registry.
int32_t api_register_node_type(VrlRegistry* registry, const VrlNodeType* node) {
    // Evaluated from left to right: the first character is read only once node and name are known
    // not to be null.
    if (node == nullptr || node->name == nullptr || *node->name == '\0')
        return refuse(registry, "a node type without a name");
    const std::string name = node->name;
    auto failed = [&](std::string_view why) {
        return refuse(registry, fmt::format("failed to register node type {}: {}", echo(name), why));
    };
    // True both when neither pointer is set and when both are.
    if ((node->exec == nullptr) == (node->start == nullptr))
        return failed("give exactly one executor, `exec` or `start`");
    auto spec = node_spec(*node);
    if (!spec) return failed(spec.error().message());

    // Held until the function returns, so the pin types are resolved against the same registry
    // state that the node type is then added to.
    auto guard = (*registry->handle)->write();
    if (!guard) return refuse(registry, std::string(reg::poisoned_lock_text));
    reg::Registry& view = **guard;
    auto parts = node_type_parts(*spec, view);
    if (!parts) return failed(parts.error().message());
    // The executor receives its own share of the library record from the target.
    NativeExecutor executor{node->exec, node->start, node->data, registry->library};
    auto registered = register_plugin_node(view, name, make_native_node(std::move(executor), std::move(parts->signature)),
                                           std::move(parts->docs));
    if (!registered) return refuse(registry, registered.error().message());
    return 0;
}

int32_t api_register_struct_type(VrlRegistry* registry, const VrlStructType* type) {
    if (type == nullptr || type->name == nullptr || *type->name == '\0')
        return refuse(registry, "a struct type without a name");
    if (type->fields == nullptr && type->field_count != 0)
        return refuse(registry, fmt::format("struct type {}: a field list without fields", echo(type->name)));
    // Taken before the fields are read, because parse_data_type looks names up in the registry.
    auto guard = (*registry->handle)->write();
    if (!guard) return refuse(registry, std::string(reg::poisoned_lock_text));
    reg::Registry& view = **guard;
    std::vector<reg::StructFieldSpec> fields;
    for (std::uint32_t i = 0; i < type->field_count; ++i) {
        const VrlField& field = type->fields[i];
        const std::string field_type = text_of(field.data_type);
        // The type has to be known by now: a struct with a field of another plugin type must be
        // registered after that type.
        const std::optional<reg::DataTypeId> id = view.parse_data_type(field_type);
        if (!id) return refuse(registry, fmt::format("unknown type: {} (referenced in {})", echo(field_type), echo(type->name)));
        reg::StructFieldSpec spec = reg::new_struct_field(text_of(field.name), *id);
        if (field.description != nullptr) spec = reg::with_field_description(std::move(spec), field.description);
        fields.push_back(std::move(spec));
    }
    auto registered = reg::register_struct_type(view, std::nullopt, type->name, text_of(type->description), fields, 0);
    if (!registered) return refuse(registry, registered.error().message());
    return 0;
}

int32_t api_register_enum_type(VrlRegistry* registry, const VrlEnumType* type) {
    if (type == nullptr || type->name == nullptr || *type->name == '\0')
        return refuse(registry, "an enum type without a name");
    if (type->variants == nullptr && type->variant_count != 0)
        return refuse(registry, fmt::format("enum type {}: a variant list without variants", echo(type->name)));
    // Variants hold a name and a value but no type to look up, so the list is built before the
    // lock is taken, unlike the fields of a struct.
    std::vector<reg::EnumVariantSpec> variants;
    for (std::uint32_t i = 0; i < type->variant_count; ++i) {
        const VrlVariant& variant = type->variants[i];
        reg::EnumVariantSpec spec = exec_graph_runner::node::new_enum_variant(text_of(variant.name), variant.value);
        if (variant.description != nullptr) spec = reg::with_variant_description(std::move(spec), variant.description);
        variants.push_back(std::move(spec));
    }
    auto guard = (*registry->handle)->write();
    if (!guard) return refuse(registry, std::string(reg::poisoned_lock_text));
    auto registered = reg::register_enum_type(**guard, std::nullopt, type->name, text_of(type->description), variants, 0);
    if (!registered) return refuse(registry, registered.error().message());
    return 0;
}

// A null message is stored as an empty text. That still counts as an error, so init then reports
// the empty text and not "<no error>".
void api_set_error(VrlRegistry* registry, const char* message) { registry->error = text_of(message); }

// One table serves all plugins. It is built on the first call, and its address stays the same for
// later ones.
const VrlApi& host_api() noexcept {
    static const VrlApi api = [] {
        // The braces zero the table, so an entry that is not assigned below is null.
        VrlApi table{};
        table.version = VRL_PLUGIN_INTERFACE_VERSION;
        table.size = sizeof(VrlApi);
        table.register_struct_type = api_register_struct_type;
        table.register_enum_type = api_register_enum_type;
        table.register_node_type = api_register_node_type;
        table.set_error = api_set_error;
        fill_activation_api(table);
        return table;
    }();
    return api;
}

// Holds no state of a single load: each init makes its own target, so one plugin can be
// initialised into several registries.
class DylibPlugin final : public Plugin {
public:
    explicit DylibPlugin(std::shared_ptr<const Library> library) : library_(std::move(library)) {}

    // The entry runs without any registry lock held: each registration takes the write lock.
    support::Result<void> init(const RegistryHandle& registry) override {
        // Both this target and the load record live on the stack and are passed by address, so the
        // plugin may use them only until its entry returns.
        VrlRegistry target{&registry, library_, std::nullopt};
        const VrlLoad load{&host_api(), &target};
        bool loaded = false;
        try {
            loaded = library_->entry(&load);
        } catch (...) {
            // Catches exceptions of any type, so one thrown by the entry becomes a load error and
            // does not reach the caller of init.
            return support::fail("the plugin's entry threw an exception: " +
                                 support::exception_text(std::current_exception()));
        }
        // The return value alone decides. Text left by a refused registration is ignored when the
        // entry goes on to return true.
        if (!loaded) return support::fail(target.error.value_or("<no error>"));
        // The lock is needed for keep_alive, which hands the registry its own share of the library
        // record.
        auto guard = registry->write();
        if (!guard) return support::fail(std::string(reg::poisoned_lock_text));
        (**guard).keep_alive(library_);
        return {};
    }

private:
    std::shared_ptr<const Library> library_;
};

// dlerror returns null when it has no error to report, which can happen when a symbol exists but
// its address is null.
std::string loader_text(const char* text) {
    return text != nullptr ? std::string(text) : std::string("Could not obtain information about the error");
}

}  // namespace

// Runs through three checks: the library opens, the entry symbol exists, the interface version
// matches. A failure after the first closes the library again, which is possible because nothing
// refers to its code yet.
PluginLoad load_dylib_plugin(std::string path) {
    // Captures the path by reference, so it must not be called once the path has been moved into
    // the library record.
    auto failed = [&path](std::string_view cause) {
        return support::fail(fmt::format("failed to load library: {}, error: {}", echo(path), cause));
    };
    // The path exactly as given: a name without a slash is looked up by the system loader.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // With RTLD_NOW, a symbol the library needs and cannot find makes the open fail here, and not
    // later in the middle of a run.
    if (handle == nullptr) co_return failed(fmt::format("Could not open library: {}", loader_text(::dlerror())));
    ::dlerror();
    // The dlerror call just above discards any older message, so text read after a null result
    // belongs to this lookup.
    void* entry = ::dlsym(handle, "VRLPlugin_load");
    if (entry == nullptr) {
        // Copied into a string before dlclose, which can replace the loader's message.
        const std::string cause = fmt::format("Could not obtain symbol from the library: {}", loader_text(::dlerror()));
        ::dlclose(handle);
        co_return failed(cause);
    }
    // The version is a data symbol, so it can be read without calling a function of the plugin. A
    // library without it is refused just like one with another number.
    const auto* version = static_cast<const std::uint32_t*>(::dlsym(handle, "VRLPlugin_interface_version"));
    if (version == nullptr || *version != VRL_PLUGIN_INTERFACE_VERSION) {
        // Built before dlclose because `version` points into the library's own data, which may be
        // unmapped afterwards.
        const std::string cause =
            version == nullptr
                ? std::string("the library does not declare its plugin interface version (VRLPlugin_interface_version)")
                : fmt::format("the library was built for plugin interface version {}, this agent speaks version {}",
                              *version, VRL_PLUGIN_INTERFACE_VERSION);
        ::dlclose(handle);
        co_return failed(cause);
    }
    // Logged first, since the next statement moves the path away.
    support::log::info("exec_graph_connector::plugins::dylib", "loaded library: {}", echo(path));
    // The cast takes the entry's signature on trust, so it has to follow the version check. The
    // handle is not stored, so nothing can close the library from here on.
    auto library = std::make_shared<const Library>(Library{std::move(path), reinterpret_cast<VrlPluginLoadFn>(entry)});
    co_return std::make_unique<DylibPlugin>(std::move(library));
}

}  // namespace exec_graph_connector::plugins
