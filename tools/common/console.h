// What the tools do with the terminal and the signals that reach them:
// colour only on a terminal and never with NO_COLOR, the width of the
// terminal, stopping on SIGINT, SIGTERM and SIGHUP, and a progress line on
// standard error while the runs are made on a thread of their own.
#pragma once

#include "harness/runner.h"

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>

namespace common
{

bool is_terminal(int fd);

// Whether to colour what is written to fd: only on a terminal, and never
// when NO_COLOR is set to something. Asked before any other thread runs.
bool colour_on(int fd);

// The columns of the terminal on standard output; else COLUMNS, when it is
// more than 20; else 120.
size_t terminal_columns();

// The first SIGINT, SIGTERM or SIGHUP asks stop to stop the runs; a second
// one ends the tool at once (each handler is reset once it has run).
void catch_signals(runner::Stop &stop);
// The signal that stopped the runs, or 0.
int stopping_signal();

// The state that the runs change and the progress line reads, under one
// lock.
class Progress
{
  public:
    std::mutex &mutex() { return mutex_; }
    // Wakes the progress line; called under the lock.
    void changed() { changed_.notify_all(); }

    // Runs work on a thread of its own while this one rewrites the progress
    // line in place, at most ten times a second, with show(seconds since
    // the start) under the lock; only when standard error is a terminal,
    // and the line is cleared at the end. Returns what work threw, if it
    // threw.
    std::exception_ptr run(const std::function<void()> &work, const std::function<void(double)> &show);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool finished_ = false;
};

} // namespace common
