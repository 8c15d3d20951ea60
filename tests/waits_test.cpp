// Tests of the waits between wins and of the memory test, black-box on the
// built programs: lottery-report's figures and bins against this file's
// own count, of traces small enough to count by hand and of long ones
// lottery by lottery; lottery-study's bins pooled over seeds; the test's
// verdicts on fair draws and on draws that remember the wait; and the
// chart of the chance to win against the wait.

#include "kit.h"
#include "report_support.h"
#include "scratch.h"
#include "run.h"
#include "stand_in.h"

#include <gtest/gtest.h>

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/multiprecision/cpp_int.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace pt = boost::property_tree;
using json = nlohmann::json;

const std::string study_program = STUDY_PROGRAM;

const char wait_csv_header[] = "client,tickets,wait_from,wait_to,trials,wins,chance,expected,z";

// --- This file's own count ---------------------------------------------------

// Waits `from` to `to`, the trials at them and the wins of those.
struct bin {
    long long from = 0, to = 0, trials = 0, wins = 0;
    bool operator==(const bin &) const = default;
};

void PrintTo(const bin &b, std::ostream *os)
{
    *os << "{" << b.from << ", " << b.to << ", " << b.trials << ", " << b.wins << "}";
}

// One client's count: the trials and wins at each wait, its complete
// waits in order, and the losses after its last win.
struct tally {
    std::vector<long long> trials, wins;
    std::vector<long long> waits;
    long long unfinished = 0;

    void add_trials(std::size_t wait, long long n, long long won)
    {
        if (trials.size() <= wait) {
            trials.resize(wait + 1, 0);
            wins.resize(wait + 1, 0);
        }
        trials[wait] += n;
        wins[wait] += won;
    }
};

// Lottery by lottery: every lottery is a trial for every client, at the
// lotteries it has lost in a row just before it.
std::vector<tally> count_lotteries(std::size_t clients, const std::vector<std::size_t> &winners)
{
    std::vector<tally> c(clients);
    std::vector<long long> lost(clients, 0);
    for (std::size_t w : winners)
        for (std::size_t i = 0; i < clients; i++) {
            c[i].add_trials(static_cast<std::size_t>(lost[i]), 1, i == w ? 1 : 0);
            if (i == w) {
                c[i].waits.push_back(lost[i]);
                lost[i] = 0;
            } else {
                lost[i]++;
            }
        }
    for (std::size_t i = 0; i < clients; i++)
        c[i].unfinished = lost[i];
    return c;
}

// The client (from 0) that won each lottery of a trace, by its draw.
std::vector<std::size_t> winners_of(const std::string &trace, const std::vector<long long> &pool)
{
    std::vector<std::size_t> winners;
    for (const auto &[draw, tickets] : winner_lines(trace)) {
        winners.push_back(holder(pool, draw));
        EXPECT_EQ(tickets, pool[winners.back()]) << "lottery " << winners.size();
    }
    return winners;
}

// Pooling seeds: the trials and wins at each wait add up.
void add_into(tally &sum, const tally &t)
{
    for (std::size_t k = 0; k < t.trials.size(); k++)
        sum.add_trials(k, t.trials[k], t.wins[k]);
    sum.waits.insert(sum.waits.end(), t.waits.begin(), t.waits.end());
}

// The bins of a client holding t of total tickets: consecutive waits from
// 0, each bin closed as soon as p R >= 5 and q R >= 5, here in whole
// numbers, t R >= 5 total and (total - t) R >= 5 total, and for a thin
// share once its term's variance is at most 2 + 1/32 too
// (memory_bin_closes); what is left above the last closed bin joins it,
// or is the only bin.
std::vector<bin> bins_of(const tally &c, long long t, long long total)
{
    std::vector<bin> out;
    if (t == 0 || t == total)
        return out;
    bin open;
    for (std::size_t k = 0; k < c.trials.size(); k++) {
        open.trials += c.trials[k];
        open.wins += c.wins[k];
        if (memory_bin_closes(open.trials, t, total)) {
            open.to = static_cast<long long>(k);
            out.push_back(open);
            open = bin{static_cast<long long>(k) + 1, 0, 0, 0};
        }
    }
    if (open.trials > 0) {
        open.to = static_cast<long long>(c.trials.size()) - 1;
        if (out.empty()) {
            out.push_back(open);
        } else {
            out.back().to = open.to;
            out.back().trials += open.trials;
            out.back().wins += open.wins;
        }
    }
    return out;
}

struct memory_verdict {
    double chi_square = NAN;
    int dof = 0;
    double p_value = NAN;
    bool exact = false;
};

// sum (W - pR)^2 / (pqR) over the bins, one degree of freedom a bin; but
// a single bin short of 5 expected wins or losses takes the binomial
// law's exact p-value instead, and a thin share the law of its own
// moments.
memory_verdict verdict_of(const std::vector<bin> &bins, long long t, long long total)
{
    memory_verdict v;
    if (bins.empty())
        return v;
    const long double p = static_cast<long double>(t) / static_cast<long double>(total);
    long double chi = 0;
    for (const bin &b : bins) {
        const long double r = static_cast<long double>(b.trials), d = static_cast<long double>(b.wins) - p * r;
        chi += d * d / (p * (1 - p) * r);
    }
    v.chi_square = static_cast<double>(chi);
    v.dof = static_cast<int>(bins.size());
    v.p_value = boost::math::cdf(boost::math::complement(boost::math::chi_squared(v.dof), v.chi_square));
    if (thin_share(t, total)) {
        std::vector<std::pair<long long, long long>> counts;
        for (const bin &b : bins)
            counts.emplace_back(b.trials, b.wins);
        v.p_value = thin_memory_p_value(counts, v.chi_square, t, total);
    }
    const bin &b = bins.front();
    if (bins.size() == 1 && (t * b.trials < 5 * total || (total - t) * b.trials < 5 * total)) {
        v.exact = true;
        v.p_value = enumerated_binomial_p(b.wins, b.trials, t, total);
    }
    return v;
}

struct wait_figures {
    double mean = NAN;
    long long q99 = -1;
    double geometric_mean = NAN;
    long long geometric_q99 = -1;
};

// The product-limit estimate from the trials and wins at each wait as
// counted lottery by lottery: S(k) = prod over j < k of (1 - W_j / R_j),
// the chance that a wait is k or more.  The mean is S(1) + ... + S(L), L
// one past the longest wait with a trial; the 99th percentile the smallest
// k with S(k + 1) <= 0.01, here in exact whole numbers: 100 prod (R_j - W_j)
// <= prod R_j.  Neither where S(L) > 0.01.
wait_figures figures_of(const tally &c, long long t, long long total)
{
    using boost::multiprecision::cpp_int;
    wait_figures f;
    if (t > 0 && t < total) {
        f.geometric_mean = static_cast<double>(total - t) / static_cast<double>(t);
        // The smallest k with 1 - q^(k+1) >= 0.99, that is with
        // 100 (total - t)^(k+1) <= total^(k+1), in exact whole numbers.
        cpp_int lose = total - t, all = total;
        for (long long k = 0;; k++, lose *= total - t, all *= total)
            if (100 * lose <= all) {
                f.geometric_q99 = k;
                break;
            }
    }
    cpp_int kept = 1, all = 1;
    long double s = 1, sum = 0;
    long long q99 = -1;
    for (std::size_t k = 0; k < c.trials.size(); k++) {
        const long long r = c.trials[k], w = c.wins[k];
        EXPECT_GT(r, 0) << "a wait without trials below one with trials, at " << k;
        if (w > 0) {
            s *= static_cast<long double>(r - w) / static_cast<long double>(r);
            if (q99 < 0) {
                kept *= r - w;
                all *= r;
                if (100 * kept <= all)
                    q99 = static_cast<long long>(k);
            }
        }
        sum += s;  // S(k + 1)
    }
    if (q99 < 0)
        return f;
    f.mean = static_cast<double>(sum);
    f.q99 = q99;
    return f;
}

// The complete waits as "wait:count" pairs, in increasing order of wait.
std::string waits_text(const tally &c)
{
    std::map<long long, long long> counts;
    for (long long w : c.waits)
        counts[w]++;
    std::string s;
    for (const auto &[w, n] : counts) {
        if (!s.empty())
            s += ' ';
        s.append(std::to_string(w)).append(":").append(std::to_string(n));
    }
    return s;
}

// --- Reading what the programs write -------------------------------------------

// A JSON number, NaN for null; a JSON count, -1 for null.
double number(const json &j)
{
    return j.is_null() ? NAN : j.get<double>();
}

long long count_or_none(const json &j)
{
    return j.is_null() ? -1 : j.get<long long>();
}

// Whether two values agree to within a relative tolerance, or are both
// undefined.
testing::AssertionResult agree(double actual, double expected, double relative)
{
    if (std::isnan(actual) && std::isnan(expected))
        return testing::AssertionSuccess();
    if (std::fabs(actual - expected) <= relative * std::fabs(expected))
        return testing::AssertionSuccess();
    char text[128];
    std::snprintf(text, sizeof text, "%.17g, expected %.17g", actual, expected);
    return testing::AssertionFailure() << text;
}

// The rows of a --wait-csv file, by client (from 1); every row's chance,
// expected share and z checked against its own counts.
std::map<long long, std::vector<bin>> read_wait_csv(const std::string &text, const std::vector<long long> &pool)
{
    std::map<long long, std::vector<bin>> rows;
    const std::vector<std::string> lines = split_lines(text);
    EXPECT_FALSE(lines.empty());
    if (lines.empty())
        return rows;
    EXPECT_EQ(lines.front(), wait_csv_header);
    EXPECT_EQ(text.back(), '\n');
    long long total = 0;
    for (long long t : pool)
        total += t;
    for (std::size_t l = 1; l < lines.size(); l++) {
        const std::vector<std::string> f = split(lines[l], ',');
        EXPECT_EQ(f.size(), 9u) << lines[l];
        if (f.size() != 9)
            continue;
        const long long client = whole(f[0]);
        const bin b{whole(f[2]), whole(f[3]), whole(f[4]), whole(f[5])};
        EXPECT_TRUE(client >= 1 && client <= static_cast<long long>(pool.size())) << lines[l];
        if (client < 1 || client > static_cast<long long>(pool.size()))
            continue;
        const long long t = pool[static_cast<std::size_t>(client) - 1];
        EXPECT_EQ(whole(f[1]), t) << lines[l];
        const double p = static_cast<double>(t) / static_cast<double>(total);
        const double r = static_cast<double>(b.trials), w = static_cast<double>(b.wins);
        EXPECT_TRUE(agree(real(f[6]), w / r, 1e-15)) << lines[l];
        EXPECT_TRUE(agree(real(f[7]), p, 1e-15)) << lines[l];
        EXPECT_TRUE(agree(real(f[8]), (w - p * r) / std::sqrt(p * (1 - p) * r), 1e-12)) << lines[l];
        rows[client].push_back(b);
    }
    return rows;
}


using HandFigures = Scratch;
using Calibration = Scratch;
using LongChart = Scratch;

// The report of a trace, its JSON and its wait CSV, checked against the
// count of the trace's lotteries, client by client.
void expect_report_agrees(const std::string &trace, const std::vector<long long> &pool,
                          const std::vector<tally> &counted, const std::string &csv_path, double relative)
{
    run_result r = report_on(trace, {"--json", "--wait-csv", csv_path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const json tree = json::parse(r.out);
    const json &clients = tree.at("clients");
    ASSERT_EQ(clients.size(), pool.size());
    const std::map<long long, std::vector<bin>> rows = read_wait_csv(slurp(csv_path), pool);
    long long total = 0;
    for (long long t : pool)
        total += t;
    for (std::size_t i = 0; i < pool.size(); i++) {
        SCOPED_TRACE("client " + std::to_string(i + 1));
        const json &c = clients[i];
        const std::vector<bin> bins = bins_of(counted[i], pool[i], total);
        const auto row = rows.find(static_cast<long long>(i) + 1);
        EXPECT_EQ(row == rows.end() ? std::vector<bin>{} : row->second, bins) << "the CSV's bins";

        const memory_verdict v = verdict_of(bins, pool[i], total);
        EXPECT_TRUE(agree(number(c.at("memory_chi_square")), v.chi_square, relative));
        EXPECT_EQ(count_or_none(c.at("memory_dof")), bins.empty() ? -1 : v.dof);
        EXPECT_TRUE(agree(number(c.at("memory_p_value")), v.p_value, relative));
        EXPECT_EQ(c.at("memory_p_exact"), v.exact);

        const wait_figures f = figures_of(counted[i], pool[i], total);
        EXPECT_TRUE(agree(number(c.at("wait_mean")), f.mean, relative));
        EXPECT_EQ(count_or_none(c.at("wait_q99")), f.q99);
        EXPECT_TRUE(agree(number(c.at("geometric_wait_mean")), f.geometric_mean, relative));
        EXPECT_EQ(count_or_none(c.at("geometric_wait_q99")), f.geometric_q99);
    }
}

// --- Traces small enough to count by hand ---------------------------------------

struct hand_case {
    const char *name;
    std::vector<long long> pool;
    std::string winners;                   // the winner of each lottery, from 1
    std::vector<std::vector<bin>> bins;    // each client's, counted by hand
};

KIT_PRINTS_NAME(hand_case);

std::string times(const std::string &winner, int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += winner + " ";
    return s;
}

std::vector<std::size_t> winners_in(const std::string &text)
{
    std::vector<std::size_t> winners;
    for (const std::string &w : split(text, ' '))
        if (!w.empty())
            winners.push_back(static_cast<std::size_t>(whole(w)) - 1);
    return winners;
}

class HandCounted : public Scratch, public testing::WithParamInterface<hand_case> {};

TEST_P(HandCounted, ReportGivesTheBinsAndFiguresCountedByHand)
{
    const hand_case &h = GetParam();
    const std::vector<std::size_t> winners = winners_in(h.winners);
    std::vector<long long> draws;
    for (std::size_t w : winners) {
        long long first = 0;
        for (std::size_t i = 0; i < w; i++)
            first += h.pool[i];
        draws.push_back(first + h.pool[w] - 1);  // the winner's last ticket
    }
    const std::string trace = trace_of(h.pool, draws);
    const std::vector<tally> counted = count_lotteries(h.pool.size(), winners);
    long long total = 0;
    for (long long t : h.pool)
        total += t;
    // This file's count gives the bins counted by hand, before the report
    // is held to it.
    ASSERT_EQ(h.bins.size(), h.pool.size());
    for (std::size_t i = 0; i < h.pool.size(); i++)
        ASSERT_EQ(bins_of(counted[i], h.pool[i], total), h.bins[i]) << "client " << i + 1;
    expect_report_agrees(trace, h.pool, counted, in("waits.csv"), 1e-9);
}

// Shares: 25 of 175 is 1/7, whose bins need 35 trials (25 R >= 875); 100
// is 4/7, 12 trials (75 R >= 875); 50 is 2/7, 18 trials.  Of an even pool
// of 1 and 1, 10 trials.
INSTANTIATE_TEST_SUITE_P(
    Traces, HandCounted,
    testing::Values(
        hand_case{"one_client_never_wins",
                  {25, 100, 50},
                  "2 2 1 2 2 2 1 2 2 2 2 1",
                  {// Waits 2, 3, 4: trials 3 3 3 2 1 at waits 0-4, one won at each of 2-4.
                   {{0, 4, 12, 3}},
                   // Waits 0 0 1 0 0 1 0 0 0, one unfinished: 10 trials at 0 (7 won)
                   // and 2 at 1 (both won); the bin closes at its 12th trial.
                   {{0, 1, 12, 9}},
                   // No win: one trial at each wait 0 to 11, all lost.
                   {{0, 11, 12, 0}}}},
        hand_case{"leftover_joins_the_last_bin",
                  {1, 1},
                  "1 2 1 1 2 2 1 2 1 1 1 2 2 2 1 2 1 2 2 1 1 2 2 2 2 1",
                  {// Waits 0 1 0 2 1 0 0 3 1 2 0 4: trials 12 7 4 2 1, wins 5 3 2 1 1;
                   // 12 close a bin, 7 + 4 another, and 2 + 1 are left to join it.
                   {{0, 0, 12, 5}, {1, 4, 14, 7}},
                   // Waits 1 2 0 1 3 0 0 1 1 0 2 0 0 0, one unfinished: trials 15 7 3 1,
                   // wins 7 4 2 1; 15, then 7 + 3, then 1 left over.
                   {{0, 0, 15, 7}, {1, 3, 11, 7}}}},
        hand_case{"everything_in_one_bin",
                  {1, 1},
                  "2 1 1 2 2 2 1 2",
                  {// Waits 1 0 3, one unfinished: trials 4 2 1 1, wins 1 1 0 1.
                   {{0, 3, 8, 3}},
                   // Waits 0 2 0 0 1: trials 5 2 1, wins 3 1 1.
                   {{0, 2, 8, 5}}}},
        hand_case{"client_without_tickets",
                  {3, 0, 1},
                  "1 1 3 1 1 1 3 1 1 1",
                  {// 3/4 and 1/4 need 20 trials.  Waits 0 0 1 0 0 1 0 0: trials 8 2, all won.
                   {{0, 1, 10, 8}},
                   {},
                   // Waits 2 3, three unfinished: trials 3 3 3 1, wins 0 0 1 1.
                   {{0, 3, 10, 2}}}},
        hand_case{"single_client", {7}, "1 1 1 1 1", {{}}},
        hand_case{"no_lotteries", {25, 100, 50}, "", {{}, {}, {}}},
        // 4/5 needs 25 trials: q R = 5 exactly at 25, which closes a bin.
        hand_case{"bin_closed_where_q_r_is_exactly_five",
                  {4, 1},
                  times("1", 23) + times("2", 10) + "1 " + times("2", 16),
                  {// Waits 0 (23 times), 10, then 16 unfinished: 25 trials at 0 (23
                   // won), 2 at each of 1-10 (won at 10) and 1 at each of 11-15.
                   {{0, 0, 25, 23}, {1, 15, 25, 1}},
                   // Waits 23, 0 (9 times), 1, 0 (15 times): 26 trials at 0 (24 won)
                   // close a bin; waits 1-23 hold 24 trials (2 won) and join it.
                   {{0, 23, 50, 26}}}}),
    kit::case_name());

// The wait before a client's first win counts from the first lottery, and
// a trace without lotteries has figures only where the pool alone gives them.
TEST_F(HandFigures, AreWhatTheWaitsAndTheShareGive)
{
    struct figures_case {
        std::vector<long long> pool;
        std::string winners;
        std::vector<json> expected;  // the keys each client must have
    };
    const figures_case cases[] = {
        // S(k), the chance of a wait of k or more, is the product over the
        // waits j < k of 1 - W_j / R_j; the mean S(1) + S(2) + ... as far as
        // the trials go, the 99th percentile the smallest k with S(k + 1)
        // <= 0.01; neither where S stays above 0.01.
        //
        // Client 1's waits 2, 3, 4 and none unfinished: trials 3 3 3 2 1 at
        // waits 0-4, wins 0 0 1 1 1; S(1..5) = 1, 1, 2/3, 1/3, 0: mean 3,
        // 99 % at 4.  Client 2's waits 0 (seven), 1 (two) and 1 unfinished:
        // 10 trials at wait 0, 7 won, S(1) = 3/10; 2 at wait 1, both won,
        // S(2) = 0: mean 3/10, 99 % at 1.  Client 3 never wins: S stays 1.
        // Of 1/7: q/p = 6, and (6/7)^30 <= 0.01 < (6/7)^29; of 4/7: 3/4,
        // (3/7)^6 <= 0.01; of 2/7: 5/2, (5/7)^14 <= 0.01.
        {{25, 100, 50},
         "2 2 1 2 2 2 1 2 2 2 2 1",
         {{{"wait_mean", 3}, {"wait_q99", 4}, {"geometric_wait_mean", 6}, {"geometric_wait_q99", 29},
           {"memory_dof", 1}},
          {{"wait_mean", 0.3}, {"wait_q99", 1}, {"geometric_wait_mean", 0.75}, {"geometric_wait_q99", 5},
           {"memory_dof", 1}},
          // 12 trials of 2/7, none won: (12 p)^2 / (12 p q) = 12 p / q = 4.8.
          {{"wait_mean", nullptr}, {"wait_q99", nullptr}, {"geometric_wait_mean", 2.5}, {"geometric_wait_q99", 13},
           {"memory_chi_square", 4.8}, {"memory_dof", 1}}}},
        // One client holds every ticket: its waits are all 0, and nothing
        // about a share of 1 is defined.
        {{7},
         "1 1 1 1 1",
         {{{"wait_mean", 0}, {"wait_q99", 0}, {"geometric_wait_mean", nullptr}, {"geometric_wait_q99", nullptr},
           {"memory_chi_square", nullptr}, {"memory_dof", nullptr}, {"memory_p_value", nullptr}}}},
        // A client without tickets: its share of 0 defines nothing.  Client
        // 3's waits 2, 3 and 3 unfinished: trials 3 3 3 at waits 0-2, the
        // last with a win, S(3) = 2/3; the unfinished wait's trials end at
        // wait 2, leaving 1 at wait 3, won: S(4) = 0.  Mean 1 + 1 + 2/3 =
        // 8/3, 99 % at 3; the complete waits alone would give 5/2.
        {{3, 0, 1},
         "1 1 3 1 1 1 3 1 1 1",
         {{{"geometric_wait_mean", 1.0 / 3}, {"geometric_wait_q99", 3}},
          {{"wait_mean", nullptr}, {"wait_q99", nullptr}, {"geometric_wait_mean", nullptr},
           {"geometric_wait_q99", nullptr}, {"memory_chi_square", nullptr}, {"memory_dof", nullptr},
           {"memory_p_value", nullptr}},
          {{"wait_mean", 8.0 / 3}, {"wait_q99", 3}, {"geometric_wait_mean", 3}, {"geometric_wait_q99", 16}}}},
        // Client 1's waits 0 and 2, then 3 unfinished: trials 3 2 2 at
        // waits 0-2, wins 1 0 1: S(1..3) = 2/3, 2/3, 1/3, and no trial at
        // wait 3: S never falls to 0.01.  Client 2's waits 1, 0, 1, 0, 0:
        // S(1) = 2/5, S(2) = 0: mean 2/5, 99 % at 1.
        {{1, 1},
         "1 2 2 1 2 2 2",
         {{{"wait_mean", nullptr}, {"wait_q99", nullptr}, {"geometric_wait_mean", 1}, {"geometric_wait_q99", 6}},
          {{"wait_mean", 0.4}, {"wait_q99", 1}}}},
        // Client 1's waits 0, 2, 5 and 3 unfinished: trials 4 3 3 1 1 1 at
        // waits 0-5, wins 1 0 1 0 0 1: S(1..6) = 3/4, 3/4, 1/2, 1/2, 1/2, 0.
        // Mean 3, 99 % at 5; the complete waits alone would give 7/3.
        // Client 2's waits 1 (three) and 0 (seven): S(1) = 3/10, S(2) = 0.
        {{1, 1},
         "1 2 2 1 2 2 2 2 2 1 2 2 2",
         {{{"wait_mean", 3}, {"wait_q99", 5}}, {{"wait_mean", 0.3}, {"wait_q99", 1}}}},
        // Client 1 wins 99 in a row, waits 1 and loses 2: 101 trials at
        // wait 0, 99 won, S(1) = 2/101; 2 at wait 1, one won, S(2) = 1/101
        // <= 0.01, though the unfinished wait leaves it above 0: mean 3/101,
        // 99 % at 1.  Client 2's waits 99, 1, 0, none unfinished: S(1) = 2/3,
        // then 1/3 up to S(99), and S(100) = 0: mean 100/3, their own mean,
        // 99 % at 99.
        {{1, 1},
         times("1", 99) + "2 1 2 2",
         {{{"wait_mean", 3.0 / 101}, {"wait_q99", 1}}, {{"wait_mean", 100.0 / 3}, {"wait_q99", 99}}}},
        // One fewer: S(2) = 2/100 x 1/2 = 0.01 exactly, which is enough.
        // Mean 3/100; client 2's waits 98, 1, 0: mean 33, 99 % at 98.
        {{1, 1},
         times("1", 98) + "2 1 2 2",
         {{{"wait_mean", 0.03}, {"wait_q99", 1}}, {{"wait_mean", 33}, {"wait_q99", 98}}}},
        // No lottery, no wait and no trial; (1/10)^2 = 0.01 exactly: 1, and
        // (1/100)^1 = 0.01 exactly: 0.
        {{9, 1}, "", {{{"wait_mean", nullptr}, {"memory_dof", nullptr}, {"geometric_wait_q99", 1}}, json::object()}},
        {{99, 1}, "", {{{"geometric_wait_q99", 0}, {"memory_p_value", nullptr}}, {{"geometric_wait_q99", 458}}}},
    };
    for (const figures_case &fc : cases) {
        std::vector<long long> draws;
        for (std::size_t w : winners_in(fc.winners)) {
            long long first = 0;
            for (std::size_t i = 0; i < w; i++)
                first += fc.pool[i];
            draws.push_back(first);
        }
        run_result r = report_on(trace_of(fc.pool, draws), {"--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        const json clients = json::parse(r.out).at("clients");
        ASSERT_EQ(clients.size(), fc.expected.size());
        for (std::size_t i = 0; i < clients.size(); i++)
            for (const auto &item : fc.expected[i].items()) {
                const json &got = clients[i].at(item.key());
                SCOPED_TRACE(fc.winners + ": client " + std::to_string(i + 1) + " " + item.key());
                if (item.value().is_null())
                    EXPECT_TRUE(got.is_null()) << got;
                else
                    EXPECT_TRUE(agree(number(got), item.value().get<double>(), 1e-9));
            }
    }
}

TEST_F(HandFigures, TraceWithoutLotteriesHasACsvOfTheHeaderAlone)
{
    run_result r = report_on("List: [25:0] [100:0] [50:0] \n", {"--wait-csv", in("waits.csv")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(in("waits.csv")), std::string(wait_csv_header) + "\n");
    EXPECT_NE(r.out.find("waits between wins"), std::string::npos) << r.out;
}

// --- Long traces, counted lottery by lottery -------------------------------------

struct long_case {
    const char *name;
    std::vector<long long> pool;
    std::function<std::string()> trace;
};

KIT_PRINTS_NAME(long_case);

class LongTrace : public Scratch, public testing::WithParamInterface<long_case> {};

TEST_P(LongTrace, BinsAreTheCountOfItsWinnerLines)
{
    const long_case &c = GetParam();
    const std::string trace = c.trace();
    const std::vector<std::size_t> winners = winners_of(trace, c.pool);
    ASSERT_GE(winners.size(), 20000u);
    const std::vector<tally> counted = count_lotteries(c.pool.size(), winners);
    // Many bins for every client with a share strictly between 0 and 1.
    long long total = 0;
    for (long long t : c.pool)
        total += t;
    for (std::size_t i = 0; i < c.pool.size(); i++)
        if (c.pool[i] > 0 && c.pool[i] < total) {
            EXPECT_GE(bins_of(counted[i], c.pool[i], total).size(), 5u) << "client " << i + 1;
        }
    expect_report_agrees(trace, c.pool, counted, in("waits.csv"), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Traces, LongTrace,
    testing::Values(long_case{"lottery_seed_42",
                              {25, 100, 50},
                              [] {
                                  run_result r = run(lottery_program, {"42", "20000"});
                                  EXPECT_EQ(r.status, 0) << r.err;
                                  return r.out;
                              }},
                    long_case{"four_clients_one_without_tickets",
                              {3, 0, 1, 6},
                              [] {
                                  std::vector<long long> wins;
                                  return synthetic_trace({3, 0, 1, 6}, 50000, wins);
                              }}),
    kit::case_name());

// --- lottery-study, lottery-fair and the stand-in scheduler --------------------------

// lottery-study over seeds 1 to `seeds` of lottery-fair ("fair") or the
// stand-in scheduler in `mode`, with more options before the command.
run_result study(const std::string &mode, long long seeds, long long lotteries, const std::vector<long long> &pool,
                 const std::vector<std::string> &options)
{
    std::vector<std::string> args = {"--seeds", "1-" + std::to_string(seeds), "--lotteries", std::to_string(lotteries),
                                     "--no-progress", "--jobs", "4", "--json"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    for (const std::string &w : trace_command(mode, "{seed}", "{lotteries}", pool))
        args.push_back(w);
    return run(study_program, args);
}

json study_json(const std::string &mode, long long seeds, long long lotteries,
                const std::vector<std::string> &options = {}, const std::vector<long long> &pool = {})
{
    run_result r = study(mode, seeds, lotteries, pool, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.status == 0 ? json::parse(r.out) : json::object();
}

// The rows of a per-seed file, each a map from its header's names.
std::vector<std::map<std::string, std::string>> per_seed_rows(const std::string &text)
{
    const std::vector<std::string> lines = split_lines(text);
    std::vector<std::map<std::string, std::string>> rows;
    if (lines.empty()) {
        ADD_FAILURE() << "an empty per-seed file";
        return rows;
    }
    const std::vector<std::string> names = split(lines.front(), ',');
    for (const char *name : {"seed", "client", "memory_chi_square", "memory_p_value", "waits"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << " in " << lines.front();
    for (std::size_t l = 1; l < lines.size(); l++) {
        const std::vector<std::string> f = split(lines[l], ',');
        EXPECT_EQ(f.size(), names.size()) << lines[l];
        std::map<std::string, std::string> row;
        for (std::size_t i = 0; i < std::min(f.size(), names.size()); i++)
            row[names[i]] = f[i];
        rows.push_back(row);
    }
    return rows;
}

struct pooled_case {
    const char *name;
    std::vector<long long> pool;  // empty: lottery's
    long long seeds, lotteries;
};

KIT_PRINTS_NAME(pooled_case);

class Pooled : public Scratch, public testing::WithParamInterface<pooled_case> {};

// Each seed's trace counted lottery by lottery, the trials and wins at
// each wait summed over the seeds, and the bins of the sums.
TEST_P(Pooled, BinsAreThoseOfTheTrialsSummedOverSeeds)
{
    const pooled_case &pc = GetParam();
    const std::vector<long long> pool = pc.pool.empty() ? std::vector<long long>{25, 100, 50} : pc.pool;
    const std::size_t k = pool.size();
    long long total = 0;
    for (long long t : pool)
        total += t;
    const json s = study_json("fair", pc.seeds, pc.lotteries,
                              {"--per-seed", in("rows.csv"), "--wait-csv", in("waits.csv")}, pc.pool);
    ASSERT_TRUE(s.contains("clients"));
    const auto rows = per_seed_rows(slurp(in("rows.csv")));
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(pc.seeds) * k);

    std::vector<tally> sums(k);
    for (long long seed = 1; seed <= pc.seeds; seed++) {
        const run_result trace = trace_run("fair", seed, pc.lotteries, pc.pool);
        ASSERT_EQ(trace.status, 0) << trace.err;
        const std::vector<tally> counted = count_lotteries(k, winners_of(trace.out, pool));
        for (std::size_t i = 0; i < k; i++) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " client " + std::to_string(i + 1));
            add_into(sums[i], counted[i]);
            // The seed's own row: its waits and its own test.
            const auto &row = rows[static_cast<std::size_t>(seed - 1) * k + i];
            ASSERT_EQ(whole(row.at("seed")), seed);
            ASSERT_EQ(whole(row.at("client")), static_cast<long long>(i) + 1);
            EXPECT_EQ(row.at("waits"), waits_text(counted[i]));
            const memory_verdict v = verdict_of(bins_of(counted[i], pool[i], total), pool[i], total);
            EXPECT_TRUE(agree(real(row.at("memory_chi_square")), v.chi_square, 1e-12));
            EXPECT_TRUE(agree(real(row.at("memory_p_value")), v.p_value, 1e-9));
        }
    }

    const std::map<long long, std::vector<bin>> csv = read_wait_csv(slurp(in("waits.csv")), pool);
    const json &clients = s.at("clients");
    ASSERT_EQ(clients.size(), k);
    for (std::size_t i = 0; i < k; i++) {
        SCOPED_TRACE("client " + std::to_string(i + 1));
        const json &c = clients[i];
        const std::vector<bin> bins = bins_of(sums[i], pool[i], total);
        const auto row = csv.find(static_cast<long long>(i) + 1);
        EXPECT_EQ(row == csv.end() ? std::vector<bin>{} : row->second, bins) << "the CSV's bins";
        const memory_verdict v = verdict_of(bins, pool[i], total);
        EXPECT_TRUE(agree(number(c.at("memory_chi_square")), v.chi_square, 1e-12));
        EXPECT_EQ(count_or_none(c.at("memory_dof")), bins.empty() ? -1 : v.dof);
        EXPECT_TRUE(agree(number(c.at("memory_p_value")), v.p_value, 1e-9));
        EXPECT_EQ(c.at("memory_p_exact"), v.exact);
        const wait_figures f = figures_of(sums[i], pool[i], total);
        EXPECT_TRUE(agree(number(c.at("wait_mean")), f.mean, 1e-12));
        EXPECT_EQ(count_or_none(c.at("wait_q99")), f.q99);
        EXPECT_TRUE(agree(number(c.at("geometric_wait_mean")), f.geometric_mean, 1e-15));
        EXPECT_EQ(count_or_none(c.at("geometric_wait_q99")), f.geometric_q99);
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, Pooled,
                         testing::Values(pooled_case{"lotterys_pool", {}, 60, 500},
                                         pooled_case{"client_without_tickets", {3, 0, 1, 6}, 40, 800},
                                         pooled_case{"single_client", {7}, 10, 50}),
                         kit::case_name());

// --- Calibration on fair draws ------------------------------------------------------

// Over 2,000 seeds the share below 0.05 of a test that holds its level
// has a standard error of 0.49 %: 3 % to 7 % is four of them either side,
// missed by chance about once in 20,000 for each client.
TEST_F(Calibration, SeedsBelowFivePercentAreAboutOneInTwenty)
{
    const long long seeds = 2000;
    const json s = study_json("fair", seeds, 10000, {"--per-seed", in("rows.csv")});
    ASSERT_TRUE(s.contains("clients"));
    const json &clients = s.at("clients");
    ASSERT_EQ(clients.size(), 3u);
    std::vector<long long> below(3, 0), rows_of(3, 0);
    for (const auto &row : per_seed_rows(slurp(in("rows.csv")))) {
        const long long client = whole(row.at("client"));
        ASSERT_TRUE(client >= 1 && client <= 3);
        rows_of[static_cast<std::size_t>(client) - 1]++;
        below[static_cast<std::size_t>(client) - 1] += real(row.at("memory_p_value")) < 0.05 ? 1 : 0;
    }
    for (std::size_t i = 0; i < 3; i++) {
        SCOPED_TRACE("client " + std::to_string(i + 1));
        EXPECT_EQ(rows_of[i], seeds);
        const double share = static_cast<double>(below[i]) / static_cast<double>(seeds);
        EXPECT_TRUE(agree(number(clients[i].at("memory_p_below_0_05")), share, 1e-15));
        EXPECT_GE(share, 0.03);
        EXPECT_LE(share, 0.07);
    }
}

struct size_case {
    const char *name;
    long long seeds, lotteries;
};

KIT_PRINTS_NAME(size_case);

class FairPooled : public testing::TestWithParam<size_case> {};

// Many short traces and a few long ones: the pooled test holds its level
// however the lotteries are cut into seeds.  The seeds are fixed, so the
// outcome is too; a fair generator fails a client's check with chance
// 0.001, three clients' with at most 0.3 %.
TEST_P(FairPooled, FindsNoMemory)
{
    const size_case &c = GetParam();
    const json s = study_json("fair", c.seeds, c.lotteries);
    ASSERT_TRUE(s.contains("clients"));
    for (std::size_t i = 0; i < s.at("clients").size(); i++) {
        const json &client = s.at("clients")[i];
        EXPECT_GT(number(client.at("memory_p_value")), 0.001) << "client " << i + 1;
        EXPECT_GT(client.at("memory_dof").get<int>(), 5) << "client " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, FairPooled,
                         testing::Values(size_case{"thousand_seeds_of_a_hundred", 1000, 100},
                                         size_case{"hundred_seeds_of_a_hundred_thousand", 100, 100000}),
                         kit::case_name());

// --- The waits' figures against the geometric law, on fair draws --------------------

// What a case expects of each client (from 0): 'g' its figures within the
// bounds of the geometric law's; 'b' that too, and its complete waits'
// mean alone short of q / p by more than 8 standard errors, the bias the
// unfinished waits take away; 'u' no figures, though it has complete
// waits: the trials end before S(k) can fall to 0.01; '.' not checked.
struct geometric_case {
    const char *name;
    std::vector<long long> pool;
    long long seeds, lotteries;  // one seed: lottery-report on its trace
    std::string expect;
};

KIT_PRINTS_NAME(geometric_case);

class GeometricWaits : public Scratch, public testing::WithParamInterface<geometric_case> {};

// Each client's complete waits, from the per-seed rows' "wait:count" pairs
// or from one trace's count: their number and their sum.
struct complete_sums {
    long long count = 0;
    long double sum = 0;
    void add(long long wait, long long times)
    {
        count += times;
        sum += static_cast<long double>(wait) * static_cast<long double>(times);
    }
};

// Fair draws give geometric waits, S(k) = q^k: mean q / p, and the
// smallest k with 1 - q^(k+1) >= 0.99.  Over W waits the mean's standard
// error is sqrt(q) / (p sqrt(W)), the geometric law's own over W draws;
// the 99th percentile's sqrt(0.99 x 0.01 / W) / (0.01 p): the error of the
// share of waits up to k over the chance of a wait of k, p q^k, about
// 0.01 p there.  The product-limit estimate spreads a little more where
// many waits are cut off (a quarter more at most, in simulations of these
// cases), so the bounds are 5 of these errors, and one more for the
// percentile, a whole number.  The seeds are fixed, so the outcome is too.
TEST_P(GeometricWaits, FiguresAreTheGeometricLawsWithinTheirErrors)
{
    const geometric_case &gc = GetParam();
    const std::size_t k = gc.pool.size();
    ASSERT_EQ(gc.expect.size(), k);
    long long total = 0;
    for (long long t : gc.pool)
        total += t;
    std::vector<complete_sums> complete(k);
    json clients;
    if (gc.seeds == 1) {
        const run_result trace = trace_run("fair", 1, gc.lotteries, gc.pool);
        ASSERT_EQ(trace.status, 0) << trace.err;
        const std::vector<tally> counted = count_lotteries(k, winners_of(trace.out, gc.pool));
        for (std::size_t i = 0; i < k; i++)
            for (long long w : counted[i].waits)
                complete[i].add(w, 1);
        const run_result r = report_on(trace.out, {"--json"});
        ASSERT_EQ(r.status, 0) << r.err;
        clients = json::parse(r.out).at("clients");
    } else {
        const json s = study_json("fair", gc.seeds, gc.lotteries, {"--per-seed", in("rows.csv")}, gc.pool);
        ASSERT_TRUE(s.contains("clients"));
        clients = s.at("clients");
        for (const auto &row : per_seed_rows(slurp(in("rows.csv"))))
            for (const std::string &pair : split(row.at("waits"), ' '))
                if (!pair.empty()) {
                    const std::vector<std::string> f = split(pair, ':');
                    ASSERT_EQ(f.size(), 2u) << pair;
                    complete[static_cast<std::size_t>(whole(row.at("client"))) - 1].add(whole(f[0]), whole(f[1]));
                }
    }
    ASSERT_EQ(clients.size(), k);
    for (std::size_t i = 0; i < k; i++) {
        if (gc.expect[i] == '.')
            continue;
        SCOPED_TRACE("client " + std::to_string(i + 1) + " of " + std::to_string(gc.pool[i]) + " tickets");
        const json &c = clients[i];
        const double p = static_cast<double>(gc.pool[i]) / static_cast<double>(total), q = 1 - p;
        ASSERT_GT(complete[i].count, 0);
        const double waits = static_cast<double>(complete[i].count);
        const double only_complete = static_cast<double>(complete[i].sum) / waits;
        if (gc.expect[i] == 'u') {
            EXPECT_TRUE(c.at("wait_mean").is_null()) << c.at("wait_mean") << ", the complete waits' mean "
                                                     << only_complete << ", q/p " << q / p;
            EXPECT_TRUE(c.at("wait_q99").is_null()) << c.at("wait_q99");
            continue;
        }
        const double mean_error = std::sqrt(q) / (p * std::sqrt(waits));
        const double q99_error = std::sqrt(0.0099 / waits) / (0.01 * p);
        ASSERT_FALSE(c.at("wait_mean").is_null());
        ASSERT_FALSE(c.at("wait_q99").is_null());
        const double mean = number(c.at("wait_mean"));
        const long long q99 = count_or_none(c.at("wait_q99")), geometric_q99 = count_or_none(c.at("geometric_wait_q99"));
        EXPECT_LE(std::fabs(mean - q / p), 5 * mean_error) << mean << " against " << q / p;
        EXPECT_LE(std::fabs(static_cast<double>(q99 - geometric_q99)), 5 * q99_error + 1)
            << q99 << " against " << geometric_q99;
        if (gc.expect[i] == 'b') {
            EXPECT_GT(q / p - only_complete, 8 * mean_error) << "the complete waits' mean " << only_complete;
        }
    }
}

std::vector<long long> one_to(long long n)
{
    std::vector<long long> pool;
    for (long long t = 1; t <= n; t++)
        pool.push_back(t);
    return pool;
}

INSTANTIATE_TEST_SUITE_P(
    Pools, GeometricWaits,
    testing::Values(geometric_case{"one_long_trace", {25, 100, 50}, 1, 300000, "ggg"},
                    geometric_case{"ten_clients_one_long_trace", {1, 2, 3, 5, 8, 13, 21, 34, 55, 89}, 1, 300000,
                                   "gggggggggg"},
                    // The complete waits alone: 5.53 for q/p = 6.
                    geometric_case{"many_traces_of_a_hundred", {25, 100, 50}, 2000, 100, "bgg"},
                    // A share of 1/100 over 1,000 lotteries: about 10 waits a
                    // trace, the longest often cut off; the complete ones alone
                    // give 89.2 for q/p = 99.
                    geometric_case{"rare_client_short_traces", {1, 99}, 2000, 1000, "bg"},
                    // The pool 1 to 100 over 1,000 lotteries: the client of 1
                    // ticket in 5,050 loses nearly every trial it has, and its
                    // complete waits alone give 576 for q/p = 5,049; those of 2
                    // to 5 tickets are as far off.
                    geometric_case{"pool_of_a_hundred_short_traces", one_to(100), 40, 1000,
                                   "uuuuu" + std::string(85, '.') + std::string(10, 'g')}),
    kit::case_name());

// --- Power on draws that remember ----------------------------------------------------

struct power_case {
    const char *mode;
    bool remembers;
};

void PrintTo(const power_case &c, std::ostream *os)
{
    *os << c.mode;
}

class Power : public testing::TestWithParam<power_case> {};

// The stand-in scheduler's memory mode gives a client that has lost 20 in
// a row 0.01 more: for the first client, of share 1/7, a wait of 20 or
// more comes (6/7)^20 = 4.6 % of the time, some 900,000 trials in 20
// million lotteries, which the test finds with a p-value far below 1e-50.
// lottery-fair's draws of the same size fail the check with chance 0.001
// a client; the seeds are fixed, so the outcome is too.
TEST_P(Power, MemoryOfTheWaitIsFoundInTwentyMillionLotteries)
{
    const power_case &c = GetParam();
    const json s = study_json(c.mode, 200, 100000);
    ASSERT_TRUE(s.contains("clients"));
    const json &clients = s.at("clients");
    ASSERT_EQ(clients.size(), 3u);
    if (c.remembers) {
        EXPECT_LT(number(clients[0].at("memory_p_value")), 0.001);
    } else {
        for (std::size_t i = 0; i < 3; i++)
            EXPECT_GT(number(clients[i].at("memory_p_value")), 0.001) << "client " << i + 1;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Power, testing::Values(power_case{"memory", true}, power_case{"fair", false}),
                         [](const auto &param_info) { return std::string(param_info.param.mode); });

// --- The chart -----------------------------------------------------------------------

// A chart and the CSV beside it, written by a run into the two paths.
struct chart_case {
    const char *name;
    std::vector<long long> pool;
    std::function<run_result(const std::string &svg, const std::string &csv)> write;
    const char *what;  // whose waits, as the title says
};

// lottery-report's chart of a trace.
std::function<run_result(const std::string &, const std::string &)> report_chart(std::function<std::string()> trace)
{
    return [trace](const std::string &svg, const std::string &csv) {
        return report_on(trace(), {"--wait-svg", svg, "--wait-csv", csv});
    };
}

KIT_PRINTS_NAME(chart_case);

class WaitChart : public Scratch, public testing::WithParamInterface<chart_case> {};

// All the text of an element and of the elements in it.
void texts_of(const pt::ptree &node, const std::string &tag, std::vector<std::string> &out)
{
    if (tag == "text")
        out.push_back(node.data());
    for (const auto &[inner, child] : node)
        if (inner != "<xmlattr>")
            texts_of(child, inner, out);
}

bool any_starts(const std::vector<std::string> &texts, const std::string &lead)
{
    return std::any_of(texts.begin(), texts.end(), [&](const std::string &t) { return t.rfind(lead, 0) == 0; });
}

TEST_P(WaitChart, OnePanelPerClientWithAShareAndAtMostFortyPoints)
{
    const chart_case &c = GetParam();
    run_result r = c.write(in("waits.svg"), in("waits.csv"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<long long, std::vector<bin>> csv = read_wait_csv(slurp(in("waits.csv")), c.pool);
    pt::ptree svg;
    ASSERT_NO_THROW(pt::read_xml(in("waits.svg"), svg));
    const pt::ptree &root = svg.get_child("svg");
    EXPECT_EQ(root.get<std::string>("<xmlattr>.xmlns"), "http://www.w3.org/2000/svg");

    std::vector<std::string> top;  // the texts outside the panels: title and legend
    std::set<long long> panels;
    for (const auto &[tag, node] : root) {
        if (tag == "text")
            top.push_back(node.data());
        if (tag != "g" || node.get<std::string>("<xmlattr>.class", "") != "client")
            continue;
        const long long client = whole(node.get<std::string>("<xmlattr>.data-client"));
        SCOPED_TRACE("client " + std::to_string(client));
        EXPECT_TRUE(panels.insert(client).second) << "two panels";
        ASSERT_TRUE(csv.count(client)) << "a panel without bins";
        const std::vector<bin> &bins = csv.at(client);

        std::vector<std::string> texts;
        texts_of(node, tag, texts);
        EXPECT_TRUE(any_starts(texts, "client " + std::to_string(client) + ": ")) << "the panel's title";
        EXPECT_TRUE(any_starts(texts, "chance to win")) << "the vertical axis's label";
        EXPECT_TRUE(any_starts(texts, "wait")) << "the horizontal axis's label";

        // The plot's frame, and the points inside it, each a run of
        // consecutive bins: together they cover every wait of the bins.
        double x0 = NAN, y0 = NAN, x1 = NAN, y1 = NAN;
        for (const auto &[inner, item] : node)
            if (inner == "rect" && item.get<std::string>("<xmlattr>.fill", "") == "none") {
                x0 = real(item.get<std::string>("<xmlattr>.x"));
                y0 = real(item.get<std::string>("<xmlattr>.y"));
                x1 = x0 + real(item.get<std::string>("<xmlattr>.width"));
                y1 = y0 + real(item.get<std::string>("<xmlattr>.height"));
            }
        ASSERT_FALSE(std::isnan(x0)) << "no frame";
        std::set<long long> ends;
        for (const bin &b : bins)
            ends.insert(b.to);
        std::vector<bin> points;
        for (const auto &[inner, item] : node)
            if (inner == "circle" && item.get<std::string>("<xmlattr>.class", "") == "bin") {
                // Attributes read as text: property_tree's own numbers upset
                // GCC's -Wmaybe-uninitialized under the sanitizers.
                points.push_back({whole(item.get<std::string>("<xmlattr>.data-from")),
                                  whole(item.get<std::string>("<xmlattr>.data-to"))});
                const double x = real(item.get<std::string>("<xmlattr>.cx"));
                const double y = real(item.get<std::string>("<xmlattr>.cy"));
                EXPECT_TRUE(x >= x0 && x <= x1 && y >= y0 && y <= y1) << x << " " << y;
                EXPECT_TRUE(ends.count(points.back().to)) << "a point ends inside a bin, at " << points.back().to;
            }
        ASSERT_FALSE(points.empty());
        EXPECT_LE(points.size(), 40u);
        EXPECT_EQ(points.front().from, 0);
        EXPECT_EQ(points.back().to, bins.back().to);
        for (std::size_t j = 1; j < points.size(); j++)
            EXPECT_EQ(points[j].from, points[j - 1].to + 1) << "point " << j;
        if (bins.size() <= 40) {
            EXPECT_EQ(points.size(), bins.size()) << "with no more than 40 bins, one point each";
        }
    }

    std::set<long long> shared;  // the clients with a share strictly between 0 and 1, and bins
    for (const auto &[client, bins] : csv)
        shared.insert(client);
    EXPECT_EQ(panels, shared);
    ASSERT_FALSE(top.empty());
    EXPECT_TRUE(any_starts(top, "Chance to win against the wait")) << top.front();
    EXPECT_NE(top.front().find(std::string("over ") + c.what), std::string::npos) << top.front();
    if (shared.empty()) {
        EXPECT_TRUE(any_starts(top, "no client has trials to show"));
    } else {
        EXPECT_TRUE(any_starts(top, "entitled share")) << "the legend";
        EXPECT_TRUE(any_starts(top, "two standard errors")) << "the legend";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, WaitChart,
    testing::Values(chart_case{"a_million_lotteries", {25, 100, 50}, report_chart([] {
                                   run_result r = run(lottery_program, {"1", "1000000"});
                                   EXPECT_EQ(r.status, 0) << r.err;
                                   return r.out;
                               }),
                               "1,000,000 lotteries"},
                    chart_case{"client_without_tickets", {3, 0, 1, 6}, report_chart([] {
                                   std::vector<long long> wins;
                                   return synthetic_trace({3, 0, 1, 6}, 20000, wins);
                               }),
                               "20,000 lotteries"},
                    chart_case{"single_client", {7}, report_chart([] {
                                   std::vector<long long> wins;
                                   return synthetic_trace({7}, 100, wins);
                               }),
                               "100 lotteries"},
                    chart_case{"no_lotteries", {25, 100, 50},
                               report_chart([] { return std::string("List: [25:0] [100:0] [50:0] \n"); }),
                               "0 lotteries"},
                    chart_case{"study_pooled_over_seeds", {25, 100, 50},
                               [](const std::string &svg, const std::string &csv) {
                                   return study("fair", 300, 2000, {}, {"--wait-svg", svg, "--wait-csv", csv});
                               },
                               "300 seeds of 2,000 lotteries"}),
    kit::case_name());

// A million lotteries give lottery's first client far more than 40 bins:
// the chart gathers them, the CSV keeps every one.
TEST_F(LongChart, AMillionLotteriesHaveMoreBinsThanAPanelShows)
{
    run_result trace = run(lottery_program, {"1", "1000000"});
    ASSERT_EQ(trace.status, 0);
    run_result r = report_on(trace.out, {"--wait-csv", in("waits.csv")});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto csv = read_wait_csv(slurp(in("waits.csv")), {25, 100, 50});
    ASSERT_TRUE(csv.count(1));
    EXPECT_GT(csv.at(1).size(), 40u);
}

}  // namespace
