// Child processes under the scheduler: fork, and the calls that wait for a
// child's end (waitpid, wait, waitid).
//
// A forked child has one thread, the one that forked, and a copy of the
// scheduler's state in which the parent's other threads still look live.
// The scheduler steps aside there: the child runs free, its calls are
// never points and it never waits for a turn that no thread of its own
// would hand it. Its record lines carry the virtual time of the fork. The
// parent records that a child ran unscheduled (an unseen event), so that a
// search that met one is not called complete.
//
// The child's end is real, not virtual. A wait for it is a point (other
// threads may go first); then the waiter, holding the turn, waits for the
// end in the real call. No other thread of the parent runs meanwhile, so a
// replay takes the same turns whatever the child's speed, and the search
// does not stall on it: a child that runs free ends on its own unless it
// waits for the parent (through a pipe, say; an object shared between the
// processes is refused by name), and then the run's time limit ends it.

#include "harness/probe/wrap_process.h"
#include "harness/probe/intercept.h"
#include "harness/probe/real.h"

#include <sys/wait.h>
#include <unistd.h>

// The real functions of these wrappers, looked up on first use (real.h).
namespace probe::real
{
Real<pid_t (*)()> fork{"fork"};
Real<pid_t (*)(pid_t, int *, int)> waitpid{"waitpid"};
Real<pid_t (*)(int *)> wait{"wait"};
Real<int (*)(idtype_t, id_t, siginfo_t *, int)> waitid{"waitid"};
} // namespace probe::real

using namespace wire; // the Call enum: CREATE, JOIN, ...
using namespace probe;

namespace probe
{

namespace
{

void in_the_child()
{
    sched::step_aside();
}

} // namespace

void watch_forks()
{
    pthread_atfork(nullptr, nullptr, in_the_child);
}

} // namespace probe

namespace
{

// The pattern of the three waits: entry (with the child waited for),
// the point, the real call, and its return with the child that ended.
template <typename RealCall> long waited(Call call, const Caller &caller, long child, RealCall real_call)
{
    Quiet quiet_call(caller);
    Fields entry;
    entry.number(wire::field::pid, child);
    const int outer = enter(call, entry);
    if (caller.scheduled())
        sched::point(thread_index, sched::Op::Go, calls[call].name);
    const long rc = real_call();
    const int error = errno;
    Fields details;
    details.number(wire::field::rc, rc);
    if (rc == -1)
        details.number(wire::field::error, error);
    leave(call, outer, rc, details);
    errno = error;
    return rc;
}

} // namespace

// The wrappers name their parameters plainly; glibc's declarations use
// reserved names that a definition outside the library must not.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

pid_t fork()
{
    const Caller caller(__builtin_return_address(0));
    const pid_t child = real::fork.get()();
    if (child > 0 && caller.scheduled()) {
        Fields details;
        details.word(wire::field::how, wire::field::forked).number(wire::field::pid, child);
        record(wire::event::unseen, wire::event::process, details);
    }
    return child;
}

pid_t waitpid(pid_t child, int *status, int options)
{
    const Caller caller(__builtin_return_address(0));
    return static_cast<pid_t>(
        waited(WAITPID, caller, child, [&] { return real::waitpid.get()(child, status, options); }));
}

pid_t wait(int *status)
{
    const Caller caller(__builtin_return_address(0));
    return static_cast<pid_t>(waited(WAIT, caller, -1, [&] { return real::wait.get()(status); }));
}

int waitid(idtype_t type, id_t id, siginfo_t *info, int options)
{
    const Caller caller(__builtin_return_address(0));
    const long child = type == P_PID ? static_cast<long>(id) : -1;
    return static_cast<int>(
        waited(WAITID, caller, child, [&] { return real::waitid.get()(type, id, info, options); }));
}

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
