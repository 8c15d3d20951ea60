// What a study runs: the command and the seeds it is run for, how many
// at once and for how long, and the signals it stops on.  Apart from the
// runner, so that the options can be read into it without it.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

namespace study {

// With --builtin, the command checks one seed in this many.
constexpr std::int64_t builtin_check_every = 1000;

// What the members start with are the study's defaults, which its help
// gives.
struct plan {
    // The command as given, with {seed} and {lotteries}; lottery by default.
    std::vector<std::string> words{"lottery", "{seed}", "{lotteries}"};
    std::string program;  // the file to run in place of the first word, if not empty
    std::int32_t first = 1, last = 1000;
    std::int64_t lotteries = 100000;
    int jobs = 1;
    bool pin = false;  // each job's thread, and its commands, on a processor of its own
    // Hold lottery's lotteries in the study's threads instead of running
    // the command, which runs only for a sample of seeds, as a check.
    bool builtin = false;
    double timeout = 0;  // the seconds a command may run; 0 for no limit
    bool progress = false;  // show the progress line
    int lags = 0;             // scan each seed's trace for lags up to this; 0 for no scan
    // Read traces whose pool changes, the same history of changes in
    // every seed (the reader's changing_pool).
    bool changing_pool = false;
    // The signals that stop the study: blocked in the calling thread,
    // which run() waits for them in; and the mask the commands start with.
    sigset_t stopping{}, child_mask{};
};

}  // namespace study
