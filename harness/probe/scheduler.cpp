// The core of the controlled scheduler: which threads can go, the choice
// among them, the virtual clock, and the handing on of the turn.

#include "scheduler.h"

#include "harness/probe/schedule_text.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace sched
{

namespace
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
    bool blocked = false;     // it had to wait at its point
    int waker = -1;           // who let it go on
    bool signalled = false;   // its condition wait was signalled
    int spurious_left = 0;    // spurious wake-ups its condition wait may still have
    long long wait_order = 0; // when its condition wait began, for the order of waiters
    unsigned round = 0;       // the barrier round it waits to see completed
    // Free timing: how often a thread whose sleep was due later woke first,
    // while this one could go or slept on.
    int overtaken = 0;
    bool cancel_enabled = true;
    bool cancel_async = false;
    bool cancel_pending = false;
    long long priority = 0; // PCT
    std::atomic<int> tid{0};
};

struct Stream {
    int holder = -1;
    int count = 0;
    int last_releaser = -1;
};

// A mutex, condition, semaphore, barrier, read-write lock or once control.
struct Object {
    MutexKind kind = MutexKind::Normal;
    int holder = -1; // a mutex's holder, a read-write lock's writer
    int count = 0;   // a recursive mutex's depth
    int readers = 0;
    long value = 0; // a semaphore's
    unsigned barrier_count = 0;
    unsigned arrived = 0;
    unsigned round = 0;
    int once_state = 0; // 0 not begun, 1 under way, 2 done
    int once_runner = -1;
    int last_releaser = -1;
};

struct Core {
    bool on = false;
    Settings settings;
    Reporter reporter{};
    Slot slots[max_threads]{};
    int threads = 1; // slots in use: main and every worker created
    Stream streams[max_streams];
    Object objects[max_objects]{};
    long long waits = 0; // condition waits begun, for their order
    long long clock = 0;
    int choices = 0;                    // made so far, counting only those with alternatives
    long long origin[4] = {0, 0, 0, 0}; // what the clocks read at the start
    unsigned long long rng = 0;
    int change_points[max_schedule]{}; // PCT: the choices at which a priority drops
    int change_count = 0;
    pid_t pid = 0;
    int gone = 0; // a thread's kernel id that the next thread waits to see gone
};

Core core;

// The thread that holds the turn, or -1 when none does.
std::atomic<int> turn{0};

// The cancellation signal, which glibc keeps out of the masks that its own
// calls set.
constexpr int sigcancel = 32;

void mask_cancel(int how)
{
    unsigned long long set = 1ULL << (sigcancel - 1);
    syscall(SYS_rt_sigprocmask, how, &set, nullptr, sizeof set);
}

void futex_wait(std::atomic<int> *word, int expected)
{
    syscall(SYS_futex, reinterpret_cast<int *>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_all(std::atomic<int> *word)
{
    syscall(SYS_futex, reinterpret_cast<int *>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void hand_to(int next)
{
    turn.store(next, std::memory_order_release);
    futex_wake_all(&turn);
}

void wait_for_turn(int self)
{
    for (;;) {
        const int holder = turn.load(std::memory_order_acquire);
        if (holder == self)
            return;
        futex_wait(&turn, holder);
    }
}

// Whether the main thread (the thread group's leader, which stays as a
// zombie while other threads run) has exited.
bool leader_gone(pid_t pid)
{
    char path[64] = "/proc/self/task/";
    char digits[16];
    int n = 0;
    for (pid_t v = pid; v > 0 && n < 15; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    size_t at = std::strlen(path);
    while (n > 0)
        path[at++] = digits[--n];
    std::memcpy(path + at, "/stat", 6);
    const long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    char stat[256];
    const long got = syscall(SYS_read, fd, stat, sizeof stat - 1);
    syscall(SYS_close, fd);
    if (got <= 0)
        return true;
    stat[got] = '\0';
    const char *paren = std::strrchr(stat, ')');
    return paren == nullptr || paren[1] == '\0' || paren[2] == 'Z' || paren[2] == 'X';
}

bool gone(pid_t tid)
{
    if (tid == core.pid)
        return leader_gone(tid);
    return syscall(SYS_tgkill, core.pid, tid, 0) != 0 && errno == ESRCH;
}

// A thread that ended hands on the turn before it has finished exiting;
// whoever gets the turn next waits until it has, so that the order in which
// threads leave the process is the schedule's.
void wait_until_gone()
{
    if (core.gone == 0)
        return;
    const int saved = errno;
    for (int tries = 0; !gone(core.gone); tries++) {
        if (tries < 100) {
            syscall(SYS_sched_yield);
        } else {
            timespec pause{0, 50000};
            syscall(SYS_nanosleep, &pause, nullptr);
        }
    }
    errno = saved;
    core.gone = 0;
}

uint64_t next_random()
{
    core.rng += 0x9E3779B97F4A7C15ULL;
    uint64_t x = core.rng;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
    return x ^ (x >> 31);
}

bool cancel_strikes(const Slot &s)
{
    return s.cancel_enabled && s.cancel_pending;
}

bool joinable_now(int i, int t)
{
    // A join of itself, of a detached or unknown thread, or of one that has
    // ended returns at once, with the target's result or an error.
    return t < 0 || t >= core.threads || t == i || core.slots[t].detached || !core.slots[t].live;
}

// Whether what thread i waits for at its point is there, leaving time and
// cancellation aside.
bool satisfied(int i)
{
    const Slot &s = core.slots[i];
    const Object &o =
        core.objects[s.op >= Op::Mutex && s.target >= 0 && s.target < max_objects ? s.target : 0];
    switch (s.op) {
    case Op::Go:
    case Op::Start:
        return true;
    case Op::Join:
        return joinable_now(i, s.target);
    case Op::Lock: {
        const Stream &st = core.streams[s.target];
        return st.count == 0 || st.holder == i;
    }
    case Op::Sleep:
        return false;
    case Op::Mutex:
        return o.holder == -1 || (o.holder == i && o.kind != MutexKind::Normal);
    case Op::CondWait:
        return s.signalled;
    case Op::Semaphore:
        return o.value > 0;
    case Op::Barrier:
        return o.round != s.round;
    case Op::ReadLock:
        return o.holder == -1 || o.holder == i; // readers go before waiting writers
    case Op::WriteLock:
        return (o.holder == -1 && o.readers == 0) || o.holder == i;
    case Op::Once:
        return o.once_state != 1 || o.once_runner == i;
    }
    return false;
}

// The waits that a cancellation request ends: those of cancellation points.
bool cancellable(Op op)
{
    return op == Op::Join || op == Op::Sleep || op == Op::CondWait || op == Op::Semaphore;
}

bool can_go(int i)
{
    const Slot &s = core.slots[i];
    if (!s.live)
        return false;
    if (s.cancel_enabled && s.cancel_async && s.cancel_pending)
        return true; // it is cancelled as soon as it goes on
    if (satisfied(i))
        return true;
    if (cancellable(s.op) && cancel_strikes(s))
        return true;
    if (s.due != never)
        return core.settings.timing == Timing::Free || core.clock >= s.due;
    return false;
}

// Whether thread i waits for time alone: a sleep, or a timed wait whose
// condition is not met.
bool waits_for_time(int i)
{
    const Slot &s = core.slots[i];
    return s.live && s.due != never && !satisfied(i) && !cancel_strikes(s);
}

// Free timing lets a thread be late, but not forever: a thread that can go
// (or whose sleep was due first) may be overtaken by at most max_overtaken
// wake-ups of threads whose sleeps were due after. Without a bound, the
// first-thread rule would keep waking a thread that sleeps in a loop while
// another waits its turn, and a search would never end.
constexpr int max_overtaken = 2;

// Whether a wake-up of thread i from a sleep would overtake thread j.
bool overtakes(int i, int j)
{
    if (j == i || !can_go(j))
        return false;
    return !waits_for_time(j) || core.slots[j].due < core.slots[i].due;
}

bool eligible(int i)
{
    if (!can_go(i))
        return false;
    if (core.settings.timing != Timing::Free || !waits_for_time(i))
        return true;
    for (int j = 0; j < core.threads; j++)
        if (overtakes(i, j) && core.slots[j].overtaken >= max_overtaken)
            return false;
    return true;
}

// Whether thread i may wake from its condition wait unsignalled.
bool may_wake_spuriously(int i, int from)
{
    const Slot &s = core.slots[i];
    return i != from && s.live && s.op == Op::CondWait && s.spurious_left > 0 && !can_go(i);
}

// The threads that can go, in the order of the alternatives: from first if
// it can go on, then the others by number, then those that may wake from a
// condition wait unsignalled. Those come only beside a thread that can go:
// nothing makes a spurious wake-up happen, so a process whose only way on
// is one has a thread that may wait forever.
int alternatives(int from, int *among)
{
    int n = 0;
    if (from >= 0 && eligible(from))
        among[n++] = from;
    for (int i = 0; i < core.threads; i++)
        if (i != from && eligible(i))
            among[n++] = i;
    if (n == 0)
        return 0;
    for (int i = 0; i < core.threads; i++)
        if (may_wake_spuriously(i, from))
            among[n++] = i;
    return n;
}

// Moves the clock on to the earliest sleep or deadline; false when no
// thread has one.
bool advance_clock()
{
    long long earliest = never;
    for (int i = 0; i < core.threads; i++) {
        const Slot &s = core.slots[i];
        if (s.live && s.due < earliest)
            earliest = s.due;
    }
    if (earliest == never)
        return false;
    if (earliest > core.clock)
        core.clock = earliest;
    return true;
}

// The thread that a blocked thread waits for, or -1.
int holder_of(const Slot &s)
{
    switch (s.op) {
    case Op::Join:
        return s.target;
    case Op::Lock:
        return core.streams[s.target].holder;
    case Op::Mutex:
    case Op::ReadLock:
    case Op::WriteLock:
        return core.objects[s.target].holder;
    case Op::Once:
        return core.objects[s.target].once_runner;
    default:
        return -1;
    }
}

[[noreturn]] void deadlock(int from)
{
    core.reporter.deadlock(from);
    for (int i = 0; i < core.threads; i++) {
        const Slot &s = core.slots[i];
        if (!s.live)
            continue;
        core.reporter.waiting(i, s.call, s.op, s.target, holder_of(s));
    }
    // A deadlocked process would hang; what waits in its buffers is never
    // written.
    syscall(SYS_exit_group, 99);
    __builtin_unreachable();
}

int pick_pct(int from, const int *among, int n)
{
    for (int c = 0; c < core.change_count; c++)
        if (core.change_points[c] == core.choices && from >= 0)
            core.slots[from].priority = c + 1;
    int best = among[0];
    for (int k = 1; k < n; k++)
        if (core.slots[among[k]].priority > core.slots[best].priority)
            best = among[k];
    return best;
}

int pick(int from, Choice kind, const int *among, int n)
{
    const Settings &s = core.settings;
    if (core.choices < s.schedule_length) {
        const int entry = s.schedule[core.choices];
        const int wanted = entry & ~signal_entry;
        const bool signal = (entry & signal_entry) != 0;
        for (int k = 0; k < n; k++)
            if (among[k] == wanted && signal == (kind == Choice::Signal))
                return wanted;
        core.reporter.mismatch(from, kind, core.choices, entry, among, n);
        syscall(SYS_exit_group, 125);
        __builtin_unreachable();
    }
    switch (s.rule) {
    case Rule::First:
        return among[0];
    case Rule::Random:
        return among[next_random() % static_cast<uint64_t>(n)];
    case Rule::Pct:
        return pick_pct(from, among, n);
    }
    return among[0];
}

// Whether thread i, if it went on now, would wake from a condition wait
// that nothing ended.
bool wakes_spuriously(int i)
{
    const Slot &s = core.slots[i];
    return s.op == Op::CondWait && !s.signalled && !cancel_strikes(s) &&
           (s.due == never || (core.settings.timing == Timing::Timed && core.clock < s.due));
}

// The thread that goes next, or -1 when every thread has ended.
int choose(int from)
{
    int among[max_threads];
    int n = alternatives(from, among);
    if (n == 0 && core.settings.timing == Timing::Timed && advance_clock())
        n = alternatives(from, among);
    if (n == 0) {
        for (int i = 0; i < core.threads; i++)
            if (core.slots[i].live)
                deadlock(from);
        return -1;
    }
    if (n == 1)
        return among[0];
    const int chosen = pick(from, Choice::Thread, among, n);
    core.reporter.choice(from, Choice::Thread, chosen, core.choices, among, n, wakes_spuriously(chosen));
    core.choices++;
    return chosen;
}

// The thread whose release let a blocked thread go on.
int releaser_of(const Slot &s)
{
    switch (s.op) {
    case Op::Join:
        return s.target;
    case Op::Lock:
        return core.streams[s.target].last_releaser;
    case Op::CondWait:
        return s.signalled ? s.waker : -1;
    case Op::Mutex:
    case Op::Semaphore:
    case Op::Barrier:
    case Op::ReadLock:
    case Op::WriteLock:
    case Op::Once:
        return core.objects[s.target].last_releaser;
    default:
        return -1;
    }
}

// The thread that has just been given the turn goes on from its point.
void resume(int self)
{
    wait_until_gone();
    Slot &s = core.slots[self];
    const bool met = satisfied(self);
    if (s.op == Op::CondWait && !met && s.spurious_left > 0 && wakes_spuriously(self))
        s.spurious_left--;
    if (s.due != never && !met && !cancel_strikes(s) && s.due > core.clock && !wakes_spuriously(self))
        core.clock = s.due; // free timing: it wakes late, never early
    if (core.settings.timing == Timing::Free && waits_for_time(self))
        for (int j = 0; j < core.threads; j++)
            if (overtakes(self, j))
                core.slots[j].overtaken++;
    s.overtaken = 0;
    s.waker = s.blocked && met ? releaser_of(s) : -1;
    s.op = Op::Go;
}

int clock_slot(int clock)
{
    switch (clock) {
    case CLOCK_REALTIME:
        return 1;
    case CLOCK_BOOTTIME:
        return 2;
    case CLOCK_TAI:
        return 3;
    default:
        return 0; // the monotonic clocks and every other
    }
}

constexpr long long monotonic_origin = 1000LL * 1000000000LL;
constexpr long long calendar_origin = 1767225600LL * 1000000000LL; // 2026-01-01T00:00:00Z
constexpr long long tai_offset = 37LL * 1000000000LL;

} // namespace

int parse_schedule(const char *text, int *out, int capacity, const char **error)
{
    int n = 0;
    const char *too = nullptr;
    const char *begin = nullptr;
    const char *end = nullptr;
    const auto read = schedule_text::parse(
        text,
        [&](const schedule_text::Word &w) {
            if (w.thread >= max_threads) {
                too = "a thread number in the schedule is too large";
                return false;
            }
            if (n + w.repeat > capacity) {
                too = "the schedule is too long";
                return false;
            }
            for (long r = 0; r < w.repeat; r++)
                out[n++] = w.thread | (w.signal ? signal_entry : 0);
            return true;
        },
        &begin, &end);
    switch (read) {
    case schedule_text::Error::None:
        break;
    case schedule_text::Error::NotAThread:
        *error = "the schedule names something other than main, w1, w2, ...";
        return -1;
    case schedule_text::Error::BadRepeat:
        *error = "a repetition in the schedule is not a positive number";
        return -1;
    }
    if (too != nullptr) {
        *error = too;
        return -1;
    }
    return n;
}

void start(const Settings &settings, const Reporter &reporter)
{
    core.settings = settings;
    core.reporter = reporter;
    core.pid = static_cast<pid_t>(syscall(SYS_getpid));
    // Fixed readings, so that a run that prints the time prints the same
    // each time: the monotonic clocks start at 1000 s, the calendar at the
    // start of 2026.
    core.origin[0] = monotonic_origin;
    core.origin[1] = calendar_origin;
    core.origin[2] = monotonic_origin;
    core.origin[3] = calendar_origin + tai_offset;
    core.rng = settings.seed;
    if (settings.rule == Rule::Pct) {
        const int steps = settings.steps > 0 ? settings.steps : 1;
        for (int c = 0; c + 1 < settings.depth && c < max_schedule; c++)
            core.change_points[core.change_count++] =
                static_cast<int>(next_random() % static_cast<uint64_t>(steps));
    }
    Slot &main_slot = core.slots[0];
    main_slot.live = true;
    main_slot.spurious_left = settings.spurious;
    main_slot.tid.store(core.pid);
    main_slot.priority = settings.depth + static_cast<long long>(next_random() >> 2);
    turn.store(0);
    core.on = true;
}

bool on()
{
    return core.on;
}

long long now()
{
    return core.clock;
}

long long clock_reading(int clock)
{
    return core.origin[clock_slot(clock)] + core.clock;
}

long long due_at(int clock, long long deadline_ns)
{
    return deadline_ns - core.origin[clock_slot(clock)];
}

void created(int index, bool detached)
{
    if (index >= max_threads)
        return;
    Slot &s = core.slots[index];
    s.live = true;
    s.detached = detached;
    s.op = Op::Start;
    s.call = "start";
    s.spurious_left = core.settings.spurious;
    s.priority = core.settings.depth + static_cast<long long>(next_random() >> 2);
    if (index >= core.threads)
        core.threads = index + 1;
}

void started(int index)
{
    if (index >= max_threads)
        return;
    core.slots[index].tid.store(static_cast<int>(syscall(SYS_gettid)));
    wait_for_turn(index);
    resume(index);
}

void point(int self, Op op, const char *call, int target, long long due)
{
    if (self >= max_threads)
        return;
    Slot &s = core.slots[self];
    s.op = op;
    s.call = call;
    s.target = target;
    s.due = due;
    s.blocked = !satisfied(self);

    const int next = choose(self);
    if (next != self) {
        mask_cancel(SIG_BLOCK);
        hand_to(next);
        wait_for_turn(self);
    }
    resume(self);
    if (next != self)
        mask_cancel(SIG_UNBLOCK); // a pending asynchronous request strikes here
}

void ended(int self)
{
    if (self >= max_threads)
        return;
    Slot &s = core.slots[self];
    s.live = false;
    s.ended = true;
    const int next = choose(self);
    core.gone = s.tid.load();
    hand_to(next);
}

void cancel_requested(int target)
{
    if (target >= 0 && target < core.threads)
        core.slots[target].cancel_pending = true;
}

void cancel_state(int self, bool enabled)
{
    if (self < max_threads)
        core.slots[self].cancel_enabled = enabled;
}

void cancel_type(int self, bool asynchronous)
{
    if (self < max_threads)
        core.slots[self].cancel_async = asynchronous;
}

bool must_act_on_cancel(int self)
{
    return self < max_threads && cancel_strikes(core.slots[self]) && !core.slots[self].cancel_async;
}

void detached(int target)
{
    if (target >= 0 && target < core.threads)
        core.slots[target].detached = true;
}

void locked(int self, int stream)
{
    Stream &st = core.streams[stream];
    st.holder = self;
    st.count++;
}

void unlocked(int self, int stream)
{
    Stream &st = core.streams[stream];
    if (st.holder == self && st.count > 0 && --st.count == 0) {
        st.holder = -1;
        st.last_releaser = self;
    }
}

void mutex_kind(int mutex, MutexKind kind)
{
    if (mutex >= 0 && mutex < max_objects)
        core.objects[mutex].kind = kind;
}

bool mutex_held_by(int mutex, int self)
{
    return mutex >= 0 && mutex < max_objects && core.objects[mutex].holder == self;
}

void mutex_locked(int self, int mutex)
{
    Object &o = core.objects[mutex];
    o.holder = self;
    o.count++;
}

void mutex_unlocked(int self, int mutex)
{
    Object &o = core.objects[mutex];
    if (o.holder != self || o.count == 0)
        return;
    if (--o.count == 0) {
        o.holder = -1;
        o.last_releaser = self;
    }
}

void cond_waiting(int self, int cond)
{
    Slot &s = core.slots[self];
    s.signalled = false;
    s.waker = -1;
    s.wait_order = ++core.waits;
    (void)cond;
}

bool cond_signalled(int self)
{
    return core.slots[self].signalled;
}

// The threads waiting on cond for a signal, longest waiting first.
int cond_waiters(int cond, int *waiters)
{
    int n = 0;
    for (int i = 0; i < core.threads; i++) {
        const Slot &s = core.slots[i];
        if (s.live && s.op == Op::CondWait && s.target == cond && !s.signalled)
            waiters[n++] = i;
    }
    for (int a = 1; a < n; a++)
        for (int b = a; b > 0 && core.slots[waiters[b]].wait_order < core.slots[waiters[b - 1]].wait_order;
             b--) {
            const int t = waiters[b];
            waiters[b] = waiters[b - 1];
            waiters[b - 1] = t;
        }
    return n;
}

void wake(int self, int waiter)
{
    core.slots[waiter].signalled = true;
    core.slots[waiter].waker = self;
}

void cond_signal(int self, int cond, bool all)
{
    int waiters[max_threads];
    const int n = cond_waiters(cond, waiters);
    if (n == 0)
        return; // nobody waits: the signal is lost
    if (all) {
        for (int k = 0; k < n; k++)
            wake(self, waiters[k]);
        return;
    }
    if (n == 1) {
        wake(self, waiters[0]);
        return;
    }
    const int chosen = pick(self, Choice::Signal, waiters, n);
    core.reporter.choice(self, Choice::Signal, chosen, core.choices, waiters, n, false);
    core.choices++;
    wake(self, chosen);
}

void semaphore_value(int sem, long value)
{
    if (sem >= 0 && sem < max_objects)
        core.objects[sem].value = value;
}

void semaphore_taken(int sem)
{
    core.objects[sem].value--;
}

void semaphore_posted(int self, int sem)
{
    core.objects[sem].value++;
    core.objects[sem].last_releaser = self;
}

void barrier_count(int barrier, unsigned count)
{
    if (barrier < 0 || barrier >= max_objects)
        return;
    Object &o = core.objects[barrier];
    o.barrier_count = count;
    o.arrived = 0;
}

bool barrier_arrive(int self, int barrier)
{
    Object &o = core.objects[barrier];
    core.slots[self].round = o.round;
    if (++o.arrived < o.barrier_count)
        return false;
    o.arrived = 0;
    o.round++;
    o.last_releaser = self;
    return true;
}

void rwlock_locked(int self, int rwlock, bool write)
{
    Object &o = core.objects[rwlock];
    if (write)
        o.holder = self;
    else
        o.readers++;
}

void rwlock_unlocked(int self, int rwlock)
{
    Object &o = core.objects[rwlock];
    if (o.holder == self)
        o.holder = -1;
    else if (o.readers > 0)
        o.readers--;
    o.last_releaser = self;
}

bool once_begin(int self, int once)
{
    Object &o = core.objects[once];
    if (o.once_state != 0)
        return false;
    o.once_state = 1;
    o.once_runner = self;
    return true;
}

void once_done(int self, int once)
{
    Object &o = core.objects[once];
    o.once_state = 2;
    o.once_runner = -1;
    o.last_releaser = self;
}

int waker(int self)
{
    return self < max_threads ? core.slots[self].waker : -1;
}

} // namespace sched
