/*
 * Runs programs in forked children and returns how they ended and what they wrote, with small
 * readers of files, folders and /proc beside them. In run, the streams go through temporary files,
 * so a large output fills no pipe and the parent can wait first and read afterwards.
 * run_into_closed_pipe puts standard output on a pipe instead, to take its reader away midway.
 * Both children arrange their descriptors and then enter exec_child, which does not return.
 * Statuses 126 and 127 can come from the child itself, for a failed open and a failed exec.
 */
#include "run.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// mkstemp fills in the six X's in place and creates the file, so the name is taken from then on.
// The descriptor is closed because users reopen the file by its path; the caller has to unlink it.
std::string temp_file()
{
    const char *dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/lottery-test-XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0)
        throw std::runtime_error("mkstemp: " + std::string(std::strerror(errno)));
    close(fd);
    return path;
}

run_result wait_for(pid_t pid)
{
    run_result r;
    int st = 0;
    // A signal handled in the parent can interrupt the wait; asking again keeps st from being read
    // before the child has ended.
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        r.signal = WTERMSIG(st);
    return r;
}

}  // namespace

[[noreturn]] void exec_child(const std::string &program, const std::vector<std::string> &args,
                             const run_options &options)
{
    // Whatever this process ignores, the program starts with the usual
    // actions for the signals the tests send it.
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        std::signal(sig, SIG_DFL);
    // An ignored signal stays ignored across execve, so with ignore_sigpipe a write to a broken
    // pipe fails with EPIPE instead of killing the program.
    std::signal(SIGPIPE, options.ignore_sigpipe ? SIG_IGN : SIG_DFL);
    for (const auto &[name, value] : options.env)
        setenv(name.c_str(), value.c_str(), 1);
    std::vector<char *> argv;
    // The pointers lead into program and args, which outlive the call to execve. With no_argv the
    // list is the closing null alone.
    if (!options.no_argv) {
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);
    execve(program.c_str(), argv.data(), environ);
    // Reached when execve has failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent, which exit would run and flush a second time.
    _exit(127);
}

run_result run(const std::string &program, const std::vector<std::string> &args,
               const run_options &options)
{
    std::string in_path = temp_file(), out_path = temp_file(), err_path = temp_file();
    put(in_path, options.input);
    // Output still buffered here would be copied into the child by fork and could be written
    // twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        int in = open(in_path.c_str(), O_RDONLY);
        int err = open(err_path.c_str(), O_WRONLY | O_TRUNC);
        const std::string &target = options.stdout_path.empty() ? out_path : options.stdout_path;
        // There is no O_CREAT, so a stdout_path must exist already; out_path was created by
        // temp_file.
        int out = open(target.c_str(), O_WRONLY | O_TRUNC);
        if (in < 0 || err < 0 || out < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        close(in);
        close(out);
        close(err);
        // This has to follow the dup2 calls, which would open descriptor 1 again.
        if (options.close_stdout)
            close(1);
        exec_child(program, args, options);
    }
    run_result r = wait_for(pid);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    unlink(in_path.c_str());
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

run_result run_into_closed_pipe(const std::string &program, const std::vector<std::string> &args,
                                std::size_t keep, bool ignore_sigpipe, int deadline_seconds)
{
    std::string err_path = temp_file();
    int fds[2];
    if (pipe(fds) < 0)
        throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid == 0) {
        int err = open(err_path.c_str(), O_WRONLY | O_TRUNC);
        if (err < 0)
            _exit(126);
        dup2(fds[1], 1);
        dup2(err, 2);
        // If the child kept the read end, the pipe would still have a reader after the parent
        // closes its own, and writes would not fail.
        close(fds[0]);
        close(fds[1]);
        close(err);
        run_options options;
        options.ignore_sigpipe = ignore_sigpipe;
        exec_child(program, args, options);
    }
    // While the parent held a write end, read would not report end of file when the program ends
    // before writing keep bytes.
    close(fds[1]);
    std::string kept;
    char buf[4096];
    while (kept.size() < keep) {
        // The request is capped so that kept does not pass keep: for 5000 bytes the first read
        // asks for 4096 and, if that is filled, the next for 904.
        ssize_t n = read(fds[0], buf, std::min(sizeof buf, keep - kept.size()));
        if (n <= 0)
            break;
        kept.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);

    // A hang guard, not a timing check: the deadline is far beyond any
    // machine's need.
    bool killed = false;
    int st = 0;
    // The deadline counts from the closing of the pipe, so the time spent reading is not part of
    // it.
    std::time_t give_up = std::time(nullptr) + deadline_seconds;
    for (;;) {
        pid_t done = waitpid(pid, &st, WNOHANG);
        if (done == pid)
            break;
        if (std::time(nullptr) >= give_up) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            killed = true;
            break;
        }
        usleep(10000);
    }
    run_result r;
    if (WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        r.signal = WTERMSIG(st);
    r.out = kept;
    r.err = slurp(err_path);
    // The signal alone would look like any other SIGKILL; this note marks the one sent here.
    if (killed)
        r.err += "[still running after the deadline: killed]";
    unlink(err_path.c_str());
    return r;
}

std::string slurp(const std::string &path)
{
    std::string text;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return text;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return text;
}

void put(const std::string &path, const std::string &text)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        throw std::runtime_error(path + ": " + std::strerror(errno));
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

std::vector<std::string> entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.emplace_back(e->d_name);
        closedir(d);
    }
    // readdir promises no order; sorting lets callers compare the list directly.
    std::sort(names.begin(), names.end());
    return names;
}

std::size_t temporary_files(int pid, const std::string &folder)
{
    // The kernel names the folder as it resolves it.
    char resolved[PATH_MAX];
    const std::string dir = realpath(folder.c_str(), resolved) != nullptr ? std::string(resolved) : folder;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    std::size_t found = 0;
    for (const std::string &fd : entries(fds)) {
        char target[4096];
        const ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
        // A descriptor may be closed between the listing and this call; it is then passed over.
        if (n <= 0)
            continue;
        const std::string t(target, static_cast<std::size_t>(n));
        // The target must lie directly in the folder. For dir "/tmp/a", "/tmp/a/#12 (deleted)" has
        // the prefix "/tmp/a/" and '#' at index 7, so it counts; "/tmp/a/b/#12" has a further
        // slash and does not.
        if (t.size() > dir.size() + 1 && t.compare(0, dir.size() + 1, dir + "/") == 0 &&
            t.find('/', dir.size() + 1) == std::string::npos &&
            (t[dir.size() + 1] == '#' || t[dir.size() + 1] == '.'))
            found++;
    }
    return found;
}

bool nameless_files(const std::string &dir)
{
    const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

ending wait_until_done(int pid, int deadline_seconds)
{
    ending e;
    int st = 0;
    const std::time_t give_up = std::time(nullptr) + deadline_seconds;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (std::time(nullptr) >= give_up) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            // The child is reaped but its end is not recorded: done stays false and status -1,
            // which tells callers that the deadline passed.
            return e;
        }
        usleep(5000);
    }
    e.done = true;
    if (WIFEXITED(st))
        e.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        e.signal = WTERMSIG(st);
    return e;
}

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    // "a\nb" and "a\nb\n" both give "a" and "b", since nothing is left after a closing newline;
    // "\n" gives one empty line and empty text gives none.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}
