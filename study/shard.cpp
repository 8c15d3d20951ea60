/*
 * Divides a range of seeds into consecutive blocks by arithmetic alone, and checks that results
 * read back cover a whole range, giving the reason in `why` when they do not.
 */
#include "shard.h"

#include <algorithm>

namespace study {

void shard_seeds(std::int32_t &first, std::int32_t &last, std::int64_t i, std::int64_t k)
{
    // Widened first, since a range of 32-bit seeds can hold up to 2^32 of them.
    const std::int64_t seeds = static_cast<std::int64_t>(last) - first + 1;
    const std::int64_t base = seeds / k, extra = seeds % k;
    // min(i, extra) counts the longer blocks before this one: seeds 1-10 with k = 3 give 1-4, 5-7
    // and 8-10.
    const std::int64_t start = first + i * base + std::min(i, extra);
    first = static_cast<std::int32_t>(start);
    last = static_cast<std::int32_t>(start + base + (i < extra ? 1 : 0) - 1);
}

bool check_seeds(const results &r, std::int32_t first, std::int32_t last, bool range, std::int64_t lotteries,
                 std::string &why)
{
    const std::string asked = "--seeds " + std::to_string(first) + "-" + std::to_string(last);
    if (r.lotteries != lotteries) {
        why = "the per-seed files hold traces of " + std::to_string(r.lotteries) + " lotteries; --lotteries " +
              std::to_string(lotteries) + " was asked for";
        return false;
    }
    if (!range)
        return true;
    // The seeds come sorted, each once.
    for (const seed_result &s : r.seeds)
        if (s.seed < first || s.seed > last) {
            why = asked + ": seed " + std::to_string(s.seed) + " is outside the range";
            return false;
        }
    const std::int64_t expected = static_cast<std::int64_t>(last) - first + 1;
    // With no seed outside the range or repeated, the shortfall is exactly the seeds missing.
    const std::int64_t missing = expected - static_cast<std::int64_t>(r.seeds.size());
    if (missing == 0)
        return true;
    // Seeds 1, 2, 4 of 1-5 leave gap at 3; without any seeds it stays at first.
    std::int64_t gap = first;
    for (const seed_result &s : r.seeds) {
        if (s.seed != gap)
            break;
        gap++;
    }
    why = asked + ": " + std::to_string(missing) + (missing == 1 ? " seed is" : " seeds are") +
          " missing, the first of them seed " + std::to_string(gap);
    return false;
}

}  // namespace study
