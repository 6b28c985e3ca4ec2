/*
 * Provides the array node types: pins, docs and executor of each are chosen by one Op value, which
 * is the template argument of its definition. At build time the type on the array pin leads to a
 * ReflectArray record, and the executor copies the function pointers it needs from there. A run
 * then reads its inputs, calls the operation and stores the results, and the first error on the
 * way ends the call and is returned. The loop differs in that it keeps its next index in a memory
 * slot and enters itself again after each body.
 */
#include "exec-graph-runner/nodes/containers/array_nodes.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "exec-graph-runner/graph/context.hpp"
#include "exec-graph-runner/node/definition.hpp"
#include "exec-graph-runner/node/function_node.hpp"
#include "exec-graph-runner/nodes/containers/array_ops.hpp"
#include "exec-graph-runner/registry/docs.hpp"
#include "exec-graph-runner/registry/registry.hpp"

namespace exec_graph_runner::nodes::containers {

namespace {

using core::Ref;
using core::Value;
using exec_graph_toolbox::signature::PinContainer;
using exec_graph_toolbox::signature::PinCount;
using exec_graph_toolbox::signature::PinKind;
using exec_graph_toolbox::signature::PinType;
using exec_graph_toolbox::signature::Signature;
using graph::ExecContext;
using node::DataTypeId;
using node::NodeExecutor;
using registry::CoreCategory;
using registry::NodeDocs;
using Status = support::Result<void>;

// Declares `name` from a result, or returns its error from the enclosing executor.
#define EGR_ARRAY_TRY(name, expr)                                           \
    auto name##_result = (expr);                                            \
    if (!name##_result) return std::unexpected(std::move(name##_result.error())); \
    auto name = *std::move(name##_result)

// One per node type, in catalogue order.
enum class Op : std::uint8_t {
    // A new node type needs an entry here, a case in signature_of, docs_of and executor_of, and a
    // line in register_array_nodes.
    make,
    for_each,
    add,
    append,
    contains,
    find,
    get,
    equals,
    insert,
    is_empty,
    is_not_empty,
    is_valid_index,
    length,
    remove_index,
    remove,
    reverse,
    set,
    swap,
};

// ---- pins ----

PinType element_pin() { return PinType{PinCount::one(), PinKind::wildcard(0), false, PinContainer::Single}; }
// Uses the same wildcard number as element_pin, which ties the two together: once the array pin is
// resolved to an array of i64, the element pins of that node are i64 as well.
PinType array_pin() { return PinType{PinCount::one(), PinKind::wildcard(0), false, PinContainer::Array}; }

// A type that is not registered stops the program instead of giving an error, so i64 and boolean
// must be in the registry before a signature that uses them is asked for.
DataTypeId i64_type(const registry::Registry& r) {
    return node::fn_detail::data_type_or_stop(r, core::type_of<std::int64_t>());
}
DataTypeId boolean_type(const registry::Registry& r) {
    return node::fn_detail::data_type_or_stop(r, core::type_of<bool>());
}

// The order of the calls is the pin order that the executors and docs_of depend on. Flow pins and
// data pins are numbered apart, so the array of the loop node is data input 0 although a flow pin
// is declared before it.
Signature signature_of(Op op, const registry::Registry& r) {
    Signature s;
    // There is no default label, so a compiler can warn about an Op without a case; such an Op
    // would get a signature with no pins.
    switch (op) {
        case Op::make:
            // A group of element pins, two by default and possibly none. The executor takes the
            // actual number from the build context.
            s.input_pin(PinType{PinCount::zero_or_more(2), PinKind::wildcard(0), false, PinContainer::Single});
            s.output_pin(array_pin());
            break;
        case Op::for_each:
            s.input(DataTypeId::flow()).input_pin(array_pin()).input(DataTypeId::flow());
            // Counted by kind, these are data outputs 0 (element) and 1 (index) and flow outputs 0
            // (loop body) and 1 (completed), the numbers that ForEachExecutor hands to set_output
            // and outflow.
            s.output_pin(element_pin()).output(DataTypeId::flow()).output(i64_type(r)).output(DataTypeId::flow());
            break;
        case Op::add:
            s.input_pin(array_pin()).input_pin(element_pin()).output_pin(array_pin()).output(i64_type(r));
            break;
        case Op::append: s.input_pin(array_pin()).input_pin(array_pin()).output_pin(array_pin()); break;
        case Op::contains: s.input_pin(array_pin()).input_pin(element_pin()).output(boolean_type(r)); break;
        case Op::find: s.input_pin(array_pin()).input_pin(element_pin()).output(i64_type(r)); break;
        case Op::get: s.input_pin(array_pin()).input(i64_type(r)).output_pin(element_pin()); break;
        case Op::equals: s.input_pin(array_pin()).input_pin(array_pin()).output(boolean_type(r)); break;
        case Op::insert:
        case Op::set:
            s.input_pin(array_pin()).input_pin(element_pin()).input(i64_type(r)).output_pin(array_pin());
            break;
        case Op::is_empty:
        case Op::is_not_empty: s.input_pin(array_pin()).output(boolean_type(r)); break;
        case Op::is_valid_index: s.input_pin(array_pin()).input(i64_type(r)).output(boolean_type(r)); break;
        case Op::length: s.input_pin(array_pin()).output(i64_type(r)); break;
        case Op::remove_index: s.input_pin(array_pin()).input(i64_type(r)).output_pin(array_pin()); break;
        case Op::remove:
            s.input_pin(array_pin()).input_pin(element_pin()).output_pin(array_pin()).output(boolean_type(r));
            break;
        case Op::reverse: s.input_pin(array_pin()).output_pin(array_pin()); break;
        case Op::swap: s.input_pin(array_pin()).input(i64_type(r)).input(i64_type(r)).output_pin(array_pin()); break;
    }
    return s;
}

// ---- docs ----

NodeDocs docs_of(Op op) {
    // The docs are added in the order in which signature_of declares the pins, flow pins included,
    // so a pin added or moved there needs the same change here. Label and category are not set
    // here but in register_one.
    NodeDocs d;
    switch (op) {
        case Op::make:
            // One input doc covers the whole group of element pins, just as the signature declares
            // the group with one call.
            d.set_help_text("Creates an array from the given elements.")
                .add_data_input_doc("@A", "")
                .add_data_output_doc("Result", "The array with the given elements.");
            break;
        case Op::for_each:
            d.set_help_text("Iterates over the elements of the array.")
                .add_flow_input_doc("flow", "")
                .add_data_input_doc("Array", "The array to iterate over.")
                .add_flow_input_doc("Break",
                                    "If Break is triggered, the loop is stopped without executing the remaining "
                                    "indices.")
                .add_data_output_doc("Element", "Current element.")
                .add_flow_output_doc("Loop Body", "Triggered for each iteration.")
                .add_data_output_doc("Index", "Current index.")
                .add_flow_output_doc("Completed", "Triggered when the loop is finished.");
            break;
        case Op::add:
            d.set_help_text("Adds an element to the end of the array.")
                .add_data_input_doc("Array", "The array to add element to.")
                .add_data_input_doc("Element", "The element to add to the array.")
                .add_data_output_doc("Result", "The array with the element added.")
                .add_data_output_doc("Index", "The index of the added element.");
            break;
        case Op::append:
            d.set_help_text("Appends an array to the end of another array.")
                .add_data_input_doc("Array1", "The array to append to.")
                .add_data_input_doc("Array2", "Another array.")
                .add_data_output_doc("Result", "Concatenated array.");
            break;
        case Op::contains:
            d.set_help_text("Returns true if the array contains the given element.")
                .add_data_input_doc("Array", "The array to search in.")
                .add_data_input_doc("Element", "The element to look for.")
                .add_data_output_doc("Result", "True if the element was found in the array.");
            break;
        case Op::find:
            d.set_help_text("Finds the index of the first occurrence of the given element within the array.")
                .add_data_input_doc("Array", "The array to search in.")
                .add_data_input_doc("Element", "The element to look for.")
                .add_data_output_doc("Result", "The index of the element in the array, or -1 if not found.");
            break;
        case Op::get:
            d.set_help_text("Gets the element at the given index.")
                .add_data_input_doc("Array", "The array to get the element from.")
                .add_data_input_doc("Index", "The index of the element to get.")
                .add_data_output_doc("Result", "The element at the given index.");
            break;
        case Op::equals:
            d.set_help_text("Returns true if the two arrays are equal.")
                .add_data_input_doc("Array1", "The first array.")
                .add_data_input_doc("Array2", "The second array.")
                .add_data_output_doc("Result", "True if the arrays are identical.");
            break;
        case Op::insert:
            d.set_help_text("Inserts an element at the given index, shifting all elements after it to the right.")
                .add_data_input_doc("Array", "The array to insert the element into.")
                .add_data_input_doc("Element", "The element to insert.")
                .add_data_input_doc("Index", "The index to insert the element at.")
                .add_data_output_doc("Result", "The array with the element inserted.");
            break;
        case Op::is_empty:
            d.set_help_text("Checks if the array is empty.")
                .add_data_input_doc("Array", "The array to check.")
                .add_data_output_doc("Result", "True if the array is empty.");
            break;
        case Op::is_not_empty:
            d.set_help_text("Checks if the array is not empty.")
                .add_data_input_doc("Array", "The array to check.")
                .add_data_output_doc("Result", "True if the array is not empty.");
            break;
        case Op::is_valid_index:
            d.set_help_text("Checks if the given index is valid for the array.")
                .add_data_input_doc("Array", "The array to check.")
                .add_data_input_doc("Index", "The index to check.")
                .add_data_output_doc("Result", "True if the index is valid.");
            break;
        case Op::length:
            d.set_help_text("Gets the number of elements of the array.")
                .add_data_input_doc("Array", "The array to get the length of.")
                .add_data_output_doc("Result", "The length of the array.");
            break;
        case Op::remove_index:
            d.set_help_text("Removes the element at the given index, shifting all elements after it to the left.")
                .add_data_input_doc("Array", "The array to remove the element from.")
                .add_data_input_doc("Index", "The index of the element to remove.")
                .add_data_output_doc("Result", "The array with the element removed.");
            break;
        case Op::remove:
            d.set_help_text("Removes the first occurrence of the given element from the array.")
                .add_data_input_doc("Array", "The array to remove the element from.")
                .add_data_input_doc("Element", "The element to remove.")
                .add_data_output_doc("Result", "The array with the element removed.")
                .add_data_output_doc("Removed", "True if any element was removed.");
            break;
        case Op::reverse:
            d.set_help_text("Reverses the order of the elements in the array.")
                .add_data_input_doc("Array", "The array to reverse.")
                .add_data_output_doc("Result", "The array with the elements reversed.");
            break;
        case Op::set:
            d.set_help_text("Sets the element at the given index.")
                .add_data_input_doc("Array", "The array to set the element in.")
                .add_data_input_doc("Element", "The element to set.")
                .add_data_input_doc("Index", "The index to set the element at.")
                .add_data_output_doc("Result", "The array with the element set.");
            break;
        case Op::swap:
            d.set_help_text("Swaps the elements at the specified positions.")
                .add_data_input_doc("Array", "The array to swap elements in.")
                .add_data_input_doc("Index1", "The first index.")
                .add_data_input_doc("Index2", "The second index.")
                .add_data_output_doc("Result", "The array with the elements swapped.");
            break;
    }
    return d;
}

// ---- executors ----

// Array and element inputs pass through as they are: the operation checks their types.
support::Result<Ref> value_in(const ExecContext& ctx, std::size_t i) {
    auto v = ctx.input(i);
    if (!v) return std::unexpected(std::move(v.error()));
    return (*v)->ref();
}

// Settles only the type of the input. A negative or too large index is passed on unchanged, and
// judging its range is left to the array operation or to the caller.
support::Result<std::int64_t> index_in(const ExecContext& ctx, std::size_t i) {
    auto v = ctx.input_as<std::int64_t>(i);
    if (!v) return std::unexpected(std::move(v.error()));
    return **v;
}

// Turns a callable into a node executor. The nodes built through this helper keep nothing between
// runs and leave the memory empty; the loop, which needs a slot, goes through for_each_executor.
template <class F>
NodeExecutor sync(F f, node::MemorySlots memory = {}) {
    return NodeExecutor::sync(node::make_sync(std::move(f)), std::move(memory));
}

// What the next re-entry of a loop that was broken off reads: never below a length.
constexpr std::int64_t loop_broken = std::numeric_limits<std::int64_t>::max();

// Memory slot 0 holds the index of the next element. Pin 0 starts at 0, pin 1 (Break) sets
// it past any length; the re-entry after each body (at the pure pin) goes on with it.
class ForEachExecutor final : public node::SyncClosure {
public:
    explicit ForEachExecutor(const ReflectArray& rec) : length_(rec.length), get_(rec.get) {}

    // A start at pin 0 falls through to the code that also serves the re-entries. With three
    // elements the start runs the body for index 0 and leaves 1 in the slot, two re-entries run it
    // for 1 and 2, and a last one reads 3 and leaves through "Completed": four calls for three
    // bodies.
    Status call(ExecContext& c) const override {
        if (c.pin() == 0) {
            if (auto stored = c.set_memory_i64(0, 0); !stored) return stored;
        } else if (c.pin() == 1) {
            // Break: the re-entry of the iteration in progress finds the loop over and goes
            // on at "Completed"; the break itself continues nowhere.
            c.continuation().reset();
            // The pending re-entry is not taken back, only what it will read is changed. The value
            // stays in the slot after the loop is over, and the next start at pin 0 replaces it
            // with 0.
            return c.set_memory_i64(0, loop_broken);
        }
        // An empty slot and a value of another type both end up as a null pointer. A re-entry
        // relies on a start or a break having stored an index before it, and there is no element
        // to go on with otherwise.
        const Value* slot = c.memory(0);
        const std::int64_t* next = slot != nullptr ? slot->get_if<std::int64_t>() : nullptr;
        if (next == nullptr) support::fatal("array loop re-entered without its next index");
        const std::int64_t i = *next;
        // Array and length are read again at each entry, not once at the start. If the input has 5
        // elements at first but only 2 when index 3 is due, the loop completes instead of asking
        // for element 3.
        EGR_ARRAY_TRY(array, value_in(c, 0));
        EGR_ARRAY_TRY(n, length_(array));
        if (i < static_cast<std::int64_t>(n)) {
            // Fetched before anything is written for this round, so a failing get returns its
            // error with the outputs and the stored index unchanged.
            EGR_ARRAY_TRY(element, get_(array, i));
            if (auto s = c.set_output(0, std::move(element)); !s) return s;
            if (auto s = c.set_output_i64(1, i); !s) return s;
            // The body runs after this call has returned, so the slot already holds the next index
            // when a Break arrives. Written any later, it would overwrite the break.
            if (auto s = c.set_memory_i64(0, i + 1); !s) return s;
            // The re-entry has to use a pin other than 0 and 1, as 0 would start the loop over and
            // 1 would break it off.
            c.push_reentry(graph::pure_pin);
            return c.outflow(0);
        }
        // No re-entry is pushed on this path, and that is what ends the loop. An empty array comes
        // here directly from the start, since 0 < 0 is false; its outputs are then not written.
        return c.outflow(1);
    }
    [[nodiscard]] node::FastKernel fast_kernel() const noexcept override { return &fast; }
    [[nodiscard]] node::FastCode fast_code() const noexcept override {
        node::FastCode code{node::FastCode::Op::ForEach};
        // Has to be the same pin that `call` pushes and that `fast` puts into the frame, or a
        // re-entry would be handled differently depending on the path taken.
        code.pin = graph::pure_pin;
        return code;
    }

private:
    // The start and each next element; a break, a failing array operation and a loop
    // re-entered without its index are left to `call`.
    static std::uint32_t fast(const node::SyncClosure& self, const node::FastFrame& f) {
        // Does the same step as `call` on the engine's frame. Declining hands the whole step to
        // `call`, so each decline comes before the first write to an output or to the stored
        // index.
        const auto& me = static_cast<const ForEachExecutor&>(self);
        // The counts cover the fixed positions used below: input 0, outputs 0 and 1, flow outputs
        // 0 and 1, and memory 0. The input count has to be tested before inputs[0] is looked at.
        if (f.pin == 1 || f.input_count == 0 || f.output_count < 2 || f.outflow_count < 2 || f.memory_count == 0 ||
            f.state == nullptr || !f.inputs[0]->has_value())
            return node::fast_declined;
        // The slot, looked up once: read for the index, written with the next one.
        Value& slot = f.state->memory_slot(f.memory[0]);
        // A start uses 0 without reading the slot, which may still hold the last index or the
        // break value of an earlier loop.
        std::int64_t i = 0;
        if (f.pin != 0) {
            const std::int64_t* next = slot.get_if<std::int64_t>();
            if (next == nullptr) return node::fast_declined;
            i = *next;
        }
        const Ref array = f.inputs[0]->ref();
        const support::Result<std::uint64_t> n = me.length_(array);
        if (!n) return node::fast_declined;
        if (i >= static_cast<std::int64_t>(*n)) {
            // At a start this is reached only with an empty array. The 0 is stored so that the
            // slot ends up as `call` would leave it, without a leftover from an earlier loop.
            if (f.pin == 0) slot.assign_inline(std::int64_t{0});
            // The return value is the number of the flow output: 1 is "Completed" and 0, further
            // down, is "Loop Body", as with outflow in `call`.
            return 1;
        }
        support::Result<Value> element = me.get_(array, i);
        if (!element) return node::fast_declined;
        f.outputs[0] = std::move(*element);
        f.outputs[1].assign_inline(i);
        slot.assign_inline(i + 1);
        // These two fields do here what push_reentry does in `call`.
        f.reenter = true;
        f.reentry_pin = graph::pure_pin;
        return 0;
    }

    // Both pointers come from the same record, so they expect the array type that the node was
    // built for.
    support::Result<std::uint64_t> (*length_)(Ref array);
    support::Result<Value> (*get_)(Ref array, std::int64_t index);
};

// The single entry declares memory slot 0 of the loop. It gives no initial value, so the index
// exists only once a start or a break has stored it.
NodeExecutor for_each_executor(const ReflectArray& rec) {
    return NodeExecutor::sync(std::make_shared<const ForEachExecutor>(rec), node::MemorySlots{std::nullopt});
}

// The array in, a new array out: reverse.
using UnaryFn = support::Result<Value> (*)(Ref);
// Two values in, a new array out: append.
using BinaryFn = support::Result<Value> (*)(Ref, Ref);
// Two values in, a boolean out: contains, equals.
using TestFn = support::Result<bool> (*)(Ref, Ref);
// The array and an index in, one value out: get, remove_index.
using IndexFn = support::Result<Value> (*)(Ref, std::int64_t);
using LengthFn = support::Result<std::uint64_t> (*)(Ref);

NodeExecutor unary_executor(UnaryFn f) {
    return sync([f](ExecContext& c) -> Status {
        // Each EGR_ARRAY_TRY can return from the lambda. A failed read or operation therefore
        // skips set_output, and output 0 is not touched.
        EGR_ARRAY_TRY(array, value_in(c, 0));
        EGR_ARRAY_TRY(result, f(array));
        return c.set_output(0, std::move(result));
    });
}

// Pin order is argument order, and for append it matters: the array on pin 1 goes behind the one
// on pin 0.
NodeExecutor binary_executor(BinaryFn f) {
    return sync([f](ExecContext& c) -> Status {
        EGR_ARRAY_TRY(a, value_in(c, 0));
        EGR_ARRAY_TRY(b, value_in(c, 1));
        EGR_ARRAY_TRY(result, f(a, b));
        return c.set_output(0, std::move(result));
    });
}

// Can serve both kinds of test because neither input is given a type here: b is a single element
// for contains and a whole array for equals.
NodeExecutor test_executor(TestFn f) {
    return sync([f](ExecContext& c) -> Status {
        EGR_ARRAY_TRY(a, value_in(c, 0));
        EGR_ARRAY_TRY(b, value_in(c, 1));
        EGR_ARRAY_TRY(result, f(a, b));
        return c.set_output(0, Value::make(result));
    });
}

// The result is one element for get and a whole array for remove_index. Both arrive as a Value, so
// they can be stored the same way.
NodeExecutor index_executor(IndexFn f) {
    return sync([f](ExecContext& c) -> Status {
        EGR_ARRAY_TRY(array, value_in(c, 0));
        EGR_ARRAY_TRY(index, index_in(c, 1));
        EGR_ARRAY_TRY(result, f(array, index));
        return c.set_output(0, std::move(result));
    });
}

// The nodes that answer from the length alone.
template <class Answer>
NodeExecutor length_executor(LengthFn f, Answer answer) {
    return sync([f, answer](ExecContext& c) -> Status {
        EGR_ARRAY_TRY(array, value_in(c, 0));
        EGR_ARRAY_TRY(n, f(array));
        // The return type of `answer` becomes the type of the stored value, so it has to match the
        // output declared in signature_of: bool for the two emptiness tests, i64 for the length.
        return c.set_output(0, Value::make(answer(n)));
    });
}

// `array/add` and `array/set` give the engine their operations in place, which it runs on
// an array that nothing else holds (one a loop builds up in a variable).
class AddExecutor final : public node::SyncClosure {
public:
    explicit AddExecutor(const ReflectArray& rec) : add_(rec.add), in_place_{rec.add_in_place, rec.set_in_place} {}

    // The operation gives back a pair, the new array and the position of the added element. Adding
    // to an array of three elements puts 3 on the Index output, cast because that pin is i64 while
    // the record counts in unsigned.
    Status call(ExecContext& c) const override {
        EGR_ARRAY_TRY(array, value_in(c, 0));
        EGR_ARRAY_TRY(element, value_in(c, 1));
        EGR_ARRAY_TRY(result, add_(array, element));
        if (auto s = c.set_output(0, std::move(result.first)); !s) return s;
        return c.set_output_i64(1, static_cast<std::int64_t>(result.second));
    }
    [[nodiscard]] node::FastCode fast_code() const noexcept override {
        node::FastCode code;
        // An array type whose record has no in-place add gets the default code, which offers the
        // engine no such operation.
        if (in_place_.add == nullptr) return code;
        code.op = node::FastCode::Op::ArrayAdd;
        // Points into this executor, so the code may be used only while the executor is alive.
        code.array = &in_place_;
        return code;
    }

private:
    support::Result<std::pair<Value, std::uint64_t>> (*add_)(Ref array, Ref element);
    node::ArrayInPlace in_place_;
};

// Pins Array, Element, Index; the operation takes the index first.
class SetExecutor final : public node::SyncClosure {
public:
    explicit SetExecutor(const ReflectArray& rec) : set_(rec.set), in_place_{rec.add_in_place, rec.set_in_place} {}

    // Reads the index last, so a wrong element input is reported before a wrong index. Whether the
    // index lies within the array is decided by the operation.
    Status call(ExecContext& c) const override {
        EGR_ARRAY_TRY(array, value_in(c, 0));
        EGR_ARRAY_TRY(element, value_in(c, 1));
        EGR_ARRAY_TRY(index, index_in(c, 2));
        EGR_ARRAY_TRY(result, set_(array, index, element));
        return c.set_output(0, std::move(result));
    }
    [[nodiscard]] node::FastCode fast_code() const noexcept override {
        node::FastCode code;
        // Tests the entry of its own operation, as AddExecutor does with add, so a record that has
        // only one of the two in-place operations still gets the benefit of that one.
        if (in_place_.set == nullptr) return code;
        code.op = node::FastCode::Op::ArraySet;
        code.array = &in_place_;
        return code;
    }

private:
    support::Result<Value> (*set_)(Ref array, std::int64_t index, Ref element);
    node::ArrayInPlace in_place_;
};

// The record and the context are used only during the build. The closures copy function pointers
// and the pin count by value, and a new case should not capture `rec` or `ctx` by reference,
// because the executor is kept after this function returns.
NodeExecutor executor_of(Op op, const ReflectArray& rec, const node::BuildContext& ctx) {
    switch (op) {
        case Op::make:
            // The number of pins is fixed when the node is built. With no pins the loop does not
            // run and the operation receives an empty vector, so it has to take the element type
            // from elsewhere than its arguments.
            return sync([f = rec.make, n = ctx.inputs.size()](ExecContext& c) -> Status {
                std::vector<Ref> values;
                values.reserve(n);
                for (std::size_t i = 0; i < n; ++i) {
                    EGR_ARRAY_TRY(value, value_in(c, i));
                    values.push_back(value);
                }
                EGR_ARRAY_TRY(result, f(std::move(values)));
                return c.set_output(0, std::move(result));
            });
        case Op::for_each: return for_each_executor(rec);
        case Op::add: return NodeExecutor::sync(std::make_shared<const AddExecutor>(rec));
        case Op::append: return binary_executor(rec.append);
        case Op::contains: return test_executor(rec.contains);
        // Not finding the element is no error: the operation answers -1, and that goes to the
        // output like any other index.
        case Op::find:
            return sync([f = rec.find](ExecContext& c) -> Status {
                EGR_ARRAY_TRY(array, value_in(c, 0));
                EGR_ARRAY_TRY(element, value_in(c, 1));
                EGR_ARRAY_TRY(index, f(array, element));
                return c.set_output_i64(0, index);
            });
        case Op::get: return index_executor(rec.get);
        case Op::equals: return test_executor(rec.equals);
        case Op::insert:
            return sync([f = rec.insert](ExecContext& c) -> Status {
                EGR_ARRAY_TRY(array, value_in(c, 0));
                EGR_ARRAY_TRY(element, value_in(c, 1));
                EGR_ARRAY_TRY(index, index_in(c, 2));
                // Here the element comes before the index, as on the pins; the record's set
                // operation takes them the other way round.
                EGR_ARRAY_TRY(result, f(array, element, index));
                return c.set_output(0, std::move(result));
            });
        case Op::is_empty: return length_executor(rec.length, [](std::uint64_t n) { return n == 0; });
        case Op::is_not_empty: return length_executor(rec.length, [](std::uint64_t n) { return n != 0; });
        case Op::is_valid_index:
            return sync([f = rec.length](ExecContext& c) -> Status {
                EGR_ARRAY_TRY(array, value_in(c, 0));
                EGR_ARRAY_TRY(index, index_in(c, 1));
                EGR_ARRAY_TRY(n, f(array));
                // The sign is tested before the cast, so that a negative index never takes part in
                // the unsigned comparison. For a length of 3 the indices 0 to 2 give true, while 3
                // and -1 give false without an error.
                return c.set_output(0, Value::make(index >= 0 && static_cast<std::uint64_t>(index) < n));
            });
        case Op::length:
            // The cast makes the stored value an i64, the type declared for the output pin;
            // without it the value would be unsigned.
            return length_executor(rec.length, [](std::uint64_t n) { return static_cast<std::int64_t>(n); });
        case Op::remove_index: return index_executor(rec.remove_index);
        case Op::remove:
            return sync([f = rec.remove](ExecContext& c) -> Status {
                EGR_ARRAY_TRY(array, value_in(c, 0));
                EGR_ARRAY_TRY(element, value_in(c, 1));
                EGR_ARRAY_TRY(result, f(array, element));
                // The result is a pair of array and flag. Both outputs are set whether or not an
                // element matched, so the array output can be used without looking at Removed.
                if (auto s = c.set_output(0, std::move(result.first)); !s) return s;
                return c.set_output(1, Value::make(result.second));
            });
        case Op::reverse: return unary_executor(rec.reverse);
        case Op::set: return NodeExecutor::sync(std::make_shared<const SetExecutor>(rec));
        case Op::swap:
            return sync([f = rec.swap](ExecContext& c) -> Status {
                EGR_ARRAY_TRY(array, value_in(c, 0));
                EGR_ARRAY_TRY(first, index_in(c, 1));
                EGR_ARRAY_TRY(second, index_in(c, 2));
                EGR_ARRAY_TRY(result, f(array, first, second));
                return c.set_output(0, std::move(result));
            });
    }
    // Reached only with an Op that has no case above. The function must return an executor, so the
    // program stops here instead of running off its end.
    support::fatal("unknown array node");
}

// ---- build ----

// The operation table of the array type on the node's array pin (data output 0 of
// `array/make`, data input 0 of the others), looked up once per built node.
NodeExecutor build_node(Op op, const node::BuildContext& ctx) {
    DataTypeId array_type;
    // The inputs of `array/make` are elements and there may be none of them, so only its output
    // tells the array type.
    if (op == Op::make) {
        if (ctx.outputs.empty()) support::fatal("array node built without its array output");
        array_type = ctx.outputs[0].type;
    } else {
        if (ctx.inputs.empty()) support::fatal("array node built without its array input");
        array_type = ctx.inputs[0].type;
    }
    const core::TypeInfo* type = ctx.registry.type_id_of(array_type);
    // From here on a problem lies in the type, not in the pins, and does not stop the program: the
    // build returns an executor made from the error text. A missing pin, in contrast, is fatal
    // above.
    if (type == nullptr) return NodeExecutor::failed(std::string(unknown_type_text));
    const registry::TypeDataRecords* records = ctx.registry.reflection_registration(type);
    // A type with no records at all and one whose records lack a ReflectArray are treated alike:
    // both count as not being an array.
    const void* record = records != nullptr ? records->find(registry::record_type_id<ReflectArray>()) : nullptr;
    if (record == nullptr)
        return NodeExecutor::failed(std::string(op == Op::make ? output_not_array_text : input_not_array_text));
    // The lookup returns an untyped pointer. The cast fits because the key was the id of this same
    // record type, so the two have to be changed together.
    return executor_of(op, *static_cast<const ReflectArray*>(record), ctx);
}

// Each node type is a definition of its own identity.
template <Op O>
class ArrayNode final : public node::DefinitionBase<ArrayNode<O>> {
public:
    // The Op is part of the type, so the definition has no fields and the same code in
    // signature_of and build_node serves each instance.
    [[nodiscard]] Signature signature(const registry::Registry& registry) const override {
        return signature_of(O, registry);
    }
    [[nodiscard]] NodeExecutor build(const node::BuildContext& ctx) const override { return build_node(O, ctx); }
};

template <Op O>
void register_one(registry::Registry& registry, std::string_view name, std::string_view label = {}) {
    // The reference is to the docs held for the new node type, so the calls below fill them in
    // directly. Label and category come after set_node_docs because the docs from docs_of contain
    // neither.
    NodeDocs& docs = registry::register_node<ArrayNode<O>>(registry, name);
    registry::set_node_docs(docs, docs_of(O));
    // With no label given, the docs keep the one they have at this point.
    if (!label.empty()) docs.set_label(std::string(label));
    docs.set_core_category(CoreCategory::Utilities_Array);
}

#undef EGR_ARRAY_TRY

}  // namespace

// An Op that is missing from this list still compiles but has no node type in the registry. Only
// the first two are given a label of their own.
void register_array_nodes(registry::Registry& registry) {
    register_one<Op::make>(registry, "array/make", "Make Array");
    register_one<Op::for_each>(registry, "array/for_each", "For Each Loop");
    register_one<Op::add>(registry, "array/add");
    register_one<Op::append>(registry, "array/append");
    register_one<Op::contains>(registry, "array/contains");
    register_one<Op::find>(registry, "array/find");
    register_one<Op::get>(registry, "array/get");
    register_one<Op::equals>(registry, "array/equals");
    register_one<Op::insert>(registry, "array/insert");
    register_one<Op::is_empty>(registry, "array/is_empty");
    register_one<Op::is_not_empty>(registry, "array/is_not_empty");
    register_one<Op::is_valid_index>(registry, "array/is_valid_index");
    register_one<Op::length>(registry, "array/length");
    register_one<Op::remove_index>(registry, "array/remove_index");
    register_one<Op::remove>(registry, "array/remove");
    register_one<Op::reverse>(registry, "array/reverse");
    register_one<Op::set>(registry, "array/set");
    register_one<Op::swap>(registry, "array/swap");
}

}  // namespace exec_graph_runner::nodes::containers
