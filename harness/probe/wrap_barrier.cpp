// The barrier calls; the rules of a barrier under the scheduler are its
// model's (model_barrier.cpp).

#include "harness/probe/intercept.h"
#include "harness/probe/real.h"
#include "harness/probe/tables.h"

#include <pthread.h>

// The real functions of these wrappers, looked up on first use (real.h).
namespace probe::real
{
Real<int (*)(pthread_barrier_t *)> barrier_wait{"pthread_barrier_wait"};
Real<int (*)(pthread_barrier_t *)> barrier_destroy{"pthread_barrier_destroy"};
Real<int (*)(pthread_barrier_t *, const pthread_barrierattr_t *, unsigned)> barrier_init{
    "pthread_barrier_init"};
} // namespace probe::real

using namespace wire; // the Call enum: CREATE, JOIN, ...
using namespace probe;

// The wrappers name their parameters plainly; glibc's declarations use
// reserved names that a definition outside the library must not.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int pthread_barrier_init(pthread_barrier_t *barrier, const pthread_barrierattr_t *attr, unsigned count)
{
    auto real_fn = real::barrier_init.get();
    if (Caller(__builtin_return_address(0)).passes(wire::Family::Barrier))
        return real_fn(barrier, attr, count);
    forget_object(barrier, Kind::Barrier);
    const int rc = real_fn(barrier, attr, count);
    if (rc == 0 && sched::on())
        sched::barrier_count(object_of(barrier, Kind::Barrier), count);
    return rc;
}

int pthread_barrier_wait(pthread_barrier_t *barrier)
{
    auto real_fn = real::barrier_wait.get();
    if (Caller(__builtin_return_address(0)).passes(BARRIER_WAIT))
        return real_fn(barrier);
    const int object = object_of(barrier, Kind::Barrier);
    return synced(BARRIER_WAIT, object, [&](Fields &details) {
        if (!sched::on())
            return real_fn(barrier);
        // The real barrier would block: the scheduler keeps the round.
        const bool last = sched::barrier_arrive(thread_index, object);
        sched::point(thread_index, last ? sched::Op::Go : sched::Op::Barrier, calls[BARRIER_WAIT].name,
                     object);
        add_waker(details);
        return last ? PTHREAD_BARRIER_SERIAL_THREAD : 0;
    });
}

int pthread_barrier_destroy(pthread_barrier_t *barrier)
{
    auto real_fn = real::barrier_destroy.get();
    if (Caller(__builtin_return_address(0)).passes(wire::Family::Barrier))
        return real_fn(barrier);
    forget_object(barrier, Kind::Barrier);
    return real_fn(barrier);
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
