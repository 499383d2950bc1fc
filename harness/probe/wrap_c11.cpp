// The C11 threads: thrd_*, mtx_*, cnd_* and call_once. glibc makes them
// over its POSIX calls internally, past the wrappers of those, so they
// have wrappers of their own, on the same models: a C11 thread is started
// by the probe's trampoline like a POSIX one (its int result carried in
// the thread's void *), a mtx_t is a pthread_mutex_t underneath, a cnd_t a
// pthread_cond_t and a once_flag a pthread_once_t. They return the C11
// codes (thrd_success, thrd_busy, thrd_timedout, thrd_error, thrd_nomem),
// which the record keeps as their rc.

#include "harness/probe/intercept.h"
#include "harness/probe/real.h"
#include "harness/probe/tables.h"
#include "harness/probe/threads.h"
#include "harness/probe/waits.h"

#include <pthread.h>
#include <threads.h>

#include <cerrno>
#include <cstdint>

// The real functions of these wrappers, looked up on first use (real.h).
namespace probe::real
{
// The wrapper below calls this one only for a caller that passes; a thread the program creates
// goes through real::create with the probe's trampoline instead.
Real<int (*)(thrd_t *, thrd_start_t, void *)> thrd_create{"thrd_create"};
Real<int (*)(thrd_t, int *)> thrd_join{"thrd_join"};
Real<int (*)(thrd_t)> thrd_detach{"thrd_detach"};
Real<int (*)(const timespec *, timespec *)> thrd_sleep{"thrd_sleep"};
Real<void (*)()> thrd_yield{"thrd_yield"};
Real<int (*)(mtx_t *, int)> mtx_init{"mtx_init"};
Real<void (*)(mtx_t *)> mtx_destroy{"mtx_destroy"};
Real<int (*)(mtx_t *)> mtx_lock{"mtx_lock"};
Real<int (*)(mtx_t *)> mtx_trylock{"mtx_trylock"};
Real<int (*)(mtx_t *, const timespec *)> mtx_timedlock{"mtx_timedlock"};
Real<int (*)(mtx_t *)> mtx_unlock{"mtx_unlock"};
Real<int (*)(cnd_t *)> cnd_init{"cnd_init"};
Real<void (*)(cnd_t *)> cnd_destroy{"cnd_destroy"};
Real<int (*)(cnd_t *, mtx_t *)> cnd_wait{"cnd_wait"};
Real<int (*)(cnd_t *, mtx_t *, const timespec *)> cnd_timedwait{"cnd_timedwait"};
Real<int (*)(cnd_t *)> cnd_signal{"cnd_signal"};
Real<int (*)(cnd_t *)> cnd_broadcast{"cnd_broadcast"};
Real<void (*)(once_flag *, void (*)())> call_once{"call_once"};
} // namespace probe::real

using namespace wire; // the Call enum: THRD_CREATE, MTX_LOCK, ...
using namespace probe;

namespace
{

// A POSIX error number as glibc's C11 calls report it.
int c11_code(int error)
{
    // The cases are the errors that have a C11 code of their own. With glibc's values, ETIMEDOUT
    // becomes thrd_timedout (4), while EDEADLK from a scheduled lock, or EAGAIN from a failed
    // creation, falls to the default and becomes thrd_error (2). Only POSIX results may come
    // through here: the real C11 functions already return these codes, and mapping them twice
    // would garble them.
    switch (error) {
    case 0:
        return thrd_success;
    case EBUSY:
        return thrd_busy;
    case ETIMEDOUT:
        return thrd_timedout;
    case ENOMEM:
        return thrd_nomem;
    default:
        return thrd_error;
    }
}

pthread_mutex_t *posix(mtx_t *mutex)
{
    // This relies on glibc keeping a pthread_mutex_t inside mtx_t, so both names refer to the same
    // address and the same lock state.
    return reinterpret_cast<pthread_mutex_t *>(mutex);
}

// A timespec's instant as a deadline on the C11 calendar clock (TIME_UTC).
long long utc_deadline(const timespec *abstime)
{
    return deadline(CLOCK_REALTIME, abstime);
}

} // namespace

// The wrappers name their parameters plainly; glibc's declarations use
// reserved names that a definition outside the library must not.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

// Starts a C11 thread through the real POSIX creation, so that it begins in the trampoline, which
// finds the C11 routine in its Start. The handle is stored in *thread only on success; on failure
// the caller gets a C11 code and no thread exists.
int thrd_create(thrd_t *thread, thrd_start_t routine, void *arg)
{
    const Caller caller(__builtin_return_address(0));
    if (caller.passes(CREATE))
        return real::thrd_create.get()(thread, routine, arg);
    Fields entry;
    // C11 has no creation attributes, and the real creation below gets a null attr, so the thread
    // always starts joinable.
    entry.number(wire::field::detached, 0);
    // The return type is spelled out because the body returns both an int and thrd_* enumerators,
    // from which a lambda could not deduce a single type.
    const int rc = guarded(THRD_CREATE, caller, entry, 0, Wait{}, [&](Fields &result) -> int {
        // The index is taken before anything can fail, so a failed creation uses it up: if worker
        // 3 cannot be created, the next attempt is worker 4.
        const int index = ++workers_created;
        // The Start is filled with a null POSIX routine and the C11 one in its c11 member, which
        // is how the trampoline tells the two kinds apart. It also carries the creator's index,
        // and on_behalf is true when this call comes from inside a callback, such as a call_once
        // routine.
        Start *start = start_for(index);
        if (start == nullptr)
            return thrd_nomem;
        *start = {nullptr, arg, index, thread_index, routine, in_callback > 0};
        pthread_t made{};
        const int created = real::create.get()(&made, nullptr, trampoline, start);
        if (created != 0) {
            // No thread will take this Start over, so its block is given back here. After a
            // successful creation it must not be released at this point, as the new thread reads
            // it.
            release_start(start);
            return c11_code(created);
        }
        *thread = made;
        // The table has max_threads entries, so a worker with a higher index still runs but its
        // handle is not stored here.
        if (index < max_threads)
            handles[index].store(static_cast<unsigned long>(made), std::memory_order_relaxed);
        if (sched::on())
            sched::created(index, false);
        if (sched::on())
            sched::inherit_mask(index);
        result.thread(wire::field::thread, index);
        return thrd_success;
    });
    perturb();
    return rc;
}

int thrd_join(thrd_t thread, int *result)
{
    const Caller caller(__builtin_return_address(0));
    Fields entry;
    // The handle is turned into an index before the join, since a joined thread's handle is no
    // longer valid and may be reused.
    const int target = index_of(thread);
    entry.thread(wire::field::thread, target);
    return guarded(THRD_JOIN, caller, entry, 0, Wait{sched::Op::Join, target}, [&](Fields &details) {
        // The result is received in a local so that it can be recorded even when the caller passes
        // a null pointer for it.
        int got = 0;
        const int rc = real::thrd_join.get()(thread, &got);
        if (rc == thrd_success) {
            if (result != nullptr)
                *result = got;
            details.number(wire::field::result, got);
        }
        return rc;
    });
}

int thrd_detach(thrd_t thread)
{
    const Caller caller(__builtin_return_address(0));
    Fields entry;
    const int target = index_of(thread);
    entry.thread(wire::field::thread, target);
    return guarded(THRD_DETACH, caller, entry, 0, Wait{}, [&](Fields & /*details*/) {
        const int rc = real::thrd_detach.get()(thread);
        // The scheduler hears of the detach only once the real one has succeeded; a failed one
        // leaves its view of the thread unchanged.
        if (rc == thrd_success && sched::on())
            sched::detached(target);
        return rc;
    });
}

void thrd_exit(int result)
{
    const Caller caller(__builtin_return_address(0));
    Quiet quiet_call(caller);
    Fields entry;
    entry.number(wire::field::result, result);
    // The value that enter returns is dropped, as this call never returns and so has no matching
    // leave.
    enter(THRD_EXIT, entry);
    const bool point = caller.scheduled();
    if (point)
        sched::point(thread_index, sched::Op::Go, calls[THRD_EXIT].name);
    // As glibc's thrd_exit: the int is carried in the thread's void *.
    void *carried = reinterpret_cast<void *>(static_cast<intptr_t>(result));
    // This must come before the real exit, which does not return: it records main's end, or keeps
    // the result for a worker's end to record after the unwind.
    end_thread(point, carried);
    real::thread_exit.get()(carried);
    __builtin_unreachable();
}

int thrd_sleep(const struct timespec *length, struct timespec *remaining)
{
    const Caller caller(__builtin_return_address(0));
    // An invalid length goes to the real function, which reports the error itself; this also keeps
    // length_of below from being given one.
    if (!caller.scheduled() || !valid_length(length))
        return real::thrd_sleep.get()(length, remaining);
    Quiet quiet_call(caller);
    Fields entry;
    entry.number(wire::field::ns, length_of(length));
    const int outer = enter(THRD_SLEEP, entry);
    // The wake-up time is set on the scheduler's clock, and the real thrd_sleep is not called on
    // this path.
    virtual_sleep(THRD_SLEEP, sched::now() + length_of(length));
    // The scheduled sleep runs to its full length, so nothing remains and the result is 0.
    if (remaining != nullptr)
        *remaining = timespec{0, 0};
    Fields result;
    result.number(wire::field::rc, 0);
    leave(THRD_SLEEP, outer, 0, result);
    return 0;
}

void thrd_yield()
{
    const Caller caller(__builtin_return_address(0));
    // Under the scheduler the yield is a scheduling point and the real call is skipped; otherwise
    // the real yield runs and nothing is recorded.
    if (caller.scheduled()) {
        const int outer = enter(THRD_YIELD, Fields());
        sched::point(thread_index, sched::Op::Yield, calls[THRD_YIELD].name);
        left(THRD_YIELD, outer);
        return;
    }
    real::thrd_yield.get()();
}

int mtx_init(mtx_t *mutex, int type)
{
    auto real_fn = real::mtx_init.get();
    if (Caller(__builtin_return_address(0)).passes(wire::Family::Mutex))
        return real_fn(mutex, type);
    // A mutex may be set up at an address where an earlier one lived, so the old object is dropped
    // first and the new mutex does not inherit its state.
    forget_object(mutex, Kind::Mutex);
    const int rc = real_fn(mutex, type);
    // Called for its effect, with the result unused: the mutex gets its object at its
    // initialisation rather than at its first lock.
    object_of(mutex, Kind::Mutex);
    return rc;
}

void mtx_destroy(mtx_t *mutex)
{
    // A call that passes leaves the object table alone, but the real destroy runs in either case.
    if (!Caller(__builtin_return_address(0)).passes(wire::Family::Mutex))
        forget_object(mutex, Kind::Mutex);
    real::mtx_destroy.get()(mutex);
}

int mtx_lock(mtx_t *mutex)
{
    auto real_fn = real::mtx_lock.get();
    if (Caller(__builtin_return_address(0)).passes(MTX_LOCK))
        return real_fn(mutex);
    const int object = object_of(mutex, Kind::Mutex);
    return synced(MTX_LOCK, object, [&](Fields &details) {
        // Only the scheduled branch needs c11_code, since scheduled_lock returns POSIX errors;
        // sched::never means that the lock has no deadline.
        return sched::on() ? c11_code(scheduled_lock(posix(mutex), object, MTX_LOCK, sched::never, details))
                           : real_fn(mutex);
    });
}

int mtx_timedlock(mtx_t *__restrict mutex, const struct timespec *__restrict abstime)
{
    auto real_fn = real::mtx_timedlock.get();
    if (Caller(__builtin_return_address(0)).passes(MTX_TIMEDLOCK))
        return real_fn(mutex, abstime);
    const int object = object_of(mutex, Kind::Mutex);
    return synced(MTX_TIMEDLOCK, object, [&](Fields &details) {
        // The deadline is computed only under the scheduler; the real call takes the timespec as
        // it is.
        return sched::on() ? c11_code(scheduled_lock(posix(mutex), object, MTX_TIMEDLOCK,
                                                     utc_deadline(abstime), details))
                           : real_fn(mutex, abstime);
    });
}

int mtx_trylock(mtx_t *mutex)
{
    auto real_fn = real::mtx_trylock.get();
    if (Caller(__builtin_return_address(0)).passes(MTX_TRYLOCK))
        return real_fn(mutex);
    const int object = object_of(mutex, Kind::Mutex);
    return synced(MTX_TRYLOCK, object, [&](Fields & /*details*/) {
        // The first lambda makes the real attempt, whose C11 code needs no mapping; the second
        // tells the scheduler's model that this thread now holds the mutex.
        return tried_call(
            MTX_TRYLOCK, [&] { return real_fn(mutex); }, [&] { sched::mutex_locked(thread_index, object); });
    });
}

int mtx_unlock(mtx_t *mutex)
{
    auto real_fn = real::mtx_unlock.get();
    if (Caller(__builtin_return_address(0)).passes(MTX_UNLOCK))
        return real_fn(mutex);
    const int object = object_of(mutex, Kind::Mutex);
    return synced(MTX_UNLOCK, object, [&](Fields & /*details*/) {
        // The real unlock and the model's are paired here, so that the scheduler's view of the
        // owner stays in step with the real mutex.
        return scheduled_call(
            MTX_UNLOCK, [&] { return real_fn(mutex); }, [&] { sched::mutex_unlocked(thread_index, object); });
    });
}

int cnd_init(cnd_t *cond)
{
    if (!Caller(__builtin_return_address(0)).passes(wire::Family::Cond))
        forget_object(cond, Kind::Cond);
    return real::cnd_init.get()(cond);
}

void cnd_destroy(cnd_t *cond)
{
    if (!Caller(__builtin_return_address(0)).passes(wire::Family::Cond))
        forget_object(cond, Kind::Cond);
    real::cnd_destroy.get()(cond);
}

int cnd_wait(cnd_t *cond, mtx_t *mutex)
{
    auto real_fn = real::cnd_wait.get();
    if (Caller(__builtin_return_address(0)).passes(CND_WAIT))
        return real_fn(cond, mutex);
    const int object = object_of(cond, Kind::Cond);
    // A wait involves two objects: the condition is the call's subject, and the mutex's name is
    // handed to synced as an extra, because the wait releases the mutex and takes it again.
    const int mutex_object = object_of(mutex, Kind::Mutex);
    return synced(
        CND_WAIT, object,
        [&](Fields &details) {
            return sched::on() ? c11_code(scheduled_wait(posix(mutex), object, mutex_object, CND_WAIT,
                                                         sched::never, details))
                               : real_fn(cond, mutex);
        },
        object_name(mutex_object));
}

int cnd_timedwait(cnd_t *__restrict cond, mtx_t *__restrict mutex, const struct timespec *__restrict abstime)
{
    auto real_fn = real::cnd_timedwait.get();
    if (Caller(__builtin_return_address(0)).passes(CND_TIMEDWAIT))
        return real_fn(cond, mutex, abstime);
    const int object = object_of(cond, Kind::Cond);
    const int mutex_object = object_of(mutex, Kind::Mutex);
    return synced(
        CND_TIMEDWAIT, object,
        [&](Fields &details) {
            // A wait that reaches its deadline comes back as ETIMEDOUT and is returned to the
            // program as thrd_timedout.
            return sched::on() ? c11_code(scheduled_wait(posix(mutex), object, mutex_object, CND_TIMEDWAIT,
                                                         utc_deadline(abstime), details))
                               : real_fn(cond, mutex, abstime);
        },
        object_name(mutex_object));
}

int cnd_signal(cnd_t *cond)
{
    auto real_fn = real::cnd_signal.get();
    if (Caller(__builtin_return_address(0)).passes(CND_SIGNAL))
        return real_fn(cond);
    const int object = object_of(cond, Kind::Cond);
    return synced(CND_SIGNAL, object, [&](Fields & /*details*/) {
        // The last argument of cond_signal tells the two calls apart: false here for a single
        // waiter, true in cnd_broadcast for all of them.
        return signalled_call(
            CND_SIGNAL, [&] { return real_fn(cond); },
            [&] { sched::cond_signal(thread_index, object, false); });
    });
}

int cnd_broadcast(cnd_t *cond)
{
    auto real_fn = real::cnd_broadcast.get();
    if (Caller(__builtin_return_address(0)).passes(CND_BROADCAST))
        return real_fn(cond);
    const int object = object_of(cond, Kind::Cond);
    return synced(CND_BROADCAST, object, [&](Fields & /*details*/) {
        return signalled_call(
            CND_BROADCAST, [&] { return real_fn(cond); },
            [&] { sched::cond_signal(thread_index, object, true); });
    });
}

void call_once(once_flag *flag, void (*routine)())
{
    auto real_fn = real::call_once.get();
    if (Caller(__builtin_return_address(0)).passes(CALL_ONCE)) {
        real_fn(flag, routine);
        return;
    }
    const int object = object_of(flag, Kind::Once);
    synced(CALL_ONCE, object, [&](Fields &details) {
        // Read once, so that the steps after the routine agree with those taken before it.
        const bool scheduled = sched::on();
        bool first = false;
        if (scheduled) {
            // The scheduling point comes before the real call_once, which would block in the C
            // library while another thread is still running the routine.
            sched::point(thread_index, sched::Op::Once, calls[CALL_ONCE].name, object);
            add_waker(details);
            first = sched::once_begin(thread_index, object);
        }
        // A counter rather than a flag, so that a call_once made inside the routine takes it from
        // 1 to 2 and back without ending the outer one. While it is above zero, calls made from
        // the library's frame still count as the program's.
        in_callback++;
        real_fn(flag, routine);
        in_callback--;
        // Only the thread that once_begin chose reports the once as done; without the scheduler,
        // first stays false and neither branch runs.
        if (first)
            sched::once_done(thread_index, object);
        else if (scheduled)
            sched::retried(thread_index); // a once already done changed nothing
        // call_once has no result of its own; this 0 is only what synced receives as the call's
        // return code.
        return 0;
    });
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
