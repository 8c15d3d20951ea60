// lottery-study --changing-pool --lags, the scan pooled over the seeds of a
// pool that changes: its tests against a count by hand (constants from
// SciPy), one seed's pooled scan the same as lottery-report's scan of its
// trace, figure for figure, the shards' files of tables pooling the scan
// of one run to the last bit, and files that do not fit each other left
// out with a line.

#include "kit.h"
#include "report_support.h"
#include "run.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

const std::string study_program = STUDY_PROGRAM;
const std::string fair_program = FAIR_PROGRAM;

using ChangingLags = Scratch;

// lottery-study's arguments for seeds of lottery-fair's traces of `tickets`
// changed as the file says.
std::vector<std::string> fair_study(const std::string &seeds, const std::string &lotteries, const std::string &tickets,
                                    const std::string &changes, std::vector<std::string> options)
{
    std::vector<std::string> args{"--seeds", seeds, "--lotteries", lotteries, "--changing-pool", "--no-progress",
                                  "--jobs", "2"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--", fair_program, "--tickets", tickets, "--changes", changes, "{seed}", "{lotteries}"});
    return args;
}

// The key "lags_pooled" and its value as printed: the summary's last.
std::string pooled_text(const std::string &out)
{
    const std::size_t at = out.find("\"lags_pooled\": ");
    return at == std::string::npos ? "" : out.substr(at);
}

// --- the tests counted by hand -------------------------------------------------

struct counted_test {
    int a, b;
    double chi_square;
    int dof;
    double p_value, adjusted_p_value;
    std::int64_t dropped;
};

struct counted_case {
    const char *name;
    std::string tickets, changes;
    std::vector<counted_test> strongest;  // strongest first
};
KIT_PRINTS_NAME(counted_case)

class CountedByHand : public ChangingLags, public testing::WithParamInterface<counted_case> {};

TEST_P(CountedByHand, PooledTestsAreTheCountsOverEverySeed)
{
    const counted_case &c = GetParam();
    put(in("changes"), c.changes);
    const run_result r = run(study_program, fair_study("1-3", "300", c.tickets, in("changes"), {"--lags", "2", "--json"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const json pooled = json::parse(r.out).at("lags_pooled");
    ASSERT_TRUE(pooled.is_object()) << r.out;
    EXPECT_EQ(pooled.at("tests"), 3);
    ASSERT_EQ(pooled.at("strongest").size(), c.strongest.size());
    for (std::size_t i = 0; i < c.strongest.size(); i++) {
        const counted_test &t = c.strongest[i];
        const json &got = pooled.at("strongest")[i];
        EXPECT_EQ(got.at("lags"), t.b == 0 ? json::array({t.a}) : json::array({t.a, t.b}));
        EXPECT_NEAR(got.at("chi_square").get<double>(), t.chi_square, 1e-9 * t.chi_square);
        EXPECT_EQ(got.at("dof"), t.dof);
        EXPECT_NEAR(got.at("p_value").get<double>(), t.p_value, 1e-9 * t.p_value);
        EXPECT_NEAR(got.at("adjusted_p_value").get<double>(), t.adjusted_p_value, 1e-9 * t.adjusted_p_value);
        EXPECT_EQ(got.at("dropped_trials"), t.dropped);
        EXPECT_EQ(got.at("exact"), false);
    }
}

// The constants: each seed's trace of lottery-fair read in Python, a
// winner by its draw against its lottery's own pool; for each test, each
// row's wins O and its sum S of each client's tickets over its lottery's
// total, over the trials (lotteries 3 to 300) of seeds 1 to 3 together;
// a row small where S[c] won[c] / entitled[c] < 5 for some client c
// (entitled[c]: S over all the trials), the small rows merged, the merged
// row dropped where it is small too; E = S[c] (wins of c in the rows
// kept) / (S[c] over them), chi-square = sum (O - E)^2 / E on (rows - 1)
// (clients - 1) degrees of freedom, /usr/bin/python3:
// scipy.stats.chi2.sf(x2, dof), adjusted min(1, 3 p).
INSTANTIATE_TEST_SUITE_P(
    Histories, CountedByHand,
    testing::Values(
        // Client 1 gains tickets, client 3 leaves, client 2 gives most of
        // its tickets away.
        counted_case{"three_changes",
                     "25,100,50",
                     "101 1 80\n151 3 0\n201 2 30\n",
                     {{1, 0, 4.854831058383019, 4, 0.3025196508717695, 0.9075589526153085, 0},
                      {1, 2, 16.200442518028158, 16, 0.4390610561498364, 1, 0},
                      {2, 0, 2.1165114854316576, 4, 0.7143395671687398, 1, 0}}},
        // Client 1 holds few tickets: the single lags drop its row, the
        // pairs merge their rows after its wins into one.
        counted_case{"rows_dropped_and_merged",
                     "5,100,50",
                     "101 1 8\n151 3 10\n201 2 60\n",
                     {{1, 0, 6.478507886770288, 2, 0.03919312448402147, 0.11757937345206441, 58},
                      {1, 2, 9.83500661006046, 6, 0.1317744236793395, 0.3953232710380185, 0},
                      {2, 0, 0.039986582009709754, 2, 0.9802052494769555, 1, 58}}}),
    kit::case_name{});

// --- one seed: the report's scan -----------------------------------------------

// The block "dependence on earlier lotteries" of the report, or the
// study's pooled one, without its heading's "pooled over the seeds" and
// its notes on pooling: what both print of the same scan.
std::string lags_block(const std::string &out, bool pooled)
{
    const std::string heading = pooled ? "\ndependence on earlier lotteries, pooled over the seeds, "
                                       : "\ndependence on earlier lotteries, ";
    const std::size_t at = out.find(heading);
    if (at == std::string::npos)
        return "";
    std::string block = out.substr(at + heading.size());
    if (pooled)
        block = block.substr(0, block.find("(pooled: "));
    return block;
}

// A changing trace of ten clients in which the winner leans on the one
// before: after client 1 wins, a third of the draws go to client 1 again.
std::string leaning_trace(int lotteries)
{
    std::vector<std::vector<long long>> pools;
    std::vector<long long> draws, pool{10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    std::uint64_t state = 7;
    auto next = [&state] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return state >> 33;
    };
    std::size_t last = 1;
    for (int t = 0; t < lotteries; t++) {
        if (t == lotteries / 3)
            pool[0] = 40;
        if (t == 2 * lotteries / 3)
            pool[9] = 10;
        long long total = 0;
        for (long long x : pool)
            total += x;
        long long draw = static_cast<long long>(next() % static_cast<std::uint64_t>(total));
        if (last == 0 && next() % 3 == 0)
            draw = 0;
        pools.push_back(pool);
        draws.push_back(draw);
        last = holder(pool, draw);
    }
    return changing_trace(pools.front(), pools, draws);
}

TEST_F(ChangingLags, OneSeedsPooledScanIsItsReportScan)
{
    put(in("changes3"), "101 1 80\n151 3 0\n201 2 30\n");
    put(in("changes10"), "200 1 40\n500 4 0\n700 10 5\n");
    put(in("1.trace"), leaning_trace(3000));
    struct one_seed {
        std::string seed;
        std::vector<std::string> trace, study;  // the seed's trace as a command, and the study's command
        std::string lags;
        bool leans;  // whether the scan finds the dependence, and shows its rows with their shares
    };
    const std::string ten = "10,20,30,40,50,60,70,80,90,100";
    const std::vector<one_seed> seeds{
        {"5",
         {fair_program, "--tickets", "25,100,50", "--changes", in("changes3"), "5", "300"},
         {"--", fair_program, "--tickets", "25,100,50", "--changes", in("changes3"), "{seed}", "{lotteries}"},
         "2",
         false},
        {"5",
         {fair_program, "--tickets", ten, "--changes", in("changes10"), "5", "1000"},
         {"--", fair_program, "--tickets", ten, "--changes", in("changes10"), "{seed}", "{lotteries}"},
         "6",
         false},
        {"1", {"/bin/cat", in("1.trace")}, {"--", "sh", "-c", "cat " + in("{seed}.trace"), "{lotteries}"}, "3", true},
    };
    for (const one_seed &s : seeds) {
        SCOPED_TRACE(s.trace.back());
        const run_result trace = run(s.trace.front(), {s.trace.begin() + 1, s.trace.end()});
        ASSERT_EQ(trace.status, 0) << trace.err;
        const std::vector<std::string> report_args{"--changing-pool", "--lags", s.lags, "--lag-csv", in("report.csv")};
        std::vector<std::string> study_args{"--seeds",         s.seed + "-" + s.seed,
                                            "--lotteries",     std::to_string(winner_lines(trace.out).size()),
                                            "--changing-pool", "--lags",
                                            s.lags,            "--no-progress",
                                            "--lag-csv",       in("study.csv")};
        study_args.insert(study_args.end(), s.study.begin(), s.study.end());

        const run_result report = report_on(trace.out, report_args);
        const run_result table = run(study_program, study_args);
        ASSERT_EQ(report.status, 0) << report.err;
        ASSERT_EQ(table.status, 0) << table.err;
        const std::string block = lags_block(report.out, false);
        EXPECT_NE(block.find(" tests of "), std::string::npos) << report.out;
        EXPECT_EQ(block.find("the winner depends on ") != std::string::npos, s.leans) << block;
        EXPECT_EQ(lags_block(table.out, true), block);
        EXPECT_NE(table.out.find("(the pool changed: each row is held against its own trials' pools, and the\n"
                                 " categories are the start-up pool's)\n"),
                  std::string::npos)
            << table.out;
        EXPECT_EQ(slurp(in("study.csv")), slurp(in("report.csv")));

        std::vector<std::string> json_args = report_args;
        json_args.push_back("--json");
        const json from_report = json::parse(report_on(trace.out, json_args).out).at("lags");
        EXPECT_TRUE(from_report.is_object());
        study_args.insert(study_args.begin(), "--json");
        EXPECT_EQ(json::parse(run(study_program, study_args).out).at("lags_pooled").dump(), from_report.dump());
    }
}

// --- the files of tables -------------------------------------------------------

const std::string three_changes = "101 1 80\n151 3 0\n201 2 30\n";

class ChangingLagTables : public Scratch {
protected:
    // Seeds 1-6 of a changing pool, in one run and in two shards, each
    // with its per-seed file and its file of tables; seeds 7-9 of the
    // same pool fixed, and of another history.
    void SetUp() override
    {
        Scratch::SetUp();
        put(in("changes"), three_changes);
        put(in("other changes"), "101 1 80\n151 3 0\n");
        const run_result r = run(study_program, fair_study("1-6", "300", "25,100,50", in("changes"),
                                                           {"--lags", "3", "--json", "--per-seed", in("all.csv"),
                                                            "--lag-tables", in("all.lags")}));
        ASSERT_EQ(r.status, 0) << r.err;
        whole = r.out;
        for (const std::string n : {"0", "1"})
            ASSERT_EQ(run(study_program, fair_study("1-6", "300", "25,100,50", in("changes"),
                                                    {"--shard", n + "/2", "--lags", "3", "--per-seed", in(n + ".csv"),
                                                     "--lag-tables", in(n + ".lags")}))
                          .status,
                      0);
        ASSERT_EQ(run(study_program, fair_study("7-9", "300", "25,100,50", in("other changes"),
                                                {"--lags", "3", "--per-seed", in("other.csv"), "--lag-tables",
                                                 in("other.lags")}))
                      .status,
                  0);
        ASSERT_EQ(run(study_program, {"--seeds", "7-9", "--lotteries", "300", "--lags", "3", "--no-progress",
                                      "--per-seed", in("fixed.csv"), "--lag-tables", in("fixed.lags"), "--",
                                      fair_program, "--tickets", "25,100,50", "{seed}", "{lotteries}"})
                      .status,
                  0);
    }
    std::string whole;
};

TEST_F(ChangingLagTables, OfTheShardsPoolTheScanOfOneRun)
{
    ASSERT_NE(pooled_text(whole).find("\"strongest\""), std::string::npos) << whole;
    // The history, then each test's counts and their sums of shares.
    const std::vector<std::string> lines = split_lines(slurp(in("0.lags")));
    ASSERT_GT(lines.size(), 9u);
    EXPECT_EQ(lines[3], "pool from lottery 1: 25 100 50");
    EXPECT_EQ(lines[6], "pool from lottery 201: 80 30 0");
    EXPECT_EQ(lines[7], "lag_a,lag_b,counts,share_sums");
    EXPECT_EQ(lines[8].substr(0, 3), "1,,");
    for (const std::vector<std::string> &files :
         {std::vector<std::string>{"1.csv", "0.csv", "1.lags", "0.lags"}, {"0.csv", "1.csv", "0.lags", "1.lags"},
          {"all.csv", "all.csv", "all.lags", "all.lags"}}) {
        std::vector<std::string> args{"--from", in(files[0])};
        if (files[1] != files[0])
            args.push_back(in(files[1]));
        args.insert(args.end(), {"--lag-tables", in(files[2])});
        if (files[3] != files[2])
            args.push_back(in(files[3]));
        args.push_back("--json");
        const run_result r = run(study_program, args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(pooled_text(r.out), pooled_text(whole)) << files[0];
    }
}

TEST_F(ChangingLagTables, ThePageAndTheChartShowThePooledScan)
{
    const run_result r = run(study_program, {"--from", in("all.csv"), "--lag-tables", in("all.lags"), "--html",
                                             in("page.html"), "--lag-svg", in("lags.svg")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string page = slurp(in("page.html"));
    EXPECT_NE(page.find(", pooled over the seeds"), std::string::npos);
    EXPECT_NE(page.find("The pool changed: each row is held against its own trials&#39; pools, and the categories "
                        "are the start-up pool&#39;s."),
              std::string::npos);
    // The chart of a scan with tests names its strongest.
    EXPECT_NE(slurp(in("lags.svg")).find("<g class=\"strongest\""), std::string::npos);
}

struct misfit_case {
    const char *name;
    std::vector<std::string> per_seed, tables;  // the files' names in the scratch folder
    std::string why;                             // the line on standard error, after the program's name and FILE
};
KIT_PRINTS_NAME(misfit_case)

class ChangingLagTablesMisfit : public ChangingLagTables, public testing::WithParamInterface<misfit_case> {};

TEST_P(ChangingLagTablesMisfit, LeaveThePooledScanOutWithALine)
{
    const misfit_case &c = GetParam();
    std::vector<std::string> args{"--from"};
    for (const std::string &f : c.per_seed)
        args.push_back(in(f));
    args.push_back("--lag-tables");
    for (const std::string &f : c.tables)
        args.push_back(in(f));
    args.push_back("--json");
    const run_result r = run(study_program, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "lottery-study: " + in(c.tables.back()) + c.why + ": the pooled scan of lags is left out\n");
    EXPECT_EQ(pooled_text(r.out), "\"lags_pooled\": null}\n");
}

INSTANTIATE_TEST_SUITE_P(
    Files, ChangingLagTablesMisfit,
    testing::Values(misfit_case{"a_fixed_pools_tables", {"0.csv"}, {"0.lags", "fixed.lags"},
                                " holds the tables of a fixed pool, the per-seed files' pool changed"},
                    misfit_case{"a_changing_pools_tables", {"fixed.csv"}, {"1.lags"},
                                " holds the tables of a pool that changed, the per-seed files' did not"},
                    misfit_case{"another_history", {"0.csv", "1.csv"}, {"0.lags", "other.lags"},
                                "'s history of the pool is not the per-seed files'"}),
    kit::case_name{});

TEST_F(ChangingLagTables, MalformedAreAFaultOfTheirLine)
{
    const std::vector<std::string> lines = split_lines(slurp(in("0.lags")));
    auto with = [&](std::size_t i, const std::string &line) {
        std::string text;
        for (std::size_t j = 0; j < lines.size(); j++)
            text += (j == i ? line : lines[j]) + "\n";
        return text;
    };
    const std::string first_test = lines[8];
    const std::size_t sums = first_test.rfind(',');
    struct bad {
        std::string text, where;
    };
    const bad cases[] = {
        // A sum of shares above its row's trials times a whole share.
        {with(8, first_test.substr(0, sums + 1) + "1" + std::string(38, '0') +
                     first_test.substr(first_test.find(' ', sums))),
         "line 9: the sums of shares are not 9 whole numbers"},
        {with(8, first_test.substr(0, sums)), "line 9: not the test of lag 1"},
        {with(4, "pool from lottery 1: 80 100 50"), "line 5: not \"pool from lottery L: TICKETS\""},
        {with(7, "lag_a,lag_b,counts"), "line 9: not the test of lag 1"},
    };
    for (const bad &b : cases) {
        put(in("bad.lags"), b.text);
        const run_result r = run(study_program, {"--from", in("0.csv"), "--lag-tables", in("bad.lags")});
        EXPECT_EQ(r.status, 1) << b.where;
        EXPECT_NE(r.err.find("lottery-study: " + in("bad.lags") + ": " + b.where), std::string::npos) << r.err;
    }
}

}  // namespace
