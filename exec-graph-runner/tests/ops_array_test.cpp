// The array operation table: building, equality-based operations and index operations, with
// their type checks and bounds.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/uuid.hpp"
#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/geom/types.hpp"
#include "exec-graph-runner/nodes/containers/array_ops.hpp"
#include "exec-graph-runner/nodes/json/json_value.hpp"
#include "exec-graph-runner/tests/registry_test_fixture.hpp"

namespace {

using namespace exec_graph_runner;
using core::Array;
using core::Value;
namespace containers = nodes::containers;
using I64s = Array<std::int64_t>;

// Built on the first call and then shared by the tests that use it. The reference stays valid
// until the program ends, and the tests get it as const.
const containers::ReflectArray& i64_table() {
    static const containers::ReflectArray rec = containers::array_record<std::int64_t>();
    return rec;
}

Value i64s(I64s v) { return Value::make(std::move(v)); }
// The Value must hold an array of i64, since the downcast result is dereferenced without a check.
// Returning a copy lets callers pass a temporary, as in content(*t.make({})).
I64s content(const Value& v) { return *v.ref().downcast<I64s>(); }

// A template because the operations return results of different types: a Value, a pair, an index
// or a length. The ASSERT leaves just this helper, so the calling test goes on after a failure.
template <class R>
void expect_error(const R& r, std::string_view text) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), text);
}

TEST(OpsArray, MakeAddAppendLength) {
    const auto& t = i64_table();
    const Value one = Value::make(std::int64_t{1}), two = Value::make(std::int64_t{2}),
                three = Value::make(std::int64_t{3});
    EXPECT_EQ(content(*t.make({})), I64s{});
    EXPECT_EQ(content(*t.make({one.ref(), two.ref(), three.ref()})), (I64s{1, 2, 3}));
    const Value i32 = Value::make(std::int32_t{1});
    // Elements must match the type exactly: an i32 is not widened, and below an Option holding an
    // i64 is not unwrapped. The message gives the position of the bad element, counted from 0.
    expect_error(t.make({i32.ref()}), "invalid element at index 0");
    expect_error(t.make({one.ref(), two.ref(), three.ref(), i32.ref()}), "invalid element at index 3");
    expect_error(t.make({Value::make(core::Option<std::int64_t>{1}).ref()}), "invalid element at index 0");

    const Value five = i64s({1, 2, 3, 4, 5});
    // Add returns a new array and the index of the added element, which equals the old length: 5
    // for five elements, 0 for an empty array. The input keeps its five elements.
    const auto added = *t.add(five.ref(), Value::make(std::int64_t{7}).ref());
    EXPECT_EQ(content(added.first), (I64s{1, 2, 3, 4, 5, 7}));
    EXPECT_EQ(added.second, 5u);
    EXPECT_EQ(content(five), (I64s{1, 2, 3, 4, 5}));
    EXPECT_EQ(t.add(i64s({}).ref(), one.ref())->second, 0u);
    expect_error(t.add(five.ref(), i32.ref()), "invalid type");
    expect_error(t.add(one.ref(), one.ref()), "invalid type");
    // An array is not accepted as an element, so add does not turn into append.
    expect_error(t.add(five.ref(), five.ref()), "invalid type");
    expect_error(t.add(Value::make(Array<std::int32_t>{}).ref(), one.ref()), "invalid type");

    const Value ab = i64s({1, 2});
    EXPECT_EQ(content(*t.append(ab.ref(), i64s({3}).ref())), (I64s{1, 2, 3}));
    EXPECT_EQ(content(*t.append(i64s({}).ref(), i64s({3}).ref())), (I64s{3}));
    // Passing the same array on both sides must read it twice and give four elements, without
    // growing the source while it is being copied.
    EXPECT_EQ(content(*t.append(ab.ref(), ab.ref())), (I64s{1, 2, 1, 2}));
    const auto u8 = containers::array_record<std::uint8_t>();
    // Both arrays are empty, so no element could clash; the array types themselves are compared.
    expect_error(u8.append(Value::make(Array<std::uint8_t>{}).ref(), Value::make(Array<std::int8_t>{}).ref()),
                 "invalid type");

    EXPECT_EQ(*t.length(i64s({}).ref()), 0u);
    EXPECT_EQ(*t.length(five.ref()), 5u);
    expect_error(t.length(one.ref()), "invalid type");
    expect_error(t.length(Value::make(core::Option<std::int64_t>{}).ref()), "invalid type");
}

// Find returns the first match: 4 stands at 0, 2 and 4 and the answer is 0, with -1 for no match.
// Remove drops the matches at all three places, keeps the order of the rest, and its second result
// tells whether anything was removed.
TEST(OpsArray, EqualityOperations) {
    const auto& t = i64_table();
    const Value dup = i64s({4, 9, 4, 1, 4});
    const Value four = Value::make(std::int64_t{4});
    const Value seven = Value::make(std::int64_t{7});
    EXPECT_EQ(*t.find(dup.ref(), four.ref()), 0);
    EXPECT_EQ(*t.find(dup.ref(), Value::make(std::int64_t{1}).ref()), 3);
    EXPECT_EQ(*t.find(dup.ref(), seven.ref()), -1);
    EXPECT_EQ(*t.find(i64s({}).ref(), seven.ref()), -1);
    EXPECT_TRUE(*t.contains(dup.ref(), four.ref()));
    EXPECT_FALSE(*t.contains(i64s({}).ref(), four.ref()));
    const auto removed = *t.remove(dup.ref(), four.ref());
    EXPECT_EQ(content(removed.first), (I64s{9, 1}));
    EXPECT_TRUE(removed.second);
    const auto kept = *t.remove(dup.ref(), seven.ref());
    EXPECT_EQ(content(kept.first), content(dup));
    EXPECT_FALSE(kept.second);
    // Even when nothing matches, the result is a separate array and not the input handed back.
    EXPECT_NE(kept.first.ref().ptr, dup.ref().ptr);
    EXPECT_EQ(content(*t.reverse(dup.ref())), (I64s{4, 1, 4, 9, 4}));
    EXPECT_EQ(content(*t.reverse(i64s({}).ref())), I64s{});
    EXPECT_TRUE(*t.equals(dup.ref(), i64s({4, 9, 4, 1, 4}).ref()));
    EXPECT_FALSE(*t.equals(dup.ref(), i64s({4, 9, 4, 1}).ref()));
    EXPECT_TRUE(*t.equals(i64s({}).ref(), i64s({}).ref()));
    expect_error(t.find(dup.ref(), Value::make(std::int32_t{4}).ref()), "invalid type");
    expect_error(t.equals(dup.ref(), Value::make(Array<std::int32_t>{}).ref()), "invalid type");

    // Floats and geometry by IEEE equality: NaN matches nothing, -0.0 matches 0.0.
    const auto f = containers::array_record<double>();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Value fs = Value::make(Array<double>{nan, -0.0});
    // The same array is passed twice and is still unequal, because its NaN differs from itself. A
    // shortcut that compares addresses first would break this.
    EXPECT_FALSE(*f.equals(fs.ref(), fs.ref()));
    EXPECT_EQ(*f.find(fs.ref(), Value::make(nan).ref()), -1);
    EXPECT_EQ(*f.find(fs.ref(), Value::make(0.0).ref()), 1);
    const auto v = containers::array_record<geom::types::Vec2>();
    const Value vs = Value::make(Array<geom::types::Vec2>{{1, nan}});
    // One NaN component is enough to make the vector unequal to an identical one.
    EXPECT_FALSE(*v.contains(vs.ref(), Value::make(geom::types::Vec2{1, nan}).ref()));
    // JSON by deep equality; uuid by bytes.
    const auto j = containers::array_record<nodes::json::JsonValue>();
    const Value js = Value::make(Array<nodes::json::JsonValue>{nodes::json::JsonValue(boost::json::parse("{\"a\":1,\"b\":2}")),
                                                               nodes::json::JsonValue(boost::json::parse("1.0"))});
    // Object keys may come in another order and still match.
    EXPECT_EQ(*j.find(js.ref(), Value::make(nodes::json::JsonValue(boost::json::parse("{\"b\":2,\"a\":1}"))).ref()), 0);
    // The text 1.0 parses to a double and 1 to an integer, and these two kinds do not compare
    // equal here.
    EXPECT_EQ(*j.find(js.ref(), Value::make(nodes::json::JsonValue(boost::json::parse("1"))).ref()), -1);
    const auto u = containers::array_record<core::Uuid>();
    core::Uuid id{};
    id.bytes[15] = 1;
    EXPECT_TRUE(*u.contains(Value::make(Array<core::Uuid>{core::Uuid{}, id}).ref(), Value::make(id).ref()));
    // Strings by bytes, and every equal element is removed.
    const auto s = containers::array_record<std::string>();
    const auto r = *s.remove(Value::make(Array<std::string>{"a", "A", "a", ""}).ref(), Value::make(std::string("a")).ref());
    EXPECT_EQ(*r.first.ref().downcast<Array<std::string>>(), (Array<std::string>{"A", ""}));
}

// For length n, insert accepts 0 to n, where n means at the end; the other index operations accept
// 0 to n - 1. Negative indexes are errors and do not count from the back.
TEST(OpsArray, IndexOperations) {
    const auto& t = i64_table();
    const Value abc = i64s({10, 20, 30});
    const Value empty = i64s({});
    const Value x = Value::make(std::int64_t{99});
    // The operations listed share this result type, so one loop can check them. They have already
    // run by the time the table is built.
    struct Bad {
        const char* what;
        support::Result<Value> r;
    };
    // Mind the argument order: insert takes the value before the index, set takes the index before
    // the value.
    const Bad bad[] = {
        {"get empty 0", t.get(empty.ref(), 0)},
        {"get -1", t.get(abc.ref(), -1)},
        {"get len", t.get(abc.ref(), 3)},
        {"get min", t.get(abc.ref(), std::numeric_limits<std::int64_t>::min())},
        {"insert len+1", t.insert(abc.ref(), x.ref(), 4)},
        {"insert -1", t.insert(abc.ref(), x.ref(), -1)},
        {"remove_index len", t.remove_index(abc.ref(), 3)},
        {"remove_index empty", t.remove_index(empty.ref(), 0)},
        {"set len", t.set(abc.ref(), 3, x.ref())},
        {"swap second", t.swap(abc.ref(), 0, 3)},
        {"swap first", t.swap(abc.ref(), -1, 0)},
    };
    for (const auto& b : bad) {
        ASSERT_FALSE(b.r.has_value()) << b.what;
        EXPECT_EQ(b.r.error().message(), "index out of bounds") << b.what;
    }
    // Type checks come before the index check.
    const Value f = Value::make(1.5);
    // Both the value type and the index are wrong here and in the next line, and the type error is
    // the one reported.
    expect_error(t.insert(abc.ref(), f.ref(), 99), "invalid type");
    expect_error(t.set(abc.ref(), -5, f.ref()), "invalid type");
    expect_error(t.get(Value::make(Array<std::int32_t>{1}).ref(), 0), "invalid type");
    expect_error(t.swap(x.ref(), 0, 0), "invalid type");

    EXPECT_EQ(*t.get(abc.ref(), 2)->ref().downcast<std::int64_t>(), 30);
    EXPECT_EQ(content(*t.insert(empty.ref(), x.ref(), 0)), (I64s{99}));
    EXPECT_EQ(content(*t.insert(abc.ref(), x.ref(), 3)), (I64s{10, 20, 30, 99}));
    EXPECT_EQ(content(*t.insert(abc.ref(), x.ref(), 1)), (I64s{10, 99, 20, 30}));
    EXPECT_EQ(content(*t.remove_index(i64s({5}).ref(), 0)), I64s{});
    EXPECT_EQ(content(*t.remove_index(abc.ref(), 1)), (I64s{10, 30}));
    EXPECT_EQ(content(*t.set(abc.ref(), 2, x.ref())), (I64s{10, 20, 99}));
    EXPECT_EQ(content(*t.swap(abc.ref(), 0, 2)), (I64s{30, 20, 10}));
    // Swapping an index with itself changes no content but still returns a new array, as callers
    // may expect from the other swaps.
    const Value same = *t.swap(abc.ref(), 1, 1);
    EXPECT_EQ(content(same), content(abc));
    EXPECT_NE(same.ref().ptr, abc.ref().ptr);
    // The operations above all took abc as input; this confirms that none changed it in place.
    EXPECT_EQ(content(abc), (I64s{10, 20, 30}));

    // get copies float bits as they are.
    const auto d = containers::array_record<double>();
    // A NaN with extra low bits set. If get rebuilt the number instead of copying it, those bits
    // could be lost, and == could not show it.
    const double odd_nan = std::bit_cast<double>(std::uint64_t{0x7ff8'0000'0000'1234ull});
    const Value ds = Value::make(Array<double>{odd_nan, -0.0});
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*d.get(ds.ref(), 0)->ref().downcast<double>()), 0x7ff8'0000'0000'1234ull);
    // Needs signbit, since -0.0 == 0.0 is true.
    EXPECT_TRUE(std::signbit(*d.get(ds.ref(), 1)->ref().downcast<double>()));
}

// Takes one boolean array through make, find, get and remove. From {true, false}, false is found
// at 1, and removing true leaves a length of 1.
TEST(OpsArray, BooleanArrays) {
    const auto b = containers::array_record<bool>();
    const Value bs = *b.make({Value::make(true).ref(), Value::make(false).ref()});
    EXPECT_EQ(*b.find(bs.ref(), Value::make(false).ref()), 1);
    EXPECT_FALSE(*b.get(bs.ref(), 1)->ref().downcast<bool>());
    EXPECT_EQ(*b.length(b.remove(bs.ref(), Value::make(true).ref())->first.ref()), 1u);
}

// The tables are installed on a registry that already knows its types, then looked up by type id.
// The entry hangs on "array<i64>" and not on the element type "i64", where the lookup gives null.
TEST(OpsArray, InstalledAsTypeDataOfTheArrayType) {
    using namespace registry;
    Registry r = registry::testing::scalar_registry();
    containers::install_array_tables(r);
    const auto* rec = find_trait_data<containers::ReflectArray>(r, registry::testing::id_of(r, "array<i64>"));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(*rec->length(i64s({1, 2}).ref()), 2u);
    // The table found is tied to i64 elements: an array of i32 is refused even when empty.
    expect_error(rec->length(Value::make(Array<std::int32_t>{}).ref()), "invalid type");
    EXPECT_EQ(find_trait_data<containers::ReflectArray>(r, registry::testing::id_of(r, "i64")), nullptr);
}

}  // namespace
