// The statistics of a study over seeds: how each client's share spreads
// against the binomial law, and two tests of the generator that hold for
// traces of any length, a bias in the mean (the pooled chi-square) and a
// spread too wide or too narrow (the dispersion).
#pragma once

#include "results.h"
#include "waits.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace study {

struct client_summary {
    std::int64_t tickets = 0;
    double expected_share = 0;
    double share_mean = 0, share_sd = 0, binomial_sd = 0;
    double share_q05 = 0, share_q50 = 0, share_q95 = 0;
    double binomial_q05 = 0, binomial_q95 = 0;
    double outside_band = 0;
    double dispersion = 0, dispersion_p_value = 0;
    double dispersion_log10_p_value = NAN;  // finite where the p-value underflows
    bool dispersion_p_simulated = false;  // the p-value by simulation, not the gamma law
    bool dispersion_p_past_laws = false;  // none, as simulated_laws were drawn for other tickets
    double drought_mean = 0, drought_chance_below_0_05 = 0;
    // The waits of all seeds pooled: their figures and one memory test;
    // and the share of seeds whose own memory test's p-value is below 0.05.
    lottery::wait_figures wait;
    lottery::memory_test memory;
    double memory_p_below_0_05 = NAN;
    // |wins - n p| after the n lotteries: the lottery's mean over the
    // seeds, the binomial law's mean, stride scheduling's on the same pool
    // and stride scheduling's largest over 1 to n, which past the work
    // allowed for it is a lower bound, not exact (see stride_running_max).
    double mean_abs_error = 0, binomial_abs_error = 0, stride_abs_error = 0, stride_max_abs_error = 0;
    bool stride_max_exact = true;
};

struct summary {
    std::int64_t seeds = 0;
    std::int32_t first_seed = 0, last_seed = 0;
    std::int64_t lotteries = 0;
    // How many different traces the seeds gave, by their hashes: fewer
    // than the seeds where some repeat an earlier seed's winners exactly.
    // -1 where not known (per-seed files written without the hashes).
    std::int64_t distinct_traces = -1;
    // The stretches of the pool's history past the first, 0 where the
    // pool never changed; then every figure that a fixed pool takes from
    // the binomial law is the Poisson-binomial law's of each lottery's own
    // pool, and the tickets are the first pool's.
    std::int64_t pool_changes = 0;
    double p_below_0_05 = 0;
    double pooled_chi_square = 0, pooled_p_value = 0, pooled_log10_p_value = NAN;
    // The pooled test's lower tail: small where the wins summed over the
    // seeds are more even than chance allows.
    // Exact over the tables of wins where they can be listed, as
    // lottery-report's; else the chi-square law's.
    double pooled_p_value_even = NAN, pooled_log10_p_value_even = NAN;
    bool pooled_even_exact = false;
    int pooled_dof = 0;
    std::vector<client_summary> clients;
    // One verdict over all clients (lottery::any_p_value) for the pooled
    // memory test and the dispersion; and the share of seeds whose own
    // memory tests, so adjusted, are below 0.05.
    double memory_p_any = NAN, dispersion_p_any = NAN, memory_p_any_below_0_05 = NAN;
    double memory_log10_p_any = NAN, dispersion_log10_p_any = NAN;
    // Each seed's scan of lags: the largest lag (0 without a scan, -1 for
    // per-seed files summed with and without one), the share of seeds
    // whose smallest adjusted p-value is below 0.05 (NaN where no seed
    // counted a test) and how many they are, and among them the test
    // found strongest in the most seeds (its lags, b 0 for a single lag, a
    // 0 where no seed is below 0.05), in how many.
    int max_lag = 0;
    double lags_p_below_0_05 = NAN;
    std::int64_t lags_significant = 0;
    int lags_a = 0, lags_b = 0;
    std::int64_t lags_seeds = 0;
    // The scan of the seeds' tables summed, as one trace of all their
    // trials; known only where results::lags_pooled is.
    bool lags_pooled_known = false;
    lottery::lag_scan lags_pooled;
};

// Undefined values are NaN.  Everything is added up in seed order, so the
// same seeds give the same numbers however their runs were scheduled.
summary summarize(const results &r);

// The q-quantile of `count` values whose order statistics (from 0)
// value_at gives, interpolated linearly between them as numpy's default
// does: from the nearer of the two.
template <typename Order>
double quantile_of(std::uint64_t count, double q, Order value_at)
{
    if (count == 0)
        return NAN;
    const double h = static_cast<double>(count - 1) * q;
    const std::uint64_t lo = static_cast<std::uint64_t>(std::floor(h)), hi = std::min(lo + 1, count - 1);
    const double t = h - static_cast<double>(lo), a = value_at(lo), b = value_at(hi), d = b - a;
    return t < 0.5 ? a + d * t : b - d * (1 - t);
}

// The q-quantile of sorted values.
// The clients' waits as the waits' table takes them: each one's figures,
// its pooled memory test, and the share of seeds whose own test is below
// 0.05.
struct waits_columns {
    std::vector<lottery::wait_figures> figures;
    std::vector<lottery::memory_test> tests;
    std::vector<double> below;
};
waits_columns waits_of(const summary &s);

double quantile(const std::vector<double> &sorted, double q);
// The same of values in any order, found without sorting them all; it
// reorders them.
double select_quantile(std::vector<double> &values, double q);

// The smallest k with P(X <= k) >= q for X binomial with n trials and
// success chance p.
std::int64_t binomial_quantile(std::int64_t n, double p, double q);

// The two-sided p-value of a dispersion over `seeds` seeds of n lotteries
// for a client entitled to p: where the sum of the seeds' squared
// standardized deviations falls in the gamma law that matches the mean
// and variance of that sum under the binomial law.
// Its base-10 logarithm goes to *log10_p where given.
double dispersion_p_value(double dispersion, std::int64_t seeds, std::int64_t n, double p,
                          double *log10_p = nullptr);

// Below this, the gamma law's p-value gives way to the exact law's: a
// verdict over clients reads the far tail, where the gamma law's is too
// small (the chance of a p-value below 10^-3 was 3.8 times that, below
// 5 x 10^-4 5.3 times), and a client's own test at 0.05 reads it too.
constexpr double dispersion_exact_below = 0.05;

// The same by the exact law, from the seeds' wins as (wins, seeds) pairs
// in increasing order of wins: for one lottery a seed the binomial law of
// the total wins, with which the dispersion grows (or falls, above one
// half); for more, that of the sum of the seeds' terms rounded to a fine
// grid (lottery::squared_deviation_tails), and where that law's tail is
// below its floor the gamma law's, at most the floor's.  Its base-10
// logarithm goes to log10_p, finite where the p-value underflows.  NaN
// where every seed's term is the same whatever its wins.
double exact_dispersion_p_value(const std::vector<std::pair<std::int64_t, std::int64_t>> &wins, std::int64_t n,
                                std::int64_t t, std::int64_t total, double &log10_p);

// Whether the gamma law serves a client of t of the total tickets: its
// expected wins and its expected losses over the whole study, seeds x n x p
// and seeds x n x q, both 5 or more, taken in whole numbers.
bool dispersion_law_holds(std::int64_t seeds, std::int64_t n, std::int64_t t, std::int64_t total);

// The two-sided p-value of a dispersion by simulation, where the gamma law
// does not serve: `simulated_draws` studies of as many seeds of n fair
// lotteries drawn from a fixed seed, the same dispersion taken of each, and
// twice the smaller share of those at most and at least as large, each
// (1 + those) / (draws + 1) as R's chisq.test counts, at most 1.  NaN where
// the share is 0 or 1 or every seed's term is 1 whatever its wins (a
// single lottery at one half).
double simulated_dispersion_p_value(double dispersion, std::int64_t seeds, std::int64_t n, std::int64_t t,
                                    std::int64_t total);

// The same in two steps.  The simulated studies' sums of terms, sorted,
// depend on the rarer side's tickets min(t, total - t) alone, so clients
// of the same tickets share them; whether a dispersion can be simulated
// at all; and its p-value from the sums.
std::vector<double> simulated_dispersion_sums(std::int64_t seeds, std::int64_t n, std::int64_t rare,
                                              std::int64_t total);
bool dispersion_simulable(double dispersion, std::int64_t seeds, std::int64_t n, std::int64_t t, std::int64_t total);
double simulated_dispersion_p_value(const std::vector<double> &sums, double dispersion, std::int64_t seeds,
                                    std::int64_t n, std::int64_t t, std::int64_t total);

// A study simulates the dispersion's law for at most this many different
// tickets (a millisecond or two each); a client past them, in list order,
// that would need another is given no p-value.
constexpr std::size_t simulated_laws = 1000;

// The table, 80 columns wide, and the JSON object.  `command` is the
// command's words as given; empty for a study read back from files.
void print_table(FILE *f, const summary &s, const std::vector<std::string> &command);
void print_json(FILE *f, const summary &s, const std::vector<std::string> &command);

}  // namespace study
