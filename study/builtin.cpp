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
    const std::vector<trace::client> &pool = rd.clients();
    const auto total = static_cast<std::int32_t>(rd.total());
    for (std::int64_t k = 0; k < lotteries; k++) {
        if (k % stretch == stretch - 1 && stop.load(std::memory_order_relaxed))
            return;
        std::int32_t value = 0;
        random_r(&generator, &value);
        const std::int32_t draw = value % total;
        std::size_t i = 0;
        for (std::int64_t sum = pool[0].tickets; sum <= draw; sum += pool[++i].tickets) {
        }
        rd.won(i);
    }
}

}  // namespace study
