// lottery-study counts the seeds whose traces repeat an earlier seed's:
// the stand-in scheduler's weak mode, seeded with the seed modulo 16,
// gives 16 distinct traces over any number of seeds; lottery's own seeds 0
// and 1 give one (glibc's srandom(0) is srandom(1)).  The per-seed file
// keeps each seed's hash, XXH3's 128 bits of its winners, so that --from
// counts them too; files written before it kept them still read.

#include "kit.h"
#include "report_support.h"
#include "scratch.h"
#include "stand_in.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

const std::string study_program = STUDY_PROGRAM;
const std::string fixtures = PER_SEED_FIXTURES;

const std::string weak_repeats = "seeds that repeat each other: 1,000 seeds gave 16 distinct traces; the figures\n"
                                 " over seeds count each seed as an independent sample\n";

// The study of the weak scheduler over some seeds, with more options.
run_result weak_study(const std::string &seeds, const std::vector<std::string> &more = {})
{
    std::vector<std::string> args = {"--seeds", seeds, "--lotteries", "20", "--no-progress"};
    args.insert(args.end(), more.begin(), more.end());
    args.push_back("--");
    const std::vector<std::string> words = trace_command("weak", "{seed}", "{lotteries}");
    args.insert(args.end(), words.begin(), words.end());
    return run(study_program, args);
}

// The line comes before the first figure over the seeds.
void expect_repeats_said(const std::string &table, const std::string &line)
{
    const std::size_t said = table.find(line), figures = table.find("share of wins over the seeds");
    ASSERT_NE(said, std::string::npos) << table;
    EXPECT_LT(said, figures);
}

class Repeats : public Scratch {};

TEST_F(Repeats, WeakSeedsGiveSixteenTracesInTheTableTheJsonAndFrom)
{
    // Counted apart: the weak scheduler's traces of the residues 0 to 15
    // differ from each other, and seed 16 + r's is seed r's.
    std::set<std::string> texts;
    for (int r = 0; r < 16; r++)
        texts.insert(trace_run("weak", r, 20).out);
    ASSERT_EQ(texts.size(), 16u);
    ASSERT_EQ(trace_run("weak", 21, 20).out, trace_run("weak", 5, 20).out);

    const run_result table = weak_study("1-1000", {"--per-seed", in("all.csv")});
    ASSERT_EQ(table.status, 0) << table.err;
    expect_repeats_said(table.out, weak_repeats);
    const run_result as_json = weak_study("1-1000", {"--json"});
    ASSERT_EQ(as_json.status, 0) << as_json.err;
    EXPECT_EQ(json::parse(as_json.out).at("distinct_traces"), 16);

    // --from counts the hashes of the per-seed file alike, and of the
    // seeds split into two shards' files.
    const run_result back = run(study_program, {"--from", in("all.csv")});
    ASSERT_EQ(back.status, 0) << back.err;
    expect_repeats_said(back.out, weak_repeats);
    ASSERT_EQ(weak_study("1-1000", {"--shard", "0/2", "--per-seed", in("one.csv")}).status, 0);
    ASSERT_EQ(weak_study("1-1000", {"--shard", "1/2", "--per-seed", in("two.csv")}).status, 0);
    const run_result shards = run(study_program, {"--from", in("two.csv"), in("one.csv"), "--json"});
    ASSERT_EQ(shards.status, 0) << shards.err;
    EXPECT_EQ(shards.err, "");
    EXPECT_EQ(json::parse(shards.out).at("distinct_traces"), 16);
    const run_result shards_table = run(study_program, {"--from", in("one.csv"), in("two.csv")});
    EXPECT_EQ(shards_table.out, back.out);
}

TEST_F(Repeats, DistinctSeedsSayNothing)
{
    const run_result table = weak_study("1-16");
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.out.find("seeds that repeat"), std::string::npos) << table.out;
    const run_result as_json = weak_study("1-16", {"--json"});
    EXPECT_EQ(json::parse(as_json.out).at("distinct_traces"), 16);
}

// The hash of a trace's winners, as the study takes it: XXH3's 128 bits
// of each winner's index from 0 in list order, four bytes each, least
// significant first, written as 32 hexadecimal digits, high half first.
std::string winners_hash(const std::string &trace, const std::vector<long long> &pool)
{
    std::vector<unsigned char> bytes;
    for (const auto &[draw, tickets] : winner_lines(trace)) {
        const auto i = static_cast<std::uint32_t>(holder(pool, draw));
        for (int b = 0; b < 4; b++)
            bytes.push_back(static_cast<unsigned char>(i >> (8 * b)));
    }
    const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
    char text[33];
    std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(h.high64),
                  static_cast<unsigned long long>(h.low64));
    return text;
}

// Each seed's rows end in its hash: the winners' of its own trace, for
// the command's trace as for --builtin's lotteries.
TEST_F(Repeats, EachRowEndsInTheHashOfItsSeedsWinners)
{
    for (const char *how : {"", "--builtin"}) {
        SCOPED_TRACE(how);
        std::vector<std::string> args = {"--seeds", "0-3", "--lotteries", "300", "--no-progress", "--per-seed",
                                         in("rows.csv")};
        if (*how != '\0')
            args.push_back(how);
        const run_result r = run(study_program, args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> lines = split_lines(slurp(in("rows.csv")));
        ASSERT_EQ(lines.size(), 1u + 4 * 3);
        EXPECT_EQ(split(lines[0], ',').back(), "trace_hash");
        for (int seed = 0; seed <= 3; seed++) {
            const std::string hash = winners_hash(run(lottery_program, {std::to_string(seed), "300"}).out, {25, 100, 50});
            for (int client = 1; client <= 3; client++)
                EXPECT_EQ(split(lines[static_cast<std::size_t>(3 * seed + client)], ',').back(), hash)
                    << "seed " << seed << " client " << client;
        }
    }
}

// glibc's srandom(0) seeds as srandom(1): lottery's seeds 0 and 1 write
// the same trace, which the study counts once.
TEST_F(Repeats, LotterysSeedsZeroAndOneAreOneTrace)
{
    ASSERT_EQ(run(lottery_program, {"0", "1000"}).out, run(lottery_program, {"1", "1000"}).out);
    ASSERT_NE(run(lottery_program, {"1", "1000"}).out, run(lottery_program, {"2", "1000"}).out);
    for (const char *how : {"", "--builtin"}) {
        SCOPED_TRACE(how);
        std::vector<std::string> args = {"--seeds", "0-2", "--lotteries", "1000", "--no-progress"};
        if (*how != '\0')
            args.push_back(how);
        const run_result table = run(study_program, args);
        ASSERT_EQ(table.status, 0) << table.err;
        expect_repeats_said(table.out, "seeds that repeat each other: 3 seeds gave 2 distinct traces; the figures\n");
        args.push_back("--json");
        EXPECT_EQ(json::parse(run(study_program, args).out).at("distinct_traces"), 2);
    }
}

// Files written before the hashes were kept read as before: the count
// unknown, null, and no line; summed with a file that has them, a line on
// standard error says why it is unknown.
TEST_F(Repeats, FilesWithoutTheHashesLeaveTheCountUnknown)
{
    const std::string old = fixtures + "/with_waits.csv";  // seeds 1-3 of 20 lotteries
    const run_result alone = run(study_program, {"--from", old, "--json"});
    ASSERT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(alone.err, "");
    EXPECT_TRUE(json::parse(alone.out).at("distinct_traces").is_null());

    ASSERT_EQ(run(study_program, {"--builtin", "--seeds", "4-6", "--lotteries", "20", "--per-seed", in("new.csv")})
                  .status,
              0);
    for (const bool json_out : {false, true}) {
        std::vector<std::string> args = {"--from", in("new.csv"), old};
        if (json_out)
            args.push_back("--json");
        const run_result both = run(study_program, args);
        ASSERT_EQ(both.status, 0) << both.err;
        EXPECT_EQ(both.err, "lottery-study: " + old +
                                ": written without the traces' hashes: the count of distinct traces is null\n");
        if (json_out)
            EXPECT_TRUE(json::parse(both.out).at("distinct_traces").is_null());
        else
            EXPECT_EQ(both.out.find("distinct traces"), std::string::npos) << both.out;
    }
}

struct faulty_hash {
    const char *name;
    const char *hash;  // seed 1's second row's
    const char *says;
};

KIT_PRINTS_NAME(faulty_hash);

class HashRows : public Scratch, public testing::WithParamInterface<faulty_hash> {};

TEST_P(HashRows, AFaultIsNamedAtItsLine)
{
    ASSERT_EQ(run(study_program, {"--builtin", "--seeds", "1-2", "--lotteries", "20", "--per-seed", in("seeds.csv")})
                  .status,
              0);
    std::vector<std::string> lines = split_lines(slurp(in("seeds.csv")));
    std::string &row = lines[2];
    row = row.substr(0, row.rfind(',') + 1) + GetParam().hash;
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    put(in("seeds.csv"), text);
    const run_result r = run(study_program, {"--from", in("seeds.csv")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lottery-study: " + in("seeds.csv") + ": line 3: " + GetParam().says + "\n");
    EXPECT_EQ(r.out, "");
}

const char *const not_hex = "the trace hash is not 32 hexadecimal digits (0-9, a-f)";

INSTANTIATE_TEST_SUITE_P(
    Cases, HashRows,
    testing::Values(faulty_hash{"empty", "", not_hex}, faulty_hash{"short", "0123456789abcdef0123456789abcde", not_hex},
                    faulty_hash{"long", "0123456789abcdef0123456789abcdef0", not_hex},
                    faulty_hash{"upper_case", "0123456789ABCDEF0123456789abcdef", not_hex},
                    faulty_hash{"signed", "+123456789abcdef0123456789abcdef", not_hex},
                    faulty_hash{"another_seeds", "0123456789abcdef0123456789abcdef",
                                "seed 1's rows give different trace hashes"}),
    kit::case_name());

}  // namespace
