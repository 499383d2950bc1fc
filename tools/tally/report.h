// What tally prints: the histograms as text for a reader, or as JSON for a
// program, and the command line that replays a run of a row.
#pragma once

#include "histogram.h"

#include "harness/catalogue.h"
#include "harness/runner.h"

#include <cstdio>
#include <string>
#include <vector>

namespace tally
{

// How the runs were made, as far as a report or a replay needs it.
struct Setup {
    std::string tool;                           // how tally was started (its argv[0])
    std::vector<std::string> command;           // the program as given, then its arguments
    const catalogue::Program *graded = nullptr; // the program of the catalogue it is graded as
    std::string as;                             // --as, when given
    int runs = 0;                               // asked for, per condition
    int jobs = 0;
    long long seed = 0; // run k of a perturbed condition has seed + k
    std::string cpus;   // --cpus as given, or empty
    bool busy = false;
    int timeout_ms = 0;
    bool timeout_given = false;
    int success = 0; // the exit status of success, for a program outside the catalogue
    bool success_given = false;
    std::string stdin_file; // --stdin, when given
    std::string input;      // what every run read on its standard input, described; empty: nothing
};

struct Result {
    std::vector<Condition> conditions;
    double seconds = 0;
    bool interrupted = false;   // stopped by a signal before every run was made
    bool stopped_early = false; // stopped by --stop-on-unexpected
};

int total_runs(const Result &result);
int unexpected_runs(const Result &result);
// Runs of a program outside the catalogue that failed, or timed out.
int failed_runs(const Result &result);
int timed_out_runs(const Result &result);
// Runs that make tally exit with 1: unexpected, failed or timed out.
int runs_to_look_at(const Result &result);
// Rows that differ, counted once however many conditions show them.
int distinct_outcomes(const Result &result);

// The seed of run of a condition, or -1 when it is not perturbed.
long long seed_of(const Setup &setup, const Condition &condition, int run);

// A command line, for a shell, that makes again the first run of row.
std::string replay(const Setup &setup, const Condition &condition, const Row &row);

// One word per argument, quoted for a POSIX shell where it needs it.
using runner::shell_words;

void print_text(std::FILE *out, const Setup &setup, const Result &result, bool colour);
std::string to_json(const Setup &setup, const Result &result);

} // namespace tally
