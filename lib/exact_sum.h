// A sum of products d x, d a count and x a double from 0 to 1, kept
// exactly and rounded once when read: the same whatever the order of its
// terms, and however a count is split among them (d x + e x is (d + e) x),
// so that sums taken over the parts of a trace add up to the whole's.
//
// A product is a whole number of 2^-120ths where x has no bits below
// 2^-120, as every share of a pool of at most 10^18 tickets (at least
// 2^-60, with 53 bits) has: it is added, shifted, into a fixed-point
// number of three 64-bit words, which holds counts up to 2^63.
#pragma once

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace lottery {

class exact_sum {
public:
    void add(std::uint64_t d, double x)
    {
        if (d == 0 || x == 0)
            return;
        if (!(x > 0 && x <= 1))
            throw std::invalid_argument("an exact sum takes terms from 0 to 1");
        int e = 0;
        const double f = std::frexp(x, &e);  // x = f 2^e, f from 1/2 on
        const std::uint64_t m = static_cast<std::uint64_t>(std::ldexp(f, 53));
        const int shift = e - 53 + fraction_bits;  // x = m 2^(shift - 120)
        if (shift < 0 && (m & ((std::uint64_t{1} << -shift) - 1)) != 0)
            throw std::invalid_argument("an exact sum takes no bits below 2^-120");
        const wide p = static_cast<wide>(d) * (shift < 0 ? m >> -shift : m);
        std::uint64_t w[3] = {static_cast<std::uint64_t>(p), static_cast<std::uint64_t>(p >> 64), 0};
        for (int s = shift < 0 ? 0 : shift; s > 0;) {
            const int r = s < 63 ? s : 63;
            w[2] = w[2] << r | w[1] >> (64 - r);
            w[1] = w[1] << r | w[0] >> (64 - r);
            w[0] <<= r;
            s -= r;
        }
        add_words(w);
    }

    void add(const exact_sum &other) { add_words(other.words_); }

    // The sum, rounded to the nearest double (to even on a tie).
    double value() const
    {
        int top = 2;
        while (top >= 0 && words_[top] == 0)
            top--;
        if (top < 0)
            return 0;
        const int z = __builtin_clzll(words_[top]);
        std::uint64_t lead = words_[top] << z;
        bool rest = false;
        if (top >= 1) {
            if (z > 0)
                lead |= words_[top - 1] >> (64 - z);
            rest = (z == 0 ? words_[top - 1] : words_[top - 1] << z) != 0 || (top == 2 && words_[0] != 0);
        }
        // The bits below the 64 taken only decide a tie, as the lowest of them.
        return std::ldexp(static_cast<double>(lead | (rest ? 1 : 0)), 64 * top - z - fraction_bits);
    }

    bool operator==(const exact_sum &) const = default;

private:
    __extension__ typedef unsigned __int128 wide;
    static constexpr int fraction_bits = 120;

    void add_words(const std::uint64_t (&w)[3])
    {
        wide carry = 0;
        for (int k = 0; k < 3; k++) {
            carry += static_cast<wide>(words_[k]) + w[k];
            words_[k] = static_cast<std::uint64_t>(carry);
            carry >>= 64;
        }
    }

    std::uint64_t words_[3] = {0, 0, 0};
};

}  // namespace lottery
