// lottery-report --changing-pool: the reader's rule for a pool that
// changes and its faults at their lines, the shares against every outcome
// of small traces counted apart, and a fixed pool read with the option.

#include "kit.h"
#include "pool_shares.h"
#include "tail_law.h"
#include "trace.h"
#include "waits.h"
#include "report_support.h"
#include "run.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;
using pool = std::vector<long long>;

// The trace with its line `number` (from 1) replaced by `text`.
std::string with_line(const std::string &trace, int number, const std::string &text)
{
    std::string out;
    std::size_t at = 0;
    for (int n = 1; at < trace.size(); n++) {
        const std::size_t end = trace.find('\n', at);
        out += (n == number ? text : trace.substr(at, end - at)) + "\n";
        at = end + 1;
    }
    return out;
}

// Three lotteries of three clients: client 3 arrives at lottery 2 and
// client 1 leaves at lottery 3.  Clients 1, 3 and 3 win.
const std::vector<pool> arriving = {{1, 1, 0}, {1, 2, 1}, {0, 1, 3}};
const std::string arriving_trace = changing_trace({1, 1, 0}, arriving, {0, 3, 2});
// Lottery 3's draw 3 was client 3's with 1 ticket in lottery 2's pool.

// --- The reader ------------------------------------------------------------

TEST(ChangingPool, ReadsListingsWhoseTicketsChange)
{
    run_result r = report_on(arriving_trace, {"--changing-pool", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j["lotteries"], 3);
    EXPECT_EQ(j["pool_changes"], 2);
    const std::vector<long long> first = {1, 1, 0}, last = {0, 1, 3}, wins = {1, 0, 2};
    for (std::size_t i = 0; i < 3; i++) {
        EXPECT_EQ(j["clients"][i]["tickets"], first[i]);
        EXPECT_EQ(j["clients"][i]["tickets_last"], last[i]);
        EXPECT_EQ(j["clients"][i]["wins"], wins[i]);
    }
}

struct fault {
    const char *name;
    std::string trace;
    std::vector<std::string> args;
    int line;
    const char *says;
};

KIT_PRINTS_NAME(fault);

class ChangingFault : public testing::TestWithParam<fault> {};

TEST_P(ChangingFault, IsNamedAtItsLine)
{
    const fault &f = GetParam();
    run_result r = report_on(f.trace, f.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string lead = "lottery-report: standard input: line " + std::to_string(f.line) + ": ";
    EXPECT_EQ(r.err.rfind(lead, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(f.says), std::string::npos) << r.err;
}

const std::vector<std::string> changing = {"--changing-pool"};

// A scheduler that keeps drawing from the old pool after a change while
// its listing shows the new one: lottery 3 lists [1, 3] (or [1, 1]) but
// draws from lottery 2's [2, 1], so that its draw 1 names client 1 with 2
// tickets (its draw 2, client 2 with 1).
const std::string stale_start = "List: [2:0] [1:0] \n"
                                "List: [2:0] [1:0] \nwinner: 0 2\n\n"
                                "List: [2:1] [1:0] \nwinner: 2 1\n\n";
const std::string stale_holder = stale_start + "List: [1:1] [3:1] \nwinner: 1 2\n\nList: [1:2] [3:1] \nwinner: 0 2\n\n";
const std::string stale_total = stale_start + "List: [1:1] [1:1] \nwinner: 2 1\n\n";

// Lottery t's listing is line 3t - 1, its winner line 3t.
INSTANTIATE_TEST_SUITE_P(
    Traces, ChangingFault,
    testing::Values(
        fault{"change_without_the_option", arriving_trace, {}, 5,
              "client 2 with 2 tickets; it holds 1 (lottery-report --changing-pool reads a pool that changes)"},
        fault{"fewer_clients", with_line(arriving_trace, 5, "List: [1:1] [2:0] "), changing, 5,
              "shows 2 clients; the pool has 3"},
        fault{"total_of_0", with_line(arriving_trace, 5, "List: [0:1] [0:0] [0:0] "), changing, 5,
              "holds no tickets: a lottery needs a total above 0"},
        fault{"negative_tickets", with_line(arriving_trace, 5, "List: [1:1] [-1:0] [3:0] "), changing, 5,
              "client 2 with -1 tickets"},
        fault{"wins_moved_otherwise", with_line(arriving_trace, 5, "List: [1:0] [2:1] [1:0] "), changing, 5,
              "client 1 with 0 wins; 1 counted so far"},
        fault{"winner_of_the_old_pool", with_line(arriving_trace, 9, "winner: 3 1"), changing, 9,
              "belongs to client 3, which holds 3 tickets; the winner line names 1"},
        fault{"draw_above_the_new_total", with_line(arriving_trace, 6, "winner: 4 1"), changing, 6,
              "the draw 4 of lottery 2 is outside 0 to 3"},
        fault{"stale_pool_names_the_old_holder", stale_holder, changing, 9,
              "the draw 1 of lottery 3 belongs to client 2, which holds 3 tickets; the winner line names 2"},
        fault{"stale_pool_draws_above_the_new_total", stale_total, changing, 9,
              "the draw 2 of lottery 3 is outside 0 to 1"}));

// --- The shares --------------------------------------------------------------

struct shares_case {
    const char *name;
    pool startup;
    std::vector<pool> pools;
    std::vector<long long> draws;
    std::vector<double> expected_wins, z;
    double chi_square;
    int dof;
};

KIT_PRINTS_NAME(shares_case);

class ChangingShares : public testing::TestWithParam<shares_case> {};

// Expected wins, z and the chi-square against every outcome of the trace's
// lotteries enumerated apart in exact fractions: E and the covariance of
// the wins from the outcomes' chances, the form from NumPy's pinv of it
// (/usr/bin/python3 with fractions and numpy.linalg.pinv, matrix_rank).
TEST_P(ChangingShares, AgreeWithEveryOutcomeCounted)
{
    const shares_case &c = GetParam();
    run_result r = report_on(changing_trace(c.startup, c.pools, c.draws), {"--changing-pool", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    const double n = static_cast<double>(c.pools.size());
    for (std::size_t i = 0; i < c.expected_wins.size(); i++) {
        const json &client = j["clients"][i];
        EXPECT_NEAR(client["expected_wins"].get<double>(), c.expected_wins[i], 1e-12) << "client " << i + 1;
        EXPECT_NEAR(client["expected_share"].get<double>(), c.expected_wins[i] / n, 1e-12) << "client " << i + 1;
        if (std::isnan(c.z[i]))
            EXPECT_TRUE(client["z"].is_null()) << "client " << i + 1;
        else
            EXPECT_NEAR(client["z"].get<double>(), c.z[i], 1e-12) << "client " << i + 1;
    }
    EXPECT_NEAR(j["chi_square"].get<double>(), c.chi_square, 1e-12);
    EXPECT_EQ(j["dof"], c.dof);
    // Every holder expects fewer than 5 wins: simulated.
    EXPECT_EQ(j["p_value_simulated"], true);
}

INSTANTIATE_TEST_SUITE_P(
    Traces, ChangingShares,
    testing::Values(
        // E = 3/4, 5/4, 1; variances 7/16, 11/16, 3/8.
        shares_case{"arrival_and_leaving", {1, 1, 0}, arriving, {0, 3, 2}, {0.75, 1.25, 1.0},
                    {0.3779644730092272, -1.507556722888818, 1.6329931618554523}, 3.0731707317073162, 2},
        // Clients 1 and 2 never share a lottery with 3 and 4, and client 5
        // never holds a ticket: V has two blocks, rank 2 of 5.
        shares_case{"two_groups_and_an_idle_client",
                    {1, 1, 0, 0, 0},
                    {{1, 1, 0, 0, 0}, {0, 0, 1, 2, 0}, {2, 1, 0, 0, 0}},
                    {1, 0, 0},
                    {7.0 / 6, 5.0 / 6, 1.0 / 3, 2.0 / 3, 0},
                    {(1 - 7.0 / 6) / std::sqrt(17.0 / 36), (1 - 5.0 / 6) / std::sqrt(17.0 / 36),
                     (1 - 1.0 / 3) / std::sqrt(2.0 / 9), (0 - 2.0 / 3) / std::sqrt(2.0 / 9), NAN},
                    2.0588235294117645, 2}));

// Where every holder expects 5 wins or more the p-values are the chi-square
// law's: 20 lotteries of [1, 1] and 20 of [1, 3], client 1 winning 20.
// E = 15, 25; V11 = 20/4 + 20 x 3/16 = 8.75; chi-square 25 / 8.75; SciPy:
// chi2.sf(25/8.75, 1) = 0.09096894797535765, chi2.cdf = 0.90903105202464229.
TEST(ChangingPool, PValuesFromTheChiSquareLawWhereExpectedWinsAreMany)
{
    std::vector<pool> pools(20, pool{1, 1});
    pools.insert(pools.end(), 20, pool{1, 3});
    std::vector<long long> draws;
    for (int t = 0; t < 40; t++)
        draws.push_back(t < 10 ? 0 : t < 20 ? 1 : t < 30 ? 0 : 3);
    run_result r = report_on(changing_trace({1, 1}, pools, draws), {"--changing-pool", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    EXPECT_NEAR(j["chi_square"].get<double>(), 25 / 8.75, 1e-12);
    EXPECT_EQ(j["dof"], 1);
    EXPECT_NEAR(j["p_value"].get<double>(), 0.09096894797535765, 1e-12);
    EXPECT_NEAR(j["p_value_even"].get<double>(), 0.90903105202464229, 1e-12);
    EXPECT_NEAR(j["log10_p_value"].get<double>(), std::log10(0.09096894797535765), 1e-12);
    EXPECT_EQ(j["p_value_simulated"], false);
    EXPECT_EQ(j["pool_changes"], 1);
}

// For a fixed pool the quadratic form is Pearson's statistic: 1000
// lotteries of [25, 100, 50] won 152, 524, 324 times give, in exact
// fractions, sum (W - E)^2 / E = 9.652.
TEST(ChangingPool, QuadraticFormOfAFixedPoolIsPearsons)
{
    const std::vector<trace::stretch> pools = {{0, 175, {25, 100, 50}}};
    const lottery::pool_sums s = lottery::sums_of(pools, 1000);
    const std::vector<double> wins = {152, 524, 324};
    std::vector<double> deviation;
    for (std::size_t i = 0; i < 3; i++)
        deviation.push_back(wins[i] - s.expected[i]);
    const lottery::quadratic q = lottery::quadratic_form(s, deviation);
    EXPECT_EQ(q.rank, 2);
    EXPECT_NEAR(q.value, 9.652, 9.652 * 1e-12);
    EXPECT_NEAR(q.value, lottery::pearson({25, 100, 50}, {152, 524, 324}).chi_square, 9.652 * 1e-12);
}

// --- A fixed pool read with the option ----------------------------------------

TEST(ChangingPool, FixedPoolGivesTheSameReport)
{
    std::vector<long long> wins;
    const std::string trace = synthetic_trace({25, 100, 50, 0, 3}, 3000, wins);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--json"}, {"--json", "--lags", "4"}, {}, {"--lags", "4"}}) {
        run_result fixed = report_on(trace, args);
        std::vector<std::string> with = args;
        with.push_back("--changing-pool");
        run_result read = report_on(trace, with);
        ASSERT_EQ(fixed.status, 0) << fixed.err;
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_EQ(read.out, fixed.out);
    }
    const json j = json::parse(report_on(trace, {"--json", "--changing-pool"}).out);
    EXPECT_EQ(j["pool_changes"], 0);
    EXPECT_EQ(j["clients"][1]["tickets_last"], 100);
    EXPECT_NEAR(j["clients"][1]["expected_wins"].get<double>(), 3000.0 * 100 / 178, 1e-9);
}

// --- The seed and the figures not computed yet ---------------------------------

// Each draw is the generator's value modulo its own lottery's total.
TEST(ChangingPool, SeedChecksEachDrawBelowItsLotterysTotal)
{
    std::vector<pool> pools;
    std::vector<long long> draws;
    srandom(7);
    for (int t = 0; t < 60; t++) {
        pools.push_back(t < 20 ? pool{3, 1} : t < 40 ? pool{0, 5} : pool{4, 9});
        draws.push_back(random() % (pools.back()[0] + pools.back()[1]));
    }
    const std::string trace = changing_trace({3, 1}, pools, draws);
    run_result r = report_on(trace, {"--changing-pool", "--seed", "7"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = report_on(trace, {"--changing-pool", "--seed", "8"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("that seed 8 gives"), std::string::npos) << r.err;
}

// The droughts count only the lotteries a client held tickets in; their
// chances against every outcome enumerated in exact fractions (the share
// of outcomes, weighted by their chances, whose longest run of held
// lotteries lost is at least as long; /usr/bin/python3 with fractions).
struct drought_case {
    const char *name;
    std::string trace;
    std::vector<long long> droughts;
    std::vector<double> chances;
};

KIT_PRINTS_NAME(drought_case);

class ChangingDroughts : public testing::TestWithParam<drought_case> {};

TEST_P(ChangingDroughts, AgreeWithEveryOutcomeCounted)
{
    const drought_case &c = GetParam();
    run_result r = report_on(c.trace, {"--changing-pool", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    double smallest = 1;
    for (std::size_t i = 0; i < c.droughts.size(); i++) {
        const json &client = j["clients"][i];
        EXPECT_EQ(client["longest_drought"], c.droughts[i]) << "client " << i + 1;
        EXPECT_NEAR(client["drought_p_value"].get<double>(), c.chances[i], 1e-12) << "client " << i + 1;
        smallest = std::min(smallest, c.chances[i]);
    }
    EXPECT_NEAR(j["drought_p_value_any"].get<double>(), std::min(1.0, smallest * static_cast<double>(c.droughts.size())),
                1e-12);
}

// Eight lotteries: three of [1, 1], two of [0, 2], three of [3, 1]; the
// winners 2, 2, 1, 2, 2, 1, 1, 1.  Client 1 loses lotteries 1 and 2 (its
// losses of 4 and 5 it held no tickets in), client 2 lotteries 6 to 8.
const std::vector<pool> eight = {{1, 1}, {1, 1}, {1, 1}, {0, 2}, {0, 2}, {3, 1}, {3, 1}, {3, 1}};

INSTANTIATE_TEST_SUITE_P(
    Traces, ChangingDroughts,
    testing::Values(
        // 7/8, 3/16, 1: client 3 won both lotteries it held tickets in.
        drought_case{"arrival_and_leaving", arriving_trace, {1, 3, 0}, {0.875, 0.1875, 1.0}},
        // 251/512 and 253/512.
        drought_case{"a_client_away", changing_trace({1, 1}, eight, {1, 1, 0, 0, 1, 0, 1, 2}), {2, 3},
                     {251.0 / 512, 253.0 / 512}}));

// The drought chance of a single stretch is the fixed pool's, which is
// found by another recurrence, and a starved client's is found where it is
// below the smallest double, from its logarithm.
TEST(ChangingPool, DroughtChanceOfOneStretchIsTheFixedPools)
{
    const std::vector<trace::stretch> one = {{0, 175, {25, 100, 50}}};
    for (const long long d : {1, 7, 20, 60}) {
        const lottery::drought_chance_of c = lottery::held_drought_chance(one, 1000, 0, d);
        EXPECT_NEAR(c.p, lottery::drought_chance(1000, d, 25.0 / 175), 1e-12) << d;
    }
    // Two clients of one ticket each, 2000 lotteries: a drought of all of
    // them, 2^-2000, log10 = -2000 log10(2) = -602.05999132796239.
    const std::vector<trace::stretch> even = {{0, 2, {1, 1}}, {1000, 4, {2, 2}}};
    const lottery::drought_chance_of c = lottery::held_drought_chance(even, 2000, 0, 2000);
    EXPECT_EQ(c.p, 0);
    EXPECT_NEAR(c.log10_p, -602.05999132796239, 1e-9);
}

TEST(ChangingPool, EveryOutputIsWrittenForAChangingPool)
{
    const scratch_folder dir;
    const std::vector<std::string> files = {"shares.svg", "shares.csv", "waits.svg", "waits.csv",
                                            "lags.svg",   "lags.csv",   "page.html"};
    const std::vector<std::string> options = {"--svg",     "--csv",     "--wait-svg", "--wait-csv",
                                              "--lag-svg", "--lag-csv", "--html"};
    std::vector<std::string> args = {"--changing-pool", "--lags", "1"};
    for (std::size_t i = 0; i < files.size(); i++) {
        args.push_back(options[i]);
        args.push_back(dir.in(files[i]));
    }
    const run_result r = report_on(arriving_trace, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("pool changes: 2 lotteries"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("not computed"), std::string::npos) << r.out;
    for (const std::string &file : files) {
        std::ifstream in(dir.in(file));
        EXPECT_TRUE(in.good()) << file;
        EXPECT_NE(in.peek(), std::ifstream::traits_type::eof()) << file;
    }
}

// --- The waits and the memory test ---------------------------------------------

// A fair trace of `n` lotteries whose pool changes every `every`
// lotteries, each client's tickets drawn from 0 to 4 (the total kept
// above 0), the draws from the tests' own generator.
struct random_trace {
    std::vector<pool> pools;
    std::vector<long long> draws;
    std::string text;
};

random_trace changing_random(std::size_t clients, int n, int every, std::uint64_t seed)
{
    std::mt19937_64 g(seed);
    random_trace t;
    pool now(clients, 2);
    for (int k = 0; k < n; k++) {
        if (k > 0 && k % every == 0)
            do
                for (long long &x : now)
                    x = static_cast<long long>(g() % 5);
            while (std::accumulate(now.begin(), now.end(), 0LL) == 0);
        t.pools.push_back(now);
        t.draws.push_back(static_cast<long long>(g() % static_cast<std::uint64_t>(std::accumulate(now.begin(), now.end(), 0LL))));
    }
    t.text = changing_trace(t.pools[0], t.pools, t.draws);
    return t;
}

trace::reader read_changing(const std::string &text)
{
    trace::reader r;
    r.changing_pool = true;
    EXPECT_TRUE(r.feed(text.data(), text.size()) && r.finish()) << r.error();
    return r;
}

using share = std::pair<long long, long long>;  // tickets / total in lowest terms

share lowest(long long t, long long total)
{
    const long long g = std::gcd(t, total);
    return {t / g, total / g};
}

// Every client's trials counted lottery by lottery, apart from the reader:
// (client, wait, share) -> trials, the wait being the lotteries it held
// tickets in and lost since its last win.
std::map<std::tuple<std::size_t, long long, share>, long long> counted_trials(const random_trace &t)
{
    std::map<std::tuple<std::size_t, long long, share>, long long> trials;
    std::vector<long long> wait(t.pools[0].size(), 0);
    for (std::size_t k = 0; k < t.pools.size(); k++) {
        const long long total = std::accumulate(t.pools[k].begin(), t.pools[k].end(), 0LL);
        const std::size_t w = holder(t.pools[k], t.draws[k]);
        for (std::size_t i = 0; i < wait.size(); i++) {
            if (t.pools[k][i] == 0)
                continue;
            trials[{i, wait[i], lowest(t.pools[k][i], total)}]++;
            wait[i] = i == w ? 0 : wait[i] + 1;
        }
    }
    return trials;
}

// The reader's runs of trials, each spread over its waits 0 to its end.
std::map<std::tuple<std::size_t, long long, share>, long long> runs_spread(const trace::reader &r)
{
    std::map<std::tuple<std::size_t, long long, share>, long long> trials;
    for (std::size_t i = 0; i < r.clients().size(); i++)
        for (const lottery::held_run &run : r.held_runs(i))
            for (long long k = 0; k <= run.end; k++)
                trials[{i, k, lowest(run.tickets, run.total)}] += run.count;
    std::erase_if(trials, [](const auto &entry) { return entry.second == 0; });
    return trials;
}

TEST(ChangingWaits, RunsHoldEveryTrialAtItsWaitWithItsShare)
{
    for (const auto &[clients, n, every] :
         {std::tuple<std::size_t, int, int>{3, 400, 37}, {4, 2000, 5}, {2, 300, 1}, {5, 3000, 700}}) {
        const random_trace t = changing_random(clients, n, every, static_cast<std::uint64_t>(11 + n));
        const trace::reader r = read_changing(t.text);
        EXPECT_GT(r.pool_changes(), 0);
        EXPECT_EQ(runs_spread(r), counted_trials(t)) << clients << " clients, a change every " << every;
    }
}

// Three lotteries: client 1 holds 1/2 and 1/4 and wins once, client 2
// 1/2, 1/2 and 1/4 and never wins, client 3 1/4 and 3/4 and wins both.
// None fills a bin: each p-value is the two-sided one of its wins under
// the sum of its trials' laws, every outcome enumerated in fractions
// (/usr/bin/python3, fractions and itertools.product): 1, 1/4 and 3/8.
// The verdict: 1/4 times 3.
TEST(ChangingWaits, MemoryOfTrialsShortOfABinIsExact)
{
    run_result r = report_on(arriving_trace, {"--changing-pool", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    const std::vector<double> p = {1, 0.25, 0.375};
    for (std::size_t i = 0; i < 3; i++) {
        const json &c = j["clients"][i];
        EXPECT_NEAR(c["memory_p_value"].get<double>(), p[i], 1e-12) << "client " << i + 1;
        EXPECT_EQ(c["memory_p_exact"], true);
        EXPECT_EQ(c["memory_dof"], 1);
        EXPECT_TRUE(c["geometric_wait_mean"].is_null());
        EXPECT_TRUE(c["geometric_wait_q99"].is_null());
    }
    EXPECT_NEAR(j["memory_p_value_any"].get<double>(), 0.75, 1e-12);
    // Client 3: two trials, both won; the wait mean by the product-limit
    // estimate is 0 and its 99% wait 0.
    EXPECT_EQ(j["clients"][2]["wait_mean"], 0);
    EXPECT_EQ(j["clients"][2]["wait_q99"], 0);
}

// The sum of binomial laws against every outcome enumerated: one share
// is the binomial law's own p-value; 2 trials of 1/2 and 3 of 1/5 (in
// fractions, /usr/bin/python3 with itertools.product over the outcomes):
// the p-values of 0 to 5 wins 0.158, 1, 0.648, 0.304, 0.03, 0.002.
TEST(ChangingWaits, SumOfBinomialLawsTwoSided)
{
    for (long long w : {0, 3, 7, 12})
        EXPECT_NEAR(lottery::sum_two_sided(w, {{12, 1, 3}}), enumerated_binomial_p(w, 12, 1, 3), 1e-12) << w;
    const std::vector<double> expected = {0.158, 1, 0.648, 0.304, 0.03, 0.002};
    for (long long w = 0; w <= 5; w++)
        EXPECT_NEAR(lottery::sum_two_sided(w, {{2, 1, 2}, {3, 1, 5}}), expected[static_cast<std::size_t>(w)], 1e-12) << w;
}

// A share that never changes, taken as runs, gives the fixed pool's test:
// the same bins, the same statistic and p-value, thin shares too.
TEST(ChangingWaits, OneShareAsRunsIsTheFixedPoolsTest)
{
    for (const pool &tickets : {pool{25, 100, 50}, pool{3, 97}, pool{1, 1, 1, 1, 60}}) {
        std::vector<long long> wins;
        const std::string text = synthetic_trace(tickets, 20000, wins);
        trace::reader r;
        ASSERT_TRUE(r.feed(text.data(), text.size()) && r.finish());
        for (std::size_t i = 0; i < tickets.size(); i++) {
            const trace::client &c = r.clients()[i];
            lottery::client_waits w;
            lottery::add_waits(w, c, r.lotteries());
            std::vector<lottery::held_run> runs;
            for (const auto &[wait, count] : c.waits.pairs())
                runs.push_back({wait, count, c.tickets, r.total()});
            const long long u = r.lotteries() - c.last_win;
            if (u > 0)
                runs.push_back({u - 1, 1, c.tickets, r.total()});
            const lottery::memory_test fixed = lottery::test_memory(w, c.tickets, r.total());
            const lottery::memory_test held = lottery::test_changing_memory(w, runs);
            ASSERT_EQ(held.bins.size(), fixed.bins.size()) << "client " << i + 1;
            for (std::size_t b = 0; b < fixed.bins.size(); b++) {
                EXPECT_EQ(held.bins[b].wait_from, fixed.bins[b].wait_from);
                EXPECT_EQ(held.bins[b].wait_to, fixed.bins[b].wait_to);
                EXPECT_EQ(held.bins[b].trials, fixed.bins[b].trials);
                EXPECT_EQ(held.bins[b].wins, fixed.bins[b].wins);
                EXPECT_EQ(held.bins[b].runs, fixed.bins[b].runs);
            }
            EXPECT_EQ(held.dof, fixed.dof);
            EXPECT_NEAR(held.chi_square, fixed.chi_square, 1e-9 * fixed.chi_square);
            // Below memory_exact_below the fixed pool takes the exact law.
            if (fixed.p_value > lottery::memory_exact_below) {
                EXPECT_NEAR(held.p_value, fixed.p_value, 1e-9) << "client " << i + 1;
            }
        }
    }
}

// Below memory_exact_below a thin share takes the exact law of the sum of
// its bins' terms: given as runs of one share, each bin's law a sum of
// binomial laws, it is the fixed pool's law of binomial terms.  The waits
// of a share of 3/100 are geometric but for a part drawn evenly from 0 to
// 59, which the test finds at 1e-3 to 1e-9.
TEST(ChangingWaits, FarTailOfOneShareAsRunsIsTheFixedPoolsExactLaw)
{
    for (const int uneven : {14, 18, 22}) {
        std::mt19937_64 g(7);
        lottery::client_waits w;
        std::vector<lottery::held_run> runs;
        for (int k = 0; k < 400; k++) {
            std::int64_t wait = 0;
            if (static_cast<int>(g() % 100) < 2 * uneven)
                wait = static_cast<std::int64_t>(g() % 60);
            else
                while (g() % 100 >= 3)
                    wait++;
            w.complete.add(wait);
        }
        for (const auto &[wait, count] : w.complete.pairs())
            runs.push_back({wait, count, 3, 100});
        const lottery::memory_test fixed = lottery::test_memory(w, 3, 100);
        const lottery::memory_test held = lottery::test_changing_memory(w, runs);
        ASSERT_LT(fixed.p_value, lottery::memory_exact_below) << uneven;
        ASSERT_GT(fixed.p_value, lottery::tail_floor) << uneven;
        EXPECT_NEAR(held.p_value, fixed.p_value, 1e-6 * fixed.p_value) << uneven;
        EXPECT_NEAR(held.log10_p_value, std::log10(fixed.p_value), 1e-6) << uneven;
    }
}

// The bins of a changing pool against the trials counted lottery by
// lottery: each bin's trials and expected wins are those of its waits;
// it closes at the first wait where both its expected wins and losses
// reach 5, but where its trials are thin (the fewest trials of their mean
// chance p to reach that, R0 = ceil(5 / min(p, q)), make a term of
// variance 2 + k4 / (pq)^2 above 2.1, the sums k4 = sum pq(1 - 6pq) and
// pq = sum pq scaled to R0), at the first where k4 <= (pq)^2 / 32 as
// well; the last takes what is left.  Its term is (W - sum p)^2 / sum pq.
struct bin_sums {
    long long n = 0;
    double p = 0, pq = 0, k4 = 0;
    void add(const bin_sums &o)
    {
        n += o.n;
        p += o.p;
        pq += o.pq;
        k4 += o.k4;
    }
    bool enough() const { return p >= 5 - 1e-9 && static_cast<double>(n) - p >= 5 - 1e-9; }
    bool thin() const
    {
        const double m = p / static_cast<double>(n), r0 = std::ceil(5 / std::min(m, 1 - m) - 1e-9);
        return k4 / static_cast<double>(n) > 0.1 * (pq / static_cast<double>(n)) * (pq / static_cast<double>(n)) * r0;
    }
    bool closes() const { return enough() && (!thin() || k4 <= pq * pq / 32); }
};

TEST(ChangingWaits, BinsCloseOnTheirTrialsOwnShares)
{
    for (const std::uint64_t seed : {5u, 6u, 7u}) {
        const random_trace t = changing_random(4, 6000, 250, seed);
        const trace::reader r = read_changing(t.text);
        const auto trials = counted_trials(t);
        const lottery::stats s = lottery::compute(r);
        for (std::size_t i = 0; i < 4; i++) {
            std::map<long long, bin_sums> at;  // the trials at each wait
            for (const auto &[key, n] : trials)
                if (std::get<0>(key) == i) {
                    const double p = static_cast<double>(std::get<2>(key).first) / static_cast<double>(std::get<2>(key).second);
                    const double c = static_cast<double>(n), pq = p * (1 - p);
                    at[std::get<1>(key)].add({n, c * p, c * pq, c * pq * (1 - 6 * pq)});
                }
            const lottery::memory_test &m = s.clients[i].memory;
            if (m.bins.empty() || !std::isnan(m.share))
                continue;  // no trials, or a share that never changed
            double chi = 0;
            for (std::size_t b = 0; b < m.bins.size(); b++) {
                const lottery::wait_bin &bin = m.bins[b];
                ASSERT_EQ(bin.runs, 1);
                bin_sums sum, before;
                for (long long k = bin.wait_from; k <= bin.wait_to; k++) {
                    before = sum;
                    sum.add(at[k]);
                }
                EXPECT_EQ(bin.trials, sum.n) << "client " << i + 1 << " bin " << b;
                EXPECT_NEAR(bin.sums.p, sum.p, 1e-9 * sum.p);
                EXPECT_NEAR(bin.sums.pq, sum.pq, 1e-9 * sum.pq);
                if (b + 1 < m.bins.size()) {
                    EXPECT_TRUE(sum.closes()) << "client " << i + 1 << " bin " << b;
                    if (before.n > 0) {
                        EXPECT_FALSE(before.closes()) << "client " << i + 1 << " bin " << b;
                    }
                }
                const double d = static_cast<double>(bin.wins) - sum.p;
                chi += d * d / sum.pq;
            }
            EXPECT_EQ(at.rbegin()->first, m.bins.back().wait_to);
            EXPECT_NEAR(m.chi_square, chi, 1e-9 * chi);
        }
    }
}

// The files of the waits for a changing pool: the CSV's rows are the
// bins, expected the mean share of their trials, z their standard scores
// whose squares add up to the statistic; the chart draws each client
// whose share changed with its expected chances as steps.
TEST(ChangingWaits, FilesOfTheWaits)
{
    const random_trace t = changing_random(3, 3000, 400, 9);
    const scratch_folder dir;
    run_result r = report_on(t.text, {"--changing-pool", "--json", "--wait-csv", dir.in("w.csv"), "--wait-svg",
                                      dir.in("w.svg")});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    std::ifstream csv(dir.in("w.csv"));
    std::string line;
    std::getline(csv, line);
    EXPECT_EQ(line, "client,tickets,wait_from,wait_to,trials,wins,chance,expected,z");
    std::vector<double> z2(3, 0);
    while (std::getline(csv, line)) {
        const std::vector<std::string> f = split(line, ',');
        const double z = real(f[8]);
        z2[static_cast<std::size_t>(whole(f[0]) - 1)] += z * z;
        EXPECT_GT(real(f[7]), 0);
        EXPECT_LT(real(f[7]), 1);
    }
    for (std::size_t i = 0; i < 3; i++) {
        const double chi = j["clients"][i]["memory_chi_square"].get<double>();
        EXPECT_NEAR(z2[i], chi, 1e-6 * chi);
        EXPECT_TRUE(j["clients"][i]["memory_p_value"].is_number());
    }
    std::ifstream svg(dir.in("w.svg"));
    std::stringstream text;
    text << svg.rdbuf();
    EXPECT_NE(text.str().find("share changed"), std::string::npos);
    EXPECT_NE(text.str().find("class=\"expected\""), std::string::npos);
}

// A client whose share never changed while others' did keeps the
// geometric law's figures and the fixed pool's test of its share.
TEST(ChangingWaits, ShareThatNeverChangedKeepsTheGeometricLaw)
{
    // [1, 1] then [2, 2]: the pool changes, both shares stay 1/2.
    std::vector<pool> pools(200, pool{1, 1});
    pools.insert(pools.end(), 200, pool{2, 2});
    std::vector<long long> draws;
    std::mt19937_64 g(3);
    for (const pool &p : pools)
        draws.push_back(static_cast<long long>(g() % static_cast<std::uint64_t>(p[0] + p[1])));
    const std::string text = changing_trace({1, 1}, pools, draws);
    const json j = json::parse(report_on(text, {"--changing-pool", "--json"}).out);
    EXPECT_EQ(j["clients"][0]["geometric_wait_mean"], 1);
    EXPECT_EQ(j["clients"][0]["geometric_wait_q99"], 6);
    // The same trace as a fixed pool of [1, 1] gives the same test.
    std::vector<pool> fixed(400, pool{1, 1});
    std::vector<long long> halved;
    for (std::size_t k = 0; k < draws.size(); k++)
        halved.push_back(k < 200 ? draws[k] : draws[k] / 2);
    const json f = json::parse(report_on(changing_trace({1, 1}, fixed, halved), {"--json"}).out);
    for (const char *key : {"memory_chi_square", "memory_p_value", "wait_mean"})
        EXPECT_EQ(j["clients"][0][key], f["clients"][0][key]) << key;
}

}  // namespace
