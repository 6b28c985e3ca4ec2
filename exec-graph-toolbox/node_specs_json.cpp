/*
 * Converts the catalog's node, pin and data type specs to and from JSON, in the current shape and
 * in the v0_4 one. Writing builds boost::json trees through the to_json overloads, which nest from
 * node to pin to pin type. Reading is driven by static specs that tie each key to a member, while
 * pin types and boxed JSON values have their own Kind readers at the end. Writers and specs spell
 * the keys separately, so a key renamed on one side must be renamed on the other, or written
 * documents stop reading back.
 */
#include "exec-graph-toolbox/node_specs_json.hpp"

#include <cstdint>
#include <variant>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "support/json/write.hpp"

namespace exec_graph_toolbox::specs {

namespace sj = support::json;
using boost::json::array;
using boost::json::object;
using boost::json::value;

namespace {

// Shared by the trait, conversion and agent type lists; the order of the items is kept.
template <class T>
array strings(const std::vector<T>& items) {
    array out;
    out.reserve(items.size());
    for (const auto& s : items) out.emplace_back(std::string_view(s));
    return out;
}

}  // namespace

std::string to_json_text_of(const value& tree) { return sj::write_compact_json(tree); }

value to_json(Color color) { return value(color_name(color)); }

// Variants without a payload become a bare string, the others an object with a single key:
// wildcard index 2 gives {"wildcard":2}. The names must agree with those in pin_type_spec, which
// reads them back.
value to_json(const CatalogPinType& type) {
    using Tag = CatalogPinType::Tag;
    switch (type.tag) {
    case Tag::Flow: return value("flow");
    case Tag::Data: return value(object{{"data", std::string_view(type.data)}});
    // The brace form accepts widening only, so a change of the index to a signed type would not
    // compile here.
    case Tag::Wildcard: return value(object{{"wildcard", std::uint64_t{type.index}}});
    case Tag::UserDefined: return value("user_defined");
    case Tag::UserDefinedOrFlow: return value("user_defined_or_flow");
    }
    // Reached only when the tag holds a value outside the enumerators.
    return value("flow");
}

// Label, type, container and count are written unconditionally. The other keys are left out when
// unset, and the PinSpec reader marks exactly those as defaulted.
value to_json(const PinSpec& pin) {
    object o;
    // Room for the eight keys a pin can have, so that inserting them does not regrow the object.
    o.reserve(8);
    o["label"] = std::string_view(pin.label);
    if (pin.help_text) o["helpText"] = std::string_view(*pin.help_text);
    o["type"] = to_json(pin.type);
    o["container"] = pin_container_name(pin.container);
    o["count"] = pin_count_name(pin.count);
    if (pin.default_count) o["defaultCount"] = std::uint64_t{*pin.default_count};
    // Depends on the default being set, not on its content, so a boxed JSON null is still written
    // as null.
    if (pin.default_value) o["default"] = pin.default_value->get();
    if (pin.is_const) o["isConst"] = true;
    return o;
}

namespace {

// Writes both the current and the v0_4 node, whose members have the same names. Traits have a
// different form in each, so the caller passes them already converted.
template <class Node>
value node_to_json(const Node& node, value traits) {
    object o;
    o.reserve(10);
    o["type"] = std::string_view(node.type);
    o["category"] = std::string_view(node.category);
    o["theme"] = color_name(node.theme);
    // Tests the node's own list; for an empty one the prepared array is dropped and the key left
    // out.
    if (!node.traits.empty()) o["traits"] = std::move(traits);
    o["label"] = std::string_view(node.label);
    if (node.help_text) o["helpText"] = std::string_view(*node.help_text);
    array inputs, outputs;
    inputs.reserve(node.inputs.size());
    outputs.reserve(node.outputs.size());
    // Overload resolution on the pin's type selects the current or the v0_4 pin writer.
    for (const auto& pin : node.inputs) inputs.push_back(to_json(pin));
    for (const auto& pin : node.outputs) outputs.push_back(to_json(pin));
    // Written even when empty, because both node specs require these two keys.
    o["inputs"] = std::move(inputs);
    o["outputs"] = std::move(outputs);
    if (!node.agent_types.empty()) o["agentTypes"] = strings(node.agent_types);
    if (node.deprecated) o["deprecated"] = std::string_view(*node.deprecated);
    return o;
}

}  // namespace

// Each trait becomes a pair with the number first: index 1 with name "T" gives [1,"T"].
value to_json(const NodeSpec& node) {
    array traits;
    for (const auto& [index, name] : node.traits) traits.push_back(array{std::uint64_t{index}, std::string_view(name)});
    return node_to_json(node, std::move(traits));
}

// Here a wildcard has no index, so it is a bare string, unlike in the current shape.
value to_json(const v0_4::PinType& type) {
    using Tag = v0_4::PinType::Tag;
    switch (type.tag) {
    case Tag::Flow: return value("flow");
    case Tag::Data: return value(object{{"data", std::string_view(type.data)}});
    case Tag::Wildcard: return value("wildcard");
    case Tag::UserDefined: return value("user_defined");
    case Tag::UserDefinedOrFlow: return value("user_defined_or_flow");
    }
    return value("flow");
}

// All six keys are written without a condition, even for an empty help text or a false isConst,
// because the v0_4 reader requires every one of them.
value to_json(const v0_4::PinSpec& pin) {
    object o;
    o.reserve(6);
    o["label"] = std::string_view(pin.label);
    o["helpText"] = std::string_view(pin.help_text);
    o["type"] = to_json(pin.type);
    o["container"] = pin_container_name(pin.container);
    o["count"] = pin_count_name(pin.count);
    o["isConst"] = pin.is_const;
    return o;
}

// Traits are plain strings here, not pairs of index and name.
value to_json(const v0_4::NodeSpec& node) { return node_to_json(node, strings(node.traits)); }

// Only the type name and the theme are unconditional. Empty lists, an empty category, false flags
// and unset optionals leave their key out, which the reader accepts because those fields are
// defaulted.
value to_json(const DataTypeSpec& type) {
    object o;
    // Thirteen is the number of keys when every member is present.
    o.reserve(13);
    o["type"] = std::string_view(type.type);
    if (type.label) o["label"] = std::string_view(*type.label);
    if (type.help_text) o["helpText"] = std::string_view(*type.help_text);
    if (!type.category.empty()) o["category"] = std::string_view(type.category);
    o["theme"] = color_name(type.theme);
    if (type.special) o["special"] = true;
    if (!type.fields.empty()) {
        array fields;
        // A field is a pair of name and type, both strings.
        for (const auto& [name, ty] : type.fields) fields.push_back(array{std::string_view(name), std::string_view(ty)});
        o["fields"] = std::move(fields);
    }
    if (!type.variants.empty()) {
        array variants;
        // A variant is a pair with its number first and its name second, the reverse of a field,
        // where the name leads.
        for (const auto& [v, name] : type.variants) variants.push_back(array{std::uint64_t{v}, std::string_view(name)});
        o["variants"] = std::move(variants);
    }
    if (type.bitmask) o["bitmask"] = true;
    if (!type.traits.empty()) o["traits"] = strings(type.traits);
    if (!type.conv_into.empty()) o["convInto"] = strings(type.conv_into);
    if (!type.agent_types.empty()) o["agentTypes"] = strings(type.agent_types);
    if (type.ros_type) o["rosType"] = std::string_view(*type.ros_type);
    return o;
}

// ---- readers ----

const sj::EnumSpec& json_enum(std::type_identity<Color>) {
    static const auto spec =
        sj::unit_enum_spec<Color>({"red", "green", "lime", "purple", "blue", "gray", "white"});
    return spec;
}

// The defaulted fields are the ones the pin writer may omit. Making one of them required would
// reject pins written by to_json.
const sj::RecordSpec& json_record(std::type_identity<PinSpec>) {
    static const auto spec = sj::record_spec<PinSpec>(
        "PinSpec", {
                       sj::required_field<&PinSpec::label>("label"),
                       sj::defaulted_field<&PinSpec::help_text>("helpText"),
                       sj::required_field<&PinSpec::type>("type"),
                       sj::required_field<&PinSpec::container>("container"),
                       sj::required_field<&PinSpec::count>("count"),
                       sj::defaulted_field<&PinSpec::default_count>("defaultCount"),
                       sj::defaulted_field<&PinSpec::default_value>("default"),
                       sj::defaulted_field<&PinSpec::is_const>("isConst"),
                   });
    return spec;
}

// Traits, help text, agent types and the deprecation note may be absent, matching the conditions
// in node_to_json. Inputs and outputs must be there even when they are empty.
const sj::RecordSpec& json_record(std::type_identity<NodeSpec>) {
    static const auto spec = sj::record_spec<NodeSpec>(
        "NodeSpec", {
                        sj::required_field<&NodeSpec::type>("type"),
                        sj::required_field<&NodeSpec::category>("category"),
                        sj::required_field<&NodeSpec::theme>("theme"),
                        sj::defaulted_field<&NodeSpec::traits>("traits"),
                        sj::required_field<&NodeSpec::label>("label"),
                        sj::defaulted_field<&NodeSpec::help_text>("helpText"),
                        sj::required_field<&NodeSpec::inputs>("inputs"),
                        sj::required_field<&NodeSpec::outputs>("outputs"),
                        sj::defaulted_field<&NodeSpec::agent_types>("agentTypes"),
                        sj::defaulted_field<&NodeSpec::deprecated>("deprecated"),
                    });
    return spec;
}

// The type name is the one required key. The theme is defaulted although the writer puts it in
// each time, so input without a theme is accepted.
const sj::RecordSpec& json_record(std::type_identity<DataTypeSpec>) {
    static const auto spec = sj::record_spec<DataTypeSpec>(
        "DataTypeSpec", {
                            sj::required_field<&DataTypeSpec::type>("type"),
                            sj::defaulted_field<&DataTypeSpec::label>("label"),
                            sj::defaulted_field<&DataTypeSpec::help_text>("helpText"),
                            sj::defaulted_field<&DataTypeSpec::category>("category"),
                            sj::defaulted_field<&DataTypeSpec::theme>("theme"),
                            sj::defaulted_field<&DataTypeSpec::special>("special"),
                            sj::defaulted_field<&DataTypeSpec::fields>("fields"),
                            sj::defaulted_field<&DataTypeSpec::variants>("variants"),
                            sj::defaulted_field<&DataTypeSpec::bitmask>("bitmask"),
                            sj::defaulted_field<&DataTypeSpec::traits>("traits"),
                            sj::defaulted_field<&DataTypeSpec::conv_into>("convInto"),
                            sj::defaulted_field<&DataTypeSpec::agent_types>("agentTypes"),
                            sj::defaulted_field<&DataTypeSpec::ros_type>("rosType"),
                        });
    return spec;
}

// Neither list may be left out; a catalog without types or nodes has to give an empty one.
const sj::RecordSpec& json_record(std::type_identity<GraphMeta>) {
    static const auto spec = sj::record_spec<GraphMeta>("GraphMeta", {
                                                                         sj::required_field<&GraphMeta::types>("types"),
                                                                         sj::required_field<&GraphMeta::nodes>("nodes"),
                                                                     });
    return spec;
}

const sj::RecordSpec& json_record(std::type_identity<UserDefinedSocket>) {
    static const auto spec = sj::record_spec<UserDefinedSocket>(
        "UserDefinedSocket", {
                                 sj::required_field<&UserDefinedSocket::name>("name"),
                                 sj::required_field<&UserDefinedSocket::value_type>("valueType"),
                                 sj::optional_field<&UserDefinedSocket::help_text>("helpText"),
                             });
    return spec;
}

namespace v0_4 {

// Inside this namespace PinSpec means the v0_4 type. Every field is required, the counterpart of a
// writer that omits nothing.
const sj::RecordSpec& json_record(std::type_identity<PinSpec>) {
    static const auto spec = sj::record_spec<PinSpec>("PinSpec", {
                                                                     sj::required_field<&PinSpec::label>("label"),
                                                                     sj::required_field<&PinSpec::help_text>("helpText"),
                                                                     sj::required_field<&PinSpec::type>("type"),
                                                                     sj::required_field<&PinSpec::container>("container"),
                                                                     sj::required_field<&PinSpec::count>("count"),
                                                                     sj::required_field<&PinSpec::is_const>("isConst"),
                                                                 });
    return spec;
}

// The keys and their required or defaulted state equal those of the current node spec. The
// difference lies in the member types, through which traits are read as strings and pins in the
// v0_4 shape.
const sj::RecordSpec& json_record(std::type_identity<NodeSpec>) {
    static const auto spec = sj::record_spec<NodeSpec>(
        "NodeSpec", {
                        sj::required_field<&NodeSpec::type>("type"),
                        sj::required_field<&NodeSpec::category>("category"),
                        sj::required_field<&NodeSpec::theme>("theme"),
                        sj::defaulted_field<&NodeSpec::traits>("traits"),
                        sj::required_field<&NodeSpec::label>("label"),
                        sj::defaulted_field<&NodeSpec::help_text>("helpText"),
                        sj::required_field<&NodeSpec::inputs>("inputs"),
                        sj::required_field<&NodeSpec::outputs>("outputs"),
                        sj::defaulted_field<&NodeSpec::agent_types>("agentTypes"),
                        sj::defaulted_field<&NodeSpec::deprecated>("deprecated"),
                    });
    return spec;
}

}  // namespace v0_4
}  // namespace exec_graph_toolbox::specs

namespace exec_graph_toolbox::signature {

// Declared in the enum's own namespace, so that argument-dependent lookup through
// std::type_identity<PinContainer> finds it from the generic JSON code.
const support::json::EnumSpec& json_enum(std::type_identity<PinContainer>) {
    static const auto spec = support::json::unit_enum_spec<PinContainer>({"single", "option", "array", "any"});
    return spec;
}

// Covers the tag alone; a pin's default count is a separate key, "defaultCount".
const support::json::EnumSpec& json_enum(std::type_identity<PinCount::Tag>) {
    static const auto spec = support::json::unit_enum_spec<PinCount::Tag>({"one", "zero_or_more"});
    return spec;
}

}  // namespace exec_graph_toolbox::signature

namespace support::json {

namespace {

using exec_graph_toolbox::signature::CatalogPinType;
namespace v04 = exec_graph_toolbox::specs::v0_4;

// Variant alternatives in the order of the enumerators; the unit ones hold nothing.
using PinTypeVariant = std::variant<std::monostate, std::string, std::uint8_t, std::monostate, std::monostate>;
using OldPinTypeVariant = std::variant<std::monostate, std::string, std::monostate, std::monostate, std::monostate>;

// Each entry describes the variant alternative at the same position: "data" fills the string at 1
// and "wildcard" the std::uint8_t at 2. Reordering the entries, the alternatives or the
// enumerators must be done in all three places.
const EnumSpec& pin_type_spec() {
    static const auto spec = variant_enum_spec<PinTypeVariant>(unit_variant("flow"), value_variant("data"),
                                                               value_variant("wildcard"), unit_variant("user_defined"),
                                                               unit_variant("user_defined_or_flow"));
    return spec;
}

// Differs from pin_type_spec in the wildcard, which carries no value here.
const EnumSpec& old_pin_type_spec() {
    static const auto spec = variant_enum_spec<OldPinTypeVariant>(unit_variant("flow"), value_variant("data"),
                                                                  unit_variant("wildcard"), unit_variant("user_defined"),
                                                                  unit_variant("user_defined_or_flow"));
    return spec;
}

// The alternative's index is used directly as the tag, so {"data":"x"} is read as index 1 and
// becomes Tag::Data with data "x". A mismatch in order would compile and give wrong tags.
void convert(PinTypeVariant& v, CatalogPinType& out) {
    // Resetting first keeps data or an index from an earlier use of `out` from surviving.
    out = CatalogPinType{};
    out.tag = static_cast<CatalogPinType::Tag>(v.index());
    // Access is by index because std::monostate occurs several times in the variant, and lookup by
    // type needs a type that occurs once.
    if (auto* s = std::get_if<1>(&v)) out.data = std::move(*s);
    if (auto* i = std::get_if<2>(&v)) out.index = *i;
}

// Same mapping for the v0_4 type; only alternative 1 has a payload to move.
void convert(OldPinTypeVariant& v, v04::PinType& out) {
    out = v04::PinType{};
    out.tag = static_cast<v04::PinType::Tag>(v.index());
    if (auto* s = std::get_if<1>(&v)) out.data = std::move(*s);
}

}  // namespace

// Reads into a local variant, so `out` keeps its old value when the read fails.
bool Kind<CatalogPinType>::from_tree(TreeReader& r, boost::json::value& v, CatalogPinType& out) {
    PinTypeVariant read;
    if (!read_enum(r, v, pin_type_spec(), &read)) return false;
    convert(read, out);
    return true;
}

// Uses the same spec and conversion as the tree reader, so both routes share one set of names and
// one mapping to tags.
bool Kind<CatalogPinType>::from_text(TextReader& r, CatalogPinType& out) {
    PinTypeVariant read;
    if (!read_enum(r, pin_type_spec(), &read)) return false;
    convert(read, out);
    return true;
}

// As for the current type, but with the spec whose wildcard is a bare name.
bool Kind<v04::PinType>::from_tree(TreeReader& r, boost::json::value& v, v04::PinType& out) {
    OldPinTypeVariant read;
    if (!read_enum(r, v, old_pin_type_spec(), &read)) return false;
    convert(read, out);
    return true;
}

bool Kind<v04::PinType>::from_text(TextReader& r, v04::PinType& out) {
    OldPinTypeVariant read;
    if (!read_enum(r, old_pin_type_spec(), &read)) return false;
    convert(read, out);
    return true;
}

// Takes any JSON value as it stands, so it cannot fail. The tree is moved out of `v`, whose
// content must not be relied on afterwards.
bool Kind<exec_graph_toolbox::specs::JsonBox>::from_tree(TreeReader&, boost::json::value& v,
                                                         exec_graph_toolbox::specs::JsonBox& out) {
    out = exec_graph_toolbox::specs::JsonBox(std::move(v));
    return true;
}

// Builds a tree from the text first, then boxes it; on a failed read `out` is left as it was.
bool Kind<exec_graph_toolbox::specs::JsonBox>::from_text(TextReader& r, exec_graph_toolbox::specs::JsonBox& out) {
    boost::json::value v;
    if (!r.read_tree(v)) return false;
    out = exec_graph_toolbox::specs::JsonBox(std::move(v));
    return true;
}

}  // namespace support::json
