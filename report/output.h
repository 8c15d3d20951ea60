// How lottery-report writes what it computed: the table and the JSON
// object on standard output, the running shares as CSV, and the chart.
#pragma once

#include "analysis.h"
#include "trace.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace report {

// A count with its digits grouped by commas: 1,000,000.
std::string with_commas(std::int64_t n);

void print_table(FILE *f, const trace::reader &r, const stats &s);
void print_json(FILE *f, const trace::reader &r, const stats &s);
// One row per sample and client, with a header line.
void write_csv(FILE *f, const trace::reader &r, const samples &sm);
// The convergence chart, as SVG.
void write_svg(FILE *f, const trace::reader &r, const samples &sm);

}  // namespace report
