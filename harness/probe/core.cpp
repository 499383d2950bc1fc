// The scheduler core: which threads can go, the choice among them, and the
// virtual clock. No system call: the hand-off (handoff.cpp) passes the
// turn, and a test can drive the core in-process.

#include "core.h"

#include "harness/probe/fairness.h"
#include "harness/probe/memory.h"
#include "harness/probe/mix.h"
#include "models.h"

#include <signal.h>
#include <time.h>

#include <cstdint>

namespace sched
{

namespace core
{

Core core;

namespace
{

uint64_t next_random()
{
    return mixer::next(core.rng);
}

// Whether what thread i waits for at its point is there, leaving time and
// cancellation aside.
bool satisfied(int i)
{
    const Slot &s = core.slots[i];
    return model_of(s.op).satisfied(i, s.target);
}

} // namespace

bool can_go(int i)
{
    const Slot &s = core.slots[i];
    if (!s.live)
        return false;
    if (async_cancel_strikes(s))
        return true; // it is cancelled as soon as it goes on
    if (s.pending != 0)
        return true; // it goes on to run a handler
    if (satisfied(i))
        return true;
    if (model_of(s.op).cancellation_point && cancel_strikes(s))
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
    return s.live && s.due != never && !satisfied(i) && !cancel_strikes(s) && s.pending == 0;
}

namespace
{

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

// The thread that a signal sent to the whole process goes to, as the
// kernel sends the timer's: the main thread while it lives, else the
// lowest-numbered thread that lives.
int process_target()
{
    for (int i = 0; i < core.threads; i++)
        if (core.slots[i].live && core.slots[i].op != Op::Start)
            return i;
    return -1;
}

// When the virtual clock has reached the timer's deadline, SIGALRM is
// sent to the process, and the timer is armed again if it repeats.
void fire_due_alarm()
{
    if (core.alarm_due == never || core.clock < core.alarm_due)
        return;
    const int target = process_target();
    if (target >= 0)
        core.slots[target].pending |= 1ULL << (SIGALRM - 1);
    core.alarm_due = core.alarm_interval > 0 ? core.alarm_due + core.alarm_interval : never;
}

// A POSIX timer that has fallen due sends its signal to the process, or,
// while the signal it sent before is still held, counts an overrun.
void fire_due_timers()
{
    for (Timer &t : core.timers) {
        if (!t.used || t.due == never || core.clock < t.due)
            continue;
        int expirations = 1;
        if (t.interval > 0) {
            const long long late = (core.clock - t.due) / t.interval;
            expirations += static_cast<int>(late);
            t.due += (late + 1) * t.interval;
        } else {
            t.due = never;
        }
        const bool held = t.target >= 0 && core.slots[t.target].live &&
                          (core.slots[t.target].pending & (1ULL << (t.signal - 1))) != 0;
        if (held) {
            t.overrun += expirations;
            continue;
        }
        const int target = process_target();
        if (target < 0)
            continue;
        t.target = target;
        t.overrun = expirations - 1;
        core.slots[target].pending |= 1ULL << (t.signal - 1);
    }
}

long long earliest_timer()
{
    long long earliest = core.alarm_due;
    for (const Timer &t : core.timers)
        if (t.used && t.due < earliest)
            earliest = t.due;
    return earliest;
}

// Moves the clock on to the earliest sleep, deadline or timer; false when
// there is none.
bool advance_clock()
{
    long long earliest = earliest_timer();
    for (int i = 0; i < core.threads; i++) {
        const Slot &s = core.slots[i];
        if (s.live && s.due < earliest)
            earliest = s.due;
    }
    if (earliest == never)
        return false;
    if (earliest > core.clock)
        core.clock = earliest;
    fire_due_alarm();
    fire_due_timers();
    return true;
}

// Free timing: when no thread can go, the earliest timer fires, whenever
// it falls.
bool fire_alarm_now()
{
    const long long earliest = earliest_timer();
    if (earliest == never)
        return false;
    if (earliest > core.clock)
        core.clock = earliest;
    fire_due_alarm();
    fire_due_timers();
    return true;
}

[[noreturn]] void deadlock(int from)
{
    core.reporter.deadlock(from);
    for (int i = 0; i < core.threads; i++) {
        const Slot &s = core.slots[i];
        if (!s.live)
            continue;
        core.reporter.waiting(i, s.call, s.op, s.target, model_of(s.op).holder(i, s.target));
    }
    // A deadlocked process would hang; what waits in its buffers is never
    // written.
    core.stop(deadlock_status);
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
        core.stop(mismatch_status);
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
    return s.op == Op::CondWait && !cond_signalled(i) && !cancel_strikes(s) && s.pending == 0 &&
           (s.due == never || (core.settings.timing == Timing::Timed && core.clock < s.due));
}

// The thread that goes next, or -1 when every thread has ended.
int choose(int from)
{
    int among[max_threads];
    fire_due_alarm();
    fire_due_timers();
    int n = alternatives(from, among);
    if (n == 0 && core.settings.timing == Timing::Timed && advance_clock())
        n = alternatives(from, among);
    if (n == 0 && fire_alarm_now())
        n = alternatives(from, among);
    if (n == 0)
        n = collect(from, among, false);
    if (n == 0) {
        for (int i = 0; i < core.threads; i++)
            if (core.slots[i].live)
                deadlock(from);
        return -1;
    }
    const int chosen = n == 1 ? among[0] : decide(from, Choice::Thread, among, n);
    fair::scheduled(chosen);
    return chosen;
}

// What the step that ends here means for fairness: a yield or a sleep
// gives way.
void give_way_at(int self, Op op)
{
    fair::observe(self);
    if (op == Op::Yield)
        fair::gave_way(self, fair::Way::Yield);
    else if (op == Op::Sleep)
        fair::gave_way(self, fair::Way::Sleep);
}

long long new_priority()
{
    return core.settings.depth + static_cast<long long>(next_random() >> 2);
}

} // namespace

int collect(int from, int *among, bool fairly)
{
    const auto may_go = [fairly](int i) { return eligible(i) && (!fairly || !fair::held_back(i)); };
    int n = 0;
    // A thread that yields comes after every other that can go.
    const bool yields = from >= 0 && core.slots[from].op == Op::Yield;
    if (from >= 0 && !yields && may_go(from))
        among[n++] = from;
    for (int i = 0; i < core.threads; i++)
        if (i != from && may_go(i))
            among[n++] = i;
    if (yields && may_go(from))
        among[n++] = from;
    // Spurious wake-ups come only beside a thread that can go: nothing
    // makes one happen, so a process whose only way on is one has a thread
    // that may wait forever.
    if (n == 0)
        return 0;
    for (int i = 0; i < core.threads; i++)
        if (may_wake_spuriously(i, from))
            among[n++] = i;
    return n;
}

int alternatives(int from, int *among)
{
    return collect(from, among, true);
}

int decide(int from, Choice kind, const int *among, int n)
{
    const int chosen = pick(from, kind, among, n);
    const bool spurious = kind == Choice::Thread && wakes_spuriously(chosen);
    core.reporter.choice(from, kind, chosen, core.choices, among, n, spurious);
    core.choices++;
    return chosen;
}

void resume(int self)
{
    Slot &s = core.slots[self];
    const bool met = satisfied(self);
    if (s.op == Op::CondWait && !met && s.spurious_left > 0 && wakes_spuriously(self))
        s.spurious_left--;
    s.interrupted = s.pending != 0 && !met && !cancel_strikes(s) && (s.due == never || core.clock < s.due);
    if (s.due != never && !met && !cancel_strikes(s) && s.pending == 0 && s.due > core.clock &&
        !wakes_spuriously(self))
        core.clock = s.due; // free timing: it wakes late, never early
    if (core.settings.timing == Timing::Free && waits_for_time(self))
        for (int j = 0; j < core.threads; j++)
            if (overtakes(self, j))
                core.slots[j].overtaken++;
    s.overtaken = 0;
    s.waker = s.blocked && met ? model_of(s.op).releaser(self, s.target) : -1;
    s.op = Op::Go;
}

int arrive(int self, Op op, const char *call, int target, long long due)
{
    Slot &s = core.slots[self];
    if (op != Op::Spin)
        memory::arrived(self, call);
    s.points++;
    s.op = op;
    s.call = call;
    s.target = target;
    s.due = due;
    s.blocked = !satisfied(self);
    fair::point_made(self);
    give_way_at(self, op);
    return choose(self);
}

int leave(int self)
{
    Slot &s = core.slots[self];
    memory::arrived(self, nullptr);
    s.live = false;
    s.ended = true;
    fair::observe(self);
    return choose(self);
}

namespace
{

constexpr long long monotonic_origin = 1000LL * 1000000000LL;
constexpr long long calendar_origin = 1767225600LL * 1000000000LL; // 2026-01-01T00:00:00Z
constexpr long long tai_offset = 37LL * 1000000000LL;

} // namespace

void begin(const Settings &settings, const Reporter &reporter, void (*stop)(int status))
{
    core.settings = settings;
    core.reporter = reporter;
    core.stop = stop;
    // Fixed readings, so that a run that prints the time prints the same
    // each time: the monotonic clocks start at 1000 s, the calendar at the
    // start of 2026.
    core.origin[0] = monotonic_origin;
    core.origin[1] = calendar_origin;
    core.origin[2] = monotonic_origin;
    core.origin[3] = calendar_origin + tai_offset;
    core.rng = settings.seed;
    fair::reset();
    if (settings.rule == Rule::Pct) {
        const int steps = settings.steps > 0 ? settings.steps : 1;
        for (int c = 0; c + 1 < settings.depth && c < max_schedule; c++)
            core.change_points[core.change_count++] =
                static_cast<int>(next_random() % static_cast<uint64_t>(steps));
    }
    Slot &main_slot = core.slots[0];
    main_slot.live = true;
    main_slot.spurious_left = settings.spurious;
    main_slot.priority = new_priority();
    core.on = true;
}

} // namespace core

namespace
{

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

} // namespace

bool on()
{
    return core::core.on;
}

void step_aside()
{
    core::core.on = false;
    core::core.aside = true;
}

bool aside()
{
    return core::core.aside;
}

long long now()
{
    return core::core.clock;
}

long long clock_reading(int clock)
{
    return core::core.origin[clock_slot(clock)] + core::core.clock;
}

long long due_at(int clock, long long deadline_ns)
{
    return deadline_ns - core::core.origin[clock_slot(clock)];
}

void created(int index, bool detached)
{
    if (index >= max_threads)
        return;
    core::Slot &s = core::core.slots[index];
    s.live = true;
    s.detached = detached;
    s.op = Op::Start;
    s.call = "start";
    s.spurious_left = core::core.settings.spurious;
    s.priority = core::new_priority();
    if (index >= core::core.threads)
        core::core.threads = index + 1;
}

void cancel_requested(int target)
{
    if (target >= 0 && target < core::core.threads)
        core::core.slots[target].cancel_pending = true;
}

void cancel_state(int self, bool enabled)
{
    if (self < max_threads)
        core::core.slots[self].cancel_enabled = enabled;
}

void cancel_type(int self, bool asynchronous)
{
    if (self < max_threads)
        core::core.slots[self].cancel_async = asynchronous;
}

bool must_act_on_cancel(int self)
{
    return self < max_threads && core::cancel_strikes(core::core.slots[self]) &&
           !core::core.slots[self].cancel_async;
}

void retried(int self)
{
    if (self < max_threads && core::core.on)
        fair::gave_way(self, fair::Way::Retry);
}

void unwinds(int self)
{
    if (self < max_threads)
        core::core.slots[self].unwinding = true;
}

bool async_cancel_strikes(int self)
{
    return self < max_threads && core::async_cancel_strikes(core::core.slots[self]);
}

long long points_of(int self)
{
    return self < max_threads ? core::core.slots[self].points - core::core.slots[self].accesses : 0;
}

void accessing(int self)
{
    if (self < max_threads)
        core::core.slots[self].accesses++;
}

int take_signal(int self, bool *interrupted)
{
    if (self >= max_threads)
        return 0;
    core::Slot &s = core::core.slots[self];
    *interrupted = s.interrupted;
    s.interrupted = false;
    if (s.pending == 0)
        return 0;
    const int number = __builtin_ctzll(s.pending) + 1;
    s.pending &= s.pending - 1;
    return number;
}

bool signal_thread(int target, int number)
{
    if (target < 0 || target >= core::core.threads || number <= 0 || number > 64)
        return false;
    core::Slot &s = core::core.slots[target];
    if (!s.live)
        return false;
    s.pending |= 1ULL << (number - 1);
    return true;
}

long long set_alarm(long long due, long long interval, long long *old_interval)
{
    core::Core &c = core::core;
    const bool armed = c.alarm_due != never;
    const long long left = armed ? c.alarm_due - c.clock : 0;
    if (old_interval != nullptr)
        *old_interval = armed ? c.alarm_interval : 0;
    c.alarm_due = due;
    c.alarm_interval = due == never ? 0 : interval;
    if (!armed)
        return 0;
    return left > 0 ? left : 1;
}

long long alarm_left(long long *interval)
{
    const core::Core &c = core::core;
    if (c.alarm_due == never) {
        *interval = 0;
        return 0;
    }
    *interval = c.alarm_interval;
    const long long left = c.alarm_due - c.clock;
    return left > 0 ? left : 1;
}

int timer_create(int signal)
{
    for (int k = 0; k < max_timers; k++) {
        core::Timer &t = core::core.timers[k];
        if (t.used)
            continue;
        t = core::Timer{};
        t.used = true;
        t.signal = signal;
        return k;
    }
    return -1;
}

bool timer_known(int timer)
{
    return timer >= 0 && timer < max_timers && core::core.timers[timer].used;
}

long long timer_set(int timer, long long due, long long interval, long long *old_interval)
{
    core::Timer &t = core::core.timers[timer];
    const bool armed = t.due != never;
    const long long left = armed ? t.due - core::core.clock : 0;
    *old_interval = armed ? t.interval : 0;
    t.due = due;
    t.interval = due == never ? 0 : interval;
    if (!armed)
        return 0;
    return left > 0 ? left : 1;
}

long long timer_left(int timer, long long *interval)
{
    const core::Timer &t = core::core.timers[timer];
    *interval = t.due == never ? 0 : t.interval;
    if (t.due == never)
        return 0;
    const long long left = t.due - core::core.clock;
    return left > 0 ? left : 1;
}

int timer_overrun(int timer)
{
    return core::core.timers[timer].last_overrun;
}

void timer_held_for(int timer, int target)
{
    if (timer_known(timer))
        core::core.timers[timer].target = target;
}

void timer_delete(int timer)
{
    core::core.timers[timer] = core::Timer{};
}

bool timer_taken(int self, int signal, int *timer, int *overrun)
{
    for (int k = 0; k < max_timers; k++) {
        core::Timer &t = core::core.timers[k];
        if (!t.used || t.target != self || t.signal != signal)
            continue;
        *timer = k;
        *overrun = t.overrun;
        t.last_overrun = t.overrun;
        t.overrun = 0;
        t.target = -1;
        return true;
    }
    return false;
}

unsigned long long signals_held(int target)
{
    if (target < 0 || target >= core::core.threads)
        return 0;
    return core::core.slots[target].pending;
}

int choose_taker(int self, const int *among, int n)
{
    return n == 1 ? among[0] : core::decide(self, Choice::Signal, among, n);
}

int waker(int self)
{
    return self < max_threads ? core::core.slots[self].waker : -1;
}

} // namespace sched
