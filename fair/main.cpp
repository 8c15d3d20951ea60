// lottery-fair: a fair lottery over any pool, or stride scheduling, writing
// the trace lottery writes, so that lottery can be compared with what it
// ought to be.
//
// usage: lottery-fair [--tickets T1,T2,...] [--stride] SEED LOTTERIES

#include "command_line.h"
#include "program.h"
#include "splitmix.h"
#include "status.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

__extension__ typedef unsigned __int128 wide;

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

pool make_pool(const std::vector<std::int64_t> &tickets)
{
    pool p;
    p.tickets = tickets;
    p.wins.assign(tickets.size(), 0);
    p.listing = "List: ";
    for (std::int64_t t : tickets) {
        p.first.push_back(p.total);
        p.total += t;
        p.listing.append("[").append(std::to_string(t)).append(":0");
        p.last_digit.push_back(p.listing.size() - 1);
        p.listing += "] ";
        p.named.emplace_back(" ");
        p.named.back().append(std::to_string(t)).append("\n\n");
    }
    p.listing += '\n';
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
void lotteries(pool &p, std::int64_t seed, std::int64_t n)
{
    std::uint64_t state = lottery::splitmix64_state(seed);
    std::vector<std::int64_t> bound(p.first.begin() + 1, p.first.end());
    bound.push_back(p.total);
    const auto total = static_cast<std::uint64_t>(p.total);
    for (std::int64_t k = 0; k < n; k++) {
        const auto draw = static_cast<std::int64_t>(lottery::splitmix64_below(state, total));
        const auto holder = std::upper_bound(bound.begin(), bound.end(), draw);
        hold(p, static_cast<std::size_t>(holder - bound.begin()), draw);
    }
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

}  // namespace

static int run_program(int argc, char **argv)
{
    fair::settings s;
    const lottery::cli::table t = fair::command_line(s);
    if (const int status = fair::parse_command_line(t, argc, argv, s); status != lottery::cli::go_on)
        return status;
    widen_pipe();
    pool p = make_pool(s.tickets);
    write_listing(p);
    if (s.stride)
        strides(p, s.lotteries);
    else
        lotteries(p, s.seed, s.lotteries);
    flush();
    return lottery::ok;
}

int main(int argc, char **argv)
{
    return lottery::program_main("lottery-fair", run_program, argc, argv);
}
