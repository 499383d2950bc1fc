// The scheduler core's state and its few entry points for the hand-off
// (handoff.cpp) and the object models (model_*.cpp): which threads can go,
// the choice among them and the virtual clock. It makes no system call,
// so that a test can drive it in-process; the hand-off gives the turn to
// the thread it chooses.
//
// Everything here runs on the thread that holds the turn.
#pragma once

#include "harness/probe/scheduler.h"

#include <cstdint>

namespace sched::core
{

// The thread at its point, as the core sees it.
struct Slot {
    bool live = false;  // created and not yet ended
    bool ended = false; // its routine is done
    bool detached = false;
    Op op = Op::Go;
    const char *call = "";
    int target = 0;
    long long due = never;
    bool blocked = false;  // it had to wait at its point
    int waker = -1;        // who let it go on
    int spurious_left = 0; // spurious wake-ups its condition wait may still have
    // Free timing: how often a thread whose sleep was due later woke first,
    // while this one could go or slept on.
    int overtaken = 0;
    bool cancel_enabled = true;
    bool cancel_async = false;
    bool cancel_pending = false;
    // It unwinds (a request acted on, or pthread_exit): as in glibc, no
    // request strikes it again, so the points of its clean-ups wait as
    // any other thread's do.
    bool unwinding = false;
    long long priority = 0; // PCT
    // Signals sent to it under the scheduler that it has yet to take (bit
    // n - 1 for signal n): it can go, to run their handlers.
    unsigned long long pending = 0;
    // Its wait at its last point ended for a signal alone.
    bool interrupted = false;
    long long points = 0;   // the points it has been at
    long long accesses = 0; // of them, accesses to shared memory
};

// A POSIX timer on the virtual clock (timer_create with SIGEV_SIGNAL):
// when it falls due, then how often again (0: once), the signal it sends,
// and the expirations that came while its signal was still held (its
// overrun).
struct Timer {
    bool used = false;
    long long due = never;
    long long interval = 0;
    int signal = 0;
    int target = -1; // the thread its signal is held for (-1: none)
    int overrun = 0;
    int last_overrun = 0; // the overrun of its latest delivery
};

struct Core {
    bool on = false;
    bool aside = false; // a forked child's: it runs free
    Settings settings;
    Reporter reporter{};
    // Ends the process with a status: a deadlock, or a schedule that does
    // not fit. It does not return.
    void (*stop)(int status) = nullptr;
    Slot slots[max_threads]{};
    int threads = 1; // slots in use: main and every worker created
    long long clock = 0;
    // The process's real-time timer (alarm, setitimer): when it falls due
    // on the virtual clock, and then how often again (0: once).
    long long alarm_due = never;
    long long alarm_interval = 0;
    Timer timers[max_timers]{};         // the POSIX timers on the virtual clock
    int choices = 0;                    // made so far, counting only those with alternatives
    long long origin[4] = {0, 0, 0, 0}; // what the clocks read at the start
    uint64_t rng = 0;
    int change_points[max_schedule]{}; // PCT: the choices at which a priority drops
    int change_count = 0;
};

extern Core core;

// Starts the core with the main thread holding the turn.
void begin(const Settings &settings, const Reporter &reporter, void (*stop)(int status));
// Thread self is at a point: what it is about to do. Returns the thread
// that goes next (self, or another, to which the turn is to be handed).
int arrive(int self, Op op, const char *call, int target, long long due);
// The thread that has just been given the turn goes on from its point.
void resume(int self);
// Thread self has ended: the thread that goes next, or -1 when every
// thread has ended.
int leave(int self);

// The threads that can go now, in the order of the alternatives (from
// first if it can go on, then the others by number, then those that may
// wake from a condition wait unsignalled); their count.
int alternatives(int from, int *among);
// The same, with fairly false: leaving aside the priorities of fairness
// (fairness.h), for when they would leave no thread to go.
int collect(int from, int *among, bool fairly);
// Whether thread i can go now; whether it waits for time alone (a sleep,
// or a timed wait whose condition is not met).
bool can_go(int i);
bool waits_for_time(int i);
// Makes a choice among n alternatives (n >= 2), reports it and counts it.
int decide(int from, Choice kind, const int *among, int n);

// Whether a request to cancel s is pending and enabled.
inline bool cancel_strikes(const Slot &s)
{
    return s.cancel_enabled && s.cancel_pending && !s.unwinding;
}

// Whether an asynchronous request strikes s as soon as it goes on.
inline bool async_cancel_strikes(const Slot &s)
{
    return s.cancel_async && cancel_strikes(s);
}

} // namespace sched::core
