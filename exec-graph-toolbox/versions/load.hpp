#pragma once
// Loading graph documents of every version: the version key decides where the upgrade chain
// starts, each step reads the working JSON value in the old shape, migrates it and writes
// the next version's value, and the 0.6 document that comes out is replayed, operation by
// operation, into an empty editable graph.
//
//     step 1: up to 0.2.0          0.1-0.3 shape -> migrate_v0_3_0 -> "0.3.0"
//     step 2: above 0.2.0 to 0.3.0 0.1-0.3 shape -> migrate_v0_4_0 -> "0.4.0"
//     step 3: above 0.3.0 to 0.4.0 0.4 shape     -> migrate_v0_5_0 -> "0.5.0"
//     step 4: above 0.4.0 to 0.5.0 0.5 shape     -> migrate_v0_6_0 -> "0.6.0"
//     then (and for every version above 0.5.0): read as 0.6, replay
//
// From text, a 0.4 document takes steps 3 and 4 as it is read: each node goes straight into
// the current form (v0_4_text.hpp), with the same result.
//
// The editable graph is the edit model's; this module sees it through `EditableGraph`:
// made empty by value-initialisation, it begins with its saved 0.6 document
// (`graph.document()`), and `apply_operation(graph, op)` applies one operation, returning
// the inverse (or nothing) or the operation's `GraphError`.

#include <compare>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "exec-graph-toolbox/error.hpp"
#include "exec-graph-toolbox/graphv6.hpp"
#include "exec-graph-toolbox/versions/v0_6.hpp"

namespace exec_graph_toolbox::versions {

// major.minor.patch.build, ordered part by part from major to build.
struct GraphVersion {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    std::uint8_t patch = 0;
    std::uint8_t build = 0;

    [[nodiscard]] constexpr std::uint32_t packed() const noexcept {
        return (std::uint32_t{major} << 24) | (std::uint32_t{minor} << 16) | (std::uint32_t{patch} << 8) | build;
    }
    friend constexpr bool operator==(GraphVersion, GraphVersion) = default;
    friend constexpr auto operator<=>(GraphVersion a, GraphVersion b) noexcept { return a.packed() <=> b.packed(); }
};

struct VersionError {
    enum class Kind : std::uint8_t { InvalidString, InvalidMajor, InvalidMinor, InvalidPatch, InvalidBuild };

    Kind kind = Kind::InvalidString;
    std::string part;  // the offending part as it stood (not for InvalidString)

    // "invalid version string", "invalid major version: {part}", ... minor, patch, build.
    [[nodiscard]] std::string message() const;
    friend bool operator==(const VersionError&, const VersionError&) = default;
};

// Three or four "."-separated parts, each an optional "+" and one or more ASCII digits
// worth 0 to 255 (leading zeros allowed); build is 0 when there are three parts.
[[nodiscard]] std::expected<GraphVersion, VersionError> parse_graph_version(std::string_view text);

// The text under `vantorelVersion` of a top-level object; "0.1.0" when the value is no
// object, has no such key, or the key's value is no string.
[[nodiscard]] std::string_view document_version_text(const boost::json::value& document) noexcept;

// The step the chain starts at for a version: 1 to 4, or 5 for "read as 0.6 directly".
[[nodiscard]] int first_upgrade_step(GraphVersion version) noexcept;
// The step of a document in the current format: no migration runs.
inline constexpr int current_format_step = 5;

// The chain up to the typed 0.6 document (consumes the value). The first failure ends it:
// a version that does not parse, a value that does not read in a step's shape, or a
// migration's error; each with an empty backtrace except the migrations' own. The value is
// read once, in the shape of the first step; each step hands its migrated record to the next
// as the next step's reader would read it from what the step's writer writes.
[[nodiscard]] std::expected<v0_6::JsonGraph, error::GraphError> upgrade_document(boost::json::value document);

// The same from text; a text that is not one JSON value fails with the parser's message
// (which ends with the line and column). The text is read once, straight into the records of
// its version, without a tree; only a text that does not read so (it fails, or repeats a key
// in a record, where the tree keeps the last value) is read again through a tree, which
// gives the result and the error texts of reading the tree.
[[nodiscard]] std::expected<v0_6::JsonGraph, error::GraphError> upgrade_document_text(std::string_view text);

// The chain with every step through a JSON value: each step reads the value, migrates and
// writes a new value. What `upgrade_document` and `upgrade_document_text` give is checked
// against it.
[[nodiscard]] std::expected<v0_6::JsonGraph, error::GraphError> upgrade_document_through_values(
    boost::json::value document);

// The document as a new JSON value: `vantorelVersion`, `metadata` unless empty, `operations`.
[[nodiscard]] boost::json::value graph_to_value(const v0_6::JsonGraph& document);
// Its text, compact or indented: what writing `graph_to_value`'s tree prints, without the tree.
[[nodiscard]] std::string graph_to_text(const v0_6::JsonGraph& document, bool pretty = false);

// Where a document's content goes as it is read: its metadata and its operations in order.
class DocumentSink {
public:
    virtual ~DocumentSink() = default;
    virtual void metadata(v0_6::GraphMetadata metadata) = 0;
    // False: no further operation is wanted (the rest of the document is read all the same, so
    // that a document that does not read fails as such).
    virtual bool operation(Operation&& op) = 0;
    // Everything handed over so far is void: the document is handed over again from the start.
    virtual void restart() = 0;
    // About how many operations the document holds and how many of them add nodes, when that
    // is known before they all came (an estimate from what was read so far, or the counts of
    // an upgraded document): the sink may make room for them.
    virtual void expect(std::size_t operations, std::size_t nodes) {
        (void)operations;
        (void)nodes;
    }
};

// Any document from its text, its content handed to `sink` as `upgrade_document_text` would
// give it: a document in the current format operation by operation as the text is read, with
// no list of them in between; an older one once it is upgraded. Fails as
// `upgrade_document_text` does, and then whatever was handed over is void.
[[nodiscard]] std::expected<void, error::GraphError> read_document_text(std::string_view text, DocumentSink& sink);

// ---- replay into the editable graph ----

template <class G>
concept EditableGraph = std::default_initializable<G> && std::movable<G> && requires(G& graph, Operation op) {
    { graph.document() } -> std::same_as<v0_6::JsonGraph&>;
    { apply_operation(graph, std::move(op)).has_value() } -> std::convertible_to<bool>;
    { apply_operation(graph, std::move(op)).error() } -> std::convertible_to<const error::GraphError&>;
};

// A new graph, the document's metadata moved in before the first operation, then every
// operation in order; the first failing operation's error ends it, and nothing of the graph
// is kept. The document's version text is dropped: the graph carries its own "0.6.0".
template <EditableGraph G>
std::expected<G, error::GraphError> replay_operations(v0_6::JsonGraph document) {
    G graph{};
    graph.document().metadata = std::move(document.metadata);
    graph.document().operations.reserve(document.operations.size());  // at most one entry each
    for (auto& op : document.operations) {
        auto applied = apply_operation(graph, std::move(op));
        if (!applied.has_value()) return std::unexpected(error::GraphError(applied.error()));
    }
    return graph;
}

// Any document, from a JSON value (consumed), through the chain and the replay.
template <EditableGraph G>
std::expected<G, error::GraphError> upgrade_graph(boost::json::value document) {
    auto doc = upgrade_document(std::move(document));
    if (!doc) return std::unexpected(std::move(doc.error()));
    return replay_operations<G>(std::move(*doc));
}

// Replays the operations handed to it into a new graph, up to the first that fails.
template <EditableGraph G>
class ReplaySink final : public DocumentSink {
public:
    void metadata(v0_6::GraphMetadata metadata) override { graph.document().metadata = std::move(metadata); }
    bool operation(Operation&& op) override {
        auto applied = [&] {
            if constexpr (requires { graph.apply_loaded(std::move(op)); }) {
                return graph.apply_loaded(std::move(op));
            } else {
                return apply_operation(graph, std::move(op));
            }
        }();
        if (applied.has_value()) return true;
        failure.emplace(applied.error());
        return false;
    }
    void restart() override {
        graph = G{};
        failure.reset();
    }
    void expect(std::size_t operations, std::size_t nodes) override {
        if constexpr (requires { graph.reserve(operations, nodes); }) graph.reserve(operations, nodes);
    }

    G graph{};
    std::optional<error::GraphError> failure;
};

// Any document, from its text: read and replayed in one pass when it is in the current format.
template <EditableGraph G>
std::expected<G, error::GraphError> parse_graph_document(std::string_view text) {
    ReplaySink<G> sink;
    if (auto read = read_document_text(text, sink); !read) return std::unexpected(std::move(read.error()));
    if (sink.failure) return std::unexpected(std::move(*sink.failure));
    // The log grew as the operations came; it keeps no more room than it holds.
    if constexpr (requires { sink.graph.shrink_to_fit(); }) sink.graph.shrink_to_fit();
    return std::move(sink.graph);
}

// A 0.6 document that its owner keeps: replayed from an exact deep copy. A document that
// fails to replay gives the failing operation's error; the program goes on.
template <EditableGraph G>
std::expected<G, error::GraphError> parse_graph_v0_6(const v0_6::JsonGraph& document) {
    return replay_operations<G>(v0_6::JsonGraph{document.vantorel_version,
                                                v0_6::convert_metadata_v0_6(document.metadata),
                                                v0_6::convert_operations_v0_6(document.operations)});
}

// Builds a graph for every (name, document) pair, in order, into `graphs` (a map from name
// to graph; a name already there gets the new graph). The documents stay with their owner.
// The first document that fails to replay ends the load with its error; the graphs loaded
// before it stay in the set.
template <EditableGraph G, class Map>
std::expected<void, error::GraphError> load_project_graphs(
    std::vector<std::pair<std::string, const v0_6::JsonGraph*>> pairs, Map& graphs) {
    for (auto& [name, document] : pairs) {
        auto graph = parse_graph_v0_6<G>(*document);
        if (!graph) return std::unexpected(std::move(graph.error()));
        graphs.insert_or_assign(std::move(name), std::move(*graph));
    }
    return {};
}

// The edit model's graph is the one every program loads: its loads are compiled once, in
// load.cpp, instead of in every unit that loads a graph.
extern template std::expected<graphv6::GraphV6, error::GraphError> replay_operations<graphv6::GraphV6>(
    v0_6::JsonGraph document);
extern template std::expected<graphv6::GraphV6, error::GraphError> upgrade_graph<graphv6::GraphV6>(
    boost::json::value document);
extern template std::expected<graphv6::GraphV6, error::GraphError> parse_graph_document<graphv6::GraphV6>(
    std::string_view text);
extern template std::expected<graphv6::GraphV6, error::GraphError> parse_graph_v0_6<graphv6::GraphV6>(
    const v0_6::JsonGraph& document);

}  // namespace exec_graph_toolbox::versions
