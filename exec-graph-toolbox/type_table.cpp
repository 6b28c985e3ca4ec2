// The type table, the naming rules and the registration errors.

#include "exec-graph-toolbox/registry.hpp"

#include "support/error.hpp"
#include "support/text/echo.hpp"
#include "support/text/utf8.hpp"

#include <fmt/format.h>

namespace exec_graph_toolbox::registry {

namespace {

// Assigns ids to type names and holds the naming rules and errors used on the way. A name is
// validated, checked for duplicates and appended as a row, and its id is its position counted from
// 1, so the order of registration decides the ids. Aliases live in a separate map that points
// straight at ids. Parsed type names are resolved to ids through both maps, names first, and ids
// are turned back into names through the rows.
bool is_path_char(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Takes the decoded character at full width; narrowing it to char first could make a non-ASCII
// character look like a letter.
bool is_ascii_alnum(char32_t c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The next character of a text; a byte that does not start well-formed UTF-8 counts as
// one replacement character so that every input makes progress.
char32_t next_char(std::string_view text, std::size_t& pos) noexcept {
    // On success the decoder itself moves `pos` past the character; only the failure path below
    // steps by hand.
    if (auto c = support::text::decode_utf8(text, pos)) return *c;
    ++pos;
    return U'\uFFFD';
}

void append_char(std::string& out, char32_t c) { support::text::encode_utf8(c, out); }

}  // namespace

// ---- naming rules ----

std::string_view path_error_text(PathError err) noexcept {
    if (err == PathError::InvalidChar) return "identifier can only contain A-Z, a-z, 0-9, `_` and `-`";
    return "identifier cannot be empty";
}

std::string_view path_error_debug(PathError err) noexcept {
    return err == PathError::InvalidChar ? "InvalidChar" : "Empty";
}

// Cuts the text at each `/` and checks the segments from left to right, returning the first fault.
// An empty text, a leading or trailing slash and a double one all produce an empty segment, so
// `a//b` gives Empty. Bytes of non-ASCII characters fall outside the ranges and give InvalidChar.
std::expected<void, PathError> validate_type_path(std::string_view text) noexcept {
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = text.find('/', start);
        const std::string_view segment =
            text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty()) return std::unexpected(PathError::Empty);
        for (const char c : segment) {
            if (!is_path_char(c)) return std::unexpected(PathError::InvalidChar);
        }
        // The segment just checked was the last one.
        if (slash == std::string_view::npos) return {};
        start = slash + 1;
    }
}

// `len` holds the minimum or the maximum depending on the kind, and `ch` and `sep` are read only
// by the two character kinds.
std::string IdentError::message() const {
    std::string out;
    switch (kind) {
    case Kind::Empty: return "identifier cannot be empty";
    case Kind::TooShort: return fmt::format("identifier is too short, must be at least {} characters", len);
    case Kind::TooLong: return fmt::format("identifier is too long, must be at most {} characters", len);
    // The character may be outside ASCII, so this text is built piece by piece and the character
    // is encoded as UTF-8.
    case Kind::InvalidFirstChar:
        out = "invalid first character `";
        append_char(out, ch);
        out += "`, must be a-z or 0-9";
        return out;
    case Kind::InvalidChar:
        out = "invalid character `";
        append_char(out, ch);
        out += "`, must be a-z, 0-9, `-`, `_`, or `";
        append_char(out, sep);
        out += '`';
        return out;
    }
    return out;
}

// The first character must be a letter or digit; after it `-`, `_` and the caller's separator are
// allowed too, also repeated or at the end. With `/` as separator `a/b` passes and `/a` fails on
// its first character.
std::expected<void, IdentError> validate_identifier(std::string_view text, char32_t sep) {
    if (text.empty()) return std::unexpected(IdentError::empty());
    if (text.size() > max_identifier_len) return std::unexpected(IdentError::too_long(max_identifier_len));
    std::size_t pos = 0;
    // Relies on the empty check above, since there must be a byte to read.
    const char32_t first = next_char(text, pos);
    if (!is_ascii_alnum(first)) return std::unexpected(IdentError::invalid_first_char(first));
    while (pos < text.size()) {
        const char32_t c = next_char(text, pos);
        // A malformed byte arrives here as U+FFFD and is reported as an invalid character like any
        // other.
        if (!is_ascii_alnum(c) && c != U'-' && c != U'_' && c != sep) {
            return std::unexpected(IdentError::invalid_char(c, sep));
        }
    }
    return {};
}

// ---- errors ----

RegistryError RegistryError::invalid_name(std::string name, PathError err) {
    // Each factory sets the kind and just the fields that message() reads for it, plus the id in
    // the duplicate case; other fields keep their defaults.
    RegistryError e;
    e.kind = Kind::InvalidName;
    e.name = std::move(name);
    e.path_err = err;
    return e;
}

RegistryError RegistryError::invalid_node_name(std::string name, IdentError err) {
    RegistryError e;
    e.kind = Kind::InvalidNodeName;
    e.name = std::move(name);
    e.ident_err = err;
    return e;
}

RegistryError RegistryError::data_already_registered(ScalarDataTypeId id, std::string name) {
    RegistryError e;
    e.kind = Kind::DataAlreadyRegistered;
    e.name = std::move(name);
    // The id belongs to the earlier registration, so a caller can go on with the existing type.
    e.id = id;
    return e;
}

RegistryError RegistryError::node_already_registered(std::string name) {
    RegistryError e;
    e.kind = Kind::NodeAlreadyRegistered;
    e.name = std::move(name);
    return e;
}

std::string RegistryError::message() const {
    // Names and type texts may come from plugins and documents.
    const std::string shown = support::text::echo(name);
    switch (kind) {
    case Kind::InvalidName: return fmt::format("invalid name `{}`: `{}`", shown, path_error_text(path_err));
    case Kind::InvalidNodeName: return fmt::format("invalid node name `{}`: `{}`", shown, ident_err.message());
    case Kind::DataAlreadyRegistered: return fmt::format("data type `{}` already registered", shown);
    case Kind::NodeAlreadyRegistered: return fmt::format("node type `{}` already registered", shown);
    }
    return {};
}

std::string DataTypeError::message() const {
    const std::string shown = support::text::echo(text);
    switch (kind) {
    case Kind::InvalidDataType: return fmt::format("invalid data type `{}`", shown);
    case Kind::NotFound: return fmt::format("data type `{}` not found", shown);
    // `err` has meaning for this kind only.
    case Kind::Parse: return fmt::format("{} while parsing `{}`", type_name_error_text(err), shown);
    }
    return {};
}

// ---- the type table ----

TypeTable::TypeTable(std::size_t capacity) {
    // Space is reserved for names and rows alone; the capacity is a hint, not a limit.
    names_.reserve(capacity);
    rows_.reserve(capacity);
}

// Both checks come before the first change, so a failed call leaves the table as it was.
std::expected<ScalarDataTypeId, RegistryError> TypeTable::add_type_name(std::string_view name) {
    if (auto valid = validate_type_path(name); !valid) {
        return std::unexpected(RegistryError::invalid_name(std::string(name), valid.error()));
    }
    // Only registered names count as duplicates. A name that equals an existing alias is accepted
    // and from then on hides that alias in resolve_type_name.
    if (auto found = names_.find(name); found != names_.end()) {
        return std::unexpected(RegistryError::data_already_registered(found->second, std::string(name)));
    }
    rows_.push_back(TypeEntry{std::string(name), {}});
    // Taken after the row is appended, so the first type gets id 1 and 0 is never handed out.
    // Lookups subtract the 1 again.
    const ScalarDataTypeId id{static_cast<std::uint32_t>(rows_.size())};
    names_.emplace(std::string(name), id);
    return id;
}

// An alias that exists is pointed at the new id instead of being refused, which differs from
// add_type_name.
std::expected<void, RegistryError> TypeTable::add_alias(std::string_view alias, ScalarDataTypeId id) {
    if (auto valid = validate_type_path(alias); !valid) {
        return std::unexpected(RegistryError::invalid_name(std::string(alias), valid.error()));
    }
    if (auto found = aliases_.find(alias); found != aliases_.end()) {
        found->second = id;
    } else {
        aliases_.emplace(std::string(alias), id);
    }
    return {};
}

std::optional<ScalarDataTypeId> TypeTable::lookup_type_name(std::string_view name) const {
    if (auto found = names_.find(name); found != names_.end()) return found->second;
    return std::nullopt;
}

std::optional<ScalarDataTypeId> TypeTable::lookup_alias(std::string_view alias) const {
    if (auto found = aliases_.find(alias); found != aliases_.end()) return found->second;
    return std::nullopt;
}

// For callers that hold an id they expect to be valid; an unknown one is treated as a programming
// error rather than a result to handle.
const TypeEntry& TypeTable::row_or_stop(ScalarDataTypeId id) const {
    if (!contains(id)) {
        // This call must not return: the line below would index past the rows, and for id 0 the
        // subtraction would wrap around.
        support::fatal(fmt::format("type table has no row for scalar type id {} (rows: {})", id.value, rows_.size()));
    }
    return rows_[id.value - 1];
}

void TypeTable::add_type_trait(ScalarDataTypeId id, std::string_view trait) {
    // Called for its check alone. It returns a const row, so the row is indexed again below to get
    // a writable one.
    row_or_stop(id);
    TraitSet& traits = rows_[id.value - 1].traits;
    // Adding a trait twice has no effect, and looking first avoids building an entry that is
    // already there.
    if (traits.find(trait) == traits.end()) traits.emplace(trait);
}

bool TypeTable::type_has_trait(ScalarDataTypeId id, std::string_view trait) const {
    const TraitSet& traits = row_or_stop(id).traits;
    return traits.find(trait) != traits.end();
}

// The reference points into the row, so do not keep it across add_type_name, which may move the
// rows when they grow.
const TraitSet& TypeTable::type_traits(ScalarDataTypeId id) const { return row_or_stop(id).traits; }

// Flow and wildcards resolve without the table; only a named type can be unknown, which gives an
// empty result. If `f64` has id 1, the parts of `array<f64>` become concrete id 1 in an array.
std::optional<DataTypeId> TypeTable::resolve_type_name(const TypeNameParts& parts) const {
    switch (parts.kind()) {
    case TypeNameParts::Kind::Flow: return DataTypeId::flow();
    case TypeNameParts::Kind::Wildcard: return DataTypeId::wildcard(parts.wildcard_index(), parts.container());
    case TypeNameParts::Kind::Named: break;
    }
    std::optional<ScalarDataTypeId> id = lookup_type_name(parts.name());
    // Aliases are tried only when no registered name matches, so an alias can never redirect a
    // registered type.
    if (!id && !aliases_.empty()) id = lookup_alias(parts.name());
    if (!id) return std::nullopt;
    return DataTypeId::concrete(*id, parts.container());
}

// The reverse of resolve_type_name. An unknown scalar id gives an empty result here instead of
// stopping the program as row_or_stop does.
std::optional<TypeNameParts> TypeTable::type_name_parts(DataTypeId id) const {
    switch (id.tag()) {
    case DataTypeId::Tag::Flow: return TypeNameParts::flow();
    case DataTypeId::Tag::Wildcard: return TypeNameParts::wildcard(id.wildcard_index(), id.container());
    case DataTypeId::Tag::Concrete: break;
    }
    // Yields the registered name, so a type that was resolved through an alias is shown under its
    // real name.
    const std::string* name = type_name(id.scalar());
    if (!name) return std::nullopt;
    return TypeNameParts::named(*name, id.container());
}

// Meant for text shown to people: `<unknown>` cannot be parsed back, because the part before `<`
// is empty and is not a container.
std::string TypeTable::type_display_name(DataTypeId id) const {
    std::optional<TypeNameParts> parts = type_name_parts(id);
    if (!parts) return "<unknown>";
    return format_data_type(*parts);
}

}  // namespace exec_graph_toolbox::registry
