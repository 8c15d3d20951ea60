// yardstick: lottery written the straightforward way, one formatted print
// per item through stdio.  The benchmark checks that its output is the same
// as lottery's, byte for byte, and measures lottery against it.
//
// usage: yardstick SEED LOTTERIES

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The client list.

struct client {
    int tickets;
    client *next;
    int wins;
};

client *head;
int gtickets;

// Exit status of every failure: bad command line, no memory, failed output.
const int failure = 1;

// A violated precondition ends the process in every build, unlike assert,
// which a release build drops.
void fail(const char *condition)
{
    std::fprintf(stderr, "lottery: condition failed: %s\n", condition);
    std::exit(failure);
}

void insert(int tickets)
{
    client *tmp = static_cast<client *>(std::malloc(sizeof *tmp));
    if (tmp == nullptr)
        fail("tmp != NULL");
    tmp->tickets = tickets;
    tmp->next = head;
    tmp->wins = 0;
    head = tmp;
    gtickets += tickets;
}

void print()
{
    std::printf("List: ");
    for (client *c = head; c != nullptr; c = c->next)
        std::printf("[%d:%d] ", c->tickets, c->wins);
    std::printf("\n");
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
    long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    for (; *s >= '0' && *s <= '9'; s++) {
        magnitude = magnitude * 10 + (*s - '0');
        if (magnitude > limit)
            magnitude = limit;
    }
    return static_cast<int>(negative ? -magnitude : magnitude);
}

// Reports that standard output could not be written and fails.
void output_failed(int error)
{
    if (error == 0)
        error = EIO;
    std::fprintf(stderr, "lottery: standard output: %s\n", std::strerror(error));
    std::exit(failure);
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

    insert(50);
    insert(100);
    insert(25);
    print();

    for (int i = 0; i < lotteries; i++) {
        int sum = 0;
        int draw = static_cast<int>(random() % gtickets);
        client *c = head;
        for (;;) {
            sum += c->tickets;
            if (sum > draw)
                break;
            c = c->next;
        }
        print();
        std::printf("winner: %d %d\n\n", draw, c->tickets);
        c->wins++;
        // Stop at the first failed write rather than run on to the end
        // with nowhere to put the trace.
        if (std::ferror(stdout))
            output_failed(errno);
    }

    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        output_failed(errno);
    return 0;
}
