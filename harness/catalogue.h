// The catalogue of the nine programs: for each, what it shows, how a normal
// run of it is judged, and every way in which such a run may end (its
// outcome kinds), each with a short id, what happened in that run, and
// whether enough perturbed runs always show it.
//
// It is the one place that names the programs and their kinds for judging;
// the build's own list of programs (the root CMakeLists.txt) is checked
// against it by a test. Each program's entry, its kinds and its judge are
// in a file of its own, harness/catalogue/NAME.cpp, and
// harness/catalogue/list.h lists them in order.
#pragma once

#include "harness/judging.h"
#include "harness/runner.h"

#include <string>
#include <vector>

namespace catalogue
{

// One allowed ending of a normal run.
struct Kind {
    std::string id;          // short and easy to type: "printed", "t2-lost"
    std::string name;        // what the output shows: "greeting printed"
    std::string explanation; // what happened in the run, in one line
    bool must_show = false;  // enough perturbed runs always show it
};

// How long a run takes, which sizes the tests and the stress runs.
enum class Cost {
    Quick,    // a few milliseconds
    Sleeps,   // seconds, mostly asleep
    Computes, // a quarter of a second of processor time on each of four threads
};

const char *to_string(Cost cost);

struct Program {
    std::string name;    // the folder and the executable: "first-thread"
    std::string summary; // what it shows, in one line
    // Judges a normal run (nothing injected): an allowed outcome, with the
    // id of its kind, or what is wrong with it.
    outcomes::Verdict (*judge)(const runner::Outcome &);
    std::vector<Kind> kinds;
    Cost cost = Cost::Quick;
    // Its main thread ends with pthread_exit: under ThreadSanitizer, whose
    // runtime keeps a thread of its own, the process would never end.
    bool no_tsan = false;

    // The kind with this id, or null.
    const Kind *kind(const std::string &id) const;
    // The ids of the kinds that must show.
    std::vector<std::string> must_show() const;
};

// The nine programs, in the order in which they build on each other.
const std::vector<Program> &programs();

// The program of that name, or null.
const Program *find(const std::string &name);

// The program of that name; throws std::out_of_range for any other name.
const Program &get(const std::string &name);

} // namespace catalogue
