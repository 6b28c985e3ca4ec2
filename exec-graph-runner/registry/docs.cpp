/*
 * Builds the descriptive data shown for node types and data types, and maps category values to
 * positions in the editor's menu tree. Built-in categories are thin objects over constant tables,
 * picked by enumerator value; unsorted nodes get a category of their own. Node docs are filled
 * through chained calls that append pins or overwrite single texts, and a finished set can replace
 * the docs of a node as a whole. Small helpers derive labels and prepare struct field, enum
 * variant and type docs.
 */
#include "exec-graph-runner/registry/docs.hpp"

#include <array>

namespace exec_graph_runner::registry {

namespace {

// The path has room for three segments; shorter ones leave the rest empty, and RowCategory drops
// these when it returns the path.
struct CategoryRow {
    std::string_view debug_name;
    std::array<std::string_view, 3> path;
};

// Rows are found by enumerator value, so their order must match CoreCategory. Too many rows fail
// to compile, but a missing one compiles and leaves an empty row at the end. The path need not
// mirror the name: FlowControl sits under Utilities.
constexpr std::array<CategoryRow, core_category_count> core_rows = {{
    {"Graph_Events", {"Graph", "Events"}},
    {"Graph_Function", {"Graph", "Function"}},
    {"Graph_Macro", {"Graph", "Macro"}},
    {"Math_Conversions", {"Math", "Conversions"}},
    {"Math_Boolean", {"Math", "Boolean"}},
    {"Math_Boolean_Compare", {"Math", "Boolean", "Compare"}},
    {"Math_Float", {"Math", "Float"}},
    {"Math_Float_Compare", {"Math", "Float", "Compare"}},
    {"Math_Float_Consts", {"Math", "Float", "Constants"}},
    {"Math_Float_Trig", {"Math", "Float", "Trigonometry"}},
    {"Math_Integer", {"Math", "Integer"}},
    {"Math_Integer_Compare", {"Math", "Integer", "Compare"}},
    {"Utilities_Array", {"Utilities", "Array"}},
    {"Utilities_Bitmask", {"Utilities", "Bitmask"}},
    {"Utilities_Enum", {"Utilities", "Enum"}},
    {"Utilities_Select", {"Utilities", "Select"}},
    {"Utilities_Serialize", {"Utilities", "Serialize"}},
    {"Utilities_String", {"Utilities", "String"}},
    {"Utilities_Struct", {"Utilities", "Struct"}},
    {"Utilities_Operators", {"Utilities", "Operators"}},
    {"Utilities_Option", {"Utilities", "Option"}},
    {"Graph_Variables", {"Graph", "Variables"}},
    {"FlowControl", {"Utilities", "Flow Control"}},
    {"Development", {"Utilities", "Development"}},
}};

// Follows GeomCategory in the same way: Geom_Rotor2 has value 5 and so picks the sixth row,
// Math/Rotors/2D.
constexpr std::array<CategoryRow, geom_category_count> geom_rows = {{
    {"Geom_Vector2", {"Math", "Vectors", "2D"}},
    {"Geom_Vector3", {"Math", "Vectors", "3D"}},
    {"Geom_Vector4", {"Math", "Vectors", "4D"}},
    {"Geom_Bivector2", {"Math", "Bivectors", "2D"}},
    {"Geom_Bivector3", {"Math", "Bivectors", "3D"}},
    {"Geom_Rotor2", {"Math", "Rotors", "2D"}},
    {"Geom_Rotor3", {"Math", "Rotors", "3D"}},
}};

// Keeps a plain pointer to its row without owning it. This holds because the tables are constants
// that live as long as the program.
class RowCategory final : public Category {
public:
    explicit RowCategory(const CategoryRow* row) : row_(row) {}
    [[nodiscard]] std::string_view debug_name() const override { return row_->debug_name; }
    [[nodiscard]] std::vector<std::string_view> path() const override {
        std::vector<std::string_view> out;
        // For Math_Boolean the third segment is empty, so the result has two entries.
        for (auto s : row_->path)
            if (!s.empty()) out.push_back(s);
        return out;
    }

private:
    const CategoryRow* row_;
};

class UnsortedCategory final : public Category {
public:
    [[nodiscard]] std::string_view debug_name() const override { return "Unsorted"; }
    [[nodiscard]] std::vector<std::string_view> path() const override { return {"Unsorted"}; }
};

}  // namespace

// A separator is added once there is text before it, so the result has no leading slash, and an
// empty path gives an empty string.
std::string category_path_text(const Category& category) {
    std::string out;
    for (auto segment : category.path()) {
        if (!out.empty()) out += '/';
        out += segment;
    }
    return out;
}

// The value is used as an index without a bounds check, so it must be one of the declared
// enumerators.
std::unique_ptr<const Category> make_category(CoreCategory value) {
    return std::make_unique<RowCategory>(&core_rows[static_cast<std::size_t>(value)]);
}
std::unique_ptr<const Category> make_category(GeomCategory value) {
    return std::make_unique<RowCategory>(&geom_rows[static_cast<std::size_t>(value)]);
}
std::unique_ptr<const Category> make_unsorted_category() { return std::make_unique<UnsortedCategory>(); }

// Pins are appended in call order, with no check for a repeated name. Returning the object itself
// lets calls be chained.
NodeDocs& NodeDocs::add_flow_input_doc(std::string name, std::string description) {
    flow_inputs.push_back({std::move(name), std::move(description)});
    return *this;
}
NodeDocs& NodeDocs::add_flow_output_doc(std::string name, std::string description) {
    flow_outputs.push_back({std::move(name), std::move(description)});
    return *this;
}
NodeDocs& NodeDocs::add_data_input_doc(std::string name, std::string description,
                                       std::optional<exec_graph_toolbox::specs::JsonBox> default_value) {
    data_inputs.push_back({std::move(name), std::move(description), std::move(default_value)});
    return *this;
}
NodeDocs& NodeDocs::add_data_output_doc(std::string name, std::string description) {
    data_outputs.push_back({std::move(name), std::move(description)});
    return *this;
}
// Overwrites any earlier text. An empty string still counts as a present help text, unlike in the
// field and variant helpers below.
NodeDocs& NodeDocs::set_help_text(std::string text) {
    help_text = std::move(text);
    return *this;
}
NodeDocs& NodeDocs::set_deprecated(std::string text) {
    deprecated = std::move(text);
    return *this;
}
NodeDocs& NodeDocs::set_label(std::string text) {
    label = std::move(text);
    return *this;
}
// The previous category object is owned by the docs and is destroyed on assignment, so pointers to
// it must not be kept.
NodeDocs& NodeDocs::set_core_category(CoreCategory value) {
    category = make_category(value);
    return *this;
}
NodeDocs& NodeDocs::set_geometry_category(GeomCategory value) {
    category = make_category(value);
    return *this;
}

// The old label is moved out first because the assignment overwrites it. The fresh docs hold a
// unique_ptr and cannot be copied, so callers must move them in.
void set_node_docs(NodeDocs& docs, NodeDocs fresh) {
    std::string old_label = std::move(docs.label);
    docs = std::move(fresh);
    if (docs.label.empty()) docs.label = std::move(old_label);
}

// Upper-cases a letter just when it directly starts a word, so "math/3d_view" gives "3d View": the
// digit uses up the word start. A name ending in "/" gives an empty label.
std::string default_node_label(std::string_view name) {
    const auto slash = name.rfind('/');
    std::string out(slash == std::string_view::npos ? name : name.substr(slash + 1));
    bool word_start = true;
    for (char& c : out) {
        // Underscores become blanks before the blank test, so that they also start a new word.
        if (c == '_') c = ' ';
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
            word_start = true;
            continue;
        }
        if (word_start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        word_start = false;
    }
    return out;
}

StructFieldSpec new_struct_field(std::string name, DataTypeId data_type) {
    return StructFieldSpec{std::nullopt, data_type, std::move(name)};
}

// Works on its own copy of the spec and returns it. Storing an empty text as no description makes
// such a spec compare equal to one that was never described.
StructFieldSpec with_field_description(StructFieldSpec spec, std::string text) {
    spec.description = text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
    return spec;
}

node::EnumVariantSpec with_variant_description(node::EnumVariantSpec spec, std::string text) {
    spec.description = text.empty() ? std::nullopt : std::optional<std::string>(std::move(text));
    return spec;
}

// Codes 1 to 3 are also constants in the type catalogue, so both places must change together.
std::string_view type_category_text(TypeCategory code) noexcept {
    switch (code) {
    case 1: return "Primitive";
    case 2: return "Geometry";
    case 3: return "Other";
    case 4: return "ROS2";
    case 5: return "MAVLink";
    default: return "Custom";
    }
}

// Fields not set here keep their defaults: kind Plain, no variants or fields, empty help text and
// the red theme.
TypeDocs new_type_docs(std::string name, TypeCategory category) {
    TypeDocs docs;
    docs.name = std::move(name);
    docs.category = category;
    return docs;
}

// Changes the docs passed in and returns the same object, where the spec helpers above return a
// changed copy.
TypeDocs& set_type_help_text(TypeDocs& docs, std::string text) {
    docs.help_text = std::move(text);
    return docs;
}

}  // namespace exec_graph_runner::registry
