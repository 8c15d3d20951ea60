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
// not known (a pool whose shares changed).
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
// per-seed files or each other (tables not known, other lags, lotteries
// or pool, or seeds other than theirs, each once) leave r.lags_pooled
// unknown, and `note` says why.
bool read_lag_tables(const std::vector<std::string> &files, results &r, std::string &why, std::string &note);

}  // namespace study
