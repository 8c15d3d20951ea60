/*
 * Turns lottery-fair's arguments into a filled settings object, or a message and an exit status.
 * command_line builds the option table whose rows store into the settings, and parse_command_line
 * runs that table over argv, then checks what the rows could only record. The pool goes through
 * read_tickets at that later point, and SEED and LOTTERIES are read last from the words after the
 * options. The numeric limits in the help text and in the checks come from the same constants, so
 * changing one changes both.
 */
#include "command_line.h"

#include "changes.h"
#include "format.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace fair {

// Whole where it is short, else its start, cut at a character's, and its
// length, so that a mistaken argument of many kilobytes is not echoed back
// whole.
std::string quoted(std::string_view text)
{
    constexpr std::size_t most = 64, shown = 40;
    std::string q(1, '\'');
    if (text.size() <= most)
        return q.append(text).append(1, '\'');
    // The length is over 64 here, so text[keep] is a valid index from 40 down to 0.
    std::size_t keep = shown;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to the byte
    // that starts it. With a two-byte character at bytes 39 and 40, keep goes from 40 to 39 and
    // the whole character is left out.
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xc0) == 0x80)
        keep--;
    return q.append(text.substr(0, keep)).append("...' (").append(std::to_string(text.size())).append(" bytes)");
}

// Counts the clients first, then reads one number per comma-separated piece while summing them. A
// piece that is not a number in range and a pool of nothing but zeros both leave the loop for the
// one message at the end.
bool read_tickets(const char *text, std::vector<std::int64_t> &tickets, std::string &why)
{
    std::string_view rest = text;
    // Too many clients is said as a count, whatever they hold.
    const std::size_t clients = static_cast<std::size_t>(std::count(rest.begin(), rest.end(), ',')) + 1;
    // Checked before the loop, this also bounds the sum: 10,000 clients of at most 10^9 tickets
    // make 10^13, far inside 64 bits.
    if (clients > max_clients) {
        why = std::to_string(clients) + " clients; at most " + std::to_string(max_clients) + " are taken";
        return false;
    }
    std::vector<std::int64_t> pool;
    std::int64_t total = 0;
    for (;;) {
        const std::size_t comma = rest.find(',');
        std::int64_t t = 0;
        // On the last piece comma is npos, and substr then takes all that is left.
        if (!lottery::whole_number(rest.substr(0, comma), 0, max_tickets, t))
            break;
        pool.push_back(t);
        total += t;
        // Only the last piece can settle whether the pool holds a ticket: "0,5" is taken, "0,0" is
        // refused.
        if (comma == std::string_view::npos) {
            if (total == 0)
                break;
            // The caller's vector is replaced only here, so a refused pool leaves it as it was.
            tickets = pool;
            return true;
        }
        rest.remove_prefix(comma + 1);
    }
    why = quoted(text) + " is not a pool: whole numbers from 0 to " + std::to_string(max_tickets) +
          " separated by commas, not all 0";
    return false;
}

// The rows keep a pointer to s.stride and references to s, so s must outlive the table and stay
// where it is.
lottery::cli::table command_line(settings &s)
{
    namespace cli = lottery::cli;
    // The help gives the pool the settings start with, and the ranges the
    // operands are read in.
    std::string pool;
    // A fresh settings object, not s, so the help shows 25,100,50 whatever s holds by then.
    for (const std::int64_t t : settings{}.tickets)
        pool.append(pool.empty() ? "" : ",").append(std::to_string(t));
    const cli::row tickets{
        .name = "--tickets",
        .value = "T1,T2,...",
        .help = "the pool: each client's tickets, in list order (default " + pool + ", lottery's)",
        .type = cli::kind::text,
        // Read once the command line is, so that the message can say what
        // is wrong with a pool in its own words.
        .read = [&s](const char *text) { return (s.pool = text) != nullptr; }};
    cli::row stride{.name = "--stride",
                    .value = nullptr,
                    .help = "schedule by stride scheduling, without chance, instead of a lottery; SEED is not used"};
    stride.flag = &s.stride;
    // The value's name matters beyond the help: completion-generate offers file names for a value
    // called exactly FILE, while the kind stays text because "-" is accepted too.
    const cli::row changes{.name = "--changes",
                           .value = "FILE",
                           .help = "change the pool as FILE says, a line LOTTERY CLIENT TICKETS each (- for "
                                   "standard input)",
                           .type = cli::kind::text,
                           .read = [&s](const char *text) { return (s.changes = text) != nullptr; }};
    // SEED may be below zero, so an operand such as -5 has to be told from an option.
    return {
        .program = "lottery-fair",
        .rows = {tickets, changes, stride, cli::help(), cli::version()},
        .forms = {{.trailer = "SEED LOTTERIES"}},
        .intro = "Writes the trace of LOTTERIES lotteries in lottery's format, for any pool,\n"
                 "from a fair lottery: a 64-bit generator (splitmix64) seeded with SEED, and\n"
                 "draws without the modulo's lean.  A reference to compare lottery with.\n",
        .epilogue = "SEED is a whole number from " + std::to_string(INT64_MIN) + " to " + std::to_string(INT64_MAX) +
                    ", and\n"
                    "LOTTERIES one from 0 to " + std::to_string(max_lotteries) +
                    ".  With --stride each decision goes\n"
                    "to the client of the smallest pass (w + 1) / tickets after w wins, the first\n"
                    "in list order on a tie, as lottery-study's stride columns; its draw is the\n"
                    "winner's first ticket plus w modulo its tickets.\n"
                    "\n"
                    "A line of FILE, LOTTERY CLIENT TICKETS, gives client CLIENT (from 1, in list\n"
                    "order) TICKETS tickets from lottery LOTTERY on (from 1); the lines of one\n"
                    "lottery apply in the file's order, whatever the order of the lotteries; #\n"
                    "starts a comment.  The listing before each lottery shows its pool.  With\n"
                    "--stride, the smallest pass pi wins and grows by 1/tickets, a global pass G\n"
                    "by 1/total a lottery; pi - G is scaled by t/t' when a client's tickets go\n"
                    "from t to t', kept while it holds none and scaled from its last tickets on\n"
                    "its return; a newcomer starts at G + 1/t'.\n"
                    "\n"
                    "Exit status: 0 when the whole trace was written, 1 when it could not be,\n"
                    "2 for a wrong command line or change file.\n",
        .operands_end_options = true,
        .negative_operands = true,
    };
}

// The checks run in a fixed order and the first that fails ends the parse: options, pool, pool
// total, operand count, SEED, LOTTERIES. Earlier fields of s may already be filled by then.
int parse_command_line(const lottery::cli::table &t, int argc, char **argv, settings &s)
{
    lottery::cli::parsed given;
    if (const int status = lottery::cli::parse(t, argc, argv, given); status != lottery::cli::go_on)
        return status;
    if (std::string why; s.pool != nullptr && !read_tickets(s.pool, s.tickets, why))
        return lottery::cli::bad_usage(t, "--tickets: " + why);
    // Summed after the pool is read, so it covers the default pool as well and does not depend on
    // which option came first. Three clients of 10^9 tickets pass without --changes but are
    // refused with it, as 3,000,000,000 exceeds 2,147,483,647.
    if (std::int64_t total = 0; s.changes != nullptr) {
        for (const std::int64_t tickets : s.tickets)
            total += tickets;
        if (total > max_changing_total)
            return lottery::cli::bad_usage(t, "--tickets: " + std::to_string(total) + " tickets in all; with --changes at most " +
                                                  std::to_string(max_changing_total) + " are taken");
    }
    // given.operands is the index in argv of the first word after the options.
    const int operands = argc - given.operands;
    if (operands < 2)
        return lottery::cli::bad_usage(t, operands == 0 ? "SEED and LOTTERIES are needed" : "LOTTERIES is needed");
    if (operands > 2)
        return lottery::cli::bad_usage(t, std::string("more than SEED and LOTTERIES given: '") +
                                              argv[given.operands + 2] + "'");
    const char *seed = argv[given.operands], *lotteries = argv[given.operands + 1];
    if (!lottery::whole_number(seed, INT64_MIN, INT64_MAX, s.seed))
        return lottery::cli::bad_usage(t, lottery::not_a_whole_number("SEED", quoted(seed), INT64_MIN, INT64_MAX));
    if (!lottery::whole_number(lotteries, 0, max_lotteries, s.lotteries))
        return lottery::cli::bad_usage(t, lottery::not_a_whole_number("LOTTERIES", quoted(lotteries), 0, max_lotteries));
    return lottery::cli::go_on;
}

}  // namespace fair
