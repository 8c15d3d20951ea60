#include "stretches.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <sched.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lottery {

namespace {

// A stretch is read a block at a time into its thread's buffer: small
// enough to stay in the processor's cache while the reader goes over it.
constexpr std::size_t block = 1 << 18;

// What starts every lottery's listing line after the first line.
const char listing_start[] = "\nList: ";
constexpr std::size_t listing_start_size = sizeof listing_start - 1;

// The first and the last L winners of a stretch, for the lotteries
// whose earlier winners lie in the stretch before.
class edges : public trace::winner_sink {
public:
    explicit edges(std::size_t lags) : lags_(lags) {}
    std::vector<std::uint32_t> first, last;

    // The last L, in order.
    std::vector<std::uint32_t> tail() const
    {
        return {last.end() - static_cast<std::ptrdiff_t>(std::min(lags_, last.size())), last.end()};
    }

protected:
    void take(const std::uint32_t *winners, std::size_t n) override
    {
        const std::size_t head = std::min(n, lags_ - std::min(lags_, first.size()));
        first.insert(first.end(), winners, winners + head);
        last.insert(last.end(), winners, winners + n);
        if (last.size() > 4 * lags_ + 4096)
            last = tail();
    }

private:
    std::size_t lags_;
};

struct piece {
    explicit piece(int l) : lags(l), ends(static_cast<std::size_t>(l)) {}
    int lags;  // the largest lag scanned, 0 for none
    off_t from = 0, to = 0;
    trace::reader r;
    samples s;
    std::unique_ptr<lag_counter> counter;  // the stretch's own, while it is read
    edges ends;
    bool clean = false;       // read to its end without a fault
    bool cut_short = false;   // the file ended before `to`
    int error = 0;            // the errno of a failed read
    std::exception_ptr thrown;
};

// Reads up to n bytes at `at`, fewer only at the end of the file; -1 with
// errno on a failure.
ssize_t read_at(int fd, char *to, std::size_t n, off_t at)
{
    std::size_t got = 0;
    while (got < n) {
        const ssize_t k = pread(fd, to + got, n - got, at + static_cast<off_t>(got));
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0)
            return -1;
        if (k == 0)
            break;
        got += static_cast<std::size_t>(k);
    }
    return static_cast<ssize_t>(got);
}

// The first listing line that starts after `from` and before `end`: its
// offset in `at` and its text, without the newline, in `line`.  False
// where there is none, or it is longer than the reader takes.
bool find_listing(int fd, off_t from, off_t end, std::vector<char> &buffer, off_t &at, std::string &line)
{
    // Read from the byte before `from`, so that a listing line starting
    // there is found by the newline before it; blocks overlap by the
    // length of what is looked for, less one.
    for (off_t pos = from - 1; pos < end;) {
        const ssize_t n = read_at(fd, buffer.data(), buffer.size(), pos);
        if (n < static_cast<ssize_t>(listing_start_size))
            return false;
        const char *data = buffer.data(), *hit = static_cast<const char *>(
                                              memmem(data, static_cast<std::size_t>(n), listing_start, listing_start_size));
        if (hit != nullptr) {
            at = pos + (hit - data) + 1;
            break;
        }
        pos += n - static_cast<ssize_t>(listing_start_size - 1);
    }
    if (at < from || at >= end)
        return false;
    line.clear();
    for (off_t pos = at; line.size() <= trace::max_line;) {
        const ssize_t n = read_at(fd, buffer.data(), buffer.size(), pos);
        if (n <= 0)
            return false;
        const char *data = buffer.data(), *newline = static_cast<const char *>(std::memchr(data, '\n', static_cast<std::size_t>(n)));
        line.append(data, newline != nullptr ? newline : data + n);
        if (newline != nullptr)
            return line.size() <= trace::max_line;
        pos += n;
    }
    return false;
}

std::vector<std::int64_t> tickets_of(const trace::reader &r)
{
    std::vector<std::int64_t> tickets;
    for (const trace::client &c : r.clients())
        tickets.push_back(c.tickets);
    return tickets;
}

// The tickets of the trace's start-up listing line, in `tickets`; false
// where the first line is not one, or is longer than the reader takes.
bool startup_pool(int fd, std::vector<std::int64_t> &tickets)
{
    std::vector<char> buffer(trace::max_line + 1);
    const ssize_t n = read_at(fd, buffer.data(), buffer.size(), 0);
    const char *data = buffer.data(), *newline =
        n > 0 ? static_cast<const char *>(std::memchr(data, '\n', static_cast<std::size_t>(n))) : nullptr;
    trace::reader first;
    if (newline == nullptr || !first.resume(data, static_cast<std::size_t>(newline - data)))
        return false;
    tickets = tickets_of(first);
    return true;
}

// The stretches of a file of `size` bytes, each after the first resumed
// at its listing line; empty where a listing line found is not one, or
// shows another number of clients than the start-up pool's.
std::vector<std::unique_ptr<piece>> cut(int fd, off_t size, const stretch_reading &how,
                                        std::vector<std::int64_t> &startup)
{
    const off_t count = how.stretch_bytes > 0 ? (size + how.stretch_bytes - 1) / how.stretch_bytes
                                              : 4 * static_cast<off_t>(std::max(how.jobs, 1));
    std::vector<std::unique_ptr<piece>> pieces;
    pieces.push_back(std::make_unique<piece>(how.lags));
    pieces.back()->r.changing_pool = how.changing_pool;
    std::vector<char> buffer(1 << 16);
    if (how.changing_pool && how.lags > 0 && !startup_pool(fd, startup))
        return {};
    std::string line;
    for (off_t k = 1; k < count; k++) {
        const off_t offset = how.stretch_bytes > 0 ? k * how.stretch_bytes
                                                   : size / count * k + size % count * k / count;
        off_t at = -1;
        if (!find_listing(fd, std::max(offset, pieces.back()->from + 1), size, buffer, at, line))
            break;
        auto p = std::make_unique<piece>(how.lags);
        p->from = at;
        p->r.changing_pool = how.changing_pool;
        if (!p->r.resume(line.data(), line.size()) ||
            (!startup.empty() && p->r.clients().size() != startup.size()))
            return {};
        pieces.back()->to = at;
        pieces.push_back(std::move(p));
    }
    pieces.back()->to = size;
    return pieces;
}

// The lotteries and bytes read so far over all threads, for the caller's
// progress line, which one thread at a time is given to show.
struct read_so_far {
    std::atomic<std::int64_t> lotteries{0};
    std::atomic<off_t> bytes{0};
    off_t size = 0;
    std::mutex showing;
    const std::function<void(std::int64_t, off_t, off_t)> *show = nullptr;

    void add(std::int64_t more_lotteries, off_t more_bytes)
    {
        const std::int64_t l = lotteries.fetch_add(more_lotteries) + more_lotteries;
        const off_t b = bytes.fetch_add(more_bytes) + more_bytes;
        if (*show && showing.try_lock()) {
            (*show)(l, b, size);
            showing.unlock();
        }
    }
};

void read_piece(int fd, piece &p, char *buffer, bool last, read_so_far &so_far)
{
    std::int64_t counted = p.r.lotteries();
    for (off_t at = p.from; at < p.to;) {
        const ssize_t n = read_at(fd, buffer, static_cast<std::size_t>(std::min<off_t>(block, p.to - at)), at);
        if (n < 0) {
            p.error = errno;
            return;
        }
        if (n == 0) {
            p.cut_short = true;
            return;
        }
        at += n;
        if (!p.r.feed(buffer, static_cast<std::size_t>(n)))
            return;
        so_far.add(p.r.lotteries() - counted, n);
        counted = p.r.lotteries();
    }
    p.clean = last ? p.r.finish() : !p.r.failed();
    p.ends.pass();
}

// The first stretch's counter, once its reader knows the pool.
void count_first(void *context, trace::reader &r)
{
    piece &p = *static_cast<piece *>(context);
    p.counter = std::make_unique<lag_counter>(p.lags, tickets_of(r), 1);
    r.lags = p.counter.get();
}

// A counter of the lags of the trace's start-up pool (`startup`, or
// where that is empty the pool `tickets` of a fixed pool), told the pool
// `tickets` that the lotteries from here on draw from.
std::unique_ptr<lag_counter> counter_from(int lags, const std::vector<std::int64_t> &startup,
                                          const std::vector<std::int64_t> &tickets)
{
    auto counter = std::make_unique<lag_counter>(lags, startup.empty() ? tickets : startup, 1);
    if (!startup.empty() && tickets != startup)
        counter->pool_changed(tickets);
    return counter;
}

// Reads the pieces on `jobs` threads, this one among them, each taking
// the next piece not yet taken; with a scan of lags, each adds the counts
// of its pieces into a counter of its own, put in `sums`.  Where a thread
// cannot be started, fewer read them.
void read_pieces(int fd, std::vector<std::unique_ptr<piece>> &pieces, int jobs, int lags,
                 const std::vector<std::int64_t> &startup, read_so_far &so_far,
                 std::vector<std::unique_ptr<lag_counter>> &sums)
{
    std::atomic<std::size_t> next{0};
    std::mutex taking;
    auto work = [&] {
        std::vector<char> buffer(block);
        std::unique_ptr<lag_counter> sum;
        for (std::size_t k; (k = next.fetch_add(1)) < pieces.size();) {
            piece &p = *pieces[k];
            try {
                if (lags > 0) {
                    p.r.winners = &p.ends;
                    if (k == 0) {
                        p.r.on_pool = count_first;
                        p.r.pool_context = &p;
                    } else {
                        p.counter = counter_from(lags, startup, tickets_of(p.r));
                        p.r.lags = p.counter.get();
                    }
                }
                read_piece(fd, p, buffer.data(), k + 1 == pieces.size(), so_far);
                p.r.winners = nullptr;
                p.r.lags = nullptr;
                if (p.counter != nullptr && sum == nullptr)
                    sum = std::move(p.counter);
                else if (p.counter != nullptr)
                    sum->add(*p.counter);
                p.counter.reset();
            } catch (...) {
                p.thrown = std::current_exception();
            }
        }
        std::lock_guard<std::mutex> hold(taking);
        sums.push_back(std::move(sum));
    };
    std::vector<std::thread> threads;
    sums.reserve(static_cast<std::size_t>(std::max(jobs, 1)));
    const std::size_t others = std::min<std::size_t>(static_cast<std::size_t>(std::max(jobs, 1)), pieces.size()) - 1;
    try {
        while (threads.size() < others)
            threads.emplace_back(work);
    } catch (const std::system_error &) {
        // Those started, and this thread, read them all.
    }
    work();
    for (std::thread &t : threads)
        t.join();
}

// The threads' sums of counts added up, and the trials of each stretch's
// first L lotteries counted from the last L winners before it: on a
// counter of their own, the trials those after its first L lotteries,
// told the pool each of them drew from.  Where the stretches before hold
// fewer than L lotteries, so do those before it, and the trials begin
// after the first L of the trace.
bool seams_counted(const std::vector<std::unique_ptr<piece>> &pieces, const std::vector<std::int64_t> &startup,
                   int max_lag, std::vector<std::unique_ptr<lag_counter>> &sums, lag_reading &lags)
{
    std::unique_ptr<lag_counter> total;
    for (std::unique_ptr<lag_counter> &sum : sums) {
        if (sum == nullptr)
            continue;
        if (total == nullptr)
            total = std::move(sum);
        else
            total->add(*sum);
    }
    if (total == nullptr)
        return false;
    const std::size_t most = static_cast<std::size_t>(max_lag);
    std::vector<std::uint32_t> before = pieces.front()->ends.tail();
    for (std::size_t k = 1; k < pieces.size(); k++) {
        const std::vector<trace::stretch> &pools = pieces[k]->r.pools();
        std::unique_ptr<lag_counter> seam = counter_from(max_lag, startup, pools.front().tickets);
        for (const std::uint32_t i : before)
            seam->add(i);
        // The lotteries after a change at `from` draw from its pool.
        std::size_t j = 1;
        const std::vector<std::uint32_t> &first = pieces[k]->ends.first;
        for (std::size_t x = 0; x < first.size(); x++) {
            for (; j < pools.size() && pools[j].from - pools.front().from == static_cast<std::int64_t>(x); j++)
                seam->pool_changed(pools[j].tickets);
            seam->add(first[x]);
        }
        total->add(*seam);
        const std::vector<std::uint32_t> last = pieces[k]->ends.tail();
        before.insert(before.end(), last.begin(), last.end());
        if (before.size() > most)
            before.erase(before.begin(), before.end() - static_cast<std::ptrdiff_t>(most));
    }
    lags.max_lag = max_lag;
    lags.counter = std::move(total);
    return true;
}

}  // namespace

stretch_outcome read_in_stretches(int fd, const stretch_reading &how, trace::reader &r, samples &s,
                                  lag_reading &lags, std::string &why)
{
    struct stat before {}, after {};
    if (fstat(fd, &before) != 0) {
        why = std::strerror(errno);
        return stretch_outcome::failed;
    }
    std::vector<std::int64_t> startup;  // with a scan of lags in a changing pool
    std::vector<std::unique_ptr<piece>> pieces = cut(fd, before.st_size, how, startup);
    if (pieces.empty())
        return stretch_outcome::fault;
    if (how.sampled)
        for (auto &p : pieces)
            sample_while_reading(p->r, p->s);
    if (how.after_cut)
        how.after_cut();
    std::vector<std::unique_ptr<lag_counter>> sums;
    read_so_far so_far;
    so_far.size = before.st_size;
    so_far.show = &how.progress;
    read_pieces(fd, pieces, how.jobs, how.lags, startup, so_far, sums);
    for (auto &p : pieces)
        if (p->thrown)
            std::rethrow_exception(p->thrown);
    for (auto &p : pieces)
        if (p->error != 0) {
            why = std::strerror(p->error);
            return stretch_outcome::failed;
        }
    const bool cut_short = std::any_of(pieces.begin(), pieces.end(), [](const auto &p) { return p->cut_short; });
    if (fstat(fd, &after) != 0) {
        why = std::strerror(errno);
        return stretch_outcome::failed;
    }
    if (cut_short || after.st_size != before.st_size) {
        why = "the trace file " + std::string(after.st_size < before.st_size || cut_short ? "shrank" : "grew") +
              " while it was read, from " + std::to_string(before.st_size) + " to " + std::to_string(after.st_size) +
              " bytes";
        return stretch_outcome::resized;
    }
    for (auto &p : pieces)
        if (!p->clean)
            return stretch_outcome::fault;
    trace::reader whole = std::move(pieces.front()->r);
    samples taken = std::move(pieces.front()->s);
    for (std::size_t k = 1; k < pieces.size(); k++) {
        if (!whole.join(pieces[k]->r))
            return stretch_outcome::fault;
        const samples &more = pieces[k]->s;
        taken.lotteries.insert(taken.lotteries.end(), more.lotteries.begin(), more.lotteries.end());
        taken.wins.insert(taken.wins.end(), more.wins.begin(), more.wins.end());
    }
    whole.on_lottery = nullptr;  // its samples were the first piece's
    whole.on_pool = nullptr;
    if (how.lags > 0 && !seams_counted(pieces, startup, how.lags, sums, lags))
        return stretch_outcome::fault;
    r = std::move(whole);
    s = std::move(taken);
    return stretch_outcome::joined;
}

int usable_processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(CPU_COUNT(&set), 1);
    return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

}  // namespace lottery
