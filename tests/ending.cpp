// A program run by program_main that ends as its first argument says,
// holding an output file in the folder its second names, so that a test
// sees what program_main leaves on each way out:
//   ending system DIR   a std::system_error thrown out of the program
//   ending other DIR    a std::runtime_error
//   ending thread DIR   an exception in a thread, which nothing catches
//   ending exit DIR     _exit(0), as SIGKILL would end it: whatever the
//                       temporary file is, it stays
//   ending arenas       under a limit on the address space 48 MiB above
//                       what it uses, prints how many of the 64 small
//                       blocks a thread allocates were mapped one by one

#include "program.h"
#include "whole_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

int arenas()
{
    lottery::fit_malloc_arenas(1);
    const std::size_t before = mallinfo2().hblks;
    std::size_t mapped = 0;
    std::thread([&] {
        std::vector<void *> blocks;
        blocks.reserve(64);
        for (int i = 0; i < 64; i++)
            blocks.push_back(std::malloc(100));
        mapped = mallinfo2().hblks - before;
        for (void *b : blocks)
            std::free(b);
    }).join();
    std::printf("%zu\n", mapped);
    return 0;
}

int end(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "arenas") == 0)
        return arenas();
    if (argc != 3)
        return 2;
    const std::string how = argv[1], path = std::string(argv[2]) + "/out.csv";
    lottery::output out;
    out.option = "--out";
    out.path = path.c_str();
    lottery::output *const outputs[] = {&out};
    if (std::string why; !lottery::open_all(outputs, why))
        lottery::die(why);
    std::fputs("a,b\n", out.file.stream());
    if (how == "system")
        throw std::system_error(EAGAIN, std::generic_category());
    if (how == "other")
        throw std::runtime_error("out of the ordinary");
    if (how == "thread")
        std::thread([] { throw std::runtime_error("in a thread"); }).join();
    if (how == "exit")
        _exit(0);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "arenas") == 0) {
        // What the program's own memory takes now (statm's first field,
        // in pages), and 48 MiB more: less than one arena's 64 MiB.
        unsigned long pages = 0;
        if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%lu", &pages) != 1)
                pages = 0;
            std::fclose(statm);
        }
        const rlim_t limit = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{48} << 20);
        const rlimit room{limit, limit};
        if (pages == 0 || setrlimit(RLIMIT_AS, &room) != 0)
            return 3;
    }
    return lottery::program_main("ending", end, argc, argv);
}
