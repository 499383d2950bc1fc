// explore: run a program under the probe's controlled scheduler, once for
// each order of its thread calls, and show every outcome that some order
// gives: its grade, how many schedules gave it, the shortest schedule that
// does, and the command that draws that run.
//
// One of the programs of the catalogue (by its file name, or by --as) is
// graded by the same judges as the tests; any other program is explored
// ungraded: a run that a signal ended (an abort, a failed assert, a
// crash) or that exited with another status than success's (0, or
// --expect-status) failed. Every run reads the same bytes on its standard
// input: --stdin's file, or explore's own standard input, when that is no
// terminal. The search is exhaustive by default, and bounded for a program
// whose tree of schedules is far too large (PCT); it says whether it was
// complete, or what cut it.

#include "build.h"
#include "report.h"

#include "harness/catalogue.h"
#include "harness/dpor.h"
#include "harness/explorer.h"
#include "harness/fork_server.h"
#include "harness/probe_client.h"
#include "harness/runner.h"
#include "harness/schedule.h"
#include "harness/shallow.h"
#include "tools/common/console.h"
#include "tools/common/front.h"
#include "tools/common/search.h"

#include <CLI/CLI.hpp>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#ifndef EXPLORE_VERSION
// Lets the file compile when the build passes no version; --version then prints "explore unknown".
#define EXPLORE_VERSION "unknown"
#endif

namespace
{

// What the command line gave, with the defaults that hold when an option is absent. Several
// numbers use a value outside their option's range to mean "not given": preemptions and seed start
// at -1 because 0 is a real bound and a real seed, while pct, runs and jobs start at 0 because
// their ranges begin at 1. choose_strategy and explore_main turn these into working values.
struct Settings {
    std::vector<std::string> command;
    // The file that is run, found from command[0] by parse. command keeps the words as they were
    // typed, for the header, the catalogue lookup and the timeline commands.
    std::string path;
    std::string as;
    bool json = false;
    int timeout_ms = 10000;
    int jobs = 0;
    std::string timing = "timed";
    std::string capture = "pipe";
    bool exhaustive = false;
    bool no_reduction = false;
    bool reduce_bounds = false;
    int preemptions = -1;
    int pct = 0;
    int runs = 0;
    long long seed = -1;
    std::string replay;
    // Kept apart from the text of the schedule, since an empty schedule is a schedule too: it
    // takes the first choice everywhere. Whether replay is empty therefore cannot tell if the
    // option was given.
    bool replay_given = false;
    int spurious = 0;
    long max_schedules = -1;
    int success = 0;
    std::string stdin_file;
    std::string only;
    bool no_fork_server = false;
    std::string build;  // --build: a source file to build for exploration
    std::string output; // -o: what it builds
};

using common::UsageError;

// How explore says that it cannot run a program.
const common::Unfound unfound = {
    [](const std::string &path) { return path + ": the program is not built"; },
    [](const std::string &name) {
        return name + ": not one of the programs (see explore --help), and no such command on PATH";
    }};

// The timeline tool beside explore, named as explore was.
std::string timeline_beside(const std::string &argv0)
{
    // Keeps the directory with its slash: "/opt/bin/explore" gives "/opt/bin/timeline". An argv0
    // without a slash gives plain "timeline", so the printed commands then find it on PATH, as the
    // shell found explore.
    const size_t slash = argv0.rfind('/');
    return slash == std::string::npos ? "timeline" : argv0.substr(0, slash + 1) + "timeline";
}

// The part of the help that tells a reader what the words "complete" and "deadlock" cover. It
// lists the modelled calls by name, so a change to what counts as a scheduling point has to be
// made here as well.
const char *model_text = "What is explored, and what is not:\n"
                         "  Each thread runs alone from one scheduling point to its next: a thread's\n"
                         "  start and end, pthread_create, _join, _detach, _exit, _cancel,\n"
                         "  _setcancelstate, _setcanceltype, the mutex, condition, semaphore,\n"
                         "  barrier, read-write lock and once calls, the output calls (puts,\n"
                         "  printf, perror, fputs, fputc, putc, putchar, fwrite, fprintf, vprintf,\n"
                         "  vfprintf, dprintf, fputs_unlocked, fputc_unlocked, putc_unlocked,\n"
                         "  putchar_unlocked, fwrite_unlocked, __printf_chk, __fprintf_chk,\n"
                         "  __vprintf_chk, __vfprintf_chk, __dprintf_chk, write and writev, on any\n"
                         "  stream or descriptor, and the flushes fflush and fflush_unlocked),\n"
                         "  flockfile, funlockfile, nanosleep, clock_nanosleep, sleep, usleep,\n"
                         "  exit, the C11 thrd_create, thrd_join, thrd_detach, thrd_exit,\n"
                         "  thrd_sleep, thrd_yield and their mutex, condition and once calls\n"
                         "  (mtx_*, cnd_*, call_once), also where a thread-specific data\n"
                         "  destructor or an exit handler makes them, and the return from main; a\n"
                         "  line of std::cout is several of these calls. Output that makes none of\n"
                         "  them is not seen: the inline putchar_unlocked, putc_unlocked and\n"
                         "  fputc_unlocked of an optimised C build, the wide-character calls\n"
                         "  (std::wcout), vdprintf, syscall(SYS_write), pwrite and send. Only the\n"
                         "  order of these calls is explored; whatever happens inside one call\n"
                         "  is atomic. Below this granularity nothing shows here: the line\n"
                         "  half written or written twice at exit, which stdout's lock prevents, is for\n"
                         "  tally with perturbation to look for. The code between the points is\n"
                         "  assumed to touch only its own thread's data (the sanitizers and\n"
                         "  valgrind check that). Time is virtual: a sleep ends when no thread can\n"
                         "  go on before it, so the orders that need a thread late by a whole sleep\n"
                         "  are out of reach; --timing free reaches them too, and marks what only\n"
                         "  they give as 'needs timing'; there a thread is overtaken by at most two\n"
                         "  later wake-ups, so that every search ends. The clocks read virtual\n"
                         "  time. A condition wait wakes unsignalled only as --spurious allows. A\n"
                         "  data race between the points is invisible here: a ThreadSanitizer\n"
                         "  build finds it. 'complete' means every order of these calls was tried,\n"
                         "  not every interleaving of the memory that threads share between them.\n"
                         "  Only the program's own calls are points: a thread that a library starts\n"
                         "  for itself or that clone starts runs unscheduled, and a thread that\n"
                         "  blocks outside these calls (a read of a pipe, say) holds up its run.\n"
                         "  explore names either ('w1 blocked in read(2) in libc.so.6, which the\n"
                         "  scheduler does not model', seen within about a second), grades the run\n"
                         "  'incomplete', says the search is incomplete and exits 1, never claiming\n"
                         "  'complete' or 'deadlock' for it. A thread started past the C library's\n"
                         "  clone is found in /proc/self/task at the run's end, when no thread can\n"
                         "  go on and at the 1st, 2nd, 4th, ... sched_yield (not in a sanitizer\n"
                         "  build). A thread that computes without end in its own code (a spin, a\n"
                         "  pthread_spin_lock) runs until --timeout. Calls made from a shared\n"
                         "  library, one of the program's own too, are not points. A child made by\n"
                         "  fork runs its own copy of the scheduler.\n"
                         "  Signals are not modelled: a handler runs where the kernel delivers its\n"
                         "  signal, and alarm, setitimer and the POSIX timers run on the real\n"
                         "  clock. A run in which a handler ran or a timer was armed is graded\n"
                         "  'incomplete' and named ('SIGUSR1 was delivered to w2, whose handler\n"
                         "  ran ... unscheduled'), as above.\n"
                         "  The futex calls (syscall(SYS_futex, ...): the waits of std::latch,\n"
                         "  std::barrier, std::counting_semaphore and std::atomic wait and notify)\n"
                         "  and sched_yield are points too; a futex wait whose word has already\n"
                         "  changed returns EAGAIN, as the kernel's does.\n"
                         "  A thread that reads the clock three times or more with no point in\n"
                         "  between waits at each read for a step of virtual time (1 us, doubling\n"
                         "  up to 100 ms), as a sleep does, so that a loop until two seconds have\n"
                         "  passed ends. A child process that fork starts runs free: its calls are\n"
                         "  not points, and the search is incomplete, as for a thread started\n"
                         "  outside pthread_create. waitpid, wait and waitid are points, after\n"
                         "  which the waiter waits for the child's real end while it holds the\n"
                         "  turn. A mutex, condition, read-write lock or semaphore shared between\n"
                         "  processes is refused (exit 2).\n"
                         "  A program built with explore --build has each of its accesses to\n"
                         "  shared memory (globals, the heap, another thread's stack) as a point\n"
                         "  too, and its atomic operations each as one step, sequentially\n"
                         "  consistent: orders that only a weaker memory order allows are not\n"
                         "  explored.\n";

// The marks that a schedule's choice may carry.
const char *schedule_words = "At a pthread_cond_signal with two or more waiters, which one it wakes is a\n"
                             "choice too, written '>w2' (the signal wakes w2). 'w2~' is a choice of w2\n"
                             "that wakes from its condition wait without a signal (a spurious wake-up,\n"
                             "with --spurious); a replay reads it as 'w2'.\n";

// Put together at run time rather than written as one literal, because it takes the PCT defaults
// and the list of programs from where they are defined; the help then follows any change to them.
std::string footer()
{
    std::string text = "PROGRAM is one of the programs below, which runs the built one, or a path, or\n"
                       "a command looked up on PATH; its arguments follow a --. A schedule names the\n"
                       "thread chosen at each choice (a point where two or more threads could go):\n"
                       "'w1 main w2*3', threads main, w1, w2, ... in order of creation, w2*3 being\n"
                       "w2 three times.\n";
    text += schedule_words;
    text += "\nEvery run reads the same bytes on its standard input: those of --stdin's\n"
            "file, or else explore's own standard input, read once to its end, when it\n"
            "is not a terminal; else none.\n\n";
    text += model_text;
    text += "\nBy default the search is exhaustive, except for a program that computes\n"
            "(busy-work), whose tree of schedules is far too large: it gets PCT, depth " +
            std::to_string(common::default_pct_depth) + ",\n" + std::to_string(common::default_pct_runs) +
            " runs.\n\n"
            "Exit status: 0 when nothing to look at was found, 1 when a schedule gave an\n"
            "outcome to look at: an unexpected outcome of one of the programs below; a\n"
            "failed run of any other program (killed by a signal, such as the SIGABRT\n"
            "of a failed assert, or ended with another exit status than 0 or\n"
            "--expect-status); a deadlock; a run that timed out or went on without end;\n"
            "a run that the scheduler did not see all of. 2 for a usage or tool error\n"
            "(also a --replay schedule that does not fit the program), 130 when\n"
            "interrupted with nothing to look at found.\n\nprograms:\n";
    return text + common::program_lines();
}

// Checks that the strategy options go together.
void check_strategy(const Settings &s, const CLI::App &app)
{
    // A bound of 0 preemptions is a search of its own, so bounded tests for >= 0, whereas a PCT
    // depth starts at 1 and 0 means that none was asked for.
    const bool pct = s.pct > 0;
    const bool bounded = s.preemptions >= 0;
    if (s.replay_given && (pct || bounded || s.exhaustive || s.max_schedules >= 0))
        throw UsageError("--replay makes one run: it goes with no other strategy option");
    if (pct && (bounded || s.exhaustive))
        throw UsageError("--pct is a random search: it goes with neither --exhaustive nor --preemptions");
    // Asks the parser whether the options were given, not what they hold. Without --pct they are
    // refused only next to another named strategy: a program that computes gets PCT by default,
    // and then --runs and --seed apply to it.
    if ((app.count("--runs") > 0 || app.count("--seed") > 0) && (bounded || s.exhaustive || s.replay_given))
        throw UsageError("--runs and --seed go with --pct");
    // --exhaustive alone has no preemption bound to reduce, so it is refused here, but
    // --exhaustive with --preemptions 2 has one and passes.
    if (s.reduce_bounds && (s.no_reduction || pct || s.replay_given || (s.exhaustive && !bounded)))
        throw UsageError("--reduce-bounds reduces the preemption bounds of a search: it goes with neither "
                         "--no-reduction, --pct, --replay nor --exhaustive alone");
    // Parsed here only for the error, and the result is dropped; choose_strategy parses the same
    // text again. A schedule that cannot be read thus ends as a usage error before any input is
    // read or any run is made.
    if (s.replay_given) {
        try {
            schedule::parse(s.replay);
        } catch (const schedule::BadSchedule &e) {
            throw UsageError(std::string("--replay: ") + e.what());
        }
    }
}

// Fills s from the command line. A returned status means that explore is to exit with it at once;
// no value means that s has passed the checks and the caller goes on. The options write straight
// into s, which is why the checks at the end can read it.
std::optional<int> parse(int argc, char **argv, Settings &s)
{
    CLI::App app{"Runs a program under a controlled scheduler once for each order of its thread calls, and\n"
                 "shows every outcome that some order gives, with the shortest schedule that gives it.",
                 "explore"};
    app.set_version_flag("--version", std::string("explore ") + EXPLORE_VERSION);
    app.add_flag("--json", s.json, "write the outcomes as JSON on standard output instead");
    app.add_option("--timeout", s.timeout_ms,
                   "kill a run after this many milliseconds of real time, with everything it started "
                   "(default 10000)")
        ->check(CLI::Range(1, 100000000));
    app.add_option("-j,--jobs", s.jobs,
                   "runs at a time (default: four for each processor, one for a program "
                   "that computes)")
        ->check(CLI::Range(1, 10000));
    app.add_option("--timing", s.timing,
                   "timed: virtual time, a sleep ends in the order of its due time; free: also every order "
                   "without any timing guarantee, and what only those give is marked 'needs timing' "
                   "(default timed)")
        ->check(CLI::IsMember({"timed", "free"}));
    app.add_option("--capture", s.capture, "standard output through a pipe, a pty (a terminal) or a file")
        ->check(CLI::IsMember(common::capture_words));
    app.add_flag("--exhaustive", s.exhaustive,
                 "search every schedule, also for a program that computes, and when the limit cuts the "
                 "search, nothing more");
    app.add_flag("--no-reduction", s.no_reduction,
                 "try every order of the calls, also of those that commute (by default one schedule of "
                 "each class of schedules that differ only in the order of independent steps)");
    app.add_flag("--reduce-bounds", s.reduce_bounds,
                 "search each preemption bound (--preemptions, and the bounds that a cut search goes on "
                 "with) reduced by partial order too: never more schedules than without, but each one "
                 "slower to reach");
    app.add_option("--preemptions", s.preemptions,
                   "search only the schedules that switch away at most N times from a thread that could "
                   "still go on")
        ->check(CLI::Range(0, 1000));
    app.add_option("--pct", s.pct, "a random search by PCT with depth D (D - 1 priority change points)")
        ->check(CLI::Range(1, 100));
    app.add_option("-n,--runs", s.runs,
                   "with --pct: the number of its runs (default " + std::to_string(common::default_pct_runs) +
                       ")")
        ->check(CLI::Range(1, 10000000));
    // The largest seed accepted is 2^53 - 1, that is 9007199254740991. With at most 10000000 runs,
    // S + k stays far below the limit of a 64-bit number, and since negative seeds are refused, -1
    // remains free to mean "not given".
    app.add_option("--seed", s.seed,
                   "with --pct: run k draws its priorities from seed S + k (default: drawn at random, "
                   "and shown)")
        ->check(CLI::Range(0LL, (1LL << 53) - 1));
    app.add_option("--replay", s.replay, "make one run of this schedule, as a search has printed it");
    app.add_option("--max-schedules", s.max_schedules,
                   "try at most this many schedules (default " +
                       std::to_string(common::default_max_schedules) + ")")
        ->check(CLI::Range(1L, 1000000000L));
    app.add_option("--spurious", s.spurious,
                   "let each thread's condition waits wake up to N times in all without a signal, each "
                   "wake-up a choice (default 0)")
        ->check(CLI::Range(0, 1000));
    // The accepted words come from the function that derives them from the grades' own names, so a
    // word that passes here is one that the filter in report.cpp can match.
    app.add_option("--only", s.only,
                   "show only these outcomes: unexpected (every outcome to look at), or one grade: "
                   "expected, ungraded, deadlock, failed, timed-out, endless, incomplete, needs-timing")
        ->check(CLI::IsMember(explore::only_words()));
    app.add_flag("--no-fork-server", s.no_fork_server,
                 "start the program afresh for each schedule instead of forking it from a copy that was "
                 "loaded once (a forked run keeps that copy's memory layout, so a program that prints "
                 "addresses shows fewer outcomes than when each run starts afresh)");
    app.add_option("--as", s.as, "grade the program as this one of the programs");
    // The option is kept because its check has to wait: whether an expected status makes sense
    // depends on the program, which is known only once the whole line is parsed.
    auto *expect = common::add_expect_status_option(app, s.success);
    common::add_stdin_option(app, s.stdin_file);
    app.add_option("--build", s.build,
                   "build this C or C++ file for exploration (with -o): compiled at -O0 with "
                   "-fsanitize=thread and linked against the probe's memory runtime, so that its accesses "
                   "to shared memory are scheduling points; -O0, since at -O1 and above the compiler "
                   "folds a loop of counter++ into one addition and while (!flag); into an endless jump. "
                   "The program also runs on its own");
    app.add_option("-o", s.output, "with --build: the program to write");
    // The first word is the program and the rest are its arguments. run_options relies on this
    // split.
    app.add_option("PROGRAM", s.command, "the program, then its arguments after --");
    app.footer(footer());

    // The checks of options against one another, and against the program, are handed to the parser
    // as a function, since they need every value in place. They throw UsageError with the message
    // to show.
    return common::parse_command_line(app, argc, argv, "explore", [&] {
        s.replay_given = app.count("--replay") > 0;
        // Building is settled first and returns before the checks below, because it has no program
        // to find or to grade. Either option alone is refused: -o without --build would name an
        // output with nothing to build.
        if (!s.build.empty() || !s.output.empty()) {
            if (s.build.empty() || s.output.empty())
                throw UsageError("--build FILE goes with -o PROGRAM, the program it writes");
            if (!s.command.empty())
                throw UsageError("--build builds a program and runs none: explore it with a second command");
            return;
        }
        // From here on command has at least one element, which the lookups of command[0] in this
        // file depend on.
        if (s.command.empty())
            throw UsageError("which program? Name one (explore --help lists them)");
        // A misspelt name has to stop here. Left alone, the lookup in explore_main would give no
        // program, and the runs would be explored ungraded as if --as had not been given.
        if (!s.as.empty() && catalogue::find(s.as) == nullptr)
            throw UsageError("--as: '" + s.as + "' is not one of the programs (explore --help lists them)");
        check_strategy(s, app);
        s.path = common::find_program(s.command[0], unfound);
        // Looks up the program as explore_main does: by --as when it is given, else by the file
        // name, so that "dir/name" is found as "name". The two have to agree, or the status would
        // be checked against another program than the one that grades the runs.
        common::check_expect_status(expect,
                                    catalogue::find(s.as.empty() ? common::base_name(s.command[0]) : s.as));
    });
}

// ---- Choosing the strategy ----

struct Choice {
    // Owned here for the whole of explore_main. With --timing free, run_searches uses this one
    // object for both of its searches, one after the other.
    std::unique_ptr<explorer::Strategy> strategy;
    std::string reason; // why, when it is a default
    // Passed to the explorer as it stands. It is 0 for a replay, which takes no --max-schedules,
    // and positive for every other strategy that was given a limit.
    long max_schedules = 0;
};

// Turns the settings into one strategy. The order of the tests decides: a replay first, then PCT,
// then a single preemption bound, then the searches of the whole tree. s is changed when PCT needs
// a seed and none was given, so that the seed used can be shown and given again.
Choice choose_strategy(Settings &s, const catalogue::Program *graded)
{
    Choice c;
    c.max_schedules =
        s.max_schedules > 0 ? s.max_schedules : (s.replay_given ? 0 : common::default_max_schedules);
    // graded is null for a program outside the catalogue. The text in c.reason reads graded->name
    // only when pct is 0, and that branch is then reached only through computes, so the answer for
    // a null program has to be false.
    const bool computes = common::bounded_by_default(graded);
    if (s.replay_given) {
        c.strategy = explorer::replay(schedule::parse(s.replay));
    } else if (s.pct > 0 || (computes && !s.exhaustive && s.preemptions < 0)) {
        // The drawn seed must not be negative, since it is cast to an unsigned number below.
        if (s.seed < 0)
            s.seed = common::random_seed();
        const int depth = s.pct > 0 ? s.pct : common::default_pct_depth;
        const int runs = s.runs > 0 ? s.runs : common::default_pct_runs;
        c.strategy = explorer::pct(depth, runs, static_cast<unsigned long long>(s.seed));
        // Only a default needs explaining. With --pct the reader chose the search, and reason
        // stays empty, which leaves its line out of the report's header.
        if (s.pct == 0)
            c.reason = "a bounded search, the default for " + graded->name +
                       ": its threads compute, and its tree of schedules is far too large to search "
                       "in full within a minute (--exhaustive asks for it anyway)";
    } else if (s.preemptions >= 0) {
        // One bound asked for by name is searched on its own, without shallow_first, which would
        // go on to other bounds when the limit cuts it.
        c.strategy = s.reduce_bounds ? dpor::reduced(s.preemptions) : explorer::exhaustive(s.preemptions);
    } else if (s.no_reduction) {
        // --exhaustive also takes away the wrapper. Without it, a search of the full tree that the
        // limit cuts goes on by increasing preemption bounds; with it, the search ends at the cut,
        // as the help says.
        c.strategy = s.exhaustive ? explorer::exhaustive() : explorer::shallow_first(explorer::exhaustive());
    } else if (s.exhaustive) {
        c.strategy = dpor::reduced();
    } else if (s.reduce_bounds) {
        // The function gives shallow_first the search to make for each bound. Without it, as in
        // the default below, only the search of the full tree is reduced by partial order, and the
        // bounded ones are not.
        c.strategy = explorer::shallow_first(dpor::reduced(), [](int bound) { return dpor::reduced(bound); });
    } else {
        c.strategy = explorer::shallow_first(dpor::reduced());
    }
    return c;
}

// A program that computes keeps its processor busy, so it gets one run for each; any other, and
// any program outside the catalogue, gets four. On 8 processors that is 8 runs at a time against
// 32. --jobs overrides both.
int default_jobs(const catalogue::Program *graded)
{
    if (graded != nullptr && graded->cost == catalogue::Cost::Computes)
        return common::processors();
    return 4 * common::processors();
}

// ---- Running ----

// What the searches have made so far, under the progress line's lock.
struct Counts {
    // Counts on through both searches of --timing free, and also counts the runs that did not fit
    // their schedule.
    long runs = 0;
    // The number for the search under way, so it starts low again when the second search begins,
    // while runs does not.
    size_t outcomes = 0;
    std::string searching; // the part of the search under way: "at most 1 preemption"
    double last_run = 0;   // seconds from the start when the latest run ended
    // Together with rate_runs, the point from which the rate is measured. It stays at the start
    // until a stall moves it.
    double rate_since = 0; // the rate counts the runs since then
    long rate_runs = 0;
    // The zero of last_run. run_searches sets it just before the progress begins, so that it can
    // be compared with the seconds that show_progress is given.
    std::chrono::steady_clock::time_point start;
};

// Rewrites the one progress line: the carriage return goes back to its start, and the escape at
// the end clears what a longer line before it left. It goes to standard error, so a report on
// standard output stays whole. It takes no lock itself, so the caller has to hold the one that
// guards Counts.
void show_progress(Counts &c, double seconds)
{
    const std::string part = c.searching.empty() ? "" : ", " + c.searching;
    // Before the first run has ended, last_run is 0, so a first run of more than two seconds
    // counts as a stall too.
    const double still = seconds - c.last_run;
    if (still >= 2) {
        // No run has ended for a while: say so rather than a rate of none.
        std::fprintf(stderr,
                     "\rexplore: %ld schedules%s, %zu outcomes so far; no run has ended for %.0f s (a run "
                     "that stalls waits for --timeout)\033[K",
                     c.runs, part.c_str(), c.outcomes, still);
        // Moves the start of the rate to now, so that the stall does not weigh on it later. After
        // 1000 runs in 10 s, a stall until 40 s and 100 runs in the next second, the line says
        // about 100/s; counted from the beginning it would say 27/s.
        c.rate_since = seconds;
        c.rate_runs = c.runs;
    } else {
        const double span = seconds - c.rate_since;
        // The guard covers a call at the very moment from which the rate is counted, where the
        // division would be by zero.
        const double rate = span > 0 ? static_cast<double>(c.runs - c.rate_runs) / span : 0.0;
        std::fprintf(stderr, "\rexplore: %ld schedules, %.0f/s%s, %zu outcomes so far\033[K", c.runs, rate,
                     part.c_str(), c.outcomes);
    }
    std::fflush(stderr);
}

// The runner's options of every run: its arguments, capture, timeout,
// stop and standard input.
runner::Options run_options(const Settings &s, const std::string &input, const runner::Stop &stop)
{
    runner::Options options;
    // The first word is left out, since it is the program itself. This needs a command that is not
    // empty, which parse has made certain.
    options.args.assign(s.command.begin() + 1, s.command.end());
    options.capture = common::capture_of(s.capture);
    options.timeout = std::chrono::milliseconds(s.timeout_ms);
    options.max_output = common::kept_bytes;
    // Only the address is kept, so stop has to outlive the options and every run made with them.
    // In run_searches it is declared before them for that reason.
    options.stop = &stop;
    options.input = input;
    return options;
}

// Makes one whole search under one timing. The strategy asks run for the run of each plan and
// hands what came of it to visit, which files it in the Search and updates the progress; the
// strategy's own account of the search is added at the end. With --timing free this is called
// twice, and each call starts with empty outcomes.
explore::Search search_with(const Settings &s, const explorer::Strategy &strategy, const Choice &choice,
                            const explore::Setup &setup, schedule::Timing timing,
                            const runner::Options &options, common::Progress &progress, Counts &counts)
{
    const runner::Stop &stop = *options.stop;
    explore::Search search{timing, {}, explore::Outcomes(setup.graded, setup.success), {}};
    // Sanitizer builds, and a program run under valgrind, start each run
    // afresh.
    std::optional<runner::ForkServers> servers;
    // An empty optional is how a fresh start for each run is asked for: run then passes a null
    // pointer. The servers belong to this call and go away with it, so the second search starts
    // its own.
    if (!s.no_fork_server && !probe::sanitized() && common::base_name(s.path) != "valgrind")
        servers.emplace();
    // Holds references to the locals of this function, which is sound because the search is over
    // before they go. Several runs may be under way at once, up to control.jobs, so nothing is
    // written here.
    const explorer::Runner run = [&](const schedule::Plan &plan) {
        return schedule::run(s.path, options, plan, servers ? &*servers : nullptr);
    };
    // Files one finished run. The lock below guards only counts, which the progress line reads
    // from another thread; search is written before it is taken, so two visits must not overlap.
    const explorer::Visit visit = [&](const schedule::Plan &, const schedule::Run &r) {
        // A prefix that did not fit tells nothing of the program's outcomes.
        if (r.mismatched())
            search.misfit = r.outcome.err.substr(0, r.outcome.err.find('\n'));
        else
            search.outcomes.add(r);
        // Once true it stays true, and the test then stops at its first half, which saves looking
        // through the events of every later run.
        search.memory = search.memory || explore::memory_points(r);
        std::lock_guard<std::mutex> lock(progress.mutex());
        counts.runs++;
        counts.outcomes = search.outcomes.size();
        counts.last_run =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - counts.start).count();
        // Said while the lock is still held, so that the progress line sees the three new counts
        // together.
        progress.changed();
        // The answer is the same whatever the run showed: a failure does not end the search,
        // because explore is to show every outcome and not just the first bad one.
        return true;
    };
    explorer::Control control;
    control.timing = timing;
    control.spurious = s.spurious;
    control.jobs = setup.jobs;
    control.max_schedules = choice.max_schedules;
    control.stop = &stop;
    // The strategy tells which part of the search it has begun, such as a new preemption bound.
    // The text is a string that show_progress reads on another thread, hence the lock.
    control.searching = [&](const std::string &what) {
        std::lock_guard<std::mutex> lock(progress.mutex());
        counts.searching = what;
    };
    search.result = strategy.search(run, visit, control);
    return search;
}

// Makes the searches (with timing, then without if asked for) on a thread
// of their own, while this one shows the progress on a terminal.
explore::Report run_searches(const Settings &s, const Choice &choice, const explore::Setup &setup,
                             schedule::Timing first, const std::string &input)
{
    // Declared first because the signal handling, the options and each search refer to it. Signals
    // are caught before the first run is started, so that an interruption during the search ends
    // it in order and what was found is still reported.
    runner::Stop stop;
    common::catch_signals(stop);
    runner::reap_leftovers();
    const runner::Options options = run_options(s, input, stop);

    explore::Report report;
    common::Progress progress;
    Counts counts;
    const auto start = std::chrono::steady_clock::now();
    // The same instant serves the progress and the total time in the report.
    counts.start = start;
    // The searches run on another thread, and an exception cannot leave that thread by itself. It
    // comes back as a pointer and is thrown again below, on this thread.
    const std::exception_ptr error = progress.run(
        [&] {
            report.searches.push_back(
                search_with(s, *choice.strategy, choice, setup, first, options, progress, counts));
            // An interruption during the first search leaves out the second, so a report with
            // --timing free can hold a single search. The functions in report.cpp therefore go by
            // the searches that are there and not by the option.
            if (setup.free && !stop.requested())
                report.searches.push_back(search_with(s, *choice.strategy, choice, setup,
                                                      schedule::Timing::Free, options, progress, counts));
        },
        [&](double seconds) { show_progress(counts, seconds); });
    // Comes before the rethrow, so that the sweep is made after a search that failed as well as
    // after one that ended.
    runner::sweep_leftovers();
    if (error)
        std::rethrow_exception(error);
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Taken from the signal that arrived, not from stop, since the exit status later needs that
    // signal's number.
    report.interrupted = common::stopping_signal() != 0;
    return report;
}

} // namespace

// The order here matters: the settings are checked, the strategy chosen, the input read, the
// searches made, and only then is anything printed on standard output. The result is the exit
// status.
int explore_main(int argc, char **argv)
{
    Settings s;
    if (auto status = parse(argc, argv, s))
        return *status;
    // Has to come before the lines below, which read s.command[0]: with --build the command is
    // empty.
    if (!s.build.empty())
        return explore::build_for_exploration(s.build, s.output);

    explore::Setup setup;
    setup.timeline = timeline_beside(argv[0]);
    setup.command = s.command;
    // Null for a program outside the catalogue. The report then grades by signal and exit status
    // instead of by a judge.
    setup.graded = catalogue::find(s.as.empty() ? common::base_name(s.command[0]) : s.as);
    Choice choice = choose_strategy(s, setup.graded);
    setup.strategy = choice.strategy->describe();
    setup.strategy_reason = choice.reason;
    setup.capture = s.capture;
    setup.timeout_ms = s.timeout_ms;
    setup.spurious = s.spurious;
    setup.jobs = s.jobs > 0 ? s.jobs : default_jobs(setup.graded);
    setup.max_schedules = choice.max_schedules;
    // Two different questions. free asks for a second search without timing, and without_timing
    // says that timing was given up. A search with --timing free has both, a replay with it has
    // only the second because it makes one run, and --timing timed has neither.
    setup.free = s.timing == "free" && !s.replay_given;
    setup.without_timing = s.timing == "free";
    setup.replay = s.replay_given;
    setup.success = s.success;
    setup.stdin_file = s.stdin_file;
    setup.only = s.only;
    // Read before the signals are caught: Ctrl-C ends a wait for input.
    const common::Input input = common::read_input(s.stdin_file);
    setup.input = input.describe("explore");

    // The argument is the descriptor of standard output, where the report goes. It is asked before
    // the searches, although it is used only after them.
    const bool colour = common::colour_on(1);
    // A replay makes its one run with the timing asked for; a search
    // without timing comes beside the one with.
    const schedule::Timing first =
        s.replay_given && s.timing == "free" ? schedule::Timing::Free : schedule::Timing::Timed;
    const explore::Report report = run_searches(s, choice, setup, first, input.bytes);
    // Only a replay can turn this into an error: the schedule came from the user, and it names a
    // choice that the program did not offer. The message goes out instead of a report, with the
    // status of a usage error. A replay makes one search, so looking at the first is enough.
    if (s.replay_given && !report.searches.empty() && !report.searches.front().misfit.empty()) {
        std::fprintf(stderr, "explore: --replay '%s' does not fit %s: %s\n", s.replay.c_str(),
                     s.command[0].c_str(), report.searches.front().misfit.c_str());
        return 2;
    }
    if (s.json)
        std::fputs(explore::to_json(setup, report).c_str(), stdout);
    else
        explore::print_text(stdout, setup, report, colour);
    std::fflush(stdout);
    // A fault found counts for more than an interruption: a search stopped by Ctrl-C that had
    // already found one exits with 1. The test looks at all outcomes, so --only changes what is
    // shown and not the status.
    if (explore::found_fault(report))
        return 1;
    // The shell's convention for an end by signal: SIGINT is 2, so Ctrl-C gives 130.
    return report.interrupted ? 128 + common::stopping_signal() : 0;
}

int main(int argc, char **argv)
{
    // Each of many threads that read records would keep an arena of its
    // own, with the memory of the longest record it read: a few arenas
    // shared keep the peak near what is in use.
    mallopt(M_ARENA_MAX, 4); // NOLINT(concurrency-mt-unsafe): before any thread starts
    // A long record's events are one large block: at malloc's own fixed
    // threshold it is mapped apart and given back whole when the run is
    // let go. malloc would otherwise raise the threshold at the first such
    // block freed, and take the next ones from the arenas, where what is
    // freed between live blocks stays resident: each arena would keep the
    // most it ever held.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024); // NOLINT(concurrency-mt-unsafe): before any thread starts
    // What explore_main throws arrives here, including an error from the search thread that
    // run_searches has thrown again. The two settings above have to stay in front of this call,
    // since the threads start inside it.
    return common::guarded("explore", [&] { return explore_main(argc, argv); });
}
