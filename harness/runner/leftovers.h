// The processes that runs leave behind (see reap_leftovers() in
// harness/runner.h): which children of this process are runs in flight or
// spinners of its own, and the sweeps that kill and reap all the others.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <shared_mutex>

namespace runner::detail
{

// How often runs that end sweep for leftovers: reading the list of
// children costs about as much as a run, so not after every run.
inline constexpr std::chrono::milliseconds sweep_every{20};

// Held shared from a child's start until it is registered (by add_run or
// add_own), and exclusively while a sweep lists the children, which so
// never takes a run that has just started for a leftover.
std::shared_mutex &starting();

// A run in flight: its child's pid, which is also its session's id. A
// sweep leaves it, and every process in its session, alone.
void add_run(pid_t pid);
void remove_run(pid_t pid);
// A process of this one's own, such as a spinner, which a sweep leaves
// alone.
void add_own(pid_t pid);
void remove_own(pid_t pid);

// Kills and reaps the children of this process that are no run in flight
// and no process of its own, unless they are still in a live run's session
// (or, with everything, whatever their session).
void sweep(bool everything);

// Sweeps after a run has ended, with reap_leftovers(): when forced (the run
// was killed, or its output is still held open), or else when no other run
// has swept for sweep_every.
void sweep_after_run(bool force);

} // namespace runner::detail
