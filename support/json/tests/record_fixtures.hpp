/*
 * Ties C++ structs, enums and variants to their JSON form through tables of names. For each
 * described type an overload of json_record or json_enum, chosen by a std::type_identity tag,
 * returns its table; the tag involves a type of this namespace, so argument-dependent lookup can
 * find the overload from elsewhere. Each table is a function-local static, built once on the first
 * call and shared by reference until the program ends. Types nest through their members, as in
 * GraphMeta to NodeSpec to PinSpec to PinType, and each level has its own table.
 */
#pragma once
// Small records and enumerations that exercise every feature of the record readers, shaped
// like the graph document and catalogue records that will use them.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "support/json/record.hpp"

namespace support::json::fixtures {

enum class Color { red, green, lime, purple, blue, gray, white };
enum class PinContainer { single, option, array, any };
enum class PinCount { one, zero_or_more };
// The boundary case of a name list: one entry, with no other to choose.
enum class Lonely { only };

inline const EnumSpec& json_enum(std::type_identity<Color>) {
    // Only names are passed, so a name is tied to its enumerator by position: "lime" is third and
    // stands for Color::lime, which is 2. A new enumerator needs its name at the same place, or
    // the later names shift.
    static const auto spec = unit_enum_spec<Color>({"red", "green", "lime", "purple", "blue", "gray", "white"});
    return spec;
}
inline const EnumSpec& json_enum(std::type_identity<PinContainer>) {
    // Four names in the order of the enumerators. The last, "any", goes with PinContainer::any,
    // which is 3.
    static const auto spec = unit_enum_spec<PinContainer>({"single", "option", "array", "any"});
    return spec;
}
inline const EnumSpec& json_enum(std::type_identity<PinCount>) {
    static const auto spec = unit_enum_spec<PinCount>({"one", "zero_or_more"});
    return spec;
}
inline const EnumSpec& json_enum(std::type_identity<Lonely>) {
    static const auto spec = unit_enum_spec<Lonely>({"only"});
    return spec;
}

// Pin types: flow | data(type name) | wildcard(u8 index) | user_defined | user_defined_or_flow
struct FlowPin {
    // With no members to compare this is true for any two objects. It has to exist because
    // std::variant can be compared only if each alternative can; two PinTypes are then equal when
    // they hold the same alternative with the same content.
    bool operator==(const FlowPin&) const = default;
};
struct UserDefinedPin {
    bool operator==(const UserDefinedPin&) const = default;
};
struct UserDefinedOrFlowPin {
    bool operator==(const UserDefinedOrFlowPin&) const = default;
};
using PinType = std::variant<FlowPin, std::string, std::uint8_t, UserDefinedPin, UserDefinedOrFlowPin>;

inline const EnumSpec& json_enum(std::type_identity<PinType>) {
    // Entries follow the alternatives of the variant in order: "data" is index 1, the std::string,
    // and "wildcard" index 2, the std::uint8_t. The empty structs are unit variants because they
    // carry nothing but their name. Reordering PinType means reordering this list.
    static const auto spec = variant_enum_spec<PinType>(unit_variant("flow"), value_variant("data"),
                                                        value_variant("wildcard"), unit_variant("user_defined"),
                                                        unit_variant("user_defined_or_flow"));
    return spec;
}

// All four members are strings, so equality compares text alone, member by member.
struct Edge {
    std::string source, source_handle, target, target_handle;
    bool operator==(const Edge&) const = default;
};
inline const RecordSpec& json_record(std::type_identity<Edge>) {
    // The member is named by pointer and the JSON key by a separate string, so renaming
    // source_handle leaves "sourceHandle" as it is. Since the members share one type, the compiler
    // would not notice two swapped pointers.
    static const auto spec = record_spec<Edge>("Edge", {
                                                           required_field<&Edge::source>("source"),
                                                           required_field<&Edge::source_handle>("sourceHandle"),
                                                           required_field<&Edge::target>("target"),
                                                           required_field<&Edge::target_handle>("targetHandle"),
                                                       });
    return spec;
}

// Has no operator==, unlike Edge, so two Comments have to be compared member by member.
struct Comment {
    std::string id, text;
    std::vector<std::string> nodes;
    std::string color;
};
inline const RecordSpec& json_record(std::type_identity<Comment>) {
    static const auto spec = record_spec<Comment>("Comment", {
                                                                 required_field<&Comment::id>("id"),
                                                                 required_field<&Comment::text>("text"),
                                                                 required_field<&Comment::nodes>("nodes"),
                                                                 required_field<&Comment::color>("color"),
                                                             });
    return spec;
}

struct CommentEdit {
    std::string id;
    // std::nullopt is a state apart from the empty string, so an edit that sets text to "" can be
    // told from one that has no text.
    std::optional<std::string> text, color;
};
inline const RecordSpec& json_record(std::type_identity<CommentEdit>) {
    // These members have the same type as those of GraphMetadata but are declared with
    // optional_field, where that record uses defaulted_field. Between them the two records put
    // both sorts of field over std::optional<std::string>.
    static const auto spec = record_spec<CommentEdit>("CommentEdit", {
                                                                         required_field<&CommentEdit::id>("id"),
                                                                         optional_field<&CommentEdit::text>("text"),
                                                                         optional_field<&CommentEdit::color>("color"),
                                                                     });
    return spec;
}

// Every field defaulted, null accepted.
struct GraphMetadata {
    std::optional<std::string> type, category, label, help_text, color, deprecated;
};
inline const RecordSpec& json_record(std::type_identity<GraphMetadata>) {
    using M = GraphMetadata;
    // No field is required here, which among these records is otherwise true only of Command.
    static const auto spec = record_spec<M>("GraphMetadata", {
                                                                 defaulted_field<&M::type>("type"),
                                                                 defaulted_field<&M::category>("category"),
                                                                 defaulted_field<&M::label>("label"),
                                                                 defaulted_field<&M::help_text>("helpText"),
                                                                 defaulted_field<&M::color>("color"),
                                                                 defaulted_field<&M::deprecated>("deprecated"),
                                                             });
    return spec;
}

struct Socket {
    std::string id, value_type;
    // Three states: no value at all, a value that is JSON null, and a value that is anything else.
    // An optional that holds null is engaged, so has_value() must not be read as "not null".
    std::optional<boost::json::value> value;
};
inline const RecordSpec& json_record(std::type_identity<Socket>) {
    static const auto spec = record_spec<Socket>("Socket", {
                                                               required_field<&Socket::id>("id"),
                                                               required_field<&Socket::value_type>("valueType"),
                                                               optional_field<&Socket::value>("value"),
                                                           });
    return spec;
}

struct PinSpec {
    std::string label, help_text;
    // A default-made PinSpec holds FlowPin here, because std::variant starts with its first
    // alternative.
    PinType type;
    // Enums and bool have no value of their own when a struct is default-initialised; without
    // these initialisers reading them from a fresh PinSpec would be undefined.
    PinContainer container = PinContainer::single;
    PinCount count = PinCount::one;
    bool is_const = false;
};
inline const RecordSpec& json_record(std::type_identity<PinSpec>) {
    using P = PinSpec;
    // All six fields are required, including container, count and isConst, so their initialisers
    // matter to a PinSpec made in code and do not make the JSON members optional.
    static const auto spec = record_spec<P>("PinSpec", {
                                                           required_field<&P::label>("label"),
                                                           required_field<&P::help_text>("helpText"),
                                                           required_field<&P::type>("type"),
                                                           required_field<&P::container>("container"),
                                                           required_field<&P::count>("count"),
                                                           required_field<&P::is_const>("isConst"),
                                                       });
    return spec;
}

struct NodeSpec {
    std::string type, category;
    Color theme = Color::red;
    std::vector<std::string> traits;
    std::string label;
    std::optional<std::string> help_text;
    // Each element is itself a record with its own table, and its type member leads on to the
    // PinType variant.
    std::vector<PinSpec> inputs, outputs;
    std::vector<std::string> agent_types;
    std::optional<std::string> deprecated;
};
inline const RecordSpec& json_record(std::type_identity<NodeSpec>) {
    using N = NodeSpec;
    // Required and defaulted fields are interleaved: "traits" may be missing between "theme" and
    // "label", which may not. Six of the ten are required; theme is among them although the struct
    // gives it an initial value.
    static const auto spec = record_spec<N>("NodeSpec", {
                                                            required_field<&N::type>("type"),
                                                            required_field<&N::category>("category"),
                                                            required_field<&N::theme>("theme"),
                                                            defaulted_field<&N::traits>("traits"),
                                                            required_field<&N::label>("label"),
                                                            defaulted_field<&N::help_text>("helpText"),
                                                            required_field<&N::inputs>("inputs"),
                                                            required_field<&N::outputs>("outputs"),
                                                            defaulted_field<&N::agent_types>("agentTypes"),
                                                            defaulted_field<&N::deprecated>("deprecated"),
                                                        });
    return spec;
}

struct DataTypeSpec {
    std::string type;
    std::optional<std::string> label, help_text;
    std::string category;
    // Defaulted in the table below, while NodeSpec requires its theme; the same enum with the same
    // initial value is thus met in both ways.
    Color theme = Color::red;
    bool special = false;
    // A vector of pairs, not a map: it keeps the order of its entries and can hold the same name
    // twice.
    std::vector<std::pair<std::string, std::string>> fields;
    // The first half is unsigned and 32 bits wide, so its range is 0 to 4294967295.
    std::vector<std::pair<std::uint32_t, std::string>> variants;
    bool bitmask = false;
    std::vector<std::string> traits, conv_into, agent_types;
    std::optional<std::string> ros_type;
};
inline const RecordSpec& json_record(std::type_identity<DataTypeSpec>) {
    using D = DataTypeSpec;
    // Only "type" is required; the other twelve fields are defaulted. They cover strings,
    // optionals, an enum, flags and lists, so one short object touches the default of each of
    // these kinds.
    static const auto spec = record_spec<D>("DataTypeSpec", {
                                                                required_field<&D::type>("type"),
                                                                defaulted_field<&D::label>("label"),
                                                                defaulted_field<&D::help_text>("helpText"),
                                                                defaulted_field<&D::category>("category"),
                                                                defaulted_field<&D::theme>("theme"),
                                                                defaulted_field<&D::special>("special"),
                                                                defaulted_field<&D::fields>("fields"),
                                                                defaulted_field<&D::variants>("variants"),
                                                                defaulted_field<&D::bitmask>("bitmask"),
                                                                defaulted_field<&D::traits>("traits"),
                                                                defaulted_field<&D::conv_into>("convInto"),
                                                                defaulted_field<&D::agent_types>("agentTypes"),
                                                                defaulted_field<&D::ros_type>("rosType"),
                                                            });
    return spec;
}

struct GraphMeta {
    // Both lists hold records, and both kinds of record have a Color, so one enum table serves
    // members at different places in the document.
    std::vector<DataTypeSpec> types;
    std::vector<NodeSpec> nodes;
};
inline const RecordSpec& json_record(std::type_identity<GraphMeta>) {
    static const auto spec = record_spec<GraphMeta>("GraphMeta", {
                                                                     required_field<&GraphMeta::types>("types"),
                                                                     required_field<&GraphMeta::nodes>("nodes"),
                                                                 });
    return spec;
}

struct DagreOutput {
    // A tuple has a fixed length and a type for each place: two doubles, then an unsigned integer,
    // as in (1.5, 2.0, 3). The third place cannot hold a fraction or a negative number.
    std::vector<std::tuple<double, double, std::uint32_t>> positions;
};
inline const RecordSpec& json_record(std::type_identity<DagreOutput>) {
    static const auto spec =
        record_spec<DagreOutput>("DagreOutput", {required_field<&DagreOutput::positions>("positions")});
    return spec;
}

// Payloads given in place, and operations over them.
struct NodeMove {
    std::string id;
    // Two numbers of one type, told apart by order alone; swapping them compiles and changes the
    // meaning.
    std::pair<double, double> position;
};
inline const RecordSpec& json_record(std::type_identity<NodeMove>) {
    static const auto spec = record_spec<NodeMove>("NodeMove", {
                                                                   required_field<&NodeMove::id>("id"),
                                                                   required_field<&NodeMove::position>("position"),
                                                               });
    return spec;
}

struct NodeSetInput {
    std::string id, socket;
    // The same type as Socket::value, so here too an empty optional and a stored JSON null are
    // different things.
    std::optional<boost::json::value> value;
};
inline const RecordSpec& json_record(std::type_identity<NodeSetInput>) {
    using S = NodeSetInput;
    static const auto spec = record_spec<S>("NodeSetInput", {
                                                                required_field<&S::id>("id"),
                                                                required_field<&S::socket>("socket"),
                                                                optional_field<&S::value>("value"),
                                                            });
    return spec;
}

enum class GraphType { generic, world, agent };
inline const EnumSpec& json_enum(std::type_identity<GraphType>) {
    // Tied by position as in the enums above: "world" is second and stands for GraphType::world,
    // which is 1.
    static const auto spec = unit_enum_spec<GraphType>({"generic", "world", "agent"});
    return spec;
}

// SetGraphType | NodeMove {..} | NodeSetInput {..} | NodeRemove(id) | ConnectionAdd(Edge)
using Operation = std::variant<GraphType, NodeMove, NodeSetInput, std::string, Edge>;
inline const EnumSpec& json_enum(std::type_identity<Operation>) {
    // Names go with the alternatives by position, so a held std::string, index 3, is "NodeRemove".
    // NodeMove and NodeSetInput are declared with fields_variant, while Edge, also a record, is
    // declared with value_variant; records are thus covered in both ways. A default-made Operation
    // holds GraphType::generic, the zero value of its first alternative.
    static const auto spec =
        variant_enum_spec<Operation>(value_variant("SetGraphType"), fields_variant("NodeMove"),
                                     fields_variant("NodeSetInput"), value_variant("NodeRemove"),
                                     value_variant("ConnectionAdd"));
    return spec;
}

// Input bindings of old nodes: link {nodeId, socket} | value(any JSON value)
struct Link {
    std::string node_id, socket;
};
inline const RecordSpec& json_record(std::type_identity<Link>) {
    // The keys are again spelled apart from the members: node_id is "nodeId" in JSON.
    static const auto spec = record_spec<Link>("Link", {
                                                           required_field<&Link::node_id>("nodeId"),
                                                           required_field<&Link::socket>("socket"),
                                                       });
    return spec;
}
using Parameter = std::variant<Link, boost::json::value>;
inline const EnumSpec& json_enum(std::type_identity<Parameter>) {
    // The name decides which alternative is meant, not the content: an object with nodeId and
    // socket given under "value" is still a plain JSON value. A default-made Parameter is a Link
    // with two empty strings.
    static const auto spec = variant_enum_spec<Parameter>(fields_variant("link"), value_variant("value"));
    return spec;
}

struct OldNode {
    std::string id;
    // A missing map and an empty one are different states. The order of entries in an
    // unordered_map is unspecified, so they should be looked up by key and not expected in the
    // order of the text.
    std::optional<std::unordered_map<std::string, boost::json::value>> configuration;
    std::optional<std::unordered_map<std::string, Parameter>> parameters;
};
inline const RecordSpec& json_record(std::type_identity<OldNode>) {
    // The name given to the table is a free string and here differs from the struct: "Node" for
    // OldNode. Renaming the struct does not change it, and it should not be brought into line by
    // habit.
    static const auto spec = record_spec<OldNode>("Node", {
                                                              required_field<&OldNode::id>("id"),
                                                              optional_field<&OldNode::configuration>("configuration"),
                                                              optional_field<&OldNode::parameters>("parameters"),
                                                          });
    return spec;
}

// Parameters of a call read from text: a checked name, a flag that may be absent.
struct CheckedName {
    using type = std::string;
    static constexpr std::string_view expected = "a string";
    // Returns a string of its own, so the result does not depend on how long the viewed text
    // lives.
    static support::Result<std::string> convert(std::string_view s) {
        // Only the empty string is refused; a single space has length 1 and passes.
        if (s.empty()) return support::fail("identifier cannot be empty");
        return std::string(s);
    }
};
struct SessionCreateParams {
    std::string name;
    // The value that stands when the flag is absent, since its field is defaulted.
    bool start_paused = false;
};
inline const RecordSpec& json_record(std::type_identity<SessionCreateParams>) {
    using P = SessionCreateParams;
    // The second template argument sends name through CheckedName::convert, so an empty name fails
    // while the record is being read. CheckedName::type is std::string, matching the member. The
    // key start_paused keeps its underscore, unlike the camel-case keys of the graph records.
    static const auto spec =
        record_spec<P>("SessionCreateParams", {
                                                  required_field<&P::name, Converted<CheckedName>>("name"),
                                                  defaulted_field<&P::start_paused>("start_paused"),
                                              });
    return spec;
}

struct SessionStepParams {
    std::string id;
};
inline const RecordSpec& json_record(std::type_identity<SessionStepParams>) {
    // id uses the plain string field without a converter, in contrast to name in
    // SessionCreateParams.
    static const auto spec =
        record_spec<SessionStepParams>("SessionStepParams", {required_field<&SessionStepParams::id>("id")});
    return spec;
}

struct Claims {
    // The full unsigned 64-bit range, up to 18446744073709551615. One more is still an integer to
    // the parser but not a u64, and a negative number does not fit either.
    std::uint64_t exp = 0, iat = 0;
};
inline const RecordSpec& json_record(std::type_identity<Claims>) {
    // The table's name differs from the struct's here too; both fields are required, so the zeros
    // above do not stand in for a missing claim.
    static const auto spec = record_spec<Claims>("JwtClaims", {
                                                                  required_field<&Claims::exp>("exp"),
                                                                  required_field<&Claims::iat>("iat"),
                                                              });
    return spec;
}

// A document holding any JSON value, and a command with an optional tagged member.
struct Document {
    std::string name;
    // A plain value and not an optional: JSON null is an ordinary content for it, and a
    // default-made Document holds null.
    boost::json::value graph;
};
inline const RecordSpec& json_record(std::type_identity<Document>) {
    // Both fields are required, so a missing "graph" is a matter for the field kind, not for the
    // null that the member starts with.
    static const auto spec = record_spec<Document>("GraphSaveParams", {
                                                                          required_field<&Document::name>("name"),
                                                                          required_field<&Document::graph>("graph"),
                                                                      });
    return spec;
}

struct Command {
    // The optional keeps "no command" apart from a default-made Operation, which would already
    // mean GraphType::generic.
    std::optional<Operation> command;
};
inline const RecordSpec& json_record(std::type_identity<Command>) {
    // The single field is defaulted and its type is a variant, so this joins an absent member with
    // the choice of alternative by name.
    static const auto spec = record_spec<Command>("Command", {defaulted_field<&Command::command>("command")});
    return spec;
}

}  // namespace support::json::fixtures
