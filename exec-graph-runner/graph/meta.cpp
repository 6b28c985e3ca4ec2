/*
 * Keeps the pin layout of each node and finds nodes and pins by id or name. A NodeMeta stores its
 * pins in one vector as four consecutive groups, flow inputs, data inputs, flow outputs and data
 * outputs, bounded by ends_. Each pin also records its position among all the pins of its side, so
 * declaration order can be rebuilt. Small sides are searched by scanning; a side that reaches
 * mapped_from pins is answered from name maps that must follow every pin change. NodeMetaTable
 * holds these records in slots addressed by node index and checked by version, with a separate
 * name lookup.
 */
#include "exec-graph-runner/graph/meta.hpp"

#include <boost/json/value.hpp>

#include "exec-graph-toolbox/signature.hpp"
#include "support/error.hpp"

namespace exec_graph_runner::graph {

NodeMeta::NodeMeta() = default;
NodeMeta::NodeMeta(NodeMeta&&) noexcept = default;
NodeMeta& NodeMeta::operator=(NodeMeta&&) noexcept = default;
NodeMeta::~NodeMeta() = default;

namespace {

// Groups 0 and 1 are the inputs, 2 and 3 the outputs; the even one of each pair is flow. The tests
// g < 2 and g % 2 in this code depend on that numbering.
constexpr PinKind kind_of_group(int g) { return g % 2 == 0 ? PinKind::Flow : PinKind::Data; }

}  // namespace

// Replaces all pins. Inputs declared as flow a, data x, flow b with one data output y are stored
// as a, b, x, y with positions 0, 2, 1, 0, and ends_ becomes 2, 3, 3, 4. Constants set before are
// dropped, since each pin is rebuilt without a value.
void NodeMeta::assign_pins(std::span<const exec_graph_toolbox::signature::TypedPin> inputs,
                           std::span<const exec_graph_toolbox::signature::TypedPin> outputs) {
    pins_.clear();
    pins_.reserve(inputs.size() + outputs.size());
    // Group by group: each pass takes the pins of one kind of one side, in order.
    for (int g = 0; g < 4; ++g) {
        const auto side = g < 2 ? inputs : outputs;
        const bool flow = kind_of_group(g) == PinKind::Flow;
        for (std::size_t i = 0; i < side.size(); ++i) {
            if (side[i].type.is_flow() != flow) continue;
            pins_.push_back(PinMeta{std::string(side[i].name), side[i].type, nullptr, static_cast<std::uint32_t>(i)});
        }
        ends_[g] = static_cast<std::uint32_t>(pins_.size());
    }
    remap();
}

// Appends a pin to the end of group g, which also makes it the last declared pin of its side. The
// type has to agree with the kind of g, as the two add methods ensure by choosing the group from
// it.
void NodeMeta::insert_pin(int g, std::string name, DataTypeId type) {
    const bool inputs = g < 2;
    // Read before the insertion: the old size of the side is the new pin's position.
    const auto position = side_size(inputs);
    pins_.insert(pins_.begin() + ends_[g], PinMeta{std::move(name), type, nullptr, position});
    // Groups after g shift by one in pins_, so their ends move too. Map entries stay right because
    // they hold indexes relative to the group's start, not to the vector.
    for (int later = g; later < 4; ++later) ++ends_[later];
    const std::size_t size = std::size_t{position} + 1;
    if (size < mapped_from) return;
    if (size == mapped_from) {
        // The side has just reached the threshold and none of its earlier pins are in a map yet,
        // so everything is indexed at once; later pins are added one at a time below.
        remap();
        return;
    }
    // The newest pin of a mapped side: the first of its name only when the name is new.
    if (!maps_) maps_ = std::make_unique<Maps>();
    PinNames& names = inputs ? maps_->inputs : maps_->outputs;
    const PinKind kind = kind_of_group(g);
    auto [it, fresh] = names.try_emplace(pins_[ends_[g] - 1].name, FirstPins{kind, position});
    auto& index = kind == PinKind::Flow ? it->second.flow : it->second.data;
    // A repeated name of the same kind keeps the index of the earlier pin. A name known only for
    // the other kind gets this index filled in, while its first pin stays, because the new
    // position is the highest.
    if (index == no_pin) index = ends_[g] - 1 - begin(g);
}

void NodeMeta::add_input_pin(std::string name, DataTypeId type) {
    insert_pin(type.is_flow() ? flow_in : data_in, std::move(name), type);
}

void NodeMeta::add_output_pin(std::string name, DataTypeId type) {
    insert_pin(type.is_flow() ? flow_out : data_out, std::move(name), type);
}

// Rebuilds the maps from pins_. When only one side is large enough, the other side's map stays
// empty, so a lookup must look at the side's size before it trusts a missing name.
void NodeMeta::remap() {
    const bool map_in = side_size(true) >= mapped_from;
    const bool map_out = side_size(false) >= mapped_from;
    if (!map_in && !map_out) {
        maps_.reset();
        return;
    }
    maps_ = std::make_unique<Maps>();
    for (int g = 0; g < 4; ++g) {
        if (!(g < 2 ? map_in : map_out)) continue;
        PinNames& names = g < 2 ? maps_->inputs : maps_->outputs;
        if (g % 2 == 0) names.reserve(side_size(g < 2) * 2);
        const PinKind kind = kind_of_group(g);
        for (std::uint32_t i = begin(g); i < ends_[g]; ++i) {
            const PinMeta& pin = pins_[i];
            auto& entry = names.try_emplace(pin.name, FirstPins{kind, pin.position}).first->second;
            // Flow pins are visited before data pins, whatever their declared order. With data x
            // at position 0 and flow x at 1, the flow pass records flow as first and the data pass
            // then corrects it to data, keeping the flow index already found.
            if (pin.position < entry.first_position) entry = FirstPins{kind, pin.position, entry.flow, entry.data};
            auto& index = kind == PinKind::Flow ? entry.flow : entry.data;
            if (index == no_pin) index = i - begin(g);
        }
    }
}

// A null result has two meanings, told apart by mapped: true says the name does not exist on that
// side, false says the caller has to scan the pins itself. The pointer leads into maps_, which
// remap replaces.
const NodeMeta::FirstPins* NodeMeta::first_entry(bool inputs, std::string_view name, bool& mapped) const {
    mapped = side_size(inputs) >= mapped_from;
    if (!mapped || !maps_) return nullptr;
    const PinNames& names = inputs ? maps_->inputs : maps_->outputs;
    const auto it = names.find(name);
    return it == names.end() ? nullptr : &it->second;
}

// The index counts data inputs only. With one flow and two data inputs, index 1 reaches pins_[2],
// while index 2 would land on the first output, hence the range check before the write.
void NodeMeta::set_input_value(std::size_t data_index, std::shared_ptr<const boost::json::value> value) {
    if (data_index >= data_inputs().size()) support::fatal("data input index out of range");
    pins_[begin(data_in) + data_index].value = std::move(value);  // none: the input has no constant
}

// An input without a constant yields a shared JSON null, so callers can't tell it from a constant
// that is itself null.
const boost::json::value& NodeMeta::input_value(std::size_t data_index) const {
    static const boost::json::value none;
    if (data_index >= data_inputs().size()) support::fatal("data input index out of range");
    const auto& value = data_inputs()[data_index].value;
    return value ? *value : none;
}

// The first pin of that name on a side in declaration order: the earlier of the first of
// each kind.
std::optional<PinRef> NodeMeta::first_pin(bool inputs, std::string_view name) const {
    bool mapped = false;
    if (const FirstPins* first = first_entry(inputs, name, mapped)) {
        return PinRef{first->first, first->first == PinKind::Flow ? first->flow : first->data};
    }
    if (mapped) return std::nullopt;
    const int flow_group = inputs ? flow_in : flow_out;
    const auto flow = first_index(flow_group, name);
    const auto data = first_index(flow_group + 1, name);
    if (!flow && !data) return std::nullopt;
    if (!data) return PinRef{PinKind::Flow, *flow};
    if (!flow) return PinRef{PinKind::Data, *data};
    const std::uint32_t flow_position = pins_[begin(flow_group) + *flow].position;
    const std::uint32_t data_position = pins_[begin(flow_group + 1) + *data].position;
    // Positions are unique within a side, so there is no tie. A flow pin at position 3 and a data
    // pin of the same name at position 1 give the data pin.
    return flow_position < data_position ? PinRef{PinKind::Flow, *flow} : PinRef{PinKind::Data, *data};
}

std::optional<std::size_t> NodeMeta::first_index(int g, std::string_view name) const {
    const std::span<const PinMeta> pins = group(g);
    for (std::size_t i = 0; i < pins.size(); ++i)
        if (pins[i].name == name) return i;
    return std::nullopt;
}

// The name decides first and the kind second: when a flow and a data input share a name, the type
// returned is that of the one declared earlier.
std::optional<DataTypeId> NodeMeta::find_input_pin(std::string_view name) const {
    const auto pin = first_pin(true, name);
    if (!pin) return std::nullopt;
    return pin->kind == PinKind::Flow ? DataTypeId::flow() : data_inputs()[pin->index].type;
}

std::optional<DataTypeId> NodeMeta::find_output_pin(std::string_view name) const {
    const auto pin = first_pin(false, name);
    if (!pin) return std::nullopt;
    return pin->kind == PinKind::Flow ? DataTypeId::flow() : data_outputs()[pin->index].type;
}

namespace {

// A mapped side's answer: the index of the first pin of that kind and name, if any.
template <class FirstPins>
std::optional<std::size_t> mapped_index(const FirstPins* first, std::uint32_t FirstPins::*kind) {
    // The name may exist on this side only as a pin of the other kind; UINT32_MAX marks that case.
    if (first == nullptr || first->*kind == UINT32_MAX) return std::nullopt;
    return first->*kind;
}

}  // namespace

// Unlike first_pin, this looks at one kind only, so a data input is found even when a flow input
// of the same name was declared before it.
std::optional<std::size_t> NodeMeta::data_input_index(std::string_view name) const {
    bool mapped = false;
    const FirstPins* first = first_entry(true, name, mapped);
    return mapped ? mapped_index(first, &FirstPins::data) : first_index(data_in, name);
}
std::optional<std::size_t> NodeMeta::data_output_index(std::string_view name) const {
    bool mapped = false;
    const FirstPins* first = first_entry(false, name, mapped);
    return mapped ? mapped_index(first, &FirstPins::data) : first_index(data_out, name);
}
std::optional<std::size_t> NodeMeta::flow_input_index(std::string_view name) const {
    bool mapped = false;
    const FirstPins* first = first_entry(true, name, mapped);
    return mapped ? mapped_index(first, &FirstPins::flow) : first_index(flow_in, name);
}
std::optional<std::size_t> NodeMeta::flow_output_index(std::string_view name) const {
    bool mapped = false;
    const FirstPins* first = first_entry(false, name, mapped);
    return mapped ? mapped_index(first, &FirstPins::flow) : first_index(flow_out, name);
}

namespace {

// One side's pins put back in declaration order, each made by `make(kind, index in kind, pin)`.
template <class Out, class Make>
std::vector<Out> in_declaration_order(std::span<const PinMeta> flow, std::span<const PinMeta> data, const Make& make) {
    // Slots start default-constructed and each is overwritten once, because the positions of a
    // side run from 0 without gaps. Flow positions 0 and 2 with data position 1 yield flow 0, data
    // 0, flow 1.
    std::vector<Out> out(flow.size() + data.size());
    const auto place = [&](PinKind kind, std::span<const PinMeta> pins) {
        for (std::size_t i = 0; i < pins.size(); ++i) {
            if (pins[i].position >= out.size()) support::fatal("node pin position outside its side");
            out[pins[i].position] = make(kind, i, pins[i]);
        }
    };
    place(PinKind::Flow, flow);
    place(PinKind::Data, data);
    return out;
}

PinRef pin_ref(PinKind kind, std::size_t index, const PinMeta&) { return PinRef{kind, index}; }
NamedPin named_pin(PinKind kind, std::size_t, const PinMeta& pin) {
    return NamedPin{pin.name, kind == PinKind::Flow ? DataTypeId::flow() : pin.type};
}

}  // namespace

std::vector<PinRef> NodeMeta::input_order() const {
    return in_declaration_order<PinRef>(flow_inputs(), data_inputs(), pin_ref);
}
std::vector<PinRef> NodeMeta::output_order() const {
    return in_declaration_order<PinRef>(flow_outputs(), data_outputs(), pin_ref);
}
std::vector<NamedPin> NodeMeta::input_pins() const {
    return in_declaration_order<NamedPin>(flow_inputs(), data_inputs(), named_pin);
}
std::vector<NamedPin> NodeMeta::output_pins() const {
    return in_declaration_order<NamedPin>(flow_outputs(), data_outputs(), named_pin);
}

NodeMetaTable::NodeMetaTable() = default;
NodeMetaTable::NodeMetaTable(NodeMetaTable&&) noexcept = default;
NodeMetaTable& NodeMetaTable::operator=(NodeMetaTable&&) noexcept = default;
NodeMetaTable::~NodeMetaTable() = default;

// The slot vector is sized by the highest node index, not by the number of nodes, so it can still
// grow past this when indexes have gaps.
void NodeMetaTable::reserve(std::size_t nodes) {
    slots_.reserve(nodes);
    by_name_.reserve(nodes);
}

// Creates the slot on demand. Growth may move all slots, so references from here and pointers from
// get must not be kept across insert or insert_name. The sum is done in size_t, so the largest
// index can't wrap to 0.
NodeMetaTable::Slot& NodeMetaTable::slot(std::uint32_t index) {
    if (index >= slots_.size()) slots_.resize(std::size_t{index} + 1);
    return slots_[index];
}

// Reusing an index with a new version makes the older id stop resolving. The slot's name is left
// alone, so it may be set before or after the node itself.
void NodeMetaTable::insert(NodeId id, NodeMeta meta) {
    if (id.version == 0) support::fatal("node key without a version");
    Slot& s = slot(id.index);
    s.version = id.version;
    s.meta = std::move(meta);
}

// Stores each distinct type name once and returns a view of the stored copy, which doesn't depend
// on the caller's string.
std::string_view NodeMetaTable::type_name(std::string_view name) {
    auto it = type_names_.find(name);
    if (it == type_names_.end()) it = type_names_.emplace(name).first;
    return *it;
}

// With a duplicate name the lookup by name gives the latest id, while the earlier node still
// reports that name for itself.
void NodeMetaTable::insert_name(std::string name, NodeId id) {
    Slot& s = slot(id.index);
    const auto entry = by_name_.insert_or_assign(std::move(name), id).first;
    // Taken from the map's key, since the argument has been moved from.
    s.name = entry->first;
    s.named = id;
}

// Version 0 matches nothing, so a slot that was created but never filled is not returned as a
// node.
const NodeMeta* NodeMetaTable::get(NodeId id) const noexcept {
    if (id.index >= slots_.size() || id.version == 0 || slots_[id.index].version != id.version) return nullptr;
    return &slots_[id.index].meta;
}
NodeMeta* NodeMetaTable::get_mut(NodeId id) noexcept {
    return const_cast<NodeMeta*>(static_cast<const NodeMetaTable*>(this)->get(id));
}

// Returns the id as it was stored, without checking that its node is still current; get does that
// check.
std::optional<NodeId> NodeMetaTable::node_key_by_name(std::string_view name) const {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string_view> NodeMetaTable::node_name_of(NodeId id) const {
    if (get(id) == nullptr) return std::nullopt;
    const Slot& s = slots_[id.index];
    // The name belongs to one version of the slot. If index 5 was named at version 1 and refilled
    // at version 2, the new node has no name until insert_name is called for it.
    if (s.named != id) return std::nullopt;
    return std::string_view(s.name);
}

std::optional<std::string_view> NodeMetaTable::node_type_name(NodeId id) const {
    const NodeMeta* m = get(id);
    return m ? std::optional<std::string_view>(m->type_name) : std::nullopt;
}
// No value means the id is unknown or outdated; a known node without flow inputs gives 0.
std::optional<std::size_t> NodeMetaTable::flow_input_count(NodeId id) const {
    const NodeMeta* m = get(id);
    return m ? std::optional<std::size_t>(m->flow_inputs().size()) : std::nullopt;
}
// The index is within the flow inputs, not the declared position. The view points into the pin's
// own string, so it must not be kept across changes to the node's pins.
std::optional<std::string_view> NodeMetaTable::flow_input_name(NodeId id, std::size_t i) const {
    const NodeMeta* m = get(id);
    if (!m || i >= m->flow_inputs().size()) return std::nullopt;
    return std::string_view(m->flow_inputs()[i].name);
}
std::optional<std::string_view> NodeMetaTable::data_input_name(NodeId id, std::size_t i) const {
    const NodeMeta* m = get(id);
    if (!m || i >= m->data_inputs().size()) return std::nullopt;
    return std::string_view(m->data_inputs()[i].name);
}
std::optional<DataTypeId> NodeMetaTable::data_input_type(NodeId id, std::size_t i) const {
    const NodeMeta* m = get(id);
    if (!m || i >= m->data_inputs().size()) return std::nullopt;
    return m->data_inputs()[i].type;
}
std::optional<std::size_t> NodeMetaTable::flow_output_count(NodeId id) const {
    const NodeMeta* m = get(id);
    return m ? std::optional<std::size_t>(m->flow_outputs().size()) : std::nullopt;
}
std::optional<std::string_view> NodeMetaTable::flow_output_name(NodeId id, std::size_t i) const {
    const NodeMeta* m = get(id);
    if (!m || i >= m->flow_outputs().size()) return std::nullopt;
    return std::string_view(m->flow_outputs()[i].name);
}
std::optional<std::size_t> NodeMetaTable::data_output_count(NodeId id) const {
    const NodeMeta* m = get(id);
    return m ? std::optional<std::size_t>(m->data_outputs().size()) : std::nullopt;
}
// Takes the same numbering that data_output_index returns: for outputs declared as flow, data,
// data, index 0 names the second one.
std::optional<std::string_view> NodeMetaTable::data_output_name(NodeId id, std::size_t i) const {
    const NodeMeta* m = get(id);
    if (!m || i >= m->data_outputs().size()) return std::nullopt;
    return std::string_view(m->data_outputs()[i].name);
}

}  // namespace exec_graph_runner::graph
