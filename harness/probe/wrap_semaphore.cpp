// The semaphore calls, which return -1 and set errno on failure; the rules
// of a semaphore under the scheduler are its model's (model_semaphore.cpp).

#include "harness/probe/intercept.h"
#include "harness/probe/real.h"
#include "harness/probe/tables.h"

#include <cerrno>
#include <semaphore.h>

// The real functions of these wrappers, looked up on first use (real.h).
namespace probe::real
{
Real<int (*)(sem_t *)> sem_wait{"sem_wait"};
Real<int (*)(sem_t *)> sem_trywait{"sem_trywait"};
Real<int (*)(sem_t *)> sem_post{"sem_post"};
Real<int (*)(sem_t *)> sem_destroy{"sem_destroy"};
Real<int (*)(sem_t *, const timespec *)> sem_timedwait{"sem_timedwait"};
Real<int (*)(sem_t *, clockid_t, const timespec *)> sem_clockwait{"sem_clockwait"};
Real<int (*)(sem_t *, int, unsigned)> sem_init{"sem_init"};
} // namespace probe::real

using namespace wire; // the Call enum: CREATE, JOIN, ...
using namespace probe;

namespace
{

// A semaphore wait under the scheduler, until due; returns what sem_wait
// does, -1 with errno set on failure.
int scheduled_sem_wait(sem_t *sem, int object, Call call, long long due, Fields &details)
{
    sched::point(thread_index, sched::Op::Semaphore, calls[call].name, object, due);
    add_waker(details);
    act_on_cancel();
    if (sched::interrupted(thread_index)) {
        errno = EINTR; // a handler ran: the wait is not restarted
        return -1;
    }
    if (real::sem_trywait.get()(sem) == 0) {
        sched::semaphore_taken(object);
        return 0;
    }
    if (due != sched::never) {
        errno = ETIMEDOUT;
        return -1;
    }
    const int rc = real::sem_wait.get()(sem);
    if (rc == 0)
        sched::semaphore_taken(object);
    return rc;
}

} // namespace

// The wrappers name their parameters plainly; glibc's declarations use
// reserved names that a definition outside the library must not.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

// The semaphore calls return -1 and set errno on failure.
int sem_wait(sem_t *sem)
{
    auto real_fn = real::sem_wait.get();
    if (Caller(__builtin_return_address(0)).passes(SEM_WAIT))
        return real_fn(sem);
    const int object = object_of(sem, Kind::Semaphore);
    return synced(SEM_WAIT, object, [&](Fields &details) {
        return sched::on() ? scheduled_sem_wait(sem, object, SEM_WAIT, sched::never, details) : real_fn(sem);
    });
}

int sem_timedwait(sem_t *sem, const struct timespec *abstime)
{
    auto real_fn = real::sem_timedwait.get();
    if (Caller(__builtin_return_address(0)).passes(SEM_TIMEDWAIT))
        return real_fn(sem, abstime);
    const int object = object_of(sem, Kind::Semaphore);
    return synced(SEM_TIMEDWAIT, object, [&](Fields &details) {
        return sched::on() ? scheduled_sem_wait(sem, object, SEM_TIMEDWAIT, deadline(CLOCK_REALTIME, abstime),
                                                details)
                           : real_fn(sem, abstime);
    });
}

int sem_clockwait(sem_t *sem, clockid_t clock, const struct timespec *abstime)
{
    auto real_fn = real::sem_clockwait.get();
    if (Caller(__builtin_return_address(0)).passes(SEM_CLOCKWAIT))
        return real_fn(sem, clock, abstime);
    const int object = object_of(sem, Kind::Semaphore);
    return synced(SEM_CLOCKWAIT, object, [&](Fields &details) {
        return sched::on() ? scheduled_sem_wait(sem, object, SEM_CLOCKWAIT, deadline(clock, abstime), details)
                           : real_fn(sem, clock, abstime);
    });
}

int sem_trywait(sem_t *sem)
{
    auto real_fn = real::sem_trywait.get();
    if (Caller(__builtin_return_address(0)).passes(SEM_TRYWAIT))
        return real_fn(sem);
    const int object = object_of(sem, Kind::Semaphore);
    return synced(SEM_TRYWAIT, object, [&](Fields & /*details*/) {
        return tried_call(
            SEM_TRYWAIT, [&] { return real_fn(sem); }, [&] { sched::semaphore_taken(object); });
    });
}

int sem_post(sem_t *sem)
{
    auto real_fn = real::sem_post.get();
    if (Caller(__builtin_return_address(0)).passes(SEM_POST))
        return real_fn(sem);
    const int object = object_of(sem, Kind::Semaphore);
    return synced(SEM_POST, object, [&](Fields & /*details*/) {
        return scheduled_call(
            SEM_POST, [&] { return real_fn(sem); }, [&] { sched::semaphore_posted(thread_index, object); });
    });
}

int sem_init(sem_t *sem, int shared, unsigned value)
{
    auto real_fn = real::sem_init.get();
    if (Caller(__builtin_return_address(0)).passes(wire::Family::Semaphore))
        return real_fn(sem, shared, value);
    forget_object(sem, Kind::Semaphore);
    const int rc = real_fn(sem, shared, value);
    object_of(sem, Kind::Semaphore);
    return rc;
}

int sem_destroy(sem_t *sem)
{
    auto real_fn = real::sem_destroy.get();
    if (Caller(__builtin_return_address(0)).passes(wire::Family::Semaphore))
        return real_fn(sem);
    forget_object(sem, Kind::Semaphore);
    return real_fn(sem);
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
