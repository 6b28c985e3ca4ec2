// Function-node activations over scalar inputs and outputs allocate nothing: a replaced
// global operator new counts the allocations made on this thread while counting is on.

#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "exec-graph-runner/registry/builtins.hpp"
#include "exec-graph-runner/tests/fn_support.hpp"

namespace {
// Both variables exist once per thread, so allocations made by other threads do not change the
// result.
thread_local bool counting = false;
thread_local long allocations = 0;
}  // namespace

// Replaces the allocation function of the whole program, so the test framework passes through here
// too. Counting is therefore switched on just around the measured calls. A size of 0 becomes 1,
// because malloc(0) may return null, which would look like a failure.
void* operator new(std::size_t size) {
    if (counting) ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Forwards to the single form, so an array allocation is counted once.
void* operator new[](std::size_t size) { return ::operator new(size); }
// The delete forms have to be replaced together with new: the memory comes from malloc and must go
// back through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace exec_graph_runner::node::fn_testing {
namespace {

using core::Value;

// Allocations made by `runs` activations of the executor, after one warm-up activation.
long allocations_of(const NodeDefinition& def, std::vector<Value> inputs, int runs = 100) {
    static const registry::RegistryHandle no_handle;
    static const std::shared_ptr<graph::GraphResources> no_resources;
    const std::vector<BuildInput> pins(inputs.size());
    registry::Registry empty = registry::registry_init();
    // The executor is built once, before counting starts, so the cost of building it is not part
    // of the result.
    const NodeExecutor executor = def.build(BuildContext{
        .inputs = pins, .registry = empty, .registry_handle = no_handle, .resources = no_resources});
    Activation a(std::move(inputs), 1);
    EXPECT_TRUE(a.run(executor));
    // Reset after the first activation, which may still allocate, for instance to set up storage
    // that later ones use again.
    allocations = 0;
    counting = true;
    // The failure macro may allocate, but it runs only when the test has failed anyway.
    for (int i = 0; i < runs; ++i)
        if (!a.run(executor)) ADD_FAILURE() << "activation failed";
    // Switched off before the next expectation, so that nothing the framework allocates is
    // counted.
    counting = false;
    EXPECT_TRUE(a.output(0).has_value());
    return allocations;
}

TEST(FnAllocTest, ScalarActivationsDoNotAllocate) {
    const FunctionNode<std::int64_t, std::int64_t, std::int64_t> add(&add_i64);
    EXPECT_EQ(allocations_of(add, {Value::make(std::int64_t{1}), Value::make(std::int64_t{2})}), 0);

    const FoldNode<double> mul(&mul_f64);
    std::vector<Value> five;
    for (double x : {1.0, 2.0, 3.0, 4.0, 5.0}) five.push_back(Value::make(x));
    EXPECT_EQ(allocations_of(mul, five), 0);

    const CollectNode<bool> conj(&all);
    EXPECT_EQ(allocations_of(conj, {Value::make(true), Value::make(true), Value::make(false)}), 0);
}

TEST(FnAllocTest, CatalogueScalarNodesDoNotAllocate) {
    // The definitions as the catalogue registers them, bodies bound at compile time.
    const registry::RegistryHandle handle = registry::new_with_builtins();
    // The definitions are handed out by reference from the registry, so the view stays alive until
    // the last measurement. The lookup is dereferenced at once: each name used below must be
    // registered.
    const auto view = handle->read();
    ASSERT_TRUE(view.has_value());
    const auto def = [&](std::string_view name) -> const NodeDefinition& { return *(*view)->get_node(name); };
    using I = std::int64_t;
    EXPECT_EQ(allocations_of(def("math/integer/add"), {Value::make(I{1}), Value::make(I{2}), Value::make(I{3})}), 0);
    // 3 to the power of 39 is about 4.05e18 and still fits into 64 signed bits; with 40 the result
    // would overflow and the activation could not give a value.
    EXPECT_EQ(allocations_of(def("math/integer/pow"), {Value::make(I{3}), Value::make(I{39})}), 0);
    EXPECT_EQ(allocations_of(def("math/float/sin"), {Value::make(0.5)}), 0);
    EXPECT_EQ(allocations_of(def("math/float/clamp"), {Value::make(2.0), Value::make(0.0), Value::make(1.0)}), 0);
    EXPECT_EQ(allocations_of(def("math/float/min"), {Value::make(2.0), Value::make(0.0), Value::make(1.0)}), 0);
    EXPECT_EQ(allocations_of(def("logic/boolean/xor"), {Value::make(true), Value::make(false), Value::make(true)}), 0);
    // 1e30 is far outside the 64-bit integer range, yet the conversion has to succeed and store a
    // value, again without allocating.
    EXPECT_EQ(allocations_of(def("convert/float/integer"), {Value::make(1e30)}), 0);
    EXPECT_EQ(allocations_of(def("convert/integer/boolean"), {Value::make(I{7})}), 0);
    EXPECT_EQ(allocations_of(def("math/float/consts/pi"), {}), 0);
}

TEST(FnAllocTest, TheCounterSeesHeapResults) {
    // A text result lives on the heap: every activation allocates at least once.
    const CollectNode<std::string> cat(&concat);
    // Two texts of 64 characters give 128, too long for the buffer inside a string object. This is
    // the cross-check for the zeros above: a counter that missed allocations would pass those
    // tests and fail here.
    const std::string long_text(64, 'x');
    EXPECT_GE(allocations_of(cat, {Value::make(long_text), Value::make(long_text)}, 10), 10);
}

}  // namespace
}  // namespace exec_graph_runner::node::fn_testing
