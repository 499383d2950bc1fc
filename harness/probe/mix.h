// splitmix64: a mixing function that turns any 64-bit value into one that
// looks random, and, stepped by golden_gamma, a generator. The probe's
// perturbing delays and the scheduler's random choices both draw from it.
#pragma once

#include <cstdint>

namespace mixer
{

constexpr uint64_t golden_gamma = 0x9E3779B97F4A7C15ULL;

constexpr uint64_t mix(uint64_t x)
{
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

// The next value of the generator whose state is state.
constexpr uint64_t next(uint64_t &state)
{
    state += golden_gamma;
    return mix(state);
}

} // namespace mixer
