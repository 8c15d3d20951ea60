// A library for LD_PRELOAD that makes the system refuse threads.
// LOTTERY_FAIL_THREAD=N fails the Nth call of pthread_create and every
// later one with EAGAIN, as a limit on processes (ulimit -u) or on the
// address space (ulimit -v, no room for a stack) would; the calls before
// it start their threads.

#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <pthread.h>

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    using create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const create next = reinterpret_cast<create>(dlsym(RTLD_NEXT, "pthread_create"));
    static long calls;
    const char *setting = std::getenv("LOTTERY_FAIL_THREAD");
    if (setting != nullptr && ++calls >= std::atol(setting))
        return EAGAIN;
    return next(thread, attr, start, arg);
}
