/*
 * Spreads a 64-bit seed over four state words, draws uniform 64-bit values from them, and shapes
 * those into normal samples scaled by sigma.
 */
#include "drone-commons/noise.hpp"

#include <bit>
#include <cmath>

#include "support/error.hpp"

namespace drone_commons::noise {

Xoshiro256::Xoshiro256(std::uint64_t seed) noexcept {
    // Four different inputs to a one-to-one mixing step cannot all give zero, the one state that
    // the generator would never leave, so seed 0 works too.
    for (std::uint64_t& word : s_) {
        seed += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = seed;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        word = z ^ (z >> 31);
    }
}

Xoshiro256::result_type Xoshiro256::operator()() noexcept {
    const std::uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = std::rotl(s_[3], 45);
    return result;
}

std::uint64_t random_seed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

float GaussianNoise::operator()(float sigma) {
    if (!std::isfinite(sigma)) support::fatal("gaussian noise with a sigma that is not finite");
    return standard_(engine_) * sigma;
}

}  // namespace drone_commons::noise
