#include "per_seed.h"

#include "changing.h"
#include "lags.h"

#include "format.h"
#include "program.h"

#include <algorithm>
#include <array>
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

namespace {

// A whole number onto the text.
void append(std::string &text, std::int64_t n)
{
    char digits[24];
    text.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// A number in the shortest form that reads back exactly; NaN as nothing.
void append_real(std::string &text, double x)
{
    lottery::append_shortest(text, x, "");
}

// The groups of columns of a per-seed file: those every file has, the
// waits' (which files written before the waits were kept lack), the lags'
// (a study's with --lags) and the trace's hash (which files written
// before the hash was kept lack).  A kind of file is the groups it has,
// a bit each.
// A file of a pool that changed has the trials of each client's waits
// too, and the wait it ends with, in the lotteries it held tickets in.
enum group : unsigned { base = 0, with_waits = 1, with_lags = 2, with_hash = 4, with_pool = 8 };
using kind = unsigned;

// The kinds of file there are: the one written before the waits were
// kept, those written before the hash was, without and with --lags, and
// those a study writes, without and with --lags.
constexpr kind kinds[] = {base, with_waits, with_waits | with_lags, with_waits | with_hash,
                          with_waits | with_lags | with_hash, with_waits | with_hash | with_pool,
                          with_waits | with_lags | with_hash | with_pool};
constexpr std::size_t kind_count = std::size(kinds);

// The kind a study writes.
kind written(int max_lag, bool changing = false)
{
    return (max_lag > 0 ? with_waits | with_lags | with_hash : with_waits | with_hash) | (changing ? kind{with_pool} : kind{0});
}

// The first line of a pool's history, before the header.
const char *const history_title = "# pool history: a line for each lottery whose pool differs from the one before";

// A row as read back.
struct row {
    std::int64_t seed, lotteries, client, tickets, wins, drought;
    double drought_p, chi_square, p_value, memory_p;
    std::int64_t max_lag, lag_a, lag_b;  // 0 without the lags' columns; a and b 0 where not given
    double lag_p;
    trace_hash trace;  // {0, 0} without its column
    std::int64_t line;
    std::size_t file;
};

bool whole(std::string_view field, std::int64_t &v, std::int64_t lo, std::int64_t hi)
{
    return lottery::plain_whole_number(field, lo, hi, v);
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

// A trace's hash as 32 hexadecimal digits, its high 64 bits first.
void append_hash(std::string &text, const trace_hash &h)
{
    char digits[33];
    std::snprintf(digits, sizeof digits, "%016llx%016llx", static_cast<unsigned long long>(h.high),
                  static_cast<unsigned long long>(h.low));
    text += digits;
}

// The same read back: 32 digits 0-9 and a-f, as written.
bool read_hash(std::string_view field, trace_hash &h)
{
    if (field.size() != 32)
        return false;
    auto half = [&](std::string_view digits, std::uint64_t &v) {
        if (digits.find_first_not_of("0123456789abcdef") != std::string_view::npos)
            return false;
        const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 16);
        return ec == std::errc() && p == digits.data() + digits.size();
    };
    return half(field.substr(0, 16), h.high) && half(field.substr(16), h.low);
}

// What a row is written from: its seed's figures, and its client's (none
// where a column of the seed's is written once for all its rows).
struct row_figures {
    const seed_result &s;
    std::int64_t lotteries;
    int max_lag;
    std::int64_t client;
    const client_row *c;
};

// A row as it is read: the row, what its fields give that it keeps no
// place for, and what is wrong with it.
struct parse_state {
    row &r;
    lottery::wait_list &waits;  // kept from row to row for its room
    std::int64_t unfinished = 0;  // the lotteries after the last win
    std::string &why;
    // In a file of a changing pool, whose waits count only the lotteries
    // the client held tickets in.
    bool changing = false;
    // With the trials' column: the wait it ends with, and the trials.
    std::int64_t held_unfinished = 0;
    std::vector<lottery::held_run> &runs;
};

// A column of the per-seed file.  The rows of a kind of file are read in
// steps, the columns of each kind in turn: every field of the kind's
// columns is read into the row, then checked against those read before it.
struct column {
    const char *name;
    group in;      // the group it is of
    bool of_seed;  // the same in all its seed's rows
    void (*write)(std::string &text, const row_figures &w);
    // Reads the field into the row; null where the check does it all.
    bool (*read)(std::string_view field, parse_state &p);
    // What is wrong where the read fails; empty where the read says it.
    std::string fault;
    // Checks the field against the row, saying what is wrong; or null.
    bool (*check)(std::string_view field, parse_state &p);
};

constexpr std::int64_t most_lotteries = INT32_MAX;  // and wins, and longest drought

const char *const lags_fault =
    "the strongest test of lags is not lags A (and B) from 1 to the largest lag, A < B, and its p-value";

bool check_wins(std::string_view, parse_state &p)
{
    if (p.r.wins > p.r.lotteries || p.r.drought > p.r.lotteries) {
        p.why = "more wins or a longer drought than lotteries";
        return false;
    }
    return true;
}

bool check_share(std::string_view field, parse_state &p)
{
    double share = 0;
    if (!real(field, share, 0, 1) || field.empty() ||
        share != static_cast<double>(p.r.wins) / static_cast<double>(p.r.lotteries)) {
        p.why = "the observed share is not the wins over the lotteries";
        return false;
    }
    return true;
}

bool read_waits(std::string_view field, parse_state &p)
{
    p.waits.clear();
    return lottery::read_waits_text(field, p.waits, p.why);
}

// The waits must account for the row's wins, fit in its lotteries and
// give its longest drought, counting the stretch after the last win.
bool check_waits(std::string_view, parse_state &p)
{
    const row &r = p.r;
    // Waits and counts are below 2^63, so each pair's trials fit in 128
    // bits; their sum is checked against the lotteries as it grows.
    __extension__ typedef unsigned __int128 wide;
    std::int64_t count = 0, longest = -1;
    wide trials = 0;
    bool too_many = false;
    for (const auto &[wait, n] : p.waits) {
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
        p.why = "the waits count " + std::to_string(count) + " wins; the row has " + std::to_string(r.wins);
        return false;
    }
    if (too_many) {
        p.why = "the waits and their wins take more than the " + std::to_string(r.lotteries) + " lotteries";
        return false;
    }
    p.unfinished = r.lotteries - static_cast<std::int64_t>(trials);
    // Lotteries without tickets count in no wait: those after the last win
    // are not known, nor is the longest drought, which is the longest
    // wait at least.
    if (p.changing && longest <= r.drought)
        return true;
    if (std::max(longest, p.unfinished) != r.drought) {
        p.why = "the waits give a longest drought of " + std::to_string(std::max(longest, p.unfinished)) +
                "; the row has " + std::to_string(r.drought);
        return false;
    }
    return true;
}

// A lag of the seed's strongest test, empty (0) where none was counted.
bool read_lag(std::string_view field, std::int64_t &lag, std::int64_t lo, std::int64_t hi)
{
    lag = 0;
    return field.empty() || whole(field, lag, lo, hi);
}

// The seed's strongest test of lags is lags A (and B) and its adjusted
// p-value, or all three empty where no test was counted.
bool check_lags(std::string_view, parse_state &p)
{
    const row &r = p.r;
    if ((r.lag_a == 0 && r.lag_b == 0 && std::isnan(r.lag_p)) || (r.lag_a > 0 && !std::isnan(r.lag_p)))
        return true;
    p.why = lags_fault;
    return false;
}

// The trials as "UNFINISHED END:COUNT:TICKETS:TOTAL ...", each run a
// lottery::held_run.
bool read_trials(std::string_view field, parse_state &p)
{
    p.runs.clear();
    const std::size_t space = field.find(' ');
    if (!whole(field.substr(0, space), p.held_unfinished, 0, most_lotteries))
        return false;
    while (space != std::string_view::npos && !field.empty()) {
        field = field.substr(field.find(' ') + 1);
        const std::size_t end = field.find(' ');
        std::string_view run = field.substr(0, end);
        std::int64_t v[4] = {};
        for (int i = 0; i < 4; i++) {
            const std::size_t colon = i < 3 ? run.find(':') : run.size();
            if (colon == std::string_view::npos ||
                !whole(run.substr(0, colon), v[i], i == 1 ? -most_lotteries : 0,
                       i < 2 ? most_lotteries : 1'000'000'000'000'000'000))
                return false;
            run = colon < run.size() ? run.substr(colon + 1) : std::string_view();
        }
        if (v[3] <= 0 || v[2] > v[3])
            return false;
        p.runs.push_back({v[0], v[1], v[2], v[3]});
        if (end == std::string_view::npos)
            break;
    }
    return true;
}

// The per-seed file's columns, in the order of its fields.  A new column
// is a row here, at the end, and the files that have it a new kind after
// the others.
const column columns[] = {
    {"seed", base, true,
     [](std::string &t, const row_figures &w) { append(t, w.s.seed); },
     [](std::string_view f, parse_state &p) { return whole(f, p.r.seed, INT32_MIN, INT32_MAX); },
     "the seed is not a whole number in the signed 32-bit range", nullptr},
    {"lotteries", base, true,
     [](std::string &t, const row_figures &w) { append(t, w.lotteries); },
     [](std::string_view f, parse_state &p) { return whole(f, p.r.lotteries, 1, most_lotteries); },
     "the lotteries are not a whole number from 1 to 2147483647", nullptr},
    {"client", base, false,
     [](std::string &t, const row_figures &w) { append(t, w.client); },
     [](std::string_view f, parse_state &p) { return whole(f, p.r.client, 1, most_clients); },
     "the client is not a whole number from 1 to " + std::to_string(most_clients), nullptr},
    {"tickets", base, false,
     [](std::string &t, const row_figures &w) { append(t, w.c->tickets); },
     [](std::string_view f, parse_state &p) { return whole(f, p.r.tickets, 0, 1'000'000'000'000'000'000); },
     "the tickets are not a whole number from 0 to 10^18", nullptr},
    {"wins", base, false,
     [](std::string &t, const row_figures &w) { append(t, w.c->wins); },
     [](std::string_view f, parse_state &p) { return whole(f, p.r.wins, 0, most_lotteries); },
     "the wins are not a whole number from 0", check_wins},
    {"observed_share", base, false,
     [](std::string &t, const row_figures &w) {
         append_real(t, static_cast<double>(w.c->wins) / static_cast<double>(w.lotteries));
     },
     nullptr, "", check_share},
    {"longest_drought", base, false,
     [](std::string &t, const row_figures &w) { append(t, w.c->drought); },
     [](std::string_view f, parse_state &p) { return whole(f, p.r.drought, 0, most_lotteries); },
     "the longest drought is not a whole number from 0", nullptr},
    {"drought_p_value", base, false,
     [](std::string &t, const row_figures &w) { append_real(t, w.c->drought_p); },
     [](std::string_view f, parse_state &p) { return real(f, p.r.drought_p, 0, 1); },
     "the drought's p-value is not a number from 0 to 1", nullptr},
    {"chi_square", base, true,
     [](std::string &t, const row_figures &w) { append_real(t, w.s.chi_square); },
     [](std::string_view f, parse_state &p) { return real(f, p.r.chi_square, 0, INFINITY); },
     "the chi-square is not a number from 0", nullptr},
    {"p_value", base, true,
     [](std::string &t, const row_figures &w) { append_real(t, w.s.p_value); },
     [](std::string_view f, parse_state &p) { return real(f, p.r.p_value, 0, 1); },
     "the p-value is not a number from 0 to 1", nullptr},
    {"memory_chi_square", with_waits, false,
     [](std::string &t, const row_figures &w) { append_real(t, w.c->memory_chi); },
     [](std::string_view f, parse_state &) {
         double memory_chi = 0;  // the summary keeps the p-value alone
         return real(f, memory_chi, 0, INFINITY);
     },
     "the memory chi-square is not a number from 0", nullptr},
    {"memory_p_value", with_waits, false,
     [](std::string &t, const row_figures &w) { append_real(t, w.c->memory_p); },
     [](std::string_view f, parse_state &p) { return real(f, p.r.memory_p, 0, 1); },
     "the memory p-value is not a number from 0 to 1", nullptr},
    {"waits", with_waits, false,
     [](std::string &t, const row_figures &w) { t += w.c->waits; },
     read_waits,
     "", check_waits},
    {"max_lag", with_lags, true,
     [](std::string &t, const row_figures &w) { append(t, w.max_lag); },
     [](std::string_view f, parse_state &p) { return whole(f, p.r.max_lag, 1, lottery::max_lag); },
     "the largest lag is not a whole number from 1 to " + std::to_string(lottery::max_lag), nullptr},
    {"lag_a", with_lags, true,
     [](std::string &t, const row_figures &w) {
         if (w.s.lag_a > 0)
             append(t, w.s.lag_a);
     },
     [](std::string_view f, parse_state &p) { return read_lag(f, p.r.lag_a, 1, p.r.max_lag); },
     lags_fault, nullptr},
    {"lag_b", with_lags, true,
     [](std::string &t, const row_figures &w) {
         if (w.s.lag_b > 0)
             append(t, w.s.lag_b);
     },
     [](std::string_view f, parse_state &p) { return read_lag(f, p.r.lag_b, p.r.lag_a + 1, p.r.max_lag); },
     lags_fault, nullptr},
    {"lag_adjusted_p_value", with_lags, true,
     [](std::string &t, const row_figures &w) { append_real(t, w.s.lag_p); },
     [](std::string_view f, parse_state &p) { return real(f, p.r.lag_p, 0, 1); },
     lags_fault, check_lags},
    {"trace_hash", with_hash, true,
     [](std::string &t, const row_figures &w) { append_hash(t, w.s.trace); },
     [](std::string_view f, parse_state &p) { return read_hash(f, p.r.trace); },
     "the trace hash is not 32 hexadecimal digits (0-9, a-f)", nullptr},
    {"held_trials", with_pool, false,
     [](std::string &t, const row_figures &w) { t += w.c->trials; },
     read_trials,
     "the held trials are not \"UNFINISHED END:COUNT:TICKETS:TOTAL ...\" in whole numbers", nullptr},
};

constexpr std::size_t most_fields = std::size(columns);

// Whether a kind of file has the column.
bool present(const column &c, kind k)
{
    return (c.in & k) == c.in;
}

// A step of reading a row: a column's read or check of its field.
struct step {
    bool (*run)(std::string_view field, parse_state &p);
    std::size_t field;
    const std::string *fault;  // what is wrong where it fails, null where it says so itself
};

// A kind of file as the columns lay it out: its header, the fields of its
// rows, and the steps that read them.
struct layout {
    std::string header;
    std::size_t fields = 0;
    std::vector<step> steps;
};

// Each kind's layout.  Its steps take the columns group by group: first
// each column's read, in the order of the fields, then each one's check.
std::array<layout, kind_count> lay_out()
{
    std::array<layout, kind_count> all;
    for (std::size_t k = 0; k < kind_count; k++) {
        layout &l = all[k];
        std::size_t field[most_fields] = {};  // each column's place in the row
        for (std::size_t i = 0; i < most_fields; i++)
            if (present(columns[i], kinds[k])) {
                if (l.fields > 0)
                    l.header += ',';
                l.header += columns[i].name;
                field[i] = l.fields++;
            }
        for (const group g : {base, with_waits, with_lags, with_hash, with_pool}) {
            if ((kinds[k] & g) != g)
                continue;
            for (std::size_t i = 0; i < most_fields; i++)
                if (const column &c = columns[i]; c.in == g && c.read != nullptr)
                    l.steps.push_back({c.read, field[i], c.fault.empty() ? nullptr : &c.fault});
            for (std::size_t i = 0; i < most_fields; i++)
                if (const column &c = columns[i]; c.in == g && c.check != nullptr)
                    l.steps.push_back({c.check, field[i], nullptr});
        }
    }
    return all;
}

const std::array<layout, kind_count> layouts = lay_out();

const layout &layout_of(kind k)
{
    return layouts[static_cast<std::size_t>(std::find(kinds, kinds + kind_count, k) - kinds)];
}

}  // namespace

void append_rows(std::string &text, const seed_result &s, std::int64_t lotteries, int max_lag,
                 const std::vector<client_row> &clients, bool changing)
{
    const kind k = written(max_lag, changing);
    // The seed's own columns, the same in each of its rows, are written
    // once; each column's text is of_seed's bytes from starts[i] to ends[i].
    std::string of_seed;
    std::size_t starts[most_fields] = {}, ends[most_fields] = {};
    const row_figures seed{s, lotteries, max_lag, 0, nullptr};
    for (std::size_t i = 0; i < most_fields; i++)
        if (present(columns[i], k) && columns[i].of_seed) {
            starts[i] = of_seed.size();
            columns[i].write(of_seed, seed);
            ends[i] = of_seed.size();
        }
    std::size_t size = 0;
    for (const client_row &c : clients)
        size += 160 + c.waits.size() + c.trials.size() + of_seed.size();
    text.reserve(text.size() + size);
    for (std::size_t j = 0; j < clients.size(); j++) {
        const row_figures w{s, lotteries, max_lag, static_cast<std::int64_t>(j) + 1, &clients[j]};
        const char *comma = "";
        for (std::size_t i = 0; i < most_fields; i++) {
            if (!present(columns[i], k))
                continue;
            text += comma;
            comma = ",";
            if (columns[i].of_seed)
                text.append(of_seed, starts[i], ends[i] - starts[i]);
            else
                columns[i].write(text, w);
        }
        text += '\n';
    }
}

std::string per_seed_header(const std::vector<trace::stretch> &history, int max_lag)
{
    std::string text;
    if (history.size() > 1) {
        text = std::string(history_title) + "\n";
        for (const trace::stretch &s : history)
            text += history_line("# ", s) + "\n";
    }
    return text + layout_of(written(max_lag, history.size() > 1)).header + "\n";
}

per_seed_writer::per_seed_writer(FILE *f, std::int32_t first, int max_lag, bool header_later) : f_(f), next_(first)
{
    if (!header_later)
        write(per_seed_header({}, max_lag));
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
    // In a changing pool, each client's trials, by client from 1.
    std::map<std::int64_t, run_sums> held;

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

// Splits a line at its commas into f, which has room for most_fields;
// the number of fields, counting those past the room.
std::size_t split_fields(std::string_view line, std::string_view *f)
{
    std::size_t given = 0;
    for (std::size_t start = 0;;) {
        const std::size_t comma = line.find(',', start);
        if (given < most_fields)
            f[given] = line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        given++;
        if (comma == std::string_view::npos)
            return given;
        start = comma + 1;
    }
}

// Reads one row of a file of kind k; on a fault says what is wrong.  With
// the waits' columns, the row's waits are added to `pooled`, read into
// `waits` (kept from row to row for its room).
bool parse(std::string_view line, kind k, bool changing, row &r, std::string &why, thread_waits &pooled,
           lottery::wait_list &waits, std::vector<lottery::held_run> &runs)
{
    const layout &l = layout_of(k);
    if (line.empty()) {
        why = "the row is empty";
        return false;
    }
    if (line.back() == '\r') {
        why = crlf;
        return false;
    }
    std::string_view f[most_fields];
    if (const std::size_t given = split_fields(line, f); given != l.fields) {
        why = std::to_string(given) + " fields; a row has " + std::to_string(l.fields);
        return false;
    }
    // What the columns a file lacks leave: no memory test and no test of
    // lags.  Rows without the waits keep the lags' p-value at 0, as they
    // always have: a seed whose rows are in files with and without the
    // waits is told that its rows give different tests of lags.
    r.memory_p = NAN;
    r.max_lag = r.lag_a = r.lag_b = 0;
    r.lag_p = k == base ? 0 : NAN;
    r.trace = {};
    parse_state p{r, waits, 0, why, changing, 0, runs};
    for (const step &s : l.steps)
        if (!s.run(f[s.field], p)) {
            if (s.fault != nullptr)
                why = *s.fault;
            return false;
        }
    if ((k & with_pool) != 0) {
        pooled.add(r.client, waits, p.held_unfinished);
        add_runs(pooled.held[r.client], runs);
    } else if (k != base) {
        pooled.add(r.client, waits, p.unfinished);
    }
    return true;
}

bool same(double a, double b)
{
    return a == b || (std::isnan(a) && std::isnan(b));
}

// A file's rows after its header, handed out in chunks of whole lines:
// a regular file by ranges of bytes, each read by the thread that takes
// it through pread(2) into a buffer of its own (a mapping would end the
// program by SIGBUS where the file is cut short under it); anything else
// (a pipe) read as the chunks are taken.  So what a file holds is never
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

    kind file_kind = base;  // as its header says
    // The pool's history its first lines give, one stretch for a file
    // without them; and those lines.
    std::vector<trace::stretch> history;
    std::int64_t history_lines = 0;
    // A regular file: its size and last change when opened, where its rows
    // start and where the next chunk does, and whether it was found to
    // have changed since (shorter than it was, as a thread read it).
    bool regular = false;
    struct stat opened {};
    std::size_t size = 0, body = 0, at = 0;
    std::atomic<bool> changed = false;
    // Read: the file while it has more, what was read past the last
    // chunk, and the errno of a read that failed.
    int fd = -1;
    std::string left;
    std::atomic<int> error = 0;
};

// Chunks are of about 1 MiB: enough that a thread takes one rarely,
// few enough bytes that the threads' chunks together stay small.
constexpr std::size_t chunk_size = std::size_t{1} << 20;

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
void read_more(source &s, std::string &text)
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

// Reads on until `text` holds a chunk and the end of a line past it,
// the file has ended, or the line it ends in is longer than any row.
void read_pipe_chunk(source &s, std::string &text)
{
    const std::size_t newline = text.rfind('\n');
    std::size_t line = newline == std::string::npos ? 0 : newline + 1;  // where the last line starts
    while (s.fd >= 0 && (text.size() < chunk_size || line == 0) && text.size() - line <= longest_row) {
        const std::size_t had = text.size();
        read_more(s, text);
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

// A seed's rows as one chunk read them, clients 1 to n on consecutive
// lines (or, first in the chunk, k to n, going on from the chunk
// before), of one number of lotteries, one chi-square and p-value and one
// test of lags: what the summary keeps of them, and all it takes to give
// the rows back for the checks, which need every row of a seed at once.
// The lotteries, wins and droughts are at most 2^31 - 1, and a chunk's
// lines and rows are far fewer than 2^32.
struct seed_run {
    seed_result s;
    std::int32_t lotteries;
    std::uint32_t line;  // its first client's, counted in the chunk
    std::uint32_t at;    // its first client's values in the chunk's
    std::uint32_t clients, pool;  // the pool: the chunk's pools[pool]
    int max_lag;
};

// A client's numbers that the summary keeps.
struct client_values {
    std::int32_t wins, drought;
    double drought_p, memory_p;
};

// A chunk of whole lines of one file's rows, read by one thread: its
// seeds' runs, the pools they have, the rows that are no part of a run
// (a seed's clients out of order or apart), and where its first fault is.
struct chunk {
    std::size_t index, file;
    source *from;
    std::size_t begin = 0, end = 0;  // of a regular file: the bytes whose lines it reads
    std::string_view text;
    std::string read;  // the text, or more around it
    std::vector<seed_run> runs;
    std::vector<client_values> values;
    std::vector<std::vector<std::int64_t>> pools;
    std::vector<row> loose;
    std::int64_t first_client = 1;  // of the first run, which may go on the chunk before's last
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
           r.lag_a == u.s.lag_a && r.lag_b == u.s.lag_b && same(r.lag_p, u.s.lag_p) && r.trace == u.s.trace;
}

// The last run's pool: the one before it where they are the same.
void end_run(chunk &c, const std::vector<std::int64_t> &tickets)
{
    if (c.pools.empty() || c.pools.back() != tickets)
        c.pools.push_back(tickets);
    c.runs.back().pool = static_cast<std::uint32_t>(c.pools.size() - 1);
}

// Reads the chunk's rows into runs, and the rows of no run as they are,
// as long as the rows held so far over all chunks are no more than
// most_loose_rows.
void read_chunk_rows(chunk &c, thread_waits &pooled, std::atomic<std::size_t> &loose)
{
    const source &from = *c.from;
    lottery::wait_list waits;
    std::vector<lottery::held_run> trials;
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
        if (!parse(std::string_view(text + start, end - start), from.file_kind, from.history.size() > 1, r, c.fault,
                   pooled, waits, trials))
            break;
        r.file = c.file;
        r.line = c.lines;
        if (in_run && goes_on(c.runs.back(), c.runs.size() == 1 ? c.first_client : 1, r)) {
            c.runs.back().clients++;
            tickets.push_back(r.tickets);
        } else {
            if (in_run)
                end_run(c, tickets);
            // The chunk's first row may go on a seed that the chunk
            // before cut off: it starts a run too.
            in_run = r.client == 1 || c.lines == 1;
            if (in_run) {
                if (c.lines == 1)
                    c.first_client = r.client;
                seed_result s{static_cast<std::int32_t>(r.seed), r.chi_square, r.p_value, static_cast<int>(r.lag_a),
                              static_cast<int>(r.lag_b), r.lag_p, r.trace};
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

// The lines of a regular file that start in a chunk's bytes, read into
// the thread's buffer with the byte before them (whether a line starts
// right at the first) and on past their end to the end of the last line,
// as far as the longest row.  A file found shorter than it was, or a read
// that fails, leaves the chunk empty and ends the reading: the source
// tells which, before any fault of its rows.
void read_range(chunk &c, std::string &text)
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
            text.clear();  // no line starts here: the one before goes on past the chunk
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

// The chunks of every file in turn, taken by the threads that read
// them; none past the first found faulty, whose fault is the one told.
class chunk_queue {
public:
    explicit chunk_queue(std::vector<source> &sources) : sources_(sources) {}

    // The next chunk, or null where none is left; a regular file's is
    // its bytes, for the thread that takes it to read.
    chunk *next()
    {
        std::lock_guard<std::mutex> lock(m_);
        for (; file_ < sources_.size() && chunks_.size() <= faulty_; file_++) {
            source &s = sources_[file_];
            std::string read;
            std::size_t begin = 0, end = 0;
            if (s.regular && s.at < s.size) {
                begin = s.at;
                end = std::min(s.size, begin + chunk_size);
                s.at = end;
            } else if (!s.regular && (s.fd >= 0 || !s.left.empty())) {
                read = std::move(s.left);
                s.left.clear();
                read_pipe_chunk(s, read);
                if (s.fd >= 0) {
                    const std::size_t cut = read.rfind('\n') + 1;
                    // A line longer than any row is the chunk's last,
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
            chunk &c = chunks_.emplace_back();
            c.index = chunks_.size() - 1;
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

    // The chunk is read: a faulty one ends the reading after it, and
    // its text is let go.
    void done(chunk &c)
    {
        if (!c.fault.empty()) {
            std::lock_guard<std::mutex> lock(m_);
            faulty_ = std::min(faulty_, c.index);
        }
        std::string().swap(c.read);
        c.text = {};
    }

    std::deque<chunk> &chunks() { return chunks_; }
    std::atomic<std::size_t> loose = 0;  // the rows of no run, over every chunk

private:
    std::vector<source> &sources_;
    std::mutex m_;  // guards what follows
    std::deque<chunk> chunks_;  // in the files' order
    std::size_t file_ = 0;
    std::size_t faulty_ = SIZE_MAX;  // the first chunk found faulty
};

// Reads every chunk, on as many threads as there are processors to run
// on, each pooling the waits of the rows it reads.
void read_chunks(chunk_queue &all, std::size_t most, shared_waits &shared, std::vector<thread_waits> &pooled)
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
            // A regular file's chunks are read into one buffer the thread keeps.
            std::string buffer;
            buffer.reserve(chunk_size + (std::size_t{1} << 17));
            while (chunk *c = all.next()) {
                if (c->from->regular)
                    read_range(*c, buffer);
                if (c->fault.empty())
                    read_chunk_rows(*c, pooled[t], all.loose);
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
    // it started read every chunk between them.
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

// Where the header ends in the text of a file's start: past the pool's
// history lines, "# ..." each, and the line after them; npos where that
// line has not ended yet.
std::size_t header_end(std::string_view all)
{
    std::size_t at = 0;
    for (;;) {
        const std::size_t newline = all.find('\n', at);
        if (newline == std::string_view::npos)
            return newline;
        if (all[at] != '#')
            return newline;
        at = newline + 1;
    }
}

// The history lines' most bytes: a pool of 10,000 clients of ten digits
// changed at a hundred lotteries.
constexpr std::size_t most_history = std::size_t{16} << 20;

// Reads the pool's history from a file's first lines: the line
// history_title, then a line "# pool from lottery L: T1 T2 ..." for each
// stretch, from lottery 1 on, each later than the one before.  On a fault
// says why, "line N: ...".
bool read_history(std::string_view lines, source &s, std::string &why)
{
    std::int64_t line = 0;
    auto fault = [&](const std::string &what) {
        why = "line " + std::to_string(line) + ": " + what;
        return false;
    };
    for (std::size_t at = 0; at < lines.size();) {
        const std::size_t newline = lines.find('\n', at);
        const std::string_view text = lines.substr(at, newline - at);
        at = newline + 1;
        line++;
        if (line == 1) {
            if (text != history_title)
                return fault("not the title of a pool's history (" + std::string(history_title) + ")");
            continue;
        }
        std::string what;
        if (!read_history_line(text, "# ", most_lotteries, 0, s.history, what))
            return fault(what);
    }
    s.history_lines = line;
    return true;
}

// Opens a file and reads its header, which says whether its rows have the
// waits' columns and the lags', after the pool's history where it
// changed; the rows after it are left for the chunks.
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
        // A pool's history before the header may take more.
        if (s.left.starts_with('#') && header_end(s.left) == std::string::npos && s.size > s.left.size())
            read_at(s, s.left, s.left.size(), std::min(s.size, most_history) - s.left.size());
        error = s.error;
    } else if (error == 0) {
        // Read as it comes, up to the header's end; a first line longer
        // than any header is no header, and what follows it is not read (a
        // device such as /dev/zero never ends).
        while (s.fd >= 0 && header_end(s.left) == std::string::npos &&
               s.left.size() < (s.left.starts_with('#') ? most_history : std::size_t{1} << 16))
            read_more(s, s.left);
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
    std::size_t newline = all.find('\n'), start = 0;
    if (all.starts_with('#')) {
        newline = header_end(all);
        start = all.rfind('\n', newline == std::string_view::npos ? std::string_view::npos : newline - 1);
        start = start == std::string_view::npos ? 0 : start + 1;
        if (newline == std::string_view::npos || !read_history(all.substr(0, start), s, why)) {
            why = name + ": " + (newline == std::string_view::npos ? "the pool's history has no header after it" : why);
            return false;
        }
    }
    const std::string header_line = "line " + std::to_string(s.history_lines + 1) + ": ";
    std::string_view header = all.substr(start, newline == std::string_view::npos ? newline : newline - start);
    if (header.starts_with("\xef\xbb\xbf")) {
        why = name + ": " + header_line + "the file begins with a byte order mark (U+FEFF), where a per-seed file is plain ASCII";
        return false;
    }
    if (header.ends_with('\r')) {
        why = name + ": " + header_line + crlf;
        return false;
    }
    std::size_t k = 0;
    while (k < kind_count && header != layouts[k].header)
        k++;
    if (k == kind_count) {
        why = name + ": " + header_line + "not the header of a per-seed file (" + layout_of(written(0)).header + ")";
        return false;
    }
    s.file_kind = kinds[k];
    if (((s.file_kind & with_pool) != 0) != (s.history.size() > 1)) {
        why = name + ": " + header_line + "the held trials' column goes with a pool's history, and only with one";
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
        if (r.trace != lead.trace) {
            why = where(files, r) + "seed " + std::to_string(r.seed) + "'s rows give different trace hashes";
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
    s.trace = lead.trace;
    out.seeds.push_back(s);
    for (const row &r : rows) {
        out.wins.push_back(r.wins);
        out.droughts.push_back(r.drought);
        out.drought_p.push_back(r.drought_p);
        out.memory_p.push_back(r.memory_p);
    }
}

// A run's rows back, numbered by their lines in the file, onto `rows`.
void run_rows(const chunk &c, const seed_run &u, std::int64_t before, std::vector<row> &rows)
{
    const std::int64_t first = &u == &c.runs.front() ? c.first_client : 1;
    for (std::size_t i = 0; i < u.clients; i++) {
        const client_values &v = c.values[u.at + i];
        rows.push_back({u.s.seed, u.lotteries, first + static_cast<std::int64_t>(i), c.pools[u.pool][i], v.wins,
                        v.drought, v.drought_p, u.s.chi_square, u.s.p_value, v.memory_p, u.max_lag, u.s.lag_a,
                        u.s.lag_b, u.s.lag_p, u.s.trace, before + u.line + static_cast<std::int64_t>(i), c.file});
    }
}

// Where a run is, for the order of seeds.
struct place {
    std::int32_t seed;
    std::uint32_t run;
    std::size_t chunk;
};

// The last line before each chunk in its file, and the runs and rows
// there are in all; the first fault in the files' order, at its line.
bool count_lines(const std::vector<std::string> &files, const std::deque<chunk> &chunks,
                 std::vector<std::int64_t> &before, std::size_t &runs, std::size_t &rows, std::string &why)
{
    before.assign(chunks.size(), 0);
    runs = rows = 0;
    std::int64_t line = 1;
    for (std::size_t j = 0; j < chunks.size(); j++) {
        const chunk &c = chunks[j];
        if (j == 0 || chunks[j - 1].file != c.file)
            line = 1 + c.from->history_lines;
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
    return true;
}

// The chunks' rows given back seed by seed in order of seed, each
// seed's in order of client and, for one client given twice, in the
// files' order.  Each chunk's runs are let go as the last of them is
// given back.
class seed_order {
public:
    seed_order(std::deque<chunk> &chunks, const std::vector<std::int64_t> &before, std::size_t runs)
        : chunks_(chunks), before_(before), left_(chunks.size())
    {
        order_.reserve(runs);
        for (std::size_t j = 0; j < chunks_.size(); j++) {
            chunk &c = chunks_[j];
            for (std::size_t i = 0; i < c.runs.size(); i++)
                order_.push_back({c.runs[i].s.seed, static_cast<std::uint32_t>(i), j});
            left_[j] = c.runs.size();
            for (row &r : c.loose) {
                r.line += before_[j];
                loose_.push_back(r);
            }
            std::vector<row>().swap(c.loose);
        }
        auto by_seed = [](const place &a, const place &b) { return a.seed < b.seed; };
        if (!std::is_sorted(order_.begin(), order_.end(), by_seed))
            std::stable_sort(order_.begin(), order_.end(), by_seed);
        std::sort(loose_.begin(), loose_.end(), [](const row &a, const row &b) {
            return std::tie(a.seed, a.client, a.file, a.line) < std::tie(b.seed, b.client, b.file, b.line);
        });
    }

    // The seeds there are at most: a run or a loose row each.
    std::size_t most_seeds() const { return order_.size() + loose_.size(); }

    // The next seed's rows, false where none is left.
    bool next(std::vector<row> &rows)
    {
        if (i_ == order_.size() && l_ == loose_.size())
            return false;
        const std::int64_t seed = l_ == loose_.size() || (i_ < order_.size() && order_[i_].seed <= loose_[l_].seed)
                                      ? order_[i_].seed
                                      : loose_[l_].seed;
        rows.clear();
        std::size_t parts = 0;
        for (; i_ < order_.size() && order_[i_].seed == seed; i_++, parts++) {
            chunk &c = chunks_[order_[i_].chunk];
            run_rows(c, c.runs[order_[i_].run], before_[order_[i_].chunk], rows);
            if (--left_[order_[i_].chunk] == 0)
                let_go(c);
        }
        if (l_ < loose_.size() && loose_[l_].seed == seed) {
            parts++;
            for (; l_ < loose_.size() && loose_[l_].seed == seed; l_++)
                rows.push_back(loose_[l_]);
        }
        if (parts > 1)
            std::sort(rows.begin(), rows.end(), [](const row &a, const row &b) {
                return std::tie(a.client, a.file, a.line) < std::tie(b.client, b.file, b.line);
            });
        return true;
    }

private:
    void let_go(chunk &c)
    {
        freed_ += c.runs.size() * sizeof(seed_run) + c.values.size() * sizeof(client_values);
        std::vector<seed_run>().swap(c.runs);
        std::vector<client_values>().swap(c.values);
        std::vector<std::vector<std::int64_t>>().swap(c.pools);
        // The threads' heaps keep what is freed in their midst; handed
        // back, it makes room for the results as they grow.
        if (freed_ >= trim_every) {
            malloc_trim(0);
            freed_ = 0;
        }
    }

    static constexpr std::size_t trim_every = std::size_t{16} << 20;
    std::deque<chunk> &chunks_;
    const std::vector<std::int64_t> &before_;
    std::vector<place> order_;
    std::vector<std::size_t> left_;  // runs not yet given back
    std::vector<row> loose_;
    std::size_t i_ = 0, l_ = 0;  // the next run in order_, and the next row in loose_
    std::size_t freed_ = 0;      // since the heaps were last trimmed
};

// A seed's rows, checked against the first seed's (`first`, its lead row)
// and its scan of lags against the first seed scanned (`lag_seed`), go
// on the results.
bool take_seed(const std::vector<std::string> &files, const std::vector<row> &rows, row &first,
               std::int64_t &lag_seed, results &out, std::string &why)
{
    const row &lead = rows.front();
    if (out.seeds.empty()) {
        first = lead;
        out.lotteries = first.lotteries;
    }
    if (!check_clients(files, rows, first, why) || !check_pool(files, rows, first, out, why) ||
        !check_wins(files, rows, out.lotteries, why))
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
    add_seed(rows, out);
    return true;
}

// The chunks' rows summed up seed by seed in order of seed; the first
// fault in the files' order, at its line, or the first that the checks of
// a seed find, in order of seed.
bool merge_seeds(const std::vector<std::string> &files, std::deque<chunk> &chunks, results &out, std::string &why)
{
    std::vector<std::int64_t> before;
    std::size_t runs = 0, rows = 0;
    if (!count_lines(files, chunks, before, runs, rows, why))
        return false;
    seed_order seeds(chunks, before, runs);
    out.seeds.reserve(seeds.most_seeds());
    for (std::vector<std::int64_t> *v : {&out.wins, &out.droughts})
        v->reserve(rows);
    for (std::vector<double> *v : {&out.drought_p, &out.memory_p})
        v->reserve(rows);
    std::vector<row> seed_rows;
    row first{};
    std::int64_t lag_seed = 0;  // the first seed scanned for lags
    while (seeds.next(seed_rows))
        if (!take_seed(files, seed_rows, first, lag_seed, out, why))
            return false;
    return true;
}

// Every file must give the same history of the pool, or none.
bool same_histories(const std::vector<std::string> &files, const std::vector<source> &sources, std::string &why)
{
    const std::vector<trace::stretch> &first = sources.front().history;
    for (std::size_t file = 1; file < files.size(); file++) {
        const std::vector<trace::stretch> &h = sources[file].history;
        std::int64_t at = 0;
        if (h.empty() != first.empty() || (!h.empty() && h.front().tickets.size() != first.front().tickets.size()))
            at = 1;
        else if (!h.empty())
            at = first_difference(first, h, std::max(first.back().from, h.back().from) + 1);
        if (at != 0) {
            why = files[file] + ": its pool's history differs from " + files.front() + "'s" +
                  (h.empty() || first.empty() ? std::string(" (one has none)") : " from lottery " + std::to_string(at));
            return false;
        }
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
    bool some_with_hash = false;
    std::string without_hash;  // the first file written without the trace hash
    std::size_t most = 0;      // chunks at most: a pipe's are not known
    for (std::size_t file = 0; file < files.size(); file++) {
        source &s = sources[file];
        if (!open_source(files[file], s, why, unreadable))
            return false;
        if (s.file_kind == base && waits_known) {
            waits_known = false;
            note = files[file] + ": written without the waits between wins: their figures are null";
        }
        some_with_lags = some_with_lags || (s.file_kind & with_lags) != 0;
        if ((s.file_kind & with_lags) == 0 && without_lags.empty())
            without_lags = files[file];
        some_with_hash = some_with_hash || (s.file_kind & with_hash) != 0;
        if ((s.file_kind & with_hash) == 0 && without_hash.empty())
            without_hash = files[file];
        if (!s.regular)
            most = SIZE_MAX;
        else if (most != SIZE_MAX)
            most += s.size / chunk_size + 1;
    }
    if (!same_histories(files, sources, why))
        return false;
    // Files written with the lags and without sum up, the lags' figures
    // unknown; where none has them, the study had no scan to speak of.
    if (some_with_lags && !without_lags.empty())
        note += (note.empty() ? "" : "; ") + without_lags + ": written without --lags: the lags' figures are null";
    // So do files with the traces' hashes and without: how many distinct
    // traces the seeds gave is not known then, nor where none has them.
    if (some_with_hash && !without_hash.empty())
        note += (note.empty() ? "" : "; ") + without_hash +
                ": written without the traces' hashes: the count of distinct traces is null";
    chunk_queue all(sources);
    shared_waits shared;
    std::vector<thread_waits> pooled;
    read_chunks(all, most, shared, pooled);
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
    out.traces_known = without_hash.empty();
    if (!merge_seeds(files, all.chunks(), out, why))
        return false;
    if (const std::vector<trace::stretch> &history = sources.front().history; history.size() > 1) {
        if (out.tickets != history.front().tickets) {
            why = files.front() + ": the rows' tickets (" + tickets_text(out.tickets) + ") are not the first pool's (" +
                  tickets_text(history.front().tickets) + ")";
            return false;
        }
        out.pools = history;
    }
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
    if (!out.pools.empty()) {
        std::vector<run_sums> held(out.clients());
        for (const thread_waits &t : pooled)
            for (const auto &[client, sums] : t.held)
                if (static_cast<std::size_t>(client) <= held.size())
                    add_runs(held[static_cast<std::size_t>(client) - 1], sums);
        for (const run_sums &sums : held)
            out.held.push_back(runs_of(sums));
    }
    return true;
}

}  // namespace study
