// The histogram of one condition: the runs made under it, grouped into
// rows of the same outcome.
//
// For a program of the catalogue, a run that one of its kinds explains
// counts in that kind's row (graded expected); a run that none explains is
// grouped with the runs that wrote the same bytes and ended the same way
// (graded UNEXPECTED). For any other program every run is grouped by its
// bytes and ending: ungraded when it ended in success, failed when a
// signal ended it or it exited with another status, timed out when it was
// killed at the timeout.
#pragma once

#include "harness/catalogue.h"
#include "harness/runner.h"
#include "tools/common/printer.h"

#include <map>
#include <string>
#include <vector>

namespace tally
{

// An outcome's grade (expected, unexpected or ungraded here) and how a run
// ended, as explore has them too.
using common::Ending;
using common::ending_of;
using common::Grade;
using common::to_string;

struct Row {
    std::string key; // what tells its runs apart from other rows' (the same across conditions)
    Grade grade = Grade::Ungraded;
    const catalogue::Kind *kind = nullptr; // the kind that explains its runs, if any
    std::string why;                       // unexpected: what the judge found wrong with the first run
    // The first run's (of the lowest index) bytes as kept, and its ending.
    std::string out;
    std::string err;
    bool truncated = false;
    size_t out_written = 0; // the bytes that it wrote, kept or not
    size_t err_written = 0;
    Ending ending;
    int count = 0;
    int first_run = -1; // index in its condition of the first run
};

// One way of capturing combined with one way of perturbing, and the rows
// of the runs made under it.
class Condition
{
  public:
    Condition(runner::Capture capture, std::string perturb) : capture_(capture), perturb_(std::move(perturb))
    {
    }

    runner::Capture capture() const { return capture_; }
    const std::string &perturb() const { return perturb_; } // none, spin, yield, sleep or mix
    bool perturbed() const { return perturb_ != "none"; }

    // Counts run number run (its index in this condition), judged as
    // program (null: none, success being exit status success). Returns
    // whether it is to be looked at: unexpected, failed or timed out.
    bool add(int run, const runner::Outcome &outcome, const catalogue::Program *program, int success = 0);

    int runs() const { return runs_; }
    int unexpected() const { return unexpected_; }
    // Runs of a program outside the catalogue that failed, or timed out.
    int failed() const { return failed_; }
    int timed_out() const { return timed_out_; }
    // Runs of a perturbed condition into which the probe did not load, and
    // which it therefore did not perturb.
    int without_probe() const { return without_probe_; }
    // The rows, most frequent first; at equal counts, kinds in the
    // catalogue's order before the unexplained rows, then by first run.
    std::vector<const Row *> rows() const;
    // The program's kinds that no run of this condition showed.
    std::vector<const catalogue::Kind *> not_seen(const catalogue::Program &program) const;

  private:
    runner::Capture capture_;
    std::string perturb_;
    int runs_ = 0;
    int unexpected_ = 0;
    int failed_ = 0;
    int timed_out_ = 0;
    int without_probe_ = 0;
    std::vector<Row> rows_;
    std::map<std::string, size_t> index_; // grouping key -> row
};

// The rule of three: an outcome not seen in runs independent runs has a
// probability below 3 / runs, at 95% confidence.
double rule_of_three(int runs);

} // namespace tally
