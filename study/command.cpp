#include "command.h"

#include "format.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace study {

std::vector<std::string> words_for(const plan &p, std::int32_t seed)
{
    const std::string s = std::to_string(seed), n = std::to_string(p.lotteries);
    std::vector<std::string> words;
    // Each word is copied, so the plan's own words keep their placeholders for the next seed.
    for (std::string w : p.words) {
        for (std::size_t at = 0; (at = w.find('{', at)) != std::string::npos;) {
            if (w.compare(at, 6, "{seed}") == 0) {
                w.replace(at, 6, s);
                at += s.size();
            } else if (w.compare(at, 11, "{lotteries}") == 0) {
                w.replace(at, 11, n);
                at += n.size();
            } else {
                // Any other brace stays as text and the search moves on by one character:
                // "{{seed}" with seed 7 becomes "{7".
                at++;
            }
        }
        words.push_back(w);
    }
    return words;
}

namespace {

bool runnable(const std::string &path, std::string &why)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        why = std::strerror(errno);
        return false;
    }
    // Tested before access(), because execute permission on a directory means it may be searched
    // and would pass.
    if (!S_ISREG(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
        return false;
    }
    if (access(path.c_str(), X_OK) != 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

// Whether the kernel can start the file: an executable of this machine's
// format, or a script whose interpreter (after #!) can itself be run.
// Without read permission on the file this cannot be told, and the file
// is left to the kernel.
bool startable(const std::string &path, std::string &why, int depth = 0)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    char head[256] = {};
    const ssize_t n = read(fd, head, sizeof head - 1);
    close(fd);
    if (n >= 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0)
        return true;
    if (n >= 2 && head[0] == '#' && head[1] == '!') {
        // Only the first 255 bytes were read, so a longer #! line is judged by its beginning.
        std::string line(head + 2, static_cast<std::size_t>(n) - 2);
        line = line.substr(0, line.find('\n'));
        // The interpreter is the first word after #!, its arguments dropped: "#! /usr/bin/env
        // python3" gives /usr/bin/env. Where no blank follows, the length runs past the end and
        // substr stops at the end of the line.
        const std::size_t start = line.find_first_not_of(" \t");
        const std::string interpreter =
            start == std::string::npos ? "" : line.substr(start, line.find_first_of(" \t", start) - start);
        std::string reason;
        if (interpreter.empty()) {
            why = "its #! line names no interpreter";
            return false;
        }
        // An interpreter may itself be a script, so the check recurses. At depth 4 only runnable()
        // is asked, which ends the chain even for a script that names itself.
        if (!runnable(interpreter, reason) || (depth < 4 && !startable(interpreter, reason, depth + 1))) {
            why = "its interpreter " + interpreter + " cannot be run: " + reason;
            return false;
        }
        return true;
    }
    why = "not a program this machine can run: neither an executable of its format nor a script starting with #!";
    return false;
}

// PATH's folders in order, an empty entry the current folder, as the
// shell and posix_spawnp take them; /bin and /usr/bin where PATH is not
// set.  The PATH taken is left in `dirs`.
std::vector<std::string> path_folders(std::string &dirs)
{
    const char *env = std::getenv("PATH");
    dirs = env != nullptr ? env : "/bin:/usr/bin";
    std::vector<std::string> folders;
    for (std::size_t at = 0;;) {
        const std::size_t colon = dirs.find(':', at);
        const std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        folders.push_back(dir.empty() ? "." : dir);
        if (colon == std::string::npos)
            return folders;
        at = colon + 1;
    }
}

}  // namespace

bool find_program(const std::string &name, std::string &path, std::string &why)
{
    if (name.empty()) {
        why = "an empty program name";
        return false;
    }
    if (name.find('/') != std::string::npos) {
        path = name;
        return runnable(name, why) && startable(name, why);
    }
    std::string dirs, denied;
    for (const std::string &dir : path_folders(dirs)) {
        const std::string candidate = dir + "/" + name;
        std::string reason;
        if (runnable(candidate, reason)) {
            path = candidate;
            return startable(candidate, why);
        }
        if (denied.empty() && reason != std::strerror(ENOENT) && reason != std::strerror(ENOTDIR))
            denied = reason;
    }
    why = denied.empty() ? "command not found" : denied;
    return false;
}

bool find_lottery(std::string &path, std::string &why)
{
    std::vector<std::string> folders, shown;
    char self[PATH_MAX];
    if (const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1); n > 0) {
        const auto parent = [](const std::string &p) {
            const std::size_t slash = p.rfind('/');
            return slash == 0 || slash == std::string::npos ? std::string("/") : p.substr(0, slash);
        };
        const std::string own = parent(std::string(self, static_cast<std::size_t>(n)));
        folders = shown = {own, parent(own)};
    }
    std::string dirs;
    for (const std::string &dir : path_folders(dirs))
        folders.push_back(dir);
    for (const std::string &folder : folders) {
        const std::string candidate = (folder == "/" ? "" : folder) + "/lottery";
        struct stat st {};
        if (stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
            continue;
        path = candidate;
        if (runnable(candidate, why) && startable(candidate, why))
            return true;
        why = candidate + ": " + why;
        return false;
    }
    why = "lottery: no file of that name in ";
    for (const std::string &folder : shown)
        why += folder + (&folder == &shown.front() ? " or " : ", nor in ");
    why += std::string("PATH's folders ") + (std::getenv("PATH") != nullptr ? "" : "(not set) ") + dirs;
    return false;
}

bool jobs_fit(int jobs, std::string &why)
{
    rlimit files{};
    // A limit that cannot be read does not hold the study back.
    if (getrlimit(RLIMIT_NOFILE, &files) != 0)
        return true;
    // While a command starts, its job holds both ends of its two pipes;
    // the study itself holds its standard descriptors, its outputs, its
    // signal and event descriptors and a few more.  The soft limit is
    // raised to the hard one (raise_open_files) before the study opens
    // any of its own.
    const rlim_t own = 32, each = 4;
    // 10 jobs need 32 + 4 * 10 = 72 descriptors.
    const rlim_t needed = own + each * static_cast<rlim_t>(jobs);
    if (files.rlim_max == RLIM_INFINITY || needed <= files.rlim_max)
        return true;
    // The comparison keeps the unsigned subtraction from wrapping when the limit is below 32. A
    // hard limit of 64 gives (64 - 32) / 4 = 8 jobs.
    const rlim_t fit = files.rlim_max > own ? (files.rlim_max - own) / each : 0;
    why = "--jobs " + std::to_string(jobs) + ": " + std::to_string(fit) + (fit == 1 ? " job fits" : " jobs fit") +
          " in the " + std::to_string(files.rlim_max) + " files a process may open here (ulimit -n)";
    return false;
}

void raise_open_files()
{
    rlimit files{};
    // Best effort: if either call fails, the limit stays as it was and nothing is reported.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

namespace {

// What a command's process does between the fork and the exec, worked out
// before the fork: the process shares the study's memory until the exec,
// so that it may make system calls only, and touch nothing but this.
struct child_setup {
    std::vector<const char *> files;  // the files to try in turn, as posix_spawnp would
    bool search = false;              // the files are the folders of PATH: go on past one that is not there
    char *const *argv = nullptr;
    int out = -1, errors = -1;  // the command's ends of its pipes
    const sigset_t *mask = nullptr;
    pid_t study = 0;
    int rtmin = SIGRTMIN;  // the first real-time signal the C library leaves to programs
    volatile int error = 0;  // errno of the step that failed, for the study to report
};

// The signals below SIGRTMIN that the C library keeps for itself; the
// child leaves them ignored, as posix_spawn does, through the system call
// itself, since sigaction() refuses them.  Every field but the handler is
// 0, so the kernel's layout of the rest does not matter.
void ignore_reserved(int sig)
{
    struct {
        void (*handler)(int);
        unsigned long rest[3];
    } ignore{SIG_IGN, {}};
    (void)syscall(SYS_rt_sigaction, sig, &ignore, nullptr, _NSIG / 8);
}

[[noreturn]] void fail_in_child(child_setup &s)
{
    s.error = errno != 0 ? errno : EINTR;
    _exit(127);
}

// The command's side of the fork, as posix_spawn's child does it, with
// the parent-death signal besides: every signal the study catches back to
// its default before any is let through (a handler of the study's must
// not run here), its own process group, the pipes and /dev/null as its
// standard descriptors, the plan's mask, then the program.  The signal
// kills the command if the thread that started it ends first: that
// thread waits for it, so only the study's sudden end (SIGKILL) does.
[[noreturn]] void become_command(child_setup &s)
{
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    for (int sig = 1; sig < _NSIG; sig++) {
        struct sigaction now {};
        if (sig >= __SIGRTMIN && sig < s.rtmin)
            ignore_reserved(sig);
        else if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN && now.sa_handler != SIG_DFL)
            sigaction(sig, &by_default, nullptr);
    }
    if (setpgid(0, 0) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        fail_in_child(s);
    // The study may have ended before the signal was asked for.
    if (getppid() != s.study)
        _exit(127);
    const int ends[] = {s.out, s.errors};
    for (int fd = STDOUT_FILENO; fd <= STDERR_FILENO; fd++) {
        const int from = ends[fd - STDOUT_FILENO];
        if (from == fd ? fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) & ~FD_CLOEXEC) != 0 : dup2(from, fd) != fd)
            fail_in_child(s);
    }
    close(STDIN_FILENO);
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || (null != STDIN_FILENO && (dup2(null, STDIN_FILENO) != STDIN_FILENO || close(null) != 0)))
        fail_in_child(s);
    sigprocmask(SIG_SETMASK, s.mask, nullptr);
    // posix_spawnp's search: past a file that is not there or may not be
    // run, to the next folder; a permission refused is the error where no
    // later one runs.
    bool denied = false;
    for (const char *file : s.files) {
        execve(file, s.argv, environ);
        if (!s.search)
            break;
        const int err = errno;
        if (err == EACCES)
            denied = true;
        else if (err != ENOENT && err != ESTALE && err != ENOTDIR && err != ENODEV && err != ETIMEDOUT)
            fail_in_child(s);
    }
    if (s.search)
        errno = denied ? EACCES : s.files.empty() ? ENOENT : errno;
    fail_in_child(s);
}

// The files to try for the first word, as posix_spawnp tries them: the
// word itself where it holds a slash, else the word in each folder of
// PATH (an empty entry the current folder).  On failure gives the error.
int files_for(const std::string &name, std::vector<std::string> &files)
{
    if (name.empty())
        return ENOENT;
    if (name.find('/') != std::string::npos) {
        files = {name};
        return 0;
    }
    if (name.size() > NAME_MAX)
        return ENAMETOOLONG;
    std::string dirs;
    for (const std::string &dir : path_folders(dirs))
        files.push_back(dir + "/" + name);
    return 0;
}

// Starts the child as child_setup says, by vfork: the thread that calls
// it waits until the child has run its program or failed.  Returns its
// pid, or 0 with the error.
pid_t spawn(child_setup &s, int &err)
{
    // No signal may reach a handler of the study's in the child before it
    // has set its own; the study's thread gets its mask back at once.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    s.study = getpid();
    const pid_t pid = vfork();
    if (pid == 0)
        become_command(s);
    err = pid < 0 ? errno : s.error;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid > 0 && err != 0) {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    return err == 0 ? pid : 0;
}

}  // namespace

bool start(const plan &p, const std::vector<std::string> &words, command &c, std::string &fault)
{
    std::vector<char *> argv;
    for (const std::string &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    child_setup setup;
    std::vector<std::string> files;
    if (!p.program.empty()) {
        files = {p.program};
    } else if (const int err = files_for(words.front(), files); err != 0) {
        fault = lottery::shell_words(words) + ": " + std::strerror(err);
        return false;
    }
    setup.search = p.program.empty() && words.front().find('/') == std::string::npos;
    for (const std::string &f : files)
        setup.files.push_back(f.c_str());

    // Close-on-exec, so that no other command holds this one's pipes open.
    int fds[2], errors[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fault = std::string("a pipe for its output: ") + std::strerror(errno);
        return false;
    }
    // The study's end does not block, so that its reader can stop waiting.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    if (pipe2(errors, O_CLOEXEC | O_NONBLOCK) != 0) {
        fault = std::string("a pipe for its standard error: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    // The command's end of its standard error blocks as a terminal would.
    fcntl(errors[1], F_SETFL, 0);
    setup.argv = argv.data();
    setup.out = fds[1];
    setup.errors = errors[1];
    setup.mask = &p.child_mask;
    int err = 0;
    const pid_t pid = spawn(setup, err);
    close(fds[1]);
    close(errors[1]);
    if (pid == 0) {
        close(fds[0]);
        close(errors[0]);
        fault = lottery::shell_words(words) + ": " + std::strerror(err);
        return false;
    }
    c = {pid, fds[0], errors[0]};
    return true;
}

}  // namespace study
