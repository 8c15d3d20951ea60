#include "signals.h"

#include "progress.h"
#include "whole_file.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace lottery {

namespace {

const char *volatile words[NSIG];

// The handler is reset as it runs, so the signal raised again at its end
// ends the process.
void on_signal(int sig)
{
    discard_all();
    if (progress_shown)
        (void)!write(STDERR_FILENO, "\n", 1);
    if (const char *text = words[sig])
        (void)!write(STDERR_FILENO, text, std::strlen(text));
    raise(sig);
}

// Whether the pipe or socket on fd has lost its reader.
bool reader_gone(int fd)
{
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
}

// A broken pipe on standard error alone loses the messages, not the work:
// standard error goes to /dev/null from then on, and the write that broke
// fails as it would with the signal ignored.  Any other broken pipe ends
// the program cleanly.
void on_broken_pipe(int sig)
{
    const int saved = errno;
    if (!reader_gone(STDOUT_FILENO) && reader_gone(STDERR_FILENO)) {
        if (const int null = open("/dev/null", O_WRONLY); null >= 0) {
            dup2(null, STDERR_FILENO);
            close(null);
        }
        errno = saved;
        return;
    }
    signal(sig, SIG_DFL);
    on_signal(sig);
}

// Catches the signal with the handler, unless whoever started the program
// left it ignored: then it stays so.
void catch_unless_ignored(int sig, void (*handler)(int), int flags = 0)
{
    if (ignored(sig))
        return;
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
}

}  // namespace

void survive_a_broken_standard_error()
{
    catch_unless_ignored(SIGPIPE, on_broken_pipe);
}

bool ignored(int sig)
{
    struct sigaction old {};
    return sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

std::vector<int> stopping_signals()
{
    std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2,
                                SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSTKFLT};
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
        signals.push_back(sig);
    return signals;
}

void end_cleanly_on(const std::vector<int> &signals)
{
    for (int sig : signals)
        catch_unless_ignored(sig, on_signal, static_cast<int>(SA_RESETHAND));
}

void end_cleanly_on(std::initializer_list<int> signals)
{
    end_cleanly_on(std::vector<int>(signals));
}

// Caught, not ignored: a caught signal is back to its default in the
// programs this one starts, an ignored one would stay ignored there.
static void on_size_limit(int) {}

void fail_writes_past_the_size_limit()
{
    catch_unless_ignored(SIGXFSZ, on_size_limit);
}

void last_words(int sig, const char *text)
{
    words[sig] = text;
}

}  // namespace lottery
