// The thread lifecycle: a worker's start in the trampoline, its end,
// and the end of the process.

#include "harness/probe/threads.h"
#include "harness/probe/wrap_unseen.h"

#include "harness/probe/calls.h"
#include "harness/probe/faults.h"
#include "harness/probe/glibc.h"
#include "harness/probe/record.h"
#include "harness/probe/scheduler.h"
#include "harness/probe/settings.h"
#include "harness/probe/tables.h"
#include "harness/probe/wrap_memory.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace probe
{

using wire::calls;

namespace
{

// Starts for the first threads, so that creating one allocates nothing.
Start start_slots[max_threads];

// Records how a worker's routine ended. A thread cancelled, or ended by
// pthread_exit, leaves its routine by a forced unwind, which runs this
// object's destructor.
class Ending
{
  public:
    Ending() = default;
    Ending(const Ending &) = delete;
    Ending &operator=(const Ending &) = delete;
    ~Ending()
    {
        if (!returned_) {
            // A pthread_exit, or a cancellation: its cleanup handlers have
            // run in the unwind; the destructors of its keys come next.
            const int call = current_call;
            run_key_destructors();
            Fields details;
            if (exiting)
                details.word(wire::field::how, "exit").pointer(wire::field::result, exit_result);
            else
                details.word(wire::field::how, "cancelled")
                    .word(wire::field::in, call >= 0 ? calls[call].name : "?");
            record(wire::event::end, wire::event::thread, details);
        }
        // The unwind, if any, has reached the start of the thread: the turn
        // passes on.
        if (sched::on()) {
            forget_own_stack(thread_index);
            sched::ended(thread_index);
        }
    }
    void returned(void *result)
    {
        returned_ = true;
        trace(wire::event::end, wire::event::thread);
        Fields details;
        details.word(wire::field::how, "returned").pointer(wire::field::result, result);
        record(wire::event::end, wire::event::thread, details);
    }

  private:
    bool returned_ = false;
};

// For as long as it lives, in a thread that the C++ runtime started for
// the program, the runtime's calls are the program's (in_callback).
class OnBehalf
{
  public:
    explicit OnBehalf(bool on) : on_(on)
    {
        if (on_)
            in_callback++;
    }
    OnBehalf(const OnBehalf &) = delete;
    OnBehalf &operator=(const OnBehalf &) = delete;
    ~OnBehalf()
    {
        if (on_)
            in_callback--;
    }

  private:
    bool on_;
};

} // namespace

Start *start_for(int index)
{
    return index < max_threads ? &start_slots[index] : static_cast<Start *>(std::malloc(sizeof(Start)));
}

void release_start(Start *start)
{
    if (start < start_slots || start >= start_slots + max_threads)
        std::free(start);
}

void *trampoline(void *start_slot)
{
    auto *slot = static_cast<Start *>(start_slot);
    Start start = *slot;
    release_start(slot);
    thread_index = start.index;
    known_thread = true;
    if (start.index < max_threads)
        handles[start.index].store(static_cast<unsigned long>(pthread_self()), std::memory_order_relaxed);
    rng = stream_start(config.seed, start.index);
    if (sched::on()) {
        sched::started(start.index);
        note_own_stack(start.index);
    }
    trace(wire::event::start, wire::event::thread);
    Fields details;
    details.thread(wire::field::creator, start.creator).number(wire::field::tid, gettid());
    record(wire::event::start, wire::event::thread, details);
    Ending ending;
    perturb();
    const OnBehalf on_behalf(start.on_behalf);
    void *result = start.c11 != nullptr
                       ? reinterpret_cast<void *>(static_cast<intptr_t>(start.c11(start.arg)))
                       : start.routine(start.arg);
    run_key_destructors();
    ending.returned(result);
    return result;
}

void on_process_exit()
{
    // The return from main is a scheduling point; an exit call was one
    // already, and a last thread to end has left the schedule.
    if (sched::on() && thread_index == 0 && !called_exit && !exiting)
        sched::point(0, sched::Op::Go, "return from main");
    look_for_unknown_threads();
    Fields details;
    details.number(wire::field::pending, glibc::waiting(stdout))
        .word(wire::field::buffering, glibc::buffering(stdout));
    if (called_exit)
        details.word(wire::field::call, "exit").number(wire::field::status, exit_status);
    else
        // main returned, or the last thread to finish exiting (main too,
        // after its pthread_exit) ends the process as if by exit(0).
        details.word(wire::field::call, thread_index == 0 && !exiting ? "return" : "none");
    record(wire::event::exit, wire::event::process, details);
}

} // namespace probe
