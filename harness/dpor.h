// A search that runs one schedule of each class of equivalent schedules:
// dynamic partial-order reduction with sleep sets, as Flanagan and
// Godefroid give it ("Dynamic partial-order reduction for model checking
// software", POPL 2005).
//
// Two schedules are equivalent when one is the other with the order of
// some adjacent independent steps swapped: steps of different threads
// that touch no common object (wire::touches in harness/probe/calls.h
// says what each call touches). Equivalent schedules make the same run.
// After each run the search looks, for every step, for the latest earlier
// step of another thread that it depends on and that does not already
// come first by the order of the run (a race); at the choice before that
// earlier step, it adds the racing thread (or, when that thread could not
// go there, every thread that could) to the threads left to try. A sleep
// set at each choice holds the threads whose step from there has been
// tried in an equivalent schedule already: they are not tried again
// until a step dependent on theirs has happened. Beyond its prefix a run
// follows the probe's first rule, which may choose a thread that is
// asleep; from there on the run repeats a schedule already made, so it is
// cut there: not reported, and counted apart (Result::sleep_cut).
//
// Which waiter a signal wakes is no reordering: each one is tried, as in
// the exhaustive search. With spurious wake-ups or free timing the search
// is the exhaustive one (Result::note says so).
//
// For a program whose accesses to shared memory are points, the record
// names each access (its place, its size, whether it writes): two steps
// are dependent through memory when one writes an 8-byte word that the
// other reads or writes. A step that goes on from a spin (whose thread
// waited for any write or call of another thread) depends on every other
// step, as does every step of a run that calls a futex (whose word the
// program may also touch outside any point). A thread's own accesses to
// its stack are no points, until another thread has touched the same
// place, so a step that reaches into another thread's stack depends on
// every step of that thread.
//
// Bounded by preemptions, the search is bounded partial-order reduction
// (Coons, Musuvathi and McKinley, "Bounded partial-order reduction",
// OOPSLA 2013): a race adds its thread also at the latest earlier choice
// that switched threads, where going to it costs no preemption more than
// the run made, and an alternative beyond the bound is left out (and
// counted in Result::left_out). Within a bound it keeps no sleep sets: a
// thread asleep at a choice was tried at an earlier one, where its
// equivalent schedules may need more preemptions than the bound allows,
// so the sleep set could leave out a schedule within the bound. Every
// schedule with at most the bound's preemptions is then equivalent to
// one tried, and a bound that leaves nothing out has searched the tree.
//
// The search is taken in one order, depth first, and its results are
// read in that order, so that the same program gives the same schedules
// and outcomes with any --jobs, for a complete and a cut search. Every
// alternative left on the path is run in its turn with the prefix it has
// now, so the other workers run those ahead, and each result waits for
// its turn (one that a cut search never reaches is dropped).
#pragma once

#include "harness/explorer.h"
#include "harness/recording.h"

#include <memory>
#include <string>
#include <vector>

namespace dpor
{

// A thread's step: what it did from one scheduling point to its next.
struct Step {
    int thread = 0;
    std::vector<std::string> objects;  // what it touched, sorted
    std::vector<unsigned long> reads;  // the 8-byte words of shared memory it read, sorted
    std::vector<unsigned long> writes; // and those it wrote, sorted
    std::vector<int> stacks;           // the threads whose stacks it reached into, sorted
    bool everything = false;           // it may depend on any other step
    long choice = -1;                  // the choice of a thread that began it, or -1 (no choice)
    std::vector<long> signals;         // the choices of a signal's waiter made inside it
};

bool dependent(const Step &a, const Step &b);

// The steps of a run, in order, from its record.
std::vector<Step> steps_of(const std::vector<recording::Event> &events);
// What each thread that had not ended would have done next when the run
// ended (a thread that waits, one not yet started, one cut short).
std::vector<Step> pending_of(const std::vector<recording::Event> &events);

// With max_preemptions >= 0, only the schedules with at most that many
// preemptions (as explorer::exhaustive bounds them), still one of each
// class of equivalent schedules that has one within the bound.
std::unique_ptr<explorer::Strategy> reduced(int max_preemptions = -1);

} // namespace dpor
