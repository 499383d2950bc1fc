// The condition calls; the rules of a condition under the scheduler are
// its model's (model_cond.cpp).

#include "harness/probe/glibc.h"
#include "harness/probe/intercept.h"
#include "harness/probe/real.h"
#include "harness/probe/tables.h"
#include "harness/probe/waits.h"

#include <cerrno>

// The real functions of these wrappers, looked up on first use (real.h).
namespace probe::real
{
// glibc can export a condition call at more than one symbol version, and the versions disagree on
// what a pthread_cond_t holds. The lookups that give cond_version therefore have to agree on it,
// or a wait and its signal could read the same bytes differently.
Real<int (*)(pthread_cond_t *, pthread_mutex_t *)> cond_wait{"pthread_cond_wait", cond_version};
Real<int (*)(pthread_cond_t *, pthread_mutex_t *, const timespec *)> cond_timedwait{"pthread_cond_timedwait",
                                                                                    cond_version};
Real<int (*)(pthread_cond_t *, pthread_mutex_t *, clockid_t, const timespec *)> cond_clockwait{
    "pthread_cond_clockwait"};
Real<int (*)(pthread_cond_t *)> cond_signal{"pthread_cond_signal", cond_version};
Real<int (*)(pthread_cond_t *)> cond_broadcast{"pthread_cond_broadcast", cond_version};
Real<int (*)(pthread_cond_t *)> cond_destroy{"pthread_cond_destroy", cond_version};
Real<int (*)(pthread_cond_t *, const pthread_condattr_t *)> cond_init{"pthread_cond_init", cond_version};
} // namespace probe::real

using namespace wire; // the Call enum: CREATE, JOIN, ...
using namespace probe;

namespace probe
{

// A condition wait under the scheduler: the mutex is released and the
// thread waits for a signal (or a spurious wake-up, its deadline or a
// cancellation request), then takes the mutex back, and only then acts on
// a cancellation request, as glibc does.
int scheduled_wait(pthread_mutex_t *mutex, int object, int mutex_object, Call call, long long due,
                   Fields &details)
{
    const int self = thread_index;
    // The real mutex is released as well as the modelled one, so that whichever thread gets the
    // turn next can really lock it.
    real::mutex_unlock.get()(mutex);
    sched::mutex_unlocked(self, mutex_object);
    // The thread is entered as a waiter before it gives up the turn in sched::point, so a signal
    // from the next thread to run finds it and is not lost.
    sched::cond_waiting(self, object);
    sched::point(self, sched::Op::CondWait, calls[call].name, object, due);
    // The outcome is read before the second point below, so time that passes while the thread
    // queues for the mutex cannot turn a signalled or spurious wake-up into a timeout.
    const bool signalled = sched::cond_signalled(self);
    const bool cancelled = sched::must_act_on_cancel(self);
    // A signal outranks a cancellation request, and both outrank the deadline. With due at 500 and
    // now() at 500, an unsignalled, uncancelled wait times out; at 400 it is marked spurious; if
    // signalled, it returns 0 even at 600.
    const bool timed_out = !signalled && !cancelled && due != sched::never && sched::now() >= due;
    if (signalled)
        add_waker(details);
    else if (!timed_out && !cancelled)
        details.word(wire::field::spurious, wire::field::yes);
    // Another thread may hold the mutex by now, so taking it back is a scheduling step of its own.
    // The real lock comes only after this point returns, and the model is told after that.
    sched::point(self, sched::Op::Mutex, calls[call].name, mutex_object);
    real::mutex_lock.get()(mutex);
    sched::mutex_locked(self, mutex_object);
    // Cleanup handlers that run on cancellation expect to own the mutex, so this has to follow the
    // lock.
    act_on_cancel();
    return timed_out ? ETIMEDOUT : 0;
}

} // namespace probe

// The wrappers name their parameters plainly; glibc's declarations use
// reserved names that a definition outside the library must not.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex)
{
    auto real_fn = real::cond_wait.get();
    // The return address must be taken in the wrapper itself; in a helper it would point back into
    // the probe instead of at the caller.
    if (Caller(__builtin_return_address(0)).passes(wire::Family::Cond))
        return real_fn(cond, mutex);
    const int object = object_of(cond, Kind::Cond);
    const int mutex_object = object_of(mutex, Kind::Mutex);
    return synced(
        COND_WAIT, object,
        [&](Fields &details) {
            // The choice is made inside the callback, so a free run goes through synced too, but
            // blocks in the real call.
            return sched::on() ? scheduled_wait(mutex, object, mutex_object, COND_WAIT, sched::never, details)
                               : real_fn(cond, mutex);
        },
        object_name(mutex_object));
}

int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *abstime)
{
    auto real_fn = real::cond_timedwait.get();
    if (Caller(__builtin_return_address(0)).passes(wire::Family::Cond))
        return real_fn(cond, mutex, abstime);
    const int object = object_of(cond, Kind::Cond);
    const int mutex_object = object_of(mutex, Kind::Mutex);
    return synced(
        COND_TIMEDWAIT, object,
        [&](Fields &details) {
            // This call is given no clock, so abstime is read against the one that the condition
            // itself carries.
            return sched::on() ? scheduled_wait(mutex, object, mutex_object, COND_TIMEDWAIT,
                                                deadline(glibc::cond_clock(cond), abstime), details)
                               : real_fn(cond, mutex, abstime);
        },
        object_name(mutex_object));
}

int pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock,
                           const struct timespec *abstime)
{
    auto real_fn = real::cond_clockwait.get();
    if (Caller(__builtin_return_address(0)).passes(wire::Family::Cond))
        return real_fn(cond, mutex, clock, abstime);
    const int object = object_of(cond, Kind::Cond);
    const int mutex_object = object_of(mutex, Kind::Mutex);
    return synced(
        COND_CLOCKWAIT, object,
        [&](Fields &details) {
            // Here the caller names the clock, and the condition's own is not consulted.
            return sched::on() ? scheduled_wait(mutex, object, mutex_object, COND_CLOCKWAIT,
                                                deadline(clock, abstime), details)
                               : real_fn(cond, mutex, clock, abstime);
        },
        object_name(mutex_object));
}

// The check names this one call, where the waits name the whole family. signalled_call receives
// both the real signal and the model's; the false passed to the model asks for one waiter, and
// broadcast passes true for all.
int pthread_cond_signal(pthread_cond_t *cond)
{
    auto real_fn = real::cond_signal.get();
    if (Caller(__builtin_return_address(0)).passes(COND_SIGNAL))
        return real_fn(cond);
    const int object = object_of(cond, Kind::Cond);
    return synced(COND_SIGNAL, object, [&](Fields & /*details*/) {
        return signalled_call(
            COND_SIGNAL, [&] { return real_fn(cond); },
            [&] { sched::cond_signal(thread_index, object, false); });
    });
}

int pthread_cond_broadcast(pthread_cond_t *cond)
{
    auto real_fn = real::cond_broadcast.get();
    if (Caller(__builtin_return_address(0)).passes(COND_BROADCAST))
        return real_fn(cond);
    const int object = object_of(cond, Kind::Cond);
    return synced(COND_BROADCAST, object, [&](Fields & /*details*/) {
        return signalled_call(
            COND_BROADCAST, [&] { return real_fn(cond); },
            [&] { sched::cond_signal(thread_index, object, true); });
    });
}

int pthread_cond_init(pthread_cond_t *cond, const pthread_condattr_t *attr)
{
    auto real_fn = real::cond_init.get();
    if (Caller(__builtin_return_address(0)).passes(wire::Family::Cond))
        return real_fn(cond, attr);
    // Any record of an earlier condition at this address is dropped first, so that the new one
    // does not inherit its identity.
    forget_object(cond, Kind::Cond);
    return real_fn(cond, attr);
}

int pthread_cond_destroy(pthread_cond_t *cond)
{
    auto real_fn = real::cond_destroy.get();
    if (Caller(__builtin_return_address(0)).passes(wire::Family::Cond))
        return real_fn(cond);
    // This is done while the address still belongs to the condition; once the call has returned,
    // the caller may reuse the memory.
    forget_object(cond, Kind::Cond);
    return real_fn(cond);
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
