// lottery-report on long runs: its files are created before the trace is
// read and appear whole or not at all, an interrupt leaves none, and a
// progress line shows on a terminal only.

#include "kit.h"
#include "report_support.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <pty.h>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Starts a program with the given descriptors as its standard input,
// output and error, and no other: a writer must not hold its own pipe open.
pid_t start(const std::string &program, const std::vector<std::string> &args, int in, int out, int err)
{
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // A descriptor given as -1 is closed; a signal that dumps core
        // leaves no core file.
        const int fds[] = {in, out, err};
        for (int fd = 0; fd < 3; fd++) {
            if (fds[fd] >= 0)
                dup2(fds[fd], fd);
        }
        for (int fd = 0; fd < 3; fd++)
            if (fds[fd] < 0)
                close(fd);
        for (int fd = 3; fd < 256; fd++)
            close(fd);
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        exec_child(program, args);
    }
    return pid;
}

// A folder of its own for each test, and what is in it.
class Outputs : public Scratch {
protected:
    void SetUp() override { null = open("/dev/null", O_RDWR); }

    void TearDown() override
    {
        close(null);
        if (mounted)
            umount(dir.c_str());
    }

    // The names in the folder, hidden ones included.
    std::vector<std::string> entries() const { return ::entries(dir); }

    // A file written by an earlier run, which a failed run must leave as it is.
    std::string earlier(const std::string &name)
    {
        std::string path = dir + "/" + name;
        put(path, old);
        return path;
    }

    int null = -1;
    bool mounted = false;
    const std::string old = "the complete file of an earlier run\n";
};

const std::string good = [] {
    std::vector<long long> wins;
    return synthetic_trace({25, 100, 50}, 3000, wins);
}();

// --- Every output is created before the trace is read ------------------------

class Unwritable : public Outputs, public testing::WithParamInterface<const char *> {};

TEST_P(Unwritable, PathEndsAnEndlessRunAtOnce)
{
    // Two billion lotteries would take minutes to read: lottery must still
    // be writing, and be stopped by the closed pipe, when the report ends.
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    std::string out_path = dir + "/out", err_path = dir + "/err";
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT, 0600), err = open(err_path.c_str(), O_WRONLY | O_CREAT, 0600);
    pid_t writer = start(lottery_program, {"1", "2000000000"}, null, pipe_fds[1], null);
    pid_t report = start(report_program, {GetParam(), "/nonexistent/shares"}, pipe_fds[0], out, err);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    close(out);
    close(err);

    ending r = wait_until_done(report);
    ending w = wait_until_done(writer);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(slurp(err_path), "lottery-report: /nonexistent/shares: No such file or directory\n");
    EXPECT_EQ(slurp(out_path), "");
    ASSERT_TRUE(w.done) << "the report read the whole trace";
    EXPECT_EQ(w.signal, SIGPIPE);
}

// A test's name takes no '-': wait-svg is named wait_svg.
std::string option_name(const char *option)
{
    std::string name = std::string(option).substr(2);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Options, Unwritable, testing::Values("--svg", "--csv", "--wait-svg", "--wait-csv", "--html"),
                         [](const auto &param_info) { return option_name(param_info.param); });

// One output in a missing folder: the others' temporary files, made
// before it, go with the run.
TEST_F(Outputs, UnwritableOutputLeavesNoTemporaryOfTheOthers)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--svg", dir + "/shares.svg", "--wait-csv", "/nonexistent/waits.csv"},
        {"--wait-svg", dir + "/waits.svg", "--wait-csv", "/nonexistent/waits.csv"},
        {"--csv", dir + "/shares.csv", "--wait-svg", dir + "/waits.svg", "--wait-csv", "/nonexistent/waits.csv"},
    };
    for (const std::vector<std::string> &args : cases) {
        run_result r = report_on(good, args);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_EQ(r.err, "lottery-report: /nonexistent/waits.csv: No such file or directory\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(entries(), std::vector<std::string>{}) << args[1];
    }
}

// Two outputs under one name are refused before any is made or the trace
// is opened: the report would otherwise fail on the missing trace.
TEST_F(Outputs, WaitOutputsNamingOneFileAreRefused)
{
    const std::string same = dir + "/out", trace = dir + "/no-such-trace";
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"--wait-csv", "--csv"}, {"--wait-svg", "--svg"}, {"--wait-svg", "--wait-csv"},
        {"--wait-csv", "--svg"}, {"--csv", "--wait-svg"},
    };
    for (const auto &[first, second] : pairs) {
        run_result r = run(report_program, {first, same, second, same, trace});
        EXPECT_EQ(r.status, 2) << first << " " << second;
        EXPECT_EQ(r.err.rfind("lottery-report: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(first + " " + same), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(second + " " + same), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(" name the same file\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("no-such-trace"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(entries(), std::vector<std::string>{});
    }
}

// --- Whole files or none ------------------------------------------------------

struct option_case {
    const char *name, *option, *file;
};

const option_case each_option[] = {{"svg", "--svg", "shares.svg"},
                                    {"csv", "--csv", "shares.csv"},
                                    {"wait_svg", "--wait-svg", "waits.svg"},
                                    {"wait_csv", "--wait-csv", "waits.csv"},
                                    {"html", "--html", "report.html"}};

class Whole : public Outputs, public testing::WithParamInterface<option_case> {};

TEST_P(Whole, GoodRunReplacesTheFileAndLeavesNothingElse)
{
    std::string path = earlier(GetParam().file);
    chmod(path.c_str(), 0640);
    run_result r = report_on(good, {GetParam().option, path});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string written = slurp(path);
    EXPECT_NE(written, old);
    EXPECT_EQ(written, slurp(path)) << "a second read differs";
    EXPECT_EQ(entries(), std::vector<std::string>{GetParam().file});
    struct stat st {};
    stat(path.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the file's mode is kept";
}

TEST_P(Whole, FaultyTraceLeavesTheOldFile)
{
    std::string path = earlier(GetParam().file);
    std::string faulty = good;
    faulty.replace(faulty.rfind("winner: "), 9, "winner: x");
    run_result r = report_on(faulty, {GetParam().option, path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slurp(path), old);
    EXPECT_EQ(entries(), std::vector<std::string>{GetParam().file});
}

TEST_P(Whole, FaultyTraceMakesNoFile)
{
    std::string faulty = good;
    faulty.replace(faulty.rfind("winner: "), 9, "winner: x");
    run_result r = report_on(faulty, {GetParam().option, dir + "/" + GetParam().file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_P(Whole, FullDiskLeavesTheOldFile)
{
    if (geteuid() != 0 || mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k") != 0)
        GTEST_SKIP() << "a small file system needs root to mount it";
    mounted = true;
    std::string path = earlier(GetParam().file);
    // Whatever room is left is taken, so that even an output smaller than
    // the file system, as the waits' CSV is, cannot be written.
    const std::string filler = dir + "/filler";
    if (FILE *f = std::fopen(filler.c_str(), "wb")) {
        const std::string block(4096, 'x');
        while (std::fwrite(block.data(), 1, block.size(), f) == block.size() && std::fflush(f) == 0) {
        }
        std::fclose(f);
    }
    run_result r = report_on(good, {GetParam().option, path});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(path + ": No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "a failed run prints no report";
    EXPECT_EQ(slurp(path), old);
    std::vector<std::string> left = {GetParam().file, "filler"};
    std::sort(left.begin(), left.end());
    EXPECT_EQ(entries(), left);
}

TEST_P(Whole, ThroughASymbolicLinkTheFileItNamesIsReplaced)
{
    std::string path = earlier(GetParam().file), link = dir + "/link";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    run_result r = report_on(good, {GetParam().option, link});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(slurp(path), old);
    char target[4096] = {};
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), path) << "the link stays a link";
}

INSTANTIATE_TEST_SUITE_P(Options, Whole, testing::ValuesIn(each_option),
                         kit::case_name());

// Standard output on a pipe: /dev/stdout is no regular file, and the CSV
// goes down the pipe before the report.  (A regular file there is refused:
// see outputs_test.)
TEST_F(Outputs, NonRegularDestinationIsWrittenDirectly)
{
    const std::string trace = dir + "/trace";
    put(trace, good);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t report = start(report_program, {"--csv", "/dev/stdout", "--json", trace}, null, pipe_fds[1], null);
    close(pipe_fds[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;)
        out.append(buf, static_cast<std::size_t>(n));
    close(pipe_fds[0]);
    ending e = wait_until_done(report);
    ASSERT_TRUE(e.done);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(out.rfind("lotteries,client,tickets,wins,observed_share,expected_share\n", 0), 0u) << out;
    EXPECT_NE(out.find("\"lotteries\""), std::string::npos) << out;
    EXPECT_EQ(entries(), std::vector<std::string>{"trace"});
}

// --- Interrupts and a closed standard output ----------------------------------

struct signal_case {
    const char *name;
    int sig;
};

class Interrupted : public Outputs, public testing::WithParamInterface<signal_case> {};

TEST_P(Interrupted, InTheMiddleOfAReadLeavesNoFile)
{
    std::string svg = earlier("shares.svg"), csv = dir + "/shares.csv";
    std::string wait_svg = dir + "/waits.svg", wait_csv = dir + "/waits.csv";
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t report = start(report_program, {"--svg", svg, "--csv", csv, "--wait-svg", wait_svg, "--wait-csv", wait_csv},
                         pipe_fds[0], null, null);
    close(pipe_fds[0]);
    // Half a trace, then the writer waits: the report is in the middle of it.
    ASSERT_EQ(write(pipe_fds[1], good.data(), good.size() / 2), static_cast<ssize_t>(good.size() / 2));
    for (int i = 0; i < 2000 && temporary_files(report, dir) < 4; i++)
        usleep(5000);
    EXPECT_EQ(temporary_files(report, dir), 4u) << "the temporary files were not created";
    kill(report, GetParam().sig);
    ending e = wait_until_done(report);
    close(pipe_fds[1]);
    ASSERT_TRUE(e.done);
    EXPECT_EQ(e.signal, GetParam().sig);
    EXPECT_EQ(slurp(svg), old);
    EXPECT_EQ(entries(), std::vector<std::string>{"shares.svg"});
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted,
                         testing::Values(signal_case{"SIGINT", SIGINT}, signal_case{"SIGTERM", SIGTERM},
                                         signal_case{"SIGHUP", SIGHUP}, signal_case{"SIGQUIT", SIGQUIT},
                                         signal_case{"SIGXCPU", SIGXCPU}, signal_case{"SIGALRM", SIGALRM},
                                         signal_case{"SIGUSR2", SIGUSR2}),
                         kit::case_name());

// Nothing can catch SIGKILL, but files with no name until they are whole
// leave nothing to remove.
TEST_F(Outputs, KilledOutrightInTheMiddleOfAReadLeavesNoFile)
{
    if (!nameless_files(dir))
        GTEST_SKIP() << "the file system under " << dir << " makes no file without a name (O_TMPFILE)";
    const std::string svg = earlier("shares.svg");
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t report = start(report_program, {"--svg", svg, "--csv", dir + "/shares.csv", "--wait-csv",
                                                dir + "/waits.csv"},
                               pipe_fds[0], null, null);
    close(pipe_fds[0]);
    ASSERT_EQ(write(pipe_fds[1], good.data(), good.size() / 2), static_cast<ssize_t>(good.size() / 2));
    for (int i = 0; i < 2000 && temporary_files(report, dir) < 3; i++)
        usleep(5000);
    EXPECT_EQ(temporary_files(report, dir), 3u) << "the temporary files were not created";
    kill(report, SIGKILL);
    const ending e = wait_until_done(report);
    close(pipe_fds[1]);
    ASSERT_TRUE(e.done);
    EXPECT_EQ(e.signal, SIGKILL);
    EXPECT_EQ(slurp(svg), old);
    EXPECT_EQ(entries(), std::vector<std::string>{"shares.svg"});
}

// An output whose path became a folder while the trace was read cannot
// take its name; the others take theirs, and the messages say which.
TEST_F(Outputs, OutputMadeAFolderMeanwhileIsNamedAndTheOthersWritten)
{
    const std::string svg = dir + "/shares.svg", csv = earlier("shares.csv"), waits = dir + "/waits.csv";
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const int err = open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const pid_t report =
        start(report_program, {"--svg", svg, "--csv", csv, "--wait-csv", waits}, pipe_fds[0], null, err);
    close(pipe_fds[0]);
    close(err);
    ASSERT_EQ(write(pipe_fds[1], good.data(), good.size() / 2), static_cast<ssize_t>(good.size() / 2));
    for (int i = 0; i < 2000 && temporary_files(report, dir) < 3; i++)
        usleep(5000);
    EXPECT_EQ(temporary_files(report, dir), 3u) << "the temporary files were not created";
    ASSERT_EQ(mkdir(svg.c_str(), 0700), 0);
    const std::size_t rest = good.size() - good.size() / 2;
    EXPECT_EQ(write(pipe_fds[1], good.data() + good.size() / 2, rest), static_cast<ssize_t>(rest));
    close(pipe_fds[1]);
    const ending e = wait_until_done(report);
    ASSERT_TRUE(e.done);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(slurp(dir + "/err"), "lottery-report: " + svg + ": Is a directory\nlottery-report: not written: --svg " +
                                       svg + "; written: --csv " + csv + ", --wait-csv " + waits + "\n");
    EXPECT_EQ(slurp(csv).rfind("lotteries,client,tickets,", 0), 0u);
    EXPECT_EQ(slurp(waits).rfind("client,", 0), 0u) << slurp(waits).substr(0, 80);
    EXPECT_EQ(entries(), (std::vector<std::string>{"err", "shares.csv", "shares.svg", "waits.csv"}));
    rmdir(svg.c_str());
}

TEST_F(Outputs, TraceFileShortenedWhileReadLeavesNoFile)
{
    // Cut while it is read, or just before: the report loses the end of its
    // mapping, or finds a short trace; no outcome may leave a file.
    std::string svg = earlier("shares.svg"), trace = dir + "/trace";
    int big = open(trace.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(wait_until_done(start(lottery_program, {"1", "3000000"}, null, big, null)).status, 0);
    close(big);
    std::string err_path = testing::TempDir() + "/report-shortened-err";
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t report = start(report_program, {"--svg", svg, trace}, null, null, err);
    close(err);
    // The temporary file comes just before the first byte is read.
    for (int i = 0; i < 20000 && temporary_files(report, dir) < 1; i++)
        usleep(100);
    ASSERT_EQ(truncate(trace.c_str(), 4096), 0);
    ending e = wait_until_done(report);
    ASSERT_TRUE(e.done);
    EXPECT_TRUE(e.status == 1 || e.signal == SIGBUS) << "status " << e.status << ", signal " << e.signal;
    if (e.signal == SIGBUS) {
        EXPECT_NE(slurp(err_path).find("the trace file was shortened while it was read"), std::string::npos);
    }
    std::remove(err_path.c_str());
    EXPECT_EQ(slurp(svg), old);
    std::remove(trace.c_str());
    EXPECT_EQ(entries(), std::vector<std::string>{"shares.svg"});
}

class ClosedOutput : public Outputs, public testing::WithParamInterface<bool> {};

TEST_P(ClosedOutput, EndsTheRunWithNoFile)
{
    const bool ignored = GetParam();
    std::string svg = earlier("shares.svg"), trace = dir + "/trace";
    put(trace, good);
    run_result r = run_into_closed_pipe(report_program, {"--svg", svg, trace}, 0, ignored);
    if (ignored) {
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("standard output: Broken pipe"), std::string::npos) << r.err;
    } else {
        EXPECT_EQ(r.signal, SIGPIPE) << r.err;
    }
    EXPECT_EQ(slurp(svg), old);
    std::remove(trace.c_str());
    EXPECT_EQ(entries(), std::vector<std::string>{"shares.svg"});
}

INSTANTIATE_TEST_SUITE_P(Sigpipe, ClosedOutput, testing::Bool(),
                         [](const auto &param_info) { return param_info.param ? "ignored" : "default"; });

// --- A trace file, read a window at a time ----------------------------------

// The report of a trace file read from standard input opened at an offset:
// what comes before it is not the report's.
std::string report_from_offset(const std::string &path, off_t offset, const std::string &out_path)
{
    int in = open(path.c_str(), O_RDONLY), out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    lseek(in, offset, SEEK_SET);
    int null = open("/dev/null", O_WRONLY);
    ending e = wait_until_done(start(report_program, {"--json"}, in, out, null));
    close(in);
    close(out);
    close(null);
    EXPECT_TRUE(e.done);
    return slurp(out_path);
}

TEST_F(Outputs, FileOfManyWindowsReadsAsAPipeDoes)
{
    // Three windows and more; a prefix longer than a page and not a whole
    // number of pages before the trace.
    run_result trace = run(lottery_program, {"5", "30000"});
    ASSERT_GT(trace.out.size(), 3u << 19);
    std::string path = dir + "/trace", out = dir + "/out";
    const std::string prefix(5000, 'x');
    put(path, prefix + trace.out);
    std::string expected = report_on(trace.out, {"--json"}).out;
    EXPECT_NE(expected.find("\"lotteries\": 30000"), std::string::npos) << expected;
    EXPECT_EQ(report_from_offset(path, static_cast<off_t>(prefix.size()), out), expected);
    put(path, trace.out);
    EXPECT_EQ(run(report_program, {"--json", path}).out, expected);
}

TEST_F(Outputs, FaultInALaterWindowIsFoundAtItsLine)
{
    std::vector<long long> wins;
    std::string trace = synthetic_trace({25, 100, 50}, 30000, wins);
    const std::size_t at = trace.find("winner: ", 1500000);
    ASSERT_NE(at, std::string::npos);
    trace[at + 8] = 'x';
    const auto line = 1 + std::count(trace.begin(), trace.begin() + static_cast<long>(at), '\n');
    std::string path = dir + "/trace";
    put(path, trace);
    run_result r = run(report_program, {path});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("line " + std::to_string(line) + ":"), std::string::npos) << r.err;
}

// --- Progress on a terminal only ----------------------------------------------

// Runs the report with standard error on a pseudo-terminal and standard
// output in a file; returns what the terminal showed.
std::string on_terminal(const std::vector<std::string> &args, int in, const std::string &out_path)
{
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int master = -1;
    std::fflush(nullptr);
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        exec_child(report_program, args);
    }
    close(out);
    std::string shown;
    char buf[4096];
    ssize_t n;
    // Ends with EIO once the child has closed the terminal.
    while ((n = read(master, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            shown.append(buf, static_cast<std::size_t>(n));
    close(master);
    EXPECT_EQ(wait_until_done(pid).status, 0);
    return shown;
}

TEST_F(Outputs, ProgressShowsOnATerminalAndIsCleared)
{
    std::string trace = dir + "/trace", out = dir + "/out";
    put(trace, good);
    std::string shown = on_terminal({trace}, null, out);
    EXPECT_NE(shown.find("\r\033[Klottery-report: 3,000 lotteries, "), std::string::npos) << shown;
    EXPECT_NE(shown.find("100%"), std::string::npos) << "a file's share read: " << shown;
    EXPECT_GE(shown.size(), 4u);
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << "the line is cleared at the end";
    std::string table = slurp(out);
    EXPECT_EQ(table, report_on(good).out) << "standard output is the report alone";
}

// Read in stretches, on several threads, the line shows the lotteries
// and bytes of them all, and is cleared before the report.
TEST_F(Outputs, ProgressWhileStretchesAreRead)
{
    std::string trace = dir + "/trace", out = dir + "/out";
    put(trace, good);
    setenv("LOTTERY_REPORT_STRETCH", "500", 1);
    for (const std::string pool : {"", "--changing-pool"}) {
        std::vector<std::string> args = {"--jobs", "4", trace};
        if (!pool.empty())
            args.insert(args.begin(), pool);
        const std::string shown = on_terminal(args, null, out);
        EXPECT_EQ(shown.rfind("\r\033[Klottery-report: ", 0), 0u) << pool << ": " << shown;
        EXPECT_NE(shown.find(" lotteries, "), std::string::npos) << pool << ": " << shown;
        EXPECT_NE(shown.find('%'), std::string::npos) << pool << ": a file's share read: " << shown;
        ASSERT_GE(shown.size(), 4u) << pool;
        EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << pool << ": the line is cleared at the end";
        EXPECT_EQ(slurp(out), report_on(good).out) << pool << ": standard output is the report alone";
    }
    unsetenv("LOTTERY_REPORT_STRETCH");
}

TEST_F(Outputs, ProgressOfAPipeHasNoShare)
{
    std::string out = dir + "/out";
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t writer = start(lottery_program, {"1", "3000"}, null, pipe_fds[1], null);
    close(pipe_fds[1]);
    std::string shown = on_terminal({}, pipe_fds[0], out);
    close(pipe_fds[0]);
    wait_until_done(writer);
    EXPECT_NE(shown.find("lottery-report: "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" lotteries, "), std::string::npos) << shown;
    EXPECT_EQ(shown.find('%'), std::string::npos) << shown;
}

TEST_F(Outputs, NoProgressTurnsItOff)
{
    std::string trace = dir + "/trace", out = dir + "/out";
    put(trace, good);
    EXPECT_EQ(on_terminal({"--no-progress", trace}, null, out), "");
    EXPECT_EQ(slurp(out), report_on(good).out);
}

TEST_F(Outputs, NoProgressWhereStandardErrorIsNoTerminal)
{
    std::string trace = dir + "/trace";
    put(trace, good);
    run_result r = run(report_program, {trace});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
}

// --- Closed standard descriptors and the limit on file size -----------------

struct closed_case {
    const char *name;
    bool in, out;  // standard input, standard output closed at start
    bool trace_argument;
    const char *says;
};

KIT_PRINTS_NAME(closed_case);

class ClosedAtStart : public Outputs, public testing::WithParamInterface<closed_case> {};

// A descriptor closed at start is never taken by an output of the
// report's: reading or writing it fails as it would have, status 2, and
// no output is written.
TEST_P(ClosedAtStart, FailsAsTheClosedDescriptorWouldAndWritesNoFile)
{
    const closed_case &c = GetParam();
    const std::string trace = dir + "/trace", csv = dir + "/shares.csv", err_path = dir + "/err";
    put(trace, good);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT, 0600);
    std::vector<std::string> args = {"--csv", csv};
    if (c.trace_argument)
        args.push_back(trace);
    const pid_t report = start(report_program, args, c.in ? -1 : null, c.out ? -1 : null, err);
    close(err);
    const ending e = wait_until_done(report);
    ASSERT_TRUE(e.done);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(slurp(err_path), std::string("lottery-report: ") + c.says + ": " + std::strerror(EBADF) + "\n");
    std::vector<std::string> left = {"err", "trace"};
    EXPECT_EQ(entries(), left);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, ClosedAtStart,
                         testing::Values(closed_case{"standard_output", false, true, true, "standard output"},
                                         closed_case{"standard_input", true, false, false, "standard input"}),
                         kit::case_name());

// A file that grows past the limit on file size is a failed write, as on
// a full disk: status 2 with the reason, the earlier file kept, no
// temporary file left.
TEST_F(Outputs, FileSizeLimitIsAFailedWrite)
{
    const std::string svg = earlier("shares.svg"), trace = dir + "/trace", err_path = dir + "/err";
    put(trace, good);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const rlimit one_block{1024, 1024};
        setrlimit(RLIMIT_FSIZE, &one_block);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT, 0600);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        exec_child(report_program, {"--svg", svg, trace});
    }
    const ending e = wait_until_done(pid);
    ASSERT_TRUE(e.done);
    EXPECT_EQ(e.signal, 0);
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(slurp(err_path), "lottery-report: " + svg + ": " + std::strerror(EFBIG) + "\n");
    EXPECT_EQ(slurp(svg), old);
    const std::vector<std::string> left = {"err", "shares.svg", "trace"};
    EXPECT_EQ(entries(), left);
}

}  // namespace
