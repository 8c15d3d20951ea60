// lottery-study's command line: the options read into one plain struct,
// checked as far as they can be before anything is opened or run.  A bad
// command line ends the program here with status 2 and the usage; --help
// and --version end it with status 0.
#pragma once

#include "plan.h"

#include <cstdint>
#include <string>
#include <vector>

namespace study {

// Exit statuses.
const int faulty = 1;   // a faulty trace or command, or a faulty per-seed file
const int trouble = 2;  // bad command line, failed output

struct options {
    plan runs;  // the seeds (a shard's, with --shard), lotteries, jobs and command
    bool json = false, progress = true;
    // Given on the command line, not left at their defaults.
    bool seeds_given = false, lotteries_given = false, command_given = false;
    // The output files named, null where not asked for.
    const char *svg = nullptr, *csv = nullptr, *per_seed = nullptr, *wait_svg = nullptr, *wait_csv = nullptr;
    std::vector<std::string> from;  // per-seed files to sum up instead of running
};

options parse_options(int argc, char **argv);

// Ends the program with status 2: what is wrong, then the usage.
[[noreturn]] void bad_usage(const std::string &what);

}  // namespace study
