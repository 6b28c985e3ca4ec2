/*
 * Seeds a random generator from the operating system and turns its 64-bit draws into bounded
 * integers. in_range reduces a signed interval to an offset from below, which draws from next_u64
 * until the value is unbiased. The debug form prints the current state.
 */
#include "exec-graph-runner/nodes/random/graph_rng.hpp"

#include <sys/random.h>

#include <cstring>

#include "support/text/debug.hpp"

namespace exec_graph_runner::nodes::random {

namespace {

// getrandom may deliver fewer bytes than asked, hence the loop. An error gives the seed 0 instead
// of a failure.
std::uint64_t os_seed() noexcept {
    unsigned char bytes[8];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) return 0;
        got += static_cast<std::size_t>(n);
    }
    std::uint64_t seed = 0;
    std::memcpy(&seed, bytes, sizeof seed);
    return seed;
}

}  // namespace

GraphRng::GraphRng() : state_(os_seed()) {}

std::uint64_t GraphRng::below(std::uint64_t n) noexcept {
    // Multiply-and-shift with rejection of the short first interval (Lemire).
    RngWide m = static_cast<RngWide>(next_u64()) * n;
    auto low = static_cast<std::uint64_t>(m);
    if (low < n) {
        // This is 2^64 mod n, 6 for n = 10. Rejecting low parts below it leaves each result
        // equally many draws.
        const std::uint64_t threshold = (0 - n) % n;
        while (low < threshold) {
            m = static_cast<RngWide>(next_u64()) * n;
            low = static_cast<std::uint64_t>(m);
        }
    }
    return static_cast<std::uint64_t>(m >> 64);
}

// Both ends are inclusive, and lo must not exceed hi. Unsigned arithmetic avoids signed overflow:
// -3 to 3 gives span 6 and an offset from 0 to 6.
std::int64_t GraphRng::in_range(std::int64_t lo, std::int64_t hi) noexcept {
    const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    // The whole 64-bit range: every step is a draw.
    const std::uint64_t offset = span == ~std::uint64_t{0} ? next_u64() : below(span + 1);
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + offset);
}

void debug_fmt(support::text::Formatter& f, const GraphRng& rng) {
    f.debug_tuple("GraphRng")
        .field_with([&](support::text::Formatter& inner) {
            inner.debug_struct("WyRand").field("state", rng.state()).finish();
        })
        .finish();
}

}  // namespace exec_graph_runner::nodes::random
