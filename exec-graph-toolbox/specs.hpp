#pragma once
// Catalogue records: how a node type (`NodeSpec`, one `PinSpec` per pin) and a data type
// (`DataTypeSpec`) are described to the editor, the command line and inside graph
// documents. Node and pin records exist in two forms: the current one (pins with
// optional keys, wildcards with an index, trait constraints as [index, name] pairs) and
// the older one kept for reading old documents and catalogues (`v0_4`: six-key pins, a
// bare "wildcard", trait names alone).
//
// The records are plain values. Their JSON writers and readers are in node_specs_json.hpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "exec-graph-toolbox/signature.hpp"

namespace exec_graph_toolbox::specs {

using signature::CatalogPinType;
using signature::PinContainer;

// The count of a catalogue pin: "one" or "zero_or_more".
using PinCount = signature::PinCount::Tag;

// Display colour of a node type or a data type.
enum class Color : std::uint8_t { Red = 0, Green = 1, Lime = 2, Purple = 3, Blue = 4, Gray = 5, White = 6 };

std::string_view color_name(Color color) noexcept;               // "red", ..., "white"
std::string_view pin_container_name(PinContainer c) noexcept;    // "single", "option", "array", "any"
std::string_view pin_count_name(PinCount c) noexcept;            // "one", "zero_or_more"

// A JSON value that keeps Boost.JSON out of this header; compared by value. Never empty: a
// default-made box holds null. The value is immutable and shared: a copy of a box is another
// reference to the same value (a macro's constants reach every instance of it, and every
// record made of them, without being copied), and `mutate` gives a box a value of its own
// first when another box shares it.
class JsonBox {
public:
    JsonBox();
    explicit JsonBox(boost::json::value value);
    JsonBox(const JsonBox& other) noexcept = default;
    JsonBox(JsonBox&& other) noexcept;
    JsonBox& operator=(const JsonBox& other) noexcept = default;
    JsonBox& operator=(JsonBox&& other) noexcept;
    ~JsonBox();

    [[nodiscard]] const boost::json::value& get() const noexcept { return *value_; }
    // The value to change, this box's own.
    [[nodiscard]] boost::json::value& mutate();
    // The shared value itself, for records that keep it beside the box's other holders.
    [[nodiscard]] const std::shared_ptr<const boost::json::value>& shared() const noexcept { return value_; }

    friend bool operator==(const JsonBox& a, const JsonBox& b) noexcept;

private:
    std::shared_ptr<const boost::json::value> value_;
};

// ---- current form ----

struct PinSpec {
    std::string label;
    std::optional<std::string> help_text;
    CatalogPinType type;
    PinContainer container = PinContainer::Single;
    PinCount count = PinCount::One;
    std::optional<std::uint32_t> default_count;
    std::optional<JsonBox> default_value;
    bool is_const = false;

    friend bool operator==(const PinSpec&, const PinSpec&) = default;
};

struct NodeSpec {
    std::string type;
    std::string category;
    Color theme = Color::Red;
    std::vector<std::pair<std::uint8_t, std::string>> traits;  // [wildcard index, trait name]
    std::string label;
    std::optional<std::string> help_text;
    std::vector<PinSpec> inputs;
    std::vector<PinSpec> outputs;
    std::vector<std::string> agent_types;
    std::optional<std::string> deprecated;

    friend bool operator==(const NodeSpec&, const NodeSpec&) = default;
};

// ---- older form ----

namespace v0_4 {

// "flow", {"data": name}, "wildcard", "user_defined", "user_defined_or_flow".
struct PinType {
    enum class Tag : std::uint8_t { Flow, Data, Wildcard, UserDefined, UserDefinedOrFlow };
    Tag tag = Tag::Flow;
    std::string data;  // Data: the type name as written

    friend bool operator==(const PinType&, const PinType&) = default;
};

struct PinSpec {
    std::string label;
    std::string help_text;
    PinType type;
    PinContainer container = PinContainer::Single;
    PinCount count = PinCount::One;
    bool is_const = false;

    friend bool operator==(const PinSpec&, const PinSpec&) = default;
};

struct NodeSpec {
    std::string type;
    std::string category;
    Color theme = Color::Red;
    std::vector<std::string> traits;
    std::string label;
    std::optional<std::string> help_text;
    std::vector<PinSpec> inputs;
    std::vector<PinSpec> outputs;
    std::vector<std::string> agent_types;
    std::optional<std::string> deprecated;

    friend bool operator==(const NodeSpec&, const NodeSpec&) = default;
};

}  // namespace v0_4

// ---- data types ----

struct DataTypeSpec {
    std::string type;
    std::optional<std::string> label;
    std::optional<std::string> help_text;
    std::string category;
    Color theme = Color::Red;
    bool special = false;
    std::vector<std::pair<std::string, std::string>> fields;      // [field name, type name]
    std::vector<std::pair<std::uint32_t, std::string>> variants;  // [value, variant name]
    bool bitmask = false;
    std::vector<std::string> traits;
    std::vector<std::string> conv_into;
    std::vector<std::string> agent_types;
    std::optional<std::string> ros_type;

    friend bool operator==(const DataTypeSpec&, const DataTypeSpec&) = default;
};

// The catalogue of data types and (older-form) node types. Read only.
struct GraphMeta {
    std::vector<DataTypeSpec> types;
    std::vector<v0_4::NodeSpec> nodes;

    friend bool operator==(const GraphMeta&, const GraphMeta&) = default;
};

// One user-defined pin of an old macro entry or exit node. Read only.
struct UserDefinedSocket {
    std::string name;
    std::string value_type;
    std::optional<std::string> help_text;

    friend bool operator==(const UserDefinedSocket&, const UserDefinedSocket&) = default;
};

}  // namespace exec_graph_toolbox::specs
