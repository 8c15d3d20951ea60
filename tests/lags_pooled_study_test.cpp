// lottery-study --lags, the scan pooled over the seeds: a weak generator
// that each seed's scan mostly misses found in the seeds' tables summed,
// as many trials as the seeds hold together, the note beside it where the
// seeds repeat each other, its chart and CSV, and per-seed files, which
// do not keep the tables, summed up without it.

#include "kit.h"
#include "run.h"
#include "scratch.h"
#include "stand_in.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

// The program under test, named by a macro. The tests start it through run() and judge it by its
// exit status, its two output streams and the files it leaves.
const std::string study_program = STUDY_PROGRAM;

using LagsPooled = Scratch;

// The study's options must stand before the "--", since what follows it is the command that makes
// a trace. That command carries the texts {seed} and {lotteries} as placeholders, so one command
// line serves all the seeds.
std::vector<std::string> study_of(const std::string &mode, const std::string &seeds, const std::string &lotteries,
                                  std::vector<std::string> options)
{
    std::vector<std::string> args{"--seeds", seeds, "--lotteries", lotteries, "--no-progress", "--jobs", "4"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    for (const std::string &w : trace_command(mode, "{seed}", "{lotteries}"))
        args.push_back(w);
    return args;
}

TEST_F(LagsPooled, FindsTheWeakGeneratorThatMostSeedsMiss)
{
    // The stand-in's linear congruential generator: each seed's scan
    // finds it in a few of 100 seeds of 10,000 lotteries; the seeds
    // together hold 100 times the trials.
    const run_result r = run(study_program, study_of("lcg", "1-100", "10000",
                                                     {"--lags", "16", "--json", "--lag-csv", in("pooled.csv")}));
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    // The share of seeds whose own scan falls below 0.05, about 0.05 by chance alone. The bound of
    // 0.2 keeps the premise true: if most seeds found the generator by themselves, the pooled
    // result below would prove little.
    EXPECT_LT(j.at("lags_p_below_0_05").get<double>(), 0.2);
    const json &pooled = j.at("lags_pooled");
    EXPECT_EQ(pooled.at("max_lag"), 16);
    // One test for each lag and one for each pair of different lags: 16 + 120 = 136.
    EXPECT_EQ(pooled.at("tests"), 16 + 16 * 15 / 2);
    EXPECT_LT(pooled.at("strongest")[0].at("adjusted_p_value").get<double>(), 1e-10);
    // The CSV lists every pooled test, with a header line.
    EXPECT_EQ(split_lines(slurp(in("pooled.csv"))).size(), 1u + 16 + 16 * 15 / 2);

    // The control: summing 100 seeds must not make dependence out of a fair generator. An adjusted
    // p-value falls below 0.05 by chance for up to about one choice of seeds in twenty, so other
    // seeds or another number of lotteries may fail here with nothing broken.
    const run_result fair = run(study_program, study_of("fair", "1-100", "2000", {"--lags", "16", "--json"}));
    ASSERT_EQ(fair.status, 0) << fair.err;
    EXPECT_GT(json::parse(fair.out).at("lags_pooled").at("strongest")[0].at("adjusted_p_value").get<double>(), 0.05);
}

TEST_F(LagsPooled, TheTableSaysWhatItAssumesAndWhereSeedsRepeat)
{
    // Four lags give 4 + 6 = 10 tests. Each seed loses its first 4 lotteries, which have no full
    // past, so 32 x 496 = 15,872 trials.
    const run_result r = run(study_program, study_of("weak", "1-32", "500", {"--lags", "4"}));
    ASSERT_EQ(r.status, 0) << r.err;
    // 32 seeds, 496 trials each.
    EXPECT_NE(r.out.find("\ndependence on earlier lotteries, pooled over the seeds, lags 1 to 4\n"
                         "10 tests of 15,872 trials (the lotteries after the first 4)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("exact\n under a fair lottery only where the seeds are independent of each other)\n"
                         "(but the seeds repeat each other: 32 seeds gave 16 distinct traces)\n"),
              std::string::npos)
        << r.out;
    const run_result apart = run(study_program, study_of("fair", "1-32", "500", {"--lags", "4"}));
    EXPECT_EQ(apart.out.find("(but the seeds repeat"), std::string::npos);
}

TEST_F(LagsPooled, PerSeedFilesAreSummedWithoutIt)
{
    // Written without --lag-tables, so the per-seed file is all that the second run has to go by.
    ASSERT_EQ(run(study_program, study_of("fair", "1-3", "300", {"--lags", "4", "--per-seed", in("a.csv")})).status,
              0);
    const run_result r = run(study_program, {"--from", in("a.csv"), "--json", "--lag-csv", in("none.csv")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(json::parse(r.out).at("lags_pooled").is_null());
    // The CSV asked for is still written, with its header line and no tests.
    EXPECT_EQ(split_lines(slurp(in("none.csv"))).size(), 1u);
    const run_result table = run(study_program, {"--from", in("a.csv")});
    EXPECT_NE(table.out.find("\ndependence on earlier lotteries, pooled over the seeds: not known, the seeds' "
                             "tables were not kept\n"),
              std::string::npos)
        << table.out;
}

}  // namespace

namespace {

// The stream is a temporary, closed at the end of the statement, so the text is on disk before a
// program is run on it. Binary mode keeps the bytes as given.
void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The key "lags_pooled" and its value as printed: the summary's last.
std::string pooled_text(const std::string &out)
{
    // Runs to the end of the output, so the summary's closing brace and newline are included, as
    // in the "null}" that tests below expect. Without the key the result is empty, and two empty
    // results would compare equal.
    const std::size_t at = out.find("\"lags_pooled\": ");
    return at == std::string::npos ? "" : out.substr(at);
}

class LagTablesFiles : public Scratch {
protected:
    // Seeds 1-12 of lottery's lotteries, in one run and in three shards,
    // each with its per-seed file and its file of tables.
    void SetUp() override
    {
        // The base's set-up is hidden by this override and has to be called first, as in() is used
        // right after it.
        Scratch::SetUp();
        const std::vector<std::string> study{"--builtin", "--seeds", "1-12", "--lotteries", "400", "--no-progress", "--json"};
        std::vector<std::string> args = study;
        args.insert(args.end(), {"--lags", "8", "--per-seed", in("all.csv"), "--lag-tables", in("all.lags")});
        const run_result r = run(study_program, args);
        ASSERT_EQ(r.status, 0) << r.err;
        whole = r.out;
        for (int i = 0; i < 3; i++) {
            const std::string n = std::to_string(i);
            args = study;
            args.insert(args.end(), {"--shard", n + "/3", "--lags", "8", "--per-seed", in(n + ".csv"), "--lag-tables",
                                     in(n + ".lags")});
            ASSERT_EQ(run(study_program, args).status, 0);
        }
        args = study;
        // Tables of lags 1 to 4 instead of 1 to 8, for the case other_lags. This --seeds comes
        // after the one already in study.
        args.insert(args.end(), {"--seeds", "13-16", "--lags", "4", "--per-seed", in("other.csv"), "--lag-tables",
                                 in("other.lags")});
        ASSERT_EQ(run(study_program, args).status, 0);
    }
    std::string whole;
};

TEST_F(LagTablesFiles, OfTheShardsPoolTheScanOfOneRun)
{
    // Makes sure there is a scan to compare; otherwise two missing or null values would pass as
    // equal.
    ASSERT_NE(pooled_text(whole).find("\"strongest\""), std::string::npos) << whole;
    // The two lists are in different orders, 2, 0, 1 and 1, 2, 0: files are not paired by
    // position, and the order of summing must not show in any printed digit.
    const run_result r = run(study_program, {"--from", in("2.csv"), in("0.csv"), in("1.csv"), "--lag-tables",
                                             in("1.lags"), in("2.lags"), in("0.lags"), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(pooled_text(r.out), pooled_text(whole));
    const run_result one = run(study_program, {"--from", in("all.csv"), "--lag-tables", in("all.lags"), "--json"});
    EXPECT_EQ(pooled_text(one.out), pooled_text(whole));
}

struct misfit_case {
    const char *name;
    std::vector<std::string> per_seed, tables;  // the files' names in the scratch directory
    std::string why;                             // the line on standard error, after the program's name
};

// LagTablesFiles is already a test fixture, so only the parameter interface is added;
// TestWithParam would bring in a second testing::Test. SetUp makes all the files anew for each
// case.
class LagTablesMisfit : public LagTablesFiles, public testing::WithParamInterface<misfit_case> {};

TEST_P(LagTablesMisfit, LeaveThePooledScanOutWithALine)
{
    // Here --from is repeated for each file, while --lag-tables is given once with its files after
    // it.
    const misfit_case &c = GetParam();
    std::vector<std::string> args;
    for (const std::string &f : c.per_seed)
        args.insert(args.end(), {"--from", in(f)});
    args.push_back("--lag-tables");
    for (const std::string &f : c.tables)
        args.push_back(in(f));
    args.push_back("--json");
    const run_result r = run(study_program, args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string why = c.why;
    // The messages name a file by its path, known only once the scratch directory exists, so the
    // bare name in the expected line is replaced here.
    for (const char *name : {"0.lags", "other.lags"})
        if (const std::size_t at = why.find(name); at != std::string::npos)
            why.replace(at, std::string(name).size(), in(name));
    // Compared whole, so a misfit gives exactly one line. In other_lags the seeds differ too, yet
    // the line about the lags is the one expected.
    EXPECT_EQ(r.err, "lottery-study: " + why + "\n");
    EXPECT_EQ(pooled_text(r.out), "\"lags_pooled\": null}\n");
}

INSTANTIATE_TEST_SUITE_P(
    Files, LagTablesMisfit,
    testing::Values(misfit_case{"a_shard_missing", {"0.csv", "1.csv", "2.csv"}, {"0.lags", "1.lags"},
                                "the files of tables of lags hold other seeds than the per-seed files: the pooled "
                                "scan of lags is left out"},
                    misfit_case{"a_shard_twice", {"0.csv", "1.csv"}, {"0.lags", "1.lags", "1.lags"},
                                "the files of tables of lags hold some seeds twice: the pooled scan of lags is left "
                                "out"},
                    misfit_case{"other_lags", {"0.csv"}, {"other.lags"},
                                "other.lags holds the tables of lags 1 to 4, the per-seed files scanned lags 1 to 8: "
                                "the pooled scan of lags is left out"}),
    [](const testing::TestParamInfo<misfit_case> &i) { return std::string(i.param.name); });

TEST_F(LagTablesFiles, WithPerSeedFilesScannedAndNotGiveTheirOneLine)
{
    // The per-seed files' own line says that the lags' figures are null;
    // the tables add none.
    const run_result plain = run(study_program, {"--builtin", "--seeds", "13-16", "--lotteries", "400", "--no-progress",
                                                 "--per-seed", in("plain.csv")});
    ASSERT_EQ(plain.status, 0) << plain.err;
    // The tables also lack seeds 13-16, which alone would give a line as in a_shard_missing. The
    // exact comparison shows that it is not added.
    const run_result r = run(study_program, {"--from", in("0.csv"), in("plain.csv"), "--lag-tables", in("0.lags"),
                                             "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "lottery-study: " + in("plain.csv") + ": written without --lags: the lags' figures are null\n");
    EXPECT_EQ(pooled_text(r.out), "\"lags_pooled\": null}\n");
}

TEST_F(LagTablesFiles, MalformedAreAFaultOfTheirLine)
{
    const std::string good = slurp(in("0.lags"));
    struct bad {
        std::string text, where;
    };
    const std::size_t third = good.find('\n', good.find('\n', good.find('\n') + 1) + 1);
    const std::size_t first_test = good.find('\n', third + 1) + 1;
    const bad cases[] = {
        {good.substr(0, good.size() - 1), "line 4"},  // cut in the last line
        {good.substr(0, first_test) + "1,,1" + good.substr(good.find('\n', first_test)), "line 5: the counts are not 9"},
        {good.substr(0, first_test) + "2" + good.substr(first_test + 1), "line 5: not the test of lag 1"},
        {good + "1,,0\n", "a line past the last test"},
    };
    for (const bad &b : cases) {
        write_file(in("bad.lags"), b.text);
        const run_result r = run(study_program, {"--from", in("0.csv"), "--lag-tables", in("bad.lags")});
        // A malformed file ends the run with status 1, unlike a well-formed one that does not fit,
        // which costs only the pooled scan and leaves status 0.
        EXPECT_EQ(r.status, 1) << b.where;
        EXPECT_NE(r.err.find("lottery-study: " + in("bad.lags") + ": line "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(b.where), std::string::npos) << r.err;
    }
}

// Misuse of the options gives status 2. Only the first line of standard error is compared, so
// further text after it does not matter.
TEST(LagTablesOption, IsOneFileOfARunWithLags)
{
    const run_result without = run(study_program, {"--builtin", "--lag-tables", "/tmp/x.lags"});
    EXPECT_EQ(without.status, 2);
    EXPECT_EQ(without.err.substr(0, without.err.find('\n')), "lottery-study: --lag-tables needs --lags L, the lags to scan");
    const run_result two = run(study_program, {"--builtin", "--lags", "3", "--lag-tables", "/tmp/x.lags", "/tmp/y.lags"});
    EXPECT_EQ(two.status, 2);
    EXPECT_EQ(two.err.substr(0, two.err.find('\n')), "lottery-study: --lag-tables: a run writes one file; --from reads several");
}

}  // namespace
