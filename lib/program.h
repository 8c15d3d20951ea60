// What the programs do alike around their own work: the start-up and
// ending on trouble with the temporary files removed (lottery-report,
// lottery-study and lottery-fair), and publishing the outputs, which take
// their names only once the program's own output has been printed
// (lottery-report and lottery-study, the two that write files).
#pragma once

#include "status.h"
#include "whole_file.h"

#include <functional>
#include <span>
#include <string>

namespace lottery {

// Runs a program's body as PROGRAM: standard descriptors closed at start
// are held, and a file that grows past the size limit is a failed write.
// Memory that runs out ends it with a message and status 2, not an abort;
// any other exception (a thread the system would not start, for one) with
// "PROGRAM: cannot go on: WHAT" and status 1; both with the temporary
// files removed, as std::terminate does too before it aborts.
int program_main(const char *program, int (*run)(int, char **), int argc, char **argv);

// Before a program starts `threads` threads that allocate: under a limit
// on the address space (ulimit -v), as many malloc arenas as fit beside
// their stacks, for the threads to share, where too many would leave some
// thread without one, and slow.
void fit_malloc_arenas(int threads);

// The name program_main() was given, before the program's messages.
const char *program_name();

// "PROGRAM: WHAT" on standard error.
void complain(const std::string &what);

// Ends the program with status 2 after "PROGRAM: WHAT", its temporary
// files removed.
[[noreturn]] void die(const std::string &what);

// Closes every output complete, calls print, flushes standard output, and
// only then gives the outputs their names: a failed write prints nothing
// and changes no file.  Returns 0, or 2 where standard output cannot be
// written or an output cannot take its name (the others take theirs, and
// the messages name every one not written); an output that cannot be
// closed ends the program.
int publish(std::span<output *const> outputs, const std::function<void()> &print);

}  // namespace lottery
