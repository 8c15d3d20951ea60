// Black-box tests of the lottery program: each runs the built binary and
// looks at its standard output, standard error and exit status.

#include "failed_writes.h"
#include "kit.h"
#include "run.h"

#include <gtest/gtest.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// Runs the lottery program and compares its output, error text and exit status with a model kept
// here. Short runs are compared whole with expected_trace(), which draws from random() under the
// same seed; long runs are read back line by line through parse_listing(), or tallied by winner
// for a chi-square test. Further tests cover odd numbers as arguments, wrong argument counts,
// output that cannot be written and allocations made to fail. The model shares one generator state
// across the test process, so it seeds just before drawing and draws once per lottery.
const std::string program = LOTTERY_PROGRAM;

// The pool in list order, and the draws each client holds.
const int pool[] = {25, 100, 50};
// The sum of pool; a change to one needs a change to the other and to the limits in holder().
const int total = 175;

// Gives the index in pool of the client holding a draw from 0 to 174. The limits are running sums
// of the tickets, 25 and 25 + 100, so draw 24 belongs to client 0, 25 and 124 to client 1, and 125
// to client 2.
int holder(int draw)
{
    return draw < 25 ? 0 : draw < 125 ? 1 : 2;
}

// Each group ends in a space, the last one too, so the line has a space before its newline; the
// comparisons to the byte depend on it.
std::string listing(const int wins[3])
{
    std::string s = "List: ";
    for (int i = 0; i < 3; i++) {
        s += '[';
        s += std::to_string(pool[i]);
        s += ':';
        s += std::to_string(wins[i]);
        s += "] ";
    }
    return s + "\n";
}

// The trace the program must write, with the draws taken from this
// platform's own generator.
std::string expected_trace(int seed, int lotteries)
{
    // Seeding restarts the sequence, so draws made by earlier tests have no effect. A negative
    // seed wraps to unsigned: -1 becomes UINT_MAX.
    srandom(static_cast<unsigned>(seed));
    int wins[3] = {0, 0, 0};
    std::string out = listing(wins);
    for (int i = 0; i < lotteries; i++) {
        int draw = static_cast<int>(random() % total);
        int w = holder(draw);
        // The listing comes before the win is counted, so it shows the wins of earlier lotteries,
        // and the last win of a run appears in no listing.
        out += listing(wins);
        out += "winner: " + std::to_string(draw) + " " + std::to_string(pool[w]) + "\n\n";
        wins[w]++;
    }
    return out;
}

run_result lottery(const std::vector<std::string> &args, const run_options &options = {})
{
    return run(program, args, options);
}

// Reads a listing line strictly: "List: " then "[tickets:wins] " per client.
std::optional<std::vector<std::pair<int, int>>> parse_listing(const std::string &line)
{
    const std::string lead = "List: ";
    if (line.compare(0, lead.size(), lead) != 0)
        return std::nullopt;
    std::vector<std::pair<int, int>> groups;
    const char *p = line.data() + lead.size(), *end = line.data() + line.size();
    // Each pass takes one group and leaves p at the next '['. A line with nothing after the lead
    // gives an empty vector, not nullopt, so callers check the size as well.
    while (p < end) {
        int tickets = 0, wins = 0;
        if (*p++ != '[')
            return std::nullopt;
        // from_chars skips no white space and takes no plus sign, so "[ 25:0] " is refused, and a
        // number too large for int comes back as an error.
        auto r = std::from_chars(p, end, tickets);
        // The test against end must come before the character is read, as the digits may run to
        // the end of the line.
        if (r.ec != std::errc() || r.ptr == end || *r.ptr != ':')
            return std::nullopt;
        r = std::from_chars(r.ptr + 1, end, wins);
        // Both the bracket and the space must still lie within the line: after "[50:0]" without
        // its space one character is left, and the line is refused.
        if (r.ec != std::errc() || end - r.ptr < 2 || r.ptr[0] != ']' || r.ptr[1] != ' ')
            return std::nullopt;
        p = r.ptr + 2;
        groups.emplace_back(tickets, wins);
    }
    return groups;
}

// --- The listing line and short runs, to the byte --------------------------

TEST(Listing, StartUpListingAloneWhenNoLotteryIsHeld)
{
    run_result r = lottery({"1", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "List: [25:0] [100:0] [50:0] \n");
    EXPECT_EQ(r.err, "");
}

TEST(Listing, OneLotteryShowsTheStartUpListingTwice)
{
    run_result r = lottery({"3", "1"});
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "List: [25:0] [100:0] [50:0] ");
    // No win has been counted before the first draw, so its listing repeats the one from start-up.
    EXPECT_EQ(lines[1], lines[0]);
    EXPECT_EQ(lines[2].rfind("winner: ", 0), 0u);
    EXPECT_EQ(lines[3], "");
}

struct short_run {
    int seed;
    int lotteries;
};

// GoogleTest finds this by argument-dependent lookup and prints the parameter with it in place of
// the struct's raw bytes.
void PrintTo(const short_run &p, std::ostream *os)
{
    *os << "lottery " << p.seed << " " << p.lotteries;
}

class ShortRun : public testing::TestWithParam<short_run> {};

TEST_P(ShortRun, MatchesThePlatformGeneratorToTheByte)
{
    auto [seed, lotteries] = GetParam();
    run_result r = lottery({std::to_string(seed), std::to_string(lotteries)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected_trace(seed, lotteries));
    EXPECT_EQ(r.err, "");
}

// The seeds take in zero, a negative number and both ends of int, where the conversion to unsigned
// matters: INT_MIN must seed as 2147483648.
INSTANTIATE_TEST_SUITE_P(Seeds, ShortRun,
                         testing::Values(short_run{42, 10}, short_run{7, 3}, short_run{0, 25},
                                         short_run{-1, 25}, short_run{INT_MAX, 5},
                                         short_run{INT_MIN, 5}, short_run{1, 2}));

// --- Long runs: the trace's own rules, lottery by lottery ------------------

class LongRun : public testing::TestWithParam<int> {};

TEST_P(LongRun, EveryLotteryIsConsistentWithItsDrawAndTheWinsSoFar)
{
    const int seed = GetParam(), lotteries = 100000;
    run_result r = lottery({std::to_string(seed), std::to_string(lotteries)});
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.err, "");
    std::vector<std::string> lines = split_lines(r.out);
    // One start-up line and three for each lottery, 300001 in all. This has to stop the test on a
    // mismatch, because the loop below indexes the lines without checking.
    ASSERT_EQ(lines.size(), 1u + 3u * lotteries);
    ASSERT_EQ(r.out.back(), '\n');

    auto first = parse_listing(lines[0]);
    ASSERT_TRUE(first.has_value()) << lines[0];
    ASSERT_EQ(first->size(), 3u);

    srandom(static_cast<unsigned>(seed));
    int wins[3] = {0, 0, 0};
    for (std::size_t i = 0; i < static_cast<std::size_t>(lotteries); i++) {
        const std::string &list = lines[1 + 3 * i], &winner = lines[2 + 3 * i], &empty = lines[3 + 3 * i];
        auto groups = parse_listing(list);
        ASSERT_TRUE(groups.has_value()) << "lottery " << i << ": " << list;
        ASSERT_EQ(groups->size(), 3u);
        for (std::size_t c = 0; c < 3; c++) {
            ASSERT_EQ((*groups)[c].first, pool[c]) << "lottery " << i;
            ASSERT_EQ((*groups)[c].second, wins[c]) << "lottery " << i;
        }
        int draw = -1, tickets = -1;
        char tail = 0;
        // The trailing %c matches if something follows the second number, making the count 3;
        // exactly 2 means the line ends there.
        ASSERT_EQ(std::sscanf(winner.c_str(), "winner: %d %d%c", &draw, &tickets, &tail), 2)
            << "lottery " << i << ": " << winner;
        // sscanf also accepts extra spaces and leading zeros, so the line is built again from the
        // numbers and compared whole.
        ASSERT_EQ(winner, "winner: " + std::to_string(draw) + " " + std::to_string(tickets));
        // Must run exactly once per lottery, in order: a draw skipped or repeated would put the
        // later ones out of step with the program.
        ASSERT_EQ(draw, static_cast<int>(random() % total)) << "lottery " << i;
        int w = holder(draw);
        ASSERT_EQ(tickets, pool[w]) << "lottery " << i << ", draw " << draw;
        ASSERT_EQ(empty, "") << "lottery " << i;
        wins[w]++;
    }
    // The last lottery's listing is third from the end, before its winner line and its empty line.
    // It leaves out that lottery's own win, hence 99999 wins for 100000 lotteries.
    auto last = parse_listing(lines[lines.size() - 3]);
    ASSERT_TRUE(last.has_value());
    int shown = 0;
    for (auto [tickets, won] : *last)
        shown += won;
    EXPECT_EQ(shown, lotteries - 1);
}

INSTANTIATE_TEST_SUITE_P(Seeds, LongRun, testing::Values(1, 42, 987654321));

// --- Proportional share -----------------------------------------------------

class Share : public testing::TestWithParam<int> {};

// A chi-square goodness-of-fit test on fixed seeds, so the result is the
// same on every run.  With 2 degrees of freedom, 13.816 is exceeded with
// probability 0.001 by a fair lottery; moving the boundary between two
// clients by one ticket gives about 28 at this length.
TEST_P(Share, WinsFollowTheTickets)
{
    const int seed = GetParam(), lotteries = 200000;
    run_result r = lottery({std::to_string(seed), std::to_string(lotteries)});
    ASSERT_EQ(r.status, 0);
    long counts[3] = {0, 0, 0};
    for (const std::string &line : split_lines(r.out)) {
        if (line.rfind("winner: ", 0) != 0)
            continue;
        // The ticket count after the last space is enough to name the client, since no two clients
        // in pool hold the same number.
        int tickets = std::atoi(line.c_str() + line.rfind(' ') + 1);
        for (int c = 0; c < 3; c++)
            counts[c] += tickets == pool[c];
    }
    // A winner line with a ticket count not in pool adds to no client, so it would leave the sum
    // short here.
    ASSERT_EQ(counts[0] + counts[1] + counts[2], lotteries);
    double chi = 0;
    for (int c = 0; c < 3; c++) {
        // The cast comes first, so the division is not cut to a whole number: 25 of 175 tickets in
        // 200000 lotteries expect 28571.43 wins.
        double expected = static_cast<double>(lotteries) * pool[c] / total;
        chi += (static_cast<double>(counts[c]) - expected) * (static_cast<double>(counts[c]) - expected) / expected;
    }
    EXPECT_LT(chi, 13.816) << "wins " << counts[0] << " " << counts[1] << " " << counts[2];
}

INSTANTIATE_TEST_SUITE_P(Seeds, Share, testing::Values(1, 42, 2026));

// --- Reading the arguments --------------------------------------------------

struct conversion {
    const char *text;
    long long value;
};

// PrintToString quotes the text and escapes its control characters, which keeps the cases with
// tabs and newlines readable in a failure message.
void PrintTo(const conversion &p, std::ostream *os)
{
    *os << testing::PrintToString(std::string(p.text)) << " reads as " << p.value;
}

class Argument : public testing::TestWithParam<conversion> {};

// Each text is tried as the seed and, where its value is a small number of
// lotteries, as the number of lotteries.
TEST_P(Argument, ReadsAsAtoiWithClamping)
{
    auto [text, value] = GetParam();
    run_result as_seed = lottery({text, "4"});
    EXPECT_EQ(as_seed.status, 0);
    EXPECT_EQ(as_seed.out, expected_trace(static_cast<int>(value), 4)) << "seed '" << text << "'";
    // Keeps INT_MAX from being run as a number of lotteries. Negative values do pass: they hold no
    // lottery, and expected_trace() then gives the start-up listing alone.
    if (value <= 50) {
        run_result as_count = lottery({"5", text});
        EXPECT_EQ(as_count.status, 0);
        EXPECT_EQ(as_count.out, expected_trace(5, static_cast<int>(value))) << "count '" << text << "'";
    }
}

// 4294967303 is 2^32 + 7, so a reader that merely cut it to 32 bits would return 7; expecting
// INT_MAX tells clamping from wrapping.
INSTANTIATE_TEST_SUITE_P(
    Texts, Argument,
    testing::Values(conversion{"7", 7}, conversion{"+7", 7}, conversion{"  \t\n\v\f\r7", 7},
                    conversion{"007", 7}, conversion{"12xyz", 12}, conversion{"12 13", 12},
                    conversion{"-3", -3}, conversion{"-0", 0}, conversion{"abc", 0}, conversion{"", 0},
                    conversion{"+", 0}, conversion{"-", 0}, conversion{"+-5", 0}, conversion{"- 5", 0},
                    conversion{"x5", 0}, conversion{"2147483647", INT_MAX},
                    conversion{"2147483648", INT_MAX}, conversion{"99999999999", INT_MAX},
                    conversion{"4294967303", INT_MAX},
                    conversion{"99999999999999999999999999999999", INT_MAX},
                    conversion{"-2147483648", INT_MIN}, conversion{"-2147483649", INT_MIN},
                    conversion{"-99999999999", INT_MIN}));

// --- Failures ---------------------------------------------------------------

struct bad_command_line {
    const char *name;
    std::vector<std::string> args;
    // Handed to run_options; the argument list is empty in both "none" and "no_argv", so this flag
    // is all that sets them apart.
    bool no_argv;
};

KIT_PRINTS_NAME(bad_command_line);

class CommandLine : public testing::TestWithParam<bad_command_line> {};

TEST_P(CommandLine, WrongArgumentCountIsReportedAndNothingIsWritten)
{
    run_options options;
    options.no_argv = GetParam().no_argv;
    run_result r = lottery(GetParam().args, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lottery: condition failed: argc == 3\nusage: lottery SEED LOTTERIES\n");
}

// argc counts the program's name too, so argc == 3 means two arguments; the cases lie on both
// sides of that.
INSTANTIATE_TEST_SUITE_P(
    Counts, CommandLine,
    testing::Values(bad_command_line{"none", {}, false}, bad_command_line{"one", {"1"}, false},
                    bad_command_line{"three", {"1", "2", "3"}, false},
                    bad_command_line{"four", {"1", "2", "3", "4"}, false},
                    bad_command_line{"no_argv", {}, true}),
    kit::case_name());

class Output : public testing::TestWithParam<kit::bad_output> {};

TEST_P(Output, FailedWritesAreReportedOnceWithTheReason)
{
    const kit::bad_output &p = GetParam();
    run_result r = kit::run_into(program, p);
    EXPECT_EQ(r.status, 1);
    // The whole of standard error is compared, so a second report of the same failure, say at
    // exit, would fail the test.
    EXPECT_EQ(r.err, std::string("lottery: standard output: ") + p.reason + "\n");
}

// With no lottery there is a single short line, which buffered output may not send until the
// program ends, so the failure can first show there. Two billion lotteries check the opposite: the
// run has to stop at the failed write and not carry on to the end.
INSTANTIATE_TEST_SUITE_P(Targets, Output,
                         testing::Values(kit::full_device("full_after_lotteries", {"1", "100"}),
                                         kit::full_device("full_without_lottery", {"1", "0"}),
                                         kit::full_device("full_long_run", {"1", "2000000000"}),
                                         kit::closed_output("closed_after_lotteries", {"1", "100"}),
                                         kit::closed_output("closed_without_lottery", {"1", "0"})),
                         kit::case_name());

TEST(Output, ReaderClosingThePipeEndsTheRunSilently)
{
    run_result r = run_into_closed_pipe(program, {"1", "2000000000"}, 10000, false);
    EXPECT_EQ(r.signal, SIGPIPE) << r.err;
    // A shorter run's trace is the start of a longer one with the same seed, so 1000 lotteries
    // stand for two billion. Each adds at least 43 bytes, well over the 10000 compared.
    EXPECT_EQ(r.out, expected_trace(1, 1000).substr(0, 10000));
}

// With the signal ignored, the write itself fails with EPIPE, whose text is "Broken pipe", and the
// program reports it like other failed writes.
TEST(Output, ReaderClosingThePipeWithSigpipeIgnoredIsReportedOnce)
{
    run_result r = run_into_closed_pipe(program, {"1", "2000000000"}, 10000, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lottery: standard output: Broken pipe\n");
}

#ifndef LOTTERY_SANITIZE

class Allocation : public testing::TestWithParam<int> {};

// The parameter says which allocation fails. Output must be empty even when it is the third, so
// all the records have to exist before the start-up listing is written.
TEST_P(Allocation, FailedRecordAllocationIsReportedBeforeAnyOutput)
{
    run_options options;
    options.env = {{"LD_PRELOAD", FAILALLOC_LIBRARY}, {"LOTTERY_FAIL_ALLOC", std::to_string(GetParam())}};
    run_result r = lottery({"1", "10"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lottery: condition failed: tmp != NULL\n");
}

INSTANTIATE_TEST_SUITE_P(Records, Allocation, testing::Values(1, 2, 3));

// The program allocates its three records and nothing more: with the fourth
// allocation set to fail, the run is complete.
TEST(Allocation, LotteriesAllocateNothing)
{
    run_options options;
    // The first allocation beyond the three records would be the fourth, whether made for a
    // lottery or for output, so this one setting covers the whole run.
    options.env = {{"LD_PRELOAD", FAILALLOC_LIBRARY}, {"LOTTERY_FAIL_ALLOC", "4"}};
    run_result r = lottery({"1", "1000"}, options);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected_trace(1, 1000));
    EXPECT_EQ(r.err, "");
}

#endif

}  // namespace
