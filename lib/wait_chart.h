// How both programs show the waits between wins: the block of the table,
// the keys of the JSON, the memory test's bins as CSV, and the chart of
// the chance to win against the wait, as SVG: one panel per client, each
// bin of waits a point at the share of its trials won, against the
// client's entitled share and the band of two standard errors around it.
// A fair lottery keeps about 19 points in 20 inside the band, at every
// wait.
#pragma once

#include "waits.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace lottery {

// The most points a panel shows; more bins are merged into runs.
constexpr std::size_t wait_chart_points = 40;
// The most panels a chart shows; the rest are left to the CSV.
constexpr std::size_t wait_chart_panels = 20;

// `tests[i]` is client i's memory test; `what` says whose waits they are
// ("1,000,000 lotteries", "1,000 seeds of 100,000 lotteries").  Where no
// client has trials to show, the chart says `missing` where given (why
// there are no waits), else why none of the clients has any.
void write_wait_svg(FILE *f, const std::string &what, const std::vector<std::int64_t> &tickets,
                    const std::vector<memory_test> &tests, const std::string &missing = "");

// The block "waits between wins" of a table, one line per client, and its
// note; 80 columns.  Where `below` is given, a last column with the share
// of seeds whose own memory test's p-value is below 0.05.  An exact
// binomial p-value is marked "*", with a line under the note saying so.
void print_waits(FILE *f, const std::vector<wait_figures> &figures, const std::vector<memory_test> &tests,
                 const std::vector<double> *below = nullptr);

// A client's keys in JSON, from "wait_mean" to "memory_p_exact", without
// braces; `number` writes a double (null where undefined).
std::string waits_json(const wait_figures &w, const memory_test &t, std::string (*number)(double));

// One row per bin and client, with a header line: exactly the bins the
// memory test sums over.
void write_wait_csv(FILE *f, const std::vector<std::int64_t> &tickets, const std::vector<memory_test> &tests);

}  // namespace lottery
