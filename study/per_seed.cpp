#include "per_seed.h"

#include "lags.h"

#include "format.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <map>
#include <string_view>
#include <tuple>
#include <sched.h>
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

// A number in the shortest form that reads back exactly, as
// lottery::shortest() writes it; nothing where it is not finite.
void append_shortest(std::string &text, double x)
{
    char digits[64];
    if (std::isfinite(x))
        text.append(digits, std::to_chars(digits, digits + sizeof digits, x).ptr);
}

}  // namespace

void append_rows(std::string &text, const seed_result &s, std::int64_t lotteries, int max_lag,
                 const std::vector<client_row> &clients)
{
    // What every row of the seed has: its tests, and its strongest test
    // of lags after the waits.
    std::string tests;
    append_shortest(tests, s.chi_square);
    tests += ',';
    append_shortest(tests, s.p_value);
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
        append_shortest(lags, s.lag_p);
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
        append_shortest(text, static_cast<double>(c.wins) / static_cast<double>(lotteries));
        text += ',';
        append(text, c.drought);
        text += ',';
        append_shortest(text, c.drought_p);
        text += ',';
        text += tests;
        append_shortest(text, c.memory_chi);
        text += ',';
        append_shortest(text, c.memory_p);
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
    double drought_p, chi_square, p_value, memory_chi, memory_p;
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

const char *const crlf = "the line ends in a carriage return: the file has CR LF line ends, where its lines end in LF "
                         "alone";

// Reads one row; on a fault says what is wrong.  With `pooled`, the row
// has the waits' columns, and its waits are added there, read into
// `waits` (kept from row to row for its room).
bool parse(std::string_view line, row &r, std::string &why, std::map<std::int64_t, lottery::client_waits> *pooled,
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
        {whole(f[2], r.client, 1, most), "the client is not a whole number from 1"},
        {whole(f[3], r.tickets, 0, 1'000'000'000'000'000'000), "the tickets are not a whole number from 0"},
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
    r.memory_chi = r.memory_p = NAN;
    if (pooled == nullptr)
        return true;
    if (!real(f[10], r.memory_chi, 0, INFINITY)) {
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
    lottery::client_waits &pool = (*pooled)[r.client];
    for (const auto &[wait, n] : waits)
        pool.complete.add(wait, n);
    if (unfinished > 0)
        pool.unfinished.add(unfinished);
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

// A file's text: mapped where it is a regular file, else read whole (a
// pipe, a device).
class file_text {
public:
    file_text() = default;
    file_text(const file_text &) = delete;
    file_text &operator=(const file_text &) = delete;
    ~file_text()
    {
        if (map_ != nullptr)
            munmap(map_, size_);
    }

    // Returns 0, or the errno of a file that cannot be opened or read.
    int open(const char *path)
    {
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return errno;
        struct stat st {};
        int error = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
        if (error == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
            size_ = static_cast<std::size_t>(st.st_size);
            void *map = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
            if (map == MAP_FAILED) {
                error = errno;
            } else {
                map_ = map;
                madvise(map_, size_, MADV_SEQUENTIAL);
            }
        } else if (error == 0) {
            // Read as it comes; a first line longer than any header is no
            // header, and what follows it is not read (a device such as
            // /dev/zero never ends).
            char block[1 << 16];
            for (ssize_t n; (n = read(fd, block, sizeof block)) != 0;) {
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    error = errno;
                    break;
                }
                read_.append(block, static_cast<std::size_t>(n));
                if (read_.size() >= sizeof block && read_.find('\n') == std::string::npos)
                    break;
            }
        }
        close(fd);
        return error;
    }

    std::string_view text() const
    {
        return map_ != nullptr ? std::string_view(static_cast<const char *>(map_), size_) : std::string_view(read_);
    }

private:
    void *map_ = nullptr;
    std::size_t size_ = 0;
    std::string read_;
};

// A stretch of whole lines of one file's rows, read by one thread: its
// rows, the waits they add up to, and where its first fault is.
struct chunk {
    std::size_t file;
    std::string_view text;
    bool with_waits, with_lags;
    std::vector<row> rows;
    std::map<std::int64_t, lottery::client_waits> pooled;  // by client
    std::int64_t lines = 0;  // read, the faulty one among them
    std::string fault;
    bool in_order = true;    // its rows in order of seed and client
};

void read_chunk(chunk &c)
{
    lottery::wait_list waits;
    const char *text = c.text.data();
    const std::size_t size = c.text.size();
    for (std::size_t start = 0; start < size;) {
        const void *found = std::memchr(text + start, '\n', size - start);
        const std::size_t end = found != nullptr ? static_cast<std::size_t>(static_cast<const char *>(found) - text) : size;
        c.lines++;
        row r{};
        if (!parse(std::string_view(text + start, end - start), r, c.fault, c.with_waits ? &c.pooled : nullptr,
                   c.with_lags, waits))
            return;
        r.file = c.file;
        r.line = c.lines;
        if (!c.rows.empty() && std::tie(r.seed, r.client) < std::tie(c.rows.back().seed, c.rows.back().client))
            c.in_order = false;
        c.rows.push_back(r);
        start = end + 1;
    }
}

// The rows after the header, cut into stretches of about 8 MiB of whole
// lines.
void cut(std::size_t file, std::string_view body, bool with_waits, bool with_lags, std::vector<chunk> &chunks)
{
    const std::size_t step = std::size_t{8} << 20;
    for (std::size_t start = 0; start < body.size();) {
        std::size_t end = std::min(body.size(), start + step);
        if (end < body.size()) {
            const std::size_t newline = body.find('\n', end - 1);
            end = newline == std::string_view::npos ? body.size() : newline + 1;
        }
        chunks.push_back({file, body.substr(start, end - start), with_waits, with_lags, {}, {}, 0, {}, true});
        start = end;
    }
}

// Reads every chunk, on as many threads as there are processors to run on.
void read_chunks(std::vector<chunk> &chunks)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int processors = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    const std::size_t threads = std::min<std::size_t>(chunks.size(), static_cast<std::size_t>(std::clamp(processors, 1, 16)));
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t j; (j = next++) < chunks.size();)
            read_chunk(chunks[j]);
    };
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; t++)
        pool.emplace_back(work);
    work();
    for (std::thread &t : pool)
        t.join();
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
// waits' columns and the lags'; the rows after it are cut into chunks.
bool read_header(const std::string &name, std::size_t file, file_text &text, bool &with_waits, bool &with_lags,
                 std::vector<chunk> &chunks, std::string &why, bool &unreadable)
{
    if (const int error = text.open(name.c_str()); error != 0) {
        why = name + ": " + std::strerror(error);
        unreadable = true;
        return false;
    }
    const std::string_view all = text.text();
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
    with_lags = header == per_seed_header_with_lags;
    with_waits = with_lags || header == per_seed_header;
    if (!with_waits && header != per_seed_header_without_waits) {
        why = name + ": line 1: not the header of a per-seed file (" + per_seed_header + ")";
        return false;
    }
    if (newline != std::string_view::npos)
        cut(file, all.substr(newline + 1), with_waits, with_lags, chunks);
    return true;
}

// The rows of every chunk, numbered by their lines, in seed and client
// order and, for one seed and client given twice, in the files' order; or
// the first fault in the files' order, at its line.
bool collect(const std::vector<std::string> &files, std::vector<chunk> &chunks, std::vector<row> &rows,
             std::string &why)
{
    std::size_t count = 0;
    for (const chunk &c : chunks)
        count += c.rows.size();
    rows.reserve(count);
    bool in_order = true;
    std::int64_t line = 1;  // the last line before the chunk, in its file
    for (std::size_t j = 0; j < chunks.size(); j++) {
        chunk &c = chunks[j];
        if (j > 0 && chunks[j - 1].file != c.file)
            line = 1;
        if (!c.fault.empty()) {
            why = files[c.file] + ": line " + std::to_string(line + c.lines) + ": " + c.fault;
            return false;
        }
        in_order = in_order && c.in_order &&
                   (rows.empty() || c.rows.empty() ||
                    std::tie(c.rows.front().seed, c.rows.front().client) >= std::tie(rows.back().seed, rows.back().client));
        for (row &r : c.rows) {
            r.line += line;
            rows.push_back(r);
        }
        line += c.lines;
        std::vector<row>().swap(c.rows);
    }
    if (!in_order)
        std::stable_sort(rows.begin(), rows.end(), [](const row &a, const row &b) {
            return a.seed != b.seed ? a.seed < b.seed : a.client < b.client;
        });
    return true;
}

// The rows of one seed, rows[at] to rows[end - 1], are clients 1 to k, each
// once, of the first seed's lotteries, with one chi-square and p-value, and
// no client wins without tickets.  Run once per seed, this check and the
// two below are inlined: a call would cost more than they do.
[[gnu::always_inline]] inline bool check_clients(const std::vector<std::string> &files, const std::vector<row> &rows,
                                                 std::size_t at, std::size_t end, std::string &why)
{
    const row &first = rows.front(), &lead = rows[at];
    for (std::size_t j = at; j < end; j++) {
        const row &r = rows[j];
        const std::int64_t client = static_cast<std::int64_t>(j - at) + 1;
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
                                              std::size_t at, std::size_t end, results &out, std::string &why)
{
    const row &lead = rows[at];
    if (out.seeds.empty()) {
        std::int64_t total = 0;
        for (std::size_t j = at; j < end; j++) {
            out.tickets.push_back(rows[j].tickets);
            total += rows[j].tickets;
            if (total > 1'000'000'000'000'000'000) {
                why = where(files, rows[j]) + "the pool holds more than 10^18 tickets";
                return false;
            }
        }
        if (total == 0) {
            why = where(files, lead) + "the pool holds no tickets";
            return false;
        }
        return true;
    }
    bool pool = end - at == out.clients();
    for (std::size_t j = at; pool && j < end; j++)
        pool = rows[j].tickets == out.tickets[j - at];
    if (!pool) {
        std::vector<std::int64_t> these;
        for (std::size_t j = at; j < end; j++)
            these.push_back(rows[j].tickets);
        why = where(files, lead) + "seed " + std::to_string(lead.seed) + "'s pool (tickets " + tickets_text(these) +
              ") differs from seed " + std::to_string(rows.front().seed) + "'s (tickets " + tickets_text(out.tickets) +
              ")";
        return false;
    }
    return true;
}

[[gnu::always_inline]] inline bool check_wins(const std::vector<std::string> &files, const std::vector<row> &rows,
                                              std::size_t at, std::size_t end, std::int64_t lotteries, std::string &why)
{
    std::int64_t wins = 0;
    for (std::size_t j = at; j < end; j++)
        wins += rows[j].wins;
    if (wins != lotteries) {
        why = where(files, rows[end - 1]) + "seed " + std::to_string(rows[at].seed) + "'s wins add up to " +
              std::to_string(wins) + ", not to its " + std::to_string(lotteries) + " lotteries";
        return false;
    }
    return true;
}

void add_seed(const std::vector<row> &rows, std::size_t at, std::size_t end, results &out)
{
    const row &lead = rows[at];
    seed_result s;
    s.seed = static_cast<std::int32_t>(lead.seed);
    s.chi_square = lead.chi_square;
    s.p_value = lead.p_value;
    s.lag_a = static_cast<int>(lead.lag_a);
    s.lag_b = static_cast<int>(lead.lag_b);
    s.lag_p = lead.lag_p;
    out.seeds.push_back(s);
    for (std::size_t j = at; j < end; j++) {
        out.wins.push_back(rows[j].wins);
        out.droughts.push_back(rows[j].drought);
        out.drought_p.push_back(rows[j].drought_p);
        out.memory_p.push_back(rows[j].memory_p);
    }
}

// Every seed has the same clients, 1 to k, which the chunks' waits were
// added under.
void pool_waits(const std::vector<chunk> &chunks, results &out)
{
    out.pooled.resize(out.clients());
    if (!out.waits_known)
        return;
    for (const chunk &c : chunks)
        for (const auto &[client, w] : c.pooled) {
            lottery::client_waits &into = out.pooled[static_cast<std::size_t>(client - 1)];
            into.complete.add(w.complete);
            into.unfinished.add(w.unfinished);
        }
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
    std::vector<file_text> texts(files.size());
    std::vector<chunk> chunks;
    bool waits_known = true;
    bool some_with_lags = false;
    std::string without_lags;  // the first file written without the lags' columns
    for (std::size_t file = 0; file < files.size(); file++) {
        bool with_waits = false, lags = false;
        if (!read_header(files[file], file, texts[file], with_waits, lags, chunks, why, unreadable))
            return false;
        if (!with_waits && waits_known) {
            waits_known = false;
            note = files[file] + ": written without the waits between wins: their figures are null";
        }
        some_with_lags = some_with_lags || lags;
        if (!lags && without_lags.empty())
            without_lags = files[file];
    }
    // Files written with the lags and without sum up, the lags' figures
    // unknown; where none has them, the study had no scan to speak of.
    if (some_with_lags && !without_lags.empty())
        note += (note.empty() ? "" : "; ") + without_lags + ": written without --lags: the lags' figures are null";
    read_chunks(chunks);
    std::vector<row> rows;
    if (!collect(files, chunks, rows, why))
        return false;
    if (rows.empty()) {
        why = files.back() + ": no rows";
        return false;
    }
    out = results{};
    out.lotteries = rows.front().lotteries;
    out.waits_known = waits_known;
    std::int64_t lag_seed = 0;  // the first seed scanned for lags
    for (std::size_t at = 0; at < rows.size();) {
        std::size_t end = at;
        while (end < rows.size() && rows[end].seed == rows[at].seed)
            end++;
        if (!check_clients(files, rows, at, end, why) || !check_pool(files, rows, at, end, out, why) ||
            !check_wins(files, rows, at, end, out.lotteries, why))
            return false;
        if (rows[at].max_lag != 0 && out.max_lag > 0 && rows[at].max_lag != out.max_lag) {
            why = where(files, rows[at]) + "seed " + std::to_string(rows[at].seed) + " was scanned for lags up to " +
                  std::to_string(rows[at].max_lag) + "; seed " + std::to_string(lag_seed) + " up to " +
                  std::to_string(out.max_lag);
            return false;
        }
        if (out.max_lag == 0 && rows[at].max_lag != 0) {
            out.max_lag = static_cast<int>(rows[at].max_lag);
            lag_seed = rows[at].seed;
        }
        add_seed(rows, at, end, out);
        at = end;
    }
    if (some_with_lags && !without_lags.empty())
        out.max_lag = -1;
    pool_waits(chunks, out);
    return true;
}

}  // namespace study
