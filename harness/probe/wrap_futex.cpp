// syscall(), for the futex calls that the C++ library's waits inline into
// the program (std::latch, std::barrier, std::counting_semaphore,
// std::atomic<T>::wait and notify_*), and sched_yield, which they spin
// with first. Every other system call goes to the kernel unchanged. The
// rules of a futex word under the scheduler are its model's
// (model_futex.cpp).

#include "harness/probe/intercept.h"
#include "harness/probe/raw.h"
#include "harness/probe/settings.h"
#include "harness/probe/tables.h"
#include "harness/probe/wrap_unseen.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>

#include <cerrno>
#include <climits>
#include <cstdarg>

using namespace wire; // the Call enum: CREATE, JOIN, ...
using namespace probe;

namespace
{

// A futex call's arguments, as syscall() was given them.
struct Futex {
    long args[6];
    const int *word() const { return reinterpret_cast<const int *>(args[0]); }
    int command() const { return static_cast<int>(args[1]) & FUTEX_CMD_MASK; }
    int value() const { return static_cast<int>(args[2]); }
    const timespec *timeout() const { return reinterpret_cast<const timespec *>(args[3]); }
    unsigned bitset() const
    {
        const int c = command();
        return c == FUTEX_WAIT_BITSET || c == FUTEX_WAKE_BITSET ? static_cast<unsigned>(args[5])
                                                                : FUTEX_BITSET_MATCH_ANY;
    }
    bool waits() const { return command() == FUTEX_WAIT || command() == FUTEX_WAIT_BITSET; }
    bool wakes() const { return command() == FUTEX_WAKE || command() == FUTEX_WAKE_BITSET; }
    long kernel() const
    {
        return raw::as_libc(raw::call(SYS_futex, args[0], args[1], args[2], args[3], args[4], args[5]));
    }
};

// When a modelled wait times out, in virtual time: FUTEX_WAIT's timeout is
// a length, FUTEX_WAIT_BITSET's a deadline on the monotonic clock, or on
// the calendar clock with FUTEX_CLOCK_REALTIME.
long long due_of(const Futex &f)
{
    const timespec *t = f.timeout();
    if (t == nullptr)
        return sched::never;
    if (f.command() == FUTEX_WAIT)
        return sched::now() + length_of(t);
    const bool realtime = (static_cast<int>(f.args[1]) & FUTEX_CLOCK_REALTIME) != 0;
    return sched::due_at(realtime ? CLOCK_REALTIME : CLOCK_MONOTONIC, length_of(t));
}

// A wait under the scheduler. The word is read while the thread holds the
// turn: if it no longer holds the expected value the wait never begins
// (EAGAIN), as in the kernel, since a waker may already have seen nobody
// waiting and made no wake.
int scheduled_wait(const Futex &f, int object, Fields &details)
{
    if (f.timeout() != nullptr && !valid_length(f.timeout())) {
        errno = EINVAL;
        return -1;
    }
    if (__atomic_load_n(f.word(), __ATOMIC_SEQ_CST) != f.value()) {
        sched::point(thread_index, sched::Op::Go, calls[FUTEX_WAIT_CALL].name);
        errno = EAGAIN;
        return -1;
    }
    sched::futex_waiting(thread_index, object, f.bitset());
    sched::point(thread_index, sched::Op::Futex, calls[FUTEX_WAIT_CALL].name, object, due_of(f));
    add_waker(details);
    if (sched::futex_woken(thread_index))
        return 0;
    errno = ETIMEDOUT;
    return -1;
}

// A wake under the scheduler: the modelled waiters first, then, for what
// is left of the count, any thread outside the schedule that waits in the
// kernel.
int scheduled_wake(const Futex &f, int object)
{
    sched::point(thread_index, sched::Op::Go, calls[FUTEX_WAKE_CALL].name);
    int woken = sched::futex_wake(thread_index, object, f.value(), f.bitset());
    if (woken < f.value()) {
        Futex rest = f;
        rest.args[2] = f.value() - woken;
        const long more = rest.kernel();
        if (more > 0)
            woken += static_cast<int>(more);
    }
    return woken;
}

long futex(const Futex &f, const Caller &caller)
{
    const bool modelled = f.waits() || f.wakes();
    if (!caller.own() || !modelled) {
        if (caller.scheduled())
            refuse("a futex operation other than wait and wake is not modelled by the scheduler");
        return f.kernel();
    }
    if (f.word() == nullptr) {
        errno = EFAULT;
        return -1;
    }
    const Call call = f.waits() ? FUTEX_WAIT_CALL : FUTEX_WAKE_CALL;
    const int object = object_of(f.word(), Kind::Futex);
    return synced(call, object, [&](Fields &details) -> int {
        if (!sched::on())
            return static_cast<int>(f.kernel());
        return f.waits() ? scheduled_wait(f, object, details) : scheduled_wake(f, object);
    });
}

} // namespace

// The wrappers name their parameters plainly; glibc's declarations use
// reserved names that a definition outside the library must not.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

// syscall() reads six arguments whatever the call, as the C library's own
// does, and returns -1 with errno set on failure.
long syscall(long number, ...)
{
    Futex f{};
    va_list list;
    va_start(list, number);
    for (long &a : f.args)
        a = va_arg(list, long);
    va_end(list);
    if (number != SYS_futex)
        return raw::as_libc(
            raw::call(number, f.args[0], f.args[1], f.args[2], f.args[3], f.args[4], f.args[5]));
    return futex(f, Caller(__builtin_return_address(0)));
}

// Under the scheduler, a point at which every other thread that can go
// comes first; in a free run, the kernel's yield.
int sched_yield()
{
    const Caller caller(__builtin_return_address(0));
    if (!caller.scheduled())
        return static_cast<int>(raw::as_libc(raw::call(SYS_sched_yield)));
    const int outer = enter(SCHED_YIELD, Fields{});
    // A spin may wait for a thread that the scheduler does not know: look
    // at the 1st, 2nd, 4th, 8th, ... yield of the run.
    static unsigned long yields = 0;
    yields++;
    if ((yields & (yields - 1)) == 0)
        look_for_unknown_threads();
    sched::point(thread_index, sched::Op::Yield, calls[SCHED_YIELD].name);
    Fields details;
    details.number(wire::field::rc, 0);
    leave(SCHED_YIELD, outer, 0, details);
    return 0;
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
