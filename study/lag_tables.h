// The file of a study's tables of lags, summed over its seeds
// (--lag-tables): what the per-seed file leaves out for the scan pooled
// over the seeds, once per file rather than once per seed, so that --from
// over a study's shards pools the same scan as one run of them all.
//
//   lottery-study lag tables
//   first_seed,last_seed,lotteries,tickets,max_lag,categories,trials
//   1,100,10000,25 100 50,64,3,993600
//   lag_a,lag_b,counts
//   1,,N N N ...          (categories^2 counts: lag_tables' layout)
//   1,2,N N N ...         (categories^3 counts)
//
// A test a line, the single lags by a, then the pairs by a and by b;
// max_lag, categories and trials empty, and no test, where the tables are
// not known.
//
// Where the pool changed (--changing-pool), the history every seed shares
// follows the line of seeds, as the per-seed file gives it, and where the
// categories' shares changed with it, each test's line ends in its sums
// of shares, one a count in the same order:
//
//   pool from lottery 1: 25 100 50
//   pool from lottery 101: 80 100 50
//   lag_a,lag_b,counts,share_sums
//   1,,N N N ...,S S S ...
//
// A sum of shares is a whole number: the sum over the row's trials of the
// column's tickets over that lottery's total, each share taken as
// round(share x 2^62), so each stretch of the history between changes
// adds its trials times one such integer (lib/lags.h, share_sum).  The
// sums are exact, and the same in whatever order the seeds were added:
// --from over the shards' files pools the same scan, to the last bit, as
// one run of all the seeds.
#pragma once

#include "results.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace study {

void write_lag_tables(FILE *f, const results &r, std::int32_t first, std::int32_t last);

// Sums the files' tables into r.lags_pooled, for r read from the per-seed
// files.  A file that cannot be read or is malformed fails with "FILE:
// reason" or "FILE: line N: what is wrong".  Files that do not fit the
// per-seed files or each other (tables not known, other lags, lotteries,
// pool or history of the pool, a fixed pool's tables with a changing
// one's, or seeds other than theirs, each once) leave r.lags_pooled
// unknown, and `note` says why.
bool read_lag_tables(const std::vector<std::string> &files, results &r, std::string &why, std::string &note);

}  // namespace study
