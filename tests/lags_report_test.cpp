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
// won the lottery before" holds 20 trials, all won by client 2, against 10
// expected each: (0 - 10)^2/10 + (20 - 10)^2/10 = 20; the row of client 2
// the same.  Chi-square 40 on 2 degrees of freedom (a row, one each), p =
// exp(-20); one test, so adjusted as it is.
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
    EXPECT_EQ(t.at("dof"), 2);
    EXPECT_NEAR(t.at("p_value").get<double>() / std::exp(-20.0), 1.0, 1e-12);
    EXPECT_EQ(t.at("adjusted_p_value"), t.at("p_value"));
}

// L = 2 over the same turns: trials are the lotteries after the first
// two, 39 of them.  Lag 1: rows of 19 and 20 trials, each won wholly by
// the other client: 19 + 20 = 39.  Lag 2: the winner two before is the
// winner itself: 39 again.  The pair (1, 2): its rows (1, 2) and (2, 1)
// are lag 1's rows, 39.  Three tests, each p = exp(-19.5), adjusted 3p.
TEST(Lags, EveryTestIsInTheCsvAndAdjustedByTheirNumber)
{
    const scratch_folder folder;
    const std::string csv = folder.in("lags.csv");
    const json l = lags_of(trace_of({1, 1}, taking_turns(41)), {"--json", "--lags", "2", "--lag-csv", csv});
    EXPECT_EQ(l.at("tests"), 3);
    const std::vector<std::string> lines = split_lines(slurp(csv));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "lag_a,lag_b,chi_square,dof,p_value,adjusted_p_value");
    const char *lags[] = {"1,", "2,", "1,2"};
    for (std::size_t i = 1; i < lines.size(); i++) {
        const std::vector<std::string> f = split(lines[i], ',');
        ASSERT_EQ(f.size(), 6u) << lines[i];
        EXPECT_EQ(f[0] + "," + f[1], lags[i - 1]);
        EXPECT_DOUBLE_EQ(real(f[2]), 39.0) << lines[i];
        EXPECT_EQ(whole(f[3]), 2);
        EXPECT_NEAR(real(f[4]) / std::exp(-19.5), 1.0, 1e-12);
        EXPECT_NEAR(real(f[5]) / (3 * std::exp(-19.5)), 1.0, 1e-12);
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
