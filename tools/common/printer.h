// What the reports of tally and explore share: the grade of an outcome,
// how a run ended, and a printer of their text, which lines up a row's
// fields under its head and colours only where colour is on.
#pragma once

#include "harness/runner.h"

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace common
{

enum class Grade {
    Expected,    // one of the catalogue's kinds for the program
    Unexpected,  // none of them
    Ungraded,    // a program outside the catalogue, which ended in success
    Deadlock,    // no thread could go, and the process had not ended
    TimedOut,    // killed at --timeout: it stalled, or ran too long
    NeedsTiming, // reached only without timing (explore --timing free)
    // A program outside the catalogue that did not end in success: killed
    // by a signal (an abort, a failed assert, a crash) or with another exit
    // status than its success's.
    Failed,
    Endless,    // stopped: it went on without end in virtual time (explore)
    Incomplete, // a thread or a blocking call of the run was not under the scheduler
};

const char *to_string(Grade grade);
// The grades of an outcome to look at, for which the tools exit with 1.
bool to_look_at(Grade grade);

// How a run ended: by exit with a status, by a signal, killed at the
// timeout, or (under the controlled scheduler) stopped as endless.
struct Ending {
    std::optional<int> status;
    std::optional<int> signal;
    bool timed_out = false; // killed at --timeout
    bool endless = false;   // stopped: it went on without end in virtual time
};

Ending ending_of(const runner::Outcome &outcome);

// "exit 3", "signal 11 (Segmentation fault)", or "unknown": the status or
// signal of an ending, whether or not it timed out.
std::string exit_text(const Ending &ending);

// The grade of a run of a program outside the catalogue whose exit status
// in success is success (0 unless --expect-status says otherwise):
// TimedOut, Failed or Ungraded.
Grade ungraded_grade(const Ending &ending, int success);
// What a failed run's ending says: "killed by signal 6 (Aborted): it
// called abort(), as a failed assert does", "exit 3, where success is exit
// 0".
std::string failure_text(const Ending &ending, int success);

class Printer
{
  public:
    // Fields are indented by pad columns, their names padded to name_width.
    Printer(std::FILE *out, bool colour, size_t pad, int name_width)
        : out_(out), colour_(colour), pad_(pad), name_width_(name_width)
    {
    }

    // Text in a colour (an SGR code such as "1;31"), where colour is on.
    std::string paint(const std::string &text, const char *sgr) const;

    void line(const std::string &text) const;
    // A named field of one line per value, the name on the first.
    void field(const char *name, const std::vector<std::string> &values) const;
    void field(const char *name, const std::string &value) const;
    // A line at the fields' indent.
    void note(const std::string &text) const;
    // A stream's lines as a field, "(nothing)" when there are none.
    void stream(const char *name, const std::vector<std::string> &lines) const;

  private:
    std::FILE *out_;
    bool colour_;
    size_t pad_;
    int name_width_;
};

} // namespace common
