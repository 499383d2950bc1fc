// Preloading the probe library into a program run: failures on purpose,
// schedule perturbation, a trace of the cancellation-related calls and a
// record of everything each thread does.
// What each setting does is described at the top of the probe's source
// (harness/probe/preload.cpp).
#pragma once

#include "harness/probe/wire.h"
#include "harness/runner.h"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace probe
{

struct Fault {
    std::string call; // pthread_create, pthread_join, pthread_attr_init, pthread_cancel or malloc
    int nth;          // the n-th call that the program makes, from 1
    int error;        // what the call returns (for malloc: ignored, it returns null)
};

struct Settings {
    std::vector<Fault> faults;
    size_t malloc_size = 0; // with a malloc fault: the size of the block to refuse on a worker
    std::string seed;       // non-empty: perturb the schedule from this seed ("{run}" allowed)
    std::string delay;      // spin, yield, sleep or mix (the probe's default)
    int max_delay_us = -1;  // -1: the probe's default
    std::string trace;      // non-empty: append the trace to this file
    // Non-empty: record the run (see harness/recording.h) into this file,
    // or into the regular file open as descriptor N with "fd:N".
    std::string record;
};

// Adds what the settings need to options: LD_PRELOAD, the probe's own
// variables, and the handshake by which the probe says that it loaded. A
// malloc fault needs the probe-malloc build of the library.
void apply(runner::Options &options, const Settings &settings);

// Whether the probe was loaded into the program of a run made with
// options from apply(). When it was not, no fault, perturbation, trace or
// record took effect; why_not_loaded() says why, for a message.
inline bool loaded(const runner::Outcome &outcome)
{
    return outcome.answered && outcome.answer == wire::handshake_byte;
}
std::string why_not_loaded();

// The probe's refusal of a run's settings (or of its schedule): its line
// on standard error, the last that begins with wire::refusal_prefix, when
// the run ended with wire::refusal_status; nothing otherwise.
std::optional<std::string> refusal(const runner::Outcome &outcome);

// Settings that make the n-th call of call fail with error.
Settings failing(const std::string &call, int nth, int error);

// Options for a perturbed run: the probe preloaded with a per-run seed,
// delays of up to max_delay_us (-1: the probe's default).
runner::Options perturbed(runner::Capture capture, const std::string &delay = "mix", int max_delay_us = -1);

// True when the programs were built with a sanitizer; some probe features
// (the malloc fault) cannot work beside a sanitizer's allocator.
bool sanitized();
// The sanitizers the programs were built with: "", "address,undefined" or
// "thread".
std::string sanitizer();

// How many runs to make of a test that wants count runs: a sanitized
// program starts far more slowly, so it gets a tenth (at least 10).
int scaled_runs(int count);

struct Event {
    long long ns;       // monotonic time
    std::string thread; // "main", "w1", "w2", ...
    std::string event;  // enter, return, start, end
    std::string call;   // pthread_create, nanosleep, thread, ...
    bool has_value = false;
    long value = 0; // the argument on enter, the result on return
};

std::vector<Event> read_trace(const std::string &path);

// The events of one thread, in order.
std::vector<Event> of_thread(const std::vector<Event> &events, const std::string &thread);

// Index of the first event at or after from with this event and call, or -1.
long find(const std::vector<Event> &events, const std::string &event, const std::string &call, long from = 0);

// The trace with times relative to its first event, for failure messages.
std::string show(const std::vector<Event> &events);

// A fresh path for a trace file, removed by the caller when done.
std::string temp_trace_path();

// A fresh path (temp_trace_path() and a suffix) for the probe or a tool to
// write, whose file is removed when the object goes.
class Scratch
{
  public:
    // A file of this user's left behind under the name (a process id used
    // again) is removed first, so that nothing stale is read as new.
    explicit Scratch(const std::string &suffix) : path_(temp_trace_path() + suffix)
    {
        std::remove(path_.c_str());
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch() { std::remove(path_.c_str()); }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

} // namespace probe
