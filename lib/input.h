// Reading a trace from a file descriptor into the reader: a regular file
// is mapped a window at a time, anything else is read in blocks.
#pragma once

#include "trace.h"

#include <cstddef>
#include <functional>
#include <sys/types.h>

namespace lottery {

// Told after each block what has been read: the bytes so far, and the
// bytes the file holds from where reading began (0 for a pipe).  Reading
// stops when it returns false.
using after_block = std::function<bool(const trace::reader &r, off_t bytes, off_t size)>;

// The size of the block a pipe is read in.
constexpr std::size_t read_block = 1 << 17;

// Feeds everything the descriptor holds to the reader, or as much as it
// takes before it finds a fault or `after` says stop.  Returns 0, or the
// errno of a failed read.  Where the descriptor does not block and
// `stop` is a descriptor, reading also ends, returning 0, once `stop` is
// readable: whoever holds the other end of a pipe is not waited for.
// A pipe is read into `buffer`, read_block bytes, where one is given: a
// program that reads trace after trace keeps one for them all.  Without
// one, a block is mapped for the call.
int read_trace(int fd, trace::reader &r, const after_block &after = nullptr, int stop = -1,
               char *buffer = nullptr);

// Opens /dev/null on standard input, output or error where one is closed
// at start, so that no file the program opens takes one of their numbers
// and is read or written as if it were one of them.  It is opened for the
// other direction, so that using the descriptor still fails.
void keep_standard_descriptors();

}  // namespace lottery
