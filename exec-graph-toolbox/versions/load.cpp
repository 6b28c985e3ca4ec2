#include "exec-graph-toolbox/versions/load.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "exec-graph-toolbox/versions/catalog.hpp"
#include "exec-graph-toolbox/versions/migrate_v0_3.hpp"
#include "exec-graph-toolbox/versions/migrate_v0_4.hpp"
#include "exec-graph-toolbox/versions/migrate_v0_5.hpp"
#include "exec-graph-toolbox/versions/migrate_v0_6.hpp"
#include "exec-graph-toolbox/versions/operation_json.hpp"
#include "exec-graph-toolbox/versions/v0_3.hpp"
#include "exec-graph-toolbox/versions/v0_4.hpp"
#include "exec-graph-toolbox/versions/v0_4_text.hpp"
#include "exec-graph-toolbox/versions/v0_5.hpp"
#include "support/json/parse.hpp"
#include "support/json/record.hpp"
#include "support/json/write.hpp"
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

// ---- the steps through JSON values ----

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

// ---- the steps from record to record ----
//
// Each step reads what the step before wrote with its writer. The writers and readers of
// these records leave a record as it is, except in two places, which `settle` deals with: a
// JSON null held by an optional value is written as null and read back as absent (so it is
// made absent here), and a number that is not finite is written as null, which no number
// reader accepts (so such a record goes through its JSON value, and the step fails as the
// reader does).

bool finite(const Position& p) noexcept { return std::isfinite(p.x) && std::isfinite(p.y); }

void settle(std::optional<JsonBox>& value) noexcept {
    if (value && value->get().is_null()) value.reset();
}

void settle(std::vector<Socket>& sockets) noexcept {
    for (Socket& socket : sockets) settle(socket.value);
}

void settle(std::vector<specs::PinSpec>& pins) noexcept {
    for (specs::PinSpec& pin : pins) settle(pin.default_value);
}
void settle(std::vector<specs::v0_4::PinSpec>&) noexcept {}

template <class Spec>
bool settle(std::vector<BasicOperation<Spec>>& operations) noexcept {
    for (auto& op : operations) {
        bool ok = true;
        std::visit(
            [&ok](auto& payload) {
                using P = std::decay_t<decltype(payload)>;
                if constexpr (std::is_same_v<P, NodeAdd>) {
                    ok = finite(payload.node.position);
                    settle(payload.node.inputs);
                    settle(payload.node.outputs);
                } else if constexpr (std::is_same_v<P, NodeMove>) {
                    ok = finite(payload.position);
                } else if constexpr (std::is_same_v<P, NodeSetInput>) {
                    settle(payload.value);
                } else if constexpr (std::is_same_v<P, NodeReplace>) {
                    settle(payload.inputs);
                    settle(payload.outputs);
                } else if constexpr (std::is_same_v<P, BasicDefineNode<Spec>>) {
                    settle(payload.spec->inputs);
                    settle(payload.spec->outputs);
                }
            },
            op);
        if (!ok) return false;
    }
    return true;
}

// Whether the record is what the next step reads; false when it must go through its value.
bool settle(v0_3::JsonGraph&) noexcept { return true; }
bool settle(v0_4::JsonGraph& graph) noexcept {
    for (v0_4::Node& node : graph.nodes) {
        if (!std::isfinite(node.metadata.position_x) || !std::isfinite(node.metadata.position_y)) return false;
        for (auto* sockets : {&node.inputs, &node.outputs}) {
            for (v0_4::Socket& socket : *sockets) {
                if (socket.value && socket.value->is_null()) socket.value.reset();
            }
        }
    }
    return true;
}
bool settle(v0_5::JsonGraph& graph) noexcept { return settle(graph.operations); }
bool settle(v0_6::JsonGraph& graph) noexcept { return settle(graph.operations); }

// A step's result as the next step reads it.
template <class Record>
std::expected<Record, GraphError> hand_on(Record record, boost::json::value (*write)(const Record&),
                                          support::Result<Record> (*read)(boost::json::value)) {
    if (settle(record)) return record;
    auto again = read(write(record));
    if (!again) return std::unexpected(reader_error(std::move(again.error())));
    return std::move(*again);
}

// The working document between steps: the record that the next step reads.
using Working = std::variant<v0_3::JsonGraph, v0_4::JsonGraph, v0_5::JsonGraph, v0_6::JsonGraph>;

// The steps from `first` on, from the record that step reads (0.1-0.3 for steps 1 and 2,
// 0.4 for step 3, 0.5 for step 4, 0.6 for the current format).
std::expected<v0_6::JsonGraph, GraphError> upgrade_from(int first, Working working) {
    if (first <= 1) {
        v0_3::JsonGraph migrated = migrate_v0_3_0(std::get<v0_3::JsonGraph>(std::move(working)));
        migrated.vantorel_version = "0.3.0";
        auto next = VR_TRY(hand_on(std::move(migrated), &v0_3::write_document, &v0_3::read_document));
        working = std::move(next);
    }
    if (first <= 2) {
        auto migrated = VR_TRY(migrate_v0_4_0(std::get<v0_3::JsonGraph>(std::move(working)), builtin_specs_v0_3()));
        migrated.vantorel_version = "0.4.0";
        auto next = VR_TRY(hand_on(std::move(migrated), &v0_4::write_document, &v0_4::read_document));
        working = std::move(next);
    }
    if (first <= 3) {
        auto migrated = VR_TRY(migrate_v0_5_0(std::get<v0_4::JsonGraph>(std::move(working)),
                                                    builtin_data_types_v0_4(), builtin_node_specs_v0_4()));
        migrated.vantorel_version = "0.5.0";
        auto next = VR_TRY(hand_on(std::move(migrated), &v0_5::write_document, &v0_5::read_document));
        working = std::move(next);
    }
    if (first <= 4) {
        v0_6::JsonGraph migrated = migrate_v0_6_0(std::get<v0_5::JsonGraph>(std::move(working)));
        migrated.vantorel_version = "0.6.0";
        auto next = VR_TRY(hand_on(std::move(migrated), &v0_6::write_document, &v0_6::read_document));
        working = std::move(next);
    }
    return std::get<v0_6::JsonGraph>(std::move(working));
}

// The step of a 0.4 document, which is read from its text straight into the current form.
constexpr int v0_4_step = 3;

// The record the first step reads, or the 0.6 document.
template <class Read>
std::expected<Working, GraphError> read_first(int first, Read read) {
    switch (first) {
    case 1:
    case 2: return read(std::type_identity<v0_3::JsonGraph>{});
    case 3: return read(std::type_identity<v0_4::JsonGraph>{});
    case 4: return read(std::type_identity<v0_5::JsonGraph>{});
    default: return read(std::type_identity<v0_6::JsonGraph>{});
    }
}

// The text of the top-level `vantorelVersion` as `document_version_text` finds it in the
// tree; nothing when the text does not read up to it.
std::optional<std::string> skim_version(std::string_view text) {
    support::json::TextReader r(text);
    r.check_skipped();
    if (r.peek_token() != '{') return std::string(default_version);
    if (!r.enter()) return std::nullopt;
    r.bump();
    bool first = true;
    for (;;) {
        bool more = false;
        std::string_view key;
        if (!r.next_key(first, more)) return std::nullopt;
        if (!more) return std::string(default_version);
        if (!r.read_key(key)) return std::nullopt;
        const bool version = key == "vantorelVersion";
        if (!r.read_colon()) return std::nullopt;
        if (!version) {
            if (!r.skip_value()) return std::nullopt;
            continue;
        }
        // a later repetition of the key would win in the tree; the record reader refuses it
        if (r.peek_token() != '"') return std::string(default_version);
        r.bump();
        std::string_view value;
        if (!r.read_string(value)) return std::nullopt;
        return std::string(value);
    }
}

// ---- a document in the current format, streamed ----

// The operations of a document read one by one and handed to the sink as they come.
struct StreamedOperations {
    DocumentSink* sink = nullptr;
    bool wanted = true;
    std::size_t nodes = 0;  // the NodeAdd operations handed over
    std::size_t text_size = 0;
    std::size_t begin = 0;  // where the list begins in the text
};

// After this many operations the sink is told about how many the whole list holds, in
// proportion to the text they took.
constexpr std::size_t estimate_after = 1024;

struct StreamedDocument {
    std::string vantorel_version;
    v0_6::GraphMetadata metadata;
    StreamedOperations operations;
};

}  // namespace
}  // namespace exec_graph_toolbox::versions

namespace support::json {
template <>
struct Kind<exec_graph_toolbox::versions::StreamedOperations> {
    using Streamed = exec_graph_toolbox::versions::StreamedOperations;
    using Operation = exec_graph_toolbox::versions::Operation;
    static bool hand_over(Streamed& out, Operation&& op) {
        if (!out.wanted) return true;
        out.nodes += std::holds_alternative<exec_graph_toolbox::versions::NodeAdd>(op) ? 1 : 0;
        out.wanted = out.sink->operation(std::move(op));
        return true;
    }
    static bool from_tree(TreeReader& r, boost::json::value& v, Streamed& out) {
        if (!v.is_array()) return r.invalid_type(v, "a sequence");
        for (auto& item : v.get_array()) {
            Operation op;
            if (!Kind<Operation>::from_tree(r, item, op)) return false;
            hand_over(out, std::move(op));
        }
        return true;
    }
    static bool from_text(TextReader& r, Streamed& out) {
        out.text_size = r.text().size();
        out.begin = r.offset();
        return read_array_text(
            r, "a sequence",
            [](TextReader& rr, void* ctx, std::size_t index) {
                auto& streamed = *static_cast<Streamed*>(ctx);
                if (index == exec_graph_toolbox::versions::estimate_after && streamed.wanted) {
                    const std::size_t taken = std::max<std::size_t>(1, rr.offset() - streamed.begin);
                    const std::size_t left = streamed.text_size - streamed.begin;
                    // a little over the proportion: the list rarely ends the text exactly;
                    // as many nodes, in proportion, as the operations so far added
                    const std::size_t operations = index * left / taken + index / 16;
                    streamed.sink->expect(operations, operations / index * streamed.nodes + streamed.nodes);
                }
                Operation op;
                if (!Kind<Operation>::from_text(rr, op)) return false;
                return hand_over(streamed, std::move(op));
            },
            &out);
    }
};
}  // namespace support::json

namespace exec_graph_toolbox::versions {
namespace {

// The keys of the 0.6 document, with its operations streamed.
const support::json::RecordSpec& json_record(std::type_identity<StreamedDocument>) {
    namespace sj = support::json;
    static const auto spec = sj::record_spec<StreamedDocument>("JsonGraph", {
        sj::required_field<&StreamedDocument::vantorel_version>("vantorelVersion"),
        sj::defaulted_field<&StreamedDocument::metadata>("metadata"),
        sj::required_field<&StreamedDocument::operations>("operations"),
    });
    return spec;
}

// Whether the text read, as a 0.6 document, in one pass into the sink.
bool stream_current_format(std::string_view text, DocumentSink& sink) {
    support::json::TextReader r(text);
    r.check_skipped();
    StreamedDocument document;
    document.operations.sink = &sink;
    if (!support::json::Kind<StreamedDocument>::from_text(r, document) || !r.finish()) return false;
    sink.metadata(std::move(document.metadata));
    return true;
}

void hand_over(v0_6::JsonGraph document, DocumentSink& sink) {
    sink.metadata(std::move(document.metadata));
    for (Operation& op : document.operations) {
        if (!sink.operation(std::move(op))) break;
    }
}

// The record the first step reads, read from the text in one pass; nothing when it does not read so.
std::optional<Working> read_first_text(int first, std::string_view text) {
    bool read = true;
    auto working = read_first(first, [&]<class Record>(std::type_identity<Record>) -> std::expected<Working, GraphError> {
        auto record = support::json::from_text_as_tree<Record>(text);
        if (!record) {
            read = false;
            return std::unexpected(GraphError(""));
        }
        return Working(std::in_place_type<Record>, std::move(*record));
    });
    if (!read) return std::nullopt;
    return std::move(*working);
}

// The whole chain in one pass over the text: its version, then the text read straight into
// the records of that version. Nothing when it does not read so (the text does not parse, a
// record does not read or repeats a key, the version does not read): the route through the
// tree gives each of those its exact error.
std::optional<std::expected<v0_6::JsonGraph, GraphError>> upgrade_in_one_pass(std::string_view text) {
    auto version_text = skim_version(text);
    if (!version_text) return std::nullopt;
    auto version = parse_graph_version(*version_text);
    if (!version) return std::nullopt;
    const int first = first_upgrade_step(*version);
    if (first == v0_4_step) {
        auto upgraded = upgrade_v0_4_text(text, builtin_data_types_v0_4(), builtin_node_specs_v0_4());
        if (!upgraded) return std::nullopt;
        if (!*upgraded) return std::unexpected(std::move(upgraded->error()));
        v0_6::JsonGraph document;
        document.metadata = std::move((*upgraded)->metadata);
        document.operations.reserve((*upgraded)->operation_count());
        (*upgraded)->drain([&](Operation&& op) {
            document.operations.push_back(std::move(op));
            return true;
        });
        return document;
    }
    auto working = read_first_text(first, text);
    if (!working) return std::nullopt;
    return upgrade_from(first, std::move(*working));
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
    const int first = first_upgrade_step(*version);
    auto working = VR_TRY(read_first(first, [&]<class Record>(std::type_identity<Record>) -> std::expected<Working, GraphError> {
        auto record = support::json::from_value<Record>(std::move(document));
        if (!record) return std::unexpected(reader_error(std::move(record.error())));
        return Working(std::in_place_type<Record>, std::move(*record));
    }));
    return upgrade_from(first, std::move(working));
}

std::expected<v0_6::JsonGraph, GraphError> upgrade_document_text(std::string_view text) {
    if (auto done = upgrade_in_one_pass(text)) return std::move(*done);
    auto value = support::json::parse(text);
    if (!value) return std::unexpected(reader_error(std::move(value.error())));
    return upgrade_document(std::move(*value));
}

std::expected<void, GraphError> read_document_text(std::string_view text, DocumentSink& sink) {
    if (auto version_text = skim_version(text)) {
        if (auto version = parse_graph_version(*version_text)) {
            const int first = first_upgrade_step(*version);
            if (first == current_format_step) {
                if (stream_current_format(text, sink)) return {};
                sink.restart();
            } else if (first == v0_4_step) {
                if (auto upgraded = upgrade_v0_4_text(text, builtin_data_types_v0_4(), builtin_node_specs_v0_4())) {
                    if (!*upgraded) return std::unexpected(std::move(upgraded->error()));
                    sink.metadata(std::move((*upgraded)->metadata));
                    sink.expect((*upgraded)->operation_count(), (*upgraded)->nodes.size());
                    (*upgraded)->drain([&](Operation&& op) { return sink.operation(std::move(op)); });
                    return {};
                }
            } else if (auto working = read_first_text(first, text)) {
                auto document = VR_TRY(upgrade_from(first, std::move(*working)));
                hand_over(std::move(document), sink);
                return {};
            }
        }
    }
    // Not read in one pass: the route through the tree gives the result or the exact error.
    auto value = support::json::parse(text);
    if (!value) return std::unexpected(reader_error(std::move(value.error())));
    auto document = VR_TRY(upgrade_document(std::move(*value)));
    hand_over(std::move(document), sink);
    return {};
}

std::expected<v0_6::JsonGraph, GraphError> upgrade_document_through_values(boost::json::value document) {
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

boost::json::value graph_to_value(const v0_6::JsonGraph& document) { return v0_6::write_document(document); }

std::string graph_to_text(const v0_6::JsonGraph& document, bool pretty) {
    std::string text;
    v0_6::write_document_text(text, document, pretty ? support::json::Layout::pretty : support::json::Layout::compact);
    return text;
}

template std::expected<graphv6::GraphV6, GraphError> replay_operations<graphv6::GraphV6>(v0_6::JsonGraph document);
template std::expected<graphv6::GraphV6, GraphError> upgrade_graph<graphv6::GraphV6>(boost::json::value document);
template std::expected<graphv6::GraphV6, GraphError> parse_graph_document<graphv6::GraphV6>(std::string_view text);
template std::expected<graphv6::GraphV6, GraphError> parse_graph_v0_6<graphv6::GraphV6>(
    const v0_6::JsonGraph& document);

}  // namespace exec_graph_toolbox::versions
