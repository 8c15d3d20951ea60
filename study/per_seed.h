// The per-seed file: one row per seed and client, in seed order, with
// every number written in the shortest form that reads back exactly, so
// that a study split across machines sums up to the same numbers as one
// run of all its seeds.
#pragma once

#include "results.h"

#include <cstdio>
#include <string>
#include <vector>

namespace study {

extern const char per_seed_header[];
// The header of per-seed files written before the waits were kept.
extern const char per_seed_header_without_waits[];

void write_per_seed(FILE *f, const results &r);

// Reads the rows of every file, in any order, into r in seed order.  A
// malformed row, a seed or client given twice or missing, or rows with
// different pools or numbers of lotteries fail with "FILE: line N: ...";
// a file that cannot be read fails with "FILE: reason", and a file given
// twice (by any names) with "FILE is given twice"; both set `unreadable`.  Waits that disagree with a row's wins, lotteries or
// longest drought are a fault.  Where a file was written without the
// waits, r.waits_known is false and `note` says so.
bool read_per_seed(const std::vector<std::string> &files, results &r, std::string &why, bool &unreadable,
                   std::string &note);

}  // namespace study
