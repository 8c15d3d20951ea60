#include "program.h"

#include "format.h"
#include "input.h"
#include "signals.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

namespace lottery {

namespace {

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
    if (!commit_all(outputs, why))
        die(why);
    return ok;
}

}  // namespace lottery
