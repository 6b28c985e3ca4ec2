/*
 * Pins down how TypeTable registers and resolves type names, which names and identifiers are
 * valid, and the exact wording of the errors. Tests that need a table build their own, so ids
 * start again at 1 and an expected id such as sid(3) follows from the successful registrations
 * before it. Text goes in through add_type_name and add_alias and meets in resolve_type_name,
 * which turns TypeNameParts into a DataTypeId; type_name_parts and type_display_name go the other
 * way. Errors are compared as values and often as message text too, so a change of wording fails
 * here as well.
 */
#include "exec-graph-toolbox/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace exec_graph_toolbox::registry {
namespace {

using C = ContainerKind;

// Builds an id from a bare number, so that a test can also name ids no table has handed out, such
// as 0 or 99.
ScalarDataTypeId sid(std::uint32_t n) { return ScalarDataTypeId{n}; }

TEST(TypeTable, IdsRunFromOneInRegistrationOrder) {
    TypeTable table(32);
    std::vector<ScalarDataTypeId> ids;
    for (int i = 0; i < 12; ++i) {
        auto id = table.add_type_name("t" + std::to_string(i));
        ASSERT_TRUE(id);
        ids.push_back(*id);
    }
    // The vector counts from 0 and the table from 1, so ids[9] holds id 10.
    EXPECT_EQ(ids[0], sid(1));
    EXPECT_EQ(ids[9], sid(10));
    EXPECT_EQ(table.size(), 12u);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(table.lookup_type_name("t" + std::to_string(i)), ids[i]);
        ASSERT_NE(table.type_name(ids[i]), nullptr);
        EXPECT_EQ(*table.type_name(ids[i]), "t" + std::to_string(i));
    }
    // The ids on either side of the valid range 1 to 12 give a null pointer: 0 lies before the
    // first row and 13 is one past the last.
    EXPECT_EQ(table.type_name(sid(0)), nullptr);
    EXPECT_EQ(table.type_name(sid(13)), nullptr);
    EXPECT_EQ(table.lookup_type_name("T0"), std::nullopt) << "names compare byte for byte";
}

TEST(TypeTable, DuplicateNameFailsAndChangesNothing) {
    TypeTable table;
    ASSERT_EQ(table.add_type_name("bool"), sid(1));
    ASSERT_EQ(table.add_type_name("i32"), sid(2));
    auto again = table.add_type_name("i32");
    ASSERT_FALSE(again);
    // The error carries the id of the row that already has the name, 2, not the 3 that a new row
    // would have got.
    EXPECT_EQ(again.error(), RegistryError::data_already_registered(sid(2), "i32"));
    EXPECT_EQ(again.error().message(), "data type `i32` already registered");
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.add_type_name("f64"), sid(3)) << "a failed registration uses up no id";
}

TEST(TypeTable, NamesAndAliasesFollowTheTypePathRule) {
    // An empty err means that validate_type_path, add_type_name and add_alias must all accept the
    // name; otherwise the three must report the same path error.
    struct Case {
        std::string_view name;
        std::optional<PathError> err;
    };
    // A name is a list of segments split at `/`, and a segment without text gives Empty. That is
    // why "x/" fails like "" does: it splits into "x" and an empty segment.
    const Case cases[] = {
        {"", PathError::Empty},           {"a//b", PathError::Empty},         {"/x", PathError::Empty},
        {"x/", PathError::Empty},         {"/", PathError::Empty},            {"a b", PathError::InvalidChar},
        {"a.b", PathError::InvalidChar},  {"\xC3\xA4", PathError::InvalidChar}, {"i32<", PathError::InvalidChar},
        {"\xC3\xA4//a", PathError::InvalidChar},  // the first failing segment decides
        {"a//\xC3\xA4", PathError::Empty},
        {"std_msgs/msg/Bool", std::nullopt}, {"_", std::nullopt}, {"-", std::nullopt}, {"9", std::nullopt},
        {"Vec3", std::nullopt},
    };
    for (const Case& c : cases) {
        // A new table per case, so an accepted name gets id 1 and a rejected one must leave the
        // size at 0.
        TypeTable table;
        auto valid = validate_type_path(c.name);
        auto added = table.add_type_name(c.name);
        // Id 1 has no row when the name was rejected. An alias may point at such an id, so a
        // failure here can come from the alias text alone.
        auto alias = table.add_alias(c.name, sid(1));
        if (!c.err) {
            EXPECT_TRUE(valid) << c.name;
            EXPECT_EQ(added, sid(1)) << c.name;
            EXPECT_TRUE(alias) << c.name;
            continue;
        }
        ASSERT_FALSE(valid) << c.name;
        EXPECT_EQ(valid.error(), *c.err) << c.name;
        ASSERT_FALSE(added) << c.name;
        // The registry error wraps the path error unchanged and quotes the whole name, not just
        // the segment that failed.
        EXPECT_EQ(added.error(), RegistryError::invalid_name(std::string(c.name), *c.err));
        ASSERT_FALSE(alias) << c.name;
        EXPECT_EQ(alias.error(), RegistryError::invalid_name(std::string(c.name), *c.err));
        EXPECT_EQ(table.size(), 0u);
        EXPECT_EQ(table.lookup_alias(c.name), std::nullopt);
    }
}

// The inner error text is set between backticks after the quoted name. The message for "a b"
// therefore ends in two backticks: one closes the inner `-`, the other closes the wrapped text.
TEST(TypeTable, RegistryErrorTexts) {
    struct Case {
        RegistryError err;
        std::string_view text;
    };
    const Case cases[] = {
        {RegistryError::invalid_name("", PathError::Empty), "invalid name ``: `identifier cannot be empty`"},
        {RegistryError::invalid_name("a b", PathError::InvalidChar),
         "invalid name `a b`: `identifier can only contain A-Z, a-z, 0-9, `_` and `-``"},
        {RegistryError::invalid_node_name("-x", IdentError::invalid_first_char(U'-')),
         "invalid node name `-x`: `invalid first character `-`, must be a-z or 0-9`"},
        {RegistryError::data_already_registered(sid(12), "vec3"), "data type `vec3` already registered"},
        {RegistryError::node_already_registered("math/add"), "node type `math/add` already registered"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.err.message(), c.text);
}

TEST(TypeTable, AliasesResolveAfterNames) {
    TypeTable table;
    // f64 gets id 1 and i64 id 2. Aliases take no id, which is why the name registered further
    // down gets 3.
    const ScalarDataTypeId f64 = *table.add_type_name("f64");
    const ScalarDataTypeId i64 = *table.add_type_name("i64");

    ASSERT_TRUE(table.add_alias("number", f64));
    // The alias supplies just the scalar id; the container comes from the parts being resolved.
    EXPECT_EQ(table.resolve_type_name(TypeNameParts::named("number", C::Array)), DataTypeId::concrete(f64, C::Array));
    EXPECT_EQ(table.lookup_type_name("number"), std::nullopt) << "aliases are not names";

    // moving an alias
    ASSERT_TRUE(table.add_alias("number", i64));
    // Unlike a type name, an alias can be set twice. The second call replaces the target, so the
    // lookup gives 2 and no longer 1.
    EXPECT_EQ(table.lookup_alias("number"), i64);
    // an alias to an id that has no row is accepted
    EXPECT_TRUE(table.add_alias("ghost", sid(99)));
    // Resolution passes the alias target on without checking that it has a row, so a resolved id
    // does not prove that the type is registered.
    EXPECT_EQ(table.resolve_type_name(TypeNameParts::named("ghost")), DataTypeId::concrete(sid(99)));

    // a name registered after an alias of the same text takes over resolution
    auto number = table.add_type_name("number");
    ASSERT_TRUE(number);
    EXPECT_EQ(*number, sid(3));
    // Gives the new row's id 3 and not 2, the target the alias was last given.
    EXPECT_EQ(table.resolve_type_name(TypeNameParts::named("number")), DataTypeId::concrete(sid(3)));

    // an alias equal to a registered name is accepted, and the name wins
    ASSERT_TRUE(table.add_alias("f64", i64));
    EXPECT_EQ(table.resolve_type_name(TypeNameParts::named("f64")), DataTypeId::concrete(f64));

    EXPECT_EQ(table.resolve_type_name(TypeNameParts::named("nothing")), std::nullopt);
}

// The parts of a flow or wildcard already hold the kind, number and container, so an empty table
// can resolve them. A named type needs a row or an alias.
TEST(TypeTable, FlowAndWildcardsResolveWithoutTheTable) {
    const TypeTable empty;
    EXPECT_EQ(empty.resolve_type_name(TypeNameParts::flow()), DataTypeId::flow());
    EXPECT_EQ(empty.resolve_type_name(TypeNameParts::wildcard(4, C::Option)), DataTypeId::wildcard(4, C::Option));
    EXPECT_EQ(empty.resolve_type_name(TypeNameParts::named("f64")), std::nullopt);
}

TEST(TypeTable, PartsAndDisplayNames) {
    TypeTable table;
    const ScalarDataTypeId vec3 = *table.add_type_name("vec3");
    struct Case {
        DataTypeId id;
        std::string_view text;
    };
    // Id 1 is the one row here, so ids 0 and 2 are unknown. The container is dropped together with
    // an unknown scalar: the last case is an array, yet its text is plain `<unknown>`.
    const Case cases[] = {
        {DataTypeId::flow(), "flow"},
        {DataTypeId::wildcard(5), "wildcard/5"},
        {DataTypeId::wildcard(0, C::Array), "array<wildcard/0>"},
        {DataTypeId::concrete(vec3), "vec3"},
        {DataTypeId::concrete(vec3, C::Option), "option<vec3>"},
        {DataTypeId::concrete(vec3, C::Array), "array<vec3>"},
        {DataTypeId::concrete(sid(0)), "<unknown>"},
        {DataTypeId::concrete(sid(2), C::Array), "<unknown>"},
    };
    for (const Case& c : cases) EXPECT_EQ(table.type_display_name(c.id), c.text);
    EXPECT_EQ(table.type_name_parts(DataTypeId::concrete(vec3, C::Array)), TypeNameParts::named("vec3", C::Array));
    // There is no placeholder on this path: an id without a row gives nullopt here, while
    // type_display_name still returns a text for it.
    EXPECT_EQ(table.type_name_parts(DataTypeId::concrete(sid(7))), std::nullopt);
}

TEST(TypeTable, TraitSets) {
    TypeTable table;
    const ScalarDataTypeId f64 = *table.add_type_name("f64");
    const ScalarDataTypeId text = *table.add_type_name("string");
    table.add_type_trait(f64, "Eq");
    table.add_type_trait(f64, "Ord");
    // The repeated trait must not add a second entry; the sorted list below has two traits, not
    // three.
    table.add_type_trait(f64, "Eq");
    EXPECT_TRUE(table.type_has_trait(f64, "Eq"));
    EXPECT_FALSE(table.type_has_trait(f64, "eq")) << "trait names compare byte for byte";
    EXPECT_FALSE(table.type_has_trait(text, "Eq"));
    // Sorted before the comparison, so the test does not depend on the order of the set. The begin
    // and end iterators come from two separate calls, which works only while both calls refer to
    // the same stored set.
    std::vector<std::string> traits(table.type_traits(f64).begin(), table.type_traits(f64).end());
    std::sort(traits.begin(), traits.end());
    EXPECT_EQ(traits, (std::vector<std::string>{"Eq", "Ord"}));
    EXPECT_TRUE(table.type_traits(text).empty());
}

// Lookups answer an unknown id with null or nullopt, but the trait functions end the process.
// EXPECT_DEATH runs the statement in a child process and matches the text against its error
// output. With one row present, the ids 2, 0 and 5 stand for one past the end, below the start and
// further out.
TEST(TypeTableDeathTest, TraitOperationsOnAnIdWithoutRowStop) {
    TypeTable table;
    (void)*table.add_type_name("f64");
    EXPECT_DEATH(table.add_type_trait(ScalarDataTypeId{2}, "Eq"), "type table has no row");
    EXPECT_DEATH((void)table.type_has_trait(ScalarDataTypeId{0}, "Eq"), "type table has no row");
    EXPECT_DEATH((void)table.type_traits(ScalarDataTypeId{5}), "type table has no row");
}

TEST(Identifier, Rule) {
    const std::string letters128(128, 'a');
    const std::string letters129(129, 'a');
    // sep is the one extra character allowed after the first, so "a/b" passes with `/` and fails
    // with `.`. The message is compared only where err is set.
    struct Case {
        std::string text;
        char32_t sep;
        std::optional<IdentError> err;
        std::string_view message;
    };
    // The limit is inclusive: 128 bytes pass and 129 fail. A bad character is reported as a whole
    // code point, so the bytes C3 A4 come back as U+00E4 and appear in the message as UTF-8 again.
    // Uppercase letters pass, in first place too.
    const Case cases[] = {
        {"", U'/', IdentError::empty(), "identifier cannot be empty"},
        {letters128, U'/', std::nullopt, ""},
        {letters129, U'/', IdentError::too_long(128), "identifier is too long, must be at most 128 characters"},
        {"-a", U'/', IdentError::invalid_first_char(U'-'), "invalid first character `-`, must be a-z or 0-9"},
        {"\xC3\xA4x", U'.', IdentError::invalid_first_char(U'\u00E4'),
         "invalid first character `\xC3\xA4`, must be a-z or 0-9"},
        {"a/b", U'/', std::nullopt, ""},
        {"a/b", U'.', IdentError::invalid_char(U'/', U'.'), "invalid character `/`, must be a-z, 0-9, `-`, `_`, or `.`"},
        {"My_graph-2.v1", U'.', std::nullopt, ""},
        {"9lives", U'.', std::nullopt, ""},
        {"a b", U'.', IdentError::invalid_char(U' ', U'.'), "invalid character ` `, must be a-z, 0-9, `-`, `_`, or `.`"},
        {"ab\xC3\xA9", U'.', IdentError::invalid_char(U'\u00E9', U'.'),
         "invalid character `\xC3\xA9`, must be a-z, 0-9, `-`, `_`, or `.`"},
        // length counts bytes and is checked before the characters
        {"-" + letters128, U'.', IdentError::too_long(128), "identifier is too long, must be at most 128 characters"},
    };
    for (const Case& c : cases) {
        auto valid = validate_identifier(c.text, c.sep);
        if (!c.err) {
            EXPECT_TRUE(valid) << c.text;
            continue;
        }
        ASSERT_FALSE(valid) << c.text;
        EXPECT_EQ(valid.error(), *c.err) << c.text;
        EXPECT_EQ(valid.error().message(), c.message);
    }
    // None of the cases above gives too_short, so its text is checked on an error built by hand.
    EXPECT_EQ(IdentError::too_short(3).message(), "identifier is too short, must be at least 3 characters");
}

TEST(DataTypeError, Texts) {
    // The third member counts for Kind::Parse, where its text opens the message. The other two
    // kinds leave it at its default value and do not show it.
    EXPECT_EQ((DataTypeError{DataTypeError::Kind::InvalidDataType, "a b", {}}).message(), "invalid data type `a b`");
    EXPECT_EQ((DataTypeError{DataTypeError::Kind::NotFound, "f64", {}}).message(), "data type `f64` not found");
    EXPECT_EQ((DataTypeError{DataTypeError::Kind::Parse, "array<i32>", TypeNameError::InvalidContainer}).message(),
              "invalid container while parsing `array<i32>`");
}

}  // namespace
}  // namespace exec_graph_toolbox::registry
