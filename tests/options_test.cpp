// The GNU conventions of the programs that take options: --help says what
// each option does, --version names the program and the project's
// version, both on standard output with status 0; and the outputs that
// are renamed into place may not share one name.

#include "cli.h"
#include "command_line.h"
#include "kit.h"
#include "options.h"
#include "run.h"
#include "scratch.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Each program's options, read from its own table.
struct program {
    const char *name;
    std::string path;
    std::function<std::vector<lottery::cli::row>()> rows;
    std::size_t least_rows;  // the options it has at least, --help and --version among them
};

KIT_PRINTS_NAME(program);

const program programs[] = {
    {"lottery-report", REPORT_PROGRAM,
     [] {
         static report::settings s;
         return report::command_line(s).rows;
     },
     8},
    {"lottery-study", STUDY_PROGRAM,
     [] {
         static study::options o;
         return study::command_line(o).rows;
     },
     8},
    {"lottery-fair", FAIR_PROGRAM,
     [] {
         static fair::settings s;
         return fair::command_line(s).rows;
     },
     4},
};

class Conventions : public testing::TestWithParam<program> {};

// "  --option ARG   what it does": every option of the table on a line of
// its own, its help starting in one column for all, within 80 columns;
// and in the usage, but for --help and --version.
TEST_P(Conventions, HelpSaysWhatEachOptionDoes)
{
    const program &p = GetParam();
    const run_result r = run(p.path, {"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(std::string("usage: ") + p.name + " ", 0), 0U) << r.out;
    const std::vector<std::string> lines = split_lines(r.out);
    const std::string usage = r.out.substr(0, r.out.find("\n\n"));
    std::set<std::size_t> columns;
    const std::vector<lottery::cli::row> rows = p.rows();
    ASSERT_GE(rows.size(), p.least_rows);
    for (const lottery::cli::row &row : rows) {
        const std::string option = std::string(row.name) + (row.value != nullptr ? std::string(" ") + row.value : "");
        bool found = false;
        for (const std::string &line : lines)
            if (line.rfind("  " + option + " ", 0) == 0) {
                const std::size_t help = line.find_first_not_of(' ', 2 + option.size());
                ASSERT_NE(help, std::string::npos) << line;
                EXPECT_EQ(line.substr(help, 10), row.help.substr(0, 10)) << line;
                columns.insert(help);
                found = true;
            }
        EXPECT_TRUE(found) << option << " has no line of its own in:\n" << r.out;
        if (row.type != lottery::cli::kind::help && row.type != lottery::cli::kind::version) {
            EXPECT_NE(usage.find("[" + option + "]"), std::string::npos) << option << " is not in the usage:\n" << usage;
        }
    }
    EXPECT_EQ(columns.size(), 1U) << "the help does not start in one column:\n" << r.out;
    for (const std::string &line : lines)
        EXPECT_LE(line.size(), 80U) << line;
}

TEST_P(Conventions, VersionIsTheProjects)
{
    const program &p = GetParam();
    const run_result r = run(p.path, {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(split_lines(r.out).at(0), std::string(p.name) + " " + PROJECT_VERSION);
}

// The Slurm script parses its own command line, and has its version
// written in by the build.
TEST(SlurmScript, VersionIsTheProjects)
{
    const run_result r = run(SLURM_SCRIPT, {"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string("lottery-study-slurm ") + PROJECT_VERSION + "\n");
}

TEST_P(Conventions, HelpThatCannotBeWrittenFails)
{
    const program &p = GetParam();
    for (const char *option : {"--help", "--version"}) {
        run_options options;
        options.stdout_path = "/dev/full";
        const run_result r = run(p.path, {option}, options);
        EXPECT_EQ(r.status, 2) << option;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Conventions, testing::ValuesIn(programs), [](const auto &param_info) {
    return std::string(param_info.param.name).substr(std::string("lottery-").size());
});

// A command line parsed in the test's own process, as a main would.
struct parse_case {
    const char *name;
    std::vector<std::string> args;
    int status;             // what parsing returns
    const char *said = "";  // the start of what it says on standard error
};

KIT_PRINTS_NAME(parse_case);

// The words are the caller's to keep, as a program's arguments are kept
// for its life: an output's path points into them.
int parse_study(std::vector<std::string> &words, study::options &o, std::string &err)
{
    words.insert(words.begin(), "lottery-study");
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const lottery::cli::table t = study::command_line(o);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = study::parse_options(t, static_cast<int>(words.size()), argv.data(), o);
    testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    return status;
}

const parse_case parse_cases[] = {
    {"defaults", {}, lottery::cli::go_on},
    {"help_ends_well", {"--help"}, 0},
    {"value_out_of_range", {"--jobs", "4097"}, 2, "lottery-study: --jobs: '4097' is not a whole number from 1 to 4096"},
    {"unknown_option", {"--bogus", "3"}, 2, "lottery-study: unrecognized option '--bogus'"},
    {"run_option_with_from", {"--from", "a", "--seeds", "1-2", "--timeout", "2", "--svg", "x"}, 2,
     "lottery-study: --timeout needs the runs; with --from there are none"},
    {"command_with_from", {"--from", "a", "--", "lottery", "{seed}"}, 2,
     "lottery-study: --from runs nothing: it takes no command"},
    {"command_without_seed", {"--", "lottery", "7", "{lotteries}"}, 2,
     "lottery-study: the command holds no {seed}: every seed would run the same"},
    {"lotteries_taken_for_the_command", {"--seeds", "1-10", "100"}, 2,
     "lottery-study: took \"100\" as the command; the number of lotteries goes with --lotteries N"},
    {"numbered_command_after_dashes", {"--", "7", "{seed}"}, 2, "lottery-study: took \"7\" as the command"},
    {"timeout_after_a_space", {"--timeout", " 5"}, 2, "lottery-study: --timeout: ' 5'"},
    {"timeout_in_hex", {"--timeout", "0x10"}, 2, "lottery-study: --timeout: '0x10'"},
    {"timeout_with_an_exponent", {"--timeout", "1e2"}, 2, "lottery-study: --timeout: '1e2'"},
    {"timeout_with_a_sign", {"--timeout", "+5"}, 2, "lottery-study: --timeout: '+5'"},
    {"timeout_with_two_points", {"--timeout", "1.2.3"}, 2, "lottery-study: --timeout: '1.2.3'"},
    {"timeout_a_point_alone", {"--timeout", "."}, 2, "lottery-study: --timeout: '.'"},
    {"timeout_in_decimal", {"--timeout", "0.25"}, lottery::cli::go_on},
    {"more_shards_than_seeds", {"--seeds", "1-3", "--shard", "0/4"}, 2,
     "lottery-study: --shard: 4 shards of 3 seeds would leave some without a seed"},
    // The numbers are read over the whole of int64_t, as lottery-fair's seed.
    {"shards_near_the_largest_number", {"--seeds", "1-3", "--shard", "9223372036854775806/9223372036854775807"}, 2,
     "lottery-study: --shard: 9223372036854775807 shards of 3 seeds would leave some without a seed"},
};

class Parsing : public testing::TestWithParam<parse_case> {};

TEST_P(Parsing, ReturnsTheStatusAndSaysWhy)
{
    const parse_case &c = GetParam();
    study::options o;
    std::string err;
    std::vector<std::string> words = c.args;
    EXPECT_EQ(parse_study(words, o, err), c.status);
    EXPECT_EQ(err.rfind(c.said, 0), 0U) << err;
    if (c.status == 2)
        EXPECT_NE(err.find("\nusage: lottery-study "), std::string::npos) << err;
    else
        EXPECT_EQ(err, "");
}

INSTANTIATE_TEST_SUITE_P(Study, Parsing, testing::ValuesIn(parse_cases),
                         kit::case_name());

TEST(Parsing, ValuesGoWhereTheirRowsSay)
{
    study::options o;
    std::string err;
    std::vector<std::string> words{"--seeds",    "1-10",  "--shard",       "1/3",       "--lotteries", "50",
                                   "--jobs",     "3",     "--json",        "--per-seed", "p.csv",       "--no-progress",
                                   "--dry-run",  "--",    "sh",            "-c",        "run {seed}"};
    ASSERT_EQ(parse_study(words, o, err),
              lottery::cli::go_on)
        << err;
    // Shard 1 of 10 seeds in 3 is the second block of 4, 3 and 3.
    EXPECT_EQ(o.runs.first, 5);
    EXPECT_EQ(o.runs.last, 7);
    EXPECT_EQ(o.all_first, 1);
    EXPECT_EQ(o.all_last, 10);
    EXPECT_EQ(o.runs.lotteries, 50);
    EXPECT_EQ(o.runs.jobs, 3);
    EXPECT_TRUE(o.json && o.no_progress && o.dry_run && o.seeds_given && o.lotteries_given && o.command_given);
    EXPECT_STREQ(o.per_seed.path, "p.csv");
    EXPECT_EQ(o.svg.path, nullptr);
    EXPECT_EQ(o.runs.words, (std::vector<std::string>{"sh", "-c", "run {seed}"}));

    // A shard's index may reach K - 1 whatever K: the last of 2^32 seeds
    // in 2^32 shards.
    study::options all;
    std::vector<std::string> all_words{"--seeds", "-2147483648-2147483647", "--shard", "4294967295/4294967296"};
    ASSERT_EQ(parse_study(all_words, all, err), lottery::cli::go_on) << err;
    EXPECT_EQ(all.runs.first, 2147483647);
    EXPECT_EQ(all.runs.last, 2147483647);
    std::vector<std::string> middle_words{"--seeds", "-2147483648-2147483647", "--shard", "3000000000/4294967296"};
    ASSERT_EQ(parse_study(middle_words, all, err), lottery::cli::go_on) << err;
    EXPECT_EQ(all.runs.first, -2147483648LL + 3000000000LL);

    // --from takes the words after it that are not options, and may come again.
    study::options f;
    std::vector<std::string> from_words{"--from", "a", "b", "--json", "--from", "c"};
    ASSERT_EQ(parse_study(from_words, f, err), lottery::cli::go_on) << err;
    EXPECT_EQ(f.from, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(f.seeds_given || f.lotteries_given);
}

// lottery-fair's operands after its options, a negative seed among them,
// and the pool and the scheduler where their rows say.
int parse_fair(std::vector<std::string> words, fair::settings &s, std::string &err)
{
    words.insert(words.begin(), "lottery-fair");
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    const lottery::cli::table t = fair::command_line(s);
    testing::internal::CaptureStderr();
    const int status = fair::parse_command_line(t, static_cast<int>(words.size()), argv.data(), s);
    err = testing::internal::GetCapturedStderr();
    return status;
}

TEST(Parsing, FairValuesGoWhereTheirRowsSay)
{
    std::string err;
    fair::settings d;
    ASSERT_EQ(parse_fair({"7", "3"}, d, err), lottery::cli::go_on) << err;
    EXPECT_EQ(d.tickets, (std::vector<std::int64_t>{25, 100, 50}));
    EXPECT_FALSE(d.stride);
    EXPECT_EQ(d.seed, 7);
    EXPECT_EQ(d.lotteries, 3);

    fair::settings s;
    ASSERT_EQ(parse_fair({"--tickets", "3,0,1,6", "--stride", "-5", "100"}, s, err), lottery::cli::go_on) << err;
    EXPECT_EQ(s.tickets, (std::vector<std::int64_t>{3, 0, 1, 6}));
    EXPECT_TRUE(s.stride);
    EXPECT_EQ(s.seed, -5);
    EXPECT_EQ(s.lotteries, 100);

    fair::settings e;
    ASSERT_EQ(parse_fair({"--", "-9223372036854775808", "1000000000000000"}, e, err), lottery::cli::go_on) << err;
    EXPECT_EQ(e.seed, INT64_MIN);
    EXPECT_EQ(e.lotteries, 1'000'000'000'000'000);
    fair::settings m;
    ASSERT_EQ(parse_fair({"9223372036854775807", "0"}, m, err), lottery::cli::go_on) << err;
    EXPECT_EQ(m.seed, INT64_MAX);
    EXPECT_EQ(err, "");

    // The options come first: after the operands, one is a third operand.
    fair::settings late;
    EXPECT_EQ(parse_fair({"1", "2", "--stride"}, late, err), 2);
    EXPECT_EQ(err.rfind("lottery-fair: more than SEED and LOTTERIES given: '--stride'\nusage: lottery-fair ", 0), 0U)
        << err;
}

// The outputs are the table's own, each named by its option.
TEST(Parsing, TheOutputsAreTheTablesRows)
{
    report::settings s;
    std::vector<std::string> names;
    for (const lottery::output *o : lottery::cli::outputs(report::command_line(s)))
        names.emplace_back(o->option);
    EXPECT_EQ(names, (std::vector<std::string>{"--svg", "--csv", "--wait-svg", "--wait-csv", "--lag-svg", "--lag-csv",
                                               "--html"}));
    study::options o;
    names.clear();
    for (const lottery::output *out : lottery::cli::outputs(study::command_line(o)))
        names.emplace_back(out->option);
    EXPECT_EQ(names, (std::vector<std::string>{"--svg", "--csv", "--per-seed", "--wait-svg", "--wait-csv", "--html",
                                               "--lag-svg", "--lag-csv"}));
}

// Two outputs under one name: refused before the trace is opened or a
// command runs, and no file is made.
using SameFile = Scratch;

TEST_F(SameFile, IsRefusedBeforeAnythingIsRead)
{
    std::ofstream(in("old")) << "kept\n";
    ASSERT_EQ(link(in("old").c_str(), in("hard").c_str()), 0);
    ASSERT_EQ(symlink(in("old").c_str(), in("soft").c_str()), 0);
    const std::string marker = in("ran");
    struct pair {
        std::string a, b;
    };
    const pair pairs[] = {
        {in("new"), in("new")},              // one path twice
        {in("new"), dir + "/./new"},         // two spellings of a path not made yet
        {in("old"), in("hard")},             // a file and a hard link to it
        {in("soft"), in("old")},             // a symbolic link and its target
    };
    for (const pair &p : pairs) {
        // The report would fail on the missing trace if it got as far as opening it.
        run_result r = run(REPORT_PROGRAM, {"--svg", p.a, "--csv", p.b, in("no-such-trace")});
        EXPECT_EQ(r.status, 2) << p.a << " " << p.b;
        EXPECT_NE(r.err.find("name the same file"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");

        // The study would leave the marker if it ran a command.
        for (const char *second : {"--csv", "--per-seed", "--wait-svg", "--wait-csv", "--html"}) {
            r = run(STUDY_PROGRAM, {"--svg", p.a, second, p.b, "--seeds", "1-2", "--lotteries", "10", "--", "sh", "-c",
                                    "touch " + marker + "; exec " + std::string(LOTTERY_PROGRAM) + " {seed} {lotteries}"});
            EXPECT_EQ(r.status, 2) << p.a << " " << second << " " << p.b;
            EXPECT_NE(r.err.find("name the same file"), std::string::npos) << r.err;
            EXPECT_EQ(access(marker.c_str(), F_OK), -1) << "a command ran";
        }
        EXPECT_EQ(access(in("new").c_str(), F_OK), -1) << "an output was made";
    }
    std::ifstream old(in("old"));
    std::string text;
    std::getline(old, text);
    EXPECT_EQ(text, "kept");
}

TEST_F(SameFile, DifferentFilesAreTaken)
{
    const std::string trace = in("trace");
    ASSERT_EQ(std::system((std::string(LOTTERY_PROGRAM) + " 3 50 > " + trace).c_str()), 0);
    const run_result r = run(REPORT_PROGRAM, {"--svg", in("a"), "--csv", in("b"), trace});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(access(in("a").c_str(), F_OK), 0);
    EXPECT_EQ(access(in("b").c_str(), F_OK), 0);
}

}  // namespace
