// The memory test for a thin share, one whose bins of 5 expected wins
// would each have a term of variance above 2.1 (shares below about 0.10 or
// above 0.90): its bins close later, and its p-value is that of the law
// with the statistic's own mean, variance and third cumulant.  Checked on
// stretches whose bins can be told by hand, against SciPy's pearson3 with
// the moments summed over every outcome in exact fractions (values
// hard-coded), and for its level on fair draws of the test's own.

#include "splitmix.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using lottery::splitmix64;
using lottery::splitmix64_below;

using lottery::client_waits;
using lottery::memory_test;

client_waits waits_of(const std::vector<std::int64_t> &complete, std::int64_t unfinished)
{
    client_waits w;
    for (std::int64_t wait : complete)
        w.complete.add(wait);
    if (unfinished > 0)
        w.unfinished.add(unfinished);
    return w;
}

std::vector<std::int64_t> times(const std::vector<std::int64_t> &waits, int n)
{
    std::vector<std::int64_t> out;
    for (int i = 0; i < n; i++)
        out.insert(out.end(), waits.begin(), waits.end());
    return out;
}

bool near(double a, double b, double relative)
{
    return std::fabs(a - b) <= relative * std::fabs(b);
}

// A stretch of L lotteries lost is a trial at each wait 0 to L - 1, so its
// bins are runs of as many waits as a bin needs trials, the rest joining
// the last.  For t of T tickets that is max(5T/t, 5T/(T - t)) rounded up,
// and where 10 (T^2 - 6 t (T - t)) > that times t (T - t) (the share is
// thin), the least R with R t (T - t) >= 32 (T^2 - 6 t (T - t)).
struct stretch_case {
    std::int64_t tickets, total, closes;
};

const stretch_case stretch_cases[] = {
    // 1/10: 5 expected at 50, where 10 (100 - 54) = 460 > 50 * 9 = 450;
    // 32 * 46 = 1472 <= 9 R from R = 164.
    {1, 10, 164},
    {9, 10, 164},
    // 11/100: 46 trials, 10 (10000 - 5874) = 41260 <= 46 * 979 = 45034.
    {11, 100, 46},
    // 1/9: 45 trials, 10 (81 - 48) = 330 <= 45 * 8 = 360.
    {1, 9, 45},
    // 1/17: 32 (289 - 96) = 6176 = 16 R at R = 386, a variance of 2 + 1/32
    // exactly.
    {1, 17, 386},
    // 25/175, lottery's first client: 35 trials, 10 (30625 - 22500) =
    // 81250 <= 35 * 3750 = 131250.
    {25, 175, 35},
    // 3/50: 84 trials; 32 (2500 - 846) = 52928 <= 141 R from R = 376.
    {3, 50, 376},
};

TEST(MemoryThin, BinsOfAStretchCloseWhereTheShareSays)
{
    for (const stretch_case &c : stretch_cases) {
        SCOPED_TRACE(std::to_string(c.tickets) + "/" + std::to_string(c.total));
        // Two bins exactly, then one trial short of the second.
        const memory_test two = lottery::test_memory(waits_of({}, 2 * c.closes), c.tickets, c.total);
        ASSERT_EQ(two.bins.size(), 2u);
        EXPECT_EQ(two.bins[0].wait_from, 0);
        EXPECT_EQ(two.bins[0].wait_to, c.closes - 1);
        EXPECT_EQ(two.bins[1].wait_to, 2 * c.closes - 1);
        const memory_test one = lottery::test_memory(waits_of({}, 2 * c.closes - 1), c.tickets, c.total);
        ASSERT_EQ(one.bins.size(), 1u);
        EXPECT_EQ(one.bins[0].trials, 2 * c.closes - 1);
        EXPECT_FALSE(one.exact);
    }
}

// scipy.stats.pearson3.sf(chi, K3 / K2^1.5, loc=K1, scale=K2^0.5), SciPy
// 1.10.1, with K1, K2 and K3 the sums over the bins of each term's
// cumulants, from every outcome of the binomial law of its trials in
// exact fractions; the bins counted by the script's own loop over the
// waits.
// Below lottery::memory_exact_below the p-value is the exact law's of the
// sum of the bins' terms instead: `exact`, from every outcome of each
// bin's binomial law, the bins convolved in pairs by NumPy and the chance
// of a sum at least as large added up (NaN where the Pearson law stays).
struct scipy_case {
    const char *name;
    std::vector<std::int64_t> complete;
    std::int64_t unfinished, tickets, total;
    std::vector<lottery::wait_bin> bins;
    double chi_square, p_value, exact = NAN;
};

const scipy_case scipy_cases[] = {
    {"three_bins_of_1_in_17",
     times({3, 25, 8, 40, 16, 1, 30, 12, 55, 6, 20, 10, 2, 33, 18, 9, 27, 14, 5, 44}, 3),
     11,
     1,
     17,
     {{0, 6, 388, 15}, {7, 17, 400, 18}, {18, 55, 417, 27}},
     4.4944013758065715,
     0.21001016206106649},
    {"the_far_share_16_in_17",
     [] {
         std::vector<std::int64_t> w(750, 0);
         w.insert(w.end(), 45, 1);
         w.insert(w.end(), 3, 2);
         return w;
     }(),
     1,
     16,
     17,
     {{0, 2, 850, 798}},
     0.085000000000000006,
     0.79107413999736187},
    // 200 trials expect 11.8 wins but close no bin: the law of the
    // moments still, not the exact binomial one.
    {"one_bin_that_does_not_close", {30, 60}, 108, 1, 17, {{0, 107, 200, 2}}, 8.6112500000000001, 0.0042635353486381034},
    {"four_bins_of_3_in_50",
     times({5, 40, 12, 3, 70, 33, 9, 1, 0, 25, 61, 17, 8, 2, 44, 90, 6, 13, 28, 50, 11, 4, 35, 7, 19}, 3),
     80,
     3,
     50,
     {{0, 5, 411, 18}, {6, 13, 389, 21}, {14, 25, 402, 9}, {26, 90, 732, 27}},
     19.180699239111593,
     0.0008758030713414966,
     0.0009880329835062491},
};

TEST(MemoryThin, AgreesWithSciPysPearsonThreeAndTheExactLawInTheTail)
{
    for (const scipy_case &c : scipy_cases) {
        SCOPED_TRACE(c.name);
        const memory_test t = lottery::test_memory(waits_of(c.complete, c.unfinished), c.tickets, c.total);
        ASSERT_EQ(t.bins.size(), c.bins.size());
        for (std::size_t i = 0; i < c.bins.size(); i++) {
            EXPECT_EQ(t.bins[i].wait_from, c.bins[i].wait_from) << "bin " << i;
            EXPECT_EQ(t.bins[i].wait_to, c.bins[i].wait_to) << "bin " << i;
            EXPECT_EQ(t.bins[i].trials, c.bins[i].trials) << "bin " << i;
            EXPECT_EQ(t.bins[i].wins, c.bins[i].wins) << "bin " << i;
        }
        EXPECT_EQ(t.dof, static_cast<int>(c.bins.size()));
        EXPECT_FALSE(t.exact);
        EXPECT_TRUE(near(t.chi_square, c.chi_square, 1e-12)) << t.chi_square;
        if (std::isnan(c.exact)) {
            EXPECT_TRUE(near(t.p_value, c.p_value, 1e-9)) << t.p_value << " against " << c.p_value;
        } else {
            // The exact law is that of the terms rounded to a 16th of
            // their standard deviation: off by up to a hundredth.
            EXPECT_TRUE(near(t.p_value, c.exact, 1e-2)) << t.p_value << " against " << c.exact;
            EXPECT_NEAR(t.log10_p_value, std::log10(c.exact), 5e-3);
        }
    }
}

// The tickets 1 to 100 at 10^5 fair lotteries, 1,000 traces: every
// client's test rejects at 5, 1 and 0.1 % within four binomial standard
// errors of those levels (the chi-square law over the bins of 5 expected
// wins rejected 5.6, 1.3 and 0.17 % of such traces).  The seeds are
// fixed, so the counts are the same on every run.
TEST(MemoryThin, LevelOnFairDrawsOfManySmallShares)
{
    const int traces = 1000, lotteries = 100000, clients = 100;
    std::vector<std::int64_t> holder;  // the client of every ticket
    for (int c = 0; c < clients; c++)
        holder.insert(holder.end(), static_cast<std::size_t>(c + 1), c);
    const auto total = static_cast<std::int64_t>(holder.size());
    const double levels[] = {0.05, 0.01, 0.001};
    const char *names[] = {"below_0_05", "below_0_01", "below_0_001"};
    long long tests = 0, rejected[3] = {};
    for (int trace = 0; trace < traces; trace++) {
        std::uint64_t state = 20240612 + static_cast<std::uint64_t>(trace);
        std::vector<client_waits> waits(clients);
        std::vector<std::int64_t> last(clients, 0);
        for (std::int64_t k = 1; k <= lotteries; k++) {
            const std::int64_t c = holder[splitmix64_below(state, static_cast<std::uint64_t>(total))];
            waits[static_cast<std::size_t>(c)].complete.add(k - last[static_cast<std::size_t>(c)] - 1);
            last[static_cast<std::size_t>(c)] = k;
        }
        for (int c = 0; c < clients; c++) {
            const auto i = static_cast<std::size_t>(c);
            if (lotteries > last[i])
                waits[i].unfinished.add(lotteries - last[i]);
            const memory_test t = lottery::test_memory(waits[i], c + 1, total);
            ASSERT_FALSE(std::isnan(t.p_value));
            tests++;
            for (int l = 0; l < 3; l++)
                rejected[l] += t.p_value < levels[l] ? 1 : 0;
        }
    }
    for (int l = 0; l < 3; l++) {
        const double n = static_cast<double>(tests), rate = static_cast<double>(rejected[l]) / n;
        EXPECT_NEAR(rate, levels[l], 4 * std::sqrt(levels[l] * (1 - levels[l]) / n))
            << rejected[l] << " of " << tests << " below " << levels[l];
        RecordProperty(names[l], static_cast<int>(rejected[l]));
    }
}

// A client that never wins: one stretch of N trials, one a wait.  Its
// bins, by the plain rule, are floor(N / R) runs of R waits (R the trials
// a bin needs), the rest joining the last; each term is R t / (T - t),
// the chi-square their sum N t / (T - t).  The alike bins are held as
// one, so that the test takes no memory for the stretch, and still count
// as the bins they are.
struct never_case {
    std::int64_t lotteries, tickets, total, closes;
    double p_value;  // scipy.stats.chi2.sf(N t / (T - t), dof); 0 for below 1e-100
};

TEST(MemoryNeverWon, AStretchWithoutAWinIsHeldAsFewBinsAndCountedAsAll)
{
    const never_case cases[] = {
        {100000000, 25, 175, 35, 0},            // 2,857,142 bins, the last of 55 waits
        {100000000, 1, 17, 386, 0},             // thin: 259,067 bins
        {2147483646, 1, 2, 10, 0},              // an even share, 214,748,364 bins
        {35 * 3, 25, 175, 35, 5.5764e-04},      // three bins exactly: chi2.sf(17.5, 3)
        {35 * 3 + 34, 25, 175, 35, 3.7278e-05},  // one wait short of a fourth: chi2.sf(23.1667, 3)
    };
    for (const never_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.lotteries) + " lotteries, " + std::to_string(c.tickets) + "/" +
                     std::to_string(c.total));
        const memory_test t = lottery::test_memory(waits_of({}, c.lotteries), c.tickets, c.total);
        EXPECT_LE(t.bins.size(), 3u);
        EXPECT_EQ(t.dof, c.lotteries / c.closes);
        std::int64_t trials = 0, runs = 0, next = 0;
        for (const lottery::wait_bin &b : t.bins) {
            EXPECT_EQ(b.wait_from, next);
            EXPECT_EQ(b.wins, 0);
            EXPECT_EQ(b.trials, b.wait_to - b.wait_from + 1);
            EXPECT_GE(b.trials, b.runs * c.closes);
            trials += b.trials;
            runs += b.runs;
            next = b.wait_to + 1;
        }
        EXPECT_EQ(trials, c.lotteries);
        EXPECT_EQ(runs, t.dof);
        const double chi = static_cast<double>(c.lotteries) * static_cast<double>(c.tickets) /
                           static_cast<double>(c.total - c.tickets);
        EXPECT_NEAR(t.chi_square, chi, 1e-9 * chi);
        if (c.p_value == 0)
            EXPECT_LT(t.p_value, 1e-100);
        else
            EXPECT_NEAR(t.p_value, c.p_value, 1e-4 * c.p_value);
    }
}

}  // namespace
