// One run: the child started (runner/spawn.cpp), its output collected
// until it has ended (runner/collect.cpp, runner/capture.cpp), what it left
// behind swept away (runner/leftovers.cpp), and how it ended judged.
#include "harness/runner.h"

#include "harness/runner/capture.h"
#include "harness/runner/collect.h"
#include "harness/runner/leftovers.h"
#include "harness/runner/spawn.h"
#include "harness/runner/system.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace runner
{

namespace
{

using namespace detail;

// A child of this process, watched through its pidfd where there is one.
class LocalChild : public Watched
{
  public:
    explicit LocalChild(const Child &child) : child_(child) {}

    int fd() const override { return child_.pidfd.get(); }

    // Without reaping it: its process group must still be there to be
    // killed.
    bool has_ended() override
    {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(child_.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == child_.pid;
    }

    // The child itself is a zombie or is killed too, and then reaped.
    void end(Ending &ending, Outcome &outcome, bool force) override
    {
        const pid_t pid = child_.pid;
        kill(-pid, SIGKILL);
        if (force)
            kill(pid, SIGKILL);
        rusage usage{};
        pid_t r = 0;
        while ((r = wait4(pid, &ending.status, 0, &usage)) < 0 && errno == EINTR) {
        }
        if (r != pid)
            fail("waitpid");
        ending.reaped = true;
        ending.at = Clock::now();
        outcome.user =
            std::chrono::seconds(usage.ru_utime.tv_sec) + std::chrono::microseconds(usage.ru_utime.tv_usec);
        outcome.system =
            std::chrono::seconds(usage.ru_stime.tv_sec) + std::chrono::microseconds(usage.ru_stime.tv_usec);
        outcome.max_rss_kb = usage.ru_maxrss;
        remove_run(pid);
        sweep_after_run(force);
    }

  private:
    const Child &child_;
};

} // namespace

std::string Outcome::status() const
{
    if (interrupted)
        return "interrupted";
    if (timed_out)
        return "timed out";
    if (exited)
        return "exit " + std::to_string(code);
    if (signaled) {
        // sigdescr_np, unlike strsignal, keeps no buffer that threads share.
        const char *description = sigdescr_np(signal);
        return "signal " + std::to_string(signal) + " (" +
               (description != nullptr ? description : "unknown signal") + ")";
    }
    return "unknown";
}

Stop::Stop() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (fd_ < 0)
        fail("eventfd");
}

Stop::~Stop()
{
    ::close(fd_);
}

void Stop::request() noexcept
{
    requested_.store(true);
    const uint64_t one = 1;
    ssize_t ignored = ::write(fd_, &one, sizeof one);
    (void)ignored;
}

Outcome run(const std::string &program, const Options &options)
{
    Launch launch;
    prepare(launch, program, options);

    Outcome outcome;
    const auto start = Clock::now();
    Child child;
    {
        std::shared_lock<std::shared_mutex> starting_lock(starting());
        child = spawn(launch);
        add_run(child.pid);
    }
    launch.out.write_end.reset();
    launch.err.write_end.reset();
    launch.handshake.write_end.reset();
    launch.in.reset();

    Clock::time_point deadline = start + options.timeout;
    if (launch.noted)
        deadline = Clock::time_point{std::chrono::seconds(launch.exec_at.tv_sec) +
                                     std::chrono::nanoseconds(launch.exec_at.tv_nsec)} +
                   options.timeout;
    LocalChild process(child);
    const Ending ending = collect(launch, process, options, outcome, deadline);
    finish(launch, options, start, ending, outcome);
    return outcome;
}

} // namespace runner
