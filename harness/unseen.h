// What the controlled scheduler did not see in a run: a thread that the
// program started outside it, read from the record, and a thread that
// holds the turn while it waits in a system call that the scheduler does
// not model, found by looking at the process's threads in /proc while the
// run stands still.
//
// Each is told as one sentence for a reader: "w1 blocked in read(2) in
// libc.so.6, which the scheduler does not model", "main started a thread
// outside pthread_create (clone), which ran unscheduled".
#pragma once

#include "harness/recording.h"

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace unseen
{

// The threads started outside the schedule, and the child processes
// forked, which ran free, one sentence each, in the order of the record.
std::vector<std::string> started_threads(const std::vector<recording::Event> &events);

// What the scheduler did not see of signals, one sentence each, once per
// kind and thread: a signal delivered to a thread ("SIGUSR1 was delivered
// to w2"), a timer armed on the real clock, and a handler's call let
// through because it interrupted the probe's own work.
std::vector<std::string> signals(const std::vector<recording::Event> &events);

// "SIGUSR1" for a signal's number as the record writes it ("10"), else
// "signal N".
std::string signal_name(const std::string &number);

// The process's threads as the record names them: its pid, the kernel's id
// of each thread the probe started (main's is the pid), and the word on
// which a thread waits for its turn.
struct Threads {
    pid_t pid = 0;
    uintptr_t turn = 0;
    std::map<pid_t, std::string> names; // by kernel id
};

// Empty (pid 0) when the record has no scheduler's begin line yet.
Threads threads_of(const std::vector<recording::Event> &events);

// One look at the threads of a running process: the thread that waits in
// a system call other than the wait for its turn, if one does and no
// thread of the probe's is busy outside any system call (computing, so
// the run goes on). key tells two looks apart (the thread, the call and
// its arguments); text is the sentence.
struct Look {
    std::string key;
    std::string text;
};

std::optional<Look> look(const Threads &threads);

// "read" for the number of read(2) on this machine, else "system call N".
std::string call_name(long number);

} // namespace unseen
