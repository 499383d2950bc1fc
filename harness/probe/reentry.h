// A signal handler runs on the thread that the signal interrupts, at any
// instruction, so a wrapped call that a handler makes can find its own
// thread in the middle of the probe's work: holding the object table's
// lock, or inside the scheduler while it waits for its turn. Waiting there
// for what the interrupted code holds would wait forever, and the
// scheduler's state is half changed.
//
// So each such stretch of the probe's work is marked, per thread, by an
// InProbe that lives across it; a wrapper entered while its thread is
// marked is not the program's own call (Caller): a synchronisation call
// passes straight through to the real function, and anything else is
// recorded with the probe's lock-free writes only. Under the scheduler, the
// wrapper notes that it let a call through unscheduled (note_reentered), so
// that the run is not taken as complete.
#pragma once

#include <atomic>

namespace probe
{

// How many marked stretches of the probe's work the thread is inside.
extern __attribute__((tls_model("initial-exec"))) thread_local int in_probe;

// The start and the end of a marked stretch. A handler on this thread
// must see the mark before the work starts, and until it is done.
inline void mark_in_probe()
{
    in_probe++;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}
inline void unmark_in_probe()
{
    std::atomic_signal_fence(std::memory_order_seq_cst);
    in_probe--;
}

// The same for a scope. Not for a function through which a cancellation
// can unwind at a system call: a destructor gives the function a table of
// its calls, and an unwind from an instruction outside that table ends the
// process.
class InProbe
{
  public:
    InProbe() { mark_in_probe(); }
    InProbe(const InProbe &) = delete;
    InProbe &operator=(const InProbe &) = delete;
    ~InProbe() { unmark_in_probe(); }
};

// Whether the calling thread was interrupted inside the probe's own work.
inline bool reentered()
{
    return in_probe > 0;
}

// Under the scheduler, the calling thread, which holds the turn, takes a
// signal that was sent to it there: its handler runs now. Returns whether
// a handler of the program's ran (not when the signal is ignored, or
// blocked on this thread, when it goes to the process as sent).
bool deliver_signal(int number);

// Under the scheduler, records that a signal held for the calling thread
// was never delivered: it ended first.
void note_undelivered(int number);

// Under the scheduler, records (once per thread) that a handler's call,
// made from return_address, was let through unscheduled.
void note_reentered(const void *return_address);

} // namespace probe
