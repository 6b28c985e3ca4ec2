#include "exec-graph-toolbox/versions/v0_4_text.hpp"

#include <array>
#include <cmath>
#include <string>
#include <type_traits>

#include <boost/json/value.hpp>

#include "exec-graph-toolbox/versions/migrate_v0_6.hpp"
#include "exec-graph-toolbox/versions/operation_json.hpp"
#include "exec-graph-toolbox/versions/v0_4.hpp"
#include "support/json/record.hpp"

namespace exec_graph_toolbox::versions {
namespace {

namespace sj = support::json;

// A node specification read before: its whole text and the node type it names.
struct V04KnownSpec {
    std::string_view text;
    std::string type;
};

// What reading the node list gathers as it goes.
struct V04NodeReading {
    DefinitionsV05 definitions;
    std::optional<error::GraphError> type_error;  // the first socket type that does not parse
    BlockList<Node>* nodes = nullptr;
    // The specifications read last, the last first: the nodes of a type often come in a row,
    // or alternate with those of another.
    std::array<V04KnownSpec, 2> recent;
};

// A node's specification: read, or known by its text.
struct V04SpecRead {
    V04NodeReading* reading = nullptr;
    bool known = false;
    std::string type;             // when known
    specs::v0_4::NodeSpec spec;  // when read
};

// A 0.4 node with its sockets read in the current form (the 0.4 socket's keys are those of
// the current one but for the description, which 0.4 has not).
struct V04NodeRead {
    std::string id;
    V04SpecRead spec;
    v0_4::NodeMetadata metadata;
    std::vector<Socket> inputs;
    std::vector<Socket> outputs;
    std::optional<JsonMap> configuration;
};

// The node list, each node handed to the reading as soon as it is read.
struct V04NodeList {
    V04NodeReading* reading = nullptr;
};

struct V04EdgeList {
    BlockList<Edge>* edges = nullptr;
};

struct V04DocumentRead {
    std::string vantorel_version;
    std::optional<GraphMetadata> metadata;
    V04NodeList nodes;
    V04EdgeList edges;
    std::optional<std::vector<boost::json::value>> comments;  // dropped by the upgrade
};

// A field whose kind reads from text only: the records above are never read from a tree.
template <auto Member, class K>
sj::Field<typename sj::member_traits<decltype(Member)>::record> text_field(std::string_view key,
                                                                           sj::Presence presence) {
    using R = typename sj::member_traits<decltype(Member)>::record;
    return {sj::FieldSpec{
        key, presence, [](sj::TreeReader& r, boost::json::value&, void*) { return r.fail("read from text only"); },
        [](sj::TextReader& r, void* rec) { return K::from_text(r, static_cast<R*>(rec)->*Member); }}};
}

const sj::RecordSpec& v0_4_socket_record() {
    static const auto spec = sj::record_spec<Socket>("Socket", {
        sj::required_field<&Socket::id>("id"),
        sj::required_field<&Socket::label>("label"),
        sj::required_field<&Socket::value_type>("valueType"),
        sj::optional_field<&Socket::value>("value"),
    });
    return spec;
}

struct V04Sockets {
    static bool from_text(sj::TextReader& r, std::vector<Socket>& out) {
        out.clear();
        return sj::read_array_text(
            r, "a sequence",
            [](sj::TextReader& rr, void* ctx, std::size_t) {
                return sj::read_record(rr, v0_4_socket_record(), &static_cast<std::vector<Socket>*>(ctx)->emplace_back());
            },
            &out);
    }
};

struct V04Spec {
    static bool from_text(sj::TextReader& r, V04SpecRead& out) {
        auto& recent = out.reading->recent;
        (void)r.peek_token();  // to the value's first byte
        for (std::size_t i = 0; i < recent.size(); ++i) {
            if (!r.accept_text(recent[i].text)) continue;
            if (i != 0) std::swap(recent[0], recent[i]);
            out.known = true;
            out.type = recent[0].type;
            return true;
        }
        const std::size_t start = r.offset();
        if (!sj::Kind<specs::v0_4::NodeSpec>::from_text(r, out.spec)) return false;
        for (std::size_t i = recent.size() - 1; i > 0; --i) recent[i] = std::move(recent[i - 1]);
        recent[0] = V04KnownSpec{r.text().substr(start, r.offset() - start), out.spec.type};
        return true;
    }
};

const sj::RecordSpec& v0_4_node_record() {
    using N = V04NodeRead;
    static const auto spec = sj::record_spec<N>("Node", {
        sj::required_field<&N::id>("id"),
        text_field<&N::spec, V04Spec>("spec", sj::Presence::required),
        sj::required_field<&N::metadata>("metadata"),
        text_field<&N::inputs, V04Sockets>("inputs", sj::Presence::required),
        text_field<&N::outputs, V04Sockets>("outputs", sj::Presence::required),
        sj::optional_field<&N::configuration>("configuration"),
    });
    return spec;
}

// The node as its NodeAdd places it, into the list; what the upgrade defines ahead of the
// nodes noted. Fails on a position that is not finite (which the tree's route refuses).
bool take_node(sj::TextReader& r, V04NodeReading& reading, V04NodeRead& read) {
    if (!std::isfinite(read.metadata.position_x) || !std::isfinite(read.metadata.position_y))
        return r.fail("a position that is not finite");
    if (!reading.type_error) {
        for (const auto* sockets : {&read.inputs, &read.outputs}) {
            for (const Socket& socket : *sockets) {
                if (auto noted = reading.definitions.note_socket_type(socket.value_type); !noted) {
                    reading.type_error.emplace(std::move(noted.error()));
                    break;
                }
            }
            if (reading.type_error) break;
        }
    }
    Node& node = reading.nodes->emplace_back();
    if (read.spec.known) {
        node.type = std::move(read.spec.type);
    } else {
        reading.definitions.note_node_spec(read.spec.spec);
        node.type = std::move(read.spec.spec.type);
    }
    node.id = std::move(read.id);
    node.position = Position{read.metadata.position_x, read.metadata.position_y};
    node.inputs = std::move(read.inputs);
    node.outputs = std::move(read.outputs);
    finish_node_v0_5(node, read.configuration);
    return true;
}

struct V04Nodes {
    static bool from_text(sj::TextReader& r, V04NodeList& out) {
        return sj::read_array_text(
            r, "a sequence",
            [](sj::TextReader& rr, void* ctx, std::size_t) {
                auto& reading = *static_cast<V04NodeReading*>(ctx);
                V04NodeRead read;
                read.spec.reading = &reading;
                return sj::read_record(rr, v0_4_node_record(), &read) && take_node(rr, reading, read);
            },
            out.reading);
    }
};

struct V04Edges {
    static bool from_text(sj::TextReader& r, V04EdgeList& out) {
        return sj::read_array_text(
            r, "a sequence",
            [](sj::TextReader& rr, void* ctx, std::size_t) {
                return sj::Kind<Edge>::from_text(rr, static_cast<BlockList<Edge>*>(ctx)->emplace_back());
            },
            out.edges);
    }
};

const sj::RecordSpec& v0_4_document_record() {
    using G = V04DocumentRead;
    static const auto spec = sj::record_spec<G>("JsonGraph", {
        sj::required_field<&G::vantorel_version>("vantorelVersion"),
        sj::optional_field<&G::metadata>("metadata"),
        text_field<&G::nodes, V04Nodes>("nodes", sj::Presence::required),
        text_field<&G::edges, V04Edges>("edges", sj::Presence::required),
        sj::optional_field<&G::comments>("comments"),
    });
    return spec;
}

}  // namespace

std::optional<std::expected<UpgradedV04, error::GraphError>> upgrade_v0_4_text(std::string_view text,
                                                                               const DataTypeSpecs& data_types,
                                                                               const NodeSpecsV04& node_specs) {
    using Result = std::expected<UpgradedV04, error::GraphError>;
    Result out(std::in_place);
    V04NodeReading reading;
    reading.nodes = &out->nodes;
    V04DocumentRead document;
    document.nodes.reading = &reading;
    document.edges.edges = &out->edges;

    // as from_text_as_tree reads a record: skipped values checked, a repeated key refused
    sj::TextReader r(text);
    r.check_skipped();
    if (!sj::read_record(r, v0_4_document_record(), &document) || !r.finish()) return std::nullopt;
    if (reading.type_error) return Result(std::unexpect, std::move(*reading.type_error));

    out->metadata = upgrade_metadata_v0_6(std::move(document.metadata));
    auto definitions = std::move(reading.definitions).take_operations(data_types, node_specs);
    out->definitions.reserve(definitions.size());
    for (OperationV05& op : definitions) out->definitions.push_back(migrate_operation_v0_6(std::move(op)));
    return out;
}

}  // namespace exec_graph_toolbox::versions
