#include "builtin.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <vector>

namespace study {

namespace {

// lottery inserts 50, 100 and 25 tickets, each at the head of its list.
const char start_up[] = "List: [25:0] [100:0] [50:0] \n";

// The lotteries held between two looks at the stop.
constexpr std::int64_t stretch = 1 << 16;

}  // namespace

void hold_lotteries(std::int32_t seed, std::int64_t lotteries, trace::reader &rd, const std::atomic<bool> &stop)
{
    rd.feed(start_up, sizeof start_up - 1);
    // A generator of the thread's own in the state srandom(seed) leaves
    // the process's: the GNU C library's random() is the additive
    // generator of a 128-byte state, which initstate_r sets up apart.  The
    // seed is passed as lottery passes it, a negative one as its 32-bit
    // pattern.
    char state[128];
    random_data generator{};
    initstate_r(static_cast<unsigned>(seed), state, sizeof state, &generator);
    // The winner of each draw, by the walk along the pool to the first
    // client whose running sum of tickets exceeds it, taken once a draw:
    // looked up, it costs no mispredicted branch a lottery.
    const std::vector<trace::client> &pool = rd.clients();
    const auto total = static_cast<std::int32_t>(rd.total());
    std::vector<std::uint8_t> winner(static_cast<std::size_t>(total));
    for (std::int32_t draw = 0; draw < total; draw++) {
        std::size_t i = 0;
        for (std::int64_t sum = pool[0].tickets; sum <= draw; sum += pool[++i].tickets) {
        }
        winner[static_cast<std::size_t>(draw)] = static_cast<std::uint8_t>(i);
    }
    // The draw modulo the total by two multiplications instead of a
    // division: with m = 2^64 / total rounded up, the low 64 bits of m v
    // are the fraction v / total above its whole part, in units of 2^-64,
    // and times total its top bits are the remainder; exact for every v
    // and total below 2^32.
    const std::uint64_t m = ~std::uint64_t{0} / static_cast<std::uint64_t>(total) + 1;
    const auto draw_of = [m, total](std::int32_t value) {
        const std::uint64_t fraction = m * static_cast<std::uint32_t>(value), t = static_cast<std::uint32_t>(total);
        return static_cast<std::size_t>(((fraction >> 32) * t + (((fraction & 0xffffffff) * t) >> 32)) >> 32);
    };
    // The winners go to the reader a block at a time.
    constexpr std::size_t block_size = 1024;
    std::uint32_t block[block_size];
    // random() of that state adds to each of its 31 words the one three
    // places before it (modulo 2^32, the words in a ring) and gives the sum
    // without its lowest bit.  Unrolled into a row, the 31 words oldest
    // first, each new word is the one 31 places back plus the one 3 back,
    // and a block of them needs no call and no ring.  Where the state is
    // some other kind, random_r() gives the draws.
    const bool additive = generator.rand_deg == 31 && generator.rand_sep == 3 &&
                          generator.rptr - generator.state == (generator.fptr - generator.state + 28) % 31;
    std::uint32_t row[31 + block_size];
    if (additive)
        for (std::ptrdiff_t j = 0; j < 31; j++)
            row[j] = static_cast<std::uint32_t>(generator.state[(generator.fptr - generator.state + j) % 31]);
    for (std::int64_t k = 0; k < lotteries;) {
        if (k % stretch == 0 && k > 0 && stop.load(std::memory_order_relaxed))
            return;
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(block_size, lotteries - k));
        if (additive) {
            for (std::size_t j = 0; j < n; j++) {
                row[31 + j] = row[j] + row[28 + j];
                block[j] = winner[draw_of(static_cast<std::int32_t>(row[31 + j] >> 1))];
            }
            std::copy(row + n, row + n + 31, row);
        } else {
            for (std::size_t j = 0; j < n; j++) {
                std::int32_t value = 0;
                random_r(&generator, &value);
                block[j] = winner[draw_of(value)];
            }
        }
        rd.won(block, n);
        k += static_cast<std::int64_t>(n);
    }
}

}  // namespace study
