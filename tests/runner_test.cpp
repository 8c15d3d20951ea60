// lottery-study's runner, handing its traces to keepers of the test's own.

#include "runner.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <exception>
#include <new>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// Throws, once given a whole trace, what it was made with.
struct throwing : study::keeper {
    explicit throwing(std::exception_ptr e) : thrown(std::move(e)) {}
    bool wants_samples() const override { return false; }
    bool pool(std::int32_t, const trace::reader &, std::string &) override { return true; }
    bool add(std::int32_t, const trace::reader &, const lottery::samples &, const lottery::lag_scan *,
             const study::trace_hash &, std::string &) override
    {
        std::rethrow_exception(thrown);
    }
    void stop() override {}

    std::exception_ptr thrown;
};

// One seed of lottery's, run or with --builtin held in the study,
// stopped by no signal.
std::string fault_of(std::exception_ptr e, bool builtin = false)
{
    study::plan p;
    p.words = {LOTTERY_PROGRAM, "{seed}", "{lotteries}"};
    p.first = p.last = 7;
    p.lotteries = 10;
    p.builtin = builtin;
    sigemptyset(&p.stopping);
    pthread_sigmask(SIG_BLOCK, &p.stopping, &p.child_mask);
    throwing keep(std::move(e));
    const study::outcome out = study::run(p, keep);
    EXPECT_EQ(out.signal, 0);
    return out.fault;
}

// Memory run out is said so; anything else thrown is a fault of the seed
// too, but said as it is, not as memory run out.
TEST(Runner, OnlyMemoryRunOutIsSaidToBeMemory)
{
    EXPECT_EQ(fault_of(std::make_exception_ptr(std::bad_alloc())),
              "seed 7: not enough memory to read its trace: std::bad_alloc");
    EXPECT_EQ(fault_of(std::make_exception_ptr(std::runtime_error("the keeper's own trouble"))),
              "seed 7: lottery-study failed while running it: the keeper's own trouble");
}

// --builtin reads no trace of its own: its lotteries are what the memory
// was for.
TEST(Runner, BuiltinMemoryRunOutIsTheLotteries)
{
    EXPECT_EQ(fault_of(std::make_exception_ptr(std::bad_alloc()), true),
              "seed 7: not enough memory to hold its lotteries: std::bad_alloc");
}

}  // namespace
