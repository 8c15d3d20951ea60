// lottery-study --from's reading threads, on the library itself: memory
// that runs out in one of them is thrown again to the caller once all
// have ended, as it would be in the calling thread, not an abort.

#include "per_seed.h"
#include "results.h"
#include "run.h"
#include "scratch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

namespace {

// While set, every allocation outside the test's own thread fails, and
// the test's own thread takes a millisecond over each: the others, which
// the reading starts, take a stretch before it could take them all.
std::atomic<bool> refuse_other_threads{false};
std::thread::id test_thread;

}  // namespace

void *operator new(std::size_t size)
{
    if (refuse_other_threads.load()) {
        if (std::this_thread::get_id() != test_thread)
            throw std::bad_alloc();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (void *p = std::malloc(size != 0 ? size : 1))
        return p;
    throw std::bad_alloc();
}

// The blocks come from malloc: free is their match, whatever GCC makes of
// a delete that calls it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void operator delete(void *p) noexcept
{
    std::free(p);
}

void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

using PerSeedThreads = Scratch;

TEST_F(PerSeedThreads, MemoryRunOutInAReadingThreadIsThrownToTheCaller)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2)
        GTEST_SKIP() << "one processor: the files are read on the calling thread alone";
    // A file a stretch: three of them, read on three threads.
    std::vector<std::string> files;
    for (const char *seeds : {"1-5", "6-10", "11-15"}) {
        files.push_back(in(std::string("seeds.") + seeds));
        const run_result r = run(STUDY_PROGRAM, {"--builtin", "--seeds", seeds, "--lotteries", "200", "--per-seed",
                                                 files.back(), "--no-progress"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    study::results r;
    std::string why, note;
    bool unreadable = false;
    test_thread = std::this_thread::get_id();
    refuse_other_threads = true;
    EXPECT_THROW(study::read_per_seed(files, r, why, unreadable, note), std::bad_alloc);
    refuse_other_threads = false;
}

}  // namespace
