// SipHash against published and independently computed vectors, and the graph fingerprint.

#include <array>
#include <cstdint>
#include <string>

#include "exec-graph-runner/core/reflect.hpp"
#include "exec-graph-runner/graph/fingerprint.hpp"
#include "exec-graph-runner/tests/graph_test_support.hpp"

namespace exec_graph_runner::graph::testing {
namespace {

// One vector: the hash expected for the first length bytes of message().
struct SipCase {
    std::size_t length;  // of the message 00 01 02 ...
    std::uint64_t expected;
};

// Sixteen bytes are enough for each vector, as the longest one takes 15.
std::array<std::uint8_t, 16> message() {
    std::array<std::uint8_t, 16> m{};
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i);
    return m;
}

TEST(SipHash, TwoFourWithTheReferenceKey) {
    // Key 00..0f. Lengths 0 and 15 are the reference paper's vectors.
    const SipCase cases[] = {{0, 0x726fdb47dd0e0e31}, {1, 0x74f839c593dc67fd}, {7, 0xab0200f58b01d137},
                             {8, 0x93f5f5799a932462}, {9, 0x9e0082df0ba9e4b0}, {15, 0xa129ca6149be45e5}};
    const auto m = message();
    for (const SipCase& c : cases) {
        // The key bytes are read as two little-endian words, so byte 00 ends up lowest in the
        // first word and 0f highest in the second. Each case takes a new hasher, so no state
        // carries over from the previous length.
        SipHasher24 h(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull);
        h.write(std::span(m.data(), c.length));
        EXPECT_EQ(h.finish(), c.expected) << "length " << c.length;
    }
}

TEST(SipHash, OneThreeWithZeroKeys) {
    const SipCase cases[] = {{0, 0xd1fba762150c532c}, {1, 0x68a914128e01e473}, {7, 0x2f098ab0c751325a},
                             {8, 0xead411e67ebe2eea}, {9, 0x75927f9d95124362}, {15, 0xf30eb725bb91c9ea}};
    const auto m = message();
    for (const SipCase& c : cases) {
        SipHasher13 h;
        h.write(std::span(m.data(), c.length));
        EXPECT_EQ(h.finish(), c.expected) << "length " << c.length;
    }
}

TEST(SipHash, WordsAreFedLittleEndianAtAnyOffset) {
    SipHasher13 words;
    for (std::uint64_t w : {std::uint64_t{1}, std::uint64_t{0x0123456789abcdef}, ~std::uint64_t{0}}) words.write_u64(w);
    EXPECT_EQ(words.finish(), 0x6af1f3a1a51f4b5aull);

    SipHasher13 mixed;
    // Three bytes come first, so the following 8-byte word fills the last five bytes of one block
    // and the first three of the next.
    const std::uint8_t head[] = {0xAA, 0xBB, 0xCC};
    mixed.write(head);
    mixed.write_u64(0x1122334455667788ull);
    EXPECT_EQ(mixed.finish(), 0xc0dd7926e3b33ee1ull);
}

class FingerprintTest : public GraphFixture {
protected:
    // Both node types are defined before begin(); the tests then create their builders from
    // handle.
    FingerprintTest() {
        define("t/start", Signature{}.output(flow).output(f64),
               [](auto&) { return node::NodeExecutor::event_entry(); });
        define("t/use", Signature{}.input(flow).input(f64).input(text).output(flow), [](auto&) {
            return node::NodeExecutor::sync(node::make_sync([](ExecContext&) -> support::Result<void> { return {}; }));
        });
        begin();
    }
    // Builds a two-node graph in a new builder and returns its fingerprint. The number argument
    // matters only when data_linked is false, because pin v takes either a link or a constant.
    std::uint64_t fingerprint_of(const std::string& a, const std::string& b, bool flow_linked, bool data_linked,
                                 double number, const std::string& word) {
        builder.emplace(handle);
        add(a, "t/start", {}, {{"out", flow}, {"x", f64}});
        add(b, "t/use", {{"in", flow}, {"v", f64}, {"w", text}}, {{"out", flow}});
        if (flow_linked) flow_link(a, "out", b, "in");
        if (data_linked)
            data_link(b, "v", a, "x");
        else
            constant(b, "v", number);
        constant(b, "w", boost::json::value(word));
        const std::uint64_t fp = graph_fingerprint(*builder);
        builder.reset();
        return fp;
    }
};

// Each later call differs from the base in one respect: the names, the flow link, the data link
// replaced by the constant 0.0, or the text constant.
TEST_F(FingerprintTest, DependsOnStructureNotNames) {
    const std::uint64_t base = fingerprint_of("s", "u", true, true, 0.0, "w");
    EXPECT_EQ(fingerprint_of("other", "names", true, true, 0.0, "w"), base);
    EXPECT_NE(fingerprint_of("s", "u", false, true, 0.0, "w"), base);
    EXPECT_NE(fingerprint_of("s", "u", true, false, 0.0, "w"), base);
    EXPECT_NE(fingerprint_of("s", "u", true, true, 0.0, "other"), base);
}

TEST_F(FingerprintTest, ConstantsWithoutHashCountAsZero) {
    // The comparison below needs a type without a hash. With one, 1.0 and 2.0 could give different
    // fingerprints, so this precondition is checked first.
    ASSERT_FALSE(core::reflect_hash(core::Value::make(1.0).ref()).has_value());
    EXPECT_EQ(fingerprint_of("s", "u", true, false, 1.0, "w"), fingerprint_of("s", "u", true, false, 2.0, "w"));
}

TEST_F(FingerprintTest, BuiltGraphCarriesTheFingerprintOfItsBuilder) {
    builder.emplace(handle);
    add("s", "t/start", {}, {{"out", flow}, {"x", f64}});
    // Taken before build_ok(), so the value comes from the builder itself and not from the built
    // graph it is compared with.
    const std::uint64_t fp = graph_fingerprint(*builder);
    Graph g = build_ok();
    EXPECT_EQ(g.fingerprint, fp);
    EXPECT_EQ(g.run.fingerprint, fp);
    EXPECT_EQ(GraphState::for_graph(g).fingerprint, fp);
}

}  // namespace
}  // namespace exec_graph_runner::graph::testing
