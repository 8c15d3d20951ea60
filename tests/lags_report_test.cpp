// lottery-report --lags: the scan of lags on the built program, against
// arithmetic done here on traces small enough to count, the chi-square
// law of two degrees of freedom (whose tail is exp(-x/2)), and the scan's
// own rules restated: the CSV's tests against the JSON's strongest, the
// adjustment, a trace too short, and the command lines refused.

#include "kit.h"
#include "report_support.h"
#include "run.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using json = nlohmann::json;

// Draws of a pool of two clients of one ticket each, the winners taking
// turns: client 1, 2, 1, 2, ...
std::vector<long long> taking_turns(int lotteries)
{
    std::vector<long long> draws;
    for (int i = 0; i < lotteries; i++)
        draws.push_back(i % 2);
    return draws;
}

json lags_of(const std::string &trace, const std::vector<std::string> &args)
{
    const run_result r = report_on(trace, args);
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out).at("lags");
}

// 41 lotteries, L = 1: the 40 trials after the first.  The row "client 1
// won the lottery before" holds 20 trials, all won by client 2; the row of
// client 2, 20 won by client 1.  Against the columns' totals, 20 and 20,
// each cell expects 10: chi-square 4 x 10^2 / 10 = 40 on (2 - 1)(2 - 1) =
// 1 degree of freedom, p = erfc(sqrt(20)); one test, so adjusted as it
// is.
TEST(Lags, TakingTurnsIsCountedByHand)
{
    const json l = lags_of(trace_of({1, 1}, taking_turns(41)), {"--json", "--lags", "1"});
    EXPECT_EQ(l.at("max_lag"), 1);
    EXPECT_EQ(l.at("tests"), 1);
    EXPECT_EQ(l.at("categories"), json::parse("[[1], [2]]"));
    ASSERT_EQ(l.at("strongest").size(), 1u);
    const json &t = l.at("strongest")[0];
    EXPECT_EQ(t.at("lags"), json::parse("[1]"));
    EXPECT_DOUBLE_EQ(t.at("chi_square").get<double>(), 40.0);
    EXPECT_EQ(t.at("dof"), 1);
    // SciPy 1.10: chi2.sf(40, 1) and chi2.logsf(40, 1) / log(10).
    EXPECT_NEAR(t.at("p_value").get<double>() / 2.5396285894708634e-10, 1.0, 1e-12);
    EXPECT_NEAR(t.at("log10_p_value").get<double>(), -9.595229792568094, 1e-12);
    EXPECT_EQ(t.at("adjusted_p_value"), t.at("p_value"));
    EXPECT_EQ(t.at("adjusted_log10_p_value"), t.at("log10_p_value"));
    EXPECT_EQ(t.at("dropped_trials"), 0);
    EXPECT_EQ(t.at("exact"), false);
    EXPECT_EQ(l.at("tests_dropping_trials"), 0);
}

// L = 2 over the same turns: trials are the lotteries after the first
// two, 39 of them.  Lag 1: rows of 19 and 20 trials, each won wholly by
// the other client: 39 on 1 degree.  Lag 2: the winner two before is the
// winner itself: 39 again.  The pair (1, 2): its rows (1, 2) and (2, 1)
// are lag 1's rows, 39.  Three tests, each p = chi2.sf(39, 1), adjusted 3p.
TEST(Lags, EveryTestIsInTheCsvAndAdjustedByTheirNumber)
{
    const scratch_folder folder;
    const std::string csv = folder.in("lags.csv");
    const json l = lags_of(trace_of({1, 1}, taking_turns(41)), {"--json", "--lags", "2", "--lag-csv", csv});
    EXPECT_EQ(l.at("tests"), 3);
    const std::vector<std::string> lines = split_lines(slurp(csv));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "lag_a,lag_b,chi_square,dof,p_value,adjusted_p_value,log10_p_value,adjusted_log10_p_value,"
                        "dropped_trials,exact");
    const char *lags[] = {"1,", "2,", "1,2"};
    // SciPy 1.10: chi2.sf(39, 1) and chi2.logsf(39, 1) / log(10).
    const double p = 4.238055426079462e-10, log10_p = -9.372833367803834;
    for (std::size_t i = 1; i < lines.size(); i++) {
        const std::vector<std::string> f = split(lines[i], ',');
        ASSERT_EQ(f.size(), 10u) << lines[i];
        EXPECT_EQ(f[0] + "," + f[1], lags[i - 1]);
        EXPECT_DOUBLE_EQ(real(f[2]), 39.0) << lines[i];
        EXPECT_EQ(whole(f[3]), 1);
        EXPECT_NEAR(real(f[4]) / p, 1.0, 1e-12);
        EXPECT_NEAR(real(f[5]) / (3 * p), 1.0, 1e-12);
        EXPECT_NEAR(real(f[6]), log10_p, 1e-12);
        EXPECT_NEAR(real(f[7]), log10_p + std::log10(3.0), 1e-12);
        EXPECT_EQ(f[8], "0");
        EXPECT_EQ(f[9], "0");
    }
    // Ties in p go to the larger chi-square, then to the order of the CSV.
    EXPECT_EQ(l.at("strongest")[0].at("lags"), json::parse("[1]"));
    EXPECT_EQ(l.at("strongest")[2].at("lags"), json::parse("[1, 2]"));
}

// The strongest tests of the JSON are the CSV's rows of smallest p, and
// every p-value is adjusted by the number of tests, at most 1.
TEST(Lags, StrongestAreTheCsvsSmallestPValues)
{
    const scratch_folder folder;
    const std::string csv = folder.in("lags.csv");
    std::vector<long long> wins;
    const json l = lags_of(synthetic_trace({25, 100, 50}, 3000, wins), {"--json", "--lags", "12", "--lag-csv", csv});
    const std::vector<std::string> lines = split_lines(slurp(csv));
    ASSERT_EQ(static_cast<long long>(lines.size()) - 1, l.at("tests").get<long long>());
    EXPECT_EQ(l.at("tests"), 12 + 12 * 11 / 2);
    std::vector<double> p;
    for (std::size_t i = 1; i < lines.size(); i++) {
        const std::vector<std::string> f = split(lines[i], ',');
        p.push_back(real(f[4]));
        EXPECT_DOUBLE_EQ(real(f[5]), std::min(1.0, real(f[4]) * static_cast<double>(lines.size() - 1))) << lines[i];
    }
    std::sort(p.begin(), p.end());
    ASSERT_EQ(l.at("strongest").size(), 5u);
    for (std::size_t i = 0; i < 5; i++)
        EXPECT_EQ(l.at("strongest")[i].at("p_value").get<double>(), p[i]);
}

// lottery's own draws: the winner depends on the winners 3 and 31
// lotteries before, taken together, found in a thousand lotteries.
TEST(Lags, LotteryLeansOnTheLotteries3And31Before)
{
    const run_result trace = run(lottery_program, {"3", "1000"});
    ASSERT_EQ(trace.status, 0);
    const json l = lags_of(trace.out, {"--json", "--lags", "40"});
    EXPECT_EQ(l.at("tests"), 820);
    const json &t = l.at("strongest")[0];
    EXPECT_EQ(t.at("lags"), json::parse("[3, 31]"));
    EXPECT_LT(t.at("adjusted_p_value").get<double>(), 1e-30);
    const run_result table = report_on(trace.out, {"--lags", "40"});
    EXPECT_NE(table.out.find("the winner depends on the winners 3 and 31 lotteries before:"), std::string::npos)
        << table.out;
    for (const std::string &line : split_lines(table.out))
        EXPECT_LE(line.size(), 80u) << line;
}

// A trace that repeats every 128 lotteries, over four clients: its
// p-values underflow, and the table shows them from their logarithms and
// names lag 128 alone, which decides the winner on the fewest degrees of
// freedom.
TEST(Lags, APeriodOf128IsNamedFromTheLogarithms)
{
    std::vector<long long> period;
    std::uint64_t state = 3;
    for (int i = 0; i < 128; i++) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        period.push_back(static_cast<long long>(state >> 62));
    }
    std::vector<long long> draws;
    for (int i = 0; i < 128 * 40; i++)
        draws.push_back(period[static_cast<std::size_t>(i % 128)]);
    const std::string trace = trace_of({1, 1, 1, 1}, draws);
    const run_result table = report_on(trace, {"--lags", "128"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("the winner depends on the winner 128 lotteries before:"), std::string::npos)
        << table.out;
    const std::size_t at = table.out.find("\nlag 128 ");
    ASSERT_NE(at, std::string::npos) << table.out;
    const std::string line = table.out.substr(at + 1, table.out.find('\n', at + 1) - at - 1);
    // 3 x 4,992 on 9 degrees: R's pchisq(14976, 9, lower.tail = FALSE,
    // log.p = TRUE) / log(10) = -3239.50, p 3.1e-3240.
    EXPECT_NE(line.find("3.1e-3240"), std::string::npos) << line;
    EXPECT_EQ(table.out.find("<1e-308"), std::string::npos);
    const json l = lags_of(trace, {"--json", "--lags", "128"});
    const json &t = l.at("strongest")[0];
    EXPECT_EQ(t.at("lags"), json::parse("[128]"));
    EXPECT_EQ(t.at("p_value"), 0);
    EXPECT_NEAR(t.at("log10_p_value").get<double>(), -3239.5022413, 1e-6);
    EXPECT_NEAR(t.at("adjusted_log10_p_value").get<double>(), -3239.5022413 + std::log10(128.0 + 128 * 127 / 2), 1e-6);
}

// A client that wins too often, 3 in 4 where its share is 1 in 2, in
// every row alike: no dependence, however long the trace.
TEST(Lags, BiasAloneFindsNoDependence)
{
    std::vector<long long> draws;
    std::uint64_t state = 9;
    for (int i = 0; i < 20000; i++) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        draws.push_back((state >> 62) < 3 ? 0 : 1);
    }
    const run_result table = report_on(trace_of({1, 1}, draws), {"--lags", "8"});
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("no dependence found at the 0.05 level"), std::string::npos) << table.out;
    EXPECT_EQ(table.out.find("the winner depends on"), std::string::npos) << table.out;
}

// Rows too small to keep: the table and the JSON say how many trials
// they held.  Pool 1 1, lag 2, the 50 lotteries of the scan's hand-counted
// trace: the pair's row (2, 2) of 3 trials is dropped.
TEST(Lags, TheTrialsOfRowsDroppedAreSaid)
{
    const std::string text = "01000001101010100011001001010001010100011010000100";
    std::vector<long long> draws;
    for (char c : text)
        draws.push_back(c - '0');
    const std::string trace = trace_of({1, 1}, draws);
    const run_result table = report_on(trace, {"--lags", "2"});
    EXPECT_NE(table.out.find("1 of the 3 tests dropped trials in small rows, up to 3 in a test"), std::string::npos)
        << table.out;
    const json l = lags_of(trace, {"--json", "--lags", "2"});
    EXPECT_EQ(l.at("tests_dropping_trials"), 1);
    EXPECT_EQ(l.at("most_dropped_trials"), 3);
    bool pair_seen = false;
    for (const json &t : l.at("strongest"))
        if (t.at("lags") == json::parse("[1, 2]")) {
            pair_seen = true;
            EXPECT_EQ(t.at("dropped_trials"), 3);
        }
    EXPECT_TRUE(pair_seen);
}

// A trace of L lotteries leaves no trial: null in the JSON, said in the
// table.  One more lottery is a trial, though too few for a row.
TEST(Lags, TraceOfLLotteriesIsTooShort)
{
    std::vector<long long> wins;
    const std::string trace = synthetic_trace({25, 100, 50}, 40, wins);
    EXPECT_TRUE(lags_of(trace, {"--json", "--lags", "40"}).is_null());
    const run_result table = report_on(trace, {"--lags", "40"});
    EXPECT_NE(table.out.find("the trace is too short for lags up to 40: it needs more than 40 lotteries"),
              std::string::npos)
        << table.out;
    EXPECT_TRUE(lags_of(synthetic_trace({25, 100, 50}, 41, wins), {"--json", "--lags", "40"}).is_null());
}

// Without --lags nothing of the scan is printed.
TEST(Lags, WithoutTheOptionNothingChanges)
{
    std::vector<long long> wins;
    const std::string trace = synthetic_trace({25, 100, 50}, 500, wins);
    const run_result r = report_on(trace, {"--json"});
    EXPECT_FALSE(json::parse(r.out).contains("lags"));
    EXPECT_EQ(report_on(trace).out.find("dependence on earlier lotteries"), std::string::npos);
}

struct refused {
    const char *name;
    std::vector<std::string> args;
    const char *says;
};

KIT_PRINTS_NAME(refused);

class LagsRefused : public testing::TestWithParam<refused> {};

// Refused before the trace is read: a trace that does not exist would
// say so otherwise.
TEST_P(LagsRefused, WithStatusTwoBeforeReading)
{
    const refused &c = GetParam();
    std::vector<std::string> args = c.args;
    args.push_back("/nonexistent/trace");
    const run_result r = run(report_program, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.says);
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LagsRefused,
    testing::Values(
        refused{"zero", {"--lags", "0"}, "lottery-report: --lags: '0' is not a whole number from 1 to 128"},
        refused{"past_128", {"--lags", "129"}, "lottery-report: --lags: '129' is not a whole number from 1 to 128"},
        refused{"not_a_number", {"--lags", "x"}, "lottery-report: --lags: 'x' is not a whole number from 1 to 128"},
        refused{"chart_without_lags", {"--lag-svg", "/tmp/x.svg"}, "lottery-report: --lag-svg needs --lags L, the lags to scan"},
        refused{"csv_without_lags", {"--lag-csv", "/tmp/x.csv"}, "lottery-report: --lag-csv needs --lags L, the lags to scan"},
        refused{"csv_over_the_chart", {"--lags", "3", "--lag-svg", "/tmp/x", "--lag-csv", "/tmp/x"},
                "lottery-report: --lag-svg /tmp/x and --lag-csv /tmp/x name the same file"}),
    kit::case_name());

}  // namespace
