#pragma once
// The option operation table of one element type T: the six operations that the option
// nodes call on optional values whose element type they learn only from the registry.
// Every operand is checked by type identity ("invalid type"); every result is a new value.

#include "exec-graph-runner/core/value.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::registry {
class Registry;
}

namespace exec_graph_runner::nodes::containers {

struct ReflectOption {
    support::Result<core::Value> (*make_some)(core::Ref value) = nullptr;
    support::Result<core::Value> (*make_none)() = nullptr;
    support::Result<bool> (*is_some)(core::Ref option) = nullptr;
    support::Result<bool> (*is_none)(core::Ref option) = nullptr;
    // The default is looked at only when the option is empty.
    support::Result<core::Value> (*unwrap_or)(core::Ref option, core::Ref fallback) = nullptr;
    support::Result<core::Value> (*unwrap_or_error)(core::Ref option) = nullptr;
};

// Defined in option_ops_impl.hpp; instantiated for the core element types.
template <class T>
[[nodiscard]] ReflectOption option_record();

// Stores the record of every core element type as type data of its option type; the types
// must be registered.
void install_option_tables(registry::Registry& registry);

}  // namespace exec_graph_runner::nodes::containers
