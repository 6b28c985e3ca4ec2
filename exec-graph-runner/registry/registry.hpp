#pragma once
// The registry of one agent, session or command: node types with their definitions and
// docs, data types with their type identities, docs and per-trait records, graph traits,
// casts, categories, macros, graph initializers and objects kept alive with it.
//
// It is shared as `RegistryHandle`, a reader-writer lock around one `Registry`. Take the
// lock once and pass the view down: nothing here locks, and nothing may lock the registry
// again while holding a view or across a suspension point.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "exec-graph-runner/core/type_info.hpp"
#include "exec-graph-runner/registry/docs.hpp"
#include "exec-graph-runner/registry/type_data.hpp"
#include "exec-graph-toolbox/error.hpp"
#include "exec-graph-toolbox/registry.hpp"
#include "exec-graph-toolbox/signature.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::node {
class NodeDefinition;
}
namespace exec_graph_runner::graph {
class GraphResources;
}

namespace exec_graph_runner::registry {

namespace tb = exec_graph_toolbox::registry;
using exec_graph_toolbox::error::GraphError;
using exec_graph_toolbox::signature::Signature;
using exec_graph_toolbox::signature::TypedPin;
using exec_graph_toolbox::signature::WildcardBindings;
using tb::ContainerKind;
using tb::TypeNameParts;
using tb::TypeTable;

// ---- record identities ----

namespace detail {
template <class D>
inline constexpr char record_tag = 0;
}

// The identity of a record type; a graph trait is identified by its record type's.
struct RecordTypeId {
    const void* tag = nullptr;
    friend constexpr bool operator==(RecordTypeId, RecordTypeId) = default;
};
using GraphTraitId = RecordTypeId;

template <class D>
[[nodiscard]] constexpr RecordTypeId record_type_id() noexcept {
    return RecordTypeId{&detail::record_tag<D>};
}

struct RecordTypeIdHash {
    std::size_t operator()(RecordTypeId id) const noexcept { return std::hash<const void*>{}(id.tag); }
};

// The records of one data type or compiled type, at most one per record type.
class TypeDataRecords {
public:
    [[nodiscard]] const void* find(RecordTypeId id) const noexcept;
    // Replaces (and releases) an earlier record of the same type.
    void put(RecordTypeId id, std::shared_ptr<const void> record);
    [[nodiscard]] std::size_t size() const noexcept { return records_.size(); }

private:
    std::vector<std::pair<RecordTypeId, std::shared_ptr<const void>>> records_;  // few per type
};

// ---- node entries, macros, initializers ----

// A group of node types (or macros) that the registry registers when one of them is first
// used (`Registry::defer_nodes`).
struct DeferredNodes;

struct NodeEntry {
    std::shared_ptr<const node::NodeDefinition> definition;
    NodeDocs docs;
    // The group that registers this node type when it is first used; null once it has.
    const DeferredNodes* deferred = nullptr;
};

// A registered macro; its content belongs to the macro registration.
struct MacroEntry;

using GraphInitializer = std::function<void(graph::GraphResources&)>;

// ---- the registry ----

struct CastKey {
    DataTypeId source;
    DataTypeId target;
    friend constexpr bool operator==(CastKey, CastKey) = default;
};
struct CastKeyHash {
    std::size_t operator()(CastKey k) const noexcept {
        return std::hash<std::uint64_t>{}(k.source.word() * 0x9E3779B97F4A7C15ull ^ k.target.word());
    }
};

class CastFunction;
using CastFn = std::shared_ptr<const CastFunction>;

class Registry {
public:
    Registry(std::size_t node_capacity, std::size_t data_capacity, std::size_t scalar_capacity);
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;
    Registry(Registry&&) noexcept;
    ~Registry();

    // ---- type table ----
    [[nodiscard]] const TypeTable& types() const noexcept { return types_; }
    [[nodiscard]] TypeTable& types() noexcept { return types_; }

    [[nodiscard]] std::optional<DataTypeId> parse_data_type(std::string_view text) const;
    [[nodiscard]] std::optional<TypeNameParts> type_name_parts(DataTypeId id) const;
    [[nodiscard]] std::string type_display_name(DataTypeId id) const;
    // A scalar type row and nothing else; the type table's error as a graph error.
    std::expected<ScalarDataTypeId, GraphError> register_type_name(std::string_view name);
    // An extra name for a scalar type; a rejected alias stops the program.
    void add_type_alias(std::string_view alias, ScalarDataTypeId id);

    [[nodiscard]] std::expected<WildcardBindings, exec_graph_toolbox::signature::SignatureError> resolve_wildcards(
        const Signature& signature, std::span<const TypedPin> inputs, std::span<const TypedPin> outputs) const;
    [[nodiscard]] std::expected<void, exec_graph_toolbox::signature::SignatureError> resolve_node_signature(
        const Signature& signature, std::span<const TypedPin> inputs, std::span<const TypedPin> outputs) const;

    // ---- node types ----
    [[nodiscard]] const node::NodeDefinition* get_node(std::string_view name) const;
    [[nodiscard]] const NodeEntry* node_entry(std::string_view name) const;
    [[nodiscard]] NodeEntry* node_entry(std::string_view name);
    [[nodiscard]] bool has_node(std::string_view name) const { return nodes_.contains(name); }
    // Adds a node type and gives back its docs (label derived from the name, `Unsorted`).
    // A name already registered stops the program: use `try_register_node_value` for
    // names that come from outside the program.
    NodeDocs& register_node_value(std::string_view name, std::shared_ptr<const node::NodeDefinition> definition);
    // The same, failing with "node with name `{}` already registered".
    support::Result<NodeDocs*> try_register_node_value(std::string_view name,
                                                        std::shared_ptr<const node::NodeDefinition> definition);
    // Node types registered when first used: their names now, in order, as if registered,
    // and their definitions and docs by `fill` when one of them is first looked up or the node
    // types are listed. `fill` registers exactly those node types, in that order, and no
    // data type, trait or cast; with `macros`, the names are also those of the macros it
    // registers (`insert_macro`). `names` outlive the registry. A lookup from another thread
    // may fill a group while others read: filling changes no table's layout, only the entries
    // the group's names hold, which nobody reads before they are filled.
    void defer_nodes(std::span<const std::string_view> names, void (*fill)(Registry&), bool macros = false);
    // (name, entry) in registration order.
    template <class F>
    void for_each_node(F&& f) const {
        fill_deferred();
        for (const auto& n : node_order_) f(std::string_view(n->first), n->second);
    }
    [[nodiscard]] std::size_t node_count() const noexcept { return node_order_.size(); }

    // ---- macros ----
    [[nodiscard]] std::shared_ptr<const MacroEntry> get_macro(std::string_view name) const;
    void insert_macro(std::string_view name, std::shared_ptr<const MacroEntry> entry);
    // The macros' names, sorted.
    [[nodiscard]] std::vector<std::string> macro_names() const;

    // ---- type identities ----
    [[nodiscard]] std::optional<DataTypeId> data_type_of(const core::TypeInfo* type) const;
    [[nodiscard]] const core::TypeInfo* type_id_of(DataTypeId id) const;
    // Enters a compiled type with its id (both ways) and gives it a reflection registration.
    void add_type_identity(const core::TypeInfo* type, DataTypeId id);
    // The reflection registration of a compiled type, or nullptr when it has none.
    [[nodiscard]] const TypeDataRecords* reflection_registration(const core::TypeInfo* type) const;
    [[nodiscard]] TypeDataRecords* reflection_registration(const core::TypeInfo* type);

    // ---- traits and type data ----
    // Any pair with the same name and any pair with the same id are dropped first.
    void register_trait_id(GraphTraitId id, std::string_view name);
    [[nodiscard]] const std::string* get_trait_name(GraphTraitId id) const;
    [[nodiscard]] std::optional<GraphTraitId> trait_by_name(std::string_view name) const;
    [[nodiscard]] std::size_t trait_count() const noexcept { return trait_names_.size(); }

    // Stores a record in the type data table and marks the trait on a concrete single id.
    void insert_type_data_erased(DataTypeId id, RecordTypeId kind, std::shared_ptr<const void> record);
    [[nodiscard]] const void* get_type_data_erased(DataTypeId id, RecordTypeId kind) const;
    [[nodiscard]] const void* find_trait_data_erased(DataTypeId id, RecordTypeId kind) const;
    // Puts a record into a compiled type's reflection registration and marks its trait;
    // the order of checks and stops of trait implementations.
    void register_trait_impl_erased(const core::TypeInfo* type, RecordTypeId kind, std::shared_ptr<const void> record);

    // ---- docs ----
    [[nodiscard]] const TypeDocs* type_docs(ScalarDataTypeId id) const;
    [[nodiscard]] TypeDocs* type_docs(ScalarDataTypeId id);
    // Replaces an earlier entry of the id.
    void set_type_docs(ScalarDataTypeId id, TypeDocs docs);
    // (scalar id, docs) in id order.
    template <class F>
    void for_each_type_docs(F&& f) const {
        for (const auto& [id, docs] : type_docs_) f(ScalarDataTypeId{id}, docs);
    }

    // ---- categories ----
    void register_default_category();
    void register_core_categories();
    void register_geometry_categories();
    void register_category(std::string path, CategoryFactory factory);  // replaces
    [[nodiscard]] std::unique_ptr<const Category> make_category(std::string_view path) const;
    [[nodiscard]] std::size_t category_count() const noexcept { return categories_.size(); }

    // ---- casts ----
    void insert_cast(CastKey key, CastFn cast);  // replaces
    [[nodiscard]] CastFn get_cast(DataTypeId source, DataTypeId target) const;
    template <class F>
    void for_each_cast_key(F&& f) const {
        for (const auto& [key, cast] : casts_) f(key);
    }
    [[nodiscard]] std::size_t cast_count() const noexcept { return casts_.size(); }

    // ---- initializers and keep-alive ----
    void add_graph_initializer(GraphInitializer init) { initializers_.push_back(std::move(init)); }
    [[nodiscard]] const std::vector<GraphInitializer>& graph_initializers() const noexcept { return initializers_; }
    void keep_alive(std::shared_ptr<const void> object) { keep_alive_.push_back(std::move(object)); }

private:
    using NodeMapValue = std::pair<std::string, NodeEntry>;
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    template <class V>
    using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

    // Fills the group of a node type registered when first used (`defer_nodes`), unless it
    // is filled or this thread is filling it; every group not filled yet.
    void fill(const DeferredNodes& group) const;
    void fill_deferred() const;
    // The entry of `name`, its group filled.
    [[nodiscard]] NodeEntry* filled_entry(std::string_view name) const;

    // Declared in the order in which they are torn down.
    TypeTable types_;
    std::unordered_map<std::string_view, NodeMapValue*> nodes_;
    std::vector<std::unique_ptr<NodeMapValue>> node_order_;
    TextMap<std::shared_ptr<const MacroEntry>> macros_;
    std::unordered_map<const core::TypeInfo*, DataTypeId> data_type_of_;
    std::unordered_map<DataTypeId, const core::TypeInfo*> type_id_of_;
    TextMap<GraphTraitId> trait_ids_;
    std::unordered_map<GraphTraitId, std::string, RecordTypeIdHash> trait_names_;
    std::unordered_map<DataTypeId, TypeDataRecords> type_data_;
    std::map<std::uint32_t, TypeDocs> type_docs_;
    std::unordered_map<const core::TypeInfo*, TypeDataRecords> reflection_;
    TextMap<CategoryFactory> categories_;
    std::unordered_map<CastKey, CastFn, CastKeyHash> casts_;
    std::vector<GraphInitializer> initializers_;
    std::vector<std::shared_ptr<const void>> keep_alive_;
    // The groups registered when first used; the lock of their filling (a fill may look up a
    // node type of another group, which that thread then fills too) and the group being
    // filled (by the thread that holds it).
    std::vector<std::unique_ptr<DeferredNodes>> deferred_;
    std::unique_ptr<std::recursive_mutex> fill_lock_ = std::make_unique<std::recursive_mutex>();
    const DeferredNodes* filling_ = nullptr;
};

// All tables empty with room for the given numbers of node types, data types (type
// identities, type data, casts) and scalar types (type table, type docs).
[[nodiscard]] Registry registry_init(std::size_t node_capacity = 256, std::size_t data_capacity = 128,
                                     std::size_t scalar_capacity = 32);

// ---- node types by definition class ----

// Registers a node type whose definition holds no data: a default-constructed N.
template <class N>
NodeDocs& register_node(Registry& registry, std::string_view name) {
    return registry.register_node_value(name, std::make_shared<const N>());
}

// Registers a node type whose definition is the given value.
template <class N>
NodeDocs& register_node_value(Registry& registry, std::string_view name, N value) {
    return registry.register_node_value(name, std::make_shared<const N>(std::move(value)));
}

// ---- typed record access ----

template <class D>
void register_trait(Registry& registry, std::string_view name) {
    registry.register_trait_id(record_type_id<D>(), name);
}

template <class D>
[[nodiscard]] const std::string* get_trait_name(const Registry& registry) {
    return registry.get_trait_name(record_type_id<D>());
}

template <class D>
void insert_type_data(Registry& registry, DataTypeId id, D record) {
    registry.insert_type_data_erased(id, record_type_id<D>(), std::make_shared<const D>(std::move(record)));
}

template <class D>
[[nodiscard]] const D* get_type_data(const Registry& registry, DataTypeId id) {
    return static_cast<const D*>(registry.get_type_data_erased(id, record_type_id<D>()));
}

template <class D>
[[nodiscard]] const D* find_trait_data(const Registry& registry, DataTypeId id) {
    return static_cast<const D*>(registry.find_trait_data_erased(id, record_type_id<D>()));
}

// Installs D's record for the compiled type T. Stops the program when T is not
// registered, when T is a concrete single type and D is no registered trait, or when T
// is an option or array form and D is a registered trait.
template <class T, class D>
void register_trait_impl(Registry& registry, D record) {
    registry.register_trait_impl_erased(&core::type_of<T>(), record_type_id<D>(),
                                        std::make_shared<const D>(std::move(record)));
}

// ---- the shared handle ----

inline constexpr std::string_view registry_lock_poisoned_text = "registry lock poisoned";
inline constexpr std::string_view poisoned_lock_text = "poisoned lock: another task failed inside";

struct LockPoisoned {};

// A reader-writer lock around one value, poisoned when a writer's guard is destroyed
// while an exception unwinds through it.
template <class T>
class Locked {
public:
    template <class... A>
    explicit Locked(A&&... args) : value_(std::forward<A>(args)...) {}

    class ReadGuard {
    public:
        [[nodiscard]] const T& operator*() const noexcept { return *value_; }
        [[nodiscard]] const T* operator->() const noexcept { return value_; }
        [[nodiscard]] const T& get() const noexcept { return *value_; }

    private:
        friend class Locked;
        ReadGuard(std::shared_lock<std::shared_mutex> lock, const T* value) : lock_(std::move(lock)), value_(value) {}
        std::shared_lock<std::shared_mutex> lock_;
        const T* value_;
    };

    class WriteGuard {
    public:
        WriteGuard(WriteGuard&& other) noexcept
            : lock_(std::move(other.lock_)), owner_(std::exchange(other.owner_, nullptr)),
              uncaught_(other.uncaught_) {}
        WriteGuard& operator=(WriteGuard&&) = delete;
        ~WriteGuard() {
            if (owner_ == nullptr) return;
            if (std::uncaught_exceptions() > uncaught_) owner_->poisoned_.store(true, std::memory_order_release);
            owner_->writes_.fetch_add(1, std::memory_order_release);  // before the lock is released
        }
        [[nodiscard]] T& operator*() const noexcept { return owner_->value_; }
        [[nodiscard]] T* operator->() const noexcept { return &owner_->value_; }
        [[nodiscard]] T& get() const noexcept { return owner_->value_; }

    private:
        friend class Locked;
        WriteGuard(std::unique_lock<std::shared_mutex> lock, Locked* owner)
            : lock_(std::move(lock)), owner_(owner), uncaught_(std::uncaught_exceptions()) {}
        std::unique_lock<std::shared_mutex> lock_;
        Locked* owner_;
        int uncaught_;
    };

    [[nodiscard]] std::expected<ReadGuard, LockPoisoned> read() const {
        std::shared_lock lock(mutex_);
        if (poisoned()) return std::unexpected(LockPoisoned{});
        return ReadGuard(std::move(lock), &value_);
    }
    [[nodiscard]] std::expected<WriteGuard, LockPoisoned> write() {
        std::unique_lock lock(mutex_);
        if (poisoned()) return std::unexpected(LockPoisoned{});
        return WriteGuard(std::move(lock), this);
    }
    // The lock reported as an error with the engine's text.
    [[nodiscard]] support::Result<ReadGuard> read_or_error() const {
        auto guard = read();
        if (!guard) return support::fail(std::string(registry_lock_poisoned_text));
        return std::move(*guard);
    }
    [[nodiscard]] bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
    // Write guards released so far: what was read while this stayed the same is still so.
    [[nodiscard]] std::uint64_t writes() const noexcept { return writes_.load(std::memory_order_acquire); }

private:
    mutable std::shared_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    std::atomic<std::uint64_t> writes_{0};
    T value_;
};

using RegistryHandle = std::shared_ptr<Locked<Registry>>;
using RegistryReadGuard = Locked<Registry>::ReadGuard;
using RegistryWriteGuard = Locked<Registry>::WriteGuard;

[[nodiscard]] RegistryHandle make_registry_handle(Registry registry);

}  // namespace exec_graph_runner::registry
