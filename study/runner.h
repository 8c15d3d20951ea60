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

// The command's words for one seed, its placeholders filled in.
std::vector<std::string> words_for(const plan &p, std::int32_t seed);

// Whether a program can be run as the first word of a command: a path
// with a slash is taken as it is, a name is looked for on PATH; the file
// must be an executable of this machine's format or a script whose
// interpreter can be run.  On success gives the file found; on failure
// says why.
bool find_program(const std::string &name, std::string &path, std::string &why);

struct outcome {
    std::string fault;  // "seed 7: ...": the first fault; empty without one
    int signal = 0;     // the signal that stopped the study, if any
};

// Raises the limit on open files as far as it goes and says whether the
// jobs fit in it, each with its two pipes; where they do not, says how
// many would.
bool jobs_fit(int jobs, std::string &why);

// Runs every seed of the plan.  Fills r in seed order, and the fan where
// one is given.
outcome run(const plan &p, results &r, fan *chart);

}  // namespace study
