// lottery's own rule, held in the study's threads for --builtin: the pool
// lottery creates, its generator seeded as lottery seeds it, one draw a
// lottery, the draw modulo the ticket total and the walk along the pool
// to the first client whose running sum of tickets exceeds it.  Each win
// goes to the trace reader as a winner line would, so that every figure
// of a seed comes from the same counts as a trace's; no text is written
// or read but the start-up listing line.
#pragma once

#include "trace.h"

#include <atomic>
#include <cstdint>

namespace study {

// Holds the seed's lotteries into rd, whose hooks are set: the start-up
// listing first, then every win.  Stops early, leaving fewer lotteries,
// once `stop` is set.
void hold_lotteries(std::int32_t seed, std::int64_t lotteries, trace::reader &rd, const std::atomic<bool> &stop);

}  // namespace study
