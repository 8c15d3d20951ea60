// How both programs show the scan of lags: the block of the table, the
// key of the JSON and the tests as CSV.
#pragma once

#include "lags.h"
#include "trace.h"

#include <cstdio>
#include <memory>
#include <string>

namespace lottery {

// A scan of lags taken while a trace is read: its counter starts once the
// reader knows the pool.
struct lag_reading {
    int max_lag = 0;
    int threads = 1;
    std::unique_ptr<lag_counter> counter;
};

void scan_while_reading(trace::reader &r, lag_reading &l);
// The scan of the lotteries read; for a trace without a pool, one too
// short for any test.
lag_scan end_scan(lag_reading &l);

// "lags 3 and 31" or "lag 7", b 0 for a single lag; and as a JSON list,
// [3, 31] or [7].
std::string lags_named(int a, int b);
std::string lags_list(int a, int b);

// The block "dependence on earlier lotteries": the lags, the tests
// counted and the categories where they group clients; the five strongest
// tests, their p-values shown from their logarithms where they underflow,
// with the trials each dropped, and how many tests dropped any; and, only
// where the strongest is below 0.05 once adjusted, the sentence that the
// winner depends on those earlier winners and each of its rows with the
// share each category won beside its share of all the trials.  80 columns.
// `over`, where given, says what the scan's trials come from, in its
// heading ("dependence on earlier lotteries, OVER, lags 1 to L").
void print_lags(FILE *f, const lag_scan &s, const char *over = nullptr);

// The value of the JSON key "lags": an object, or null where no test is
// counted (a trace too short for the lags).
std::string lags_json(const lag_scan &s);

// One row per test counted, with a header line.
void write_lag_csv(FILE *f, const lag_scan &s);

}  // namespace lottery
