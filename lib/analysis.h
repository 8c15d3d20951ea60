// What is computed from one trace: each client's share against its
// entitlement, Pearson's chi-square test, the longest drought and its
// chance, and the running wins sampled for charts and series.
#pragma once

#include "trace.h"
#include "waits.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace lottery {

// The running wins at log-spaced numbers of lotteries: every lottery up to
// 100, then about 47 a decade, and the last lottery.
struct samples {
    std::vector<std::int64_t> lotteries;
    std::vector<std::int64_t> wins;  // clients' wins, one row per sample
};

// The sample point after n.
std::int64_t next_sample(std::int64_t n);

// Has the reader record into s as it reads.
void sample_while_reading(trace::reader &r, samples &s);
// Records the last lottery if the last sample fell before it.
void end_samples(samples &s, const trace::reader &r);

struct client_stats {
    double expected;                // entitled share: tickets / total
    double observed;                // wins / lotteries; NaN without lotteries
    double z;                       // deviation in binomial standard errors; NaN where undefined
    std::int64_t longest_drought;   // the most lotteries in a row it did not win
    double drought_p_value;         // the chance of one at least as long; NaN where undefined
    wait_figures wait;              // its waits between wins against the geometric law's
    memory_test memory;             // whether the chance to win depends on the wait
};

struct stats {
    std::vector<client_stats> clients;
    double chi_square = NAN;
    int dof = 0;
    double p_value = NAN;
};

stats compute(const trace::reader &r);

// The chance that a chi-square variable with `dof` degrees of freedom is
// at least `chi`: the p-value of Pearson's test.
double chi_square_p_value(double chi, int dof);

// Adds a client's waits in a trace of `lotteries` to `to`: its complete
// waits, and the stretch after its last win, unfinished.
void add_waits(client_waits &to, const trace::client &c, std::int64_t lotteries);

// The longest run of lotteries the client did not win, counting the run
// before its first win and the one after its last.
std::int64_t longest_drought(const trace::client &c, std::int64_t lotteries);

// The probability that in `lotteries` fair lotteries a client entitled to
// `share` of them has a drought of at least `drought`.  NaN where the share
// is 0 or 1 or there are no lotteries.
double drought_chance(std::int64_t lotteries, std::int64_t drought, double share);

// Up to this many lotteries the chance is computed exactly by recurrence.
constexpr std::int64_t exact_lotteries = 100000;

}  // namespace lottery
