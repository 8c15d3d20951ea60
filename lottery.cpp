// lottery: a simulation of lottery scheduling.
//
// Three clients hold 50, 100 and 25 tickets.  Each lottery draws one ticket
// at random and the client holding it wins; over many lotteries each client
// wins in proportion to its share of all tickets.
//
// usage: lottery SEED LOTTERIES

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "lib/status.h"

// Exit status of every failure: bad command line, no memory, failed output.
const int failure = lottery::faulty;

// A violated precondition ends the process in every build, unlike assert,
// which a release build drops.
void fail(const char *condition)
{
    std::fprintf(stderr, "lottery: condition failed: %s\n", condition);
    std::exit(failure);
}

// Standard output.
//
// Output is assembled in a local buffer and written in large blocks, rather
// than paying stdio's format parsing and locking for each item.  Texts are
// copied as whole fixed-size blocks (the size of their arrays) and the
// cursor then advances by the text's real length: the slack after `limit`
// takes the excess, so no copy needs a length known only at run time.  The
// cursor lives in a local variable while a line is assembled; `used` holds
// it between lines.

const std::size_t limit = 1 << 17;
const std::size_t slack = 64;
char out[limit + slack];
std::size_t used;

void output_failed(int error)
{
    std::fprintf(stderr, "lottery: standard output: %s\n", std::strerror(error));
    std::exit(failure);
}

// Writes out[0, end); the first failed write ends the run.  Kept out of
// line, off the lotteries' path.
[[gnu::noinline, gnu::cold]] void flush(const char *end)
{
    for (const char *p = out; p < end;) {
        ssize_t n = write(STDOUT_FILENO, p, static_cast<std::size_t>(end - p));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            output_failed(n < 0 ? errno : EIO);
        p += n;
    }
}

// When standard output is a pipe, asks for room for several blocks in it,
// so that this process can render the next block while the reader drains
// the last; with the usual 64 KiB each side waits in turn for the other.
// Where the pipe cannot grow, nothing changes.
void widen_pipe()
{
#ifdef F_SETPIPE_SZ
    if (fcntl(STDOUT_FILENO, F_GETPIPE_SZ) > 0)
        fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
#endif
}

// Returns the cursor with at least `slack` bytes free after it.
char *room(char *p)
{
    if (p < out + limit)
        return p;
    flush(p);
    return out;
}

template <std::size_t N>
char *copy(char *p, const char (&text)[N], std::size_t length)
{
    static_assert(N <= slack / 2);
    std::memcpy(p, text, N);
    return p + length;
}

// The decimal texts of 0 to 999, four bytes each.
struct small_numbers {
    char text[1000][4];
    constexpr small_numbers() : text()
    {
        for (int n = 0; n < 1000; n++) {
            int k = 0;
            if (n >= 100)
                text[n][k++] = static_cast<char>('0' + n / 100);
            if (n >= 10)
                text[n][k++] = static_cast<char>('0' + n / 10 % 10);
            text[n][k] = static_cast<char>('0' + n % 10);
        }
    }
};
constexpr small_numbers small;

// Renders n in decimal at p, writing at most 16 bytes of which the first
// 1 to 11 are the number; returns the end of the number.  Draws are mostly small:
// those below 1000 are copied whole from a table, without a branch that
// depends on their length.
inline char *render(char *p, int n)
{
    if (static_cast<unsigned>(n) < 1000) {
        std::memcpy(p, small.text[n], 4);
        return p + 1 + (n >= 10) + (n >= 100);
    }
    if (n < 0)
        *p++ = '-';
    unsigned u = n < 0 ? 0u - static_cast<unsigned>(n) : static_cast<unsigned>(n);
    char digits[32];
    char *q = digits + 16;
    do {
        *--q = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u != 0);
    std::memcpy(p, q, 16);
    return p + (digits + 16 - q);
}

// The client list.

struct client {
    int tickets;
    client *next;
    int wins;
    // The client's text, kept rendered: a lottery changes one client's wins
    // by one, so stepping the digits of that one group costs far less than
    // rendering every group of every listing again.
    char group[32];     // its group of the listing line, "[tickets:wins] "
    std::size_t length;
    char named[32];     // the end of a winner line that names it, " tickets\n\n"
    std::size_t named_length;
};

client *head;
int gtickets;

void insert(int tickets)
{
    client *tmp = static_cast<client *>(std::malloc(sizeof *tmp));
    if (tmp == nullptr)
        fail("tmp != NULL");
    tmp->tickets = tickets;
    tmp->next = head;
    tmp->wins = 0;
    char *p = tmp->group;
    *p++ = '[';
    p = render(p, tickets);
    std::memcpy(p, ":0] ", 4);
    tmp->length = static_cast<std::size_t>(p + 4 - tmp->group);
    p = tmp->named;
    *p++ = ' ';
    p = render(p, tickets);
    std::memcpy(p, "\n\n", 2);
    tmp->named_length = static_cast<std::size_t>(p + 2 - tmp->named);
    head = tmp;
    gtickets += tickets;
}

// Adds one to a client's wins, and to the decimal count in its group.
inline void win(client *c)
{
    c->wins++;
    std::size_t i = c->length - 3;  // the last digit, before "] "
    while (c->group[i] == '9')
        c->group[i--] = '0';
    if (c->group[i] != ':') {
        c->group[i]++;
        return;
    }
    // 9...9 has become 0...0: one digit more, "10...0".
    std::memmove(c->group + i + 2, c->group + i + 1, c->length - i - 1);
    c->group[i + 1] = '1';
    c->length++;
}

// Runs once per lottery: inlined into the loop, where the cursor can stay
// in a register from the listing line into the winner line.
[[gnu::always_inline]] inline void print()
{
    static const char lead[] = "List: ";
    char *p = copy(room(out + used), lead, sizeof lead - 1);
    for (client *c = head; c != nullptr; c = c->next)
        p = copy(room(p), c->group, c->length);
    p = room(p);
    *p++ = '\n';
    used = static_cast<std::size_t>(p - out);
}

// The driver.

// atoi's grammar without its undefined behaviour: leading white space, an
// optional sign, then digits up to the first non-digit; no digits reads as
// 0.  A value outside the range of int is clamped to the nearer end.
int number(const char *s)
{
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        s++;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+')
        s++;
    long long magnitude = 0;
    long long most = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    for (; *s >= '0' && *s <= '9'; s++) {
        magnitude = magnitude * 10 + (*s - '0');
        if (magnitude > most)
            magnitude = most;
    }
    return static_cast<int>(negative ? -magnitude : magnitude);
}

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "lottery: condition failed: argc == 3\n"
                             "usage: lottery SEED LOTTERIES\n");
        return failure;
    }
    int seed = number(argv[1]);
    int lotteries = number(argv[2]);
    srandom(static_cast<unsigned>(seed));
    widen_pipe();

    insert(50);
    insert(100);
    insert(25);
    print();

    static const char winner[] = "winner: ";
    for (int i = 0; i < lotteries; i++) {
        int sum = 0;
        // random() yields 0 to 2^31 - 1, which int holds: the 32-bit
        // remainder is the same draw as the 64-bit one, and cheaper.
        int draw = static_cast<int>(random()) % gtickets;
        client *c = head;
        for (;;) {
            sum += c->tickets;
            if (sum > draw)
                break;
            c = c->next;
        }
        print();
        char *p = copy(room(out + used), winner, sizeof winner - 1);
        p = render(p, draw);
        p = copy(p, c->named, c->named_length);
        used = static_cast<std::size_t>(p - out);
        win(c);
    }

    flush(out + used);
    return 0;
}
