// lottery-report on a trace file read in stretches on several threads:
// the stretches' readers joined against one reader of the whole trace,
// every output of the program against --jobs 1, the faults at the lines
// one pass names, and a file that changes size while read.

#include "analysis.h"
#include "lag_report.h"
#include "report_support.h"
#include "scratch.h"
#include "stand_in.h"
#include "stretches.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <numeric>
#include <random>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct read_back {
    lottery::stretch_outcome outcome = lottery::stretch_outcome::fault;
    trace::reader r;
    lottery::samples s;
    lottery::lag_reading lags;
    std::string why;
};

read_back in_stretches(const std::string &path, off_t stretch_bytes, const std::function<void()> &after_cut = {},
                       bool changing = false, int max_lag = 0)
{
    read_back b;
    const int fd = open(path.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << path;
    lottery::stretch_reading how;
    how.jobs = 4;
    how.stretch_bytes = stretch_bytes;
    how.sampled = true;
    how.after_cut = after_cut;
    how.changing_pool = changing;
    how.lags = max_lag;
    b.outcome = lottery::read_in_stretches(fd, how, b.r, b.s, b.lags, b.why);
    close(fd);
    return b;
}

// The reader and samples of one pass over the trace.
read_back in_one_pass(const std::string &trace, bool changing = false, int max_lag = 0)
{
    read_back b;
    b.r.changing_pool = changing;
    lottery::sample_while_reading(b.r, b.s);
    if (max_lag > 0) {
        b.lags.max_lag = max_lag;
        lottery::scan_while_reading(b.r, b.lags);
    }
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

// A trace of a pool that changes before a lottery with the chance
// `change`, each client's tickets then drawn from 0 to `most` (the total
// kept above 0), and tickets of 0 with the chance `away`; the draws from
// the tests' own generator, where `thin` gives client 0 a single ticket
// in pools of `thin` tickets; a negative `thin` makes each pool the
// start-up pool's tickets times 1 to -thin.
struct changing_case {
    const char *name;
    std::vector<long long> startup;
    int lotteries;
    double change, away;
    long long most, thin;
    off_t stretch_bytes;  // 1: a stretch for each lottery
};

void PrintTo(const changing_case &c, std::ostream *os) { *os << c.name; }

std::string changing_text(const changing_case &c)
{
    std::mt19937_64 g(7);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<std::vector<long long>> pools;
    std::vector<long long> draws, now = c.startup;
    for (int k = 0; k < c.lotteries; k++) {
        if (u(g) < c.change)
            do {
                for (long long &t : now)
                    t = u(g) < c.away ? 0 : 1 + static_cast<long long>(g() % static_cast<std::uint64_t>(c.most));
                if (c.thin < 0) {  // the start-up pool's shares, in more tickets
                    const long long times = 1 + static_cast<long long>(g() % static_cast<std::uint64_t>(-c.thin));
                    for (std::size_t i = 0; i < now.size(); i++)
                        now[i] = c.startup[i] * times;
                }
                if (c.thin > 0 && now[0] > 0) {
                    now[0] = 1;
                    now[1] = c.thin - 1;
                }
            } while (std::accumulate(now.begin(), now.end(), 0LL) == 0);
        pools.push_back(now);
        draws.push_back(static_cast<long long>(g() % static_cast<std::uint64_t>(std::accumulate(now.begin(), now.end(), 0LL))));
    }
    return changing_trace(c.startup, pools, draws);
}

class JoinedChanging : public Scratch, public testing::WithParamInterface<changing_case> {};

TEST_P(JoinedChanging, GivesTheFiguresOfOnePass)
{
    const changing_case &c = GetParam();
    const std::string trace = changing_text(c);
    put(in("t"), trace);
    read_back joined = in_stretches(in("t"), c.stretch_bytes, {}, true);
    ASSERT_EQ(joined.outcome, lottery::stretch_outcome::joined) << joined.why;
    lottery::end_samples(joined.s, joined.r);
    const read_back whole = in_one_pass(trace, true);
    ASSERT_GT(whole.r.pool_changes(), 0);

    EXPECT_EQ(joined.r.lotteries(), whole.r.lotteries());
    EXPECT_EQ(joined.r.pool_changes(), whole.r.pool_changes());
    EXPECT_EQ(joined.r.first_tickets(), whole.r.first_tickets());
    ASSERT_EQ(joined.r.pools().size(), whole.r.pools().size());
    for (std::size_t j = 0; j < whole.r.pools().size(); j++) {
        const trace::stretch &a = joined.r.pools()[j], &b = whole.r.pools()[j];
        EXPECT_EQ(a.from, b.from) << "stretch " << j;
        EXPECT_EQ(a.total, b.total) << "stretch " << j;
        EXPECT_EQ(a.tickets, b.tickets) << "stretch " << j;
    }
    ASSERT_EQ(joined.r.clients().size(), whole.r.clients().size());
    for (std::size_t i = 0; i < whole.r.clients().size(); i++) {
        const trace::client &a = joined.r.clients()[i], &b = whole.r.clients()[i];
        EXPECT_EQ(a.tickets, b.tickets) << "client " << i;
        EXPECT_EQ(a.wins, b.wins) << "client " << i;
        EXPECT_EQ(a.last_win, b.last_win) << "client " << i;
        EXPECT_EQ(a.drought, b.drought) << "client " << i;
        EXPECT_EQ(a.idle, b.idle) << "client " << i;
        EXPECT_EQ(a.idle_at_win, b.idle_at_win) << "client " << i;
        EXPECT_EQ(a.waits.pairs(), b.waits.pairs()) << "client " << i;
        const std::vector<lottery::held_run> x = joined.r.held_runs(i), y = whole.r.held_runs(i);
        ASSERT_EQ(x.size(), y.size()) << "client " << i;
        for (std::size_t k = 0; k < y.size(); k++)
            EXPECT_TRUE(x[k].end == y[k].end && x[k].count == y[k].count && x[k].tickets == y[k].tickets &&
                        x[k].total == y[k].total)
                << "client " << i << ", run " << k;
    }
    EXPECT_EQ(joined.s.lotteries, whole.s.lotteries);
    EXPECT_EQ(joined.s.wins, whole.s.wins);
    EXPECT_TRUE(joined.r.finish());
}

// With a stretch a lottery every change is on the first lottery of a
// stretch; longer ones hold none, one or many.  A pool of 5000 tickets
// with one of them client 0's makes its droughts run across many cuts,
// beyond the waits counted in place; one of 50 makes waits that a
// stretch keeps apart at first, and counts in place later.
INSTANTIATE_TEST_SUITE_P(
    Cuts, JoinedChanging,
    testing::Values(changing_case{"a_stretch_a_lottery", {2, 1, 3}, 400, 0.3, 0.2, 4, 0, 1},
                    changing_case{"a_change_every_lottery", {2, 1, 3}, 300, 1, 0.2, 4, 0, 1},
                    changing_case{"a_change_every_lottery_in_longer_stretches", {2, 1, 3}, 600, 1, 0.2, 4, 0, 150},
                    changing_case{"stretches_without_a_change", {3, 5}, 3000, 0.004, 0.3, 9, 0, 400},
                    changing_case{"clients_that_leave_and_join", {0, 1, 0, 1}, 800, 0.2, 0.6, 3, 0, 37},
                    changing_case{"clients_away_across_cuts", {1, 1, 1}, 1500, 0.01, 0.7, 2, 0, 60},
                    changing_case{"a_change_on_the_first_lottery", {9, 9}, 200, 1, 0, 3, 0, 1},
                    changing_case{"droughts_across_cuts", {1, 4999}, 12000, 0.001, 0.3, 1, 5000, 3001},
                    changing_case{"long_waits_kept_apart", {1, 49, 10}, 20000, 0.01, 0, 20, 50, 20000},
                    changing_case{"one_stretch", {2, 3}, 300, 0.1, 0.2, 5, 0, 1 << 20}),
    [](const testing::TestParamInfo<changing_case> &cut) { return std::string(cut.param.name); });

// The scan of a changing pool's lags read in stretches: the trials of
// each stretch's first L lotteries, counted at the join, and those of the
// stretches, each from the pool it starts with, weighted by the pools
// they were drawn from as one pass weighs them, bit for bit.
struct changing_lag_case {
    changing_case trace;
    int lags;
};

class JoinedChangingLags : public Scratch, public testing::WithParamInterface<changing_lag_case> {};

void PrintTo(const changing_lag_case &c, std::ostream *os) { *os << c.trace.name; }

TEST_P(JoinedChangingLags, ScanAsOnePass)
{
    const changing_lag_case &c = GetParam();
    const std::string trace = changing_text(c.trace);
    put(in("t"), trace);
    read_back joined = in_stretches(in("t"), c.trace.stretch_bytes, {}, true, c.lags);
    ASSERT_EQ(joined.outcome, lottery::stretch_outcome::joined) << joined.why;
    read_back whole = in_one_pass(trace, true, c.lags);
    ASSERT_GT(whole.r.pool_changes(), 0);
    const lottery::lag_scan a = lottery::end_scan(joined.lags), b = lottery::end_scan(whole.lags);
    EXPECT_EQ(a.trials, b.trials);
    EXPECT_EQ(a.changing, b.changing);
    EXPECT_EQ(b.changing, c.trace.thin >= 0);
    EXPECT_EQ(a.won, b.won);
    EXPECT_EQ(a.categories.shares, b.categories.shares);
    ASSERT_EQ(a.tests.size(), b.tests.size());
    ASSERT_FALSE(b.tests.empty());
    for (std::size_t k = 0; k < b.tests.size(); k++) {
        const lottery::lag_test &x = a.tests[k], &y = b.tests[k];
        EXPECT_TRUE(x.a == y.a && x.b == y.b && x.dof == y.dof && x.dropped == y.dropped && x.exact == y.exact)
            << "test " << k;
        EXPECT_EQ(x.chi_square, y.chi_square) << "test " << k;
        EXPECT_EQ(x.p_value, y.p_value) << "test " << k;
        EXPECT_EQ(x.log10_p_value, y.log10_p_value) << "test " << k;
    }
    ASSERT_EQ(a.strongest_rows.size(), b.strongest_rows.size());
    for (std::size_t k = 0; k < b.strongest_rows.size(); k++) {
        EXPECT_EQ(a.strongest_rows[k].trials, b.strongest_rows[k].trials) << "row " << k;
        EXPECT_EQ(a.strongest_rows[k].wins, b.strongest_rows[k].wins) << "row " << k;
        EXPECT_EQ(a.strongest_rows[k].chances, b.strongest_rows[k].chances) << "row " << k;
    }
}

// Cuts every lottery, within the first L lotteries and beyond them; a
// pool whose categories' shares never change, whose scan is a fixed
// pool's; eight clients in four categories; and a start-up listing line
// longer than a block of the cut.
INSTANTIATE_TEST_SUITE_P(
    Cuts, JoinedChangingLags,
    testing::Values(changing_lag_case{{"a_stretch_a_lottery", {2, 1, 3}, 500, 0.3, 0.2, 4, 0, 1}, 6},
                    changing_lag_case{{"changes_within_the_first_L", {2, 1, 3}, 3000, 0.2, 0.1, 9, 0, 700}, 64},
                    changing_lag_case{{"stretches_longer_than_L", {2, 1, 3}, 4000, 0.01, 0.2, 9, 0, 2000}, 8},
                    changing_lag_case{{"a_change_every_lottery", {3, 5}, 2000, 1, 0, 30, 0, 333}, 12},
                    changing_lag_case{{"shares_that_never_change", {1, 1}, 2000, 0.05, 0, 1, -5, 97}, 4},
                    changing_lag_case{{"four_categories", {3, 1, 4, 1, 5, 9, 2, 6}, 2500, 0.02, 0.2, 9, 0, 900}, 16},
                    changing_lag_case{{"a_start_up_line_of_many_clients", std::vector<long long>(6000, 100000), 200, 0.1,
                                       0.1, 99999, 0, 200000},
                                      2}),
    [](const testing::TestParamInfo<changing_lag_case> &cut) { return std::string(cut.param.trace.name); });

class Stretches : public Scratch {
protected:
    // The report of the trace file t with `options`, --jobs `jobs`, its
    // stretches of `bytes`, writing each of `files` (each an option's
    // name): its status, standard output and error, then the files.
    std::vector<std::string> outputs(const std::vector<std::string> &options, const std::vector<std::string> &files,
                                     const std::string &jobs, const std::string &bytes)
    {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"--jobs", jobs, "--no-progress"});
        for (const std::string &f : files)
            args.insert(args.end(), {"--" + f, in("jobs" + jobs + "." + f)});
        args.push_back(in("t"));
        run_options o;
        o.env = {{"LOTTERY_REPORT_STRETCH", bytes}};
        const run_result r = run(report_program, args, o);
        std::vector<std::string> out = {std::to_string(r.status), r.out, r.err};
        for (const std::string &f : files)
            out.push_back(slurp(in("jobs" + jobs + "." + f)));
        return out;
    }
};

// Every output the report writes, read in stretches of `bytes` and in one
// pass: the same bytes.
TEST_F(Stretches, WriteEveryOutputAsOnePass)
{
    const run_result made = run(lottery_program, {"11", "4000"});
    ASSERT_EQ(made.status, 0);
    put(in("t"), made.out);
    const std::vector<std::string> files = {"svg", "csv", "wait-svg", "wait-csv", "html"};
    for (const std::string form : {"", "--json"})
        for (const std::string bytes : {"1", "333", "20000"}) {
            const std::vector<std::string> options = form.empty() ? std::vector<std::string>{} : std::vector{form};
            const std::vector<std::string> one = outputs(options, files, "1", bytes),
                                           many = outputs(options, files, "4", bytes);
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

// A changing pool's trace from lottery-fair, fair or by stride: a change
// on the first lottery, clients that leave and come back, a client away
// for long, and long stretches without a change.
std::string fair_changing_trace(const std::string &changes_path, bool stride, int lotteries)
{
    put(changes_path, "1 1 2\n"
                      "2 3 0\n"
                      "3 3 4\n"
                      "40 2 0\n"
                      "41 1 0\n41 2 5\n"
                      "42 1 1\n"
                      "300 3 0\n"
                      "301 3 2\n301 2 0\n"
                      "900 2 7\n"
                      "1500 1 3\n1500 3 1\n"
                      "2999 1 0\n"
                      "3000 1 2\n");
    std::vector<std::string> args = {"--tickets", "3,1,2", "--changes", changes_path};
    if (stride)
        args.push_back("--stride");
    args.insert(args.end(), {"5", std::to_string(lotteries)});
    const run_result made = run(fair_program, args);
    EXPECT_EQ(made.status, 0) << made.err;
    return made.out;
}

// Every output of a changing pool, read in stretches and in one pass: the
// same bytes, with every change on the first lottery of a stretch, and
// with stretches that hold a few changes or none; without and with a
// scan of lags.
TEST_F(Stretches, WriteEveryOutputOfAChangingPoolAsOnePass)
{
    for (const bool stride : {false, true})
        for (const std::string lags : {"", "20"}) {
            std::vector<std::string> files = {"svg", "csv", "wait-svg", "wait-csv", "html"};
            if (!lags.empty())
                files.insert(files.end(), {"lag-svg", "lag-csv"});
            put(in("t"), fair_changing_trace(in("changes"), stride, 3200));
            for (const std::string form : {"", "--json"})
                for (const std::string bytes : {"1", "211", "9000"}) {
                    std::vector<std::string> options = {"--changing-pool"};
                    if (!lags.empty())
                        options.insert(options.end(), {"--lags", lags});
                    if (!form.empty())
                        options.push_back(form);
                    const std::vector<std::string> one = outputs(options, files, "1", bytes),
                                                   many = outputs(options, files, "4", bytes);
                    ASSERT_EQ(one[0], "0") << one[2];
                    for (std::size_t k = 0; k < one.size(); k++)
                        EXPECT_EQ(many[k], one[k]) << (stride ? "stride, " : "fair, ") << "lags " << lags
                                                   << ", stretches of " << bytes << " bytes " << form << ", output " << k;
                }
        }
}

// A changing pool's fault in the first, a middle and the last stretch
// names the line and the fault one pass names; so does a change where the
// pool is read as fixed.
TEST_F(Stretches, NameTheFaultOfAChangingPoolAsOnePass)
{
    const std::vector<std::string> lines = split_lines(fair_changing_trace(in("changes"), false, 3200));
    const run_result fixed = run(fair_program, {"--tickets", "3,1,2", "5", "3200"});
    ASSERT_EQ(fixed.status, 0);
    const std::vector<std::string> fixed_lines = split_lines(fixed.out);
    // The listing line of lottery k is line 3k - 1, from 1.
    // After "List: ", the first client's wins and tickets.
    auto wrong_wins = [](const std::string &l) {
        return l.substr(0, l.find(':', 6) + 1) + "9" + l.substr(l.find(':', 6) + 1);
    };
    auto more_tickets = [](const std::string &l) { return "List: [4" + l.substr(l.find(':', 6)); };
    auto no_tickets = [](const std::string &l) {
        std::string out = "List: ";
        for (std::size_t at = l.find(':'); at != std::string::npos; at = l.find(':', at + 1))
            out += "[0" + l.substr(at, l.find(']', at) - at + 1) + " ";
        return out;
    };
    const struct {
        const char *name;
        std::size_t line;  // from 0
        std::function<std::string(const std::string &)> change;
        bool changing;  // read with --changing-pool; else a fixed pool's trace changed
    } cases[] = {
        {"wrong wins after the change on the first lottery", 3 * 2 - 2, wrong_wins, true},
        {"wrong wins after a change in the middle", 3 * 41 - 2, wrong_wins, true},
        {"a pool without tickets in the middle", 3 * 900 - 2, no_tickets, true},
        {"wrong wins after the last change", 3 * 3001 - 2, wrong_wins, true},
        {"a winner outside the changed pool at the end", 3 * 3200 - 1,
         [](const std::string &) { return std::string("winner: 9999 1"); }, true},
        {"a change on the first lottery where the pool is fixed", 3 * 1 - 2, more_tickets, false},
        {"a change in the middle where the pool is fixed", 3 * 1700 - 2, more_tickets, false},
        {"a change on the last lottery where the pool is fixed", 3 * 3200 - 2, more_tickets, false},
    };
    for (const auto &c : cases) {
        std::vector<std::string> changed = c.changing ? lines : fixed_lines;
        changed[c.line] = c.change(changed[c.line]);
        std::string trace;
        for (const std::string &l : changed)
            trace += l + "\n";
        put(in("t"), trace);
        std::vector<std::string> args = {in("t")};
        if (c.changing)
            args.insert(args.begin(), "--changing-pool");
        args.insert(args.begin(), {"--jobs", "1"});
        const run_result one = run(report_program, args);
        EXPECT_EQ(one.status, 1) << c.name;
        EXPECT_NE(one.err.find("line " + std::to_string(c.line + 1) + ":"), std::string::npos) << c.name << one.err;
        if (!c.changing) {
            EXPECT_NE(one.err.find("--changing-pool reads a pool that changes"), std::string::npos) << c.name << one.err;
        }
        args[1] = "4";
        for (const std::string bytes : {"1", "500", "9000"}) {
            run_options o;
            o.env = {{"LOTTERY_REPORT_STRETCH", bytes}};
            const run_result many = run(report_program, args, o);
            EXPECT_EQ(many.status, one.status) << c.name << ", stretches of " << bytes;
            EXPECT_EQ(many.err, one.err) << c.name << ", stretches of " << bytes;
        }
        if (c.changing) {
            EXPECT_EQ(in_stretches(in("t"), 500, {}, true).outcome, lottery::stretch_outcome::fault) << c.name;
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
