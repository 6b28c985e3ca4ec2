// Type tokens, names and comment clean-up.

#include <gtest/gtest.h>

#include "rosmsg/lib.hpp"

namespace rosmsg {
namespace {

using Opt = std::optional<std::string_view>;

// Table-driven checks of the type-token grammar, the name rules, the record constructors and
// comment clean-up, with the error texts as part of the contract. Token rows go through
// parse_array_suffix and, when they parse, back through to_string, so one row covers both the
// parse and the normalized print. Name rows call the three name checkers directly. In both tables
// an empty string_view marks the outcome that is not expected. The tests share no state and can
// run in any order.
struct TokenCase {
    std::string_view token;
    Opt context;
    std::string_view printed;  // the printed FieldType, or empty when an error is expected
    // Compared as a prefix, so a row can stop at "invalid string type" whatever text follows. Not
    // read when `printed` is set.
    std::string_view error;
};

TEST(RosmsgTypeTokens, ParseAndPrint) {
    // Begins with the quote that closes the token, because the size loop puts "the size of array
    // type '" and the token in front of it.
    const std::string_view size_error_tail =
        "' must be a valid integer value > 0 optionally prefixed with '<=' if it is only an upper bound";
    // The print comes from the stored number, not the source text, so "[+5]" returns as "[5]".
    // "strings/Foo" fails as a string type, so the "string" prefix decides before the "/" does.
    // "Foo_Request_Response" loses one service suffix only, and the "_" in the remaining
    // "Foo_Request" is then rejected.
    const TokenCase cases[] = {
        {"int32", std::nullopt, "int32", ""},
        {"wstring", std::nullopt, "wstring", ""},
        {"time", std::nullopt, "time", ""},
        {"int32[]", std::nullopt, "int32[]", ""},
        {"int32[3]", std::nullopt, "int32[3]", ""},
        {"int32[<=3]", std::nullopt, "int32[<=3]", ""},
        {"int32[+5]", std::nullopt, "int32[5]", ""},
        {"string<=+3", std::nullopt, "string<=3", ""},
        {"wstring<=10[<=2]", std::nullopt, "wstring<=10[<=2]", ""},
        {"Point", "geo", "geo/Point", ""},
        {"pkg/Point[]", "geo", "pkg/Point[]", ""},
        {"Sample_Foo_Goal", "p", "p/Sample_Foo_Goal", ""},
        {"int32]", std::nullopt, "", "the type int32] ends with ']' but does not contain a '['"},
        {"a[1][2]", "p", "", "the first character of 'a[1]' must be uppercase"},
        {"Point", std::nullopt, "", "invalid resource name: Point"},
        {"pkg/msg/Point", "p", "", "invalid resource name: pkg/msg/Point"},
        {"string", std::nullopt, "string", ""},
        {"stringx", std::nullopt, "", "invalid string type"},
        {"strings/Foo", std::nullopt, "", "invalid string type"},
        {"string<=0", std::nullopt, "", "the upper bound of the string type 'string<=0' must be a valid integer value > 0"},
        {"string<=", std::nullopt, "", "the upper bound of the string type 'string<=' must be a valid integer value > 0"},
        {"string<=x", std::nullopt, "", "the upper bound of the string type 'string<=x' must be a valid integer value > 0"},
        {"my__pkg/Foo", std::nullopt, "", "consecutive underscores in 'my__pkg'"},
        {"Pkg/Foo", std::nullopt, "", "the first character of 'Pkg' must be alpha"},
        {"pkg/foo", std::nullopt, "", "the first character of 'foo' must be uppercase"},
        {"pkg/Foo_Request_Response", std::nullopt, "", "invalid character '_' in 'Foo_Request', must be alphanumeric"},
        {"pkg/_Request", std::nullopt, "", "name must not be empty"},
        {"pkg/", std::nullopt, "", "name must not be empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        auto parsed = parse_array_suffix(c.token, c.context);
        if (c.printed.empty()) {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_TRUE(parsed.error().message().starts_with(c.error)) << parsed.error().message();
        } else {
            // ASSERT leaves the whole test at the first bad row, which keeps the dereference below
            // from running on an error.
            ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
            EXPECT_EQ(to_string(*parsed), c.printed);
        }
    }
    // a[1][2]: the last suffix is the array part, then the base "a[1]" fails
    auto twice = parse_array_suffix("int32[1][2]", std::nullopt);
    ASSERT_FALSE(twice);
    // Without its last suffix the base is "int32[1]", which is not a primitive name, and there is
    // no context package to make it a message reference.
    EXPECT_EQ(twice.error().message(), "invalid resource name: int32[1]");

    // Zero, a negative number, non-digits and a missing number all break the "> 0" rule. The last
    // entry is 2^64, one more than std::uint64_t can hold, and must fail rather than wrap to 0.
    for (std::string_view size : {"<=0", "0", "-1", "abc", "<=", "18446744073709551616"}) {
        const std::string token = "int32[" + std::string(size) + "]";
        auto parsed = parse_array_suffix(token, std::nullopt);
        ASSERT_FALSE(parsed) << token;
        EXPECT_EQ(parsed.error().message(), "the size of array type '" + token + std::string(size_error_tail));
    }
}

TEST(RosmsgTypeTokens, RecordsHoldTheParts) {
    auto bounded = parse_array_suffix("string<=5[<=3]", "p");
    ASSERT_TRUE(bounded);
    // The "<=5" before the bracket belongs to the string and the "<=3" inside it to the array. The
    // context package "p" is not stored, since a primitive carries no package.
    EXPECT_EQ(bounded->base, (BaseType{5, "string", std::nullopt}));
    EXPECT_EQ(bounded->array_size, 3u);
    EXPECT_TRUE(bounded->is_array);
    EXPECT_TRUE(bounded->size_is_upper_bound);

    auto unbounded = parse_array_suffix("Point[]", "geo");
    ASSERT_TRUE(unbounded);
    EXPECT_EQ(unbounded->base, (BaseType{std::nullopt, "Point", "geo"}));
    // With is_array true, an absent size is what tells "[]" from "[N]".
    EXPECT_FALSE(unbounded->array_size);
    EXPECT_FALSE(unbounded->size_is_upper_bound);

    auto big = parse_array_suffix("uint8[18446744073709551615]", std::nullopt);
    ASSERT_TRUE(big);
    // 2^64 - 1 is the largest size the field can hold, so the full unsigned range is accepted.
    EXPECT_EQ(big->array_size, 18446744073709551615ull);
}

struct NameCase {
    std::string_view name;
    std::string_view error;  // empty: accepted
};

TEST(RosmsgNames, FieldAndPackageNames) {
    // The two bytes C3 A9 are one UTF-8 character, and the error must quote them together instead
    // of splitting them.
    const NameCase cases[] = {
        {"x", ""},
        {"a_b2", ""},
        {"", "name must not be empty"},
        {"2a", "the first character of '2a' must be alpha"},
        {"_a", "the first character of '_a' must be alpha"},
        {"aB", "invalid character 'B' in 'aB', must be lowercase, numeric, or underscore"},
        {"a__b", "consecutive underscores in 'a__b'"},
        // the first failing character decides
        {"a__B", "consecutive underscores in 'a__B'"},
        {"aB__", "invalid character 'B' in 'aB__', must be lowercase, numeric, or underscore"},
        {"a\xC3\xA9", "invalid character '\xC3\xA9' in 'a\xC3\xA9', must be lowercase, numeric, or underscore"},
        {"ab_", "the last character of 'ab_' must not be an underscore"},
    };
    for (const auto& c : cases) {
        auto r = check_field_name(c.name);
        if (c.error.empty()) EXPECT_TRUE(r) << c.name;
        else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(RosmsgNames, MessageAndConstantNames) {
    // A "Sample_" prefix and one service or action suffix are taken off before the check:
    // "Sample_Foo_Goal" leaves "Foo", while "Sample_" and "_Goal" leave nothing and fail as empty.
    // "Foo_Bar" has no such suffix, so its underscore stays and fails.
    const NameCase messages[] = {
        {"Foo", ""},
        {"Foo2Bar", ""},
        {"Sample_Foo_Goal", ""},
        {"Foo_Request", ""},
        {"Foo_Feedback", ""},
        {"Sample_", "name must not be empty"},
        {"_Goal", "name must not be empty"},
        {"foo", "the first character of 'foo' must be uppercase"},
        {"Foo_Bar", "invalid character '_' in 'Foo_Bar', must be alphanumeric"},
        {"Foo_Request_Response", "invalid character '_' in 'Foo_Request', must be alphanumeric"},
    };
    for (const auto& c : messages) {
        auto r = check_message_name(c.name);
        if (c.error.empty()) EXPECT_TRUE(r) << c.name;
        else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
    const NameCase constants[] = {
        {"MAX", ""},
        {"MAX_2", ""},
        {"", "name must not be empty"},
        {"max", "the first character of 'max' must be uppercase"},
        {"MAx", "invalid character 'x' in 'MAx', must be uppercase, numeric, or underscore"},
        {"A__B", "consecutive underscores in 'A__B'"},
        {"AB_", "the last character of 'AB_' must not be an underscore"},
    };
    for (const auto& c : constants) {
        auto r = check_constant_name_rule(c.name);
        if (c.error.empty()) EXPECT_TRUE(r) << c.name;
        else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
}

TEST(RosmsgModel, MessageAndServiceConstructors) {
    auto m = new_message_definition("geo", "Point", {}, {});
    ASSERT_TRUE(m);
    EXPECT_EQ(m->own_type, (BaseType{std::nullopt, "Point", "geo"}));
    EXPECT_EQ(m->name, "Point");
    EXPECT_EQ(new_message_definition("Geo", "Point", {}, {}).error().message(),
              "the first character of 'Geo' must be alpha");
    // The name is joined to the package before the check, so a "/" in it yields three parts and
    // the error shows the joined text.
    EXPECT_EQ(new_message_definition("geo", "a/B", {}, {}).error().message(), "invalid resource name: geo/a/B");
    // Returns a plain record, so it cannot report an error; halves that are not named
    // "Add_Request" and "Add_Response" are accepted here.
    auto s = new_service_definition("p", "Add", *m, *m);
    EXPECT_EQ(s.package, "p");
    EXPECT_EQ(s.name, "Add");
}

TEST(RosmsgModel, NormalizeComments) {
    using L = std::vector<std::string>;
    // Only zero-length lines count as empty, so "  " is kept even at the start. In the first row
    // the leading two and the last empty line go, and the three in the middle become one.
    const std::pair<L, L> cases[] = {
        {{"", "", " a", "", "", "", " b", ""}, {" a", "", " b"}},
        {{}, {}},
        {{"", "", ""}, {}},
        {{"  ", "", "x"}, {"  ", "", "x"}},
        {{"a", "b"}, {"a", "b"}},
    };
    // Bound by value because normalize_comments edits its argument in place and the table is
    // const.
    for (auto [in, out] : cases) {
        normalize_comments(in);
        EXPECT_EQ(in, out);
    }
}

}  // namespace
}  // namespace rosmsg
