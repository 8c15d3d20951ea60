// A library for LD_PRELOAD that makes one of the program's own allocations
// fail.  LOTTERY_FAIL_ALLOC=N fails the Nth call of malloc made directly
// from the main executable; calls from the C and C++ libraries and from the
// loader are never failed nor counted, so start-up is undisturbed whatever
// those libraries allocate.

#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <link.h>

extern "C" void *__libc_malloc(std::size_t size);

extern "C" void *malloc(std::size_t size)
{
    static long calls;
    const char *setting = std::getenv("LOTTERY_FAIL_ALLOC");
    if (setting != nullptr) {
        Dl_info info;
        link_map *object = nullptr;
        void *caller = __builtin_return_address(0);
        // The main executable is the first object of the loader's list.
        if (dladdr1(caller, &info, reinterpret_cast<void **>(&object), RTLD_DL_LINKMAP) != 0 &&
            object != nullptr && object->l_prev == nullptr && ++calls == std::atol(setting)) {
            errno = ENOMEM;
            return nullptr;
        }
    }
    return __libc_malloc(size);
}
