// Writes exec-graph-runner/nodes/flow/embedded_macros_data.cpp: the embedded macros'
// source documents (tools/embedded_macro_sources.hpp) upgraded to the current format and
// written out as code that builds each document, so that the program registers them without
// parsing or upgrading anything. Each operation is one call of a builder of the generated file
// with literal arguments: an inline construction of every string, optional and vector of the
// documents compiled to some 500 KB of code in the sanitizer build, and took longer to compile
// than any other file of the library. Run by scripts/gen-embedded-macros.
//
// Usage: vantorel-gen-embedded-macros <output file>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "exec-graph-runner/tools/embedded_macro_sources.hpp"
#include "exec-graph-toolbox/versions/load.hpp"

namespace {

namespace json = boost::json;
namespace versions = exec_graph_toolbox::versions;

// A C++ string literal of the text.
std::string literal(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\x{:02x}\"\"", static_cast<unsigned char>(c));
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// A text that may be absent: nullptr for none.
std::string optional_text(const std::optional<std::string>& text) {
    return text ? literal(*text) : std::string("nullptr");
}

// The shortest text that reads back as exactly `v`.
std::string double_text(double v) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    std::string text(buffer, end);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// Code that makes the JSON value, every number of its own kind and every key in its order.
std::string value_code(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null:
            return "json::value(nullptr)";
        case json::kind::bool_:
            return v.get_bool() ? "json::value(true)" : "json::value(false)";
        case json::kind::int64:
            return fmt::format("json::value(std::int64_t{{{}}})", v.get_int64());
        case json::kind::uint64:
            return fmt::format("json::value(std::uint64_t{{{}}})", v.get_uint64());
        case json::kind::double_:
            return fmt::format("json::value({})", double_text(v.get_double()));
        case json::kind::string:
            return fmt::format("json::value({})", literal(v.get_string()));
        case json::kind::array: {
            std::string items;
            for (const json::value& item : v.get_array()) items += value_code(item) + ", ";
            return fmt::format("json::value(json::array{{{}}})", items);
        }
        case json::kind::object: {
            std::string members;
            for (const auto& m : v.get_object())
                members += fmt::format("{{{}, {}}}, ", literal(m.key()), value_code(m.value()));
            return fmt::format("json::value(json::object{{{}}})", members);
        }
    }
    return "json::value(nullptr)";
}

// A JSON constant as the function that makes it, or nullptr for none.
std::string maker_code(const std::optional<exec_graph_toolbox::specs::JsonBox>& value) {
    return value ? fmt::format("[] {{ return {}; }}", value_code(value->get())) : std::string("nullptr");
}

std::string sockets_code(const std::vector<versions::Socket>& sockets) {
    std::string out = "{";
    for (const versions::Socket& s : sockets) {
        out += fmt::format("{{{}, {}, {}, {}, {}}}, ", literal(s.id), literal(s.label), optional_text(s.description),
                           literal(s.value_type), maker_code(s.value));
    }
    return out + "}";
}

std::string texts_code(const std::vector<std::string>& texts) {
    std::string out = "{";
    for (const std::string& t : texts) out += literal(t) + ", ";
    return out + "}";
}

std::string color_code(exec_graph_toolbox::specs::Color c) {
    static const char* const names[] = {"Red", "Green", "Lime", "Purple", "Blue", "Gray", "White"};
    return fmt::format("Color::{}", names[static_cast<int>(c)]);
}

std::string pin_code(const exec_graph_toolbox::specs::PinSpec& pin) {
    const auto& t = pin.type;
    static const char* const tags[] = {"Flow", "Data", "Wildcard", "UserDefined", "UserDefinedOrFlow"};
    static const char* const containers[] = {"Single", "Option", "Array", "Any"};
    static const char* const counts[] = {"One", "ZeroOrMore"};
    return fmt::format("{{{}, {}, Tag::{}, {}, {}, PinContainer::{}, PinCount::{}, {}, {}, {}}}",
                       literal(pin.label), optional_text(pin.help_text), tags[static_cast<int>(t.tag)],
                       literal(t.data), static_cast<int>(t.index), containers[static_cast<int>(pin.container)],
                       counts[static_cast<int>(pin.count)],
                       pin.default_count ? fmt::format("{}", *pin.default_count) : std::string("-1"),
                       maker_code(pin.default_value), pin.is_const ? "true" : "false");
}

std::string pins_code(const std::vector<exec_graph_toolbox::specs::PinSpec>& pins) {
    std::string out = "{";
    for (const auto& pin : pins) out += "\n            " + pin_code(pin) + ",";
    return out + "}";
}

// The statement that appends the operation; the generator stops at a kind it does not know.
std::string operation_code(const versions::Operation& op) {
    if (const auto* define = std::get_if<versions::DefineType>(&op)) {
        const auto& t = *define->spec;
        std::string fields = "{";
        for (const auto& [name, type] : t.fields) fields += fmt::format("{{{}, {}}}, ", literal(name), literal(type));
        std::string variants = "{";
        for (const auto& [value, name] : t.variants) variants += fmt::format("{{{}u, {}}}, ", value, literal(name));
        return fmt::format("    define_type(ops, {}, {}, {}, {}, {}, {}, {}}}, {}}}, {}, {}, {}, {}, {});\n",
                           literal(t.type), optional_text(t.label), optional_text(t.help_text), literal(t.category),
                           color_code(t.theme), t.special ? "true" : "false", fields, variants,
                           t.bitmask ? "true" : "false", texts_code(t.traits), texts_code(t.conv_into),
                           texts_code(t.agent_types), optional_text(t.ros_type));
    }
    if (const auto* define = std::get_if<versions::DefineNode>(&op)) {
        const auto& n = *define->spec;
        std::string traits = "{";
        for (const auto& [index, name] : n.traits) traits += fmt::format("{{{}, {}}}, ", static_cast<int>(index), literal(name));
        return fmt::format("    define_node(ops, {}, {}, {}, {}}}, {}, {},\n        {},\n        {}, {}, {});\n",
                           literal(n.type), literal(n.category), color_code(n.theme), traits, literal(n.label),
                           optional_text(n.help_text), pins_code(n.inputs), pins_code(n.outputs),
                           texts_code(n.agent_types), optional_text(n.deprecated));
    }
    if (const auto* add = std::get_if<versions::NodeAdd>(&op)) {
        const versions::Node& n = add->node;
        return fmt::format("    add_node(ops, {}, {}, {}, {},\n        {},\n        {});\n",
                           literal(n.id), literal(n.type), double_text(n.position.x), double_text(n.position.y),
                           sockets_code(n.inputs), sockets_code(n.outputs));
    }
    if (const auto* link = std::get_if<versions::ConnectionAdd>(&op)) {
        const versions::Edge& e = link->edge;
        return fmt::format("    connect(ops, {}, {}, {}, {});\n", literal(e.source),
                           literal(e.source_handle), literal(e.target), literal(e.target_handle));
    }
    if (const auto* type = std::get_if<versions::SetGraphType>(&op)) {
        return fmt::format("    ops.push_back(SetGraphType{{GraphType::{}}});\n", versions::graph_type_name(type->graph_type));
    }
    std::fprintf(stderr, "gen_embedded_macros: no code for the operation %s\n",
                 std::string(versions::operation_name(op)).c_str());
    std::exit(1);
}

std::string macro_code(std::size_t index, const versions::v0_6::JsonGraph& doc) {
    std::string out = fmt::format("// {}\nJsonGraph macro_{}() {{\n    JsonGraph doc;\n",
                                  exec_graph_runner::nodes::flow::embedded_macro_sources[index].name, index);
    const auto& m = doc.metadata;
    out += fmt::format("    doc.vantorel_version = {};\n", literal(doc.vantorel_version));
    out += fmt::format("    doc.metadata = metadata({}, {}, {}, {}, {}, {});\n", optional_text(m.type),
                       optional_text(m.category), optional_text(m.label), optional_text(m.help_text),
                       optional_text(m.color), optional_text(m.deprecated));
    out += "    std::vector<Operation>& ops = doc.operations;\n";
    out += fmt::format("    ops.reserve({});\n", doc.operations.size());
    for (const versions::Operation& op : doc.operations) out += operation_code(op);
    return out + "    return doc;\n}\n\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
        return 2;
    }
    using exec_graph_runner::nodes::flow::embedded_macro_sources;
    std::string names;
    std::string macros;
    std::string cases;
    for (std::size_t i = 0; i < embedded_macro_sources.size(); ++i) {
        auto doc = versions::upgrade_document_text(embedded_macro_sources[i].document);
        if (!doc) {
            std::fprintf(stderr, "gen_embedded_macros: %s: %s\n", std::string(embedded_macro_sources[i].name).c_str(),
                         doc.error().report().c_str());
            return 1;
        }
        names += fmt::format("{}, ", literal(embedded_macro_sources[i].name));
        macros += macro_code(i, *doc);
        cases += fmt::format("        case {}:\n            return macro_{}();\n", i, i);
    }
    const std::string text = fmt::format(R"(// Generated by scripts/gen-embedded-macros; do not edit. The embedded macros' source documents
// (tools/embedded_macro_sources.hpp) upgraded to the current format, built in code.

#include <boost/json/value.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "exec-graph-runner/nodes/flow/embedded_macros.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::nodes::flow {{

namespace {{

namespace json = boost::json;
using namespace exec_graph_toolbox::versions;
using exec_graph_toolbox::signature::CatalogPinType;
using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::specs::Color;
using exec_graph_toolbox::specs::DataTypeSpec;
using exec_graph_toolbox::specs::NodeSpec;
using exec_graph_toolbox::specs::PinCount;
using exec_graph_toolbox::specs::PinSpec;
using v0_6::GraphMetadata;
using v0_6::JsonGraph;

// The builders of the documents' parts. The macros below call them with literal arguments
// (nullptr for an absent text or value), one call an operation, so that each macro compiles to
// a few instructions a part.

// The function that makes a JSON constant.
using MakeValue = json::value (*)();

std::optional<std::string> text(const char* s) {{
    if (s == nullptr) return std::nullopt;
    return std::string(s);
}}

std::vector<std::string> texts(std::initializer_list<const char*> list) {{
    return std::vector<std::string>(list.begin(), list.end());
}}

std::optional<JsonBox> box(MakeValue make) {{
    if (make == nullptr) return std::nullopt;
    return JsonBox(make());
}}

GraphMetadata metadata(const char* type, const char* category, const char* label, const char* help_text,
                       const char* color, const char* deprecated) {{
    return GraphMetadata{{text(type), text(category), text(label), text(help_text), text(color), text(deprecated)}};
}}

using Tag = CatalogPinType::Tag;

struct Pin {{
    const char* label;
    const char* help_text;
    Tag tag;
    const char* data;
    std::uint8_t index;
    PinContainer container;
    PinCount count;
    std::int64_t default_count;  // -1: none
    MakeValue default_value;
    bool is_const;
}};

std::vector<PinSpec> pins(std::initializer_list<Pin> list) {{
    std::vector<PinSpec> out;
    out.reserve(list.size());
    for (const Pin& p : list) {{
        std::optional<std::uint32_t> count;
        if (p.default_count >= 0) count = static_cast<std::uint32_t>(p.default_count);
        out.push_back(PinSpec{{p.label, text(p.help_text), CatalogPinType{{p.tag, p.data, p.index}}, p.container, p.count,
                              count, box(p.default_value), p.is_const}});
    }}
    return out;
}}

struct SocketPart {{
    const char* id;
    const char* label;
    const char* description;
    const char* value_type;
    MakeValue value;
}};

std::vector<Socket> sockets(std::initializer_list<SocketPart> list) {{
    std::vector<Socket> out;
    out.reserve(list.size());
    for (const SocketPart& s : list) out.push_back(Socket{{s.id, s.label, text(s.description), s.value_type, box(s.value)}});
    return out;
}}

template <class A, class B>
std::vector<std::pair<A, std::string>> pairs(std::initializer_list<std::pair<B, const char*>> list) {{
    std::vector<std::pair<A, std::string>> out;
    out.reserve(list.size());
    for (const auto& [a, b] : list) out.emplace_back(A(a), b);
    return out;
}}

void define_type(std::vector<Operation>& ops, const char* type, const char* label, const char* help_text,
                 const char* category, Color theme, bool special,
                 std::initializer_list<std::pair<const char*, const char*>> fields,
                 std::initializer_list<std::pair<std::uint32_t, const char*>> variants, bool bitmask,
                 std::initializer_list<const char*> traits, std::initializer_list<const char*> conv_into,
                 std::initializer_list<const char*> agent_types, const char* ros_type) {{
    ops.push_back(DefineType{{DataTypeSpec{{type, text(label), text(help_text), category, theme, special,
                                          pairs<std::string>(fields), pairs<std::uint32_t>(variants), bitmask,
                                          texts(traits), texts(conv_into), texts(agent_types), text(ros_type)}}}});
}}

void define_node(std::vector<Operation>& ops, const char* type, const char* category, Color theme,
                 std::initializer_list<std::pair<std::uint8_t, const char*>> traits, const char* label,
                 const char* help_text, std::initializer_list<Pin> inputs, std::initializer_list<Pin> outputs,
                 std::initializer_list<const char*> agent_types, const char* deprecated) {{
    ops.push_back(DefineNode{{NodeSpec{{type, category, theme, pairs<std::uint8_t>(traits), label, text(help_text),
                                      pins(inputs), pins(outputs), texts(agent_types), text(deprecated)}}}});
}}

void add_node(std::vector<Operation>& ops, const char* id, const char* type, double x, double y,
              std::initializer_list<SocketPart> inputs, std::initializer_list<SocketPart> outputs) {{
    ops.push_back(NodeAdd{{Node{{id, type, Position{{x, y}}, sockets(inputs), sockets(outputs)}}}});
}}

void connect(std::vector<Operation>& ops, const char* source, const char* source_handle, const char* target,
             const char* target_handle) {{
    ops.push_back(ConnectionAdd{{Edge{{source, source_handle, target, target_handle}}}});
}}

{}}}  // namespace

const std::array<std::string_view, embedded_macro_count>& embedded_macro_names() {{
    static constexpr std::array<std::string_view, embedded_macro_count> names = {{{}}};
    return names;
}}

JsonGraph embedded_macro_document(std::size_t i) {{
    switch (i) {{
{}    }}
    support::fatal("no embedded macro of that index");
}}

}}  // namespace exec_graph_runner::nodes::flow
)",
                                         macros, names, cases);
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr || std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fclose(out) != 0) {
        std::fprintf(stderr, "gen_embedded_macros: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
