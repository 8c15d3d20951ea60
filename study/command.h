// Starting one seed's command: its words, the program found before any
// command runs, the open files its pipes take, and the command itself in
// a process group of its own, killed by the system if the study is.
#pragma once

#include "plan.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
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

// The lottery the study runs by default, and --builtin checks against:
// the first file named lottery, a directory of that name passed over, in
// lottery-study's own folder (an install's bin/), the folder above it (the
// build tree), then the folders of PATH; it must be runnable, as
// find_program() says.  On failure says why: "PATH: reason" for the file
// found, or "lottery: no file..." naming every folder looked in.
bool find_lottery(std::string &path, std::string &why);

// Whether the jobs, each with its two pipes, fit in the open files a
// process may have here once its limit is raised as far as it goes (the
// hard limit); where they do not, says how many would.  Raises nothing.
bool jobs_fit(int jobs, std::string &why);

// Raises the limit on open files as far as it goes, for the jobs' pipes;
// the commands inherit it.
void raise_open_files();

// A command started: its process, the leader of a group of its own, and
// the study's ends of the pipes of its standard output and error.
struct command {
    pid_t pid = 0;
    int out = -1, errors = -1;
};

// Starts the command of these words as the plan says, with standard
// input from /dev/null and the plan's mask of signals, and SIGKILL as
// the signal of its parent's death: that comes when the calling thread
// ends, so that the thread must wait for the command (reap it) before it
// ends, and only the study's own sudden end kills the command that way.
// On failure says why, and leaves nothing open.
bool start(const plan &p, const std::vector<std::string> &words, command &c, std::string &fault);

}  // namespace study
