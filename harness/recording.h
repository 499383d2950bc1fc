// Reading what the probe recorded of one run (PROBE_RECORD), and making of
// it a timeline: the threads, the calls each made, the lines each printed
// and where their bytes went, the cancellations, and how the process
// ended.
//
// The record has one line per event:
//
//   <monotonic ns> <thread> <event> <subject> [key=value]... [text=<bytes>]
//
// thread is "main" or "w1", "w2", ... in order of creation. The events:
//
//   begin process  pid= [seed= delay= max-delay-us=]   the probe is loaded, before main
//   start thread   creator=                            a worker's first moment
//   enter CALL     [details of the call]               a wrapped call begins
//   return CALL    rc= [details of its result]         and returns
//   end thread     how=returned|exit|cancelled         a thread ends: with result= for
//                  [result=] [in=CALL]                 returned and exit, in= for cancelled
//   exit process   pending= buffering= call=           in the thread that ends the process,
//                  [status=]                           before the exit-time flush
//
// In a child process that a thread forks, the thread that goes on there is
// "pid<PID>" (the child's pid), and a thread it starts "pid<PID>.w3"; its
// first event is "start thread creator=w1 forked=PID". The child's exit
// event ends that child, not the program's process.
//
// Under the probe's controlled scheduler (PROBE_SCHEDULER) the times are
// virtual nanoseconds, the begin line says clock=virtual timing=timed|free
// then=RULE, and the file's order is the true order of events at the same
// instant. Three more events come then:
//
//   choose CHOSEN  at=K among=T1,T2,...                a choice among the threads that
//                                                      could go, made at THREAD's point
//   deadlock process                                   no thread can go; then, per thread:
//   waits CALL     [for=THREAD] [object=STREAM]        the call it is blocked in
//   unseen thread  via=clone|pthread_create [from=]    THREAD started a thread outside the
//                                                      schedule (a raw clone, or a library's
//                                                      pthread_create), from= the library
//   unseen thread  how=unstarted                       by thread "?": a thread that the
//                                                      probe did not start ran the
//                                                      program's code
//   unseen process how=forked pid=                     THREAD forked a child, which runs
//                                                      free of the scheduler
//
// and the begin line adds turn= (the address of the word on which threads
// wait for their turn), the start line tid= (the thread's kernel id; main's
// is the pid), for a reader that looks at the threads while the run goes
// on (harness/unseen.h).
// The calls, and how each one fails, blocks, waits or releases, are the
// rows of harness/probe/calls.def; their words are in harness/probe/wire.h.
// The calls: pthread_create (enter detached=0|1, return thread=), pthread_join
// (enter thread=, return result=), pthread_detach and pthread_cancel
// (thread=), pthread_setcancelstate, pthread_setcanceltype and
// pthread_attr_setdetachstate (value=), pthread_attr_init, pthread_exit
// (result=), nanosleep and clock_nanosleep (ns=, return errno= when
// interrupted), sleep and usleep (ns=), the output calls (enter stream=
// text=, the stream being stdout, stderr, other, or fdN for a descriptor;
// return bytes= flushed= pending= buffering=), flockfile
// and funlockfile (stream=), exit (status=), and probe-delay (the probe's
// own delay: kind= ns=). A call that never returns was cancelled there,
// ended the thread, or was under way when the process ended.
//
// The synchronisation calls name their object (enter object=): mutexes
// m1, m2, ..., condition variables c1, semaphores s1, barriers b1,
// read-write locks rw1, once controls o1, by kind in order of first use
// ("?" once the probe's table is full). pthread_mutex_lock, _trylock,
// _timedlock, _clocklock and _unlock; pthread_cond_wait, _timedwait and
// _clockwait (enter mutex=, the mutex it releases while it waits),
// _signal and _broadcast; sem_wait, _trywait, _timedwait, _clockwait and
// _post; pthread_barrier_wait; pthread_rwlock_rdlock, _tryrdlock, _wrlock,
// _trywrlock and _unlock; pthread_once. Under the scheduler the return of
// a call that had to wait names the thread whose release let it go on
// (woken-by=), and a condition wait that woke unsignalled says
// spurious=yes.
//
// Of these, build() works out two relations that the record does not
// always state.
//
// Who held a lock when a thread began to wait for it (Call::holders): the
// other threads that had taken it with no unlock since, by the record's
// order: a lock is taken at the return of a successful lock call (or of a
// condition wait, which takes its mutex back), and given back at the
// return of its unlock or at the entry of a condition wait on it. When
// the lock was free as the wait began, the holder is the first other
// thread to take it during the wait (it came first: under the scheduler, a
// thread switched away at its lock's entry tries the lock only when it
// goes on). A mutex, or a read-write lock taken to write, has one holder
// at a time.
// For a read lock only the writers count. For pthread_once, the thread
// that runs the routine, whose call is the one with calls of its own
// inside it (the routine's); when the routine makes none, the first to
// return under the scheduler, else the first to begin. Under the scheduler
// the order of the record is the true order, and the rule gives the exact
// holder.
//
// Who woke a wait that ended (Call::woken_by and Call::waker). Under the
// scheduler the record names the thread (woken-by=); the waker's call is
// that thread's latest release of the object during the wait. In a free
// run both are inferred by this rule: the waker is the latest release of
// the wait's object by another thread during the wait (it began before
// the wait returned, and the release came after the wait began), where a
// release is
//   a mutex's unlock, or a condition wait's entry, which releases its mutex;
//   a read-write lock's unlock;
//   a condition variable's signal or broadcast;
//   a semaphore's post;
//   another thread's arrival at the barrier (the latest completes the round);
//   the end of the once routine: after the routine's last call, before the
//   return of the pthread_once that ran it.
// A signal, a post and a mutex's release each go to one wait, the first to
// return after them; a broadcast, a barrier's round, a read-write lock's
// unlock and once's routine to every wait they overlap. A wait that failed
// or timed out has no waker, nor has one with no such release during it
// (the lock was free, the semaphore already posted, a condition wait woken
// without a signal).
#pragma once

#include "harness/runner.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace recording
{

struct Event {
    long long ns = 0;    // monotonic time
    std::string thread;  // main, w1, ...
    std::string event;   // begin, start, enter, return, end, exit
    std::string subject; // process, thread, or the call's name
    std::map<std::string, std::string> fields;
    bool has_text = false;
    std::string text; // the bytes, as the program handed them over

    // The field's value, or fallback when it is absent.
    std::string field(const std::string &key, const std::string &fallback = "") const;
    long long number(const std::string &key, long long fallback = 0) const;
};

// Parses a record; lines that are not events (a line cut short by the end
// of the process) are left out. Throws nothing.
std::vector<Event> parse(const std::string &contents);
std::vector<Event> read(const std::string &path);

// How a thread ended.
enum class Ending {
    Returned,     // its routine returned (main: returned from main)
    Exited,       // it called pthread_exit
    Cancelled,    // it was cancelled, inside the call named by Thread::ended_in
    EndedProcess, // it called exit, which ended the process with it
    CutShort,     // it was still running when the process ended
};

const char *to_string(Ending ending);

// One call of a thread; times are nanoseconds from the start of the
// process (the moment the probe was loaded, before main).
struct Call {
    std::string name;
    std::string thread;
    long long begin = 0;
    long long end = -1; // when it returned, was cancelled or was cut short
    bool returned = false;
    bool cancelled = false;                    // the thread was cancelled inside it
    bool cut_short = false;                    // the process ended while it was under way
    std::map<std::string, std::string> args;   // the details of its entry
    std::map<std::string, std::string> result; // the details of its return
    bool has_text = false;
    std::string text; // the line handed to an output call

    // Its events: indexes into Timeline::events.
    size_t enter_event = 0;
    long return_event = -1; // -1 when it never returned

    // Of a synchronisation call (see the rules at the top).
    std::string object;               // the object it acts on: m1, c1, s1, b1, rw1, o1
    std::string mutex;                // a condition wait's mutex, released while it waits
    std::vector<std::string> holders; // a lock's other holders when it began, or once's runner
    std::string woken_by;             // the thread whose release ended the wait
    long waker = -1;                  // that release: an index into Timeline::calls, or -1
    bool inferred = false;            // woken_by and waker come from the rule, not the record
    bool spurious = false;            // a condition wait that woke unsignalled (scheduler)
    bool runs_routine = false;        // the pthread_once that ran the routine

    bool blocking() const; // a join, a sleep, a lock, a wait or the probe's delay
    bool injected() const; // the probe's own delay, or a fault it caused
    long long rc() const;  // the returned value, or -1 when there is none
    // It returned with an error: a thread call's error number, or -1 from a
    // semaphore call (whose errno the record does not hold). A barrier's
    // PTHREAD_BARRIER_SERIAL_THREAD and sleep's seconds left are no error.
    bool failed() const;
    // Whether it returned at its deadline: ETIMEDOUT, or a C11 call's
    // thrd_timedout.
    bool timed_out() const;
    // The name of what it returned as a failure: an error number's
    // ("EAGAIN"), or a C11 code's ("thrd_busy").
    std::string failure_name() const;
};

// Whether the call acts on a synchronisation object, and whether it is one
// of the waits that another thread's release can end.
bool is_sync(const std::string &name);
bool is_wait(const std::string &name);
// Whether the call is an output call, whose text is a line of the record.
bool is_print(const std::string &name);
// Whether the output call is a flush (fflush, fflush_unlocked): it hands
// no text, so it is no line, but it writes out what waits in the buffer.
bool is_flush(const std::string &name);

struct Thread {
    std::string name;            // main, w1, ...
    std::string creator;         // empty for main
    bool detached = false;       // created detached (by its attribute object)
    bool detached_later = false; // pthread_detach was called on it
    long long created = -1;      // when pthread_create returned it
    long long start = -1;        // its first moment
    long long end = -1;          // its last
    Ending ending = Ending::CutShort;
    std::string ended_in; // the call it was cancelled or cut short in, if any
    std::string result;   // what it returned or passed to pthread_exit (0x...)
    std::string joined_by;
    long long joined_at = -1;
    std::vector<size_t> calls; // indexes into Timeline::calls, in order
    // A thread of a child process that the program forked (the record
    // names it "pid<PID>", or "pid<PID>.w3" for one the child started):
    // the child's pid; 0 for the program's own threads.
    long long forked = 0;
};

// Where the bytes of a line went.
enum class Fate {
    WrittenInCall, // out of the program inside the call (a terminal, or unbuffered)
    Flushed,       // kept in the buffer, written by a later call of another line
    FlushedAtExit, // kept in the buffer, written by the exit-time flush
    Lost,          // kept in the buffer, and the process ended without flushing it
    NeverWritten,  // the call never returned: cancelled or cut short inside it
};

const char *to_string(Fate fate);

struct Line {
    size_t call = 0; // index into Timeline::calls
    std::string thread;
    std::string stream; // stdout, stderr, other, or fdN for a descriptor
    std::string text;   // with its line end
    long long handed = 0;
    Fate fate = Fate::NeverWritten;
    long long left = -1;    // when its bytes left the program
    std::string written_by; // the thread whose call wrote them out
};

struct Cancel {
    std::string by;
    std::string target;
    long long requested = 0; // the entry into pthread_cancel
    long long sent = -1;     // its return: the request is made by then
    long long rc = -1;
    long long struck = -1; // when the target was cancelled, if it was
    std::string struck_in; // and inside which call
};

struct ProcessEnd {
    bool recorded = false; // the exit-time handler ran (not for a signal or _exit)
    std::string thread;    // the thread that ended it
    std::string how;       // "return" from main, "exit" call, or "last thread": the last
                           // thread to finish exiting ended it, as if by exit(0)
    long long status = -1; // the value passed to exit, when that ended it
    long long at = -1;     // when it ended (the last recorded moment)
    long pending = 0;      // bytes waiting in stdout's buffer at that moment
    // From the process that ran it, when known (build's Exit).
    bool exited = false;
    int code = -1;
    bool signaled = false;
    int signal = 0;
};

struct Timeline {
    long long origin = 0; // monotonic ns of the start
    long long pid = 0;
    std::string seed, delay; // of a perturbed run
    long long max_delay_us = 0;
    // Under the controlled scheduler: virtual time, its timing (timed or
    // free) and the rule that chose beyond the given schedule.
    // (harness/schedule.h reads its choices and a deadlock's waits.)
    bool virtual_time = false;
    std::string timing, then;
    std::vector<Event> events; // in order of time, times made relative to origin
    std::vector<Thread> threads;
    std::vector<Call> calls;
    std::vector<Line> lines;
    std::vector<Cancel> cancels;
    ProcessEnd end;

    const Thread *thread(const std::string &name) const;
    // The calls named name that thread made, in order.
    std::vector<const Call *> calls_of(const std::string &thread, const std::string &name) const;
    int index_of(const std::string &name) const; // its place in threads, or -1
};

// How the process ended, as the process that ran it saw it when it reaped
// it: the four fields of ProcessEnd that the record cannot hold.
struct Exit {
    bool exited = false; // by exit or return: code is valid
    int code = -1;
    bool signaled = false; // by a signal: signal is valid
    int signal = 0;
};

// How a run of the runner ended.
Exit exit_of(const runner::Outcome &outcome);

// Builds the timeline of a run from its record and, when given, how it
// was seen to end. Throws std::runtime_error when the record is empty.
Timeline build(std::vector<Event> events, const std::optional<Exit> &reaped = std::nullopt);

// Names of the values that the recorded calls take and give.
std::string cancel_state_name(long long value);
std::string cancel_type_name(long long value);
std::string detach_state_name(long long value);
// A thread's result pointer as a learner reads it: "PTHREAD_CANCELED",
// "NULL", "33 (0x21)" for a small integer, else the address.
std::string result_name(const std::string &pointer);
// The POSIX call whose part a C11 call plays ("mtx_unlock":
// "pthread_mutex_unlock"), or the name itself for any other.
std::string posix_role(const std::string &name);
// Whether name is the POSIX or the C11 thread call what ("create",
// "join", "detach", "exit"): pthread_create or thrd_create, ...
bool is_thread_call(const std::string &name, const std::string &what);
// An error number's symbolic name, such as "EAGAIN".
std::string error_name(long long error);

} // namespace recording
