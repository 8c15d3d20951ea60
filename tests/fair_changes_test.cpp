// lottery-fair --changes, black-box on the built program: every trace read
// back lottery by lottery against the pools the change file makes; stride
// scheduling's winners against the rule worked out apart, in Python's
// fractions; the fair lottery's draws against the generator run here,
// and its wins against the shares the pools entitle; without a change the
// traces of a fixed pool, byte for byte; and the refusals of bad files.

#include "kit.h"
#include "report_support.h"
#include "run.h"
#include "scratch.h"
#include "splitmix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

namespace {

const std::string fair_program = FAIR_PROGRAM;

using pool_type = std::vector<long long>;

// A line of a change file: from `lottery` on, client `client` (from 1)
// holds `tickets`.
struct line {
    long long lottery, client, tickets;
};
using change_list = std::vector<line>;

std::string file_of(const change_list &changes)
{
    std::string text;
    for (const line &l : changes)
        text += std::to_string(l.lottery) + " " + std::to_string(l.client) + " " + std::to_string(l.tickets) + "\n";
    return text;
}

std::string joined(const pool_type &pool)
{
    std::string list;
    for (long long t : pool)
        list.append(list.empty() ? "" : ",").append(std::to_string(t));
    return list;
}

// lottery-fair over `pool`, its change file on standard input.
run_result fair(const pool_type &pool, const std::string &changes, std::vector<std::string> operands,
                bool stride = false)
{
    std::vector<std::string> args{"--tickets", joined(pool), "--changes", "-"};
    if (stride)
        args.push_back("--stride");
    // The operands last.
    args.insert(args.end(), operands.begin(), operands.end());
    run_options options;
    options.input = changes;
    return run(fair_program, args, options);
}

// The pool of each lottery, from 1 to n, as the rule says: the lines of a
// lottery apply in the file's order, whatever the order of the lotteries.
std::vector<pool_type> pools_of(const pool_type &pool, const change_list &changes, long long n)
{
    std::vector<pool_type> out{pool};  // out[0]: the start-up pool
    for (long long k = 1; k <= n; k++) {
        out.push_back(out.back());
        for (const line &l : changes)
            if (l.lottery == k)
                out.back()[static_cast<std::size_t>(l.client - 1)] = l.tickets;
    }
    return out;
}

// A listing line's groups, [tickets:wins] each.
std::pair<pool_type, pool_type> listing(const std::string &text)
{
    pool_type tickets, wins;
    for (const std::string &group : split(text.substr(6), ' ')) {
        if (group.empty())
            continue;
        const std::size_t colon = group.find(':');
        tickets.push_back(whole(group.substr(1, colon - 1)));
        wins.push_back(whole(group.substr(colon + 1, group.size() - colon - 2)));
    }
    return {tickets, wins};
}

// Reads the trace back lottery by lottery and checks it against the pools:
// each listing shows its lottery's pool and the wins so far, each draw is
// below that pool's total and the winner line names the tickets of the
// client that holds it there.  Returns the winners, from 1, and the draws.
std::pair<std::vector<int>, std::vector<long long>> read_back(const std::string &trace,
                                                              const std::vector<pool_type> &pools)
{
    const std::vector<std::string> lines = split_lines(trace);
    const long long n = static_cast<long long>(pools.size()) - 1;
    std::vector<int> winners;
    std::vector<long long> draws;
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(1 + 3 * n));
    if (lines.size() != static_cast<std::size_t>(1 + 3 * n))
        return {std::vector<int>(static_cast<std::size_t>(n)), std::vector<long long>(static_cast<std::size_t>(n))};
    pool_type wins(pools[0].size(), 0);
    EXPECT_EQ(listing(lines[0]), std::make_pair(pools[0], wins));
    for (long long k = 1; k <= n; k++) {
        SCOPED_TRACE("lottery " + std::to_string(k));
        const pool_type &pool = pools[static_cast<std::size_t>(k)];
        const std::size_t at = static_cast<std::size_t>(1 + 3 * (k - 1));
        EXPECT_EQ(listing(lines[at]), std::make_pair(pool, wins));
        const std::vector<std::string> winner = split(lines[at + 1], ' ');
        EXPECT_EQ(winner.size(), 3u);
        EXPECT_EQ(winner[0], "winner:");
        EXPECT_EQ(lines[at + 2], "");
        const long long draw = whole(winner[1]), total = std::accumulate(pool.begin(), pool.end(), 0LL);
        EXPECT_GE(draw, 0);
        EXPECT_LT(draw, total);
        const std::size_t h = holder(pool, draw);
        EXPECT_EQ(whole(winner[2]), pool[h]);
        wins[h]++;
        winners.push_back(static_cast<int>(h) + 1);
        draws.push_back(draw);
    }
    return {winners, draws};
}

std::vector<int> digits(const std::string &text)
{
    std::vector<int> out;
    for (char c : text)
        out.push_back(c - '0');
    return out;
}

// --- Stride scheduling -------------------------------------------------------------

struct stride_case {
    const char *name;
    pool_type pool;
    change_list changes;  // in the file's order
    long long lotteries;
    const char *winners;  // from 1, a digit each
};

KIT_PRINTS_NAME(stride_case);

class StrideChanges : public testing::TestWithParam<stride_case> {};

// The winners are the rule's, run in Python's exact fractions as the rule
// reads: a pass pi per client, the smallest wins (the first on a tie) and
// grows by 1/tickets, G grows by 1/total; pi - G scaled by t/t' on a
// change, kept while a client holds nothing and scaled from its last
// tickets on its return, G + 1/t' for a newcomer:
//
//   G = F(0); pi = [F(1, t) if t else None for t in pool]; ...
//   for each lottery: apply its lines, then
//     best = min(holders, key=lambda i: (pi[i], i)); pi[best] += F(1, t[best]); G += F(1, sum(t))
//
// (the same script agreed with the program on 300 random pools and files).
TEST_P(StrideChanges, WinnersAreTheRulesInExactFractions)
{
    const stride_case &c = GetParam();
    const run_result r = fair(c.pool, file_of(c.changes), {"0", std::to_string(c.lotteries)}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto [winners, draws] = read_back(r.out, pools_of(c.pool, c.changes, c.lotteries));
    EXPECT_EQ(winners, digits(c.winners));
}

INSTANTIATE_TEST_SUITE_P(
    Rule, StrideChanges,
    testing::Values(
        stride_case{"leave_and_return", {2, 1, 1}, {{4, 1, 0}, {9, 1, 3}}, 20, "11232323123111231112"},
        stride_case{"rise", {1, 2}, {{3, 1, 5}}, 16, "2112112111211211"},
        stride_case{"fall", {4, 4, 1}, {{5, 2, 1}}, 20, "12121131121131121131"},
        stride_case{"ties", {1, 1, 1}, {{4, 3, 2}, {7, 1, 2}}, 20, "12331231312313123131"},
        stride_case{"newcomer", {0, 3, 1}, {{5, 1, 2}}, 20, "22232121232121232121"},
        stride_case{"transfer_and_back", {3, 1}, {{3, 1, 0}, {3, 2, 4}, {8, 1, 3}, {8, 2, 1}}, 20,
                    "11222221211121112111"},
        // Lottery 10 before lottery 2 in the file; at lottery 2, 0 then 5:
        // the last line holds.
        stride_case{"lines_out_of_order", {2, 3}, {{10, 2, 1}, {2, 1, 0}, {2, 1, 5}, {6, 2, 0}, {10, 2, 7}}, 20,
                    "21121111121221212122"},
        stride_case{"leave_twice", {1, 2, 3}, {{2, 3, 0}, {5, 3, 6}, {8, 3, 0}, {12, 3, 1}}, 20,
                    "32123231221221232123"},
        // Totals of 30 bits without common factors: the passes outgrow
        // 128 bits after a few changes.
        stride_case{"large_tickets",
                    {699999953, 1, 500000003},
                    {{2, 2, 699999947}, {4, 1, 0}, {5, 3, 7}, {7, 2, 3}, {9, 1, 699999893}, {11, 3, 699999883},
                     {13, 2, 0}, {15, 2, 699999797}, {17, 3, 1}, {19, 1, 2}, {21, 3, 699999761}, {23, 1, 699999757}},
                    40, "1322223311131312122232312312312312312312"}),
    kit::case_name());

// Totals that are new primes lottery after lottery put ever more factors
// in the common denominator of the passes: the run stops before the
// lottery that would outgrow exact arithmetic's bound, with the lotteries
// before it written and sound.
TEST(StrideChanges, PassesOutgrowingTheirBoundEndTheRunWithStatus1)
{
    change_list changes;
    for (long long n = 1000003; changes.size() < 4000; n += 2) {
        bool prime = true;
        for (long long d = 3; d * d <= n && prime; d += 2)
            prime = n % d != 0;
        if (prime)
            changes.push_back({static_cast<long long>(changes.size()) + 1, 1, n - 1});
    }
    const run_result r = fair({1, 1}, file_of(changes), {"0", "4000"}, true);
    EXPECT_EQ(r.status, 1);
    const std::string said = "lottery-fair: lottery ";
    ASSERT_EQ(r.err.rfind(said, 0), 0u) << r.err;
    const long long stopped = whole(r.err.substr(said.size(), r.err.find(':', said.size()) - said.size()));
    EXPECT_EQ(r.err, said + std::to_string(stopped) +
                         ": stride scheduling's passes need more than 65536 bits to stay exact; the trace stops "
                         "before it\n");
    EXPECT_GT(stopped, 1000);
    read_back(r.out, pools_of({1, 1}, changes, stopped - 1));
}

// --- The fair lottery ----------------------------------------------------------------

class FairChanges : public testing::TestWithParam<stride_case> {};

// One generator for the whole run, splitmix64 seeded as without changes,
// each draw without the modulo's lean below its own lottery's total.
TEST_P(FairChanges, DrawsAreTheGeneratorsBelowEachLotterysTotal)
{
    const stride_case &c = GetParam();
    for (long long seed : {1LL, 7LL, -3LL}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const run_result r = fair(c.pool, file_of(c.changes), {std::to_string(seed), std::to_string(c.lotteries)});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<pool_type> pools = pools_of(c.pool, c.changes, c.lotteries);
        const auto [winners, draws] = read_back(r.out, pools);
        std::uint64_t state = lottery::splitmix64_state(seed);
        std::vector<long long> own;
        for (long long k = 1; k <= c.lotteries; k++) {
            const pool_type &pool = pools[static_cast<std::size_t>(k)];
            own.push_back(static_cast<long long>(lottery::splitmix64_below(
                state, static_cast<std::uint64_t>(std::accumulate(pool.begin(), pool.end(), 0LL)))));
        }
        EXPECT_EQ(draws, own);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, FairChanges,
    testing::Values(stride_case{"leave_and_return", {2, 1, 1}, {{4, 1, 0}, {9, 1, 3}}, 200, ""},
                    stride_case{"newcomer", {0, 3, 1}, {{5, 1, 2}}, 200, ""},
                    stride_case{"transfer_and_back", {3, 1}, {{3, 1, 0}, {3, 2, 4}, {8, 1, 3}, {8, 2, 1}}, 200, ""},
                    stride_case{"lines_out_of_order", {2, 3}, {{10, 2, 1}, {2, 1, 0}, {2, 1, 5}, {6, 2, 0}, {10, 2, 7}},
                                200, ""},
                    stride_case{"every_lottery", {5, 5}, {{1, 1, 1}, {2, 1, 9}, {3, 2, 1000000000}, {4, 2, 2}}, 4, ""},
                    stride_case{"largest_total", {1, 1, 1},
                                {{2, 1, 1000000000}, {2, 2, 1000000000}, {2, 3, 147483647}}, 50, ""}),
    kit::case_name());

// Over 200,000 lotteries, four clients: one arriving after a tenth, one
// leaving at the middle, one risen tenfold for a stretch.  Each client's
// wins against its entitlement E = sum of p(t), with the binomial sums'
// variance V = sum of p(t) q(t): within 4 sqrt(V) (a chance of about
// 6e-5 each for a sound lottery; the seed is fixed).
TEST(FairChanges, WinsFollowTheSharesWhereTheClientsHeldTickets)
{
    const pool_type pool{1, 2, 3, 0};
    const change_list changes{{20001, 4, 4}, {60001, 2, 20}, {100001, 1, 0}, {150001, 2, 2}};
    const long long n = 200000;
    const run_result r = fair(pool, file_of(changes), {"11", std::to_string(n)});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<pool_type> pools = pools_of(pool, changes, n);
    const auto [winners, draws] = read_back(r.out, pools);
    for (std::size_t i = 0; i < pool.size(); i++) {
        double expected = 0, variance = 0;
        long long won = 0;
        for (long long k = 1; k <= n; k++) {
            const pool_type &p = pools[static_cast<std::size_t>(k)];
            const double share = static_cast<double>(p[i]) / static_cast<double>(std::accumulate(p.begin(), p.end(), 0LL));
            expected += share;
            variance += share * (1 - share);
            won += winners[static_cast<std::size_t>(k - 1)] == static_cast<int>(i) + 1;
        }
        EXPECT_LT(std::fabs(static_cast<double>(won) - expected), 4 * std::sqrt(variance))
            << "client " << i + 1 << ": " << won << " wins, " << expected << " expected";
    }
}

// --- Without a change ------------------------------------------------------------------

struct unchanged_case {
    const char *name;
    std::string (*file)(const pool_type &pool);  // in which no line changes the pool
};

KIT_PRINTS_NAME(unchanged_case);

class Unchanged : public testing::TestWithParam<unchanged_case> {};

// A file that changes nothing gives the fixed pool's trace, byte for
// byte, fair and by stride: the stride rule with changes is (w + 1) /
// tickets where nothing changes, on every pool.
TEST_P(Unchanged, TraceIsTheFixedPoolsByteForByte)
{
    for (const pool_type &pool : {pool_type{25, 100, 50}, pool_type{3, 0, 1, 6}, pool_type{7, 11, 13},
                                  pool_type{1, 2, 3, 5, 8, 13, 21, 34, 55, 89}, pool_type{1000000000, 999999999}})
        for (bool stride : {false, true}) {
            SCOPED_TRACE(joined(pool) + (stride ? " --stride" : ""));
            std::vector<std::string> fixed{"--tickets", joined(pool), "5", "3000"};
            if (stride)
                fixed.insert(fixed.begin(), "--stride");
            const run_result without = run(fair_program, fixed);
            ASSERT_EQ(without.status, 0) << without.err;
            const run_result with = fair(pool, GetParam().file(pool), {"5", "3000"}, stride);
            ASSERT_EQ(with.status, 0) << with.err;
            EXPECT_TRUE(with.out == without.out);
        }
}

INSTANTIATE_TEST_SUITE_P(
    Files, Unchanged,
    testing::Values(
        unchanged_case{"empty", [](const pool_type &) { return std::string(); }},
        unchanged_case{"comments_and_blank_lines",
                       [](const pool_type &) { return std::string("# nothing\n\n   \n\t# still nothing\n"); }},
        unchanged_case{"each_client_restated",
                       [](const pool_type &pool) {
                           std::string text;
                           for (std::size_t i = 0; i < pool.size(); i++)
                               text += std::to_string(1 + 97 * i) + " " + std::to_string(i + 1) + " " +
                                       std::to_string(pool[i]) + "\n";
                           return text;
                       }},
        unchanged_case{"changed_and_back_in_one_lottery",
                       [](const pool_type &pool) { return "400 2 0\n400 2 " + std::to_string(pool[1]) + "\n"; }}),
    kit::case_name());

// --- The file's form ---------------------------------------------------------------------

// Comments after a line, tabs, several blanks, DOS line ends and a last
// line without its newline read as the plain lines.
TEST(ChangeFile, FormsOfALineReadAsThePlainOne)
{
    const pool_type pool{2, 3};
    const std::string plain = "3 1 5\n6 2 0\n";
    const run_result want = fair(pool, plain, {"1", "10"}, true);
    ASSERT_EQ(want.status, 0) << want.err;
    for (const std::string file : {"# header\n3 1 5 # a rise\n\n6 2 0", "3\t1\t5\r\n6  2   0\r\n",
                                   "  3 1 5\n#6 2 7\n6 2 0#gone\n"}) {
        const run_result r = fair(pool, file, {"1", "10"}, true);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == want.out) << file;
    }
}

TEST(ChangeFile, NamedFileReadsAsStandardInput)
{
    const scratch_folder folder;
    const std::string path = folder.in("changes");
    put(path, "2 1 0\n5 1 3\n");
    const run_result named = run(fair_program, {"--tickets", "1,1", "--changes", path, "4", "8"});
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_TRUE(named.out == fair({1, 1}, "2 1 0\n5 1 3\n", {"4", "8"}).out);
}

// --- Refusals ----------------------------------------------------------------------------------

struct refusal {
    const char *name;
    pool_type pool;
    long long lotteries;
    std::string file;
    std::string said;  // after "lottery-fair: standard input: "
};

KIT_PRINTS_NAME(refusal);

class Refusal : public testing::TestWithParam<refusal> {};

// Before anything is written, status 2, the line at fault named; the
// same by stride.
TEST_P(Refusal, BadFileIsNamedAtItsLineWithStatus2)
{
    const refusal &c = GetParam();
    for (bool stride : {false, true}) {
        const run_result r = fair(c.pool, c.file, {"1", std::to_string(c.lotteries)}, stride);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "lottery-fair: standard input: " + c.said + "\n");
    }
}

const std::string not_three = " is not LOTTERY CLIENT TICKETS, three whole numbers";

INSTANTIATE_TEST_SUITE_P(
    Files, Refusal,
    testing::Values(
        refusal{"two_numbers", {1, 2}, 5, "2 1 1\n\n3 1\n", "line 3: '3 1'" + not_three},
        refusal{"four_numbers", {1, 2}, 5, "3 1 1 1\n", "line 1: '3 1 1 1'" + not_three},
        refusal{"not_a_number", {1, 2}, 5, "# c\n3 x 1 # why\n", "line 2: '3 x 1 # why'" + not_three},
        refusal{"fraction", {1, 2}, 5, "3 1 1.5\n", "line 1: '3 1 1.5'" + not_three},
        refusal{"plus_sign", {1, 2}, 5, "+3 1 1\n", "line 1: '+3 1 1'" + not_three},
        refusal{"past_64_bits", {1, 2}, 5, "99999999999999999999 1 1\n",
                "line 1: '99999999999999999999 1 1'" + not_three},
        refusal{"lottery_0", {1, 2}, 5, "1 1 1\n0 1 1\n", "line 2: lottery 0 is not one from 1 to 5"},
        refusal{"lottery_past_the_run", {1, 2}, 5, "6 1 1\n", "line 1: lottery 6 is not one from 1 to 5"},
        refusal{"run_without_lotteries", {1, 2}, 0, "1 1 1\n", "line 1: lottery 1: the run has no lottery"},
        refusal{"client_0", {1, 2}, 5, "2 0 1\n", "line 1: client 0 is not one from 1 to 2"},
        refusal{"client_past_the_pool", {1, 2}, 5, "2 3 1\n", "line 1: client 3 is not one from 1 to 2"},
        refusal{"negative_tickets", {1, 2}, 5, "2 1 -1\n", "line 1: -1 tickets is not a count from 0 to 1000000000"},
        refusal{"tickets_past_a_clients_most", {1, 2}, 5, "2 1 1000000001\n",
                "line 1: 1000000001 tickets is not a count from 0 to 1000000000"},
        // The pool once every line of the lottery applies, named by its
        // last line in the file; a lottery later in the file but earlier
        // in the run is said first.
        refusal{"no_ticket_left", {1, 2}, 5, "3 1 0\n3 2 0\n", "line 2: lottery 3's pool would hold no ticket"},
        refusal{"no_ticket_left_later", {1, 2}, 5, "3 1 0\n4 2 0\n", "line 2: lottery 4's pool would hold no ticket"},
        refusal{"earliest_lottery_first", {1, 2}, 5, "5 1 0\n5 2 0\n2 1 0\n2 2 0\n",
                "line 4: lottery 2's pool would hold no ticket"},
        refusal{"total_past_31_bits", {1, 2, 3}, 5, "2 1 1000000000\n2 2 1000000000\n2 3 147483648\n",
                "line 3: lottery 2's pool would hold 2147483648 tickets; at most 2147483647 are taken"}),
    kit::case_name());

TEST(Refusal, TransferWithinALotteryIsNoEmptyPool)
{
    const run_result r = fair({1, 0}, "3 1 0\n3 2 1\n", {"1", "5"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Refusal, FileThatCannotBeReadIsNamedWithItsReason)
{
    const scratch_folder folder;
    for (const auto &[path, reason] : std::vector<std::pair<std::string, std::string>>{
             {folder.in("none"), "No such file or directory"}, {folder.dir, "Is a directory"}}) {
        const run_result r = run(fair_program, {"--changes", path, "1", "5"});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "lottery-fair: " + path + ": " + reason + "\n");
    }
    const std::string bad = folder.in("bad");
    put(bad, "1 1 1\n1 1\n");
    const run_result r = run(fair_program, {"--changes", bad, "1", "5"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "lottery-fair: " + bad + ": line 2: '1 1'" + not_three + "\n");
}

// The --tickets pool is the start-up listing's: with --changes it too
// holds at most 2^31 - 1 tickets, a fault of the command line.
TEST(Refusal, StartingPoolPast31BitsIsACommandLineFault)
{
    const run_result r = run(fair_program, {"--tickets", "1000000000,1000000000,147483648", "--changes", "/dev/null",
                                            "1", "5"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "lottery-fair: --tickets: 2147483648 tickets in all; with --changes at most 2147483647 are taken");
    EXPECT_EQ(run(fair_program, {"--tickets", "1000000000,1000000000,147483647", "--changes", "/dev/null", "1", "5"})
                  .status,
              0);
}

}  // namespace
