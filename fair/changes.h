// A change file: the lines "LOTTERY CLIENT TICKETS" that change the pool
// from a lottery on, read and checked whole before anything is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fair {

// The largest pool a change file may make, and the --tickets pool with
// one: a ticket total within 31 bits.
const std::int64_t max_changing_total = 2147483647;

// From lottery `lottery` on (1 for the first), client `client` (from 0,
// in list order) holds `tickets`.
struct change {
    std::int64_t lottery;
    std::size_t client;
    std::int64_t tickets;
};

// Reads the file's text for a run of `lotteries` lotteries over `pool`.
// The changes come out in lottery order, those of one lottery in the
// file's order, so that the last line for a client and a lottery holds.
// On failure says why, "line N: ...", for the first line at fault: a line
// that is not three whole numbers, a lottery or a client outside the
// run, tickets outside 0 to max_tickets, or a lottery whose pool, once
// all its lines apply, holds no ticket or more than max_changing_total.
bool read_changes(std::string_view text, const std::vector<std::int64_t> &pool, std::int64_t lotteries,
                  std::vector<change> &changes, std::string &why);

// The bytes of the file at `path`, or of standard input for "-".  On
// failure says the system's reason.
bool read_whole(const char *path, std::string &text, std::string &why);

}  // namespace fair
