// Tests of the tables of lags summed over traces, white-box on lib/lags:
// the sum of the counters' tables against a plain count, trial by trial,
// of every trace; the scan of summed tables against R's tests of the same
// table; tables of other lags or categories refused.

#include "lags.h"
#include "splitmix.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

using lottery::lag_counter;
using lottery::lag_tables;
using pool = std::vector<std::int64_t>;

// Winners drawn by their tickets from splitmix64.
std::vector<std::size_t> draws(const pool &tickets, std::int64_t seed, std::size_t n)
{
    std::int64_t total = 0;
    for (std::int64_t t : tickets)
        total += t;
    std::uint64_t state = lottery::splitmix64_state(seed);
    std::vector<std::size_t> winners;
    for (std::size_t j = 0; j < n; j++) {
        std::int64_t draw = static_cast<std::int64_t>(lottery::splitmix64_below(state, static_cast<std::uint64_t>(total)));
        std::size_t w = 0;
        while (draw >= tickets[w])
            draw -= tickets[w++];
        winners.push_back(w);
    }
    return winners;
}

// The tables of one trace counted trial by trial, in lag_tables' layout.
void count_by_hand(lag_tables &t, const std::vector<int> &category, const std::vector<std::size_t> &winners)
{
    const std::size_t k = static_cast<std::size_t>(t.k), lags = static_cast<std::size_t>(t.max_lag);
    std::size_t at = lags * k * k;
    std::vector<std::size_t> pair_at;
    for (std::size_t a = 1; a <= lags; a++)
        for (std::size_t b = a + 1; b <= lags; b++, at += k * k * k)
            pair_at.push_back(at);
    t.counts.resize(at, 0);
    for (std::size_t j = lags; j < winners.size(); j++) {
        t.trials++;
        auto of = [&](std::size_t back) { return static_cast<std::size_t>(category[winners[j - back]]); };
        for (std::size_t a = 1; a <= lags; a++)
            t.counts[(a - 1) * k * k + of(a) * k + of(0)]++;
        std::size_t q = 0;
        for (std::size_t a = 1; a <= lags; a++)
            for (std::size_t b = a + 1; b <= lags; b++, q++)
                t.counts[pair_at[q] + (of(a) * k + of(b)) * k + of(0)]++;
    }
}

struct summed_case {
    const char *name;
    pool tickets;
    int lags;
    std::vector<std::size_t> lotteries;  // of each trace
};

class LagTablesSum : public testing::TestWithParam<summed_case> {};

TEST_P(LagTablesSum, IsEveryTracesCountAddedUp)
{
    const summed_case &c = GetParam();
    const lottery::lag_categories g = lottery::group_for_lags(c.tickets);
    lag_tables summed, by_hand;
    by_hand.max_lag = c.lags;
    by_hand.k = static_cast<int>(g.clients.size());
    for (std::size_t i = 0; i < c.lotteries.size(); i++) {
        const std::vector<std::size_t> winners = draws(c.tickets, 100 + static_cast<std::int64_t>(i), c.lotteries[i]);
        lag_counter counter(c.lags, c.tickets, 1);
        for (std::size_t w : winners)
            counter.add(w);
        ASSERT_TRUE(summed.add(counter.finish().tables)) << "trace " << i;
        count_by_hand(by_hand, g.of_client, winners);
    }
    EXPECT_EQ(summed.max_lag, c.lags);
    EXPECT_EQ(summed.k, by_hand.k);
    EXPECT_EQ(summed.trials, by_hand.trials);
    EXPECT_EQ(summed.counts, by_hand.counts);
}

// Traces around the counter's block of 4,096 lotteries and its words of
// 64, one too short for a trial; three categories and four of grouped
// clients.
INSTANTIATE_TEST_SUITE_P(Traces, LagTablesSum,
                         testing::Values(summed_case{"three_clients", {25, 100, 50}, 5, {700, 4097, 3, 64}},
                                         summed_case{"grouped", {5, 9, 2, 30, 7, 11, 4}, 4, {1000, 5000, 200}},
                                         summed_case{"two_clients", {1, 3}, 7, {130, 6000}}),
                         [](const testing::TestParamInfo<summed_case> &i) { return std::string(i.param.name); });

TEST(LagTables, SummedAreScannedAsRTestsTheirTable)
{
    // Lag 1's table of three clients, in two halves that add up to
    //   20 15 15 / 12 25 13 / 14 11 25.
    // R: chisq.test(matrix(c(20,15,15,12,25,13,14,11,25), 3, byrow=TRUE),
    //               correct=FALSE) gives X-squared 13.057761907059788,
    //    p-value 0.010996980602875184 (4 degrees of freedom).
    const lottery::lag_categories three = lottery::group_for_lags({1, 1, 1});
    lag_tables t{.max_lag = 1, .k = 3, .trials = 70, .counts = {10, 8, 7, 6, 12, 7, 7, 5, 8}};
    ASSERT_TRUE(t.add({.max_lag = 1, .k = 3, .trials = 80, .counts = {10, 7, 8, 6, 13, 6, 7, 6, 17}}));
    const lottery::lag_scan s = lottery::scan_tables(t, three);
    EXPECT_EQ(s.trials, 150);
    ASSERT_EQ(s.tests.size(), 1u);
    EXPECT_EQ(s.won, (std::vector<std::int64_t>{46, 51, 53}));
    EXPECT_NEAR(s.tests[0].chi_square, 13.057761907059788, 1e-12);
    EXPECT_EQ(s.tests[0].dof, 4);
    EXPECT_NEAR(s.tests[0].p_value, 0.010996980602875184, 1e-14);
    EXPECT_NEAR(s.tests[0].adjusted_p_value, 0.010996980602875184, 1e-14);
    EXPECT_FALSE(s.tests[0].exact);

    // Two clients, 90 6 / 3 1: the row after client 2 is too small (4
    // trials of 7 wins in 100) and the only other row is kept, so Fisher's
    // test compares them.  R: fisher.test(matrix(c(1,3,6,90), 2,
    // byrow=TRUE))$p.value gives 0.25540232962913378.
    lag_tables f{.max_lag = 1, .k = 2, .trials = 60, .counts = {50, 4, 2, 1}};
    ASSERT_TRUE(f.add({.max_lag = 1, .k = 2, .trials = 40, .counts = {40, 2, 1, 0}}));
    const lottery::lag_scan e = lottery::scan_tables(f, lottery::group_for_lags({1, 1}));
    ASSERT_EQ(e.tests.size(), 1u);
    EXPECT_TRUE(e.tests[0].exact);
    EXPECT_NEAR(e.tests[0].p_value, 0.25540232962913378, 1e-12);
}

TEST(LagTables, OfAnotherScanAreNotAdded)
{
    const lag_tables first{.max_lag = 1, .k = 2, .trials = 3, .counts = {1, 1, 1, 0}};
    const lag_tables others[] = {
        {.max_lag = 2, .k = 2, .trials = 3, .counts = std::vector<std::int64_t>(4 * 2 + 8, 0)},
        {.max_lag = 1, .k = 3, .trials = 3, .counts = std::vector<std::int64_t>(9, 0)},
        {},  // no tables
        // A changing pool's, with its sums of shares.
        {.max_lag = 1, .k = 2, .trials = 3, .counts = {1, 1, 1, 0}, .chances = std::vector<lottery::share_sum>(4, 1)},
    };
    for (const lag_tables &other : others) {
        lag_tables t = first;
        EXPECT_FALSE(t.add(other));
        EXPECT_EQ(t.trials, 3);
        EXPECT_EQ(t.counts, first.counts);
    }
}

TEST(LagTables, OfOneTraceAreScannedAsItsOwnScan)
{
    const pool tickets{25, 100, 50};
    lag_counter counter(6, tickets, 1);
    for (std::size_t w : draws(tickets, 7, 3000))
        counter.add(w);
    const lottery::lag_scan own = counter.finish();
    const lottery::lag_scan again = lottery::scan_tables(own.tables, lottery::group_for_lags(tickets));
    ASSERT_EQ(again.tests.size(), own.tests.size());
    for (std::size_t i = 0; i < own.tests.size(); i++) {
        EXPECT_EQ(again.tests[i].chi_square, own.tests[i].chi_square);
        EXPECT_EQ(again.tests[i].log10_p_value, own.tests[i].log10_p_value);
        EXPECT_EQ(again.tests[i].adjusted_p_value, own.tests[i].adjusted_p_value);
    }
    ASSERT_EQ(again.strongest_rows.size(), own.strongest_rows.size());
    EXPECT_EQ(again.strongest.front().a, own.strongest.front().a);
    EXPECT_EQ(again.strongest.front().b, own.strongest.front().b);
}

}  // namespace
