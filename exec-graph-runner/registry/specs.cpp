/*
 * Builds catalogue records from what the registry holds about a node or a data type. For a node,
 * the signature gives the pin types and the docs give labels, help and defaults; the two are first
 * compared by count and then paired by position, flow and data pins counted separately. For a data
 * type, the name is resolved to an id, and the docs, traits, casts and ROS 2 name found under that
 * id are gathered. Trait and cast lists are sorted, so their order does not depend on how the
 * registry stores them.
 */
#include "exec-graph-runner/registry/specs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/registry/traits.hpp"
#include "support/text/debug.hpp"

namespace exec_graph_runner::registry {

namespace specs = exec_graph_toolbox::specs;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;

// The first matching rule wins, and the rules on the last segment come before those on the first.
// The path Math, Variables is therefore Purple and not Green, so moving a rule can recolour nodes.
Color category_theme(const std::vector<std::string_view>& path) {
    // Must stay ahead of the calls to back and front, which are undefined on an empty vector.
    if (path.empty()) return Color::Gray;
    const std::string_view last = path.back();
    const std::string_view first = path.front();
    if (last == "Development" || last == "Variables") return Color::Purple;
    if (last == "Flow Control") return Color::White;
    if (first == "Math" || first == "Utilities") return Color::Green;
    if (first == "Robotics") return Color::Blue;
    // The size test makes path[1] valid and also limits these colours to paths of exactly two
    // segments: Graph, Events is Red, while Graph, Events with a third segment falls through to
    // Gray unless a rule above matched.
    if (path.size() == 2 && first == "Graph") {
        if (path[1] == "Events") return Color::Red;
        if (path[1] == "Function") return Color::Lime;
        if (path[1] == "Macro") return Color::Blue;
    }
    return Color::Gray;
}

namespace {

// A template because flow pins and data pins may be described by different doc types; it needs a
// name and a description, and uses a default value where the type has one.
template <class Doc>
specs::PinSpec pin_spec(const Registry& registry, const PinType& pin, const Doc& doc, bool with_default) {
    specs::PinSpec out;
    out.label = doc.name;
    // An empty description leaves the help text unset instead of storing an empty string.
    if (!doc.description.empty()) out.help_text = doc.description;
    switch (pin.kind.tag()) {
    case PinKind::Tag::Flow: out.type.tag = specs::CatalogPinType::Tag::Flow; break;
    case PinKind::Tag::Data:
        out.type.tag = specs::CatalogPinType::Tag::Data;
        out.type.data = registry.type_display_name(DataTypeId::concrete(pin.kind.scalar()));
        break;
    case PinKind::Tag::Wildcard:
        out.type.tag = specs::CatalogPinType::Tag::Wildcard;
        out.type.index = pin.kind.wildcard_index();
        break;
    case PinKind::Tag::Any: out.type.tag = specs::CatalogPinType::Tag::UserDefined; break;
    case PinKind::Tag::AnyOrFlow: out.type.tag = specs::CatalogPinType::Tag::UserDefinedOrFlow; break;
    }
    out.container = pin.container;
    out.count = pin.count.tag;
    if (pin.count.is_variadic()) out.default_count = pin.count.default_count;
    // Decided at compile time, so a doc type without a default_value member still compiles and
    // simply yields no default.
    if constexpr (requires { doc.default_value; }) {
        if (with_default && pin.kind.tag() != PinKind::Tag::Flow) out.default_value = doc.default_value;
    }
    out.is_const = pin.is_const;
    return out;
}

// Pairs each pin with the next unused doc of its own sort. With pins flow, data, flow and docs
// flow [a, b], data [c], the result is a, c, b: signature order is kept, and only the order inside
// each doc list matters.
template <class DataDoc>
std::vector<specs::PinSpec> side_specs(const Registry& registry, std::string_view node, const std::vector<PinType>& pins,
                                       const std::vector<PinDoc>& flow_docs, const std::vector<DataDoc>& data_docs,
                                       bool with_default) {
    std::vector<specs::PinSpec> out;
    out.reserve(pins.size());
    std::size_t flow = 0, data = 0;
    for (const PinType& pin : pins) {
        if (pin.kind.tag() == PinKind::Tag::Flow) {
            // Equal totals do not rule this out: two flow pins and one data pin against one flow
            // doc and two data docs pass the 3 == 3 check in node_spec, then stop here at the
            // second flow pin.
            if (flow >= flow_docs.size())
                support::fatal(fmt::format("docs of node `{}` have fewer flow pins than its signature", node));
            out.push_back(pin_spec(registry, pin, flow_docs[flow++], with_default));
        } else {
            if (data >= data_docs.size())
                support::fatal(fmt::format("docs of node `{}` have fewer data pins than its signature", node));
            out.push_back(pin_spec(registry, pin, data_docs[data++], with_default));
        }
    }
    return out;
}

}  // namespace

support::Result<specs::NodeSpec> node_spec(const Registry& registry, std::string_view name,
                                           std::vector<std::string> agent_types) {
    const NodeEntry* entry = registry.node_entry(name);
    if (entry == nullptr) return support::fail("node not found");
    // The signature is asked of the definition with the registry at hand, so it is computed for
    // this call and not read from the docs.
    const Signature signature = entry->definition->signature(registry);
    const NodeDocs& docs = entry->docs;
    const std::size_t in_docs = docs.flow_inputs.size() + docs.data_inputs.size();
    // A mismatch in the totals is an ordinary error for the caller, raised before any pin is
    // paired.
    if (signature.inputs.size() != in_docs)
        return support::fail(fmt::format("input docs missing for {}: {} != {}", name, signature.inputs.size(), in_docs));
    const std::size_t out_docs = docs.flow_outputs.size() + docs.data_outputs.size();
    if (signature.outputs.size() != out_docs)
        return support::fail(
            fmt::format("output docs missing for {}: {} != {}", name, signature.outputs.size(), out_docs));

    specs::NodeSpec out;
    out.type = std::string(name);
    const auto path = docs.category->path();
    out.category = category_path_text(*docs.category);
    out.theme = category_theme(path);
    for (const auto& c : signature.constraints) out.traits.emplace_back(c.index, c.trait);
    out.label = docs.label;
    out.help_text = docs.help_text;
    // Defaults are copied for inputs only; the false passed for outputs suppresses them even where
    // the doc holds one.
    out.inputs = side_specs(registry, name, signature.inputs, docs.flow_inputs, docs.data_inputs, true);
    out.outputs = side_specs(registry, name, signature.outputs, docs.flow_outputs, docs.data_outputs, false);
    out.agent_types = std::move(agent_types);
    out.deprecated = docs.deprecated;
    return out;
}

support::Result<specs::DataTypeSpec> data_type_docs(const Registry& registry, std::string_view name,
                                                    std::vector<std::string> agent_types) {
    const auto id = registry.parse_data_type(name);
    if (!id) return support::fail(fmt::format("missing type registration: {}", name));
    // A name can parse and still be refused here: only a concrete type outside any container has
    // docs of its own, which are looked up by scalar id.
    if (!id->is_concrete() || id->container() != ContainerKind::Single)
        return support::fail("invalid data type: " + support::text::debug(*id));
    const TypeDocs* docs = registry.type_docs(id->scalar());
    if (docs == nullptr) return support::fail(fmt::format("missing docs for {}", name));

    specs::DataTypeSpec out;
    out.type = std::string(name);
    out.help_text = docs->help_text;
    out.category = std::string(type_category_text(docs->category));
    out.theme = docs->theme;
    // The kind decides which list is read, and a list that is null leaves the record's part empty.
    if (docs->kind == TypeDocsKind::Struct && docs->fields)
        for (const auto& f : *docs->fields) out.fields.emplace_back(f.name, registry.type_display_name(f.data_type));
    if ((docs->kind == TypeDocsKind::Enum || docs->kind == TypeDocsKind::Bitmask) && docs->variants)
        for (const auto& v : *docs->variants) out.variants.emplace_back(v.value, v.name);
    out.bitmask = docs->kind == TypeDocsKind::Bitmask;
    if (const auto* row = registry.types().entry(id->scalar())) {
        // Trait names on the type's row that the registry does not know as traits are left out of
        // the record.
        for (const auto& trait : row->traits)
            if (registry.trait_by_name(trait)) out.traits.push_back(trait);
        std::sort(out.traits.begin(), out.traits.end());
    }
    std::vector<DataTypeId> targets;
    registry.for_each_cast_key([&](CastKey key) {
        // Only casts that start at exactly this id count, and the search through the targets
        // gathered so far keeps each one once. Ids are compared here and turned into names
        // afterwards.
        if (key.source == *id && std::find(targets.begin(), targets.end(), key.target) == targets.end())
            targets.push_back(key.target);
    });
    for (DataTypeId t : targets) out.conv_into.push_back(registry.type_display_name(t));
    std::sort(out.conv_into.begin(), out.conv_into.end());
    out.agent_types = std::move(agent_types);
    if (const auto* ros = get_type_data<Ros2TypeName>(registry, *id)) out.ros_type = ros->name;
    return out;
}

}  // namespace exec_graph_runner::registry
