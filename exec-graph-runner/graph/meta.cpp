#include "exec-graph-runner/graph/meta.hpp"

#include <boost/json/value.hpp>

#include "support/error.hpp"

namespace exec_graph_runner::graph {

namespace {
template <class Pins>
auto checked(Pins& pins, std::uint64_t index) -> decltype(pins[0])& {
    if (index >= pins.size()) support::fatal("node pin order points outside its pin list");
    return pins[index];
}
}  // namespace

void NodeMeta::add_input_pin(std::string name, DataTypeId type) {
    if (type.is_flow()) {
        input_order.push_back({PinKind::Flow, flow_inputs.size()});
        flow_inputs.push_back(std::move(name));
    } else {
        input_order.push_back({PinKind::Data, data_inputs.size()});
        data_inputs.push_back({type, std::move(name), std::make_shared<boost::json::value>()});
    }
}

void NodeMeta::add_output_pin(std::string name, DataTypeId type) {
    if (type.is_flow()) {
        output_order.push_back({PinKind::Flow, flow_outputs.size()});
        flow_outputs.push_back(std::move(name));
    } else {
        output_order.push_back({PinKind::Data, data_outputs.size()});
        data_outputs.push_back({std::move(name), type});
    }
}

void NodeMeta::set_input_value(std::size_t data_index, boost::json::value value) {
    if (data_index >= data_inputs.size()) support::fatal("data input index out of range");
    data_inputs[data_index].value = std::make_shared<boost::json::value>(std::move(value));
}

const boost::json::value& NodeMeta::input_value(std::size_t data_index) const {
    if (data_index >= data_inputs.size()) support::fatal("data input index out of range");
    return *data_inputs[data_index].value;
}

std::optional<DataTypeId> NodeMeta::find_input_pin(std::string_view name) const {
    for (const PinRef& p : input_order) {
        if (p.kind == PinKind::Flow) {
            if (checked(flow_inputs, p.index) == name) return DataTypeId::flow();
        } else {
            const DataInputMeta& d = checked(data_inputs, p.index);
            if (d.name == name) return d.type;
        }
    }
    return std::nullopt;
}

std::optional<DataTypeId> NodeMeta::find_output_pin(std::string_view name) const {
    for (const PinRef& p : output_order) {
        if (p.kind == PinKind::Flow) {
            if (checked(flow_outputs, p.index) == name) return DataTypeId::flow();
        } else {
            const DataOutputMeta& d = checked(data_outputs, p.index);
            if (d.name == name) return d.type;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> NodeMeta::data_input_index(std::string_view name) const {
    for (std::size_t i = 0; i < data_inputs.size(); ++i)
        if (data_inputs[i].name == name) return i;
    return std::nullopt;
}
std::optional<std::size_t> NodeMeta::data_output_index(std::string_view name) const {
    for (std::size_t i = 0; i < data_outputs.size(); ++i)
        if (data_outputs[i].name == name) return i;
    return std::nullopt;
}
std::optional<std::size_t> NodeMeta::flow_input_index(std::string_view name) const {
    for (std::size_t i = 0; i < flow_inputs.size(); ++i)
        if (flow_inputs[i] == name) return i;
    return std::nullopt;
}
std::optional<std::size_t> NodeMeta::flow_output_index(std::string_view name) const {
    for (std::size_t i = 0; i < flow_outputs.size(); ++i)
        if (flow_outputs[i] == name) return i;
    return std::nullopt;
}

std::vector<NamedPin> NodeMeta::input_pins() const {
    std::vector<NamedPin> out;
    out.reserve(input_order.size());
    for (const PinRef& p : input_order) {
        if (p.kind == PinKind::Flow) {
            out.push_back({checked(flow_inputs, p.index), DataTypeId::flow()});
        } else {
            const DataInputMeta& d = checked(data_inputs, p.index);
            out.push_back({d.name, d.type});
        }
    }
    return out;
}

std::vector<NamedPin> NodeMeta::output_pins() const {
    std::vector<NamedPin> out;
    out.reserve(output_order.size());
    for (const PinRef& p : output_order) {
        if (p.kind == PinKind::Flow) {
            out.push_back({checked(flow_outputs, p.index), DataTypeId::flow()});
        } else {
            const DataOutputMeta& d = checked(data_outputs, p.index);
            out.push_back({d.name, d.type});
        }
    }
    return out;
}

NodeMetaTable::NodeMetaTable() = default;
NodeMetaTable::NodeMetaTable(NodeMetaTable&&) noexcept = default;
NodeMetaTable& NodeMetaTable::operator=(NodeMetaTable&&) noexcept = default;
NodeMetaTable::~NodeMetaTable() = default;

void NodeMetaTable::insert(NodeId id, NodeMeta meta) {
    if (id.version == 0) support::fatal("node key without a version");
    if (id.index >= slots_.size()) slots_.resize(std::size_t{id.index} + 1);
    slots_[id.index] = Slot{id.version, std::move(meta)};
}

void NodeMetaTable::insert_name(std::string name, NodeId id) {
    by_id_[id] = name;
    by_name_[std::move(name)] = id;
}

const NodeMeta* NodeMetaTable::get(NodeId id) const noexcept {
    if (id.index >= slots_.size() || id.version == 0 || slots_[id.index].version != id.version) return nullptr;
    return &slots_[id.index].meta;
}
NodeMeta* NodeMetaTable::get_mut(NodeId id) noexcept {
    return const_cast<NodeMeta*>(static_cast<const NodeMetaTable*>(this)->get(id));
}

std::optional<NodeId> NodeMetaTable::node_key_by_name(std::string_view name) const {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string_view> NodeMetaTable::node_name_of(NodeId id) const {
    if (get(id) == nullptr) return std::nullopt;
    auto it = by_id_.find(id);
    if (it == by_id_.end()) return std::nullopt;
    return std::string_view(it->second);
}

std::optional<std::string_view> NodeMetaTable::node_type_name(NodeId id) const {
    const NodeMeta* m = get(id);
    return m ? std::optional<std::string_view>(m->type_name) : std::nullopt;
}
std::optional<std::size_t> NodeMetaTable::flow_input_count(NodeId id) const {
    const NodeMeta* m = get(id);
    return m ? std::optional<std::size_t>(m->flow_inputs.size()) : std::nullopt;
}
std::optional<std::string_view> NodeMetaTable::flow_input_name(NodeId id, std::size_t i) const {
    const NodeMeta* m = get(id);
    if (!m || i >= m->flow_inputs.size()) return std::nullopt;
    return std::string_view(m->flow_inputs[i]);
}
std::optional<std::string_view> NodeMetaTable::data_input_name(NodeId id, std::size_t i) const {
    const NodeMeta* m = get(id);
    if (!m || i >= m->data_inputs.size()) return std::nullopt;
    return std::string_view(m->data_inputs[i].name);
}
std::optional<DataTypeId> NodeMetaTable::data_input_type(NodeId id, std::size_t i) const {
    const NodeMeta* m = get(id);
    if (!m || i >= m->data_inputs.size()) return std::nullopt;
    return m->data_inputs[i].type;
}
std::optional<std::size_t> NodeMetaTable::flow_output_count(NodeId id) const {
    const NodeMeta* m = get(id);
    return m ? std::optional<std::size_t>(m->flow_outputs.size()) : std::nullopt;
}
std::optional<std::string_view> NodeMetaTable::flow_output_name(NodeId id, std::size_t i) const {
    const NodeMeta* m = get(id);
    if (!m || i >= m->flow_outputs.size()) return std::nullopt;
    return std::string_view(m->flow_outputs[i]);
}
std::optional<std::size_t> NodeMetaTable::data_output_count(NodeId id) const {
    const NodeMeta* m = get(id);
    return m ? std::optional<std::size_t>(m->data_outputs.size()) : std::nullopt;
}
std::optional<std::string_view> NodeMetaTable::data_output_name(NodeId id, std::size_t i) const {
    const NodeMeta* m = get(id);
    if (!m || i >= m->data_outputs.size()) return std::nullopt;
    return std::string_view(m->data_outputs[i].name);
}

}  // namespace exec_graph_runner::graph
