#include "program.h"

#include "format.h"
#include "input.h"
#include "signals.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <vector>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace lottery {

namespace {

// Only the pointer is kept, so the string given to program_main() must outlive every message.
const char *name = "";

std::terminate_handler before = nullptr;

// An exception thrown where nothing catches it (in a thread, or through a
// thread still running as its owner goes) ends the program at once,
// without unwinding: the temporary files are removed first.
[[noreturn]] void end_on_terminate()
{
    discard_all();
    if (before != nullptr)
        before();
    std::abort();
}

}  // namespace

int program_main(const char *program, int (*run)(int, char **), int argc, char **argv)
{
    name = program;
    keep_standard_descriptors();
    fail_writes_past_the_size_limit();
    before = std::set_terminate(end_on_terminate);
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        discard_all();
        complain("not enough memory");
        return trouble;
    } catch (const std::exception &e) {
        // What the system refused (a thread, for one), or anything else
        // thrown: a failed run, its temporary files removed.
        discard_all();
        complain(std::string("cannot go on: ") + e.what());
        return faulty;
    }
}

// Each thread that allocates takes a malloc arena of its own, up to eight
// for each processor, and each arena but the first reserves 64 MiB of
// address space where a long is 8 bytes, 128 MiB of it for a moment as it
// is made.  Under a limit on the address space (ulimit -v) a thread whose
// arena cannot be made gets none: it then asks the system for every block
// it allocates, after trying again for an arena, and gives the block back
// on every free, which made a study of two jobs a hundred times slower.
// So the arenas past the first are those that can be made in the room
// left once the threads' stacks are set aside, the last one's extra 64 MiB
// included: no more than glibc makes where they fit, and the threads
// share them where they do not.  A limit on the data alone (ulimit -d)
// leaves them be: an arena counts there only as it is used.  A limit the
// user set (MALLOC_ARENA_MAX, or GLIBC_TUNABLES' glibc.malloc.arena_max)
// is kept.
void fit_malloc_arenas(int threads)
{
#ifdef __GLIBC__
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return;
    const char *tunables = std::getenv("GLIBC_TUNABLES");
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr ||
        (tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr))
        return;
    unsigned long pages = 0;  // the address space in use, statm's first field
    if (FILE *statm = std::fopen("/proc/self/statm", "re")) {
        if (std::fscanf(statm, "%lu", &pages) != 1)
            pages = 0;
        std::fclose(statm);
    }
    std::size_t stack = 0;
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    }
    using bytes = long long;
    const bytes heap = (bytes{8} << 20) * static_cast<bytes>(sizeof(long));
    const bytes room = static_cast<bytes>(std::min(limit.rlim_cur, rlim_t{1} << 62)) -
                       static_cast<bytes>(pages) * sysconf(_SC_PAGESIZE) -
                       std::max(threads, 0) * static_cast<bytes>(stack);
    const bytes most = 8 * std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));  // glibc's own bound
    mallopt(M_ARENA_MAX, static_cast<int>(std::clamp(room / heap, bytes{1}, most)));
#else
    (void)threads;
#endif
}

const char *program_name()
{
    return name;
}

void complain(const std::string &what)
{
    std::fprintf(stderr, "%s: %s\n", name, what.c_str());
}

void die(const std::string &what)
{
    discard_all();
    complain(what);
    std::exit(trouble);
}

int publish(std::span<output *const> outputs, const std::function<void()> &print)
{
    std::string why;
    if (!close_all(outputs, why))
        die(why);
    print();
    if (!flush_stdout(name)) {
        discard_all();
        return trouble;
    }
    if (std::vector<std::string> failed; !commit_all(outputs, failed)) {
        for (const std::string &line : failed)
            complain(line);
        return trouble;
    }
    return ok;
}

}  // namespace lottery
