// What is computed from one trace: each client's share against its
// entitlement, Pearson's chi-square test, the longest drought and its
// chance, and the running wins sampled for charts and series.
#pragma once

#include "trace.h"
#include "waits.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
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

// Each client's running entitlement in a pool that may change, at
// ascending numbers of lotteries `at`: the sums over the lotteries t = 1
// to n of p(t), its tickets over the total at t, and of p(t) (1 - p(t)),
// one row of clients per number, and the stretch that holds lottery n.
// Between whole numbers the sums run on in a straight line, so that a
// fixed pool's are n p and n p q at every n; n of 0 gives sums of 0.
struct running_entitlement {
    std::vector<double> expected, variance;
    std::vector<std::size_t> stretch;
};
running_entitlement entitled_at(const std::vector<trace::stretch> &pools, const std::vector<double> &at);

struct client_stats {
    double expected;                // entitled share: expected wins / lotteries, tickets / total for a fixed pool
    double expected_wins;           // the sum over lotteries of its tickets over the total
    double observed;                // wins / lotteries; NaN without lotteries
    double z;                       // deviation in binomial standard errors; NaN where undefined
    std::int64_t longest_drought;   // the most lotteries in a row it did not win; -1 where not computed
    double drought_p_value;         // the chance of one at least as long; NaN where undefined
    double drought_log10_p_value;   // its base-10 logarithm, which holds where the chance underflows
    wait_figures wait;              // its waits between wins against the geometric law's
    memory_test memory;             // whether the chance to win depends on the wait
};

struct stats {
    std::vector<client_stats> clients;
    // Whether the pool changed: then the figures are those of the changing
    // pool, the waits counting the lotteries a client held tickets in, and
    // the geometric law's figures are NaN where the client's share changed.
    bool changed = false;
    double chi_square = NAN;
    int dof = 0;
    double p_value = NAN, log10_p_value = NAN;
    // The lower tail: the chance of a chi-square at most as small, small
    // where the shares are more even than chance allows.
    double p_value_even = NAN, log10_p_value_even = NAN;
    // The p-values not the chi-square law's: exact over every table of
    // wins (the upper, the lower), or both by simulation, among `draws`
    // tables.
    bool exact = false, exact_even = false, simulated = false;
    int draws = 0;
    // One verdict over all clients for the tests given per client: the
    // smallest p-value adjusted for their number (any_p_value).
    double memory_p_any = NAN, drought_p_any = NAN, drought_log10_p_any = NAN;
};

// Whether any of several tests rejects: the smallest p-value times the
// number of p-values defined, at most 1 (Holm's adjustment of the
// smallest, the same as Bonferroni's); NaN where none is defined.
double any_p_value(const std::vector<double> &p);
// The same of p-values given as their base-10 logarithms: the smallest
// plus the logarithm of how many are defined, at most 0.
double any_log10_p_value(const std::vector<double> &log10_p);

// For a pool that changed, the chi-square is the quadratic form of the
// wins' deviations in their covariance (changing_test in pool_shares.h).
stats compute(const trace::reader &r);

// Pearson's test of the wins of the clients holding tickets against their
// tickets, as compute() takes it, in both tails: the upper, a chi-square
// at least as large (shares further from the tickets than chance allows),
// and the lower, one at most as small (shares closer to them than chance
// allows, as a scheduler without chance gives).  Where every expected
// count is 5 or more the upper p-value is the chi-square law's.  Elsewhere
// that law is too far off, and a p-value is the chance under the fair
// multinomial law of a statistic at least as large (at most as small):
// exact, summed over the tables of wins, where those that hold all but
// 1e-6 of the chance are few enough to list (`exact`; the p-value errs up
// by at most that much); or else simulated, the share of tables drawn
// under that law, (1 + those) / (draws + 1), as R's chisq.test has it.
// The lower p-value is exact wherever the tables can be listed, even
// where the upper is the law's (`exact_even`): the law's lower tail is
// off wherever the tables near the expected one are few; elsewhere it is
// as the upper.  `enumerate` false never lists the tables.
// The draws are `simulated_draws` tables, and where either p-value they
// give is near 0.05 (near_level), `more_draws` others give both instead,
// so that a p-value's error moves few tables across the level.  The draws
// start from fixed seeds, so that the same wins give the same p-values on
// every run.  NaN without lotteries or with one holder.
struct pearson_test {
    double chi_square = NAN;
    int dof = 0;
    double p_value = NAN, log10_p_value = NAN;
    double p_value_even = NAN, log10_p_value_even = NAN;
    bool exact = false, exact_even = false, simulated = false;
    int draws = 0;  // the tables drawn for simulated p-values
};
pearson_test pearson(const std::vector<std::int64_t> &tickets, const std::vector<std::int64_t> &wins,
                     bool enumerate = true);

constexpr int simulated_draws = 10000;
constexpr int more_draws = 200000;
// Where the simulations' draws start: fixed, so that the same figures give
// the same p-value on every run.  The second set of Pearson's tables
// starts from the next seed.
constexpr std::uint64_t simulation_seed = 0x6c6f7474657279;

// Whether a p-value from `simulated_draws` tables is near enough to 0.05
// that its error, about 0.0022 there, could put it on the wrong side:
// from 0.035 to 0.07, more than six standard errors each way.
bool near_level(double p);

// Whether every expected count, lotteries x tickets / total, is 5 or more,
// taken in whole numbers so that a count of exactly 5 is not lost to rounding.
bool chi_square_law_holds(const std::vector<std::int64_t> &tickets, std::int64_t lotteries);

// A binomial draw of n trials with chance p (and q = 1 - p, given apart
// so that a ratio of whole numbers keeps its precision), exact: inversion
// of the law searched outwards from its mode.
std::int64_t binomial_draw(std::mt19937_64 &g, std::int64_t n, double p, double q);

// The same law made ready once for many draws from it: its mode and the
// chance there, which cost the most of a draw.  A draw from it takes the
// same uniform to the same count as binomial_draw.
struct binomial_law {
    std::int64_t n = 0, mode = 0;
    double p = 0, q = 0, at_mode = 0, odds = 0;
};
binomial_law binomial_of(std::int64_t n, double p, double q);
std::int64_t binomial_draw(std::mt19937_64 &g, const binomial_law &law);

// The chance that a chi-square variable with `dof` degrees of freedom is
// at least `chi`: the p-value of Pearson's test.
double chi_square_p_value(double chi, int dof);

// The regularised incomplete gamma functions, upper Q(a, x) and lower
// P(a, x).  Boost's own throw where a term on the way overflows, as it
// does for a large a at a small x (many degrees of freedom and a
// chi-square near 0), though the answer is then plainly 1 or 0: these
// give that answer.
double gamma_upper(double a, double x);
double gamma_lower(double a, double x);

// Their base-10 logarithms, and that of chi_square_p_value, which hold
// where the value itself underflows to 0: a strong finding's p-value, far
// below the smallest double, still ranks against another and prints.
double log10_gamma_upper(double a, double x);
double log10_gamma_lower(double a, double x);
double log10_chi_square_p_value(double chi, int dof);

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
// Its base-10 logarithm, which holds where the chance is below the
// smallest double: -inf where the chance is 0.
double log10_drought_chance(std::int64_t lotteries, std::int64_t drought, double share);

// Up to this many lotteries the chance is computed exactly by recurrence.
constexpr std::int64_t exact_lotteries = 100000;

// The answer of an exact computation of (a, b, x) that a study of many
// short traces asks for over and over with the same few arguments, each
// costing many evaluations: each thread keeps the last answer for each of
// a table of slots, one table for each call's `compute`.
template <typename Compute>
double remembered(std::int64_t a, std::int64_t b, double x, Compute compute)
{
    struct answer {
        std::int64_t a = -1, b = -1;
        double x = 0, value = 0;
    };
    constexpr int slot_bits = 12;
    thread_local std::vector<answer> memo(std::size_t{1} << slot_bits);
    // The slot is the top bits of a product of all three.
    const std::uint64_t pair = static_cast<std::uint64_t>(a) * 0x9e3779b97f4a7c15 + static_cast<std::uint64_t>(b);
    const std::uint64_t key = (pair * 0xbf58476d1ce4e5b9) ^ (std::bit_cast<std::uint64_t>(x) * 0x94d049bb133111eb);
    answer &slot = memo[static_cast<std::size_t>(((key ^ key >> 31) * 0x9e3779b97f4a7c15) >> (64 - slot_bits))];
    if (slot.a != a || slot.b != b || slot.x != x)
        slot = {a, b, x, compute()};
    return slot.value;
}

}  // namespace lottery
