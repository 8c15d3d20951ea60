#include "trace.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace trace {

namespace {

const char listing_lead[] = "List: ";
const char winner_lead[] = "winner: ";
constexpr std::size_t listing_lead_size = sizeof listing_lead - 1;
constexpr std::size_t winner_lead_size = sizeof winner_lead - 1;

// Numbers are written as printf's %d writes them: an optional minus sign,
// then 0 or digits without a leading zero.  Eighteen digits at most, so
// that sums of them stay far from overflowing.
constexpr int max_digits = 18;

// The waits counted in place, over all clients of a pool: beyond that
// share of it, a client's long waits go to a map.
constexpr std::size_t dense_waits = 1 << 20;

// Ticket totals up to this get a table of the holder of each draw.
constexpr std::int64_t small_total = 1 << 16;

// Ticket totals up to this get a table of the text that follows
// "winner: " for each draw, looked up by its first eight bytes.
constexpr std::int64_t few_draws = 1 << 12;

// The slot in a table of 2^bits slots where the lookup of a word starts.
inline std::size_t slot_of(std::uint64_t word, int bits)
{
    return static_cast<std::size_t>((word * 0x9e3779b97f4a7c15) >> (64 - bits));
}

// Reads a number at p; on success moves p past it and returns null, on a
// fault returns what is wrong.
const char *number(const char *&p, const char *end, std::int64_t &value)
{
    const char *q = p;
    bool negative = q < end && *q == '-';
    if (negative)
        q++;
    const char *digits = q;
    std::int64_t v = 0;
    while (q < end && *q >= '0' && *q <= '9') {
        if (q - digits == max_digits)
            return "a number of more than 18 digits";
        v = v * 10 + (*q - '0');
        q++;
    }
    if (q == digits)
        return "a number was expected";
    if (*digits == '0' && q - digits > 1)
        return "a number with a leading zero";
    if (negative && v == 0)
        return "the number -0";
    value = negative ? -v : v;
    p = q;
    return nullptr;
}

std::string column(const char *s, const char *p)
{
    return "column " + std::to_string(p - s + 1);
}

// Reads a listing line, "List: " and a group "[tickets:wins] " per client,
// into groups.  On a fault says what is wrong and where.
bool parse_listing(const char *s, std::size_t n, std::vector<client> &groups, std::string &why)
{
    groups.clear();
    const char *p = s, *end = s + n;
    if (n < listing_lead_size || std::memcmp(s, listing_lead, listing_lead_size) != 0) {
        why = "not a listing line: it does not start with \"List: \"";
        return false;
    }
    p += listing_lead_size;
    while (p < end) {
        client c;
        const char *bad;
        if (*p != '[') {
            why = column(s, p) + ": '[' was expected";
            return false;
        }
        p++;
        if ((bad = number(p, end, c.tickets)) != nullptr) {
            why = column(s, p) + ": " + bad + " for the tickets";
            return false;
        }
        if (p == end || *p != ':') {
            why = column(s, p) + ": ':' was expected after the tickets";
            return false;
        }
        p++;
        if ((bad = number(p, end, c.wins)) != nullptr) {
            why = column(s, p) + ": " + bad + " for the wins";
            return false;
        }
        if (p == end || *p != ']') {
            why = column(s, p) + ": ']' was expected after the wins";
            return false;
        }
        p++;
        if (p == end || *p != ' ') {
            why = column(s, p) + ": a space was expected after ']'";
            return false;
        }
        p++;
        groups.push_back(c);
    }
    return true;
}

std::string plural(std::int64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Reads the digits at p, if there are fewer than eight, all eight bytes at
// once: finds the first byte that is not a digit, then adds up the digits
// before it in pairs, fours and eights.  Returns how many digits it read,
// 0 where there are none or eight or more (left to the slow path).  Eight
// bytes must be readable at p.
int short_number(const char *p, std::int64_t &value)
{
    constexpr std::uint64_t ones = 0x0101010101010101, high = 0xf0f0f0f0f0f0f0f0;
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    // A byte is a digit where its high nibble is 3 both as it is and with 6
    // added; a carry out of a byte only disturbs the bytes after it.
    const std::uint64_t not_digit = ((word & high) ^ (ones * 0x30)) | (((word + ones * 6) & high) ^ (ones * 0x30));
    if (not_digit == 0)
        return 0;
    const int length = std::countr_zero(not_digit) / 8;
    if (length == 0)
        return 0;
    // The digits moved to the top, with zeros before them.
    std::uint64_t d = (word - ones * 0x30) << (8 * (8 - length));
    d = (d * 10 + (d >> 8)) & 0x00ff00ff00ff00ff;
    d = (d * 100 + (d >> 16)) & 0x0000ffff0000ffff;
    d = (d * 10000 + (d >> 32)) & 0xffffffff;
    value = static_cast<std::int64_t>(d);
    return length;
}

// Eight bytes at p, as a word.
inline std::uint64_t word_at(const char *p)
{
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// Sixteen bytes at p and at q compared: whether they are the same.
inline bool same16(const char *p, const char *q)
{
    std::uint64_t a[2], b[2];
    std::memcpy(a, p, 16);
    std::memcpy(b, q, 16);
    return ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0;
}

// Whether the n bytes at p and q are the same, n at least 16: sixteen at a
// time, the last sixteen overlapping those before.
inline bool same(const char *p, const char *q, std::size_t n)
{
    for (std::size_t i = 0; i + 16 < n; i += 16)
        if (!same16(p + i, q + i))
            return false;
    return same16(p + n - 16, q + n - 16);
}

// Counts a win of c in the lottery `lottery` (from 1): its count, the wait
// that the win ends (less the lotteries it held no tickets in) and its
// longest drought.
inline void count(client &c, std::int64_t lottery)
{
    c.wins++;
    const std::int64_t wait = lottery - c.last_win - 1 - (c.idle - c.idle_at_win);
    c.idle_at_win = c.idle;
    c.drought = std::max(c.drought, wait);
    c.waits.add(wait);
    c.last_win = lottery;
}

}  // namespace

bool reader::fail(const std::string &what)
{
    if (error_.empty())
        error_ = "line " + std::to_string(line_) + ": " + what;
    return false;
}

void reader::check_draws(std::uint32_t seed)
{
    srandom(seed);
    seeded_ = true;
    seed_ = seed;
    seed_draw_ = -1;
}

// The draw the seed gives the current lottery, taken from the generator
// once: the fast path may take it and leave the lottery to the slow one.
std::int64_t reader::seeded_draw()
{
    if (seed_draw_ < 0)
        seed_draw_ = random() % total_;
    return seed_draw_;
}

bool reader::too_long()
{
    return fail("a line longer than " + std::to_string(max_line) + " bytes");
}

bool reader::feed(const char *data, std::size_t size)
{
    if (failed())
        return false;
    if (ended_)
        return fail("trace data after its end");
    if (held_)
        return fail("trace data after lotteries held without it");
    const char *p = data, *end = data + size;
    if (!pending_.empty()) {
        const char *newline = static_cast<const char *>(std::memchr(p, '\n', size));
        std::size_t take = static_cast<std::size_t>((newline != nullptr ? newline : end) - p);
        if (pending_.size() + take > max_line)
            return too_long();
        pending_.append(p, take);
        if (newline == nullptr)
            return true;
        if (!line(pending_.data(), pending_.size()))
            return false;
        pending_.clear();
        p = newline + 1;
    }
    while (p < end) {
        p = fast(p, end);
        if (p == end)
            break;
        const char *newline = static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (newline == nullptr) {
            if (static_cast<std::size_t>(end - p) > max_line)
                return too_long();
            pending_.assign(p, end);
            break;
        }
        if (!line(p, static_cast<std::size_t>(newline - p)))
            return false;
        p = newline + 1;
    }
    return true;
}

// The client that holds a draw: the first whose running ticket sum exceeds
// it.  Looked up in a table where the total is small, without the
// mispredicted branches of a search.
std::size_t reader::holder(std::int64_t draw) const
{
    if (static_cast<std::uint64_t>(draw) < holder_.size())
        return holder_[static_cast<std::size_t>(draw)];
    return static_cast<std::size_t>(std::upper_bound(bound_.begin(), bound_.end(), draw) - bound_.begin());
}

// Takes whole lotteries that are exactly as expected, straight from the
// buffer: the listing line compared whole, the draw read and the rest of
// the winner line and the empty line compared with the text the winner
// must write.  It accepts just what the line-by-line path accepts, and
// stops at the first lottery it cannot take whole, which the line-by-line
// path then reads and, if need be, reports.
const char *reader::fast(const char *p, const char *end)
{
    if (state_ != expect::listing)
        return p;
    // The table of winner lines costs about as much to make as it saves
    // over a few dozen lotteries a draw: a short trace, or a short stretch
    // of a changing pool, goes without.
    if (texts_.empty() && total_ <= few_draws && lotteries_ - pools_.back().from >= 32 * total_)
        draw_texts();
    return winners != nullptr ? take_any<true>(p, end) : take_any<false>(p, end);
}

template <bool sunk>
const char *reader::take_any(const char *p, const char *end)
{
    const bool lagged = lags != nullptr, hashed = !texts_.empty();
    if (seeded_)
        return lagged ? (hashed ? take<true, true, true, sunk>(p, end) : take<true, true, false, sunk>(p, end))
                      : (hashed ? take<true, false, true, sunk>(p, end) : take<true, false, false, sunk>(p, end));
    return lagged ? (hashed ? take<false, true, true, sunk>(p, end) : take<false, true, false, sunk>(p, end))
                  : (hashed ? take<false, false, true, sunk>(p, end) : take<false, false, false, sunk>(p, end));
}

// The text in a table of 2^bits slots whose first eight bytes are head,
// null where there is none.
inline const reader::draw_text *reader::find_text(const draw_text *texts, int bits, std::uint64_t head)
{
    for (std::size_t k = slot_of(head, bits);; k = (k + 1) & ((std::size_t{1} << bits) - 1)) {
        if (texts[k].advance == 0)
            return nullptr;
        if (texts[k].head == head)
            return &texts[k];
    }
}

// What follows "winner: " in a lottery at q, as one of the few texts of
// the table, whole: the first eight bytes find it, the last eight check
// the rest.  Its winner in i, and the end of its empty line; null where
// it is none of them.
template <bool seeded>
[[gnu::always_inline]] inline const char *reader::known_text(const char *q, const draw_text *texts, int bits,
                                                             std::size_t &i)
{
    const draw_text *found = find_text(texts, bits, word_at(q));
    if (found == nullptr)
        return nullptr;
    const draw_text &t = *found;
    if (word_at(q + t.advance - 8) != t.tail)
        return nullptr;
    if (seeded && t.draw != seeded_draw())
        return nullptr;
    i = t.client;
    return q + t.advance;
}

// The same read: the draw, below the total, and the end that its holder's
// winner line must have.  At least max_digits + 3 bytes are left after q.
template <bool seeded>
[[gnu::always_inline]] inline const char *reader::read_text(const char *q, std::int64_t total, const ending *named,
                                                            std::size_t &i)
{
    std::int64_t draw = 0;
    int length = short_number(q, draw);
    if (length == 0)  // none, or eight or more
        while (q[length] >= '0' && q[length] <= '9' && length < max_digits)
            draw = draw * 10 + (q[length++] - '0');
    if (length == 0 || q[length] != ' ' || (*q == '0' && length > 1) || draw >= total)
        return nullptr;
    q += length;
    if (seeded && draw != seeded_draw())
        return nullptr;
    q++;
    i = holder(draw);
    const ending &e = named[i];
    if (e.text.size() <= sizeof e.word) {
        // Load eight bytes at once.
        if ((word_at(q) & e.mask) != e.word)
            return nullptr;
    } else if (std::memcmp(q, e.text.data(), e.text.size()) != 0) {
        return nullptr;
    }
    return q + e.text.size();
}

// The loop of fast(), made once for each of the ways a reader may be set,
// so that a lottery pays for no check it does not need.  What the
// loop reads of the reader's state is held in locals: the counts it writes
// into the expected text are bytes, and the compiler would otherwise take
// every write as one that may change any member, and load them all again.
template <bool seeded, bool lagged, bool hashed, bool sunk>
const char *reader::take(const char *p, const char *end)
{
    const draw_text *const texts = texts_.data();
    const int bits = std::countr_zero(texts_.size());
    const std::int64_t total = total_;
    const ending *const named = named_.data();
    const std::size_t *const last_digit = last_digit_.data();
    client *const clients = clients_.data();
    char *text = expected_.data();
    std::size_t lead_size = expected_.size();
    std::int64_t lotteries = lotteries_;
    const std::int64_t first = lotteries;
    // The lottery after which to tell the caller, -1 for never.
    std::int64_t tell_at = on_lottery != nullptr ? notify_at : -1;
    // The winners for the sink are held here a block at a time: the
    // sink's own count, behind a pointer, would be loaded and stored again
    // around every byte written into the expected text.
    winner_sink *const sink = winners;
    std::uint32_t held[sunk ? 256 : 1];
    std::size_t held_count = 0;
    for (;;) {
        // The expected text grows by a digit whenever a count reaches 10, 100, ...
        if (lead_size > max_line)
            break;
        // Enough for the listing line, "winner: ", the draw and the longest end.
        if (static_cast<std::size_t>(end - p) < lead_size + max_digits + 1 + max_digits + 3)
            break;
        if (!same(p, text, lead_size))
            break;
        const char *q = p + lead_size;
        std::size_t i;
        const char *next = hashed ? known_text<seeded>(q, texts, bits, i) : read_text<seeded>(q, total, named, i);
        if (next == nullptr)
            break;
        p = next;

        // The lottery's tally, as count_win() counts it,
        count(clients[i], ++lotteries);
        if (seeded)
            seed_draw_ = -1;
        if (lagged)
            lags->add(i);
        if (sunk) {
            held[held_count++] = static_cast<std::uint32_t>(i);
            if (held_count == std::size(held)) {
                sink->add(held, held_count);
                held_count = 0;
            }
        }
        // and the win in the expected listing.
        char &last = text[last_digit[i]];
        if (last != '9') {
            last++;
        } else {
            carry(i);
            text = expected_.data();
            lead_size = expected_.size();
        }
        if (lotteries == tell_at) {
            lotteries_ = lotteries;
            line_ += 3 * (lotteries - first);
            on_lottery(context, *this);
            line_ -= 3 * (lotteries - first);
            tell_at = on_lottery != nullptr ? notify_at : -1;
        }
    }
    if (sunk && held_count > 0)
        sink->add(held, held_count);
    line_ += 3 * (lotteries - first);
    lotteries_ = lotteries;
    return p;
}

bool reader::finish()
{
    if (failed())
        return false;
    ended_ = true;
    std::string lottery = "lottery " + std::to_string(lotteries_ + 1);
    if (!pending_.empty()) {
        switch (state_) {
        case expect::pool:
            return fail("the listing line has no newline: the trace ends inside it");
        case expect::listing:
            return fail("the trace ends inside " + lottery + ": its listing line has no newline");
        case expect::winner:
            return fail("the trace ends inside " + lottery + ": its winner line has no newline");
        case expect::empty:
            return fail("the trace ends inside " + lottery + ": its empty line is missing");
        }
    }
    switch (state_) {
    case expect::pool:
        return fail("the trace is empty: no listing line");
    case expect::listing:
        return true;
    case expect::winner:
        return fail("the trace ends inside " + lottery + ": its winner line is missing");
    case expect::empty:
        return fail("the trace ends inside " + lottery + ": its empty line is missing");
    }
    return true;
}

bool reader::line(const char *s, std::size_t n)
{
    if (n > max_line)
        return too_long();
    if (n > 0 && s[n - 1] == '\r')
        return fail("the line ends in a carriage return: the trace has CR LF line ends, where its lines end in LF "
                    "alone");
    bool ok = true;
    switch (state_) {
    case expect::pool:
        ok = pool(s, n);
        break;
    case expect::listing:
        ok = listing(s, n);
        break;
    case expect::winner:
        ok = winner(s, n);
        break;
    case expect::empty:
        if (n != 0)
            return fail("lottery " + std::to_string(lotteries_ + 1) + " must end with an empty line");
        count_win(winner_);
        state_ = expect::listing;
        break;
    }
    line_++;
    return ok;
}

// A resumed reader counts each client's last win this far past the
// lottery it starts at, so that the wait its first win ends comes out
// negative: it takes no part in the drought, and join() finds it among
// the waits by its sign.
constexpr std::int64_t open_wait = std::int64_t{1} << 61;

bool reader::resume(const char *s, std::size_t n)
{
    std::string why;
    if (!parse_listing(s, n, clients_, why) || clients_.empty())
        return false;
    lotteries_ = 0;
    for (const client &c : clients_) {
        if (c.tickets < 0 || c.wins < 0 || c.wins > open_wait / 2)
            return false;
        lotteries_ += c.wins;
        if (lotteries_ > open_wait / 2)
            return false;
    }
    const std::size_t dense = std::clamp<std::size_t>(dense_waits / clients_.size(), 64, 4096);
    resumed_at_ = lotteries_;
    for (client &c : clients_) {
        c.waits = lottery::wait_counts(dense);
        c.last_win = lotteries_ + open_wait;
        resumed_wins_.push_back(c.wins);
        first_tickets_.push_back(c.tickets);
    }
    if (!render_pool())
        return false;
    state_ = expect::listing;
    line_ = 3 * lotteries_ + 2;  // the start-up line, then three a lottery
    return true;
}

namespace {

// The waits of `now` that `then` does not hold, both a client's waits
// at two points of the trace.
lottery::wait_list since(const lottery::wait_list &now, const lottery::wait_list &then)
{
    lottery::wait_list added;
    std::size_t k = 0;
    for (const auto &[wait, count] : now) {
        while (k < then.size() && then[k].first < wait)
            k++;
        const std::int64_t before = k < then.size() && then[k].first == wait ? then[k].second : 0;
        if (count != before)
            added.emplace_back(wait, count - before);
    }
    return added;
}

}  // namespace

// What join() needs of the change the reader is meeting.
void reader::mark_change()
{
    marked_waits_.resize(clients_.size());
    change_mark m;
    m.at = lotteries_;
    for (std::size_t i = 0; i < clients_.size(); i++) {
        const client &c = clients_[i];
        m.wins.push_back(c.wins);
        m.last_win.push_back(c.last_win);
        m.idle_at_win.push_back(c.idle_at_win);
        const std::int64_t marked = marks_.empty() ? resumed_wins_[i] : marks_.back().wins[i];
        if (c.wins == marked) {
            m.waits.emplace_back();
            continue;
        }
        lottery::wait_list now = c.waits.pairs();
        m.waits.push_back(since(now, marked_waits_[i]));
        marked_waits_[i] = std::move(now);
    }
    marks_.push_back(std::move(m));
}

// Client i's waits counted by a resumed reader, added to its own; the
// wait it had open where that reader started, negative there, is
// `shift` lotteries longer.
void reader::take_waits(std::size_t i, const lottery::wait_list &waits, std::int64_t shift)
{
    client &c = clients_[i];
    for (const auto &[wait, count] : waits) {
        if (wait >= 0) {
            c.waits.add(wait, count);
            continue;
        }
        const std::int64_t open = wait + shift;
        c.waits.add(open, count);
        c.drought = std::max(c.drought, open);
    }
}

// The pool changes after lottery lotteries_, to `tickets`: the runs of the
// stretch that ends, each client's lotteries without tickets in it, and
// the stretch that starts, as change_pool() meets a change.
void reader::change_seam(const std::vector<std::int64_t> &tickets)
{
    const std::int64_t stretch = lotteries_ - pools_.back().from;
    starts_.resize(clients_.size());
    for (std::size_t i = 0; i < clients_.size(); i++)
        stretch_runs(i, starts_[i], starts_[i].runs);
    for (std::size_t i = 0; i < clients_.size(); i++) {
        if (clients_[i].tickets == 0)
            clients_[i].idle += stretch;
        clients_[i].tickets = tickets[i];
    }
    trace::stretch now{lotteries_, 0, tickets};
    for (const std::int64_t t : tickets)
        now.total += t;
    if (pools_.back().from == lotteries_)
        pools_.back() = std::move(now);
    else
        pools_.push_back(std::move(now));
    pool_changes_++;
}

// Meets next's change of the pool m, to `tickets`: the clients' counts
// brought to where it came, with the waits open at next's start `shift`
// longer and the lotteries without tickets before it `base` more.
void reader::meet_change(const reader &next, const change_mark &m, const std::vector<std::int64_t> &shift,
                         const std::vector<std::int64_t> &base, const std::vector<std::int64_t> &tickets)
{
    for (std::size_t i = 0; i < clients_.size(); i++) {
        client &c = clients_[i];
        take_waits(i, m.waits[i], shift[i]);
        if (m.wins[i] != next.resumed_wins_[i]) {
            c.last_win = m.last_win[i];
            c.idle_at_win = base[i] + m.idle_at_win[i];
        }
        c.wins = m.wins[i];
    }
    lotteries_ = m.at;
    change_seam(tickets);
}

bool reader::join(const reader &next)
{
    if (failed() || next.resumed_at_ != lotteries_ || state_ != expect::listing || !pending_.empty() || held_ ||
        next.clients_.size() != clients_.size() || (changing_pool && resumed_at_ >= 0))
        return false;
    const std::vector<std::int64_t> &tickets = next.pools_.front().tickets;
    bool changed = false;
    for (std::size_t i = 0; i < clients_.size(); i++) {
        if (next.resumed_wins_[i] != clients_[i].wins || (tickets[i] != clients_[i].tickets && !changing_pool))
            return false;
        changed = changed || tickets[i] != clients_[i].tickets;
    }
    if (changed)
        change_seam(tickets);
    // Client i's wait open at next's start is shift[i] longer than next
    // counted it: the lotteries since its last win, less those it held no
    // tickets in, as this reader counts them; base[i] of those next did
    // not count, once next's first stretch has ended.
    std::vector<std::int64_t> shift, base;
    for (const client &c : clients_) {
        const std::int64_t pending = c.tickets == 0 ? lotteries_ - pools_.back().from : 0;
        base.push_back(c.idle + pending);
        shift.push_back(open_wait + lotteries_ - c.last_win - (c.idle + pending - c.idle_at_win));
    }
    for (std::size_t j = 0; j < next.marks_.size(); j++)
        meet_change(next, next.marks_[j], shift, base, next.pools_[j + 1].tickets);
    for (std::size_t i = 0; i < clients_.size(); i++) {
        client &c = clients_[i];
        const client &d = next.clients_[i];
        const std::int64_t marked = next.marks_.empty() ? next.resumed_wins_[i] : next.marks_.back().wins[i];
        if (d.wins != marked) {
            static const lottery::wait_list none;
            const lottery::wait_list &then = i < next.marked_waits_.size() ? next.marked_waits_[i] : none;
            take_waits(i, since(d.waits.pairs(), then), shift[i]);
        }
        if (d.wins != next.resumed_wins_[i]) {
            // It won in next's part: its drought and last win are next's.
            c.drought = std::max(c.drought, d.drought);
            c.last_win = d.last_win;
            c.idle_at_win = base[i] + d.idle_at_win;
        }
        c.wins = d.wins;
    }
    if (changed || !next.marks_.empty()) {
        bound_ = next.bound_;
        total_ = next.total_;
        named_ = next.named_;
        holder_ = next.holder_;
        texts_.clear();
    }
    lotteries_ = next.lotteries_;
    line_ = next.line_;
    state_ = next.state_;
    pending_ = next.pending_;
    ended_ = next.ended_;
    error_ = next.error_;
    winner_ = next.winner_;
    expected_ = next.expected_;
    last_digit_ = next.last_digit_;
    return true;
}

bool reader::pool(const char *s, std::size_t n)
{
    std::string why;
    if (!parse_listing(s, n, clients_, why))
        return fail(why);
    if (clients_.empty())
        return fail("the pool has no clients");
    const std::size_t dense = std::clamp<std::size_t>(dense_waits / clients_.size(), 64, 4096);
    for (client &c : clients_)
        c.waits = lottery::wait_counts(dense);
    for (std::size_t i = 0; i < clients_.size(); i++) {
        const client &c = clients_[i];
        std::string who = "client " + std::to_string(i + 1);
        if (c.tickets < 0)
            return fail(who + " holds " + std::to_string(c.tickets) + " tickets");
        if (c.wins != 0)
            return fail(who + " shows " + plural(c.wins, "win", "wins") +
                        " before any lottery; the start-up listing shows none");
    }
    if (!render_pool())
        return false;
    for (const client &c : clients_)
        first_tickets_.push_back(c.tickets);
    state_ = expect::listing;
    if (on_pool != nullptr)
        on_pool(pool_context, *this);
    return true;
}

// Makes what the checks of a lottery need of the pool in clients_: the
// running ticket sums, the listing line expected with the wins so far,
// each client's end of a winner line, the table of holders; and starts
// the pool's stretch at the next lottery.
bool reader::render_pool()
{
    bound_.clear();
    last_digit_.clear();
    named_.clear();
    expected_.assign(listing_lead, listing_lead_size);
    total_ = 0;
    for (const client &c : clients_) {
        total_ += c.tickets;
        if (total_ > 1'000'000'000'000'000'000)
            return fail("the pool holds more than 10^18 tickets");
        bound_.push_back(total_);
        expected_ += '[';
        expected_ += std::to_string(c.tickets);
        expected_ += ':';
        expected_ += std::to_string(c.wins);
        last_digit_.push_back(expected_.size() - 1);
        expected_ += "] ";
        ending e;
        e.text = std::to_string(c.tickets) + "\n\n";
        if (e.text.size() <= sizeof e.word) {
            std::memcpy(&e.word, e.text.data(), e.text.size());
            e.mask = e.text.size() == sizeof e.mask ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * e.text.size())) - 1;
        }
        named_.push_back(std::move(e));
    }
    expected_ += '\n';
    expected_.append(winner_lead, winner_lead_size);
    if (total_ == 0)
        return fail(lotteries_ == 0 && pools_.empty() ? "the pool holds no tickets"
                                                      : "the listing of lottery " + std::to_string(lotteries_ + 1) +
                                                            " holds no tickets: a lottery needs a total above 0");
    holder_.clear();
    if (total_ <= small_total)
        for (std::size_t i = 0; i < clients_.size(); i++)
            holder_.insert(holder_.end(), static_cast<std::size_t>(clients_[i].tickets), static_cast<std::uint32_t>(i));
    texts_.clear();
    stretch now{lotteries_, total_, {}};
    for (const client &c : clients_)
        now.tickets.push_back(c.tickets);
    // A pool changed before any lottery drew from the one before replaces it.
    if (!pools_.empty() && pools_.back().from == lotteries_)
        pools_.back() = std::move(now);
    else
        pools_.push_back(std::move(now));
    return true;
}

// The table of what follows "winner: " in a lottery of each draw, for the
// fast path: the draw, a space, the tickets of its holder and the two
// newlines, then the next lottery's "List: [", which every listing line
// starts with.  Its first eight bytes are the key; the eight that end the
// lottery check the rest (they may start in "winner: ", which the listing
// comparison has checked).  Twice as many slots as draws at least.
void reader::draw_texts()
{
    const int bits = static_cast<int>(std::bit_width(static_cast<std::uint64_t>(2 * total_ - 1)));
    texts_.assign(std::size_t{1} << bits, draw_text{});
    for (std::int64_t draw = 0; draw < total_; draw++) {
        const std::size_t i = holder(draw);
        const std::string lead = winner_lead + std::to_string(draw) + ' ';
        const std::string text = lead + named_[i].text + listing_lead + '[';
        draw_text t;
        t.head = word_at(text.data() + winner_lead_size);
        t.advance = static_cast<std::uint16_t>(lead.size() - winner_lead_size + named_[i].text.size());
        t.tail = word_at(text.data() + winner_lead_size + t.advance - 8);
        t.client = static_cast<std::uint32_t>(i);
        t.draw = static_cast<std::uint32_t>(draw);
        std::size_t k = slot_of(t.head, bits);
        while (texts_[k].advance != 0)
            k = (k + 1) & (texts_.size() - 1);
        texts_[k] = t;
    }
}

bool reader::listing(const char *s, std::size_t n)
{
    if (n == expected_.size() - 1 - winner_lead_size && std::memcmp(s, expected_.data(), n) == 0) {
        state_ = expect::winner;
        return true;
    }
    // Not the line expected: say how it differs.
    std::string lottery = "lottery " + std::to_string(lotteries_ + 1);
    std::vector<client> shown;
    std::string why;
    if (!parse_listing(s, n, shown, why))
        return fail("the listing line of " + lottery + " was expected; " + why);
    if (shown.size() != clients_.size())
        return fail("the listing of " + lottery + " shows " + plural(static_cast<std::int64_t>(shown.size()), "client", "clients") +
                    "; the pool has " + std::to_string(clients_.size()));
    bool changed = false;
    for (std::size_t i = 0; i < shown.size(); i++) {
        std::string who = "client " + std::to_string(i + 1);
        if (shown[i].tickets != clients_[i].tickets && !changing_pool)
            return fail("the listing of " + lottery + " shows " + who + " with " +
                        plural(shown[i].tickets, "ticket", "tickets") + "; it holds " +
                        std::to_string(clients_[i].tickets) + " (lottery-report --changing-pool reads a pool that changes)");
        if (shown[i].tickets < 0)
            return fail("the listing of " + lottery + " shows " + who + " with " + std::to_string(shown[i].tickets) +
                        " tickets");
        if (shown[i].wins != clients_[i].wins)
            return fail("the listing of " + lottery + " shows " + who + " with " +
                        plural(shown[i].wins, "win", "wins") + "; " + std::to_string(clients_[i].wins) +
                        " counted so far");
        changed = changed || shown[i].tickets != clients_[i].tickets;
    }
    if (changed && change_pool(shown))
        return listing(s, n);
    return fail("the listing of " + lottery + " differs from the one expected");
}

// The listing of the next lottery shows other tickets, as a changing pool
// may: the pool becomes the one shown, with the wins as counted.
bool reader::change_pool(const std::vector<client> &shown)
{
    const std::int64_t stretch = lotteries_ - pools_.back().from;
    if (resumed_at_ >= 0) {
        mark_change();
    } else {
        starts_.resize(clients_.size());
        for (std::size_t i = 0; i < shown.size(); i++)
            stretch_runs(i, starts_[i], starts_[i].runs);
    }
    for (std::size_t i = 0; i < shown.size(); i++) {
        if (clients_[i].tickets == 0)
            clients_[i].idle += stretch;
        clients_[i].tickets = shown[i].tickets;
    }
    if (!render_pool())
        return false;
    if (lags != nullptr)
        lags->pool_changed(pools_.back().tickets);
    pool_changes_++;
    return true;
}

// The runs of client i's trials in the stretch now ending, added to
// `runs`, and `start` moved to its end.  Each wait completed in it makes
// trials at 0 to its length, but the first, which started at the wait the
// client had at the stretch's start, w0; the wait it ends with, w1, makes
// trials at 0 to w1 - 1.  Both together are the trials at 0 to each
// length and at 0 to w1 - 1, less those at 0 to w0 - 1: whether it won
// in the stretch or not.
void reader::stretch_runs(std::size_t i, held_start &start, std::vector<lottery::held_run> &runs) const
{
    const client &c = clients_[i];
    const stretch &s = pools_.back();
    if (c.tickets == 0 || lotteries_ == s.from)
        return;
    auto run = [&](std::int64_t end, std::int64_t count) {
        if (end >= 0 && count != 0)
            runs.push_back({end, count, c.tickets, s.total});
    };
    if (c.wins != start.wins) {
        lottery::wait_list now = c.waits.pairs();
        std::size_t k = 0;
        for (const auto &[wait, count] : now) {
            while (k < start.waits.size() && start.waits[k].first < wait)
                k++;
            const bool before = k < start.waits.size() && start.waits[k].first == wait;
            run(wait, count - (before ? start.waits[k].second : 0));
        }
        start.waits = std::move(now);
        start.wins = c.wins;
    }
    const std::int64_t wait = lotteries_ - c.last_win - (c.idle - c.idle_at_win);
    if (wait != start.wait) {
        run(wait - 1, 1);
        run(start.wait - 1, -1);
    }
    start.wait = wait;
}

std::vector<lottery::held_run> reader::held_runs(std::size_t i) const
{
    held_start start = i < starts_.size() ? starts_[i] : held_start{};
    stretch_runs(i, start, start.runs);
    return std::move(start.runs);
}

bool reader::winner(const char *s, std::size_t n)
{
    const char *p = s, *end = s + n;
    auto bad = [&](const std::string &why) {
        return fail("the winner line of lottery " + std::to_string(lotteries_ + 1) + ", " + column(s, p) + ": " + why);
    };
    if (n < winner_lead_size || std::memcmp(s, winner_lead, winner_lead_size) != 0)
        return fail("the winner line of lottery " + std::to_string(lotteries_ + 1) +
                    " was expected; it does not start with \"winner: \"");
    p += winner_lead_size;
    std::int64_t draw = 0, tickets = 0;
    if (const char *why = number(p, end, draw))
        return bad(std::string(why) + " for the draw");
    if (p == end || *p != ' ')
        return bad("a space was expected after the draw");
    p++;
    if (const char *why = number(p, end, tickets))
        return bad(std::string(why) + " for the tickets");
    if (p != end)
        return bad("the line goes on after the tickets");
    if (draw < 0 || draw >= total_)
        return fail("the draw " + std::to_string(draw) + " of lottery " + std::to_string(lotteries_ + 1) +
                    " is outside 0 to " + std::to_string(total_ - 1));
    if (seeded_ && draw != seeded_draw())
        return fail("the draw " + std::to_string(draw) + " of lottery " + std::to_string(lotteries_ + 1) +
                    " differs from the draw " + std::to_string(seeded_draw()) + " that seed " +
                    std::to_string(static_cast<std::int32_t>(seed_)) + " gives");
    winner_ = holder(draw);
    const client &c = clients_[winner_];
    if (tickets != c.tickets)
        return fail("the draw " + std::to_string(draw) + " of lottery " + std::to_string(lotteries_ + 1) +
                    " belongs to client " + std::to_string(winner_ + 1) + ", which holds " +
                    std::to_string(c.tickets) + " tickets; the winner line names " + std::to_string(tickets));
    state_ = expect::empty;
    return true;
}

// Ends a lottery of the trace won by client i: counts the win, in its
// count, its drought and the expected listing, and tells the caller when
// it asked to be told.
inline void reader::count_win(std::size_t i)
{
    count(clients_[i], ++lotteries_);
    seed_draw_ = -1;
    if (lags != nullptr)
        lags->add(i);
    if (winners != nullptr)
        winners->add(static_cast<std::uint32_t>(i));
    if (lotteries_ == notify_at && on_lottery != nullptr)
        on_lottery(context, *this);
    char &last = expected_[last_digit_[i]];
    if (last != '9')
        last++;
    else
        carry(i);
}

void reader::won(const std::uint32_t *winners_of, std::size_t n)
{
    held_ = true;
    if (winners != nullptr)
        winners->add(winners_of, n);
    // As in take(), the state the loop changes is held in locals.
    client *const clients = clients_.data();
    std::int64_t lotteries = lotteries_;
    std::int64_t tell_at = on_lottery != nullptr ? notify_at : -1;
    for (std::size_t k = 0; k < n; k++) {
        const std::size_t i = winners_of[k];
        count(clients[i], ++lotteries);
        if (lags != nullptr)
            lags->add(i);
        if (lotteries == tell_at) {
            lotteries_ = lotteries;
            on_lottery(context, *this);
            tell_at = on_lottery != nullptr ? notify_at : -1;
        }
    }
    lotteries_ = lotteries;
}

// The count of client i ends in a 9: carry into the digits before it, and
// where 9...9 becomes 10...0, make room for the new digit.
void reader::carry(std::size_t i)
{
    std::size_t k = last_digit_[i];
    while (expected_[k] == '9')
        expected_[k--] = '0';
    if (expected_[k] != ':') {
        expected_[k]++;
        return;
    }
    expected_.insert(k + 1, 1, '1');
    for (std::size_t j = i; j < last_digit_.size(); j++)
        last_digit_[j]++;
}

}  // namespace trace
