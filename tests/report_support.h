// What the tests of lottery-report share: the programs, running the report
// on a trace, and traces made to order.
#pragma once

#include "run.h"

#include <string>
#include <vector>

const std::string report_program = REPORT_PROGRAM;
const std::string lottery_program = LOTTERY_PROGRAM;

run_result report_on(const std::string &trace, const std::vector<std::string> &args = {});

// A trace in lottery's format for any pool and the given draws; adds up
// each client's wins in `wins` when given.
std::string trace_of(const std::vector<long long> &pool, const std::vector<long long> &draws,
                     std::vector<long long> *wins = nullptr);

// A trace whose lottery t draws pools[t] (after the start-up listing of
// `startup`) with draws[t]; each listing shows that lottery's pool.
std::string changing_trace(const std::vector<long long> &startup, const std::vector<std::vector<long long>> &pools,
                           const std::vector<long long> &draws);

// A trace for any pool with draws from a simple generator of the tests'
// own: the reader must not care where draws come from.
std::string synthetic_trace(const std::vector<long long> &pool, int lotteries, std::vector<long long> &wins);

// The client (from 0, in list order) that holds a draw.
std::size_t holder(const std::vector<long long> &pool, long long draw);

// The fields of a line of CSV or of a list, split at `by`.
std::vector<std::string> split(const std::string &line, char by);
// A number of a CSV file, read strictly; NaN for an empty field.
double real(const std::string &field);
// A whole number of a CSV file, read strictly.
long long whole(const std::string &field);

// The lines of a trace that start with "winner: ", as (draw, tickets).
std::vector<std::pair<long long, long long>> winner_lines(const std::string &trace);

// The two-sided exact binomial p-value of `wins` in `trials` with chance
// t / total: the chances of all outcomes no more likely than it, with the
// relative tolerance 1 + 1e-7 on ties, each outcome summed in long double.
// The memory test gives it where its trials fill no bin of 5 expected wins
// and losses.
double enumerated_binomial_p(long long wins, long long trials, long long t, long long total);

// The memory test's bins for a client holding t of `total` tickets, 0 < t
// < total.  A share is thin where the smallest bin of 5 expected wins and
// losses, R0 trials, has a term (W - pR)^2 / (pqR) whose variance, 2 +
// (1 - 6pq) / (pqR0), is above 2.1.  A bin of `trials` closes once it
// expects 5 wins and 5 losses and, for a thin share, once that variance
// is at most 2 + 1/32.  In exact whole numbers.
bool thin_share(long long t, long long total);
bool memory_bin_closes(long long trials, long long t, long long total);

// A thin share's memory p-value: the chance that Pearson's type III law
// (a gamma law, shifted) with the statistic's mean, variance and third
// cumulant exceeds `chi_square`.  Those are summed over the bins, (trials,
// wins) pairs, each bin's from every outcome of the binomial law of its
// trials.
double thin_memory_p_value(const std::vector<std::pair<long long, long long>> &bins, double chi_square, long long t,
                           long long total);
