// What every wrapper shares: whose call it is in, the two halves of a
// recorded call, and the patterns of the thread calls and of the
// synchronisation calls, over which the extern "C" wrappers (wrap_*.cpp)
// are short.
//
// One rule says whose call a wrapper is in: the program's own when the
// call returns into the program's code, or when it is made inside a
// routine of the program's that the C library calls back, or inside an
// entry point of the C++ runtime that the program called (wrap_cxx.cpp)
// or in a thread that one started for it (in_callback).
// A call that is not the program's own
//   - is never a scheduling point and never suffers a fault;
//   - passes straight through, unrecorded, when its row's family is a
//     synchronisation object's, or the call is sleep or usleep, or a
//     pthread_create under the scheduler (Caller::passes);
//   - is otherwise recorded, except under the scheduler (Quiet), where its
//     thread may not hold the turn.
#pragma once

#include "harness/probe/calls.h"
#include "harness/probe/faults.h"
#include "harness/probe/record.h"
#include "harness/probe/reentry.h"
#include "harness/probe/scheduler.h"
#include "harness/probe/tables.h"
#include "harness/probe/threads.h"
#include "harness/probe/wire.h"

#include <time.h>

#include <cerrno>

namespace probe
{

using wire::Call;
using wire::calls;

// Finds the program's own code (its executable segments), once, in the
// constructor.
void find_program();
// Whether a return address lies in the program's own code, or the call is
// made inside a routine of the program's that the C library calls back.
bool from_program(const void *return_address);

// Whose call a wrapper is in; made from __builtin_return_address(0). A
// call made by a signal handler that interrupted the probe's own work
// (reentry.h) is never the program's own: it must not wait for what the
// interrupted work holds.
class Caller
{
  public:
    explicit Caller(const void *return_address) : own_(own_call(return_address)) {}
    // The program made the call itself.
    bool own() const { return own_; }
    // The call is a scheduling point: the program's own, under the scheduler.
    bool scheduled() const { return own_ && sched::on(); }
    // Under the scheduler, a call that is not the program's own is made
    // quietly: nothing of it is recorded.
    bool quiet() const { return !own_ && sched::on(); }
    // The call passes straight through to the real function, unrecorded.
    bool passes(Call call) const
    {
        if (own_)
            return false;
        if (wire::synchronises(calls[call].family) || call == wire::SLEEP || call == wire::USLEEP)
            return true;
        return call == wire::CREATE && sched::on(); // a thread outside the schedule
    }
    // The same for a call on a synchronisation object outside the table
    // (its init and destroy calls).
    bool passes(wire::Family family) const { return !own_ && wire::synchronises(family); }

  private:
    static bool own_call(const void *return_address);

    bool own_;
};

// For as long as it lives, nothing is recorded of a wrapped call that the
// program did not make itself, under the scheduler.
class Quiet
{
  public:
    explicit Quiet(const Caller &caller) : on_(caller.quiet())
    {
        if (on_)
            quiet++;
    }
    Quiet(const Quiet &) = delete;
    Quiet &operator=(const Quiet &) = delete;
    ~Quiet()
    {
        if (on_)
            quiet--;
    }

  private:
    bool on_;
};

// The two halves of every wrapped call: the entry (traced with the call's
// first argument where the trace wants it, and recorded with its details)
// and the return (traced with the result, recorded with its details).
// In between, the thread is marked as inside the call, so that a thread
// cancelled there is recorded as such. enter() returns the call that the
// thread was inside before, for leave().
int enter(Call call, const Fields &details, long first_argument = 0);
void leave(Call call, int outer, long result, const Fields &details);
// The return of a call recorded with no details (and not traced).
void left(Call call, int outer);

// What a wrapped call waits for at its scheduling point, if its row says
// it is one.
struct Wait {
    sched::Op op = sched::Op::Go;
    int target = 0;
};

// The pattern of the thread calls that return an error number: entry, the
// scheduling point, a fault if one is due (the call then does nothing and
// leaves errno at EDOM), else the real call, which fills in the details of
// its return.
template <typename Body>
int guarded(Call call, const Caller &caller, const Fields &entry, long first_argument, Wait wait, Body body)
{
    Quiet quiet_call(caller);
    int outer = enter(call, entry, first_argument);
    if (calls[call].point && caller.scheduled())
        sched::point(thread_index, wait.op, calls[call].name, wait.target);
    Fields details;
    int rc = 0;
    if (const Fault *fault = fault_for(call, caller.own())) {
        errno = EDOM;
        rc = fault->error;
        details.word(wire::field::injected, wire::field::yes);
    } else {
        rc = body(details);
    }
    Fields result;
    result.number(wire::field::rc, rc).merge(details);
    leave(call, outer, rc, result);
    return rc;
}

// The pattern of a synchronisation call that the program makes: its entry,
// with the object's name; body(), which holds the scheduling points and the
// call, and fills in the details of its return; and the return.
template <typename Body> int synced(Call call, int object, Body body, const char *mutex_name = nullptr)
{
    Fields entry;
    entry.word(wire::field::object, object_name(object));
    if (mutex_name != nullptr)
        entry.word(wire::field::mutex, mutex_name);
    int outer = enter(call, entry);
    Fields details;
    const int rc = body(details);
    const int error = errno;
    Fields result;
    result.number(wire::field::rc, rc).merge(details);
    if (rc == -1) // the semaphore calls' failure: the reason is in errno
        result.number(wire::field::error, error);
    leave(call, outer, rc, result);
    errno = error;
    return rc;
}

// A call that cannot block: a point where the thread may be switched away
// from, then the call; after() mirrors a success.
template <typename RealCall, typename After> int scheduled_call(Call call, RealCall real_call, After after)
{
    if (sched::on())
        sched::point(thread_index, sched::Op::Go, calls[call].name);
    const int rc = real_call();
    if (rc == 0 && sched::on())
        after();
    return rc;
}

// A try that may fail (trylock, sem_trywait): as scheduled_call, and a
// failure gives way, as a thread that retries it in a loop must.
template <typename RealCall, typename After> int tried_call(Call call, RealCall real_call, After after)
{
    const int rc = scheduled_call(call, real_call, after);
    if (rc != 0 && sched::on())
        sched::retried(thread_index);
    return rc;
}

// A signal or broadcast: as scheduled_call, and it gives way, as a thread
// that signals in a loop until a flag changes must.
template <typename RealCall, typename After> int signalled_call(Call call, RealCall real_call, After after)
{
    const int rc = scheduled_call(call, real_call, after);
    if (sched::on())
        sched::retried(thread_index);
    return rc;
}

// Under the scheduler: the thread whose release let self go on, if it
// had to wait.
void add_waker(Fields &details);

// The virtual time at which a deadline on clock falls, or never.
long long deadline(clockid_t clock, const timespec *abstime);

// A sleep's length: whether it is one, and in nanoseconds.
bool valid_length(const timespec *req);
long long length_of(const timespec *req);

// A sleep under the scheduler does not sleep: the thread waits at its
// point until the virtual clock reaches due, or a cancellation request
// wakes it, and acts on that request here, as inside a real sleep. A
// signal whose handler runs there ends it early: -1 with errno EINTR, and
// what was left of it in left (when not null).
int virtual_sleep(Call call, long long due, long long *left = nullptr);

// Under the scheduler, at a cancellation point that a request found or
// woke: the thread acts on it here and unwinds (the scheduler is told
// first, so that its clean-up handlers' waits are scheduled); else it
// returns.
void act_on_cancel();

} // namespace probe
