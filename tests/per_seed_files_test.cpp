// Per-seed files of each header lottery-study has written, kept in
// tests/per_seed/ with what --from made of them when they were written:
// a file written earlier reads back to the same table, JSON and waits'
// CSV, byte for byte, and the study writes the same files again.

#include "kit.h"
#include "run.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string study_program = STUDY_PROGRAM;
const std::string fixtures = PER_SEED_FIXTURES;

// A fixture, the note --from gives on it, and the study that wrote it (none
// for a file of a header the study no longer writes).
struct per_seed_file {
    const char *name;
    const char *note;
    std::vector<std::string> study;
};

KIT_PRINTS_NAME(per_seed_file);

const per_seed_file per_seed_files[] = {
    {"without_waits", ": written without the waits between wins: their figures are null", {}},
    {"with_waits", nullptr, {}},
    {"with_lags", nullptr, {}},
    // Seeds 0 and 1 give the same trace: the table says so.
    {"with_hash", nullptr, {"--builtin", "--seeds", "0-3", "--lotteries", "20"}},
    {"with_lags_hash", nullptr, {"--builtin", "--seeds", "1-3", "--lotteries", "200", "--lags", "4"}},
};

class PerSeedFiles : public Scratch, public testing::WithParamInterface<per_seed_file> {};

TEST_P(PerSeedFiles, ReadBackAsWhenWritten)
{
    const per_seed_file &f = GetParam();
    const std::string file = fixtures + "/" + f.name + ".csv";
    const std::string err = f.note == nullptr ? "" : "lottery-study: " + file + f.note + "\n";

    const run_result table = run(study_program, {"--from", file});
    EXPECT_EQ(table.status, 0) << table.err;
    EXPECT_EQ(table.err, err);
    EXPECT_EQ(table.out, slurp(fixtures + "/" + f.name + ".table"));

    const run_result json = run(study_program, {"--from", file, "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, slurp(fixtures + "/" + f.name + ".json"));

    const run_result waits = run(study_program, {"--from", file, "--wait-csv", in("waits.csv")});
    EXPECT_EQ(waits.status, 0) << waits.err;
    EXPECT_EQ(slurp(in("waits.csv")), slurp(fixtures + "/" + f.name + ".waits.csv"));
}

INSTANTIATE_TEST_SUITE_P(Headers, PerSeedFiles, testing::ValuesIn(per_seed_files),
                         kit::case_name());

class PerSeedWriter : public Scratch {};

TEST_F(PerSeedWriter, WritesTheFilesAgainAlike)
{
    for (const per_seed_file &f : per_seed_files) {
        if (f.study.empty())
            continue;
        SCOPED_TRACE(f.name);
        std::vector<std::string> args = f.study;
        args.insert(args.end(), {"--per-seed", in(std::string(f.name) + ".csv")});
        const run_result r = run(study_program, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(slurp(in(std::string(f.name) + ".csv")), slurp(fixtures + "/" + f.name + ".csv"));
    }
}

}  // namespace
