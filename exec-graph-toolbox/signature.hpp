#pragma once
// Pin types and node signatures: how they are built, printed, resolved from catalogue
// pin descriptions, and how the pin types a graph gives a node are checked against them.

#include "exec-graph-toolbox/registry.hpp"

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace exec_graph_toolbox::signature {

using registry::ContainerKind;
using registry::DataTypeId;
using registry::ScalarDataTypeId;
using registry::TypeTable;

// How many pins one signature pin stands for; a variadic pin carries a default count.
struct PinCount {
    enum class Tag : std::uint32_t { One = 0, ZeroOrMore = 1 };

    Tag tag = Tag::One;
    std::uint32_t default_count = 0;

    static constexpr PinCount one() noexcept { return {}; }
    static constexpr PinCount zero_or_more(std::uint32_t default_count = 0) noexcept {
        return {Tag::ZeroOrMore, default_count};
    }
    [[nodiscard]] constexpr bool is_variadic() const noexcept { return tag == Tag::ZeroOrMore; }
    friend constexpr bool operator==(PinCount, PinCount) = default;
};

// What a pin carries.
class PinKind {
public:
    enum class Tag : std::uint8_t { Any = 0, AnyOrFlow = 1, Wildcard = 2, Flow = 3, Data = 4 };

    static constexpr PinKind any() noexcept { return PinKind(Tag::Any, 0, {}); }
    static constexpr PinKind any_or_flow() noexcept { return PinKind(Tag::AnyOrFlow, 0, {}); }
    static constexpr PinKind wildcard(std::uint8_t index) noexcept { return PinKind(Tag::Wildcard, index, {}); }
    static constexpr PinKind flow() noexcept { return PinKind(Tag::Flow, 0, {}); }
    static constexpr PinKind data(ScalarDataTypeId scalar) noexcept { return PinKind(Tag::Data, 0, scalar); }

    [[nodiscard]] constexpr Tag tag() const noexcept { return tag_; }
    [[nodiscard]] constexpr std::uint8_t wildcard_index() const noexcept { return index_; }
    [[nodiscard]] constexpr ScalarDataTypeId scalar() const noexcept { return scalar_; }

    friend constexpr bool operator==(PinKind, PinKind) = default;

private:
    constexpr PinKind(Tag tag, std::uint8_t index, ScalarDataTypeId scalar) noexcept
        : tag_(tag), index_(index), scalar_(scalar) {}
    Tag tag_;
    std::uint8_t index_;
    ScalarDataTypeId scalar_;
};

// The containers a pin accepts: one of the three, or `Any` of them.
enum class PinContainer : std::uint8_t { Single = 0, Option = 1, Array = 2, Any = 3 };

constexpr PinContainer pin_container(ContainerKind kind) noexcept { return static_cast<PinContainer>(kind); }

struct PinType {
    PinCount count;
    PinKind kind = PinKind::flow();
    bool is_const = false;
    PinContainer container = PinContainer::Single;

    // The pin of a data type: count one, not constant, the id's kind and container.
    static PinType from_data_type(DataTypeId id) noexcept;

    friend bool operator==(const PinType&, const PinType&) = default;
};

// The scalar type bound to a wildcard must implement the named graph trait.
struct WildcardConstraint {
    std::uint8_t index = 0;
    std::string trait;

    friend bool operator==(const WildcardConstraint&, const WildcardConstraint&) = default;
};

// The pins of a node type, in order, and the trait constraints on its wildcards.
// Written as one chain: `Signature{}.input(a).input(b).output(c).constraint(0, "Eq")`.
struct Signature {
    std::vector<PinType> inputs;
    std::vector<PinType> outputs;
    std::vector<WildcardConstraint> constraints;

    Signature& input(DataTypeId id) & { return input_pin(PinType::from_data_type(id)); }
    Signature&& input(DataTypeId id) && { return std::move(input(id)); }
    Signature& inputs_of(std::initializer_list<DataTypeId> ids) &;
    Signature&& inputs_of(std::initializer_list<DataTypeId> ids) && { return std::move(inputs_of(ids)); }
    Signature& input_pin(PinType pin) & {
        inputs.push_back(pin);
        return *this;
    }
    Signature&& input_pin(PinType pin) && { return std::move(input_pin(pin)); }

    Signature& output(DataTypeId id) & { return output_pin(PinType::from_data_type(id)); }
    Signature&& output(DataTypeId id) && { return std::move(output(id)); }
    Signature& outputs_of(std::initializer_list<DataTypeId> ids) &;
    Signature&& outputs_of(std::initializer_list<DataTypeId> ids) && { return std::move(outputs_of(ids)); }
    Signature& output_pin(PinType pin) & {
        outputs.push_back(pin);
        return *this;
    }
    Signature&& output_pin(PinType pin) && { return std::move(output_pin(pin)); }

    Signature& constraint(std::uint8_t index, std::string_view trait) & {
        constraints.push_back({index, std::string(trait)});
        return *this;
    }
    Signature&& constraint(std::uint8_t index, std::string_view trait) && {
        return std::move(constraint(index, trait));
    }

    friend bool operator==(const Signature&, const Signature&) = default;
};

// ---- texts ----

// One pin: "i32", "array<f64>*", "const string", "any<wildcard/0>", "flow|any".
void format_pin_type(const PinType& pin, const TypeTable& types, std::string& out);
std::string format_pin_type(const PinType& pin, const TypeTable& types);

// "(flow, f64, f64) -> (flow, f64)", "wildcard/0 -> string", "() -> flow".
std::string signature_display(const Signature& signature, const TypeTable& types);

// ---- catalogue pin descriptions ----

// The pin type of a catalogue description: "flow", {"data": name}, {"wildcard": index},
// "user_defined" or "user_defined_or_flow".
struct CatalogPinType {
    enum class Tag : std::uint8_t { Flow, Data, Wildcard, UserDefined, UserDefinedOrFlow };

    Tag tag = Tag::Flow;
    std::string data;        // Data: the type name as written
    std::uint8_t index = 0;  // Wildcard

    friend bool operator==(const CatalogPinType&, const CatalogPinType&) = default;
};

// The fields of a catalogue pin description that make its pin record.
struct PinDescription {
    CatalogPinType type;
    PinContainer container = PinContainer::Single;
    PinCount::Tag count = PinCount::Tag::One;
    std::optional<std::uint32_t> default_count;
    bool is_const = false;
};

std::expected<PinType, registry::DataTypeError> resolve_signature(const PinDescription& pin, const TypeTable& types);

// ---- the signature check ----

// The check's failure: a malformed signature, or given pins that do not fit it.
struct SignatureError {
    enum class Kind : std::uint8_t { Internal, InvalidSpec, Mismatch };

    Kind kind = Kind::Mismatch;
    std::string detail;

    static SignatureError internal() { return {Kind::Internal, {}}; }
    static SignatureError invalid_spec(std::string detail) { return {Kind::InvalidSpec, std::move(detail)}; }
    static SignatureError mismatch(std::string detail) { return {Kind::Mismatch, std::move(detail)}; }

    // "internal error", "invalid spec: {detail}", or the detail alone.
    [[nodiscard]] std::string message() const;
    friend bool operator==(const SignatureError&, const SignatureError&) = default;
};

using SpecError = SignatureError;

// One pin as a graph gives it: its type and its name (borrowed; used in messages only).
struct TypedPin {
    DataTypeId type;
    std::string_view name;
};

// Wildcard index -> bound scalar type, iterated in ascending index order.
class WildcardBindings {
public:
    using value_type = std::pair<std::uint8_t, ScalarDataTypeId>;

    [[nodiscard]] std::optional<ScalarDataTypeId> get(std::uint8_t index) const noexcept;
    void bind(std::uint8_t index, ScalarDataTypeId scalar);  // replaces an earlier binding
    [[nodiscard]] std::size_t size() const noexcept { return items_.size(); }
    [[nodiscard]] bool empty() const noexcept { return items_.empty(); }
    [[nodiscard]] auto begin() const noexcept { return items_.begin(); }
    [[nodiscard]] auto end() const noexcept { return items_.end(); }

    friend bool operator==(const WildcardBindings&, const WildcardBindings&) = default;

private:
    std::vector<value_type> items_;  // sorted by index
};

enum class PinSide : std::uint8_t { Input, Output };

// One side's shape and pins, extending `bindings`.
std::expected<void, SignatureError> check_signature(std::span<const PinType> pins, std::span<const TypedPin> given,
                                                    const TypeTable& types, PinSide side,
                                                    WildcardBindings& bindings);

// Inputs, then outputs with the same bindings, then the constraints of the bound wildcards.
std::expected<WildcardBindings, SignatureError> check_trait_bounds(const Signature& signature,
                                                                   const TypeTable& types,
                                                                   std::span<const TypedPin> inputs,
                                                                   std::span<const TypedPin> outputs);

}  // namespace exec_graph_toolbox::signature
