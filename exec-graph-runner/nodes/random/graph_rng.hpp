#pragma once
// The random generator of a graph: one per graph resource map, shared by every run of the
// graph and by every node that draws random numbers. It is a 64-bit wyrand generator,
// seeded from the operating system's random source when it is first asked for.

#include <cstdint>
#include <string_view>

namespace support::text {
class Formatter;
}

namespace exec_graph_runner::nodes::random {

__extension__ typedef unsigned __int128 RngWide;

class GraphRng {
public:
    static constexpr std::string_view resource_name = "GraphRng";

    // Seeded with 8 bytes from the operating system (state 0 when that source fails).
    GraphRng();
    // A generator that starts from a known state.
    explicit GraphRng(std::uint64_t state) noexcept : state_(state) {}

    [[nodiscard]] std::uint64_t state() const noexcept { return state_; }

    // One generator step: 64 uniformly distributed bits.
    std::uint64_t next_u64() noexcept {
        state_ += 0xa0761d6478bd642full;
        const RngWide t = static_cast<RngWide>(state_) * (state_ ^ 0xe7037ed1a0b428dbull);
        return static_cast<std::uint64_t>(t >> 64) ^ static_cast<std::uint64_t>(t);
    }

    // A uniformly distributed boolean (one step).
    bool boolean() noexcept { return (next_u64() >> 63) != 0; }

    // A float spread uniformly over [0, 1): the top 53 bits of one step.
    double unit_f64() noexcept { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

    // An integer uniformly distributed over 0 ... n - 1, without modulo bias (0 when n is 0).
    std::uint64_t below(std::uint64_t n) noexcept;

    // An integer uniformly distributed over lo ... hi, both included (lo <= hi).
    std::int64_t in_range(std::int64_t lo, std::int64_t hi) noexcept;

private:
    std::uint64_t state_;
};

// The debug form: the tuple "GraphRng" holding the generator, "GraphRng(WyRand { state: 42 })".
void debug_fmt(support::text::Formatter& f, const GraphRng& rng);

}  // namespace exec_graph_runner::nodes::random
