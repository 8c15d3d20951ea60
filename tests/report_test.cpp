// Tests of lottery-report, black-box on the built program, and of its
// trace reader where the way a trace is split into pieces matters.

#include "kit.h"
#include "report_support.h"
#include "run.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace pt = boost::property_tree;
using json = nlohmann::json;


// --- A real trace --------------------------------------------------------

TEST(Report, CountsOfARealTraceMatchItsWinnerLines)
{
    // Enough lotteries that every client has many wins; the same number goes to the program and
    // into the expected shares below.
    const int lotteries = 200000;
    run_result trace = run(lottery_program, {"42", std::to_string(lotteries)});
    ASSERT_EQ(trace.status, 0);
    std::map<long long, long long> counted;
    // Tallies wins by the ticket number that ends each winner line. This tells clients apart only
    // because the three hold different numbers of tickets.
    for (const std::string &line : split_lines(trace.out))
        if (line.rfind("winner: ", 0) == 0)
            counted[std::stoll(line.substr(line.rfind(' ') + 1))]++;

    run_result r = report_on(trace.out, {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // An accepted trace must leave standard error empty as well as give status 0.
    EXPECT_EQ(r.err, "");
    json tree = json::parse(r.out);
    EXPECT_EQ(tree.at("lotteries").get<long long>(), lotteries);
    const json &clients = tree.at("clients");
    // Stops the test here if the count is wrong, since the loop below indexes three clients.
    ASSERT_EQ(clients.size(), 3u);
    const long long pool[] = {25, 100, 50};
    double chi = 0;
    for (int i = 0; i < 3; i++) {
        const json &c = clients.at(static_cast<std::size_t>(i));
        EXPECT_EQ(c.at("tickets").get<long long>(), pool[i]);
        EXPECT_EQ(c.at("wins").get<long long>(), counted[pool[i]]);
        // The expected values are worked out from the winner lines and the pool's 175 tickets, not
        // from other fields of the report, so an error shared by several fields still shows.
        double p = static_cast<double>(pool[i]) / 175, o = static_cast<double>(counted[pool[i]]) / lotteries;
        EXPECT_NEAR(c.at("expected_share").get<double>(), p, 1e-9);
        EXPECT_NEAR(c.at("observed_share").get<double>(), o, 1e-9);
        EXPECT_NEAR(c.at("z").get<double>(), (o - p) / std::sqrt(p * (1 - p) / lotteries), 1e-6);
        double e = p * lotteries;
        // Pearson's sum over the clients, (wins - expected)^2 / expected. At 25 tickets of 175,
        // 200000 lotteries expect about 28571.4 wins.
        chi += (static_cast<double>(counted[pool[i]]) - e) * (static_cast<double>(counted[pool[i]]) - e) / e;
    }
    EXPECT_NEAR(tree.at("chi_square").get<double>(), chi, 1e-6);
    // Three clients whose wins must add up to the number of lotteries leave two free counts.
    EXPECT_EQ(tree.at("dof").get<int>(), 2);
    // With two degrees of freedom the chi-square tail is exp(-x/2).
    EXPECT_NEAR(tree.at("p_value").get<double>(), std::exp(-chi / 2), 1e-8);
}

TEST(Report, TableShowsOneRowPerClientAndTheTest)
{
    run_result trace = run(lottery_program, {"7", "3"});
    run_result r = report_on(trace.out);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_GE(lines.size(), 6u);
    // lottery 7 3 draws 152, 124 and 24 with the GNU C library; whatever the
    // draws, every client's row shows its tickets and its count.
    std::map<long long, long long> counted;
    for (const std::string &line : split_lines(trace.out))
        if (line.rfind("winner: ", 0) == 0)
            counted[std::stoll(line.substr(line.rfind(' ') + 1))]++;
    const long long pool[] = {25, 100, 50};
    for (int i = 0; i < 3; i++) {
        std::istringstream row(lines[static_cast<std::size_t>(i) + 1]);
        long long position, tickets, wins;
        // Read as text only to step over the column; its value is not checked here.
        std::string entitled;
        row >> position >> tickets >> entitled >> wins;
        EXPECT_EQ(position, i + 1);
        EXPECT_EQ(tickets, pool[i]);
        EXPECT_EQ(wins, counted[pool[i]]);
    }
    EXPECT_NE(r.out.find("lotteries: 3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("with 2 degrees of freedom"), std::string::npos) << r.out;
}

TEST(Report, FileOperandReadsAsStandardInputDoes)
{
    run_result trace = run(lottery_program, {"5", "1000"});
    std::string path = testing::TempDir() + "/report-trace";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the report opens it.
    std::ofstream(path, std::ios::binary) << trace.out;
    run_result from_file = run(report_program, {path});
    run_result from_stdin = report_on(trace.out);
    run_result from_dash = report_on(trace.out, {"-"});
    // These checks don't end the test when they fail, so the file is still removed below.
    EXPECT_EQ(from_file.status, 0);
    EXPECT_EQ(from_file.out, from_stdin.out);
    EXPECT_EQ(from_dash.out, from_stdin.out);
    std::remove(path.c_str());
}

// --- Other pools ---------------------------------------------------------

struct pool_case {
    const char *name;
    std::vector<long long> tickets;
    // One less than the number of clients that hold tickets: {3, 0, 1, 6} has three such clients
    // and so 2, and a single client has 0.
    int dof;
};

KIT_PRINTS_NAME(pool_case);

class OtherPool : public testing::TestWithParam<pool_case> {};

// Runs the report on a generated trace and compares each client's tickets and wins with the pool
// and with the generator's own count, which shows that the report takes the pool from the trace
// and not from lottery's usual three clients.
TEST_P(OtherPool, IsLearntFromTheFirstListing)
{
    const pool_case &p = GetParam();
    std::vector<long long> wins;
    const int lotteries = 5000;
    std::string trace = synthetic_trace(p.tickets, lotteries, wins);
    run_result r = report_on(trace, {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json tree = json::parse(r.out);
    EXPECT_EQ(tree.at("lotteries").get<long long>(), lotteries);
    EXPECT_EQ(tree.at("dof").get<int>(), p.dof);
    const json &clients = tree.at("clients");
    ASSERT_EQ(clients.size(), p.tickets.size());
    for (std::size_t i = 0; i < clients.size(); i++) {
        EXPECT_EQ(clients[i].at("tickets").get<long long>(), p.tickets[i]);
        EXPECT_EQ(clients[i].at("wins").get<long long>(), wins[i]) << "client " << i + 1;
        // With no tickets the expected share is 0 and so is its variance; z would divide by zero
        // and is written as null.
        if (p.tickets[i] == 0) {
            EXPECT_TRUE(clients[i].at("z").is_null());
        }
    }
    // A lone client wins every lottery, so there is nothing to test, and both the statistic and
    // its p-value must be null rather than 0 or 1.
    if (p.dof == 0) {
        EXPECT_TRUE(tree.at("chi_square").is_null());
        EXPECT_TRUE(tree.at("p_value").is_null());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Pools, OtherPool,
    testing::Values(pool_case{"four_with_an_empty_client", {3, 0, 1, 6}, 2},
                    pool_case{"large_tickets", {1000000, 3000000, 1}, 2},
                    pool_case{"single_client", {7}, 0},
                    pool_case{"many_clients", std::vector<long long>(40, 5), 39}),
    kit::case_name());

TEST(Report, TraceWithoutLotteriesHasNoShares)
{
    // A startup listing alone is a valid trace. Zero lotteries make every observed share 0 / 0,
    // hence the nulls.
    run_result r = report_on("List: [25:0] [100:0] [50:0] \n", {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    json tree = json::parse(r.out);
    EXPECT_EQ(tree.at("lotteries").get<long long>(), 0);
    EXPECT_TRUE(tree.at("clients").at(0).at("observed_share").is_null());
    EXPECT_TRUE(tree.at("chi_square").is_null());
}

// --- The JSON's numbers ----------------------------------------------------

// The shortest text that reads back as exactly x.
std::string shortest(double x)
{
    char text[64];
    // Without a precision argument std::to_chars picks the shortest form that reads back exactly.
    // It writes no terminating null, so the string is built from the two ends.
    const auto [end, ec] = std::to_chars(text, text + sizeof text, x);
    return std::string(text, end);
}

// The (key, number) pairs of the report's JSON, whose keys are plain
// words, the numbers as they are written.
std::vector<std::pair<std::string, std::string>> number_fields(const std::string &text)
{
    std::vector<std::pair<std::string, std::string>> fields;
    // `at` is the quote that closes a key, and the key starts after the quote before it. For
    // "dof": 2 this yields the pair dof and 2.
    for (std::size_t at = text.find("\": "); at != std::string::npos; at = text.find("\": ", at + 1)) {
        const std::size_t key = text.rfind('"', at - 1) + 1, from = at + 3;
        std::size_t to = from;
        while (to < text.size() && std::string_view("-+.eE0123456789").find(text[to]) != std::string_view::npos)
            to++;
        // Values that are null, strings, arrays or objects don't begin with one of the number
        // characters, so they leave `to` at `from` and are dropped.
        if (to > from)
            fields.emplace_back(text.substr(key, at - key), text.substr(from, to - from));
    }
    return fields;
}

// lottery 7 3's draws: each client wins one lottery of three, against
// shares of 1/7, 4/7 and 2/7.  Ten digits read back as other doubles, and
// seventeen write a third as 0.33333333333333331, not 0.3333333333333333.
// The third client, winner of the first lottery, then loses 2: at wait 0
// it wins 1 trial of 2, at wait 1 none of 1, so the chance of a wait of 2
// or more is still 1/2 at the end of its trials, and its wait_mean and
// wait_q99 are null.
TEST(Report, JsonNumbersReadBackAsExactlyTheirValues)
{
    const std::vector<long long> pool = {25, 100, 50};
    run_result r = report_on(trace_of(pool, {152, 124, 24}), {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> expected, observed;
    const std::vector<std::pair<std::string, std::string>> fields = number_fields(r.out);
    // lotteries, pool_changes, chi_square, dof, both tails' p-values and
    // their logarithms, the two verdicts over clients and their
    // logarithms, and 18 numbers a client but for the third client's two
    // waits.
    EXPECT_EQ(fields.size(), 12u + 3 * 18 - 2) << r.out;
    for (const auto &[key, text] : fields) {
        EXPECT_EQ(shortest(std::strtod(text.c_str(), nullptr)), text) << key;
        if (key == "expected_share")
            expected.push_back(text);
        if (key == "observed_share")
            observed.push_back(text);
    }
    ASSERT_EQ(expected.size(), pool.size()) << r.out;
    ASSERT_EQ(observed.size(), pool.size()) << r.out;
    for (std::size_t i = 0; i < pool.size(); i++) {
        const double p = static_cast<double>(pool[i]) / 175, o = 1.0 / 3;
        EXPECT_EQ(expected[i], shortest(p)) << "client " << i + 1;
        EXPECT_EQ(std::strtod(expected[i].c_str(), nullptr), p) << "client " << i + 1;
        EXPECT_EQ(observed[i], shortest(o)) << "client " << i + 1;
        EXPECT_EQ(std::strtod(observed[i].c_str(), nullptr), o) << "client " << i + 1;
    }
}

// --- Faults --------------------------------------------------------------

// lottery 7 3, written out by hand.
const std::string good = "List: [25:0] [100:0] [50:0] \n"   // 1
                         "List: [25:0] [100:0] [50:0] \n"   // 2
                         "winner: 152 50\n"                 // 3
                         "\n"                               // 4
                         "List: [25:0] [100:0] [50:1] \n"   // 5
                         "winner: 124 100\n"                // 6
                         "\n"                               // 7
                         "List: [25:0] [100:1] [50:1] \n"   // 8
                         "winner: 24 25\n"                  // 9
                         "\n";                              // 10

// The good trace with line `n` (from 1) replaced; "" as the text drops it.
std::string with_line(int n, const std::string &text)
{
    // Lines come back without their newlines, so each is given one again. An empty `text` removes
    // the line altogether and moves the later ones up by one.
    std::vector<std::string> lines = split_lines(good);
    std::string out;
    for (int i = 0; i < static_cast<int>(lines.size()); i++) {
        if (i + 1 != n)
            out += lines[static_cast<std::size_t>(i)] + "\n";
        else if (!text.empty())
            out += text + "\n";
    }
    return out;
}

std::string first_lines(int n)
{
    // `n` must not exceed the ten lines of the good trace. Cutting after a whole line leaves a
    // trace that ends cleanly at a newline but possibly inside a lottery.
    std::vector<std::string> lines = split_lines(good);
    std::string out;
    for (int i = 0; i < n; i++)
        out += lines[static_cast<std::size_t>(i)] + "\n";
    return out;
}

struct fault {
    const char *name;
    std::string trace;
    int line;
    const char *says;
};

KIT_PRINTS_NAME(fault);

class Fault : public testing::TestWithParam<fault> {};

// A bad trace gives status 1, nothing on standard output and a single line on standard error, so a
// faulty trace never yields a partial report.
TEST_P(Fault, IsNamedAtItsLine)
{
    const fault &f = GetParam();
    run_result r = report_on(f.trace);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::string lead = "lottery-report: standard input: line " + std::to_string(f.line) + ": ";
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.err.rfind(lead, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(f.says), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

// However the trace is cut into pieces, the reader reaches the same verdict.
TEST_P(Fault, SameVerdictFedByteByByte)
{
    const fault &f = GetParam();
    // Two separate readers, one given the trace in a single piece and the other a byte at a time,
    // must end with the same message.
    trace::reader whole, bytes;
    whole.feed(f.trace.data(), f.trace.size());
    whole.finish();
    // feed returns false to stop the caller. finish is still called afterwards and must not alter
    // the fault already found.
    for (char c : f.trace)
        if (!bytes.feed(&c, 1))
            break;
    bytes.finish();
    EXPECT_TRUE(whole.failed());
    EXPECT_EQ(bytes.error(), whole.error());
}

// 3145728 bytes, three times the limit of 1048576, with no newline, so the line must be refused
// without its end being seen.
const std::string huge(3 << 20, 'A');

INSTANTIATE_TEST_SUITE_P(
    Traces, Fault,
    testing::Values(
        fault{"empty", "", 1, "the trace is empty"},
        fault{"not_a_listing", "hello\n", 1, "does not start with \"List: \""},
        fault{"no_space_after_last_group", with_line(1, "List: [25:0] [100:0] [50:0]"), 1, "a space was expected after ']'"},
        fault{"startup_shows_wins", with_line(1, "List: [25:1] [100:0] [50:0] "), 1, "before any lottery"},
        fault{"first_listing_differs", with_line(2, "List: [25:0] [100:1] [50:0] "), 2, "client 2 with 1 win; 0 counted so far"},
        fault{"tickets_changed", with_line(5, "List: [25:0] [90:0] [50:1] "), 5, "client 2 with 90 tickets; it holds 100"},
        fault{"win_not_counted", with_line(5, "List: [25:0] [100:0] [50:0] "), 5, "client 3 with 0 wins; 1 counted so far"},
        fault{"client_missing", with_line(5, "List: [25:0] [100:0] "), 5, "shows 2 clients; the pool has 3"},
        fault{"draw_too_large", with_line(3, "winner: 175 50"), 3, "the draw 175 of lottery 1 is outside 0 to 174"},
        fault{"draw_negative", with_line(3, "winner: -1 25"), 3, "the draw -1 of lottery 1 is outside 0 to 174"},
        fault{"wrong_winner", with_line(6, "winner: 124 25"), 6, "belongs to client 2, which holds 100 tickets; the winner line names 25"},
        fault{"boundary_draw", with_line(9, "winner: 25 25"), 9, "the draw 25 of lottery 3 belongs to client 2"},
        fault{"leading_zero", with_line(3, "winner: 0152 50"), 3, "leading zero"},
        fault{"text_after_winner", with_line(3, "winner: 152 50 x"), 3, "goes on after the tickets"},
        fault{"no_empty_line", with_line(4, "x"), 4, "lottery 1 must end with an empty line"},
        fault{"ends_after_listing", first_lines(2), 3, "ends inside lottery 1: its winner line is missing"},
        fault{"ends_after_winner", first_lines(6), 7, "ends inside lottery 2: its empty line is missing"},
        fault{"no_final_newline", first_lines(8) + "winner: 24 25", 9, "ends inside lottery 3: its winner line has no newline"},
        fault{"ends_inside_listing", first_lines(7) + "List: [25:0] [1", 8, "ends inside lottery 3: its listing line has no newline"},
        fault{"overflowing_number", "List: [99999999999999999999:0] \n", 1, "more than 18 digits"},
        fault{"no_tickets", "List: [0:0] \n", 1, "the pool holds no tickets"},
        fault{"no_clients", "List: \n", 1, "the pool has no clients"},
        fault{"negative_tickets", "List: [-5:0] [10:0] \n", 1, "client 1 holds -5 tickets"},
        fault{"binary", first_lines(1) + std::string("\0\xff\x01garbage\n", 11), 2, "does not start with \"List: \""},
        fault{"carriage_returns", "List: [25:0] [100:0] [50:0] \r\n", 1, "ends in a carriage return: the trace has CR LF line ends"},
        fault{"carriage_return_later", with_line(3, "winner: 152 50\r"), 3, "ends in a carriage return: the trace has CR LF line ends"},
        fault{"carriage_return_empty_line", with_line(4, "\r"), 4, "ends in a carriage return: the trace has CR LF line ends"},
        fault{"enormous_line", huge, 1, "a line longer than 1048576 bytes"},
        fault{"enormous_later_line", first_lines(1) + huge, 2, "a line longer than 1048576 bytes"}),
    kit::case_name());

// The reader takes whole lotteries straight from a large piece, and reads
// a trace fed in short pieces line by line: a fault anywhere in a lottery
// must get the same verdict both ways.  Pools with a small total (whose
// winner lines the reader looks up whole), with a larger one, and with a
// client whose tickets leave its winner line's end longer than eight bytes.
class PieceFault : public testing::TestWithParam<std::vector<long long>> {};

// Damages selected lotteries one byte at a time and requires the same error and the same number of
// lotteries from both ways of reading.
TEST_P(PieceFault, SameVerdictAsFedByteByByte)
{
    const std::vector<long long> &pool = GetParam();
    std::vector<long long> wins;
    const std::string trace = synthetic_trace(pool, 300, wins);
    // From the 200th lottery on, the first lottery each client wins with
    // each length of winner line: its three lines and the start of the
    // next listing.
    std::vector<std::pair<std::size_t, std::size_t>> lotteries;
    std::set<std::pair<std::size_t, std::size_t>> seen;
    std::set<std::size_t> winners;
    std::size_t from = 0;
    // Skips the startup listing and three lines for each of 199 lotteries, 598 lines in all, which
    // leaves `from` at the listing of lottery 200.
    for (int n = 0; n < 1 + 3 * 199; n++)
        from = trace.find('\n', from) + 1;
    for (int n = 200; n < 290; n++) {
        // The winner line has to be looked for from `from` and the next listing from the winner
        // line, or the search would find this lottery's own listing again.
        const std::size_t winner = trace.find("winner: ", from), next = trace.find("List", winner);
        const std::size_t space = trace.find(' ', winner + 8);
        const std::size_t i = holder(pool, std::stoll(trace.substr(winner + 8, space - winner - 8)));
        // Each pair of client and length is taken once, which keeps the number of damaged traces
        // down. The range goes 8 bytes into the next listing, past "List: [" to its first digit.
        if (seen.emplace(i, next - winner).second)
            lotteries.emplace_back(from, next + 8);
        winners.insert(i);
        from = next;
    }
    // Every client must win at least once in lotteries 200 to 289; otherwise its winner lines
    // would go untried and the test would pass without them.
    ASSERT_EQ(winners.size(), pool.size());
    for (const auto &[first, last] : lotteries) {
        int faults = 0;
        // Seven changes are tried at each byte: five replace it, the empty one deletes it, and "5
        // " puts two bytes in its place, so later bytes also shift both ways.
        for (std::size_t at = first; at < last; at++)
            for (const char *change : {"0", "9", " ", "\n", "x", "", "5 "}) {
                std::string bad = trace;
                bad.replace(at, 1, change);
                // At most one change equals the byte already there, so each byte still gives six
                // or seven damaged traces, against the five faults a byte required below.
                if (bad == trace)
                    continue;
                trace::reader whole, pieces;
                whole.feed(bad.data(), bad.size());
                whole.finish();
                // Pieces too short for a whole lottery: read line by line.
                for (std::size_t k = 0; k < bad.size(); k += 40)
                    if (!pieces.feed(bad.data() + k, std::min<std::size_t>(40, bad.size() - k)))
                        break;
                pieces.finish();
                ASSERT_EQ(whole.error(), pieces.error()) << "byte " << at - first << " made \"" << change << "\"";
                // Equal messages are not enough: both readers must also have accepted the same
                // number of lotteries before they stopped.
                ASSERT_EQ(whole.lotteries(), pieces.lotteries());
                faults += whole.failed();
            }
        // Nearly every change is a fault (a draw changed within its
        // holder's range is not).
        EXPECT_GT(faults, 5 * static_cast<int>(last - first));
    }
}

// The pool of one ticket has only draw 0 and hence a single kind of winner line; the others vary
// the number of digits in draws and tickets.
INSTANTIATE_TEST_SUITE_P(Pools, PieceFault,
                         testing::Values(std::vector<long long>{25, 100, 50}, std::vector<long long>{1},
                                         std::vector<long long>{1000, 3000}, std::vector<long long>{5000, 3000},
                                         std::vector<long long>{1234567, 1000000}));

// When a count gains a digit the listing line grows by one: a line of the
// old length is then short by its final space.
TEST(Report, ListingShortOfItsSpaceAfterACountGainsADigit)
{
    std::vector<long long> wins;
    std::string trace = synthetic_trace({1}, 40, wins);
    std::string line = "List: [1:10] \n";
    std::size_t at = trace.find(line);
    ASSERT_NE(at, std::string::npos);
    // Without its space the line is 13 bytes long, just as "List: [1:9] " with its newline was, so
    // a check of length alone would let it through.
    trace.replace(at, line.size(), "List: [1:10]\n");
    run_result r = report_on(trace);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("lottery-report: standard input: line 32: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("a space was expected after ']'"), std::string::npos) << r.err;
}

// The fault cases are built from this trace, and their verdicts mean something only while the
// unchanged trace is accepted.
TEST(Report, GoodTraceIsAccepted)
{
    run_result r = report_on(good);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// --- The chart -----------------------------------------------------------

TEST(Chart, IsXmlWithOneSeriesPerClient)
{
    std::vector<long long> wins;
    std::string trace = synthetic_trace({3, 0, 1, 6}, 20000, wins);
    std::string path = testing::TempDir() + "/report-chart.svg";
    run_result r = report_on(trace, {"--svg", path});
    ASSERT_EQ(r.status, 0) << r.err;
    pt::ptree svg;
    // read_xml throws on text that is not well formed, so this is the check that the chart is XML
    // at all.
    ASSERT_NO_THROW(pt::read_xml(path, svg));
    const pt::ptree &root = svg.get_child("svg");
    EXPECT_EQ(root.get<std::string>("<xmlattr>.xmlns"), "http://www.w3.org/2000/svg");
    int series = 0, bands = 0, entitled = 0;
    std::string title;
    for (const auto &[tag, node] : root) {
        // Children come in document order, so the first text element directly under the root is
        // taken as the title.
        if (tag == "text" && title.empty())
            title = node.data();
        // The default "" matters: without it, get throws for an element that has no class.
        if (tag != "g" || node.get<std::string>("<xmlattr>.class", "") != "client")
            continue;
        for (const auto &[inner, item] : node) {
            std::string cls = item.get<std::string>("<xmlattr>.class", "");
            // Each comparison adds 0 or 1. A group's attributes also turn up among its children,
            // under the tag <xmlattr>, and match none of the three.
            series += inner == "polyline" && cls == "series";
            bands += inner == "polygon" && cls == "band";
            entitled += inner == "line" && cls == "entitled";
            if (inner == "polyline" && cls == "series") {
                EXPECT_FALSE(item.get<std::string>("<xmlattr>.points").empty());
            }
        }
    }
    // The client with no tickets gets its series, band and entitled line like the others, so all
    // four clients count.
    EXPECT_EQ(series, 4);
    EXPECT_EQ(bands, 4);
    EXPECT_EQ(entitled, 4);
    EXPECT_NE(title.find("20,000 lotteries"), std::string::npos) << title;
    std::remove(path.c_str());
}

// The chart keeps log-spaced points: a run ten times longer adds a
// decade's worth, not ten times as many.
TEST(Chart, KeepsLogSpacedPoints)
{
    // Returns the number of points in the first client's series, or -1 if the chart has none. The
    // chart is removed once read, so the two runs can share a path.
    auto points = [](int lotteries) {
        std::vector<long long> wins;
        std::string path = testing::TempDir() + "/report-points.svg";
        run_result r = report_on(synthetic_trace({1, 2}, lotteries, wins), {"--svg", path});
        pt::ptree svg;
        pt::read_xml(path, svg);
        std::remove(path.c_str());
        for (const auto &[tag, node] : svg.get_child("svg"))
            if (tag == "g")
                for (const auto &[inner, item] : node)
                    if (item.get<std::string>("<xmlattr>.class", "") == "series") {
                        std::string pts = item.get<std::string>("<xmlattr>.points");
                        // Each point is written as x,y, so the commas count the points.
                        return static_cast<int>(std::count(pts.begin(), pts.end(), ','));
                    }
        return -1;
    };
    int small = points(10000), large = points(100000);
    EXPECT_GT(small, 100);
    // With more than 100 points at 10000 lotteries, growth in proportion to the run would add over
    // 900; log spacing has to stay under 60.
    EXPECT_LT(large - small, 60);
}

// --- Command line and output ---------------------------------------------

struct bad_use {
    // A command line that must fail, where its standard output goes if not the default, and words
    // expected in the message.
    const char *name;
    std::vector<std::string> args;
    std::string stdout_path;
    const char *says;
};

KIT_PRINTS_NAME(bad_use);

class Use : public testing::TestWithParam<bad_use> {};

// Errors of use, files and output give status 2, which callers can tell from the 1 of a faulty
// trace.
TEST_P(Use, FailsWithStatusTwo)
{
    const bad_use &b = GetParam();
    run_options options;
    // The input is a good trace, so the failure can come only from the arguments or the output.
    options.input = good;
    options.stdout_path = b.stdout_path;
    run_result r = run(report_program, b.args, options);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(b.says), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Use,
    testing::Values(bad_use{"unknown_option", {"--frobnicate"}, "", "usage: lottery-report"},
                    bad_use{"two_traces", {"a", "b"}, "", "more than one trace"},
                    bad_use{"missing_trace", {"/nonexistent/trace"}, "", "/nonexistent/trace: No such file or directory"},
                    bad_use{"unwritable_chart", {"--svg", "/nonexistent/chart.svg"}, "", "/nonexistent/chart.svg: No such file"},
                    bad_use{"full_output", {}, "/dev/full", "standard output: No space left on device"}),
    kit::case_name());

}  // namespace

namespace {

// Two clients that take turns for 100,000 lotteries: each wins every trial
// after one loss and none right after its win, a memory test far beyond
// the smallest double, and the verdict over both is given from the
// logarithms.  The second client's chi-square is 100,000 exactly, over 2
// bins: R's pchisq(1e5, 2, lower.tail = FALSE, log.p = TRUE) / log(10) is
// -21714.7240952, and twice that chance -21714.4230652.
TEST(Report, MemoryVerdictThatUnderflowsKeepsItsLogarithm)
{
    std::vector<long long> draws;
    for (int k = 0; k < 100000; k++)
        draws.push_back(k % 2);
    const std::string trace = trace_of({1, 1}, draws);
    const run_result table = report_on(trace);
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_NE(table.out.find("memory, any client: p-value 3.8e-21715 "), std::string::npos) << table.out;
    const run_result r = report_on(trace, {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json j = json::parse(r.out);
    EXPECT_EQ(j.at("memory_p_value_any").get<double>(), 0);
    EXPECT_NEAR(j.at("memory_log10_p_value_any").get<double>(), -21714.4230652, 1e-6);
    EXPECT_EQ(j.at("clients").at(1).at("memory_p_value").get<double>(), 0);
    EXPECT_NEAR(j.at("clients").at(1).at("memory_log10_p_value").get<double>(), -21714.7240952, 1e-6);
}

}  // namespace
