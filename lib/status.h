// The exit statuses of the three programs.  lottery ends with `faulty` on
// every failure; lottery-report and lottery-study tell a fault in what
// they read or ran from trouble with their command line or their files.
#pragma once

namespace lottery {

const int ok = 0;
const int faulty = 1;   // lottery: any failure; the others: a faulty trace, command or per-seed file
const int trouble = 2;  // a wrong command line, an unreadable input, an output that cannot be written

}  // namespace lottery
