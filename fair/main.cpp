// lottery-fair: a fair lottery over any pool, or stride scheduling, writing
// the trace lottery writes, so that lottery can be compared with what it
// ought to be.
//
// usage: lottery-fair [--tickets T1,T2,...] [--changes FILE] [--stride] SEED LOTTERIES

#include "changes.h"
#include "command_line.h"
#include "program.h"
#include "splitmix.h"
#include "status.h"

#include <boost/multiprecision/cpp_int.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <numeric>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

__extension__ typedef unsigned __int128 wide;
__extension__ typedef __int128 signed_wide;
using boost::multiprecision::cpp_int;

// Standard output.
//
// The trace is assembled in a local buffer and written in large blocks,
// rather than paying stdio's locking and copying for each item.  A
// lottery's text is at most a listing line and 64 bytes; the buffer grows
// to hold two of them where the pool is so large that its listing line
// outgrows it.

std::vector<char> out(1 << 17);
std::size_t used;

// Writes the buffer; the first failed write ends the run with status 1,
// as lottery's does.
void flush()
{
    for (std::size_t at = 0; at < used;) {
        const ssize_t n = write(STDOUT_FILENO, out.data() + at, used - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            lottery::complain(std::string("standard output: ") + std::strerror(n < 0 ? errno : EIO));
            std::exit(lottery::faulty);
        }
        at += static_cast<std::size_t>(n);
    }
    used = 0;
}

// Makes room for `size` more bytes.
char *room(std::size_t size)
{
    if (used + size > out.size())
        flush();
    if (size > out.size())
        out.resize(2 * size);
    return out.data() + used;
}

// When standard output is a pipe, asks for room for several blocks in it,
// as lottery does, so that this process can fill the next block while the
// reader drains the last.  Where the pipe cannot grow, nothing changes.
void widen_pipe()
{
#ifdef F_SETPIPE_SZ
    if (fcntl(STDOUT_FILENO, F_GETPIPE_SZ) > 0)
        fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
#endif
}

// The pool and its listing line.
//
// The line is kept rendered, "List: [t:w] ... \n", with the place of the
// last digit of each client's wins: a lottery adds one to one count, so
// stepping its digits costs far less than rendering the line again.

struct pool {
    std::vector<std::int64_t> tickets, wins;
    std::vector<std::int64_t> first;  // each client's first ticket: the tickets of those before it
    std::int64_t total = 0;
    std::string listing;
    std::vector<std::size_t> last_digit;
    std::vector<std::string> named;  // the end of a winner line that names the client, " tickets\n\n"
};

// Renders the listing line and the winner lines' ends from the tickets
// and the wins.
void render(pool &p)
{
    p.first.clear();
    p.last_digit.clear();
    p.named.clear();
    p.total = 0;
    p.listing = "List: ";
    for (std::size_t i = 0; i < p.tickets.size(); i++) {
        p.first.push_back(p.total);
        p.total += p.tickets[i];
        p.listing.append("[").append(std::to_string(p.tickets[i])).append(":").append(std::to_string(p.wins[i]));
        p.last_digit.push_back(p.listing.size() - 1);
        p.listing += "] ";
        p.named.emplace_back(" ");
        p.named.back().append(std::to_string(p.tickets[i])).append("\n\n");
    }
    p.listing += '\n';
}

pool make_pool(const std::vector<std::int64_t> &tickets)
{
    pool p;
    p.tickets = tickets;
    p.wins.assign(tickets.size(), 0);
    render(p);
    return p;
}

void write_listing(const pool &p)
{
    std::memcpy(room(p.listing.size()), p.listing.data(), p.listing.size());
    used += p.listing.size();
}

// Adds one to a client's wins, and to the decimal count in the line.
void count_win(pool &p, std::size_t i)
{
    p.wins[i]++;
    std::size_t at = p.last_digit[i];
    while (p.listing[at] == '9')
        p.listing[at--] = '0';
    if (p.listing[at] != ':') {
        p.listing[at]++;
        return;
    }
    // 9...9 has become 0...0: one digit more, "10...0", and every later
    // count one place on.
    p.listing.insert(at + 1, 1, '1');
    for (std::size_t j = i; j < p.last_digit.size(); j++)
        p.last_digit[j]++;
}

// The listing line as the lottery finds the pool, then "winner: DRAW
// TICKETS" and the empty line; then the win counted.
void hold(pool &p, std::size_t winner, std::int64_t draw)
{
    const std::string &named = p.named[winner];
    char *at = room(p.listing.size() + 32 + named.size());
    std::memcpy(at, p.listing.data(), p.listing.size());
    at += p.listing.size();
    std::memcpy(at, "winner: ", 8);
    at = std::to_chars(at + 8, at + 32, draw).ptr;
    std::memcpy(at, named.data(), named.size());
    used = static_cast<std::size_t>(at + named.size() - out.data());
    count_win(p, winner);
}

// The fair lottery: a draw from 0 to total - 1, every one as likely, and
// the client whose tickets hold it, found by the running sums.
// Returns the generator's state after the n lotteries: a local copy
// stays in a register through the loop.
std::uint64_t draw_lotteries(pool &p, std::uint64_t state, std::int64_t n)
{
    std::vector<std::int64_t> bound(p.first.begin() + 1, p.first.end());
    bound.push_back(p.total);
    const auto total = static_cast<std::uint64_t>(p.total);
    for (std::int64_t k = 0; k < n; k++) {
        const auto draw = static_cast<std::int64_t>(lottery::splitmix64_below(state, total));
        const auto holder = std::upper_bound(bound.begin(), bound.end(), draw);
        hold(p, static_cast<std::size_t>(holder - bound.begin()), draw);
    }
    return state;
}

void lotteries(pool &p, std::int64_t seed, std::int64_t n)
{
    draw_lotteries(p, lottery::splitmix64_state(seed), n);
}

// Stride scheduling, as lottery-study's stride columns run it.  In the
// textbook form each client's pass grows by its stride L / tickets at
// each of its turns, and the smallest pass runs next.  Here the pass after
// w wins is kept exact, (w + 1) / tickets, and two passes are compared by
// cross-multiplying, so no rounding of L / tickets can reorder a tie; on
// a tie the first in list order runs.  Clients without tickets never run.
// The draw that names the winner is its first ticket plus w modulo its
// tickets: each block of `total` decisions draws every ticket once.
void strides(pool &p, std::int64_t n)
{
    const std::size_t clients = p.tickets.size();
    for (std::int64_t k = 0; k < n; k++) {
        std::size_t best = clients;
        for (std::size_t i = 0; i < clients; i++) {
            if (p.tickets[i] == 0)
                continue;
            if (best == clients || static_cast<wide>(p.wins[i] + 1) * static_cast<wide>(p.tickets[best]) <
                                       static_cast<wide>(p.wins[best] + 1) * static_cast<wide>(p.tickets[i]))
                best = i;
        }
        hold(p, best, p.first[best] + p.wins[best] % p.tickets[best]);
    }
}

// A pool that changes.
//
// The lotteries run in stretches, from a lottery that changes the pool to
// the next one: the listing line is rendered again at each, and within
// one the lotteries run as over a fixed pool.

// Applies the changes of the lottery changes[at] names, and returns the
// place of the first change of a later lottery.
std::size_t apply_changes(pool &p, const std::vector<fair::change> &changes, std::size_t at)
{
    const std::int64_t lottery = changes[at].lottery;
    for (; at < changes.size() && changes[at].lottery == lottery; at++)
        p.tickets[changes[at].client] = changes[at].tickets;
    render(p);
    return at;
}

// The lotteries from lottery k on that the pool holds still: up to the
// next change, or to the last of the n lotteries.
std::int64_t stretch(const std::vector<fair::change> &changes, std::size_t at, std::int64_t k, std::int64_t n)
{
    return (at < changes.size() ? changes[at].lottery : n + 1) - k;
}

// The fair lottery, one generator for the whole run, each draw below its
// own lottery's total.
void changing_lotteries(pool &p, const std::vector<fair::change> &changes, std::int64_t seed, std::int64_t n)
{
    std::uint64_t state = lottery::splitmix64_state(seed);
    std::size_t at = 0;
    for (std::int64_t k = 1; k <= n;) {
        if (at < changes.size() && changes[at].lottery == k)
            at = apply_changes(p, changes, at);
        const std::int64_t length = stretch(changes, at, k, n);
        state = draw_lotteries(p, state, length);
        k += length;
    }
}

// Stride scheduling over a pool that changes, as stride scheduling's
// papers handle a change: every client has a pass pi, the smallest runs
// (the first in list order on a tie) and its pass grows by 1/tickets;
// the global pass G grows by 1/total a lottery.  A client's remaining
// pass pi - G is scaled by t/t' when its tickets go from t to t', kept
// while it holds none and scaled from its last tickets when it holds some
// again; a client that never held any starts at G + 1/t'.  Without a
// change, pi is (w + 1) / tickets after w wins, the rule of strides().
//
// G itself is never kept, only the remaining passes, exact: whole
// numbers over one common denominator D, which takes in a new factor
// only where an operand needs it, so that no step takes the greatest
// common divisor of two large numbers but the occasional reduction.  A
// lottery costs additions and comparisons: of 128-bit integers where the
// stretch's passes fit in them, else of Boost's integers, up to most_bits.

const unsigned most_bits = 65536;

struct passes {
    cpp_int d = 1;                    // the common denominator
    std::vector<cpp_int> remain;      // each client's pass less G, times d
    std::vector<std::int64_t> held;   // its last tickets above 0; 0 for a client that has held none
    std::size_t reduced_bits = 0;     // d's bits after the last reduction
};

// Multiplies the denominator and every numerator by m.
void widen(passes &s, const cpp_int &m)
{
    if (m == 1)
        return;
    s.d *= m;
    for (cpp_int &r : s.remain)
        r *= m;
}

// |a| modulo b, and the greatest common divisor of a and b; b > 0, of 31
// bits at most.
std::int64_t modulo(const cpp_int &a, std::int64_t b)
{
    return static_cast<std::int64_t>(cpp_int(abs(a) % b));
}

std::int64_t gcd_with(const cpp_int &a, std::int64_t b)
{
    return std::gcd(modulo(a, b), b);
}

// Makes the denominator a multiple of every x above 0, widening it once
// for them all: each x is checked against d m, (d mod x) (m mod x) in
// 62 bits.
void over(passes &s, const std::vector<std::int64_t> &xs)
{
    cpp_int m = 1;
    for (const std::int64_t x : xs)
        if (x > 0)
            m *= x / std::gcd(modulo(s.d, x) * modulo(m, x) % x, x);
    widen(s, m);
}

// Divides out what the denominator and every numerator share, once the
// denominator has doubled its bits since the last time.
void reduce(passes &s)
{
    if (msb(s.d) < 2 * s.reduced_bits + 64)
        return;
    cpp_int g = s.d;
    for (std::size_t i = 0; i < s.remain.size() && g != 1; i++)
        g = gcd(g, s.remain[i]);
    s.d /= g;
    for (cpp_int &r : s.remain)
        r /= g;
    s.reduced_bits = msb(s.d);
}

// The remaining passes once the tickets have gone from `before` to `after`.
void rescale(passes &s, const std::vector<std::int64_t> &before, const std::vector<std::int64_t> &after)
{
    // Newcomers first, all over one widening.
    std::vector<std::int64_t> newcomers(after.size(), 0);
    for (std::size_t i = 0; i < after.size(); i++)
        if (after[i] != before[i] && s.held[i] == 0)
            newcomers[i] = after[i];
    over(s, newcomers);
    for (std::size_t i = 0; i < after.size(); i++) {
        const std::int64_t t = after[i];
        if (t == before[i] || t == 0)
            continue;
        if (s.held[i] == 0)
            s.remain[i] = s.d / t;
        else {
            // remain held / (d t) is (remain held / g) / (d t / g), g
            // what t shares with the numerator: d widens by t / g.
            const cpp_int scaled = s.remain[i] * s.held[i];
            const std::int64_t g = gcd_with(scaled, t);
            widen(s, t / g);
            s.remain[i] = scaled / g;
        }
        s.held[i] = t;
    }
}

signed_wide to_wide(const cpp_int &x)
{
    const cpp_int m = abs(x);
    const wide u = static_cast<wide>(static_cast<std::uint64_t>(m >> 64)) << 64 |
                   static_cast<std::uint64_t>(m & UINT64_MAX);
    return x < 0 ? -static_cast<signed_wide>(u) : static_cast<signed_wide>(u);
}

cpp_int from_wide(signed_wide x)
{
    const wide u = x < 0 ? -static_cast<wide>(x) : static_cast<wide>(x);
    cpp_int m = static_cast<std::uint64_t>(u >> 64);
    m <<= 64;
    m += static_cast<std::uint64_t>(u);
    return x < 0 ? cpp_int(-m) : m;
}

template <class Int>
void run_passes(pool &p, std::vector<Int> &key, const std::vector<Int> &step, std::int64_t n)
{
    const std::size_t clients = p.tickets.size();
    for (std::int64_t k = 0; k < n; k++) {
        std::size_t best = clients;
        for (std::size_t i = 0; i < clients; i++)
            if (p.tickets[i] != 0 && (best == clients || key[i] < key[best]))
                best = i;
        hold(p, best, p.first[best] + p.wins[best] % p.tickets[best]);
        key[best] += step[best];
    }
}

// A stretch of n lotteries; false, with nothing written, where its passes
// would outgrow most_bits.
bool stride_stretch(pool &p, passes &s, std::int64_t n)
{
    const std::size_t clients = p.tickets.size();
    over(s, p.tickets);
    std::vector<cpp_int> step(clients);
    cpp_int most = 0, most_step = 0;
    for (std::size_t i = 0; i < clients; i++) {
        if (p.tickets[i] == 0)
            continue;
        step[i] = s.d / p.tickets[i];
        most = std::max(most, cpp_int(abs(s.remain[i])));
        most_step = std::max(most_step, step[i]);
    }
    // No pass grows by more than n steps within the stretch.
    const std::size_t bits = msb(cpp_int(most + most_step * n));
    if (bits < 126) {
        // Only the passes of the clients with tickets are bounded.
        std::vector<signed_wide> key(clients), small_step(clients);
        for (std::size_t i = 0; i < clients; i++)
            if (p.tickets[i] != 0) {
                key[i] = to_wide(s.remain[i]);
                small_step[i] = to_wide(step[i]);
            }
        run_passes(p, key, small_step, n);
        for (std::size_t i = 0; i < clients; i++)
            if (p.tickets[i] != 0)
                s.remain[i] = from_wide(key[i]);
    } else if (bits < most_bits)
        run_passes(p, s.remain, step, n);
    else
        return false;
    over(s, {p.total});
    const cpp_int global = s.d / p.total * n;
    for (std::size_t i = 0; i < clients; i++)
        if (p.tickets[i] != 0)
            s.remain[i] -= global;
    return true;
}

// Returns 0, or the lottery at which the passes would outgrow most_bits
// (the trace holds the lotteries before it).
std::int64_t changing_strides(pool &p, const std::vector<fair::change> &changes, std::int64_t n)
{
    passes s{.remain = std::vector<cpp_int>(p.tickets.size()), .held = std::vector<std::int64_t>(p.tickets.size())};
    // The denominator starts as the tickets' least common multiple, with
    // nothing to reduce.
    rescale(s, std::vector<std::int64_t>(p.tickets.size(), 0), p.tickets);
    s.reduced_bits = msb(s.d);
    std::size_t at = 0;
    for (std::int64_t k = 1; k <= n;) {
        if (at < changes.size() && changes[at].lottery == k) {
            const std::vector<std::int64_t> before = p.tickets;
            at = apply_changes(p, changes, at);
            rescale(s, before, p.tickets);
            reduce(s);
        }
        const std::int64_t length = stretch(changes, at, k, n);
        if (!stride_stretch(p, s, length))
            return k;
        k += length;
    }
    return 0;
}

}  // namespace

static int run_program(int argc, char **argv)
{
    fair::settings s;
    const lottery::cli::table t = fair::command_line(s);
    if (const int status = fair::parse_command_line(t, argc, argv, s); status != lottery::cli::go_on)
        return status;
    std::vector<fair::change> changes;
    if (std::string text, why; s.changes != nullptr && (!fair::read_whole(s.changes, text, why) ||
                                                        !fair::read_changes(text, s.tickets, s.lotteries, changes, why))) {
        lottery::complain((std::strcmp(s.changes, "-") == 0 ? std::string("standard input") : s.changes) + ": " + why);
        return lottery::trouble;
    }
    widen_pipe();
    pool p = make_pool(s.tickets);
    write_listing(p);
    if (s.changes == nullptr && s.stride)
        strides(p, s.lotteries);
    else if (s.changes == nullptr)
        lotteries(p, s.seed, s.lotteries);
    else if (!s.stride)
        changing_lotteries(p, changes, s.seed, s.lotteries);
    else if (const std::int64_t k = changing_strides(p, changes, s.lotteries); k != 0) {
        flush();
        lottery::complain("lottery " + std::to_string(k) + ": stride scheduling's passes need more than " +
                          std::to_string(most_bits) + " bits to stay exact; the trace stops before it");
        return lottery::faulty;
    }
    flush();
    return lottery::ok;
}

int main(int argc, char **argv)
{
    return lottery::program_main("lottery-fair", run_program, argc, argv);
}
