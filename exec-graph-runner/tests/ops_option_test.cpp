// The option operation table: checks, copies, the empty option and the unwrap errors.

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "exec-graph-runner/core/forms.hpp"
#include "exec-graph-runner/core/value.hpp"
#include "exec-graph-runner/nodes/containers/option_ops.hpp"
#include "exec-graph-runner/nodes/json/json_value.hpp"
#include "exec-graph-runner/registry/registry.hpp"
#include "exec-graph-runner/tests/registry_test_fixture.hpp"

namespace {

using namespace exec_graph_runner;
using core::Option;
using core::Value;
namespace containers = nodes::containers;

// Drives the per-type option operations directly with boxed options, then once through a registry.
// Operands go in as refs and results come back as a Result, which the tests dereference and
// downcast to see the held value. Failures are matched by their exact message, with one overload
// of the helper for operations that return a value and one for those that return a bool. Much of
// the checking concerns ownership: whether a returned value is a new object and whether it
// outlives its input.
void expect_error(const support::Result<Value>& r, std::string_view text) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), text);
}
// Needed because is_some and is_none give a Result<bool> and not a boxed value.
void expect_error(const support::Result<bool>& r, std::string_view text) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), text);
}

TEST(OpsOption, UnwrapOrLooksAtTheDefaultOnlyWhenEmpty) {
    const auto rec = containers::option_record<std::int64_t>();
    const Value five = Value::make(Option<std::int64_t>{5});
    const Value empty = Value::make(Option<std::int64_t>{});
    const Value str = Value::make(std::string("x"));
    const Value seven = Value::make(std::int64_t{7});
    // The option holds 5, so the default is not examined and its wrong type goes unnoticed. The
    // next line shows that even an empty ref passes.
    EXPECT_EQ(*rec.unwrap_or(five.ref(), str.ref())->ref().downcast<std::int64_t>(), 5);
    EXPECT_EQ(*rec.unwrap_or(five.ref(), core::Ref{})->ref().downcast<std::int64_t>(), 5);
    // The same string default is refused as soon as it would really be used.
    expect_error(rec.unwrap_or(empty.ref(), str.ref()), "invalid type");
    EXPECT_EQ(*rec.unwrap_or(empty.ref(), seven.ref())->ref().downcast<std::int64_t>(), 7);
    // A bare i64 is not an option of i64, even though the default beside it has the right type.
    expect_error(rec.unwrap_or(seven.ref(), seven.ref()), "invalid type");
    expect_error(rec.unwrap_or_error(empty.ref()), "attempted to unwrap None");
    EXPECT_EQ(*rec.unwrap_or_error(five.ref())->ref().downcast<std::int64_t>(), 5);
    // An option of another element type is another type.
    const Value other = Value::make(Option<std::int32_t>{5});
    expect_error(rec.unwrap_or_error(other.ref()), "invalid type");
    expect_error(rec.is_some(other.ref()), "invalid type");
    expect_error(rec.is_none(seven.ref()), "invalid type");
}

TEST(OpsOption, HeldValuesThatLookEmptyAreHeld) {
    const auto b = containers::option_record<bool>();
    const Value f = Value::make(Option<bool>{false});
    EXPECT_TRUE(*b.is_some(f.ref()));
    EXPECT_FALSE(*b.is_none(f.ref()));
    // The fallback is true, so treating the held false as empty would show up in the result.
    EXPECT_FALSE(*b.unwrap_or(f.ref(), Value::make(true).ref())->ref().downcast<bool>());

    const auto j = containers::option_record<nodes::json::JsonValue>();
    // The inner JsonValue is spelled out so that the option holds a JSON null. Such an option is
    // occupied, and unwrapping must give the null and not the fallback.
    const Value jnull = Value::make(Option<nodes::json::JsonValue>{nodes::json::JsonValue()});
    EXPECT_TRUE(*j.is_some(jnull.ref()));
    const Value fallback = Value::make(nodes::json::JsonValue(boost::json::value(1)));
    const Value got = *j.unwrap_or(jnull.ref(), fallback.ref());
    EXPECT_TRUE(got.ref().downcast<nodes::json::JsonValue>()->get().is_null());

    const Value none = *b.make_none();
    EXPECT_TRUE(*b.is_none(none.ref()));
    EXPECT_FALSE(*b.is_some(none.ref()));
    const Value second = *containers::option_record<std::string>().make_none();
    const Value third = *containers::option_record<std::string>().make_none();
    // Two empty options must be separate objects and not one shared instance.
    EXPECT_NE(second.ref().ptr, third.ref().ptr);
}

TEST(OpsOption, MakeSomeCopiesAndDoesNotNest) {
    const auto s = containers::option_record<std::string>();
    Value input = Value::make(std::string("payload that is longer than any small buffer"));
    const Value some = *s.make_some(input.ref());
    // Dropping the source proves that the option owns its copy. The string is long so that it does
    // not fit in the string object itself, where a shared buffer might go unnoticed.
    input = Value();
    // The first dereference reaches the option and the second the string inside it.
    EXPECT_EQ(**some.ref().downcast<Option<std::string>>(), "payload that is longer than any small buffer");
    // The string table takes a plain string only, so an option of string is refused rather than
    // wrapped a second time.
    expect_error(s.make_some(some.ref()), "invalid type");
    expect_error(s.make_some(Value::make(core::Array<std::string>{}).ref()), "invalid type");

    // A NaN keeps its payload bits through the option.
    const auto d = containers::option_record<double>();
    const double odd_nan = std::bit_cast<double>(std::uint64_t{0x7ff8'0000'dead'beefull});
    const Value wrapped = *d.make_some(Value::make(odd_nan).ref());
    const Value back = *d.unwrap_or_error(wrapped.ref());
    // The bits are compared as integers because a NaN is unequal even to itself.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*back.ref().downcast<double>()), 0x7ff8'0000'dead'beefull);
    // The unwrapped default is a new value, not the default's own.
    const Value def = Value::make(std::string("default"));
    const Value out = *s.unwrap_or(Value::make(Option<std::string>{}).ref(), def.ref());
    EXPECT_NE(out.ref().ptr, def.ref().ptr);
    EXPECT_EQ(*out.ref().downcast<std::string>(), "default");
}

TEST(OpsOption, InstalledAsTypeDataOfTheOptionType) {
    using namespace registry;
    Registry r = registry::testing::scalar_registry();
    containers::install_option_tables(r);
    const auto* rec = find_trait_data<containers::ReflectOption>(r, registry::testing::id_of(r, "option<u8>"));
    ASSERT_NE(rec, nullptr);
    // The table found under option<u8> has to be the one for u8: it accepts a boxed
    // Option<uint8_t> and gives back a uint8_t.
    EXPECT_EQ(*rec->unwrap_or_error(Value::make(Option<std::uint8_t>{9}).ref())->ref().downcast<std::uint8_t>(), 9);
    // The table belongs to the option type, not to its element type.
    EXPECT_EQ(find_trait_data<containers::ReflectOption>(r, registry::testing::id_of(r, "u8")), nullptr);
}

}  // namespace
