// The programs' ways out on a file system without nameless files
// (O_TMPFILE), where a temporary file has a name from the start: none
// leaves a temporary file.

#include "run.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

const std::string ending_program = ENDING_PROGRAM;

// A preloaded shim: no nameless temporary files.
run_options without_nameless_files()
{
    run_options o;
    o.env = {{"LD_PRELOAD", NOTMPFILE_LIBRARY}};
    return o;
}

class Limits : public Scratch {
protected:
    void SetUp() override
    {
#ifdef LOTTERY_SANITIZE
        GTEST_SKIP() << "the sanitizers' runtime must come first, before any preloaded library";
#endif
        Scratch::SetUp();
    }
};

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

void PrintTo(const way_out &w, std::ostream *os)
{
    *os << w.name;
}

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
    [](const auto &param_info) { return std::string(param_info.param.name); });

}  // namespace
