// The read-write lock calls; the rules of a read-write lock under the
// scheduler are its model's (model_rwlock.cpp).

#include "harness/probe/intercept.h"
#include "harness/probe/real.h"
#include "harness/probe/tables.h"

#include <cerrno>

// The real functions of these wrappers, looked up on first use (real.h).
namespace probe::real
{
Real<int (*)(pthread_rwlock_t *)> rdlock{"pthread_rwlock_rdlock"};
Real<int (*)(pthread_rwlock_t *)> tryrdlock{"pthread_rwlock_tryrdlock"};
Real<int (*)(pthread_rwlock_t *)> wrlock{"pthread_rwlock_wrlock"};
Real<int (*)(pthread_rwlock_t *)> trywrlock{"pthread_rwlock_trywrlock"};
Real<int (*)(pthread_rwlock_t *)> rwunlock{"pthread_rwlock_unlock"};
Real<int (*)(pthread_rwlock_t *)> rwdestroy{"pthread_rwlock_destroy"};
Real<int (*)(pthread_rwlock_t *, const pthread_rwlockattr_t *)> rwinit{"pthread_rwlock_init"};
} // namespace probe::real

using namespace wire; // the Call enum: CREATE, JOIN, ...
using namespace probe;

namespace
{

// A read-write lock under the scheduler.
int scheduled_rwlock(pthread_rwlock_t *rwlock, int object, bool write, Call call, Fields &details)
{
    sched::point(thread_index, write ? sched::Op::WriteLock : sched::Op::ReadLock, calls[call].name, object);
    add_waker(details);
    if (sched::rwlock_written_by(object, thread_index))
        return EDEADLK; // it holds the lock to write
    const int rc = write ? real::trywrlock.get()(rwlock) : real::tryrdlock.get()(rwlock);
    if (rc == 0) {
        sched::rwlock_locked(thread_index, object, write);
        return 0;
    }
    const int locked = write ? real::wrlock.get()(rwlock) : real::rdlock.get()(rwlock);
    if (locked == 0)
        sched::rwlock_locked(thread_index, object, write);
    return locked;
}

} // namespace

// The wrappers name their parameters plainly; glibc's declarations use
// reserved names that a definition outside the library must not.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int pthread_rwlock_rdlock(pthread_rwlock_t *rwlock)
{
    auto real_fn = real::rdlock.get();
    if (Caller(__builtin_return_address(0)).passes(RWLOCK_RDLOCK))
        return real_fn(rwlock);
    const int object = object_of(rwlock, Kind::Rwlock);
    return synced(RWLOCK_RDLOCK, object, [&](Fields &details) {
        return sched::on() ? scheduled_rwlock(rwlock, object, false, RWLOCK_RDLOCK, details)
                           : real_fn(rwlock);
    });
}

int pthread_rwlock_wrlock(pthread_rwlock_t *rwlock)
{
    auto real_fn = real::wrlock.get();
    if (Caller(__builtin_return_address(0)).passes(RWLOCK_WRLOCK))
        return real_fn(rwlock);
    const int object = object_of(rwlock, Kind::Rwlock);
    return synced(RWLOCK_WRLOCK, object, [&](Fields &details) {
        return sched::on() ? scheduled_rwlock(rwlock, object, true, RWLOCK_WRLOCK, details) : real_fn(rwlock);
    });
}

int pthread_rwlock_tryrdlock(pthread_rwlock_t *rwlock)
{
    auto real_fn = real::tryrdlock.get();
    if (Caller(__builtin_return_address(0)).passes(RWLOCK_TRYRDLOCK))
        return real_fn(rwlock);
    const int object = object_of(rwlock, Kind::Rwlock);
    return synced(RWLOCK_TRYRDLOCK, object, [&](Fields & /*details*/) {
        return tried_call(
            RWLOCK_TRYRDLOCK, [&] { return real_fn(rwlock); },
            [&] { sched::rwlock_locked(thread_index, object, false); });
    });
}

int pthread_rwlock_trywrlock(pthread_rwlock_t *rwlock)
{
    auto real_fn = real::trywrlock.get();
    if (Caller(__builtin_return_address(0)).passes(RWLOCK_TRYWRLOCK))
        return real_fn(rwlock);
    const int object = object_of(rwlock, Kind::Rwlock);
    return synced(RWLOCK_TRYWRLOCK, object, [&](Fields & /*details*/) {
        return tried_call(
            RWLOCK_TRYWRLOCK, [&] { return real_fn(rwlock); },
            [&] { sched::rwlock_locked(thread_index, object, true); });
    });
}

int pthread_rwlock_unlock(pthread_rwlock_t *rwlock)
{
    auto real_fn = real::rwunlock.get();
    if (Caller(__builtin_return_address(0)).passes(RWLOCK_UNLOCK))
        return real_fn(rwlock);
    const int object = object_of(rwlock, Kind::Rwlock);
    return synced(RWLOCK_UNLOCK, object, [&](Fields & /*details*/) {
        return scheduled_call(
            RWLOCK_UNLOCK, [&] { return real_fn(rwlock); },
            [&] { sched::rwlock_unlocked(thread_index, object); });
    });
}

int pthread_rwlock_init(pthread_rwlock_t *rwlock, const pthread_rwlockattr_t *attr)
{
    auto real_fn = real::rwinit.get();
    if (Caller(__builtin_return_address(0)).passes(wire::Family::Rwlock))
        return real_fn(rwlock, attr);
    forget_object(rwlock, Kind::Rwlock);
    return real_fn(rwlock, attr);
}

int pthread_rwlock_destroy(pthread_rwlock_t *rwlock)
{
    auto real_fn = real::rwdestroy.get();
    if (Caller(__builtin_return_address(0)).passes(wire::Family::Rwlock))
        return real_fn(rwlock);
    forget_object(rwlock, Kind::Rwlock);
    return real_fn(rwlock);
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
