#pragma once
// Data type identifiers, type names and the type table.
//
// A data type is a `DataTypeId` inside the program (one 64-bit word) and a type name
// outside it ("flow", "wildcard/2", "f64", "option<vec3>", "array<i32>"). The type table
// hands out the scalar ids, maps names to ids and back, keeps aliases and records which
// graph traits every scalar type implements.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace support::text {
class Formatter;
}

namespace exec_graph_toolbox::registry {

using support::text::Formatter;

// The 1-based position of a scalar type in the type table that issued it; 0 names nothing.
struct ScalarDataTypeId {
    std::uint32_t value = 0;

    friend constexpr bool operator==(ScalarDataTypeId, ScalarDataTypeId) = default;
    friend constexpr auto operator<=>(ScalarDataTypeId, ScalarDataTypeId) = default;
};

// Debug form: `ScalarDataTypeId(5)`, the number under the request's integer options.
void debug_fmt(Formatter& f, ScalarDataTypeId id);

enum class ContainerKind : std::uint8_t { Single = 0, Option = 1, Array = 2 };

std::string_view container_name(ContainerKind kind) noexcept;  // "Single", "Option", "Array"
void debug_fmt(Formatter& f, ContainerKind kind);

// Why a data type is not a single concrete type where one is required.
enum class TypeNameError : std::uint8_t { UnexpectedFlow = 0, UnexpectedWildcard = 1, InvalidContainer = 2 };

std::string_view type_name_error_text(TypeNameError err) noexcept;        // "unexpected flow", ...
std::string_view type_name_error_debug(TypeNameError err) noexcept;       // "UnexpectedFlow", ...
void debug_fmt(Formatter& f, TypeNameError err);

// The type of a pin or value, stored as its 64-bit word:
//   bits 0-7 tag (0 flow, 1 wildcard, 2 concrete);
//   wildcard: bits 8-15 index, bits 16-23 container;
//   concrete: bits 8-15 container, bits 32-63 scalar id.
// The word is what is compared and hashed.
class DataTypeId {
public:
    enum class Tag : std::uint8_t { Flow = 0, Wildcard = 1, Concrete = 2 };

    // The word that stands for "no data type" where an optional id travels as a word.
    static constexpr std::uint64_t none_word = 3;

    constexpr DataTypeId() noexcept = default;  // flow

    static constexpr DataTypeId flow() noexcept { return DataTypeId(0); }
    static constexpr DataTypeId wildcard(std::uint8_t index, ContainerKind container = ContainerKind::Single) noexcept {
        return DataTypeId(1u | (std::uint64_t{index} << 8) | (std::uint64_t(container) << 16));
    }
    static constexpr DataTypeId concrete(ScalarDataTypeId scalar,
                                         ContainerKind container = ContainerKind::Single) noexcept {
        return DataTypeId(2u | (std::uint64_t(container) << 8) | (std::uint64_t{scalar.value} << 32));
    }

    // The id of a word, or nothing when the word is not a valid encoding (the none word included).
    static std::optional<DataTypeId> from_word(std::uint64_t word) noexcept;

    [[nodiscard]] constexpr std::uint64_t word() const noexcept { return word_; }
    [[nodiscard]] constexpr Tag tag() const noexcept { return static_cast<Tag>(word_ & 0xFF); }
    [[nodiscard]] constexpr bool is_flow() const noexcept { return tag() == Tag::Flow; }
    [[nodiscard]] constexpr bool is_wildcard() const noexcept { return tag() == Tag::Wildcard; }
    [[nodiscard]] constexpr bool is_concrete() const noexcept { return tag() == Tag::Concrete; }

    // Wildcard index; 0 for other variants.
    [[nodiscard]] constexpr std::uint8_t wildcard_index() const noexcept {
        return is_wildcard() ? static_cast<std::uint8_t>(word_ >> 8) : 0;
    }
    // Container of a wildcard or concrete type; `Single` for flow.
    [[nodiscard]] constexpr ContainerKind container() const noexcept {
        switch (tag()) {
        case Tag::Wildcard: return static_cast<ContainerKind>((word_ >> 16) & 0xFF);
        case Tag::Concrete: return static_cast<ContainerKind>((word_ >> 8) & 0xFF);
        default: return ContainerKind::Single;
        }
    }
    // Scalar of a concrete type; id 0 for other variants.
    [[nodiscard]] constexpr ScalarDataTypeId scalar() const noexcept {
        return is_concrete() ? ScalarDataTypeId{static_cast<std::uint32_t>(word_ >> 32)} : ScalarDataTypeId{};
    }

    // The scalar of a concrete single type, or why there is none.
    [[nodiscard]] std::expected<ScalarDataTypeId, TypeNameError> scalar_id() const noexcept;

    friend constexpr bool operator==(DataTypeId, DataTypeId) = default;

private:
    explicit constexpr DataTypeId(std::uint64_t word) noexcept : word_(word) {}
    std::uint64_t word_ = 0;
};

// Debug form: `Flow`, `Wildcard { idx: 3, container: Array }`,
// `Concrete { scalar: ScalarDataTypeId(5), container: Option }`.
void debug_fmt(Formatter& f, DataTypeId id);

// An optional id as one word: the id's word, or `DataTypeId::none_word`.
constexpr std::uint64_t optional_word(std::optional<DataTypeId> id) noexcept {
    return id ? id->word() : DataTypeId::none_word;
}

// A type name taken apart: flow, a wildcard with its index, or a named scalar type,
// the last two in a container.
class TypeNameParts {
public:
    enum class Kind : std::uint8_t { Flow, Wildcard, Named };

    TypeNameParts() = default;  // flow
    static TypeNameParts flow() { return {}; }
    static TypeNameParts wildcard(std::uint8_t index, ContainerKind container = ContainerKind::Single) {
        TypeNameParts p;
        p.kind_ = Kind::Wildcard;
        p.index_ = index;
        p.container_ = container;
        return p;
    }
    static TypeNameParts named(std::string name, ContainerKind container = ContainerKind::Single) {
        TypeNameParts p;
        p.kind_ = Kind::Named;
        p.name_ = std::move(name);
        p.container_ = container;
        return p;
    }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] std::uint8_t wildcard_index() const noexcept { return index_; }
    [[nodiscard]] const std::string& name() const noexcept { return name_; }
    [[nodiscard]] ContainerKind container() const noexcept { return container_; }

    friend bool operator==(const TypeNameParts&, const TypeNameParts&) = default;

private:
    Kind kind_ = Kind::Flow;
    std::uint8_t index_ = 0;
    ContainerKind container_ = ContainerKind::Single;
    std::string name_;
};

// The name-level twin of `DataTypeId`, as the graph editing code calls it.
using DataTypeName = TypeNameParts;

// A text that is not a type name; carries the whole text as given.
struct InvalidDataType {
    std::string text;

    [[nodiscard]] std::string message() const;  // "invalid data type: {text}"
    friend bool operator==(const InvalidDataType&, const InvalidDataType&) = default;
};

void debug_fmt(Formatter& f, const InvalidDataType& err);  // InvalidDataType("{text}")

// Writes the type name of the parts: "flow", "wildcard/{index}", the name, each but flow
// wrapped in "option<...>" or "array<...>".
void format_data_type(const TypeNameParts& parts, std::string& out);
std::string format_data_type(const TypeNameParts& parts);

// Reads a type name. Touches no table: names are resolved afterwards.
std::expected<TypeNameParts, InvalidDataType> parse_type_name(std::string_view text);

// ---- naming rules ----

enum class PathError : std::uint8_t { Empty, InvalidChar };

std::string_view path_error_text(PathError err) noexcept;
std::string_view path_error_debug(PathError err) noexcept;  // "Empty", "InvalidChar"
void debug_fmt(Formatter& f, PathError err);

// One or more "/"-separated segments, each non-empty and made of A-Z, a-z, 0-9, "-", "_".
std::expected<void, PathError> validate_type_path(std::string_view text) noexcept;

struct IdentError {
    enum class Kind : std::uint8_t { Empty, TooShort, TooLong, InvalidFirstChar, InvalidChar };

    Kind kind = Kind::Empty;
    std::uint64_t len = 0;  // min_len of TooShort, max_len of TooLong
    char32_t ch = 0;        // InvalidFirstChar, InvalidChar
    char32_t sep = 0;       // InvalidChar

    static IdentError empty() { return {}; }
    static IdentError too_short(std::uint64_t min_len) { return {Kind::TooShort, min_len, 0, 0}; }
    static IdentError too_long(std::uint64_t max_len) { return {Kind::TooLong, max_len, 0, 0}; }
    static IdentError invalid_first_char(char32_t c) { return {Kind::InvalidFirstChar, 0, c, 0}; }
    static IdentError invalid_char(char32_t c, char32_t separator) { return {Kind::InvalidChar, 0, c, separator}; }

    [[nodiscard]] std::string message() const;
    friend bool operator==(const IdentError&, const IdentError&) = default;
};

void debug_fmt(Formatter& f, const IdentError& err);

inline constexpr std::size_t max_identifier_len = 128;

// Names that users give (graph and macro names): at most 128 bytes, starting with an
// ASCII letter or digit, then letters, digits, "-", "_" or `sep`.
std::expected<void, IdentError> validate_identifier(std::string_view text, char32_t sep);

// ---- registration errors ----

struct RegistryError {
    enum class Kind : std::uint8_t { InvalidName, InvalidNodeName, DataAlreadyRegistered, NodeAlreadyRegistered };

    Kind kind = Kind::InvalidName;
    std::string name;
    PathError path_err = PathError::Empty;  // InvalidName
    IdentError ident_err;                   // InvalidNodeName
    ScalarDataTypeId id;                    // DataAlreadyRegistered

    static RegistryError invalid_name(std::string name, PathError err);
    static RegistryError invalid_node_name(std::string name, IdentError err);
    static RegistryError data_already_registered(ScalarDataTypeId id, std::string name);
    static RegistryError node_already_registered(std::string name);

    [[nodiscard]] std::string message() const;
    friend bool operator==(const RegistryError&, const RegistryError&) = default;
};

// Debug form: the variant name and its fields as a record,
// `DataAlreadyRegistered { id: ScalarDataTypeId(12), name: "vec3" }`.
void debug_fmt(Formatter& f, const RegistryError& err);

// The error of resolving a type name text against the type table.
struct DataTypeError {
    enum class Kind : std::uint8_t { InvalidDataType, NotFound, Parse };

    Kind kind = Kind::InvalidDataType;
    std::string text;
    TypeNameError err = TypeNameError::UnexpectedFlow;  // Parse

    [[nodiscard]] std::string message() const;
    friend bool operator==(const DataTypeError&, const DataTypeError&) = default;
};

// ---- the type table ----

namespace detail {
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
}  // namespace detail

using TraitSet = std::unordered_set<std::string, detail::TextHash, std::equal_to<>>;

struct TypeEntry {
    std::string name;
    TraitSet traits;
};

class TypeTable {
public:
    explicit TypeTable(std::size_t capacity = 0);

    // Registers a scalar type name; ids run 1, 2, 3, ... in registration order.
    std::expected<ScalarDataTypeId, RegistryError> add_type_name(std::string_view name);

    // Points an alias at an id (moving it when already present). The id is not checked.
    std::expected<void, RegistryError> add_alias(std::string_view alias, ScalarDataTypeId id);

    [[nodiscard]] std::optional<ScalarDataTypeId> lookup_type_name(std::string_view name) const;
    [[nodiscard]] std::optional<ScalarDataTypeId> lookup_alias(std::string_view alias) const;

    [[nodiscard]] std::size_t size() const noexcept { return rows_.size(); }
    [[nodiscard]] bool contains(ScalarDataTypeId id) const noexcept {
        return id.value >= 1 && id.value <= rows_.size();
    }
    // The row of an id, or nullptr when the id is not a row.
    [[nodiscard]] const TypeEntry* entry(ScalarDataTypeId id) const noexcept {
        return contains(id) ? &rows_[id.value - 1] : nullptr;
    }
    [[nodiscard]] const std::string* type_name(ScalarDataTypeId id) const noexcept {
        const TypeEntry* e = entry(id);
        return e ? &e->name : nullptr;
    }

    // Trait names of a row. An id that is not a row is a programming error and stops the program.
    void add_type_trait(ScalarDataTypeId id, std::string_view trait);
    [[nodiscard]] bool type_has_trait(ScalarDataTypeId id, std::string_view trait) const;
    [[nodiscard]] const TraitSet& type_traits(ScalarDataTypeId id) const;

    // Flow and wildcards map to themselves; a name is looked up among the registered
    // names, then among the aliases.
    [[nodiscard]] std::optional<DataTypeId> resolve_type_name(const TypeNameParts& parts) const;

    // The parts of an id: flow, the wildcard, or the scalar's name with the container;
    // nothing for a concrete id that is not a row.
    [[nodiscard]] std::optional<TypeNameParts> type_name_parts(DataTypeId id) const;
    // Its type name text, "<unknown>" when `type_name_parts` gives nothing.
    [[nodiscard]] std::string type_display_name(DataTypeId id) const;

private:
    const TypeEntry& row_or_stop(ScalarDataTypeId id) const;

    std::unordered_map<std::string, ScalarDataTypeId, detail::TextHash, std::equal_to<>> names_;
    std::vector<TypeEntry> rows_;
    std::unordered_map<std::string, ScalarDataTypeId, detail::TextHash, std::equal_to<>> aliases_;
};

}  // namespace exec_graph_toolbox::registry

template <>
struct std::hash<exec_graph_toolbox::registry::DataTypeId> {
    std::size_t operator()(exec_graph_toolbox::registry::DataTypeId id) const noexcept {
        return std::hash<std::uint64_t>{}(id.word());
    }
};

template <>
struct std::hash<exec_graph_toolbox::registry::ScalarDataTypeId> {
    std::size_t operator()(exec_graph_toolbox::registry::ScalarDataTypeId id) const noexcept {
        return std::hash<std::uint32_t>{}(id.value);
    }
};
