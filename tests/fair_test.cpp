// lottery-fair, black-box on the built program: its fair traces against
// traces worked out apart (splitmix64 and the draws in Python, hard-coded
// here, and the stand-in scheduler's fair mode it took over, restated);
// its stride traces against the rule, by hand and decision by decision;
// the refusals of its command line; its failed writes; and lottery-report
// and lottery-study on its traces.

#include "failed_writes.h"
#include "kit.h"
#include "report_support.h"
#include "run.h"
#include "scratch.h"
#include "splitmix.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using json = nlohmann::json;

const std::string fair_program = FAIR_PROGRAM;
const std::string study_program = STUDY_PROGRAM;
const char usage[] = "usage: lottery-fair [--tickets T1,T2,...] [--changes FILE] [--stride]\n"
                     "                    SEED LOTTERIES\n";

run_result fair(const std::vector<std::string> &args, const run_options &options = {})
{
    return run(fair_program, args, options);
}

std::string joined(const std::vector<long long> &pool)
{
    std::string list;
    for (long long t : pool)
        list.append(list.empty() ? "" : ",").append(std::to_string(t));
    return list;
}

long long total_of(const std::vector<long long> &pool)
{
    return std::accumulate(pool.begin(), pool.end(), 0LL);
}

// The wins each listing line of a trace shows, in order: the start-up
// listing first, then the one of each lottery.
std::vector<std::vector<long long>> listed_wins(const std::string &trace)
{
    std::vector<std::vector<long long>> out;
    for (const std::string &line : split_lines(trace)) {
        if (line.rfind("List: ", 0) != 0)
            continue;
        std::vector<long long> wins;
        for (std::size_t at = line.find(':', 5); at != std::string::npos; at = line.find(':', at + 1))
            wins.push_back(std::stoll(line.substr(at + 1)));
        out.push_back(wins);
    }
    return out;
}

// --- The fair lottery ---------------------------------------------------------

struct exact_case {
    const char *name;
    std::vector<std::string> args;
    std::string trace;
};

KIT_PRINTS_NAME(exact_case);

class Exact : public testing::TestWithParam<exact_case> {};

// splitmix64 from the state seed * 0x2545f4914f6cdd1d + 1 (mod 2^64), the
// values of the last incomplete run of the total drawn again, the draw the
// value modulo the total, in Python's integers; the seed 1 starts with
// 0x61cdf7efc8a531ca, 0x3c2e7a721a44dad3, 0xe79f92d399fe07bc.
TEST_P(Exact, TraceIsTheOneWorkedOutApartByteForByte)
{
    const exact_case &c = GetParam();
    const run_result r = fair(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.trace);
}

const std::vector<long long> lotterys{25, 100, 50};

INSTANTIATE_TEST_SUITE_P(
    Draws, Exact,
    testing::Values(
        exact_case{"two_clients_of_one_ticket", {"--tickets", "1,1", "1", "5"},
                   "List: [1:0] [1:0] \nList: [1:0] [1:0] \nwinner: 0 1\n\nList: [1:1] [1:0] \nwinner: 1 1\n\n"
                   "List: [1:1] [1:1] \nwinner: 0 1\n\nList: [1:2] [1:1] \nwinner: 1 1\n\n"
                   "List: [1:2] [1:2] \nwinner: 0 1\n\n"},
        exact_case{"client_without_tickets", {"--tickets", "2,0,1", "4", "5"},
                   "List: [2:0] [0:0] [1:0] \nList: [2:0] [0:0] [1:0] \nwinner: 2 1\n\n"
                   "List: [2:0] [0:0] [1:1] \nwinner: 1 2\n\nList: [2:1] [0:0] [1:1] \nwinner: 1 2\n\n"
                   "List: [2:2] [0:0] [1:1] \nwinner: 2 1\n\nList: [2:2] [0:0] [1:2] \nwinner: 0 2\n\n"},
        exact_case{"large_tickets", {"--tickets", "1000000000,999999999", "1", "3"},
                   "List: [1000000000:0] [999999999:0] \nList: [1000000000:0] [999999999:0] \n"
                   "winner: 663988876 1000000000\n\nList: [1000000000:1] [999999999:0] \n"
                   "winner: 1858215896 999999999\n\nList: [1000000000:1] [999999999:1] \n"
                   "winner: 1922774538 999999999\n\n"},
        exact_case{"lotterys_pool_by_default", {"7", "3"}, trace_of(lotterys, {162, 77, 135})},
        exact_case{"lotterys_pool_given", {"--tickets", "25,100,50", "7", "3"}, trace_of(lotterys, {162, 77, 135})},
        exact_case{"negative_seed", {"-5", "2"}, trace_of(lotterys, {34, 61})},
        exact_case{"negative_seed_after_dashes", {"--", "-5", "2"}, trace_of(lotterys, {34, 61})},
        exact_case{"negative_seed_after_options", {"--tickets", "25,100,50", "-5", "2"}, trace_of(lotterys, {34, 61})},
        exact_case{"largest_seed", {"9223372036854775807", "1"}, trace_of(lotterys, {128})},
        exact_case{"smallest_seed", {"-9223372036854775808", "1"}, trace_of(lotterys, {44})},
        exact_case{"no_lottery", {"--tickets", "5", "3", "0"}, "List: [5:0] \n"}),
    kit::case_name());

struct long_case {
    const char *name;
    std::vector<long long> pool;
    long long seed, lotteries;
    const char *last_listing;  // the wins after that many lotteries, counted in Python
};

KIT_PRINTS_NAME(long_case);

class LongRun : public testing::TestWithParam<long_case> {};

// One lottery more, so that the last listing shows them all; the counts
// pass through every number of digits on the way.
TEST_P(LongRun, CountsAreTheOnesWorkedOutApart)
{
    const long_case &c = GetParam();
    const run_result r = fair({"--tickets", joined(c.pool), std::to_string(c.seed), std::to_string(c.lotteries + 1)});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(1 + 3 * (c.lotteries + 1)));
    EXPECT_EQ(lines[lines.size() - 3], c.last_listing);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, LongRun,
    testing::Values(long_case{"client_without_tickets", {3, 0, 1, 6}, 5, 100000, "List: [3:29937] [0:0] [1:9791] [6:60272] "},
                    long_case{"lotterys_pool", {25, 100, 50}, 2, 1000000, "List: [25:142667] [100:570968] [50:286365] "},
                    long_case{"ten_clients", {1, 2, 3, 5, 8, 13, 21, 34, 55, 89}, 11, 200000,
                              "List: [1:842] [2:1715] [3:2627] [5:4282] [8:6819] [13:11404] [21:18277] [34:29451] "
                              "[55:47471] [89:77112] "}),
    kit::case_name());

// The stand-in scheduler's fair mode, which lottery-fair took over: the
// state seeded with the seed, one unbiased draw below the total a
// lottery, the holder found by the running sums; written plainly.
TEST(Fair, TraceIsTheStandInSchedulersFairOne)
{
    for (const std::vector<long long> &pool : {lotterys, std::vector<long long>{3, 0, 1, 6}, std::vector<long long>{7},
                                               std::vector<long long>{1, 2, 3, 5, 8, 13, 21, 34, 55, 89}})
        for (long long seed : {1LL, 2LL, 42LL, -7LL, 2147483647LL}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", pool " + joined(pool));
            std::uint64_t state = lottery::splitmix64_state(seed);
            std::vector<long long> draws;
            for (int k = 0; k < 3000; k++)
                draws.push_back(static_cast<long long>(
                    lottery::splitmix64_below(state, static_cast<std::uint64_t>(total_of(pool)))));
            const run_result r = fair({"--tickets", joined(pool), std::to_string(seed), "3000"});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.out == trace_of(pool, draws));
        }
}

// A pool of the most clients with the most tickets: a listing line longer
// than the output's block, and draws that show more of each value than a
// small total does (Python's, again).
TEST(Fair, LargestPoolIsWrittenWhole)
{
    const std::vector<long long> pool(10000, 1000000000);
    const run_result r = fair({"--tickets", joined(pool), "3", "3"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto winners = winner_lines(r.out);
    ASSERT_EQ(winners.size(), 3u);
    EXPECT_EQ(winners[0].first, 2006528339632);
    EXPECT_EQ(winners[1].first, 1034407418174);
    EXPECT_EQ(winners[2].first, 2119286089749);
    std::vector<long long> wins;
    EXPECT_TRUE(r.out == trace_of(pool, {2006528339632, 1034407418174, 2119286089749}, &wins));
}

// --- Stride scheduling ------------------------------------------------------------

class Stride : public testing::TestWithParam<exact_case> {};

// Worked out by hand from the rule: the smallest pass (w + 1) / tickets
// runs, the first on a tie, and its draw is its first ticket plus w
// modulo its tickets.  For 1 and 2: passes 1 and 1/2, the second runs;
// 1 and 1, a tie, the first; 2 and 1, the second; then all over again,
// each ticket drawn once in three lotteries.
TEST_P(Stride, TraceIsTheOneWorkedOutByHand)
{
    const exact_case &c = GetParam();
    const run_result r = fair(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.trace);
}

// Lottery k of two clients of one ticket each: the first wins the even
// ones (draw 0), the second the odd ones (draw 1); their counts pass 9
// and 10 one after the other, the first moving the second along.
std::string alternating(int lotteries)
{
    std::string out = "List: [1:0] [1:0] \n";
    for (int k = 0; k < lotteries; k++) {
        out += "List: [1:" + std::to_string((k + 1) / 2) + "] [1:" + std::to_string(k / 2) + "] \n";
        out += k % 2 == 0 ? "winner: 0 1\n\n" : "winner: 1 1\n\n";
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Pools, Stride,
    testing::Values(exact_case{"one_and_two", {"--tickets", "1,2", "--stride", "0", "6"},
                               trace_of({1, 2}, {1, 0, 2, 1, 0, 2})},
                    // Passes 1/3 and 1/2: the first; 2/3 and 1/2: the third;
                    // 2/3 and 1: the first; 1 and 1: the first; 4/3 and 1: the third.
                    exact_case{"client_without_tickets", {"--tickets", "3,0,2", "--stride", "0", "5"},
                               "List: [3:0] [0:0] [2:0] \nList: [3:0] [0:0] [2:0] \nwinner: 0 3\n\n"
                               "List: [3:1] [0:0] [2:0] \nwinner: 3 2\n\nList: [3:1] [0:0] [2:1] \nwinner: 1 3\n\n"
                               "List: [3:2] [0:0] [2:1] \nwinner: 2 3\n\nList: [3:3] [0:0] [2:1] \nwinner: 4 2\n\n"},
                    exact_case{"single_client", {"--stride", "--tickets", "7", "1", "3"}, trace_of({7}, {0, 1, 2})},
                    exact_case{"counts_carrying_a_digit", {"--tickets", "1,1", "--stride", "5", "23"}, alternating(23)},
                    exact_case{"seed_not_used", {"--tickets", "1,1", "--stride", "-99", "23"}, alternating(23)}),
    kit::case_name());

class StridePool : public testing::TestWithParam<std::vector<long long>> {};

// The whole trace against the rule run here decision by decision, the
// passes compared by cross-multiplying as lottery-study's stride columns
// compare them.
TEST_P(StridePool, FollowsTheRuleDecisionByDecision)
{
    const std::vector<long long> &pool = GetParam();
    const long long n = std::min(3 * total_of(pool), 5000LL);
    std::vector<long long> w(pool.size(), 0), first(pool.size(), 0), draws;
    for (std::size_t i = 1; i < pool.size(); i++)
        first[i] = first[i - 1] + pool[i - 1];
    for (long long k = 0; k < n; k++) {
        std::size_t best = pool.size();
        for (std::size_t i = 0; i < pool.size(); i++)
            if (pool[i] > 0 && (best == pool.size() || (w[i] + 1) * pool[best] < (w[best] + 1) * pool[i]))
                best = i;
        draws.push_back(first[best] + w[best] % pool[best]);
        w[best]++;
    }
    const run_result r = fair({"--stride", "--tickets", joined(pool), "1", std::to_string(n)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == trace_of(pool, draws));
}

// After every period, total / gcd of the tickets decisions, each client
// has had exactly its share; and each block of `total` decisions draws
// every ticket once.
TEST_P(StridePool, SharesAreExactAfterEveryPeriod)
{
    const std::vector<long long> &pool = GetParam();
    const long long total = total_of(pool);
    long long divisor = 0;
    for (long long t : pool)
        divisor = std::gcd(divisor, t);
    const long long period = total / divisor, n = 4 * total;
    const run_result r = fair({"--stride", "--tickets", joined(pool), "1", std::to_string(n + 1)});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto listed = listed_wins(r.out);
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(n + 2));
    for (long long at = 0; at <= n; at += period) {
        // The listing of lottery at + 1 shows the wins of the first `at`.
        const std::vector<long long> &wins = listed[static_cast<std::size_t>(at + 1)];
        for (std::size_t i = 0; i < pool.size(); i++)
            EXPECT_EQ(wins[i] * total, at * pool[i]) << "client " << i + 1 << " after " << at;
    }
    const auto winners = winner_lines(r.out);
    for (long long block = 0; block < 4; block++) {
        std::vector<long long> drawn;
        for (long long k = block * total; k < (block + 1) * total; k++)
            drawn.push_back(winners[static_cast<std::size_t>(k)].first);
        std::sort(drawn.begin(), drawn.end());
        std::vector<long long> every(static_cast<std::size_t>(total));
        std::iota(every.begin(), every.end(), 0);
        EXPECT_EQ(drawn, every) << "block " << block;
    }
}

INSTANTIATE_TEST_SUITE_P(Pools, StridePool,
                         testing::Values(std::vector<long long>{25, 100, 50}, std::vector<long long>{3, 0, 1, 6},
                                         std::vector<long long>{4, 6}, std::vector<long long>{7, 11, 13},
                                         std::vector<long long>{1, 2, 3, 5, 8, 13, 21, 34, 55, 89},
                                         std::vector<long long>{0, 5}, std::vector<long long>{1}));

// --- The command line ------------------------------------------------------------------

struct refusal {
    const char *name;
    std::vector<std::string> args;
    std::string said;  // the line before the usage, after "lottery-fair: "
};

KIT_PRINTS_NAME(refusal);

class Refusal : public testing::TestWithParam<refusal> {};

TEST_P(Refusal, SaysWhyAndTheUsageWithStatus2)
{
    const refusal &c = GetParam();
    const run_result r = fair(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lottery-fair: " + c.said + "\n" + usage);
}

const std::string seed_range = "is not a whole number from -9223372036854775808 to 9223372036854775807";
const std::string lottery_range = "is not a whole number from 0 to 1000000000000000";
const std::string not_a_pool = "is not a pool: whole numbers from 0 to 1000000000 separated by commas, not all 0";

std::string seed_said(const std::string &text)
{
    return "SEED: '" + text + "' " + seed_range;
}

std::string lotteries_said(const std::string &text)
{
    return "LOTTERIES: '" + text + "' " + lottery_range;
}

std::string pool_said(const std::string &text)
{
    return "--tickets: '" + text + "' " + not_a_pool;
}

std::string ones(std::size_t clients)
{
    return joined(std::vector<long long>(clients, 1));
}

INSTANTIATE_TEST_SUITE_P(
    Words, Refusal,
    testing::Values(
        refusal{"nothing", {}, "SEED and LOTTERIES are needed"},
        refusal{"seed_alone", {"1"}, "LOTTERIES is needed"},
        refusal{"options_alone", {"--stride"}, "SEED and LOTTERIES are needed"},
        refusal{"three_words", {"1", "2", "3"}, "more than SEED and LOTTERIES given: '3'"},
        refusal{"option_after_the_operands", {"1", "2", "--stride"}, "more than SEED and LOTTERIES given: '--stride'"},
        refusal{"seed_not_a_number", {"x", "2"}, seed_said("x")},
        refusal{"seed_empty", {"", "2"}, seed_said("")},
        refusal{"seed_with_a_plus", {"+1", "2"}, seed_said("+1")},
        refusal{"seed_after_a_space", {" 1", "2"}, seed_said(" 1")},
        refusal{"seed_before_a_space", {"1 ", "2"}, seed_said("1 ")},
        refusal{"seed_with_a_fraction", {"1.5", "2"}, seed_said("1.5")},
        refusal{"seed_in_hex", {"0x10", "2"}, seed_said("0x10")},
        refusal{"seed_past_64_bits", {"9223372036854775808", "2"}, seed_said("9223372036854775808")},
        refusal{"seed_below_64_bits", {"-9223372036854775809", "2"}, seed_said("-9223372036854775809")},
        refusal{"seed_with_trailing_text", {"12xyz", "2"}, seed_said("12xyz")},
        refusal{"negative_seed_with_text", {"-5x", "2"}, seed_said("-5x")},
        refusal{"negative_lotteries", {"1", "-1"}, lotteries_said("-1")},
        refusal{"too_many_lotteries", {"1", "1000000000000001"}, lotteries_said("1000000000000001")},
        refusal{"lotteries_in_exponent_form", {"1", "1e3"}, lotteries_said("1e3")},
        refusal{"lotteries_empty", {"1", ""}, lotteries_said("")},
        refusal{"pool_empty", {"--tickets", "", "1", "2"}, pool_said("")},
        refusal{"pool_with_an_empty_client", {"--tickets", "1,,2", "1", "2"}, pool_said("1,,2")},
        refusal{"pool_ending_in_a_comma", {"--tickets", "1,", "1", "2"}, pool_said("1,")},
        refusal{"pool_starting_with_a_comma", {"--tickets", ",1", "1", "2"}, pool_said(",1")},
        refusal{"pool_without_tickets", {"--tickets", "0,0", "1", "2"}, pool_said("0,0")},
        refusal{"pool_of_one_without_tickets", {"--tickets", "0", "1", "2"}, pool_said("0")},
        refusal{"negative_tickets", {"--tickets", "-1,2", "1", "2"}, pool_said("-1,2")},
        refusal{"too_many_tickets", {"--tickets", "1000000001", "1", "2"}, pool_said("1000000001")},
        refusal{"tickets_not_numbers", {"--tickets", "a,b", "1", "2"}, pool_said("a,b")},
        refusal{"tickets_apart_by_spaces", {"--tickets", "1 2", "1", "2"}, pool_said("1 2")},
        refusal{"tickets_with_a_plus", {"--tickets", "+1", "1", "2"}, pool_said("+1")},
        // A value too long to echo is quoted by its start and its length.
        refusal{"too_many_clients", {"--tickets", ones(10001), "1", "2"}, "--tickets: 10001 clients; at most 10000 are taken"},
        refusal{"too_many_clients_not_numbers", {"--tickets", std::string(10000, ',') + "x", "1", "2"},
                "--tickets: 10001 clients; at most 10000 are taken"},
        refusal{"long_pool_not_numbers", {"--tickets", ones(100) + "x", "1", "2"},
                "--tickets: '" + ones(20) + ",...' (200 bytes) " + not_a_pool},
        refusal{"long_seed", {std::string(65, '9'), "2"}, "SEED: '" + std::string(40, '9') + "...' (65 bytes) " + seed_range},
        refusal{"seed_of_64_bytes_whole", {std::string(64, 'x'), "2"}, seed_said(std::string(64, 'x'))}),
    kit::case_name());

// getopt's own words, after the name the program was started by.
TEST(Refusal, UnknownOptionsAreGetoptsWithTheUsage)
{
    for (const auto &[args, said] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--bogus", "1", "2"}, "unrecognized option '--bogus'"},
             {{"-x", "1", "2"}, "invalid option -- 'x'"},
             {{"--tickets"}, "option '--tickets' requires an argument"},
             {{"--stride=yes", "1", "2"}, "option '--stride' doesn't allow an argument"}}) {
        const run_result r = fair(args);
        EXPECT_EQ(r.status, 2) << said;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, fair_program + ": " + said + "\n" + usage);
    }
}

TEST(CommandLine, LargestPoolAndSmallestAreTaken)
{
    const run_result most = fair({"--tickets", ones(10000), "1", "0"});
    EXPECT_EQ(most.status, 0) << most.err;
    std::string listing = "List: ";
    for (int i = 0; i < 10000; i++)
        listing += "[1:0] ";
    EXPECT_TRUE(most.out == listing + "\n");
    const run_result least = fair({"--tickets=0,1", "1", "1"});
    EXPECT_EQ(least.out, trace_of({0, 1}, {0}));
}

// --- Failed writes --------------------------------------------------------------------

class Output : public testing::TestWithParam<kit::bad_output> {};

TEST_P(Output, FailedWritesAreReportedOnceWithStatus1)
{
    const kit::bad_output &p = GetParam();
    const run_result r = kit::run_into(fair_program, p);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string("lottery-fair: standard output: ") + p.reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(Targets, Output,
                         testing::Values(kit::full_device("full_without_lottery", {"1", "0"}),
                                         kit::full_device("full_after_lotteries", {"1", "100"}),
                                         kit::full_device("full_long_run", {"1", "1000000000000000"}),
                                         kit::full_device("full_stride", {"--stride", "1", "1000000000000000"}),
                                         kit::closed_output("closed_without_lottery", {"1", "0"}),
                                         kit::closed_output("closed_after_lotteries", {"--stride", "1", "100"})),
                         kit::case_name());

TEST(Output, ReaderClosingThePipeEndsTheRunBySigpipe)
{
    const run_result r = run_into_closed_pipe(fair_program, {"1", "1000000000000000"}, 10000, false);
    EXPECT_EQ(r.signal, SIGPIPE) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, fair({"1", "1000"}).out.substr(0, 10000));
}

TEST(Output, ReaderClosingThePipeWithSigpipeIgnoredIsStatus1)
{
    const run_result r = run_into_closed_pipe(fair_program, {"--stride", "1", "1000000000000000"}, 10000, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lottery-fair: standard output: Broken pipe\n");
}

// --- lottery-report and lottery-study on its traces ---------------------------------------

struct read_case {
    const char *name;
    std::vector<std::string> options;
    std::vector<long long> pool;
    long long lotteries;
};

KIT_PRINTS_NAME(read_case);

class Read : public testing::TestWithParam<read_case> {};

// The report checks every line; its wins are the ones the winner lines
// name.
TEST_P(Read, ReportTakesTheTraceAsSound)
{
    const read_case &c = GetParam();
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--tickets", joined(c.pool), "1", std::to_string(c.lotteries)});
    const run_result trace = fair(args);
    ASSERT_EQ(trace.status, 0) << trace.err;
    const run_result r = report_on(trace.out, {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const json j = json::parse(r.out);
    EXPECT_EQ(j.at("lotteries").get<long long>(), c.lotteries);
    std::vector<long long> named(c.pool.size(), 0);
    for (const auto &[draw, tickets] : winner_lines(trace.out))
        named[holder(c.pool, draw)]++;
    ASSERT_EQ(j.at("clients").size(), c.pool.size());
    for (std::size_t i = 0; i < c.pool.size(); i++) {
        EXPECT_EQ(j.at("clients")[i].at("tickets").get<long long>(), c.pool[i]);
        EXPECT_EQ(j.at("clients")[i].at("wins").get<long long>(), named[i]) << "client " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Traces, Read,
    testing::Values(read_case{"fair", {}, {25, 100, 50}, 20000},
                    read_case{"fair_client_without_tickets", {}, {3, 0, 1, 6}, 5000},
                    read_case{"fair_single_client", {}, {7}, 100},
                    read_case{"fair_largest_pool", {}, std::vector<long long>(10000, 1000000000), 20},
                    read_case{"stride", {"--stride"}, {25, 100, 50}, 20000},
                    read_case{"stride_client_without_tickets", {"--stride"}, {0, 3, 0, 1, 6}, 5000},
                    read_case{"stride_largest_pool", {"--stride"}, std::vector<long long>(10000, 1000000000), 20}),
    kit::case_name());

// A mean over the seeds of one value: the value, but for the rounding of
// the sum's division by the seeds.
bool same_mean(double mean, double value)
{
    return std::fabs(mean - value) <= 4e-16 * std::fabs(value);
}

// lottery-study learns the pool from the trace; over lottery-fair
// --stride, its lottery columns are stride scheduling's own: the mean
// error over the seeds, and its quantiles, at every point of the fan are
// the stride column's.
TEST(Study, StrideTracesGiveTheStudysStrideFigures)
{
    for (const std::vector<long long> &pool : {lotterys, std::vector<long long>{3, 0, 1, 6},
                                               std::vector<long long>{7, 11, 13}}) {
        SCOPED_TRACE(joined(pool));
        const scratch_folder folder;
        const std::string csv = folder.in("fan.csv");
        const run_result r =
            run(study_program, {"--seeds", "1-3", "--lotteries", "1000", "--json", "--no-progress", "--csv", csv,
                                "--", fair_program, "--stride", "--tickets", joined(pool), "{seed}", "{lotteries}"});
        const std::string rows = slurp(csv);
        ASSERT_EQ(r.status, 0) << r.err;
        const json s = json::parse(r.out);
        ASSERT_EQ(s.at("clients").size(), pool.size());
        // Every seed's trace is the same: its error is |W T - 1000 t| / T
        // from the wins W its winner lines name.
        const run_result trace = fair({"--stride", "--tickets", joined(pool), "1", "1000"});
        std::vector<long long> wins(pool.size(), 0);
        for (const auto &[draw, tickets] : winner_lines(trace.out))
            wins[holder(pool, draw)]++;
        const long long total = total_of(pool);
        bool off_the_floor = false;
        for (std::size_t i = 0; i < pool.size(); i++) {
            SCOPED_TRACE("client " + std::to_string(i + 1));
            const json &c = s.at("clients")[i];
            EXPECT_EQ(c.at("tickets").get<long long>(), pool[i]);
            const double own = static_cast<double>(std::llabs(wins[i] * total - 1000 * pool[i])) /
                               static_cast<double>(total);
            EXPECT_EQ(c.at("stride_abs_error").get<double>(), own);
            EXPECT_TRUE(same_mean(c.at("mean_abs_error").get<double>(), own)) << c.at("mean_abs_error");
            EXPECT_LE(c.at("mean_abs_error").get<double>(), c.at("stride_max_abs_error").get<double>());
            EXPECT_EQ(c.at("share_sd").get<double>(), 0);
            off_the_floor = off_the_floor || c.at("mean_abs_error").get<double>() > 0;
        }
        // 1,000 is a multiple of the period of 10, not of 7 or of 31.
        const bool whole_periods = pool == std::vector<long long>{3, 0, 1, 6};
        EXPECT_EQ(off_the_floor, !whole_periods);
        const std::vector<std::string> lines = split_lines(rows);
        ASSERT_GT(lines.size(), 2u);
        const std::vector<std::string> names = split(lines[0], ',');
        const auto column = [&](const char *name) {
            return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
        };
        const std::size_t mean = column("mean_abs_error"), q05 = column("abs_error_q05"),
                          q95 = column("abs_error_q95"), stride = column("stride_abs_error");
        ASSERT_LT(std::max({mean, q05, q95, stride}), names.size());
        for (std::size_t l = 1; l < lines.size(); l++) {
            if (lines[l].empty())
                continue;
            const std::vector<std::string> f = split(lines[l], ',');
            ASSERT_EQ(f.size(), names.size()) << lines[l];
            EXPECT_TRUE(same_mean(real(f[mean]), real(f[stride]))) << lines[l];
            EXPECT_EQ(f[q05], f[stride]) << lines[l];
            EXPECT_EQ(f[q95], f[stride]) << lines[l];
        }
    }
}

// Stride scheduling's trace is as even as shares can be: lottery-report
// says its shares are more even than chance allows, by the chi-square
// law's lower tail, the exact law's or the simulated one's (the 100
// clients at 1,000 lotteries, whose 10,000 tables are all less even, give
// 1 / 10,001); a fair lottery's trace of the same pool does not.
struct even_case {
    const char *name;
    std::vector<long long> pool;
    long long lotteries;
    const char *how;  // the JSON key that is true, or "" for the chi-square law
};

KIT_PRINTS_NAME(even_case);

class Even : public testing::TestWithParam<even_case> {};

std::vector<long long> one_to(long long n)
{
    std::vector<long long> pool;
    for (long long t = 1; t <= n; t++)
        pool.push_back(t);
    return pool;
}

TEST_P(Even, StrideTraceIsMoreEvenThanChanceAllowsAndAFairOneIsNot)
{
    const even_case &c = GetParam();
    const std::string more_even = "\nthe shares are more even than chance allows: p-value ";
    for (bool stride : {true, false}) {
        SCOPED_TRACE(stride ? "stride" : "fair");
        std::vector<std::string> args = {"--tickets", joined(c.pool), "1", std::to_string(c.lotteries)};
        if (stride)
            args.insert(args.begin(), "--stride");
        const run_result trace = fair(args);
        ASSERT_EQ(trace.status, 0) << trace.err;
        const json j = json::parse(report_on(trace.out, {"--json"}).out);
        const std::string table = report_on(trace.out).out;
        EXPECT_EQ(j.at("p_value_even").get<double>() < 0.05, stride) << j.at("p_value_even");
        EXPECT_EQ(table.find(more_even) != std::string::npos, stride) << table;
        if (!stride)
            continue;
        if (*c.how != '\0') {
            EXPECT_TRUE(j.at(c.how).get<bool>());
        } else {
            EXPECT_FALSE(j.at("p_value_even_exact").get<bool>() || j.at("p_value_simulated").get<bool>());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pools, Even,
                         testing::Values(even_case{"lotterys_at_1000", {25, 100, 50}, 1000, "p_value_even_exact"},
                                         even_case{"lotterys_at_100000", {25, 100, 50}, 100000, ""},
                                         even_case{"ten_at_1000", {1, 2, 3, 5, 8, 13, 21, 34, 55, 89}, 1000,
                                                   "p_value_simulated"},
                                         even_case{"hundred_at_1000", one_to(100), 1000, "p_value_simulated"},
                                         even_case{"hundred_at_100000", one_to(100), 100000, ""}),
                         kit::case_name());

// Over seeds of stride scheduling the summed wins are as even too, and the
// study's pooled test says so.
TEST(Study, StrideTracesArePooledMoreEvenThanChanceAllows)
{
    const run_result r = run(study_program, {"--seeds", "1-3", "--lotteries", "1000", "--no-progress", "--",
                                             fair_program, "--stride", "{seed}", "{lotteries}"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nthe pooled shares are more even than chance allows: p-value "), std::string::npos) << r.out;
    const run_result fair_study = run(study_program, {"--seeds", "1-3", "--lotteries", "1000", "--no-progress", "--json",
                                                      "--", fair_program, "{seed}", "{lotteries}"});
    ASSERT_EQ(fair_study.status, 0) << fair_study.err;
    EXPECT_GE(json::parse(fair_study.out).at("pooled_p_value_even").get<double>(), 0.05);
}

}  // namespace
