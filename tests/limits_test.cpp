// The programs where the system refuses them threads (ulimit -u, or no
// room for a stack under ulimit -v) or address space, and on a file system
// without nameless files (O_TMPFILE), where a temporary file has a name
// from the start: each way out leaves no temporary file, and a scan that
// could not start all its threads counts on those it started.

#include "kit.h"
#include "run.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::string ending_program = ENDING_PROGRAM;
const std::string report_program = REPORT_PROGRAM;
const std::string study_program = STUDY_PROGRAM;
const std::string lottery_program = LOTTERY_PROGRAM;

// Preloaded shims: no nameless temporary files, and with threads from
// the Nth on refused.  AddressSanitizer wants its runtime first in the
// list of libraries; the shims only pass their calls on to it.
run_options preloading(const std::string &libraries)
{
    run_options o;
    o.env = {{"LD_PRELOAD", libraries}};
    const char *asan = std::getenv("ASAN_OPTIONS");
    o.env.emplace_back("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0");
    return o;
}

run_options without_nameless_files()
{
    return preloading(NOTMPFILE_LIBRARY);
}

run_options threads_refused_from(int n)
{
    run_options o = preloading(std::string(NOTMPFILE_LIBRARY) + ":" + FAILTHREAD_LIBRARY);
    o.env.emplace_back("LOTTERY_FAIL_THREAD", std::to_string(n));
    return o;
}

using Limits = Scratch;

// The shim works: a program that ends as SIGKILL would leaves its
// temporary file under its hidden name.
TEST_F(Limits, WithoutNamelessFilesATemporaryFileHasAName)
{
    const run_result r = run(ending_program, {"exit", dir}, without_nameless_files());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> left = entries(dir);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(".out.csv.", 0), 0u) << left[0];
}

struct way_out {
    const char *name;
    const char *how;
    int status, signal;
    std::string err;  // its start
};

KIT_PRINTS_NAME(way_out);

class WayOut : public Limits, public testing::WithParamInterface<way_out> {};

// An exception out of the program is a failed run with its message; one
// that nothing catches (in a thread) still aborts, as a fault of the
// program, but neither leaves a temporary file.
TEST_P(WayOut, LeavesNoTemporaryFile)
{
    const way_out &w = GetParam();
    const run_result r = run(ending_program, {w.how, dir}, without_nameless_files());
    EXPECT_EQ(r.status, w.status) << r.err;
    EXPECT_EQ(r.signal, w.signal) << r.err;
    EXPECT_EQ(r.err.substr(0, w.err.size()), w.err);
    EXPECT_EQ(entries(dir), std::vector<std::string>{}) << "a temporary file was left";
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, WayOut,
    testing::Values(way_out{"system_error", "system", 1, 0, "ending: cannot go on: Resource temporarily unavailable\n"},
                    way_out{"other", "other", 1, 0, "ending: cannot go on: out of the ordinary\n"},
                    way_out{"uncaught_in_a_thread", "thread", -1, SIGABRT, "terminate called"}),
    kit::case_name());

// Under a limit on the address space that leaves no room for a second
// arena, a thread's small blocks come from the first, not each from a
// mapping of its own.
TEST(Arenas, ThreadsShareTheArenasThatFit)
{
#ifdef LOTTERY_SANITIZE
    GTEST_SKIP() << "AddressSanitizer's allocator has no malloc arenas";
#endif
    const run_result r = run(ending_program, {"arenas"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0\n") << "of 64 blocks, these many were mapped one by one";
}

// lottery-report --lags counts on every processor; with the threads
// refused from the first, second or fourth, it counts on those it could
// start, the reading thread alone at least, to the same figures.
TEST_F(Limits, ScanOfLagsCountsOnTheThreadsStarted)
{
    const run_result trace = run(lottery_program, {"3", "200000"});
    ASSERT_EQ(trace.status, 0);
    put(in("t"), trace.out);
    auto report = [&](const std::string &name, const run_options &o) {
        run_result r = run(report_program, {"--lags", "16", "--lag-csv", in(name + ".csv"), "--lag-svg",
                                            in(name + ".svg"), "--no-progress", in("t")},
                           o);
        EXPECT_EQ(r.status, 0) << name << ": " << r.err;
        EXPECT_EQ(r.err, "") << name;
        return r.out;
    };
    const std::string all = report("all", {});
    for (int from : {1, 2, 4}) {
        const std::string name = "from" + std::to_string(from);
        EXPECT_EQ(report(name, threads_refused_from(from)), all) << name;
        EXPECT_EQ(slurp(in(name + ".csv")), slurp(in("all.csv"))) << name;
        EXPECT_EQ(slurp(in(name + ".svg")), slurp(in("all.svg"))) << name;
    }
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"all.csv", "all.svg", "from1.csv", "from1.svg", "from2.csv",
                                                      "from2.svg", "from4.csv", "from4.svg", "t"}));
}

// lottery-study --from reads its files on as many threads as it could
// start, to the same summary.
TEST_F(Limits, StudyFromReadsOnTheThreadsStarted)
{
    std::vector<std::string> from = {"--from"};
    for (const char *seeds : {"1-40", "41-80", "81-120"}) {
        const std::string file = in(std::string("seeds.") + seeds);
        const run_result r = run(study_program, {"--builtin", "--seeds", seeds, "--lotteries", "500", "--lags", "4",
                                                 "--per-seed", file, "--no-progress"});
        ASSERT_EQ(r.status, 0) << r.err;
        from.push_back(file);
    }
    std::vector<std::string> args = from;
    args.insert(args.end(), {"--wait-csv", in("waits.csv"), "--json"});
    const run_result all = run(study_program, args);
    ASSERT_EQ(all.status, 0) << all.err;
    const std::string waits = slurp(in("waits.csv"));
    for (int refused : {1, 2}) {
        const run_result r = run(study_program, args, threads_refused_from(refused));
        EXPECT_EQ(r.status, 0) << refused << ": " << r.err;
        EXPECT_EQ(r.out, all.out) << refused;
        EXPECT_EQ(slurp(in("waits.csv")), waits) << refused;
    }
    EXPECT_EQ(entries(dir).size(), 4u) << "a temporary file was left";
}

// The study's jobs each need a thread: where the system refuses one, the
// study stops with a fault, and leaves no temporary file.
TEST_F(Limits, StudyWithoutThreadsForItsJobsLeavesNothing)
{
    for (int refused : {1, 3}) {
        const run_result r = run(study_program,
                                 {"--builtin", "--seeds", "1-20", "--lotteries", "100", "--jobs", "4", "--per-seed",
                                  in("seeds.csv"), "--svg", in("fan.svg"), "--no-progress"},
                                 threads_refused_from(refused));
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, "lottery-study: cannot start a thread for each of the 4 jobs: Resource temporarily "
                         "unavailable (fewer --jobs may fit)\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(entries(dir), std::vector<std::string>{}) << "a temporary file was left";
    }
}

}  // namespace
