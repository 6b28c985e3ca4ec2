/*
 * Pins down the 64-bit word behind DataTypeId and the ways in and out of it. Ids are built through
 * flow, wildcard or concrete, and word() must give a fixed number that from_word turns back into
 * an equal id. The tables spell these numbers out rather than compute them, so a changed bit
 * layout fails here. Later tests cover equality and hashing, words that must be refused, and the
 * one shape that yields a scalar id.
 */
#include "exec-graph-toolbox/registry.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <unordered_set>

namespace exec_graph_toolbox::registry {
namespace {

using C = ContainerKind;

// Byte 0 tells the variant: 0 flow, 1 wildcard, 2 concrete. A wildcard keeps its index in byte 1
// and its container in byte 2, so index 3 with Array (2) gives 2 * 65536 + 3 * 256 + 1 = 131841. A
// concrete id keeps its container in byte 1 and its scalar in bytes 4 to 7, so scalar 5 with
// Option (1) gives 5 * 2^32 + 256 + 2 = 21474836738.
TEST(DataTypeId, WordLayout) {
    struct Case {
        DataTypeId id;
        std::uint64_t word;
        unsigned char bytes[8];
    };
    const Case cases[] = {
        {DataTypeId::flow(), 0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {DataTypeId::wildcard(3, C::Array), 131841, {1, 3, 2, 0, 0, 0, 0, 0}},
        {DataTypeId::concrete(ScalarDataTypeId{5}, C::Option), 21474836738ull, {2, 1, 0, 0, 5, 0, 0, 0}},
        {DataTypeId::wildcard(255, C::Single), 0xFF01, {1, 255, 0, 0, 0, 0, 0, 0}},
        {DataTypeId::concrete(ScalarDataTypeId{0xFFFFFFFF}, C::Array), 0xFFFFFFFF00000202ull,
         {2, 2, 0, 0, 255, 255, 255, 255}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.id.word(), c.word);
        std::uint64_t le = 0;
        // Starts at the highest byte so that byte 0 ends up in the lowest eight bits, whatever the
        // byte order of the host.
        for (int i = 7; i >= 0; --i) le = (le << 8) | c.bytes[i];
        EXPECT_EQ(c.id.word(), le) << "bytes lowest first";
        EXPECT_EQ(DataTypeId::from_word(c.word), c.id);
    }
}

TEST(DataTypeId, FieldsReadBack) {
    const DataTypeId w = DataTypeId::wildcard(7, C::Option);
    EXPECT_TRUE(w.is_wildcard());
    EXPECT_EQ(w.wildcard_index(), 7);
    EXPECT_EQ(w.container(), C::Option);
    // A getter of the other variant gives a default instead of failing, just as a concrete id
    // reads as index 0 below. Index 0 is also a real wildcard index, so callers must check the
    // variant first.
    EXPECT_EQ(w.scalar(), ScalarDataTypeId{});

    const DataTypeId c = DataTypeId::concrete(ScalarDataTypeId{42}, C::Array);
    EXPECT_TRUE(c.is_concrete());
    EXPECT_EQ(c.scalar(), ScalarDataTypeId{42});
    EXPECT_EQ(c.container(), C::Array);
    EXPECT_EQ(c.wildcard_index(), 0);

    EXPECT_TRUE(DataTypeId::flow().is_flow());
    EXPECT_EQ(DataTypeId::flow().container(), C::Single);
    EXPECT_EQ(DataTypeId{}, DataTypeId::flow());
}

TEST(DataTypeId, EqualityAndHashFollowTheWord) {
    EXPECT_NE(DataTypeId::wildcard(1), DataTypeId::wildcard(2));
    EXPECT_NE(DataTypeId::wildcard(1, C::Single), DataTypeId::wildcard(1, C::Array));
    EXPECT_NE(DataTypeId::concrete(ScalarDataTypeId{1}), DataTypeId::concrete(ScalarDataTypeId{2}));
    EXPECT_NE(DataTypeId::concrete(ScalarDataTypeId{1}), DataTypeId::concrete(ScalarDataTypeId{1}, C::Option));
    // same field values in different variants are different ids
    EXPECT_NE(DataTypeId::wildcard(1, C::Single), DataTypeId::concrete(ScalarDataTypeId{0}, C::Option));
    std::unordered_set<DataTypeId> set{DataTypeId::flow(), DataTypeId::wildcard(0), DataTypeId::flow()};
    EXPECT_EQ(set.size(), 2u);
}

TEST(DataTypeId, InvalidWordsDecodeToNothing) {
    const std::uint64_t words[] = {
        DataTypeId::none_word,  // the encoding of an absent id
        4, 0xFF,                // unknown tags
        0x100,                  // flow with stray bits
        0x030001,               // wildcard with container 3
        0x01000001,             // wildcard with bits 24-31 set
        0x0302,                 // concrete with container 3
        0x00010002,             // concrete with bits 16-23 set
    };
    for (const std::uint64_t word : words) EXPECT_EQ(DataTypeId::from_word(word), std::nullopt) << word;
    // 3 is not the tag of a variant, so it can stand for an absent id without clashing with a real
    // one.
    EXPECT_EQ(optional_word(std::nullopt), 3u);
    EXPECT_EQ(optional_word(DataTypeId::wildcard(3, C::Array)), 131841u);
}

TEST(DataTypeId, ScalarIdOnlyForConcreteSingle) {
    struct Case {
        DataTypeId id;
        std::expected<ScalarDataTypeId, TypeNameError> expected;
        std::string_view text;
    };
    const Case cases[] = {
        {DataTypeId::concrete(ScalarDataTypeId{9}), ScalarDataTypeId{9}, ""},
        {DataTypeId::flow(), std::unexpected(TypeNameError::UnexpectedFlow), "unexpected flow"},
        {DataTypeId::wildcard(0), std::unexpected(TypeNameError::UnexpectedWildcard), "unexpected wildcard"},
        {DataTypeId::concrete(ScalarDataTypeId{9}, C::Option), std::unexpected(TypeNameError::InvalidContainer),
         "invalid container"},
        {DataTypeId::concrete(ScalarDataTypeId{9}, C::Array), std::unexpected(TypeNameError::InvalidContainer),
         "invalid container"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.id.scalar_id(), c.expected) << c.id.word();
        if (!c.expected) {
            EXPECT_EQ(type_name_error_text(c.expected.error()), c.text);
        }
    }
}

}  // namespace
}  // namespace exec_graph_toolbox::registry
