// Ending cleanly on a signal, for a program that writes its outputs whole:
// the temporary files are removed, a progress line on standard error is
// ended, and the process ends as the signal would.
#pragma once

#include <initializer_list>

namespace lottery {

// Whether the signal is ignored, as whoever started the program may have
// left it: such a signal stays ignored.
bool ignored(int sig);

// Ends cleanly on each of these signals that is not ignored.
void end_cleanly_on(std::initializer_list<int> signals);

// A line to write on standard error before ending by this signal.
void last_words(int sig, const char *text);

}  // namespace lottery
