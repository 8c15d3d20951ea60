// lottery-study's command line: its options, a row each, read into one
// plain struct and checked as far as they can be before anything is
// opened or run.
#pragma once

#include "cli.h"
#include "plan.h"
#include "whole_file.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace study {

// The modes of a study: running a command for every seed, or summing up
// per-seed files.
const unsigned running = 1, summing = 2;

struct options {
    plan runs;  // the seeds (a shard's, with --shard), lotteries, jobs and command
    bool json = false, no_progress = false, dry_run = false;
    std::optional<std::int64_t> lotteries, jobs, lags;
    std::int64_t shard = -1, shards = 0;  // --shard I/K, I -1 without it
    std::int32_t all_first = runs.first, all_last = runs.last;  // the seeds of every shard together
    // Given on the command line, not left at their defaults.
    bool seeds_given = false, lotteries_given = false, command_given = false;
    // The outputs, each written whole and renamed into place.
    lottery::output svg, csv, per_seed, wait_svg, wait_csv, lag_svg, lag_csv, html;
    std::vector<std::string> from;  // per-seed files to sum up instead of running
    // --lag-tables: a run's file of its tables of lags, written as the
    // output lag_tables; or with --from, the files to read.
    std::vector<std::string> lag_tables_files;
    lottery::output lag_tables;
};

// The table of lottery-study's options, storing into o.
lottery::cli::table command_line(options &o);

// Reads the command line into o, with t made by command_line(o), and
// checks what can be checked before anything is opened.  Returns
// lottery::cli::go_on, or the status to end with: 0 after --help or
// --version, 2 for a bad command line (said on standard error).
int parse_options(const lottery::cli::table &t, int argc, char **argv, options &o);

}  // namespace study
