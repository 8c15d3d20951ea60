// The memory test where a client's trials fill no bin of 5 expected wins
// and losses: its p-value is then the exact two-sided binomial one.
// Checked by hand, against SciPy's binomtest (values hard-coded), against
// a sum over every outcome in long double, at the boundary of a bin that
// just meets 5, and for its level on draws of the test's own.

#include "splitmix.h"
#include "wait_chart.h"
#include "waits.h"

#include <gtest/gtest.h>

#include <boost/math/distributions/chi_squared.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using lottery::client_waits;
using lottery::memory_test;
using lottery::splitmix64_below;

// A client's waits from its trials in order, true where it won.
client_waits waits_of(const std::vector<bool> &won)
{
    client_waits w;
    std::int64_t lost = 0;
    for (bool win : won) {
        if (win) {
            w.complete.add(lost);
            lost = 0;
        } else {
            lost++;
        }
    }
    if (lost > 0)
        w.unfinished.add(lost);
    return w;
}

// The binomial law's chance of x in `trials`, in long double.
long double chance(long long x, long long trials, long double p)
{
    const long double n = static_cast<long double>(trials), k = static_cast<long double>(x);
    return std::exp(std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1) + k * std::log(p) +
                    (n - k) * std::log1p(-p));
}

// Every outcome no more likely than `wins` (with the tolerance 1 + 1e-7 on
// ties), summed in long double.
long double enumerated(long long wins, long long trials, long double p)
{
    const long double limit = chance(wins, trials, p) * (1 + 1e-7L);
    long double sum = 0;
    for (long long x = 0; x <= trials; x++)
        if (const long double c = chance(x, trials, p); c <= limit)
            sum += c;
    return sum < 1 ? sum : 1;
}

bool near(double a, double b, double relative)
{
    return std::fabs(a - b) <= relative * std::fabs(b);
}

// The 25 tickets of 25, 100 and 50 at one lottery: p = 1/7, one trial.  A
// win has chance 1/7 and a loss 6/7; the outcomes no more likely than a
// win are the win alone, those no more likely than a loss both.
TEST(MemoryExact, OneLotteryByHand)
{
    const memory_test won = lottery::test_memory(waits_of({true}), 25, 175);
    ASSERT_EQ(won.bins.size(), 1u);
    EXPECT_TRUE(won.exact);
    EXPECT_EQ(won.dof, 1);
    // (W - pR)^2 / (pqR) = (6/7)^2 / (6/49) = 6; the statistic stays.
    EXPECT_NEAR(won.chi_square, 6, 1e-12);
    EXPECT_NEAR(won.p_value, 1.0 / 7, 1e-15);

    const memory_test lost = lottery::test_memory(waits_of({false}), 25, 175);
    ASSERT_EQ(lost.bins.size(), 1u);
    EXPECT_TRUE(lost.exact);
    EXPECT_NEAR(lost.chi_square, 1.0 / 6, 1e-12);
    EXPECT_EQ(lost.p_value, 1);
}

struct scipy_case {
    long long wins, trials, tickets, total;
    double p_value;  // scipy.stats.binomtest(wins, trials, tickets / total).pvalue, SciPy 1.10.1
};

const scipy_case scipy_cases[] = {
    {1, 1, 1, 7, 0.14285714285714285},
    {0, 1, 1, 7, 1.0},
    {0, 34, 1, 7, 0.011299139901154047},
    {1, 34, 1, 7, 0.0803367685313629},
    {3, 10, 1, 7, 0.1616049305615446},
    {9, 12, 4, 7, 0.25486780338935033},
    {0, 12, 2, 7, 0.024509078965971536},
    {4, 20, 1, 20, 0.015901526019763548},
    {10, 10, 3, 5, 0.007724339200000001},
    {1, 7, 1, 2, 0.125},
    {0, 9, 1, 2, 0.00390625},
};

TEST(MemoryExact, AgreesWithSciPyAndTheSumOfEveryOutcome)
{
    for (const scipy_case &c : scipy_cases) {
        SCOPED_TRACE(std::to_string(c.wins) + " of " + std::to_string(c.trials));
        const double p = static_cast<double>(c.tickets) / static_cast<double>(c.total);
        const double got = lottery::binomial_two_sided(c.wins, c.trials, p);
        EXPECT_TRUE(near(got, c.p_value, 1e-9)) << got << " against " << c.p_value;
        const long double sum = enumerated(c.wins, c.trials, static_cast<long double>(c.tickets) / c.total);
        EXPECT_TRUE(near(got, static_cast<double>(sum), 1e-9)) << got << " against " << static_cast<double>(sum);
    }
}

// Every outcome of a few small laws, both sides of the mode and ties
// (an even chance has two equally likely outcomes around its mean).
TEST(MemoryExact, EveryOutcomeOfSmallLaws)
{
    for (const auto &[trials, tickets, total] : std::vector<std::array<long long, 3>>{
             {1, 25, 175}, {9, 1, 2}, {10, 1, 2}, {40, 1, 7}, {33, 99, 100}, {200, 1, 100}}) {
        const double p = static_cast<double>(tickets) / static_cast<double>(total);
        for (long long w = 0; w <= trials; w++) {
            const long double sum = enumerated(w, trials, static_cast<long double>(tickets) / total);
            const double got = lottery::binomial_two_sided(w, trials, p);
            EXPECT_TRUE(near(got, static_cast<double>(sum), 1e-8) || std::fabs(got - static_cast<double>(sum)) < 1e-300)
                << w << " of " << trials << " at " << tickets << "/" << total << ": " << got << " against "
                << static_cast<double>(sum);
        }
    }
}

// Billions of trials with a tiny share: one bin of a single unfinished
// stretch, or of waits that end in wins, never the R + 1 outcomes walked.
TEST(MemoryExact, BillionsOfTrialsWithATinyShare)
{
    // 3e9 lotteries lost by a client of 1 ticket in 1e9: pR = 3.
    client_waits none;
    none.unfinished.add(3'000'000'000);
    const memory_test t = lottery::test_memory(none, 1, 1'000'000'000);
    ASSERT_EQ(t.bins.size(), 1u);
    EXPECT_EQ(t.bins[0].trials, 3'000'000'000);
    EXPECT_EQ(t.bins[0].wins, 0);
    EXPECT_TRUE(t.exact);
    EXPECT_TRUE(near(t.p_value, 0.08329560352641048, 1e-9)) << t.p_value;

    // Seven wins in the 3e9: waits that add up with the stretch after them.
    client_waits seven;
    for (int i = 0; i < 7; i++)
        seven.complete.add(400'000'000 - 1);
    seven.unfinished.add(200'000'000);
    const memory_test s = lottery::test_memory(seven, 1, 1'000'000'000);
    ASSERT_EQ(s.bins.size(), 1u);
    EXPECT_EQ(s.bins[0].trials, 3'000'000'000);
    EXPECT_EQ(s.bins[0].wins, 7);
    EXPECT_TRUE(s.exact);
    EXPECT_TRUE(near(s.p_value, 0.033508535233227166, 1e-9)) << s.p_value;

    EXPECT_TRUE(near(lottery::binomial_two_sided(12, 2'000'000'000, 3.0 / 2e9), 7.13866276485045e-05, 1e-8));
    // Few expected losses rather than wins.
    EXPECT_TRUE(near(lottery::binomial_two_sided(1'999'999'990, 2'000'000'000, 0.999999998), 0.008132244171878097,
                     1e-6));
}

// p = 1/7 closes a bin at 35 trials (25 R >= 875): 35 trials in one bin
// keep the chi-square law, 34 take the exact one.
TEST(MemoryExact, ABinThatMeetsFiveKeepsTheChiSquareLaw)
{
    for (const long long stretch : {34LL, 33LL}) {
        // One win at wait 0 and a stretch lost after it: trials 2 at wait
        // 0, then 1 at each wait up to stretch - 1.
        client_waits w;
        w.complete.add(0);
        w.unfinished.add(stretch);
        const memory_test t = lottery::test_memory(w, 25, 175);
        ASSERT_EQ(t.bins.size(), 1u);
        const long long r = stretch + 1;
        EXPECT_EQ(t.bins[0].trials, r);
        EXPECT_EQ(t.bins[0].wins, 1);
        // (1 - R/7)^2 / (6R/49) = (7 - R)^2 / (6R).
        const double chi = static_cast<double>((7 - r) * (7 - r)) / static_cast<double>(6 * r);
        EXPECT_NEAR(t.chi_square, chi, 1e-12);
        if (r == 35) {
            EXPECT_FALSE(t.exact);
            const boost::math::chi_squared_distribution<double> law(1);
            EXPECT_TRUE(near(t.p_value, boost::math::cdf(boost::math::complement(law, chi)), 1e-12));
        } else {
            EXPECT_TRUE(t.exact);
            EXPECT_TRUE(near(t.p_value, 0.0803367685313629, 1e-9)) << t.p_value;
        }
    }
}

// Fair draws of the test's own, from splitmix64.
struct splitmix {
    std::uint64_t state;
    std::int64_t below(std::int64_t total)
    {
        return static_cast<std::int64_t>(splitmix64_below(state, static_cast<std::uint64_t>(total)));
    }
};

// Fair draws that fill no bin: the test rejects at 0.05 no more often than
// 1 in 20, and as often as the exact law says it should.
TEST(MemoryExact, LevelOnFairDrawsIsAtMostFivePercent)
{
    struct draw_case {
        std::int64_t trials, tickets, total;
    };
    splitmix g{20240611};
    const int runs = 20000;
    for (const draw_case c : {draw_case{1, 25, 175}, draw_case{10, 25, 175}, draw_case{34, 25, 175},
                              draw_case{60, 1, 100}, draw_case{200, 99, 100}, draw_case{9, 1, 2}}) {
        SCOPED_TRACE(std::to_string(c.trials) + " trials at " + std::to_string(c.tickets) + "/" +
                     std::to_string(c.total));
        // The exact chance of a rejection: the outcomes whose p-value is below 0.05.
        const long double p = static_cast<long double>(c.tickets) / static_cast<long double>(c.total);
        long double size = 0;
        for (long long w = 0; w <= c.trials; w++)
            if (enumerated(w, c.trials, p) < 0.05L)
                size += chance(w, c.trials, p);
        ASSERT_LE(size, 0.05L);
        int rejected = 0;
        for (int run = 0; run < runs; run++) {
            std::vector<bool> won;
            for (std::int64_t i = 0; i < c.trials; i++)
                won.push_back(g.below(c.total) < c.tickets);
            const memory_test t = lottery::test_memory(waits_of(won), c.tickets, c.total);
            ASSERT_TRUE(t.exact);
            rejected += t.p_value < 0.05 ? 1 : 0;
        }
        const double rate = rejected / static_cast<double>(runs), s = static_cast<double>(size);
        const double sigma = std::sqrt(s * (1 - s) / runs) + 1e-9;
        EXPECT_LE(rate, 0.05 + 4 * std::sqrt(0.05 * 0.95 / runs));
        EXPECT_NEAR(rate, s, 4 * sigma + 0.5 / runs);
    }
}

// The table marks an exact p-value and says why under its note, and only
// then: with every p-value from the chi-square law it is as before.
std::string table_of(const std::vector<memory_test> &tests)
{
    char *text = nullptr;
    std::size_t size = 0;
    FILE *f = open_memstream(&text, &size);
    lottery::print_waits(f, std::vector<lottery::wait_figures>(tests.size()), tests);
    std::fclose(f);
    std::string out(text, size);
    std::free(text);
    return out;
}

TEST(MemoryExact, TableMarksTheExactPValue)
{
    client_waits many;
    many.unfinished.add(100);
    const memory_test chi = lottery::test_memory(many, 1, 2), exact = lottery::test_memory(waits_of({true}), 25, 175);
    ASSERT_FALSE(chi.exact);
    ASSERT_TRUE(exact.exact);
    const std::string plain = table_of({chi}), marked = table_of({chi, exact});
    EXPECT_EQ(plain.find('*'), std::string::npos);
    // The marked table is the plain one with a row more, its p-value marked,
    // and a line under the note.
    const std::size_t row = plain.find("\n(wait");
    ASSERT_NE(row, std::string::npos);
    EXPECT_EQ(marked.substr(0, row + 1), plain.substr(0, row + 1));
    EXPECT_EQ(marked.substr(row + 1, 74),
              "     2         -          -      -          -        6.00     1   0.1429*\n");
    EXPECT_EQ(marked.substr(row + 75), plain.substr(row + 1) +
                                           "* exact binomial p-value: the trials fill no bin of 5 expected wins and "
                                           "losses\n");
}

}  // namespace
