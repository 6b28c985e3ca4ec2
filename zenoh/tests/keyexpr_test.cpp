// Key-expression validity, canonical forms and the intersect / include relations.

#include "zenoh/keyexpr.hpp"

#include <gtest/gtest.h>

namespace zenoh {
namespace {

// Runs tables of key expressions through validation, canonisation and the two relations, and
// compares each answer with a fixed one. Validation refuses non-canonical spellings that
// canonisation can repair, so some strings appear in both tables. The relation table shows how
// wildcards combine, and a last pair of long expressions guards the cost of matching.
TEST(KeyExpr, ValidAndInvalidForms) {
    for (const char* ok : {"a", "demo/x", "demo/*", "demo/**", "**", "*/b", "a/**/b", "a/*/**", "x$*y/z", "@a/b"})
        EXPECT_TRUE(validate_keyexpr(ok)) << ok;
    for (const char* bad : {"", "/a", "a/", "a//b", "a*", "*a", "a/***", "$**", "a$", "a$b", "a$*$*b", "$*$x",
                            "a/$*", "a/**/*", "a/**/**", "a#b", "a?b"})
        EXPECT_FALSE(validate_keyexpr(bad)) << bad;
}

TEST(KeyExpr, CanonicalFixes) {
    struct Case { const char* in; const char* out; };
    for (const Case& c : {Case{"a$*$*b", "a$*b"}, Case{"a/$*", "a/*"}, Case{"a/**/*", "a/*/**"},
                          Case{"a/**/**", "a/**"}, Case{"demo/x", "demo/x"}}) {
        auto r = canonize_keyexpr(c.in);
        ASSERT_TRUE(r) << c.in;
        EXPECT_EQ(*r, c.out);
    }
    // The second $ is not followed by *, so there is no valid form to rewrite this to.
    EXPECT_FALSE(canonize_keyexpr("$*$x"));
}

TEST(KeyExpr, IntersectsAndIncludes) {
    struct Case { const char* a; const char* b; bool intersects; bool includes; };
    const Case cases[] = {
        {"demo/**", "demo/x", true, true},   {"demo/**", "demo", true, true},  {"demo/*", "demo", false, false},
        {"demo/*", "demo/a/b", false, false}, {"a/*/c", "a/**", true, false}, {"a/**/b", "a/b", true, true},
        {"a$*", "abc", true, true},          {"a$*", "a", true, true},         {"x$*", "$*y", true, false},
        {"**", "@x", false, false},          {"*", "@x", false, false},        {"@x/**", "@x/y", true, true},
        {"a/*", "*/b", true, false},         {"a/**", "a/@b", false, false},   {"a/*/**", "a/b/**", true, true},
        {"demo/x", "demo/y", false, false},  {"*/x", "demo/**", true, false},  {"demo/x", "demo/x", true, true},
        {"demo/x", "demo/x/y", false, false}, {"demo", "demox", false, false},
        // more chunks than an expression keeps in place
        {"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r", "a/**/r", true, false},
        {"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r", "a/*/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/*", true, false},
        {"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r", "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r", true, true},
        {"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r", "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/s", false, false},
        {"**/q/r", "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r", true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keyexpr_intersects(c.a, c.b), c.intersects) << c.a << " ∩ " << c.b;
        // Intersection must not depend on argument order; inclusion does, so it is checked one
        // way.
        EXPECT_EQ(keyexpr_intersects(c.b, c.a), c.intersects) << c.b << " ∩ " << c.a;
        EXPECT_EQ(keyexpr_includes(c.a, c.b), c.includes) << c.a << " ⊇ " << c.b;
    }
}

TEST(KeyExpr, LongExpressionsStayFast) {
    std::string a, b;
    // No x can match a y, so the matcher has to rule out the ways of spreading 200 chunks over 200
    // "**".
    for (int i = 0; i < 200; ++i) {
        a += (i ? "/" : "") + std::string("**/x");
        b += (i ? "/" : "") + std::string("y");
    }
    EXPECT_FALSE(keyexpr_intersects(a, b));  // memoised: quadratic, not exponential
}

}  // namespace
}  // namespace zenoh
