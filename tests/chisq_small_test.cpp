// Pearson's test where expected counts are small: both tails' p-values,
// exact and simulated, against the exact ones from every table of the
// multinomial law, the test's size at the level, the rule that picks the
// chi-square law at its boundary, the law's lower tail, the binomial draws
// the simulation rests on against their law, and lottery-report's marks.

#include "analysis.h"
#include "kit.h"
#include "report_support.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

using counts = std::vector<std::int64_t>;
using json = nlohmann::json;

double statistic(const counts &tickets, const counts &wins, std::int64_t n)
{
    double total = 0, chi = 0;
    for (std::int64_t t : tickets)
        total += static_cast<double>(t);
    for (std::size_t i = 0; i < tickets.size(); i++) {
        const double e = static_cast<double>(n) * (static_cast<double>(tickets[i]) / total);
        chi += (static_cast<double>(wins[i]) - e) * (static_cast<double>(wins[i]) - e) / e;
    }
    return chi;
}

// Calls `visit` with every table of n lotteries over the clients and its
// probability under the fair multinomial law.
void every_table(const counts &tickets, std::int64_t n, const std::function<void(const counts &, double)> &visit)
{
    double total = 0;
    for (std::int64_t t : tickets)
        total += static_cast<double>(t);
    counts table(tickets.size());
    std::function<void(std::size_t, std::int64_t, double)> fill = [&](std::size_t i, std::int64_t left, double log_p) {
        if (i + 1 == tickets.size()) {
            table[i] = left;
            const double log_share = std::log(static_cast<double>(tickets[i]) / total);
            visit(table, std::exp(log_p + static_cast<double>(left) * log_share - std::lgamma(static_cast<double>(left) + 1)));
            return;
        }
        const double log_share = std::log(static_cast<double>(tickets[i]) / total);
        for (std::int64_t w = 0; w <= left; w++) {
            table[i] = w;
            fill(i + 1, left - w,
                 log_p + static_cast<double>(w) * log_share - std::lgamma(static_cast<double>(w) + 1));
        }
    };
    fill(0, n, std::lgamma(static_cast<double>(n) + 1));
}

// The chances under the fair law of a statistic at least the observed one
// and at most it.
struct tails {
    double upper = 0, even = 0;
};

tails exact_tails(const counts &tickets, const counts &wins)
{
    std::int64_t n = 0;
    for (std::int64_t w : wins)
        n += w;
    const double observed = statistic(tickets, wins, n);
    tails p;
    double sum = 0;
    every_table(tickets, n, [&](const counts &table, double chance) {
        sum += chance;
        const double x = statistic(tickets, table, n);
        if (x >= observed - 1e-9 * observed)
            p.upper += chance;
        if (x <= observed + 1e-9 * observed)
            p.even += chance;
    });
    EXPECT_NEAR(sum, 1, 1e-9);
    return p;
}

// Four binomial standard errors of a share p estimated from the draws,
// and the 1 / (draws + 1) that the count of the observed table adds.
double allowance(double p, int draws = lottery::simulated_draws)
{
    const double b = draws, share = std::clamp(p, 0.0, 1.0);  // a sum may pass 1 by rounding
    return 4 * std::sqrt(share * (1 - share) / b) + 1 / (b + 1) + 1e-12;
}

// Both tails, exact where the tables are listed (to the 1e-6 the listing
// may leave out, erring up) and by simulation where the test is kept
// from listing them.
void expect_near_exact(const counts &tickets, const counts &wins)
{
    const tails exact = exact_tails(tickets, wins);
    const lottery::pearson_test t = lottery::pearson(tickets, wins);
    EXPECT_TRUE(t.exact);
    EXPECT_TRUE(t.exact_even);
    EXPECT_FALSE(t.simulated);
    EXPECT_NEAR(t.p_value, exact.upper, 1e-6);
    EXPECT_GE(t.p_value, exact.upper - 1e-12);
    EXPECT_NEAR(t.p_value_even, exact.even, 1e-6);
    EXPECT_GE(t.p_value_even, exact.even - 1e-12);

    const lottery::pearson_test drawn = lottery::pearson(tickets, wins, false);
    EXPECT_TRUE(drawn.simulated);
    EXPECT_FALSE(drawn.exact);
    EXPECT_NEAR(drawn.p_value, exact.upper, allowance(exact.upper, drawn.draws)) << "exact " << exact.upper;
    EXPECT_NEAR(drawn.p_value_even, exact.even, allowance(exact.even, drawn.draws)) << "exact " << exact.even;
    EXPECT_GT(drawn.p_value, 0);
    EXPECT_LE(drawn.p_value, 1);
}

const counts fibonacci = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89};

TEST(ChiSquareSmall, TenClientsAtTenLotteriesAgainstEveryTable)
{
    // C(19, 9) = 92,378 tables; the observed ones range from likely to rare.
    for (const counts &wins : {counts{0, 0, 0, 0, 1, 0, 1, 2, 2, 4}, counts{0, 0, 0, 1, 0, 1, 1, 1, 3, 3},
                               counts{1, 0, 0, 0, 0, 0, 1, 1, 3, 4}, counts{0, 1, 1, 0, 0, 1, 0, 0, 0, 7},
                               counts{1, 1, 0, 0, 0, 0, 0, 0, 0, 8}, counts{0, 0, 0, 0, 0, 0, 0, 0, 0, 10}})
        expect_near_exact(fibonacci, wins);
}

TEST(ChiSquareSmall, ThreeClientsAtOneToThreeLotteriesAgainstEveryTable)
{
    const counts pool = {25, 100, 50};
    for (std::int64_t n = 1; n <= 3; n++)
        every_table(pool, n, [&](const counts &wins, double) { expect_near_exact(pool, wins); });
}

// Far fewer lotteries than clients: the tables are drawn lottery by
// lottery, and their law is still the multinomial one.
TEST(ChiSquareSmall, ManyClientsAtOneToThreeLotteriesAgainstEveryTable)
{
    counts pool;
    for (std::int64_t t = 1; t <= 40; t++)
        pool.push_back(t);
    // The winners of each lottery, from client 0.
    const std::vector<counts> tables = {{0},       {20},         {39},         {0, 1},       {5, 5},
                                        {38, 39},  {0, 0, 0},    {10, 20, 30}, {39, 39, 39}, {2, 2, 17}};
    for (const counts &won : tables) {
        counts wins(pool.size(), 0);
        for (std::int64_t i : won)
            wins[static_cast<std::size_t>(i)]++;
        SCOPED_TRACE(testing::PrintToString(won));
        expect_near_exact(pool, wins);
    }
}

// One lottery among 100,000 clients: the statistic of a win by a client of
// t tickets is T / t - 1, so the p-value is the share of the tickets held
// by clients of t tickets or fewer.
TEST(ChiSquareSmall, OneLotteryAmongManyClientsIsTheShareOfTheSmallerHolders)
{
    counts pool;
    for (std::int64_t i = 0; i < 100000; i++)
        pool.push_back(1 + i % 97);
    const std::int64_t total = std::accumulate(pool.begin(), pool.end(), std::int64_t{0});
    for (std::size_t winner : {std::size_t{0}, std::size_t{9}, std::size_t{60}, std::size_t{96}}) {
        counts wins(pool.size(), 0);
        wins[winner] = 1;
        std::int64_t smaller = 0;
        for (std::int64_t t : pool)
            smaller += t <= pool[winner] ? t : 0;
        const double exact = static_cast<double>(smaller) / static_cast<double>(total);
        const lottery::pearson_test t = lottery::pearson(pool, wins);
        SCOPED_TRACE("a win by a client of " + std::to_string(pool[winner]) + " tickets");
        EXPECT_TRUE(t.simulated);
        EXPECT_NEAR(t.chi_square, static_cast<double>(total) / static_cast<double>(pool[winner]) - 1,
                    1e-9 * static_cast<double>(total));
        EXPECT_NEAR(t.p_value, exact, allowance(exact)) << "exact " << exact;
    }
}

TEST(ChiSquareSmall, OneExpectedCountOfExactlyFiveTakesTheChiSquareLaw)
{
    // Tickets 1 and 6: at 35 lotteries the expected counts are 5 and 30.
    const counts pool = {1, 6};
    EXPECT_TRUE(lottery::chi_square_law_holds(pool, 35));
    EXPECT_FALSE(lottery::chi_square_law_holds(pool, 34));
    const lottery::pearson_test at35 = lottery::pearson(pool, {8, 27});
    EXPECT_FALSE(at35.simulated);
    EXPECT_FALSE(at35.exact);
    // The lower tail is exact even where the upper is the law's.
    EXPECT_TRUE(at35.exact_even);
    EXPECT_NEAR(at35.p_value_even, exact_tails(pool, {8, 27}).even, 1e-6);
    // (8 - 5)^2 / 5 + (27 - 30)^2 / 30 = 2.1; one degree of freedom's tail is erfc(sqrt(x / 2)).
    EXPECT_NEAR(at35.chi_square, 2.1, 1e-12);
    EXPECT_EQ(at35.dof, 1);
    EXPECT_NEAR(at35.p_value, std::erfc(std::sqrt(2.1 / 2)), 1e-12);
    // One lottery fewer and the first count, 34/7, is below 5.
    const lottery::pearson_test at34 = lottery::pearson(pool, {8, 26});
    EXPECT_TRUE(at34.exact);
    expect_near_exact(pool, {8, 26});
    // Every holder counts, not only the smallest: 2 and 3 tickets at 12 lotteries expect 4.8 and 7.2.
    EXPECT_FALSE(lottery::chi_square_law_holds({3, 2}, 12));
    EXPECT_TRUE(lottery::chi_square_law_holds({3, 2}, 13));
}

TEST(ChiSquareSmall, SameWinsSameSimulatedPValue)
{
    const counts wins = {0, 0, 0, 1, 0, 1, 1, 1, 3, 3};
    const lottery::pearson_test a = lottery::pearson(fibonacci, wins, false);
    // Another pool's tables drawn in between take the place of these.
    lottery::pearson(fibonacci, {0, 0, 0, 1, 0, 1, 1, 1, 3, 4}, false);
    const lottery::pearson_test b = lottery::pearson(fibonacci, wins, false);
    EXPECT_TRUE(a.simulated);
    EXPECT_EQ(a.p_value, b.p_value);
    EXPECT_EQ(a.p_value_even, b.p_value_even);
    EXPECT_EQ(a.chi_square, b.chi_square);
}

// The test's size at 0.05 as lottery-report takes it, over every table of
// wins, against SciPy's: the upper p-value the chi-square law's where it
// holds (60 lotteries), exact elsewhere, the lower exact.  Drawn, 10,000
// tables put 1.26 % of fair traces below 0.05 at 1 and 99 tickets, and the
// law's lower tail 5.04 and 5.58 % at 60 lotteries (size2.py:
//   for w in tables: pu = chi2.sf(x, dof) if law else sum(q for y >= x);
//                    pe = sum(q for y <= x); size += p if pu < 0.05).
struct size_case {
    const char *name;
    counts pool;
    std::int64_t lotteries;
    double upper, even;
};

KIT_PRINTS_NAME(size_case);

class SizeAtTheLevel : public testing::TestWithParam<size_case> {};

TEST_P(SizeAtTheLevel, IsScipys)
{
    const size_case &c = GetParam();
    double upper = 0, even = 0;
    every_table(c.pool, c.lotteries, [&](const counts &wins, double chance) {
        const lottery::pearson_test t = lottery::pearson(c.pool, wins);
        upper += t.p_value < 0.05 ? chance : 0;
        even += t.p_value_even < 0.05 ? chance : 0;
    });
    EXPECT_NEAR(upper, c.upper, 1e-8);
    EXPECT_NEAR(even, c.even, 1e-8);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SizeAtTheLevel,
    testing::Values(size_case{"one_and_99_at_137", {1, 99}, 137, 0.04950728, 0},
                    size_case{"lotterys_at_28", {25, 100, 50}, 28, 0.04977956, 0.03599517},
                    size_case{"one_to_four_at_30", {1, 2, 3, 4}, 30, 0.04855864, 0.04748480},
                    size_case{"lotterys_at_60_under_the_law", {25, 100, 50}, 60, 0.04638689, 0.03373154},
                    size_case{"one_to_four_at_60_under_the_law", {1, 2, 3, 4}, 60, 0.04834609, 0.03740331}),
    kit::case_name());

// Where the tables are too many to list, the lower tail is the chi-square
// law's, P(a, x / 2) of dof / 2 = a: against SciPy's chi2.cdf and logcdf
// (and for two degrees of freedom 1 - exp(-x / 2)), down to a chance far
// below the smallest double.
TEST(ChiSquareSmall, LowerTailUnderTheLawIsTheChiSquareLaws)
{
    // 1,000,000 lotteries over 25, 100 and 50 tickets, 1 win off the
    // expected counts of the first two.
    const counts lotterys = {25, 100, 50};
    const lottery::pearson_test three = lottery::pearson(lotterys, {142858, 571428, 285714});
    EXPECT_FALSE(three.exact_even);
    EXPECT_NEAR(three.p_value_even, -std::expm1(-three.chi_square / 2), 1e-15);
    EXPECT_NEAR(three.log10_p_value_even, std::log10(-std::expm1(-three.chi_square / 2)), 1e-12);
    // 100 clients of 1 to 100 tickets at 10,100,000 lotteries, each at its
    // expected count, 2,000 t, but the first, one win above it, and the
    // last, one below: chi-square 1 / 2,000 + 1 / 200,000 = 0.000505 with
    // 99 degrees of freedom; chi2.logcdf(0.000505, 99) / log(10) = -241.72067320856505.
    counts pool, wins;
    for (std::int64_t t = 1; t <= 100; t++) {
        pool.push_back(t);
        wins.push_back(2000 * t + (t == 1 ? 1 : t == 100 ? -1 : 0));
    }
    const lottery::pearson_test many = lottery::pearson(pool, wins);
    EXPECT_FALSE(many.simulated);
    EXPECT_FALSE(many.exact_even);
    EXPECT_NEAR(many.chi_square, 0.000505, 1e-15);
    EXPECT_NEAR(many.log10_p_value_even, -241.72067320856505, 1e-9);
    EXPECT_NEAR(many.p_value_even / 1.9025093132896547e-242, 1, 1e-9);
    EXPECT_NEAR(many.p_value, 1, 1e-15);
}

TEST(ChiSquareSmall, ManyClientsAndManyLotteriesStillSimulate)
{
    // 100 clients, one with a single ticket of 10,000: its expected count at
    // 20,000 lotteries is 2.  The observed table is the expected one.
    counts pool(100, 101), wins(100, 202);
    pool[0] = 1;
    pool[99] = 10000 - 1 - 98 * 101;
    wins[0] = 2;
    wins[99] = 20000 - 2 - 98 * 202;
    const lottery::pearson_test t = lottery::pearson(pool, wins);
    EXPECT_TRUE(t.simulated);
    EXPECT_NEAR(t.chi_square, 0, 1e-9);
    EXPECT_EQ(t.p_value, 1);
}

// The binomial law by hand, as the product of ratios from P(0) = q^n.
std::vector<double> binomial_law(std::int64_t n, double p)
{
    std::vector<double> law(static_cast<std::size_t>(n) + 1);
    law[0] = std::pow(1 - p, static_cast<double>(n));
    for (std::int64_t k = 1; k <= n; k++)
        law[static_cast<std::size_t>(k)] = law[static_cast<std::size_t>(k - 1)] * static_cast<double>(n - k + 1) /
                                           static_cast<double>(k) * p / (1 - p);
    return law;
}

TEST(ChiSquareSmall, BinomialDrawsFollowTheirLaw)
{
    std::mt19937_64 g(12345);
    for (auto [n, p] : {std::pair<std::int64_t, double>{20, 0.3}, {7, 0.9}, {200, 0.02}, {1000, 0.5}}) {
        const int draws = 200000;
        const std::vector<double> law = binomial_law(n, p);
        std::vector<int> seen(law.size());
        for (int i = 0; i < draws; i++) {
            const std::int64_t k = lottery::binomial_draw(g, n, p, 1 - p);
            ASSERT_GE(k, 0);
            ASSERT_LE(k, n);
            seen[static_cast<std::size_t>(k)]++;
        }
        for (std::size_t k = 0; k < law.size(); k++) {
            const double e = draws * law[k];
            EXPECT_NEAR(seen[k], e, 5 * std::sqrt(e) + 1) << "n " << n << " p " << p << " k " << k;
        }
    }
    // A billion trials: the mean and variance, each within five standard errors.
    const std::int64_t n = 1000000000;
    const double p = 0.3, mean = static_cast<double>(n) * p, variance = mean * (1 - p);
    const int draws = 4000;
    double sum = 0, squares = 0;
    for (int i = 0; i < draws; i++) {
        const double d = static_cast<double>(lottery::binomial_draw(g, n, p, 1 - p)) - mean;
        sum += d;
        squares += d * d;
    }
    EXPECT_NEAR(sum / draws, 0, 5 * std::sqrt(variance / draws));
    EXPECT_NEAR(squares / draws / variance, 1, 5 * std::sqrt(2.0 / draws));
}

// The table's line that starts with `start`, and the ones after it.
std::vector<std::string> lines_from(const std::string &table, const std::string &start)
{
    const std::vector<std::string> lines = split_lines(table);
    const auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(start, 0) == 0; });
    return {at, lines.end()};
}

TEST(ChiSquareSmall, ReportMarksAnExactPValue)
{
    // Each of 25, 100 and 50 tickets wins one of three lotteries.
    const counts pool = {25, 100, 50};
    const std::string trace = trace_of({25, 100, 50}, {152, 124, 24});
    run_result r = report_on(trace, {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json tree = json::parse(r.out);
    EXPECT_EQ(tree.at("p_value_simulated"), false);
    EXPECT_EQ(tree.at("p_value_exact"), true);
    EXPECT_EQ(tree.at("p_value_even_exact"), true);
    const tails exact = exact_tails(pool, {1, 1, 1});
    EXPECT_NEAR(tree.at("p_value").get<double>(), exact.upper, 1e-6);
    EXPECT_NEAR(tree.at("p_value_even").get<double>(), exact.even, 1e-6);
    EXPECT_NEAR(tree.at("log10_p_value").get<double>(), std::log10(exact.upper), 1e-6);

    run_result table = report_on(trace);
    ASSERT_EQ(table.status, 0) << table.err;
    const std::vector<std::string> lines = lines_from(table.out, "chi-square: ");
    ASSERT_GE(lines.size(), 3u) << table.out;
    EXPECT_EQ(lines[0].back(), '*') << lines[0];
    EXPECT_EQ(lines[1], "(* exact: summed over every table of wins under the fair law, where the");
    EXPECT_EQ(lines[2], " chi-square law is far off)");
}

// 100 clients of 1 to 100 tickets at 10 lotteries: too many tables to list.
// Winners drawn from the pool until the first 10,000 tables put a p-value
// near 0.05, where the second set's 200,000 give it.
TEST(ChiSquareSmall, ReportMarksASimulatedPValueWithItsDraws)
{
    counts pool;
    std::vector<long long> listed;
    for (std::int64_t t = 1; t <= 100; t++) {
        pool.push_back(t);
        listed.push_back(t);
    }
    std::uint64_t state = 7;
    for (int draws : {lottery::simulated_draws, lottery::more_draws}) {
        SCOPED_TRACE(draws);
        std::vector<long long> lotteries;
        counts wins;
        for (int attempt = 0; attempt < 1000; attempt++) {
            lotteries.clear();
            wins.assign(pool.size(), 0);
            for (int l = 0; l < 10; l++) {
                state = state * 6364136223846793005 + 1442695040888963407;
                lotteries.push_back(static_cast<long long>((state >> 33) % 5050));
                wins[holder(listed, lotteries.back())]++;
            }
            if (lottery::pearson(pool, wins).draws == draws)
                break;
        }
        const lottery::pearson_test t = lottery::pearson(pool, wins);
        ASSERT_EQ(t.draws, draws);
        ASSERT_TRUE(t.simulated);
        const std::string trace = trace_of(listed, lotteries);
        const json tree = json::parse(report_on(trace, {"--json"}).out);
        EXPECT_EQ(tree.at("p_value_simulated"), true);
        EXPECT_EQ(tree.at("p_value_exact"), false);
        EXPECT_EQ(tree.at("p_value").get<double>(), t.p_value);
        EXPECT_EQ(tree.at("p_value_even").get<double>(), t.p_value_even);
        // One of (1 + k) / (draws + 1).
        const double counted = t.p_value * (draws + 1) - 1;
        EXPECT_NEAR(counted, std::round(counted), 1e-6);
        const std::string table = report_on(trace).out;
        const std::vector<std::string> lines = lines_from(table, "chi-square: ");
        ASSERT_GE(lines.size(), 2u) << table;
        EXPECT_EQ(lines[0].back(), '*') << lines[0];
        const std::vector<std::string> footnote = lines_from(table, "(* ");
        ASSERT_FALSE(footnote.empty()) << table;
        EXPECT_EQ(footnote[0], "(* by simulation: " + std::string(draws == 10000 ? "10,000" : "200,000") +
                                   " draws under the fair law, as some expected counts are below 5)");
    }
}

// Client 1 of 1 and 1 wins all 10,000 lotteries: chi-square 10,000 with
// one degree of freedom, whose p-value, 0 in a double, the table and the
// JSON give from its logarithm, R's
// pchisq(10000, 1, lower.tail = FALSE, log.p = TRUE) / log(10).
TEST(ChiSquareSmall, ReportGivesATinyPValueFromItsLogarithm)
{
    const std::string trace = trace_of({1, 1}, std::vector<long long>(10000, 0));
    const run_result r = report_on(trace, {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json tree = json::parse(r.out);
    EXPECT_EQ(tree.at("chi_square").get<double>(), 10000);
    EXPECT_EQ(tree.at("p_value").get<double>(), 0);
    EXPECT_NEAR(tree.at("log10_p_value").get<double>(), -2173.5705128733707, 1e-9);
    EXPECT_EQ(tree.at("p_value_even").get<double>(), 1);
    EXPECT_EQ(tree.at("log10_p_value_even").get<double>(), 0);
    const run_result table = report_on(trace);
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("\nchi-square: 10000.0000 with 1 degree of freedom, p-value 2.7e-2174\n"),
              std::string::npos)
        << table.out;
}

TEST(ChiSquareSmall, ReportLeavesTheChiSquareLawUnmarked)
{
    std::vector<long long> wins;
    const std::string trace = synthetic_trace({25, 100, 50}, 1000, wins);
    run_result r = report_on(trace, {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json tree = json::parse(r.out);
    EXPECT_EQ(tree.at("p_value_simulated"), false);
    run_result table = report_on(trace);
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out.find('*'), std::string::npos) << table.out;
}

// The chi-square law's tail against SciPy's chi2.sf, among them many
// degrees of freedom at a chi-square near 0, where Boost's gamma function
// overflows on the way to 1.
struct tail_case {
    const char *name;
    double chi;
    int dof;
    double sf;
};

class ChiSquareTail : public testing::TestWithParam<tail_case> {};

TEST_P(ChiSquareTail, IsSciPys)
{
    const tail_case &c = GetParam();
    EXPECT_NEAR(lottery::chi_square_p_value(c.chi, c.dof), c.sf, c.sf * 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChiSquareTail,
    testing::Values(tail_case{"zero_of_9999", 0, 9999, 1.0}, tail_case{"tiny_of_100000", 1e-10, 100000, 1.0},
                    tail_case{"least_of_a_million", 1e-300, 1000000, 1.0},
                    tail_case{"mean_of_9999", 9999, 9999, 0.49811927192721916},
                    tail_case{"near_mean_of_4999", 5000, 4999, 0.493350889587423},
                    tail_case{"level_of_one", 3.841458820694124, 1, 0.04999999999999989},
                    tail_case{"far_of_100", 150, 100, 0.0009039320423540184}),
    kit::case_name());

}  // namespace
