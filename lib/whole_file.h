// Output files written whole or not at all.  Each is written to a
// temporary file in its destination's folder and renamed over the
// destination only once complete, so that a failed or interrupted run
// leaves whatever was there before, and nothing beside it.
#pragma once

#include <cstdio>
#include <string>

namespace lottery {

class whole_file {
public:
    whole_file() = default;
    whole_file(const whole_file &) = delete;
    whole_file &operator=(const whole_file &) = delete;
    ~whole_file() { discard(); }

    // Creates the temporary file, before any long work that feeds it.  A
    // destination that exists and is not a regular file (a terminal, a
    // pipe, /dev/stdout) is opened and written directly instead.  On
    // failure says why.
    bool open(const char *path, std::string &why);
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
    std::string path_, temp_;
    FILE *f_ = nullptr;
    int slot_ = -1;  // in the list that discard_all() removes
};

// Whether two output paths name one file: one existing file under two
// names, or one path once its folder is resolved.
bool same_destination(const char *a, const char *b);

// Removes every temporary file not yet committed or discarded.  Safe in a
// signal handler.
void discard_all();

}  // namespace lottery
