// The scan of lags: whether the winner of a lottery depends on the
// winners of earlier lotteries, and on which.
//
// The clients are taken in at most four categories: with four clients or
// fewer each is one; with more, consecutive clients in list order, each
// category closed as soon as it holds a quarter of the tickets or more
// (the last takes the rest).  The trials are the lotteries after the first
// L, L the largest lag scanned, so that every test counts the same
// lotteries.  A single-lag test (1 <= a <= L) has a row for each category
// of the winner a lotteries before; a pair test (1 <= a < b <= L) a row for
// the categories a and b lotteries before, together.  Each test asks
// whether its rows differ from each other: Pearson's chi-square test of
// independence of the table of rows and the winners' categories, each
// row's counts against the columns' totals, (rows - 1)(columns - 1)
// degrees of freedom.  So a client that wins too often, or too seldom, in
// every row alike is the shares' question, not the scan's.  The columns
// are the categories that won any trial.  A row is small where its trials
// times the rarest column's share of all the trials fall below 5; the
// small rows are merged into one, kept if it reaches 5.  Where it does
// not, its trials are dropped, save where a single row is kept: then the
// small rows together are compared with it by Fisher's exact test on the
// rarest column, so that a dependence that shows only after the wins of a
// rare category is still seen.  A test with nothing to compare is not
// counted.  The p-value is the chi-square law's (or Fisher's), the
// adjusted one min(1, p m), m the tests counted, each also as its base-10
// logarithm, which holds where the value underflows.
//
// A pool that changes between lotteries is told to the counter as it
// changes.  The categories stay those of the start-up pool.  A row's
// expected count for a category is then the sum of the category's share
// of the tickets over the row's trials, each in its own lottery's pool,
// rescaled category by category so that the expected counts of the rows
// compared add up to the wins observed there: so a category's bias alone
// is not dependence, and neither is a row whose trials fall where the
// category held more tickets.  The chi-square is the sum of (O - E)^2 / E
// on the same degrees of freedom, a row small where its smallest expected
// count (so rescaled over all the trials) is below 5, and the small rows
// merged as for a fixed pool; where they do not reach 5, their trials are
// dropped even where a single row is kept, as Fisher's test assumes the
// same chances in both rows.  Where the categories' shares never differ
// between lotteries, the scan is exactly the fixed pool's.  The sums of
// shares are whole numbers in fixed point (share_sum), so that the tables
// of traces with the same history of pools add up, exactly, to those of
// all their trials, as a fixed pool's counts do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace lottery {

const int max_lag = 128;

struct lag_categories {
    std::vector<std::vector<std::size_t>> clients;  // each category's clients, 0-based, in list order
    std::vector<int> of_client;                     // each client's category
    std::vector<double> shares;                     // each category's tickets over the total
};

lag_categories group_for_lags(const std::vector<std::int64_t> &tickets);

// A row of a test: the categories of the earlier winners (-1 for b in a
// single-lag test; both -1 for the row the small rows were merged into),
// its trials, and the winners' categories counted.
struct lag_row {
    int earlier_a = -1, earlier_b = -1;
    std::int64_t trials = 0;
    std::vector<std::int64_t> wins;
    // In a pool whose shares changed, the sum of each category's share
    // over the row's trials; empty for a fixed pool.
    std::vector<double> chances;
};

struct lag_test {
    int a = 0, b = 0;  // the lags; b is 0 for a single lag
    double chi_square = 0;
    int dof = 0;
    double p_value = 1, adjusted_p_value = 1;
    double log10_p_value = 0, adjusted_log10_p_value = 0;
    std::int64_t dropped = 0;  // the trials of the rows dropped
    // The p-value is Fisher's, of the small rows against the one kept (the
    // chi-square that of the same 2 x 2 table, on 1 degree of freedom).
    bool exact = false;
};

// A category's share of a lottery's tickets in fixed point: tickets x
// 2^62 / total, rounded to the nearest.  Sums of them over trials are
// exact integers, the same in any order.
__extension__ typedef __int128 share_sum;
constexpr int share_bits = 62;

// The tables every test is judged from, whole: for each lag a, 1 to L,
// the trials by the category of the winner a before (row) and of the
// winner (column), k x k counts; then for each pair (a, b) in the order of
// the tests, k x k x k counts, [(ca k + cb) k + c].  Tables of traces from
// the same pool add up count by count: the trials of independent traces
// are independent, so a scan of the sum is one of all their trials
// together.  Where the shares changed, each count has beside it the sum
// of its column's share over the row's trials (share_sum), each stretch
// between changes adding its trials times the share then: tables of
// traces with the same history of pools add up sum by sum as well, and
// exactly, so that a sum of them is the same however it was taken.
struct lag_tables {
    int max_lag = 0;
    int k = 0;                        // the categories
    std::int64_t trials = 0;
    std::vector<std::int64_t> counts;  // empty where the trace had no trial or one category
    // [row x column] as counts, where the shares changed; empty otherwise.
    std::vector<share_sum> chances{};

    // Adds t's counts (and sums of shares) to these; false, and nothing
    // added, where t has other lags or categories, or one has sums of
    // shares and the other not.  Empty tables take t's as they are.
    bool add(const lag_tables &t);
};

struct lag_scan {
    int max_lag = 0;
    std::int64_t trials = 0;  // the lotteries after the first max_lag; 0 for a trace too short
    // The shares: those of the pool the trials were drawn from; where the
    // shares changed, each category's mean share over the trials.
    lag_categories categories;
    std::vector<std::int64_t> won;  // each category's wins over the trials; empty where there are none
    bool changing = false;           // whether the categories' shares changed between trials
    // Every test counted: the single lags by a, then the pairs by a, then
    // by b.  Empty for a trace of max_lag lotteries or fewer, or where no
    // test keeps a row.
    std::vector<lag_test> tests;
    // How many tests dropped trials in rows too small to keep, and the
    // most trials a test dropped.
    std::int64_t tests_dropping = 0, most_dropped = 0;
    // The five strongest (fewer where fewer are counted), strongest first:
    // the smallest p-value by its logarithm, ties broken by the larger
    // chi-square, then by the order of `tests`.
    std::vector<lag_test> strongest;
    // The rows kept of the strongest test, in the order of its categories
    // (a's first), the merged row last (for an exact test, the small rows
    // merged).
    std::vector<lag_row> strongest_rows;
    // The tables the tests were judged from.
    lag_tables tables;
};

// The scan of tables summed over traces of this pool's categories (the
// start-up pool's), by the rules of a fixed pool's scan, or of a changing
// one's where the tables hold sums of shares: the same scan as that of one
// trace whose tables they are.  Where the shares changed, the scan's
// shares are each category's mean share over the trials.
lag_scan scan_tables(const lag_tables &t, const lag_categories &categories);

// The kernel of the counters made now, as LOTTERY_LAGS_KERNEL names
// them: "avx512", "avx2" or "scalar".
const char *lag_kernel();

// Counts the winners of one trace as they come, in memory that does not
// grow with the trace, and scans them at the end.
class lag_counter {
public:
    // threads: how many may share the counts (1 in a study, whose seeds
    // already run on every processor); those the system will start where
    // it will not start them all, the calling thread alone at least.
    // Where they share them, one more counts each block while the next
    // is filled.  The counts are the same however many share them.
    lag_counter(int max_lag, const std::vector<std::int64_t> &tickets, int threads);
    ~lag_counter();
    lag_counter(const lag_counter &) = delete;
    lag_counter &operator=(const lag_counter &) = delete;

    // The winner of the next lottery, 0-based in list order: its
    // category is kept, and the counts taken a block at a time.
    void add(std::size_t client)
    {
        block_[filled_++] = category_[client];
        if (filled_ == block_.size())
            count_block();
    }

    // The lotteries from the next on draw from a pool of these tickets,
    // each client's in list order: the trials so far are weighted by the
    // pool they were drawn from.  Costs about the tests times their rows,
    // and nothing in the lotteries where the pool holds still.
    void pool_changed(const std::vector<std::int64_t> &tickets);

    // Adds the counts of `other`, a counter of the same lags and start-up
    // pool that counted another part of the same trace: its trials, the
    // lotteries after its first L.  In a changing pool each was told the
    // pool where its part starts, unless that is the start-up pool, and
    // the trials' sums of shares are added too: exactly, so that parts
    // added in any order give one pass's.  What this counter is told after
    // would count against a history that is no longer its own: it is for
    // a sum of counts that finish() then scans.
    void add(lag_counter &other);

    lag_scan finish();

private:
    void count_block();

    std::vector<std::uint8_t> category_;  // each client's
    std::vector<std::uint8_t> block_;     // the categories of the winners not yet counted
    std::size_t filled_ = 0;
    struct state;
    std::unique_ptr<state> s_;
};

}  // namespace lottery
