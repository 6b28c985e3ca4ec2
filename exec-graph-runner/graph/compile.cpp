// The compile step: a built graph's flow nodes become blocks of instructions (see
// graph/program.hpp). It walks each flow node's inputs as the stepper gathers them, depth first
// in input order, each pure node once, counting the steps the stepper would count, and gives
// every activation the instruction its executor's code names. Then, within each block:
// - a pure node whose outputs cannot change is not run: a value function of constants is
//   computed here, once (a literal node, `2 * 3`), and one of a function's parameters once
//   per start (`Program::invariants`); its consumers read the value where it is kept;
// - a local variable's value is read in its memory slot by the instructions that use it;
// - the last pure instruction before a store into a local variable writes the variable itself;
// - an operation whose first operand is the variable being stored, or a register nothing
//   reads afterwards, may consume it: a text or an array that nothing else holds grows in place.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "exec-graph-runner/core/type_info.hpp"
#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/graph/program.hpp"
#include "exec-graph-runner/graph/state.hpp"

namespace exec_graph_runner::graph {

namespace {

using Op = node::FastCode::Op;

// How deep a chain of pure nodes may be for the compile step's walk; a deeper one leaves its
// block to the stepper.
constexpr std::uint32_t max_depth = 256;

// The instruction of a pure node's executor code, when the node has the pins it works on.
std::optional<Code> pure_code(const node::FastCode& c, std::size_t inputs, std::uint64_t outputs, std::uint64_t memory) {
    auto binary = [&](Code code) -> std::optional<Code> {
        if (inputs == 2 && outputs >= 1) return code;
        return std::nullopt;
    };
    switch (c.op) {
        case Op::AddI64: return binary(Code::AddI64);
        case Op::SubI64: return binary(Code::SubI64);
        case Op::MulI64: return binary(Code::MulI64);
        case Op::DivI64: return binary(Code::DivI64);
        case Op::RemI64: return binary(Code::RemI64);
        case Op::AddF64: return binary(Code::AddF64);
        case Op::SubF64: return binary(Code::SubF64);
        case Op::MulF64: return binary(Code::MulF64);
        case Op::DivF64: return binary(Code::DivF64);
        case Op::IntegerToFloat:
            if (inputs == 1 && outputs >= 1) return Code::IntToF64;
            return std::nullopt;
        case Op::LessI64: return binary(Code::LessI64);
        case Op::LessEqualI64: return binary(Code::LessEqualI64);
        case Op::GreaterI64: return binary(Code::GreaterI64);
        case Op::GreaterEqualI64: return binary(Code::GreaterEqualI64);
        case Op::EqualI64: return binary(Code::EqualI64);
        case Op::NotEqualI64: return binary(Code::NotEqualI64);
        case Op::LessF64: return binary(Code::LessF64);
        case Op::LessEqualF64: return binary(Code::LessEqualF64);
        case Op::GreaterF64: return binary(Code::GreaterF64);
        case Op::GreaterEqualF64: return binary(Code::GreaterEqualF64);
        case Op::EqualF64: return binary(Code::EqualF64);
        case Op::NotEqualF64: return binary(Code::NotEqualF64);
        case Op::EqualBool: return binary(Code::EqualBool);
        case Op::NotEqualBool: return binary(Code::NotEqualBool);
        case Op::ConcatText:
            if (inputs >= 2 && outputs >= 1) return Code::Concat;
            return std::nullopt;
        case Op::ArrayAdd:
            if (inputs == 2 && outputs == 2 && c.array != nullptr && c.array->add != nullptr) return Code::ArrayAdd;
            return std::nullopt;
        case Op::ArraySet:
            if (inputs == 3 && outputs == 1 && c.array != nullptr && c.array->set != nullptr) return Code::ArraySet;
            return std::nullopt;
        case Op::LoadLocal:
            if (outputs >= 1 && memory >= 1) return Code::LoadLocal;
            return std::nullopt;
        case Op::LoadCell:
            if (outputs >= 1 && c.cells != nullptr && c.entry != nullptr) return Code::LoadCell;
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

// The instruction of a flow node's executor code, likewise.
std::optional<Code> flow_code(const node::FastCode& c, std::size_t inputs, std::uint64_t outputs,
                              std::uint64_t outflows, std::uint64_t memory) {
    switch (c.op) {
        case Op::Branch:
            if (inputs >= 1 && outflows >= 2) return Code::Branch;
            return std::nullopt;
        case Op::Loop:
            if (inputs >= 1 && outflows >= 2) return Code::Loop;
            return std::nullopt;
        case Op::StoreLocal:
            if (inputs >= 2 && memory >= 1) return Code::StoreLocal;
            return std::nullopt;
        case Op::StoreCell:
            if (inputs >= 2 && c.cells != nullptr && c.entry != nullptr) return Code::StoreCell;
            return std::nullopt;
        case Op::Sequence:
            if (c.count != 0 && outflows == c.count && memory >= 1) return Code::Sequence;
            return std::nullopt;
        case Op::ForEach:
            if (inputs >= 1 && outputs >= 2 && outflows >= 2 && memory >= 1) return Code::ForEach;
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

// The nodes in an order where each outflow leads to a later node unless it closes a cycle: the
// reverse postorder of a walk along the outflows from the entry nodes, then from every node not
// reached yet, each in index order. The interpreter's passage into a block at or before the one
// left looks at the step limit (the flow may go round there), one into a later block does not.
std::vector<std::uint32_t> flow_order(const Graph& g) {
    const std::size_t n = g.nodes.size();
    std::vector<bool> seen(n, false);
    std::vector<std::uint32_t> order;
    order.reserve(n);
    struct At {
        std::uint32_t node;
        std::uint32_t outflow;
    };
    std::vector<At> walk;
    auto from = [&](std::uint32_t root) {
        if (seen[root]) return;
        seen[root] = true;
        walk.push_back(At{root, 0});
        while (!walk.empty()) {
            At& at = walk.back();
            const NodeSlot& slot = g.nodes[at.node];
            if (at.outflow == slot.outflows_count) {
                order.push_back(at.node);
                walk.pop_back();
                continue;
            }
            const Outflow& o = g.outflows[slot.outflows_begin + at.outflow++];
            if (g.node(o.target) != nullptr && !seen[o.target.index]) {
                seen[o.target.index] = true;
                walk.push_back(At{o.target.index, 0});
            }
        }
    };
    for (std::uint32_t i = 0; i < n; ++i)
        if (g.nodes[i].kind == NodeSlotKind::EventEntry || g.nodes[i].kind == NodeSlotKind::FunctionEntry) from(i);
    for (std::uint32_t i = 0; i < n; ++i) from(i);
    std::reverse(order.begin(), order.end());
    return order;
}

// Instructions run by the executor itself, which may do anything its node may do.
bool generic(Code c) noexcept { return c == Code::Kernel || c == Code::Call || c == Code::FlowCall; }

// Instructions whose output is always a scalar stored inline (nothing to drop after the block).
bool scalar_output(Code c) noexcept { return c <= Code::NotEqualBool; }

class Compiler {
public:
    Compiler(Graph& g, Program& p) : g_(g), p_(p) {
        // The data types whose values are stored inline: a register of such a pin holds
        // nothing to drop once its block is done.
        for (std::uint32_t i = 0; i < g.memory_keys.size(); ++i)
            first_of_key_.try_emplace(std::uint64_t{g.memory_keys[i].version} << 32 | g.memory_keys[i].index, i);
        std::unique_ptr<const RegistryLink::Access> access = g.registry ? g.registry->read() : nullptr;
        if (access != nullptr) {
            for (const core::TypeInfo* type : {&core::type_of<std::int64_t>(), &core::type_of<double>(), &core::type_of<bool>()})
                if (const std::optional<DataTypeId> id = access->data_type_of(*type)) inline_types_.push_back(*id);
        }
    }

    void compile_all() {
        p_.block_of.assign(g_.nodes.size(), no_block);
        for (const std::uint32_t i : flow_order(g_)) {
            const NodeSlot& slot = g_.nodes[i];
            if (slot.kind != NodeSlotKind::Sync || slot.pure) continue;
            compile_block(NodeId{i, slot.version}, slot);
        }
    }

private:
    // What a block's attempt added, to take back when it fails.
    struct Mark {
        std::size_t code, sites, operands, deps, checks, invariants, entry_checks;
    };
    Mark mark() const {
        return {p_.code.size(),   p_.sites.size(),      p_.operands.size(),    p_.dep_requesters.size(),
                p_.checks.size(), p_.invariants.size(), p_.entry_checks.size()};
    }
    void roll_back(const Mark& m) {
        p_.code.resize(m.code);
        p_.sites.resize(m.sites);
        p_.operands.resize(m.operands);
        p_.dep_requesters.resize(m.deps);
        p_.checks.resize(m.checks);
        for (std::size_t i = m.invariants; i < p_.invariants.size(); ++i) invariant_.erase(p_.invariants[i].node.index);
        p_.invariants.resize(m.invariants);
        p_.entry_checks.resize(m.entry_checks);
    }

    void compile_block(NodeId self, const NodeSlot& slot) {
        const Mark m = mark();
        visited_.clear();
        path_.clear();
        steps_ = 1;
        Block block;
        block.node = self;
        block.code_begin = static_cast<std::uint32_t>(p_.code.size());
        block.deps_begin = static_cast<std::uint32_t>(p_.dep_requesters.size());
        block.checks_begin = static_cast<std::uint32_t>(p_.checks.size());
        deps_begin_ = block.deps_begin;
        checks_begin_ = block.checks_begin;
        const std::span<const InputRef> inputs = g_.inputs_of(slot);
        bool ok = true;
        for (const InputRef& in : inputs) {
            // A node that reads its own outputs would see them change under it.
            if (in.kind == InputRef::Kind::Link && !in.source_pure && in.slot - slot.output_base < slot.output_count) ok = false;
            if (!ok || !visit(in, self, 0)) {
                ok = false;
                break;
            }
        }
        drop_trailing_checks(block.code_begin);
        if (!ok) {
            roll_back(m);
            return;
        }
        block.deps_count = static_cast<std::uint32_t>(p_.dep_requesters.size()) - block.deps_begin;
        block.steps = steps_;

        // The flow node's own instruction.
        Site site;
        site.node = self;
        site.slot = &slot;
        site.code = slot.sync->fast_code();
        site.steps = steps_;
        site.deps = block.deps_count;
        Instruction ins;
        ins.site = static_cast<std::uint32_t>(p_.sites.size());
        ins.code = flow_code(site.code, inputs.size(), slot.output_count, slot.outflows_count, slot.memory_count)
                       .value_or(Code::FlowCall);
        ins.operands_begin = static_cast<std::uint32_t>(p_.operands.size());
        ins.operands_count = static_cast<std::uint32_t>(inputs.size());
        for (const InputRef& in : inputs) p_.operands.push_back(operand_of(in));
        switch (ins.code) {
            case Code::StoreLocal:
            case Code::Sequence:
                ins.out = memory_operand(slot, 0);
                break;
            case Code::ForEach:
                ins.out = Operand{Operand::Base::Fixed, static_cast<std::uint32_t>(slot.output_base)};
                ins.owner = memory_operand(slot, 0);
                break;
            default:
                if (slot.output_count != 0)
                    ins.out = Operand{Operand::Base::Fixed, static_cast<std::uint32_t>(slot.output_base)};
                break;
        }
        block.reentry_pin = site.code.pin;
        p_.sites.push_back(site);
        p_.code.push_back(ins);
        block.code_count = static_cast<std::uint32_t>(p_.code.size()) - block.code_begin;

        refine(block);
        block.checks_count = static_cast<std::uint32_t>(p_.checks.size()) - block.checks_begin;
        block.code_count = static_cast<std::uint32_t>(p_.code.size()) - block.code_begin;
        block.clears_begin = static_cast<std::uint32_t>(p_.clears.size());
        for (std::uint32_t i = block.code_begin; i + 1 < block.code_begin + block.code_count; ++i) {
            const Instruction& pure = p_.code[i];
            if (scalar_output(pure.code) || pure.code == Code::Check) continue;
            const Site& s = p_.sites[pure.site];
            const NodeMeta* meta = g_.meta ? g_.meta->nodes.get(s.node) : nullptr;
            for (std::uint32_t k = 0; k < s.slot->output_count; ++k) {
                // A direct output is the variable's. A pin of a type stored inline may still
                // carry another type (a variable holds what it was last given), whose value
                // then stays in the register until the next activation replaces it: it costs
                // memory for a while, and a copy where the value would grow in place.
                if (k == 0 && (pure.flags & direct_output) != 0) continue;
                if (meta != nullptr && k < meta->data_outputs().size() &&
                    std::find(inline_types_.begin(), inline_types_.end(), meta->data_outputs()[k].type) != inline_types_.end())
                    continue;
                p_.clears.push_back(s.registers + k);
            }
        }
        block.clears_count = static_cast<std::uint32_t>(p_.clears.size()) - block.clears_begin;
        p_.block_of[self.index] = static_cast<std::uint32_t>(p_.blocks.size());
        p_.blocks.push_back(block);
    }

    // What the stepper's gathering does with one input of `requester`: true when the
    // compiled code can do the same.
    bool visit(const InputRef& in, NodeId requester, std::uint32_t depth) {
        switch (in.kind) {
            case InputRef::Kind::Unset:
                return false;
            case InputRef::Kind::Constant:
                return true;
            case InputRef::Kind::Link:
                break;
        }
        if (!in.source_pure) {
            if (!add_entry_check(in)) {
                // The stepper fails here when the slot is empty, before the pure nodes of the
                // inputs after this one run: a check here, unless the reader runs next.
                Instruction check;
                check.code = Code::Check;
                check.operands_begin = static_cast<std::uint32_t>(p_.operands.size());
                check.operands_count = 1;
                p_.operands.push_back(operand_of(in));
                p_.code.push_back(check);
            }
            return true;
        }
        if (visited_.contains(in.source.index)) return true;
        if (depth >= max_depth || std::find(path_.begin(), path_.end(), in.source.index) != path_.end()) return false;
        const NodeSlot* source = g_.node(in.source);
        if (source == nullptr || source->kind != NodeSlotKind::Sync || source->output_count == 0) return false;
        // Its first step; then its own inputs, each pure one evaluated and followed by its
        // step of gathering again; then it runs.
        ++steps_;
        path_.push_back(in.source.index);
        const std::span<const InputRef> inputs = g_.inputs_of(*source);
        const auto own_code = static_cast<std::uint32_t>(p_.code.size());
        for (const InputRef& dep : inputs)
            if (!visit(dep, in.source, depth + 1)) return false;
        drop_trailing_checks(own_code);
        path_.pop_back();
        visited_.insert(in.source.index);
        p_.dep_requesters.push_back(requester);

        const bool value_function = source->sync->value_function();
        if (!(value_function && (fold(in.source, *source, inputs) || hold_invariant(in.source, *source, inputs)))) {
            Site site;
            site.node = in.source;
            site.requester = requester;
            site.slot = source;
            site.code = source->sync->fast_code();
            site.steps = steps_;
            site.deps = static_cast<std::uint32_t>(p_.dep_requesters.size()) - deps_begin_;
            site.registers = registers_of(in.source, *source);
            Instruction ins;
            ins.site = static_cast<std::uint32_t>(p_.sites.size());
            ins.code = pure_code(site.code, inputs.size(), source->output_count, source->memory_count)
                           .value_or(source->fast != nullptr ? Code::Kernel : Code::Call);
            ins.operands_begin = static_cast<std::uint32_t>(p_.operands.size());
            ins.operands_count = static_cast<std::uint32_t>(inputs.size());
            for (const InputRef& dep : inputs) p_.operands.push_back(operand_of(dep));
            ins.out = Operand{Operand::Base::Register, site.registers};
            if (ins.code == Code::LoadLocal) ins.owner = memory_operand(*source, 0);
            p_.sites.push_back(site);
            p_.code.push_back(ins);
        }
        // The requester gathers again.
        ++steps_;
        return true;
    }

    // A fixed slot the block reads must hold a value when the block runs: a function's
    // parameters are written when it is called, all at once, and by nothing else, so they are
    // checked once when the compiled code is entered (true); an event's outputs, which another
    // event's program may run before, and a flow node's, where the block reads them (false).
    bool add_entry_check(const InputRef& in) {
        const NodeSlot* source = g_.node(in.source);
        const auto slot = static_cast<std::uint32_t>(in.slot);
        if (source == nullptr || source->kind != NodeSlotKind::FunctionEntry) return false;
        if (std::find(p_.entry_checks.begin(), p_.entry_checks.end(), slot) == p_.entry_checks.end())
            p_.entry_checks.push_back(slot);
        return true;
    }

    // The checks of a node's inputs that nothing follows up to the node's own instruction:
    // the node meets an empty operand itself, where the stepper would.
    void drop_trailing_checks(std::uint32_t from) {
        while (p_.code.size() > from && p_.code.back().code == Code::Check) p_.code.pop_back();
    }
    void add_check(Operand o) {
        const auto begin = p_.checks.begin() + checks_begin_;
        if (std::find(begin, p_.checks.end(), o) == p_.checks.end()) p_.checks.push_back(o);
    }

    // A memory slot's operand: the first place of its key among the graph's memory keys, so
    // that the nodes of one variable (a local variable's loads and stores) read and write one
    // operand.
    [[nodiscard]] Operand memory_operand(const NodeSlot& slot, std::uint32_t k) const {
        const MemoryKey key = g_.memory_keys[slot.memory_begin + k];
        return Operand{Operand::Base::Memory, first_of_key_.at(std::uint64_t{key.version} << 32 | key.index)};
    }

    std::uint32_t registers_of(NodeId node, const NodeSlot& slot) {
        auto it = registers_.find(node.index);
        if (it != registers_.end()) return it->second;
        const std::uint32_t first = p_.registers;
        p_.registers += static_cast<std::uint32_t>(slot.output_count);
        registers_.emplace(node.index, first);
        return first;
    }

    [[nodiscard]] Operand operand_of(const InputRef& in) const {
        switch (in.kind) {
            case InputRef::Kind::Unset:
                return {};
            case InputRef::Kind::Constant:
                return Operand{Operand::Base::Constant, static_cast<std::uint32_t>(&in - g_.inputs.data())};
            case InputRef::Kind::Link:
                break;
        }
        const auto output = static_cast<std::uint32_t>(in.source_output);
        if (!in.source_pure) return Operand{Operand::Base::Fixed, static_cast<std::uint32_t>(in.slot)};
        if (auto f = folded_.find(in.source.index); f != folded_.end())
            return Operand{Operand::Base::Folded, f->second + output};
        if (auto v = invariant_.find(in.source.index); v != invariant_.end())
            return Operand{Operand::Base::Invariant, v->second + output};
        return Operand{Operand::Base::Register, registers_.at(in.source.index) + output};
    }

    // Whether every input reads a value that cannot change: a constant or a folded output.
    [[nodiscard]] bool unchanging(std::span<const InputRef> inputs) const {
        return std::all_of(inputs.begin(), inputs.end(), [this](const InputRef& in) {
            return in.kind == InputRef::Kind::Constant ||
                   (in.kind == InputRef::Kind::Link && in.source_pure && folded_.contains(in.source.index));
        });
    }

    // Computes the outputs of the value function `source` once, where its inputs cannot
    // change, into `Program::folded`; false (nothing kept) when they can, or when the call
    // fails: the failure is then the activation's, each time it runs.
    bool fold(NodeId node, const NodeSlot& source, std::span<const InputRef> inputs) {
        if (folded_.contains(node.index)) return true;
        if (!unchanging(inputs)) return false;
        std::vector<const core::Value*> refs;
        refs.reserve(inputs.size());
        for (const InputRef& in : inputs)
            refs.push_back(in.kind == InputRef::Kind::Constant ? &in.constant
                                                               : &p_.folded[folded_.at(in.source.index) + in.source_output]);
        if (!fold_state_) fold_state_ = std::make_unique<GraphState>(RunTemplate{});
        GraphState& s = *fold_state_;
        std::vector<core::Value> outputs(source.output_count);
        std::optional<StackEntry> continuation;
        ExecContext ctx(node, pure_pin, {}, g_.memory_of(source), s, continuation,
                        core::InputRefs(refs.data(), refs.size()), outputs.data(), outputs.size());
        if (!source.sync->call(ctx)) return false;
        if (!std::all_of(outputs.begin(), outputs.end(), [](const core::Value& v) { return v.has_value(); })) return false;
        folded_.emplace(node.index, static_cast<std::uint32_t>(p_.folded.size()));
        for (core::Value& v : outputs) p_.folded.push_back(std::move(v));
        return true;
    }

    // Whether an input reads a function's parameter (its entry node's output).
    [[nodiscard]] bool parameter(const InputRef& in) const {
        if (in.kind != InputRef::Kind::Link || in.source_pure) return false;
        const NodeSlot* source = g_.node(in.source);
        return source != nullptr && source->kind == NodeSlotKind::FunctionEntry;
    }

    // Makes the value function `source` (with a kernel) one of the program's invariants when
    // every input reads a constant, a folded value, a parameter or another invariant's output.
    bool hold_invariant(NodeId node, const NodeSlot& source, std::span<const InputRef> inputs) {
        if (invariant_.contains(node.index)) return true;
        // Of constants alone it would fail at every start: it fails where the graph asks for it.
        if (source.fast == nullptr || unchanging(inputs)) return false;
        const bool fixed = std::all_of(inputs.begin(), inputs.end(), [this](const InputRef& in) {
            return in.kind == InputRef::Kind::Constant || parameter(in) ||
                   (in.kind == InputRef::Kind::Link && in.source_pure &&
                    (folded_.contains(in.source.index) || invariant_.contains(in.source.index)));
        });
        if (!fixed) return false;
        Invariant inv;
        inv.node = node;
        inv.slot = &source;
        inv.operands_begin = static_cast<std::uint32_t>(p_.operands.size());
        inv.operands_count = static_cast<std::uint32_t>(inputs.size());
        for (const InputRef& in : inputs) p_.operands.push_back(operand_of(in));
        inv.registers = p_.invariant_registers;
        p_.invariant_registers += static_cast<std::uint32_t>(source.output_count);
        invariant_.emplace(node.index, inv.registers);
        p_.invariants.push_back(inv);
        return true;
    }

    // The instructions' operands, with the block's own passes applied (see the file's text).
    void refine(Block& block) {
        const std::uint32_t begin = block.code_begin;
        std::uint32_t end = begin + block.code_count;
        auto operands = [this](const Instruction& ins) {
            return std::span<Operand>(p_.operands.data() + ins.operands_begin, ins.operands_count);
        };
        auto readers = [&](Operand o) {
            std::uint32_t n = 0;
            for (std::uint32_t i = begin; i < end; ++i)
                for (const Operand& x : operands(p_.code[i])) n += x == o ? 1 : 0;
            return n;
        };
        // A node that runs its executor may use its memory: a local variable it could
        // write is read through the load that copies it.
        auto written_by_executor = [&](std::uint32_t memory_index) {
            const MemoryKey key = g_.memory_keys[memory_index];
            for (std::uint32_t i = begin; i < end; ++i) {
                const Instruction& ins = p_.code[i];
                if (!generic(ins.code)) continue;
                const std::span<const MemoryKey> keys = g_.memory_of(*p_.sites[ins.site].slot);
                if (std::find(keys.begin(), keys.end(), key) != keys.end()) return true;
            }
            return false;
        };

        // Loads of local variables read in place.
        for (std::uint32_t i = begin; i + 1 < end;) {
            Instruction& load = p_.code[i];
            if (load.code != Code::LoadLocal || written_by_executor(load.owner.index)) {
                ++i;
                continue;
            }
            const Operand reg = load.out;
            const Operand variable = load.owner;
            for (std::uint32_t j = begin; j < end; ++j)
                for (Operand& x : operands(p_.code[j]))
                    if (x == reg) x = variable;
            p_.code.erase(p_.code.begin() + i);
            --end;
        }

        Instruction& flow = p_.code[end - 1];
        Instruction* last = end - 1 > begin ? &p_.code[end - 2] : nullptr;
        const std::span<Operand> flow_operands = operands(flow);
        const bool stores = flow.code == Code::StoreLocal || flow.code == Code::StoreCell;
        // The value the store writes, when it is the output of the last pure instruction and
        // nothing else reads it.
        const bool last_feeds_store = stores && last != nullptr && flow_operands.size() >= 2 &&
                                      flow_operands[1] == last->out && last->out.base == Operand::Base::Register &&
                                      readers(last->out) == 1;

        // The last pure instruction writes the local variable itself.
        if (flow.code == Code::StoreLocal && last_feeds_store && !generic(last->code)) {
            last->out = flow.out;
            last->flags |= direct_output;
            flow.code = Code::Continue;
        }

        // An operation that may consume its first operand: the variable itself (read in place,
        // stored into by this block), or a register that nothing reads afterwards.
        if (last != nullptr && (last->code == Code::Concat || last->code == Code::ArrayAdd || last->code == Code::ArraySet) &&
            (flow.code == Code::Continue || (flow.code == Code::StoreCell && last_feeds_store))) {
            const std::span<Operand> ops = operands(*last);
            const Operand first = ops[0];
            const bool repeated = std::count(ops.begin(), ops.end(), first) > 1;
            const bool own_variable = flow.code == Code::Continue && first == last->out;
            const bool dead_register = first.base == Operand::Base::Register && readers(first) == 1;
            if (!repeated && (own_variable || dead_register)) {
                last->flags |= take_first;
                last->owner = flow.code == Code::Continue ? last->out : Operand{};
            }
        }

        // A store of a register that nothing else reads moves the value in.
        if (stores && flow.code != Code::Continue && flow_operands.size() >= 2 &&
            flow_operands[1].base == Operand::Base::Register && readers(flow_operands[1]) == 1)
            flow.flags |= take_value;

        // A branch on a comparison made for it alone tests the comparison's operands.
        if ((flow.code == Code::Branch || flow.code == Code::Loop) && last != nullptr && is_comparison(last->code) &&
            !flow_operands.empty() && flow_operands[0] == last->out && readers(last->out) == 1) {
            if (flow.code == Code::Loop) flow.flags |= loop_test;
            flow.code = test_of(last->code);
            last->flags |= fused;
        }

        // A load of the graph variable that the store writes holds the variable's lock.
        if (flow.code == Code::StoreCell)
            for (std::uint32_t i = begin; i + 1 < end; ++i) {
                Instruction& load = p_.code[i];
                if (load.code == Code::LoadCell && p_.sites[load.site].code.entry == p_.sites[flow.site].code.entry)
                    load.flags |= hold_cell;
            }

        // Graph variables read without a count (see `cell_in_place`): the variable that the
        // store writes, grown in place, where the block's last pure instruction consumes the load
        // of it; the array that an array loop reads alone.
        if (flow.code == Code::StoreCell && last != nullptr && (last->flags & take_first) != 0)
            for (std::uint32_t i = begin; i + 2 < end; ++i) {
                Instruction& load = p_.code[i];
                if (load.code == Code::LoadCell && (load.flags & hold_cell) != 0 && load.out == operands(*last)[0]) {
                    load.flags |= cell_in_place;
                    last->flags |= cell_in_place;
                    flow.flags |= cell_in_place;
                }
            }
        if (flow.code == Code::ForEach && !flow_operands.empty() && flow_operands[0].base == Operand::Base::Register &&
            readers(flow_operands[0]) == 1)
            for (std::uint32_t i = begin; i + 1 < end; ++i) {
                Instruction& load = p_.code[i];
                if (load.code == Code::LoadCell && load.out == flow_operands[0]) {
                    load.flags |= cell_in_place;
                    flow.flags |= cell_in_place;
                }
            }

        // An operand that may be empty (a fixed slot, a variable read in place) hands the
        // block to the stepper when an instruction meets it, which is exact as long as
        // nothing but computing has happened: after an executor that may do more, the block
        // checks them before it runs.
        bool after_call = false;
        for (std::uint32_t i = begin; i < end; ++i) {
            const Instruction& ins = p_.code[i];
            if (after_call)
                for (const Operand& o : operands(ins))
                    if (o.base == Operand::Base::Fixed || o.base == Operand::Base::Memory) add_check(o);
            after_call = after_call || ins.code == Code::Call;
        }
        if (p_.checks.size() > checks_begin_) {
            Instruction check;
            check.code = Code::Check;
            check.operands_begin = static_cast<std::uint32_t>(p_.operands.size());
            check.operands_count = static_cast<std::uint32_t>(p_.checks.size() - checks_begin_);
            p_.operands.insert(p_.operands.end(), p_.checks.begin() + checks_begin_, p_.checks.end());
            p_.code.insert(p_.code.begin() + begin, check);
        }
    }

    Graph& g_;
    Program& p_;
    std::vector<DataTypeId> inline_types_;
    std::unordered_map<std::uint64_t, std::uint32_t> first_of_key_;  // by memory key
    // For the whole graph, by node index: a pure node's first register, where a folded node's
    // outputs begin in `Program::folded`, an invariant's first invariant register.
    std::unordered_map<std::uint32_t, std::uint32_t> registers_;
    std::unordered_map<std::uint32_t, std::uint32_t> folded_;
    std::unordered_map<std::uint32_t, std::uint32_t> invariant_;
    std::unique_ptr<GraphState> fold_state_;  // the state folding calls see
    // The block being compiled: the pure nodes it evaluates, the walk's path, its steps so far.
    std::unordered_set<std::uint32_t> visited_;
    std::vector<std::uint32_t> path_;
    std::uint32_t steps_ = 0;
    std::uint32_t deps_begin_ = 0;
    std::uint32_t checks_begin_ = 0;
};

}  // namespace

void compile_program(Graph& graph) {
    auto program = std::make_shared<Program>();
    Compiler(graph, *program).compile_all();
    graph.program = std::move(program);
}

}  // namespace exec_graph_runner::graph
