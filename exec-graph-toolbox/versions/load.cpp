#include "exec-graph-toolbox/versions/load.hpp"

#include <array>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "exec-graph-toolbox/versions/catalog.hpp"
#include "exec-graph-toolbox/versions/migrate_v0_3.hpp"
#include "exec-graph-toolbox/versions/migrate_v0_4.hpp"
#include "exec-graph-toolbox/versions/migrate_v0_5.hpp"
#include "exec-graph-toolbox/versions/migrate_v0_6.hpp"
#include "exec-graph-toolbox/versions/v0_3.hpp"
#include "exec-graph-toolbox/versions/v0_4.hpp"
#include "exec-graph-toolbox/versions/v0_5.hpp"
#include "support/json/parse.hpp"
#include "support/text/echo.hpp"

namespace exec_graph_toolbox::versions {
namespace {

using error::GraphError;

constexpr std::string_view default_version = "0.1.0";

// An optional "+" and one or more ASCII digits worth at most 255.
std::optional<std::uint8_t> parse_part(std::string_view part) noexcept {
    if (!part.empty() && part.front() == '+') part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

GraphError reader_error(support::Error err) { return error::graph_error_from(err); }

// One step: read the working value in the old shape, migrate, set the step's version,
// write the new value.
template <class Read, class Migrate, class Write>
std::expected<boost::json::value, GraphError> step(boost::json::value value, Read read, Migrate migrate,
                                                   std::string_view version, Write write) {
    auto doc = read(std::move(value));
    if (!doc) return std::unexpected(reader_error(std::move(doc.error())));
    auto migrated = migrate(std::move(*doc));
    if (!migrated) return std::unexpected(std::move(migrated.error()));
    migrated->vantorel_version = std::string(version);
    return write(*migrated);
}

template <class T>
std::expected<T, GraphError> never_fails(T value) {
    return value;
}

}  // namespace

std::string VersionError::message() const {
    switch (kind) {
    case Kind::InvalidString: return "invalid version string";
    case Kind::InvalidMajor: return fmt::format("invalid major version: {}", support::text::echo(part));
    case Kind::InvalidMinor: return fmt::format("invalid minor version: {}", support::text::echo(part));
    case Kind::InvalidPatch: return fmt::format("invalid patch version: {}", support::text::echo(part));
    case Kind::InvalidBuild: return fmt::format("invalid build version: {}", support::text::echo(part));
    }
    return "invalid version string";
}

std::expected<GraphVersion, VersionError> parse_graph_version(std::string_view text) {
    std::array<std::string_view, 4> parts;
    std::size_t count = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        if (count == parts.size()) return std::unexpected(VersionError{});  // five or more
        parts[count++] = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count != 3 && count != 4) return std::unexpected(VersionError{});
    constexpr VersionError::Kind kinds[] = {VersionError::Kind::InvalidMajor, VersionError::Kind::InvalidMinor,
                                            VersionError::Kind::InvalidPatch, VersionError::Kind::InvalidBuild};
    std::uint8_t values[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < count; ++i) {
        auto v = parse_part(parts[i]);
        if (!v) return std::unexpected(VersionError{kinds[i], std::string(parts[i])});
        values[i] = *v;
    }
    return GraphVersion{values[0], values[1], values[2], values[3]};
}

std::string_view document_version_text(const boost::json::value& document) noexcept {
    if (const auto* object = document.if_object()) {
        if (const auto* version = object->if_contains("vantorelVersion")) {
            if (const auto* text = version->if_string()) return std::string_view(*text);
        }
    }
    return default_version;
}

int first_upgrade_step(GraphVersion version) noexcept {
    if (version <= GraphVersion{0, 2, 0, 0}) return 1;
    if (version <= GraphVersion{0, 3, 0, 0}) return 2;
    if (version <= GraphVersion{0, 4, 0, 0}) return 3;
    if (version <= GraphVersion{0, 5, 0, 0}) return 4;
    return 5;
}

std::expected<v0_6::JsonGraph, GraphError> upgrade_document(boost::json::value document) {
    auto version = parse_graph_version(document_version_text(document));
    if (!version) return std::unexpected(error::graph_error_from(version.error()));

    boost::json::value working = std::move(document);
    const int first = first_upgrade_step(*version);
    for (int s = first; s <= 4; ++s) {
        std::expected<boost::json::value, GraphError> next;
        switch (s) {
        case 1:
            next = step(
                std::move(working), v0_3::read_document,
                [](v0_3::JsonGraph g) { return never_fails(migrate_v0_3_0(std::move(g))); }, "0.3.0",
                v0_3::write_document);
            break;
        case 2:
            next = step(
                std::move(working), v0_3::read_document,
                [](v0_3::JsonGraph g) { return migrate_v0_4_0(std::move(g), builtin_specs_v0_3()); }, "0.4.0",
                v0_4::write_document);
            break;
        case 3:
            next = step(
                std::move(working), v0_4::read_document,
                [](v0_4::JsonGraph g) {
                    return migrate_v0_5_0(std::move(g), builtin_data_types_v0_4(), builtin_node_specs_v0_4());
                },
                "0.5.0", v0_5::write_document);
            break;
        default:
            next = step(
                std::move(working), v0_5::read_document,
                [](v0_5::JsonGraph g) { return never_fails(migrate_v0_6_0(std::move(g))); }, "0.6.0",
                v0_6::write_document);
            break;
        }
        if (!next) return std::unexpected(std::move(next.error()));
        working = std::move(*next);
    }
    auto doc = v0_6::read_document(std::move(working));
    if (!doc) return std::unexpected(reader_error(std::move(doc.error())));
    return std::move(*doc);
}

std::expected<v0_6::JsonGraph, GraphError> upgrade_document_text(std::string_view text) {
    auto value = support::json::parse(text);
    if (!value) return std::unexpected(reader_error(std::move(value.error())));
    return upgrade_document(std::move(*value));
}

boost::json::value graph_to_value(const v0_6::JsonGraph& document) { return v0_6::write_document(document); }

template std::expected<graphv6::GraphV6, GraphError> replay_operations<graphv6::GraphV6>(v0_6::JsonGraph document);
template std::expected<graphv6::GraphV6, GraphError> upgrade_graph<graphv6::GraphV6>(boost::json::value document);
template std::expected<graphv6::GraphV6, GraphError> parse_graph_document<graphv6::GraphV6>(std::string_view text);
template std::expected<graphv6::GraphV6, GraphError> parse_graph_v0_6<graphv6::GraphV6>(
    const v0_6::JsonGraph& document);

}  // namespace exec_graph_toolbox::versions
