// The exit statuses of the programs.  lottery ends with `faulty` on every
// failure, and lottery-fair, which writes the same trace, on a failed
// write; lottery-report and lottery-study tell a fault in what they read
// or ran from trouble with their command line or their files.
#pragma once

namespace lottery {

const int ok = 0;
const int faulty = 1;   // lottery: any failure; lottery-fair: a failed write; the others: a faulty trace,
                        // command or per-seed file
const int trouble = 2;  // a wrong command line, an unreadable input, an output that cannot be written

}  // namespace lottery
