// The scan of lags under a pool that changes: the counter told of each
// change against sums taken lottery by lottery in SciPy, a pool that
// follows its winner (where the fixed pool's scan sees dependence that is
// not there), and lottery-report --changing-pool --lags on such traces and
// on pools whose shares never change, which must give the fixed scan.

#include "kit.h"
#include "lags.h"
#include "report_support.h"
#include "run.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using lottery::lag_counter;
using lottery::lag_scan;
using pool = std::vector<std::int64_t>;

// The pool from lottery `from` on (from 0).
struct pool_from {
    std::int64_t from;
    pool tickets;
};
using schedule = std::vector<pool_from>;

const pool &pool_at(const schedule &s, std::int64_t t)
{
    std::size_t i = 0;
    while (i + 1 < s.size() && s[i + 1].from <= t)
        i++;
    return s[i].tickets;
}

// n winners of a fair lottery under the schedule, from a 64-bit linear
// congruential generator that the reference script below repeats:
// x = 6364136223846793005 x + 1442695040888963407 mod 2^64, the draw
// (x >> 11) mod the total.
std::vector<std::size_t> drawn(const schedule &s, std::int64_t n, std::uint64_t seed)
{
    std::vector<std::size_t> winners;
    std::uint64_t x = seed;
    for (std::int64_t t = 0; t < n; t++) {
        const pool &p = pool_at(s, t);
        std::int64_t total = 0;
        for (std::int64_t tickets : p)
            total += tickets;
        x = x * 6364136223846793005u + 1442695040888963407u;
        std::int64_t draw = static_cast<std::int64_t>((x >> 11) % static_cast<std::uint64_t>(total));
        std::size_t i = 0;
        while (draw >= p[i])
            draw -= p[i++];
        winners.push_back(i);
    }
    return winners;
}

// The scan of the winners, the counter told of each change of the
// schedule or, with `told` false, not: the fixed pool's scan.
lag_scan scanned(const schedule &s, const std::vector<std::size_t> &winners, int lags, int threads, bool told = true)
{
    lag_counter counter(lags, s.front().tickets, threads);
    std::size_t next = 1;
    for (std::size_t t = 0; t < winners.size(); t++) {
        for (; told && next < s.size() && s[next].from == static_cast<std::int64_t>(t); next++)
            counter.pool_changed(s[next].tickets);
        counter.add(winners[t]);
    }
    return counter.finish();
}

// A trace of the winners under the schedule, each draw its winner's first
// ticket; the start-up listing shows `startup`, or the first pool.
std::string trace_of_winners(const schedule &s, const std::vector<std::size_t> &winners, const pool &startup = {})
{
    std::vector<long long> wins(s.front().tickets.size(), 0);
    auto listing = [&](const pool &tickets) {
        std::string line = "List: ";
        for (std::size_t i = 0; i < tickets.size(); i++)
            line.append("[").append(std::to_string(tickets[i])).append(":").append(std::to_string(wins[i])).append("] ");
        return line + "\n";
    };
    std::string out = listing(startup.empty() ? s.front().tickets : startup);
    for (std::size_t t = 0; t < winners.size(); t++) {
        const pool &p = pool_at(s, static_cast<std::int64_t>(t));
        out += listing(p);
        std::int64_t first = 0;
        for (std::size_t i = 0; i < winners[t]; i++)
            first += p[i];
        out += "winner: " + std::to_string(first) + " " + std::to_string(p[winners[t]]) + "\n\n";
        wins[winners[t]]++;
    }
    return out;
}

// --- Against sums taken lottery by lottery ------------------------------------

// A test as the reference computed it.
struct expected_test {
    int a, b;
    double chi_square;
    int dof;
    double p_value;
    std::int64_t dropped;
};

struct pool_case {
    const char *name;
    schedule pools;
    std::int64_t lotteries;
    std::uint64_t seed;
    int lags;
    std::vector<expected_test> tests;  // in the scan's order
};

KIT_PRINTS_NAME(pool_case);

class LagPool : public testing::TestWithParam<pool_case> {};

// The reference (/usr/bin/python3 with SciPy) draws the same winners and,
// for every trial t and every category c, takes p_c(t), c's tickets over
// the total of lottery t's own pool; a row's sum of p_c is summed trial by
// trial, the small rows (some column's sum of p_c x its wins over its sum
// of p_c over all the trials below 5) merged and dropped where they stay
// small, E = the row's sum of p_c x the column's wins over the column's
// sum of p_c, both over the rows kept, chi-square = sum (O - E)^2 / E and
// p = scipy.stats.chi2.sf(chi, (rows - 1)(columns - 1)).
TEST_P(LagPool, AgreesWithSumsOverEachLottery)
{
    const pool_case &c = GetParam();
    const std::vector<std::size_t> winners = drawn(c.pools, c.lotteries, c.seed);
    for (const int threads : {1, 4}) {
        const lag_scan s = scanned(c.pools, winners, c.lags, threads);
        EXPECT_TRUE(s.changing);
        ASSERT_EQ(s.tests.size(), c.tests.size()) << threads << " threads";
        for (std::size_t i = 0; i < c.tests.size(); i++) {
            const expected_test &e = c.tests[i];
            const lottery::lag_test &t = s.tests[i];
            EXPECT_EQ(t.a, e.a);
            EXPECT_EQ(t.b, e.b);
            EXPECT_NEAR(t.chi_square, e.chi_square, 1e-9 * e.chi_square) << e.a << ", " << e.b;
            EXPECT_EQ(t.dof, e.dof);
            EXPECT_NEAR(t.p_value, e.p_value, 1e-9) << e.a << ", " << e.b;
            EXPECT_EQ(t.dropped, e.dropped) << e.a << ", " << e.b;
            EXPECT_FALSE(t.exact);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Schedules, LagPool,
    testing::Values(
        // Three clients, client 3 away in the middle stretch.
        pool_case{"three_clients",
                  {{0, {1, 2, 1}}, {1000, {3, 1, 0}}, {1800, {1, 1, 4}}},
                  3000,
                  1,
                  2,
                  {{1, 0, 1.7265892264318707, 4, 0.78588218082317207, 0},
                   {2, 0, 2.2876496772710655, 4, 0.68301852474746527, 0},
                   {1, 2, 6.0789662894525014, 16, 0.98721982730344882, 0}}},
        // Five clients in the categories of the start-up pool, clients
        // 1-2, 3-4 and 5, whose shares change; a pair's small rows are
        // dropped.
        pool_case{"grouped_clients",
                  {{0, {1, 1, 1, 1, 1}}, {400, {5, 1, 1, 1, 1}}, {900, {1, 1, 1, 3, 0}}},
                  1500,
                  3,
                  2,
                  {{1, 0, 2.3490167596168465, 4, 0.67185967778127198, 0},
                   {2, 0, 2.7059353480018209, 4, 0.60817640301706422, 0},
                   {1, 2, 6.8398785235766892, 14, 0.94070814941654246, 17}}},
        // Client 1 holds 1 ticket of 50, then of 25: the row after its
        // wins is small and a single row is kept.  A fixed pool compares
        // them by Fisher's test, which takes the same chances in both
        // rows; here they are dropped and no test is counted.
        pool_case{"a_single_row_kept", {{0, {1, 49}}, {1000, {1, 24}}}, 2000, 2, 1, {}}),
    kit::case_name());

// Fisher's test is still the fixed pool's where a single row is kept.
TEST(LagPoolFixed, SingleRowKeptIsFishersThere)
{
    const schedule pools = {{0, {1, 49}}, {1000, {1, 24}}};
    const lag_scan s = scanned(pools, drawn(pools, 2000, 2), 1, 1, false);
    ASSERT_EQ(s.tests.size(), 1u);
    EXPECT_TRUE(s.tests[0].exact);
}

// Two clients whose tickets swap, [1, 9] and [9, 1], every 500 lotteries:
// the winner of the lottery before is mostly the client then holding 9
// tickets, which goes on winning while it holds them.  The rows' sums of
// shares (the reference above: row "client 2 before", 1,965 trials,
// 334.90000000000282 and 1630.1000000000363; row "client 1 before", 2,034
// trials, 1665.0000000000446 and 369.00000000001029) expect what they
// see: chi-square 1.5720785607840924 on 1 degree of freedom, p =
// 0.20990541290503853.  The fixed pool's scan of the same winners, each
// row against the columns' totals, finds chi-square 1733.0549180151156.
TEST(LagPoolFollowingTheWinner, IsFairOnceRescaled)
{
    schedule pools;
    for (std::int64_t from = 0; from < 4000; from += 500)
        pools.push_back({from, from / 500 % 2 == 0 ? pool{1, 9} : pool{9, 1}});
    const std::vector<std::size_t> winners = drawn(pools, 4000, 4);
    const lag_scan s = scanned(pools, winners, 1, 1);
    ASSERT_EQ(s.tests.size(), 1u);
    EXPECT_NEAR(s.tests[0].chi_square, 1.5720785607840924, 1e-9);
    EXPECT_NEAR(s.tests[0].p_value, 0.20990541290503853, 1e-9);
    ASSERT_EQ(s.strongest_rows.size(), 2u);
    for (const lottery::lag_row &r : s.strongest_rows) {
        ASSERT_EQ(r.chances.size(), 2u);
        const bool after_1 = r.earlier_a == 0;
        EXPECT_EQ(r.trials, after_1 ? 2034 : 1965);
        EXPECT_NEAR(r.chances[0], after_1 ? 1665.0000000000446 : 334.90000000000282, 1e-8);
        EXPECT_NEAR(r.chances[1], after_1 ? 369.00000000001029 : 1630.1000000000363, 1e-8);
    }

    const lag_scan naive = scanned(pools, winners, 1, 1, false);
    ASSERT_EQ(naive.tests.size(), 1u);
    EXPECT_NEAR(naive.tests[0].chi_square, 1733.0549180151156, 1e-9 * 1733);
    EXPECT_LT(naive.tests[0].log10_p_value, -300);
}

// --- lottery-report --changing-pool --lags -------------------------------------

struct lag_outputs {
    json lags;
    std::string csv, block;
};

lag_outputs report_lags(const std::string &trace, const std::vector<std::string> &args)
{
    const scratch_folder dir;
    std::vector<std::string> with = args;
    with.insert(with.end(), {"--lag-csv", dir.in("lags.csv"), "--lag-svg", dir.in("lags.svg")});
    lag_outputs out;
    run_result r = report_on(trace, with);
    EXPECT_EQ(r.status, 0) << r.err;
    std::ostringstream csv;
    csv << std::ifstream(dir.in("lags.csv")).rdbuf();
    out.csv = csv.str();
    EXPECT_TRUE(std::ifstream(dir.in("lags.svg")).good());
    with.push_back("--json");
    r = report_on(trace, with);
    EXPECT_EQ(r.status, 0) << r.err;
    out.lags = json::parse(r.out).at("lags");
    r = report_on(trace, args);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::size_t at = r.out.find("\ndependence on earlier lotteries");
    EXPECT_NE(at, std::string::npos) << r.out;
    out.block = r.out.substr(at == std::string::npos ? r.out.size() : at);
    return out;
}

// The same winners as a fixed pool, and as a trace whose shares of the
// categories never change: the scan is the fixed pool's, to the last digit.
struct same_shares_case {
    const char *name;
    schedule pools;
    pool startup;  // the start-up listing's, where it differs from the first pool
    pool fixed;    // the fixed pool whose scan it must give
};

KIT_PRINTS_NAME(same_shares_case);

class LagPoolSameShares : public testing::TestWithParam<same_shares_case> {};

TEST_P(LagPoolSameShares, GiveTheFixedPoolsScan)
{
    const same_shares_case &c = GetParam();
    const std::vector<std::size_t> winners = drawn(c.pools, 3000, 5);
    const lag_outputs fixed = report_lags(trace_of_winners({{0, c.fixed}}, winners), {"--lags", "3"});
    const lag_outputs changing =
        report_lags(trace_of_winners(c.pools, winners, c.startup), {"--changing-pool", "--lags", "3"});
    ASSERT_FALSE(fixed.lags.is_null());
    EXPECT_EQ(changing.lags, fixed.lags);
    EXPECT_EQ(changing.csv, fixed.csv);
    EXPECT_EQ(changing.block, fixed.block);
}

INSTANTIATE_TEST_SUITE_P(
    Pools, LagPoolSameShares,
    testing::Values(same_shares_case{"fixed", {{0, {25, 100, 50}}}, {}, {25, 100, 50}},
                    // The start-up listing's pool never draws.
                    same_shares_case{"changed_before_the_first_lottery", {{0, {25, 100, 50}}}, {1, 1, 1},
                                     {25, 100, 50}},
                    // Clients 1 and 2 share a category, 3 and 4 another.
                    same_shares_case{"tickets_moved_within_categories",
                                     {{0, {1, 1, 1, 1, 1}}, {1000, {2, 0, 1, 1, 1}}, {2000, {0, 2, 0, 2, 1}}},
                                     {},
                                     {1, 1, 1, 1, 1}}),
    kit::case_name());

// The trace of three clients above, read by lottery-report on every
// processor: its CSV holds the reference's tests, the table shows the
// block, and the changing pool's line no longer names the lags.
TEST(LagPoolReport, ReadsTheScanOfAChangingTrace)
{
    const schedule pools = {{0, {1, 2, 1}}, {1000, {3, 1, 0}}, {1800, {1, 1, 4}}};
    const std::string trace = trace_of_winners(pools, drawn(pools, 3000, 1));
    const lag_outputs out = report_lags(trace, {"--changing-pool", "--lags", "2"});
    const double chi[] = {1.7265892264318707, 2.2876496772710655, 6.0789662894525014};
    std::istringstream lines(out.csv);
    std::string line;
    std::getline(lines, line);
    for (const double expected : chi) {
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_NEAR(real(split(line, ',')[2]), expected, 1e-9 * expected) << line;
    }
    EXPECT_FALSE(std::getline(lines, line)) << line;
    ASSERT_FALSE(out.lags.is_null());
    EXPECT_EQ(out.lags.at("tests"), 3);
    EXPECT_NE(out.block.find("no dependence found at the 0.05 level"), std::string::npos) << out.block;
    const run_result r = report_on(trace, {"--changing-pool", "--lags", "2"});
    EXPECT_EQ(r.out.find("not computed"), std::string::npos) << r.out;
}

}  // namespace
