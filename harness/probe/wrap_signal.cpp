// Signals: the calls that send one (pthread_kill, kill, raise, sigqueue),
// those that arm a timer which sends one later (alarm, setitimer,
// timer_create and timer_settime), and those that install a handler
// (sigaction, signal). Each that the program makes is recorded.
//
// A handler that the program installs is installed behind a trampoline of
// the probe's, which records the signal's delivery to the thread it
// interrupts ("deliver signal"), runs the program's handler, and records
// its return ("handled signal"). The program asking for its handlers back
// gets its own, never the trampoline.
//
// The scheduler does not model signals: a handler runs where the kernel
// delivers the signal, whether or not its thread holds the turn, and a
// timer runs in real time while the scheduler's clock is virtual. So under
// the scheduler each delivery and each timer armed is recorded as unseen,
// and the run is not taken as complete.
//
// Everything here that a handler's thread runs is async-signal-safe: the
// record's lines are written with one system call each, and the table of
// handlers is read without a lock.

#include "harness/probe/intercept.h"
#include "harness/probe/real.h"
#include "harness/probe/reentry.h"
#include "harness/probe/settings.h"

#include <signal.h>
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
    note_unseen("delivered", number, nullptr);
    record(wire::event::deliver, wire::event::signal, signal_number);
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

// Under the scheduler, a timer that the program arms runs in real time.
void armed(Call call, bool arming)
{
    if (arming)
        note_unseen("timer", 0, calls[call].name);
}

long long ns_of(const timeval &t)
{
    return static_cast<long long>(t.tv_sec) * 1000000000LL + static_cast<long long>(t.tv_usec) * 1000LL;
}

long long ns_of(const timespec &t)
{
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

} // namespace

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
    return static_cast<int>(
        signal_call(PTHREAD_KILL, caller, entry, [&] { return real_pthread_kill.get()(thread, number); }));
}

int kill(pid_t pid, int number)
{
    const Caller caller(__builtin_return_address(0));
    Fields entry;
    entry.number(field::pid, pid).number(field::number, number);
    return static_cast<int>(signal_call(KILL, caller, entry, [&] { return real_kill.get()(pid, number); }));
}

int raise(int number)
{
    const Caller caller(__builtin_return_address(0));
    return static_cast<int>(signal_call(RAISE, caller, Fields().number(field::number, number),
                                        [&] { return real_raise.get()(number); }));
}

int sigqueue(pid_t pid, int number, const union sigval value)
{
    const Caller caller(__builtin_return_address(0));
    Fields entry;
    entry.number(field::pid, pid).number(field::number, number);
    return static_cast<int>(
        signal_call(SIGQUEUE, caller, entry, [&] { return real_sigqueue.get()(pid, number, value); }));
}

unsigned alarm(unsigned seconds)
{
    const Caller caller(__builtin_return_address(0));
    if (caller.own())
        armed(ALARM, seconds != 0);
    return static_cast<unsigned>(signal_call(ALARM, caller, Fields().number(field::value, seconds),
                                             [&] { return static_cast<long>(real_alarm.get()(seconds)); }));
}

int setitimer(int which, const struct itimerval *value, struct itimerval *old)
{
    const Caller caller(__builtin_return_address(0));
    const long long ns = value != nullptr ? ns_of(value->it_value) : 0;
    if (caller.own())
        armed(SETITIMER, ns != 0);
    Fields entry;
    entry.number(field::kind, which).number(field::ns, ns);
    return static_cast<int>(
        signal_call(SETITIMER, caller, entry, [&] { return real_setitimer.get()(which, value, old); }));
}

int timer_create(clockid_t clock, struct sigevent *event, timer_t *timer)
{
    const Caller caller(__builtin_return_address(0));
    Fields entry;
    entry.number(field::clock, clock);
    return static_cast<int>(signal_call(TIMER_CREATE, caller, entry,
                                        [&] { return real_timer_create.get()(clock, event, timer); }));
}

int timer_settime(timer_t timer, int flags, const struct itimerspec *value, struct itimerspec *old)
{
    const Caller caller(__builtin_return_address(0));
    const long long ns = value != nullptr ? ns_of(value->it_value) : 0;
    if (caller.own())
        armed(TIMER_SETTIME, ns != 0);
    Fields entry;
    entry.number(field::ns, ns);
    return static_cast<int>(signal_call(TIMER_SETTIME, caller, entry,
                                        [&] { return real_timer_settime.get()(timer, flags, value, old); }));
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
