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

namespace {

template <class Names, class NameOf>
void note_pin(Names& names, PinRef pin, const NameOf& name_of) {
    auto& entry = names.try_emplace(std::string(name_of(pin)), typename Names::mapped_type{pin.kind}).first->second;
    auto& index = pin.kind == PinKind::Flow ? entry.flow : entry.data;
    if (index == UINT32_MAX) index = static_cast<std::uint32_t>(pin.index);
}

// Mapped once `order` reaches `mapped_from`: all pins when it just did, else the newest.
template <class Names, class NameOf>
void note_newest(Names& names, const std::vector<PinRef>& order, std::size_t mapped_from, const NameOf& name_of) {
    if (order.size() < mapped_from) return;
    if (order.size() == mapped_from) {
        names.reserve(mapped_from * 2);
        for (const PinRef& p : order) note_pin(names, p, name_of);
    } else {
        note_pin(names, order.back(), name_of);
    }
}

template <class Names>
auto find_first(const Names& names, const std::vector<PinRef>& order, std::size_t mapped_from, std::string_view name,
                bool& mapped) -> const typename Names::mapped_type* {
    mapped = order.size() >= mapped_from;
    if (!mapped) return nullptr;
    const auto it = names.find(name);
    return it == names.end() ? nullptr : &it->second;
}

}  // namespace

NodeMeta::Maps& NodeMeta::maps() {
    if (!maps_) maps_ = std::make_unique<Maps>();
    return *maps_;
}

void NodeMeta::note_input_pin() {
    if (input_order.size() < mapped_from) return;
    note_newest(maps().inputs, input_order, mapped_from, [this](PinRef p) -> std::string_view {
        return p.kind == PinKind::Flow ? flow_inputs[p.index] : data_inputs[p.index].name;
    });
}

void NodeMeta::note_output_pin() {
    if (output_order.size() < mapped_from) return;
    note_newest(maps().outputs, output_order, mapped_from, [this](PinRef p) -> std::string_view {
        return p.kind == PinKind::Flow ? flow_outputs[p.index] : data_outputs[p.index].name;
    });
}

const NodeMeta::FirstPins* NodeMeta::first_input(std::string_view name, bool& mapped) const {
    mapped = input_order.size() >= mapped_from;
    return mapped && maps_ ? find_first(maps_->inputs, input_order, mapped_from, name, mapped) : nullptr;
}

const NodeMeta::FirstPins* NodeMeta::first_output(std::string_view name, bool& mapped) const {
    mapped = output_order.size() >= mapped_from;
    return mapped && maps_ ? find_first(maps_->outputs, output_order, mapped_from, name, mapped) : nullptr;
}

void NodeMeta::reserve(std::size_t flow_in, std::size_t data_in, std::size_t flow_out, std::size_t data_out) {
    flow_inputs.reserve(flow_in);
    data_inputs.reserve(data_in);
    input_order.reserve(flow_in + data_in);
    flow_outputs.reserve(flow_out);
    data_outputs.reserve(data_out);
    output_order.reserve(flow_out + data_out);
}

void NodeMeta::add_input_pin(std::string name, DataTypeId type) {
    if (type.is_flow()) {
        input_order.push_back({PinKind::Flow, flow_inputs.size()});
        flow_inputs.push_back(std::move(name));
    } else {
        input_order.push_back({PinKind::Data, data_inputs.size()});
        data_inputs.push_back({type, std::move(name), nullptr});
    }
    note_input_pin();
}

void NodeMeta::add_output_pin(std::string name, DataTypeId type) {
    if (type.is_flow()) {
        output_order.push_back({PinKind::Flow, flow_outputs.size()});
        flow_outputs.push_back(std::move(name));
    } else {
        output_order.push_back({PinKind::Data, data_outputs.size()});
        data_outputs.push_back({std::move(name), type});
    }
    note_output_pin();
}

void NodeMeta::set_input_value(std::size_t data_index, std::shared_ptr<const boost::json::value> value) {
    if (data_index >= data_inputs.size()) support::fatal("data input index out of range");
    data_inputs[data_index].value = std::move(value);  // none: the input has no constant
}

const boost::json::value& NodeMeta::input_value(std::size_t data_index) const {
    static const boost::json::value none;
    if (data_index >= data_inputs.size()) support::fatal("data input index out of range");
    const auto& value = data_inputs[data_index].value;
    return value ? *value : none;
}

std::optional<DataTypeId> NodeMeta::find_input_pin(std::string_view name) const {
    bool mapped = false;
    if (const FirstPins* first = first_input(name, mapped))
        return first->first == PinKind::Flow ? DataTypeId::flow() : checked(data_inputs, first->data).type;
    if (mapped) return std::nullopt;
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
    bool mapped = false;
    if (const FirstPins* first = first_output(name, mapped))
        return first->first == PinKind::Flow ? DataTypeId::flow() : checked(data_outputs, first->data).type;
    if (mapped) return std::nullopt;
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

namespace {

// A mapped side's answer: the index of the first pin of that kind and name, if any.
template <class FirstPins>
std::optional<std::size_t> mapped_index(const FirstPins* first, std::uint32_t FirstPins::*kind) {
    if (first == nullptr || first->*kind == UINT32_MAX) return std::nullopt;
    return first->*kind;
}

template <class List, class NameOf>
std::optional<std::size_t> scan_index(const List& list, std::string_view name, const NameOf& name_of) {
    for (std::size_t i = 0; i < list.size(); ++i)
        if (name_of(list[i]) == name) return i;
    return std::nullopt;
}

std::string_view name_of_input(const DataInputMeta& d) { return d.name; }
std::string_view name_of_output(const DataOutputMeta& d) { return d.name; }
std::string_view name_of_flow(const std::string& s) { return s; }

}  // namespace

std::optional<std::size_t> NodeMeta::data_input_index(std::string_view name) const {
    bool mapped = false;
    const FirstPins* first = first_input(name, mapped);
    return mapped ? mapped_index(first, &FirstPins::data) : scan_index(data_inputs, name, name_of_input);
}
std::optional<std::size_t> NodeMeta::data_output_index(std::string_view name) const {
    bool mapped = false;
    const FirstPins* first = first_output(name, mapped);
    return mapped ? mapped_index(first, &FirstPins::data) : scan_index(data_outputs, name, name_of_output);
}
std::optional<std::size_t> NodeMeta::flow_input_index(std::string_view name) const {
    bool mapped = false;
    const FirstPins* first = first_input(name, mapped);
    return mapped ? mapped_index(first, &FirstPins::flow) : scan_index(flow_inputs, name, name_of_flow);
}
std::optional<std::size_t> NodeMeta::flow_output_index(std::string_view name) const {
    bool mapped = false;
    const FirstPins* first = first_output(name, mapped);
    return mapped ? mapped_index(first, &FirstPins::flow) : scan_index(flow_outputs, name, name_of_flow);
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

void NodeMetaTable::reserve(std::size_t nodes) {
    slots_.reserve(nodes);
    by_name_.reserve(nodes);
}

NodeMetaTable::Slot& NodeMetaTable::slot(std::uint32_t index) {
    if (index >= slots_.size()) slots_.resize(std::size_t{index} + 1);
    return slots_[index];
}

void NodeMetaTable::insert(NodeId id, NodeMeta meta) {
    if (id.version == 0) support::fatal("node key without a version");
    Slot& s = slot(id.index);
    s.version = id.version;
    s.meta = std::move(meta);
}

std::string_view NodeMetaTable::type_name(std::string_view name) {
    auto it = type_names_.find(name);
    if (it == type_names_.end()) it = type_names_.emplace(name).first;
    return *it;
}

void NodeMetaTable::insert_name(std::string name, NodeId id) {
    Slot& s = slot(id.index);
    const auto entry = by_name_.insert_or_assign(std::move(name), id).first;
    s.name = entry->first;
    s.named = id;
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
    const Slot& s = slots_[id.index];
    if (s.named != id) return std::nullopt;
    return std::string_view(s.name);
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
