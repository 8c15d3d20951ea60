// Output files written whole or not at all.  Each is written to a
// temporary file in its destination's folder and renamed over the
// destination only once complete, so that a failed or interrupted run
// leaves whatever was there before, and nothing beside it.  Where the file
// system allows, the temporary file has no name until then (O_TMPFILE),
// so that not even SIGKILL leaves one behind.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace lottery {

class whole_file {
public:
    whole_file() = default;
    whole_file(const whole_file &) = delete;
    whole_file &operator=(const whole_file &) = delete;
    ~whole_file() { discard(); }

    // Creates the temporary file, before any long work that feeds it.
    // Through symbolic links (40 at most) the file they name is the
    // destination, whether it exists yet or not; a file replaced keeps its
    // mode, and its owner and group where the program may give them.  A
    // destination that exists and is not a regular file (a terminal, a
    // pipe, /dev/stdout) is opened and written directly instead.  On
    // failure says why.
    bool open(const char *path, std::string &why);
    // Whether open() could start the file, told without waiting and
    // leaving nothing: the temporary file is made and removed, but a named
    // pipe is only checked for leave to write, since opening it would wait
    // for a reader and, once closed, end that reader's input.
    bool check(const char *path, std::string &why);
    FILE *stream() const { return f_; }
    // Flushes, syncs and closes the file: it is complete, and has still
    // to take its name.  On failure removes it and says why.
    bool close(std::string &why);
    // Closes the file if still open, then renames it over the destination.
    // On failure removes it and says why.
    bool commit(std::string &why);
    // Closes and removes the temporary file, if any.
    void discard();

private:
    bool give_name(std::string &why);

    std::string path_, temp_;
    FILE *f_ = nullptr;
    int slot_ = -1;          // in the list that discard_all() removes
    bool nameless_ = false;  // made with O_TMPFILE, temp_ the pattern of its name to come
    int kept_ = -1;          // the nameless file's descriptor, once closed
};

// Whether two output paths name one file: one existing file under two
// names, or one path once its symbolic links are followed and its folder
// resolved.
bool same_destination(const char *a, const char *b);

// An output a program writes whole, and the option that names it; the
// path is null where the option was not given.
struct output {
    const char *option = nullptr;
    const char *path = nullptr;
    whole_file file;
};

// "--svg a and --csv a name the same file" for the first two outputs given
// that name one file, which would be renamed into place one over the
// other; empty where no two do.
std::string same_file(std::span<output *const> outputs);

// "--svg: an empty path names no file" for the first output given an
// empty path; empty where none is.
std::string empty_path(std::span<output *const> outputs);

// An output renamed over the file standard output is written to, or over
// a file the program reads, would lose what was printed or read.  For the
// first output given that names the regular file standard output is, the
// message "--csv /dev/stdout is standard output, a file PRINTED is written
// to"; for the first that names one of the inputs (null for standard
// input), "--csv t and INPUTS_OPTION t name the same file"; for one that
// names standard error's regular file, "--csv /dev/stderr is standard
// error, a file the messages are written to"; empty where none does.  A terminal or a pipe is no such file: it is written
// directly.
std::string clash(std::span<output *const> outputs, std::span<const char *const> inputs, const char *inputs_option,
                  const char *printed);

// Each step for every output given, in order: created before any work
// (or only checked, for a run that does none), closed complete, then
// renamed into place.  Each of the first three stops at the first that
// fails and says "PATH: reason".
bool open_all(std::span<output *const> outputs, std::string &why);
bool check_all(std::span<output *const> outputs, std::string &why);
bool close_all(std::span<output *const> outputs, std::string &why);
// Renames every output into place that it can, whatever becomes of the
// others: each is whole, and one that cannot take its name (its path made
// a folder meanwhile) would not bring back the ones renamed before it.
// Where any could not, gives one line for each, "PATH: reason", and a
// last one that names those not written and those written.
bool commit_all(std::span<output *const> outputs, std::vector<std::string> &failed);

// Removes every temporary file not yet committed or discarded.  Safe in a
// signal handler.
void discard_all();

}  // namespace lottery
