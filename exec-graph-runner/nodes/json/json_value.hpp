#pragma once
// `JsonValue`: any JSON value. The tree lives behind a pointer so that this header does
// not pull in the JSON library; include <boost/json/value.hpp> to read it.

#include <memory>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "exec-graph-runner/core/type_info.hpp"

namespace support::text {
class Formatter;
}

namespace exec_graph_runner::nodes::json {

// The tagged debug form of a JSON tree: Null, Bool(true), Number(1), Number(1.5),
// String("x"), Array [..], Object {"k": ..}. Numbers print as the JSON writer prints them.
void json_tree_debug(const boost::json::value& tree, support::text::Formatter& f);

class JsonValue {
public:
    JsonValue();  // JSON null
    explicit JsonValue(boost::json::value tree);
    JsonValue(const JsonValue& other);  // deep copy
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept;
    ~JsonValue();

    [[nodiscard]] const boost::json::value& get() const noexcept { return *tree_; }
    [[nodiscard]] boost::json::value& get() noexcept { return *tree_; }

private:
    std::unique_ptr<boost::json::value> tree_;
};

}  // namespace exec_graph_runner::nodes::json

namespace exec_graph_runner::core {
template <>
struct TypeNames<nodes::json::JsonValue> {
    static constexpr std::string_view path = "exec_graph_runner::nodes::json::JsonValue";
    static constexpr std::string_view short_path = "JsonValue";
    static constexpr std::string_view module = "exec_graph_runner::nodes::json";
};
}  // namespace exec_graph_runner::core
