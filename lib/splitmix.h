// splitmix64, a 64-bit generator that passes the usual batteries, and an
// unbiased draw below a bound from it: the fair lottery of lottery-fair,
// and the fair draws the tests compare the statistics against.
#pragma once

#include <cstdint>

namespace lottery {

// The next value of splitmix64 whose state is `state`.
inline std::uint64_t splitmix64(std::uint64_t &state)
{
    std::uint64_t z = (state += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
}

// A draw of 0 to n - 1, n > 0, without the modulo's lean: values of the
// last, incomplete run of n are drawn again.
inline std::uint64_t splitmix64_below(std::uint64_t &state, std::uint64_t n)
{
    const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    std::uint64_t x;
    do
        x = splitmix64(state);
    while (x >= limit);
    return x % n;
}

// The state a seed starts the generator in: the seed spread over the 64
// bits by an odd multiplier, so that neighbouring seeds start far apart.
inline std::uint64_t splitmix64_state(std::int64_t seed)
{
    return static_cast<std::uint64_t>(seed) * 0x2545f4914f6cdd1d + 1;
}

}  // namespace lottery
