// bare: the least a study that runs lottery for every seed can cost.  J
// threads, each taking the next seed, starting `LOTTERY SEED N` with its
// standard output on a pipe, reading the pipe to its end into a buffer
// kept for the thread's life, and reaping the command: no trace is
// checked, nothing is counted.  Whatever lottery-study spends beyond this
// is the price of its reading, its checks and its statistics.
//
// usage: bare LOTTERY FIRST LAST N J

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

std::atomic<long> next_seed;
std::atomic<bool> failed{false};

void work(const char *lottery, long last, const char *lotteries)
{
    std::vector<char> buffer(1 << 17);
    for (long seed; (seed = next_seed++) <= last;) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            failed = true;
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::string s = std::to_string(seed);
        char *argv[] = {const_cast<char *>(lottery), s.data(), const_cast<char *>(lotteries), nullptr};
        pid_t pid = 0;
        const int err = posix_spawn(&pid, lottery, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (err != 0) {
            close(fds[0]);
            failed = true;
            return;
        }
        while (read(fds[0], buffer.data(), buffer.size()) > 0) {
        }
        close(fds[0]);
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed = true;
    }
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: bare LOTTERY FIRST LAST N J\n");
        return 2;
    }
    next_seed = std::atol(argv[2]);
    const long last = std::atol(argv[3]), jobs = std::atol(argv[5]);
    std::vector<std::thread> threads;
    for (long j = 0; j < jobs; j++)
        threads.emplace_back(work, argv[1], last, argv[4]);
    for (std::thread &t : threads)
        t.join();
    if (failed) {
        std::fprintf(stderr, "bare: a command could not be run or failed\n");
        return 1;
    }
    return 0;
}
