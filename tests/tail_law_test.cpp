// The exact law of a sum of squared standardized binomial deviations
// (lib/tail_law.h) against every outcome counted in exact fractions.

#include "tail_law.h"

#include "kit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using lottery::binomial_terms;

struct tail_case {
    const char *name;
    std::int64_t tickets, total, trials;
    std::vector<std::pair<std::int64_t, std::int64_t>> observed;  // (wins, terms)
    double below, above;
};

KIT_PRINTS_NAME(tail_case);

class TailLaw : public testing::TestWithParam<tail_case> {};

// P(sum <= s) and P(sum >= s) of the terms' numerators (w T - n t)^2, each
// term's law convolved with the others in exact fractions (Python's
// Fraction and math.comb), the observed numerators summed: ties count on
// both sides.  The values of a few wins a term lie on a lattice, so the law
// is exact here, ties and all.
TEST_P(TailLaw, IsTheLawOfEveryOutcome)
{
    const tail_case &c = GetParam();
    binomial_terms terms{c.trials, 0, c.observed};
    for (const auto &[w, count] : c.observed)
        terms.copies += count;
    const lottery::sum_tails t = lottery::squared_deviation_tails({terms}, c.tickets, c.total);
    // The transform leaves some 1e-14 in each point.
    EXPECT_NEAR(t.below, c.below, 1e-9 * c.below + 1e-13);
    EXPECT_NEAR(t.above, c.above, 1e-9 * c.above + 1e-13);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TailLaw,
    testing::Values(
        tail_case{"five_terms_of_three_at_a_quarter", 1, 4, 3, {{0, 2}, {1, 1}, {2, 1}, {3, 1}}, 0.9869713364,
                  0.02298251726},
        // A client of 26 tickets in the pool 1 to 100, 100 seeds of 10 lotteries.
        tail_case{"few_wins_a_term", 26, 5050, 10, {{0, 95}, {1, 5}}, 0.5618896887, 0.5982851105},
        tail_case{"few_wins_a_term_one_twice", 26, 5050, 10, {{0, 88}, {1, 11}, {2, 1}}, 0.9975366096, 0.00308428535},
        tail_case{"twenty_terms_of_four", 1, 10, 4, {{0, 12}, {1, 4}, {2, 3}, {3, 1}}, 0.9940993132, 0.006757821876},
        tail_case{"thirty_terms_of_five", 3, 10, 5, {{0, 5}, {1, 10}, {2, 8}, {3, 4}, {4, 2}, {5, 1}}, 0.9854445282,
                  0.02322943254},
        // The values 1, 1/4 and 4 tie: four terms of one win are one of none.
        tail_case{"ties_of_a_lattice", 1, 3, 2, {{0, 30}, {2, 10}}, 0.9998995049, 0.0001383342211}),
    kit::case_name());

// Tails below the floor are 0 for the caller to take from another law:
// 100 terms of 10 trials at one half, all at 0 or 10 wins, have the chance
// (2^-9)^100 of a sum as large; all at 5, (252 / 1024)^100.
TEST(TailLaw, IsZeroBelowItsFloor)
{
    const lottery::sum_tails far = lottery::squared_deviation_tails({{10, 100, {{0, 50}, {10, 50}}}}, 1, 2);
    EXPECT_EQ(far.above, 0);
    EXPECT_EQ(far.below, 1);
    const lottery::sum_tails near = lottery::squared_deviation_tails({{10, 100, {{5, 100}}}}, 1, 2);
    EXPECT_EQ(near.below, 0);
    EXPECT_EQ(near.above, 1);
}

// Terms that cannot vary have no law.
TEST(TailLaw, IsUndefinedWithoutATermThatVaries)
{
    EXPECT_TRUE(std::isnan(lottery::squared_deviation_tails({{1, 10, {{0, 5}, {1, 5}}}}, 1, 2).above));
    EXPECT_TRUE(std::isnan(lottery::squared_deviation_tails({}, 1, 2).above));
}

}  // namespace

namespace {

// The law of W, a sum of binomial laws (trials, chance) convolved.
std::vector<double> sum_of_binomials(const std::vector<std::pair<int, double>> &laws)
{
    std::vector<double> f{1};
    for (const auto &[n, p] : laws) {
        std::vector<double> g(f.size() + static_cast<std::size_t>(n), 0);
        for (int k = 0; k <= n; k++) {
            const double b = std::exp(std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) +
                                      k * std::log(p) + (n - k) * std::log1p(-p));
            for (std::size_t x = 0; x < f.size(); x++)
                g[x + static_cast<std::size_t>(k)] += f[x] * b;
        }
        f = std::move(g);
    }
    return f;
}

// Terms of any law: six of W = Bin(40, 1/10) + Bin(60, 1/20) and four of
// W = Bin(100, 1/25) + Bin(50, 1/5), as in a changing pool, against the
// law of their sum convolved in Python on a grid of 1e-4 from each law's
// outcomes in exact fractions (math.comb, fractions.Fraction): the
// observed 31.925 has P(sum >= it) = 0.000832476898804598.  The grid here
// is a 16th of a standard deviation, so a few per cent apart.
TEST(TailLaw, OfTermsOfAnyLaw)
{
    lottery::term_law a, b;
    a.copies = 6;
    a.chances = sum_of_binomials({{40, 0.1}, {60, 0.05}});
    a.mean = 7;
    a.variance = 6.45;
    a.observed = {{1, 2}, {4, 2}, {12, 2}};
    b.copies = 4;
    b.chances = sum_of_binomials({{100, 0.04}, {50, 0.2}});
    b.mean = 14;
    b.variance = 11.84;
    b.observed = {{3, 1}, {14, 3}};
    const lottery::sum_tails t = lottery::squared_deviation_tails(std::vector<lottery::term_law>{a, b});
    EXPECT_NEAR(t.above, 0.000832476898804598, 0.03 * 0.000832476898804598);
    EXPECT_NEAR(t.below, 0.999167570330418, 1e-4);
}

// One share's binomial law given as any law is the binomial terms' law.
TEST(TailLaw, OfABinomialGivenAsAnyLawIsTheBinomials)
{
    const std::vector<binomial_terms> binomial = {{200, 30, {{3, 10}, {9, 10}, {20, 10}}}, {300, 20, {{7, 20}}}};
    std::vector<lottery::term_law> any;
    for (const binomial_terms &b : binomial) {
        lottery::term_law &t = any.emplace_back();
        t.copies = b.copies;
        t.chances = sum_of_binomials({{static_cast<int>(b.trials), 0.05}});
        t.mean = 0.05 * static_cast<double>(b.trials);
        t.variance = t.mean * 0.95;
        t.observed = b.observed;
    }
    const lottery::sum_tails x = lottery::squared_deviation_tails(binomial, 1, 20);
    const lottery::sum_tails y = lottery::squared_deviation_tails(any);
    EXPECT_NEAR(y.above, x.above, 1e-6 * x.above);
    EXPECT_NEAR(y.below, x.below, 1e-6);
}

}  // namespace
