// The entry points that a program compiled with -fsanitize=thread calls at
// each memory access, each function entry and exit and each atomic
// operation, answered without ThreadSanitizer: on its own the program
// runs as if uninstrumented (an atomic operation is done here, sequentially
// consistent), and under the probe each access is first handed to the
// probe's hooks (memory_hooks.h), where it can be a scheduling point.
//
// Only the compiler's side of the interface is here: the plain accesses
// (__tsan_readN, __tsan_writeN, their unaligned, volatile and _pc forms,
// the ranges and the vptr hooks), __tsan_init, __tsan_func_entry/_exit,
// and the atomics of 1, 2, 4 and 8 bytes with their fences.

#include "harness/probe/memory_hooks.h"

#include <cstdint>

namespace
{

// Null until the probe's table is found, and for good when there is no probe; access() and wrote()
// test it each time, so a program may run with it null.
const probe_memory_table *hooks = nullptr;

void look_up_hooks()
{
    // The second test is of the function's own address: a weak symbol that nothing defines
    // resolves to null, and calling it would crash. Once a table is found it is kept; while none
    // is found, each call asks again.
    if (hooks == nullptr && probe_memory_hooks != nullptr)
        hooks = probe_memory_hooks();
}

// The probe's hooks are found when the first instrumented object starts,
// and again here in case this library starts before it.
__attribute__((constructor)) void start()
{
    look_up_hooks();
}

// Called before the memory is touched. Under the probe the thread may be held here while others
// run, so a caller must not read the location first and use that value afterwards.
inline void access(const volatile void *address, unsigned long size, int kind, const void *pc)
{
    if (hooks != nullptr)
        hooks->access(address, size, kind, pc);
}

// Called by the atomic operations alone, since they do their write in this library. A plain write
// is done by the program after its entry point has returned, so its new value cannot be reported
// from here.
inline void wrote(const volatile void *address, unsigned long size, const void *pc)
{
    if (hooks != nullptr)
        hooks->wrote(address, size, pc);
}

// The atomic operations of one width, each sequentially consistent
// whatever order the program asked for.
template <typename T> struct Atomic {
    // Stands in for the order the program passed, which the entry points drop: even a relaxed load
    // is done as a sequentially consistent one.
    static constexpr int order = __ATOMIC_SEQ_CST;
    static T load(const volatile T *a, const void *pc)
    {
        access(a, sizeof(T), probe_access_atomic_read, pc);
        // Loaded after the hook returns, so the result includes what other threads stored while
        // this one was held at its scheduling point.
        return __atomic_load_n(a, order);
    }
    static void store(volatile T *a, T v, const void *pc)
    {
        access(a, sizeof(T), probe_access_atomic_write, pc);
        __atomic_store_n(a, v, order);
        // Comes after the store because the hook is given the place and not the value, and is to
        // find the new contents there.
        wrote(a, sizeof(T), pc);
    }
    // op does the atomic step itself and returns the value from before it. Passing it as a
    // callable keeps it from running before the access hook. For a fetch_add of 3 on a 5, op
    // leaves 8 in memory, and 5 is returned once wrote() has been called.
    template <typename Op> static T update(volatile T *a, const void *pc, Op op)
    {
        access(a, sizeof(T), probe_access_atomic_update, pc);
        const T old = op();
        wrote(a, sizeof(T), pc);
        return old;
    }
    // expected is both input and output: with 7 in memory and 5 expected, nothing is stored,
    // *expected becomes 7 and the result is false; with 5 in memory, desired is stored and
    // *expected stays 5.
    static bool compare_exchange(volatile T *a, T *expected, T desired, const void *pc)
    {
        access(a, sizeof(T), probe_access_atomic_update, pc);
        // The false asks for the strong form, which does not fail when the values are equal. The
        // second order is for the failed case, where the operation is only a load.
        const bool done = __atomic_compare_exchange_n(a, expected, desired, false, order, order);
        wrote(a, sizeof(T), pc);
        return done;
    }
};

} // namespace

extern "C" {

// The compiler's names, reserved as they are, and macros whose arguments
// are types and names, which no parentheses may enclose.
// NOLINTBEGIN(readability-identifier-naming,bugprone-reserved-identifier,bugprone-macro-parentheses)

// Tells the probe that this runtime is loaded.
extern const int probe_memory_runtime;
// A const at namespace scope has internal linkage by default in C++; the extern declaration above
// is what makes this symbol visible to other objects.
const int probe_memory_runtime = 1;

// Called by a constructor that the compiler adds to each instrumented object, so it can run more
// than once; look_up_hooks() allows that.
void __tsan_init()
{
    look_up_hooks();
}
// The compiled code calls this at function entry and the next one at exit, so both must exist for
// the program to link. No call stack is kept here: each access brings its own pc.
void __tsan_func_entry(void * /*pc*/) {}
void __tsan_func_exit() {}

// PLAIN_ACCESS(4) makes __tsan_read4, __tsan_write4, their _pc forms and their volatile forms, all
// reporting 4 bytes. They only announce the access; the load or store is left to the program. The
// return address is taken in the entry point itself, where it is the place in the program that
// made the access; taken in a helper that was not inlined, it would lie in this library. Volatile
// accesses are reported with the plain kinds, not as atomic ones.
#define PLAIN_ACCESS(size)                                                                                   \
    void __tsan_read##size(void *a)                                                                          \
    {                                                                                                        \
        access(a, size, probe_access_read, __builtin_return_address(0));                                     \
    }                                                                                                        \
    void __tsan_write##size(void *a)                                                                         \
    {                                                                                                        \
        access(a, size, probe_access_write, __builtin_return_address(0));                                    \
    }                                                                                                        \
    void __tsan_read##size##_pc(void *a, void *pc)                                                           \
    {                                                                                                        \
        access(a, size, probe_access_read, pc);                                                              \
    }                                                                                                        \
    void __tsan_write##size##_pc(void *a, void *pc)                                                          \
    {                                                                                                        \
        access(a, size, probe_access_write, pc);                                                             \
    }                                                                                                        \
    void __tsan_volatile_read##size(void *a)                                                                 \
    {                                                                                                        \
        access(a, size, probe_access_read, __builtin_return_address(0));                                     \
    }                                                                                                        \
    void __tsan_volatile_write##size(void *a)                                                                \
    {                                                                                                        \
        access(a, size, probe_access_write, __builtin_return_address(0));                                    \
    }
// The size must be a bare number, as it is pasted into the function names as well as passed on as
// the byte count.
PLAIN_ACCESS(1)
PLAIN_ACCESS(2)
PLAIN_ACCESS(4)
PLAIN_ACCESS(8)
PLAIN_ACCESS(16)
#undef PLAIN_ACCESS

#define UNALIGNED_ACCESS(size)                                                                               \
    void __tsan_unaligned_read##size(void *a)                                                                \
    {                                                                                                        \
        access(a, size, probe_access_read, __builtin_return_address(0));                                     \
    }                                                                                                        \
    void __tsan_unaligned_write##size(void *a)                                                               \
    {                                                                                                        \
        access(a, size, probe_access_write, __builtin_return_address(0));                                    \
    }
UNALIGNED_ACCESS(2)
UNALIGNED_ACCESS(4)
UNALIGNED_ACCESS(8)
UNALIGNED_ACCESS(16)
#undef UNALIGNED_ACCESS

void __tsan_read_range(void *a, unsigned long size)
{
    // The whole range is handed over as a single access, not split into words, with the size just
    // as the program gave it.
    access(a, size, probe_access_read, __builtin_return_address(0));
}
void __tsan_write_range(void *a, unsigned long size)
{
    access(a, size, probe_access_write, __builtin_return_address(0));
}

// A virtual table pointer: written by a constructor or destructor, read
// by a virtual call. Both are the object's own memory.
void __tsan_vptr_update(void **vptr, void * /*value*/)
{
    // Reported with the pointer's own size, 8 bytes on a 64-bit platform. The new value goes
    // unused, since the hook before an access takes none.
    access(vptr, sizeof(void *), probe_access_write, __builtin_return_address(0));
}
void __tsan_vptr_read(void **vptr)
{
    access(vptr, sizeof(void *), probe_access_read, __builtin_return_address(0));
}

void __tsan_atomic_thread_fence(int /*order*/)
{
    // The order asked for is ignored and the strongest used. No hook is called, as a fence has no
    // address to hand over, so it is not a scheduling point.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
void __tsan_atomic_signal_fence(int /*order*/)
{
    // Restrains the compiler only and emits no machine instruction: it orders accesses against a
    // signal handler on the same thread, not against other threads.
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

// The unnamed int parameters are the memory orders, left unused. The return address is taken
// outside the lambdas, since inside one it could be an address in this library. The weak
// compare-and-swap is done as a strong one, so it does not fail spuriously. The _val form returns
// the value found: c is its own copy, which a failure overwrites with the memory's contents (7
// found against 5 gives 7), while on success c already equals it.
#define ATOMICS(bits, T)                                                                                     \
    T __tsan_atomic##bits##_load(const volatile T *a, int)                                                   \
    {                                                                                                        \
        return Atomic<T>::load(a, __builtin_return_address(0));                                              \
    }                                                                                                        \
    void __tsan_atomic##bits##_store(volatile T *a, T v, int)                                                \
    {                                                                                                        \
        Atomic<T>::store(a, v, __builtin_return_address(0));                                                 \
    }                                                                                                        \
    T __tsan_atomic##bits##_exchange(volatile T *a, T v, int)                                                \
    {                                                                                                        \
        return Atomic<T>::update(a, __builtin_return_address(0),                                             \
                                 [&] { return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST); });               \
    }                                                                                                        \
    T __tsan_atomic##bits##_fetch_add(volatile T *a, T v, int)                                               \
    {                                                                                                        \
        return Atomic<T>::update(a, __builtin_return_address(0),                                             \
                                 [&] { return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST); });                \
    }                                                                                                        \
    T __tsan_atomic##bits##_fetch_sub(volatile T *a, T v, int)                                               \
    {                                                                                                        \
        return Atomic<T>::update(a, __builtin_return_address(0),                                             \
                                 [&] { return __atomic_fetch_sub(a, v, __ATOMIC_SEQ_CST); });                \
    }                                                                                                        \
    T __tsan_atomic##bits##_fetch_and(volatile T *a, T v, int)                                               \
    {                                                                                                        \
        return Atomic<T>::update(a, __builtin_return_address(0),                                             \
                                 [&] { return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST); });                \
    }                                                                                                        \
    T __tsan_atomic##bits##_fetch_or(volatile T *a, T v, int)                                                \
    {                                                                                                        \
        return Atomic<T>::update(a, __builtin_return_address(0),                                             \
                                 [&] { return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST); });                 \
    }                                                                                                        \
    T __tsan_atomic##bits##_fetch_xor(volatile T *a, T v, int)                                               \
    {                                                                                                        \
        return Atomic<T>::update(a, __builtin_return_address(0),                                             \
                                 [&] { return __atomic_fetch_xor(a, v, __ATOMIC_SEQ_CST); });                \
    }                                                                                                        \
    T __tsan_atomic##bits##_fetch_nand(volatile T *a, T v, int)                                              \
    {                                                                                                        \
        return Atomic<T>::update(a, __builtin_return_address(0),                                             \
                                 [&] { return __atomic_fetch_nand(a, v, __ATOMIC_SEQ_CST); });               \
    }                                                                                                        \
    int __tsan_atomic##bits##_compare_exchange_strong(volatile T *a, T *c, T v, int, int)                    \
    {                                                                                                        \
        return Atomic<T>::compare_exchange(a, c, v, __builtin_return_address(0)) ? 1 : 0;                    \
    }                                                                                                        \
    int __tsan_atomic##bits##_compare_exchange_weak(volatile T *a, T *c, T v, int, int)                      \
    {                                                                                                        \
        return Atomic<T>::compare_exchange(a, c, v, __builtin_return_address(0)) ? 1 : 0;                    \
    }                                                                                                        \
    T __tsan_atomic##bits##_compare_exchange_val(volatile T *a, T c, T v, int, int)                          \
    {                                                                                                        \
        Atomic<T>::compare_exchange(a, &c, v, __builtin_return_address(0));                                  \
        return c;                                                                                            \
    }
// The types are unsigned, so arithmetic wraps within the width: with 8 bits, a fetch_add of 1 to
// 255 stores 0, and a fetch_nand of 12 and 10 stores 247. The first argument goes into the
// function names and must match the width of the type, since the size reported to the hooks is
// sizeof(T).
ATOMICS(8, uint8_t)
ATOMICS(16, uint16_t)
ATOMICS(32, uint32_t)
ATOMICS(64, uint64_t)
#undef ATOMICS

// NOLINTEND(readability-identifier-naming,bugprone-reserved-identifier,bugprone-macro-parentheses)
}
