// lottery-study --lags: each seed's trace scanned alone, the seed's
// strongest test in its per-seed rows (what lottery-report --lags says of
// that seed's trace), the summary's figures recounted here from those
// rows, --from giving them again, files with and without the columns, and
// rows whose lags are faulty.

#include "kit.h"
#include "report_support.h"
#include "run.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using json = nlohmann::json;

const std::string study_program = STUDY_PROGRAM;

using LagsStudy = Scratch;

const char header[] = "seed,lotteries,client,tickets,wins,observed_share,longest_drought,drought_p_value,chi_square,"
                      "p_value,memory_chi_square,memory_p_value,waits,max_lag,lag_a,lag_b,lag_adjusted_p_value,trace_hash";

// Taken by value, so the caller's summary keeps its command. The key is dropped because a run and
// a --from of its file are started with different arguments.
json without_command(json j)
{
    j.erase("command");
    return j;
}

// "lags 3 and 31" or "lag 7".
std::string lags_text(long long a, long long b)
{
    return b == 0 ? "lag " + std::to_string(a) : "lags " + std::to_string(a) + " and " + std::to_string(b);
}

TEST_F(LagsStudy, EachSeedsRowsHoldItsStrongestTestAndTheSummaryCountsThem)
{
    // Some seeds of 300 lotteries find lottery's lean on the lotteries 3
    // and 31 before, not all.
    const std::vector<std::string> seeds{"--seeds", "1-30", "--lotteries", "300", "--lags", "31", "--no-progress"};
    std::vector<std::string> args = seeds;
    args.insert(args.end(), {"--json", "--per-seed", in("seeds.csv")});
    const run_result r = run(study_program, args);
    ASSERT_EQ(r.status, 0) << r.err;
    const json summary = json::parse(r.out);
    const std::vector<std::string> lines = split_lines(slurp(in("seeds.csv")));
    ASSERT_EQ(lines.size(), 1u + 30 * 3);
    EXPECT_EQ(lines[0], header);

    // Every seed's rows agree, and say what the report says of its trace.
    std::map<std::pair<long long, long long>, int> strongest;
    int below = 0;
    for (int seed = 1; seed <= 30; seed++) {
        const std::vector<std::string> f = split(lines[static_cast<std::size_t>(3 * seed - 2)], ',');
        ASSERT_EQ(f.size(), 18u);
        for (int client = 1; client < 3; client++) {
            const std::vector<std::string> g = split(lines[static_cast<std::size_t>(3 * seed - 2 + client)], ',');
            EXPECT_EQ(std::vector<std::string>(g.begin() + 13, g.end()), std::vector<std::string>(f.begin() + 13, f.end()));
        }
        EXPECT_EQ(f[13], "31");
        const run_result trace = run(lottery_program, {std::to_string(seed), "300"});
        const json lags = json::parse(report_on(trace.out, {"--json", "--lags", "31"}).out).at("lags");
        const json &t = lags.at("strongest")[0];
        EXPECT_EQ(whole(f[14]), t.at("lags")[0].get<long long>()) << "seed " << seed;
        if (t.at("lags").size() == 2)
            EXPECT_EQ(whole(f[15]), t.at("lags")[1].get<long long>()) << "seed " << seed;
        else
            EXPECT_EQ(f[15], "") << "seed " << seed;
        EXPECT_EQ(real(f[16]), t.at("adjusted_p_value").get<double>()) << "seed " << seed;
        if (real(f[16]) < 0.05) {
            strongest[{whole(f[14]), f[15].empty() ? 0 : whole(f[15])}]++;
            below++;
        }
    }
    // Only the seeds below 0.05 name a strongest test worth counting.
    ASSERT_GT(below, 0);
    ASSERT_LT(below, 30);
    auto most = strongest.begin();
    for (auto it = strongest.begin(); it != strongest.end(); ++it)
        if (it->second > most->second)
            most = it;
    EXPECT_EQ(summary.at("max_lag"), 31);
    EXPECT_EQ(summary.at("lags_p_below_0_05").get<double>(), below / 30.0);
    EXPECT_EQ(summary.at("lags_strongest").at("seeds"), most->second);
    const json expected_lags = most->first.second == 0 ? json::array({most->first.first})
                                                       : json::array({most->first.first, most->first.second});
    EXPECT_EQ(summary.at("lags_strongest").at("lags"), expected_lags);

    // --from gives the same numbers, and the table the same block; but
    // not the pooled scan, whose tables the per-seed file does not keep.
    const run_result again = run(study_program, {"--from", in("seeds.csv"), "--json"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "");
    json from_files = without_command(json::parse(again.out)), ran = without_command(summary);
    EXPECT_TRUE(from_files.at("lags_pooled").is_null());
    from_files.erase("lags_pooled");
    ran.erase("lags_pooled");
    EXPECT_EQ(from_files, ran);
    const run_result table = run(study_program, seeds);
    const run_result table_again = run(study_program, {"--from", in("seeds.csv")});
    const std::string block = "\ndependence on earlier lotteries, each seed scanned for lags 1 to 31\n";
    ASSERT_NE(table.out.find(block), std::string::npos) << table.out;
    const std::string pooled = "\ndependence on earlier lotteries, pooled over the seeds";
    auto own_block = [&](const std::string &out) {
        const std::size_t from = out.find(block);
        return out.substr(from, out.find(pooled, from) - from);
    };
    EXPECT_EQ(own_block(table.out), own_block(table_again.out));
    const std::string line = "strongest most often, among the " + std::to_string(below) + " seeds below 0.05: " +
                             lags_text(most->first.first, most->first.second) + ", in " +
                             std::to_string(most->second) + " of them\n";
    EXPECT_NE(table.out.find(line), std::string::npos) << table.out;
}

// Where no seed finds a dependence, no test is named the strongest most
// often: every seed has one strongest, however weak.  lottery's
// generator leans on the lotteries 3 and 31 before, out of reach of lags
// up to 12.
TEST_F(LagsStudy, NoSeedBelowTheLevelNamesNoStrongest)
{
    const run_result r = run(study_program, {"--seeds", "1-30", "--lotteries", "600", "--lags", "12", "--json",
                                             "--per-seed", in("seeds.csv"), "--no-progress"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json summary = json::parse(r.out);
    ASSERT_EQ(summary.at("lags_p_below_0_05").get<double>(), 0.0);
    EXPECT_TRUE(summary.at("lags_strongest").is_null());
    const run_result table = run(study_program, {"--from", in("seeds.csv")});
    EXPECT_NE(table.out.find("\nno seed found a dependence at the 0.05 level, so none names a strongest test\n"),
              std::string::npos)
        << table.out;
    EXPECT_EQ(table.out.find("strongest most often"), std::string::npos) << table.out;
}

// Files written with the scan and without sum up: the lags' figures are
// null, and one line says why.  Files all without it say nothing of lags.
TEST_F(LagsStudy, FilesWithAndWithoutTheScanSumUpItsFiguresNull)
{
    ASSERT_EQ(run(study_program, {"--seeds", "1-3", "--lotteries", "200", "--lags", "5", "--per-seed", in("a.csv"),
                                  "--no-progress"})
                  .status,
              0);
    ASSERT_EQ(run(study_program, {"--seeds", "4-6", "--lotteries", "200", "--per-seed", in("b.csv"), "--no-progress"})
                  .status,
              0);
    const run_result r = run(study_program, {"--from", in("a.csv"), in("b.csv"), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "lottery-study: " + in("b.csv") + ": written without --lags: the lags' figures are null\n");
    const json j = json::parse(r.out);
    EXPECT_TRUE(j.at("max_lag").is_null());
    EXPECT_TRUE(j.at("lags_p_below_0_05").is_null());
    EXPECT_TRUE(j.at("lags_strongest").is_null());
    // Null and absent are told apart: the mixed files above give the keys with null, while this
    // file alone gives no key and no message.
    const run_result old = run(study_program, {"--from", in("b.csv"), "--json"});
    EXPECT_EQ(old.err, "");
    EXPECT_FALSE(json::parse(old.out).contains("max_lag"));
}

// One fault: the text put in place of a row's last four columns, and the message expected after
// the file and line.
struct faulty_lags {
    const char *name;
    const char *second;  // seed 1's second row from max_lag on
    const char *says;
};

KIT_PRINTS_NAME(faulty_lags);

// WithParamInterface adds only the parameter; TestWithParam would bring in a second testing::Test
// beside the fixture's.
class LagsRows : public LagsStudy, public testing::WithParamInterface<faulty_lags> {};

// Seed 1's first row is sound; its second row's lags are mended as the
// case says, and the file is a fault at that row's line.
TEST_P(LagsRows, AFaultIsNamedAtItsLine)
{
    ASSERT_EQ(run(study_program, {"--seeds", "1-2", "--lotteries", "300", "--lags", "6", "--per-seed", in("seeds.csv"),
                                  "--no-progress"})
                  .status,
              0);
    std::vector<std::string> lines = split_lines(slurp(in("seeds.csv")));
    std::string &row = lines[2];
    std::size_t at = 0;
    for (int commas = 0; commas < 13; commas++)
        at = row.find(',', at) + 1;
    row = row.substr(0, at) + GetParam().second + row.substr(row.rfind(','));  // the trace hash kept
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    put(in("seeds.csv"), text);
    const run_result r = run(study_program, {"--from", in("seeds.csv")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lottery-study: " + in("seeds.csv") + ": line 3: " + GetParam().says + "\n");
    EXPECT_EQ(r.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LagsRows,
    testing::Values(
        faulty_lags{"no_largest_lag", "0,1,,0.5", "the largest lag is not a whole number from 1 to 128"},
        faulty_lags{"lag_past_the_largest", "6,7,,0.5",
                    "the strongest test of lags is not lags A (and B) from 1 to the largest lag, A < B, and its p-value"},
        faulty_lags{"lags_out_of_order", "6,3,2,0.5",
                    "the strongest test of lags is not lags A (and B) from 1 to the largest lag, A < B, and its p-value"},
        faulty_lags{"p_value_past_1", "6,1,2,1.5",
                    "the strongest test of lags is not lags A (and B) from 1 to the largest lag, A < B, and its p-value"},
        faulty_lags{"lags_without_p_value", "6,1,2,",
                    "the strongest test of lags is not lags A (and B) from 1 to the largest lag, A < B, and its p-value"},
        faulty_lags{"another_seeds_test", "6,,,", "seed 1's rows give different tests of lags"}),
    kit::case_name());

TEST_F(LagsStudy, SeedsScannedForOtherLagsAreAFault)
{
    // The seeds do not overlap, which leaves the largest lag as the only disagreement between the
    // files.
    for (const auto &[seeds, lags, file] : {std::tuple{"1-2", "6", "a.csv"}, std::tuple{"3-4", "7", "b.csv"}})
        ASSERT_EQ(run(study_program, {"--seeds", seeds, "--lotteries", "300", "--lags", lags, "--per-seed", in(file),
                                      "--no-progress"})
                      .status,
                  0);
    // The check reaches across files: the first row of the second is held against seed 1 of the
    // first.
    const run_result r = run(study_program, {"--from", in("a.csv"), in("b.csv")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lottery-study: " + in("b.csv") + ": line 2: seed 3 was scanned for lags up to 7; seed 1 up to 6\n");
}

TEST_F(LagsStudy, LagsAreARunsAndWithinTheirRange)
{
    // The file exists, though empty, so the refusal cannot come from failing to open it.
    put(in("seeds.csv"), "");
    run_result r = run(study_program, {"--from", in("seeds.csv"), "--lags", "5"});
    EXPECT_EQ(r.status, 2);
    // Only the first line of the errors is compared, so more may follow it.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "lottery-study: --lags needs the runs; with --from there are none");
    r = run(study_program, {"--lags", "129", "--seeds", "1-2", "--lotteries", "10"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "lottery-study: --lags: '129' is not a whole number from 1 to 128");
}

}  // namespace
