// Running the study's command for every seed, J at a time.  Each command
// runs in its own process group with standard input from /dev/null, its
// standard output read through a pipe by the trace reader.  The first
// fault, or SIGINT, SIGTERM or SIGHUP, stops the study: no command is
// started after it, and every running one is ended (its whole process
// group) and reaped.
#pragma once

#include "fan.h"
#include "plan.h"
#include "results.h"

#include <cstdint>
#include <string>
#include <vector>

namespace study {

struct outcome {
    std::string fault;  // "seed 7: ...": the first fault; empty without one
    int signal = 0;     // the signal that stopped the study, if any
};

// Runs every seed of the plan.  Fills r in seed order, and the fan where
// one is given.
outcome run(const plan &p, results &r, fan *chart);

}  // namespace study
