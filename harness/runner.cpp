// One run: the child started (runner/spawn.cpp), its output collected
// until it has ended (runner/capture.cpp), what it left behind swept away
// (runner/leftovers.cpp), and how it ended judged.
#include "harness/runner.h"

#include "harness/runner/capture.h"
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

struct Ending {
    int status = 0;
    bool reaped = false;
    Clock::time_point at;
};

// Kills the child's process group and what it left elsewhere; the child
// itself is a zombie or is killed too, and then reaped.
void end_child(pid_t pid, Ending &ending, Outcome &outcome, bool force)
{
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

// Whether the child has ended, without reaping it: its process group must
// still be there to be killed.
bool has_ended(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Reads both streams until they close and the child has ended, or until
// the timeout or a stop request, which kill it. A terminal does not close
// while the parent holds it open; what is left of its output is read
// afterwards.
class Collector
{
  public:
    Collector(const Launch &launch, const Child &child, const Options &options, Outcome &outcome)
        : child_(child), options_(options), outcome_(outcome), pty_(options.capture == Capture::Pty),
          file_(options.capture == Capture::File), out_(launch.out.read_end.get()),
          err_(launch.err.read_end.get()), out_open_(!file_)
    {
        if (out_open_)
            fcntl(out_, F_SETFL, O_NONBLOCK);
        fcntl(err_, F_SETFL, O_NONBLOCK);
    }

    Ending collect(Clock::time_point deadline)
    {
        swept_ = Clock::now();
        while (!ending_.reaped || (out_open_ && !pty_) || err_open_) {
            const bool stopped = options_.stop != nullptr && options_.stop->requested();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || stopped) {
                cut_off(stopped);
                break;
            }
            pollfd fds[4];
            const nfds_t n = poll_set(fds);
            const auto wait = pace(left);
            if (poll(fds, n, static_cast<int>(wait.count())) < 0 && errno != EINTR)
                fail("poll");
            const bool child_ready = read_ready(fds, n);
            if (file_ && !ending_.reaped)
                trim_file(out_, options_.max_output);
            if (!ending_.reaped && child_ready && has_ended(child_.pid)) {
                end_child(child_.pid, ending_, outcome_, false);
                swept_ = Clock::now();
            }
        }
        return ending_;
    }

  private:
    // The deadline has passed or a stop was requested: the child is killed
    // if it still runs, and what was written before the kill collected.
    void cut_off(bool stopped)
    {
        if (!ending_.reaped) {
            (stopped ? outcome_.interrupted : outcome_.timed_out) = true;
            end_child(child_.pid, ending_, outcome_, true);
        }
        if (out_open_)
            drain(out_, outcome_.out, outcome_.out_written, options_.max_output, outcome_.truncated);
        if (err_open_)
            drain(err_, outcome_.err, outcome_.err_written, options_.max_output, outcome_.truncated);
    }

    nfds_t poll_set(pollfd (&fds)[4]) const
    {
        nfds_t n = 0;
        if (out_open_)
            fds[n++] = {out_, POLLIN, 0};
        if (err_open_)
            fds[n++] = {err_, POLLIN, 0};
        if (!ending_.reaped && child_.pidfd.get() >= 0)
            fds[n++] = {child_.pidfd.get(), POLLIN, 0};
        if (options_.stop != nullptr)
            fds[n++] = {options_.stop->fd(), POLLIN, 0};
        return n;
    }

    // How long to poll, at most until the deadline: without a pidfd, poll
    // wakes every few milliseconds to look; a file capture is trimmed as it
    // grows; and a child that has ended with its output held open, by what
    // it left behind, is swept after now and then (a sweep that is due is
    // made here).
    std::chrono::milliseconds pace(std::chrono::milliseconds wait)
    {
        if (!ending_.reaped && child_.pidfd.get() < 0)
            wait = std::min(wait, std::chrono::milliseconds(5));
        if (!ending_.reaped && file_ && options_.max_output != 0)
            wait = std::min(wait, trim_every);
        if (ending_.reaped) {
            if (Clock::now() - swept_ >= sweep_every) {
                sweep_after_run(true);
                swept_ = Clock::now();
            }
            wait = std::min(wait, sweep_every);
        }
        return wait;
    }

    // Reads the streams that poll found ready, closing those at their end;
    // returns whether the child may have ended (its pidfd was ready, or
    // there is none).
    bool read_ready(const pollfd *fds, nfds_t n)
    {
        bool child_ready = child_.pidfd.get() < 0;
        for (nfds_t i = 0; i < n; i++) {
            if (fds[i].revents != 0 && fds[i].fd == child_.pidfd.get())
                child_ready = true;
            if (fds[i].revents == 0 || (fds[i].fd != out_ && fds[i].fd != err_))
                continue;
            const bool is_out = fds[i].fd == out_;
            if (!drain(fds[i].fd, is_out ? outcome_.out : outcome_.err,
                       is_out ? outcome_.out_written : outcome_.err_written, options_.max_output,
                       outcome_.truncated))
                (is_out ? out_open_ : err_open_) = false;
        }
        return child_ready;
    }

    const Child &child_;
    const Options &options_;
    Outcome &outcome_;
    const bool pty_;
    const bool file_;
    const int out_;
    const int err_;
    bool out_open_;
    bool err_open_ = true;
    Ending ending_;
    Clock::time_point swept_;
};

// Whether anything came through the handshake's pipe (-1: none was asked
// for), and its first byte. Whatever answered did so before the child ended.
bool answered(int fd, char &byte)
{
    if (fd < 0)
        return false;
    ssize_t n = 0;
    while ((n = ::read(fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    return n > 0;
}

// The run is timed from the child's execve, which it noted: under load a
// child can wait long between its start and its exec.
void judge_time(const Launch &launch, Clock::time_point start, const Ending &ending, Outcome &outcome)
{
    outcome.wall = ending.at - start;
    if (launch.noted) {
        // steady_clock is CLOCK_MONOTONIC, the clock that the child read.
        const Clock::time_point exec_at{std::chrono::seconds(launch.exec_at.tv_sec) +
                                        std::chrono::nanoseconds(launch.exec_at.tv_nsec)};
        outcome.before_exec = std::chrono::duration_cast<std::chrono::nanoseconds>(exec_at - start);
        outcome.wall = ending.at - exec_at;
    }
}

void judge_ending(const Ending &ending, Outcome &outcome)
{
    if (outcome.timed_out || outcome.interrupted)
        return;
    if (WIFEXITED(ending.status)) {
        outcome.exited = true;
        outcome.code = WEXITSTATUS(ending.status);
    } else if (WIFSIGNALED(ending.status)) {
        outcome.signaled = true;
        outcome.signal = WTERMSIG(ending.status);
    }
}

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
    const Ending ending = Collector(launch, child, options, outcome).collect(deadline);

    judge_time(launch, start, ending, outcome);
    if (options.capture == Capture::Pty)
        finish_pty(launch.out.read_end.get(), launch.out.keeper.get(), outcome.out, outcome.out_written,
                   options.max_output, outcome.truncated);
    if (options.capture == Capture::File)
        read_file(launch.out.read_end.get(), outcome.out, outcome.out_written, options.max_output,
                  outcome.truncated);
    outcome.answered = answered(launch.handshake.read_end.get(), outcome.answer);
    judge_ending(ending, outcome);
    return outcome;
}

} // namespace runner
