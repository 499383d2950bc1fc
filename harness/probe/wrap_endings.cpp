// What runs as a thread or the process ends, called back by the C library:
// the destructors of the thread-specific data keys of the program's own
// (pthread_key_create, tss_create), kept so that a thread's end runs them
// while it is still in the schedule (run_key_destructors, threads.h); and
// the handlers that the program registers to run at exit (atexit, whose
// call is __cxa_atexit's, and its static objects' destructors), run
// through a thunk that counts what they call, even as a tail call, as the
// program's.

#include "harness/probe/intercept.h"
#include "harness/probe/real.h"
#include "harness/probe/threads.h"

#include <pthread.h>
#include <threads.h>

#include <atomic>

// The real functions of these wrappers, looked up on first use (real.h).
namespace probe::real
{
Real<int (*)(pthread_key_t *, void (*)(void *))> key_create{"pthread_key_create"};
Real<int (*)(pthread_key_t)> key_delete{"pthread_key_delete"};
Real<int (*)(tss_t *, tss_dtor_t)> tss_create{"tss_create"};
Real<void (*)(tss_t)> tss_delete{"tss_delete"};
Real<int (*)(void (*)(void *), void *, void *)> cxa_atexit{"__cxa_atexit"};
} // namespace probe::real

using namespace probe;

namespace
{

// glibc's keys are numbers below PTHREAD_KEYS_MAX; a key of the program's
// own with a destructor has it here, and null otherwise.
constexpr unsigned max_keys = PTHREAD_KEYS_MAX;
constexpr int destructor_rounds = PTHREAD_DESTRUCTOR_ITERATIONS;
std::atomic<void (*)(void *)> destructors[max_keys];

void keep(unsigned key, void (*destructor)(void *))
{
    if (key < max_keys)
        destructors[key].store(destructor, std::memory_order_release);
}

// One round over the keys: whether a destructor ran.
bool destructor_round()
{
    bool ran = false;
    for (unsigned key = 0; key < max_keys; key++) {
        void (*destructor)(void *) = destructors[key].load(std::memory_order_acquire);
        if (destructor == nullptr)
            continue;
        void *value = pthread_getspecific(key);
        if (value == nullptr)
            continue;
        pthread_setspecific(key, nullptr);
        // The destructor is the program's code, called back: what it calls,
        // even as a tail call, is the program's.
        in_callback++;
        destructor(value);
        in_callback--;
        ran = true;
    }
    return ran;
}

// The program's exit handlers, each called through exit_thunk with its
// slot. Beyond the slots, a handler is registered as it is.
constexpr int max_handlers = 64;
struct Handler {
    void (*function)(void *);
    void *arg;
};
Handler handlers[max_handlers];
std::atomic<int> handler_count{0};

void exit_thunk(void *slot)
{
    const Handler &h = *static_cast<Handler *>(slot);
    in_callback++;
    h.function(h.arg);
    in_callback--;
}

} // namespace

namespace probe
{

void run_key_destructors()
{
    for (int round = 0; round < destructor_rounds && destructor_round(); round++) {
    }
}

} // namespace probe

// The wrappers name their parameters plainly; glibc's declarations use
// reserved names that a definition outside the library must not.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int pthread_key_create(pthread_key_t *key, void (*destructor)(void *)) noexcept
{
    const bool own = Caller(__builtin_return_address(0)).own();
    const int rc = real::key_create.get()(key, destructor);
    if (rc == 0)
        keep(*key, own ? destructor : nullptr);
    return rc;
}

int pthread_key_delete(pthread_key_t key) noexcept
{
    keep(key, nullptr);
    return real::key_delete.get()(key);
}

int tss_create(tss_t *key, tss_dtor_t destructor)
{
    const bool own = Caller(__builtin_return_address(0)).own();
    const int rc = real::tss_create.get()(key, destructor);
    if (rc == thrd_success)
        keep(*key, own ? destructor : nullptr);
    return rc;
}

void tss_delete(tss_t key)
{
    keep(key, nullptr);
    real::tss_delete.get()(key);
}

// The C library's name for the call that atexit makes.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
int __cxa_atexit(void (*function)(void *), void *arg, void *dso) noexcept
{
    auto real_fn = real::cxa_atexit.get();
    if (!Caller(__builtin_return_address(0)).own())
        return real_fn(function, arg, dso);
    const int slot = handler_count.fetch_add(1);
    if (slot >= max_handlers)
        return real_fn(function, arg, dso);
    handlers[slot] = {function, arg};
    return real_fn(exit_thunk, &handlers[slot], dso);
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
