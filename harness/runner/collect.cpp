#include "harness/runner/collect.h"

#include "harness/runner/capture.h"
#include "harness/runner/leftovers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace runner::detail
{

namespace
{

// Reads both streams until they close and the child has ended, or until
// the timeout or a stop request, which kill it. A terminal does not close
// while the parent holds it open; what is left of its output is read
// afterwards.
class Collector
{
  public:
    Collector(const Launch &launch, Watched &process, const Options &options, Outcome &outcome)
        : process_(process), options_(options), outcome_(outcome), pty_(options.capture == Capture::Pty),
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
            if (!ending_.reaped && child_ready && process_.has_ended()) {
                process_.end(ending_, outcome_, false);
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
            process_.end(ending_, outcome_, true);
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
        if (!ending_.reaped && process_.fd() >= 0)
            fds[n++] = {process_.fd(), POLLIN, 0};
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
        if (!ending_.reaped && process_.fd() < 0)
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
        bool child_ready = process_.fd() < 0;
        for (nfds_t i = 0; i < n; i++) {
            if (fds[i].revents != 0 && fds[i].fd == process_.fd())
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

    Watched &process_;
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

Ending collect(const Launch &launch, Watched &process, const Options &options, Outcome &outcome,
               Clock::time_point deadline)
{
    return Collector(launch, process, options, outcome).collect(deadline);
}

void finish(const Launch &launch, const Options &options, Clock::time_point start, const Ending &ending,
            Outcome &outcome)
{
    judge_time(launch, start, ending, outcome);
    if (options.capture == Capture::Pty)
        finish_pty(launch.out.read_end.get(), launch.out.keeper.get(), outcome.out, outcome.out_written,
                   options.max_output, outcome.truncated);
    if (options.capture == Capture::File)
        read_file(launch.out.read_end.get(), outcome.out, outcome.out_written, options.max_output,
                  outcome.truncated);
    outcome.answered = answered(launch.handshake.read_end.get(), outcome.answer);
    judge_ending(ending, outcome);
}

} // namespace runner::detail
