// Data type identifiers and the type-name grammar, both directions.

#include "exec-graph-toolbox/registry.hpp"
#include "support/text/echo.hpp"

#include <charconv>

namespace exec_graph_toolbox::registry {

// Translates between data type ids, parsed type names and their text. A raw word is checked field
// by field before it becomes an id. The grammar has flow, wildcards with a number and named types,
// the last two optionally wrapped in one container. Parsing normalizes, so formatting the result
// need not restore the input: `wildcard` comes back as `wildcard/0` and `float` as `f64`.
std::string_view container_name(ContainerKind kind) noexcept {
    switch (kind) {
    case ContainerKind::Single: return "Single";
    case ContainerKind::Option: return "Option";
    case ContainerKind::Array: return "Array";
    }
    // Reached only by a value that is none of the cases above.
    return "Single";
}

std::string_view type_name_error_text(TypeNameError err) noexcept {
    switch (err) {
    case TypeNameError::UnexpectedFlow: return "unexpected flow";
    case TypeNameError::UnexpectedWildcard: return "unexpected wildcard";
    case TypeNameError::InvalidContainer: return "invalid container";
    }
    return "unexpected flow";
}

std::string_view type_name_error_debug(TypeNameError err) noexcept {
    switch (err) {
    case TypeNameError::UnexpectedFlow: return "UnexpectedFlow";
    case TypeNameError::UnexpectedWildcard: return "UnexpectedWildcard";
    case TypeNameError::InvalidContainer: return "InvalidContainer";
    }
    return "UnexpectedFlow";
}

// The lowest byte is the tag and decides how the rest is read. Bits a form does not use must be
// zero, so two different words never give the same id. For example 0x0000000500000202 has tag 2,
// container 2 and scalar id 5. Whether a type table knows that scalar id is not checked here.
std::optional<DataTypeId> DataTypeId::from_word(std::uint64_t word) noexcept {
    const auto byte = [word](int n) { return static_cast<std::uint8_t>(word >> (8 * n)); };
    switch (byte(0)) {
    case 0:
        if (word != 0) return std::nullopt;
        return flow();
    case 1:
        // Byte 1 is the wildcard's number and may have any value; byte 2 is cast to the container
        // kind, so it is limited to 0 to 2 first.
        if (byte(2) > 2 || (word >> 24) != 0) return std::nullopt;
        return wildcard(byte(1), static_cast<ContainerKind>(byte(2)));
    case 2:
        // The container sits in byte 1 here, not in byte 2, and the scalar id fills the upper 32
        // bits.
        if (byte(1) > 2 || ((word >> 16) & 0xFFFF) != 0) return std::nullopt;
        return concrete(ScalarDataTypeId{static_cast<std::uint32_t>(word >> 32)}, static_cast<ContainerKind>(byte(1)));
    default: return std::nullopt;
    }
}

std::expected<ScalarDataTypeId, TypeNameError> DataTypeId::scalar_id() const noexcept {
    switch (tag()) {
    case Tag::Flow: return std::unexpected(TypeNameError::UnexpectedFlow);
    case Tag::Wildcard: return std::unexpected(TypeNameError::UnexpectedWildcard);
    case Tag::Concrete: break;
    }
    // Tested after the tag, so a wildcard in an array is reported as a wildcard, not as a bad
    // container.
    if (container() != ContainerKind::Single) return std::unexpected(TypeNameError::InvalidContainer);
    return scalar();
}

std::string InvalidDataType::message() const { return "invalid data type: " + support::text::echo(text); }

void format_data_type(const TypeNameParts& parts, std::string& out) {
    // Returns before the container is looked at: flow has no wrapped form, and the parser rejects
    // one.
    if (parts.kind() == TypeNameParts::Kind::Flow) {
        out += "flow";
        return;
    }
    const ContainerKind container = parts.container();
    if (container == ContainerKind::Option) out += "option<";
    if (container == ContainerKind::Array) out += "array<";
    if (parts.kind() == TypeNameParts::Kind::Wildcard) {
        // The largest number the parser accepts is 255, three digits, so the conversion fits and
        // its error code can be ignored.
        char digits[4];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, unsigned{parts.wildcard_index()});
        (void)ec;
        out += "wildcard/";
        out.append(digits, end);
    } else {
        out += parts.name();
    }
    if (container != ContainerKind::Single) out += '>';
}

std::string format_data_type(const TypeNameParts& parts) {
    std::string out;
    format_data_type(parts, out);
    return out;
}

// Strips at most one container, validates what is left as a type path, then tells flow, wildcards
// and named types apart. An error carries the whole input, not just the part that failed.
std::expected<TypeNameParts, InvalidDataType> parse_type_name(std::string_view text) {
    const auto invalid = [text] { return std::unexpected(InvalidDataType{std::string(text)}); };

    std::string_view inner = text;
    ContainerKind container = ContainerKind::Single;
    if (const std::size_t lt = text.find('<'); lt != std::string_view::npos) {
        const std::string_view head = text.substr(0, lt);
        const std::string_view rest = text.substr(lt + 1);
        inner = head;
        if (!rest.empty() && rest.back() == '>') {
            if (head == "array") {
                container = ContainerKind::Array;
            } else if (head == "option") {
                container = ContainerKind::Option;
            } else {
                return invalid();
            }
            inner = rest.substr(0, rest.size() - 1);
        }
    }

    // This also rules out nesting: `array<option<f64>>` leaves `option<f64>`, and `<` is not a
    // path character. An empty `array<>` fails as well.
    if (!validate_type_path(inner)) return invalid();

    if (inner == "flow") {
        if (container != ContainerKind::Single) return invalid();
        return TypeNameParts::flow();
    }
    if (inner == "wildcard") return TypeNameParts::wildcard(0, container);

    constexpr std::string_view wildcard_prefix = "wildcard/";
    if (inner.starts_with(wildcard_prefix)) {
        const std::string_view digits = inner.substr(wildcard_prefix.size());
        if (digits.empty()) return invalid();
        unsigned value = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9') return invalid();
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Checked after each digit, so a long run of digits cannot overflow: `wildcard/256`
            // goes 2, 25, 256 and is rejected. Leading zeros are accepted, so `wildcard/007` is
            // number 7.
            if (value > 255) return invalid();
        }
        return TypeNameParts::wildcard(static_cast<std::uint8_t>(value), container);
    }

    // The two long names are replaced here, before any table lookup, so `array<float>` gives the
    // name `f64` in an array.
    if (inner == "float") return TypeNameParts::named("f64", container);
    if (inner == "integer") return TypeNameParts::named("i64", container);
    return TypeNameParts::named(std::string(inner), container);
}

}  // namespace exec_graph_toolbox::registry
