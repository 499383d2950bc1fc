// The probe's controlled scheduler: the small core that decides which of a
// program's threads runs, apart from the wrappers that feed it. Its parts:
// the core (core.h, core.cpp: the choices, the threads that can go, the
// virtual clock; no system call; its fairness in fairness.h), the hand-off of the turn (handoff.cpp)
// and one model per kind of object that a thread can wait for (models.h,
// model_*.cpp).
//
// Exactly one thread holds the turn and runs, from one scheduling point to
// its next. At a point the thread says what it is about to do (an op); the
// core then chooses, among the threads that can go, the one that runs next,
// hands it the turn and holds the thread until the turn comes back. A
// thread that cannot go (a join of a live thread, a print while another
// thread holds the stream's lock, a sleep not yet due, a lock that another
// thread holds, a semaphore at zero, a barrier not yet full, a condition
// not signalled) is never chosen.
// Time is virtual: a sleep falls due at now + its length, and the clock
// moves on only when no thread can go.
//
// The core allocates nothing and calls nothing that the probe wraps: its
// waits are raw futex calls, and a held thread has the cancellation signal
// blocked, so that no request can unwind it inside the core. Everything
// here runs on the thread that holds the turn, except started(), which a
// new thread calls before it has been given the turn.
#pragma once

#include "harness/probe/wire.h"

#include <sys/types.h>

#include <climits>

namespace sched
{

constexpr int max_threads = 256;   // threads the core keeps track of
constexpr int max_timers = 16;     // POSIX timers on the virtual clock
constexpr int max_schedule = 4096; // choices a given schedule may name
constexpr int max_streams = 8;     // streams whose lock is tracked
constexpr int max_objects = 256;   // mutexes, conditions, semaphores, ... modelled
constexpr long long never = LLONG_MAX;
// A schedule entry that names the waiter a signal wakes, not a thread that goes.
constexpr int signal_entry = 1 << 16;
// How the process ends when no thread can go, and when the schedule names
// a thread that cannot go at a choice (the probe's refusal).
constexpr int deadlock_status = wire::deadlock_status;
constexpr int mismatch_status = wire::refusal_status;
static_assert(max_threads <= signal_entry, "a thread's number leaves signal_entry's bit clear");

// How virtual time orders the sleeps.
enum class Timing {
    Timed, // a sleep ends when the clock reaches its due time
    Free,  // a sleeping thread may wake at any choice
};

// What chooses beyond the given schedule.
enum class Rule {
    First,  // the first alternative: the current thread if it can go, else the lowest-numbered
    Random, // uniform among the alternatives
    Pct,    // PCT: random priorities with depth - 1 priority change points
};

// What a thread is about to do at its point.
enum class Op {
    Go,    // nothing that can block: it may always go on
    Start, // a new thread, not yet run
    Join,  // pthread_join of target
    Lock,  // a print call or flockfile on stream target
    Sleep, // a sleep until due
    // On the synchronisation object target, each until due when timed:
    Mutex,     // locking a mutex
    CondWait,  // waiting on a condition for a signal (then it locks the mutex)
    Semaphore, // sem_wait
    Barrier,   // waiting at a barrier for its round to complete
    ReadLock,  // a read-write lock, to read
    WriteLock, // and to write
    Once,      // pthread_once while another thread runs the routine
    Futex,     // a futex wait, until a wake of its word
    Spin,      // re-reading memory that nothing changed, until another thread writes it
    Yield,     // sched_yield: it may go on, but every other thread that can comes first (the last Op)
};
constexpr int op_count = static_cast<int>(Op::Yield) + 1;

enum class MutexKind { Normal, ErrorCheck, Recursive };

// What a choice decides.
enum class Choice {
    Thread, // the thread that goes next
    Signal, // the waiter that a pthread_cond_signal wakes
};

// What the core reports, so that the probe can record it.
struct Reporter {
    // spurious: the chosen thread wakes from a condition wait unsignalled.
    void (*choice)(int from, Choice kind, int chosen, int at, const int *among, int count, bool spurious);
    // A deadlock: called once, then waiting() once per blocked thread,
    // then the process is ended. holder: the thread it waits for, or -1.
    void (*deadlock)(int from);
    void (*waiting)(int thread, const char *call, Op op, int target, int holder);
    void (*mismatch)(int from, Choice kind, int at, int wanted, const int *among, int count);
};

struct Settings {
    Timing timing = Timing::Timed;
    Rule rule = Rule::First;
    unsigned long long seed = 0;
    int depth = 1;    // PCT: the bug depth d
    int steps = 100;  // PCT: the choices over which the change points fall
    int spurious = 0; // spurious wake-ups that each thread's condition waits may have in all, each a choice
    int schedule[max_schedule]{};
    int schedule_length = 0;
};

// Parses a schedule ("w1 main w2*3 >w2 w1~") into thread numbers (main is
// 0), signal entries (">w2": the signal wakes w2) flagged with
// signal_entry; "w1~" (w1 wakes spuriously) is the same entry as "w1".
// Returns the count, or -1 with a message in error.
int parse_schedule(const char *text, int *out, int capacity, const char **error);

// Starts the core with the main thread holding the turn.
void start(const Settings &settings, const Reporter &reporter);
bool on();
// In a forked child: the scheduler steps aside for good, and the child
// runs free; the virtual clock stays where the fork found it.
void step_aside();
bool aside();

// The virtual time, in nanoseconds from the start.
long long now();
// What a clock reads in virtual time: the monotonic clocks start at
// 1000 s, the calendar clocks at the start of 2026, whatever the real
// time, so that a run is the same each time.
long long clock_reading(int clock);
// The virtual time at which an absolute deadline on a real clock falls.
long long due_at(int clock, long long deadline_ns);

// The kernel's id of a thread of this process that the scheduler was never
// told of (not main, and no thread that began under it), or 0 when there
// is none, read from /proc/self/task with raw system calls and no
// allocation. A thread already created that has not yet begun counts as
// known. 0 in a forked child, whose one thread is its own.
int unknown_thread();

// The creator, after a successful pthread_create of thread index.
void created(int index, bool detached);
// The creator, after that: the new thread's mask is the creator's, as the
// kernel's is, until the thread itself changes it.
void inherit_mask(int index);
// A new thread's first moment: waits until it is given the turn, and
// takes there the signals held for it.
void started(int index);
// A scheduling point of thread self: what it is about to do, the call's
// name (for a deadlock report), the join target, stream or object, and
// the time at which it may go on in any case (a sleep's end, a timed
// wait's deadline). Returns once self holds the turn and may go on.
void point(int self, Op op, const char *call, int target = 0, long long due = never);
// Signals under the scheduler. A signal sent to a thread (or by the
// process's timer) is pending for it: it can go, and at its next turn it
// takes the signal and runs the handler itself, at its point.
// take_signal: the lowest-numbered signal pending for self (0: none), taken
// off; interrupted: whether self's wait at its last point ended for a
// signal alone (and not for what it waited for, or its deadline).
int take_signal(int self, bool *interrupted);
// A signal for target, a thread that lives: false when it does not.
bool signal_thread(int target, int number);
// Arms the process's real-time timer to fall due at due (never: disarms
// it), then every interval (0: once). Returns what was left of the timer
// before, in nanoseconds (0: it was not armed), and its interval.
long long set_alarm(long long due, long long interval, long long *old_interval);
// What is left of the process's real-time timer, in nanoseconds (0: it is
// not armed), and its interval.
long long alarm_left(long long *interval);
// The POSIX timers on the virtual clock, by number. timer_create: a new
// one that sends signal to the process (-1: none is free). timer_set arms
// it as set_alarm does the process's timer; timer_left reads it.
// timer_overrun: the overrun of its latest delivery. timer_taken: when
// self takes signal, whether a timer sent it, which, and its overrun (the
// expirations that came while it was held).
int timer_create(int signal);
bool timer_known(int timer);
long long timer_set(int timer, long long due, long long interval, long long *old_interval);
long long timer_left(int timer, long long *interval);
int timer_overrun(int timer);
void timer_delete(int timer);
// The signal that timer sent is held for target now (another thread took
// it over from the one it went to): expirations before target takes it
// are its overrun.
void timer_held_for(int timer, int target);
bool timer_taken(int self, int signal, int *timer, int *overrun);
// The signals held for target that it has yet to take (bit n - 1 for
// signal n).
unsigned long long signals_held(int target);
// A signal sent to the whole process: the threads that live, have begun
// and do not block it, by number, in among (capacity max_threads); their
// count. unknown: a thread that lives was left out because its mask could
// not be read. Each thread's mask is read from the kernel, as it stands
// while the thread waits at its point; one that has not begun has the
// mask that its creator had (inherit_mask).
int signal_takers(int number, int *among, bool *unknown);
// Which of the n threads in among a signal sent to the process goes to,
// decided by self, which holds the turn: a choice when n > 1.
int choose_taker(int self, const int *among, int n);
// Whether self's wait at its last point ended for a signal alone: the
// call returns EINTR where the real call would. Asked once.
bool interrupted(int self);

// Whether self, at its last point, had to wait, and the thread whose
// release, post, signal or end let it go on (-1: none, or the clock).
int waker(int self);
// Thread self made a call that changed nothing for it and may be retried
// in a loop (a failed trylock or sem_trywait, a signal or broadcast, a
// pthread_once already done): it gives way, as at a yield, when it made no
// other call since it last gave way (fairness.h).
void retried(int self);
// How many scheduling points self has been at, leaving out its accesses
// to shared memory (a loop that reads the clock and a variable does
// nothing else).
long long points_of(int self);
// self's next point is an access to shared memory.
void accessing(int self);
// Thread self has ended (its routine is done, or main called
// pthread_exit): the turn passes on, and the next thread goes on only once
// self has gone from the kernel.
void ended(int self);
// The word on which every thread that waits for its turn waits (a futex),
// so that a reader of the process's threads can tell those waits from any
// other.
const void *turn_word();

// Cancellation as the program set it, mirrored.
void cancel_requested(int target);
void cancel_state(int self, bool enabled);
void cancel_type(int self, bool asynchronous);
// A deferred request that the thread must act on where it stands now
// (it is inside a cancellation point that a request woke or found).
bool must_act_on_cancel(int self);
// Whether an asynchronous request strikes self as soon as it goes on.
bool async_cancel_strikes(int self);
// self begins to unwind (it acts on a request, or calls pthread_exit):
// from now on no request strikes it, and the blocking calls of its
// clean-up handlers wait at their points as any other thread's do.
void unwinds(int self);

void detached(int target);
void locked(int self, int stream);
void unlocked(int self, int stream);

// The synchronisation objects, mirrored: each call below follows the real
// call that it stands for, made by self while it holds the turn.
void mutex_kind(int mutex, MutexKind kind);
bool mutex_held_by(int mutex, int self);
void mutex_locked(int self, int mutex);
void mutex_unlocked(int self, int mutex);
// self waits on cond: registered as a waiter.
void cond_waiting(int self, int cond);
// Whether self's wait on a condition ended by a signal (not spuriously,
// by its deadline or by a cancellation request).
bool cond_signalled(int self);
void cond_signal(int self, int cond, bool all);
void semaphore_value(int sem, long value);
void semaphore_taken(int sem);
void semaphore_posted(int self, int sem);
// self arrives at barrier; true when it completes the round.
void barrier_count(int barrier, unsigned count);
bool barrier_arrive(int self, int barrier);
// Whether self holds rwlock to write.
bool rwlock_written_by(int rwlock, int self);
void rwlock_locked(int self, int rwlock, bool write);
void rwlock_unlocked(int self, int rwlock);
// Whether self runs a pthread_once routine now (the first to get there).
bool once_begin(int self, int once);
void once_done(int self, int once);
// The thread that ran once's routine was cancelled inside it: the once
// control is back to not done.
void once_abandoned(int once);
// self waits on futex for a wake that matches bitset: registered as a
// waiter. futex_woken: whether a wake ended its latest wait.
void futex_waiting(int self, int futex, unsigned bitset);
bool futex_woken(int self);
// A wake of up to count waiters of futex whose bitset meets bitset; which
// of them, when fewer than all, is a choice. Returns how many it woke.
int futex_wake(int self, int futex, int count, unsigned bitset);

} // namespace sched
