// Ending cleanly on a signal, for a program that writes its outputs whole:
// the temporary files are removed, a progress line on standard error is
// ended, and the process ends as the signal would.
#pragma once

#include <initializer_list>
#include <vector>

namespace lottery {

// Whether the signal is ignored, as whoever started the program may have
// left it: such a signal stays ignored.
bool ignored(int sig);

// The signals that end a process unless caught and that come to it from
// outside, not from a fault of its own as SIGSEGV does: hang-up,
// interrupt, quit, termination, the limit on processor time, alarms, the
// user's two, profiling, polling, power failure and the real-time ones.
// A broken pipe is apart: it comes from writing.
std::vector<int> stopping_signals();

// Ends cleanly on each of these signals that is not ignored.
void end_cleanly_on(std::initializer_list<int> signals);
void end_cleanly_on(const std::vector<int> &signals);

// Ends cleanly on a broken pipe, unless standard error's pipe alone is
// broken: then its messages are lost, from then on, and the program goes
// on with its work.
void survive_a_broken_standard_error();

// A file that grows past the limit on file size (ulimit -f) is a failed
// write, as a full disk is, not a signal that ends the process.
void fail_writes_past_the_size_limit();

// A line to write on standard error before ending by this signal.
void last_words(int sig, const char *text);

}  // namespace lottery
