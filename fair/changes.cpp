#include "changes.h"

#include "command_line.h"
#include "format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace fair {

namespace {

// The words of a line, apart by blanks; a carriage return is one too, so
// that a file written with DOS line ends reads the same.
std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    const char *blanks = " \t\r";
    for (std::size_t at = line.find_first_not_of(blanks); at != std::string_view::npos;) {
        const std::size_t end = std::min(line.find_first_of(blanks, at), line.size());
        out.push_back(line.substr(at, end - at));
        at = line.find_first_not_of(blanks, end);
    }
    return out;
}

struct numbered_change {
    change c;
    std::int64_t line;
};

// One line's change, checked on its own; false, with why, where it is
// not one.  A line of nothing but blanks and a comment gives no change
// and true.
bool read_line(std::string_view line, std::size_t clients, std::int64_t lotteries, std::vector<numbered_change> &out,
               std::int64_t number, std::string &why)
{
    const std::vector<std::string_view> w = words(line.substr(0, line.find('#')));
    if (w.empty())
        return true;
    std::int64_t lottery = 0, client = 0, tickets = 0;
    const std::string at = "line " + std::to_string(number) + ": ";
    if (w.size() != 3 || !lottery::whole_number(w[0], INT64_MIN, INT64_MAX, lottery) ||
        !lottery::whole_number(w[1], INT64_MIN, INT64_MAX, client) ||
        !lottery::whole_number(w[2], INT64_MIN, INT64_MAX, tickets)) {
        why = at + quoted(line) + " is not LOTTERY CLIENT TICKETS, three whole numbers";
        return false;
    }
    if (lottery < 1 || lottery > lotteries) {
        why = at + "lottery " + std::to_string(lottery) +
              (lotteries == 0 ? ": the run has no lottery" : " is not one from 1 to " + std::to_string(lotteries));
        return false;
    }
    if (client < 1 || static_cast<std::uint64_t>(client) > clients) {
        why = at + "client " + std::to_string(client) + " is not one from 1 to " + std::to_string(clients);
        return false;
    }
    if (tickets < 0 || tickets > max_tickets) {
        why = at + std::to_string(tickets) + " tickets is not a count from 0 to " + std::to_string(max_tickets);
        return false;
    }
    out.push_back({{lottery, static_cast<std::size_t>(client - 1), tickets}, number});
    return true;
}

}  // namespace

bool read_changes(std::string_view text, const std::vector<std::int64_t> &pool, std::int64_t lotteries,
                  std::vector<change> &changes, std::string &why)
{
    std::vector<numbered_change> read;
    std::int64_t number = 0;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        if (!read_line(text.substr(0, end), pool.size(), lotteries, read, ++number, why))
            return false;
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    std::stable_sort(read.begin(), read.end(),
                     [](const numbered_change &a, const numbered_change &b) { return a.c.lottery < b.c.lottery; });
    // Each lottery's pool once all its lines apply, a line at a time
    // reading nothing of the ones between: a transfer may take tickets
    // from one client before it gives them to another.
    std::vector<std::int64_t> tickets = pool;
    std::int64_t total = 0;
    for (const std::int64_t t : pool)
        total += t;
    for (std::size_t k = 0; k < read.size(); k++) {
        const change &c = read[k].c;
        total += c.tickets - tickets[c.client];
        tickets[c.client] = c.tickets;
        if (k + 1 < read.size() && read[k + 1].c.lottery == c.lottery)
            continue;
        // The last line of the lottery in the file completes its pool.
        std::int64_t last = read[k].line;
        for (std::size_t j = k; j > 0 && read[j - 1].c.lottery == c.lottery; j--)
            last = std::max(last, read[j - 1].line);
        const std::string at = "line " + std::to_string(last) + ": lottery " + std::to_string(c.lottery) + "'s pool";
        if (total == 0) {
            why = at + " would hold no ticket";
            return false;
        }
        if (total > max_changing_total) {
            why = at + " would hold " + std::to_string(total) + " tickets; at most " +
                  std::to_string(max_changing_total) + " are taken";
            return false;
        }
    }
    changes.clear();
    for (const numbered_change &n : read)
        changes.push_back(n.c);
    return true;
}

bool read_whole(const char *path, std::string &text, std::string &why)
{
    const bool standard_input = std::strcmp(path, "-") == 0;
    const int fd = standard_input ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    text.clear();
    char block[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = std::strerror(errno);
            if (!standard_input)
                close(fd);
            return false;
        }
        if (n == 0)
            break;
        text.append(block, static_cast<std::size_t>(n));
    }
    if (!standard_input)
        close(fd);
    return true;
}

}  // namespace fair
