#include "harness/runner/leftovers.h"

#include "harness/runner.h"
#include "harness/runner/system.h"

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace runner
{

namespace detail
{

namespace
{

// The runs in flight (each child's pid, which is also its session's id)
// and the spinning processes, which a sweep leaves alone; whether this
// process is a subreaper.
struct Registry {
    std::mutex mutex;
    std::set<pid_t> runs;
    std::set<pid_t> own;
    std::atomic<bool> reaping{false};
    std::mutex sweeping; // one sweep at a time
    // Held shared from a child's start until it is registered, and
    // exclusively while a sweep lists the children, which so never takes a
    // run that has just started for a leftover.
    std::shared_mutex starting;
    std::atomic<Clock::rep> last_sweep{0}; // when the last sweep after a run began
};

Registry &registry()
{
    static Registry r;
    return r;
}

void add_children(const std::string &task, std::vector<pid_t> &children)
{
    std::ifstream list("/proc/self/task/" + task + "/children");
    pid_t pid = 0;
    while (list >> pid)
        children.push_back(pid);
}

// The children of this process's main thread, or of all its threads.
// Linux hands an orphan to the first live thread of its subreaper, the main
// thread while it lives, so the main thread's list, one small file, holds
// every leftover while runs go on; a run's own child is the child of the
// thread that started it.
std::vector<pid_t> own_children(bool all_threads)
{
    std::vector<pid_t> children;
    if (!all_threads) {
        add_children(std::to_string(getpid()), children);
        return children;
    }
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return children;
    // readdir is safe on a stream that no other thread reads; readdir_r is
    // deprecated.
    // cppcheck-suppress readdirCalled
    while (const dirent *task = readdir(tasks)) { // NOLINT(concurrency-mt-unsafe): this stream is ours alone
        if (task->d_name[0] != '.')
            add_children(task->d_name, children);
    }
    closedir(tasks);
    return children;
}

// The session of a process, or -1 once it is gone.
pid_t session_of(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid pgrp session ...", where comm may hold blanks.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0, pgrp = 0, session = -1;
    fields >> state >> ppid >> pgrp >> session;
    return fields ? session : -1;
}

} // namespace

std::shared_mutex &starting()
{
    return registry().starting;
}

void add_run(pid_t pid)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.runs.insert(pid);
}

void remove_run(pid_t pid)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.runs.erase(pid);
}

void add_own(pid_t pid)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.own.insert(pid);
}

void remove_own(pid_t pid)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.own.erase(pid);
}

// Again until none is left, since killing one hands its own children on
// to this process.
void sweep(bool everything)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> one_at_a_time(r.sweeping);
    for (int round = 0; round < 1000; round++) {
        std::vector<pid_t> victims;
        {
            std::unique_lock<std::shared_mutex> no_start(r.starting);
            std::lock_guard<std::mutex> lock(r.mutex);
            for (pid_t pid : own_children(everything)) {
                if (r.runs.count(pid) != 0 || r.own.count(pid) != 0)
                    continue;
                if (!everything && r.runs.count(session_of(pid)) != 0)
                    continue;
                victims.push_back(pid);
            }
        }
        if (victims.empty())
            return;
        for (pid_t pid : victims) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
        }
        for (pid_t pid : victims)
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
}

void sweep_after_run(bool force)
{
    Registry &r = registry();
    if (!r.reaping)
        return;
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep last = r.last_sweep.load();
    if (force)
        r.last_sweep = now;
    else if (now - last < std::chrono::nanoseconds(sweep_every).count() ||
             !r.last_sweep.compare_exchange_strong(last, now))
        return;
    sweep(false);
}

} // namespace detail

void reap_leftovers()
{
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        detail::fail("prctl PR_SET_CHILD_SUBREAPER");
    detail::registry().reaping = true;
}

void sweep_leftovers()
{
    detail::sweep(true);
}

} // namespace runner
