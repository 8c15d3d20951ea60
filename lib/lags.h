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
// the categories a and b lotteries before, together.  In each row the
// winners' categories are counted against the shares: the sum over rows
// and categories of (n - R p)^2 / (R p), R the row's trials.  Rows whose
// smallest expected count R min p is below 5 are merged into one, kept if
// its smallest expected count reaches 5, dropped otherwise; the degrees of
// freedom are (categories - 1) per row kept, and a test with no row kept
// is not counted.  The p-value is the chi-square law's, the adjusted one
// min(1, p m), m the tests counted.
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
};

struct lag_test {
    int a = 0, b = 0;  // the lags; b is 0 for a single lag
    double chi_square = 0;
    int dof = 0;
    double p_value = 1, adjusted_p_value = 1;
};

struct lag_scan {
    int max_lag = 0;
    std::int64_t trials = 0;  // the lotteries after the first max_lag; 0 for a trace too short
    lag_categories categories;
    // Every test counted: the single lags by a, then the pairs by a, then
    // by b.  Empty for a trace of max_lag lotteries or fewer, or where no
    // test keeps a row.
    std::vector<lag_test> tests;
    // The five strongest (fewer where fewer are counted), strongest first:
    // the smallest p-value, ties broken by the larger chi-square, then by
    // the order of `tests`.
    std::vector<lag_test> strongest;
    // The rows kept of the strongest test, in the order of its categories
    // (a's first), the merged row last.
    std::vector<lag_row> strongest_rows;
};

// Counts the winners of one trace as they come, in memory that does not
// grow with the trace, and scans them at the end.
class lag_counter {
public:
    // threads: how many may share the counts (1 in a study, whose seeds
    // already run on every processor); those the system will start where
    // it will not start them all, the calling thread alone at least.  The
    // counts are the same however many share them.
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
