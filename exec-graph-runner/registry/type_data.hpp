#pragma once
// The three conversion entries that every form of every data type carries in the
// registry: "Default", "Serialize" and "Deserialize". Each is a shared, immutable
// function object callable from any thread.

#include <functional>
#include <memory>

#include <boost/json/fwd.hpp>

#include "exec-graph-runner/core/value.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::registry {

class Registry;

// A new owned value of the entry's type.
using DefaultFn = std::shared_ptr<const std::function<support::Result<core::Value>(const Registry&)>>;
// The value is only read.
using SerializeFn =
    std::shared_ptr<const std::function<support::Result<boost::json::value>(core::Ref, const Registry&)>>;
// The tree is taken over and disposed of either way.
using DeserializeFn =
    std::shared_ptr<const std::function<support::Result<core::Value>(boost::json::value, const Registry&)>>;

}  // namespace exec_graph_runner::registry
