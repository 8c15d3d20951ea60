// The per-seed file: one row per seed and client, in seed order, with
// every number written in the shortest form that reads back exactly, so
// that a study split across machines sums up to the same numbers as one
// run of all its seeds.
#pragma once

#include "results.h"
#include "trace.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace study {

// One client's numbers in a seed's rows.
struct client_row {
    std::int64_t tickets, wins, drought;
    double drought_p, memory_chi, memory_p;
    std::string waits;  // as lottery::waits_text() writes them
    // In a pool that changed, the wait it ends with and its trials, in the
    // lotteries it held tickets in (trials_text()).
    std::string trials;
};

// Appends the rows of one seed, a row per client in list order; max_lag
// is 0 without a scan of lags; `changing` where the seed's pool changed,
// whose rows have its clients' trials.
void append_rows(std::string &text, const seed_result &s, std::int64_t lotteries, int max_lag,
                 const std::vector<client_row> &clients, bool changing = false);

// The file's header line; where the pool changed, after its history, a
// title line and then a line "# pool from lottery L: T1 T2 ..." for the
// pool of each lottery L that differs from the one before, from 1.
std::string per_seed_header(const std::vector<trace::stretch> &history, int max_lag);

// The rows of the seeds held ahead of the earliest one not yet written:
// at most this many bytes.  A seed's rows take a few hundred bytes to a
// few kilobytes (lottery's pool: about 430 at 100 lotteries, 950 at
// 10^5), so 4 MiB lets some thousands of seeds finish past one slow seed
// before any job has to wait for it, while it stays a small part of what
// a study of many seeds keeps anyway (tens of bytes per seed and client).
constexpr std::size_t per_seed_window = std::size_t{4} << 20;

// The per-seed file, written as the seeds finish, in seed order from the
// first.  A seed finished ahead of an earlier one not yet written is held
// in the window, as its rows' text, until that one is; where the window
// is full, its thread waits until the earliest seed is written.  That
// seed's own thread never waits here, so the window always drains, until
// stop() wakes every thread that waits.
class per_seed_writer {
public:
    // Writes the header, or leaves it to the first seed's rows where the
    // pool's history is to go before it; max_lag as for append_rows().
    per_seed_writer(FILE *f, std::int32_t first, int max_lag, bool header_later = false);
    per_seed_writer(const per_seed_writer &) = delete;
    per_seed_writer &operator=(const per_seed_writer &) = delete;

    // The rows of a seed, once each.
    void put(std::int32_t seed, std::string rows);
    // The study is stopping: no thread waits any more.
    void stop();
    // The errno of the first write that failed, 0 while none has.
    int error();

private:
    void write(const std::string &rows);

    FILE *f_;
    std::mutex m_;  // guards what follows, and the writes
    std::int64_t next_;  // the earliest seed not yet written
    std::map<std::int64_t, std::string> ahead_;
    std::size_t held_ = 0;  // the bytes in ahead_
    bool stopping_ = false;
    int error_ = 0;
    std::condition_variable written_or_stop_;
};

// The most clients a pool of a per-seed file may have, which --from
// refuses beyond (a row's client is at most this): the waits pooled of a
// client past the first few take up to 4 KiB and its long waits, once for
// all the threads that read the files, and the summary works out figures
// for each client.
constexpr std::int64_t most_clients = 10'000;

// The most rows that do not follow their seed's others in order of client
// (in a file sorted by client, or with a seed's rows apart) that --from
// holds, 128 bytes each until every file is read (128 MiB); more is a
// fault.  A seed cut by the end of a chunk of the file goes on in the
// next one: its rows are in order.
constexpr std::size_t most_loose_rows = std::size_t{1} << 20;

// Reads the rows of every file, in any order, into r in seed order.  A
// malformed row, a seed or client given twice or missing, or rows with
// different pools or numbers of lotteries fail with "FILE: line N: ...";
// a file that cannot be read fails with "FILE: reason", and a file given
// twice (by any names) with "FILE is given twice"; both set `unreadable`.
// Waits that disagree with a row's wins, lotteries or longest drought are
// a fault.  Where a file was written without the waits, r.waits_known is
// false and `note` says so; where one was written without the traces'
// hashes, r.traces_known is false, and `note` says so where another has
// them.  The files are read in chunks of whole
// lines, on every processor, their waits pooled as they are read; of each
// seed only what r keeps is held (and, of rows that do not follow their
// seed's others in order of client, the whole row, most_loose_rows at
// most), never a file's text; a row is at most 1 MiB long.  A regular
// file found shorter, longer or changed after it was read fails with
// "FILE: the file changed while it was read".
bool read_per_seed(const std::vector<std::string> &files, results &r, std::string &why, bool &unreadable,
                   std::string &note);

}  // namespace study
