// timeline: run one of the programs once with the probe recording what each
// thread does, and show it thread by thread: on the terminal, as a Trace
// Event Format file for Perfetto UI or chrome://tracing, and as an SVG
// picture.

#include "harness/catalogue.h"
#include "harness/explorer.h"
#include "harness/outcomes.h"
#include "harness/probe_client.h"
#include "harness/recording.h"
#include "harness/runner.h"
#include "harness/schedule.h"
#include "stuck.h"
#include "svg.h"
#include "terminal.h"
#include "tools/common/console.h"
#include "tools/common/front.h"
#include "tools/common/search.h"
#include "trace_json.h"
#include "view.h"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

// A usage or tool error: exit status 2, with this message.
using Failure = common::UsageError;

// The kind that --until takes for any program: a run in which no thread
// can go on, found by the controlled scheduler.
const std::string deadlock_kind = "deadlock";

struct Settings {
    std::string program;           // as given
    std::vector<std::string> args; // its arguments
    std::string name;              // the program's name, for the catalogue
    std::string path;              // the executable
    const catalogue::Program *known = nullptr;
    runner::Capture capture = runner::Capture::Pipe;
    std::string perturb = "none";
    std::optional<unsigned long long> seed;
    std::string until;
    std::string svg, trace_json;
    bool ascii = false;
    bool unfold = false;                 // every row, repeats not folded
    std::optional<long long> timeout_ms; // --timeout: a run's real-time limit
    const runner::Stop *stop = nullptr;  // set on SIGINT, SIGTERM and SIGHUP
    // Under the controlled scheduler: its timing (timed or free), and the
    // schedule to follow, when one is given.
    std::string timing;
    std::optional<std::string> schedule;
    schedule::Schedule prefix; // the schedule, read
    std::string stdin_file;    // --stdin, when given
    std::string input;         // the bytes that each run reads on its standard input

    bool controlled() const { return !timing.empty(); }
};

std::string describe(runner::Capture capture)
{
    switch (capture) {
    case runner::Capture::Pipe:
        return "through a pipe";
    case runner::Capture::Pty:
        return "on a terminal (a pseudo-terminal)";
    case runner::Capture::File:
        return "into a regular file";
    }
    return "";
}

// How long a run may last before it is killed, and how many runs --until
// makes at most, and at a time, by what the program costs.
struct Budget {
    std::chrono::milliseconds timeout;
    int tries;
    int parallel;
    int explore_jobs; // runs at a time under the controlled scheduler, where a sleep takes no time
};

Budget budget_for(const catalogue::Program *known)
{
    const int cpus = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    if (known == nullptr)
        return {std::chrono::milliseconds(60000), 100, cpus, cpus};
    switch (known->cost) {
    case catalogue::Cost::Quick:
        return {std::chrono::milliseconds(10000), 1000, cpus, 4 * cpus};
    case catalogue::Cost::Sleeps:
        return {std::chrono::milliseconds(30000), 200, 32, 4 * cpus};
    case catalogue::Cost::Computes:
        return {std::chrono::milliseconds(30000), 200, std::max(1, cpus / 4), std::max(1, cpus / 4)};
    }
    return {std::chrono::milliseconds(60000), 100, cpus, cpus};
}

// The record's file: unlinked at once, so that nothing is left behind
// however the tool ends, and handed to the child as an open descriptor.
class RecordFile
{
  public:
    RecordFile()
    {
        const char *dir = std::getenv("TMPDIR");
        std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/timeline-XXXXXX";
        fd_ = mkstemp(path.data()); // not close-on-exec: the child inherits it
        if (fd_ < 0)
            throw Failure("cannot make a file for the record in " + path + ": " + runner::error_text(errno));
        unlink(path.c_str());
        // Every thread of the child appends to it at once.
        fcntl(fd_, F_SETFL, O_APPEND);
    }
    RecordFile(const RecordFile &) = delete;
    RecordFile &operator=(const RecordFile &) = delete;
    ~RecordFile() { close(fd_); }

    std::string handle() const { return "fd:" + std::to_string(fd_); }

    long long size() const
    {
        struct stat st {
        };
        return fstat(fd_, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    }

    std::string contents() const
    {
        std::string all;
        char buffer[65536];
        off_t at = 0;
        for (;;) {
            ssize_t n = pread(fd_, buffer, sizeof buffer, at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            all.append(buffer, static_cast<size_t>(n));
            at += n;
        }
        return all;
    }

  private:
    int fd_ = -1;
};

struct Run {
    runner::Outcome outcome;               // wall: the real time it took
    std::vector<recording::Event> events;  // moved into the timeline once built
    std::vector<schedule::Choice> choices; // the scheduler's, read from the events
    unsigned long long seed = 0;
    outcomes::Verdict verdict;
    int tries = 0; // with --until: the perturbed runs made
    // Under the controlled scheduler: its timing, and the schedule given
    // for the run (compact), if any.
    std::string timing;
    std::optional<schedule::Schedule> given;
    std::string found; // with --until: how it was found
    // A free run that timeline stopped because every thread waited for
    // another and none could go on: their waits.
    std::optional<std::vector<schedule::Wait>> stuck;
    // A controlled run that timeline's runner stopped before it ended by
    // itself (a thread blocked outside the model, or a run that went on
    // without end): why, in a sentence.
    std::string stopped;
    // Under the controlled scheduler: what it did not see, one sentence each.
    std::vector<std::string> unseen;
};

// How long a free run's record stays the same, with every thread waiting,
// before timeline calls it a deadlock and stops it.
constexpr std::chrono::milliseconds stuck_after{1000};

// The probe refuses a schedule that does not fit the program (it names a
// thread that cannot go at that choice) with status 125 and a line of its
// own: a mistake on the command line.
void refused(const runner::Outcome &o)
{
    if (const auto message = probe::refusal(o))
        throw Failure(*message);
}

schedule::Timing timing_of(const std::string &timing)
{
    return timing == "free" ? schedule::Timing::Free : schedule::Timing::Timed;
}

runner::Options run_options(const Settings &s, std::chrono::milliseconds timeout)
{
    runner::Options options;
    options.args = s.args;
    options.capture = s.capture;
    options.timeout = timeout;
    options.input = s.input;
    options.stop = s.stop;
    return options;
}

// A run under the controlled scheduler, judged by its virtual length (a
// sleep takes no real time there) and shown with its real one.
Run controlled(const Settings &s, schedule::Run r, const std::string &timing)
{
    refused(r.outcome);
    Run run;
    if (s.known != nullptr)
        run.verdict = outcomes::judge(s.known->name, r.outcome);
    if (!r.blocked.empty())
        run.stopped = "timeline stopped the run: " + r.blocked + ", and the run stood still";
    else if (r.endless)
        run.stopped = "timeline stopped the run: it went on without end (its record outgrew " +
                      std::to_string(schedule::endless_record_bytes >> 20) + " MiB)" +
                      (r.repeats.empty() ? "" : "; at its end " + r.repeats);
    run.outcome = std::move(r.outcome);
    run.events = std::move(r.events);
    run.timing = timing;
    run.unseen = std::move(r.unseen);
    return run;
}

Run run_once(const Settings &s, unsigned long long seed, std::chrono::milliseconds timeout)
{
    if (s.controlled()) {
        schedule::Plan plan;
        plan.timing = timing_of(s.timing);
        plan.prefix = s.prefix;
        Run run = controlled(s, schedule::run(s.path, run_options(s, timeout), plan), s.timing);
        if (s.schedule)
            run.given = s.prefix;
        return run;
    }
    RecordFile file;
    runner::Options options = run_options(s, timeout);
    probe::Settings probe_settings;
    probe_settings.record = file.handle();
    if (s.perturb != "none") {
        probe_settings.seed = std::to_string(seed);
        probe_settings.delay = s.perturb;
    }
    probe::apply(options, probe_settings);
    Run run;
    run.seed = seed;
    stuck::Watch watch([&file] { return file.size(); }, [&file] { return file.contents(); }, s.stop,
                       stuck_after);
    options.stop = &watch.stop();
    run.outcome = runner::run(s.path, options);
    run.stuck = watch.finish();
    run.events = recording::parse(file.contents());
    if (s.known != nullptr)
        run.verdict = outcomes::judge(s.known->name, run.outcome);
    return run;
}

// Runs perturbed runs, a batch at a time, until one is of the kind asked
// for; the one with the lowest seed in the first batch that has one.
std::optional<Run> run_until(const Settings &s, unsigned long long first_seed, const Budget &budget)
{
    const bool progress = common::is_terminal(2);
    int made = 0;
    while (made < budget.tries && (s.stop == nullptr || !s.stop->requested())) {
        const int batch = std::min(budget.parallel, budget.tries - made);
        std::vector<std::future<Run>> running;
        running.reserve(static_cast<size_t>(batch));
        for (int i = 0; i < batch; i++) {
            const unsigned long long seed = first_seed + static_cast<unsigned long long>(made + i);
            running.push_back(std::async(std::launch::async,
                                         [&s, seed, &budget] { return run_once(s, seed, budget.timeout); }));
        }
        std::optional<Run> found;
        for (auto &r : running) {
            Run run = r.get();
            if (!found && run.verdict.ok && run.verdict.kind == s.until)
                found = std::move(run);
        }
        made += batch;
        if (progress) {
            std::fprintf(stderr, "\rtimeline: %d of at most %d runs made", made, budget.tries);
            std::fflush(stderr);
        }
        if (found) {
            found->tries = made;
            found->found =
                "within " + std::to_string(made) + " runs (at most " + std::to_string(budget.tries) + ")";
            if (progress)
                std::fprintf(stderr, "\n");
            return found;
        }
    }
    if (progress)
        std::fprintf(stderr, "\n");
    return std::nullopt;
}

// The shortest schedule first, as explore orders them: the fewest choices,
// then by the threads' numbers.
bool shorter(const schedule::Schedule &a, const schedule::Schedule &b)
{
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// What a search of the schedules came to.
struct Search {
    std::optional<Run> found;
    long schedules = 0;
    bool complete = false;
    std::string strategy; // as it describes itself: "exhaustive", "PCT ...", and what cut it short
};

// Whether a listed program's run is of the kind asked for.
bool of_kind(const Settings &s, const runner::Outcome &o)
{
    const auto verdict = outcomes::judge(s.known->name, o);
    return verdict.ok && verdict.kind == s.until;
}

// Searches the program's schedules under the controlled scheduler for a run
// of the kind asked for, as explore does by default (every schedule, or
// PCT for a program that computes), and keeps the shortest schedule that
// gives it, whatever order the runs end in.
Search explore_until(const Settings &s, const std::string &timing, const Budget &budget)
{
    // A bounded search has a fixed seed: the same command finds the same run.
    const auto strategy = common::default_search(s.known, 1);
    explorer::Control control;
    control.timing = timing_of(timing);
    control.jobs = budget.explore_jobs;
    control.max_schedules = common::default_max_schedules;
    control.stop = s.stop;
    const explorer::Runner runner = [&](const schedule::Plan &plan) {
        return schedule::run(s.path, run_options(s, budget.timeout), plan);
    };
    const bool progress = common::is_terminal(2);
    std::optional<schedule::Run> best;
    schedule::Schedule best_prefix;
    long seen = 0;
    const explorer::Visit visit = [&](const schedule::Plan &, const schedule::Run &r) {
        if (progress && ++seen % 10 == 0)
            std::fprintf(stderr, "\rtimeline: %ld schedules tried", seen);
        if (r.mismatched() || r.refused || r.stopped())
            return true;
        if (r.deadlocked() != (s.until == deadlock_kind))
            return true;
        if (s.until == deadlock_kind || of_kind(s, r.outcome)) {
            schedule::Schedule prefix = schedule::shortest(r.choices);
            if (!best || shorter(prefix, best_prefix)) {
                best = r;
                best_prefix = std::move(prefix);
            }
        }
        return true;
    };
    const explorer::Result result = strategy->search(runner, visit, control);
    if (progress && seen >= 10)
        std::fprintf(stderr, "\n");
    Search search;
    search.schedules = result.schedules;
    search.complete = result.complete;
    search.strategy = strategy->describe();
    for (size_t i = 0; i < result.cuts.size(); i++)
        search.strategy += std::string(i == 0 ? ", cut by " : " and ") + explorer::to_string(result.cuts[i]);
    if (best) {
        search.found = controlled(s, std::move(*best), timing);
        search.found->given = best_prefix;
    }
    return search;
}

bool utf8_locale()
{
    std::setlocale(LC_CTYPE, ""); // NOLINT(concurrency-mt-unsafe): before any thread starts
    const char *codeset = nl_langinfo(CODESET);
    return codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
}

void write_file(const std::string &path, const std::string &contents, const char *what)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    out.close();
    if (!out)
        throw Failure(std::string("cannot write the ") + what + " to " + path);
}

// Text wrapped at blanks to the width, each line after the first of a
// paragraph indented by two blanks.
std::string wrapped(const std::string &text, size_t columns)
{
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        bool first = true;
        for (const auto &piece : view::wrap(text.substr(start, end - start), columns, columns - 2)) {
            out += first ? "" : "  ";
            for (const auto &c : piece)
                out += c;
            out += "\n";
            first = false;
        }
        start = end + 1;
    }
    return out;
}

// The program and its arguments.
std::vector<std::string> command_of(const Settings &s)
{
    std::vector<std::string> words{s.program};
    words.insert(words.end(), s.args.begin(), s.args.end());
    return words;
}

// The program and its arguments, as a shell takes them.
std::string command_line(const Settings &s)
{
    return runner::shell_words(command_of(s));
}

// A controlled run's schedule, in the header: the whole, as the run made
// it, what of it was given, and the command that makes the run again.
std::string scheduled(const Settings &s, const Run &run)
{
    const auto &choices = run.choices;
    const schedule::Schedule whole = schedule::taken(choices);
    if (whole.empty())
        return "schedule: none (no point offered a choice)\n";
    const size_t n = whole.size();
    std::string text =
        "schedule: " + schedule::format(whole) + " (" + std::to_string(n) + (n == 1 ? " choice" : " choices");
    if (run.found.empty() && (!run.given || run.given->empty()))
        text += ", each the first thread that could go)\n";
    else if (!run.found.empty() || *run.given == whole)
        text += ")\n";
    else
        text += "; given: " + schedule::format(*run.given) + ", then the first thread that could go)\n";
    std::string options = " --schedule '" + schedule::format(schedule::shortest(choices)) + "'";
    if (run.timing != "timed")
        options += " --timing " + run.timing;
    if (s.capture != runner::Capture::Pipe)
        options += std::string(" --capture ") + runner::to_string(s.capture);
    if (!common::needs_separator(command_of(s)))
        text += "  the same run again: timeline " + s.program + options;
    else
        text += "  the same run again: timeline" + options + " -- " + command_line(s);
    return text + "\n";
}

// How the run was made, in the header's first lines.
std::string how_made(const Settings &s, const Run &run)
{
    std::string text = "timeline of " + (s.args.empty() ? s.name : command_line(s)) + ", standard output " +
                       describe(s.capture);
    if (!run.timing.empty()) {
        text += ", under the controlled scheduler (" + run.timing + "), in virtual time\n";
        text += scheduled(s, run);
    } else if (s.perturb == "none") {
        text += ", not perturbed\n";
    } else {
        text += ", perturbed (" + s.perturb + ", seed " + std::to_string(run.seed) + ")\n";
        text += "  the same delays again: timeline --capture " + std::string(runner::to_string(s.capture)) +
                " --perturb " + s.perturb + " --seed " + std::to_string(run.seed) +
                (common::needs_separator(command_of(s)) ? " -- " : " ") + command_line(s) + "\n";
    }
    if (!run.found.empty())
        text += "found by --until " + s.until + " " + run.found + "\n";
    return text;
}

// A deadlock's waits, one line each, as explore gives them.
std::string stuck_waits(const std::vector<schedule::Wait> &waits)
{
    std::string text;
    for (const auto &w : waits)
        text += "  " + schedule::describe(w) + "\n";
    return text + "  (of the threads that the probe saw: one it did not see might still end a wait)\n";
}

std::string header(const Settings &s, const Run &run, const recording::Timeline &t, bool ascii)
{
    std::string text = how_made(s, run);
    char took[64];
    std::snprintf(took, sizeof took, "%.1f ms", run.outcome.wall_ms());
    const std::string threads =
        std::to_string(t.threads.size()) + (t.threads.size() == 1 ? " thread" : " threads");
    if (t.virtual_time && !run.stopped.empty())
        text += "stopped at " + view::span(t.end.at) + " of virtual time, after " + took + " of real time (" +
                threads + "): " + run.stopped + "\n";
    else if (t.virtual_time)
        text += "ended with " + run.outcome.status() + " at " + view::span(t.end.at) +
                " of virtual time, after " + took + " of real time (" + threads + ")\n";
    else if (run.stuck)
        text += "deadlock: no thread can go on, and the process has not ended; timeline killed it after " +
                std::string(took) + " (" + threads + "), once its record had stayed the same for " +
                std::to_string(stuck_after.count()) + " ms with every thread waiting:\n" +
                stuck_waits(*run.stuck);
    else
        text += "ended with " + run.outcome.status() + " after " + took + " (" + threads + ")\n";
    if (!run.unseen.empty()) {
        text += "the scheduler did not see all of this run, so no wait in it is proved a deadlock:\n";
        for (const auto &u : run.unseen)
            text += "  " + u + "\n";
    }
    if (s.known != nullptr) {
        if (run.verdict.ok) {
            const catalogue::Kind *kind = s.known->kind(run.verdict.kind);
            text += "outcome " + run.verdict.kind;
            if (kind != nullptr)
                text += " (" + kind->name + "): " + kind->explanation;
            text += "\n";
        } else {
            text += "this run is none of the program's allowed outcomes: " +
                    view::readable(run.verdict.why, ascii) + "\n";
        }
    }
    return text;
}

std::string footer(const Run &run, const recording::Timeline &t, bool ascii)
{
    std::string text = "\n";
    if (ascii)
        text += "o starts  * a call or line  + waits ... +  X cancelled or cut short  # ends";
    else
        text += "\u25CB starts  \u25CF a call or line  \u252C waits \u2026 \u2534  \u2715 cancelled or cut "
                "short  "
                "\u25A0 ends";
    if (!schedule::choices_of(t.events).empty())
        text += ascii ? "  ? a choice of the scheduler" : "  \u25C7 a choice of the scheduler";
    text += "\n";
    if (t.virtual_time)
        text +=
            "Virtual time: a call takes no time, a sleep exactly its length; the rows of one instant are in "
            "the order they happened.\n";
    auto show = [&](const char *what, const std::string &bytes) {
        text += std::string("\n") + what + (bytes.empty() ? ": nothing\n" : ":\n");
        size_t start = 0;
        while (start < bytes.size()) {
            size_t end = bytes.find('\n', start);
            size_t stop = end == std::string::npos ? bytes.size() : end + 1;
            std::string line = bytes.substr(start, stop - start);
            if (!line.empty() && line.back() == '\n')
                line.pop_back();
            text += "  " + view::readable(line, ascii) + (end == std::string::npos ? "  (no line end)" : "") +
                    "\n";
            start = stop;
        }
    };
    show("standard output", run.outcome.out);
    if (!run.outcome.err.empty())
        show("standard error", run.outcome.err);
    return text;
}

// The rows, with the end of a run that timeline stopped drawn as that: no
// exit of its own, so no exit-time flush either.
view::View drawn(const recording::Timeline &t, const Run &run, bool ascii, bool fold)
{
    view::View v = view::lay_out(t, ascii, fold);
    if (run.stopped.empty())
        return v;
    for (auto row = v.rows.rbegin(); row != v.rows.rend(); ++row)
        if (row->mark == view::Mark::ProcessEnd) {
            row->text = "stopped by timeline";
            row->detail = run.stopped.substr(run.stopped.find(':') + 2) +
                          "; the process was killed: what waited in stdout's buffer is lost";
            break;
        }
    return v;
}

// What the command line gives, before it is read into the settings.
struct Words {
    std::vector<std::string> command;
    std::string capture = "pipe";
    std::string perturb;
};

const char *const about =
    "Runs one of the programs once with the probe recording what each thread does, and shows it "
    "lane by lane: every call, every line printed and when its bytes left the program, the "
    "probe's delays, and how each thread and the process ended. A wait on a mutex, condition "
    "variable, semaphore, barrier, read-write lock or once control says who held the object, "
    "and an arrow runs to it from the release that ended it: named by the scheduler, or in a "
    "free run inferred as the latest release of the object by another thread during the wait "
    "(an unlock, a condition wait's entry, a signal or broadcast, a post, an arrival at the "
    "barrier, the end of the once routine).";

void add_options(CLI::App &app, Settings &s, Words &w)
{
    app.add_option("PROGRAM", w.command,
                   "one of the programs listed below, a path, or a command looked up on PATH; its arguments "
                   "follow a --")
        ->required();
    app.add_option("--capture", w.capture, "standard output through a pipe, a pty (a terminal) or a file")
        ->check(CLI::IsMember(common::capture_words))
        ->default_str("pipe");
    app.add_option("--perturb", w.perturb,
                   "none, or delays around thread creation that spin, yield, sleep or mix the three "
                   "(default: none, or mix with --seed or --until)")
        ->check(CLI::IsMember({"none", "spin", "yield", "sleep", "mix"}));
    app.add_option("--seed", s.seed,
                   "the perturbation's seed, as tally prints it for a run: the same delays again "
                   "(default: from the clock)");
    app.add_option(
        "--until", s.until,
        "show a run of this outcome kind (an id listed below): perturbed runs up to a limit that "
        "depends on the program, then, when none gave it, a search of the schedules under the "
        "controlled scheduler, which draws the shortest schedule that gives it (with --timing, the "
        "search alone). --until deadlock works on any program, listed or not: it searches the "
        "schedules for a run in which every thread waits for another and none can go on");
    app.add_option(
        "--schedule", s.schedule,
        "run under the probe's controlled scheduler, one thread at a time, choosing at each choice "
        "the thread this names, in order ('main w1 w2*3': w2*3 is w2 three times; beyond it, the "
        "first thread that can go), and draw exactly that run, in virtual time. '>w2' chooses which "
        "waiter a pthread_cond_signal wakes (w2); 'w2~', as explore writes it, is w2 waking from a "
        "condition wait without a signal, and reads as 'w2'");
    app.add_option(
           "--timing", s.timing,
           "the controlled scheduler's clock: timed (a sleep ends when the virtual clock reaches its "
           "end; the default) or free (a sleeping thread may wake at any choice); without --schedule, "
           "runs under the scheduler at the first thread that can go, or with --until searches its "
           "schedules at once")
        ->check(CLI::IsMember({"timed", "free"}));
    app.add_option("--svg", s.svg, "also write the timeline as an SVG picture to this file");
    app.add_option(
        "--trace-json", s.trace_json,
        "also write the run in the Trace Event Format (Perfetto UI, chrome://tracing) to this file");
    app.add_flag("--ascii", s.ascii, "plain ASCII in place of box-drawing characters");
    common::add_stdin_option(app, s.stdin_file);
    app.add_flag("--unfold", s.unfold,
                 "show every row: by default a call, or a few calls in turn, that a thread repeats with "
                 "nothing else in between (no other thread's row, no wait, no arrow) three times or more "
                 "is shown once, with the number of times (\"pthread_mutex_lock(m1) / "
                 "pthread_mutex_unlock(m1) x998\")");
    app.add_option("--timeout", s.timeout_ms,
                   "how long a run may last, in milliseconds of real time, before timeline kills it and "
                   "everything it started (its process group), and shows what it recorded until then "
                   "(default: 60000 for a program not listed below, 10000 to 30000 for those listed)")
        ->check(CLI::PositiveNumber);
    app.set_version_flag("--version", std::string("timeline " TIMELINE_VERSION));
    app.footer("programs and their outcome kinds:\n" + common::program_kinds() +
               "\nstandard input: every run reads the bytes of --stdin's file, or else timeline's own "
               "standard input, read once to its end, when it is not a terminal; else none.\n"
               "\nexit status: 0 when the run was shown, 1 when --until found no run of the kind "
               "(after an exhaustive search: no order of the program's thread calls gives it), 2 for "
               "a usage or tool error, also a schedule that does not fit the program, 3 when the run "
               "shown was killed by --timeout. On SIGINT (Ctrl-C), SIGTERM or SIGHUP timeline kills "
               "the program's process group, shows nothing, and exits with 128 plus the signal's "
               "number (130 for Ctrl-C).");
}

// The way of running that the options ask for: free and perturbed, or under
// the controlled scheduler, with its schedule read.
void read_mode(Settings &s, const Words &w)
{
    s.program = w.command[0];
    s.args.assign(w.command.begin() + 1, w.command.end());
    s.capture = common::capture_of(w.capture);
    if (s.schedule && s.timing.empty())
        s.timing = "timed";
    if (s.controlled() && ((!w.perturb.empty() && w.perturb != "none") || s.seed))
        throw Failure("--schedule and --timing run under the controlled scheduler, which orders the threads "
                      "itself: they take no --perturb or --seed");
    if (s.schedule && !s.until.empty())
        throw Failure("--until searches the schedules itself and takes no --schedule");
    if (s.schedule) {
        try {
            s.prefix = schedule::parse(*s.schedule);
        } catch (const schedule::BadSchedule &e) {
            throw Failure(std::string("--schedule: ") + e.what());
        }
    }
    s.perturb =
        w.perturb.empty() ? (s.seed || (!s.until.empty() && !s.controlled()) ? "mix" : "none") : w.perturb;
    if (s.perturb == "none" && s.seed)
        throw Failure("--seed chooses a perturbation's delays, and --perturb none has none");
}

// How timeline says that it cannot run a program.
const common::Unfound unfound = {[](const std::string &path) {
                                     const int error = access(path.c_str(), X_OK) != 0 ? errno : EACCES;
                                     return path + ": " + runner::error_text(error);
                                 },
                                 [](const std::string &name) {
                                     return "no program is named '" + name +
                                            "', and no such command on PATH; see --help for the list";
                                 }};

// The program, and with --until the kind of its run to show.
void find_program(Settings &s)
{
    s.name = common::base_name(s.program);
    s.known = catalogue::find(s.name);
    s.path = common::find_program(s.program, unfound);
    if (s.until.empty() || s.until == deadlock_kind)
        return;
    if (s.known == nullptr)
        throw Failure("--until " + s.until + ": the kinds of outcome of " + s.name +
                      " are not known; for a program not listed below, --until takes only deadlock");
    if (s.known->kind(s.until) == nullptr) {
        std::string ids;
        for (const auto &k : s.known->kinds)
            ids += (ids.empty() ? "" : ", ") + k.id;
        throw Failure("'" + s.until + "' is not an outcome kind of " + s.name + " (" + ids + "); --until " +
                      deadlock_kind + " works on any program");
    }
}

// Parses the command line. Returns the status to exit with at once (help,
// version, a usage error), or nothing to go on.
std::optional<int> parse(int argc, char **argv, Settings &s)
{
    CLI::App app{about, "timeline"};
    Words w;
    add_options(app, s, w);
    return common::parse_command_line(app, argc, argv, "timeline", [&] {
        read_mode(s, w);
        find_program(s);
    });
}

// With --until: chance first, perturbed runs up to the program's limit
// (unless --timing asks for the controlled scheduler), then a search of the
// schedules. Nothing when neither gives the kind; the message says why.
std::optional<Run> run_until_kind(const Settings &s, const Budget &budget, unsigned long long first_seed)
{
    std::string tried;
    // A deadlocked free run would hang until its timeout: only the
    // controlled scheduler, which sees that no thread can go on, looks for one.
    if (!s.controlled() && s.until != deadlock_kind) {
        if (auto found = run_until(s, first_seed, budget))
            return found;
        if (s.stop != nullptr && s.stop->requested())
            return std::nullopt;
        tried = "in " + std::to_string(budget.tries) + " runs perturbed by " + s.perturb + " (seeds " +
                std::to_string(first_seed) + " to " + std::to_string(first_seed + budget.tries - 1) +
                "), the limit for this program, ";
    }
    const std::string timing = s.controlled() ? s.timing : "timed";
    Search search = explore_until(s, timing, budget);
    const std::string schedules =
        std::to_string(search.schedules) + (search.schedules == 1 ? " schedule" : " schedules");
    const std::string how = search.complete ? "an exhaustive exploration of its " + schedules
                                            : "an exploration of " + schedules + " (" + search.strategy + ")";
    if (search.found) {
        search.found->found =
            (tried.empty() ? "in "
                           : "after none of " + std::to_string(budget.tries) + " perturbed runs did, in ") +
            how + " under the controlled scheduler: the shortest schedule that gives it";
        return search.found;
    }
    std::string message = "timeline: no run of " + s.name + " gave " + s.until + " " + tried +
                          (tried.empty() ? "in " : "nor in ") + how;
    message += search.complete ? ": no order of its thread calls gives it" : ", which may have missed it";
    std::fprintf(stderr, "%s\n", message.c_str());
    return std::nullopt;
}

std::string picture_title(const Settings &s, const Run &run)
{
    std::string title = s.name + ", standard output " + describe(s.capture);
    if (!run.timing.empty()) {
        const std::string whole = schedule::format(schedule::taken(run.choices));
        title += ", schedule " + (whole.empty() ? std::string("(no choice)") : whole) +
                 (run.timing == "timed" ? "" : " (" + run.timing + " timing)");
    } else if (s.perturb != "none") {
        title += ", perturbed (" + s.perturb + ", seed " + std::to_string(run.seed) + ")";
    }
    return title;
}

int run_tool(int argc, char **argv)
{
    Settings s;
    if (auto status = parse(argc, argv, s))
        return *status;
    s.input = common::read_input(s.stdin_file).bytes;
    runner::Stop stop;
    common::catch_signals(stop);
    s.stop = &stop;
    runner::reap_leftovers();
    Budget budget = budget_for(s.known);
    if (s.timeout_ms)
        budget.timeout = std::chrono::milliseconds(*s.timeout_ms);
    const unsigned long long first_seed =
        s.seed
            ? *s.seed
            : static_cast<unsigned long long>(std::chrono::system_clock::now().time_since_epoch().count()) %
                  1000000000ULL;

    Run run;
    if (!s.until.empty()) {
        auto found = run_until_kind(s, budget, first_seed);
        if (!found)
            return stop.requested() ? 128 + std::max(common::stopping_signal(), 1) : 1;
        run = std::move(*found);
    } else {
        run = run_once(s, first_seed, budget.timeout);
    }
    runner::sweep_leftovers();
    if (stop.requested())
        return 128 + std::max(common::stopping_signal(), 1);

    if (!probe::loaded(run.outcome))
        throw Failure("the probe did not load into " + s.path +
                      ", so nothing was recorded: " + probe::why_not_loaded());
    if (run.events.empty())
        throw Failure("the probe recorded nothing of " + s.path);
    run.choices = schedule::choices_of(run.events);
    const recording::Timeline t = recording::build(std::move(run.events), recording::exit_of(run.outcome));

    const bool ascii = s.ascii || !utf8_locale();
    if (!s.trace_json.empty())
        write_file(s.trace_json, trace_json::render(t, s.name), "trace");
    if (!s.svg.empty())
        write_file(s.svg,
                   svg::render(drawn(t, run, false, !s.unfold), picture_title(s, run), run.outcome.status()),
                   "picture");

    terminal::Options options;
    options.ascii = ascii;
    options.colour = common::colour_on(1);
    options.columns = common::terminal_columns();
    const std::string head = wrapped(header(s, run, t, ascii), options.columns) + "\n";
    std::fwrite(head.data(), 1, head.size(), stdout);
    terminal::render(drawn(t, run, ascii, !s.unfold), options, stdout);
    const std::string foot = footer(run, t, ascii);
    std::fwrite(foot.data(), 1, foot.size(), stdout);
    return run.outcome.timed_out ? 3 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    return common::guarded("timeline", [&] { return run_tool(argc, argv); });
}
