// bench: measures lottery against a yardstick (the same program written
// the straightforward way, with stdio) and a floor (one random() and a
// copy of the same bytes per lottery), and prints one table.
//
// usage: bench [--quick] LOTTERY YARDSTICK FLOOR [REPORT]
//
// It first checks that lottery and the yardstick write the same bytes for
// a few seeds, and that the floor writes as many; any difference fails the
// run.  Then, per program, the median over several runs of:
//   - lotteries per second written to /dev/null;
//   - lotteries per second through a pipe into cat, beside cat pushing the
//     same bytes through a pipe into cat: a pipe of the default size, as a
//     shell makes it (lottery and the floor widen theirs), and for cat
//     also one widened as they widen it;
//   - instructions per lottery, from valgrind's callgrind (a difference of
//     two run lengths, so start-up cancels out), where valgrind is present;
//   - peak resident memory at 10 lotteries and at the long run's length.
// It also measures lottery-report reading the same trace: from the file,
// and straight from lottery through a pipe.
// --quick runs short and once: enough to check the identity and that the
// table comes out, not to measure.  No figure ever fails the run.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/ptrace.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

struct program {
    std::string name;
    std::string path;
    bool is_floor;  // takes the trace's size as a third argument
};

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(1);
}

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Replaces this (child) process with the command; never returns.
[[noreturn]] void exec(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    std::fprintf(stderr, "bench: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
}

// Starts argv with the given standard input and output; -1 keeps ours.
pid_t start(const std::vector<std::string> &args, int in, int out, const std::vector<int> &close_in_child = {})
{
    pid_t pid = fork();
    if (pid < 0)
        die(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        if (in >= 0)
            dup2(in, 0);
        if (out >= 0)
            dup2(out, 1);
        for (int fd : close_in_child)
            close(fd);
        exec(args);
    }
    return pid;
}

// Waits for pid; fails the run unless it exited with status 0.
void finish(pid_t pid, const std::string &what)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            die("wait: " + std::string(std::strerror(errno)));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(what + " failed");
}

int open_or_die(const std::string &path, int flags)
{
    int fd = open(path.c_str(), flags, 0600);
    if (fd < 0)
        die(path + ": " + std::strerror(errno));
    return fd;
}

// Peak resident memory in KiB of the program that args runs, with standard
// output to /dev/null.  Read from the process's own VmHWM as it exits (it
// is traced to stop there): the rusage of a child would also count what it
// held as a copy of this process before its exec.
long peak_memory(const std::vector<std::string> &args)
{
    int null = open_or_die("/dev/null", O_WRONLY);
    pid_t pid = fork();
    if (pid < 0)
        die(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        dup2(null, 1);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        exec(args);
    }
    close(null);
    long peak = -1;
    int status = 0;
    bool first = true;
    for (;;) {
        if (waitpid(pid, &status, 0) < 0) {
            if (errno == EINTR)
                continue;
            die("wait: " + std::string(std::strerror(errno)));
        }
        if (WIFEXITED(status) || WIFSIGNALED(status))
            break;
        int forward = 0;
        if (first) {
            // Stopped at its exec: ask to stop again at its exit.
            ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACEEXIT));
            first = false;
        } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            std::ifstream f("/proc/" + std::to_string(pid) + "/status");
            std::string line;
            while (std::getline(f, line))
                if (line.rfind("VmHWM:", 0) == 0)
                    peak = std::atol(line.c_str() + 6);
        } else {
            forward = WSTOPSIG(status);
        }
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(forward)));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        die(args[0] + " failed");
    if (peak < 0)
        die("could not read the peak memory of " + args[0]);
    return peak;
}

std::vector<std::string> command(const program &p, long seed, long lotteries, long long bytes)
{
    std::vector<std::string> args = {p.path, std::to_string(seed), std::to_string(lotteries)};
    if (p.is_floor)
        args.push_back(std::to_string(bytes));
    return args;
}

// Runs a command with standard output into a file.
void run_into(const std::vector<std::string> &args, const std::string &path)
{
    int fd = open_or_die(path, O_WRONLY | O_CREAT | O_TRUNC);
    pid_t pid = start(args, -1, fd);
    close(fd);
    finish(pid, args[0]);
}

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

long long file_size(const std::string &path)
{
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    return static_cast<long long>(f.tellg());
}

// Seconds for `producer | consumer >/dev/null`.  The pipe is the shell's
// default unless `widen` asks for one of 1 MiB, as wide as lottery makes
// its own.
double time_through(const std::vector<std::string> &producer, const std::vector<std::string> &consumer,
                    bool widen = false)
{
    int fds[2];
    if (pipe(fds) < 0)
        die(std::string("pipe: ") + std::strerror(errno));
    if (widen)
        fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    int null = open_or_die("/dev/null", O_WRONLY);
    double t0 = now();
    pid_t reader = start(consumer, fds[0], null, {fds[0], fds[1]});
    pid_t writer = start(producer, -1, fds[1], {fds[0], fds[1]});
    close(fds[0]);
    close(fds[1]);
    close(null);
    finish(writer, producer[0]);
    finish(reader, consumer[0]);
    return now() - t0;
}

double time_into_null(const std::vector<std::string> &args)
{
    double t0 = now();
    run_into(args, "/dev/null");
    return now() - t0;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool have_valgrind()
{
    return std::system("valgrind --version >/dev/null 2>&1") == 0;
}

// Instructions callgrind counts for one run.
double instructions(const std::vector<std::string> &args, const std::string &scratch)
{
    std::string out = scratch + "/callgrind.out";
    std::vector<std::string> full = {"valgrind", "--tool=callgrind", "--callgrind-out-file=" + out};
    full.insert(full.end(), args.begin(), args.end());
    int null = open_or_die("/dev/null", O_WRONLY);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(null, 1);
        dup2(null, 2);
        exec(full);
    }
    close(null);
    finish(pid, "valgrind " + args[0]);
    std::ifstream f(out);
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("summary:", 0) == 0 || line.rfind("totals:", 0) == 0)
            return std::atof(line.c_str() + line.find(':') + 1);
    die("no instruction count in " + out);
}

// Instructions per lottery: the difference between a run of `longer` and
// one of `shorter` lotteries, so that start-up cancels out.  `args_for(n)`
// gives the command that holds or reads n lotteries.
template <class Command>
double per_lottery(Command args_for, long shorter, long longer, const std::string &scratch)
{
    double a = instructions(args_for(shorter), scratch);
    double b = instructions(args_for(longer), scratch);
    return (b - a) / static_cast<double>(longer - shorter);
}

std::string machine()
{
    std::string model = "unknown processor";
    std::ifstream cpu("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpu, line))
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    utsname u{};
    uname(&u);
    return model + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " cores online, " + u.sysname + " " +
           u.release;
}

std::string rate(double lotteries, double seconds)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.3g M/s", lotteries / seconds / 1e6);
    return text;
}

std::string fixed(double x, int places)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", places, x);
    return text;
}

}  // namespace

int main(int argc, char **argv)
{
    bool quick = false;
    std::vector<std::string> paths;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else
            paths.push_back(argv[i]);
    }
    if (paths.size() != 3 && paths.size() != 4)
        die("usage: bench [--quick] LOTTERY YARDSTICK FLOOR [REPORT]");
    const std::string report = paths.size() == 4 ? paths[3] : "";
    std::vector<program> programs = {
        {"lottery", paths[0], false}, {"yardstick", paths[1], false}, {"floor", paths[2], true}};

    const long lotteries = quick ? 100000 : 10000000;
    const int runs = quick ? 1 : 9;
    const long ir_short = 1000, ir_long = quick ? 11000 : 101000;
    const long seed = 1;

    const char *shm = "/dev/shm";
    std::string base = access(shm, W_OK) == 0 ? shm : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    std::string scratch = base + "/lottery-bench-XXXXXX";
    if (mkdtemp(scratch.data()) == nullptr)
        die("mkdtemp: " + std::string(std::strerror(errno)));
    std::string trace = scratch + "/trace", other = scratch + "/other";

    // Identity: same bytes from lottery and the yardstick, as many from the floor.
    for (long s : {1L, 42L, -7L, 2026L}) {
        const long n = quick ? 10000 : 200000;
        run_into(command(programs[0], s, n, 0), trace);
        run_into(command(programs[1], s, n, 0), other);
        if (slurp(trace) != slurp(other))
            die("lottery and yardstick differ for seed " + std::to_string(s));
        long long bytes = file_size(trace);
        run_into(command(programs[2], s, n, bytes), other);
        if (file_size(other) != bytes)
            die("floor writes another number of bytes for seed " + std::to_string(s));
    }
    std::printf("identity: lottery and yardstick byte-identical, floor the same size, for seeds 1 42 -7 2026\n");

    run_into(command(programs[0], seed, lotteries, 0), trace);
    const long long bytes = file_size(trace);

    struct row {
        double null_seconds = 0, cat_seconds = 0, ir = -1;
        long rss_small = 0, rss_long = 0;
    };
    std::vector<row> rows(programs.size());
    // Timed runs, in rounds that take every measurement once, so that a
    // change in the machine's load over the benchmark weighs on all alike.
    std::vector<std::vector<double>> null_times(programs.size()), cat_times(programs.size());
    std::vector<double> plain_cat_times, wide_cat_times, read_times, piped_times, ratios;
    for (int r = 0; r < runs; r++) {
        for (std::size_t i = 0; i < programs.size(); i++) {
            null_times[i].push_back(time_into_null(command(programs[i], seed, lotteries, bytes)));
            cat_times[i].push_back(time_through(command(programs[i], seed, lotteries, bytes), {"cat"}));
        }
        plain_cat_times.push_back(time_through({"cat", trace}, {"cat"}));
        wide_cat_times.push_back(time_through({"cat", trace}, {"cat"}, true));
        if (!report.empty()) {
            read_times.push_back(time_into_null({report, trace}));
            piped_times.push_back(time_through(command(programs[0], seed, lotteries, 0), {report}));
        }
        ratios.push_back(cat_times[0].back() / plain_cat_times.back());
    }
    double cat_seconds = median(plain_cat_times), wide_cat_seconds = median(wide_cat_times);

    bool valgrind = have_valgrind();
    for (std::size_t i = 0; i < programs.size(); i++) {
        const program &p = programs[i];
        rows[i].null_seconds = median(null_times[i]);
        rows[i].cat_seconds = median(cat_times[i]);
        rows[i].rss_small = peak_memory(command(p, seed, 10, bytes * 10 / lotteries + 1));
        rows[i].rss_long = peak_memory(command(p, seed, lotteries, bytes));
        if (valgrind)
            rows[i].ir = per_lottery(
                [&](long n) {
                    return command(p, seed, n, static_cast<long long>(static_cast<double>(bytes) * static_cast<double>(n) /
                                                                      static_cast<double>(lotteries)));
                },
                ir_short, ir_long, scratch);
    }

    // lottery-report reading the trace: from the file, and from lottery.
    row rep;
    if (!report.empty()) {
        rep.null_seconds = median(read_times);
        rep.cat_seconds = median(piped_times);
        std::string small_trace = scratch + "/small";
        run_into(command(programs[0], seed, 10, 0), small_trace);
        rep.rss_small = peak_memory({report, small_trace});
        rep.rss_long = peak_memory({report, trace});
        if (valgrind)
            rep.ir = per_lottery(
                [&](long n) {
                    run_into(command(programs[0], seed, n, 0), small_trace);
                    return std::vector<std::string>{report, small_trace};
                },
                ir_short, ir_long, scratch);
        unlink(small_trace.c_str());
    }

    std::string big = quick ? "10^5" : "10^7";
    std::printf("\nmachine: %s\n", machine().c_str());
    std::printf("%ld lotteries, %lld bytes; medians of %d run%s\n\n", lotteries, bytes, runs, runs > 1 ? "s" : "");
    std::printf("| program | to /dev/null | into cat | into cat, s | instructions/lottery | peak RSS at 10 | peak RSS at %s |\n",
                big.c_str());
    std::printf("|---|---|---|---|---|---|---|\n");
    for (std::size_t i = 0; i < programs.size(); i++) {
        const row &r = rows[i];
        std::printf("| %s | %s | %s | %s | %s | %ld KiB | %ld KiB |\n", programs[i].name.c_str(),
                    rate(static_cast<double>(lotteries), r.null_seconds).c_str(),
                    rate(static_cast<double>(lotteries), r.cat_seconds).c_str(), fixed(r.cat_seconds, 3).c_str(),
                    r.ir < 0 ? "n/a" : fixed(r.ir, 1).c_str(), r.rss_small, r.rss_long);
    }
    std::printf("| cat, same bytes | | %s | %s | | | |\n", rate(static_cast<double>(lotteries), cat_seconds).c_str(),
                fixed(cat_seconds, 3).c_str());
    std::printf("| cat, same bytes, 1 MiB pipe | | %s | %s | | | |\n",
                rate(static_cast<double>(lotteries), wide_cat_seconds).c_str(), fixed(wide_cat_seconds, 3).c_str());

    if (!report.empty()) {
        std::printf("| lottery-report, reading the trace file | %s | | | %s | %ld KiB | %ld KiB |\n",
                    rate(static_cast<double>(lotteries), rep.null_seconds).c_str(),
                    rep.ir < 0 ? "n/a" : fixed(rep.ir, 1).c_str(), rep.rss_small, rep.rss_long);
        std::printf("| lottery \\| lottery-report | | %s | %s | | | |\n",
                    rate(static_cast<double>(lotteries), rep.cat_seconds).c_str(), fixed(rep.cat_seconds, 3).c_str());
    }

    const row &l = rows[0], &y = rows[1], &f = rows[2];
    std::printf("\n");
    if (l.ir > 0 && f.ir > 0)
        std::printf("instructions: lottery / floor = %.2f (target at most 2.5); yardstick / lottery = %.1f (target at least 15)\n",
                    l.ir / f.ir, y.ir / l.ir);
    else
        std::printf("instructions: not counted (no valgrind)\n");
    std::sort(ratios.begin(), ratios.end());
    std::string each;
    for (double x : ratios) {
        if (!each.empty())
            each += ' ';
        each += fixed(x, 2);
    }
    std::printf("pipe: lottery into cat / cat into cat = %.2f (target at most 1.25; round by round, sorted: %s); "
                "against cat on a 1 MiB pipe %.2f, floor %.2f\n",
                l.cat_seconds / cat_seconds, each.c_str(), l.cat_seconds / wide_cat_seconds,
                f.cat_seconds / wide_cat_seconds);
    std::printf("memory: lottery peak RSS %ld KiB at 10, %ld KiB at %s: %+ld KiB (target at most +256, under 4096 in all)\n",
                l.rss_small, l.rss_long, big.c_str(), l.rss_long - l.rss_small);

    if (!report.empty())
        std::printf("report: reads %s from a file, where lottery writes %s to /dev/null; lottery | lottery-report "
                "takes %.2f times lottery | cat\n",
                rate(static_cast<double>(lotteries), rep.null_seconds).c_str(),
                rate(static_cast<double>(lotteries), l.null_seconds).c_str(), rep.cat_seconds / l.cat_seconds);

    unlink(trace.c_str());
    unlink(other.c_str());
    unlink((scratch + "/callgrind.out").c_str());
    rmdir(scratch.c_str());
    return 0;
}
