// The probe's settings, read from the PROBE_* variables (wire.h) in
// its constructor (preload.cpp, whose top says what each one does), or in
// each run that a fork server forks (fork_server.cpp), before the
// program's main; and the handshake by which it tells the runner that
// it was loaded, with its contract's version. Everything here is
// constant-initialised, so it is set before the constructor runs, whatever
// the order of initialisers.
//
// The probe's parts, in harness/probe/: the settings and the handshake
// (here and preload.cpp), the record (record.h), the tables of threads,
// objects and streams (tables.h), faults and perturbation (faults.h),
// glibc's internals (glibc.h), the thread lifecycle (threads.h), what every
// wrapper shares (intercept.h, real.h), the wrappers (wrap_*.cpp), the
// controlled scheduler (scheduler.h), and the fork server
// (fork_server.cpp). The calls are the rows of calls.def;
// the words on the wire are wire.h's.
#pragma once

#include "harness/probe/calls.h"
#include "harness/probe/scheduler.h"

#include <cstddef>
#include <cstdint>

namespace probe
{

constexpr int max_faults = 16; // entries of PROBE_FAIL
constexpr long default_max_delay_us = 200;

struct Fault {
    wire::Call call = wire::CREATE;
    long nth = 0;
    int error = 0;
};

enum class Delay { Spin, Yield, Sleep, Mix, COUNT };
constexpr const char *delay_names[] = {"spin", "yield", "sleep", "mix"};
static_assert(sizeof delay_names / sizeof delay_names[0] == static_cast<int>(Delay::COUNT),
              "one name per Delay, in its order");

struct Config {
    Fault faults[max_faults];
    int fault_count = 0;
    size_t malloc_size = 0;
    bool perturb = false;
    uint64_t seed = 0;
    Delay delay = Delay::Mix;
    long max_delay_ns = default_max_delay_us * 1000;
    int trace_fd = -1;
    int record_fd = -1;
};

extern Config config;
// Under the scheduler: how it was started.
extern sched::Settings schedule_settings;

// Reads the PROBE_* variables, opens the trace and the record, and starts
// the scheduler: in the constructor, or, in a fork server, in each run.
void read_settings();
// Whether PROBE_FORK_SERVER asks the program to serve forked runs.
bool serving();

// A number, or fallback when s is empty or not one.
long parse_long(const char *s, long fallback);

// Refuses the probe's settings, or a program that the scheduler cannot
// model: one line on standard error, then the refusal's status (wire.h).
[[noreturn]] void refuse(const char *why);

} // namespace probe
