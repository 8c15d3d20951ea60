// The law of a client's wins over lotteries whose chances differ: a sum
// of independent trials, each won with its own chance (the
// Poisson-binomial law).  Its trials come in groups of one chance, as the
// lotteries of a stretch of an unchanged pool do, so that a pool that
// changes a thousand times costs a thousand groups, not a trial each.
//
// Up to exact_trials trials the law is exact: the binomial laws of the
// groups convolved, each taken over its chances above 1e-30 of its
// largest, which leaves the cumulative chances exact to far below what a
// quantile at 0.05 or 0.95 can tell.  Beyond, the quantile is the
// Cornish-Fisher expansion of the law's first four cumulants with a
// continuity correction.  Against the exact law over 3,000 random pools
// of 1 to 30 groups of each size, thin chances to even ones, it erred by
// one win at most from 500 trials on: a share of at most 1/2000 beyond
// exact_trials, where the exact law of 1,000 groups costs about 1 ms.
#pragma once

#include <cstdint>
#include <vector>

namespace lottery {

struct trial_group {
    std::int64_t trials = 0;
    double p = 0;  // each trial's chance, 0 to 1
};

// The sum of the groups' cumulants: its mean, variance, and third and
// fourth cumulants.
struct law_cumulants {
    double mean = 0, variance = 0, third = 0, fourth = 0;
};
law_cumulants cumulants_of(const std::vector<trial_group> &groups);

// The chances of the sum from `first` on, one a win, those left out below
// 1e-30 of the largest.
struct windowed_law {
    std::int64_t first = 0;
    std::vector<double> chance;
};
windowed_law poisson_binomial_law(const std::vector<trial_group> &groups);

constexpr std::int64_t exact_trials = 2000;

// The smallest k with P(sum <= k) >= q, 0 < q < 1.
std::int64_t poisson_binomial_quantile(const std::vector<trial_group> &groups, double q);

// The same by the Cornish-Fisher expansion, whatever the trials.
std::int64_t cornish_fisher_quantile(const std::vector<trial_group> &groups, double q);

}  // namespace lottery
