// The table of failed writes that lottery and lottery-fair share: a run
// whose standard output is a full device or closed.
#pragma once

#include "kit.h"
#include "run.h"

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace kit {

struct bad_output {
    const char *name;
    std::vector<std::string> args;
    std::string path;
    bool closed;
    const char *reason;
};

inline KIT_PRINTS_NAME(bad_output);

inline bad_output full_device(const char *name, std::vector<std::string> args)
{
    return {name, std::move(args), "/dev/full", false, "No space left on device"};
}

inline bad_output closed_output(const char *name, std::vector<std::string> args)
{
    return {name, std::move(args), "", true, "Bad file descriptor"};
}

// Runs the program with its standard output where the case puts it.
inline run_result run_into(const std::string &program, const bad_output &p)
{
    run_options options;
    options.stdout_path = p.path;
    options.close_stdout = p.closed;
    return run(program, p.args, options);
}

}  // namespace kit
