// The longest drought of each client and its chance.

#include "analysis.h"
#include "kit.h"
#include "report_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

// The chance of a drought of d or more in n lotteries won with chance p,
// walked lottery by lottery over the chance of each current run of losses:
// slow, plain, and independent of the report's methods.
double drought_by_walk(long long n, long long d, double p)
{
    if (d == 0)
        return 1;
    std::vector<double> run(static_cast<std::size_t>(d), 0.0);
    run[0] = 1;
    double reached = 0;
    for (long long m = 0; m < n; m++) {
        double alive = 0;
        for (double x : run)
            alive += x;
        reached += run.back() * (1 - p);
        for (std::size_t j = run.size() - 1; j > 0; j--)
            run[j] = run[j - 1] * (1 - p);
        run[0] = alive * p;
    }
    return reached;
}

// The same by enumerating every sequence of wins and losses.
double drought_by_enumeration(int n, int d, double p)
{
    double chance = 0;
    for (unsigned wins = 0; wins < 1u << n; wins++) {
        int longest = 0, current = 0, won = 0;
        for (int i = 0; i < n; i++) {
            bool win = (wins >> i & 1) != 0;
            won += win;
            current = win ? 0 : current + 1;
            longest = std::max(longest, current);
        }
        if (longest >= d)
            chance += std::pow(p, won) * std::pow(1 - p, n - won);
    }
    return chance;
}

// Each client's longest drought, counted from the winner lines.
std::vector<long long> droughts_of(const std::string &trace, const std::vector<long long> &pool)
{
    struct client {
        long long longest = 0, last_win = 0;
    };
    std::vector<client> clients(pool.size());
    long long k = 0;
    for (const auto &[draw, tickets] : winner_lines(trace)) {
        client &c = clients[holder(pool, draw)];
        k++;
        c.longest = std::max(c.longest, k - c.last_win - 1);
        c.last_win = k;
    }
    std::vector<long long> longest;
    for (const client &c : clients)
        longest.push_back(std::max(c.longest, k - c.last_win));
    return longest;
}

// Winners 1 1 2 1 2 2 2 1 in a pool of [1] [1] [0]: client 1 loses the
// three lotteries 5 to 7, client 2 the first two, client 3 all eight.
TEST(Drought, OfAHandMadeTraceIsPlain)
{
    const std::vector<long long> pool = {1, 1, 0};
    std::string trace = trace_of(pool, {0, 0, 1, 0, 1, 1, 1, 0});
    run_result r = report_on(trace, {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json clients = json::parse(r.out).at("clients");
    EXPECT_EQ(clients.at(0).at("longest_drought").get<long long>(), 3);
    EXPECT_EQ(clients.at(1).at("longest_drought").get<long long>(), 2);
    EXPECT_EQ(clients.at(2).at("longest_drought").get<long long>(), 8);
    EXPECT_NEAR(clients.at(0).at("drought_p_value").get<double>(), drought_by_enumeration(8, 3, 0.5), 1e-12);
    EXPECT_NEAR(clients.at(1).at("drought_p_value").get<double>(), drought_by_enumeration(8, 2, 0.5), 1e-12);
    EXPECT_TRUE(clients.at(2).at("drought_p_value").is_null());
}

// The stretch after the last win counts as much as the one before the first.
TEST(Drought, CountsTheEndsOfTheTrace)
{
    const std::vector<long long> pool = {1, 3};
    run_result r = report_on(trace_of(pool, {1, 2, 0, 3, 3, 3, 2, 1, 1}), {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json clients = json::parse(r.out).at("clients");
    EXPECT_EQ(clients.at(0).at("longest_drought").get<long long>(), 6);  // won lottery 3 only
    EXPECT_EQ(clients.at(1).at("longest_drought").get<long long>(), 1);
}

TEST(Drought, TableShowsBothColumnsWithin80Columns)
{
    run_result r = report_on(trace_of({1, 1, 0}, {0, 0, 1, 0, 1, 1, 1, 0}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_NE(lines[0].find("drought"), std::string::npos) << lines[0];
    for (int i = 0; i < 4; i++)
        EXPECT_LE(lines[static_cast<std::size_t>(i)].size(), 80u) << lines[static_cast<std::size_t>(i)];
    // Client 3 holds no tickets: its chance is not defined.
    EXPECT_EQ(lines[3].substr(lines[3].size() - 17), "        8       -") << lines[3];
    EXPECT_NE(r.out.find("\n(drought = "), std::string::npos) << r.out;
}

struct trace_case {
    const char *name;
    std::vector<long long> pool;  // empty: lottery's own pool and trace
    int lotteries;
};

KIT_PRINTS_NAME(trace_case);

class DroughtOf : public testing::TestWithParam<trace_case> {};

TEST_P(DroughtOf, TraceIsCountedAndItsChanceIsExact)
{
    const trace_case &c = GetParam();
    std::vector<long long> pool = c.pool, wins;
    std::string trace;
    if (pool.empty()) {
        pool = {25, 100, 50};
        trace = run(lottery_program, {"42", std::to_string(c.lotteries)}).out;
    } else {
        trace = synthetic_trace(pool, c.lotteries, wins);
    }
    run_result r = report_on(trace, {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json clients = json::parse(r.out).at("clients");
    std::vector<long long> counted = droughts_of(trace, pool);
    long long total = 0;
    for (long long t : pool)
        total += t;
    for (std::size_t i = 0; i < pool.size(); i++) {
        const json &client = clients.at(i);
        EXPECT_EQ(client.at("longest_drought").get<long long>(), counted[i]) << "client " << i + 1;
        double p = static_cast<double>(pool[i]) / static_cast<double>(total);
        if (pool[i] == 0 || pool[i] == total) {
            EXPECT_TRUE(client.at("drought_p_value").is_null()) << "client " << i + 1;
            continue;
        }
        EXPECT_NEAR(client.at("drought_p_value").get<double>(), drought_by_walk(c.lotteries, counted[i], p), 1e-6)
            << "client " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Traces, DroughtOf,
    testing::Values(trace_case{"lottery_short", {}, 300}, trace_case{"lottery_long", {}, 200000},
                    trace_case{"with_an_empty_client", {3, 0, 1, 6}, 5000},
                    trace_case{"a_rare_winner", {1000000, 3000000, 1}, 5000},
                    trace_case{"single_client", {7}, 100}),
    kit::case_name());

// The chance itself, over every method it switches between.
TEST(DroughtChance, MatchesEnumerationOfShortRuns)
{
    for (double p : {0.5, 1.0 / 7, 4.0 / 7, 0.05, 0.95})
        for (int n = 1; n <= 12; n++)
            for (int d = 0; d <= n; d++)
                EXPECT_NEAR(lottery::drought_chance(n, d, p), drought_by_enumeration(n, d, p), 1e-12)
                    << "n " << n << ", d " << d << ", p " << p;
}

TEST(DroughtChance, MatchesTheWalkBeyondTheExactRange)
{
    const long long n = lottery::exact_lotteries + 1;
    // Around the typical longest drought of each of lottery's clients, and
    // at 6 for the first, where the formula's two roots meet.
    const std::pair<double, std::vector<long long>> cases[] = {
        {1.0 / 7, {6, 60, 67, 75, 90}}, {4.0 / 7, {12, 14, 16}}, {2.0 / 7, {30, 33, 36}}};
    for (const auto &[p, droughts] : cases)
        for (long long d : droughts)
            EXPECT_NEAR(lottery::drought_chance(n, d, p), drought_by_walk(n, d, p), 1e-6) << "d " << d << ", p " << p;
}

// Across the switch from the exact recurrence, one more lottery can only
// add the chance that the first long drought ends at it, at most q^d.
TEST(DroughtChance, IsContinuousWhereTheMethodChanges)
{
    const long long n = lottery::exact_lotteries;
    for (double p : {1e-3, 1e-4, 3e-5})
        for (long long d : {n / 20, n / 10, n / 4, n / 2, 3 * n / 4, 2000LL, 5000LL}) {
            double before = lottery::drought_chance(n, d, p), after = lottery::drought_chance(n + 1, d, p);
            EXPECT_GE(after, before - 1e-9) << "d " << d << ", p " << p;
            EXPECT_LE(after - before, std::pow(1 - p, static_cast<double>(d)) + 1e-9) << "d " << d << ", p " << p;
        }
}

// Where a drought is longer than half the run there is room for one only:
// its chance is that of its start, q^d at the first lottery or p q^d
// after each of the n - d lotteries that can be its last win.
TEST(DroughtChance, OfADroughtOverHalfALongRunIsThatOfItsStart)
{
    const long long n = 1000000;
    for (double p : {1e-6, 3e-6, 1e-5})
        for (long long d : {500001LL, 700000LL, 999999LL, 1000000LL}) {
            double qd = std::pow(1 - p, static_cast<double>(d));
            EXPECT_NEAR(lottery::drought_chance(n, d, p), qd + static_cast<double>(n - d) * p * qd, 1e-9)
                << "d " << d << ", p " << p;
        }
}

// The chance far below the smallest double, and below 1e-16, where 1 - Q
// of the recurrence keeps nothing of it, against the recurrence Q(m) =
// Q(m-1) - p q^d Q(m-d-1) in 2,000-digit decimals (Python's decimal
// module: Q = [1] * d + [1 - q^d]; Q.append(Q[m-1] - p q^d Q[m-d-1]);
// (1 - Q[n]).log10()).
struct tiny_case {
    const char *name;
    long long n, d;
    double p, log10_chance;
};

KIT_PRINTS_NAME(tiny_case);

class TinyDrought : public testing::TestWithParam<tiny_case> {};

TEST_P(TinyDrought, HasTheLogarithmOfTheRecurrenceInDecimals)
{
    const tiny_case &c = GetParam();
    EXPECT_NEAR(lottery::log10_drought_chance(c.n, c.d, c.p), c.log10_chance, 1e-9 * std::fabs(c.log10_chance));
    const double chance = lottery::drought_chance(c.n, c.d, c.p);
    if (c.log10_chance > -300)
        EXPECT_NEAR(chance / std::pow(10, c.log10_chance), 1, 1e-8);
    else
        EXPECT_EQ(chance, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TinyDrought,
    testing::Values(tiny_case{"half_of_a_run_at_one_half", 10000, 5000, 0.5, -1501.7518646281755},
                    tiny_case{"past_the_smallest_double", 2000, 1100, 0.5, -328.47881868850135},
                    tiny_case{"long_run_of_a_seventh", 100000, 700, 1.0 / 7, -42.71087091910898},
                    tiny_case{"most_of_a_short_run", 200, 150, 1.0 / 3, -25.16653424347106},
                    tiny_case{"typical", 100000, 60, 1.0 / 7, -0.1266220080794434}),
    kit::case_name());

// Client 1 of 1 and 1 wins the first half of 10,000 lotteries and client 2
// the second: each one's drought of 5,000 has a chance of 10^-1501.75, 0
// in a double, which the table and the JSON give from its logarithm.
TEST(Drought, TinyChancesAreShownFromTheirLogarithms)
{
    std::vector<long long> draws(10000, 0);
    std::fill(draws.begin() + 5000, draws.end(), 1);
    const std::string trace = trace_of({1, 1}, draws);
    const run_result r = report_on(trace, {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json tree = json::parse(r.out);
    for (const json &c : tree.at("clients")) {
        EXPECT_EQ(c.at("longest_drought").get<long long>(), 5000);
        EXPECT_EQ(c.at("drought_p_value").get<double>(), 0);
        EXPECT_NEAR(c.at("drought_log10_p_value").get<double>(), -1501.7518646281755, 1e-6);
    }
    EXPECT_EQ(tree.at("drought_p_value_any").get<double>(), 0);
    EXPECT_NEAR(tree.at("drought_log10_p_value_any").get<double>(), -1501.7518646281755 + std::log10(2.0), 1e-6);
    const run_result table = report_on(trace);
    ASSERT_EQ(table.status, 0) << table.err;
    const std::vector<std::string> lines = split_lines(table.out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1].substr(lines[1].size() - 9), "1.8e-1502") << lines[1];
    EXPECT_NE(table.out.find("\ndrought, any client: p-value 3.5e-1502 "), std::string::npos) << table.out;
}

TEST(DroughtChance, IsUndefinedWithoutAShareOrLotteries)
{
    EXPECT_TRUE(std::isnan(lottery::drought_chance(10, 10, 0)));
    EXPECT_TRUE(std::isnan(lottery::drought_chance(10, 0, 1)));
    EXPECT_TRUE(std::isnan(lottery::drought_chance(0, 0, 0.5)));
}

}  // namespace
