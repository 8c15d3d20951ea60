// Reading and checking a lottery trace as it streams in.
//
// A trace is the start-up listing line, then per lottery a listing line,
// a winner line and an empty line:
//
//     List: [25:0] [100:0] [50:0]
//     List: [25:0] [100:0] [50:0]
//     winner: 57 100
//
// The reader learns the pool from the first line (any number of clients,
// any tickets, in list order) and checks every later line against what it
// has counted: the listing must show the pool with the wins so far, the
// draw must lie below the ticket total, and the winner line must name the
// client whose ticket range holds the draw.  The first fault stops it with
// a message "line N: ...".  The trace is not kept: memory is the pool,
// one line, and each client's counts of its waits, which grow with the
// waits seen: a count for each length up to its longest wait below 4096,
// and one for each distinct longer length it has had.  A client's waits
// add up to at most the lotteries n, so those are at most about sqrt(2n).
//
// A reader set to read a changing pool also takes a listing whose tickets
// differ from the lottery before: the same clients in the same order, the
// wins as counted, any tickets of 0 or more and a total above 0.  From
// then on it checks the draws and winner lines against that pool.  It
// keeps the pools as a list of stretches, one for each lottery whose pool
// differs from the one before: memory grows with the changes, not with
// the trace.
#pragma once

#include "lags.h"
#include "waits.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trace {

// Where a reader hands the winner of each lottery, as its index in list
// order from 0, for a caller that keeps their sequence: they are held in
// a buffer and passed on a block at a time, so that a lottery costs a
// store.
class winner_sink {
public:
    virtual ~winner_sink() = default;
    void add(std::uint32_t i)
    {
        held_[held_count_++] = i;
        if (held_count_ == block)
            pass();
    }
    // Those held, then the n given.
    void add(const std::uint32_t *winners, std::size_t n)
    {
        pass();
        take(winners, n);
    }
    // Passes on those held: the caller's to call once the trace is whole.
    void pass()
    {
        if (held_count_ > 0)
            take(held_, held_count_);
        held_count_ = 0;
    }

protected:
    virtual void take(const std::uint32_t *winners, std::size_t n) = 0;

private:
    static constexpr std::size_t block = 1024;
    std::uint32_t held_[block];
    std::size_t held_count_ = 0;
};

struct client {
    std::int64_t tickets = 0;
    std::int64_t wins = 0;
    std::int64_t last_win = 0;  // the lottery it last won, 0 before its first win
    std::int64_t drought = 0;   // the most lotteries in a row it lost before a win
    lottery::wait_counts waits;  // its complete waits: the lotteries lost before each win
    // In a changing pool, the lotteries before the current pool's in which
    // it held no tickets, and those before its last win: a wait counts
    // only the lotteries it held tickets in.  0 for a fixed pool.
    std::int64_t idle = 0, idle_at_win = 0;
};

// The pool from the lottery `from` on (0 for the first lottery), up to
// the next stretch's or the trace's end.
struct stretch {
    std::int64_t from = 0;
    std::int64_t total = 0;
    std::vector<std::int64_t> tickets;
};

// The longest line the reader takes; a pool whose listing line is longer
// than this is refused.
constexpr std::size_t max_line = 1 << 20;

class reader {
public:
    // Reads the next piece of the trace, which may end anywhere, even
    // inside a line.  Returns false once a fault has been found.
    bool feed(const char *data, std::size_t size);

    // Says the trace has ended.  Returns false if it holds a fault,
    // including one that ends it inside a lottery.
    bool finish();

    // Checks every draw against the process's generator from here on: after
    // srandom(seed), the draw of lottery k must be the k-th value of random()
    // modulo the ticket total.  The reader takes the generator's values, so
    // one reader at a time may check them.
    void check_draws(std::uint32_t seed);

    // Counts n lotteries, won by the clients winners[0], ..., as winner
    // lines and their empty lines would, for a caller that holds the
    // lotteries itself once the pool is known (from the start-up listing
    // line fed to it).  The listing the next lottery would write is not
    // kept up: the reader takes no more of the trace after it.
    void won(const std::uint32_t *winners, std::size_t n);

    // Starts the reader inside a trace, at the listing line s (n bytes,
    // without its newline): the pool, the wins so far, the lotteries
    // (their sum) and so the line's number are the line's.  The line is
    // then fed again with what follows it.  Each client's wait open at
    // that point is left out of its counts until its first win, which
    // join() takes to close it.  In a changing pool (changing_pool set
    // before), the pool at that point is the line's, and what the reader
    // before has not told it (the lotteries each client held no tickets
    // in, the stretch the pool started in) is left to join() too: the
    // reader keeps, at each change of the pool, what join() needs to meet
    // the change as one pass would.  Returns false where the line is no
    // listing of a pool.
    bool resume(const char *s, std::size_t n);
    // Takes on the figures of `next`, resumed at the listing line where
    // this reader's part of the trace ended, as if this reader had read on:
    // the counts, the waits and droughts, the line and the state, and in a
    // changing pool the pools, their changes and the held runs, with a
    // change where next's line shows other tickets than this reader's
    // pool.  Returns false, changing nothing, unless this reader ended
    // cleanly between two lotteries with the wins that next started from,
    // and the pool too where it does not change.
    bool join(const reader &next);

    // Takes a pool that changes: set before the trace is fed.
    bool changing_pool = false;

    bool failed() const { return !error_.empty(); }
    const std::string &error() const { return error_; }

    // The pool in list order, with the wins of the complete lotteries.
    const std::vector<client> &clients() const { return clients_; }
    std::int64_t lotteries() const { return lotteries_; }
    std::int64_t total() const { return total_; }
    // The pools of the trace, a stretch each, the first from the start-up
    // listing line; one stretch for a pool that never changed.
    const std::vector<stretch> &pools() const { return pools_; }
    // The lotteries whose pool differs from the one before (for the first
    // lottery, from the start-up listing's).
    std::int64_t pool_changes() const { return pool_changes_; }
    // Each client's tickets in the start-up listing line.
    const std::vector<std::int64_t> &first_tickets() const { return first_tickets_; }
    // Client i's trials in a pool that changed, with the share of each
    // (lottery::held_run), up to the last lottery read.  Made at each
    // change of the pool, not a lottery: a few runs a stretch for each
    // length of wait it completed.
    std::vector<lottery::held_run> held_runs(std::size_t i) const;

    // When set, called after the lottery that brings lotteries() to
    // notify_at; the callback chooses the next notify_at.
    void (*on_lottery)(void *context, reader &r) = nullptr;
    void *context = nullptr;
    std::int64_t notify_at = 0;

    // When set, called once the pool is known, before the first lottery.
    void (*on_pool)(void *context, reader &r) = nullptr;
    void *pool_context = nullptr;
    // When set, told the winner of every lottery, in order.
    lottery::lag_counter *lags = nullptr;
    // When set, given the winner of every lottery, in order.
    winner_sink *winners = nullptr;

private:
    enum class expect { pool, listing, winner, empty };
    // What follows "winner: " in a lottery of one draw, as the reader keeps
    // it for a small ticket total; a slot with no text has advance 0.
    struct draw_text {
        std::uint64_t head = 0, tail = 0;  // its first and last eight bytes
        std::uint32_t client = 0, draw = 0;
        std::uint16_t advance = 0;  // its length, to the next lottery
    };

    const char *fast(const char *p, const char *end);
    template <bool sunk>
    const char *take_any(const char *p, const char *end);
    template <bool seeded, bool lagged, bool hashed, bool sunk>
    const char *take(const char *p, const char *end);
    void draw_texts();
    static const draw_text *find_text(const draw_text *texts, int bits, std::uint64_t head);
    struct ending;
    template <bool seeded>
    const char *known_text(const char *q, const draw_text *texts, int bits, std::size_t &i);
    template <bool seeded>
    const char *read_text(const char *q, std::int64_t total, const ending *named, std::size_t &i);
    std::size_t holder(std::int64_t draw) const;
    bool line(const char *s, std::size_t n);
    bool pool(const char *s, std::size_t n);
    bool render_pool();
    bool change_pool(const std::vector<client> &shown);
    // What held_runs() needs of a client at the start of a stretch.
    struct held_start {
        lottery::wait_list waits;  // its complete waits then
        std::int64_t wins = 0, wait = 0;  // its wins and its wait, in lotteries held, then
        std::vector<lottery::held_run> runs;  // of the stretches before
    };
    void stretch_runs(std::size_t i, held_start &start, std::vector<lottery::held_run> &runs) const;
    // In a resumed reader of a changing pool, what join() needs of a change
    // of the pool after the lottery `at`: each client's wins, last win and
    // idle lotteries at it then, and the waits it completed since the
    // change before (or the reader's start).
    struct change_mark {
        std::int64_t at = 0;
        std::vector<std::int64_t> wins, last_win, idle_at_win;
        std::vector<lottery::wait_list> waits;
    };
    void mark_change();
    void change_seam(const std::vector<std::int64_t> &tickets);
    void meet_change(const reader &next, const change_mark &m, const std::vector<std::int64_t> &shift,
                     const std::vector<std::int64_t> &base, const std::vector<std::int64_t> &tickets);
    void take_waits(std::size_t i, const lottery::wait_list &waits, std::int64_t shift);
    bool listing(const char *s, std::size_t n);
    bool winner(const char *s, std::size_t n);
    bool fail(const std::string &what);
    std::int64_t seeded_draw();
    bool too_long();
    void count_win(std::size_t i);
    void carry(std::size_t i);

    expect state_ = expect::pool;
    std::int64_t line_ = 1;  // number of the line being read
    std::string pending_;    // the start of a line whose newline is still to come
    bool ended_ = false;
    bool held_ = false;  // lotteries counted by won(), without their text
    std::string error_;

    std::vector<client> clients_;
    std::vector<std::int64_t> bound_;  // running ticket sums: client i holds draws below bound_[i]
    std::int64_t total_ = 0;
    std::int64_t lotteries_ = 0;
    std::size_t winner_ = 0;  // the current lottery's winner, between its winner and empty lines
    std::vector<stretch> pools_;
    std::int64_t pool_changes_ = 0;
    std::vector<std::int64_t> first_tickets_;
    std::vector<held_start> starts_;  // one a client once the pool changed
    // Where resume() started it: the lotteries and each client's wins then
    // (-1 and none for a reader of the whole trace).
    std::int64_t resumed_at_ = -1;
    std::vector<std::int64_t> resumed_wins_;
    std::vector<change_mark> marks_;
    std::vector<lottery::wait_list> marked_waits_;  // each client's waits at the last mark

    // With check_draws: the seed, and the draw it gives the current lottery
    // once taken from the generator (-1 before).
    bool seeded_ = false;
    std::uint32_t seed_ = 0;
    std::int64_t seed_draw_ = -1;

    // The listing line the next lottery must write, kept rendered with the
    // newline and "winner: " that follow it, and the place of the last
    // digit of each client's wins in it.
    std::string expected_;
    std::vector<std::size_t> last_digit_;
    // The end of each client's winner line, its tickets and "\n\n": the
    // empty line that ends the lottery comes with it.  Up to eight bytes
    // long, it is also kept as a word and the mask of its bytes.
    struct ending {
        std::string text;
        std::uint64_t word = 0, mask = 0;
    };
    std::vector<ending> named_;
    // For a small ticket total, the client that holds each draw.
    std::vector<std::uint32_t> holder_;
    // For a smaller one still, the text that follows "winner: " in a
    // lottery of each draw, in a table of a power of two slots looked up by
    // its first eight bytes.
    std::vector<draw_text> texts_;
};

}  // namespace trace
