#pragma once
// Pin metadata of a graph's nodes: per node the names and types of its pins as the document
// declared them, its type name and type identity; the table keys them by `NodeId` and maps
// node names to and from keys.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "exec-graph-runner/graph/node_id.hpp"
#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-toolbox/registry.hpp"

namespace exec_graph_toolbox::signature {
struct TypedPin;
}  // namespace exec_graph_toolbox::signature

namespace exec_graph_runner::graph {

using exec_graph_toolbox::registry::DataTypeId;

enum class PinKind : std::uint64_t { Flow = 0, Data = 1 };

struct PinRef {
    PinKind kind = PinKind::Flow;
    std::uint64_t index = 0;
    friend bool operator==(const PinRef&, const PinRef&) = default;
};

// One pin of a node: its name and type, for a data input the constant set (if any; none
// reads as JSON null), and its place among the pins of its side in declaration order.
struct PinMeta {
    std::string name;
    DataTypeId type;
    std::shared_ptr<const boost::json::value> value;
    std::uint32_t position = 0;
};
using DataInputMeta = PinMeta;
using DataOutputMeta = PinMeta;

struct NamedPin {
    std::string_view name;
    DataTypeId type;
};

// The pins of one node in one array, by kind: flow inputs, data inputs, flow outputs, data
// outputs, each group in declaration order (one allocation for a node whose pins are given
// at once, as `assign_pins` takes them).
class NodeMeta {
public:
    std::string_view type_name;  // held by the table the node is inserted in (see NodeMetaTable::type_name)
    node::DefinitionTypeId type_id;

    NodeMeta();
    NodeMeta(NodeMeta&&) noexcept;
    NodeMeta& operator=(NodeMeta&&) noexcept;
    ~NodeMeta();

    [[nodiscard]] std::span<const PinMeta> flow_inputs() const noexcept { return group(flow_in); }
    [[nodiscard]] std::span<const PinMeta> data_inputs() const noexcept { return group(data_in); }
    [[nodiscard]] std::span<const PinMeta> flow_outputs() const noexcept { return group(flow_out); }
    [[nodiscard]] std::span<const PinMeta> data_outputs() const noexcept { return group(data_out); }
    // Each side's pins in declaration order, by kind and index within their kind.
    [[nodiscard]] std::vector<PinRef> input_order() const;
    [[nodiscard]] std::vector<PinRef> output_order() const;

    // Every pin of both sides, each in declaration order (`Flow` for flow pins), replacing
    // any held: the array is made once, at its size.
    void assign_pins(std::span<const exec_graph_toolbox::signature::TypedPin> inputs,
                     std::span<const exec_graph_toolbox::signature::TypedPin> outputs);
    // One pin more at the end of its side (its group's later neighbours move up one place).
    void add_input_pin(std::string name, DataTypeId type);
    void add_output_pin(std::string name, DataTypeId type);
    // A data-input index outside the list is a programming error. The value is shared with
    // whoever else holds it (the document it came from); none sets JSON null.
    void set_input_value(std::size_t data_index, std::shared_ptr<const boost::json::value> value);
    [[nodiscard]] const boost::json::value& input_value(std::size_t data_index) const;

    // The type of the first pin of that name (`Flow` for a flow pin), or none.
    [[nodiscard]] std::optional<DataTypeId> find_input_pin(std::string_view name) const;
    [[nodiscard]] std::optional<DataTypeId> find_output_pin(std::string_view name) const;
    // The first data input / data output / flow input / flow output of that name, by index.
    [[nodiscard]] std::optional<std::size_t> data_input_index(std::string_view name) const;
    [[nodiscard]] std::optional<std::size_t> data_output_index(std::string_view name) const;
    [[nodiscard]] std::optional<std::size_t> flow_input_index(std::string_view name) const;
    [[nodiscard]] std::optional<std::size_t> flow_output_index(std::string_view name) const;

    // Every pin in declaration order, `Flow` for flow pins.
    [[nodiscard]] std::vector<NamedPin> input_pins() const;
    [[nodiscard]] std::vector<NamedPin> output_pins() const;

private:
    enum Group : std::uint8_t { flow_in = 0, data_in = 1, flow_out = 2, data_out = 3 };
    // The pins, grouped; group g spans [begin(g), begin(g + 1)).
    std::vector<PinMeta> pins_;
    std::uint32_t ends_[4] = {0, 0, 0, 0};

    [[nodiscard]] std::uint32_t begin(int g) const noexcept { return g == 0 ? 0 : ends_[g - 1]; }
    [[nodiscard]] std::span<const PinMeta> group(int g) const noexcept {
        return {pins_.data() + begin(g), pins_.data() + ends_[g]};
    }
    [[nodiscard]] std::uint32_t side_size(bool inputs) const noexcept {
        return inputs ? ends_[data_in] : ends_[data_out] - ends_[data_in];
    }
    void insert_pin(int g, std::string name, DataTypeId type);
    [[nodiscard]] std::optional<PinRef> first_pin(bool inputs, std::string_view name) const;
    [[nodiscard]] std::optional<std::size_t> first_index(int g, std::string_view name) const;

    static constexpr std::uint32_t no_pin = UINT32_MAX;
    // The first pin of a name on one side: its kind, and the first flow and data pin of that
    // name by index (`no_pin` when there is none).
    struct FirstPins {
        PinKind first = PinKind::Flow;
        std::uint32_t first_position = no_pin;
        std::uint32_t flow = no_pin;
        std::uint32_t data = no_pin;
    };
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using PinNames = std::unordered_map<std::string, FirstPins, NameHash, std::equal_to<>>;

    // Maps are made for a side of `mapped_from` pins or more; below that a scan is as fast,
    // and a node of W pins wired pin by pin costs W lookups either way.
    static constexpr std::size_t mapped_from = 16;
    struct Maps {
        PinNames inputs;
        PinNames outputs;
    };
    // Remakes the maps of the sides that have `mapped_from` pins, drops the others.
    void remap();
    // The map entry of a name when the side is mapped; `mapped` tells whether it is.
    [[nodiscard]] const FirstPins* first_entry(bool inputs, std::string_view name, bool& mapped) const;
    std::unique_ptr<Maps> maps_;
};

class NodeMetaTable {
public:
    NodeMetaTable();
    NodeMetaTable(NodeMetaTable&&) noexcept;
    NodeMetaTable& operator=(NodeMetaTable&&) noexcept;
    ~NodeMetaTable();

    // Room for that many nodes.
    void reserve(std::size_t nodes);
    // The table's own copy of a node type name, for `NodeMeta::type_name`: one per name, kept
    // as long as the table.
    [[nodiscard]] std::string_view type_name(std::string_view name);
    // Stores the meta under the key (growing the table with vacant slots).
    void insert(NodeId id, NodeMeta meta);
    void insert_name(std::string name, NodeId id);

    [[nodiscard]] const NodeMeta* get(NodeId id) const noexcept;
    [[nodiscard]] NodeMeta* get_mut(NodeId id) noexcept;
    [[nodiscard]] std::optional<NodeId> node_key_by_name(std::string_view name) const;
    [[nodiscard]] std::optional<std::string_view> node_name_of(NodeId id) const;

    [[nodiscard]] std::optional<std::string_view> node_type_name(NodeId id) const;
    [[nodiscard]] std::optional<std::size_t> flow_input_count(NodeId id) const;
    [[nodiscard]] std::optional<std::string_view> flow_input_name(NodeId id, std::size_t i) const;
    [[nodiscard]] std::optional<std::string_view> data_input_name(NodeId id, std::size_t i) const;
    [[nodiscard]] std::optional<DataTypeId> data_input_type(NodeId id, std::size_t i) const;
    [[nodiscard]] std::optional<std::size_t> flow_output_count(NodeId id) const;
    [[nodiscard]] std::optional<std::string_view> flow_output_name(NodeId id, std::size_t i) const;
    [[nodiscard]] std::optional<std::size_t> data_output_count(NodeId id) const;
    [[nodiscard]] std::optional<std::string_view> data_output_name(NodeId id, std::size_t i) const;

private:
    struct Slot {
        std::uint32_t version = 0;  // 0: vacant
        NodeMeta meta;
        // The name given with `insert_name` (the text held by `by_name_`), and the key it was
        // given for (a slot reused by another node keeps the old name only under the old key).
        std::string_view name;
        NodeId named;
    };
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    Slot& slot(std::uint32_t index);
    std::vector<Slot> slots_;
    std::unordered_map<std::string, NodeId, NameHash, std::equal_to<>> by_name_;
    std::unordered_set<std::string, NameHash, std::equal_to<>> type_names_;
};

}  // namespace exec_graph_runner::graph
