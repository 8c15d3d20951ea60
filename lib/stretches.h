// Reading a trace file in stretches, on several threads.
//
// Every lottery's listing line shows the pool and the wins so far, and
// their sum is the number of lotteries before it: a stretch of the trace
// that starts at a listing line can be checked on its own, by a reader
// resumed there (trace::reader::resume).  The file is cut at the first
// listing line after each of a few evenly spaced offsets, the stretches
// are read on a pool of threads, a fixed buffer each, and their readers
// are joined in order into the reader of the whole trace, with the
// running-share samples each took; in a changing pool the join meets the
// changes of the pool each stretch kept, as one pass meets them.  With a
// scan of lags, each stretch counts the trials whose earlier winners all
// lie in it, on a counter of its own that its thread adds to its sum (in
// a changing pool, of the start-up pool's categories, told the pool the
// stretch starts with), and the trials of each stretch's first L
// lotteries are counted at the join, from the last L winners before it.
// Where a stretch finds a fault, or two do not join (the one before ended
// inside a lottery, or on other wins than the next one's listing shows,
// or a fixed pool's on other tickets), the trace is faulty somewhere up to
// there, and the caller reads it in one pass to name the first fault as
// ever.
#pragma once

#include "analysis.h"
#include "lag_report.h"
#include "trace.h"

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>

namespace lottery {

struct stretch_reading {
    int jobs = 1;             // threads
    off_t stretch_bytes = 0;  // the bytes between cuts; 0 for four stretches a thread
    bool sampled = false;     // whether to take the running-share samples
    int lags = 0;             // the largest lag scanned, 0 for no scan
    bool changing_pool = false;  // whether the pool may change (trace::reader::changing_pool)
    // For the tests: called once the file is cut, before the stretches
    // are read, to change the file under the reading.
    std::function<void()> after_cut;
    // When set, called now and then while the stretches are read, by one
    // thread at a time, with the lotteries and bytes read so far over all
    // threads and the file's size: for a progress line.
    std::function<void(std::int64_t lotteries, off_t bytes, off_t size)> progress;
};

enum class stretch_outcome {
    joined,   // the reader and samples are the whole trace's
    fault,    // a fault or a seam that does not join: read in one pass to name it
    resized,  // the file grew or shrank while read: `why` says so
    failed,   // a read failed: `why` has the system's reason
};

// Reads the regular file fd, from its start to the size it has now, as
// `how` says.  r, s and, with a scan of lags, lags are set only where the
// outcome is `joined`.
stretch_outcome read_in_stretches(int fd, const stretch_reading &how, trace::reader &r, samples &s,
                                  lag_reading &lags, std::string &why);

// The processors this process may run on.
int usable_processors();

}  // namespace lottery
