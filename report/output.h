// How lottery-report writes what it computed: the table and the JSON
// object on standard output, the running shares as CSV, and the chart.
#pragma once

#include "analysis.h"
#include "trace.h"

#include <cstdio>

namespace report {

void print_table(FILE *f, const trace::reader &r, const lottery::stats &s);
void print_json(FILE *f, const trace::reader &r, const lottery::stats &s);
// One row per sample and client, with a header line.
void write_csv(FILE *f, const trace::reader &r, const lottery::samples &sm);
// The convergence chart, as SVG.
void write_svg(FILE *f, const trace::reader &r, const lottery::samples &sm);
// The memory test's bins, one row per bin and client, with a header line.
void write_wait_csv(FILE *f, const trace::reader &r, const lottery::stats &s);
// The chance to win against the wait, as SVG.
void write_wait_svg(FILE *f, const trace::reader &r, const lottery::stats &s);
// The memory test's bins, one row per bin and client, with a header line.
void write_wait_csv(FILE *f, const trace::reader &r, const lottery::stats &s);
// The chance to win against the wait, as SVG.
void write_wait_svg(FILE *f, const trace::reader &r, const lottery::stats &s);

}  // namespace report
