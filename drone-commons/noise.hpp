#pragma once
// Normally distributed noise from a small seedable generator: the same seed gives the same
// samples, so that a flight of the emulated vehicle can be replayed.

#include <cstdint>
#include <random>

namespace drone_commons::noise {

// xoshiro256** seeded through splitmix64: 32 bytes of state, a uniform random bit generator.
class Xoshiro256 {
public:
    using result_type = std::uint64_t;

    explicit Xoshiro256(std::uint64_t seed) noexcept;

    static constexpr result_type min() noexcept { return 0; }
    static constexpr result_type max() noexcept { return UINT64_MAX; }
    result_type operator()() noexcept;

private:
    std::uint64_t s_[4];
};

// A seed from the operating system's random source.
std::uint64_t random_seed();

class GaussianNoise {
public:
    explicit GaussianNoise(std::uint64_t seed) noexcept : engine_(seed) {}

    // A sample of N(0, sigma²); a sigma that is not finite is a programming error.
    float operator()(float sigma);

private:
    Xoshiro256 engine_;
    std::normal_distribution<float> standard_{0.0f, 1.0f};
};

}  // namespace drone_commons::noise
