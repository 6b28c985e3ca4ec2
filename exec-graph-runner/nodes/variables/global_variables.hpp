#pragma once
// `GlobalVariables`: the graph resource that holds global variables, a map from variable
// name to value shared by every run of a graph and by everything else that holds the same
// graph resources.
//
// The map lives in a store that the variable nodes share: a node whose name is a constant
// resolves its entry once, when it is built, and then reads and writes that entry under the
// store's lock without hashing the name again. Entries are never removed, so an entry's
// address is stable for the store's life; an entry without a value is a variable that was
// never set.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "exec-graph-runner/core/cell_lock.hpp"
#include "exec-graph-runner/core/value.hpp"

namespace support::text {
class Formatter;
}

namespace exec_graph_runner::nodes::variables {

class GlobalVariables {
public:
    static constexpr std::string_view resource_name = "GlobalVariables";

    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };

    // The lock and the entries. Every write of an entry holds `mutex` and goes through
    // `mutex.replace`; a reader holds `mutex` too, or reads an inline value with
    // `mutex.try_read`.
    struct Store {
        core::CellLock mutex;
        std::unordered_map<std::string, core::Value, TextHash, std::equal_to<>> entries;
    };

    GlobalVariables() : store_(std::make_shared<Store>()) {}

    // The value stored under the name, if any (another reference to it).
    [[nodiscard]] std::optional<core::Value> get(std::string_view name) const;
    // Stores the value under the name, dropping the previous one.
    void set(std::string_view name, core::Value value);
    // The names that hold a value.
    [[nodiscard]] std::size_t size() const;

    // The entry of the name, made empty when it is new; valid as long as the store.
    [[nodiscard]] core::Value& resolve(std::string_view name);
    [[nodiscard]] const std::shared_ptr<Store>& store() const noexcept { return store_; }

private:
    std::shared_ptr<Store> store_;
};

// The debug form: the tuple "GlobalVariables" holding the map of the variables that hold a
// value, `GlobalVariables({"speed": 4.5})` (in the map's order).
void debug_fmt(support::text::Formatter& f, const GlobalVariables& variables);

}  // namespace exec_graph_runner::nodes::variables
