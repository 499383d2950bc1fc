// Searching the schedules of a program under the probe's controlled
// scheduler (harness/schedule.h), by interchangeable strategies behind one
// small interface.
//
// A search is stateless: each schedule it tries is one run of the program
// from its start, with a prefix of choices that the probe follows exactly
// and its "first" rule (or a random rule) beyond it. Each run reports the
// choices it met, and an exhaustive search forms the next prefixes from
// them: for each choice at position i at or beyond the prefix, each thread
// that could have gone there instead gives the prefix choices[0..i) + that
// thread. Every complete schedule (a leaf of the tree of choices) is then
// run exactly once, so a search of the same program makes the same number
// of runs however its runs are spread over parallel workers.
#pragma once

#include "harness/runner.h"
#include "harness/schedule.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace explorer
{

// Makes one run as the plan says; called from several threads at once.
using Runner = std::function<schedule::Run(const schedule::Plan &)>;

// Told of each run made, one run at a time (never two calls at once), in
// the order in which the runs end. Returns false to end the search there.
// A run that a stop request killed is not reported.
using Visit = std::function<bool(const schedule::Plan &, const schedule::Run &)>;

struct Control {
    schedule::Timing timing = schedule::Timing::Timed;
    int spurious = 0;                   // spurious wake-ups that each thread's condition waits may have
    int jobs = 1;                       // runs at a time
    long max_schedules = 0;             // 0: no limit
    const runner::Stop *stop = nullptr; // when requested, no further run starts
    // Told what is being searched when a strategy moves on to another
    // part of its search ("at most 2 preemptions"); may be empty.
    std::function<void(const std::string &)> searching;
};

// What kept a search from being complete.
enum class Cut {
    Preemptions,  // schedules beyond the preemption bound were left out
    Runs,         // a fixed number of random runs (PCT)
    MaxSchedules, // the limit on the number of schedules
    TimedOut,     // a run stalled outside the modelled calls; what lies beyond is unknown
    Endless,      // a run went on without end; its schedules beyond its prefix are unknown
    Unseen,       // a run had a thread or a blocking call that the scheduler did not see
    Mismatch,     // a prefix did not fit: the program did not repeat a run it had made
    Replay,       // one given schedule, not a search
    Stopped,      // a stop request (Ctrl-C)
    Found,        // the visitor ended the search
};

// "the preemption bound", "a run that timed out", ...
const char *to_string(Cut cut);

struct Result {
    long schedules = 0; // runs made and reported
    bool complete = false;
    std::vector<Cut> cuts; // each at most once, in the order of the enumeration
    long left_out = 0;     // schedules not tried because of the preemption bound
    std::string note;      // what the strategy learned on the way, for a reader
    long sleep_cut = 0;    // runs cut short by their sleep set: repeats, not schedules
    // A search by increasing preemption bounds: every schedule with at
    // most bounded_complete preemptions was tried (-1: not even bound 0),
    // and the search of bound_cut (-1: none) was cut by the limit.
    int bounded_complete = -1;
    int bound_cut = -1;
    long limit = 0;          // the limit on schedules that cut the search, when one did
    long full_schedules = 0; // of schedules, those of the full search before the bounded ones
    long repeated = 0;       // runs of a bound with fewer preemptions than it: a lower bound covered them
};

class Strategy
{
  public:
    Strategy() = default;
    Strategy(const Strategy &) = delete;
    Strategy &operator=(const Strategy &) = delete;
    virtual ~Strategy() = default;

    // "exhaustive", "exhaustive, at most 2 preemptions", "PCT ...".
    virtual std::string describe() const = 0;
    virtual Result search(const Runner &run, const Visit &visit, const Control &control) const = 0;
};

// Throws when a run is a failure of the tool (the probe refused it, or
// did not drive the program), not an outcome.
void check(const schedule::Run &run);
// Adds the cuts that a run brings to any search; false when nothing
// beyond its prefix can be trusted (a mismatch, an endless run).
bool note_run(const schedule::Run &run, std::set<Cut> &cuts);

// How many runs a search may hold at once, made and not yet taken in,
// for jobs runs at a time whose records have about this many events (0:
// none read yet). A long run's events take a few hundred bytes each, and
// a search with many jobs would hold one run for each: a search holds
// runs of at most held_events events in all beyond two, however many its
// jobs, so that its memory grows with the length of one run and not with
// its jobs. Never fewer than two (one being taken in, one made beside it)
// but with one job, and before any run has been read, one.
inline constexpr size_t held_events = 50000;
int held_at_once(int jobs, size_t events);

// Depth-first over every choice; with max_preemptions >= 0, only the
// schedules with at most that many preemptions (switching away from a
// thread that could still go), as CHESS bounds them.
std::unique_ptr<Strategy> exhaustive(int max_preemptions = -1);

// PCT (Burckhardt et al.): a first run with the "first" rule counts the
// choices (the steps), then run k of runs uses random priorities from
// seed + k, with depth - 1 priority change points among those steps.
std::unique_ptr<Strategy> pct(int depth, int runs, unsigned long long seed);

// One run of the given schedule (the "first" rule beyond it).
std::unique_ptr<Strategy> replay(schedule::Schedule schedule);

} // namespace explorer
