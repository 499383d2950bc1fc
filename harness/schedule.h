// Running a program under the probe's controlled scheduler, and reading
// back what it did: the schedule text, the choices met in a run, a
// deadlock's waits and a schedule that did not fit.
//
// Under the scheduler (PROBE_SCHEDULER) one thread runs at a time, from
// one scheduling point (a thread call, a print, a sleep, the start and end
// of a thread) to its next. Where two or more threads could go, the probe
// makes a choice: it follows a given prefix of choices exactly, then a
// rule (by default "first": stay with the current thread if it can go on,
// else the lowest-numbered thread that can). Time is virtual: a sleep
// falls due at now + its length, and the clock moves on only when no
// thread can go (timed timing), or a sleeping thread may wake at any
// choice (free timing: no timing guarantee at all).
//
// A schedule names the thread chosen at each choice, in order: "main",
// "w1", "w2", ... in order of creation, separated by blanks. A choice of
// which waiter a pthread_cond_signal wakes is written ">w2" (the signal
// wakes w2), and a thread that wakes from a condition wait unsignalled
// "w2~" (read as "w2": the mark is for a reader). The compact form repeats
// a plain name: "w2*3" is "w2 w2 w2". Both forms are read; format() writes
// the compact one.
#pragma once

#include "harness/fork_server.h"
#include "harness/recording.h"
#include "harness/runner.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace schedule
{

// One choice of a schedule: the thread chosen, by its number in order of
// creation (main is 0, w1 is 1, ...).
struct Step {
    int thread = 0;
    bool signal = false;   // ">w2": the waiter that a signal wakes, not a thread that goes on
    bool spurious = false; // "w2~": it wakes from a condition wait unsignalled (for a reader only)

    // The same choice for the probe: the spurious mark aside.
    bool operator==(const Step &other) const { return thread == other.thread && signal == other.signal; }
    bool operator!=(const Step &other) const { return !(*this == other); }
    bool operator<(const Step &other) const
    {
        return signal != other.signal ? other.signal : thread < other.thread;
    }
};

using Schedule = std::vector<Step>;

// A schedule text that cannot be read; what() says what is wrong with it.
struct BadSchedule : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// "main" for 0, "w1" for 1, ...
std::string thread_name(int thread);
// The number of a thread's name, or -1 when it names none.
int thread_number(const std::string &name);

// Reads either form. Throws BadSchedule.
Schedule parse(const std::string &text);
// The compact form: "w1 main w2*3"; empty for an empty schedule.
std::string format(const Schedule &schedule);

// One choice of a run, as the record has it.
struct Choice {
    int from = 0;           // the thread at the point (for a thread's end: the ended thread)
    int at = 0;             // counted from 0
    std::vector<int> among; // the threads that could go (or the waiters), in canonical order
    int chosen = 0;
    bool signal = false;   // which waiter a pthread_cond_signal wakes
    bool spurious = false; // the chosen thread woke from a condition wait unsignalled

    // The step of a schedule that makes this choice, or chooses thread
    // in its place.
    Step step() const { return {chosen, signal, spurious}; }
    Step instead(int thread) const { return {thread, signal, false}; }

    // The thread at the point could go on and another was chosen.
    bool preempts() const;
    // Choosing thread instead would preempt.
    bool would_preempt(int thread) const;
};

// The choices recorded in a run, in order.
std::vector<Choice> choices_of(const std::vector<recording::Event> &events);
// The chosen thread of each choice: the run's whole schedule.
Schedule taken(const std::vector<Choice> &choices);
int preemptions(const std::vector<Choice> &choices);
// The shortest prefix of the run's schedule that makes the same run under
// the "first" rule: its schedule without the choices at its end that the
// rule makes anyway.
Schedule shortest(const std::vector<Choice> &choices);

// What a deadlocked thread was blocked in.
struct Wait {
    std::string thread;
    std::string call;   // pthread_join, puts, flockfile, ...
    std::string target; // for=: the thread joined, or the holder of the stream's lock
    std::string object; // object=: the stream, for a lock

    bool operator==(const Wait &other) const
    {
        return thread == other.thread && call == other.call && target == other.target &&
               object == other.object;
    }
};

struct Deadlock {
    std::string thread; // the thread at the point where no thread could go
    long long at = 0;   // virtual ns
    std::vector<Wait> waits;
};

std::optional<Deadlock> deadlock_of(const std::vector<recording::Event> &events);
// "w1 waits in pthread_join for w2"
std::string describe(const Wait &wait);

// A prefix that named a thread that could not go at that choice.
struct Mismatch {
    int at = 0;
    std::string wanted;
    std::vector<std::string> among;
};

std::optional<Mismatch> mismatch_of(const std::vector<recording::Event> &events);

enum class Timing { Timed, Free };

const char *to_string(Timing timing);

// How one run is scheduled.
struct Plan {
    Timing timing = Timing::Timed;
    Schedule prefix;
    // What chooses beyond the prefix: "first", "random:SEED" or
    // "pct:SEED:DEPTH:STEPS".
    std::string then = "first";
    // The times each thread's condition waits may wake unsignalled in all,
    // each a choice.
    int spurious = 0;
};

// Sets options for a controlled run with plan: the probe preloaded
// (probe::apply), recording into record (a path, or "fd:N"), and the
// scheduler's variables.
void set_up(runner::Options &options, const Plan &plan, const std::string &record);

// A record that outgrows this is the mark of a run that goes on without
// end in virtual time (a thread that sleeps in a loop and is never
// stopped): the run is stopped there.
inline constexpr long long endless_record_bytes = 2LL << 20;

struct Run {
    // As the runner saw it, with its virtual duration (end_ns), which a
    // judge that bounds a run's time reads.
    runner::Outcome outcome;
    std::vector<recording::Event> events;
    std::vector<Choice> choices;
    long long end_ns = 0; // virtual time of the latest event
    std::optional<Deadlock> deadlock;
    std::optional<Mismatch> mismatch;
    bool endless = false; // stopped: its record outgrew endless_record_bytes
    // An endless run's threads and the calls each repeated at its end
    // (harness/repeats.h).
    std::string repeats;
    // Stopped: a thread held the turn while blocked in a system call that
    // the scheduler does not model (harness/unseen.h), which this names.
    std::string blocked;
    // What the scheduler did not see in the run, one sentence each: the
    // threads started outside it, then the blocked thread. A run with any
    // proves neither a deadlock nor that its search saw every order.
    std::vector<std::string> unseen;
    // The probe refused its settings (status 125 with a "probe: " message)
    // for another reason than a mismatch.
    bool refused = false;

    bool deadlocked() const { return deadlock.has_value(); }
    bool mismatched() const { return mismatch.has_value(); }
    // Stopped from outside before it ended by itself: a timeout, an
    // endless run, a blocked thread, or a stop request.
    bool stopped() const { return outcome.timed_out || outcome.interrupted || endless || !blocked.empty(); }
};

// Runs program once as plan says, with options (capture, timeout, stop,
// arguments, ...), and reads back its record from a scratch file. With
// servers, the run is forked from one of them where it can be
// (harness/fork_server.h).
Run run(const std::string &program, const runner::Options &options, const Plan &plan,
        runner::ForkServers *servers = nullptr);

} // namespace schedule
