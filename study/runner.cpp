#include "runner.h"

#include "analysis.h"
#include "builtin.h"
#include "command.h"
#include "format.h"
#include "input.h"
#include "lag_report.h"
#include "program.h"
#include "progress.h"
#include "trace.h"
#include "waits.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

// The hash is xxHash's XXH3, from its header alone.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace study {

namespace {

// The hash of a trace's winners, XXH3's 128 bits, taken a block of them at
// a time: each winner's index as four bytes, least significant first.
class winners_hash : public trace::winner_sink {
public:
    winners_hash() { XXH3_128bits_reset(&state_); }

    // Once every lottery is in.
    trace_hash digest()
    {
        pass();
        const XXH128_hash_t h = XXH3_128bits_digest(&state_);
        return {h.high64, h.low64};
    }

private:
    void take(const std::uint32_t *winners, std::size_t n) override
    {
        if constexpr (std::endian::native == std::endian::little) {
            XXH3_128bits_update(&state_, winners, n * sizeof *winners);
        } else {
            for (std::size_t k = 0; k < n; k++) {
                const unsigned char bytes[4] = {static_cast<unsigned char>(winners[k]),
                                                static_cast<unsigned char>(winners[k] >> 8),
                                                static_cast<unsigned char>(winners[k] >> 16),
                                                static_cast<unsigned char>(winners[k] >> 24)};
                XXH3_128bits_update(&state_, bytes, sizeof bytes);
            }
        }
    }

    XXH3_state_t state_;
};

// A running command, and when it started.
struct child {
    pid_t pid;
    std::int32_t seed;
    double started;
    bool timed_out = false;
};

// A command's standard error, passed on by the waiting thread in whole
// lines, each after the seed: the part of a line not yet ended, and when
// the command was reaped (after which what still holds the pipe has a
// second to write before it is closed).
struct error_stream {
    int fd;
    std::int32_t seed;
    std::string partial;
    double reaped = INFINITY;
};

// Writes out every whole line of the stream's text, and with `all` what
// is left as a line too.  A line longer than 64 KiB is passed on in parts.
void pass_on(error_stream &e, bool all, lottery::progress &shown)
{
    const std::string lead = std::string(lottery::program_name()) + ": seed " + std::to_string(e.seed) + ": ";
    std::size_t start = 0;
    for (;;) {
        std::size_t end = e.partial.find('\n', start);
        if (end == std::string::npos) {
            if (e.partial.size() - start >= 65536)
                end = start + 65536;
            else if (all && start < e.partial.size())
                end = e.partial.size();
            else
                break;
        }
        const std::string line = lead + e.partial.substr(start, end - start) + "\n";
        shown.clear();
        for (std::size_t at = 0; at < line.size();) {
            const ssize_t n = write(STDERR_FILENO, line.data() + at, line.size() - at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            at += static_cast<std::size_t>(n);
        }
        start = end < e.partial.size() && e.partial[end] == '\n' ? end + 1 : end;
    }
    e.partial.erase(0, start);
}

// The commands' standard error streams that the waiting thread passes
// on, and what it polls each round: the signals, the workers' wake-ups,
// then each stream's pipe, in the streams' order.
struct error_relay {
    std::vector<error_stream> streams;
    std::vector<pollfd> fds;
    char buffer[65536];

    // Waits a quarter of a second at most for any of them.
    void wait(int signals, int wakes)
    {
        fds.assign({{signals, POLLIN, 0}, {wakes, POLLIN, 0}});
        for (const error_stream &e : streams)
            fds.push_back({e.fd, POLLIN, 0});
        poll(fds.data(), fds.size(), 250);
    }

    // Each command's standard error, passed on in whole lines; a pipe is
    // closed at its end, or a second after its command was reaped where
    // another process still holds it.
    void pass_on_all(double now, lottery::progress &shown)
    {
        for (std::size_t j = 0; j < streams.size();) {
            error_stream &e = streams[j];
            // One read a round, so that no command's chatter holds up the rest.
            ssize_t n = -1;
            if (fds[j + 2].revents != 0 && (n = read(e.fd, buffer, sizeof buffer)) > 0)
                e.partial.append(buffer, static_cast<std::size_t>(n));
            const bool ended = n == 0 || (n < 0 && fds[j + 2].revents != 0 && errno != EAGAIN && errno != EINTR) ||
                               now - e.reaped > 1;
            pass_on(e, ended, shown);
            if (ended) {
                close(e.fd);
                streams.erase(streams.begin() + static_cast<std::ptrdiff_t>(j));
                fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(j) + 2);
            } else {
                j++;
            }
        }
    }
};

// What a seed's figures are read into: the trace's reader, and the
// samples for the fan and the scan of lags that it feeds where the plan
// asks for them.  Not copied: the reader points into it.
struct reading {
    trace::reader rd;
    lottery::samples sm;
    // One thread a scan: the seeds already keep every processor busy.
    lottery::lag_reading lags;
    lottery::lag_scan scan;
    winners_hash winners;
    trace_hash hash;

    reading(const plan &p, bool samples) : lags{.max_lag = p.lags, .threads = 1, .counter = nullptr}
    {
        rd.changing_pool = p.changing_pool;
        rd.winners = &winners;
        if (samples)
            lottery::sample_while_reading(rd, sm);
        if (p.lags > 0)
            lottery::scan_while_reading(rd, lags);
    }
    reading(const reading &) = delete;
    reading &operator=(const reading &) = delete;

    // The last sample, the scan and the hash, once every lottery is in.
    void end(const plan &p)
    {
        lottery::end_samples(sm, rd);
        hash = winners.digest();
        if (p.lags > 0)
            scan = lottery::end_scan(lags);
    }
};

// The reader's fault, in which a pool that changes names the study's
// own option for it.
std::string reader_fault(const trace::reader &rd)
{
    std::string why = rd.error();
    const std::string report = "lottery-report --changing-pool";
    if (const std::size_t at = why.find(report); at != std::string::npos)
        why.replace(at, report.size(), "lottery-study --changing-pool");
    return why;
}

class study_run {
public:
    study_run(const plan &p, keeper &k) : p_(p), keep_(k), next_(p.first) {}

    outcome go();

private:
    void work(int cpu);
    bool read_command(std::int32_t seed, char *buffer, reading &into);
    void add(std::int32_t seed, reading &r);
    void run_seed(std::int32_t seed, char *buffer);
    void builtin_seed(std::int32_t seed, char *buffer);
    void fail(std::int32_t seed, const std::string &what);
    void stop_all(int sig);
    int reap(pid_t pid);
    void wake() { (void)!write(event_, "\1\0\0\0\0\0\0\0", 8); }
    void time_out();
    void not_counted_while_stopped(double now);
    void take_streams(std::vector<error_stream> &streams);
    void take_signal(int signals);
    void escalate();
    void show_progress(lottery::progress &shown, std::int64_t seeds);

    const plan &p_;
    keeper &keep_;
    std::atomic<std::int64_t> next_;
    std::atomic<std::int64_t> done_{0}, finished_{0};
    std::atomic<bool> stop_{false};
    int event_ = -1;
    // Readable once the study is stopping: the traces' readers stop
    // waiting for their pipes then, whoever else holds them.
    int stopped_ = -1;
    // The waiting thread's own: when its last round was, and when the
    // commands still running are to be killed outright.
    double last_round_ = 0, kill_at_ = INFINITY;

    std::mutex m_;  // guards what follows
    outcome out_;
    std::vector<child> children_;
    // Standard error pipes of commands started, for the waiting thread to
    // take; and the seeds whose commands have been reaped.
    std::vector<error_stream> new_streams_;
    std::vector<std::int32_t> reaped_;
};

void study_run::stop_all(int sig)
{
    stop_.store(true);
    (void)!write(stopped_, "\1\0\0\0\0\0\0\0", 8);
    {
        std::lock_guard<std::mutex> lock(m_);
        for (const child &c : children_)
            kill(-c.pid, sig);
    }
    keep_.stop();
}

void study_run::fail(std::int32_t seed, const std::string &what)
{
    {
        std::lock_guard<std::mutex> lock(m_);
        if (out_.fault.empty() && out_.signal == 0)
            out_.fault = "seed " + std::to_string(seed) + ": " + what;
    }
    stop_all(SIGTERM);
    wake();
}

// Waits for a command to end, then reaps it.  It stays in the list of
// children, to be killed with its group, until it has ended: a reaped
// child's process group may be another's.
int study_run::reap(pid_t pid)
{
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
        std::lock_guard<std::mutex> lock(m_);
        for (const child &c : children_)
            if (c.pid == pid)
                reaped_.push_back(c.seed);
        std::erase_if(children_, [pid](const child &c) { return c.pid == pid; });
    }
    wake();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// A round takes at most a quarter of a second and what it reads; a
// longer gap is time the study was stopped (Ctrl-Z, SIGSTOP), in which
// its commands could only wait for it: no command's time, taken off the
// time every running command has run.
void study_run::not_counted_while_stopped(double now)
{
    if (const double gap = now - last_round_; gap > 1) {
        std::lock_guard<std::mutex> lock(m_);
        for (child &c : children_)
            c.started += gap - 0.25;
    }
    last_round_ = now;
}

// Ends every command that has run longer than the timeout, as a fault of
// its seed.
void study_run::time_out()
{
    std::vector<std::int32_t> late;
    {
        std::lock_guard<std::mutex> lock(m_);
        const double now = lottery::now();
        for (child &c : children_)
            if (!c.timed_out && now - c.started > p_.timeout) {
                c.timed_out = true;
                late.push_back(c.seed);
            }
    }
    // Of those found late at once, the fault names the lowest seed.
    std::sort(late.begin(), late.end());
    char limit[64];
    std::snprintf(limit, sizeof limit, "%g", p_.timeout);
    for (std::int32_t seed : late)
        fail(seed, lottery::shell_words(words_for(p_, seed)) + ": ran longer than --timeout " + limit +
                       " s; its process group was ended");
}

// Moves the standard error pipes of new commands into the waiting
// thread's list, and marks those whose commands were reaped.
void study_run::take_streams(std::vector<error_stream> &streams)
{
    std::lock_guard<std::mutex> lock(m_);
    for (error_stream &e : new_streams_)
        streams.push_back(std::move(e));
    new_streams_.clear();
    const double now = lottery::now();
    for (std::int32_t seed : reaped_)
        for (error_stream &e : streams)
            if (e.seed == seed && std::isinf(e.reaped))
                e.reaped = now;
    reaped_.clear();
}

// A stopping signal, if one has come, stops the study; the first names
// its end.
void study_run::take_signal(int signals)
{
    signalfd_siginfo info{};
    if (read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info))
        return;
    {
        std::lock_guard<std::mutex> lock(m_);
        if (out_.signal == 0)
            out_.signal = static_cast<int>(info.ssi_signo);
    }
    stop_all(SIGTERM);
}

// Commands still running a second after the stop was asked for are
// killed outright, and again each second after.
void study_run::escalate()
{
    if (stop_.load() && std::isinf(kill_at_))
        kill_at_ = lottery::now() + 1;
    if (lottery::now() >= kill_at_) {
        stop_all(SIGKILL);
        kill_at_ = lottery::now() + 1;
    }
}

// The seeds done of all, the lotteries a second and the time left, when
// the progress line is due.
void study_run::show_progress(lottery::progress &shown, std::int64_t seeds)
{
    if (!shown.due())
        return;
    const std::int64_t done = done_.load();
    const double elapsed = shown.elapsed();
    std::string line = std::string(lottery::program_name()) + ": " + lottery::with_commas(done) + " of " +
                       lottery::with_commas(seeds) + " seeds";
    if (done > 0 && elapsed > 0.1) {
        char text[128];
        std::snprintf(text, sizeof text, ", %.1f M lotteries/s",
                      static_cast<double>(done) * static_cast<double>(p_.lotteries) / elapsed / 1e6);
        line += text;
        line += ", " + lottery::clock(elapsed * static_cast<double>(seeds - done) / static_cast<double>(done)) +
                " left";
    }
    shown.show(line);
}

// Runs the seed's command and reads its trace into `into`.  True where
// the trace is sound and whole and the command ended well; otherwise the
// fault, if any, has stopped the study.
bool study_run::read_command(std::int32_t seed, char *buffer, reading &into)
{
    const std::vector<std::string> words = words_for(p_, seed);
    const std::string name = lottery::shell_words(words);
    command c;
    if (std::string why; !start(p_, words, c, why)) {
        fail(seed, why);
        return false;
    }
    bool stopped;
    {
        std::lock_guard<std::mutex> lock(m_);
        children_.push_back({c.pid, seed, lottery::now()});
        new_streams_.push_back({c.errors, seed, {}});
        stopped = stop_.load();
    }
    wake();
    if (stopped)  // stop_all() may have run before it was listed
        kill(-c.pid, SIGTERM);

    trace::reader &rd = into.rd;
    std::string fault;
    bool pool_checked = false;
    const int read_error = lottery::read_trace(c.out, rd, [&](const trace::reader &r, off_t, off_t) {
        if (stop_.load())
            return false;
        if (!pool_checked && !r.clients().empty()) {
            pool_checked = true;
            if (!keep_.pool(seed, r, fault))
                return false;
        }
        if (r.lotteries() > p_.lotteries) {
            fault = "the trace holds more than the " + std::to_string(p_.lotteries) + " lotteries asked for";
            return false;
        }
        return true;
    }, stopped_, buffer);
    close(c.out);
    if (rd.failed())
        fault = reader_fault(rd);
    else if (read_error != 0)
        fault = std::string("reading its output: ") + std::strerror(read_error);
    if (!fault.empty() || stop_.load()) {
        // The fault stops the study first, so that a command that outlives
        // the request to end is killed with the others.
        if (!fault.empty())
            fail(seed, fault);
        else
            kill(-c.pid, SIGTERM);
        reap(c.pid);
        return false;
    }

    const int status = reap(c.pid);
    if (stop_.load())
        return false;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        fail(seed, name + ": exited with status " + std::to_string(WEXITSTATUS(status)));
        return false;
    }
    if (WIFSIGNALED(status)) {
        fail(seed, name + ": killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
                       strsignal(WTERMSIG(status)) + ")");
        return false;
    }
    if (!rd.finish()) {
        fail(seed, reader_fault(rd));
        return false;
    }
    if (rd.lotteries() != p_.lotteries) {
        fail(seed, "the trace holds " + std::to_string(rd.lotteries()) + " lotteries; " +
                       std::to_string(p_.lotteries) + " were asked for");
        return false;
    }
    into.end(p_);
    return true;
}

void study_run::add(std::int32_t seed, reading &r)
{
    std::string fault;
    if (!keep_.add(seed, r.rd, r.sm, p_.lags > 0 ? &r.scan : nullptr, r.hash, fault)) {
        fail(seed, fault);
        return;
    }
    done_++;
}

void study_run::run_seed(std::int32_t seed, char *buffer)
{
    reading r(p_, keep_.wants_samples());
    if (read_command(seed, buffer, r))
        add(seed, r);
}

// Where a trace's figures differ from the simulation's, the first that
// differs; empty where none does.
std::string differs(const reading &trace, const reading &simulated)
{
    const std::vector<trace::client> &a = trace.rd.clients(), &b = simulated.rd.clients();
    auto one = [](const char *what, std::size_t i, auto x, auto y) {
        return "client " + std::to_string(i + 1) + "'s " + what + ": " + std::to_string(x) + " in its trace, " +
               std::to_string(y) + " simulated";
    };
    for (std::size_t i = 0; i < a.size() && i < b.size(); i++) {
        if (a[i].wins != b[i].wins)
            return one("wins", i, a[i].wins, b[i].wins);
        if (a[i].drought != b[i].drought)
            return one("longest drought", i, a[i].drought, b[i].drought);
        if (a[i].last_win != b[i].last_win)
            return one("last win", i, a[i].last_win, b[i].last_win);
        if (lottery::waits_text(a[i].waits) != lottery::waits_text(b[i].waits))
            return "client " + std::to_string(i + 1) + "'s waits between wins";
    }
    if (trace.hash != simulated.hash)
        return "the hash of the winners";
    if (trace.sm.lotteries != simulated.sm.lotteries || trace.sm.wins != simulated.sm.wins)
        return "the running wins sampled for the fan";
    const std::vector<lottery::lag_test> &s = trace.scan.tests, &t = simulated.scan.tests;
    if (trace.scan.trials != simulated.scan.trials || s.size() != t.size())
        return "the scan of lags";
    for (std::size_t k = 0; k < s.size(); k++)
        if (s[k].a != t[k].a || s[k].b != t[k].b || s[k].chi_square != t[k].chi_square || s[k].dof != t[k].dof ||
            s[k].p_value != t[k].p_value || s[k].adjusted_p_value != t[k].adjusted_p_value)
            return "the lag test of " + lottery::lags_named(s[k].a, s[k].b);
    return "";
}

// --builtin: the seed's lotteries held here, by lottery's rule, and for
// the seeds checked also its command run and its trace's figures compared
// with the simulation's.
void study_run::builtin_seed(std::int32_t seed, char *buffer)
{
    reading r(p_, keep_.wants_samples());
    hold_lotteries(seed, p_.lotteries, r.rd, stop_);
    if (stop_.load())
        return;
    if (std::string fault; !keep_.pool(seed, r.rd, fault)) {
        fail(seed, fault);
        return;
    }
    r.end(p_);
    if (checked(p_, seed)) {
        reading trace(p_, keep_.wants_samples());
        if (!read_command(seed, buffer, trace))
            return;
        if (const std::string what = differs(trace, r); !what.empty()) {
            fail(seed, "--builtin differs from " + lottery::shell_words(words_for(p_, seed)) + ": " + what);
            return;
        }
    }
    add(seed, r);
}

void study_run::work(int cpu)
{
    if (cpu >= 0) {
        // The commands this thread starts inherit its processor.
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    // One read buffer for every trace the thread reads: mapping and
    // unmapping one a seed would take the process's memory map lock, which
    // every other thread and every command being started (sharing the
    // map until it runs its program) then waits for.
    std::unique_ptr<char[]> buffer;
    while (!stop_.load()) {
        const std::int64_t seed = next_++;
        if (seed > p_.last)
            break;
        try {
            if (buffer == nullptr)
                buffer.reset(new char[lottery::read_block]);
            if (p_.builtin)
                builtin_seed(static_cast<std::int32_t>(seed), buffer.get());
            else
                run_seed(static_cast<std::int32_t>(seed), buffer.get());
        } catch (const std::bad_alloc &e) {
            // Memory run out: a fault like any other, which ends every
            // command.  --builtin holds the seed's lotteries itself.
            fail(static_cast<std::int32_t>(seed),
                 std::string(p_.builtin ? "not enough memory to hold its lotteries: "
                                        : "not enough memory to read its trace: ") +
                     e.what());
        } catch (const std::exception &e) {
            // Anything else thrown is a fault too, but not one of memory.
            fail(static_cast<std::int32_t>(seed), std::string("lottery-study failed while running it: ") + e.what());
        }
    }
    finished_++;
    wake();
}

outcome study_run::go()
{
    const int signals = signalfd(-1, &p_.stopping, SFD_CLOEXEC | SFD_NONBLOCK);
    event_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stopped_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signals < 0 || event_ < 0 || stopped_ < 0) {
        out_.fault = std::string("cannot wait for signals: ") + std::strerror(errno);
        return out_;
    }
    const std::int64_t seeds = static_cast<std::int64_t>(p_.last) - p_.first + 1;
    const std::int64_t workers = std::min<std::int64_t>(p_.jobs, seeds);
    // With --pin, each job's thread and the commands it starts share a
    // processor of their own (in turn, where the jobs outnumber them): the
    // trace then passes from the command to its reader in that processor's
    // cache.  That pays only on a machine the study has to itself; on a
    // busy one a pinned pair waits for its processor while others idle.
    std::vector<int> cpus;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (p_.pin && sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
            if (CPU_ISSET(cpu, &allowed))
                cpus.push_back(cpu);
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(workers));
    try {
        for (std::int64_t i = 0; i < workers; i++) {
            const int cpu = cpus.empty() ? -1 : cpus[static_cast<std::size_t>(i) % cpus.size()];
            threads.emplace_back([this, cpu] { work(cpu); });
        }
    } catch (const std::system_error &e) {
        // The threads started end with the commands they started.
        {
            std::lock_guard<std::mutex> lock(m_);
            out_.fault = "cannot start a thread for each of the " + std::to_string(workers) + " jobs: " + e.what() +
                         " (fewer --jobs may fit)";
        }
        stop_all(SIGTERM);
    }
    const std::int64_t running = static_cast<std::int64_t>(threads.size());

    // This thread waits for the workers, for a signal, and for the time
    // to show progress; commands still running a second after the stop
    // was asked for are killed outright.
    lottery::progress shown(p_.progress);
    error_relay errors;
    last_round_ = lottery::now();
    for (;;) {
        // Every stream of a finished worker is there to take once it has
        // finished.
        const bool all_finished = finished_.load() >= running;
        take_streams(errors.streams);
        if (all_finished && errors.streams.empty())
            break;
        errors.wait(signals, event_);
        const double now = lottery::now();
        not_counted_while_stopped(now);
        errors.pass_on_all(now, shown);
        if (p_.timeout > 0)
            time_out();
        take_signal(signals);
        // The wake-ups of this round are spent: the next waits for new ones.
        std::uint64_t count;
        (void)!read(event_, &count, sizeof count);
        escalate();
        show_progress(shown, seeds);
    }
    for (std::thread &t : threads)
        t.join();
    close(signals);
    close(event_);
    close(stopped_);
    return out_;
}

}  // namespace

bool checked(const plan &p, std::int32_t seed)
{
    return seed == p.last || (static_cast<std::int64_t>(seed) - p.first) % builtin_check_every == 0;
}

std::int64_t builtin_checks(const plan &p)
{
    const std::int64_t span = static_cast<std::int64_t>(p.last) - p.first;
    return span / builtin_check_every + 1 + (span % builtin_check_every != 0 ? 1 : 0);
}

outcome run(const plan &p, keeper &k)
{
    study_run s(p, k);
    return s.go();
}

}  // namespace study
