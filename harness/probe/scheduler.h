// The probe's controlled scheduler: the small core that decides which of a
// program's threads runs, apart from the wrappers that feed it.
//
// Exactly one thread holds the turn and runs, from one scheduling point to
// its next. At a point the thread says what it is about to do (an op); the
// core then chooses, among the threads that can go, the one that runs next,
// hands it the turn and holds the thread until the turn comes back. A
// thread that cannot go (a join of a live thread, a print while another
// thread holds the stream's lock, a sleep not yet due) is never chosen.
// Time is virtual: a sleep falls due at now + its length, and the clock
// moves on only when no thread can go.
//
// The core allocates nothing and calls nothing that the probe wraps: its
// waits are raw futex calls, and a held thread has the cancellation signal
// blocked, so that no request can unwind it inside the core. Everything
// here runs on the thread that holds the turn, except started(), which a
// new thread calls before it has been given the turn.
#pragma once

#include <sys/types.h>

namespace sched
{

constexpr int max_threads = 256;   // threads the core keeps track of
constexpr int max_schedule = 4096; // choices a given schedule may name
constexpr int max_streams = 8;     // streams whose lock is tracked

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
};

// What the core reports, so that the probe can record it.
struct Reporter {
    void (*choice)(int from, int chosen, int at, const int *among, int count);
    // A deadlock: called once, then waiting() once per blocked thread,
    // then the process is ended.
    void (*deadlock)(int from);
    void (*waiting)(int thread, const char *call, Op op, int target, int holder);
    void (*mismatch)(int from, int at, int wanted, const int *among, int count);
};

struct Settings {
    Timing timing = Timing::Timed;
    Rule rule = Rule::First;
    unsigned long long seed = 0;
    int depth = 1;   // PCT: the bug depth d
    int steps = 100; // PCT: the choices over which the change points fall
    int schedule[max_schedule]{};
    int schedule_length = 0;
};

// Parses a schedule ("w1 main w2*3") into thread numbers (main is 0).
// Returns the count, or -1 with a message in error.
int parse_schedule(const char *text, int *out, int capacity, const char **error);

// Starts the core with the main thread holding the turn. The origins are
// the real clocks' readings at the start, for absolute deadlines.
void start(const Settings &settings, const Reporter &reporter);
bool on();

// The virtual time, in nanoseconds from the start.
long long now();
// The virtual time at which an absolute deadline on a real clock falls.
long long due_at(int clock, long long deadline_ns);

// The creator, after a successful pthread_create of thread index.
void created(int index, bool detached);
// A new thread's first moment: waits until it is given the turn.
void started(int index);
// A scheduling point of thread self: what it is about to do, the call's
// name (for a deadlock report), and the join target, stream or due time.
// Returns once self holds the turn and may go on.
void point(int self, Op op, const char *call, int target = 0, long long due = 0);
// Thread self has ended (its routine is done, or main called
// pthread_exit): the turn passes on, and the next thread goes on only once
// self has gone from the kernel.
void ended(int self);

// Cancellation as the program set it, mirrored.
void cancel_requested(int target);
void cancel_state(int self, bool enabled);
void cancel_type(int self, bool asynchronous);
// A deferred request that the thread must act on where it stands now
// (it is inside a cancellation point that a request woke or found).
bool must_act_on_cancel(int self);

void detached(int target);
void locked(int self, int stream);
void unlocked(int self, int stream);

} // namespace sched
