// The thread calls, and exit: creating, joining, detaching and cancelling
// threads, their attributes, their cancellation state, and their end.

#include "harness/probe/intercept.h"
#include "harness/probe/real.h"
#include "harness/probe/tables.h"
#include "harness/probe/threads.h"
#include "harness/probe/wrap_unseen.h"

#include <cerrno>
#include <cstdlib>
#include <pthread.h>

using namespace wire; // the Call enum: CREATE, JOIN, ...
using namespace probe;

namespace
{

int detach_state(const pthread_attr_t *attr)
{
    int state = PTHREAD_CREATE_JOINABLE;
    if (attr != nullptr)
        pthread_attr_getdetachstate(attr, &state);
    return state;
}

} // namespace

namespace probe
{

void end_thread(bool point, void *result)
{
    exiting = true;
    exit_result = result;
    if (thread_index != 0)
        return; // recorded, with its keys' destructors, once the unwind reaches its start
    // main has no such start: its keys' destructors run here, and its end
    // hands the turn on.
    run_key_destructors();
    Fields details;
    details.word(wire::field::how, "exit").pointer(wire::field::result, result);
    record(wire::event::end, wire::event::thread, details);
    if (point)
        sched::ended(0);
}

} // namespace probe

// The wrappers name their parameters plainly; glibc's declarations use
// reserved names that a definition outside the library must not.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *),
                   void *arg) noexcept
{
    const Caller caller(__builtin_return_address(0));
    // Under the scheduler, a thread that the program did not start itself
    // (a sanitizer's, say) runs outside the schedule; one that a library
    // starts for the program is recorded as such.
    if (caller.passes(CREATE)) {
        note_unseen_thread(__builtin_return_address(0), "pthread_create");
        return real::create.get()(thread, attr, routine, arg);
    }
    Fields entry;
    const bool detached = detach_state(attr) == PTHREAD_CREATE_DETACHED;
    entry.number(wire::field::detached, detached ? 1 : 0);
    int rc = guarded(CREATE, caller, entry, 0, Wait{}, [&](Fields &result) {
        const int index = ++workers_created;
        Start *start = start_for(index);
        if (start == nullptr)
            return EAGAIN;
        *start = {routine, arg, index, thread_index, nullptr, in_callback > 0};
        int created = real::create.get()(thread, attr, trampoline, start);
        if (created != 0) {
            release_start(start);
            return created;
        }
        if (index < max_threads)
            handles[index].store(static_cast<unsigned long>(*thread), std::memory_order_relaxed);
        if (sched::on())
            sched::created(index, detached);
        if (sched::on())
            sched::inherit_mask(index);
        result.thread(wire::field::thread, index);
        return 0;
    });
    perturb();
    return rc;
}

int pthread_join(pthread_t thread, void **result)
{
    const Caller caller(__builtin_return_address(0));
    Fields entry;
    const int target = index_of(thread);
    entry.thread(wire::field::thread, target);
    return guarded(JOIN, caller, entry, 0, Wait{sched::Op::Join, target}, [&](Fields &details) {
        // A request that found or woke the joining thread is acted upon here.
        if (caller.scheduled())
            act_on_cancel();
        void *got = nullptr;
        int rc = real::join.get()(thread, &got);
        if (rc == 0) {
            if (result != nullptr)
                *result = got;
            details.pointer(wire::field::result, got);
        }
        return rc;
    });
}

int pthread_detach(pthread_t thread) noexcept
{
    const Caller caller(__builtin_return_address(0));
    Fields entry;
    const int target = index_of(thread);
    entry.thread(wire::field::thread, target);
    return guarded(DETACH, caller, entry, 0, Wait{}, [&](Fields & /*details*/) {
        int rc = real::detach.get()(thread);
        if (rc == 0 && sched::on())
            sched::detached(target);
        return rc;
    });
}

int pthread_attr_init(pthread_attr_t *attr) noexcept
{
    return guarded(ATTR_INIT, Caller(__builtin_return_address(0)), Fields(), 0, Wait{},
                   [&](Fields & /*details*/) { return real::attr_init.get()(attr); });
}

int pthread_attr_setdetachstate(pthread_attr_t *attr, int state) noexcept
{
    Fields entry;
    entry.number(wire::field::value, state);
    return guarded(ATTR_SETDETACHSTATE, Caller(__builtin_return_address(0)), entry, state, Wait{},
                   [&](Fields & /*details*/) { return real::attr_setdetachstate.get()(attr, state); });
}

int pthread_cancel(pthread_t thread)
{
    Fields entry;
    const int target = index_of(thread);
    entry.thread(wire::field::thread, target);
    return guarded(CANCEL, Caller(__builtin_return_address(0)), entry, 0, Wait{}, [&](Fields & /*details*/) {
        // A thread that cancels itself with asynchronous cancellation
        // enabled unwinds inside the real call, so the request is
        // mirrored first.
        if (sched::on() && target == thread_index) {
            sched::cancel_requested(target);
            if (sched::async_cancel_strikes(target))
                sched::unwinds(target);
        }
        int rc = real::cancel.get()(thread);
        if (rc == 0 && sched::on())
            sched::cancel_requested(target);
        return rc;
    });
}

int pthread_setcancelstate(int state, int *old)
{
    Fields entry;
    entry.number(wire::field::value, state);
    return guarded(SETCANCELSTATE, Caller(__builtin_return_address(0)), entry, state, Wait{},
                   [&](Fields & /*details*/) {
                       if (sched::on() && (state == PTHREAD_CANCEL_ENABLE || state == PTHREAD_CANCEL_DISABLE))
                           sched::cancel_state(thread_index, state == PTHREAD_CANCEL_ENABLE);
                       if (sched::on() && sched::async_cancel_strikes(thread_index))
                           sched::unwinds(thread_index); // in the real call
                       return real::setcancelstate.get()(state, old);
                   });
}

int pthread_setcanceltype(int type, int *old)
{
    Fields entry;
    entry.number(wire::field::value, type);
    return guarded(
        SETCANCELTYPE, Caller(__builtin_return_address(0)), entry, type, Wait{}, [&](Fields & /*details*/) {
            if (sched::on() && (type == PTHREAD_CANCEL_ASYNCHRONOUS || type == PTHREAD_CANCEL_DEFERRED))
                sched::cancel_type(thread_index, type == PTHREAD_CANCEL_ASYNCHRONOUS);
            if (sched::on() && sched::async_cancel_strikes(thread_index))
                sched::unwinds(thread_index); // in the real call
            return real::setcanceltype.get()(type, old);
        });
}

void pthread_exit(void *result)
{
    const Caller caller(__builtin_return_address(0));
    Quiet quiet_call(caller);
    Fields entry;
    entry.pointer(wire::field::result, result);
    enter(THREAD_EXIT, entry);
    const bool point = caller.scheduled();
    if (point)
        sched::point(thread_index, sched::Op::Go, calls[THREAD_EXIT].name);
    if (sched::on())
        sched::unwinds(thread_index);
    end_thread(point, result);
    real::thread_exit.get()(result);
    __builtin_unreachable();
}

// Not a scheduling point: the program's own test of a pending request
// only tells the scheduler that the thread unwinds, when it does.
void pthread_testcancel()
{
    if (sched::on() && sched::must_act_on_cancel(thread_index) && Caller(__builtin_return_address(0)).own())
        sched::unwinds(thread_index);
    real::testcancel.get()();
}

void exit(int status) noexcept
{
    const Caller caller(__builtin_return_address(0));
    Fields entry;
    entry.number(wire::field::status, status);
    enter(EXIT, entry);
    if (caller.scheduled())
        sched::point(thread_index, sched::Op::Go, calls[EXIT].name);
    called_exit = true;
    exit_status = status;
    real::exit.get()(status);
    __builtin_unreachable();
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
