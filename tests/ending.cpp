// A program run by program_main that ends as its first argument says,
// holding an output file in the folder its second names, so that a test
// sees what program_main leaves on each way out:
//   ending system DIR   a std::system_error thrown out of the program
//   ending other DIR    a std::runtime_error
//   ending thread DIR   an exception in a thread, which nothing catches
//   ending exit DIR     _exit(0), as SIGKILL would end it: whatever the
//                       temporary file is, it stays

#include "program.h"
#include "whole_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace {

int end(int argc, char **argv)
{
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
    return lottery::program_main("ending", end, argc, argv);
}
