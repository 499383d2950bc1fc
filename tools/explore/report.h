// What explore shows: the runs of a search grouped into outcomes, each with
// its grade, the number of schedules that gave it, the shortest schedule
// that gives it and the command that draws that run; as text for a reader
// or as JSON for a program.
#pragma once

#include "harness/catalogue.h"
#include "harness/explorer.h"
#include "harness/schedule.h"
#include "tools/common/printer.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace explore
{

// An outcome's grade and how its run ended, as tally has them too.
using common::Ending;
using common::Grade;
using common::to_string;

struct Cancelled {
    std::string thread;
    std::string in; // the call it was cancelled inside
};

// One outcome: every schedule that gave the same result.
struct Row {
    std::string key;
    Grade grade = Grade::Ungraded;
    const catalogue::Kind *kind = nullptr;
    std::string why; // unexpected: what the judge found wrong
    std::vector<Cancelled> cancelled;
    std::vector<schedule::Wait> waits; // a deadlock's
    std::vector<std::string> unseen;   // what the scheduler did not see (graded Incomplete)
    bool blocked = false;              // stopped: a thread held the turn, blocked outside the model
    std::string repeats;               // endless: the calls that its threads repeated at its end
    long count = 0;
    // Of the run with the shortest schedule (the fewest choices, then the
    // first in the order of thread numbers): a fact of the program,
    // whatever the order in which the runs were made.
    schedule::Schedule shortest;
    int preemptions = 0;
    long long virtual_ns = 0;
    std::string out, err;
    bool truncated = false;
    Ending ending;
    bool memory = false; // endless: its accesses to shared memory were points
};

// The runs of one search grouped into rows.
class Outcomes
{
  public:
    // Graded as graded, or (null) a program outside the catalogue whose
    // exit status in success is success.
    explicit Outcomes(const catalogue::Program *graded, int success = 0) : graded_(graded), success_(success)
    {
    }

    void add(const schedule::Run &run);

    long runs() const { return runs_; }
    size_t size() const { return rows_.size(); }
    bool has(const std::string &key) const { return index_.count(key) != 0; }
    bool reached(const std::string &kind) const;
    // In the order of their shortest schedules: the outcome of the
    // default schedule first.
    std::vector<const Row *> rows() const;

  private:
    const catalogue::Program *graded_;
    int success_;
    long runs_ = 0;
    std::vector<Row> rows_;
    std::map<std::string, size_t> index_;
};

// One search of the program: with timing, or without (--timing free).
struct Search {
    schedule::Timing timing;
    explorer::Result result;
    Outcomes outcomes;
    std::string misfit;  // what the probe said of a prefix that did not fit, if one did not
    bool memory = false; // the program's accesses to shared memory were points too
};

// How the searches were made, as far as the report needs it.
struct Setup {
    std::string timeline;             // the timeline tool, as the command to print names it
    std::vector<std::string> command; // the program as given, then its arguments
    const catalogue::Program *graded = nullptr;
    std::string strategy;         // the strategy's description
    std::string strategy_reason;  // why it is the default, when it is
    std::string capture = "pipe"; // pipe, pty or file
    int timeout_ms = 0;
    int spurious = 0; // --spurious
    int jobs = 0;
    long max_schedules = 0;
    bool free = false;           // --timing free: a search without timing beside the one with
    bool without_timing = false; // --timing free (a replay then runs without timing alone)
    bool replay = false;
    int success = 0;        // the exit status of success, for a program outside the catalogue
    std::string stdin_file; // --stdin, when given
    std::string input;      // what every run read on its standard input, described; empty: nothing
    std::string only;       // --only: the grade word of the rows to show, or "unexpected"; empty: all
};

// The words that --only takes: "unexpected" (every outcome to look at),
// then each grade's word as the report writes it, in lower case and with
// a hyphen for a blank ("timed-out").
std::vector<std::string> only_words();

struct Report {
    std::vector<Search> searches; // with timing first
    double seconds = 0;
    bool interrupted = false;
};

// A shown row: a row of the timed search, or one of the search without
// timing that the timed search never reached (graded NeedsTiming).
struct Shown {
    const Row *row;
    Grade grade;
    schedule::Timing timing;
};

// The outcomes to look at first, then the rest; each part in the order of
// the rows' shortest schedules. With only, just the rows it names.
std::vector<Shown> shown_rows(const Report &report, const std::string &only = "");
// The catalogue's kinds that no search reached.
std::vector<const catalogue::Kind *> not_reached(const Setup &setup, const Report &report);
bool complete(const Report &report);
// Whether a run's program was built for exploration (explore --build): its
// accesses to shared memory were scheduling points.
bool memory_points(const schedule::Run &run);
long total_schedules(const Report &report);
// What cut the searches, for a reader; empty when they were complete.
// Without with_unseen, the cut of what the scheduler did not see is left
// out (the last line names what it was instead).
std::string cut_text(const Report &report, bool with_unseen = true);
// What a search cut by the limit on schedules reached, with the number and
// the option, and what to try next: "complete up to 2 preemptions; 3 cut
// at 20,000 schedules (--max-schedules); try ...". Empty when no limit cut
// the searches.
std::string limit_text(const Report &report);
// What the scheduler did not see in the runs of the rows shown, each
// sentence once, in the order of the rows.
std::vector<std::string> unseen_text(const Report &report);
// Something to look at, with timing: an unexpected outcome, a failed run,
// a deadlock, a run that did not end, or a run that the scheduler did not
// see all of.
bool found_fault(const Report &report);

// The command that draws the run of a shown row.
std::string timeline_command(const Setup &setup, const Shown &shown);

// One word per argument, quoted for a POSIX shell where it needs it.
std::string shell_words(const std::vector<std::string> &words);

void print_text(std::FILE *out, const Setup &setup, const Report &report, bool colour);
std::string to_json(const Setup &setup, const Report &report);

} // namespace explore
