/*
 * Exercises pin types, signatures and the check of given pins against a signature. Signatures are
 * put together by chained builder calls, printed as text, or filled from catalog pin descriptions
 * resolved against a type table. The check then runs over a signature, the table and two lists of
 * named pins, and its outcome is reduced to one string, so that accepted and refused cases share a
 * table. Wildcard bindings made by earlier pins decide what later pins, the output side and the
 * trait constraints accept, so pin order matters in many cases.
 */
#include "exec-graph-toolbox/signature.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace exec_graph_toolbox::signature {
namespace {

using C = ContainerKind;
using registry::DataTypeError;
using registry::TypeNameError;

// A small table: i32 (Eq, Ord), f64 (Eq, Ord), string (Eq), vec3 (Eq); "float" is not an
// alias here so that resolution of "f64" can be made to fail.
struct Types {
    // The ids are read back from the table, so the cases do not depend on how it numbers its rows.
    TypeTable table;
    ScalarDataTypeId i32, f64, string, vec3;
    Types() {
        i32 = *table.add_type_name("i32");
        f64 = *table.add_type_name("f64");
        string = *table.add_type_name("string");
        vec3 = *table.add_type_name("vec3");
        // The constraint tests rest on the gaps left here: vec3 has Eq but no Ord, and no type has
        // Hash. Giving either trait to these types would turn expected failures into "ok".
        for (auto id : {i32, f64, string, vec3}) table.add_type_trait(id, "Eq");
        table.add_type_trait(i32, "Ord");
        table.add_type_trait(f64, "Ord");
    }
    // The id need not have a row in the table; some cases pass made-up ids such as 77 or 50 to see
    // how unknown types are reported.
    DataTypeId t(ScalarDataTypeId s, C c = C::Single) const { return DataTypeId::concrete(s, c); }
};

// Builds expected values, by default a single, non-const pin that occurs once. The parameters are
// ordered by how often the tests set them, while the braces below follow PinType's own order of
// count, kind, const and container.
PinType pin(PinKind kind, PinContainer container = PinContainer::Single, PinCount count = PinCount::one(),
            bool is_const = false) {
    return PinType{count, kind, is_const, container};
}

TEST(PinType, FromDataType) {
    const ScalarDataTypeId s{4};
    EXPECT_EQ(PinType::from_data_type(DataTypeId::flow()), pin(PinKind::flow()));
    // The wildcard index and the container both carry over. Count and const come from the defaults
    // of pin(), so a data type always gives exactly one non-const pin in these cases.
    EXPECT_EQ(PinType::from_data_type(DataTypeId::wildcard(2, C::Array)), pin(PinKind::wildcard(2), PinContainer::Array));
    EXPECT_EQ(PinType::from_data_type(DataTypeId::concrete(s, C::Option)), pin(PinKind::data(s), PinContainer::Option));
}

TEST(Signature, BuilderChainsKeepOrder) {
    const ScalarDataTypeId s{1};
    // The default count of 2 differs from that of a plain zero_or_more(), so the whole-pin
    // comparison below also shows that input_pin stores the pin unchanged rather than rebuilding
    // it from its type.
    const PinType variadic = pin(PinKind::data(s), PinContainer::Single, PinCount::zero_or_more(2));
    const Signature sig = Signature{}
                              .input(DataTypeId::flow())
                              .inputs_of({DataTypeId::concrete(s), DataTypeId::wildcard(0)})
                              .input_pin(variadic)
                              .output(DataTypeId::flow())
                              .outputs_of({DataTypeId::wildcard(0, C::Array)})
                              .constraint(0, "Eq")
                              .constraint(0, "Ord");
    // One flow pin, two from the list and the variadic one make 4; inputs and outputs grow
    // separately although the calls are mixed.
    ASSERT_EQ(sig.inputs.size(), 4u);
    EXPECT_EQ(sig.inputs[0].kind, PinKind::flow());
    EXPECT_EQ(sig.inputs[1].kind, PinKind::data(s));
    EXPECT_EQ(sig.inputs[2].kind, PinKind::wildcard(0));
    EXPECT_EQ(sig.inputs[3], variadic);
    ASSERT_EQ(sig.outputs.size(), 2u);
    EXPECT_EQ(sig.outputs[1], pin(PinKind::wildcard(0), PinContainer::Array));
    // Both constraints name wildcard 0 and stay two entries in call order. The order matters
    // because the check goes through a wildcard's constraints in list order.
    EXPECT_EQ(sig.constraints, (std::vector<WildcardConstraint>{{0, "Eq"}, {0, "Ord"}}));

    Signature named;  // the lvalue form extends in place
    named.input(DataTypeId::flow()).output(DataTypeId::flow());
    EXPECT_EQ(named.inputs.size(), 1u);
    EXPECT_EQ(named.outputs.size(), 1u);
}

TEST(Signature, PinTexts) {
    const Types ty;
    struct Case {
        PinType pin;
        std::string_view text;
    };
    // The text is built from the inside out: the kind, then the container around it, then "*" for
    // a variadic pin and "const " in front. A const, optional, variadic vec3 thus reads "const
    // option<vec3>*". Ids 99 and 0 have no row in this table and print as "unknown" instead of
    // failing, still inside their container.
    const Case cases[] = {
        {pin(PinKind::data(ty.i32)), "i32"},
        {pin(PinKind::data(ty.f64), PinContainer::Array, PinCount::zero_or_more()), "array<f64>*"},
        {pin(PinKind::data(ty.string), PinContainer::Single, PinCount::one(), true), "const string"},
        {pin(PinKind::wildcard(0), PinContainer::Any), "any<wildcard/0>"},
        {pin(PinKind::any_or_flow()), "flow|any"},
        {pin(PinKind::any()), "any"},
        {pin(PinKind::flow()), "flow"},
        {pin(PinKind::wildcard(17)), "wildcard/17"},
        {pin(PinKind::data(ty.vec3), PinContainer::Option, PinCount::zero_or_more(), true), "const option<vec3>*"},
        {pin(PinKind::data(ty.f64), PinContainer::Array, PinCount::zero_or_more(), true), "const array<f64>*"},
        {pin(PinKind::data(ScalarDataTypeId{99})), "unknown"},
        {pin(PinKind::data(ScalarDataTypeId{0}), PinContainer::Array), "array<unknown>"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_pin_type(c.pin, ty.table), c.text);
}

TEST(Signature, DisplayText) {
    const Types ty;
    struct Case {
        Signature sig;
        std::string_view text;
    };
    // A side with exactly one pin is written bare, while an empty side or one with several pins
    // gets parentheses. One f64 in and two out gives "f64 -> (f64, f64)", and an empty signature
    // gives "() -> ()".
    const Case cases[] = {
        {Signature{}.inputs_of({DataTypeId::flow(), ty.t(ty.f64), ty.t(ty.f64)}).outputs_of({DataTypeId::flow(), ty.t(ty.f64)}),
         "(flow, f64, f64) -> (flow, f64)"},
        {Signature{}.input(DataTypeId::wildcard(0)).output(ty.t(ty.string)), "wildcard/0 -> string"},
        {Signature{}.output(DataTypeId::flow()), "() -> flow"},
        {Signature{}.input(ty.t(ty.f64)).outputs_of({ty.t(ty.f64), ty.t(ty.f64)}), "f64 -> (f64, f64)"},
        {Signature{}, "() -> ()"},
    };
    for (const Case& c : cases) EXPECT_EQ(signature_display(c.sig, ty.table), c.text);
}

// Sets only the name and the container, leaving count and const at the defaults of PinDescription,
// which the tests below expect to resolve to one non-const pin. The trailing 0 is the wildcard
// index, which plays no part for a Data pin.
PinDescription data_pin(std::string name, PinContainer container = PinContainer::Single) {
    PinDescription d;
    d.type = CatalogPinType{CatalogPinType::Tag::Data, std::move(name), 0};
    d.container = container;
    return d;
}

TEST(Signature, ResolveCatalogPins) {
    Types ty;
    ASSERT_TRUE(ty.table.add_alias("number", ty.f64));

    // Sets every field away from its default, so a field dropped while resolving shows up: the tag
    // ZeroOrMore and the default count 3 must come together as zero_or_more(3).
    PinDescription variadic = data_pin("i32", PinContainer::Array);
    variadic.count = PinCount::Tag::ZeroOrMore;
    variadic.default_count = 3;
    variadic.is_const = true;
    EXPECT_EQ(resolve_signature(variadic, ty.table),
              pin(PinKind::data(ty.i32), PinContainer::Array, PinCount::zero_or_more(3), true));
    EXPECT_EQ(resolve_signature(data_pin("number"), ty.table), pin(PinKind::data(ty.f64))) << "aliases resolve";
    // The table has neither a row nor an alias called "float". It resolves because reading the
    // name already turns it into "f64", whereas "number" above is found only through the alias
    // added to this table.
    EXPECT_EQ(resolve_signature(data_pin("float"), ty.table), pin(PinKind::data(ty.f64)));

    struct Kinds {
        CatalogPinType type;
        PinKind kind;
    };
    // Index 7 must reach the resolved wildcard. The user-defined tags map to any and any_or_flow,
    // so such pins have no fixed type for the check to compare with.
    const Kinds kinds[] = {
        {{CatalogPinType::Tag::Flow, "", 0}, PinKind::flow()},
        {{CatalogPinType::Tag::Wildcard, "", 7}, PinKind::wildcard(7)},
        {{CatalogPinType::Tag::UserDefined, "", 0}, PinKind::any()},
        {{CatalogPinType::Tag::UserDefinedOrFlow, "", 0}, PinKind::any_or_flow()},
    };
    for (const Kinds& k : kinds) {
        PinDescription d;
        d.type = k.type;
        d.container = PinContainer::Any;  // kept as the description gives it
        EXPECT_EQ(resolve_signature(d, ty.table), pin(k.kind, PinContainer::Any));
    }
}

TEST(Signature, ResolveCatalogPinErrors) {
    // With only i32 present, "float" is read as f64 and then not found, which makes the error name
    // "f64" and not the text that was given.
    TypeTable without_f64;
    (void)*without_f64.add_type_name("i32");
    struct Case {
        std::string name;
        DataTypeError err;
        std::string_view text;
    };
    // A data pin's name must be a plain scalar type, since the container has its own field. The
    // lookup comes before that container test: "array<i32>" exists and fails as an invalid
    // container, but "array<float>" fails as not found. Errors quote the name as written back
    // after reading, so "wildcard" appears as "wildcard/0"; a text that cannot be read at all,
    // such as "a b", is quoted as given.
    const Case cases[] = {
        {"array<i32>", {DataTypeError::Kind::Parse, "array<i32>", TypeNameError::InvalidContainer},
         "invalid container while parsing `array<i32>`"},
        {"option<i32>", {DataTypeError::Kind::Parse, "option<i32>", TypeNameError::InvalidContainer},
         "invalid container while parsing `option<i32>`"},
        {"flow", {DataTypeError::Kind::Parse, "flow", TypeNameError::UnexpectedFlow},
         "unexpected flow while parsing `flow`"},
        {"wildcard", {DataTypeError::Kind::Parse, "wildcard/0", TypeNameError::UnexpectedWildcard},
         "unexpected wildcard while parsing `wildcard/0`"},
        {"float", {DataTypeError::Kind::NotFound, "f64", {}}, "data type `f64` not found"},
        {"array<float>", {DataTypeError::Kind::NotFound, "array<f64>", {}}, "data type `array<f64>` not found"},
        {"a b", {DataTypeError::Kind::InvalidDataType, "a b", {}}, "invalid data type `a b`"},
    };
    for (const Case& c : cases) {
        auto resolved = resolve_signature(data_pin(c.name), without_f64);
        ASSERT_FALSE(resolved) << c.name;
        EXPECT_EQ(resolved.error(), c.err) << c.name;
        EXPECT_EQ(resolved.error().message(), c.text);
    }
}

// ---- the signature check ----

struct Given {
    std::vector<std::string> names;
    std::vector<TypedPin> pins;
    // Names the pins by position, "in-0", "in-1" and so on, because error messages quote these
    // names. There is no default constructor, so an empty {} in a case also comes here and gives a
    // side without pins.
    Given(std::initializer_list<DataTypeId> types, std::string_view prefix = "in-") {
        // All names are in place before the first pin is built, so the strings do not move while
        // pins are made from them.
        names.reserve(types.size());
        for (std::size_t i = 0; i < types.size(); ++i) names.push_back(std::string(prefix) + std::to_string(i));
        std::size_t i = 0;
        for (const DataTypeId t : types) {
            pins.push_back({t, names[i]});
            ++i;
        }
    }
};

// Runs the full check, both sides and then the constraints, and gives "ok" or the error's message.
// The word "input" or "output" in a message comes from the side being checked, not from the pin's
// name prefix.
std::string check_message(const Signature& sig, const TypeTable& table, const Given& in, const Given& out) {
    auto result = check_trait_bounds(sig, table, in.pins, out.pins);
    return result ? std::string("ok") : result.error().message();
}

TEST(SignatureCheck, ShapeOfASide) {
    const Types ty;
    const DataTypeId i32 = ty.t(ty.i32);
    const PinType fixed = pin(PinKind::data(ty.i32));
    const PinType many = pin(PinKind::data(ty.i32), PinContainer::Single, PinCount::zero_or_more());
    const Signature fixed_then_many = Signature{}.input_pin(fixed).input_pin(many);
    struct Case {
        Signature sig;
        Given in, out;
        std::string_view message;
    };
    // Without a variadic pin the counts must be equal. With one at the end, the fixed pins before
    // it set the minimum: fixed_then_many takes 1 pin, 2 or 10, but refuses 0. Two variadic pins
    // are reported as such even though the first of them is also not last, so that test comes
    // before the one on position.
    const Case cases[] = {
        {fixed_then_many, {i32}, {}, "ok"},
        {fixed_then_many, {i32, i32}, {}, "ok"},
        {fixed_then_many, {i32, i32, i32, i32, i32, i32, i32, i32, i32, i32}, {}, "ok"},
        {fixed_then_many, {}, {}, "expected at least 1 inputs, got 0"},
        {Signature{}.input_pin(many), {}, {}, "ok"},
        {Signature{}.inputs_of({ty.t(ty.f64), ty.t(ty.f64)}), {ty.t(ty.f64), ty.t(ty.f64), ty.t(ty.f64)}, {},
         "expected 2 inputs, got 3"},
        {Signature{}.output(i32), {}, {}, "expected 1 outputs, got 0"},
        {Signature{}.input_pin(many).input_pin(fixed), {i32}, {}, "invalid spec: variadic input must be last"},
        // a malformed signature is refused before any pin is compared
        {Signature{}.input_pin(many).input_pin(many), {DataTypeId::flow()}, {},
         "invalid spec: must only have one variadic input"},
        {Signature{}.output_pin(many).output_pin(many), {}, {i32}, "invalid spec: must only have one variadic output"},
        {Signature{}.output_pin(many).output_pin(fixed), {}, {i32}, "invalid spec: variadic output must be last"},
        // the variadic pin's own type applies to every extra pin
        {fixed_then_many, {i32, i32, ty.t(ty.f64)}, {}, "wrong type for input `in-2`: expected i32, got f64"},
    };
    for (const Case& c : cases) EXPECT_EQ(check_message(c.sig, ty.table, c.in, c.out), c.message);
}

TEST(SignatureCheck, PinTypes) {
    const Types ty;
    const DataTypeId i32 = ty.t(ty.i32), f64 = ty.t(ty.f64);
    // Used twice in one signature, this pin ties both inputs to the same scalar type: the first
    // given type binds wildcard 0 and the second is compared with it.
    const PinType w0 = pin(PinKind::wildcard(0));
    struct Case {
        Signature sig;
        Given in;
        std::string_view message;
    };
    // A message shows the bound type once a wildcard is bound, and the wildcard itself before
    // that. An any pin prints the given scalar in the pin's own container, so a single any pin
    // given array<i32> reads "expected i32, got array<i32>". PinContainer::Any accepts whatever
    // container is given but leaves the scalar test in place.
    const Case cases[] = {
        {Signature{}.input_pin(w0).input_pin(w0), {i32, f64}, "wrong type for input `in-1`: expected i32, got f64"},
        {Signature{}.input_pin(w0).input_pin(w0), {f64, ty.t(ty.string)},
         "wrong type for input `in-1`: expected f64, got string"},
        // an unbound wildcard matches a given wildcard of the same index, and a later pin binds it
        {Signature{}.input_pin(w0).input_pin(w0), {DataTypeId::wildcard(0), f64}, "ok"},
        {Signature{}.input_pin(w0), {DataTypeId::wildcard(1)}, "wrong type for input `in-0`: expected wildcard/0, got wildcard/1"},
        {Signature{}.input_pin(w0).input_pin(w0), {f64, DataTypeId::wildcard(0)},
         "wrong type for input `in-1`: expected f64, got wildcard/0"},
        // binding happens before the container test
        {Signature{}.input_pin(pin(PinKind::wildcard(0), PinContainer::Array)), {i32},
         "wrong type for input `in-0`: expected array<i32>, got i32"},
        {Signature{}.input_pin(pin(PinKind::any())), {ty.t(ty.i32, C::Array)},
         "wrong type for input `in-0`: expected i32, got array<i32>"},
        {Signature{}.input_pin(pin(PinKind::any(), PinContainer::Any)), {ty.t(ty.i32, C::Array)}, "ok"},
        {Signature{}.input_pin(pin(PinKind::any())), {DataTypeId::flow()}, "ok"},
        {Signature{}.input_pin(pin(PinKind::any())), {DataTypeId::wildcard(3)}, "ok"},
        {Signature{}.input_pin(pin(PinKind::any_or_flow())), {DataTypeId::flow()}, "ok"},
        {Signature{}.input_pin(pin(PinKind::any_or_flow(), PinContainer::Option)), {i32},
         "wrong type for input `in-0`: expected option<i32>, got i32"},
        {Signature{}.input(ty.t(ty.i32, C::Array)), {ty.t(ty.i32, C::Option)},
         "wrong type for input `in-0`: expected array<i32>, got option<i32>"},
        {Signature{}.input_pin(pin(PinKind::data(ty.i32), PinContainer::Any)), {ty.t(ty.i32, C::Option)}, "ok"},
        {Signature{}.input_pin(pin(PinKind::data(ty.i32), PinContainer::Any)), {f64},
         "wrong type for input `in-0`: expected any<i32>, got f64"},
        {Signature{}.input(DataTypeId::flow()), {i32}, "wrong type for input `in-0`: expected flow, got i32"},
        {Signature{}.input(i32), {DataTypeId::flow()}, "wrong type for input `in-0`: expected i32, got flow"},
        {Signature{}.input_pin(pin(PinKind::data(ty.i32), PinContainer::Single, PinCount::one(), true)), {f64},
         "wrong type for input `in-0`: expected const i32, got f64"},
        {Signature{}.input(i32), {ty.t(ScalarDataTypeId{77})}, "wrong type for input `in-0`: expected i32, got unknown"},
    };
    for (const Case& c : cases) EXPECT_EQ(check_message(c.sig, ty.table, c.in, {}), c.message);
}

TEST(SignatureCheck, BindingsAcrossSidesAndConstraints) {
    const Types ty;
    const DataTypeId f64 = ty.t(ty.f64);
    // A binding holds only the scalar type, and each pin adds its own container. The f64 input
    // binds wildcard 0 to f64, so the output has to be array<f64>.
    const Signature single_in_array_out =
        Signature{}.input_pin(pin(PinKind::wildcard(0))).output_pin(pin(PinKind::wildcard(0), PinContainer::Array));
    EXPECT_EQ(check_message(single_in_array_out, ty.table, {f64}, {ty.t(ty.f64, C::Array)}), "ok");
    EXPECT_EQ(check_message(single_in_array_out, ty.table, {f64}, Given({f64}, "out-")),
              "wrong type for output `out-0`: expected array<f64>, got f64");

    const Signature ord = Signature{}.input(DataTypeId::wildcard(0)).output(DataTypeId::wildcard(1)).constraint(1, "Ord");
    EXPECT_EQ(check_message(ord, ty.table, {f64}, {ty.t(ty.vec3)}), "type `vec3` does not implement `Ord`")
        << "a wildcard bound only through the outputs is still checked";
    EXPECT_EQ(check_message(ord, ty.table, {ty.t(ty.vec3)}, {ty.t(ty.i32)}), "ok");
    EXPECT_EQ(check_message(ord, ty.table, {f64}, {DataTypeId::wildcard(1)}), "ok")
        << "constraints on unbound wildcards are not tested";

    // constraints are checked in ascending wildcard index, then in list order
    const Signature two = Signature{}
                              .inputs_of({DataTypeId::wildcard(1), DataTypeId::wildcard(0)})
                              .constraint(1, "Eq")
                              .constraint(1, "Hash")
                              .constraint(0, "Ord");
    // Here string is bound to wildcard 1 and vec3 to wildcard 0. Both would fail a constraint,
    // Hash and Ord, and the one on index 0 is reported although it was added last.
    EXPECT_EQ(check_message(two, ty.table, {ty.t(ty.string), ty.t(ty.vec3)}, {}), "type `vec3` does not implement `Ord`");
    // i32 has Ord, so index 0 passes; string then passes Eq and fails at Hash.
    EXPECT_EQ(check_message(two, ty.table, {ty.t(ty.string), ty.t(ty.i32)}, {}),
              "type `string` does not implement `Hash`");

    // a bound id without a row is reported by name "<unknown>"
    const Signature eq = Signature{}.input(DataTypeId::wildcard(0)).constraint(0, "Eq");
    // An unbound wildcard takes an id that is not in the table, so the failure comes only from the
    // constraint. The angle brackets set this name apart from the plain "unknown" of the pin
    // texts.
    EXPECT_EQ(check_message(eq, ty.table, {ty.t(ScalarDataTypeId{50})}, {}), "type `<unknown>` does not implement `Eq`");

    auto bindings = check_trait_bounds(two, ty.table, Given({ty.t(ty.string), ty.t(ty.i32, C::Array)}).pins, {});
    ASSERT_FALSE(bindings) << "the containers of both pins are single";
    auto ok = check_trait_bounds(Signature{}.inputs_of({DataTypeId::wildcard(9), DataTypeId::wildcard(2)}), ty.table,
                                 Given({ty.t(ty.string), ty.t(ty.i32)}).pins, {});
    ASSERT_TRUE(ok);
    // Index 9 is bound first and index 2 second, so bindings kept in order of arrival would not
    // match this list.
    const std::vector<WildcardBindings::value_type> expected{{2, ty.i32}, {9, ty.string}};
    EXPECT_EQ(std::vector<WildcardBindings::value_type>(ok->begin(), ok->end()), expected) << "ascending index";
}

TEST(SignatureCheck, CheckSignatureExtendsGivenBindings) {
    const Types ty;
    WildcardBindings bindings;
    // Stands for what an input side would have left behind: wildcard 0 is already f64 when the
    // outputs are checked.
    bindings.bind(0, ty.f64);
    const std::vector<PinType> pins{pin(PinKind::wildcard(0)), pin(PinKind::wildcard(1))};
    const Given given({ty.t(ty.f64), ty.t(ty.i32)}, "out-");
    ASSERT_TRUE(check_signature(pins, given.pins, ty.table, PinSide::Output, bindings));
    // The call adds new bindings to the object passed in, so wildcard 1, unbound before, now holds
    // i32.
    EXPECT_EQ(bindings.get(1), ty.i32);
    // The same bindings are used again. Wildcard 0 is still f64, and the given i32 is refused
    // instead of replacing it.
    const Given wrong({ty.t(ty.i32), ty.t(ty.i32)}, "out-");
    auto err = check_signature(pins, wrong.pins, ty.table, PinSide::Output, bindings);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error(), SignatureError::mismatch("wrong type for output `out-0`: expected f64, got i32"));
}

// Only invalid_spec puts a prefix before its text; a mismatch is passed on word for word, so
// whoever creates one must supply the full sentence.
TEST(SignatureCheck, ErrorTexts) {
    EXPECT_EQ(SignatureError::internal().message(), "internal error");
    EXPECT_EQ(SignatureError::invalid_spec("x").message(), "invalid spec: x");
    EXPECT_EQ(SignatureError::mismatch("x y").message(), "x y");
}

}  // namespace
}  // namespace exec_graph_toolbox::signature
