#include "per_seed.h"

#include "lags.h"

#include "format.h"
#include "program.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <malloc.h>
#include <map>
#include <iterator>
#include <mutex>
#include <string_view>
#include <tuple>
#include <sched.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace study {

const char per_seed_header_without_waits[] =
    "seed,lotteries,client,tickets,wins,observed_share,longest_drought,drought_p_value,chi_square,p_value";
const char per_seed_header[] = "seed,lotteries,client,tickets,wins,observed_share,longest_drought,drought_p_value,"
                               "chi_square,p_value,memory_chi_square,memory_p_value,waits";
const char per_seed_header_with_lags[] = "seed,lotteries,client,tickets,wins,observed_share,longest_drought,"
                                         "drought_p_value,chi_square,p_value,memory_chi_square,memory_p_value,waits,"
                                         "max_lag,lag_a,lag_b,lag_adjusted_p_value";

namespace {

// A whole number onto the text.
void append(std::string &text, std::int64_t n)
{
    char digits[24];
    text.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

}  // namespace

void append_rows(std::string &text, const seed_result &s, std::int64_t lotteries, int max_lag,
                 const std::vector<client_row> &clients)
{
    // What every row of the seed has: its tests, and its strongest test
    // of lags after the waits.
    std::string tests;
    lottery::append_shortest(tests, s.chi_square, "");
    tests += ',';
    lottery::append_shortest(tests, s.p_value, "");
    tests += ',';
    std::string lags;
    if (max_lag > 0) {
        lags += ',';
        append(lags, max_lag);
        lags += ',';
        if (s.lag_a > 0)
            append(lags, s.lag_a);
        lags += ',';
        if (s.lag_b > 0)
            append(lags, s.lag_b);
        lags += ',';
        lottery::append_shortest(lags, s.lag_p, "");
    }
    std::size_t size = 0;
    for (const client_row &c : clients)
        size += 160 + c.waits.size() + lags.size();
    text.reserve(text.size() + size);
    for (std::size_t i = 0; i < clients.size(); i++) {
        const client_row &c = clients[i];
        append(text, s.seed);
        text += ',';
        append(text, lotteries);
        text += ',';
        append(text, static_cast<std::int64_t>(i) + 1);
        text += ',';
        append(text, c.tickets);
        text += ',';
        append(text, c.wins);
        text += ',';
        lottery::append_shortest(text, static_cast<double>(c.wins) / static_cast<double>(lotteries), "");
        text += ',';
        append(text, c.drought);
        text += ',';
        lottery::append_shortest(text, c.drought_p, "");
        text += ',';
        text += tests;
        lottery::append_shortest(text, c.memory_chi, "");
        text += ',';
        lottery::append_shortest(text, c.memory_p, "");
        text += ',';
        text += c.waits;
        text += lags;
        text += '\n';
    }
}

per_seed_writer::per_seed_writer(FILE *f, std::int32_t first, int max_lag) : f_(f), next_(first)
{
    write(std::string(max_lag > 0 ? per_seed_header_with_lags : per_seed_header) + "\n");
}

void per_seed_writer::write(const std::string &rows)
{
    // After a failed write the file is lost anyway; closing it says why.
    if (error_ == 0 && std::fwrite(rows.data(), 1, rows.size(), f_) != rows.size())
        error_ = errno != 0 ? errno : EIO;
}

void per_seed_writer::put(std::int32_t seed, std::string rows)
{
    std::unique_lock<std::mutex> lock(m_);
    written_or_stop_.wait(lock, [&] { return seed == next_ || held_ + rows.size() <= per_seed_window || stopping_; });
    if (stopping_)
        return;
    if (seed != next_) {
        const std::size_t size = rows.size();
        ahead_.emplace(seed, std::move(rows));
        held_ += size;
        return;
    }
    write(rows);
    next_++;
    for (auto held = ahead_.begin(); held != ahead_.end() && held->first == next_; held = ahead_.erase(held)) {
        write(held->second);
        held_ -= held->second.size();
        next_++;
    }
    written_or_stop_.notify_all();
}

void per_seed_writer::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_);
        stopping_ = true;
    }
    written_or_stop_.notify_all();
}

int per_seed_writer::error()
{
    std::lock_guard<std::mutex> lock(m_);
    return error_;
}

namespace {

struct row {
    std::int64_t seed, lotteries, client, tickets, wins, drought;
    double drought_p, chi_square, p_value, memory_p;
    std::int64_t max_lag, lag_a, lag_b;  // 0 without the lags' columns; a and b 0 where not given
    double lag_p;
    std::int64_t line;
    std::size_t file;
};

// A whole number written plainly: no leading zero, no -0.
bool whole(std::string_view field, std::int64_t &v, std::int64_t lo, std::int64_t hi)
{
    const std::size_t sign = !field.empty() && field[0] == '-' ? 1 : 0;
    const bool plain = field.size() <= sign || field[sign] != '0' || field.size() == 1;
    return plain && lottery::whole_number(field, lo, hi, v);
}

// A number, or NaN for an empty field; within [lo, hi].
bool real(std::string_view field, double &v, double lo, double hi)
{
    if (field.empty()) {
        v = NAN;
        return true;
    }
    const char *end = field.data() + field.size();
    const auto [p, ec] = std::from_chars(field.data(), end, v);
    return ec == std::errc() && p == end && std::isfinite(v) && v >= lo && v <= hi;
}

// The lags' columns: the largest lag scanned, and the seed's strongest
// test (its lags and adjusted p-value), all three empty where no test was
// counted.
bool parse_lags(const std::string_view *f, row &r, std::string &why)
{
    if (!whole(f[0], r.max_lag, 1, lottery::max_lag)) {
        why = "the largest lag is not a whole number from 1 to " + std::to_string(lottery::max_lag);
        return false;
    }
    if (f[1].empty() && f[2].empty() && f[3].empty())
        return true;
    const bool ok = whole(f[1], r.lag_a, 1, r.max_lag) &&
                    (f[2].empty() || whole(f[2], r.lag_b, r.lag_a + 1, r.max_lag)) && real(f[3], r.lag_p, 0, 1) &&
                    !f[3].empty();
    if (!ok)
        why = "the strongest test of lags is not lags A (and B) from 1 to the largest lag, A < B, and its p-value";
    return ok;
}

const std::string client_range = "the client is not a whole number from 1 to " + std::to_string(most_clients);

const char *const crlf = "the line ends in a carriage return: the file has CR LF line ends, where its lines end in LF "
                         "alone";

// The waits pooled as the rows are read.  The first clients of a pool,
// which every row of a small pool adds to, each thread pools on its own,
// free of any lock, counting waits up to 4095 in place as a study does
// (up to 64 KiB a client).  The others are pooled once for all threads,
// behind the lock of their stripe of clients, counting waits up to 255 in
// place: 4 KiB a client at most, and each longer wait apart, so that a pool
// of thousands of clients costs no more than its waits.
constexpr std::size_t own_clients = 16;
constexpr std::size_t shared_dense = 256;

struct shared_waits {
    std::once_flag made;
    std::vector<lottery::client_waits> clients;  // from client own_clients + 1, made at the first
    std::mutex stripes[64];
};

struct thread_waits {
    std::vector<lottery::client_waits> own = std::vector<lottery::client_waits>(own_clients);
    shared_waits *shared = nullptr;

    void add(std::int64_t client, const lottery::wait_list &waits, std::int64_t unfinished)
    {
        const std::size_t k = static_cast<std::size_t>(client - 1);
        auto add_to = [&](lottery::client_waits &pool) {
            for (const auto &[wait, n] : waits)
                pool.complete.add(wait, n);
            if (unfinished > 0)
                pool.unfinished.add(unfinished);
        };
        if (k < own_clients) {
            add_to(own[k]);
            return;
        }
        std::call_once(shared->made, [&] {
            const lottery::wait_counts counts(shared_dense);
            shared->clients.assign(most_clients - own_clients, lottery::client_waits{counts, counts});
        });
        std::lock_guard<std::mutex> lock(shared->stripes[k % std::size(shared->stripes)]);
        add_to(shared->clients[k - own_clients]);
    }
};

// Reads one row; on a fault says what is wrong.  With `pooled`, the row
// has the waits' columns, and its waits are added there, read into
// `waits` (kept from row to row for its room).
bool parse(std::string_view line, row &r, std::string &why, thread_waits *pooled,
           bool with_lags, lottery::wait_list &waits)
{
    const std::size_t fields = with_lags ? 17 : pooled != nullptr ? 13 : 10;
    if (line.empty()) {
        why = "the row is empty";
        return false;
    }
    if (line.back() == '\r') {
        why = crlf;
        return false;
    }
    std::string_view f[17];
    std::size_t given = 0;
    for (std::size_t start = 0;;) {
        const std::size_t comma = line.find(',', start);
        if (given < 17)
            f[given] = line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        given++;
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    if (given != fields) {
        why = std::to_string(given) + " fields; a row has " + std::to_string(fields);
        return false;
    }
    const std::int64_t most = INT32_MAX;
    struct check {
        bool ok;
        const char *what;
    };
    const check checks[] = {
        {whole(f[0], r.seed, INT32_MIN, INT32_MAX), "the seed is not a whole number in the signed 32-bit range"},
        {whole(f[1], r.lotteries, 1, most), "the lotteries are not a whole number from 1 to 2147483647"},
        {whole(f[2], r.client, 1, most_clients), client_range.c_str()},
        {whole(f[3], r.tickets, 0, 1'000'000'000'000'000'000), "the tickets are not a whole number from 0 to 10^18"},
        {whole(f[4], r.wins, 0, most), "the wins are not a whole number from 0"},
        {whole(f[6], r.drought, 0, most), "the longest drought is not a whole number from 0"},
        {real(f[7], r.drought_p, 0, 1), "the drought's p-value is not a number from 0 to 1"},
        {real(f[8], r.chi_square, 0, INFINITY), "the chi-square is not a number from 0"},
        {real(f[9], r.p_value, 0, 1), "the p-value is not a number from 0 to 1"},
    };
    for (const check &c : checks)
        if (!c.ok) {
            why = c.what;
            return false;
        }
    if (r.wins > r.lotteries || r.drought > r.lotteries) {
        why = "more wins or a longer drought than lotteries";
        return false;
    }
    double share = 0;
    if (!real(f[5], share, 0, 1) || f[5].empty() ||
        share != static_cast<double>(r.wins) / static_cast<double>(r.lotteries)) {
        why = "the observed share is not the wins over the lotteries";
        return false;
    }
    r.memory_p = NAN;
    if (pooled == nullptr)
        return true;
    if (double memory_chi = 0; !real(f[10], memory_chi, 0, INFINITY)) {
        why = "the memory chi-square is not a number from 0";
        return false;
    }
    if (!real(f[11], r.memory_p, 0, 1)) {
        why = "the memory p-value is not a number from 0 to 1";
        return false;
    }
    // The waits must account for the row's wins, fit in its lotteries and
    // give its longest drought, counting the stretch after the last win.
    waits.clear();
    if (!lottery::read_waits_text(f[12], waits, why))
        return false;
    // Waits and counts are below 2^63, so each pair's trials fit in 128
    // bits; their sum is checked against the lotteries as it grows.
    __extension__ typedef unsigned __int128 wide;
    std::int64_t count = 0, longest = -1;
    wide trials = 0;
    bool too_many = false;
    for (const auto &[wait, n] : waits) {
        // Counts past any the row could hold stop at the largest.
        if (__builtin_add_overflow(count, n, &count))
            count = INT64_MAX;
        if (!too_many) {
            trials += (static_cast<wide>(wait) + 1) * static_cast<wide>(n);
            too_many = trials > static_cast<wide>(r.lotteries);
        }
        longest = wait;
    }
    if (count != r.wins) {
        why = "the waits count " + std::to_string(count) + " wins; the row has " + std::to_string(r.wins);
        return false;
    }
    if (too_many) {
        why = "the waits and their wins take more than the " + std::to_string(r.lotteries) + " lotteries";
        return false;
    }
    const std::int64_t unfinished = r.lotteries - static_cast<std::int64_t>(trials);
    if (std::max(longest, unfinished) != r.drought) {
        why = "the waits give a longest drought of " + std::to_string(std::max(longest, unfinished)) +
              "; the row has " + std::to_string(r.drought);
        return false;
    }
    pooled->add(r.client, waits, unfinished);
    r.max_lag = r.lag_a = r.lag_b = 0;
    r.lag_p = NAN;
    if (with_lags && !parse_lags(f + 13, r, why))
        return false;
    return true;
}

bool same(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

// A file's rows after its header, handed out in stretches of whole lines:
// a regular file by ranges of bytes, each read by the thread that takes
// it through pread(2) into a buffer of its own (a mapping would end the
// program by SIGBUS where the file is cut short under it); anything else
// (a pipe) read as the stretches are taken.  So what a file holds is never
// all in memory at once.
struct source {
    source() = default;
    source(const source &) = delete;
    source &operator=(const source &) = delete;
    ~source()
    {
        if (fd >= 0)
            close(fd);
    }

    bool with_waits = false, with_lags = false;
    // A regular file: its size and last change when opened, where its rows
    // start and where the next stretch does, and whether it was found to
    // have changed since (shorter than it was, as a thread read it).
    bool regular = false;
    struct stat opened {};
    std::size_t size = 0, body = 0, at = 0;
    std::atomic<bool> changed = false;
    // Read: the file while it has more, what was read past the last
    // stretch, and the errno of a read that failed.
    int fd = -1;
    std::string left;
    std::atomic<int> error = 0;
};

// Stretches are of about 1 MiB: enough that a thread takes one rarely,
// few enough bytes that the threads' stretches together stay small.
constexpr std::size_t stretch_size = std::size_t{1} << 20;

// The longest row read: a row of a per-seed file is at most about 514 KB,
// nearly all of it its waits at 2^31 - 1 lotteries (their distinct waits
// a lottery apart from 0 up, each counted once, and the counts that one
// digit more costs the least lotteries for), its other fields a few
// hundred bytes in the shortest form.  A longer row is a fault, and no
// more of it than this is read.
constexpr std::size_t longest_row = std::size_t{1} << 20;

// Reads a block more of a file read as it comes (a pipe) onto the end of
// `text`; at the file's end, or on a read error (its errno in s.error),
// the file is closed.
void read_block(source &s, std::string &text)
{
    const std::size_t had = text.size(), block = std::size_t{1} << 16;
    text.resize(had + block);
    ssize_t n;
    while ((n = read(s.fd, text.data() + had, block)) < 0 && errno == EINTR) {
    }
    const int error = n < 0 ? errno : 0;
    text.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) {
        s.error = error;
        close(s.fd);
        s.fd = -1;
    }
}

// Reads on until `text` holds a stretch and the end of a line past it,
// the file has ended, or the line it ends in is longer than any row.
void read_stretch_text(source &s, std::string &text)
{
    const std::size_t newline = text.rfind('\n');
    std::size_t line = newline == std::string::npos ? 0 : newline + 1;  // where the last line starts
    while (s.fd >= 0 && (text.size() < stretch_size || line == 0) && text.size() - line <= longest_row) {
        const std::size_t had = text.size();
        read_block(s, text);
        if (const void *found = memrchr(text.data() + had, '\n', text.size() - had); found != nullptr)
            line = static_cast<std::size_t>(static_cast<const char *>(found) - text.data()) + 1;
    }
}

// Reads `n` bytes of a regular file from `offset` onto the end of `text`.
// A file that ends before them has changed since it was opened; that, or
// a read error, marks the source and returns false.
bool read_at(source &s, std::string &text, std::size_t offset, std::size_t n)
{
    const std::size_t had = text.size();
    text.resize(had + n);
    for (std::size_t done = 0; done < n;) {
        const ssize_t got = pread(s.fd, text.data() + had + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (got < 0)
                s.error = errno;
            else
                s.changed = true;
            text.resize(had + done);
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

const char *const changed_while_read = "the file changed while it was read";

// The file changed while it was read: it was found shorter than it was,
// or its size or its time of last change is not what it was when opened.
bool changed(source &s)
{
    if (!s.regular)
        return false;
    struct stat now {};
    return s.changed || fstat(s.fd, &now) != 0 || now.st_size != s.opened.st_size ||
           now.st_mtim.tv_sec != s.opened.st_mtim.tv_sec || now.st_mtim.tv_nsec != s.opened.st_mtim.tv_nsec;
}

// A seed's rows as one stretch read them, clients 1 to n on consecutive
// lines (or, first in the stretch, k to n, going on from the stretch
// before), of one number of lotteries, one chi-square and p-value and one
// test of lags: what the summary keeps of them, and all it takes to give
// the rows back for the checks, which need every row of a seed at once.
// The lotteries, wins and droughts are at most 2^31 - 1, and a stretch's
// lines and rows are far fewer than 2^32.
struct seed_run {
    seed_result s;
    std::int32_t lotteries;
    std::uint32_t line;  // its first client's, counted in the stretch
    std::uint32_t at;    // its first client's values in the stretch's
    std::uint32_t clients, pool;  // the pool: the stretch's pools[pool]
    int max_lag;
};

// A client's numbers that the summary keeps.
struct client_values {
    std::int32_t wins, drought;
    double drought_p, memory_p;
};

// A stretch of whole lines of one file's rows, read by one thread: its
// seeds' runs, the pools they have, the rows that are no part of a run
// (a seed's clients out of order or apart), and where its first fault is.
struct stretch {
    std::size_t index, file;
    source *from;
    std::size_t begin = 0, end = 0;  // of a regular file: the bytes whose lines it reads
    std::string_view text;
    std::string read;  // the text, or more around it
    std::vector<seed_run> runs;
    std::vector<client_values> values;
    std::vector<std::vector<std::int64_t>> pools;
    std::vector<row> loose;
    std::int64_t first_client = 1;  // of the first run, which may go on the stretch before's last
    std::int64_t lines = 0;  // read, the faulty one among them
    std::string fault;
    bool crowded = false;  // ended by more rows out of order than are held
};

// The row goes on the run, whose first client is `first`: the next client
// of its seed, with the same lotteries, tests and lags.
bool goes_on(const seed_run &u, std::int64_t first, const row &r)
{
    return r.seed == u.s.seed && r.client == first + static_cast<std::int64_t>(u.clients) &&
           r.lotteries == u.lotteries && same(r.chi_square, u.s.chi_square) && same(r.p_value, u.s.p_value) && r.max_lag == u.max_lag &&
           r.lag_a == u.s.lag_a && r.lag_b == u.s.lag_b && same(r.lag_p, u.s.lag_p);
}

// The last run's pool: the one before it where they are the same.
void end_run(stretch &c, const std::vector<std::int64_t> &tickets)
{
    if (c.pools.empty() || c.pools.back() != tickets)
        c.pools.push_back(tickets);
    c.runs.back().pool = static_cast<std::uint32_t>(c.pools.size() - 1);
}

// Reads the stretch's rows into runs, and the rows of no run as they are,
// as long as the rows held so far over all stretches are no more than
// most_loose_rows.
void read_stretch(stretch &c, thread_waits &pooled, std::atomic<std::size_t> &loose)
{
    const source &from = *c.from;
    lottery::wait_list waits;
    std::vector<std::int64_t> tickets;  // of the last run
    const char *text = c.text.data();
    const std::size_t size = c.text.size();
    bool in_run = false;
    for (std::size_t start = 0; start < size;) {
        const void *found = std::memchr(text + start, '\n', size - start);
        const std::size_t end = found != nullptr ? static_cast<std::size_t>(static_cast<const char *>(found) - text) : size;
        c.lines++;
        if (end - start > longest_row) {
            c.fault = "the row is longer than " + std::to_string(longest_row) +
                      " bytes, longer than any row of a per-seed file";
            break;
        }
        row r{};
        if (!parse(std::string_view(text + start, end - start), r, c.fault, from.with_waits ? &pooled : nullptr,
                   from.with_lags, waits))
            break;
        r.file = c.file;
        r.line = c.lines;
        if (in_run && goes_on(c.runs.back(), c.runs.size() == 1 ? c.first_client : 1, r)) {
            c.runs.back().clients++;
            tickets.push_back(r.tickets);
        } else {
            if (in_run)
                end_run(c, tickets);
            // The stretch's first row may go on a seed that the stretch
            // before cut off: it starts a run too.
            in_run = r.client == 1 || c.lines == 1;
            if (in_run) {
                if (c.lines == 1)
                    c.first_client = r.client;
                seed_result s{static_cast<std::int32_t>(r.seed), r.chi_square, r.p_value, static_cast<int>(r.lag_a),
                              static_cast<int>(r.lag_b), r.lag_p};
                c.runs.push_back({s, static_cast<std::int32_t>(r.lotteries), static_cast<std::uint32_t>(r.line),
                                  static_cast<std::uint32_t>(c.values.size()), 1, 0, static_cast<int>(r.max_lag)});
                tickets.assign(1, r.tickets);
            } else if (++loose > most_loose_rows) {
                c.crowded = true;
                c.fault = "too many rows out of order";
                break;
            } else {
                c.loose.push_back(r);
            }
        }
        if (in_run)
            c.values.push_back({static_cast<std::int32_t>(r.wins), static_cast<std::int32_t>(r.drought), r.drought_p,
                                r.memory_p});
        start = end + 1;
    }
    if (in_run)
        end_run(c, tickets);
    c.runs.shrink_to_fit();
    c.values.shrink_to_fit();
    c.loose.shrink_to_fit();
}

// The lines of a regular file that start in a stretch's bytes, read into
// the thread's buffer with the byte before them (whether a line starts
// right at the first) and on past their end to the end of the last line,
// as far as the longest row.  A file found shorter than it was, or a read
// that fails, leaves the stretch empty and ends the reading: the source
// tells which, before any fault of its rows.
void read_range(stretch &c, std::string &text)
{
    source &s = *c.from;
    text.clear();
    const std::size_t from = c.begin == s.body ? c.begin : c.begin - 1;
    if (!read_at(s, text, from, c.end - from)) {
        c.fault = "the file cannot be read to its end";
        text.clear();
        return;
    }
    std::size_t first = 0;
    if (c.begin != s.body) {
        const void *newline = std::memchr(text.data(), '\n', text.size());
        if (newline != nullptr)
            first = static_cast<std::size_t>(static_cast<const char *>(newline) - text.data()) + 1;
        if (newline == nullptr || first == text.size()) {
            text.clear();  // no line starts here: the one before goes on past the stretch
            return;
        }
    }
    const std::size_t block = std::size_t{1} << 16;
    const std::size_t line = text.rfind('\n') + 1;  // the last line's start, 0 for none
    while (text.back() != '\n' && from + text.size() < s.size && text.size() - line <= longest_row) {
        const std::size_t had = text.size();
        if (!read_at(s, text, from + had, std::min(block, s.size - from - had))) {
            c.fault = "the file cannot be read to its end";
            text.clear();
            return;
        }
        if (const void *newline = std::memchr(text.data() + had, '\n', text.size() - had); newline != nullptr)
            text.resize(static_cast<std::size_t>(static_cast<const char *>(newline) - text.data()) + 1);
    }
    c.text = std::string_view(text).substr(first);
}

// The stretches of every file in turn, taken by the threads that read
// them; none past the first found faulty, whose fault is the one told.
class reading {
public:
    explicit reading(std::vector<source> &sources) : sources_(sources) {}

    // The next stretch, or null where none is left; a regular file's is
    // its bytes, for the thread that takes it to read.
    stretch *next()
    {
        std::lock_guard<std::mutex> lock(m_);
        for (; file_ < sources_.size() && stretches_.size() <= faulty_; file_++) {
            source &s = sources_[file_];
            std::string read;
            std::size_t begin = 0, end = 0;
            if (s.regular && s.at < s.size) {
                begin = s.at;
                end = std::min(s.size, begin + stretch_size);
                s.at = end;
            } else if (!s.regular && (s.fd >= 0 || !s.left.empty())) {
                read = std::move(s.left);
                s.left.clear();
                read_stretch_text(s, read);
                if (s.fd >= 0) {
                    const std::size_t cut = read.rfind('\n') + 1;
                    // A line longer than any row is the stretch's last,
                    // a fault, and the file is read no further.
                    if (read.size() - cut > longest_row) {
                        close(s.fd);
                        s.fd = -1;
                    } else {
                        s.left.assign(read, cut);
                        read.resize(cut);
                    }
                }
                if (read.empty())
                    continue;
            } else {
                continue;
            }
            stretch &c = stretches_.emplace_back();
            c.index = stretches_.size() - 1;
            c.file = file_;
            c.from = &s;
            c.begin = begin;
            c.end = end;
            c.read = std::move(read);
            c.text = c.read;
            return &c;
        }
        return nullptr;
    }

    // The stretch is read: a faulty one ends the reading after it, and
    // its text is let go.
    void done(stretch &c)
    {
        if (!c.fault.empty()) {
            std::lock_guard<std::mutex> lock(m_);
            faulty_ = std::min(faulty_, c.index);
        }
        std::string().swap(c.read);
        c.text = {};
    }

    std::deque<stretch> &stretches() { return stretches_; }
    std::atomic<std::size_t> loose = 0;  // the rows of no run, over every stretch

private:
    std::vector<source> &sources_;
    std::mutex m_;  // guards what follows
    std::deque<stretch> stretches_;  // in the files' order
    std::size_t file_ = 0;
    std::size_t faulty_ = SIZE_MAX;  // the first stretch found faulty
};

// Reads every stretch, on as many threads as there are processors to run
// on, each pooling the waits of the rows it reads.
void read_stretches(reading &all, std::size_t most, shared_waits &shared, std::vector<thread_waits> &pooled)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int processors = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    const std::size_t threads = std::max<std::size_t>(
        1, std::min(most, static_cast<std::size_t>(std::clamp(processors, 1, 16))));
    pooled.resize(threads);
    for (thread_waits &t : pooled)
        t.shared = &shared;
    // What a thread throws (memory run out) is thrown again once all have
    // ended: a thread's own would end the program with an abort.
    std::mutex thrown_lock;
    std::exception_ptr thrown;
    auto work = [&](std::size_t t) {
        try {
            // A regular file's stretches are read into one buffer the thread keeps.
            std::string buffer;
            buffer.reserve(stretch_size + (std::size_t{1} << 17));
            while (stretch *c = all.next()) {
                if (c->from->regular)
                    read_range(*c, buffer);
                if (c->fault.empty())
                    read_stretch(*c, pooled[t], all.loose);
                all.done(*c);
            }
        } catch (...) {
            std::lock_guard<std::mutex> lock(thrown_lock);
            if (thrown == nullptr)
                thrown = std::current_exception();
        }
    };
    lottery::fit_malloc_arenas(static_cast<int>(threads));
    // Where the system will not start them all (ulimit -u or -v), those
    // it started read every stretch between them.
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    try {
        for (std::size_t t = 1; t < threads; t++)
            pool.emplace_back(work, t);
    } catch (const std::system_error &) {
    }
    work(0);
    for (std::thread &t : pool)
        t.join();
    if (thrown != nullptr)
        std::rethrow_exception(thrown);
}

std::string where(const std::vector<std::string> &files, const row &r)
{
    return files[r.file] + ": line " + std::to_string(r.line) + ": ";
}

// One file under two names would count its seeds twice.
bool distinct(const std::vector<std::string> &files, std::string &why)
{
    std::vector<std::tuple<dev_t, ino_t, std::size_t>> ids;
    for (std::size_t i = 0; i < files.size(); i++)
        if (struct stat st {}; stat(files[i].c_str(), &st) == 0)
            ids.emplace_back(st.st_dev, st.st_ino, i);
    std::sort(ids.begin(), ids.end());
    for (std::size_t k = 1; k < ids.size(); k++)
        if (std::get<0>(ids[k]) == std::get<0>(ids[k - 1]) && std::get<1>(ids[k]) == std::get<1>(ids[k - 1])) {
            const std::string &a = files[std::get<2>(ids[k - 1])], &b = files[std::get<2>(ids[k])];
            why = a == b ? a + " is given twice" : a + " and " + b + " are the same file, given twice";
            return false;
        }
    return true;
}

// Opens a file and reads its header, which says whether its rows have the
// waits' columns and the lags'; the rows after it are left for the
// stretches.
bool open_source(const std::string &name, source &s, std::string &why, bool &unreadable)
{
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    int error = fd < 0 ? errno : fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    s.fd = fd;
    if (error == 0 && S_ISREG(st.st_mode)) {
        // Its first block, where the header ends; a first line longer than
        // that is no header.
        s.regular = true;
        s.opened = st;
        s.size = static_cast<std::size_t>(st.st_size);
        read_at(s, s.left, 0, std::min(s.size, std::size_t{1} << 16));
        error = s.error;
    } else if (error == 0) {
        // Read as it comes, up to the header's end; a first line longer
        // than any header is no header, and what follows it is not read (a
        // device such as /dev/zero never ends).
        while (s.fd >= 0 && s.left.find('\n') == std::string::npos && s.left.size() < (std::size_t{1} << 16))
            read_block(s, s.left);
        error = s.error;
    }
    if (error != 0) {
        why = name + ": " + std::strerror(error);
        unreadable = true;
        return false;
    }
    if (s.changed) {
        why = name + ": " + changed_while_read;
        return false;
    }
    const std::string_view all = s.left;
    if (all.empty()) {
        why = name + ": the file is empty: no header";
        return false;
    }
    const std::size_t newline = all.find('\n');
    std::string_view header = all.substr(0, newline);
    if (header.starts_with("\xef\xbb\xbf")) {
        why = name + ": line 1: the file begins with a byte order mark (U+FEFF), where a per-seed file is plain ASCII";
        return false;
    }
    if (header.ends_with('\r')) {
        why = name + ": line 1: " + crlf;
        return false;
    }
    s.with_lags = header == per_seed_header_with_lags;
    s.with_waits = s.with_lags || header == per_seed_header;
    if (!s.with_waits && header != per_seed_header_without_waits) {
        why = name + ": line 1: not the header of a per-seed file (" + per_seed_header + ")";
        return false;
    }
    const std::size_t body = newline == std::string_view::npos ? all.size() : newline + 1;
    if (s.regular) {
        s.body = s.at = body;
        s.left.clear();
    } else {
        s.left.erase(0, body);
    }
    return true;
}

// The rows of one seed are clients 1 to k, each once, of the first seed's
// lotteries, with one chi-square and p-value, and no client wins without
// tickets.  Run once per seed, this check and the two below are inlined: a
// call would cost more than they do.
[[gnu::always_inline]] inline bool check_clients(const std::vector<std::string> &files, const std::vector<row> &rows,
                                                 const row &first, std::string &why)
{
    const row &lead = rows.front();
    for (std::size_t j = 0; j < rows.size(); j++) {
        const row &r = rows[j];
        const std::int64_t client = static_cast<std::int64_t>(j) + 1;
        if (r.client < client) {
            const row &other = rows[j - 1];
            why = where(files, r) + "seed " + std::to_string(r.seed) + " client " + std::to_string(r.client) +
                  " is given twice (also at " + files[other.file] + ": line " + std::to_string(other.line) + ")";
            return false;
        }
        if (r.client > client) {
            why = where(files, r) + "seed " + std::to_string(r.seed) + " has no row for client " +
                  std::to_string(client);
            return false;
        }
        if (r.lotteries != first.lotteries) {
            why = where(files, r) + "seed " + std::to_string(r.seed) + " has " + std::to_string(r.lotteries) +
                  " lotteries; seed " + std::to_string(first.seed) + " has " + std::to_string(first.lotteries);
            return false;
        }
        if (!same(r.chi_square, lead.chi_square) || !same(r.p_value, lead.p_value)) {
            why = where(files, r) + "seed " + std::to_string(r.seed) + "'s rows give different chi-squares or p-values";
            return false;
        }
        if (r.max_lag != lead.max_lag || r.lag_a != lead.lag_a || r.lag_b != lead.lag_b || !same(r.lag_p, lead.lag_p)) {
            why = where(files, r) + "seed " + std::to_string(r.seed) + "'s rows give different tests of lags";
            return false;
        }
        if (r.tickets == 0 && r.wins > 0) {
            why = where(files, r) + "client " + std::to_string(r.client) + " wins without tickets";
            return false;
        }
    }
    return true;
}

// The first seed's pool is the study's, of some tickets and at most 10^18;
// every other seed's is the same.
[[gnu::always_inline]] inline bool check_pool(const std::vector<std::string> &files, const std::vector<row> &rows,
                                              const row &first, results &out, std::string &why)
{
    const row &lead = rows.front();
    if (out.seeds.empty()) {
        std::int64_t total = 0;
        for (const row &r : rows) {
            out.tickets.push_back(r.tickets);
            total += r.tickets;
            if (total > 1'000'000'000'000'000'000) {
                why = where(files, r) + "the pool holds more than 10^18 tickets";
                return false;
            }
        }
        if (total == 0) {
            why = where(files, lead) + "the pool holds no tickets";
            return false;
        }
        return true;
    }
    bool pool = rows.size() <= out.clients();
    for (std::size_t j = 0; pool && j < rows.size(); j++)
        pool = rows[j].tickets == out.tickets[j];
    // The first clients of the pool, and no more: the others' rows are
    // missing, as where a file was cut short.
    if (pool && rows.size() < out.clients()) {
        why = where(files, rows.back()) + "seed " + std::to_string(lead.seed) + " has no row for client " +
              std::to_string(rows.size() + 1) + " (seed " + std::to_string(first.seed) + " has " +
              std::to_string(out.clients()) + " clients)";
        return false;
    }
    pool = pool && rows.size() == out.clients();
    if (!pool) {
        std::vector<std::int64_t> these;
        for (const row &r : rows)
            these.push_back(r.tickets);
        why = where(files, lead) + "seed " + std::to_string(lead.seed) + "'s pool (tickets " + tickets_text(these) +
              ") differs from seed " + std::to_string(first.seed) + "'s (tickets " + tickets_text(out.tickets) + ")";
        return false;
    }
    return true;
}

[[gnu::always_inline]] inline bool check_wins(const std::vector<std::string> &files, const std::vector<row> &rows,
                                              std::int64_t lotteries, std::string &why)
{
    std::int64_t wins = 0;
    for (const row &r : rows)
        wins += r.wins;
    if (wins != lotteries) {
        why = where(files, rows.back()) + "seed " + std::to_string(rows.front().seed) + "'s wins add up to " +
              std::to_string(wins) + ", not to its " + std::to_string(lotteries) + " lotteries";
        return false;
    }
    return true;
}

void add_seed(const std::vector<row> &rows, results &out)
{
    const row &lead = rows.front();
    seed_result s;
    s.seed = static_cast<std::int32_t>(lead.seed);
    s.chi_square = lead.chi_square;
    s.p_value = lead.p_value;
    s.lag_a = static_cast<int>(lead.lag_a);
    s.lag_b = static_cast<int>(lead.lag_b);
    s.lag_p = lead.lag_p;
    out.seeds.push_back(s);
    for (const row &r : rows) {
        out.wins.push_back(r.wins);
        out.droughts.push_back(r.drought);
        out.drought_p.push_back(r.drought_p);
        out.memory_p.push_back(r.memory_p);
    }
}

// A run's rows back, numbered by their lines in the file, onto `rows`.
void run_rows(const stretch &c, const seed_run &u, std::int64_t before, std::vector<row> &rows)
{
    const std::int64_t first = &u == &c.runs.front() ? c.first_client : 1;
    for (std::size_t i = 0; i < u.clients; i++) {
        const client_values &v = c.values[u.at + i];
        rows.push_back({u.s.seed, u.lotteries, first + static_cast<std::int64_t>(i), c.pools[u.pool][i], v.wins,
                        v.drought, v.drought_p, u.s.chi_square, u.s.p_value, v.memory_p, u.max_lag, u.s.lag_a,
                        u.s.lag_b, u.s.lag_p, before + u.line + static_cast<std::int64_t>(i), c.file});
    }
}

// Where a run is, for the order of seeds.
struct place {
    std::int32_t seed;
    std::uint32_t run;
    std::size_t stretch;
};

// The stretches' rows seed by seed in order of seed, each seed's in order
// of client and, for one client given twice, in the files' order; the
// first fault in the files' order, at its line, or the first that the
// checks of a seed find, in order of seed.  Each stretch's runs are let go
// as the last of them is summed up.
bool sum_up(const std::vector<std::string> &files, std::deque<stretch> &stretches, results &out, std::string &why)
{
    // The last line before each stretch, in its file.
    std::vector<std::int64_t> before(stretches.size());
    std::size_t runs = 0, rows = 0;
    std::int64_t line = 1;
    for (std::size_t j = 0; j < stretches.size(); j++) {
        stretch &c = stretches[j];
        if (j > 0 && stretches[j - 1].file != c.file)
            line = 1;
        if (c.crowded) {
            why = "more than " + std::to_string(most_loose_rows) +
                  " rows out of order (rows that do not follow their seed's others in order of client): put each "
                  "seed's rows together, in order of client";
            return false;
        }
        if (!c.fault.empty()) {
            why = files[c.file] + ": line " + std::to_string(line + c.lines) + ": " + c.fault;
            return false;
        }
        before[j] = line;
        line += c.lines;
        runs += c.runs.size();
        rows += c.values.size() + c.loose.size();
    }
    if (rows == 0) {
        why = files.back() + ": no rows";
        return false;
    }

    std::vector<place> order;
    order.reserve(runs);
    std::vector<std::size_t> left(stretches.size());  // runs not yet summed up
    std::vector<row> loose;
    for (std::size_t j = 0; j < stretches.size(); j++) {
        stretch &c = stretches[j];
        for (std::size_t i = 0; i < c.runs.size(); i++)
            order.push_back({c.runs[i].s.seed, static_cast<std::uint32_t>(i), j});
        left[j] = c.runs.size();
        for (row &r : c.loose) {
            r.line += before[j];
            loose.push_back(r);
        }
        std::vector<row>().swap(c.loose);
    }
    auto by_seed = [](const place &a, const place &b) { return a.seed < b.seed; };
    if (!std::is_sorted(order.begin(), order.end(), by_seed))
        std::stable_sort(order.begin(), order.end(), by_seed);
    std::sort(loose.begin(), loose.end(), [](const row &a, const row &b) {
        return std::tie(a.seed, a.client, a.file, a.line) < std::tie(b.seed, b.client, b.file, b.line);
    });

    out.seeds.reserve(runs + loose.size());
    for (std::vector<std::int64_t> *v : {&out.wins, &out.droughts})
        v->reserve(rows);
    for (std::vector<double> *v : {&out.drought_p, &out.memory_p})
        v->reserve(rows);
    std::vector<row> seed_rows;
    const std::size_t trim_every = std::size_t{16} << 20;
    std::size_t freed = 0;  // since the heaps were last trimmed
    row first{};
    std::int64_t lag_seed = 0;  // the first seed scanned for lags
    for (std::size_t i = 0, l = 0; i < order.size() || l < loose.size();) {
        const std::int64_t seed = l == loose.size() || (i < order.size() && order[i].seed <= loose[l].seed)
                                      ? order[i].seed
                                      : loose[l].seed;
        seed_rows.clear();
        std::size_t parts = 0;
        for (; i < order.size() && order[i].seed == seed; i++, parts++) {
            stretch &c = stretches[order[i].stretch];
            run_rows(c, c.runs[order[i].run], before[order[i].stretch], seed_rows);
            if (--left[order[i].stretch] == 0) {
                freed += c.runs.size() * sizeof(seed_run) + c.values.size() * sizeof(client_values);
                std::vector<seed_run>().swap(c.runs);
                std::vector<client_values>().swap(c.values);
                std::vector<std::vector<std::int64_t>>().swap(c.pools);
                // The threads' heaps keep what is freed in their midst;
                // handed back, it makes room for the results as they grow.
                if (freed >= trim_every) {
                    malloc_trim(0);
                    freed = 0;
                }
            }
        }
        if (l < loose.size() && loose[l].seed == seed) {
            parts++;
            for (; l < loose.size() && loose[l].seed == seed; l++)
                seed_rows.push_back(loose[l]);
        }
        if (parts > 1)
            std::sort(seed_rows.begin(), seed_rows.end(), [](const row &a, const row &b) {
                return std::tie(a.client, a.file, a.line) < std::tie(b.client, b.file, b.line);
            });
        const row &lead = seed_rows.front();
        if (out.seeds.empty()) {
            first = lead;
            out.lotteries = first.lotteries;
        }
        if (!check_clients(files, seed_rows, first, why) || !check_pool(files, seed_rows, first, out, why) ||
            !check_wins(files, seed_rows, out.lotteries, why))
            return false;
        if (lead.max_lag != 0 && out.max_lag > 0 && lead.max_lag != out.max_lag) {
            why = where(files, lead) + "seed " + std::to_string(lead.seed) + " was scanned for lags up to " +
                  std::to_string(lead.max_lag) + "; seed " + std::to_string(lag_seed) + " up to " +
                  std::to_string(out.max_lag);
            return false;
        }
        if (out.max_lag == 0 && lead.max_lag != 0) {
            out.max_lag = static_cast<int>(lead.max_lag);
            lag_seed = lead.seed;
        }
        add_seed(seed_rows, out);
    }
    return true;
}

}  // namespace

bool read_per_seed(const std::vector<std::string> &files, results &out, std::string &why, bool &unreadable,
                   std::string &note)
{
    unreadable = false;
    if (!distinct(files, why)) {
        unreadable = true;
        return false;
    }
    std::vector<source> sources(files.size());
    bool waits_known = true;
    bool some_with_lags = false;
    std::string without_lags;  // the first file written without the lags' columns
    std::size_t most = 0;      // stretches at most: a pipe's are not known
    for (std::size_t file = 0; file < files.size(); file++) {
        source &s = sources[file];
        if (!open_source(files[file], s, why, unreadable))
            return false;
        if (!s.with_waits && waits_known) {
            waits_known = false;
            note = files[file] + ": written without the waits between wins: their figures are null";
        }
        some_with_lags = some_with_lags || s.with_lags;
        if (!s.with_lags && without_lags.empty())
            without_lags = files[file];
        if (!s.regular)
            most = SIZE_MAX;
        else if (most != SIZE_MAX)
            most += s.size / stretch_size + 1;
    }
    // Files written with the lags and without sum up, the lags' figures
    // unknown; where none has them, the study had no scan to speak of.
    if (some_with_lags && !without_lags.empty())
        note += (note.empty() ? "" : "; ") + without_lags + ": written without --lags: the lags' figures are null";
    reading all(sources);
    shared_waits shared;
    std::vector<thread_waits> pooled;
    read_stretches(all, most, shared, pooled);
    for (std::size_t file = 0; file < files.size(); file++)
        if (sources[file].error != 0) {
            why = files[file] + ": " + std::strerror(sources[file].error);
            unreadable = true;
            return false;
        }
    // Read as it changes, a file could give any rows; what was read of it
    // is not summed up.
    for (std::size_t file = 0; file < files.size(); file++)
        if (changed(sources[file])) {
            why = files[file] + ": " + changed_while_read;
            return false;
        }
    out = results{};
    out.waits_known = waits_known;
    if (!sum_up(files, all.stretches(), out, why))
        return false;
    if (some_with_lags && !without_lags.empty())
        out.max_lag = -1;
    // Every seed has the same clients, 1 to k, which the waits were added
    // under.
    out.pooled.resize(out.clients());
    if (out.waits_known) {
        for (const thread_waits &t : pooled)
            for (std::size_t k = 0; k < std::min(own_clients, out.clients()); k++) {
                out.pooled[k].complete.add(t.own[k].complete);
                out.pooled[k].unfinished.add(t.own[k].unfinished);
            }
        for (std::size_t k = own_clients; k < out.clients() && !shared.clients.empty(); k++)
            out.pooled[k] = std::move(shared.clients[k - own_clients]);
    }
    return true;
}

}  // namespace study
