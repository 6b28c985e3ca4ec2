// An event's values: in place up to three, in a vector of their own beyond; moves, copies and
// clears keep every value once, in order, with its count of holders.

#include <cstddef>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "exec-graph-runner/graph/executor_channel.hpp"

namespace exec_graph_runner::graph::testing {
namespace {

using core::Value;

// Texts are heap values with a count of holders: a value lost, kept twice or freed early shows
// in the count (and under AddressSanitizer).
std::vector<Value> texts(std::size_t n) {
    std::vector<Value> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(Value::make(std::string("value number ") + std::to_string(i)));
    return out;
}

std::vector<std::string> seen(const EventValues& values) {
    std::vector<std::string> out;
    for (const Value& v : values) out.push_back(v.get<std::string>());
    return out;
}

std::vector<std::string> expected(std::size_t n) {
    std::vector<std::string> out;
    for (const Value& v : texts(n)) out.push_back(v.get<std::string>());
    return out;
}

// Sizes on both sides of the values held in place.
constexpr std::size_t sizes[] = {0, 1, EventValues::in_place, EventValues::in_place + 1, 7};

TEST(EventValues, HoldsItsValuesInOrderWhetherInPlaceOrNot) {
    for (const std::size_t n : sizes) {
        SCOPED_TRACE(n);
        const std::vector<Value> source = texts(n);
        EventValues pushed;
        for (const Value& v : source) pushed.push_back(v);
        EXPECT_EQ(pushed.size(), n);
        EXPECT_EQ(seen(pushed), expected(n));
        for (const Value& v : source) EXPECT_EQ(v.ref_count(), 2u);

        std::vector<Value> moved_from = texts(n);
        EventValues ranged(std::make_move_iterator(moved_from.begin()), std::make_move_iterator(moved_from.end()));
        EXPECT_EQ(seen(ranged), expected(n));
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_FALSE(moved_from[i].has_value());
            EXPECT_EQ(ranged[i].ref_count(), 1u);
        }
        if (n > 0) {
            EXPECT_EQ(ranged.at(n - 1).get<std::string>(), expected(n).back());
        }
        EXPECT_THROW((void)ranged.at(n), std::out_of_range);

        EventValues reserved;
        reserved.reserve(n);
        for (Value v : texts(n)) reserved.emplace_back(std::move(v));
        EXPECT_EQ(seen(reserved), expected(n));

        pushed.clear();
        EXPECT_TRUE(pushed.empty());
        for (const Value& v : source) EXPECT_EQ(v.ref_count(), 1u);
        pushed.push_back(Value::make(std::string("again")));
        EXPECT_EQ(seen(pushed), std::vector<std::string>{"again"});
    }
}

TEST(EventValues, AMoveLeavesItsSourceEmptyAndACopyCountsEachValueTwice) {
    for (const std::size_t n : sizes) {
        for (const std::size_t m : sizes) {
            SCOPED_TRACE(::testing::Message() << n << " onto " << m);
            const std::vector<Value> source = texts(n);
            EventValues a(source.begin(), source.end());

            EventValues copy(a);
            EXPECT_EQ(seen(copy), expected(n));
            for (const Value& v : source) EXPECT_EQ(v.ref_count(), 3u);

            EventValues moved(std::move(a));
            EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): a move leaves it empty
            EXPECT_EQ(seen(moved), expected(n));
            for (const Value& v : source) EXPECT_EQ(v.ref_count(), 3u);

            const std::vector<Value> others = texts(m);
            EventValues target(others.begin(), others.end());
            target = std::move(moved);
            EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
            EXPECT_EQ(seen(target), expected(n));
            for (const Value& v : others) EXPECT_EQ(v.ref_count(), 1u);

            EventValues copied_onto(others.begin(), others.end());
            copied_onto = copy;
            EXPECT_EQ(seen(copied_onto), expected(n));
            for (const Value& v : source) EXPECT_EQ(v.ref_count(), 4u);
            for (const Value& v : others) EXPECT_EQ(v.ref_count(), 1u);

            // Moved on again after being moved from: it holds what it is given.
            a = std::move(copied_onto);
            EXPECT_EQ(seen(a), expected(n));
            a.push_back(Value::make(std::string("more")));
            EXPECT_EQ(a.size(), n + 1);
        }
    }
}

}  // namespace
}  // namespace exec_graph_runner::graph::testing
