#include "runner.h"

#include "analysis.h"
#include "format.h"
#include "input.h"
#include "progress.h"
#include "trace.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace study {

std::vector<std::string> words_for(const plan &p, std::int32_t seed)
{
    const std::string s = std::to_string(seed), n = std::to_string(p.lotteries);
    std::vector<std::string> words;
    for (std::string w : p.words) {
        for (std::size_t at = 0; (at = w.find('{', at)) != std::string::npos;) {
            if (w.compare(at, 6, "{seed}") == 0) {
                w.replace(at, 6, s);
                at += s.size();
            } else if (w.compare(at, 11, "{lotteries}") == 0) {
                w.replace(at, 11, n);
                at += n.size();
            } else {
                at++;
            }
        }
        words.push_back(w);
    }
    return words;
}

namespace {

bool runnable(const std::string &path, std::string &why)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
        return false;
    }
    if (access(path.c_str(), X_OK) != 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

bool find_program(const std::string &name, std::string &path, std::string &why)
{
    if (name.empty()) {
        why = "an empty program name";
        return false;
    }
    if (name.find('/') != std::string::npos) {
        path = name;
        return runnable(name, why);
    }
    const char *env = std::getenv("PATH");
    const std::string dirs = env != nullptr ? env : "/bin:/usr/bin";
    std::string denied;
    for (std::size_t at = 0;;) {
        const std::size_t colon = dirs.find(':', at);
        std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        std::string reason;
        if (runnable(candidate, reason)) {
            path = candidate;
            return true;
        }
        if (denied.empty() && reason != std::strerror(ENOENT) && reason != std::strerror(ENOTDIR))
            denied = reason;
        if (colon == std::string::npos)
            break;
        at = colon + 1;
    }
    why = denied.empty() ? "command not found" : denied;
    return false;
}

namespace {

class study_run {
public:
    study_run(const plan &p, results &r, fan *chart) : p_(p), r_(r), chart_(chart), next_(p.first) {}

    outcome go();

private:
    void work(int cpu);
    void run_seed(std::int32_t seed);
    bool check_pool(std::int32_t seed, const trace::reader &rd, std::string &fault);
    bool record(std::int32_t seed, const trace::reader &rd, const lottery::samples &sm);
    void fail(std::int32_t seed, const std::string &what);
    void stop_all(int sig);
    int reap(pid_t pid);
    void wake() { (void)!write(event_, "\1\0\0\0\0\0\0\0", 8); }

    const plan &p_;
    results &r_;
    fan *chart_;
    std::atomic<std::int64_t> next_;
    std::atomic<std::int64_t> done_{0}, finished_{0};
    std::atomic<bool> stop_{false};
    int event_ = -1;

    std::mutex m_;  // guards what follows
    outcome out_;
    std::vector<pid_t> children_;
    // The first seed's pool, which every other seed's is judged against:
    // a seed whose pool comes first waits for it.
    bool pool_known_ = false;
    std::vector<std::int64_t> pool_;
    std::condition_variable pool_or_stop_;
};

void study_run::stop_all(int sig)
{
    stop_.store(true);
    std::lock_guard<std::mutex> lock(m_);
    for (pid_t pid : children_)
        kill(-pid, sig);
    pool_or_stop_.notify_all();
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
        std::erase(children_, pid);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

bool study_run::check_pool(std::int32_t seed, const trace::reader &rd, std::string &fault)
{
    std::vector<std::int64_t> tickets;
    for (const trace::client &c : rd.clients())
        tickets.push_back(c.tickets);
    std::unique_lock<std::mutex> lock(m_);
    if (seed == p_.first) {
        pool_known_ = true;
        pool_ = tickets;
        pool_or_stop_.notify_all();
        return true;
    }
    pool_or_stop_.wait(lock, [this] { return pool_known_ || stop_.load(); });
    if (!pool_known_ || tickets == pool_)
        return true;  // without the first seed's pool the study is stopping anyway
    fault = "its pool (tickets " + tickets_text(tickets) + ") differs from seed " + std::to_string(p_.first) +
            "'s (tickets " + tickets_text(pool_) + ")";
    return false;
}

bool study_run::record(std::int32_t seed, const trace::reader &rd, const lottery::samples &sm)
{
    const lottery::stats s = lottery::compute(rd);
    const std::size_t j = static_cast<std::size_t>(static_cast<std::int64_t>(seed) - p_.first), k = rd.clients().size();
    std::vector<std::string> waits;
    if (p_.keep_waits)
        for (const trace::client &c : rd.clients())
            waits.push_back(lottery::waits_text(c.waits));
    std::lock_guard<std::mutex> lock(m_);
    if (r_.tickets.empty()) {
        // Room for every seed, taken once the pool is known.
        const std::size_t count = static_cast<std::size_t>(static_cast<std::int64_t>(p_.last) - p_.first + 1);
        try {
            r_.seeds.resize(count);
            r_.wins.resize(count * k);
            r_.droughts.resize(count * k);
            r_.drought_p.resize(count * k);
            r_.memory_p.resize(count * k);
            if (p_.keep_waits) {
                r_.memory_chi.resize(count * k);
                r_.waits.resize(count * k);
            }
            r_.pooled.resize(k);
        } catch (const std::bad_alloc &) {
            r_ = results{};
            return false;
        }
        r_.lotteries = p_.lotteries;
        r_.tickets = pool_;
    }
    r_.seeds[j] = {seed, s.chi_square, s.p_value};
    for (std::size_t i = 0; i < k; i++) {
        r_.wins[j * k + i] = rd.clients()[i].wins;
        r_.droughts[j * k + i] = s.clients[i].longest_drought;
        r_.drought_p[j * k + i] = s.clients[i].drought_p_value;
        r_.memory_p[j * k + i] = s.clients[i].memory.p_value;
        if (p_.keep_waits)
            r_.memory_chi[j * k + i] = s.clients[i].memory.chi_square;
        lottery::add_waits(r_.pooled[i], rd.clients()[i], rd.lotteries());
    }
    for (std::size_t i = 0; i < waits.size(); i++)
        r_.waits[j * k + i] = std::move(waits[i]);
    if (chart_ != nullptr)
        chart_->add(sm, r_.tickets);
    return true;
}

void study_run::run_seed(std::int32_t seed)
{
    const std::vector<std::string> words = words_for(p_, seed);
    std::vector<char *> argv;
    for (const std::string &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    const std::string name = lottery::shell_words(words);

    // Close-on-exec, so that no other command holds this one's pipe open.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fail(seed, std::string("a pipe for its output: ") + std::strerror(errno));
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &p_.child_mask);
    pid_t pid = 0;
    const int err = p_.program.empty()
                        ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ)
                        : posix_spawn(&pid, p_.program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (err != 0) {
        close(fds[0]);
        fail(seed, name + ": " + std::strerror(err));
        return;
    }
    bool stopped;
    {
        std::lock_guard<std::mutex> lock(m_);
        children_.push_back(pid);
        stopped = stop_.load();
    }
    if (stopped)  // stop_all() may have run before it was listed
        kill(-pid, SIGTERM);

    trace::reader rd;
    lottery::samples sm;
    if (chart_ != nullptr)
        lottery::sample_while_reading(rd, sm);
    std::string fault;
    bool pool_checked = false;
    const int read_error = lottery::read_trace(fds[0], rd, [&](const trace::reader &r, off_t, off_t) {
        if (stop_.load())
            return false;
        if (!pool_checked && !r.clients().empty()) {
            pool_checked = true;
            if (!check_pool(seed, r, fault))
                return false;
        }
        if (r.lotteries() > p_.lotteries) {
            fault = "the trace holds more than the " + std::to_string(p_.lotteries) + " lotteries asked for";
            return false;
        }
        return true;
    });
    close(fds[0]);
    if (rd.failed())
        fault = rd.error();
    else if (read_error != 0)
        fault = std::string("reading its output: ") + std::strerror(read_error);
    if (!fault.empty() || stop_.load()) {
        // The fault stops the study first, so that a command that outlives
        // the request to end is killed with the others.
        if (!fault.empty())
            fail(seed, fault);
        else
            kill(-pid, SIGTERM);
        reap(pid);
        return;
    }

    const int status = reap(pid);
    if (stop_.load())
        return;
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        fail(seed, name + ": exited with status " + std::to_string(WEXITSTATUS(status)));
        return;
    }
    if (WIFSIGNALED(status)) {
        fail(seed, name + ": killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
                       strsignal(WTERMSIG(status)) + ")");
        return;
    }
    if (!rd.finish()) {
        fail(seed, rd.error());
        return;
    }
    if (rd.lotteries() != p_.lotteries) {
        fail(seed, "the trace holds " + std::to_string(rd.lotteries()) + " lotteries; " +
                       std::to_string(p_.lotteries) + " were asked for");
        return;
    }
    lottery::end_samples(sm, rd);
    if (!record(seed, rd, sm)) {
        const std::int64_t seeds = static_cast<std::int64_t>(p_.last) - p_.first + 1;
        fail(seed, "not enough memory to keep the results of " + std::to_string(seeds) + " seeds");
        return;
    }
    done_++;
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
    while (!stop_.load()) {
        const std::int64_t seed = next_++;
        if (seed > p_.last)
            break;
        run_seed(static_cast<std::int32_t>(seed));
    }
    finished_++;
    wake();
}

outcome study_run::go()
{
    const int signals = signalfd(-1, &p_.stopping, SFD_CLOEXEC | SFD_NONBLOCK);
    event_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signals < 0 || event_ < 0) {
        out_.fault = std::string("cannot wait for signals: ") + std::strerror(errno);
        return out_;
    }
    const std::int64_t seeds = static_cast<std::int64_t>(p_.last) - p_.first + 1;
    const std::int64_t workers = std::min<std::int64_t>(p_.jobs, seeds);
    // A command and the thread that reads it make two busy processes per
    // job.  Where the jobs leave no processor spare for that, each job's
    // pair shares a processor of its own: the trace then passes from the
    // command to its reader in that processor's cache, which costs the
    // kernel far less than moving it between processors.
    std::vector<int> cpus;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
            if (CPU_ISSET(cpu, &allowed))
                cpus.push_back(cpu);
    const auto processors = static_cast<std::int64_t>(cpus.size());
    const bool share = workers <= processors && 2 * workers > processors;
    std::vector<std::thread> threads;
    for (std::int64_t i = 0; i < workers; i++) {
        const int cpu = share ? cpus[static_cast<std::size_t>(i)] : -1;
        threads.emplace_back([this, cpu] { work(cpu); });
    }

    // This thread waits for the workers, for a signal, and for the time
    // to show progress; commands still running a second after the stop
    // was asked for are killed outright.
    lottery::progress shown(p_.progress);
    double kill_at = INFINITY;
    while (finished_.load() < workers) {
        pollfd fds[] = {{signals, POLLIN, 0}, {event_, POLLIN, 0}};
        poll(fds, 2, 250);
        signalfd_siginfo info{};
        if (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            {
                std::lock_guard<std::mutex> lock(m_);
                if (out_.signal == 0)
                    out_.signal = static_cast<int>(info.ssi_signo);
            }
            stop_all(SIGTERM);
        }
        std::uint64_t count;
        (void)!read(event_, &count, sizeof count);
        if (stop_.load() && std::isinf(kill_at))
            kill_at = lottery::now() + 1;
        if (lottery::now() >= kill_at) {
            stop_all(SIGKILL);
            kill_at = lottery::now() + 1;
        }
        if (shown.due()) {
            const std::int64_t done = done_.load();
            const double elapsed = shown.elapsed();
            std::string line = "lottery-study: " + lottery::with_commas(done) + " of " + lottery::with_commas(seeds) +
                               " seeds";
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
    }
    for (std::thread &t : threads)
        t.join();
    close(signals);
    close(event_);
    return out_;
}

}  // namespace

outcome run(const plan &p, results &r, fan *chart)
{
    study_run s(p, r, chart);
    return s.go();
}

}  // namespace study
