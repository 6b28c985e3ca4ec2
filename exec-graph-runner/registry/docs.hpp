#pragma once
// Documentation of node types and data types, and the categories that place node types in
// the editor's menu tree.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "exec-graph-runner/node/enum_value.hpp"
#include "exec-graph-toolbox/registry.hpp"
#include "exec-graph-toolbox/specs.hpp"

namespace exec_graph_runner::registry {

using exec_graph_toolbox::registry::DataTypeId;
using exec_graph_toolbox::registry::ScalarDataTypeId;
using exec_graph_toolbox::specs::Color;

// ---- categories ----

// Where a node type sits in the editor's menu tree. Node libraries may add their own.
class Category {
public:
    virtual ~Category() = default;
    // The value's name: `Math_Float_Trig`.
    [[nodiscard]] virtual std::string_view debug_name() const = 0;
    // Path segments, outermost first.
    [[nodiscard]] virtual std::vector<std::string_view> path() const = 0;
};

// The segments joined with "/": "Math/Float/Trigonometry".
[[nodiscard]] std::string category_path_text(const Category& category);

enum class CoreCategory : std::uint8_t {
    Graph_Events,
    Graph_Function,
    Graph_Macro,
    Math_Conversions,
    Math_Boolean,
    Math_Boolean_Compare,
    Math_Float,
    Math_Float_Compare,
    Math_Float_Consts,
    Math_Float_Trig,
    Math_Integer,
    Math_Integer_Compare,
    Utilities_Array,
    Utilities_Bitmask,
    Utilities_Enum,
    Utilities_Select,
    Utilities_Serialize,
    Utilities_String,
    Utilities_Struct,
    Utilities_Operators,
    Utilities_Option,
    Graph_Variables,
    FlowControl,
    Development,
};
inline constexpr std::uint8_t core_category_count = 24;

enum class GeomCategory : std::uint8_t {
    Geom_Vector2,
    Geom_Vector3,
    Geom_Vector4,
    Geom_Bivector2,
    Geom_Bivector3,
    Geom_Rotor2,
    Geom_Rotor3,
};
inline constexpr std::uint8_t geom_category_count = 7;

[[nodiscard]] std::unique_ptr<const Category> make_category(CoreCategory value);
[[nodiscard]] std::unique_ptr<const Category> make_category(GeomCategory value);
[[nodiscard]] std::unique_ptr<const Category> make_unsorted_category();

// Makes a new category each time it is called.
using CategoryFactory = std::function<std::unique_ptr<const Category>()>;

// ---- node docs ----

struct PinDoc {
    std::string name;
    std::string description;
    friend bool operator==(const PinDoc&, const PinDoc&) = default;
};

struct DataInputPinDoc {
    std::string name;
    std::string description;
    std::optional<exec_graph_toolbox::specs::JsonBox> default_value;
    friend bool operator==(const DataInputPinDoc&, const DataInputPinDoc&) = default;
};

struct NodeDocs {
    std::vector<PinDoc> flow_inputs;
    std::vector<PinDoc> flow_outputs;
    std::vector<DataInputPinDoc> data_inputs;
    std::vector<PinDoc> data_outputs;
    std::optional<std::string> help_text;
    std::optional<std::string> deprecated;
    std::string label;
    std::unique_ptr<const Category> category = make_unsorted_category();

    NodeDocs& add_flow_input_doc(std::string name, std::string description);
    NodeDocs& add_flow_output_doc(std::string name, std::string description);
    NodeDocs& add_data_input_doc(std::string name, std::string description,
                                 std::optional<exec_graph_toolbox::specs::JsonBox> default_value = std::nullopt);
    NodeDocs& add_data_output_doc(std::string name, std::string description);
    NodeDocs& set_help_text(std::string text);
    NodeDocs& set_deprecated(std::string text);
    NodeDocs& set_label(std::string text);
    NodeDocs& set_core_category(CoreCategory value);
    NodeDocs& set_geometry_category(GeomCategory value);
};

// Replaces the docs of a registered node by `fresh`, keeping the old label when the fresh
// one is empty.
void set_node_docs(NodeDocs& docs, NodeDocs fresh);

// The label derived from a node type name: its last "/"-segment, "_" as blanks, each word's
// leading a-z upper-cased ("flow/while_loop" gives "While Loop").
[[nodiscard]] std::string default_node_label(std::string_view name);

// ---- type docs ----

// One field of a run-time struct type.
struct StructFieldSpec {
    std::optional<std::string> description;
    DataTypeId data_type;
    std::string name;
    friend bool operator==(const StructFieldSpec&, const StructFieldSpec&) = default;
};

[[nodiscard]] StructFieldSpec new_struct_field(std::string name, DataTypeId data_type);
// An empty text gives no description.
[[nodiscard]] StructFieldSpec with_field_description(StructFieldSpec spec, std::string text);
[[nodiscard]] node::EnumVariantSpec with_variant_description(node::EnumVariantSpec spec, std::string text);

using FieldList = std::shared_ptr<const std::vector<StructFieldSpec>>;
using node::VariantList;

enum class TypeDocsKind : std::uint8_t { Plain = 1, Enum = 2, Bitmask = 3, Struct = 4 };

// Group of a type in the catalogue: 0 Custom, 1 Primitive, 2 Geometry, 3 Other, 4 ROS2,
// 5 MAVLink; other codes show as Custom.
using TypeCategory = std::uint8_t;
[[nodiscard]] std::string_view type_category_text(TypeCategory code) noexcept;

struct TypeDocs {
    TypeDocsKind kind = TypeDocsKind::Plain;
    VariantList variants;  // Enum, Bitmask
    FieldList fields;      // Struct
    std::string help_text;
    std::string name;
    TypeCategory category = 0;
    Color theme = Color::Red;
};

[[nodiscard]] TypeDocs new_type_docs(std::string name, TypeCategory category);
TypeDocs& set_type_help_text(TypeDocs& docs, std::string text);

}  // namespace exec_graph_runner::registry
