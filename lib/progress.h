// A progress line on standard error, as dd and pv show it: refreshed a few
// times a second, only where standard error is a terminal, and cleared at
// the end.
#pragma once

#include <csignal>
#include <string>

namespace lottery {

// Set while a progress line stands on standard error without its newline,
// so that a signal handler can end it.
extern volatile sig_atomic_t progress_shown;

// Seconds on the monotonic clock.
double now();

class progress {
public:
    explicit progress(bool on) : on_(on), start_(now()) {}
    progress(const progress &) = delete;
    progress &operator=(const progress &) = delete;
    ~progress() { clear(); }

    // Whether it is time to show the line again: at most four times a
    // second, and never when off.
    bool due();
    // Replaces the line shown with this one.
    void show(const std::string &line);
    // Removes the line, if one is shown.
    void clear();
    // Seconds since it started.
    double elapsed() const { return now() - start_; }

private:
    bool on_;
    double start_, next_ = 0;
};

}  // namespace lottery
