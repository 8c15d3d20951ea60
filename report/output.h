// How lottery-report writes what it computed: the table and the JSON
// object on standard output, the running shares as CSV, and the chart.
#pragma once

#include "analysis.h"
#include "lags.h"
#include "trace.h"

#include <cstdio>

namespace report {

// With `lags`, the scan of lags too: a block of the table, a key of the
// JSON.
void print_table(FILE *f, const trace::reader &r, const lottery::stats &s, const lottery::lag_scan *lags);
void print_json(FILE *f, const trace::reader &r, const lottery::stats &s, const lottery::lag_scan *lags);
// One row per sample and client, with a header line.
void write_csv(FILE *f, const trace::reader &r, const lottery::samples &sm);
// The convergence chart, as SVG.
void write_svg(FILE *f, const trace::reader &r, const lottery::samples &sm);
// The memory test's bins, one row per bin and client, with a header line.
void write_wait_csv(FILE *f, const trace::reader &r, const lottery::stats &s);
// The chance to win against the wait, as SVG.
void write_wait_svg(FILE *f, const trace::reader &r, const lottery::stats &s);

}  // namespace report
