#pragma once
// Graph resources: one object per resource type, shared by a graph's builder, the graph and
// every run of it. The map is split into shards, each behind its own reader-writer lock; a
// guard keeps its shard's lock for as long as it lives, so release one guard before asking
// for another resource (two resources may share a shard).

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "exec-graph-runner/node/definition.hpp"
#include "support/error.hpp"

namespace support::text {
class Formatter;
}

namespace exec_graph_runner::graph {

// The fixed 128-bit key of a resource type (a hash of the type's name, the same in the core
// and in every plugin).
using ResourceKey = node::DefinitionTypeId;

template <class R>
[[nodiscard]] constexpr ResourceKey resource_key() noexcept {
    return node::definition_type_id<R>();
}

// The name a resource type shows in debug text; `R::resource_name` unless specialised.
template <class R>
struct ResourceName {
    static constexpr std::string_view value = R::resource_name;
};

// The debug form of `value` as `form` writes it (support/text/debug.hpp's layout).
[[nodiscard]] std::string resource_debug_text(const void* value,
                                              void (*form)(support::text::Formatter&, const void*));

// A stored resource object.
class Resource {
public:
    virtual ~Resource() = default;
    [[nodiscard]] virtual ResourceKey type_key() const noexcept = 0;
    [[nodiscard]] virtual std::string debug_text() const = 0;
    [[nodiscard]] virtual void* object() noexcept = 0;
};

template <class R>
class ResourceBox final : public Resource {
public:
    template <class... A>
    explicit ResourceBox(A&&... args) : value(std::forward<A>(args)...) {}
    [[nodiscard]] ResourceKey type_key() const noexcept override { return resource_key<R>(); }
    // The type's debug form, which names the type and shows its content, when it has one
    // (`debug_fmt`); otherwise the type's name alone.
    [[nodiscard]] std::string debug_text() const override {
        if constexpr (requires(support::text::Formatter& f) { debug_fmt(f, value); }) {
            return resource_debug_text(&value, [](support::text::Formatter& f, const void* v) {
                debug_fmt(f, *static_cast<const R*>(v));
            });
        } else {
            return std::string(ResourceName<R>::value);
        }
    }
    [[nodiscard]] void* object() noexcept override { return &value; }
    R value;
};

// Mutable access to one resource; holds its shard's write lock. Counts one change of the
// resources (`changes`, when given) as it goes, before the lock is released.
template <class R>
class ResourceWriteGuard {
public:
    ResourceWriteGuard(std::unique_lock<std::shared_mutex> lock, R* object,
                       std::atomic<std::uint64_t>* changes = nullptr) noexcept
        : lock_(std::move(lock)), object_(object), changes_(changes) {}
    ResourceWriteGuard(ResourceWriteGuard&& other) noexcept
        : lock_(std::move(other.lock_)), object_(other.object_), changes_(std::exchange(other.changes_, nullptr)) {}
    ResourceWriteGuard& operator=(ResourceWriteGuard&&) = delete;
    ~ResourceWriteGuard() {
        if (changes_ != nullptr) changes_->fetch_add(1, std::memory_order_release);
    }
    R& operator*() const noexcept { return *object_; }
    R* operator->() const noexcept { return object_; }

private:
    std::unique_lock<std::shared_mutex> lock_;
    R* object_;
    std::atomic<std::uint64_t>* changes_;
};

// Shared access to one resource; holds its shard's read lock.
template <class R>
class ResourceReadGuard {
public:
    ResourceReadGuard(std::shared_lock<std::shared_mutex> lock, const R* object) noexcept
        : lock_(std::move(lock)), object_(object) {}
    const R& operator*() const noexcept { return *object_; }
    const R* operator->() const noexcept { return object_; }

private:
    std::shared_lock<std::shared_mutex> lock_;
    const R* object_;
};

class GraphResources {
public:
    GraphResources();
    GraphResources(const GraphResources&) = delete;
    GraphResources& operator=(const GraphResources&) = delete;

    [[nodiscard]] static std::shared_ptr<GraphResources> make() { return std::make_shared<GraphResources>(); }

    // Get-or-create: the resource of type R, default-made first when absent. Counts as a change.
    template <class R>
    [[nodiscard]] ResourceWriteGuard<R> resource() {
        Shard& shard = shard_of(resource_key<R>());
        std::unique_lock lock(shard.mutex);
        return ResourceWriteGuard<R>(std::move(lock), &slot<R>(shard), &changes_);
    }

    // Write access to a resource that is there, counting as no change: for the one that empties
    // what the others queue and skips its work while `changes()` stays where it was. None (and
    // nothing made) when it was never inserted or created; one lock of its shard either way.
    template <class R>
    [[nodiscard]] std::optional<ResourceWriteGuard<R>> drain_if_present() {
        Shard& shard = shard_of(resource_key<R>());
        std::unique_lock lock(shard.mutex);
        auto it = shard.map.find(resource_key<R>());
        if (it == shard.map.end()) return std::nullopt;
        return ResourceWriteGuard<R>(std::move(lock), checked<R>(*it->second));
    }

    // How many times a resource was written (`resource`, `insert`). A writer counts its change
    // while it still holds its shard's lock, so whoever reads the count and then takes a
    // resource sees every change counted up to then.
    [[nodiscard]] std::uint64_t changes() const noexcept { return changes_.load(std::memory_order_acquire); }

    // How many times a resource was added: stored by `insert` (replacing one or not) or made by
    // `resource` where it was absent; a write to one that is there adds none. Counted, as a
    // change is, under the shard's lock: a look at a resource that only `insert` stores, after
    // this count was read, holds until it moves.
    [[nodiscard]] std::uint64_t additions() const noexcept { return additions_.load(std::memory_order_acquire); }

    // The resource of type R, or none when it was never inserted or created.
    template <class R>
    [[nodiscard]] std::optional<ResourceReadGuard<R>> get_resource() const {
        const Shard& shard = shard_of(resource_key<R>());
        std::shared_lock lock(shard.mutex);
        auto it = shard.map.find(resource_key<R>());
        if (it == shard.map.end()) return std::nullopt;
        return ResourceReadGuard<R>(std::move(lock), checked<R>(*it->second));
    }

    [[nodiscard]] bool contains_resource(ResourceKey key) const;

    // Stores a resource, replacing one of the same type.
    template <class R>
    void insert(R value) {
        Shard& shard = shard_of(resource_key<R>());
        std::unique_lock lock(shard.mutex);
        shard.map[resource_key<R>()] = std::make_unique<ResourceBox<R>>(std::move(value));
        additions_.fetch_add(1, std::memory_order_release);
        changes_.fetch_add(1, std::memory_order_release);
    }

private:
    struct KeyHash {
        std::size_t operator()(const ResourceKey& k) const noexcept { return k.lo ^ (k.hi * 0x9e3779b97f4a7c15ull); }
    };
    struct Shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<ResourceKey, std::unique_ptr<Resource>, KeyHash> map;
    };
    static constexpr std::size_t shard_count = 8;

    [[nodiscard]] Shard& shard_of(const ResourceKey& key) noexcept { return shards_[shard_index(key)]; }
    [[nodiscard]] const Shard& shard_of(const ResourceKey& key) const noexcept { return shards_[shard_index(key)]; }
    [[nodiscard]] std::size_t shard_index(const ResourceKey& key) const noexcept {
        return ((key.lo ^ seed_) * 0x9e3779b97f4a7c15ull >> 32) % shard_count;
    }

    template <class R>
    R& slot(Shard& shard) {
        auto [it, inserted] = shard.map.try_emplace(resource_key<R>());
        if (inserted) {
            it->second = std::make_unique<ResourceBox<R>>();
            additions_.fetch_add(1, std::memory_order_release);
        }
        return *checked<R>(*it->second);
    }

    template <class R>
    static R* checked(Resource& stored) {
        if (stored.type_key() != resource_key<R>()) support::fatal("invalid resource type");
        return static_cast<R*>(stored.object());
    }

    std::uint64_t seed_;
    std::atomic<std::uint64_t> changes_{0};
    std::atomic<std::uint64_t> additions_{0};
    std::array<Shard, shard_count> shards_;
};

}  // namespace exec_graph_runner::graph
