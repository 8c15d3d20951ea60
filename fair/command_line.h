// lottery-fair's command line: the pool, its changes, the scheduler, the
// seed and the number of lotteries, each checked strictly before anything is written.
#pragma once

#include "cli.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fair {

// The largest pool and run taken: a listing line stays far within the
// megabyte lottery-report reads in one line, and a ticket total within
// 10^13, so that no count of the program or its readers comes near
// overflowing.
const std::int64_t max_tickets = 1'000'000'000;        // of one client
const std::size_t max_clients = 10'000;
const std::int64_t max_lotteries = 1'000'000'000'000'000;  // 10^15

struct settings {
    std::vector<std::int64_t> tickets{25, 100, 50};  // in list order; lottery's pool by default
    const char *pool = nullptr;                      // --tickets as given, read into tickets once parsed
    const char *changes = nullptr;                   // --changes FILE, "-" for standard input
    bool stride = false;
    std::int64_t seed = 0, lotteries = 0;
};

// The table of lottery-fair's options, storing into s.
lottery::cli::table command_line(settings &s);

// Reads the command line into s, with t made by command_line(s).  Returns
// lottery::cli::go_on, or the status to end with: 0 after --help or
// --version, 2 for a bad command line (said on standard error).
int parse_command_line(const lottery::cli::table &t, int argc, char **argv, settings &s);

// Reads T1,T2,...: whole numbers from 0 to max_tickets, at most
// max_clients of them, not all 0.  On failure says why, after
// "--tickets: ".
bool read_tickets(const char *text, std::vector<std::int64_t> &tickets, std::string &why);

// A value as a message quotes it: 'TEXT', or its start and its length
// where it is long.
std::string quoted(std::string_view text);

}  // namespace fair
