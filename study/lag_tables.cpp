/*
 * Writes the counts behind a study's scan of lags as a text file, and reads such files back to sum
 * them into one pooled scan. The writer and read_lines follow the same order: two fixed lines, the
 * shape, the pool's history, a header, then one line per test; a change to one needs the same
 * change in the other. read_lag_tables parses every file first, then has misfit compare them with
 * the per-seed results, and sums them last. A file that cannot be read or parsed is an error,
 * while files that do not fit the results merely leave the pooled scan out, with a note.
 */
#include "lag_tables.h"

#include "changing.h"
#include "format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace study {

namespace {

// These strings are the format itself: the writer prints them and read_lines compares whole lines
// with them, so changing one makes files written before the change unreadable.
const char magic[] = "lottery-study lag tables";
const char seeds_header[] = "first_seed,last_seed,lotteries,tickets,max_lag,categories,trials";
const char tests_header[] = "lag_a,lag_b,counts";
// This header is also the sole sign in the file that the tests' lines have a fourth field.
const char changing_header[] = "lag_a,lag_b,counts,share_sums";
// The lines history_line gives to write_lag_tables must begin with these words, or read_lines
// would take the first of them for the tests' header and refuse the file.
const char history_lead[] = "pool from lottery ";

// "lags 3,31" or "lag 7", as the file's lines name them.
std::string lottery_lags(int a, int b)
{
    // A b of 0 stands for a test of the single lag a, here as in read_test and write_lag_tables.
    // It cannot be mistaken for a lag, as lags start at 1.
    std::string s = b == 0 ? "lag " : "lags ";
    s += std::to_string(a);
    if (b != 0) {
        s += ',';
        s += std::to_string(b);
    }
    return s;
}

// The number of counts in the table of a single lag; a pair of lags has k times as many. With 3
// categories that is 9 and 27.
std::size_t single_size(int k) { return static_cast<std::size_t>(k) * static_cast<std::size_t>(k); }

// What a file says: its seeds, lotteries and pool, the pool's history
// where it changed, and its tables (max_lag 0 where not known).
struct tables_file {
    std::int64_t first = 0, last = 0, lotteries = 0;
    std::vector<std::int64_t> tickets;
    std::vector<trace::stretch> history;
    bool sums = false;  // whether the tests' lines hold sums of shares
    lottery::lag_tables tables;
};

// Empty parts are kept, so a line with n separators gives n + 1 parts and an empty line gives one
// empty part; the checks on field counts rely on this. The parts are views into the caller's text,
// which has to outlive them.
std::vector<std::string_view> split(std::string_view line, char at)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const std::size_t i = line.find(at);
        parts.push_back(line.substr(0, i));
        if (i == std::string_view::npos)
            return parts;
        line.remove_prefix(i + 1);
    }
}

// Both bounds are allowed values: read_test passes the same number as lo and hi to demand exactly
// that lag.
bool whole(std::string_view s, std::int64_t &v, std::int64_t lo, std::int64_t hi)
{
    return lottery::plain_whole_number(s, lo, hi, v);
}

// A sum of shares written plainly, from 0 to most.
bool whole_sum(std::string_view s, lottery::share_sum &v, lottery::share_sum most)
{
    // Refusing an empty field and leading zeros leaves one way to write each number, the one
    // share_sum_text produces; "0" itself passes.
    if (s.empty() || (s.size() > 1 && s[0] == '0'))
        return false;
    v = 0;
    for (char d : s) {
        // Comparing with a tenth of the limit before multiplying keeps v * 10 from passing the
        // limit, let alone overflowing. With a limit of 25, "31" stops here at its second digit,
        // as 3 is above 2, while "26" gets through and is refused by the test after the addition.
        if (d < '0' || d > '9' || v > most / 10)
            return false;
        v = v * 10 + (d - '0');
        if (v > most)
            return false;
    }
    return true;
}

// The digits come out lowest first and are turned round at the end: 507 is stored as 7, 0, 5. A
// 128-bit number has at most 39 digits, so 40 places suffice up to that width. The loop tests at
// its end so that zero still yields one digit.
std::string share_sum_text(lottery::share_sum v)
{
    char digits[40];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
        v /= 10;
    } while (v > 0);
    return std::string(std::make_reverse_iterator(digits + n), std::make_reverse_iterator(digits));
}

// The line of seeds, lotteries, pool and the tables' shape.
bool read_shape(std::string_view line, tables_file &t, std::string &what)
{
    const std::vector<std::string_view> f = split(line, ',');
    // The message is set before the checks so that each early return carries it. After a success
    // it is left over and means nothing; callers read it on failure alone.
    what = "the seeds, lotteries, pool and tables are not as a study writes them";
    // The fields are read from left to right, and the last seed's lower bound is the first seed
    // just read, so a range that runs backwards is refused. Bounding the seeds and lotteries to 32
    // bits also keeps the products in misfit within 64.
    if (f.size() != 7 || !whole(f[0], t.first, INT32_MIN, INT32_MAX) || !whole(f[1], t.last, t.first, INT32_MAX) ||
        !whole(f[2], t.lotteries, 1, INT32_MAX))
        return false;
    for (std::string_view n : split(f[3], ' ')) {
        std::int64_t tickets;
        if (!whole(n, tickets, 0, INT32_MAX))
            return false;
        t.tickets.push_back(tickets);
    }
    // Three empty fields are how the writer says that it has no tables. max_lag then keeps its 0,
    // which misfit reports later; the file itself is still well formed.
    if (f[4].empty() && f[5].empty() && f[6].empty())
        return true;
    std::int64_t lags, k;
    if (!whole(f[4], lags, 1, lottery::max_lag) || !whole(f[5], k, 0, 4) || !whole(f[6], t.tables.trials, 0, INT64_MAX))
        return false;
    t.tables.max_lag = static_cast<int>(lags);
    t.tables.k = static_cast<int>(k);
    // The length of every test's line follows from k, so a k that does not match the grouping of
    // this pool is refused before any counts are read.
    if (t.tables.k != static_cast<int>(lottery::group_for_lags(t.tickets).clients.size())) {
        what = "the categories are not those of the pool";
        return false;
    }
    return true;
}

// A row's sums of shares, one a count: each at most the row's trials
// times a whole share.
bool read_share_sums(std::string_view field, std::size_t n, tables_file &t, std::string &what)
{
    // Must run after read_test has appended the same test's n counts, because the limit for each
    // sum comes from them.
    lottery::lag_tables &g = t.tables;
    const std::vector<std::string_view> sums = split(field, ' ');
    // The counts of this test are the last n in the vector, so they begin at its size less n.
    const std::size_t k = static_cast<std::size_t>(g.k), at = g.counts.size() - n;
    what = "the sums of shares are not " + std::to_string(n) +
           " whole numbers from 0 to their row's trials times 2^" + std::to_string(lottery::share_bits);
    if (sums.size() != n)
        return false;
    for (std::size_t i = 0; i < n; i++) {
        lottery::share_sum row = 0;
        // Dividing and multiplying by k rounds i down to the start of its row: with k = 3, cell 7
        // belongs to the row of cells 6, 7 and 8. The sum of those counts is the row's trials, and
        // no share exceeds a whole one.
        for (std::size_t c = i / k * k; c < i / k * k + k; c++)
            row += g.counts[at + c];
        lottery::share_sum v;
        if (!whole_sum(sums[i], v, row << lottery::share_bits))
            return false;
        g.chances.push_back(v);
    }
    return true;
}

// A test's line: its lags, then its counts, which add up to the trials,
// and where the pool changed, their sums of shares.
bool read_test(std::string_view line, int a, int b, tables_file &t, std::string &what)
{
    const lottery::lag_tables &g = t.tables;
    const std::vector<std::string_view> f = split(line, ',');
    std::int64_t fa = 0, fb = 0;
    const std::size_t fields = t.sums ? 4 : 3;
    // The lags in the line have to be exactly those expected next, and a single lag must leave the
    // second field empty. A missing, repeated or misplaced test is caught here.
    if (f.size() != fields || !whole(f[0], fa, a, a) || !(b == 0 ? f[1].empty() : whole(f[1], fb, b, b))) {
        what = "not the test of " + lottery_lags(a, b) + ", the next one";
        return false;
    }
    const std::size_t n = single_size(g.k) * (b == 0 ? 1 : static_cast<std::size_t>(g.k));
    const std::vector<std::string_view> counts = split(f[2], ' ');
    std::int64_t sum = 0;
    // split returns at least one part, so the loop runs at least once and a wrong number of counts
    // is found before the first is stored. The addition is checked for overflow because trials may
    // be as large as INT64_MAX.
    for (std::string_view c : counts) {
        std::int64_t v;
        if (counts.size() != n || !whole(c, v, 0, g.trials) || __builtin_add_overflow(sum, v, &sum)) {
            what = "the counts are not " + std::to_string(n) + " whole numbers from 0 to the trials";
            return false;
        }
        t.tables.counts.push_back(v);
    }
    // Each trial falls in one cell of a test's table, so the counts of any test add up to the same
    // total.
    if (sum != g.trials) {
        what = "the counts do not add up to the trials";
        return false;
    }
    return fields == 3 || read_share_sums(f[3], n, t, what);
}

// line_number counts from 1 and is set ahead of each check, so that on failure read_file can name
// the line at fault.
bool read_lines(std::string_view text, tables_file &t, std::string &what, std::size_t &line_number)
{
    std::vector<std::string_view> lines = split(text, '\n');
    // Text that ends in a newline splits into lines and one empty part, which is dropped below; a
    // last part with anything in it means that the file was cut short. An empty file passes this
    // test and fails at the first fixed line.
    if (lines.empty() || !lines.back().empty()) {
        line_number = lines.size();
        what = "the file does not end in a whole line";
        return false;
    }
    lines.pop_back();
    const char *headers[] = {magic, seeds_header};
    for (std::size_t i = 0; i < 2; i++) {
        line_number = i + 1;
        if (lines.size() <= i || lines[i] != headers[i]) {
            what = std::string("not \"") + headers[i] + "\"";
            return false;
        }
    }
    line_number = 3;
    if (lines.size() < 3 || !read_shape(lines[2], t, what))
        return false;
    std::size_t next = 3;
    for (; next < lines.size() && lines[next].starts_with(history_lead); next++) {
        line_number = next + 1;
        if (!read_history_line(lines[next], "", INT64_MAX, t.tickets.size(), t.history, what))
            return false;
    }
    // A history of one pool is no change; sums of shares come with a
    // history, where the categories' shares changed.
    line_number = next + 1;
    if (t.history.size() == 1) {
        what = "a history of one pool";
        return false;
    }
    // The header for sums of shares is accepted only after a history. With a history either header
    // will do, and the choice decides whether read_test expects four fields or three.
    t.sums = !t.history.empty() && next < lines.size() && lines[next] == changing_header;
    if (!t.sums && (next >= lines.size() || lines[next] != tests_header)) {
        what = std::string("not \"") + tests_header + "\"" +
               (t.history.empty() ? "" : std::string(" or \"") + changing_header + "\"");
        return false;
    }
    next++;
    const int lags = t.tables.max_lag;
    // Three lags make 3 single tests and 3 pairs, 6 in all by 3 * 4 / 2. With fewer than two
    // categories there are no tests, and the writer ends after the header in the same way.
    const std::size_t tests = t.tables.k < 2 ? 0 : static_cast<std::size_t>(lags * (lags + 1) / 2);
    // Reads the next line as the test of these lags and moves on. The check for the end comes
    // first, so a file cut after a whole line is reported by the test it lacks.
    auto test = [&](int a, int b) {
        line_number = next + 1;
        if (next >= lines.size()) {
            what = "the file ends before the test of " + lottery_lags(a, b);
            return false;
        }
        return read_test(lines[next++], a, b, t, what);
    };
    // The counts are kept in one flat vector without an index, so this order gives them their
    // meaning: the single lags first, then the pairs with a below b. For three lags that is 1, 2,
    // 3, then 1,2, 1,3 and 2,3.
    for (int a = 1; a <= lags && tests > 0; a++)
        if (!test(a, 0))
            return false;
    for (int a = 1; a <= lags && tests > 0; a++)
        for (int b = a + 1; b <= lags; b++)
            if (!test(a, b))
                return false;
    line_number = next + 1;
    if (next != lines.size()) {
        what = "a line past the last test";
        return false;
    }
    return true;
}

bool read_file(const std::string &name, tables_file &t, std::string &why)
{
    FILE *f = std::fopen(name.c_str(), "rb");
    if (f == nullptr) {
        why = name + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char block[1 << 16];
    std::size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0)
        text.append(block, n);
    // The error state and errno are taken before fclose, which ends the stream and may overwrite
    // errno.
    const bool failed = std::ferror(f) != 0;
    const int error = errno;
    std::fclose(f);
    if (failed) {
        why = name + ": " + std::strerror(error);
        return false;
    }
    std::string what;
    std::size_t line = 0;
    // The parser works on views into text, but the tables_file keeps numbers alone, so text may go
    // when this function returns.
    if (!read_lines(text, t, what, line)) {
        why = name + ": line " + std::to_string(line) + ": " + what;
        return false;
    }
    return true;
}

// Why the files' tables do not pool the per-seed files' seeds; empty where
// they do.
std::string misfit(const std::vector<std::string> &files, const std::vector<tables_file> &read, const results &r)
{
    const std::string left = ": the pooled scan of lags is left out";
    if (r.max_lag == 0)
        return "the per-seed files hold no scan of lags" + left;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::int64_t seeds = 0;
    for (std::size_t i = 0; i < read.size(); i++) {
        const tables_file &t = read[i];
        if (t.tables.max_lag == 0)
            return files[i] + " holds no tables of lags" + left;
        if (t.tables.max_lag != r.max_lag)
            return files[i] + " holds the tables of lags 1 to " + std::to_string(t.tables.max_lag) +
                   ", the per-seed files scanned lags 1 to " + std::to_string(r.max_lag) + left;
        if (t.lotteries != r.lotteries || t.tickets != r.tickets)
            return files[i] + "'s lotteries or pool are not the per-seed files'" + left;
        // A history in the file must go with a changed pool in the results, and none with none.
        // The histories themselves are compared after this, where first_difference gives 0 for a
        // match.
        if (t.history.empty() != r.pools.empty())
            return files[i] + (t.history.empty() ? " holds the tables of a fixed pool, the per-seed files' pool changed"
                                                 : " holds the tables of a pool that changed, the per-seed files' did not") +
                   left;
        if (!t.history.empty() && first_difference(t.history, r.pools, r.lotteries) != 0)
            return files[i] + "'s history of the pool is not the per-seed files'" + left;
        // Every file is held against the first one, which agrees with itself, so the two halves of
        // the message are always opposites.
        if (t.sums != read.front().sums)
            return files[i] + (t.sums ? " holds sums of shares, " : " holds no sums of shares, ") + files.front() +
                   (t.sums ? " none" : " does") + left;
        // Both ends count: seeds 1 to 10 are 10 seeds.
        const std::int64_t count = t.last - t.first + 1;
        // A lottery is a trial once max_lag others lie before it, so 10 seeds of 1000 lotteries
        // with lags up to 20 make 10 * 980 = 9800 trials. A trace no longer than max_lag has none,
        // not a negative number. At most 2^32 seeds times fewer than 2^31 lotteries stays below
        // 2^63.
        if (t.tables.trials != count * std::max<std::int64_t>(t.lotteries - t.tables.max_lag, 0))
            return files[i] + "'s trials are not those of its seeds" + left;
        ranges.emplace_back(t.first, t.last);
        seeds += count;
    }
    // Once sorted by first seed, ranges that overlap show up between neighbours, so one pass finds
    // them.
    std::sort(ranges.begin(), ranges.end());
    for (std::size_t i = 1; i < ranges.size(); i++)
        if (ranges[i].first <= ranges[i - 1].second)
            return "the files of tables of lags hold some seeds twice" + left;
    // With no seed held twice, equal totals and every per-seed seed found in some range together
    // mean that both sides hold the same seeds; neither check would be enough alone.
    bool all_in = seeds == static_cast<std::int64_t>(r.seeds.size());
    for (std::size_t j = 0, i = 0; all_in && j < r.seeds.size(); j++) {
        // The index into the ranges never goes back, so this relies on r.seeds being in ascending
        // order. With ranges 1-10 and 21-30, seed 21 moves it past the first.
        while (i < ranges.size() && ranges[i].second < r.seeds[j].seed)
            i++;
        all_in = i < ranges.size() && ranges[i].first <= r.seeds[j].seed;
    }
    if (!all_in)
        return "the files of tables of lags hold other seeds than the per-seed files" + left;
    return "";
}

}  // namespace

void write_lag_tables(FILE *f, const results &r, std::int32_t first, std::int32_t last)
{
    const lottery::lag_tables &t = r.lags_pooled;
    std::fprintf(f, "%s\n%s\n%d,%d,%lld,%s,", magic, seeds_header, first, last, static_cast<long long>(r.lotteries),
                 tickets_text(r.tickets).c_str());
    std::string history;
    for (const trace::stretch &s : r.pools)
        history += history_line("", s) + "\n";
    const char *header = t.chances.empty() ? tests_header : changing_header;
    // The comma already printed after the tickets and these two leave the last three fields empty,
    // which read_shape takes as no tables. The history and the header are still written, as the
    // reader expects them.
    if (t.max_lag == 0) {
        std::fprintf(f, ",,\n%s%s\n", history.c_str(), header);
        return;
    }
    std::fprintf(f, "%d,%d,%lld\n%s%s\n", t.max_lag, t.k, static_cast<long long>(t.trials), history.c_str(), header);
    if (t.k < 2)
        return;
    std::string line;
    std::size_t at = 0;
    // Writes the n counts that start at the running position and then moves it on, so the calls
    // must come in the order the counts are stored. A single lag 3 begins its line with "3,,".
    auto put = [&](int a, int b, std::size_t n) {
        line = std::to_string(a);
        line += ',';
        if (b != 0)
            line += std::to_string(b);
        line += ',';
        for (std::size_t i = 0; i < n; i++) {
            if (i > 0)
                line += ' ';
            line += std::to_string(t.counts[at + i]);
        }
        // The sums form a fourth field: a comma comes before the first and spaces before the
        // others. Without sums the loop does not run and the line keeps three fields.
        for (std::size_t i = 0; i < n && !t.chances.empty(); i++) {
            line += i == 0 ? ',' : ' ';
            line += share_sum_text(t.chances[at + i]);
        }
        line += '\n';
        std::fputs(line.c_str(), f);
        at += n;
    };
    for (int a = 1; a <= t.max_lag; a++)
        put(a, 0, single_size(t.k));
    for (int a = 1; a <= t.max_lag; a++)
        for (int b = a + 1; b <= t.max_lag; b++)
            put(a, b, single_size(t.k) * static_cast<std::size_t>(t.k));
}

// Returns false with why for a file that cannot be read, and true with a note where the files are
// sound but cannot be pooled; in that second case r.lags_pooled is left empty.
bool read_lag_tables(const std::vector<std::string> &files, results &r, std::string &why, std::string &note)
{
    std::vector<tables_file> read(files.size());
    for (std::size_t i = 0; i < files.size(); i++)
        if (!read_file(files[i], read[i], why))
            return false;
    // Cleared before anything can be refused, so that each return after this one leaves either the
    // full sum or nothing.
    r.lags_pooled = {};
    // Per-seed files scanned and not, or for other lags, were said to be.
    if (r.max_lag < 0)
        return true;
    note = misfit(files, read, r);
    if (!note.empty())
        return true;
    lottery::lag_tables sum;
    for (const tables_file &t : read) {
        // Each count is at most its file's trials, and the trials together
        // are below the seeds times 2^31: no sum overflows.
        if (!sum.add(t.tables)) {
            note = "the files of tables of lags group the clients differently: the pooled scan of lags is left out";
            return true;
        }
    }
    // The sum is built apart and moved in after the last file, so a file refused halfway leaves no
    // partial sum in r.
    r.lags_pooled = std::move(sum);
    return true;
}

}  // namespace study
