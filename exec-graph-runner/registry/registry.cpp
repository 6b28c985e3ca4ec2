/*
 * Implements the tables behind the registry: node types, macros, type identities, traits, docs,
 * categories and casts. Node types can be registered at once or reserved by name as a deferred
 * group, whose fill function runs when one of its names is first looked up. That lookup may happen
 * through a const registry, so filling has its own lock and may write only into the reserved
 * entries. Type identities must be added before trait implementations, because they create the
 * reflection registration that holds those records.
 */
#include "exec-graph-runner/registry/registry.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "exec-graph-runner/registry/casts.hpp"

namespace exec_graph_runner::registry {

// Linear search by kind; null means that no record of that kind is held.
const void* TypeDataRecords::find(RecordTypeId id) const noexcept {
    for (const auto& [kind, record] : records_)
        if (kind == id) return record.get();
    return nullptr;
}

// Keeps at most one record per kind. Replacing one releases this table's reference, so a pointer
// obtained earlier from find may then dangle.
void TypeDataRecords::put(RecordTypeId id, std::shared_ptr<const void> record) {
    for (auto& [kind, held] : records_) {
        if (kind == id) {
            held = std::move(record);
            return;
        }
    }
    records_.emplace_back(id, std::move(record));
}

// A group of reserved node names whose definitions are supplied later by one function. The names
// are borrowed, so the array and the text behind them must stay alive until the group is filled.
struct DeferredNodes {
    std::span<const std::string_view> names;
    void (*fill)(Registry&) = nullptr;
    bool macros = false;
    // Set with release order after the entries are complete. A thread that reads true with acquire
    // order therefore also sees the finished entries.
    std::atomic<bool> filled{false};
    std::atomic<std::thread::id> filler{};  // the thread filling it
};

Registry::Registry(std::size_t node_capacity, std::size_t data_capacity, std::size_t scalar_capacity)
    : types_(scalar_capacity) {
    // The capacities are hints that avoid regrowth while registering; they are not limits.
    nodes_.reserve(node_capacity);
    node_order_.reserve(node_capacity);
    data_type_of_.reserve(data_capacity);
    type_id_of_.reserve(data_capacity);
    type_data_.reserve(data_capacity);
    casts_.reserve(data_capacity);
}

// Defined here, where DeferredNodes is complete, because deferred_ owns its groups through
// unique_ptr. Node items and groups live on the heap, so the pointers and name views between them
// survive a move of the registry.
Registry::Registry(Registry&&) noexcept = default;
Registry::~Registry() = default;

Registry registry_init(std::size_t node_capacity, std::size_t data_capacity, std::size_t scalar_capacity) {
    return Registry(node_capacity, data_capacity, scalar_capacity);
}

RegistryHandle make_registry_handle(Registry registry) {
    return std::make_shared<Locked<Registry>>(std::move(registry));
}

// ---- type table ----

std::optional<DataTypeId> Registry::parse_data_type(std::string_view text) const {
    // Splits the text into parts first, then resolves them against the known names. Malformed text
    // and an unknown name both give nullopt.
    auto parts = tb::parse_type_name(text);
    if (!parts) return std::nullopt;
    return types_.resolve_type_name(*parts);
}

std::optional<TypeNameParts> Registry::type_name_parts(DataTypeId id) const { return types_.type_name_parts(id); }

std::string Registry::type_display_name(DataTypeId id) const { return types_.type_display_name(id); }

std::expected<ScalarDataTypeId, GraphError> Registry::register_type_name(std::string_view name) {
    auto id = types_.add_type_name(name);
    if (!id) return std::unexpected(GraphError(id.error().message()));
    return *id;
}

void Registry::add_type_alias(std::string_view alias, ScalarDataTypeId id) {
    // A refused alias stops the program, whereas register_type_name above hands the refusal back
    // to its caller.
    auto added = types_.add_alias(alias, id);
    if (!added) support::fatal(added.error().message());
}

std::expected<WildcardBindings, exec_graph_toolbox::signature::SignatureError> Registry::resolve_wildcards(
    const Signature& signature, std::span<const TypedPin> inputs, std::span<const TypedPin> outputs) const {
    return exec_graph_toolbox::signature::check_trait_bounds(signature, types_, inputs, outputs);
}

std::expected<void, exec_graph_toolbox::signature::SignatureError> Registry::resolve_node_signature(
    const Signature& signature, std::span<const TypedPin> inputs, std::span<const TypedPin> outputs) const {
    // Runs the same check as resolve_wildcards and keeps just its verdict; the bindings are
    // dropped.
    auto bindings = resolve_wildcards(signature, inputs, outputs);
    if (!bindings) return std::unexpected(std::move(bindings.error()));
    return {};
}

// ---- node types ----

NodeEntry* Registry::filled_entry(std::string_view name) const {
    // An unknown name returns null without filling anything. A reserved name fills its whole group
    // first, and the entry's address stays the same because the fill writes into it. The thread
    // doing the fill may get an entry whose definition is still null.
    auto it = nodes_.find(name);
    if (it == nodes_.end()) return nullptr;
    NodeEntry& entry = it->second->second;
    if (entry.deferred != nullptr && !entry.deferred->filled.load(std::memory_order_acquire)) fill(*entry.deferred);
    return &entry;
}

const NodeEntry* Registry::node_entry(std::string_view name) const { return filled_entry(name); }

NodeEntry* Registry::node_entry(std::string_view name) { return filled_entry(name); }

void Registry::defer_nodes(std::span<const std::string_view> names, void (*fill)(Registry&), bool macros) {
    auto group = std::make_unique<DeferredNodes>();
    group->names = names;
    group->fill = fill;
    group->macros = macros;
    // Filling must not change the layout of the node tables, and reserving more names would.
    if (filling_ != nullptr) support::fatal("a deferred group of node types defers others");
    for (const std::string_view name : names) {
        (void)register_node_value(name, nullptr);
        // The placeholder has taken its place in the node order, so a later fill changes neither
        // order nor lookup. The group pointer stays correct when the unique_ptr is moved into
        // deferred_ below.
        nodes_.find(name)->second->second.deferred = group.get();
        if (macros) {
            if (macros_.contains(name)) support::fatal(fmt::format("macro with name `{}` already registered", name));
            // The null entry reserves the macro name; insert_macro replaces it during the fill.
            macros_.emplace(std::string(name), nullptr);
        }
    }
    deferred_.push_back(std::move(group));
}

void Registry::fill(const DeferredNodes& group) const {
    // The filling thread's own lookups of the group (its registration reads the registry) see
    // the entries as they are being filled.
    if (group.filler.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
    // One group's fill may look up a name of another group, so a thread can arrive here while
    // already holding this lock.
    std::lock_guard lock(*fill_lock_);
    // Another thread may have finished the group while this one waited for the lock.
    if (group.filled.load(std::memory_order_relaxed)) return;
    // Filling writes no table's layout, only the group's entries: the registry is logically
    // unchanged, since they stood for what the group registers.
    auto& self = const_cast<Registry&>(*this);
    auto& mutable_group = const_cast<DeferredNodes&>(group);
    // Counts the tables that a fill must leave alone. Their readers do not take the fill lock, so
    // growth here could move data under them.
    const auto sizes = [this] {
        return std::array{types_.size(),      type_data_.size(),    casts_.size(),     trait_names_.size(),
                          categories_.size(), data_type_of_.size(), type_docs_.size(), initializers_.size()};
    };
    const auto before = sizes();
    const DeferredNodes* outer = filling_;  // a group whose fill looked a node type of this one up
    // Both markers must be set before the call: filler lets this thread's own lookups return
    // early, and filling_ directs registrations into the reserved entries.
    mutable_group.filler.store(std::this_thread::get_id(), std::memory_order_relaxed);
    self.filling_ = &group;
    group.fill(self);
    // Restoring the outer group lets an interrupted fill continue. If group A looks up a name of
    // B, filling_ goes from null to A, B, A and back to null.
    self.filling_ = outer;
    mutable_group.filler.store(std::thread::id{}, std::memory_order_relaxed);
    const auto after = sizes();
    if (after != before) support::fatal("a deferred group of node types registered more than node types");
    for (const std::string_view name : group.names) {
        // Searches the map directly, since filled_entry would see the group as still unfilled and
        // call fill again.
        if (nodes_.find(name)->second->second.definition == nullptr)
            support::fatal(fmt::format("node type `{}` of a deferred group was not registered by it", name));
        if (group.macros && macros_.find(name)->second == nullptr)
            support::fatal(fmt::format("macro `{}` of a deferred group was not registered by it", name));
    }
    // Published last, once each reserved name has been checked, so that lookups which skip the
    // lock find complete entries.
    mutable_group.filled.store(true, std::memory_order_release);
}

void Registry::fill_deferred() const {
    // The list cannot grow during this loop, because defer_nodes stops the program while a fill is
    // running.
    for (const std::unique_ptr<DeferredNodes>& group : deferred_)
        if (!group->filled.load(std::memory_order_acquire)) fill(*group);
}

const node::NodeDefinition* Registry::get_node(std::string_view name) const {
    const NodeEntry* entry = node_entry(name);
    return entry ? entry->definition.get() : nullptr;
}

// Works in two modes. During a fill it completes a reserved entry and treats a mismatch as fatal;
// otherwise it adds a new item and reports a duplicate as an ordinary error. Either way the caller
// gets the entry's docs to complete.
support::Result<NodeDocs*> Registry::try_register_node_value(std::string_view name,
                                                              std::shared_ptr<const node::NodeDefinition> definition) {
    if (filling_ != nullptr) {
        // A deferred group's fill: the entry its name holds, which no other thread reads yet.
        auto it = nodes_.find(name);
        // The name must be reserved by the group now being filled and still be empty, which
        // catches unlisted names, names of other groups and double registration.
        if (it == nodes_.end() || it->second->second.deferred != filling_ || it->second->second.definition != nullptr)
            support::fatal(fmt::format("node type `{}` registered by a deferred group that does not list it", name));
        NodeEntry& entry = it->second->second;
        entry.definition = std::move(definition);
        entry.docs = NodeDocs{};
        entry.docs.label = default_node_label(name);
        return &entry.docs;
    }
    // Names reserved by deferred groups count as taken too, even before they are filled.
    if (nodes_.contains(name)) return support::fail(fmt::format("node with name `{}` already registered", name));
    auto item = std::make_unique<NodeMapValue>(std::string(name), NodeEntry{std::move(definition), NodeDocs{}});
    item->second.docs.label = default_node_label(name);
    NodeMapValue* raw = item.get();
    node_order_.push_back(std::move(item));
    // The key is a view of the item's own string, not of the argument, so the caller's text may be
    // temporary. The item must therefore stay at its heap address.
    nodes_.emplace(std::string_view(raw->first), raw);
    return &raw->second.docs;
}

// For callers to whom a duplicate name is a programming error: it stops the program instead of
// returning the failure.
NodeDocs& Registry::register_node_value(std::string_view name, std::shared_ptr<const node::NodeDefinition> definition) {
    auto docs = try_register_node_value(name, std::move(definition));
    if (!docs) support::fatal(docs.error().message());
    return **docs;
}

// ---- macros ----

std::shared_ptr<const MacroEntry> Registry::get_macro(std::string_view name) const {
    auto it = macros_.find(name);
    if (it == macros_.end()) return nullptr;
    (void)filled_entry(name);  // a deferred macro: registered now (its entry is read after that)
    // The iterator is still valid after a fill, since the fill assigns to existing map values and
    // inserts none. The result is null when the filling thread asks for a macro it has yet to
    // register, which lets register_macro's duplicate check pass.
    return it->second;
}

std::vector<std::string> Registry::macro_names() const {
    std::vector<std::string> names;
    names.reserve(macros_.size());
    // Includes reserved macros without filling them, because their names are already keys. Sorting
    // makes the result independent of the map's order.
    for (const auto& [name, entry] : macros_) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

void Registry::insert_macro(std::string_view name, std::shared_ptr<const MacroEntry> entry) {
    if (filling_ != nullptr) {
        // A deferred group's fill: the entry its name holds.
        auto it = macros_.find(name);
        // Accepts just a reserved, still empty entry, and only when the current group was declared
        // as one of macros.
        if (it == macros_.end() || !filling_->macros || it->second != nullptr)
            support::fatal(fmt::format("macro `{}` registered by a deferred group that does not list it", name));
        it->second = std::move(entry);
        return;
    }
    // Outside a fill an existing macro is replaced silently; register_macro does the duplicate
    // check beforehand.
    macros_.insert_or_assign(std::string(name), std::move(entry));
}

// ---- type identities ----

std::optional<DataTypeId> Registry::data_type_of(const core::TypeInfo* type) const {
    auto it = data_type_of_.find(type);
    if (it == data_type_of_.end()) return std::nullopt;
    return it->second;
}

const core::TypeInfo* Registry::type_id_of(DataTypeId id) const {
    auto it = type_id_of_.find(id);
    return it == type_id_of_.end() ? nullptr : it->second;
}

// Keeps the two maps inverse to each other. With A paired to 1 and B to 2, pairing A with 2
// removes 1 to A and B to 2, leaving A and 2 as the only pair.
void Registry::add_type_identity(const core::TypeInfo* type, DataTypeId id) {
    // One-to-one: an earlier pairing of either side is dropped.
    if (auto old = data_type_of_.find(type); old != data_type_of_.end()) type_id_of_.erase(old->second);
    if (auto old = type_id_of_.find(id); old != type_id_of_.end()) data_type_of_.erase(old->second);
    data_type_of_[type] = id;
    type_id_of_[id] = type;
    // Leaves an existing registration untouched, so records attached to the type survive a new
    // pairing.
    reflection_.try_emplace(type);
}

const TypeDataRecords* Registry::reflection_registration(const core::TypeInfo* type) const {
    auto it = reflection_.find(type);
    return it == reflection_.end() ? nullptr : &it->second;
}

TypeDataRecords* Registry::reflection_registration(const core::TypeInfo* type) {
    auto it = reflection_.find(type);
    return it == reflection_.end() ? nullptr : &it->second;
}

// ---- traits and type data ----

void Registry::register_trait_id(GraphTraitId id, std::string_view name) {
    // Keeps names and ids one-to-one. With X as 1 and Y as 2, registering Y as 1 first drops the
    // pair Y and 2, then X and 1, and leaves Y as 1.
    if (auto by_name = trait_ids_.find(name); by_name != trait_ids_.end()) {
        trait_names_.erase(by_name->second);
        trait_ids_.erase(by_name);
    }
    if (auto by_id = trait_names_.find(id); by_id != trait_names_.end()) {
        // The name is read from the trait_names_ entry, so that entry has to be erased second.
        trait_ids_.erase(by_id->second);
        trait_names_.erase(by_id);
    }
    trait_ids_.emplace(std::string(name), id);
    trait_names_.emplace(id, std::string(name));
}

const std::string* Registry::get_trait_name(GraphTraitId id) const {
    if (trait_names_.empty()) return nullptr;
    auto it = trait_names_.find(id);
    return it == trait_names_.end() ? nullptr : &it->second;
}

std::optional<GraphTraitId> Registry::trait_by_name(std::string_view name) const {
    auto it = trait_ids_.find(name);
    if (it == trait_ids_.end()) return std::nullopt;
    return it->second;
}

void Registry::insert_type_data_erased(DataTypeId id, RecordTypeId kind, std::shared_ptr<const void> record) {
    type_data_[id].put(kind, std::move(record));
    // Only a concrete single type can be marked with a trait; data for other ids is stored and
    // nothing more.
    if (!id.is_concrete() || id.container() != ContainerKind::Single) return;
    // A trait has to be registered before its data arrives: for a kind without a trait name the
    // record is stored, but the scalar is not marked.
    const std::string* trait = get_trait_name(kind);
    // A run-time type may carry an id that the table never issued: nothing to mark then.
    if (trait != nullptr && types_.contains(id.scalar())) types_.add_type_trait(id.scalar(), *trait);
}

const void* Registry::get_type_data_erased(DataTypeId id, RecordTypeId kind) const {
    if (type_data_.empty()) return nullptr;
    auto it = type_data_.find(id);
    return it == type_data_.end() ? nullptr : it->second.find(kind);
}

const void* Registry::find_trait_data_erased(DataTypeId id, RecordTypeId kind) const {
    // A record stored under the data type id wins. The fallback is the type's reflection
    // registration, which holds container operation tables and trait implementations.
    if (const void* found = get_type_data_erased(id, kind)) return found;
    const core::TypeInfo* type = type_id_of(id);
    if (type == nullptr) return nullptr;
    const TypeDataRecords* registration = reflection_registration(type);
    return registration ? registration->find(kind) : nullptr;
}

void Registry::register_trait_impl_erased(const core::TypeInfo* type, RecordTypeId kind,
                                          std::shared_ptr<const void> record) {
    // Found only if add_type_identity has run for this type.
    TypeDataRecords* registration = reflection_registration(type);
    if (registration == nullptr)
        support::fatal(fmt::format("trait implementation for type `{}`, which is not registered", type->type_path));
    registration->put(kind, std::move(record));
    const auto id = data_type_of(type);
    if (!id) support::fatal(fmt::format("trait implementation for type `{}`, which has no data type", type->type_path));
    const std::string* trait = get_trait_name(kind);
    if (id->is_concrete() && id->container() == ContainerKind::Single) {
        // Stricter than insert_type_data_erased, which accepts a kind without a trait name for a
        // scalar type.
        if (trait == nullptr)
            support::fatal(fmt::format("trait implementation for type `{}` of a trait that is not registered",
                                       type->type_path));
        types_.add_type_trait(id->scalar(), *trait);
    } else if (trait != nullptr) {
        // Option and array forms may carry records, but not ones whose kind is a graph trait.
        support::fatal(fmt::format("graph trait `{}` implemented by `{}`, which is not a scalar type", *trait,
                                   type->type_path));
    }
}

// ---- docs ----

const TypeDocs* Registry::type_docs(ScalarDataTypeId id) const {
    auto it = type_docs_.find(id.value);
    return it == type_docs_.end() ? nullptr : &it->second;
}

TypeDocs* Registry::type_docs(ScalarDataTypeId id) {
    auto it = type_docs_.find(id.value);
    return it == type_docs_.end() ? nullptr : &it->second;
}

void Registry::set_type_docs(ScalarDataTypeId id, TypeDocs docs) { type_docs_.insert_or_assign(id.value, std::move(docs)); }

// ---- categories ----

void Registry::register_category(std::string path, CategoryFactory factory) {
    // Stores a factory, not a category, so each request can be given an object of its own. A
    // repeated path replaces the earlier factory.
    categories_.insert_or_assign(std::move(path), std::move(factory));
}

void Registry::register_default_category() {
    register_category("Unsorted", [] { return make_unsorted_category(); });
}

void Registry::register_core_categories() {
    for (std::uint8_t i = 0; i < core_category_count; ++i) {
        // The cast relies on the enumerators running from zero to the count without gaps.
        const auto value = static_cast<CoreCategory>(i);
        // Builds one category just to read its path as the key. The factory captures the value by
        // copy because it outlives this loop pass.
        register_category(category_path_text(*registry::make_category(value)),
                          [value] { return registry::make_category(value); });
    }
}

void Registry::register_geometry_categories() {
    for (std::uint8_t i = 0; i < geom_category_count; ++i) {
        const auto value = static_cast<GeomCategory>(i);
        // As with the core categories, the key comes from a sample object, so it matches the path
        // text of what the factory makes.
        register_category(category_path_text(*registry::make_category(value)),
                          [value] { return registry::make_category(value); });
    }
}

std::unique_ptr<const Category> Registry::make_category(std::string_view path) const {
    // Null means an unknown path; register_macro turns that into an error.
    auto it = categories_.find(path);
    return it == categories_.end() ? nullptr : it->second();
}

// ---- casts ----

void Registry::insert_cast(CastKey key, CastFn cast) { casts_.insert_or_assign(key, std::move(cast)); }

CastFn Registry::get_cast(DataTypeId source, DataTypeId target) const {
    // The key is directed: a cast from A to B is not found when asking for B to A. A missing pair
    // gives an empty function.
    auto it = casts_.find(CastKey{source, target});
    return it == casts_.end() ? nullptr : it->second;
}

}  // namespace exec_graph_runner::registry
