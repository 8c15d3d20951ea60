#include "builtin.h"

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
    for (std::int64_t k = 0; k < lotteries; k++) {
        if (k % stretch == stretch - 1 && stop.load(std::memory_order_relaxed))
            return;
        std::int32_t value = 0;
        random_r(&generator, &value);
        rd.won(winner[static_cast<std::size_t>(value % total)]);
    }
}

}  // namespace study
