// The law of wins over lotteries whose chances differ: its quantiles
// against R's, exact below exact_trials and by Cornish-Fisher beyond.

#include "kit.h"
#include "poisson_binomial.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using lottery::trial_group;

struct quantile_case {
    const char *name;
    std::vector<trial_group> groups;
    std::int64_t q05, q50, q95;
};
KIT_PRINTS_NAME(quantile_case)

// R, the binomial laws of the groups convolved and summed up:
//   conv <- function(a, b) { r <- numeric(length(a) + length(b) - 1)
//     for (i in seq_along(a)) { j <- i:(i + length(b) - 1); r[j] <- r[j] + a[i] * b }; r }
//   x <- dbinom(0:n[1], n[1], p[1]); for (g in 2:length(n)) x <- conv(x, dbinom(0:n[g], n[g], p[g]))
//   min(which(cumsum(x) >= q)) - 1
// and beyond exact_trials the same with R's convolve(x, rev(y), type = "open").
const quantile_case exact_cases[] = {
    {"five_trials_counted", {{3, 0.2}, {2, 0.5}}, 0, 2, 3},
    {"a_pool_that_changes", {{1000, 0.25}, {500, 0.1}, {2000, 0.4}, {300, 0}, {1200, 0.6}}, 1768, 1820, 1872},
    {"thin_shares", {{10000, 0.001}, {5000, 0.01}}, 48, 60, 73},
    {"trials_certain_to_win", {{40, 0.05}, {60, 0.9}, {10, 1}}, 61, 66, 70},
};
const quantile_case approximate_cases[] = {
    {"a_hundred_thousand", {{30000, 0.25}, {20000, 0.1}, {40000, 0.4}, {10000, 0.05}}, 25783, 26000, 26218},
    {"thin_past_the_exact", {{15000, 0.002}, {15000, 0.03}}, 445, 480, 516},
    {"three_hundred_thousand", {{200000, 0.5}, {100000, 0.2}}, 119577, 120000, 120423},
};

class ExactQuantile : public testing::TestWithParam<quantile_case> {};

TEST_P(ExactQuantile, IsRsOwn)
{
    const quantile_case &c = GetParam();
    EXPECT_EQ(lottery::poisson_binomial_quantile(c.groups, 0.05), c.q05);
    EXPECT_EQ(lottery::poisson_binomial_quantile(c.groups, 0.50), c.q50);
    EXPECT_EQ(lottery::poisson_binomial_quantile(c.groups, 0.95), c.q95);
}

INSTANTIATE_TEST_SUITE_P(PoissonBinomial, ExactQuantile, testing::ValuesIn(exact_cases), kit::case_name());

class ApproximateQuantile : public testing::TestWithParam<quantile_case> {};

// Beyond exact_trials the expansion's quantile is within a win or two of
// the exact one: far inside a share of 1e-3 of the trials.
TEST_P(ApproximateQuantile, IsWithinAWinOrTwoOfRs)
{
    const quantile_case &c = GetParam();
    EXPECT_LE(std::abs(lottery::poisson_binomial_quantile(c.groups, 0.05) - c.q05), 2);
    EXPECT_LE(std::abs(lottery::poisson_binomial_quantile(c.groups, 0.50) - c.q50), 1);
    EXPECT_LE(std::abs(lottery::poisson_binomial_quantile(c.groups, 0.95) - c.q95), 2);
}

INSTANTIATE_TEST_SUITE_P(PoissonBinomial, ApproximateQuantile, testing::ValuesIn(approximate_cases),
                         kit::case_name());

// The expansion is also close where the exact law is taken, down to a few
// hundred trials, below the size where it takes over.
TEST(PoissonBinomial, ExpansionNearTheExactLawBelowItsSize)
{
    for (const quantile_case &c : exact_cases) {
        if (c.groups.size() < 3)
            continue;
        EXPECT_LE(std::abs(lottery::cornish_fisher_quantile(c.groups, 0.05) - c.q05), 1) << c.name;
        EXPECT_LE(std::abs(lottery::cornish_fisher_quantile(c.groups, 0.95) - c.q95), 1) << c.name;
    }
}

TEST(PoissonBinomial, LawSumsToOneWithTheGroupsMean)
{
    const std::vector<trial_group> groups = {{700, 0.3}, {0, 0.5}, {90, 0.02}, {400, 0.75}};
    const lottery::windowed_law law = lottery::poisson_binomial_law(groups);
    double sum = 0, mean = 0;
    for (std::size_t k = 0; k < law.chance.size(); k++) {
        sum += law.chance[k];
        mean += law.chance[k] * static_cast<double>(law.first + static_cast<std::int64_t>(k));
    }
    EXPECT_NEAR(sum, 1, 1e-12);
    EXPECT_NEAR(mean, 700 * 0.3 + 90 * 0.02 + 400 * 0.75, 1e-9);
    const lottery::law_cumulants c = lottery::cumulants_of(groups);
    EXPECT_DOUBLE_EQ(c.mean, 700 * 0.3 + 90 * 0.02 + 400 * 0.75);
    EXPECT_DOUBLE_EQ(c.variance, 700 * 0.3 * 0.7 + 90 * 0.02 * 0.98 + 400 * 0.75 * 0.25);
}

}  // namespace
