// The waits between a client's wins, and whether the draws remember them.
//
// A client's wait before a win is the lotteries it lost since its previous
// win, or since the trace's first lottery; the stretch after its last win
// is an unfinished wait.  Every lottery is a trial at wait k for every
// client, k being the lotteries it has lost in a row just before it.  A
// complete wait w makes trials at waits 0 to w, the last of them won; an
// unfinished wait u makes trials at 0 to u - 1, all lost.  So the trials
// and wins at each wait follow from the counts of waits alone, which the
// reader keeps at O(1) a lottery and which add up across traces.
//
// A fair lottery wins every trial with the client's share p, whatever the
// wait: that is the memory test.  Its bins gather consecutive waits from 0
// until p R >= 5 and q R >= 5; the statistic sum (W - pR)^2 / (pqR) over
// the bins follows the chi-square law with one degree of freedom a bin,
// however long the trace, since the cut at its end takes no trial away.
// Where the trials cannot fill even one bin, that law is far off (a count
// with a handful of expected wins or losses is no normal one), so the
// p-value is then the binomial law's own, exact.
//
// A thin share, below about 0.10 or above 0.90, has many bins just past 5
// expected wins, each term of variance 2 + (1 - 6pq) / (pqR), about 2.2,
// where the chi-square law has 2: over the tickets 1 to 100 at 10^5
// lotteries that law rejected 5.6, 1.3 and 0.17 % of fair traces at 5, 1
// and 0.1 %.  Its bins close later, once that variance is at most
// 2 + 1/32, and its p-value is that of the law with the statistic's mean,
// variance and third cumulant under the binomial law (Pearson's type III,
// a shifted gamma law): 4.94, 0.99 and 0.095 % there, and within noise of
// the levels for the pool 1 2 3 5 8 13 21 34 55 89 (bench/memory_size).
// Other shares keep their bins and the chi-square law.
//
// That law still errs in the far tail, which a verdict over many clients
// reads (1.20 times the level at 5 x 10^-4, 1.52 times at 10^-4, over the
// tickets 1 to 100 at 10^4 lotteries): where its p-value is below
// memory_exact_below, where it is still right, the p-value is the exact
// law's of the sum of the bins' terms (lottery::squared_deviation_tails),
// which costs a transform of each bin's law, some 50 ms for 70 bins.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lottery {

// (wait, count) pairs in increasing order of wait.
using wait_list = std::vector<std::pair<std::int64_t, std::int64_t>>;

// How many waits of each length.  Short waits are counted in place; the
// rare long ones, which a dense count would need memory for up to the
// longest, in a map.
class wait_counts {
public:
    // Waits below `dense` are counted in place.
    explicit wait_counts(std::size_t dense = 4096) : limit_(dense) {}

    void add(std::int64_t wait, std::int64_t count = 1)
    {
        if (static_cast<std::uint64_t>(wait) < counts_.size())
            counts_[static_cast<std::size_t>(wait)] += count;
        else
            add_long(wait, count);
    }
    void add(const wait_counts &other);

    // (wait, count) for every wait counted.
    wait_list pairs() const;
    // The number of waits.
    std::int64_t waits() const;

private:
    void add_long(std::int64_t wait, std::int64_t count);

    // Every wait in long_ is beyond the dense counts, which hold at most
    // limit_ and grow only while within a multiple of the waits added
    // beyond them, added_long_.
    std::size_t limit_;
    std::vector<std::int64_t> counts_;
    std::map<std::int64_t, std::int64_t> long_;
    std::uint64_t added_long_ = 0;
};

// One client's waits, in one trace or pooled over many.
struct client_waits {
    wait_counts complete;    // the waits that ended in a win
    wait_counts unfinished;  // the stretches after the last win, 0 left out
};

// Trials of one client in a changing pool: `count` at each wait from 0
// to `end` (taken away where negative), each with the share tickets /
// total.  A stretch of an unchanged pool makes a few: one for each length
// of the waits it completed, one for the wait it ends with and one, taken
// away, for the wait it started with.
struct held_run {
    std::int64_t end = 0, count = 0, tickets = 0, total = 0;
};

// The sums over a bin's trials of each one's cumulants of its win: the
// chance p, pq, pq(q - p), pq(1 - 6pq) and pq(1 - 30pq + 120 p^2 q^2),
// the first, second, third, fourth and sixth.
struct trial_sums {
    double p = 0, pq = 0, third = 0, fourth = 0, sixth = 0;
};

// Waits wait_from to wait_to, with the trials at them and the wins of those.
struct wait_bin {
    std::int64_t wait_from = 0, wait_to = 0, trials = 0, wins = 0;
    // How many bins this one holds: a stretch without a win over which
    // the trials stay the same fills many bins alike, held as one (its
    // waits, trials and wins theirs together) and counted as as many.
    std::int64_t runs = 1;
    // In a changing pool, the sums over its trials (expected wins, their
    // variance and higher cumulants); sums.p is NaN in a fixed pool,
    // where they follow from the trials and the one share.
    trial_sums sums{NAN, NAN, NAN, NAN, NAN};
};

struct memory_test {
    std::vector<wait_bin> bins;
    double chi_square = NAN;  // NaN where undefined: a share of 0 or 1, no trials
    int dof = 0;
    double p_value = NAN;
    double log10_p_value = NAN;  // finite where p_value underflows
    // The client's share where it is one throughout, NaN where it changed
    // (then each bin's sums hold its trials' shares).
    double share = NAN;
    // Whether p_value is the exact binomial one: a single bin with fewer
    // than 5 expected wins or losses, where the chi-square law has no level.
    bool exact = false;
};

constexpr double memory_exact_below = 0.001;

// The bins of a client entitled to `tickets` of `total`, and the test.
memory_test test_memory(const client_waits &w, std::int64_t tickets, std::int64_t total);

// The memory test of a client whose share changed: its trials at each
// wait held in `runs` (with the shares they had), its wins in w.complete.
// A bin closes once its expected wins and losses are 5 or more; where its
// trials are thin, the fewest such trials that would reach 5 making a term
// whose variance 2 + fourth / pq^2 is above 2.1, once that variance is at
// most 2 + 1/32, and the p-value is then that of the Pearson type III law
// with the statistic's cumulants under the trials' own laws.  A single bin
// short of 5 expected wins or losses takes its exact two-sided p-value,
// that of the sum of the binomial laws of each share.
memory_test test_changing_memory(const client_waits &w, const std::vector<held_run> &runs);

// Trials of one share, tickets / total.
struct share_trials {
    std::int64_t trials = 0, tickets = 0, total = 0;
};

// The two-sided p-value of `wins` in the trials of several shares, a sum
// of binomial laws (a Poisson binomial law of as many chances): the chance
// of the outcomes no more likely, with binomial_two_sided's tolerance for
// ties.  Where the outcome is too unlikely for a double, 0.
double sum_two_sided(std::int64_t wins, const std::vector<share_trials> &laws);

// The verdict over all clients' memory tests on the logarithms of their
// p-values (any_log10_p_value), which holds where the p-values underflow.
double any_memory_log10_p_value(const std::vector<memory_test> &tests);

// The two-sided p-value of `wins` in `trials` with chance p, 0 < p < 1:
// the chance of all outcomes no more likely than it, with a relative
// tolerance of 1e-7 so that ties lost to rounding still count.  The cost
// grows with the logarithm of the trials, not with the trials.
double binomial_two_sided(std::int64_t wins, std::int64_t trials, double p);

// The standard score of a bin, (W - pR) / sqrt(pqR); in a changing pool
// (W - sum p) / sqrt(sum pq) of its trials.
double bin_z(const wait_bin &b, double p);

// At most `most` points for a chart: where there are more bins, the two
// neighbours with the fewest trials between them are merged, until `most`
// are left; the well-filled bins of short waits stay as they are.
std::vector<wait_bin> chart_bins(const std::vector<wait_bin> &bins, std::size_t most);

// A client's waits by the product-limit (Kaplan-Meier) estimate: S(k),
// the chance that a wait is k or more, is the product over the waits j < k
// of 1 - W_j / R_j, the trials and wins at j as the memory test counts
// them.  An unfinished wait is one known to last at least as long: it
// counts among the trials as far as it goes and no further, so a short
// trace, whose long waits are cut off at its end, does not make the waits
// look short.  A wait counts the lotteries lost before a win, so the mean
// is the sum of S(k) over k >= 1, as far as the trials go: up to one past
// the longest wait with a trial.  The 99th percentile is the smallest k
// with S(k + 1) <= 0.01.  For the geometric law, S(k) = q^k: q / p and the
// smallest k with 1 - q^(k+1) >= 0.99.  Beyond the longest wait nothing is
// known: where S has not fallen to 0.01 by then, neither figure is given.
struct wait_figures {
    double mean = NAN;            // NaN where S stays above 0.01
    std::int64_t q99 = -1;        // -1 where S stays above 0.01
    double geometric_mean = NAN;  // q / p; NaN for a share of 0 or 1
    std::int64_t geometric_q99 = -1;  // the smallest k with 1 - q^(k+1) >= 0.99
};

// The cost follows the lengths of waits that occur, not the longest wait.
wait_figures figures(const client_waits &w, std::int64_t tickets, std::int64_t total);

// Complete waits as the per-seed file writes them: "wait:count" pairs in
// increasing order of wait, separated by spaces; empty without any.
std::string waits_text(const wait_counts &complete);
// Reads such a text; on a fault says what is wrong.
bool read_waits_text(std::string_view text, wait_list &complete, std::string &why);

}  // namespace lottery
