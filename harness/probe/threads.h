// Each thread's state in the probe, and the thread lifecycle: a worker
// starts in the probe's trampoline (named, told to the scheduler,
// recorded), and its end is recorded however it comes (a return, a
// pthread_exit, a cancellation's forced unwind).
#pragma once

#include <cstdint>

namespace probe
{

// Per thread: its index (0: main), its random stream, the wrapped call it
// is inside (for a thread cancelled there), and how it is ending.
extern __attribute__((tls_model("initial-exec"))) thread_local int thread_index;
extern __attribute__((tls_model("initial-exec"))) thread_local uint64_t rng;
extern __attribute__((tls_model("initial-exec"))) thread_local int current_call;
extern __attribute__((tls_model("initial-exec"))) thread_local bool exiting;
extern __attribute__((tls_model("initial-exec"))) thread_local bool called_exit;
extern __attribute__((tls_model("initial-exec"))) thread_local int exit_status;
// main, or a thread that the probe's trampoline started: a new thread runs
// a sanitizer's code before the trampoline (its own pthread_attr_init, at
// any moment, even while main waits in a join), and a runtime may start a
// thread of its own. Their calls are none of the program's: they are
// neither traced nor recorded, rather than shown as main's.
extern __attribute__((tls_model("initial-exec"))) thread_local bool known_thread;
// Inside a wrapped call that the program did not make itself, under the
// scheduler: nothing of it is recorded, since its thread may not hold the
// turn.
extern __attribute__((tls_model("initial-exec"))) thread_local int quiet;
// Inside a routine of the program's that the C library calls back (the
// routine of a pthread_once), or inside an entry point of the C++ runtime
// that the program called (wrap_cxx.cpp), or in a thread that such an entry
// point started for the program: a call made from the C library's or the
// runtime's frame, as a tail call at the routine's end makes it, is still
// the program's.
extern __attribute__((tls_model("initial-exec"))) thread_local int in_callback;

// The result that a worker's pthread_exit or thrd_exit gave, which its
// end records once the unwind has reached its start.
extern __attribute__((tls_model("initial-exec"))) thread_local void *exit_result;

// What a new worker starts with: a POSIX routine, or a C11 one (c11
// non-null), whose int result the thread's void * carries.
struct Start {
    void *(*routine)(void *);
    void *arg;
    int index;
    int creator;
    int (*c11)(void *) = nullptr;
    // Created inside a routine or entry point as above: the routine runs
    // the program's code for it (std::thread's, say).
    bool on_behalf = false;
};

// A Start for worker index: one of the fixed slots for the first threads,
// so that creating one allocates nothing, else a block of its own; null
// when none can be had. release_start() gives back a block for a thread
// that could not be created.
Start *start_for(int index);
void release_start(Start *start);

// The routine that every worker the program creates starts in.
void *trampoline(void *start);

// The destructors of the thread-specific data of the keys that the program
// created (pthread_key_create, tss_create), run as glibc runs them at a
// thread's end, but while the thread is still in the schedule, so that
// what they do is the program's like any other code: each non-null value
// is set to null and handed to its destructor, in up to four rounds.
// glibc's own pass then finds nothing left to do.
void run_key_destructors();

// A pthread_exit or thrd_exit of the calling thread with result, once its
// scheduling point (if point) is passed: main's end is recorded here, a
// worker's once the unwind reaches its start.
void end_thread(bool point, void *result);

// At exit, in the thread that ends the process, before the exit-time flush
// of the streams.
void on_process_exit();

} // namespace probe
