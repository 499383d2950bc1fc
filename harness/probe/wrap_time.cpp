// The sleeps and the clocks: under the scheduler a sleep waits in virtual
// time, and the clocks read it.

#include "harness/probe/intercept.h"
#include "harness/probe/memory.h"
#include "harness/probe/real.h"
#include "harness/probe/threads.h"

#include <algorithm>
#include <cerrno>
#include <time.h>
#include <unistd.h>

// The real functions of these wrappers, looked up on first use (real.h).
namespace probe::real
{
Real<unsigned (*)(unsigned)> sleep{"sleep"};
Real<int (*)(useconds_t)> usleep{"usleep"};
Real<int (*)(clockid_t, timespec *)> clock_gettime{"clock_gettime"};
Real<int (*)(timeval *, void *)> gettimeofday{"gettimeofday"};
Real<time_t (*)(time_t *)> time{"time"};
} // namespace probe::real

using namespace wire; // the Call enum: CREATE, JOIN, ...
using namespace probe;

namespace
{

// A thread that reads a clock again and again, with no scheduling point
// in between other than accesses to shared memory, does nothing but wait
// for time to pass. From its third such
// read on, each read of the program's first waits at a point, as a sleep
// does, for a step of virtual time: 1 us, doubling with each read up to
// 100 ms. Other threads that can go run first; when none can, the clock
// moves on to the earliest time that any thread waits for, this step or
// another's deadline. A loop until two seconds have passed so ends after
// some forty reads.
constexpr int reads_before_waiting = 2;
constexpr long long first_step_ns = 1000;
constexpr long long longest_step_ns = 100000000;

__attribute__((tls_model("initial-exec"))) thread_local long long points_seen = -1;
__attribute__((tls_model("initial-exec"))) thread_local int reads_in_a_row = 0;

void read_of_the_clock(const void *return_address, const char *call)
{
    if (!Caller(return_address).scheduled())
        return;
    const int self = thread_index;
    // The clock moves on, so a loop that reads it is no spin on memory.
    sched::memory::saw_change(self);
    if (sched::points_of(self) != points_seen)
        reads_in_a_row = 0;
    reads_in_a_row++;
    if (reads_in_a_row > reads_before_waiting) {
        const int doublings = reads_in_a_row - reads_before_waiting - 1;
        const long long step =
            doublings >= 17 ? longest_step_ns : std::min(first_step_ns << doublings, longest_step_ns);
        sched::point(self, sched::Op::Sleep, call, 0, sched::now() + step);
    }
    points_seen = sched::points_of(self);
}

timespec timespec_of(long long ns)
{
    timespec t{};
    t.tv_sec = static_cast<time_t>(ns / 1000000000LL);
    t.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return t;
}

// sleep under the scheduler: what is left of it when a handler ends it
// early, in whole seconds, the rest dropped, as glibc's sleep returns.
unsigned virtual_seconds(unsigned seconds)
{
    long long left = 0;
    if (virtual_sleep(SLEEP, sched::now() + static_cast<long long>(seconds) * 1000000000LL, &left) == 0)
        return 0;
    return static_cast<unsigned>(left / 1000000000LL);
}

} // namespace

// The wrappers name their parameters plainly; glibc's declarations use
// reserved names that a definition outside the library must not.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int nanosleep(const timespec *req, timespec *rem)
{
    const Caller caller(__builtin_return_address(0));
    Quiet quiet_call(caller);
    Fields entry;
    if (req != nullptr)
        entry.number(wire::field::ns, length_of(req));
    int outer = enter(NANOSLEEP, entry);
    int rc = 0;
    if (caller.scheduled() && valid_length(req)) {
        long long left = 0;
        rc = virtual_sleep(NANOSLEEP, sched::now() + length_of(req), &left);
        if (rc != 0 && rem != nullptr)
            *rem = timespec_of(left);
    } else
        rc = real::nanosleep.get()(req, rem);
    const int error = errno;
    Fields details;
    details.number(wire::field::rc, rc);
    if (rc != 0)
        details.number(wire::field::error, error);
    leave(NANOSLEEP, outer, rc, details);
    errno = error;
    return rc;
}

int clock_nanosleep(clockid_t clock, int flags, const timespec *req, timespec *rem)
{
    const Caller caller(__builtin_return_address(0));
    Quiet quiet_call(caller);
    Fields entry;
    if (req != nullptr)
        entry.number(wire::field::ns, length_of(req));
    const bool absolute = (flags & TIMER_ABSTIME) != 0;
    entry.number(wire::field::absolute, absolute ? 1 : 0);
    int outer = enter(CLOCK_NANOSLEEP, entry);
    int rc = 0;
    if (caller.scheduled() && valid_length(req)) {
        long long left = 0;
        rc = virtual_sleep(CLOCK_NANOSLEEP,
                           absolute ? sched::due_at(clock, length_of(req)) : sched::now() + length_of(req),
                           &left);
        if (rc != 0) {
            rc = EINTR; // returned, not set in errno
            if (!absolute && rem != nullptr)
                *rem = timespec_of(left);
        }
    } else
        rc = real::clock_nanosleep.get()(clock, flags, req, rem);
    Fields details;
    details.number(wire::field::rc, rc);
    leave(CLOCK_NANOSLEEP, outer, rc, details);
    return rc;
}

unsigned sleep(unsigned seconds)
{
    auto real_fn = real::sleep.get();
    if (Caller(__builtin_return_address(0)).passes(SLEEP))
        return real_fn(seconds);
    Fields entry;
    entry.number(wire::field::ns, static_cast<long long>(seconds) * 1000000000LL);
    int outer = enter(SLEEP, entry);
    const unsigned left = sched::on() ? virtual_seconds(seconds) : real_fn(seconds);
    Fields details;
    details.number(wire::field::rc, left);
    leave(SLEEP, outer, left, details);
    return left;
}

int usleep(useconds_t microseconds)
{
    auto real_fn = real::usleep.get();
    if (Caller(__builtin_return_address(0)).passes(USLEEP))
        return real_fn(microseconds);
    Fields entry;
    entry.number(wire::field::ns, static_cast<long long>(microseconds) * 1000LL);
    int outer = enter(USLEEP, entry);
    const int rc = sched::on()
                       ? virtual_sleep(USLEEP, sched::now() + static_cast<long long>(microseconds) * 1000LL)
                       : real_fn(microseconds);
    Fields details;
    details.number(wire::field::rc, rc);
    leave(USLEEP, outer, rc, details);
    return rc;
}

// Under the scheduler the clocks read virtual time, so that deadlines
// computed from them fall on the virtual clock. The probe's own
// timestamps read the real clock.
int clock_gettime(clockid_t clock, struct timespec *ts)
{
    auto real_fn = real::clock_gettime.get();
    const bool virtual_clock = clock == CLOCK_REALTIME || clock == CLOCK_MONOTONIC ||
                               clock == CLOCK_BOOTTIME || clock == CLOCK_TAI ||
                               clock == CLOCK_MONOTONIC_RAW || clock == CLOCK_REALTIME_COARSE ||
                               clock == CLOCK_MONOTONIC_COARSE;
    if (!sched::on() || !virtual_clock)
        return real_fn(clock, ts);
    read_of_the_clock(__builtin_return_address(0), "clock_gettime");
    const long long ns = sched::clock_reading(clock);
    ts->tv_sec = static_cast<time_t>(ns / 1000000000LL);
    ts->tv_nsec = static_cast<long>(ns % 1000000000LL);
    return 0;
}

int gettimeofday(struct timeval *tv, void *tz)
{
    auto real_fn = real::gettimeofday.get();
    if (!sched::on() || tv == nullptr)
        return real_fn(tv, tz);
    read_of_the_clock(__builtin_return_address(0), "gettimeofday");
    const long long ns = sched::clock_reading(CLOCK_REALTIME);
    tv->tv_sec = static_cast<time_t>(ns / 1000000000LL);
    tv->tv_usec = static_cast<suseconds_t>(ns % 1000000000LL / 1000);
    return 0;
}

time_t time(time_t *t)
{
    auto real_fn = real::time.get();
    if (!sched::on())
        return real_fn(t);
    read_of_the_clock(__builtin_return_address(0), "time");
    const auto seconds = static_cast<time_t>(sched::clock_reading(CLOCK_REALTIME) / 1000000000LL);
    if (t != nullptr)
        *t = seconds;
    return seconds;
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
