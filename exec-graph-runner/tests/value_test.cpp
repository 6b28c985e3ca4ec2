// Values, slots, type checks and the fixed type paths.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/core/task_id.hpp"
#include "exec-graph-runner/core/text.hpp"
#include "exec-graph-runner/core/uuid.hpp"
#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/geom/types.hpp"
#include "exec-graph-runner/node/enum_value.hpp"
#include "exec-graph-runner/node/markers.hpp"
#include "exec-graph-runner/nodes/json/json_value.hpp"
#include "exec-graph-runner/nodes/variables2/var_name.hpp"

namespace {

using namespace exec_graph_runner::core;
using exec_graph_connector::nodes::task::TaskId;
using exec_graph_runner::geom::types::Vec2;
using exec_graph_runner::geom::types::Vec3;
using exec_graph_runner::nodes::json::JsonValue;
using exec_graph_runner::nodes::variables2::VarName;

// The count is read after each step that could change it: 1 for a fresh value, 3 while `b` and `c`
// also hold the object, and 1 again once the inner scope ends. A copy that forgot to count, or a
// handle that forgot to release, would show up as a wrong number here.
TEST(Value, CopiesShareOneHeapObjectAndReleaseIt) {
    Value a = Value::make(Text{"hello"});
    EXPECT_EQ(a.ref_count(), 1u);
    {
        Value b = a;
        Value c = b;
        EXPECT_EQ(a.ref_count(), 3u);
        EXPECT_EQ(&b.get<Text>(), &a.get<Text>());
        EXPECT_TRUE(c.same_object(a));
    }
    EXPECT_EQ(a.ref_count(), 1u);
    // Moving hands over the reference instead of adding one, so the count seen through `moved` is
    // still 1 and `a` ends up empty.
    Value moved = std::move(a);
    EXPECT_FALSE(a.has_value());  // NOLINT(bugprone-use-after-move): a moved-from handle is empty
    EXPECT_EQ(moved.ref_count(), 1u);
    EXPECT_EQ(moved.get<Text>().value, "hello");
}

// A small scalar is stored inside the handle itself, so there is no shared object to count. The
// 16-byte `u128` and the `Vec2` do not qualify and go to the heap, yet `get` reads them the same
// way.
TEST(Value, SmallScalarsLiveInTheHandle) {
    Value v = Value::make(std::int64_t{-7});
    EXPECT_TRUE(v.type()->inline_storage);
    // Zero means that nothing is counted, not that the handle is empty: `v` still holds -7. Code
    // that needs to know whether a value is present has to ask `has_value`.
    EXPECT_EQ(v.ref_count(), 0u);
    Value w = v;
    EXPECT_EQ(w.get<std::int64_t>(), -7);
    EXPECT_FALSE(Value::make(u128{1}).type()->inline_storage);
    EXPECT_FALSE(Value::make(Vec2{}).type()->inline_storage);
    EXPECT_EQ(Value::make(u128{5}).get<u128>(), u128{5});
}

// The check neither converts nor unwraps: a `u8` is not an `i64`, and it is not an optional or an
// array of `u8` either. An optional holding a float is likewise not a float.
TEST(Value, TypeCheckComparesExactType) {
    const Value u8v = Value::make(std::uint8_t{3});
    EXPECT_TRUE(u8v.is<std::uint8_t>());
    EXPECT_FALSE(u8v.is<std::int64_t>());
    EXPECT_FALSE(u8v.is<Option<std::uint8_t>>());
    EXPECT_FALSE(u8v.is<Array<std::uint8_t>>());
    const Value opt = Value::make(Option<float>{1.0f});
    EXPECT_TRUE(opt.is<Option<float>>());
    EXPECT_FALSE(opt.is<Option<double>>());
    EXPECT_FALSE(opt.is<float>());
    const Value arr = Value::make(Array<float>{1.0f});
    EXPECT_FALSE(arr.is<Array<double>>());
    // An empty handle answers false instead of failing, so `is` can be asked without testing for
    // presence first.
    EXPECT_FALSE(Value{}.is<std::uint8_t>());
    // Distinct identities for every form.
    EXPECT_NE(&type_of<Array<float>>(), &type_of<Array<double>>());
    // Types are told apart by the address of their `TypeInfo`, so `type_of` has to give one object
    // per type and a different one for every container form.
    EXPECT_NE(&type_of<Array<float>>(), &type_of<float>());
    EXPECT_NE(&type_of<Option<float>>(), &type_of<Array<float>>());
}

// A dynamic struct can stand for a type, here with the same fields as a `Vec2`, while its storage
// is still a `DynamicStruct`. A typed read has to be refused, because there is no `Vec2` object
// behind the reference to point at.
TEST(Value, DynamicValueFailsTheCheckEvenWhenItRepresentsTheType) {
    DynamicStruct d;
    d.represented = &type_of<Vec2>();
    d.insert("x", Value::make(1.0));
    d.insert("y", Value::make(2.0));
    const Value v = Value::make(std::move(d));
    EXPECT_FALSE(v.is<Vec2>());
    EXPECT_EQ(v.ref().downcast<Vec2>(), nullptr);
    EXPECT_TRUE(v.ref().is_dynamic());
    // The path comes from `represented`, so it names `Vec2` although the downcast just above gave
    // null. A matching path is therefore no proof that a downcast will succeed.
    EXPECT_EQ(v.ref().type_path(), "exec_graph_runner::geom::types::Vec2");
    auto r = downcast_value_or_wrong_type<Vec2>(v.ref());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "wrong data type, expected exec_graph_runner::geom::types::Vec2");
}

TEST(Value, WrongDataTypeNamesTheExpectedForm) {
    struct Case {
        Value value;
        // A plain function pointer lets checks for different target types sit in one table. The
        // lambdas below capture nothing, which is what allows them to convert to it.
        support::Result<bool> (*check)(const Value&);
        std::string message;
    };
    auto check_i64 = [](const Value& v) -> support::Result<bool> {
        auto r = downcast_value_or_wrong_type<std::int64_t>(v.ref());
        // The error is wrapped again because the downcast's result carries a pointer while this
        // one carries a bool; the message passes through unchanged.
        if (!r) return std::unexpected(r.error());
        return true;
    };
    auto check_opt_text = [](const Value& v) -> support::Result<bool> {
        auto r = downcast_value_or_wrong_type<Option<Text>>(v.ref());
        if (!r) return std::unexpected(r.error());
        return true;
    };
    auto check_text = [](const Value& v) -> support::Result<bool> {
        auto r = downcast_value_or_wrong_type<Text>(v.ref());
        if (!r) return std::unexpected(r.error());
        return true;
    };
    const std::vector<Case> cases = {
        {Value::make(std::uint8_t{1}), check_i64, "wrong data type, expected i64"},
        {Value::make(Text{"a"}), check_opt_text,
         "wrong data type, expected std::optional<exec_graph_runner::core::Text>"},
        {Value::make(Option<Text>{Text{"a"}}), check_text, "wrong data type, expected exec_graph_runner::core::Text"},
    };
    for (const auto& c : cases) {
        auto r = c.check(c.value);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().message(), c.message);
        // A type mismatch is the root error, so there is no underlying cause to report.
        EXPECT_EQ(r.error().cause(), nullptr);
    }
    // Only success is checked, because the value is a temporary that is gone after this statement.
    // The pointer held in `ok` must not be followed.
    auto ok = downcast_value_or_wrong_type<std::int64_t>(Value::make(std::int64_t{4}).ref());
    ASSERT_TRUE(ok);
}

TEST(Value, DowncastReturnsTheSameObjectWithoutCopy) {
    const Value v = Value::make(Text{"x"});
    auto r = downcast_value_or_wrong_type<Text>(v.ref());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, &v.get<Text>());
    // The count is still 1, so the returned pointer holds no reference of its own and is good only
    // while `v` keeps the object alive.
    EXPECT_EQ(v.ref_count(), 1u);
}

// Texts made from bytes, across the string's own room (15 characters) and past it, with a zero and
// multi-byte characters inside.
std::vector<std::string> texts_from_bytes() {
    // The lengths are 0, 1, 15, 16, 17, 306 and 5000 bytes, so 15 and 16 sit on either side of the
    // string's own room. The text with a zero inside needs its explicit length, since construction
    // from a bare literal would stop at the zero; 17 also takes in the literal's ending zero as
    // the last character.
    return {"", "a", std::string(15, 'q'), "hello over zenoh", std::string("seventeen\0chars!", 17),
            "\xc3\xa9t\xc3\xa9 " + std::string(300, 'x'), std::string(5000, 'z')};
}

// A text made from bytes reads as a string made of them, for every reader: its characters, size and
// ending zero, a copy of its string, equality and a clone, and a copy of the value, which shares it.
TEST(TextValue, ReadsAsTheStringOfItsBytes) {
    for (const std::string& text : texts_from_bytes()) {
        SCOPED_TRACE(text.size());
        const Value v = Value::make_text(text);
        ASSERT_TRUE(v.is<std::string>());
        const std::string& s = v.get<std::string>();
        EXPECT_EQ(s, text);
        EXPECT_EQ(s.c_str()[s.size()], '\0');
        EXPECT_GE(s.capacity(), s.size());
        EXPECT_EQ(std::string(s), text);
        // `partial_eq` can also give no answer, so the result is compared with an optional holding
        // true. The other side is built with `Value::make`, which shows that the two ways of
        // making a text compare equal.
        EXPECT_EQ(partial_eq(v.ref(), Value::make(text).ref()), std::optional<bool>(true));
        CloneResult cloned = clone(v.ref());
        ASSERT_TRUE(cloned);
        EXPECT_EQ(cloned->get<std::string>(), text);
        const Value shared = v;
        EXPECT_EQ(&shared.get<std::string>(), &s);
        // This runs for the empty and one-character texts too, so even those are counted objects
        // and not stored in the handle.
        EXPECT_EQ(v.ref_count(), 2u);
    }
}

// A writer of a text made from bytes has it to itself however it reaches it: through a writable view
// (growing it in place, moving it out, replacing it, being the source of a replacement) and through
// `own_text_buffer` and then the string itself, as the engine grows a text. Each leaves the text it
// should, and the value goes back whole (under the address sanitizer, a string that freed or grew
// characters it did not allocate is a failure).
TEST(TextValue, AWriterHasItToItselfWhicheverWayItReachesIt) {
    // Each writer changes the value in place and returns the text it should now hold, so the loop
    // below can compare the two without knowing which route was taken.
    struct Writer {
        std::string name;
        std::function<std::string(Value&, const std::string&)> write;  // what the value then holds
    };
    const std::vector<Writer> writers = {
        {"appended to through a view",
         [](Value& v, const std::string& text) {
             v.get_mut<std::string>().append(" and more");
             return text + " and more";
         }},
        {"moved out of through a view",
         [](Value& v, const std::string& text) {
             std::string taken = std::move(v.get_mut<std::string>());
             EXPECT_EQ(taken, text);
             // A moved-from string is valid but its contents are unspecified, so a known text is
             // assigned before the final comparison. It also shows that the emptied string can be
             // written again.
             v.get_mut<std::string>() = "after";
             return std::string("after");
         }},
        {"replaced",
         [](Value& v, const std::string&) {
             EXPECT_TRUE(replace(v.as_mut(), Value::make(std::string("the replacement"))));
             return std::string("the replacement");
         }},
        {"the source of a replacement",
         [](Value& v, const std::string& text) {
             Value target = Value::make(std::string("a target of its own, long enough"));
             EXPECT_TRUE(replace(target.as_mut(), std::move(v)));
             // The replacement used up `v`, so the target, which now holds the original text, is
             // moved back for the caller to check.
             v = std::move(target);
             return text;
         }},
        {"grown through its own buffer",
         [](Value& v, const std::string& text) {
             // This has to come before the string is written below: that write goes through `get`
             // and a cast, not through `get_mut`, so this call is what gives the string a buffer
             // it may grow.
             v.own_text_buffer();
             v.own_text_buffer();  // once it has one, it keeps it
             auto& s = const_cast<std::string&>(v.get<std::string>());
             // The room asked for covers the doubled text, so the append that follows need not
             // grow the string again. For the empty text it is 40, already past the 15 characters
             // of the string's own room.
             s.reserve(2 * s.size() + 40);
             s += text;
             return text + text;
         }},
    };
    for (const Writer& w : writers)
        for (const std::string& text : texts_from_bytes()) {
            SCOPED_TRACE(w.name + ", " + std::to_string(text.size()) + " characters");
            // Each of the 35 pairs of writer and text gets a fresh value, so no writer sees what
            // another left behind.
            Value v = Value::make_text(text);
            const std::string expected = w.write(v, text);
            EXPECT_EQ(v.get<std::string>(), expected);
        }
}

TEST(ValueSlots, FromElemCopiesTheSlot) {
    Value held = Value::make(Text{"shared"});
    {
        ValueSlot slot = held;  // count 2: `held` keeps watching
        auto table = value_slots_from_elem(std::move(slot), 3);
        ASSERT_EQ(table.size(), 3u);
        // All three slots point at the one object; filling the table copies handles, not the text.
        for (const auto& s : table) EXPECT_TRUE(s.same_object(held));
        EXPECT_EQ(held.ref_count(), 4u);  // three slots and `held`
    }
    EXPECT_EQ(held.ref_count(), 1u);

    {
        ValueSlot slot = held;
        EXPECT_EQ(held.ref_count(), 2u);
        // With a count of zero no element takes over the slot passed in, so the function itself
        // has to release it. `held` is back to 1 while the moved-from `slot` is still in scope.
        auto table = value_slots_from_elem(std::move(slot), 0);
        EXPECT_TRUE(table.empty());
        EXPECT_EQ(held.ref_count(), 1u);  // released once
    }

    // An empty slot is a valid element to repeat and gives a table of empty slots, not an empty
    // table.
    auto empties = value_slots_from_elem(ValueSlot{}, 3);
    ASSERT_EQ(empties.size(), 3u);
    for (const auto& s : empties) EXPECT_FALSE(s.has_value());
}

TEST(ValueSlotsDeathTest, ImpossibleCountStops) {
    // So many slots would need more bytes than `SIZE_MAX` can express, so the size cannot be
    // computed without wrapping. The process has to stop with a message containing "value table"
    // instead of allocating a short table.
    EXPECT_DEATH((void)value_slots_from_elem(ValueSlot{}, SIZE_MAX / 2), "value table");
}

// Each failure has its own message, and the order decides which one is reported: an index past the
// end, then an empty slot, then a value of another type.
TEST(ReadInput, ChecksIndexThenPresenceThenType) {
    std::vector<ValueSlot> window;
    auto r0 = read_input_as<Vec3>(window, 0);
    ASSERT_FALSE(r0);
    EXPECT_EQ(r0.error().message(), "invalid input index");

    window.push_back(ValueSlot{});
    window.push_back(Value::make(Vec2{1, 2}));
    auto r1 = read_input_as<Vec3>(window, 0);
    ASSERT_FALSE(r1);
    EXPECT_EQ(r1.error().message(), "input is not set");
    auto r2 = read_input_as<Vec3>(window, 1);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message(), "invalid input type");
    auto r3 = read_input_as<Vec2>(window, 1);
    ASSERT_TRUE(r3);
    EXPECT_EQ((*r3)->y, 2.0);
    // The window has two slots, so 2 is the first index past the end.
    auto r4 = read_input_as<Vec2>(window, 2);
    ASSERT_FALSE(r4);
    EXPECT_EQ(r4.error().message(), "invalid input index");
}

// The facility's own paths appear in messages: fixed here.
TEST(TypePaths, GoldenTable) {
    // An empty `module` in a row stands for a type without one, as with `bool` and `u8`.
    struct Row {
        const TypeInfo& info;
        std::string_view path, short_path, ident, module;
    };
    // The short path drops the module from the outer name and from the element, while the ident
    // drops the element as well: `std::optional<exec_graph_runner::core::Text>` gives
    // `optional<Text>` and then `optional`. A container's module is its own, `std`, not that of
    // its element.
    const Row rows[] = {
        {type_of<bool>(), "bool", "bool", "bool", ""},
        {type_of<std::string>(), "std::string", "string", "string", "std"},
        {type_of<std::uint8_t>(), "u8", "u8", "u8", ""},
        {type_of<i128>(), "i128", "i128", "i128", ""},
        {type_of<u128>(), "u128", "u128", "u128", ""},
        {type_of<float>(), "f32", "f32", "f32", ""},
        {type_of<double>(), "f64", "f64", "f64", ""},
        {type_of<Option<Text>>(), "std::optional<exec_graph_runner::core::Text>", "optional<Text>", "optional", "std"},
        {type_of<Array<Text>>(), "std::vector<exec_graph_runner::core::Text>", "vector<Text>", "vector", "std"},
        {type_of<Array<bool>>(), "std::vector<bool>", "vector<bool>", "vector", "std"},
        {type_of<Option<std::string>>(), "std::optional<std::string>", "optional<string>", "optional", "std"},
        {type_of<Text>(), "exec_graph_runner::core::Text", "Text", "Text", "exec_graph_runner::core"},
        {type_of<exec_graph_runner::core::Uuid>(), "exec_graph_runner::core::Uuid", "Uuid", "Uuid",
         "exec_graph_runner::core"},
        {type_of<VarName>(), "exec_graph_runner::nodes::variables2::VarName", "VarName", "VarName",
         "exec_graph_runner::nodes::variables2"},
        {type_of<JsonValue>(), "exec_graph_runner::nodes::json::JsonValue", "JsonValue", "JsonValue",
         "exec_graph_runner::nodes::json"},
        {type_of<exec_graph_runner::node::Flow>(), "exec_graph_runner::node::Flow", "Flow", "Flow",
         "exec_graph_runner::node"},
        {type_of<exec_graph_runner::node::Wildcard>(), "exec_graph_runner::node::Wildcard", "Wildcard", "Wildcard",
         "exec_graph_runner::node"},
        {type_of<exec_graph_runner::node::EnumValue>(), "exec_graph_runner::node::EnumValue", "EnumValue",
         "EnumValue", "exec_graph_runner::node"},
        {type_of<exec_graph_runner::node::BitmaskValue>(), "exec_graph_runner::node::BitmaskValue", "BitmaskValue",
         "BitmaskValue", "exec_graph_runner::node"},
        {type_of<TaskId>(), "exec_graph_connector::nodes::task::TaskId", "TaskId", "TaskId",
         "exec_graph_connector::nodes::task"},
        {type_of<Vec3>(), "exec_graph_runner::geom::types::Vec3", "Vec3", "Vec3", "exec_graph_runner::geom::types"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.path));
        EXPECT_EQ(row.info.type_path, row.path);
        EXPECT_EQ(row.info.short_type_path, row.short_path);
        EXPECT_EQ(row.info.type_ident, row.ident);
        EXPECT_EQ(row.info.module().value_or(""), row.module);
        if (row.module.empty()) {
            EXPECT_FALSE(row.info.root_module_name());
        } else {
            // The root is the part before the first colon, so `exec_graph_runner::core` gives
            // `exec_graph_runner`. For `std` the search finds nothing and `substr` keeps the whole
            // name.
            EXPECT_EQ(*row.info.root_module_name(), row.module.substr(0, row.module.find(':')));
        }
    }
    EXPECT_EQ(*type_of<TaskId>().root_module_name(), "exec_graph_connector");
    EXPECT_EQ(type_of<Option<Text>>().generic_param, "T");
    // Compared by address, so the container has to point at the element's one `TypeInfo` and not
    // at a copy with the same path.
    EXPECT_EQ(type_of<Option<Text>>().element, &type_of<Text>());
    EXPECT_EQ(type_of<Array<bool>>().element, &type_of<bool>());
}

TEST(TypePaths, ContainerPathIsTheSameFromEveryThread) {
    // Sized before the threads start and not resized afterwards, so each thread can write its own
    // element without a lock. The elements are read only after the joins.
    std::vector<std::string> seen(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = std::string(Value::make(Array<Text>{}).ref().type_path()); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, "std::vector<exec_graph_runner::core::Text>");
    // Both calls give the same characters in memory, so the path is not built anew on each
    // request.
    EXPECT_EQ(type_of<Array<Text>>().type_path.data(), type_of<Array<Text>>().type_path.data());
}

// Four threads each copy and drop the value 10000 times. With a plain counter, updates could be
// lost, leaving a final count other than 1 or freeing the text while `v` still holds it.
TEST(Value, CountsAreAtomicAcrossThreads) {
    const Value v = Value::make(Text{"t"});
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&v] {
            for (int k = 0; k < 10000; ++k) {
                // The copy adds a reference here and gives it back at the end of each pass, so
                // every pass is one increment and one decrement on the shared count.
                Value c = v;
                (void)c;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(v.ref_count(), 1u);
}

}  // namespace
