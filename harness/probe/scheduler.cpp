// The core of the controlled scheduler: which threads can go, the choice
// among them, the virtual clock, and the handing on of the turn.

#include "scheduler.h"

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
    long long due = 0;
    bool cancel_enabled = true;
    bool cancel_async = false;
    bool cancel_pending = false;
    long long priority = 0; // PCT
    std::atomic<int> tid{0};
};

struct Stream {
    int holder = -1;
    int count = 0;
};

struct Core {
    bool on = false;
    Settings settings;
    Reporter reporter{};
    Slot slots[max_threads]{};
    int threads = 1; // slots in use: main and every worker created
    Stream streams[max_streams];
    long long clock = 0;
    int choices = 0; // made so far, counting only those with alternatives
    long long origin[4] = {0, 0, 0, 0}; // the real clocks at the start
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

bool can_go(int i)
{
    const Slot &s = core.slots[i];
    if (!s.live)
        return false;
    if (s.cancel_enabled && s.cancel_async && s.cancel_pending)
        return true; // it is cancelled as soon as it goes on
    switch (s.op) {
    case Op::Go:
    case Op::Start:
        return true;
    case Op::Join: {
        const int t = s.target;
        if (t < 0 || t >= core.threads || t == i || core.slots[t].detached || !core.slots[t].live)
            return true; // the join returns at once, with the target's result or an error
        return cancel_strikes(s);
    }
    case Op::Lock: {
        const Stream &st = core.streams[s.target];
        return st.count == 0 || st.holder == i;
    }
    case Op::Sleep:
        return core.settings.timing == Timing::Free || core.clock >= s.due || cancel_strikes(s);
    }
    return false;
}

// The threads that can go, in the order of the alternatives: from first if
// it can go on, then the others by number.
int alternatives(int from, int *among)
{
    int n = 0;
    if (from >= 0 && can_go(from))
        among[n++] = from;
    for (int i = 0; i < core.threads; i++)
        if (i != from && can_go(i))
            among[n++] = i;
    return n;
}

// Moves the clock on to the earliest sleep that is due; false when no
// thread sleeps.
bool advance_clock()
{
    long long earliest = LLONG_MAX;
    for (int i = 0; i < core.threads; i++) {
        const Slot &s = core.slots[i];
        if (s.live && s.op == Op::Sleep && s.due < earliest)
            earliest = s.due;
    }
    if (earliest == LLONG_MAX)
        return false;
    if (earliest > core.clock)
        core.clock = earliest;
    return true;
}

[[noreturn]] void deadlock(int from)
{
    core.reporter.deadlock(from);
    for (int i = 0; i < core.threads; i++) {
        const Slot &s = core.slots[i];
        if (!s.live)
            continue;
        const int holder = s.op == Op::Lock ? core.streams[s.target].holder : -1;
        core.reporter.waiting(i, s.call, s.op, s.target, holder);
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

int pick(int from, const int *among, int n)
{
    const Settings &s = core.settings;
    if (core.choices < s.schedule_length) {
        const int wanted = s.schedule[core.choices];
        for (int k = 0; k < n; k++)
            if (among[k] == wanted)
                return wanted;
        core.reporter.mismatch(from, core.choices, wanted, among, n);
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
    const int chosen = pick(from, among, n);
    core.reporter.choice(from, chosen, core.choices, among, n);
    core.choices++;
    return chosen;
}

// The thread that has just been given the turn goes on from its point.
void resume(int self)
{
    wait_until_gone();
    Slot &s = core.slots[self];
    if (s.op == Op::Sleep && !cancel_strikes(s) && s.due > core.clock)
        core.clock = s.due; // free timing: it wakes late, never early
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

long long read_clock(int clock)
{
    timespec ts{};
    syscall(SYS_clock_gettime, clock, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

} // namespace

int parse_schedule(const char *text, int *out, int capacity, const char **error)
{
    int n = 0;
    const char *p = text;
    while (p != nullptr && *p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == ',')
            p++;
        if (*p == '\0')
            break;
        int thread = -1;
        if (std::strncmp(p, "main", 4) == 0) {
            thread = 0;
            p += 4;
        } else if (*p == 'w' && p[1] >= '1' && p[1] <= '9') {
            thread = 0;
            for (p++; *p >= '0' && *p <= '9'; p++)
                thread = thread * 10 + (*p - '0');
            if (thread >= max_threads) {
                *error = "a thread number in the schedule is too large";
                return -1;
            }
        } else {
            *error = "the schedule names something other than main, w1, w2, ...";
            return -1;
        }
        long repeat = 1;
        if (*p == '*') {
            repeat = 0;
            for (p++; *p >= '0' && *p <= '9'; p++)
                repeat = repeat * 10 + (*p - '0');
            if (repeat < 1) {
                *error = "a repetition in the schedule is not a positive number";
                return -1;
            }
        }
        if (*p != '\0' && *p != ' ' && *p != '\t' && *p != ',') {
            *error = "the schedule has a word that is not a thread's name";
            return -1;
        }
        if (n + repeat > capacity) {
            *error = "the schedule is too long";
            return -1;
        }
        for (long r = 0; r < repeat; r++)
            out[n++] = thread;
    }
    return n;
}

void start(const Settings &settings, const Reporter &reporter)
{
    core.settings = settings;
    core.reporter = reporter;
    core.pid = static_cast<pid_t>(syscall(SYS_getpid));
    core.origin[0] = read_clock(CLOCK_MONOTONIC);
    core.origin[1] = read_clock(CLOCK_REALTIME);
    core.origin[2] = read_clock(CLOCK_BOOTTIME);
    core.origin[3] = read_clock(CLOCK_TAI);
    core.rng = settings.seed;
    if (settings.rule == Rule::Pct) {
        const int steps = settings.steps > 0 ? settings.steps : 1;
        for (int c = 0; c + 1 < settings.depth && c < max_schedule; c++)
            core.change_points[core.change_count++] = static_cast<int>(next_random() % static_cast<uint64_t>(steps));
    }
    Slot &main_slot = core.slots[0];
    main_slot.live = true;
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
    if (st.holder == self && st.count > 0 && --st.count == 0)
        st.holder = -1;
}

} // namespace sched
