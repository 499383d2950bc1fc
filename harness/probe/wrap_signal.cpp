// Signals: the calls that send one (pthread_kill, kill, raise, sigqueue),
// those that arm a timer which sends one later (alarm, setitimer,
// timer_create and timer_settime), those that read or end a timer
// (getitimer, timer_gettime, timer_getoverrun, timer_delete),
// those that install a handler (sigaction, signal) and those that block
// or unblock signals (pthread_sigmask, sigprocmask). Each that the program
// makes is recorded.
//
// A handler that the program installs is installed behind a trampoline of
// the probe's, which records the signal's delivery to the thread it
// interrupts ("deliver signal"), runs the program's handler, and records
// its return ("handled signal"). The program asking for its handlers back
// gets its own, never the trampoline.
//
// Under the scheduler, a signal that a thread sends to another with a
// handler of the program's (pthread_kill) is held for it, and the process's
// real-time timer (alarm, setitimer with ITIMER_REAL) runs on the virtual
// clock: the core sends its SIGALRM to the main thread (or the first that
// lives) when the clock reaches the deadline. So do the POSIX timers that
// send a signal on the realtime or the monotonic clock, each given to the
// program under an id of the probe's, their signals with SI_TIMER, their
// value and their overrun. The thread takes the signal
// at its next turn, sending it to itself (deliver_signal), so that the
// handler runs on its own stack while it holds the turn; a wait that the
// signal interrupts then goes on, or returns EINTR, as the real call's
// would. A signal that a thread sends itself (raise, pthread_kill of
// itself) is delivered before the call returns, as it holds the turn.
//
// A signal with a handler of the program's that the process sends itself
// (kill or sigqueue of its own pid, and the timer's when its thread blocks
// it) goes, as the kernel's would, to a thread that does not block it:
// which one is a choice among those that live and do not, each mask read
// from the kernel while its thread waits at its point. The sender takes
// it before the call returns; another thread at its next turn, with the
// code and value that the sender gave. When every thread blocks it, the
// kernel keeps it for the process, and a thread that blocks a signal held
// for it keeps it pending: either is delivered when a thread unblocks it
// (pthread_sigmask, sigprocmask), before that call returns, while the
// thread holds the turn.
//
// Any other delivery (a signal from outside, a kill of another process or
// group, one that a thread could have taken but was not offered, as one
// that unblocks it while it is held for another) comes where the kernel
// puts it, whether or not its thread holds the turn, as do the other
// timers (one that starts a thread, on another clock), which run in real
// time: each is recorded as unseen, and the run
// is not taken as complete.
//
// Everything here that a handler's thread runs is async-signal-safe: the
// record's lines are written with one system call each, and the table of
// handlers is read without a lock.

#include "harness/probe/intercept.h"
#include "harness/probe/raw.h"
#include "harness/probe/real.h"
#include "harness/probe/reentry.h"
#include "harness/probe/settings.h"

#include "harness/probe/scheduler.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

namespace probe
{

namespace
{

__attribute__((tls_model("initial-exec"))) thread_local bool reentry_noted = false;
// The signal that this thread is sending itself while it holds the turn
// (0: none): its delivery is seen.
__attribute__((tls_model("initial-exec"))) thread_local int delivering = 0;
// The thread is inside the real call that changes its mask: a signal kept
// pending for it (or for the process) that it unblocks is delivered there.
__attribute__((tls_model("initial-exec"))) thread_local bool unblocking = false;
// The signal that the thread sends itself stands for a kill's: its
// handler sees the code SI_USER.
__attribute__((tls_model("initial-exec"))) thread_local bool as_kill = false;

// A POSIX timer on the virtual clock is given to the program as an id
// from here on, past any that the kernel gives.
constexpr int virtual_timer_base = 0x40000000;

unsigned long long bit_of(int number)
{
    return 1ULL << (number - 1);
}

// Signals that the kernel keeps pending because the threads they were
// given to block them, and whose delivery when a thread unblocks them is
// seen: for each thread (sent to it), and for the process.
std::atomic<unsigned long long> awaited_by[sched::max_threads];
std::atomic<unsigned long long> awaited_by_process{0};

// Whether this delivery is of a signal kept pending by the kernel that
// the thread has just unblocked; taken off the list if so.
bool awaited(int number)
{
    if (!unblocking || !known_thread || thread_index < 0 || thread_index >= sched::max_threads)
        return false;
    const unsigned long long bit = bit_of(number);
    if ((awaited_by[thread_index].fetch_and(~bit) & bit) != 0)
        return true;
    return (awaited_by_process.fetch_and(~bit) & bit) != 0;
}

// An event that the scheduler did not see: "unseen signal how=HOW ...".
// Written whether or not the thread is inside a quiet call, as a handler
// can interrupt one.
void note_unseen(const char *how, int number, const char *call)
{
    if (!recording() || !known_thread || !sched::on())
        return;
    Line line;
    line.number(record_time()).add(' ').thread(thread_index).add(' ').add(wire::event::unseen);
    line.add(' ').add(wire::event::signal).add(' ').add(wire::field::how).add('=').add(how);
    if (number > 0)
        line.add(' ').add(wire::field::number).add('=').number(number);
    if (call != nullptr)
        line.add(' ').add(wire::field::call).add('=').add(call);
    line.write_to(config.record_fd);
}

// The program's handler of each signal, behind the trampoline: its
// address (0: none of the program's) and whether it takes three
// arguments (SA_SIGINFO).
struct Handler {
    std::atomic<uintptr_t> address{0};
    std::atomic<bool> siginfo{false};
};
constexpr int signal_count = 65; // 1 to 64, the kernel's signals
Handler handlers[signal_count];

using Plain = void (*)(int);
using Full = void (*)(int, siginfo_t *, void *);

void trampoline(int number, siginfo_t *info, void *context)
{
    const int saved = errno;
    const Fields signal_number = Fields().number(wire::field::number, number);
    if (delivering != number && !awaited(number))
        note_unseen("delivered", number, nullptr);
    record(wire::event::deliver, wire::event::signal, signal_number);
    if (delivering == number && as_kill && info != nullptr && info->si_code == SI_TKILL)
        info->si_code = SI_USER;
    errno = saved;
    const Handler &h = handlers[number];
    const uintptr_t address = h.address.load(std::memory_order_acquire);
    if (address != 0) {
        // The handler's calls are the program's, even one made as a tail
        // call, which returns here. (A handler that jumps out with
        // siglongjmp leaves its thread counted as inside it.)
        in_callback++;
        if (h.siginfo.load(std::memory_order_relaxed))
            reinterpret_cast<Full>(address)(number, info, context);
        else
            reinterpret_cast<Plain>(address)(number);
        in_callback--;
    }
    const int after = errno;
    record(wire::event::handled, wire::event::signal, signal_number);
    errno = after;
}

// Whether an action names a handler (sa_handler and sa_sigaction share
// their place: SIG_DFL and SIG_IGN are the same words in either).
bool is_function(const struct sigaction &action)
{
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN && action.sa_handler != SIG_ERR;
}

Real<int (*)(int, const struct sigaction *, struct sigaction *)> real_sigaction{"sigaction"};
Real<int (*)(pthread_t, int)> real_pthread_kill{"pthread_kill"};
Real<int (*)(pid_t, int)> real_kill{"kill"};
Real<int (*)(int)> real_raise{"raise"};
Real<int (*)(pid_t, int, const union sigval)> real_sigqueue{"sigqueue"};
Real<unsigned (*)(unsigned)> real_alarm{"alarm"};
Real<int (*)(int, const struct itimerval *, struct itimerval *)> real_setitimer{"setitimer"};
Real<int (*)(clockid_t, struct sigevent *, timer_t *)> real_timer_create{"timer_create"};
Real<int (*)(timer_t, int, const struct itimerspec *, struct itimerspec *)> real_timer_settime{
    "timer_settime"};
Real<int (*)(int, const sigset_t *, sigset_t *)> real_pthread_sigmask{"pthread_sigmask"};
Real<int (*)(int, const sigset_t *, sigset_t *)> real_sigprocmask{"sigprocmask"};
Real<int (*)(int, struct itimerval *)> real_getitimer{"getitimer"};
Real<int (*)(timer_t, struct itimerspec *)> real_timer_gettime{"timer_gettime"};
Real<int (*)(timer_t)> real_timer_getoverrun{"timer_getoverrun"};
Real<int (*)(timer_t)> real_timer_delete{"timer_delete"};

// The clock that each POSIX timer on the virtual clock was made on, for
// an absolute time.
int timer_clocks[sched::max_timers];
sigval timer_values[sched::max_timers];

timer_t timer_id(int timer)
{
    return reinterpret_cast<timer_t>(static_cast<intptr_t>(virtual_timer_base + timer));
}

// The virtual timer that id names, for a call of the scheduler's, or -1.
int virtual_timer(const Caller &caller, timer_t id)
{
    if (!caller.scheduled())
        return -1;
    const intptr_t v = reinterpret_cast<intptr_t>(id) - virtual_timer_base;
    if (v < 0 || v >= sched::max_timers || !sched::timer_known(static_cast<int>(v)))
        return -1;
    return static_cast<int>(v);
}

// The signals in set as the record writes them (bit n - 1 for signal n;
// 0 for no set).
unsigned long long mask_of(const sigset_t *set)
{
    unsigned long long mask = 0;
    if (set == nullptr)
        return 0;
    for (int number = 1; number < signal_count; number++)
        if (sigismember(set, number) == 1)
            mask |= 1ULL << (number - 1);
    return mask;
}

// A handler that old shows as the trampoline is shown as the program's.
void shown_as_program(struct sigaction *old, uintptr_t address, bool siginfo)
{
    if (old == nullptr || (old->sa_flags & SA_SIGINFO) == 0 || old->sa_sigaction != trampoline)
        return;
    if (siginfo) {
        old->sa_sigaction = reinterpret_cast<Full>(address);
    } else {
        old->sa_flags &= ~SA_SIGINFO;
        old->sa_handler = reinterpret_cast<Plain>(address);
    }
}

// sigaction for the program: its handler goes behind the trampoline.
int install(int number, const struct sigaction *action, struct sigaction *old)
{
    if (number <= 0 || number >= signal_count)
        return real_sigaction.get()(number, action, old);
    Handler &h = handlers[number];
    const uintptr_t before = h.address.load();
    const bool before_siginfo = h.siginfo.load();
    struct sigaction given {
    };
    const struct sigaction *passed = action;
    if (action != nullptr && is_function(*action)) {
        const bool siginfo = (action->sa_flags & SA_SIGINFO) != 0;
        h.siginfo.store(siginfo);
        h.address.store(siginfo ? reinterpret_cast<uintptr_t>(action->sa_sigaction)
                                : reinterpret_cast<uintptr_t>(action->sa_handler),
                        std::memory_order_release);
        given = *action;
        given.sa_flags |= SA_SIGINFO;
        given.sa_sigaction = trampoline;
        passed = &given;
    }
    const int rc = real_sigaction.get()(number, passed, old);
    if (rc != 0) {
        h.address.store(before);
        h.siginfo.store(before_siginfo);
        return rc;
    }
    shown_as_program(old, before, before_siginfo);
    if (action != nullptr && !is_function(*action))
        h.address.store(0);
    return rc;
}

// The pattern of a recorded signal call: entry, the real call, return
// (with errno where the call failed with -1). A call that is not the
// program's own passes straight through.
template <typename Body> long signal_call(Call call, const Caller &caller, const Fields &entry, Body body)
{
    if (!caller.own())
        return body();
    const int outer = enter(call, entry);
    const long rc = body();
    const int error = errno;
    Fields result;
    result.number(wire::field::rc, rc);
    if (rc == -1 && calls[call].fails == wire::Fails::MinusOne)
        result.number(wire::field::error, error);
    leave(call, outer, rc, result);
    errno = error;
    return rc;
}

// The signals whose default action is to do nothing.
bool ignored_by_default(int number)
{
    return number == SIGCHLD || number == SIGURG || number == SIGWINCH || number == SIGCONT;
}

// The real call that sends a signal, made while its delivery to this
// thread is the one that it is sending itself.
template <typename Send> long sent_to_self(int number, Send send)
{
    const int outer = delivering;
    delivering = number;
    const long rc = send();
    delivering = outer;
    return rc;
}

// What alarm returns for a time left: whole seconds, rounded to the
// nearest, and at least one while anything is left.
unsigned seconds_left(long long ns)
{
    auto seconds = static_cast<unsigned>(ns / 1000000000LL);
    const long long rest = ns % 1000000000LL;
    if ((seconds == 0 && rest != 0) || rest >= 500000000LL)
        seconds++;
    return seconds;
}

timeval timeval_of(long long ns)
{
    timeval t{};
    t.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    t.tv_usec = static_cast<suseconds_t>(ns % 1000000000LL / 1000);
    if (t.tv_sec == 0 && t.tv_usec == 0 && ns > 0)
        t.tv_usec = 1; // a timer that is armed never shows as disarmed
    return t;
}

// Under the scheduler, a timer that the program arms runs in real time.
void armed(Call call, bool arming)
{
    if (arming)
        note_unseen("timer", 0, calls[call].name);
}

timespec timespec_of(long long ns)
{
    timespec t{};
    t.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    t.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return t;
}

long long ns_of(const timeval &t)
{
    return static_cast<long long>(t.tv_sec) * 1000000000LL + static_cast<long long>(t.tv_usec) * 1000LL;
}

long long ns_of(const timespec &t)
{
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// How a signal held for a thread was sent, so that its delivery carries
// what the sender gave: the code that the handler's siginfo shows
// (SI_TKILL for pthread_kill, SI_USER for kill, SI_QUEUE for sigqueue),
// the value, and whether it was sent to the process, so that another
// thread may take it when this one blocks it.
struct Sent {
    bool given = false; // false: a pthread_kill's, or the timer's SIGALRM
    int code = SI_TKILL;
    sigval value{};
    bool process = false;
    int timer = 0; // a POSIX timer's (SI_TIMER): its id and overrun
    int overrun = 0;
};
Sent sent_as[sched::max_threads][signal_count];

// The signals that the calling thread blocks now (bit n - 1 for signal n).
unsigned long long blocked_here()
{
    unsigned long long set = 0;
    raw::call(SYS_rt_sigprocmask, SIG_BLOCK, 0, raw::word(&set), sizeof set);
    return set;
}

// Sends number as how says, to thread tid of this process, or to the
// process when tid is 0. The kernel lets only the main thread give its
// own a code of SI_USER: to a thread, such a signal goes as tgkill's, and
// the trampoline shows it with the code that kill gives (as_kill).
long send_as(int number, const Sent &how, long tid)
{
    const long pid = raw::call(SYS_getpid);
    if (how.code == SI_TKILL || how.code == SI_USER)
        return tid != 0 ? raw::call(SYS_tgkill, pid, tid, number) : raw::call(SYS_kill, pid, number);
    siginfo_t info{};
    info.si_signo = number;
    info.si_code = how.code;
    info.si_pid = static_cast<pid_t>(pid);
    info.si_uid = static_cast<uid_t>(raw::call(SYS_getuid));
    if (how.code == SI_QUEUE || how.code == SI_TIMER)
        info.si_value = how.value;
    if (how.code == SI_TIMER) {
        info.si_timerid = how.timer;
        info.si_overrun = how.overrun;
    }
    if (tid != 0)
        return raw::call(SYS_rt_tgsigqueueinfo, pid, tid, number, raw::word(&info));
    return raw::call(SYS_rt_sigqueueinfo, pid, number, raw::word(&info));
}

long own_tid()
{
    return raw::call(SYS_gettid);
}

// A signal that the calling thread, which holds the turn, sends itself:
// delivered before the call returns, or, while it blocks the signal, kept
// pending by the kernel until it unblocks it.
long to_self(int number, const Sent &how)
{
    if ((blocked_here() & bit_of(number)) != 0 && thread_index < sched::max_threads)
        awaited_by[thread_index].fetch_or(bit_of(number));
    const bool outer = as_kill;
    as_kill = how.code == SI_USER;
    const long rc = sent_to_self(number, [&] { return send_as(number, how, own_tid()); });
    as_kill = outer;
    return rc;
}

// A signal sent to the process by the calling thread, which holds the
// turn: it goes to a thread that does not block it, which one a choice.
// Returns what the kernel's call returns (0 when it is held for another
// thread), a negative error number on failure.
long to_process(int number, const Sent &how)
{
    int among[sched::max_threads];
    bool unknown = false;
    const int n = sched::signal_takers(number, among, &unknown);
    if (unknown)
        note_unseen("unoffered", number, nullptr);
    if (n == 0) {
        // Every thread blocks it: the kernel keeps it for the process.
        awaited_by_process.fetch_or(bit_of(number));
        return send_as(number, how, 0);
    }
    const int chosen = sched::choose_taker(thread_index, among, n);
    if (chosen == thread_index)
        return to_self(number, how);
    if ((sched::signals_held(chosen) & bit_of(number)) != 0) {
        // The same signal is held for it already: the kernel keeps the
        // process's apart from the thread's, so this one goes as sent,
        // wherever the kernel puts it.
        return send_as(number, how, 0);
    }
    Sent &held = sent_as[chosen][number];
    held = how;
    held.given = true;
    held.process = true;
    sched::signal_thread(chosen, number);
    if (how.code == SI_TIMER)
        sched::timer_held_for(how.timer - virtual_timer_base, chosen);
    return 0;
}

// Under the scheduler, whether a kill or sigqueue to pid, of number, is one
// that the scheduler delivers: to this process, with a handler of the
// program's.
bool to_this_process(const Caller &caller, pid_t pid, int number)
{
    return caller.scheduled() && known_thread && thread_index < sched::max_threads &&
           pid == static_cast<pid_t>(raw::call(SYS_getpid)) && number > 0 && number < signal_count &&
           handlers[number].address.load() != 0;
}

// After the calling thread unblocked freed: what it unblocked and the
// kernel did not keep for it is no longer awaited; and a signal sent to
// the process that is held for another thread, which this one could have
// taken now, was not offered to it.
void unblocked(unsigned long long freed)
{
    if (freed == 0 || thread_index >= sched::max_threads)
        return;
    awaited_by[thread_index].fetch_and(~freed);
    awaited_by_process.fetch_and(~freed);
    for (int number = 1; number < signal_count; number++) {
        if ((freed & bit_of(number)) == 0)
            continue;
        for (int t = 0; t < sched::max_threads; t++)
            if (t != thread_index && (sched::signals_held(t) & bit_of(number)) != 0 &&
                sent_as[t][number].process)
                note_unseen("unoffered", number, nullptr);
    }
}

// A call that changes the calling thread's mask, made by the program
// under the scheduler: a signal kept pending that it unblocks is
// delivered inside the real call.
template <typename Body> int masking(const Caller &caller, Body body)
{
    if (!caller.scheduled() || !known_thread)
        return body();
    const unsigned long long before = blocked_here();
    const bool outer = unblocking; // a handler's own call, inside another
    unblocking = true;
    const int rc = body();
    unblocking = outer;
    const int error = errno;
    unblocked(before & ~blocked_here());
    errno = error;
    return rc;
}

// pthread_sigmask or sigprocmask: the real call for another library's,
// else recorded, with its way and its set, and scheduled as a change of
// the mask.
template <typename Real>
int mask_call(Call call, const Caller &caller, int how, const sigset_t *set, Real real)
{
    if (!caller.own())
        return real();
    Fields entry;
    entry.number(wire::field::kind, how).number(wire::field::value, static_cast<long long>(mask_of(set)));
    return static_cast<int>(
        signal_call(call, caller, entry, [&]() -> long { return masking(caller, real); }));
}

} // namespace

bool deliver_signal(int number)
{
    Sent how;
    if (thread_index < sched::max_threads) {
        how = sent_as[thread_index][number];
        sent_as[thread_index][number] = Sent{};
    }
    int timer = 0;
    int overrun = 0;
    if (!how.given && thread_index < sched::max_threads &&
        sched::timer_taken(thread_index, number, &timer, &overrun)) {
        // A POSIX timer's, sent to the process.
        how.given = true;
        how.code = SI_TIMER;
        how.value = timer_values[timer];
        how.timer = virtual_timer_base + timer;
        how.overrun = overrun;
        how.process = true;
    }
    if (how.given && how.code == SI_TIMER && thread_index < sched::max_threads &&
        sched::timer_taken(thread_index, number, &timer, &overrun))
        how.overrun += overrun; // expirations while it was held for this thread
    if (!how.given && number == SIGALRM)
        how.process = true; // the timer's, sent to the process
    struct sigaction now {
    };
    if (real_sigaction.get()(number, nullptr, &now) != 0 || now.sa_handler == SIG_IGN)
        return false;
    const bool handler = is_function(now);
    if (!handler && ignored_by_default(number))
        return false;
    const int saved = errno;
    if ((blocked_here() & bit_of(number)) != 0) {
        // It waits for the thread to unblock it; one sent to the process
        // goes to another thread that does not block it, if one does not.
        if (how.process && handler)
            to_process(number, how);
        else
            to_self(number, how);
        errno = saved;
        return false;
    }
    to_self(number, how);
    errno = saved;
    return handler;
}

void note_undelivered(int number)
{
    note_unseen("undelivered", number, nullptr);
}

void note_reentered(const void * /*return_address*/)
{
    if (reentry_noted)
        return;
    reentry_noted = true;
    note_unseen("reentered", 0, nullptr);
}

} // namespace probe

using namespace wire; // the Call enum
using namespace probe;

// The wrappers name their parameters plainly; glibc's declarations use
// reserved names that a definition outside the library must not.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int sigaction(int number, const struct sigaction *action, struct sigaction *old)
{
    const Caller caller(__builtin_return_address(0));
    if (!caller.own())
        return real_sigaction.get()(number, action, old);
    return static_cast<int>(signal_call(SIGACTION, caller, Fields().number(field::number, number),
                                        [&] { return install(number, action, old); }));
}

// glibc's signal() installs its handler through its own sigaction, which no
// wrapper sees: the same is done here through the trampoline.
sighandler_t signal(int number, sighandler_t handler)
{
    const Caller caller(__builtin_return_address(0));
    struct sigaction action {
    };
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    if (number > 0 && number < NSIG)
        sigaddset(&action.sa_mask, number);
    action.sa_flags = SA_RESTART;
    struct sigaction old {
    };
    auto body = [&] {
        if (handler == SIG_ERR) {
            errno = EINVAL;
            return -1;
        }
        return caller.own() ? install(number, &action, &old) : real_sigaction.get()(number, &action, &old);
    };
    const long rc =
        caller.own() ? signal_call(SIGNAL, caller, Fields().number(field::number, number), body) : body();
    if (rc != 0)
        return SIG_ERR;
    return old.sa_handler; // sa_sigaction shares its place
}

int pthread_kill(pthread_t thread, int number)
{
    const Caller caller(__builtin_return_address(0));
    Fields entry;
    entry.thread(field::thread, index_of(thread)).number(field::number, number);
    const int target = index_of(thread);
    return static_cast<int>(signal_call(PTHREAD_KILL, caller, entry, [&]() -> long {
        if (!caller.scheduled() || number <= 0 || number >= signal_count)
            return real_pthread_kill.get()(thread, number);
        if (target == thread_index)
            return sent_to_self(number, [&] { return real_pthread_kill.get()(thread, number); });
        // Held for the target, which takes it at its next turn.
        if (target >= 0 && handlers[number].address.load() != 0 && sched::signal_thread(target, number))
            return 0;
        return real_pthread_kill.get()(thread, number);
    }));
}

int kill(pid_t pid, int number)
{
    const Caller caller(__builtin_return_address(0));
    Fields entry;
    entry.number(field::pid, pid).number(field::number, number);
    return static_cast<int>(signal_call(KILL, caller, entry, [&]() -> long {
        if (!to_this_process(caller, pid, number))
            return real_kill.get()(pid, number);
        Sent how;
        how.code = SI_USER;
        return raw::as_libc(to_process(number, how));
    }));
}

int raise(int number)
{
    const Caller caller(__builtin_return_address(0));
    return static_cast<int>(signal_call(RAISE, caller, Fields().number(field::number, number), [&] {
        if (!caller.scheduled() || !known_thread || number <= 0 || number >= signal_count)
            return static_cast<long>(real_raise.get()(number));
        if ((blocked_here() & bit_of(number)) != 0 && thread_index < sched::max_threads)
            awaited_by[thread_index].fetch_or(bit_of(number));
        return sent_to_self(number, [&] { return static_cast<long>(real_raise.get()(number)); });
    }));
}

int sigqueue(pid_t pid, int number, const union sigval value)
{
    const Caller caller(__builtin_return_address(0));
    Fields entry;
    entry.number(field::pid, pid).number(field::number, number);
    return static_cast<int>(signal_call(SIGQUEUE, caller, entry, [&]() -> long {
        if (!to_this_process(caller, pid, number))
            return real_sigqueue.get()(pid, number, value);
        Sent how;
        how.code = SI_QUEUE;
        how.value = value;
        return raw::as_libc(to_process(number, how));
    }));
}

int pthread_sigmask(int how, const sigset_t *set, sigset_t *old)
{
    const Caller caller(__builtin_return_address(0));
    return mask_call(PTHREAD_SIGMASK, caller, how, set,
                     [&] { return real_pthread_sigmask.get()(how, set, old); });
}

int sigprocmask(int how, const sigset_t *set, sigset_t *old)
{
    const Caller caller(__builtin_return_address(0));
    return mask_call(SIGPROCMASK, caller, how, set, [&] { return real_sigprocmask.get()(how, set, old); });
}

int getitimer(int which, struct itimerval *value)
{
    const Caller caller(__builtin_return_address(0));
    return static_cast<int>(
        signal_call(GETITIMER, caller, Fields().number(field::kind, which), [&]() -> long {
            if (!caller.scheduled() || which != ITIMER_REAL || value == nullptr)
                return real_getitimer.get()(which, value);
            long long interval = 0;
            const long long left = sched::alarm_left(&interval);
            value->it_value = timeval_of(left);
            value->it_interval = timeval_of(interval);
            return 0;
        }));
}

unsigned alarm(unsigned seconds)
{
    const Caller caller(__builtin_return_address(0));
    return static_cast<unsigned>(signal_call(ALARM, caller, Fields().number(field::value, seconds), [&] {
        if (!caller.scheduled())
            return static_cast<long>(real_alarm.get()(seconds));
        const long long due =
            seconds == 0 ? sched::never : sched::now() + static_cast<long long>(seconds) * 1000000000LL;
        return static_cast<long>(seconds_left(sched::set_alarm(due, 0, nullptr)));
    }));
}

int setitimer(int which, const struct itimerval *value, struct itimerval *old)
{
    const Caller caller(__builtin_return_address(0));
    const long long ns = value != nullptr ? ns_of(value->it_value) : 0;
    const bool virtual_timer = caller.scheduled() && which == ITIMER_REAL && value != nullptr &&
                               value->it_value.tv_usec >= 0 && value->it_value.tv_usec < 1000000 &&
                               value->it_interval.tv_usec >= 0 && value->it_interval.tv_usec < 1000000;
    if (caller.own() && !virtual_timer)
        armed(SETITIMER, ns != 0);
    Fields entry;
    entry.number(field::kind, which).number(field::ns, ns);
    return static_cast<int>(signal_call(SETITIMER, caller, entry, [&]() -> long {
        if (!virtual_timer)
            return real_setitimer.get()(which, value, old);
        long long interval = 0;
        const long long left = sched::set_alarm(ns == 0 ? sched::never : sched::now() + ns,
                                                ns_of(value->it_interval), &interval);
        if (old != nullptr) {
            old->it_value = timeval_of(left);
            old->it_interval = timeval_of(interval);
        }
        return 0;
    }));
}

// Under the scheduler, a timer that sends a signal on the realtime or the
// monotonic clock runs on the virtual clock; any other (one that starts a
// thread, or on a CPU-time clock) is the kernel's.
bool virtual_timer_wanted(const Caller &caller, clockid_t clock, const struct sigevent *event)
{
    if (!caller.scheduled() || (clock != CLOCK_REALTIME && clock != CLOCK_MONOTONIC))
        return false;
    if (event == nullptr)
        return true;
    return event->sigev_notify == SIGEV_SIGNAL && event->sigev_signo > 0 && event->sigev_signo < signal_count;
}

int timer_create(clockid_t clock, struct sigevent *event, timer_t *timer)
{
    const Caller caller(__builtin_return_address(0));
    Fields entry;
    entry.number(field::clock, clock);
    return static_cast<int>(signal_call(TIMER_CREATE, caller, entry, [&]() -> long {
        if (!virtual_timer_wanted(caller, clock, event) || timer == nullptr)
            return real_timer_create.get()(clock, event, timer);
        const int k = sched::timer_create(event != nullptr ? event->sigev_signo : SIGALRM);
        if (k < 0)
            return real_timer_create.get()(clock, event, timer);
        // Without an event, the value is the timer's own id, as the kernel's.
        timer_values[k] = event != nullptr ? event->sigev_value : sigval{};
        if (event == nullptr)
            timer_values[k].sival_int = virtual_timer_base + k;
        timer_clocks[k] = clock;
        *timer = timer_id(k);
        return 0;
    }));
}

int timer_settime(timer_t timer, int flags, const struct itimerspec *value, struct itimerspec *old)
{
    const Caller caller(__builtin_return_address(0));
    const long long ns = value != nullptr ? ns_of(value->it_value) : 0;
    const int k = virtual_timer(caller, timer);
    if (caller.own() && k < 0)
        armed(TIMER_SETTIME, ns != 0);
    Fields entry;
    entry.number(field::ns, ns);
    return static_cast<int>(signal_call(TIMER_SETTIME, caller, entry, [&]() -> long {
        if (k < 0)
            return real_timer_settime.get()(timer, flags, value, old);
        if (value == nullptr || value->it_value.tv_nsec < 0 || value->it_value.tv_nsec >= 1000000000L ||
            value->it_interval.tv_nsec < 0 || value->it_interval.tv_nsec >= 1000000000L) {
            errno = EINVAL;
            return -1;
        }
        long long due = sched::never;
        if (ns != 0)
            due = (flags & TIMER_ABSTIME) != 0 ? sched::due_at(timer_clocks[k], ns) : sched::now() + ns;
        if (due != sched::never && due <= sched::now())
            due = sched::now(); // a time already past falls due at once
        long long interval = 0;
        const long long left = sched::timer_set(k, due, ns_of(value->it_interval), &interval);
        if (old != nullptr) {
            old->it_value = timespec_of(left);
            old->it_interval = timespec_of(interval);
        }
        return 0;
    }));
}

int timer_gettime(timer_t timer, struct itimerspec *value)
{
    const Caller caller(__builtin_return_address(0));
    const int k = virtual_timer(caller, timer);
    return static_cast<int>(signal_call(TIMER_GETTIME, caller, Fields(), [&]() -> long {
        if (k < 0 || value == nullptr)
            return real_timer_gettime.get()(timer, value);
        long long interval = 0;
        value->it_value = timespec_of(sched::timer_left(k, &interval));
        value->it_interval = timespec_of(interval);
        return 0;
    }));
}

int timer_getoverrun(timer_t timer)
{
    const Caller caller(__builtin_return_address(0));
    const int k = virtual_timer(caller, timer);
    return static_cast<int>(signal_call(TIMER_GETOVERRUN, caller, Fields(), [&]() -> long {
        if (k < 0)
            return real_timer_getoverrun.get()(timer);
        return sched::timer_overrun(k);
    }));
}

int timer_delete(timer_t timer)
{
    const Caller caller(__builtin_return_address(0));
    const int k = virtual_timer(caller, timer);
    return static_cast<int>(signal_call(TIMER_DELETE, caller, Fields(), [&]() -> long {
        if (k < 0)
            return real_timer_delete.get()(timer);
        sched::timer_delete(k);
        return 0;
    }));
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
