// malloc, in the probe-malloc build only, so that its wrapper is loaded
// only into the runs that make a malloc fail.

#ifdef PROBE_WITH_MALLOC

#include "harness/probe/faults.h"
#include "harness/probe/intercept.h"
#include "harness/probe/raw.h"
#include "harness/probe/settings.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

// glibc's own allocator, under the name that glibc gives it.
extern "C" void *__libc_malloc(size_t size); // NOLINT(bugprone-reserved-identifier)

extern "C" void *malloc(size_t size) noexcept
{
    using namespace probe;
    if (config.malloc_size != 0 && size == config.malloc_size && raw::call(SYS_gettid) != getpid() &&
        fault_for(wire::MALLOC, Caller(__builtin_return_address(0)).own()) != nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

#endif
