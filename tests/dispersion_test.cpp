// lottery-study's dispersion test where a client's expected wins or losses
// over the study are few: the simulated p-value against the exact law, the
// rule that picks the gamma law at its boundary, the mark in the table and
// the JSON, and the level of the test on fair studies of the tests' own
// generator.  In-process, on results made here.

#include "kit.h"
#include "splitmix.h"
#include "summary.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

namespace {

using lottery::splitmix64;
using lottery::splitmix64_below;

using counts = std::vector<std::int64_t>;
using json = nlohmann::json;

const counts ten_clients = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89};

// The results of a study whose seed j (from 0) gave the wins
// wins[j * clients + i]; the droughts and the seeds' own tests are left
// out, and the waits unknown.
study::results results_of(const counts &pool, std::int64_t lotteries, const counts &wins)
{
    study::results r;
    r.lotteries = lotteries;
    r.tickets = pool;
    r.wins = wins;
    const std::size_t seeds = wins.size() / pool.size();
    for (std::size_t j = 0; j < seeds; j++)
        r.seeds.push_back({static_cast<std::int32_t>(j + 1), NAN, NAN});
    r.droughts.assign(wins.size(), 0);
    r.drought_p.assign(wins.size(), NAN);
    r.memory_p.assign(wins.size(), NAN);
    r.waits_known = false;
    return r;
}

// Seeds of a single lottery each, won by the given clients (from 0).
counts one_lottery_each(std::size_t clients, const std::vector<std::size_t> &winners)
{
    counts wins(winners.size() * clients, 0);
    for (std::size_t j = 0; j < winners.size(); j++)
        wins[j * clients + winners[j]] = 1;
    return wins;
}

// 100 seeds of the ten clients' pool, a lottery each, in which client 2
// (from 1) wins in the seeds given and the lottery goes round the other
// clients otherwise.
counts client_2_wins_in(const std::vector<std::size_t> &seeds)
{
    std::vector<std::size_t> winners;
    for (std::size_t j = 0; j < 100; j++)
        winners.push_back(std::find(seeds.begin(), seeds.end(), j) != seeds.end() ? 1 : (j % 2 == 0 ? 9 : 2 + j % 8));
    return one_lottery_each(ten_clients.size(), winners);
}

// Two clients: the first's wins in each seed, the second's the rest.
counts two_clients(std::int64_t lotteries, const counts &first)
{
    counts wins;
    for (std::int64_t w : first) {
        wins.push_back(w);
        wins.push_back(lotteries - w);
    }
    return wins;
}

// 50,000 seeds of a lottery each, of which the client of 1 ticket in
// 100,000 wins two.
counts twice_won_of_many()
{
    counts first(50000, 0);
    first[17] = first[40000] = 1;
    return two_clients(1, first);
}

// The simulated p-value's own noise: twice a share of 10,000 draws has a
// standard error of at most 0.01.
const double simulation_noise = 0.03;

struct exact_case {
    const char *name;
    counts pool;
    std::int64_t lotteries;
    counts wins;
    std::vector<std::size_t> clients;  // from 0, all of the same exact p-value
    double exact;
};

KIT_PRINTS_NAME(exact_case);

class SimulatedDispersion : public testing::TestWithParam<exact_case> {};

// With one lottery a seed the dispersion grows with the total wins S,
// binomial in the seeds with the client's share, so that the exact
// two-sided p-value is 2 min(P(S <= s), P(S >= s)), at most 1 (SciPy's
// binom); for the client with all the tickets but two of 231 the same
// holds of its losses.
TEST_P(SimulatedDispersion, IsTheExactLawsPValue)
{
    const exact_case &c = GetParam();
    const study::summary s = study::summarize(results_of(c.pool, c.lotteries, c.wins));
    for (std::size_t i : c.clients) {
        SCOPED_TRACE("client " + std::to_string(i + 1));
        const study::client_summary &cs = s.clients[i];
        EXPECT_TRUE(cs.dispersion_p_simulated);
        EXPECT_NEAR(cs.dispersion_p_value, c.exact, simulation_noise);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Studies, SimulatedDispersion,
    testing::Values(
        // 2 (1 - 2/231)^100: the gamma law's 0.028 would reject in 45 %
        // of fair studies.
        exact_case{"never_wins", ten_clients, 1, client_2_wins_in({}), {1}, 0.838262890238487},
        exact_case{"wins_three_times", ten_clients, 1, client_2_wins_in({9, 49, 89}), {1}, 0.11312923425103952},
        exact_case{"wins_four_times", ten_clients, 1, client_2_wins_in({0, 9, 49, 89}), {1}, 0.022832134735625932},
        exact_case{"never_loses", {229, 2}, 1, two_clients(1, counts(100, 1)), {0, 1}, 0.838262890238487},
        // 50,000 seeds: the draws count the seeds at each number of
        // wins, so that many seeds cost no more.
        exact_case{"many_seeds_twice_won", {1, 99999}, 1, twice_won_of_many(), {0, 1}, 0.18040650451460072}),
    kit::case_name());

// Seeds of several lotteries, where the dispersion is no longer a function
// of the total wins: the exact p-value from every outcome of a few seeds,
// each seed's wins of the first client binomial with 3 lotteries and
// chance 1/10.  The second client, of the losses as few, has the same
// dispersion.  Fewer than 20 seeds: the simulation needs no more.
TEST(SimulatedDispersion, IsTheExactLawsPValueOverEveryOutcomeOfSeveralLotteries)
{
    const std::int64_t n = 3;
    const double p = 0.1;
    const double chance[] = {0.729, 0.243, 0.027, 0.001};  // C(3, w) p^w q^(3 - w)
    auto dispersion = [&](const counts &w) {
        double sum = 0;
        for (std::int64_t x : w) {
            const double d = static_cast<double>(x) - static_cast<double>(n) * p;
            sum += d * d / (static_cast<double>(n) * p * (1 - p));
        }
        return sum / static_cast<double>(w.size());
    };
    for (const counts &first : {counts{0, 2, 0, 0}, counts{1, 1, 0, 1}, counts{0, 0, 0, 0}, counts{3, 0, 1, 0}}) {
        SCOPED_TRACE(testing::PrintToString(first));
        const double observed = dispersion(first);
        double at_most = 0, at_least = 0;
        counts w(first.size());
        for (int outcome = 0; outcome < 256; outcome++) {
            double probability = 1;
            for (std::size_t j = 0; j < w.size(); j++) {
                w[j] = (outcome >> (2 * j)) & 3;
                probability *= chance[static_cast<std::size_t>(w[j])];
            }
            const double d = dispersion(w);
            at_most += d <= observed + 1e-9 ? probability : 0;
            at_least += d >= observed - 1e-9 ? probability : 0;
        }
        const double exact = std::min(1.0, 2 * std::min(at_most, at_least));
        const study::summary s = study::summarize(results_of({1, 9}, n, two_clients(n, first)));
        for (const study::client_summary &c : s.clients) {
            EXPECT_NEAR(c.dispersion, observed, 1e-12);
            EXPECT_TRUE(c.dispersion_p_simulated);
            EXPECT_NEAR(c.dispersion_p_value, exact, simulation_noise) << exact;
        }
    }
}

// The same figures give the same p-value on every run, whatever the
// other clients won and in which seeds the client won.
TEST(SimulatedDispersion, IsTheSameForTheSameFigures)
{
    const study::summary s = study::summarize(results_of(ten_clients, 1, client_2_wins_in({9, 49, 89})));
    const double p = s.clients[1].dispersion_p_value;
    EXPECT_EQ(study::simulated_dispersion_p_value(s.clients[1].dispersion, 100, 1, 2, 231), p);
    std::vector<std::size_t> winners(100, 9);
    winners[0] = winners[1] = winners[2] = 1;
    const study::summary r = study::summarize(results_of(ten_clients, 1, one_lottery_each(10, winners)));
    EXPECT_EQ(r.clients[1].dispersion, s.clients[1].dispersion);
    EXPECT_EQ(r.clients[1].dispersion_p_value, p);
}

struct law_case {
    const char *name;
    counts pool;
    std::int64_t seeds, lotteries;
    bool law_holds, simulated, defined;  // the same for both clients
};

KIT_PRINTS_NAME(law_case);

class DispersionLaw : public testing::TestWithParam<law_case> {};

// Expected wins and losses over the study of 5 or more keep the gamma law,
// and there its 20 seeds; fewer are simulated, from a single seed on.
TEST_P(DispersionLaw, IsPickedByTheExpectedWinsAndLosses)
{
    const law_case &c = GetParam();
    counts first;
    for (std::int64_t j = 0; j < c.seeds; j++)
        first.push_back(j % 7 == 0 ? std::min<std::int64_t>(1, c.lotteries) : 0);
    const study::summary s = study::summarize(results_of(c.pool, c.lotteries, two_clients(c.lotteries, first)));
    for (const study::client_summary &cs : s.clients) {
        EXPECT_EQ(cs.dispersion_p_simulated, c.simulated);
        EXPECT_EQ(!std::isnan(cs.dispersion_p_value), c.defined);
    }
    EXPECT_EQ(study::dispersion_law_holds(c.seeds, c.lotteries, c.pool[0], c.pool[0] + c.pool[1]), c.law_holds);
}

INSTANTIATE_TEST_SUITE_P(
    Studies, DispersionLaw,
    testing::Values(law_case{"five_expected_wins_and_losses", {1, 19}, 100, 1, true, false, true},
                    law_case{"just_below_five", {1, 19}, 99, 1, false, true, true},
                    law_case{"few_seeds_of_few_wins", {1, 19}, 3, 1, false, true, true},
                    law_case{"one_seed", {1, 19}, 1, 2, false, true, true},
                    law_case{"nineteen_seeds_of_many_wins", {1, 3}, 19, 4, true, false, false},
                    law_case{"twenty_seeds_of_many_wins", {1, 3}, 20, 4, true, false, true},
                    // Five expected wins of the client at one half
                    // take the gamma law, which needs 20 seeds.
                    law_case{"five_expected_of_few_seeds", {1, 1}, 5, 2, true, false, false},
                    law_case{"four_expected_of_few_seeds", {1, 1}, 4, 2, false, true, true},
                    // Every seed's term is 1 whatever its wins.
                    law_case{"one_lottery_at_one_half", {1, 1}, 5, 1, false, false, false}),
    kit::case_name());

// Seeds x lotteries x tickets runs past 128 bits for the largest studies;
// 5 expected wins exactly still take the gamma law.
TEST(DispersionLaw, CountsInWholeNumbersOfAnySize)
{
    const std::int64_t big = 9000000000000000000;
    EXPECT_TRUE(study::dispersion_law_holds(4000000000, 25000000000, 4000000000000000000, big));
    EXPECT_TRUE(study::dispersion_law_holds(5, big, 1, big));
    EXPECT_FALSE(study::dispersion_law_holds(5, big - 1, 1, big));
    EXPECT_TRUE(study::dispersion_law_holds(5, big, big - 1, big));
    EXPECT_FALSE(study::dispersion_law_holds(5, big - 1, big - 1, big));
    EXPECT_FALSE(study::dispersion_law_holds(1, 1, 1, big));
}

// The gamma law's p-values where the expected wins are 20 and the losses
// 60, from SciPy's gamma of shape s^2 / v and scale v / s, are kept above
// 0.05; below, where the gamma law's tail is too light, the summary takes
// the exact law's, 2 min(P(sum <= s), P(sum >= s)) over every outcome of
// the 20 seeds of 4 lotteries at 1/4 (the binomial terms' numerators
// (4 w - 4)^2 convolved in exact fractions, Python).
TEST(GammaDispersion, IsKeptAboveTheThresholdAndTheExactLawBelow)
{
    counts first(16, 1);
    first.insert(first.end(), {0, 0, 2, 2});
    counts spread;
    for (int round = 0; round < 4; round++)
        spread.insert(spread.end(), {0, 1, 2, 3, 4});
    counts middle = {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3};
    const struct {
        counts first;
        double dispersion, gamma, p;
    } cases[] = {{first, 0.26666666666666666, 0.0005133120131358029, 0.0009172187628669977},
                 {spread, 4, 1.740517829820458e-09, 1.038111907949019e-08},
                 {middle, 1, 0.9194436397511674, 0.9194436397511674}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dispersion);
        EXPECT_NEAR(study::dispersion_p_value(c.dispersion, 20, 4, 0.25), c.gamma, 1e-9 * c.gamma);
        const study::summary s = study::summarize(results_of({1, 3}, 4, two_clients(4, c.first)));
        for (const study::client_summary &cs : s.clients) {
            EXPECT_FALSE(cs.dispersion_p_simulated);
            EXPECT_NEAR(cs.dispersion, c.dispersion, 1e-12);
            // The transform leaves some 1e-14 in each point.
            EXPECT_NEAR(cs.dispersion_p_value, c.p, 1e-7 * c.p + 1e-14);
            EXPECT_NEAR(cs.dispersion_log10_p_value, std::log10(c.p), 1e-6);
        }
    }
}

std::string text_of(void (*print)(FILE *, const study::summary &, const std::vector<std::string> &),
                    const study::summary &s)
{
    char *buffer = nullptr;
    std::size_t size = 0;
    FILE *f = open_memstream(&buffer, &size);
    print(f, s, {});
    std::fclose(f);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

// The rows of the table's dispersion block, from its header.
std::vector<std::string> dispersion_rows(const std::string &table, std::size_t clients)
{
    const std::vector<std::string> lines = lines_of(table);
    const auto header = std::find_if(lines.begin(), lines.end(), [](const std::string &l) {
        return l.find("client dispersion") != std::string::npos;
    });
    EXPECT_LE(header + 1 + static_cast<std::ptrdiff_t>(clients), lines.end());
    return {header, header + 1 + static_cast<std::ptrdiff_t>(clients)};
}

const char footnote[] = "(* by simulation: 10,000 studies under the fair law, as the client's expected\n"
                        " wins or losses over the study are below 5)\n";

// The fixture's clients 1 to 5 are expected to win 100 t / 231 < 5 times
// over the study: their p-values are simulated, marked in the table beside
// the digits, which keep their column, and in the JSON.
TEST(SimulatedDispersion, IsMarkedInTheTableAndTheJson)
{
    const study::summary s = study::summarize(results_of(ten_clients, 1, client_2_wins_in({})));
    const std::string table = text_of(study::print_table, s);
    const std::vector<std::string> rows = dispersion_rows(table, ten_clients.size());
    ASSERT_EQ(rows.size(), 11u);
    const std::size_t mark = rows[0].find("p-value") + 7;
    for (std::size_t i = 0; i < ten_clients.size(); i++) {
        SCOPED_TRACE(rows[i + 1]);
        ASSERT_EQ(rows[i + 1].size(), rows[0].size());
        EXPECT_EQ(rows[i + 1][mark], i < 5 ? '*' : ' ');
        EXPECT_NE(rows[i + 1][mark - 1], ' ');
    }
    EXPECT_NE(table.find(footnote), std::string::npos) << table;
    EXPECT_EQ(table.find(footnote), table.find("(*"));

    const json j = json::parse(text_of(study::print_json, s));
    double smallest = 1;
    for (std::size_t i = 0; i < ten_clients.size(); i++) {
        const json &c = j.at("clients").at(i);
        EXPECT_EQ(c.at("dispersion_p_simulated"), i < 5) << i;
        EXPECT_EQ(c.at("dispersion_p_value").get<double>(), s.clients[i].dispersion_p_value);
        smallest = std::min(smallest, c.at("dispersion_p_value").get<double>());
    }
    EXPECT_NEAR(j.at("clients").at(1).at("dispersion_p_value").get<double>(), 0.838262890238487, simulation_noise);
    // The verdict over all clients takes the simulated p-values as they are.
    EXPECT_EQ(j.at("dispersion_p_value_any").get<double>(), std::min(1.0, 10 * smallest));
}

// The law is simulated once for each client's tickets, in list order, and
// for at most 1,000 different tickets: 1,100 clients of 1 to 1,100
// tickets and then 100 more of 1 to 100, a seed of one lottery.  The last
// hundred share the laws of the first, and get the p-value each would get
// alone; clients 1,001 to 1,100 get none, said under the table.
TEST(SimulatedDispersion, IsDrawnOnceForEachTicketsAndForAtMostAThousand)
{
    counts pool;
    for (std::int64_t t = 1; t <= 1100; t++)
        pool.push_back(t);
    for (std::int64_t t = 1; t <= 100; t++)
        pool.push_back(t);
    counts wins(pool.size(), 0);
    wins[1099] = 1;
    const std::int64_t total = std::accumulate(pool.begin(), pool.end(), std::int64_t{0});
    const study::summary s = study::summarize(results_of(pool, 1, wins));
    for (std::size_t i = 0; i < pool.size(); i++) {
        SCOPED_TRACE("client " + std::to_string(i + 1));
        const study::client_summary &c = s.clients[i];
        EXPECT_FALSE(std::isnan(c.dispersion));
        const bool past = i >= 1000 && i < 1100;
        EXPECT_EQ(c.dispersion_p_simulated, !past);
        if (past)
            EXPECT_TRUE(std::isnan(c.dispersion_p_value));
        else
            EXPECT_EQ(c.dispersion_p_value, study::simulated_dispersion_p_value(c.dispersion, 1, 1, pool[i], total));
    }
    EXPECT_EQ(s.clients[1100].dispersion_p_value, s.clients[0].dispersion_p_value);
    const std::string table = text_of(study::print_table, s);
    EXPECT_NE(table.find("(- past the first 1,000 different tickets that need a simulation: none is drawn\n"
                         " for more)\n"),
              std::string::npos)
        << table;
    const json j = json::parse(text_of(study::print_json, s));
    EXPECT_TRUE(j.at("clients").at(1000).at("dispersion_p_value").is_null());
    EXPECT_EQ(j.at("clients").at(1000).at("dispersion_p_simulated"), false);

    // Under the bound, no such line.
    const counts few(pool.begin(), pool.begin() + 1000);
    counts few_wins(few.size(), 0);
    few_wins[999] = 1;
    EXPECT_EQ(text_of(study::print_table, study::summarize(results_of(few, 1, few_wins))).find("(- past"),
              std::string::npos);
}

TEST(GammaDispersion, IsNotMarked)
{
    counts first(16, 1);
    first.insert(first.end(), {0, 0, 2, 2});
    const study::summary s = study::summarize(results_of({1, 3}, 4, two_clients(4, first)));
    const std::string table = text_of(study::print_table, s);
    for (const std::string &row : dispersion_rows(table, 2))
        EXPECT_EQ(row.find('*'), std::string::npos) << row;
    EXPECT_EQ(table.find("(*"), std::string::npos) << table;
    const json j = json::parse(text_of(study::print_json, s));
    for (const json &c : j.at("clients"))
        EXPECT_EQ(c.at("dispersion_p_simulated"), false);
}

// One lottery a seed: the dispersion is a function of the total wins S,
// binomial in the seeds with the client's share (growing with S below one
// half, falling above), so that its p-value is 2 min(P(S <= s),
// P(S >= s)) exactly: R's 2 * pbinom(19, 1000, 50/5050, lower.tail =
// FALSE) and 2 * pbinom(2, 1000, 50/5050).  The gamma law's tail there is
// too light: below 10^-3 in 3.8 times as many fair studies.
TEST(OneLotteryDispersion, IsTheBinomialLawsExactly)
{
    const struct {
        std::int64_t won;
        double p;
    } cases[] = {{20, 0.005898306842373047}, {2, 0.0058160739920301574}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.won);
        counts first(1000, 0);
        std::fill_n(first.begin(), c.won, 1);
        const study::summary s = study::summarize(results_of({50, 5000}, 1, two_clients(1, first)));
        for (const study::client_summary &cs : s.clients) {
            EXPECT_FALSE(cs.dispersion_p_simulated);
            EXPECT_NEAR(cs.dispersion_p_value, c.p, 1e-12 * c.p);
            EXPECT_NEAR(cs.dispersion_log10_p_value, std::log10(c.p), 1e-12);
        }
    }
}

// A p-value below the smallest double keeps its logarithm, in the JSON
// and in the table's cells: the client of 1 ticket in 100 winning all of
// 1,000 seeds of a lottery has 2 x 0.01^1000 (R's (log(2) + pbinom(999,
// 1000, 0.01, lower.tail = FALSE, log.p = TRUE)) / log(10), -1999.69897),
// and so has the other client; the verdict over both is twice that.
TEST(OneLotteryDispersion, KeepsTheLogarithmOfAPValueThatUnderflows)
{
    const study::summary s = study::summarize(results_of({1, 99}, 1, two_clients(1, counts(1000, 1))));
    for (const study::client_summary &c : s.clients) {
        EXPECT_EQ(c.dispersion_p_value, 0);
        EXPECT_NEAR(c.dispersion_log10_p_value, -1999.69897, 1e-5);
    }
    EXPECT_NEAR(s.dispersion_log10_p_any, -1999.69897 + std::log10(2.0), 1e-5);
    const std::string table = text_of(study::print_table, s);
    for (const std::string &row : dispersion_rows(table, 2)) {
        if (row.find("dispersion") == std::string::npos) {
            EXPECT_NE(row.find(" 2.0e-2000 "), std::string::npos) << row;
        }
    }
    EXPECT_NE(table.find("dispersion, any client: p-value 4.0e-2000 "), std::string::npos) << table;
    const json j = json::parse(text_of(study::print_json, s));
    EXPECT_EQ(j.at("clients").at(0).at("dispersion_p_value").get<double>(), 0);
    EXPECT_NEAR(j.at("clients").at(0).at("dispersion_log10_p_value").get<double>(), -1999.69897, 1e-5);
    EXPECT_EQ(j.at("dispersion_p_value_any").get<double>(), 0);
    EXPECT_NEAR(j.at("dispersion_log10_p_value_any").get<double>(), -1999.39794, 1e-5);
    EXPECT_TRUE(j.at("memory_log10_p_value_any").is_null());
}

// --- The level on fair studies ---------------------------------------------------

// The winner of a fair lottery of splitmix64's unbiased draws.
std::size_t fair_winner(std::uint64_t &state, const counts &pool, std::int64_t total)
{
    const std::int64_t draw = static_cast<std::int64_t>(splitmix64_below(state, static_cast<std::uint64_t>(total)));
    std::size_t w = 0;
    for (std::int64_t sum = pool[0]; sum <= draw; sum += pool[++w]) {
    }
    return w;
}

std::int64_t total_of(const counts &pool)
{
    std::int64_t total = 0;
    for (std::int64_t t : pool)
        total += t;
    return total;
}

// Each study of a level's test starts from a seed of its own.
std::uint64_t study_state(int study)
{
    return static_cast<std::uint64_t>(study) * 0x2545f4914f6cdd1d + 1;
}

struct level_case {
    const char *name;
    counts pool;
    std::int64_t lotteries, seeds;
    int studies;
};

KIT_PRINTS_NAME(level_case);

class DispersionLevel : public testing::TestWithParam<level_case> {};

// Fair studies of the stand-in generator, summed up as lottery-study sums
// them: every client's p-value, simulated or not, and the verdict over all
// clients reject at 0.05 in about 5 % of them or less.  Of studies of one
// lottery a seed, only the simulated p-values are counted here: the gamma
// law's there lie between 6 and 7 % (OneLotteryLevel computes them
// exactly), too near the bound for a few hundred studies to tell.  The
// seeds are fixed, so the counts are the same on every run.
TEST_P(DispersionLevel, RejectsFairStudiesAtMostAsOftenAsItsLevel)
{
    const level_case &c = GetParam();
    const std::size_t k = c.pool.size();
    const std::int64_t total = total_of(c.pool);
    std::vector<int> below(k, 0), simulated(k, 0);
    int any = 0;
    for (int study = 1; study <= c.studies; study++) {
        std::uint64_t state = study_state(study);
        counts wins(static_cast<std::size_t>(c.seeds) * k, 0);
        for (std::int64_t j = 0; j < c.seeds; j++)
            for (std::int64_t l = 0; l < c.lotteries; l++)
                wins[static_cast<std::size_t>(j) * k + fair_winner(state, c.pool, total)]++;
        const study::summary s = study::summarize(results_of(c.pool, c.lotteries, wins));
        for (std::size_t i = 0; i < k; i++) {
            below[i] += s.clients[i].dispersion_p_value < 0.05 ? 1 : 0;
            simulated[i] += s.clients[i].dispersion_p_simulated ? 1 : 0;
        }
        any += s.dispersion_p_any < 0.05 ? 1 : 0;
    }
    for (std::size_t i = 0; i < k; i++) {
        SCOPED_TRACE("client " + std::to_string(i + 1));
        // The rule is the same in every study of the case.
        EXPECT_TRUE(simulated[i] == 0 || simulated[i] == c.studies);
        EXPECT_EQ(simulated[i] > 0, !study::dispersion_law_holds(c.seeds, c.lotteries, c.pool[i], total));
        RecordProperty("client_" + std::to_string(i + 1) + "_below_0_05", below[i]);
        if (c.lotteries > 1 || simulated[i] > 0) {
            EXPECT_LE(below[i], c.studies * 7 / 100) << below[i] << " of " << c.studies;
        }
    }
    RecordProperty("any_below_0_05", any);
    if (c.lotteries > 1) {
        EXPECT_LE(any, c.studies * 6 / 100) << any << " of " << c.studies;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pools, DispersionLevel,
    testing::Values(level_case{"ten_clients_short", ten_clients, 1, 100, 400},
                    level_case{"three_clients_long", {25, 100, 50}, 100, 100, 1000},
                    level_case{"ten_clients_long", ten_clients, 100, 100, 1000}),
    kit::case_name());

struct one_lottery_case {
    const char *name;
    counts pool;
};

KIT_PRINTS_NAME(one_lottery_case);

class OneLotteryLevel : public testing::TestWithParam<one_lottery_case> {};

// 100 seeds of a lottery each: a client's dispersion grows with its total
// wins S, binomial in 100 trials of its share, so that its p-value is one
// of 101, and the chance that it falls below a level is a sum over the
// binomial law, exact.  Each client's p-value at S wins is the summary's
// of the client and the rest of the pool.  Below 0.05 the gamma law's
// chance is at most 7 %; the simulation's is at most the level, that of
// an exact test of a discrete law, give or take its noise.  The verdict
// over all clients is counted on 100,000 fair studies of the stand-in
// generator, each a table look-up, and is below 0.05 in at most 6 %.
TEST_P(OneLotteryLevel, IsTheBinomialLawsChance)
{
    const one_lottery_case &c = GetParam();
    const std::size_t k = c.pool.size();
    const std::int64_t seeds = 100, total = total_of(c.pool);
    std::vector<std::vector<double>> p_at(k);
    for (std::size_t i = 0; i < k; i++) {
        SCOPED_TRACE("client " + std::to_string(i + 1));
        const std::int64_t t = c.pool[i];
        const double share = static_cast<double>(t) / static_cast<double>(total);
        bool simulated = false;
        double below_0_05 = 0, below_0_01 = 0;
        for (std::int64_t wins = 0; wins <= seeds; wins++) {
            counts first(static_cast<std::size_t>(seeds), 0);
            std::fill_n(first.begin(), wins, 1);
            const study::client_summary cs =
                study::summarize(results_of({t, total - t}, 1, two_clients(1, first))).clients[0];
            simulated = cs.dispersion_p_simulated;
            p_at[i].push_back(cs.dispersion_p_value);
            const double s = static_cast<double>(seeds), w = static_cast<double>(wins);
            const double chance = std::exp(std::lgamma(s + 1) - std::lgamma(w + 1) - std::lgamma(s - w + 1) +
                                           w * std::log(share) + (s - w) * std::log1p(-share));
            below_0_05 += cs.dispersion_p_value < 0.05 ? chance : 0;
            below_0_01 += cs.dispersion_p_value < 0.01 ? chance : 0;
        }
        RecordProperty("client_" + std::to_string(i + 1) + "_below_0_05", std::to_string(below_0_05));
        RecordProperty("client_" + std::to_string(i + 1) + "_below_0_01", std::to_string(below_0_01));
        EXPECT_LE(below_0_05, 0.07);
        if (simulated) {
            EXPECT_LE(below_0_05, 0.05 * 1.1);
            EXPECT_LE(below_0_01, 0.01 * 1.1);
        }
    }
    const int studies = 100000;
    int any = 0;
    std::vector<std::size_t> wins(k);
    for (int study = 1; study <= studies; study++) {
        std::uint64_t state = study_state(study);
        std::fill(wins.begin(), wins.end(), 0);
        for (std::int64_t j = 0; j < seeds; j++)
            wins[fair_winner(state, c.pool, total)]++;
        double smallest = 1;
        for (std::size_t i = 0; i < k; i++)
            smallest = std::min(smallest, p_at[i][wins[i]]);
        any += smallest * static_cast<double>(k) < 0.05 ? 1 : 0;
    }
    RecordProperty("any_below_0_05", any);
    EXPECT_LE(any, studies * 6 / 100) << any << " of " << studies;
}

INSTANTIATE_TEST_SUITE_P(Pools, OneLotteryLevel,
                         testing::Values(one_lottery_case{"three_clients", {25, 100, 50}},
                                         one_lottery_case{"ten_clients", ten_clients}),
                         kit::case_name());

}  // namespace
