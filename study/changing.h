// A study of traces whose pool changes (--changing-pool): every seed's
// trace must show the same history of pools, and the figures compare each
// client's wins with the law of a sum of trials of its own chances in
// each lottery (the Poisson-binomial law) instead of the binomial law.
#pragma once

#include "poisson_binomial.h"
#include "results.h"
#include "summary.h"
#include "trace.h"
#include "waits.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace study {

// The first lottery (from 1) of `lotteries` whose pool differs between
// the histories a and b, 0 where none does.
std::int64_t first_difference(const std::vector<trace::stretch> &a, const std::vector<trace::stretch> &b,
                              std::int64_t lotteries);

// The pool that lottery `at` (from 1) was drawn from.
const trace::stretch &pool_at(const std::vector<trace::stretch> &history, std::int64_t at);

// A stretch of the history as a line of the files that record it,
// LEAD "pool from lottery L: T1 T2 ...", L from 1.
std::string history_line(std::string_view lead, const trace::stretch &s);

// Reads such a line onto `history`: from lottery 1 on, up to `most`, each
// later than the one before, each client's tickets 0 to 10^18, some in
// all, `clients` of them (0: as many as the stretch before).  False where
// it is not, with `what` saying how.
bool read_history_line(std::string_view text, std::string_view lead, std::int64_t most, std::size_t clients,
                       std::vector<trace::stretch> &history, std::string &what);

// Client i's waits in a changing pool as lottery-report counts them: in
// the lotteries it held tickets in; and the wait it ends with, 0 where it
// won the last lottery it held tickets in.
lottery::client_waits held_waits(const trace::reader &r, std::size_t i);
std::int64_t held_unfinished(const trace::reader &r, std::size_t i);

// A client's trials in a per-seed row: the wait it ends with, then a
// run "END:COUNT:TICKETS:TOTAL" each, apart by spaces.
std::string trials_text(std::int64_t unfinished, const std::vector<lottery::held_run> &runs);

// A client's trials summed over seeds, each run (lottery::held_run) by its
// end and share, so that seeds of the same history add up to few.
using run_sums = std::map<std::array<std::int64_t, 3>, std::int64_t>;
void add_runs(run_sums &to, const std::vector<lottery::held_run> &runs);
void add_runs(run_sums &to, const run_sums &from);
std::vector<lottery::held_run> runs_of(const run_sums &sums);

// Client i's trials in groups of one chance over the history's first
// `lotteries` lotteries.
std::vector<lottery::trial_group> groups_of(const std::vector<trace::stretch> &history, std::int64_t lotteries,
                                            std::size_t i);

// E|X - mean| under the law of the groups: exact up to exact_trials
// lotteries, beyond the normal law's sd sqrt(2 / pi).
double law_abs_error(const std::vector<lottery::trial_group> &groups, const lottery::law_cumulants &c,
                     std::int64_t lotteries);

// The figures of client i that the changing pool sets apart from a fixed
// one's: its expected share and spread, the law's band, the dispersion and
// the pooled memory test.  `shares` holds its share in each seed, which
// it reorders.
struct changing_stride;
void changing_client(const results &r, std::size_t i, const changing_stride &stride, std::vector<double> &shares,
                     client_summary &c);

// The pooled chi-square over the wins summed over the seeds: the quadratic
// form of their deviations in seeds x V, V the covariance of one seed's
// wins (lottery::quadratic_form), against the chi-square law of V's rank.
void changing_pooled_test(const results &r, summary &s);

// The dispersion's two-sided p-value in the gamma law of the mean and
// variance of the seeds' terms (W - m)^2 / v under a law of mean m,
// variance v and fourth cumulant k4: each term has mean 1 and variance
// 2 + k4 / v^2.
double gamma_dispersion_p_value(double dispersion, std::int64_t seeds, const lottery::law_cumulants &law,
                                double &log10_p);

// Below dispersion_exact_below the dispersion's p-value is the exact
// law's of the seeds' terms rounded to a grid of this many steps in a
// term's standard deviation: the rounding moves the observed dispersion by
// about a 200th of its standard deviation, which moves a p-value near
// 1e-3 by about 1.5% (at a 16th, as a fixed pool's law, about 5%).
constexpr double dispersion_grid_steps = 64;

// Stride scheduling under the history's changes, by lottery-fair's rule:
// each client's pass less the global pass, exact, scaled by t / t' when
// its tickets go from t to t' (kept while it holds none; 1 / t' for one
// that never held any), the smallest running, the first on a tie.  At
// each of the points (increasing, the last the lotteries), each client's
// |wins - sum p| and the largest of it over the lotteries so far.  Empty
// where the lotteries times the clients pass most_stride_steps.
struct changing_stride {
    std::vector<std::vector<double>> error, max_error;  // [point][client]
};
changing_stride stride_under(const std::vector<trace::stretch> &history, const std::vector<std::int64_t> &points);
constexpr std::int64_t most_stride_steps = std::int64_t{1} << 28;

}  // namespace study
