// The probe's answer to the memory runtime's hooks (memory_hooks.h): under
// the scheduler, an access of the program's to memory that another thread
// can reach is a scheduling point, made before the access.

#include "harness/probe/wrap_memory.h"

#include "harness/probe/memory.h"
#include "harness/probe/memory_hooks.h"
#include "harness/probe/scheduler.h"
#include "harness/probe/threads.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cstdint>

extern "C" {
// The top of main's stack, which the dynamic loader exports.
// NOLINTNEXTLINE(readability-identifier-naming,bugprone-reserved-identifier): glibc's name
extern void *__libc_stack_end;
}

namespace probe
{

namespace
{

// What a read finds at address: its bytes, or for a longer read a hash
// of them.
uint64_t value_at(const volatile void *address, unsigned long size)
{
    const auto *bytes = static_cast<const volatile unsigned char *>(address);
    uint64_t value = 0;
    if (size <= sizeof value) {
        for (unsigned long i = 0; i < size; i++)
            value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
        return value;
    }
    value = 1469598103934665603ULL;
    for (unsigned long i = 0; i < size; i++)
        value = (value ^ bytes[i]) * 1099511628211ULL;
    return value;
}

void access(const volatile void *address, unsigned long size, int kind, const void *pc)
{
    if (!sched::on() || !known_thread || quiet > 0)
        return;
    const auto at = reinterpret_cast<uintptr_t>(address);
    if (!sched::memory::is_point(thread_index, at, size))
        return;
    sched::accessing(thread_index);
    const bool reads = kind == probe_access_read || kind == probe_access_atomic_read;
    if (reads && sched::memory::read_repeats(thread_index, at, size, pc, value_at(address, size))) {
        // Round a loop that nothing changed: it waits for a write.
        sched::memory::spin_begins(thread_index);
        sched::point(thread_index, sched::Op::Spin, "spin");
        // Let go: the next time round the loop is told anew.
        sched::memory::spin_ends(thread_index);
        return;
    }
    sched::point(thread_index, sched::Op::Go, sched::memory::access_name(kind));
    if (!reads)
        sched::memory::written(thread_index, at, size);
}

void wrote(const volatile void * /*address*/, unsigned long /*size*/, const void * /*pc*/) {}

const probe_memory_table hooks = {access, wrote};

} // namespace

void note_own_stack(int index)
{
    if (index == 0) {
        const auto high = reinterpret_cast<uintptr_t>(__libc_stack_end);
        rlimit limit{};
        uintptr_t size = 8UL << 20;
        if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < size)
            size = limit.rlim_cur;
        sched::memory::stack_of(0, high - size, high);
        return;
    }
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return;
    void *low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0)
        sched::memory::stack_of(index, reinterpret_cast<uintptr_t>(low),
                                reinterpret_cast<uintptr_t>(low) + size);
    pthread_attr_destroy(&attr);
}

bool memory_runtime_loaded()
{
    return dlsym(RTLD_DEFAULT, "probe_memory_runtime") != nullptr;
}

void forget_own_stack(int index)
{
    sched::memory::thread_gone(index);
}

} // namespace probe

extern "C" const probe_memory_table *probe_memory_hooks()
{
    return &probe::hooks;
}
