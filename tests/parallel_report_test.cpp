// lottery-report on a trace file read in stretches on several threads:
// the stretches' readers joined against one reader of the whole trace,
// every output of the program against --jobs 1, the faults at the lines
// one pass names, and a file that changes size while read.

#include "analysis.h"
#include "report_support.h"
#include "scratch.h"
#include "stretches.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct read_back {
    lottery::stretch_outcome outcome = lottery::stretch_outcome::fault;
    trace::reader r;
    lottery::samples s;
    std::string why;
};

read_back in_stretches(const std::string &path, off_t stretch_bytes, const std::function<void()> &after_cut = {})
{
    read_back b;
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    lottery::stretch_reading how;
    how.jobs = 4;
    how.stretch_bytes = stretch_bytes;
    how.sampled = true;
    how.after_cut = after_cut;
    lottery::lag_reading lags;
    b.outcome = lottery::read_in_stretches(fd, how, b.r, b.s, lags, b.why);
    close(fd);
    return b;
}

// The reader and samples of one pass over the trace.
read_back in_one_pass(const std::string &trace)
{
    read_back b;
    lottery::sample_while_reading(b.r, b.s);
    EXPECT_TRUE(b.r.feed(trace.data(), trace.size()) && b.r.finish()) << b.r.error();
    lottery::end_samples(b.s, b.r);
    return b;
}

// Draws that give client `i` of `pool` none of `n` lotteries, then one.
std::vector<long long> losing(const std::vector<long long> &pool, std::size_t i, int n)
{
    long long before = 0, total = 0;
    for (std::size_t k = 0; k < pool.size(); k++) {
        if (k < i)
            before += pool[k];
        total += pool[k];
    }
    std::vector<long long> draws(static_cast<std::size_t>(n), (before + pool[i]) % total);
    draws.push_back(before);
    return draws;
}

struct join_case {
    const char *name;
    std::vector<long long> pool;
    std::vector<long long> draws;  // empty for synthetic draws
    int lotteries;
    off_t stretch_bytes;  // 1: a stretch for each lottery
};

void PrintTo(const join_case &c, std::ostream *os) { *os << c.name; }

class Joined : public Scratch, public testing::WithParamInterface<join_case> {};

TEST_P(Joined, GivesTheFiguresOfOnePass)
{
    const join_case &c = GetParam();
    std::vector<long long> wins;
    const std::string trace = c.draws.empty() ? synthetic_trace(c.pool, c.lotteries, wins) : trace_of(c.pool, c.draws);
    put(in("t"), trace);
    read_back joined = in_stretches(in("t"), c.stretch_bytes);
    ASSERT_EQ(joined.outcome, lottery::stretch_outcome::joined) << joined.why;
    lottery::end_samples(joined.s, joined.r);
    const read_back whole = in_one_pass(trace);

    EXPECT_EQ(joined.r.lotteries(), whole.r.lotteries());
    ASSERT_EQ(joined.r.clients().size(), whole.r.clients().size());
    for (std::size_t i = 0; i < whole.r.clients().size(); i++) {
        const trace::client &a = joined.r.clients()[i], &b = whole.r.clients()[i];
        EXPECT_EQ(a.wins, b.wins) << "client " << i;
        EXPECT_EQ(a.last_win, b.last_win) << "client " << i;
        EXPECT_EQ(a.drought, b.drought) << "client " << i;
        EXPECT_EQ(a.waits.pairs(), b.waits.pairs()) << "client " << i;
    }
    EXPECT_EQ(joined.s.lotteries, whole.s.lotteries);
    EXPECT_EQ(joined.s.wins, whole.s.wins);
    EXPECT_TRUE(joined.r.finish());
}

// A drought of 5000 lotteries is a wait beyond those counted in place.
INSTANTIATE_TEST_SUITE_P(
    Cuts, Joined,
    testing::Values(join_case{"a_stretch_a_lottery", {25, 100, 50}, {}, 300, 1},
                    join_case{"a_few_lotteries_a_stretch", {25, 100, 50}, {}, 3000, 200},
                    join_case{"a_pool_of_one", {7}, {}, 500, 1},
                    join_case{"a_client_without_tickets", {0, 3, 2}, {}, 500, 40},
                    join_case{"cuts_inside_a_drought", {1, 1000}, losing({1, 1000}, 0, 400), 0, 1},
                    join_case{"a_long_drought_across_cuts", {1, 9}, losing({1, 9}, 0, 5000), 0, 3000},
                    join_case{"wins_that_gain_a_digit", {1, 1}, {}, 2500, 7},
                    join_case{"one_stretch", {2, 3}, {}, 100, 1 << 20}),
    [](const testing::TestParamInfo<join_case> &cut) { return std::string(cut.param.name); });

class Stretches : public Scratch {};

// Every output the report writes, read in stretches of `bytes` and in one
// pass: the same bytes.
TEST_F(Stretches, WriteEveryOutputAsOnePass)
{
    const run_result made = run(lottery_program, {"11", "4000"});
    ASSERT_EQ(made.status, 0);
    put(in("t"), made.out);
    const std::vector<std::string> files = {"svg", "csv", "wait-svg", "wait-csv", "html"};
    auto outputs = [&](const std::string &tag, const std::string &jobs, const std::string &bytes,
                       const std::string &form) {
        std::vector<std::string> args = {"--jobs", jobs, "--no-progress"};
        if (!form.empty())
            args.push_back(form);
        for (const std::string &f : files)
            args.insert(args.end(), {"--" + f, in(tag + "." + f)});
        args.push_back(in("t"));
        run_options o;
        o.env = {{"LOTTERY_REPORT_STRETCH", bytes}};
        const run_result r = run(report_program, args, o);
        std::vector<std::string> out = {std::to_string(r.status), r.out, r.err};
        for (const std::string &f : files)
            out.push_back(slurp(in(tag + "." + f)));
        return out;
    };
    for (const std::string form : {"", "--json"})
        for (const std::string bytes : {"1", "333", "20000"}) {
            const std::vector<std::string> one = outputs("one", "1", bytes, form), many = outputs("many", "4", bytes, form);
            ASSERT_EQ(one[0], "0") << one[2];
            for (std::size_t k = 0; k < one.size(); k++)
                EXPECT_EQ(many[k], one[k]) << "stretches of " << bytes << " bytes " << form << ", output " << k;
        }
}

struct lag_case {
    const char *name;
    std::vector<long long> pool;
    int lotteries, lags;
    const char *stretch_bytes;
};

// The scan of lags read in stretches, the trials of each stretch's first
// L lotteries counted from the stretches before: every figure of it as
// one pass gives.
TEST_F(Stretches, ScanTheLagsAsOnePass)
{
    const lag_case cases[] = {
        {"a stretch a lottery, cuts within the first L lotteries", {25, 100, 50}, 400, 64, "1"},
        {"stretches shorter than L", {25, 100, 50}, 3000, 128, "2000"},
        {"stretches longer than L", {25, 100, 50}, 3000, 8, "5000"},
        {"clients grouped in four categories", {3, 1, 4, 1, 5, 9, 2, 6}, 2000, 16, "1500"},
        {"two clients", {1, 2}, 2000, 5, "300"},
        {"a pool of one", {7}, 500, 4, "100"},
        {"fewer lotteries than L", {2, 3}, 20, 64, "50"},
    };
    for (const lag_case &c : cases) {
        std::vector<long long> wins;
        put(in("t"), synthetic_trace(c.pool, c.lotteries, wins));
        auto outputs = [&](const std::string &jobs, const std::string &form) {
            std::vector<std::string> args = {"--jobs", jobs, "--lags", std::to_string(c.lags), "--lag-csv", in("lags.csv"),
                                             "--lag-svg", in("lags.svg")};
            if (!form.empty())
                args.push_back(form);
            args.push_back(in("t"));
            run_options o;
            o.env = {{"LOTTERY_REPORT_STRETCH", c.stretch_bytes}};
            const run_result r = run(report_program, args, o);
            return std::vector<std::string>{std::to_string(r.status), r.out, r.err, slurp(in("lags.csv")),
                                            slurp(in("lags.svg"))};
        };
        for (const std::string form : {"", "--json"}) {
            const std::vector<std::string> one = outputs("1", form), many = outputs("3", form);
            ASSERT_EQ(one[0], "0") << c.name << one[2];
            for (std::size_t k = 0; k < one.size(); k++)
                EXPECT_EQ(many[k], one[k]) << c.name << " " << form << ", output " << k;
        }
    }
}

struct fault_case {
    const char *name;
    std::size_t line;  // from 0
    std::string (*change)(const std::string &line);
};

// A fault in the first, a middle and the last stretch names the line and
// the fault one pass names, however the trace is cut.
TEST_F(Stretches, NameTheFaultOfOnePass)
{
    std::vector<long long> wins;
    const std::vector<std::string> lines = split_lines(synthetic_trace({25, 100, 50}, 600, wins));
    const fault_case cases[] = {
        {"a draw outside the tickets in the first lottery", 2, [](const std::string &) { return std::string("winner: 999 25"); }},
        {"a wrong winner in the middle", 901, [](const std::string &l) { return l + "0"; }},
        {"a win counted twice in the middle", 898, [](const std::string &l) {
             return l.substr(0, l.find(':') + 1) + "7" + l.substr(l.find(':') + 1);
         }},
        {"a lottery without its empty line", 903, [](const std::string &) { return std::string("x"); }},
        {"a wrong draw in the last lottery", 1799, [](const std::string &) { return std::string("winner: 1"); }},
    };
    for (const fault_case &c : cases) {
        std::vector<std::string> changed = lines;
        changed[c.line] = c.change(changed[c.line]);
        std::string trace;
        for (const std::string &l : changed)
            trace += l + "\n";
        put(in("t"), trace);
        const run_result one = run(report_program, {"--jobs", "1", in("t")});
        EXPECT_EQ(one.status, 1) << c.name;
        EXPECT_NE(one.err.find("line " + std::to_string(c.line + 1) + ":"), std::string::npos) << c.name << one.err;
        for (const std::string bytes : {"1", "500", "9000"}) {
            run_options o;
            o.env = {{"LOTTERY_REPORT_STRETCH", bytes}};
            const run_result many = run(report_program, {"--jobs", "4", in("t")}, o);
            EXPECT_EQ(many.status, one.status) << c.name << ", stretches of " << bytes;
            EXPECT_EQ(many.err, one.err) << c.name << ", stretches of " << bytes;
        }
        EXPECT_EQ(in_stretches(in("t"), 500).outcome, lottery::stretch_outcome::fault) << c.name;
    }
}

// A file that grows or shrinks between the cuts and the reading is a
// fault that says so, never figures.
TEST_F(Stretches, RefuseAFileThatChangesSize)
{
    std::vector<long long> wins;
    const std::string trace = synthetic_trace({2, 3}, 400, wins);
    const struct {
        const char *name;
        std::string now;
        const char *said;
    } cases[] = {
        {"grown", trace + trace.substr(trace.find('\n') + 1), "the trace file grew while it was read"},
        {"shrunk", trace.substr(0, trace.size() / 2), "the trace file shrank while it was read"},
        {"shrunk to nothing", "", "the trace file shrank while it was read"},
    };
    for (const auto &c : cases) {
        put(in("t"), trace);
        const read_back b = in_stretches(in("t"), 100, [&] { put(in("t"), c.now); });
        EXPECT_EQ(b.outcome, lottery::stretch_outcome::resized) << c.name;
        EXPECT_EQ(b.why.rfind(c.said, 0), 0u) << c.name << ": " << b.why;
    }
}

}  // namespace
