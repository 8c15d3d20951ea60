// Reading the trace into the reader: a regular file is mapped a window at
// a time, anything else is read in blocks.  Optionally with a progress
// line on standard error.
#pragma once

#include "trace.h"

#include <csignal>

namespace report {

// Set while a progress line stands on standard error without its newline.
extern volatile sig_atomic_t progress_shown;

// Feeds everything the descriptor holds to the reader, or as much as it
// takes before it finds a fault.  Returns 0, or the errno of a failed read.
int read_trace(int fd, trace::reader &r, bool show_progress);

}  // namespace report
