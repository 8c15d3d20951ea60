// lottery-study --from against files that no study wrote: a file that
// changes while it is read, a row longer than any row can be, more rows
// out of order than it holds; and a pool of many clients, whose waits are
// pooled apart from a small pool's.

#include "kit.h"
#include "run.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const std::string study_program = STUDY_PROGRAM;
const std::string fair_program = FAIR_PROGRAM;

const char per_seed_header_without_waits[] =
    "seed,lotteries,client,tickets,wins,observed_share,longest_drought,drought_p_value,chi_square,p_value";

// The per-seed rows of seeds 1 to `last` of 1,000 lotteries, --builtin.
std::string per_seed_rows(const std::string &dir, int last)
{
    const std::string rows = dir + "/rows.csv";
    const run_result r = run(study_program, {"--builtin", "--seeds", "1-" + std::to_string(last), "--lotteries", "1000",
                                             "--no-progress", "--per-seed", rows});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string text = slurp(rows);
    unlink(rows.c_str());
    return text;
}

// --- A file that changes while it is read -----------------------------------

struct change_case {
    const char *name;
    long long to;  // the file's size once changed; -1 for a MiB longer
    bool named;    // the outputs' temporary files have names from the start
};

KIT_PRINTS_NAME(change_case);

class FromChanged : public Scratch, public testing::WithParamInterface<change_case> {};

// A file cut short or grown under --from once its first MiB or two are
// read (by a library preloaded into the study that changes it before a
// read past 2 MiB) is a fault: status 1, one line, no summary, and no
// output left, nor any temporary file beside them.
TEST_P(FromChanged, IsAFaultThatLeavesNoOutput)
{
    const change_case &c = GetParam();
    const std::string rows = in("rows.csv"), out = dir + "/out";
    const std::string text = per_seed_rows(dir, 10000);
    ASSERT_GT(text.size(), std::size_t{4} << 20);
    put(rows, text);
    ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    run_options options;
    const long long to = c.to >= 0 ? c.to : static_cast<long long>(text.size()) + (1 << 20);
    options.env = {{"LD_PRELOAD", CHANGING_FILE_LIBRARY},
                   {"LOTTERY_CHANGE_FILE", rows},
                   {"LOTTERY_CHANGE_AT", std::to_string(2 << 20)},
                   {"LOTTERY_CHANGE_TO", std::to_string(to)},
                   {"ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=1:halt_on_error=1"}};
    if (c.named)
        options.env.emplace_back("LOTTERY_NO_TMPFILE", "1");
    const run_result r = run(study_program,
                             {"--from", rows, "--json", "--wait-csv", out + "/w.csv", "--wait-svg", out + "/w.svg"},
                             options);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lottery-study: " + rows + ": the file changed while it was read\n");
    EXPECT_EQ(entries(out), std::vector<std::string>{});
    rmdir(out.c_str());
}

INSTANTIATE_TEST_SUITE_P(Files, FromChanged,
                         testing::Values(change_case{"cut_short", 100000, false},
                                         change_case{"cut_short_where_files_have_names", 100000, true},
                                         change_case{"grown", -1, false},
                                         change_case{"grown_where_files_have_names", -1, true}),
                         kit::case_name());

// --- A row longer than any row -----------------------------------------------

struct long_row_case {
    const char *name;
    bool piped;
    std::size_t length;
};

KIT_PRINTS_NAME(long_row_case);

class FromLongRow : public Scratch, public testing::WithParamInterface<long_row_case> {};

// A row past 1 MiB, longer than any per-seed row can be (its waits take at
// most about 514 KB), is a fault at its line, in a file or through a pipe,
// with or without a newline at its end: no more of it is held.
TEST_P(FromLongRow, IsAFaultAtItsLine)
{
    const long_row_case &c = GetParam();
    const std::string rows = in("rows.csv");
    std::string text = per_seed_rows(dir, 2);
    text += "3,1000,1,25,100,0.1,50,0.5,1,0.5,1,0.5,0:" + std::string(c.length, '1');
    put(rows, text);
    const std::string name = c.piped ? "/dev/stdin" : rows;
    run_result r;
    if (c.piped)
        r = run("/bin/sh", {"-c", "cat \"$1\" | \"$0\" --from /dev/stdin", study_program, rows});
    else
        r = run(study_program, {"--from", rows});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lottery-study: " + name +
                         ": line 8: the row is longer than 1048576 bytes, longer than any row of a per-seed file\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, FromLongRow,
                         testing::Values(long_row_case{"in_a_file", false, 3 << 20},
                                         long_row_case{"through_a_pipe", true, 3 << 20},
                                         long_row_case{"just_past_the_longest", false, 1 << 20},
                                         long_row_case{"just_past_the_longest_through_a_pipe", true, 1 << 20}),
                         kit::case_name());

// --- Rows out of order ---------------------------------------------------------

class FromOutOfOrder : public Scratch {};

// Rows that do not follow their seed's others in order of client are held
// until every file is read, 2^20 of them at most: past that, a fault that
// says how to put them in order.  Here 1,100 seeds of 1,000 clients, each
// seed's rows in reverse, hold 999 rows each.
TEST_F(FromOutOfOrder, PastTheMostHeldAreAFault)
{
    std::string text = std::string(per_seed_header_without_waits) + "\n";
    for (int seed = 1; seed <= 1100; seed++)
        for (int client = 1000; client >= 1; client--)
            text += std::to_string(seed) + ",1000," + std::to_string(client) + ",1,1,0.001,999,,,\n";
    const std::string rows = in("rows.csv");
    put(rows, text);
    const run_result r = run(study_program, {"--from", rows});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lottery-study: more than 1048576 rows out of order (rows that do not follow their seed's "
                     "others in order of client): put each seed's rows together, in order of client\n");
}

// --- A pool of many clients ---------------------------------------------------

class FromManyClients : public Scratch {};

// A pool of 40 clients, past the first few whose waits each thread pools
// on its own: a study of lottery-fair's traces, its per-seed file of
// several stretches, shuffled by seed, sums up to the study's summary and
// its pooled waits, bin for bin.
TEST_F(FromManyClients, SumUpToTheStudy)
{
    std::string tickets = "1";
    for (int t = 2; t <= 40; t++) {
        tickets += ',';
        tickets += std::to_string(t);
    }
    const std::string rows = in("rows.csv"), waits = in("waits.csv"), back = in("back.csv");
    const run_result study = run(study_program, {"--seeds", "1-1000", "--lotteries", "2000", "--no-progress", "--json",
                                                 "--per-seed", rows, "--wait-csv", waits, "--", fair_program,
                                                 "--tickets", tickets, "{seed}", "{lotteries}"});
    ASSERT_EQ(study.status, 0) << study.err;
    const std::vector<std::string> lines = split_lines(slurp(rows));
    ASSERT_EQ(lines.size(), 40001u);
    ASSERT_GT(slurp(rows).size(), std::size_t{3} << 20);
    // The seeds last first, each seed's rows in order.
    std::string shuffled = lines[0] + "\n";
    for (std::size_t seed = 1000; seed >= 1; seed--)
        for (std::size_t client = 0; client < 40; client++)
            shuffled += lines[1 + (seed - 1) * 40 + client] + "\n";
    put(rows, shuffled);
    const run_result summed = run(study_program, {"--from", rows, "--json", "--wait-csv", back});
    ASSERT_EQ(summed.status, 0) << summed.err;
    nlohmann::json whole = nlohmann::json::parse(study.out);
    whole["command"] = nullptr;
    EXPECT_EQ(nlohmann::json::parse(summed.out), whole);
    EXPECT_TRUE(slurp(back) == slurp(waits)) << "the pooled waits differ";
}

}  // namespace
