/*
 * Describes the program's options and help text as data, from which a command-line parser can
 * work. The rows for the seed, the threads and the changing pool hold addresses of fields in the
 * caller's settings, so that object must stay where it is for as long as the table is in use.
 */
#include "settings.h"

#include <climits>

namespace report {

lottery::cli::table command_line(settings &s)
{
    namespace cli = lottery::cli;
    // The field is 64 bits wide, but the bounds keep the value to a signed 32-bit seed, so
    // negative seeds are in range and 2147483648 is not.
    const cli::row seed{.name = "--seed",
                        .value = "N",
                        .help = "also check every draw against the generator seeded with N",
                        .type = cli::kind::number,
                        .number = &s.seed,
                        .lo = INT32_MIN,
                        .hi = INT32_MAX};
    // A null value name goes with an option that takes no argument; its outcome goes to a flag,
    // not to a number.
    cli::row changing{.name = "--changing-pool",
                      .value = nullptr,
                      .help = "read a trace whose tickets change from one lottery to the next"};
    changing.flag = &s.changing_pool;
    // The field is an optional, so an option left out can be told from an explicit 1, which asks
    // for a single pass.
    const cli::row jobs{.name = "--jobs",
                        .value = "J",
                        .help = "read a trace file in stretches on J threads (1: in one pass)",
                        .type = cli::kind::number,
                        .number = &s.jobs,
                        .lo = 1,
                        .hi = 1024};
    // The seven output files and the three rows built above are listed together here; a new field
    // in settings gets no option until it has a row in this list.
    return {
        .program = "lottery-report",
        .rows = {cli::json(s.json, "report"),
                 cli::svg(s.svg, "write the chart of the running shares to FILE"),
                 cli::csv(s.csv, "write the running shares to FILE, as CSV"), cli::wait_svg(s.wait_svg),
                 cli::wait_csv(s.wait_csv), cli::lags(s.lags), cli::lag_svg(s.lag_svg), cli::lag_csv(s.lag_csv),
                 cli::written("--html", s.html, "write the report as one HTML page to FILE, with every chart"),
                 changing, seed, jobs, cli::no_progress(s.no_progress), cli::help(), cli::version()},
        .forms = {{.trailer = "[TRACE]"}},
        .intro = "Reads a lottery trace (TRACE, or standard input without it or for -), checks\n"
                 "it, and reports whether each client got its share of the wins.\n",
        .epilogue = "The table's second block gives each client's waits between wins against the\n"
                    "geometric law's, and the memory test: whether the chance to win depends on\n"
                    "how long the client has waited.  With --lags, a third says whether the winner\n"
                    "depends on the winners of earlier lotteries, and on which.\n"
                    "\n"
                    "With --changing-pool, each listing line gives its lottery's pool: the same\n"
                    "clients in the same order, any tickets of 0 or more, a total above 0.  Where\n"
                    "the pool changed, the shares, droughts and lags are against each lottery's\n"
                    "own pool; the waits, the memory test and the other chart files are not\n"
                    "computed yet.\n"
                    "\n"
                    "Exit status: 0 for a sound trace, 1 for a faulty one, 2 for a wrong command\n"
                    "line, an unreadable trace or an output that cannot be written.\n",
    };
}

}  // namespace report
