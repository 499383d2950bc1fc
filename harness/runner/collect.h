// Collecting a run: its output read until its process has ended and the
// streams have closed, or until the timeout or a stop request kills it;
// then how it ended and how long it took. The process is watched through
// a small interface, so that a child of this process and a run that a
// fork server made are collected alike.
#pragma once

#include "harness/runner.h"
#include "harness/runner/spawn.h"
#include "harness/runner/system.h"

namespace runner::detail
{

struct Ending {
    int status = 0; // as wait gives it
    bool reaped = false;
    Clock::time_point at;
};

// The process of a run.
class Watched
{
  public:
    Watched() = default;
    Watched(const Watched &) = delete;
    Watched &operator=(const Watched &) = delete;
    virtual ~Watched() = default;

    // Readable once the process may have ended; -1 where there is none, and
    // the collector then looks every few milliseconds.
    virtual int fd() const = 0;
    // Whether the process has ended, without waiting; its session can still
    // be killed afterwards.
    virtual bool has_ended() = 0;
    // Kills the process's session and what it left elsewhere (with force,
    // the process too), waits for its end and notes it in ending, with its
    // usage in outcome.
    virtual void end(Ending &ending, Outcome &outcome, bool force) = 0;
};

// Reads launch's streams into outcome until the process has ended and
// they have closed, or until deadline or a stop request, which kill it.
Ending collect(const Launch &launch, Watched &process, const Options &options, Outcome &outcome,
               Clock::time_point deadline);

// After collect: what is left of a terminal's or a file's output, the
// handshake's answer and how the process ended. The run is timed from
// start, or from the moment the child noted as its execve.
void finish(const Launch &launch, const Options &options, Clock::time_point start, const Ending &ending,
            Outcome &outcome);

} // namespace runner::detail
