#include "exec-graph-runner/nodes/json/json_value.hpp"

#include <boost/json/value.hpp>

#include "support/json/write.hpp"
#include "support/text/debug.hpp"

namespace exec_graph_runner::nodes::json {

JsonValue::JsonValue() : tree_(std::make_unique<boost::json::value>()) {}
JsonValue::JsonValue(boost::json::value tree) : tree_(std::make_unique<boost::json::value>(std::move(tree))) {}
JsonValue::JsonValue(const JsonValue& other) : tree_(std::make_unique<boost::json::value>(*other.tree_)) {}
// A moved-from value may only be assigned to or destroyed.
JsonValue::JsonValue(JsonValue&& other) noexcept : tree_(std::move(other.tree_)) {}
JsonValue& JsonValue::operator=(const JsonValue& other) {
    if (this != &other) tree_ = std::make_unique<boost::json::value>(*other.tree_);
    return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    tree_.swap(other.tree_);
    return *this;
}
JsonValue::~JsonValue() = default;

// The compact JSON text of the tree.
void json_value_debug(const JsonValue& value, support::text::Formatter& f) {
    f.write_str(support::json::write_compact_json(value.get()));
}

}  // namespace exec_graph_runner::nodes::json
