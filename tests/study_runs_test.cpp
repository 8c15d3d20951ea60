// lottery-study's runs: the commands it starts for the seeds, how a fault
// or a signal stops them all, its command line, its files, its progress
// line and how many commands it runs at once.
//
// Most commands here are small shell scripts around lottery or
// lottery-fair.  Each test has a folder of its own, and every script names
// it: a process whose command line holds that folder's name is one of the
// test's commands, which is how the tests find any that outlived a study.

#include "kit.h"
#include "per_seed.h"
#include "report_support.h"
#include "scratch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

const std::string study_program = STUDY_PROGRAM;
const std::string fair_program = FAIR_PROGRAM;

// Far beyond what any machine needs for the runs here, which take a few
// seconds at most: hang guards, not timing checks.
const int hang_guard = 120;
// For a study that must stop: it gives its commands a second after SIGTERM
// before it kills them outright.
const int stop_guard = 30;

bool starts_with(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string &s, const std::string &suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> names(std::vector<std::string> list)
{
    std::sort(list.begin(), list.end());
    return list;
}

// A command's text for one seed, its placeholders filled in.
std::string filled(std::string text, const std::string &seed, const std::string &lotteries)
{
    for (std::size_t at; (at = text.find("{seed}")) != std::string::npos;)
        text.replace(at, 6, seed);
    for (std::size_t at; (at = text.find("{lotteries}")) != std::string::npos;)
        text.replace(at, 11, lotteries);
    return text;
}

// Polls until the condition holds, for at most the deadline; says whether
// it came to hold.
template <typename Condition>
bool eventually(Condition condition, int deadline_seconds = hang_guard)
{
    const std::time_t give_up = std::time(nullptr) + deadline_seconds;
    while (!condition()) {
        if (std::time(nullptr) >= give_up)
            return false;
        usleep(5000);
    }
    return true;
}

// How the study is started.
struct launch {
    std::string program = study_program;
    std::string input;                                      // on its standard input
    std::vector<std::pair<std::string, std::string>> env;  // set in its environment
    std::vector<int> ignored;                               // signals it starts with ignored
    rlim_t open_files = 0, open_files_soft = 0;             // its limits on open files, where not 0
    rlim_t address_space = 0;                               // its limit on memory, where not 0
};

// In a child: the study's signals as the launch says, with none blocked,
// its environment, then the program.  Descriptors past standard error are
// closed: the study starts with the three standard ones alone.
[[noreturn]] void become_study(const std::vector<std::string> &args, const launch &how)
{
    close_range(3, ~0U, 0);
    // A signal that dumps core leaves no core file in the test's folder.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (how.open_files != 0) {
        const rlimit files{how.open_files_soft != 0 ? how.open_files_soft : how.open_files, how.open_files};
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (how.address_space != 0) {
        const rlimit memory{how.address_space, how.address_space};
        setrlimit(RLIMIT_AS, &memory);
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGXCPU, SIGUSR1}) {
        const bool ignore = std::find(how.ignored.begin(), how.ignored.end(), sig) != how.ignored.end();
        std::signal(sig, ignore ? SIG_IGN : SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const auto &[name, value] : how.env)
        setenv(name.c_str(), value.c_str(), 1);
    std::vector<char *> argv{const_cast<char *>(how.program.c_str())};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(how.program.c_str(), argv.data());
    _exit(127);
}

struct outcome {
    ending e;
    std::string out, err;
};

// A state of a process, from /proc: 0 when there is none.
char process_state(const std::string &pid)
{
    const std::string stat = slurp("/proc/" + pid + "/stat");
    const std::size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

// A folder of its own for each test, the study's standard streams in
// files beside what the test's commands leave: up/ where they say they
// have started, out/ for the study's outputs.
class Study : public Scratch {
protected:
    void SetUp() override
    {
        up = dir + "/up";
        out = dir + "/out";
        ASSERT_EQ(mkdir(up.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
    }

    void TearDown() override
    {
        // Whatever a failed test left running goes with it.
        for (const auto &[pid, line] : scan())
            kill(std::stoi(pid), SIGKILL);
        if (mounted)
            umount(out.c_str());
    }

    // A shell script with @D@ for the test's folder, @L@ for lottery and
    // @F@ for lottery-fair.
    std::string script(const std::string &text) const
    {
        std::string s;
        for (std::size_t i = 0; i < text.size(); i++) {
            const std::string token = text.substr(i, 3);
            const std::string *with = token == "@D@"   ? &dir
                                      : token == "@L@" ? &lottery_program
                                      : token == "@F@" ? &fair_program
                                                       : nullptr;
            if (with != nullptr) {
                s += *with;
                i += 2;
            } else {
                s += text[i];
            }
        }
        return s;
    }

    // The study's arguments, then sh -c and the script.
    std::vector<std::string> with_script(std::vector<std::string> args, const std::string &text) const
    {
        for (const std::string &w : {std::string("--"), std::string("sh"), std::string("-c"), script(text)})
            args.push_back(w);
        return args;
    }

    pid_t start(const std::vector<std::string> &args, const launch &how = {})
    {
        put(dir + "/stdin", how.input);
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int in = open((dir + "/stdin").c_str(), O_RDONLY);
            const int o = open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in < 0 || o < 0 || e < 0)
                _exit(126);
            dup2(in, 0);
            dup2(o, 1);
            dup2(e, 2);
            become_study(args, how);
        }
        return pid;
    }

    outcome finish(pid_t pid, int deadline_seconds = hang_guard)
    {
        outcome r;
        r.e = wait_until_done(pid, deadline_seconds);
        r.out = slurp(dir + "/stdout");
        r.err = slurp(dir + "/stderr");
        return r;
    }

    outcome study(const std::vector<std::string> &args, const launch &how = {}, int deadline_seconds = hang_guard)
    {
        return finish(start(args, how), deadline_seconds);
    }

    std::size_t started() const { return entries(up).size(); }

    // The test's processes still alive, as (pid, command line): zombies
    // are dead.
    std::vector<std::pair<std::string, std::string>> scan() const
    {
        std::vector<std::pair<std::string, std::string>> found;
        const std::string self = std::to_string(getpid());
        for (const std::string &pid : entries("/proc")) {
            if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self)
                continue;
            std::string line = slurp("/proc/" + pid + "/cmdline");
            std::replace(line.begin(), line.end(), '\0', ' ');
            if (line.find(dir) == std::string::npos)
                continue;
            const char state = process_state(pid);
            if (state != 0 && state != 'Z' && state != 'X')
                found.emplace_back(pid, line);
        }
        return found;
    }

    // What survives the study: a killed process may take a moment to go,
    // one that was never killed stays.
    std::string survivors() const
    {
        std::vector<std::pair<std::string, std::string>> found;
        eventually([&] { return (found = scan()).empty(); }, stop_guard);
        std::string text;
        for (const auto &[pid, line] : found)
            text += pid + ": " + line + "\n";
        return text;
    }

    std::string up, out;
    bool mounted = false;
};

// --- Faults stop the study -----------------------------------------------------

// The message lottery-report gives for a trace, less its own name and that
// of standard input: what the study says of a seed whose command wrote it.
std::string report_message(const std::string &trace)
{
    const std::string err = report_on(trace).err;
    const std::string prefix = "lottery-report: standard input: ";
    EXPECT_TRUE(starts_with(err, prefix)) << err;
    return err.substr(std::min(prefix.size(), err.size()));
}

struct fault_case {
    const char *name;
    const char *script;       // for sh -c; one seed's command is faulty
    int seed;                 // that seed
    std::vector<std::string> options;
    // What the study says of that seed after "seed S: ": exactly this, or
    // when empty lottery-report's message for the trace the script writes;
    // with `named`, the command's words first.
    std::string message;
    bool named = false;
};

KIT_PRINTS_NAME(fault_case);

const fault_case fault_cases[] = {
    {"corrupt_line", "@L@ {seed} {lotteries} | if [ {seed} = 4 ]; then sed 9s/winner/wiener/; else cat; fi", 4, {}, ""},
    {"cut_inside_a_lottery", "@L@ {seed} {lotteries} | if [ {seed} = 2 ]; then head -c 1000; else cat; fi", 2, {}, ""},
    {"exits_3", "if [ {seed} = 3 ]; then exit 3; fi; exec @L@ {seed} {lotteries}", 3, {}, ": exited with status 3",
     true},
    {"killed_by_a_signal", "if [ {seed} = 5 ]; then kill -KILL $$; fi; exec @L@ {seed} {lotteries}", 5, {},
     std::string(": killed by signal 9 (") + strsignal(SIGKILL) + ")", true},
    {"too_short", "if [ {seed} = 3 ]; then exec @L@ {seed} 50; fi; exec @L@ {seed} {lotteries}", 3, {},
     "the trace holds 50 lotteries; 100 were asked for"},
    {"one_lottery_too_many", "if [ {seed} = 6 ]; then exec @L@ {seed} 101; fi; exec @L@ {seed} {lotteries}", 6, {},
     "the trace holds more than the 100 lotteries asked for"},
    // Two billion lotteries take minutes: the study must stop the writer.
    {"endless", "if [ {seed} = 2 ]; then exec @L@ {seed} 2000000000; fi; exec @L@ {seed} {lotteries}", 2, {},
     "the trace holds more than the 100 lotteries asked for"},
    {"other_pool",
     "if [ {seed} = 3 ]; then exec @F@ --tickets 1,2,3 {seed} {lotteries}; fi; exec @F@ {seed} {lotteries}", 3,
     {"--jobs", "1"}, "its pool (tickets 1 2 3) differs from seed 1's (tickets 25 100 50)"},
};

class Fault : public Study, public testing::WithParamInterface<fault_case> {};

TEST_P(Fault, EndsTheStudyWithOneLineAndNoSummary)
{
    const fault_case &c = GetParam();
    std::vector<std::string> args{"--seeds", "1-6", "--lotteries", "100"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args = with_script(args, c.script);
    const std::string seed = std::to_string(c.seed);

    std::string expected = "lottery-study: seed " + seed + ": ";
    const std::string text = filled(script(c.script), seed, "100");
    if (c.named) {
        expected += "sh -c '" + text + "'" + c.message + "\n";
    } else if (!c.message.empty()) {
        expected += c.message + "\n";
    } else {
        // The same trace as the seed's command writes.
        const run_result trace = run("/bin/sh", {"-c", text});
        ASSERT_EQ(trace.status, 0) << trace.err;
        expected += report_message(trace.out);
    }

    const outcome r = study(args, {}, stop_guard);
    ASSERT_TRUE(r.e.done) << "still running: " << r.err;
    EXPECT_EQ(r.e.status, 1);
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.out, "") << "a stopped study prints no summary";
    EXPECT_EQ(survivors(), "");
}

INSTANTIATE_TEST_SUITE_P(Commands, Fault, testing::ValuesIn(fault_cases),
                         kit::case_name());

TEST_F(Study, PoolIsJudgedAgainstTheFirstSeedsWhicheverTraceArrivesFirst)
{
    // Seed 2's trace, of another pool, comes first; seed 1's a while
    // later.  Seed 2 is the one that differs from the first seed's pool.
    const outcome r = study(with_script({"--seeds", "1-4", "--lotteries", "100", "--jobs", "4"},
                                        "if [ {seed} = 2 ]; then @F@ --tickets 1,2,3 {seed} {lotteries}; : > @D@/odd; "
                                        "exit 0; fi; while [ ! -e @D@/odd ]; do sleep 0.01; done; sleep 0.3; "
                                        "exec @F@ {seed} {lotteries}"),
                            {}, stop_guard);
    ASSERT_TRUE(r.e.done);
    EXPECT_EQ(r.e.status, 1);
    EXPECT_EQ(r.err, "lottery-study: seed 2: its pool (tickets 1 2 3) differs from seed 1's (tickets 25 100 50)\n");
    EXPECT_EQ(r.out, "");
}

// --- After a fault, the other commands are ended ----------------------------

struct stop_case {
    const char *name;
    const char *traps;  // what each command does first
    const char *fault;  // what seed 2 does once seeds 1 and 3 run
    std::string message;  // after "seed 2: "; empty: lottery-report's for "bogus"
};

KIT_PRINTS_NAME(stop_case);

// With "echo bogus" the faulty command goes on running after its faulty
// line.  Commands that ignore SIGTERM are killed outright.
const stop_case stop_cases[] = {
    {"exit_status", ":", "exit 3", ": exited with status 3"},
    {"faulty_trace_of_a_running_command", ":", "echo bogus", ""},
    {"others_ignore_sigterm", "if [ {seed} != 2 ]; then trap \"\" TERM; fi", "exit 3", ": exited with status 3"},
    {"faulty_command_ignores_sigterm", "trap \"\" TERM", "echo bogus", ""},
};

class AfterAFault : public Study, public testing::WithParamInterface<stop_case> {};

TEST_P(AfterAFault, EveryCommandAndItsGroupIsEnded)
{
    // Seeds 1 and 3 run until killed, each with a process of its own in
    // its group; seed 2 fails once those run.  Seeds 4 to 9 never start.
    const stop_case &c = GetParam();
    ASSERT_EQ(mkdir((dir + "/bg").c_str(), 0700), 0);
    const std::string text = std::string(": > @D@/up/{seed}; ") + c.traps +
                             "; if [ {seed} = 2 ]; then while [ ! -e @D@/bg/1 ] || [ ! -e @D@/bg/3 ]; do "
                             "sleep 0.01; done; " + c.fault + "; fi; (while :; do sleep 1; done) & "
                             ": > @D@/bg/{seed}; wait";
    const outcome r = study(with_script({"--seeds", "1-9", "--lotteries", "100", "--jobs", "3"}, text), {},
                            stop_guard);
    ASSERT_TRUE(r.e.done) << "still running after a fault";
    EXPECT_EQ(r.e.status, 1);
    std::string expected = "lottery-study: seed 2: ";
    if (c.message.empty()) {
        expected += report_message("bogus\n");
    } else {
        expected += "sh -c '" + filled(script(text), "2", "100") + "'" + c.message + "\n";
    }
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(entries(up), names({"1", "2", "3"})) << "a command started after the fault";
    EXPECT_EQ(survivors(), "");
}

INSTANTIATE_TEST_SUITE_P(Commands, AfterAFault, testing::ValuesIn(stop_cases),
                         kit::case_name());

// A process that left its command's group but holds the command's output
// is not waited for once the study stops: every group is ended, the pipes
// are closed, and the study ends though the pipes are still held.
TEST_F(Study, AfterAFaultPipesHeldOutsideTheGroupsAreNotWaitedFor)
{
    const std::string text = "if [ {seed} = 2 ]; then while [ ! -e @D@/up/held.1 ] || [ ! -e @D@/up/held.3 ]; do "
                             "sleep 0.01; done; exit 3; fi; setsid sh -c \"while :; do sleep 1; done\" @D@ & "
                             ": > @D@/up/held.{seed}; exec @L@ {seed} {lotteries}";
    const outcome r = study(with_script({"--seeds", "1-3", "--lotteries", "100", "--jobs", "3"}, text), {},
                            stop_guard);
    ASSERT_TRUE(r.e.done) << "still waiting for the held pipes after a fault";
    EXPECT_EQ(r.e.status, 1);
    EXPECT_EQ(r.err, "lottery-study: seed 2: sh -c '" + filled(script(text), "2", "100") + "': exited with status 3\n");
    // The holders left the groups of their own accord: they are the test's
    // to end.
    for (const auto &[pid, line] : scan())
        kill(std::stoi(pid), SIGKILL);
}

// --- Bad command lines end at once ---------------------------------------------

struct usage_case {
    const char *name;
    std::vector<std::string> args;  // @D@ for the test's folder
    const char *said;               // in the message
    bool command = true;            // followed by a command that would leave a trace
};

KIT_PRINTS_NAME(usage_case);

const usage_case usage_cases[] = {
    {"seeds_without_a_dash", {"--seeds", "5"}, "--seeds: '5'"},
    {"seeds_reversed", {"--seeds", "3-1"}, "--seeds: '3-1'"},
    {"seeds_without_last", {"--seeds", "1-"}, "--seeds: '1-'"},
    {"seeds_not_numbers", {"--seeds", "a-b"}, "--seeds: 'a-b'"},
    {"seeds_three_numbers", {"--seeds", "1-2-3"}, "--seeds: '1-2-3'"},
    {"seeds_above_int32", {"--seeds", "1-2147483648"}, "--seeds: '1-2147483648'"},
    {"seeds_below_int32", {"--seeds", "-2147483649-1"}, "--seeds: '-2147483649-1'"},
    {"lotteries_zero", {"--lotteries", "0"}, "--lotteries: '0'"},
    {"lotteries_negative", {"--lotteries", "-1"}, "--lotteries: '-1'"},
    {"lotteries_above_int32", {"--lotteries", "2147483648"}, "--lotteries: '2147483648'"},
    {"lotteries_not_whole", {"--lotteries", "12x"}, "--lotteries: '12x'"},
    {"lotteries_empty", {"--lotteries", ""}, "--lotteries: ''"},
    {"jobs_zero", {"--jobs", "0"}, "--jobs: '0'"},
    {"jobs_negative", {"--jobs", "-1"}, "--jobs: '-1'"},
    {"jobs_not_a_number", {"--jobs", "two"}, "--jobs: 'two'"},
    {"shard_past_the_last", {"--shard", "2/2"}, "--shard: '2/2'"},
    {"shard_of_no_shards", {"--shard", "0/0"}, "--shard: '0/0'"},
    {"shard_negative", {"--shard", "-1/2"}, "--shard: '-1/2'"},
    {"shard_without_its_count", {"--shard", "1"}, "--shard: '1'"},
    {"shards_more_than_seeds", {"--shard", "0/3"}, "--shard: 3 shards of 2 seeds would leave some without a seed"},
    {"timeout_zero", {"--timeout", "0"}, "--timeout: '0'"},
    {"timeout_not_a_number", {"--timeout", "soon"}, "--timeout: 'soon'"},
    {"command_without_seed", {"--", "sh", "-c", "touch @D@/up/ran"}, "{seed}", false},
    {"command_with_lotteries_only", {"--", "sh", "-c", "touch @D@/up/ran.{lotteries}"}, "{seed}", false},
    {"program_missing", {"--", "/nonexistent/lottery", "{seed}", "{lotteries}"},
     "/nonexistent/lottery: No such file or directory", false},
    {"program_not_on_path", {"--", "no-such-lottery-program", "{seed}"}, "no-such-lottery-program: command not found",
     false},
    {"program_not_executable", {"--", "@D@/script", "{seed}"}, "@D@/script: Permission denied", false},
    {"program_a_directory", {"--", "@D@", "{seed}"}, "@D@: is a directory", false},
    {"program_whose_interpreter_is_missing", {"--", "@D@/orphan", "{seed}"},
     "@D@/orphan: its interpreter /nonexistent/sh cannot be run: No such file or directory", false},
    {"program_of_another_format", {"--", "@D@/data", "{seed}"}, "@D@/data: not a program this machine can run",
     false},
    {"unknown_option", {"--bogus"}, "'--bogus'"},
    {"option_without_its_value", {"--seeds"}, "--seeds", false},
    {"svg_cannot_be_created", {"--svg", "/nonexistent/x.svg"}, "/nonexistent/x.svg: No such file or directory"},
    {"csv_cannot_be_created", {"--csv", "/nonexistent/x.csv"}, "/nonexistent/x.csv: No such file or directory"},
    {"per_seed_cannot_be_created", {"--per-seed", "/nonexistent/seeds.csv"},
     "/nonexistent/seeds.csv: No such file or directory"},
    {"wait_svg_cannot_be_created", {"--wait-svg", "/nonexistent/waits.svg"},
     "/nonexistent/waits.svg: No such file or directory"},
    {"wait_csv_cannot_be_created", {"--per-seed", "@D@/out/seeds.csv", "--wait-csv", "/nonexistent/waits.csv"},
     "/nonexistent/waits.csv: No such file or directory"},
    {"builtin_with_a_command", {"--builtin"}, "--builtin holds lottery's lotteries itself"},
    {"from_with_a_command", {"--from", "@D@/seeds.csv"}, "--from"},
    {"from_with_svg", {"--from", "@D@/seeds.csv", "--svg", "@D@/out/x.svg"}, "--svg"},
};

// The study's command line for a case, with the programs it names made:
// every command would leave a trace in up/, if it ran.
class BadCommandLine : public Study, public testing::WithParamInterface<usage_case> {
protected:
    std::vector<std::string> arguments()
    {
        const usage_case &c = GetParam();
        const std::string leaves_a_trace = "touch @D@/up/ran.{seed}; exec @L@ {seed} {lotteries}";
        // A script that cannot run; two that can be run by nobody: a
        // script whose interpreter is not there, and bytes of no
        // executable format.
        put(dir + "/script", "#!/bin/sh\n" + script(leaves_a_trace) + "\n");
        chmod((dir + "/script").c_str(), 0644);
        put(dir + "/orphan", "#!/nonexistent/sh\n" + script(leaves_a_trace) + "\n");
        chmod((dir + "/orphan").c_str(), 0755);
        put(dir + "/data", std::string("\x01\x02\x03 no program\n", 15));
        chmod((dir + "/data").c_str(), 0755);
        put(dir + "/seeds.csv", "");
        std::vector<std::string> args{"--seeds", "1-2", "--lotteries", "10", "--no-progress"};
        for (const std::string &a : c.args)
            args.push_back(script(a));
        if (c.command)
            args = with_script(args, leaves_a_trace);
        return args;
    }
};

TEST_P(BadCommandLine, EndsWithStatusTwoBeforeAnyCommandRuns)
{
    const usage_case &c = GetParam();
    const outcome r = study(arguments());
    ASSERT_TRUE(r.e.done);
    EXPECT_EQ(r.e.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string first = r.err.substr(0, r.err.find('\n'));
    EXPECT_NE(first.find(script(c.said)), std::string::npos) << r.err;
    EXPECT_NE(first.find("lottery-study: "), std::string::npos) << r.err;
    EXPECT_EQ(entries(up), std::vector<std::string>{}) << "a command ran";
    EXPECT_EQ(entries(out), std::vector<std::string>{}) << "a file was left";
}

// --dry-run refuses just what a run refuses, with the same words: it is
// how lottery-study-slurm checks a study before it submits it.
class DryRun : public BadCommandLine {};

// The cases of a run; --from runs nothing, so there is none to check.
std::vector<usage_case> run_cases()
{
    std::vector<usage_case> cases;
    for (const usage_case &c : usage_cases)
        if (c.args.front() != "--from")
            cases.push_back(c);
    return cases;
}

TEST_P(DryRun, RefusesWhatARunRefusesWithItsWords)
{
    std::vector<std::string> args = arguments();
    const outcome real = study(args);
    args.insert(args.begin(), "--dry-run");
    const outcome dry = study(args);
    ASSERT_TRUE(dry.e.done);
    EXPECT_EQ(dry.e.status, real.e.status);
    EXPECT_EQ(dry.err, real.err);
    EXPECT_EQ(dry.out, "");
    EXPECT_EQ(entries(up), std::vector<std::string>{}) << "a command ran";
    EXPECT_EQ(entries(out), std::vector<std::string>{}) << "a file was left";
}

INSTANTIATE_TEST_SUITE_P(Cases, BadCommandLine, testing::ValuesIn(usage_cases),
                         kit::case_name());
INSTANTIATE_TEST_SUITE_P(Cases, DryRun, testing::ValuesIn(run_cases()),
                         kit::case_name());

// --- The commands ----------------------------------------------------------

// More jobs than open files allow are refused before any command, with
// how many would fit; a soft limit below the hard one is raised first.
TEST_F(Study, JobsBeyondTheOpenFilesAreRefusedWithHowManyFit)
{
    launch how;
    how.open_files = 256;
    const outcome r = study(with_script({"--seeds", "1-300", "--lotteries", "10", "--jobs", "300"},
                                        "touch @D@/up/ran.{seed}; exec @L@ {seed} {lotteries}"),
                            how);
    EXPECT_EQ(r.e.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "lottery-study: --jobs 300: 56 jobs fit in the 256 files a process may open here (ulimit -n)");
    EXPECT_EQ(started(), 0u);
    // A dry run refuses them alike, and takes those that fit once the
    // soft limit is raised, without raising it.
    const outcome dry = study(with_script({"--dry-run", "--seeds", "1-300", "--lotteries", "10", "--jobs", "300"},
                                          "exec @L@ {seed} {lotteries}"),
                              how);
    EXPECT_EQ(dry.e.status, 2);
    EXPECT_EQ(dry.err, r.err);
    // 56 jobs need 256; a soft limit of 64 is raised to the hard 1024.
    how.open_files = 1024;
    how.open_files_soft = 64;
    const outcome fits = study(with_script({"--seeds", "1-56", "--lotteries", "10", "--jobs", "56"},
                                           "exec @L@ {seed} {lotteries}"),
                               how);
    EXPECT_EQ(fits.e.status, 0) << fits.err;
}

// A dry run says what would run, a line each, and runs nothing: no
// command, no output left behind, though each was created to be sure.
TEST_F(Study, DryRunPrintsTheSeedsAndTheCommandAndRunsNothing)
{
    const std::string marker = "touch @D@/up/ran.{seed}; exec @L@ {seed} {lotteries}";
    outcome r = study(with_script({"--dry-run", "--seeds", "-5-14", "--shard", "1/3", "--lotteries", "77", "--jobs", "3",
                                   "--svg", out + "/fan.svg", "--per-seed", out + "/seeds.csv"},
                                  marker));
    EXPECT_EQ(r.e.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Shard 1 of 20 seeds in 3: the blocks are 7, 7 and 6 seeds.
    const std::string said = "seeds 2-8\nshard 1/3 of -5-14\nlotteries 77\njobs 3\ncommand sh -c '" + script(marker) +
                             "'\nprogram /";
    EXPECT_EQ(r.out.substr(0, said.size()), said);
    EXPECT_EQ(r.out.substr(r.out.size() - 4), "/sh\n") << r.out;
    EXPECT_EQ(entries(up), std::vector<std::string>{}) << "a command ran";
    EXPECT_EQ(entries(out), std::vector<std::string>{}) << "a file was left";

    // The default command, found beside the study in the build tree.
    r = study({"--dry-run", "--lotteries", "5"});
    EXPECT_EQ(r.e.status, 0) << r.err;
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[0], "seeds 1-1000");
    EXPECT_EQ(lines[1], "lotteries 5");
    EXPECT_EQ(lines[3], "command lottery {seed} {lotteries}");
    EXPECT_EQ(lines[4].rfind("program /", 0), 0u) << lines[4];

    // Nor does it take --from, which runs nothing to begin with.
    put(dir + "/seeds.csv", "");
    r = study({"--dry-run", "--from", dir + "/seeds.csv"});
    EXPECT_EQ(r.e.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "lottery-study: --dry-run needs the runs; with --from there are none");
}

// Threads that cannot be started for the jobs are a fault with a
// message, not an abort: the commands started end, no file is left.
TEST_F(Study, JobsWithoutRoomForTheirThreadsAreAFault)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer needs more address space than the limit leaves";
#else
    launch how;
    how.address_space = rlim_t{300} << 20;  // far less than 100 threads' stacks
    const outcome r = study(with_script({"--seeds", "1-200", "--lotteries", "100", "--jobs", "100", "--per-seed",
                                         out + "/seeds.csv"},
                                        ": > @D@/up/{seed}; exec @L@ {seed} {lotteries}"),
                            how, stop_guard);
    ASSERT_TRUE(r.e.done);
    EXPECT_EQ(r.e.signal, 0) << r.err;
    EXPECT_EQ(r.e.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("lottery-study: cannot start a thread for each of the 100 jobs: ", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(entries(out), std::vector<std::string>{}) << "a file was left";
    EXPECT_EQ(survivors(), "");
#endif
}

TEST_F(Study, PlaceholdersAreReplacedInsideEachWord)
{
    // The script writes its arguments (after sh's own name, x) to up/.
    std::vector<std::string> args =
        with_script({"--seeds", "-2-1", "--lotteries", "40", "--no-progress"},
                    "printf \"%s|\" \"$@\" > @D@/up/{seed}; exec @F@ {seed} {lotteries}");
    for (const char *word : {"x", "pre{seed}post", "{lotteries}{lotteries}", "{seed}{seed}", "{other}", "{seed",
                             "{{seed}}"})
        args.emplace_back(word);
    const outcome r = study(args);
    ASSERT_EQ(r.e.status, 0) << r.err;
    EXPECT_EQ(entries(up), names({"-1", "-2", "0", "1"}));
    for (int seed = -2; seed <= 1; seed++) {
        const std::string s = std::to_string(seed);
        EXPECT_EQ(slurp(up + "/" + s), "pre" + s + "post|4040|" + s + s + "|{other}|{seed|{" + s + "}|") << s;
    }
    EXPECT_NE(r.out.find("4 seeds (-2 to 1) of 40 lotteries each"), std::string::npos) << r.out;
}

TEST_F(Study, CommandsReadNothingAndTheirErrorsPassThrough)
{
    launch how;
    how.input = "not for the commands\n";
    const outcome r = study(with_script({"--seeds", "1-5", "--lotteries", "100"},
                                        "cat > @D@/up/{seed}; echo \"note from seed {seed}\" >&2; "
                                        "exec @L@ {seed} {lotteries}"),
                            how);
    ASSERT_EQ(r.e.status, 0) << r.err;
    for (int seed = 1; seed <= 5; seed++) {
        const std::string n = std::to_string(seed);
        EXPECT_EQ(slurp(up + "/" + n), "") << seed;
        EXPECT_NE(r.err.find("lottery-study: seed " + n + ": note from seed " + n + "\n"), std::string::npos)
            << r.err;
    }
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 5) << r.err;
    EXPECT_NE(r.out.find("5 seeds (1 to 5) of 100 lotteries each"), std::string::npos) << r.out;
}

// A standard error whose reader is gone loses the messages, not the
// study: its summary and its chart are whole, as with a working one.
TEST_F(Study, ABrokenStandardErrorLosesItsMessagesNotTheStudy)
{
    const std::vector<std::string> args =
        with_script({"--seeds", "1-30", "--lotteries", "200", "--json", "--svg", out + "/fan.svg"},
                    "echo \"note from seed {seed}\" >&2; exec @L@ {seed} {lotteries}");
    const outcome sound = study(args);
    ASSERT_EQ(sound.e.status, 0) << sound.err;
    ASSERT_NE(sound.err.find("note from seed 30"), std::string::npos) << sound.err;
    const std::string chart = slurp(out + "/fan.svg");

    int lost[2];
    ASSERT_EQ(pipe(lost), 0);
    close(lost[0]);  // no reader: every write to it breaks the pipe
    const std::string summary = dir + "/summary.json";
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int f = open(summary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (f < 0 || dup2(f, STDOUT_FILENO) < 0 || dup2(lost[1], STDERR_FILENO) < 0)
            _exit(125);
        exec_child(study_program, args);
    }
    close(lost[1]);
    const ending e = wait_until_done(pid, hang_guard);
    ASSERT_TRUE(e.done);
    EXPECT_EQ(e.signal, 0);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(slurp(summary), sound.out);
    EXPECT_EQ(slurp(out + "/fan.svg"), chart);
}

// Commands running at once write their lines in pieces; each line comes
// out whole, after its own seed, never cut by another's, and a last line
// without its newline is given one.
TEST_F(Study, CommandsErrorsComeOutInWholeLinesAfterTheirSeed)
{
    const outcome r = study(with_script({"--seeds", "1-6", "--lotteries", "100", "--jobs", "6"},
                                        "for part in one two three; do printf \"seed {seed} $part \" >&2; "
                                        "sleep 0.02; done; echo >&2; printf 'last of {seed}' >&2; "
                                        "exec @L@ {seed} {lotteries}"));
    ASSERT_EQ(r.e.status, 0) << r.err;
    std::multiset<std::string> lines, expected;
    for (const std::string &line : split_lines(r.err))
        lines.insert(line);
    for (int seed = 1; seed <= 6; seed++) {
        const std::string n = std::to_string(seed);
        expected.insert("lottery-study: seed " + n + ": seed " + n + " one seed " + n + " two seed " + n + " three ");
        expected.insert("lottery-study: seed " + n + ": last of " + n);
    }
    EXPECT_EQ(lines, expected) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
}

struct timeout_case {
    const char *name;
    const char *traps;  // set before the command runs
};

KIT_PRINTS_NAME(timeout_case);

class Timeout : public Study, public testing::WithParamInterface<timeout_case> {};

// A command that runs past --timeout is a fault of its seed: it and its
// whole process group are ended, SIGKILL after SIGTERM where SIGTERM is
// ignored, and nothing is left running.
TEST_P(Timeout, EndsTheCommandAndItsGroupAsAFault)
{
    const std::string text = std::string(": > @D@/up/{seed}; ") + GetParam().traps +
                             "; if [ {seed} = 2 ]; then (while :; do sleep 1; done) & wait; fi; "
                             "exec @L@ {seed} {lotteries}";
    const outcome r = study(with_script({"--seeds", "1-3", "--lotteries", "100", "--jobs", "3", "--timeout", "0.5"},
                                        text),
                            {}, stop_guard + 5);
    ASSERT_TRUE(r.e.done) << "still running past its timeout";
    EXPECT_EQ(r.e.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lottery-study: seed 2: sh -c '" + filled(script(text), "2", "100") +
                         "': ran longer than --timeout 0.5 s; its process group was ended\n");
    EXPECT_EQ(survivors(), "");
}

INSTANTIATE_TEST_SUITE_P(Commands, Timeout,
                         testing::Values(timeout_case{"taking_sigterm", ":"},
                                         timeout_case{"ignoring_sigterm", "trap \"\" TERM"}),
                         kit::case_name());

// One lottery, and one seed, are named in the singular.
TEST_F(Study, OneLotteryAndOneSeedReadRight)
{
    const outcome r = study({"--seeds", "5-5", "--lotteries", "1", "--no-progress"});
    ASSERT_EQ(r.e.status, 0) << r.err;
    EXPECT_TRUE(starts_with(r.out, "1 seed (5 to 5) of 1 lottery each\n")) << r.out;
    EXPECT_NE(r.out.find("\nabsolute error after 1 lottery: |wins - entitled wins|\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("1 lotteries"), std::string::npos) << r.out;
}

// Time in which the study was stopped is not its commands' time: they
// could only wait for it.
TEST_F(Study, TimeStoppedIsNotCountedAgainstTheTimeout)
{
    // Each trace fills its pipe long before the study reads it again.
    const pid_t pid = start(with_script({"--seeds", "1-2", "--lotteries", "100000", "--jobs", "2", "--timeout", "3"},
                                        "sleep 1; exec @L@ {seed} {lotteries}"));
    usleep(500 * 1000);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    sleep(5);
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    const outcome r = finish(pid);
    ASSERT_TRUE(r.e.done);
    EXPECT_EQ(r.e.signal, 0);
    EXPECT_EQ(r.e.status, 0) << r.err;
    EXPECT_NE(r.out.find("2 seeds (1 to 2) of 100,000 lotteries each"), std::string::npos) << r.out;
}

TEST_F(Study, CommandsWithinTheirTimeoutRunAsWithout)
{
    const outcome r = study({"--seeds", "1-4", "--lotteries", "1000", "--no-progress", "--timeout", "60", "--",
                             lottery_program, "{seed}", "{lotteries}"});
    EXPECT_EQ(r.e.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("4 seeds (1 to 4) of 1,000 lotteries each"), std::string::npos) << r.out;
}

// Where a descriptor of a process leads.
std::string target(const std::string &pid, int fd)
{
    char buf[4096] = {};
    const std::string link = "/proc/" + pid + "/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

TEST_F(Study, CommandsHoldTheirStandardDescriptorsAlone)
{
    // Each command says its PID, then waits while the test looks at its
    // descriptors: standard input from /dev/null, its output's pipe and
    // its standard error's; not the study's files nor another command's
    // pipes.
    const pid_t pid = start(with_script({"--seeds", "1-2", "--lotteries", "100", "--jobs", "2", "--svg",
                                         out + "/shares.svg", "--csv", out + "/shares.csv", "--per-seed",
                                         out + "/seeds.csv"},
                                        "echo $$ > @D@/up/{seed}; while [ ! -e @D@/go ]; do sleep 0.01; done; "
                                        "exec @L@ {seed} {lotteries}"));
    const bool both = eventually([&] {
        return slurp(up + "/1").find('\n') != std::string::npos && slurp(up + "/2").find('\n') != std::string::npos;
    });
    EXPECT_TRUE(both);
    const std::string study_err = target(std::to_string(pid), 2);
    for (const char *seed : {"1", "2"}) {
        if (!both)
            break;
        std::string command = slurp(up + "/" + seed);
        command.pop_back();
        EXPECT_EQ(entries("/proc/" + command + "/fd"), names({"0", "1", "2"}))
            << "seed " << seed << ": " << target(command, 3) << " " << target(command, 4) << " "
            << target(command, 5);
        EXPECT_EQ(target(command, 0), "/dev/null");
        // Its output and its standard error each through a pipe of its
        // own, which the study reads.
        EXPECT_TRUE(starts_with(target(command, 1), "pipe:")) << target(command, 1);
        EXPECT_TRUE(starts_with(target(command, 2), "pipe:")) << target(command, 2);
        EXPECT_NE(target(command, 2), target(command, 1));
        EXPECT_NE(target(command, 2), study_err);
    }
    put(dir + "/go", "");
    const outcome r = finish(pid);
    EXPECT_EQ(r.e.status, 0) << r.err;
}

// --- Files created first, whole or not at all ---------------------------------

class Files : public Study {
protected:
    // The three outputs, in out/, each holding an earlier run's file.
    std::vector<std::string> earlier_outputs()
    {
        for (const char *name : {"shares.svg", "shares.csv", "seeds.csv"})
            put(out + "/" + name, old);
        return {"--svg", out + "/shares.svg", "--csv", out + "/shares.csv", "--per-seed", out + "/seeds.csv"};
    }

    void expect_old_files_alone()
    {
        EXPECT_EQ(entries(out), names({"shares.svg", "shares.csv", "seeds.csv"}));
        for (const char *name : {"shares.svg", "shares.csv", "seeds.csv"})
            EXPECT_EQ(slurp(out + "/" + name), old) << name;
    }

    const std::string old = "the complete file of an earlier run\n";
};

TEST_F(Files, AreCreatedBeforeTheFirstCommandAndTakeTheirNamesWhenWhole)
{
    // Each command fails unless the study, its parent, holds the three
    // temporary files open: nameless, or hidden where the file system
    // cannot make them nameless.
    std::vector<std::string> args{"--seeds", "1-4", "--lotteries", "200", "--no-progress"};
    for (const std::string &a : earlier_outputs())
        args.push_back(a);
    const outcome r = study(with_script(args,
                                        "n=$(ls -l /proc/$PPID/fd | grep -c -e ' @D@/out/#' -e ' @D@/out/\\.'); "
                                        "[ \"$n\" -eq 3 ] || exit 3; exec @L@ {seed} {lotteries}"));
    ASSERT_EQ(r.e.status, 0) << r.err;
    EXPECT_NE(r.out, "");
    EXPECT_EQ(entries(out), names({"shares.svg", "shares.csv", "seeds.csv"})) << "a temporary file is left";

    const std::string svg = slurp(out + "/shares.svg");
    EXPECT_TRUE(starts_with(svg, "<svg") || starts_with(svg, "<?xml")) << svg.substr(0, 80);
    EXPECT_TRUE(ends_with(svg, "</svg>\n"));
    const std::vector<std::string> csv = split_lines(slurp(out + "/shares.csv"));
    ASSERT_GE(csv.size(), 4u);
    EXPECT_TRUE(starts_with(csv.front(), "lotteries,client,tickets,")) << csv.front();
    EXPECT_TRUE(starts_with(csv.back(), "200,3,50,")) << csv.back();
    const std::vector<std::string> rows = split_lines(slurp(out + "/seeds.csv"));
    ASSERT_EQ(rows.size(), 1 + 4 * 3u);
    EXPECT_TRUE(starts_with(rows.front(), "seed,lotteries,client,")) << rows.front();
    EXPECT_TRUE(starts_with(rows.back(), "4,200,3,50,")) << rows.back();
    EXPECT_TRUE(ends_with(slurp(out + "/seeds.csv"), "\n"));
}

TEST_F(Files, FaultLeavesTheEarlierFilesAndNoOther)
{
    std::vector<std::string> args{"--seeds", "1-6", "--lotteries", "200"};
    for (const std::string &a : earlier_outputs())
        args.push_back(a);
    const outcome r =
        study(with_script(args, "if [ {seed} = 5 ]; then exit 3; fi; exec @L@ {seed} {lotteries}"));
    EXPECT_EQ(r.e.status, 1);
    EXPECT_TRUE(starts_with(r.err, "lottery-study: seed 5: ")) << r.err;
    expect_old_files_alone();
}

// An output whose path became a folder while the study ran cannot take
// its name; every other output takes its own, and the messages name each
// one not written and those written.
TEST_F(Files, OutputsThatCannotTakeTheirNamesAreNamedAndTheOthersWritten)
{
    const std::vector<std::string> folders[] = {{"shares.svg"}, {"shares.svg", "seeds.csv"}, {"seeds.csv"}};
    for (const std::vector<std::string> &made : folders) {
        SCOPED_TRACE(made.front() + (made.size() > 1 ? " and " + made.back() : ""));
        std::filesystem::remove_all(out);
        std::filesystem::remove_all(up);
        ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(up.c_str(), 0700), 0);
        std::filesystem::remove(dir + "/go");
        std::vector<std::string> args{"--seeds", "1-2", "--lotteries", "100", "--no-progress"};
        for (const std::string &a : earlier_outputs())
            args.push_back(a);
        const pid_t pid =
            start(with_script(args, ": > @D@/up/{seed}; while [ ! -e @D@/go ]; do sleep 0.01; done; "
                                    "exec @L@ {seed} {lotteries}"));
        EXPECT_TRUE(eventually([&] { return started() >= 1; })) << "no command started";
        for (const std::string &name : made) {
            ASSERT_EQ(unlink((out + "/" + name).c_str()), 0);
            ASSERT_EQ(mkdir((out + "/" + name).c_str(), 0700), 0);
        }
        put(dir + "/go", "");
        const outcome r = finish(pid);
        ASSERT_TRUE(r.e.done);
        EXPECT_EQ(r.e.status, 2);
        EXPECT_NE(r.out.find("2 seeds (1 to 2)"), std::string::npos) << "the summary is printed: " << r.out;
        std::string said, lost, written;
        for (const auto &[option, name] : std::vector<std::pair<std::string, std::string>>{
                 {"--svg", "shares.svg"}, {"--csv", "shares.csv"}, {"--per-seed", "seeds.csv"}}) {
            const std::string path = out + "/" + name;
            const bool folder = std::find(made.begin(), made.end(), name) != made.end();
            if (folder)
                said += "lottery-study: " + path + ": Is a directory\n";
            std::string &list = folder ? lost : written;
            list += (list.empty() ? "" : ", ") + option + " " + path;
            if (!folder) {
                EXPECT_NE(slurp(path), old) << name << " was not written";
            }
        }
        EXPECT_EQ(r.err, said + "lottery-study: not written: " + lost + "; written: " + written + "\n");
        EXPECT_EQ(entries(out), names({"shares.svg", "shares.csv", "seeds.csv"})) << "a temporary file is left";
    }
}

struct file_case {
    const char *name, *option, *file;
};

KIT_PRINTS_NAME(file_case);

const file_case file_cases[] = {
    {"svg", "--svg", "shares.svg"}, {"csv", "--csv", "shares.csv"}, {"per_seed", "--per-seed", "seeds.csv"}};

class FullDisk : public Files, public testing::WithParamInterface<file_case> {};

TEST_P(FullDisk, LeavesTheEarlierFile)
{
    if (geteuid() != 0 || mount("tmpfs", out.c_str(), "tmpfs", 0, "size=16k") != 0)
        GTEST_SKIP() << "a small file system needs root to mount it";
    mounted = true;
    const std::string path = out + "/" + GetParam().file;
    put(path, old);
    // Each file of 150 seeds of 100 lotteries is larger than the room left.
    const outcome r =
        study({"--seeds", "1-150", "--lotteries", "100", "--no-progress", GetParam().option, path});
    EXPECT_EQ(r.e.status, 2);
    EXPECT_EQ(r.err, "lottery-study: " + path + ": No space left on device\n");
    EXPECT_EQ(r.out, "") << "a failed study prints no summary";
    EXPECT_EQ(slurp(path), old);
    EXPECT_EQ(entries(out), std::vector<std::string>{GetParam().file});
}

INSTANTIATE_TEST_SUITE_P(Options, FullDisk, testing::ValuesIn(file_cases),
                         kit::case_name());

// --- Signals ----------------------------------------------------------------

// A study killed outright can end nothing itself: the system kills each
// command it left running (the parent-death signal), once the study's
// thread that started it is gone.  The commands are sleep under a name
// in the test's folder, for scan() to find.
TEST_F(Study, KilledOutrightLeavesNoCommandRunning)
{
    const std::string sleeper = dir + "/sleeper";
    ASSERT_EQ(symlink("/bin/sleep", sleeper.c_str()), 0) << std::strerror(errno);
    for (const char *jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const pid_t pid = start({"--seeds", "1-8", "--lotteries", "100", "--jobs", jobs, "--", sleeper, "1000{seed}"});
        const std::size_t running = 1 + std::stoul(jobs);  // the study and its commands
        EXPECT_TRUE(eventually([&] { return scan().size() == running; })) << "the commands did not start";
        kill(pid, SIGKILL);
        const outcome r = finish(pid);
        ASSERT_TRUE(r.e.done);
        EXPECT_EQ(r.e.signal, SIGKILL);
        EXPECT_EQ(survivors(), "");
    }
}

struct signal_case {
    const char *name;
    int sig;
    const char *traps;  // what each command does first
};

KIT_PRINTS_NAME(signal_case);

const signal_case signal_cases[] = {
    {"SIGINT", SIGINT, ":"},
    {"SIGTERM", SIGTERM, ":"},
    {"SIGHUP", SIGHUP, ":"},
    {"SIGTERM_to_commands_ignoring_it", SIGTERM, "trap \"\" TERM"},
    // Every other signal that ends a process from outside it: Ctrl-\, the
    // limit on processor time, a user's signal.
    {"SIGQUIT", SIGQUIT, ":"},
    {"SIGXCPU", SIGXCPU, ":"},
    {"SIGUSR1", SIGUSR1, ":"},
};

class Interrupted : public Files, public testing::WithParamInterface<signal_case> {};

TEST_P(Interrupted, EndsEveryCommandAndLeavesNoFile)
{
    // A hundred seeds, four at a time, each running until killed with a
    // process of its own in its group.
    std::vector<std::string> args{"--seeds", "1-100", "--lotteries", "100", "--jobs", "4"};
    for (const std::string &a : earlier_outputs())
        args.push_back(a);
    const pid_t pid = start(with_script(args, std::string(GetParam().traps) +
                                                  "; (while :; do sleep 1; done) & : > @D@/up/{seed}; wait"));
    EXPECT_TRUE(eventually([&] { return started() >= 4; })) << "the commands did not start";
    EXPECT_GE(scan().size(), 8u) << "the four commands and their loops are not all seen";
    kill(pid, GetParam().sig);
    const outcome r = finish(pid, stop_guard);
    ASSERT_TRUE(r.e.done) << "still running after the signal";
    EXPECT_EQ(r.e.signal, GetParam().sig) << "status " << r.e.status << ": " << r.err;
    EXPECT_EQ(r.out, "");
    expect_old_files_alone();
    EXPECT_EQ(survivors(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, testing::ValuesIn(signal_cases),
                         kit::case_name());

// --- The per-seed file's rows, written as the seeds finish ---------------------

struct window_case {
    const char *name;
    const char *ending;  // what seed 1's command does once the window is full, before its trace
    std::vector<std::string> options;
    int status, sig;
    const char *says;  // the end of the message after "seed 1: ", for a fault
};

KIT_PRINTS_NAME(window_case);

const window_case window_cases[] = {
    {"finishes", ":", {}, 0, 0, ""},
    {"fails", "exit 3", {}, 1, 0, ": exited with status 3\n"},
    {"signal", "kill -TERM $PPID; sleep 60", {}, -1, SIGTERM, ""},
    {"timeout", "sleep 60", {"--timeout", "5"}, 1, 0, " s; its process group was ended\n"},
};

class Window : public Files, public testing::WithParamInterface<window_case> {};

// lottery-fair over 300 clients, 20 lotteries a seed, writes about 30 KB
// of rows a seed, so that some 140 seeds fill the window of rows held
// ahead of an earlier seed.  Seed 1's command writes its trace's first
// line, which gives the study its pool, then waits until seed 60's has
// started and a second more, while the other three jobs race ahead until
// the window is full and they wait for seed 1; then it notes the seeds
// started so far, and ends as the case says.  The study writes the same
// bytes as without the wait, or ends as it would without the window, and
// no job has started a seed past what the window holds.
TEST_P(Window, HoldsTheSeedsAheadOfASlowOneAndEndsAsWithoutIt)
{
    const window_case &c = GetParam();
    const int jobs = 4;
    std::string tickets;
    for (int t = 1; t <= 300; t++)
        tickets.append(t == 1 ? "" : ",").append(std::to_string(t));
    const std::string trace = "exec @F@ --tickets " + tickets + " {seed} {lotteries}";
    const std::vector<std::string> seeds{"--seeds", "1-400", "--lotteries", "20", "--jobs", std::to_string(jobs),
                                         "--no-progress"};
    std::vector<std::string> args = seeds;
    args.insert(args.end(), {"--per-seed", dir + "/reference.csv"});
    const outcome reference = study(with_script(args, trace));
    ASSERT_EQ(reference.e.status, 0) << reference.err;
    const std::string rows = slurp(dir + "/reference.csv");

    args = seeds;
    args.insert(args.end(), c.options.begin(), c.options.end());
    for (const std::string &a : earlier_outputs())
        args.push_back(a);
    const std::string first = "@F@ --tickets " + tickets + " 1 20 > @D@/trace; head -n 1 @D@/trace; "
                              "while [ ! -e @D@/up/60 ]; do sleep 0.01; done; sleep 1; ls @D@/up > @D@/seen; " +
                              std::string(c.ending) + "; exec tail -n +2 @D@/trace";
    const outcome r = study(with_script(args, ": > @D@/up/{seed}; if [ {seed} = 1 ]; then " + first + "; fi; " + trace),
                            {}, stop_guard);
    ASSERT_TRUE(r.e.done) << "still running";
    EXPECT_EQ(r.e.status, c.status) << r.err;
    EXPECT_EQ(r.e.signal, c.sig) << r.err;
    if (c.status == 0) {
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out, "");
        EXPECT_EQ(entries(out), names({"shares.svg", "shares.csv", "seeds.csv"}));
        EXPECT_TRUE(slurp(out + "/seeds.csv") == rows) << "the per-seed file differs from the run without the wait";
    } else {
        EXPECT_EQ(r.out, "");
        if (c.sig == 0) {
            EXPECT_TRUE(starts_with(r.err, "lottery-study: seed 1: ")) << r.err;
            EXPECT_TRUE(ends_with(r.err, c.says)) << r.err;
        }
        expect_old_files_alone();
    }
    EXPECT_EQ(survivors(), "");

    // Seeds 2 and on, each taking at least the fewest bytes any seed of
    // the run takes: at most as many as fit in the window are held, and
    // each job but seed 1's waits with one more.
    std::map<long long, std::size_t> bytes;
    for (const std::string &line : split_lines(rows))
        if (!line.empty() && line.find_first_not_of("0123456789", 0) == line.find(','))
            bytes[std::stoll(line)] += line.size() + 1;
    ASSERT_EQ(bytes.size(), 400u);
    std::size_t fewest = SIZE_MAX;
    for (const auto &[seed, n] : bytes)
        fewest = std::min(fewest, n);
    const long long most = 1 + static_cast<long long>(study::per_seed_window / fewest) + (jobs - 1);
    long long furthest = 0;
    for (const std::string &seed : split_lines(slurp(dir + "/seen")))
        if (!seed.empty())
            furthest = std::max(furthest, std::stoll(seed));
    EXPECT_GE(furthest, 60);
    EXPECT_LE(furthest, most) << "seeds started past the window while seed 1 ran";
    EXPECT_LT(most, 400) << "the window would hold the whole study";
}

INSTANTIATE_TEST_SUITE_P(Endings, Window, testing::ValuesIn(window_cases),
                         kit::case_name());

// A named pipe as an output waits for its reader when opened, before any
// command starts; a signal then ends the study at once, by that signal.
TEST_F(Files, SignalWhileAnOutputPipeWaitsForItsReaderEndsTheStudy)
{
    const std::string fifo = out + "/rows";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const pid_t pid = start(with_script({"--seeds", "1-4", "--lotteries", "100", "--per-seed", fifo},
                                        "touch @D@/up/ran.{seed}; exec @L@ {seed} {lotteries}"));
    // Whether or not it has reached the open yet, the signal ends it.
    eventually([&] { return process_state(std::to_string(pid)) == 'S'; });
    kill(pid, SIGTERM);
    const outcome r = finish(pid, stop_guard);
    ASSERT_TRUE(r.e.done) << "still waiting for a reader after the signal";
    EXPECT_EQ(r.e.signal, SIGTERM) << "status " << r.e.status << ": " << r.err;
    EXPECT_EQ(started(), 0u);
    EXPECT_EQ(entries(out), names({"rows"}));
}

// A dry run checks a named pipe among the outputs without opening it:
// the open would wait for a reader, and with one there, the close would
// end its input (a reader that saw a writer come and go sees a hang-up).
TEST_F(Files, DryRunOpensNoOutputPipe)
{
    const std::string fifo = out + "/rows";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::string> args = {"--dry-run", "--seeds", "1-4", "--lotteries", "100", "--per-seed", fifo};
    const outcome alone = study(args, {}, stop_guard);
    ASSERT_TRUE(alone.e.done) << "waited for a reader";
    EXPECT_EQ(alone.e.status, 0) << alone.err;

    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    const outcome read = study(args, {}, stop_guard);
    pollfd looked{reader, POLLIN, 0};
    ASSERT_GE(poll(&looked, 1, 0), 0);
    close(reader);
    ASSERT_TRUE(read.e.done);
    EXPECT_EQ(read.e.status, 0) << read.err;
    EXPECT_EQ(looked.revents & POLLHUP, 0) << "the pipe was opened for writing and closed";
    EXPECT_EQ(entries(out), names({"rows"}));
}

TEST_F(Files, SignalIgnoredByWhoeverStartedTheStudyStaysIgnored)
{
    // As under nohup: SIGHUP is ignored, the study goes on and ends well.
    std::vector<std::string> args{"--seeds", "1-8", "--lotteries", "100", "--jobs", "4"};
    for (const std::string &a : earlier_outputs())
        args.push_back(a);
    launch how;
    how.ignored = {SIGHUP};
    const pid_t pid = start(with_script(args, ": > @D@/up/{seed}; while [ ! -e @D@/go ]; do sleep 0.01; done; "
                                              "exec @L@ {seed} {lotteries}"),
                            how);
    EXPECT_TRUE(eventually([&] { return started() >= 4; })) << "the commands did not start";
    kill(pid, SIGHUP);
    put(dir + "/go", "");
    const outcome r = finish(pid);
    ASSERT_TRUE(r.e.done);
    EXPECT_EQ(r.e.status, 0) << "signal " << r.e.signal << ": " << r.err;
    EXPECT_NE(r.out.find("8 seeds (1 to 8)"), std::string::npos) << r.out;
    EXPECT_EQ(entries(out), names({"shares.svg", "shares.csv", "seeds.csv"}));
    EXPECT_NE(slurp(out + "/seeds.csv"), old);
}

// --- Progress on a terminal only ----------------------------------------------

struct on_terminal {
    ending e;
    std::string shown;  // what the terminal showed: standard error
    std::string out;    // standard output, in a file
};

class Progress : public Study {
protected:
    on_terminal run_on_terminal(const std::vector<std::string> &args)
    {
        const std::string out_path = dir + "/stdout";
        const int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int null = open("/dev/null", O_RDONLY);
        int master = -1;
        std::fflush(nullptr);
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            dup2(null, 0);
            dup2(o, 1);
            become_study(args, {});
        }
        close(o);
        close(null);
        on_terminal t;
        // Ends with EIO once the study and its commands have closed the
        // terminal.
        const std::time_t give_up = std::time(nullptr) + hang_guard;
        char buf[4096];
        while (std::time(nullptr) < give_up) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0)
                t.shown.append(buf, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EINTR)
                break;
        }
        t.e = wait_until_done(pid);
        close(master);
        t.out = slurp(out_path);
        return t;
    }
};

TEST_F(Progress, ShowsOnATerminalAndIsCleared)
{
    // Eight seeds two at a time, each a fifth of a second at least: the
    // line is shown, and shown again while they run.
    const std::vector<std::string> args = with_script({"--seeds", "1-8", "--lotteries", "1000", "--jobs", "2"},
                                                      "sleep 0.2; exec @L@ {seed} {lotteries}");
    const on_terminal t = run_on_terminal(args);
    ASSERT_TRUE(t.e.done);
    EXPECT_EQ(t.e.status, 0) << t.shown;
    const std::string clear = "\r\033[K";
    EXPECT_TRUE(starts_with(t.shown, clear + "lottery-study: ")) << t.shown;
    EXPECT_TRUE(ends_with(t.shown, clear)) << "the line is cleared at the end: " << t.shown;

    // Every line shown says how many seeds are done, never fewer than before.
    std::vector<std::string> lines;
    for (std::size_t at = 0; (at = t.shown.find(clear, at)) != std::string::npos; at += clear.size()) {
        const std::size_t next = t.shown.find(clear, at + clear.size());
        const std::size_t length = next == std::string::npos ? next : next - at - clear.size();
        const std::string line = t.shown.substr(at + clear.size(), length);
        if (!line.empty())
            lines.push_back(line);
    }
    EXPECT_GE(lines.size(), 2u) << t.shown;
    long done = 0;
    for (const std::string &line : lines) {
        ASSERT_TRUE(starts_with(line, "lottery-study: ")) << line;
        const std::size_t of = line.find(" of 8 seeds");
        ASSERT_NE(of, std::string::npos) << line;
        const long now = std::stol(line.substr(15, of - 15));
        EXPECT_GE(now, done) << line;
        EXPECT_LE(now, 8) << line;
        done = now;
    }
    EXPECT_EQ(t.out, study(args).out) << "standard output is the summary alone";
}

TEST_F(Progress, ClearedBeforeAFault)
{
    const on_terminal t = run_on_terminal(
        with_script({"--seeds", "1-4", "--lotteries", "100", "--jobs", "1"},
                    "if [ {seed} = 3 ]; then exec @L@ {seed} 50; fi; exec @L@ {seed} {lotteries}"));
    ASSERT_TRUE(t.e.done);
    EXPECT_EQ(t.e.status, 1);
    // A study this short may end before it shows the line; if shown, the
    // line is cleared before the message.
    const std::string clear = "\r\033[K";
    const std::size_t last = t.shown.rfind(clear);
    const std::string after = last == std::string::npos ? t.shown : t.shown.substr(last + clear.size());
    EXPECT_TRUE(starts_with(after, "lottery-study: seed 3: the trace holds 50 lotteries; 100 were asked for"))
        << t.shown;
    EXPECT_EQ(after.find('\r'), after.find("\r\n")) << "the message stands on a line of its own: " << t.shown;
    EXPECT_EQ(t.out, "");
}

TEST_F(Progress, NoProgressTurnsItOff)
{
    const on_terminal t = run_on_terminal(with_script({"--seeds", "1-8", "--lotteries", "1000", "--jobs", "2",
                                                       "--no-progress"},
                                                      "sleep 0.2; exec @L@ {seed} {lotteries}"));
    ASSERT_TRUE(t.e.done);
    EXPECT_EQ(t.e.status, 0);
    EXPECT_EQ(t.shown, "");
    EXPECT_NE(t.out.find("8 seeds (1 to 8)"), std::string::npos) << t.out;
}

TEST_F(Progress, NoneWhereStandardErrorIsNoTerminal)
{
    const outcome r = study(with_script({"--seeds", "1-8", "--lotteries", "1000", "--jobs", "2"},
                                        "sleep 0.2; exec @L@ {seed} {lotteries}"));
    EXPECT_EQ(r.e.status, 0);
    EXPECT_EQ(r.err, "");
}

// --- How many at once ---------------------------------------------------------

class Jobs : public Study {
protected:
    // Runs 3 J + 1 seeds.  Each command marks itself running in run/, and
    // counts the marks twice while it runs; the first J also wait, for a
    // while, until all J of them have started.  Checks that the counts
    // never passed J, and that the first J did run together.
    void expect_at_most(long jobs, const std::vector<std::string> &options)
    {
        ASSERT_EQ(mkdir((dir + "/run").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir + "/seen").c_str(), 0700), 0);
        const std::string j = std::to_string(jobs);
        std::vector<std::string> args{"--seeds", "1-" + std::to_string(3 * jobs + 1), "--lotteries", "100"};
        args.insert(args.end(), options.begin(), options.end());
        const outcome r = study(with_script(
            args, "mkdir @D@/run/{seed}; : > @D@/up/{seed}; together=yes; if [ {seed} -le " + j +
                      " ]; then n=0; while [ $(ls @D@/up | wc -l) -lt " + j +
                      " ]; do n=$((n+1)); if [ $n -gt 3000 ]; then together=no; break; fi; sleep 0.01; done; fi; "
                      "a=$(ls @D@/run | wc -l); sleep 0.05; b=$(ls @D@/run | wc -l); "
                      "echo $together $a $b > @D@/seen/{seed}; rmdir @D@/run/{seed}; exec @L@ {seed} {lotteries}"));
        ASSERT_EQ(r.e.status, 0) << r.err;
        const std::vector<std::string> seen = entries(dir + "/seen");
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(3 * jobs + 1));
        long most = 0;
        for (const std::string &seed : seen) {
            std::istringstream line(slurp(dir + "/seen/" + seed));
            std::string together;
            long a = 0, b = 0;
            line >> together >> a >> b;
            EXPECT_EQ(together, "yes") << "seed " << seed << " waited in vain for " << jobs << " at once";
            most = std::max({most, a, b});
        }
        EXPECT_LE(most, jobs);
        EXPECT_GE(most, 1);
    }
};

TEST_F(Jobs, OneAtATime)
{
    expect_at_most(1, {"--jobs", "1"});
}

TEST_F(Jobs, ThreeAtATime)
{
    expect_at_most(3, {"--jobs", "3"});
}

TEST_F(Jobs, AsManyAsProcessorsByDefault)
{
    expect_at_most(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)), {});
}

// The processors a process may run on, as /proc/PID/status lists them.
std::string processors_of(const std::string &pid)
{
    for (const std::string &line : split_lines(slurp("/proc/" + pid + "/status")))
        if (starts_with(line, "Cpus_allowed_list:"))
            return line.substr(line.find_first_not_of(" \t", 18));
    return "";
}

// Without --pin the commands may run wherever the study may; with it,
// each on the one processor of its job.
TEST_F(Jobs, AreKeptToAProcessorOnlyWithPin)
{
    const std::string own = processors_of("self");
    ASSERT_NE(own, "");
    ASSERT_EQ(mkdir((dir + "/free").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/pinned").c_str(), 0700), 0);
    for (const char *where : {"free", "pinned"}) {
        std::vector<std::string> args{"--seeds", "1-6", "--lotteries", "10", "--jobs", "2"};
        if (std::string(where) == "pinned")
            args.push_back("--pin");
        const outcome r = study(with_script(args, std::string("grep Cpus_allowed_list /proc/$$/status > @D@/") + where +
                                                      "/{seed}; exec @L@ {seed} {lotteries}"));
        ASSERT_EQ(r.e.status, 0) << r.err;
    }
    for (int seed = 1; seed <= 6; seed++) {
        const std::string name = "/" + std::to_string(seed);
        const std::string free = slurp(dir + "/free" + name), pinned = slurp(dir + "/pinned" + name);
        EXPECT_NE(free.find("\t" + own + "\n"), std::string::npos) << "seed " << seed << ": " << free;
        const std::string cpu = pinned.substr(pinned.find_first_of("0123456789"));
        EXPECT_EQ(cpu.find_first_not_of("0123456789"), cpu.size() - 1) << "seed " << seed << ": " << pinned;
    }
}

// --- The default command ------------------------------------------------------

nlohmann::json without_command(const std::string &text)
{
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_object())
        j.erase("command");
    return j;
}

TEST_F(Study, DefaultCommandNeedsNoLotteryOnPath)
{
    launch how;
    how.env = {{"PATH", "/usr/bin:/bin"}};
    const outcome r = study({"--seeds", "1-5", "--lotteries", "500", "--json"}, how);
    ASSERT_EQ(r.e.status, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    EXPECT_EQ(j["command"], nlohmann::json::parse(R"(["lottery", "{seed}", "{lotteries}"])"));
    const outcome given = study({"--seeds", "1-5", "--lotteries", "500", "--json", "--", lottery_program, "{seed}",
                                 "{lotteries}"});
    ASSERT_EQ(given.e.status, 0) << given.err;
    EXPECT_EQ(without_command(r.out), without_command(given.out)) << "the default command is the lottery built";
}

TEST_F(Study, DefaultsAreSeedsOneToAThousandOfAHundredThousandLotteries)
{
    const outcome seeds = study({"--lotteries", "1", "--json"});
    ASSERT_EQ(seeds.e.status, 0) << seeds.err;
    const nlohmann::json a = nlohmann::json::parse(seeds.out, nullptr, false);
    ASSERT_TRUE(a.is_object()) << seeds.out;
    EXPECT_EQ(a["seeds"], 1000);
    EXPECT_EQ(a["first_seed"], 1);
    EXPECT_EQ(a["last_seed"], 1000);

    const outcome lotteries = study({"--seeds", "7-7", "--json"});
    ASSERT_EQ(lotteries.e.status, 0) << lotteries.err;
    const nlohmann::json b = nlohmann::json::parse(lotteries.out, nullptr, false);
    ASSERT_TRUE(b.is_object()) << lotteries.out;
    EXPECT_EQ(b["lotteries"], 100000);
    EXPECT_EQ(b["seeds"], 1);
}

struct where_case {
    const char *name;
    // Where stand-ins for lottery are put: a name ending in / is a folder,
    // one ending in - a file without the run bit.
    std::vector<std::string> lotteries;
    const char *used;  // the one that runs; none: the study fails, saying `said` (@R@ for the tree)
    const char *said = "";
    bool builtin = false;
};

KIT_PRINTS_NAME(where_case);

const char not_found[] = "lottery-study: lottery: no file of that name in @R@/bin or @R@, nor in PATH's folders "
                         "@R@/path:/usr/bin:/bin";

const where_case where_cases[] = {
    {"beside_it", {"bin/lottery", "lottery", "path/lottery"}, "bin/lottery"},
    {"one_folder_up", {"lottery", "path/lottery"}, "lottery"},
    {"on_path", {"path/lottery"}, "path/lottery"},
    {"past_a_folder_beside_it", {"bin/lottery/", "lottery", "path/lottery"}, "lottery"},
    {"past_folders_to_path", {"bin/lottery/", "lottery/", "path/lottery"}, "path/lottery"},
    {"beside_it_not_runnable", {"bin/lottery-", "path/lottery"}, nullptr,
     "lottery-study: @R@/bin/lottery: Permission denied (the lottery run without a command)"},
    {"one_folder_up_not_runnable", {"lottery-", "path/lottery"}, nullptr,
     "lottery-study: @R@/lottery: Permission denied (the lottery run without a command)"},
    {"nowhere", {}, nullptr, "(the lottery run without a command)"},
    {"nowhere_but_folders", {"bin/lottery/", "lottery/", "path/lottery/"}, nullptr,
     "(the lottery run without a command)"},
    {"nowhere_with_builtin", {}, nullptr, "(the lottery --builtin checks its lotteries against)", true},
};

class DefaultLottery : public Study, public testing::WithParamInterface<where_case> {};

TEST_P(DefaultLottery, IsTheFirstFileBesideTheStudyOneFolderUpOrOnPath)
{
    // A copy of lottery-study in bin/; each stand-in notes its name and
    // runs the real lottery.
    const where_case &c = GetParam();
    const std::string root = dir + "/tree";
    for (const char *sub : {"", "/bin", "/path"})
        ASSERT_EQ(mkdir((root + sub).c_str(), 0700), 0);
    std::filesystem::copy_file(study_program, root + "/bin/lottery-study");
    for (std::string where : c.lotteries) {
        const char kind = where.back();
        if (kind == '/' || kind == '-')
            where.pop_back();
        const std::string path = root + "/" + where;
        if (kind == '/') {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
            continue;
        }
        put(path, "#!/bin/sh\necho " + where + " >> " + dir + "/used\nexec " + lottery_program + " \"$@\"\n");
        chmod(path.c_str(), kind == '-' ? 0644 : 0755);
    }
    if (c.used == nullptr && (access("/usr/bin/lottery", F_OK) == 0 || access("/bin/lottery", F_OK) == 0))
        GTEST_SKIP() << "a lottery is installed on the system's PATH";
    launch how;
    how.program = root + "/bin/lottery-study";
    how.env = {{"PATH", root + "/path:/usr/bin:/bin"}};
    std::vector<std::string> args = {"--seeds", "1-3", "--lotteries", "100"};
    if (c.builtin)
        args.push_back("--builtin");
    const outcome r = study(args, how);
    if (c.used == nullptr) {
        std::string said = c.said[0] == '(' ? std::string(not_found) + " " + c.said : c.said;
        for (std::size_t at; (at = said.find("@R@")) != std::string::npos;)
            said.replace(at, 3, root);
        EXPECT_EQ(r.e.status, 2);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), said);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(slurp(dir + "/used"), "") << "no stand-in ran";
        return;
    }
    ASSERT_EQ(r.e.status, 0) << r.err;
    const std::string used = c.used;
    EXPECT_EQ(slurp(dir + "/used"), used + "\n" + used + "\n" + used + "\n");
    EXPECT_NE(r.out.find("command: lottery {seed} {lotteries}\n"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Places, DefaultLottery, testing::ValuesIn(where_cases),
                         kit::case_name());

// --- --builtin ---------------------------------------------------------------

struct builtin_case {
    const char *name;
    std::vector<std::string> options;
};

KIT_PRINTS_NAME(builtin_case);

const builtin_case builtin_cases[] = {
    {"seeds_1_to_200", {"--seeds", "1-200", "--lotteries", "1000"}},
    {"with_lags", {"--seeds", "1-200", "--lotteries", "1000", "--lags", "6"}},
    {"a_shard", {"--seeds", "1-200", "--lotteries", "1000", "--shard", "1/3"}},
    {"the_lowest_seeds", {"--seeds", "-2147483648--2147483549", "--lotteries", "3000"}},
    {"the_highest_seeds", {"--seeds", "2147483548-2147483647", "--lotteries", "10"}},
    {"one_seed_of_one_lottery", {"--seeds", "0-0", "--lotteries", "1"}},
};

class Builtin : public Study, public testing::WithParamInterface<builtin_case> {
protected:
    // The study's outputs with and without --builtin, in out/ as NAME.json
    // (its standard output) and NAME.per-seed, NAME.fan and NAME.waits.
    outcome run_as(const std::string &name, bool builtin)
    {
        std::vector<std::string> args = GetParam().options;
        for (const std::string &a : {std::string("--json"), std::string("--no-progress"), std::string("--per-seed"),
                                     out + "/" + name + ".per-seed", std::string("--csv"), out + "/" + name + ".fan",
                                     std::string("--wait-csv"), out + "/" + name + ".waits"})
            args.push_back(a);
        if (builtin)
            args.push_back("--builtin");
        return study(args);
    }
};

// Every output of --builtin is that of the runs of lottery, but the
// command the summary names.
TEST_P(Builtin, GivesEveryOutputOfTheRunsOfLottery)
{
    const outcome run = run_as("run", false), held = run_as("held", true);
    ASSERT_EQ(run.e.status, 0) << run.err;
    ASSERT_EQ(held.e.status, 0) << held.err;
    EXPECT_EQ(held.err, "");
    const nlohmann::json a = nlohmann::json::parse(run.out, nullptr, false),
                         b = nlohmann::json::parse(held.out, nullptr, false);
    ASSERT_TRUE(a.is_object()) << run.out;
    ASSERT_TRUE(b.is_object()) << held.out;
    EXPECT_EQ(b["command"], nlohmann::json::parse(R"(["--builtin"])"));
    EXPECT_EQ(without_command(run.out), without_command(held.out));
    for (const char *file : {".per-seed", ".fan", ".waits"}) {
        const std::string from_runs = slurp(out + "/run" + file);
        EXPECT_NE(from_runs, "") << file;
        EXPECT_TRUE(slurp(out + "/held" + file) == from_runs) << file << " differs";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Builtin, testing::ValuesIn(builtin_cases),
                         kit::case_name());

struct check_case {
    const char *name;
    const char *altered;  // the seed whose trace the stand-in lottery alters; none for none
    int status;
};

KIT_PRINTS_NAME(check_case);

// Seeds 1 to 2500: --builtin runs lottery for 1, 1001, 2001 and 2500.
const check_case check_cases[] = {
    {"none_altered", nullptr, 0},
    {"the_first_altered", "1", 1},
    {"one_in_a_thousand_altered", "1001", 1},
    {"the_last_altered", "2500", 1},
    {"a_seed_not_checked_altered", "1500", 0},
};

class BuiltinCheck : public Study, public testing::WithParamInterface<check_case> {};

// The lottery beside the study (a copy of it in bin/) notes each seed it
// runs, and for one seed writes another seed's trace: a sound trace, of
// the lotteries asked for, of other figures.
TEST_P(BuiltinCheck, RunsLotteryForASampleOfSeedsAndFailsWhereItDiffers)
{
    const check_case &c = GetParam();
    const std::string bin = dir + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
    std::filesystem::copy_file(study_program, bin + "/lottery-study");
    const std::string altered = c.altered != nullptr ? c.altered : "none";
    put(bin + "/lottery", "#!/bin/sh\necho $1 >> " + dir + "/ran\nif [ \"$1\" = " + altered + " ]; then exec " +
                              lottery_program + " $(($1 + 1)) \"$2\"; fi\nexec " + lottery_program + " \"$@\"\n");
    chmod((bin + "/lottery").c_str(), 0755);
    launch how;
    how.program = bin + "/lottery-study";
    const outcome r = study({"--builtin", "--seeds", "1-2500", "--lotteries", "300", "--jobs", "4", "--no-progress",
                             "--per-seed", out + "/seeds.csv"},
                            how);
    ASSERT_TRUE(r.e.done);
    EXPECT_EQ(r.e.status, c.status) << r.err;
    std::vector<std::string> ran = split_lines(slurp(dir + "/ran"));
    ran.erase(std::remove(ran.begin(), ran.end(), ""), ran.end());
    if (c.status == 0) {
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(names(ran), names({"1", "1001", "2001", "2500"}));
        EXPECT_NE(r.out.find("command: --builtin\n"), std::string::npos) << r.out;
        EXPECT_EQ(entries(out), std::vector<std::string>{"seeds.csv"});
        return;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("lottery-study: seed " + altered + ": --builtin differs from lottery " + altered +
                              " 300: client ",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(split_lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(entries(out), std::vector<std::string>{}) << "a file was left";
}

INSTANTIATE_TEST_SUITE_P(Cases, BuiltinCheck, testing::ValuesIn(check_cases),
                         kit::case_name());

// A dry run says that the lotteries are held in the study and how many
// seeds the command checks.
TEST_F(Study, DryRunWithBuiltinSaysHowManySeedsLotteryChecks)
{
    for (const auto &[seeds, checks] : std::vector<std::pair<std::string, std::string>>{
             {"1-1", "1"}, {"1-2", "2"}, {"1-1000", "2"}, {"1-1001", "2"}, {"1-1002", "3"}, {"-5-9994", "11"}}) {
        const outcome r = study({"--dry-run", "--builtin", "--seeds", seeds, "--lotteries", "5"});
        EXPECT_EQ(r.e.status, 0) << r.err;
        const std::vector<std::string> lines = split_lines(r.out);
        ASSERT_EQ(lines.size(), 6u) << r.out;
        EXPECT_EQ(lines[3], "command lottery {seed} {lotteries}");
        EXPECT_EQ(lines[5], "builtin lottery's lotteries held in the study; the command run as a check for " + checks +
                                (checks == "1" ? " seed" : " seeds"))
            << seeds;
    }
}

}  // namespace
