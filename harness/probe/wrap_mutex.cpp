// The mutex calls; the rules of a mutex under the scheduler are its model's
// (model_mutex.cpp).

#include "harness/probe/intercept.h"
#include "harness/probe/real.h"
#include "harness/probe/tables.h"
#include "harness/probe/waits.h"

#include <cerrno>

// The real functions of these wrappers, looked up on first use (real.h).
namespace probe::real
{
Real<int (*)(pthread_mutex_t *)> mutex_trylock{"pthread_mutex_trylock"};
Real<int (*)(pthread_mutex_t *)> mutex_destroy{"pthread_mutex_destroy"};
Real<int (*)(pthread_mutex_t *, const timespec *)> mutex_timedlock{"pthread_mutex_timedlock"};
Real<int (*)(pthread_mutex_t *, clockid_t, const timespec *)> mutex_clocklock{"pthread_mutex_clocklock"};
Real<int (*)(pthread_mutex_t *, const pthread_mutexattr_t *)> mutex_init{"pthread_mutex_init"};
} // namespace probe::real

using namespace wire; // the Call enum: CREATE, JOIN, ...
using namespace probe;

namespace probe
{

// A mutex lock under the scheduler, until due. The scheduler lets the
// thread go on only once the mutex is free (or its own, if it is
// recursive or error-checking, or the deadline has come), so the real
// trylock tells which.
int scheduled_lock(pthread_mutex_t *mutex, int object, Call call, long long due, Fields &details)
{
    sched::point(thread_index, sched::Op::Mutex, calls[call].name, object, due);
    add_waker(details);
    const int rc = real::mutex_trylock.get()(mutex);
    if (rc == 0) {
        sched::mutex_locked(thread_index, object);
        return 0;
    }
    if (sched::mutex_held_by(object, thread_index))
        return EDEADLK;
    if (due != sched::never)
        return ETIMEDOUT;
    // Held by a thread outside the schedule: wait for it for real.
    const int locked = real::mutex_lock.get()(mutex);
    if (locked == 0)
        sched::mutex_locked(thread_index, object);
    return locked;
}

} // namespace probe

// The wrappers name their parameters plainly; glibc's declarations use
// reserved names that a definition outside the library must not.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int pthread_mutex_lock(pthread_mutex_t *mutex)
{
    auto real_fn = real::mutex_lock.get();
    if (Caller(__builtin_return_address(0)).passes(MUTEX_LOCK))
        return real_fn(mutex);
    const int object = object_of(mutex, Kind::Mutex);
    return synced(MUTEX_LOCK, object, [&](Fields &details) {
        return sched::on() ? scheduled_lock(mutex, object, MUTEX_LOCK, sched::never, details)
                           : real_fn(mutex);
    });
}

int pthread_mutex_trylock(pthread_mutex_t *mutex)
{
    auto real_fn = real::mutex_trylock.get();
    if (Caller(__builtin_return_address(0)).passes(MUTEX_TRYLOCK))
        return real_fn(mutex);
    const int object = object_of(mutex, Kind::Mutex);
    return synced(MUTEX_TRYLOCK, object, [&](Fields & /*details*/) {
        return tried_call(
            MUTEX_TRYLOCK, [&] { return real_fn(mutex); },
            [&] { sched::mutex_locked(thread_index, object); });
    });
}

int pthread_mutex_timedlock(pthread_mutex_t *mutex, const struct timespec *abstime)
{
    auto real_fn = real::mutex_timedlock.get();
    if (Caller(__builtin_return_address(0)).passes(MUTEX_TIMEDLOCK))
        return real_fn(mutex, abstime);
    const int object = object_of(mutex, Kind::Mutex);
    return synced(MUTEX_TIMEDLOCK, object, [&](Fields &details) {
        return sched::on() ? scheduled_lock(mutex, object, MUTEX_TIMEDLOCK, deadline(CLOCK_REALTIME, abstime),
                                            details)
                           : real_fn(mutex, abstime);
    });
}

int pthread_mutex_clocklock(pthread_mutex_t *mutex, clockid_t clock, const struct timespec *abstime)
{
    auto real_fn = real::mutex_clocklock.get();
    if (Caller(__builtin_return_address(0)).passes(MUTEX_CLOCKLOCK))
        return real_fn(mutex, clock, abstime);
    const int object = object_of(mutex, Kind::Mutex);
    return synced(MUTEX_CLOCKLOCK, object, [&](Fields &details) {
        return sched::on() ? scheduled_lock(mutex, object, MUTEX_CLOCKLOCK, deadline(clock, abstime), details)
                           : real_fn(mutex, clock, abstime);
    });
}

int pthread_mutex_unlock(pthread_mutex_t *mutex)
{
    auto real_fn = real::mutex_unlock.get();
    if (Caller(__builtin_return_address(0)).passes(MUTEX_UNLOCK))
        return real_fn(mutex);
    const int object = object_of(mutex, Kind::Mutex);
    return synced(MUTEX_UNLOCK, object, [&](Fields & /*details*/) {
        return scheduled_call(
            MUTEX_UNLOCK, [&] { return real_fn(mutex); },
            [&] { sched::mutex_unlocked(thread_index, object); });
    });
}

int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr)
{
    auto real_fn = real::mutex_init.get();
    if (Caller(__builtin_return_address(0)).passes(wire::Family::Mutex))
        return real_fn(mutex, attr);
    forget_object(mutex, Kind::Mutex);
    const int rc = real_fn(mutex, attr);
    object_of(mutex, Kind::Mutex);
    return rc;
}

int pthread_mutex_destroy(pthread_mutex_t *mutex)
{
    auto real_fn = real::mutex_destroy.get();
    if (Caller(__builtin_return_address(0)).passes(wire::Family::Mutex))
        return real_fn(mutex);
    forget_object(mutex, Kind::Mutex);
    return real_fn(mutex);
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
