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

#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

const std::string study_program = STUDY_PROGRAM;

using LagsPooled = Scratch;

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
    EXPECT_LT(j.at("lags_p_below_0_05").get<double>(), 0.2);
    const json &pooled = j.at("lags_pooled");
    EXPECT_EQ(pooled.at("max_lag"), 16);
    EXPECT_EQ(pooled.at("tests"), 16 + 16 * 15 / 2);
    EXPECT_LT(pooled.at("strongest")[0].at("adjusted_p_value").get<double>(), 1e-10);
    // The CSV lists every pooled test, with a header line.
    EXPECT_EQ(split_lines(slurp(in("pooled.csv"))).size(), 1u + 16 + 16 * 15 / 2);

    const run_result fair = run(study_program, study_of("fair", "1-100", "2000", {"--lags", "16", "--json"}));
    ASSERT_EQ(fair.status, 0) << fair.err;
    EXPECT_GT(json::parse(fair.out).at("lags_pooled").at("strongest")[0].at("adjusted_p_value").get<double>(), 0.05);
}

TEST_F(LagsPooled, TheTableSaysWhatItAssumesAndWhereSeedsRepeat)
{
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
    ASSERT_EQ(run(study_program, study_of("fair", "1-3", "300", {"--lags", "4", "--per-seed", in("a.csv")})).status,
              0);
    const run_result r = run(study_program, {"--from", in("a.csv"), "--json", "--lag-csv", in("none.csv")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(json::parse(r.out).at("lags_pooled").is_null());
    EXPECT_EQ(split_lines(slurp(in("none.csv"))).size(), 1u);
    const run_result table = run(study_program, {"--from", in("a.csv")});
    EXPECT_NE(table.out.find("\ndependence on earlier lotteries, pooled over the seeds: not known, the seeds' "
                             "tables were not kept\n"),
              std::string::npos)
        << table.out;
}

}  // namespace
