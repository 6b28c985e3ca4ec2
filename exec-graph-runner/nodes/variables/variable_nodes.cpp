/*
 * Binds graph variable nodes to their storage when they are built, then sets or reads that storage
 * at run time. A global node is tied to one entry of a shared store, a local node to a named
 * memory slot of the graph state. The `fast` functions take the common case and decline the rest
 * before changing anything, while `call` also deals with errors, defaults and runs under other
 * resources. Building a global node creates its entry empty, so an empty value means "never set"
 * throughout, and a get node answers it with a default.
 */
#include "exec-graph-runner/nodes/variables/variable_nodes.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/graph/resources.hpp"
#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/nodes/variables/global_variables.hpp"
#include "exec-graph-runner/nodes/variables2/var_name.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-runner/registry/serialize.hpp"
#include "exec-graph-toolbox/registry.hpp"
#include "support/text/debug.hpp"

namespace exec_graph_runner::nodes::variables {

namespace tb = exec_graph_toolbox::registry;
using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;
using graph::ExecContext;
using node::DataTypeId;
using node::NodeExecutor;
using node::Signature;
using Status = support::Result<void>;

// ---- the global store ----

std::optional<core::Value> GlobalVariables::get(std::string_view name) const {
    std::lock_guard lock(store_->mutex);
    auto it = store_->entries.find(name);
    // An entry can exist without a value, because `resolve` creates it when a node is built. Such
    // an entry reads as absent, just like an unknown name.
    if (it == store_->entries.end() || !it->second.has_value()) return std::nullopt;
    return it->second;
}

void GlobalVariables::set(std::string_view name, core::Value value) {
    // Declared before the lock so that it is destroyed after it, since locals go in reverse order.
    // The value handed back by `replace` is thus dropped with the store unlocked; swapping the two
    // lines would run its destructor under the lock.
    core::Value previous;
    std::lock_guard lock(store_->mutex);
    auto it = store_->entries.find(name);
    // The key string is built for a new name only. An existing entry is reused in place, which
    // keeps the pointers that built nodes hold on it pointing at the current value.
    if (it == store_->entries.end()) it = store_->entries.emplace(std::string(name), core::Value()).first;
    previous = store_->mutex.replace(it->second, std::move(value));
}

std::size_t GlobalVariables::size() const {
    std::lock_guard lock(store_->mutex);
    std::size_t n = 0;
    // Counts variables that hold a value, not entries. With nodes built for "a" and "b" and only
    // "a" set, the store has two entries and the size is 1.
    for (const auto& [name, value] : store_->entries) n += value.has_value() ? 1 : 0;
    return n;
}

// Finds or creates the entry and returns a reference that outlives the lock. `GlobalSlot` keeps
// its address for the life of the node, so entries must not be erased or move when others are
// inserted. Reads and writes through the reference still have to go through the store's mutex.
core::Value& GlobalVariables::resolve(std::string_view name) {
    std::lock_guard lock(store_->mutex);
    auto it = store_->entries.find(name);
    if (it == store_->entries.end()) it = store_->entries.emplace(std::string(name), core::Value()).first;
    return it->second;
}

void debug_fmt(support::text::Formatter& f, const GlobalVariables& variables) {
    const auto& store = *variables.store();
    // Held until the whole map is written, so the output is one consistent state. Each value's
    // `debug_text` runs under this lock and must not come back to the same store.
    std::lock_guard lock(store.mutex);
    f.debug_tuple("GlobalVariables")
        .field_with([&](support::text::Formatter& inner) {
            auto map = inner.debug_map();
            for (const auto& [name, value] : store.entries) {
                // Entries created by building a node but never set are left out, in line with
                // `get` and `size`.
                if (!value.has_value()) continue;
                map.entry_with([&](support::text::Formatter& g) { g.write_str(support::text::debug_str(name)); },
                               [&](support::text::Formatter& g) { core::debug_text(value.ref(), g); });
            }
            map.finish();
        })
        .finish();
}

// ---- names ----

Status check_variable_name(std::string_view name) {
    // Walks the pieces between separators. For "a::b" the first round finds the separator at 1,
    // checks "a" and moves `start` to 3; the second finds none, checks "b" and succeeds. `start`
    // never passes the end of the name, so `substr` can't throw.
    std::size_t start = 0;
    for (;;) {
        const std::size_t sep = name.find("::", start);
        const std::string_view piece =
            name.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
        // Catches an empty name as well as a leading, trailing or doubled separator: "a::" leaves
        // `start` at 3, the length of the name, and the last piece is empty.
        if (piece.empty()) return support::fail(std::string(tb::path_error_text(tb::PathError::Empty)));
        for (const char c : piece) {
            // Plain ASCII ranges, independent of the locale; bytes of multi-byte UTF-8 characters
            // fail. A lone colon fails here too: "a:b" has no "::" and is checked as one piece.
            const bool ok =
                (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
            if (!ok) return support::fail(std::string(tb::path_error_text(tb::PathError::InvalidChar)));
        }
        if (sep == std::string_view::npos) return {};
        start = sep + 2;
    }
}

namespace {

enum class Generation : std::uint8_t { First, Second };
enum class Op : std::uint8_t { Set, Get, SetLocal, GetLocal };

// The checked name of the node's constant data input 0.
support::Result<std::string> prepare_name(const node::BuildContext& ctx, Generation gen) {
    // A missing input, an input without a constant and an empty constant all give the same error.
    // The tests run in this order because each one makes the next dereference valid.
    if (ctx.inputs.empty() || ctx.inputs[0].constant == nullptr || !ctx.inputs[0].constant->has_value())
        return support::fail(std::string(variable_name_missing_text));
    const core::Value& constant = *ctx.inputs[0].constant;
    std::string name;
    // The generations don't accept each other's constant: a string given to a second-generation
    // node fails on its type, as does a `VarName` given to a first-generation one.
    if (gen == Generation::First) {
        const auto* text = constant.get_if<std::string>();
        if (text == nullptr) return support::fail(std::string(name_not_string_text));
        name = *text;
    } else {
        const auto* var = constant.get_if<variables2::VarName>();
        if (var == nullptr) return support::fail(std::string(name_wrong_type_text));
        name = var->value;
    }
    // Both generations pass the same check, so a given name reaches the same variable from either.
    if (auto checked = check_variable_name(name); !checked) return std::unexpected(std::move(checked.error()));
    return name;
}

// The value of a variable that was never set: the output type's default, made under the
// registry's read lock (never while the variable store is locked).
support::Result<core::Value> default_of(const registry::RegistryHandle& handle, DataTypeId type) {
    // A registry that can't be read is reported as an error, which the get nodes return from
    // `call`. The guard stays alive until the default has been made.
    auto guard = handle->read_or_error();
    if (!guard) return std::unexpected(std::move(guard.error()));
    return registry::default_value(**guard, type);
}

// The global entry a node resolved at build: the store that holds it, the resources the
// store belongs to (a run under other resources looks its variable up by name there).
struct GlobalSlot {
    // Shared ownership keeps the mutex and the entry alive as long as the node, even if the
    // `GlobalVariables` object it came from is gone.
    std::shared_ptr<GlobalVariables::Store> store;
    // Points into `store`; it is read and written through that store's mutex.
    core::Value* entry = nullptr;
    // Not owned, and compared by address only in `at_home`; it is never dereferenced here.
    const graph::GraphResources* home = nullptr;
    std::string name;

    // A run without resources counts as being at home, so it uses the entry bound at build. This
    // also means the by-name paths in `call` are reached with non-null resources only.
    [[nodiscard]] bool at_home(const graph::GraphResources* r) const noexcept { return r == home || r == nullptr; }
    [[nodiscard]] bool at_home(const ExecContext& c) const noexcept { return at_home(c.state().resources.get()); }
};

// Needs `ctx.resources` to be set. It leaves an empty entry behind for a new name, even if the
// node never runs.
GlobalSlot resolve_global(const node::BuildContext& ctx, std::string name) {
    GlobalSlot slot;
    auto globals = ctx.resources->resource<GlobalVariables>();
    // Has to come before `name` is moved into the slot below, as it still reads the string.
    slot.entry = &globals->resolve(name);
    slot.store = globals->store();
    slot.home = ctx.resources.get();
    slot.name = std::move(name);
    return slot;
}

class SetGlobal final : public node::SyncClosure {
public:
    explicit SetGlobal(GlobalSlot slot) : slot_(std::move(slot)) {}

    Status call(ExecContext& c) const override {
        // Index 1 is the value: data inputs are counted without the flow input, and index 0 is the
        // name, already used at build.
        auto value = c.input(1);
        if (!value) return std::unexpected(std::move(value.error()));
        if (slot_.at_home(c)) {
            // Writes straight to the bound entry without a lookup by name. No lock is taken here
            // because the operation belongs to the mutex object itself.
            slot_.store->mutex.store(*slot_.entry, **value);
        } else {
            // Under other resources the bound entry belongs to the wrong store. The variable is
            // looked up by name in the run's own store and created there if needed.
            c.state().resources->resource<GlobalVariables>()->set(slot_.name, **value);
        }
        return {};
    }
    [[nodiscard]] node::FastKernel fast_kernel() const noexcept override { return &fast; }
    // Describes the same store operation as data: the mutex, the cell and the resources it is
    // valid for. The pointers are raw and rely on `slot_`, so the closure must outlive any use of
    // them.
    [[nodiscard]] node::FastCode fast_code() const noexcept override {
        return {node::FastCode::Op::StoreCell, &slot_.store->mutex, slot_.entry, slot_.home};
    }

private:
    // The entry resolved at build, when the run uses the resources it was resolved in.
    static std::uint32_t fast(const node::SyncClosure& self, const node::FastFrame& f) {
        const GlobalSlot& slot = static_cast<const SetGlobal&>(self).slot_;
        // All checks come before the write, so a declined run has changed nothing and `call` can
        // do the whole job.
        if (f.input_count < 2 || !f.inputs[1]->has_value() || !slot.at_home(f.resources)) return node::fast_declined;
        slot.store->mutex.store(*slot.entry, *f.inputs[1]);
        return 0;
    }

    GlobalSlot slot_;
};

class GetGlobal final : public node::SyncClosure {
public:
    GetGlobal(GlobalSlot slot, registry::RegistryHandle handle, DataTypeId type)
        : slot_(std::move(slot)), handle_(std::move(handle)), type_(type) {}

    Status call(ExecContext& c) const override {
        core::Value found;
        if (slot_.at_home(c)) {
            // `found` is a value of its own, so moving it to the output below leaves the variable
            // as it was.
            found = slot_.store->mutex.load(*slot_.entry);
        } else if (auto v = c.state().resources->resource<GlobalVariables>()->get(slot_.name)) {
            found = std::move(*v);
        }
        if (found.has_value()) return c.set_output(0, std::move(found));
        // Reached for an unset variable in either store. The default goes to the output only and
        // isn't written back, so the variable stays unset and a later get makes the default again.
        auto fresh = default_of(handle_, type_);
        if (!fresh) return std::unexpected(std::move(fresh.error()));
        return c.set_output(0, std::move(*fresh));
    }
    [[nodiscard]] node::FastKernel fast_kernel() const noexcept override { return &fast; }
    // Unlike `call`, this carries neither the registry handle nor the type, so it has no means of
    // making a default itself.
    [[nodiscard]] node::FastCode fast_code() const noexcept override {
        return {node::FastCode::Op::LoadCell, &slot_.store->mutex, slot_.entry, slot_.home};
    }

private:
    // A variable that holds a value, in the resources the entry was resolved in; the default
    // of a variable never set is left to `call`.
    static std::uint32_t fast(const node::SyncClosure& self, const node::FastFrame& f) {
        const GlobalSlot& slot = static_cast<const GetGlobal&>(self).slot_;
        if (f.output_count == 0 || !slot.at_home(f.resources)) return node::fast_declined;
        core::Value found = slot.store->mutex.load(*slot.entry);
        // Tested on the loaded value, not on the entry, so that a set on another thread can't come
        // between the test and the use.
        if (!found.has_value()) return node::fast_declined;
        f.outputs[0] = std::move(found);
        return 0;
    }

    GlobalSlot slot_;
    registry::RegistryHandle handle_;
    DataTypeId type_;
};

NodeExecutor build_set(GlobalSlot slot) { return NodeExecutor::sync(std::make_shared<const SetGlobal>(std::move(slot))); }

NodeExecutor build_get(GlobalSlot slot, registry::RegistryHandle handle, DataTypeId type) {
    return NodeExecutor::sync(std::make_shared<const GetGlobal>(std::move(slot), std::move(handle), type));
}

// A local variable: memory slot 0, shared by every local node of the graph with the same
// (scoped) name.
class SetLocal final : public node::SyncClosure {
public:
    Status call(ExecContext& c) const override {
        auto value = c.input(1);
        if (!value) return std::unexpected(std::move(value.error()));
        // Memory index 0 is the node's only slot, the one named in `build_set_local`. The value is
        // copied, as the input is only borrowed.
        return c.set_memory(0, **value);
    }
    [[nodiscard]] node::FastKernel fast_kernel() const noexcept override { return &fast; }
    // No pointers are needed, unlike the global version: the slot belongs to the running state and
    // is found through the node's memory index.
    [[nodiscard]] node::FastCode fast_code() const noexcept override { return {node::FastCode::Op::StoreLocal}; }

private:
    static std::uint32_t fast(const node::SyncClosure&, const node::FastFrame& f) {
        if (f.input_count < 2 || !f.inputs[1]->has_value() || f.memory_count == 0 || f.state == nullptr)
            return node::fast_declined;
        // `f.memory[0]` translates the node's own index 0 to a slot of the graph state. This is
        // how nodes built with the same slot name reach the same value.
        f.state->memory_slot(f.memory[0]) = *f.inputs[1];
        return 0;
    }
};

class GetLocal final : public node::SyncClosure {
public:
    GetLocal(registry::RegistryHandle handle, DataTypeId type) : handle_(std::move(handle)), type_(type) {}

    Status call(ExecContext& c) const override {
        // A null pointer means that nothing has been set in this slot yet. The stored value is
        // copied out, so the variable can be read again.
        if (const core::Value* v = c.memory(0); v != nullptr) return c.set_output(0, *v);
        auto fresh = default_of(handle_, type_);
        if (!fresh) return std::unexpected(std::move(fresh.error()));
        return c.set_output(0, std::move(*fresh));
    }
    [[nodiscard]] node::FastKernel fast_kernel() const noexcept override { return &fast; }
    [[nodiscard]] node::FastCode fast_code() const noexcept override { return {node::FastCode::Op::LoadLocal}; }

private:
    // A variable that holds a value; the default of one never set is left to `call`.
    static std::uint32_t fast(const node::SyncClosure&, const node::FastFrame& f) {
        if (f.output_count == 0 || f.memory_count == 0 || f.state == nullptr) return node::fast_declined;
        const core::Value* v = f.state->memory(f.memory[0]);
        // Declines before touching the output; making the default needs `handle_` and `type_`,
        // which only `call` uses.
        if (v == nullptr) return node::fast_declined;
        f.outputs[0] = *v;
        return 0;
    }

    registry::RegistryHandle handle_;
    DataTypeId type_;
};

NodeExecutor build_set_local(std::string slot_name) {
    // The slot name is the only link between set and get nodes, so `build_get_local` must be given
    // a name formed in the same way.
    return NodeExecutor::sync(std::make_shared<const SetLocal>(), node::MemorySlots{std::move(slot_name)});
}

NodeExecutor build_get_local(std::string slot_name, registry::RegistryHandle handle, DataTypeId type) {
    return NodeExecutor::sync(std::make_shared<const GetLocal>(std::move(handle), type),
                              node::MemorySlots{std::move(slot_name)});
}

// One template for all eight node types: `O` picks the pins and the executor, `G` the type of the
// name constant. The rest is common, so a change here affects both generations.
template <Op O, Generation G>
class VariableNode final : public node::DefinitionBase<VariableNode<O, G>> {
public:
    [[nodiscard]] Signature signature(const registry::Registry& r) const override {
        // Looks up the registered type of the name and stops if it isn't there, so the registry
        // has to hold it before this is called.
        const DataTypeId name_type =
            G == Generation::First ? node::fn_detail::data_type_or_stop(r, core::type_of<std::string>())
                                   : node::fn_detail::data_type_or_stop(r, core::type_of<variables2::VarName>());
        PinType name = PinType::from_data_type(name_type);
        // The name must be a constant because `build` reads it once and binds the storage from it;
        // no run looks at this input again.
        name.is_const = true;
        // Accepts a value of any type. The concrete type of a get node's output is taken from the
        // build context in `output_type`.
        const PinType value{PinCount::one(), PinKind::wildcard(0), false, PinContainer::Any};
        if constexpr (O == Op::Set || O == Op::SetLocal) {
            return Signature{}.input(DataTypeId::flow()).input_pin(name).input_pin(value).output(DataTypeId::flow());
        } else {
            return Signature{}.input_pin(name).output_pin(value);
        }
    }

    [[nodiscard]] NodeExecutor build(const node::BuildContext& ctx) const override {
        auto name = prepare_name(ctx, G);
        // A bad name doesn't stop the build: the node gets an executor that carries the error.
        if (!name) return NodeExecutor::failed(std::move(name.error()));
        if constexpr (O == Op::Set) {
            return build_set(resolve_global(ctx, std::move(*name)));
        } else if constexpr (O == Op::Get) {
            return build_get(resolve_global(ctx, std::move(*name)), ctx.registry_handle, output_type(ctx));
        } else {
            // The scope keeps equal names apart: "x" in scope "f" uses slot "f::x", and without a
            // scope just "x". Global names are passed on above without it.
            std::string slot_name = ctx.scope ? std::string(*ctx.scope) + "::" + *name : std::move(*name);
            if constexpr (O == Op::SetLocal) {
                return build_set_local(std::move(slot_name));
            } else {
                return build_get_local(std::move(slot_name), ctx.registry_handle, output_type(ctx));
            }
        }
    }

private:
    static DataTypeId output_type(const node::BuildContext& ctx) {
        // Only get nodes come here, and their signature has one output. An empty list means the
        // caller broke that contract, so it ends the program and isn't reported as a node error.
        if (ctx.outputs.empty()) support::fatal("variable get node built without its output");
        return ctx.outputs[0].type;
    }
};

constexpr std::string_view set_help = "Sets the value of a global variable (accessible from anywhere).";
constexpr std::string_view get_help = "Retrieves the value of a global variable (accessible from anywhere).";
constexpr std::string_view set_local_help =
    "Sets the value of a local variable (only accessible within the same function or macro).";
constexpr std::string_view get_local_help =
    "Retrieves the value of a local variable (only accessible within the same function or macro).";

template <Op O, Generation G>
void register_one(registry::Registry& registry, std::string_view name, std::string_view label,
                  std::string_view deprecated) {
    constexpr bool is_set = O == Op::Set || O == Op::SetLocal;
    constexpr std::string_view help = O == Op::Set        ? set_help
                                      : O == Op::Get      ? get_help
                                      : O == Op::SetLocal ? set_local_help
                                                          : get_local_help;
    registry::NodeDocs docs;
    docs.set_help_text(std::string(help));
    // Docs are added in the pin order of `signature`: flow, name, value. Get nodes have no flow
    // pins, and their value is an output.
    if (is_set) {
        docs.add_flow_input_doc("flow", "");
        docs.add_flow_output_doc("flow", "");
    }
    docs.add_data_input_doc("Name", G == Generation::First ? "Variable name." : "");
    if (is_set) {
        docs.add_data_input_doc("Value", "New value of the variable.");
    } else {
        docs.add_data_output_doc("Value", "Value of the variable.");
    }
    // Registration comes first because it yields the entry that the docs, label, category and
    // deprecation are then attached to.
    registry::NodeDocs& entry = registry::register_node<VariableNode<O, G>>(registry, name);
    registry::set_node_docs(entry, std::move(docs));
    entry.set_label(std::string(label));
    entry.set_core_category(registry::CoreCategory::Graph_Variables);
    // An empty text marks a current node; only the first generation passes a replacement hint.
    if (!deprecated.empty()) entry.set_deprecated(std::string(deprecated));
}

}  // namespace

// The names and their order must match `variable_names` in `builtins.cpp`, because the registry
// stops the program when a group registers a different list. Add, rename or reorder a node in both
// places.
void register_variable_nodes(registry::Registry& registry) {
    using enum Op;
    constexpr Generation first = Generation::First;
    constexpr Generation second = Generation::Second;
    register_one<Set, first>(registry, "variable/set", "Set (legacy)", "Use `variable/set/2` instead.");
    register_one<Get, first>(registry, "variable/get", "Get (legacy)", "Use `variable/get/2` instead.");
    register_one<SetLocal, first>(registry, "variable/set/local", "Set (local, legacy)",
                                  "Use `variable/set/local/2` instead.");
    register_one<GetLocal, first>(registry, "variable/get/local", "Get (local, legacy)",
                                  "Use `variable/get/local/2` instead.");
    register_one<Set, second>(registry, "variable/set/2", "Set", "");
    register_one<Get, second>(registry, "variable/get/2", "Get", "");
    register_one<SetLocal, second>(registry, "variable/set/local/2", "Set (local)", "");
    register_one<GetLocal, second>(registry, "variable/get/local/2", "Get (local)", "");
}

}  // namespace exec_graph_runner::nodes::variables
