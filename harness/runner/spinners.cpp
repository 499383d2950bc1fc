// The processors this process may use, and the spinning processes that
// keep them busy.
#include "harness/runner.h"
#include "harness/runner/leftovers.h"
#include "harness/runner/system.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <shared_mutex>

namespace runner
{

// The Spinners constructor forks one endlessly counting child for each processor that
// available_cpus() lists, and the destructor kills and reaps them. Their pids are registered as
// this process's own meanwhile, so that sweeps spare them. When the affinity mask can't be read,
// the list is empty and no spinner starts.
std::vector<int> available_cpus()
{
    std::vector<int> cpus;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
    }
    return cpus;
}

Spinners::Spinners()
{
    const pid_t parent = getpid();
    for (int cpu : available_cpus()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        // Held until add_own() below has run; a sweep in between would take the new child for a
        // leftover.
        std::shared_lock<std::shared_mutex> starting(detail::starting());
        pid_t pid = fork();
        if (pid < 0)
            detail::fail("fork");
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive the parent
            // A parent that died before prctl took effect sends no signal; the changed parent pid
            // gives it away.
            if (getppid() != parent)
                _exit(0);
            setsid();
            sched_setaffinity(0, sizeof set, &set);
            for (volatile unsigned long n = 0;; n = n + 1) {
            }
        }
        pids_.push_back(pid);
        detail::add_own(pid);
    }
}

Spinners::~Spinners()
{
    for (pid_t pid : pids_)
        kill(pid, SIGKILL);
    for (pid_t pid : pids_)
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    // Unregistered only once reaped, so no sweep reaps them first.
    for (pid_t pid : pids_)
        detail::remove_own(pid);
}

} // namespace runner
