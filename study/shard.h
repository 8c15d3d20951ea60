// A study split into shards: which seeds each shard runs, and what the
// per-seed files summed up with --from must hold so that no shard's seeds
// are lost.
#pragma once

#include "results.h"

#include <cstdint>
#include <string>

namespace study {

// The seeds of shard i of k: k consecutive blocks of first..last, in
// order, whose sizes differ by at most one seed, the larger first.
// Needs 0 <= i < k <= last - first + 1.
void shard_seeds(std::int32_t &first, std::int32_t &last, std::int64_t i, std::int64_t k);

// Whether the seeds read back are exactly first..last (when `range`),
// each once, every one of `lotteries` lotteries.  Otherwise says what is
// wrong: the first seed outside the range, or how many are missing and
// the first of them.
bool check_seeds(const results &r, std::int32_t first, std::int32_t last, bool range, std::int64_t lotteries,
                 std::string &why);

}  // namespace study
