// The shares of a trace whose pool changes: each client's expected wins
// and their variance summed over the lotteries' own pools, and the
// chi-square test of the wins against them, the quadratic form of the
// deviations in the covariance of the wins.
#pragma once

#include "analysis.h"
#include "trace.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lottery {

// Sums over the lotteries t of p_i(t), client i's tickets over the total
// at t: `expected` = sum p_i, `variance` = sum p_i (1 - p_i), and the
// covariance of the wins V = sum (diag p - p p^T), k x k by rows.  Each
// stretch of an unchanged pool adds its length times its own terms.
struct pool_sums {
    std::vector<double> expected, variance, covariance;
    // Whether each client held tickets in some lottery.
    std::vector<bool> held;
    // The component of each holder: clients that held tickets in one
    // lottery are in one, and so are those linked by a chain of them.
    std::vector<std::size_t> component;
};
pool_sums sums_of(const std::vector<trace::stretch> &pools, std::int64_t lotteries);

// (W - E)^T V^+ (W - E), V^+ V's pseudo-inverse, and V's rank.
struct quadratic {
    double value = 0;
    int rank = 0;
};
quadratic quadratic_form(const pool_sums &s, const std::vector<double> &deviation);

// The chi-square test of wins against a changing pool, in both tails:
// the chi-square law's where every client that held tickets expects 5
// wins or more and the lower tail's p-value is 0.05 or more, else both
// simulated, `simulated_draws` tables drawn under the trace's own pools
// (and `more_draws` near 0.05), a multinomial each stretch.  NaN without
// lotteries or where V has rank 0.
pearson_test changing_test(const std::vector<trace::stretch> &pools, std::int64_t lotteries,
                           const std::vector<std::int64_t> &wins);

// The longest drought of client i in a changing pool: the most lotteries
// in a row in which it held tickets and lost, counting the run before its
// first win and the one after its last.
std::int64_t held_drought(const trace::reader &r, std::size_t i);

// The chance that client i has a drought of at least d lotteries it held
// tickets in, under the trace's own pools, and its base-10 logarithm.
// NaN where the client never held tickets or always held them all, or
// where d is above max_held_drought.
struct drought_chance_of {
    double p = NAN, log10_p = NAN;
};
drought_chance_of held_drought_chance(const std::vector<trace::stretch> &pools, std::int64_t lotteries,
                                      std::size_t i, std::int64_t d);
constexpr std::int64_t max_held_drought = std::int64_t{1} << 20;

}  // namespace lottery
