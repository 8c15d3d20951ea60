#include "command.h"

#include "format.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

namespace study {

std::vector<std::string> words_for(const plan &p, std::int32_t seed)
{
    const std::string s = std::to_string(seed), n = std::to_string(p.lotteries);
    std::vector<std::string> words;
    for (std::string w : p.words) {
        for (std::size_t at = 0; (at = w.find('{', at)) != std::string::npos;) {
            if (w.compare(at, 6, "{seed}") == 0) {
                w.replace(at, 6, s);
                at += s.size();
            } else if (w.compare(at, 11, "{lotteries}") == 0) {
                w.replace(at, 11, n);
                at += n.size();
            } else {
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
        std::string line(head + 2, static_cast<std::size_t>(n) - 2);
        line = line.substr(0, line.find('\n'));
        const std::size_t start = line.find_first_not_of(" \t");
        const std::string interpreter =
            start == std::string::npos ? "" : line.substr(start, line.find_first_of(" \t", start) - start);
        std::string reason;
        if (interpreter.empty()) {
            why = "its #! line names no interpreter";
            return false;
        }
        if (!runnable(interpreter, reason) || (depth < 4 && !startable(interpreter, reason, depth + 1))) {
            why = "its interpreter " + interpreter + " cannot be run: " + reason;
            return false;
        }
        return true;
    }
    why = "not a program this machine can run: neither an executable of its format nor a script starting with #!";
    return false;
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
    const char *env = std::getenv("PATH");
    const std::string dirs = env != nullptr ? env : "/bin:/usr/bin";
    std::string denied;
    for (std::size_t at = 0;;) {
        const std::size_t colon = dirs.find(':', at);
        std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        std::string reason;
        if (runnable(candidate, reason)) {
            path = candidate;
            return startable(candidate, why);
        }
        if (denied.empty() && reason != std::strerror(ENOENT) && reason != std::strerror(ENOTDIR))
            denied = reason;
        if (colon == std::string::npos)
            break;
        at = colon + 1;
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
    const char *env = std::getenv("PATH");
    const std::string dirs = env != nullptr ? env : "/bin:/usr/bin";
    for (std::size_t at = 0;;) {
        const std::size_t colon = dirs.find(':', at);
        const std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
        folders.push_back(dir.empty() ? "." : dir);
        if (colon == std::string::npos)
            break;
        at = colon + 1;
    }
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
    why += std::string("PATH's folders ") + (env != nullptr ? "" : "(not set) ") + dirs;
    return false;
}

bool jobs_fit(int jobs, std::string &why)
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0)
        return true;
    // While a command starts, its job holds both ends of its two pipes;
    // the study itself holds its standard descriptors, its outputs, its
    // signal and event descriptors and a few more.  The soft limit is
    // raised to the hard one (raise_open_files) before the study opens
    // any of its own.
    const rlim_t own = 32, each = 4;
    const rlim_t needed = own + each * static_cast<rlim_t>(jobs);
    if (files.rlim_max == RLIM_INFINITY || needed <= files.rlim_max)
        return true;
    const rlim_t fit = files.rlim_max > own ? (files.rlim_max - own) / each : 0;
    why = "--jobs " + std::to_string(jobs) + ": " + std::to_string(fit) + (fit == 1 ? " job fits" : " jobs fit") +
          " in the " + std::to_string(files.rlim_max) + " files a process may open here (ulimit -n)";
    return false;
}

void raise_open_files()
{
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

bool start(const plan &p, const std::vector<std::string> &words, command &c, std::string &fault)
{
    std::vector<char *> argv;
    for (const std::string &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);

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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &p.child_mask);
    pid_t pid = 0;
    const int err = p.program.empty()
                        ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ)
                        : posix_spawn(&pid, p.program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    close(errors[1]);
    if (err != 0) {
        close(fds[0]);
        close(errors[0]);
        fault = lottery::shell_words(words) + ": " + std::strerror(err);
        return false;
    }
    c = {pid, fds[0], errors[0]};
    return true;
}

}  // namespace study
