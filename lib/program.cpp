#include "program.h"

#include "format.h"
#include "input.h"
#include "signals.h"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

namespace lottery {

namespace {

const char *name = "";

}  // namespace

int program_main(const char *program, int (*run)(int, char **), int argc, char **argv)
{
    name = program;
    keep_standard_descriptors();
    fail_writes_past_the_size_limit();
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc &) {
        discard_all();
        complain("not enough memory");
        return trouble;
    }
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
