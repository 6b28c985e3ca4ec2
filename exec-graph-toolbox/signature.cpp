/*
 * Matches the typed pins of a graph node against the pin signature its catalogue entry describes,
 * and renders signatures as text. Catalogue descriptions are first resolved against the type table
 * into signature pins; the check then walks inputs before outputs, and one set of wildcard
 * bindings shared by both sides records which scalar each wildcard has taken. Trait constraints
 * are tested last, on the finished bindings. The first failure ends the check, with a message
 * built by the same formatter that prints signatures.
 */
#include "exec-graph-toolbox/signature.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace exec_graph_toolbox::signature {

using registry::DataTypeError;

// Splits the id into two independent parts: array<f64> becomes kind data(f64) with container
// Array. Flow has no container of its own and comes out as Single. Constness and count keep their
// defaults, since a data type id carries neither.
PinType PinType::from_data_type(DataTypeId id) noexcept {
    PinType pin;
    switch (id.tag()) {
    case DataTypeId::Tag::Flow: pin.kind = PinKind::flow(); break;
    case DataTypeId::Tag::Wildcard: pin.kind = PinKind::wildcard(id.wildcard_index()); break;
    case DataTypeId::Tag::Concrete: pin.kind = PinKind::data(id.scalar()); break;
    }
    pin.container = pin_container(id.container());
    return pin;
}

// The & qualifier restricts the call to a named object, so the returned reference cannot outlive a
// temporary signature.
Signature& Signature::inputs_of(std::initializer_list<DataTypeId> ids) & {
    for (const DataTypeId id : ids) input(id);
    return *this;
}

Signature& Signature::outputs_of(std::initializer_list<DataTypeId> ids) & {
    for (const DataTypeId id : ids) output(id);
    return *this;
}

// ---- texts ----

void format_pin_type(const PinType& pin, const TypeTable& types, std::string& out) {
    // Pieces are appended from the outside in, so a const variadic array of wildcard 2 reads
    // "const array<wildcard/2>*". Text already in the buffer is kept, which lets callers build a
    // longer message in place.
    if (pin.is_const) out += "const ";
    switch (pin.container) {
    case PinContainer::Single: break;
    case PinContainer::Option: out += "option<"; break;
    case PinContainer::Array: out += "array<"; break;
    case PinContainer::Any: out += "any<"; break;
    }
    switch (pin.kind.tag()) {
    case PinKind::Tag::Any: out += "any"; break;
    case PinKind::Tag::AnyOrFlow: out += "flow|any"; break;
    case PinKind::Tag::Wildcard: out += fmt::format("wildcard/{}", pin.kind.wildcard_index()); break;
    case PinKind::Tag::Flow: out += "flow"; break;
    case PinKind::Tag::Data:
        if (const std::string* name = types.type_name(pin.kind.scalar())) {
            out += *name;
        } else {
            out += "unknown";
        }
        break;
    }
    // Must test the same condition as the opening switch, where every container but Single writes
    // an opening bracket.
    if (pin.container != PinContainer::Single) out += '>';
    if (pin.count.is_variadic()) out += '*';
}

std::string format_pin_type(const PinType& pin, const TypeTable& types) {
    std::string out;
    format_pin_type(pin, types, out);
    return out;
}

namespace {

// A single pin stands bare; none or several are parenthesised, so an empty side still shows as
// "()".
void format_side(std::span<const PinType> pins, const TypeTable& types, std::string& out) {
    if (pins.size() == 1) {
        format_pin_type(pins[0], types, out);
        return;
    }
    out += '(';
    for (std::size_t i = 0; i < pins.size(); ++i) {
        if (i > 0) out += ", ";
        format_pin_type(pins[i], types, out);
    }
    out += ')';
}

}  // namespace

// Two f64 inputs and one f64 output give "(f64, f64) -> f64"; a signature with no pins gives "()
// -> ()".
std::string signature_display(const Signature& signature, const TypeTable& types) {
    std::string out;
    format_side(signature.inputs, types, out);
    out += " -> ";
    format_side(signature.outputs, types, out);
    return out;
}

// ---- catalogue pin descriptions ----

std::expected<PinType, DataTypeError> resolve_signature(const PinDescription& pin, const TypeTable& types) {
    PinType result;
    // Count, constness and container are set before the switch because the cases that need no
    // table lookup return straight from it.
    result.count = PinCount{pin.count, pin.default_count.value_or(0)};
    result.is_const = pin.is_const;
    result.container = pin.container;
    switch (pin.type.tag) {
    case CatalogPinType::Tag::Flow: result.kind = PinKind::flow(); return result;
    case CatalogPinType::Tag::Wildcard: result.kind = PinKind::wildcard(pin.type.index); return result;
    case CatalogPinType::Tag::UserDefined: result.kind = PinKind::any(); return result;
    case CatalogPinType::Tag::UserDefinedOrFlow: result.kind = PinKind::any_or_flow(); return result;
    case CatalogPinType::Tag::Data: break;
    }

    // The name must denote a bare scalar, because the container comes from the description's own
    // field. "f64" resolves, while "array<f64>" parses and resolves but is then refused by
    // scalar_id.
    auto parts = registry::parse_type_name(pin.type.data);
    if (!parts) return std::unexpected(DataTypeError{DataTypeError::Kind::InvalidDataType, pin.type.data, {}});
    const std::optional<DataTypeId> id = types.resolve_type_name(*parts);
    if (!id) {
        // From here on errors carry the name rebuilt from its parsed parts; the parse failure
        // above has no parts and reports the raw text.
        return std::unexpected(DataTypeError{DataTypeError::Kind::NotFound, registry::format_data_type(*parts), {}});
    }
    auto scalar = id->scalar_id();
    if (!scalar) {
        return std::unexpected(
            DataTypeError{DataTypeError::Kind::Parse, registry::format_data_type(*parts), scalar.error()});
    }
    result.kind = PinKind::data(*scalar);
    return result;
}

// ---- the signature check ----

std::string SignatureError::message() const {
    switch (kind) {
    case Kind::Internal: return "internal error";
    case Kind::InvalidSpec: return "invalid spec: " + detail;
    case Kind::Mismatch: return detail;
    }
    return detail;
}

std::optional<ScalarDataTypeId> WildcardBindings::get(std::uint8_t index) const noexcept {
    // Items stay sorted by index, which the binary search relies on. It stops at the first index
    // not below the wanted one, so equality still has to be tested.
    auto it = std::lower_bound(items_.begin(), items_.end(), index,
                               [](const value_type& item, std::uint8_t i) { return item.first < i; });
    if (it == items_.end() || it->first != index) return std::nullopt;
    return it->second;
}

void WildcardBindings::bind(std::uint8_t index, ScalarDataTypeId scalar) {
    auto it = std::lower_bound(items_.begin(), items_.end(), index,
                               [](const value_type& item, std::uint8_t i) { return item.first < i; });
    if (it != items_.end() && it->first == index) {
        it->second = scalar;
    } else {
        // Inserting at the lower bound keeps the order: adding 2 to indexes 0 and 5 places it
        // between them.
        items_.insert(it, {index, scalar});
    }
}

namespace {

std::string_view side_word(PinSide side) noexcept { return side == PinSide::Input ? "input" : "output"; }

// Tests one pair of a signature pin and a given pin; binds an unbound wildcard to a
// concrete given type first.
std::expected<void, SignatureError> check_pin(const PinType& pin, const TypedPin& given, const TypeTable& types,
                                              PinSide side, WildcardBindings& bindings) {
    const PinType actual = PinType::from_data_type(given.type);

    // Starting from the given kind makes the comparison below succeed for the two "any" cases,
    // leaving only the container to decide.
    PinKind expected_kind = actual.kind;
    switch (pin.kind.tag()) {
    case PinKind::Tag::Any:
    case PinKind::Tag::AnyOrFlow: break;
    case PinKind::Tag::Flow: expected_kind = PinKind::flow(); break;
    case PinKind::Tag::Data: expected_kind = pin.kind; break;
    case PinKind::Tag::Wildcard: {
        const std::uint8_t index = pin.kind.wildcard_index();
        std::optional<ScalarDataTypeId> bound = bindings.get(index);
        // Only the scalar is bound, not its container: array<f64> given to an array pin of
        // wildcard/0 binds f64, and a later single wildcard/0 pin then accepts plain f64. The
        // binding is made before the container test, so it stays in place even if this pin is
        // rejected.
        if (!bound && given.type.is_concrete()) {
            bindings.bind(index, given.type.scalar());
            bound = given.type.scalar();
        }
        // While unbound, the pin accepts only a given wildcard of the same index, and nothing is
        // bound; flow or another index fails. Once bound, even the same wildcard is refused, since
        // a concrete scalar is now expected.
        expected_kind = bound ? PinKind::data(*bound) : PinKind::wildcard(index);
        break;
    }
    }

    const bool container_ok = pin.container == PinContainer::Any || pin.container == actual.container;
    if (expected_kind == actual.kind && container_ok) return {};

    PinType expected;
    expected.kind = expected_kind;
    // Constness only shapes the message; it takes no part in the comparison.
    expected.is_const = pin.is_const;
    expected.container = pin.container;
    std::string message = fmt::format("wrong type for {} `{}`: expected ", side_word(side), given.name);
    format_pin_type(expected, types, message);
    message += ", got ";
    format_pin_type(actual, types, message);
    return std::unexpected(SignatureError::mismatch(std::move(message)));
}

}  // namespace

std::expected<void, SignatureError> check_signature(std::span<const PinType> pins, std::span<const TypedPin> given,
                                                    const TypeTable& types, PinSide side,
                                                    WildcardBindings& bindings) {
    const std::string_view word = side_word(side);
    // The signature's own shape is validated before the given pins are counted, so a malformed one
    // is reported as an invalid spec whatever was given.
    std::size_t fixed = 0;
    bool variadic = false;
    for (const PinType& pin : pins) {
        if (pin.count.is_variadic()) {
            if (variadic) return std::unexpected(SignatureError::invalid_spec(fmt::format("must only have one variadic {}", word)));
            variadic = true;
        } else {
            if (variadic) return std::unexpected(SignatureError::invalid_spec(fmt::format("variadic {} must be last", word)));
            ++fixed;
        }
    }
    if (!variadic && given.size() != fixed) {
        return std::unexpected(
            SignatureError::mismatch(fmt::format("expected {} {}s, got {}", fixed, word, given.size())));
    }
    // A variadic pin may match nothing: with one fixed and one variadic pin, a single given pin is
    // enough.
    if (variadic && given.size() < fixed) {
        return std::unexpected(
            SignatureError::mismatch(fmt::format("expected at least {} {}s, got {}", fixed, word, given.size())));
    }

    for (std::size_t i = 0; i < given.size(); ++i) {
        // Given pins past the end reuse the last signature pin, the variadic one: with pins (f64,
        // i32*) and four given, the first meets f64 and the other three i32. An empty signature
        // never gets here, as the count test has already turned away any given pin.
        const PinType& pin = pins[std::min(i, pins.size() - 1)];
        if (auto ok = check_pin(pin, given[i], types, side, bindings); !ok) return ok;
    }
    return {};
}

std::expected<WildcardBindings, SignatureError> check_trait_bounds(const Signature& signature,
                                                                   const TypeTable& types,
                                                                   std::span<const TypedPin> inputs,
                                                                   std::span<const TypedPin> outputs) {
    // Shared by both calls, so inputs decide what outputs must be: with wildcard/0 -> wildcard/0,
    // an f64 input makes an i32 output a mismatch. Swapping the calls would change which pin gets
    // blamed.
    WildcardBindings bindings;
    if (auto ok = check_signature(signature.inputs, inputs, types, PinSide::Input, bindings); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = check_signature(signature.outputs, outputs, types, PinSide::Output, bindings); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    // Runs in ascending wildcard index, so the lowest failing index is reported. Constraints on a
    // wildcard that was never bound are not tested.
    for (const auto& [index, scalar] : bindings) {
        for (const WildcardConstraint& constraint : signature.constraints) {
            if (constraint.index != index) continue;
            // The contains test must come first, because type_has_trait stops the program on an id
            // that is not a row. Such an id fails the constraint instead and is shown as
            // "<unknown>".
            const bool has = types.contains(scalar) && types.type_has_trait(scalar, constraint.trait);
            if (has) continue;
            const std::string* name = types.type_name(scalar);
            return std::unexpected(SignatureError::mismatch(fmt::format(
                "type `{}` does not implement `{}`", name ? std::string_view(*name) : std::string_view("<unknown>"),
                constraint.trait)));
        }
    }
    return bindings;
}

}  // namespace exec_graph_toolbox::signature
