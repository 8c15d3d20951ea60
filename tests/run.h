// Runs a program as a child process and captures what it does: exit status
// or signal, standard output and standard error, each on its own.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct run_options {
    // Where standard output goes: captured when empty, else this path
    // (such as /dev/full) opened for writing.
    std::string stdout_path;
    bool close_stdout = false;        // start the child with fd 1 closed
    bool ignore_sigpipe = false;      // start the child with SIGPIPE ignored
    std::string input;                // fed on standard input
    std::vector<std::pair<std::string, std::string>> env;  // added to the environment
    bool no_argv = false;             // start the child with argc == 0
};

struct run_result {
    int status = -1;  // exit status, or -1 when killed by a signal
    int signal = 0;   // the signal that killed it, if any
    std::string out;
    std::string err;
};

run_result run(const std::string &program, const std::vector<std::string> &args,
               const run_options &options = {});

// Replaces the calling (child) process with the program, its signals and
// environment set as the options say; never returns.  For a child whose
// descriptors the caller has set up itself.
[[noreturn]] void exec_child(const std::string &program, const std::vector<std::string> &args,
                             const run_options &options = {});

// Starts the program with standard output on a pipe, reads `keep` bytes,
// closes the pipe and waits for the program to end.  `out` holds the bytes
// read.  Gives up and kills it after `deadline_seconds`, and says so in
// `err`.
run_result run_into_closed_pipe(const std::string &program, const std::vector<std::string> &args,
                                std::size_t keep, bool ignore_sigpipe, int deadline_seconds = 120);

// A file's bytes, empty where it cannot be read; and a file written with
// these bytes.
std::string slurp(const std::string &path);
void put(const std::string &path, const std::string &text);

// The names in a folder, hidden ones included, sorted.
std::vector<std::string> entries(const std::string &dir);

// The temporary files a running program holds open in a folder: nameless
// ones (O_TMPFILE, "DIR/#N (deleted)") and hidden ones ("DIR/.NAME.XXXXXX").
std::size_t temporary_files(int pid, const std::string &dir);

// Whether a file in the folder can be made with no name (O_TMPFILE).
bool nameless_files(const std::string &dir);

struct ending {
    bool done = false;  // false: still running at the deadline, and killed
    int status = -1;    // exit status, -1 when ended by a signal
    int signal = 0;
};

// Waits for a child; a hang guard, not a timing check: the deadline is far
// beyond any machine's need.  A child still running then is killed.
ending wait_until_done(int pid, int deadline_seconds = 120);

// Splits text into lines at '\n'; a final line without a newline counts too.
std::vector<std::string> split_lines(const std::string &text);
