// tally: run a program many times and show how often each of its outcomes
// shows up, what each looked like, how it ended, and how to make it again.
//
// One of the programs of the catalogue (by its file name, or by --as) is
// graded: each run is judged by the same predicate as the tests, a run
// that no allowed kind explains is UNEXPECTED, and the tool then exits
// with 1. Any other program is explored ungraded: a run that a signal
// ended, or that exited with another status than success's (0, or
// --expect-status), failed, and so did one killed at the timeout; the tool
// then exits with 1 too. Every run reads the same bytes on its standard
// input: --stdin's file, or tally's own standard input, when that is no
// terminal.

#include "histogram.h"
#include "report.h"

#include "harness/catalogue.h"
#include "harness/probe_client.h"
#include "harness/runner.h"
#include "tools/common/console.h"
#include "tools/common/front.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#ifndef TALLY_VERSION
#define TALLY_VERSION "unknown"
#endif

namespace
{

const std::vector<std::string> perturbations = {"none", "spin", "yield", "sleep", "mix"};

struct Settings {
    std::vector<std::string> command;
    std::string path; // the executable that runs
    std::string as;
    int runs = 300;
    int jobs = 0;
    std::string capture = "pipe";
    std::string perturb = "mix";
    std::string cpus_text;
    std::vector<int> cpus;
    bool busy = false;
    int timeout_ms = 30000;
    bool timeout_given = false;
    long long seed = -1;
    bool stop_on_unexpected = false;
    bool json = false;
    bool list = false;
    int success = 0;
    bool success_given = false;
    std::string stdin_file;
};

using common::UsageError;

// "0,2-3" -> {0, 2, 3}; every processor must be one this process may use.
std::vector<int> parse_cpus(const std::string &text)
{
    std::vector<int> cpus;
    const std::vector<int> allowed = runner::available_cpus();
    auto number = [&](const std::string &item) {
        if (item.empty() || item.find_first_not_of("0123456789") != std::string::npos || item.size() > 6)
            throw UsageError("--cpus takes processor numbers such as 0 or 0,2-3, not '" + text + "'");
        return std::stoi(item);
    };
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string item =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const size_t dash = item.find('-');
        const int first = number(item.substr(0, dash));
        const int last = dash == std::string::npos ? first : number(item.substr(dash + 1));
        if (last < first)
            throw UsageError("--cpus: " + item + " is an empty range");
        for (int cpu = first; cpu <= last; cpu++) {
            if (std::find(allowed.begin(), allowed.end(), cpu) == allowed.end())
                throw UsageError("--cpus: processor " + std::to_string(cpu) +
                                 " is not one that this process may use");
            cpus.push_back(cpu);
        }
        if (comma == std::string::npos)
            return cpus;
        start = comma + 1;
    }
}

std::string footer()
{
    return "PROGRAM is one of the programs below, which runs the built one, or a path,\n"
           "or a command looked up on PATH; its arguments follow a --. A run through\n"
           "each way of capturing with each perturbation is a condition; each\n"
           "condition gets its own histogram.\n\n"
           "Every run reads the same bytes on its standard input: those of --stdin's\n"
           "file, or else tally's own standard input, read once to its end, when it is\n"
           "not a terminal (seq 1 10 | tally ./sum); else none.\n\n"
           "Exit status: 0 when no run was to look at, 1 when one was: a run of one of\n"
           "the programs below that none of its kinds explains (UNEXPECTED); a run of\n"
           "any other program that failed (killed by a signal, such as the SIGABRT of a\n"
           "failed assert, or ended with another exit status than 0 or --expect-status);\n"
           "or a run killed at --timeout. 2 for a usage or tool error, 130 when\n"
           "interrupted before the end with nothing to look at.\n\n"
           "programs (tally --list shows their outcome kinds):\n" +
           common::program_lines();
}

// How tally says that it cannot run a program.
const common::Unfound unfound = {
    [](const std::string &path) { return path + ": the program is not built"; },
    [](const std::string &name) {
        return name + ": not one of the programs (tally --list), and no such command on PATH";
    }};

// Parses the command line. Returns the status to exit with at once (help,
// version, a usage error), or nothing to go on.
std::optional<int> parse(int argc, char **argv, Settings &s)
{
    CLI::App app{"Runs a program many times and shows a histogram of its outcomes: how often each\n"
                 "showed up, what it printed, how it ended, what it means, and how to make it again.",
                 "tally"};
    app.set_version_flag("--version", std::string("tally ") + TALLY_VERSION);
    app.add_option("-n,--runs", s.runs, "runs in each condition (default 300)")
        ->check(CLI::Range(1, 100000000));
    app.add_option("-j,--jobs", s.jobs,
                   "runs at a time (default: four for each processor; every run at once, up to 1000, for "
                   "a program of the catalogue that mostly sleeps)")
        ->check(CLI::Range(1, 100000));
    app.add_option("--capture", s.capture,
                   "standard output through a pipe, a pty (a terminal), a file, or all")
        ->check(CLI::IsMember({"pipe", "pty", "file", "all"}));
    app.add_option("--perturb", s.perturb,
                   "none, or seeded delays around thread creation that spin, yield, sleep, or mix the three; "
                   "all tries each (default mix)")
        ->check(CLI::IsMember({"none", "spin", "yield", "sleep", "mix", "all"}));
    app.add_option("--cpus", s.cpus_text, "let the program run only on these processors, such as 0 or 0,2-3");
    app.add_flag("--busy", s.busy, "keep every processor busy with spinning processes meanwhile");
    auto *timeout = app.add_option("--timeout", s.timeout_ms,
                                   "kill a run after this many milliseconds, with everything it started "
                                   "(default 30000)")
                        ->check(CLI::Range(1, 100000000));
    app.add_option("--seed", s.seed,
                   "the perturbation of run k of a condition is drawn from seed S + k "
                   "(default: a seed drawn at random, and shown)")
        ->check(CLI::Range(0LL, (1LL << 53) - 1));
    app.add_option("--as", s.as, "grade the program as this one of the programs");
    auto *expect = common::add_expect_status_option(app, s.success);
    common::add_stdin_option(app, s.stdin_file);
    app.add_flag("--stop-on-unexpected", s.stop_on_unexpected,
                 "stop at the first run to look at: unexpected, failed or timed out");
    app.add_flag("--json", s.json, "write the histograms as JSON on standard output instead");
    app.add_flag("--list", s.list, "list the programs and their outcome kinds, and exit");
    app.add_option("PROGRAM", s.command, "the program, then its arguments after --");
    app.footer(footer());

    return common::parse_command_line(app, argc, argv, "tally", [&] {
        s.timeout_given = timeout->count() > 0;
        s.success_given = expect->count() > 0;
        if (s.list)
            return;
        if (s.command.empty())
            throw UsageError("which program? Name one (tally --list shows them)");
        if (!s.as.empty() && catalogue::find(s.as) == nullptr)
            throw UsageError("--as: '" + s.as + "' is not one of the programs (tally --list shows them)");
        if (!s.cpus_text.empty())
            s.cpus = parse_cpus(s.cpus_text);
        s.path = common::find_program(s.command[0], unfound);
        common::check_expect_status(expect,
                                    catalogue::find(s.as.empty() ? common::base_name(s.command[0]) : s.as));
    });
}

void list_programs(bool json)
{
    if (json) {
        nlohmann::ordered_json all = nlohmann::ordered_json::array();
        for (const auto &program : catalogue::programs()) {
            nlohmann::ordered_json kinds = nlohmann::ordered_json::array();
            for (const auto &kind : program.kinds)
                kinds.push_back({{"id", kind.id},
                                 {"name", kind.name},
                                 {"explanation", kind.explanation},
                                 {"must_show", kind.must_show}});
            all.push_back({{"name", program.name}, {"summary", program.summary}, {"kinds", kinds}});
        }
        std::printf("%s\n", all.dump(2).c_str());
        return;
    }
    for (const auto &program : catalogue::programs()) {
        std::printf("%s: %s\n", program.name.c_str(), program.summary.c_str());
        for (const auto &kind : program.kinds)
            std::printf("  %-14s %s%s\n  %-14s %s\n", kind.id.c_str(), kind.name.c_str(),
                        kind.must_show ? "" : " (rare)", "", kind.explanation.c_str());
        std::printf("\n");
    }
}

// Four runs for each processor: as fast as one for each with a program that
// runs a few milliseconds (starting it costs the same at any count), and
// faster with one that waits. A program of the catalogue that spends its
// run asleep gets every run at once, up to a thousand: it takes then little
// longer than one run.
int default_jobs(const Settings &s, const catalogue::Program *graded)
{
    const int jobs = 4 * common::processors();
    if (graded == nullptr || graded->cost != catalogue::Cost::Sleeps)
        return jobs;
    const int conditions = (s.capture == "all" ? 3 : 1) * (s.perturb == "all" ? 5 : 1);
    return std::max(jobs, std::min(1000, conditions * s.runs));
}

// ---- Running ----

// The runner's options of each condition, in the order of the histograms:
// each way of capturing, then each perturbation. A perturbed run's seed is
// set for each run.
std::vector<runner::Options> conditions_of(const Settings &s, const std::string &input,
                                           const runner::Stop &stop, tally::Result &result)
{
    std::vector<runner::Capture> captures;
    if (s.capture == "all")
        captures.assign(std::begin(runner::all_captures), std::end(runner::all_captures));
    else
        captures.push_back(common::capture_of(s.capture));
    std::vector<std::string> perturbs =
        s.perturb == "all" ? perturbations : std::vector<std::string>{s.perturb};

    std::vector<runner::Options> options;
    for (auto capture : captures)
        for (const auto &perturb : perturbs) {
            result.conditions.emplace_back(capture, perturb);
            runner::Options o;
            if (perturb != "none") {
                probe::Settings probe_settings;
                probe_settings.seed = "0"; // set for each run
                probe_settings.delay = perturb;
                probe::apply(o, probe_settings);
            }
            o.args.assign(s.command.begin() + 1, s.command.end());
            o.capture = capture;
            o.cpus = s.cpus;
            o.timeout = std::chrono::milliseconds(s.timeout_ms);
            o.max_output = common::kept_bytes;
            o.stop = &stop;
            o.input = input;
            options.push_back(std::move(o));
        }
    return options;
}

// The line that says what is about to run, and how.
void print_start(const Settings &s, const tally::Setup &setup, int conditions,
                 const std::optional<runner::Spinners> &spinners)
{
    std::string where;
    if (!s.cpus.empty())
        where = ", only on processors " + s.cpus_text;
    if (spinners)
        where += ", every processor kept busy by " + std::to_string(spinners->size()) + " spinning processes";
    if (!setup.input.empty())
        where += ", " + setup.input;
    std::printf("tally: %s%s, %d runs in each of %d condition%s, %d at a time, seed %lld%s\n",
                tally::shell_words(s.command).c_str(),
                setup.graded != nullptr && setup.graded->name != common::base_name(s.command[0])
                    ? (" (graded as " + setup.graded->name + ")").c_str()
                    : (setup.graded == nullptr ? " (ungraded)" : ""),
                s.runs, conditions, conditions == 1 ? "" : "s", s.jobs, s.seed, where.c_str());
    std::fflush(stdout);
}

// What the runs have made so far, under the progress line's lock.
struct Shared {
    tally::Result result;
    int done = 0;
};

// The progress line on standard error, rewritten in place.
void show_progress(const Shared &shared, int total, double seconds)
{
    const tally::Result &r = shared.result;
    const double rate = seconds > 0 ? shared.done / seconds : 0;
    std::fprintf(stderr, "\rtally: %d of %d runs, %.0f runs/s, %d outcomes so far, %d unexpected\033[K",
                 shared.done, total, rate, tally::distinct_outcomes(r), tally::unexpected_runs(r));
    std::fflush(stderr);
}

// Makes every run, as many at a time as asked, each counted in its
// condition's histogram; the first unexpected one stops them all with
// --stop-on-unexpected.
void make_runs(const Settings &s, const tally::Setup &setup, const std::vector<runner::Options> &options,
               runner::Stop &stop, common::Progress &progress, Shared &shared)
{
    const int conditions = static_cast<int>(options.size());
    runner::in_parallel(
        conditions * s.runs, s.jobs,
        [&](int index) {
            const int c = index % conditions;
            const int k = index / conditions;
            runner::Options o = options[static_cast<size_t>(c)];
            if (auto seed = o.env.find("PROBE_SEED"); seed != o.env.end())
                seed->second = std::to_string(s.seed + k);
            const runner::Outcome outcome = runner::run(s.path, o);
            if (outcome.interrupted)
                return;
            std::lock_guard<std::mutex> lock(progress.mutex());
            const bool bad =
                shared.result.conditions[static_cast<size_t>(c)].add(k, outcome, setup.graded, setup.success);
            shared.done++;
            if (bad && s.stop_on_unexpected && !stop.requested()) {
                shared.result.stopped_early = true;
                stop.request();
            }
            progress.changed();
        },
        &stop);
}

// Makes the runs, each reading input; a failure to set one up is thrown.
void run(const Settings &s, const tally::Setup &setup, const std::string &input, tally::Result &out)
{
    runner::Stop stop;
    common::catch_signals(stop);
    runner::reap_leftovers();

    Shared shared;
    const std::vector<runner::Options> options = conditions_of(s, input, stop, shared.result);
    const int total = static_cast<int>(options.size()) * s.runs;

    std::optional<runner::Spinners> spinners;
    if (s.busy)
        spinners.emplace();
    if (!s.json)
        print_start(s, setup, static_cast<int>(options.size()), spinners);

    const auto start = std::chrono::steady_clock::now();
    common::Progress progress;
    const std::exception_ptr error =
        progress.run([&] { make_runs(s, setup, options, stop, progress, shared); },
                     [&](double seconds) { show_progress(shared, total, seconds); });
    spinners.reset();
    runner::sweep_leftovers();
    if (error)
        std::rethrow_exception(error);

    out = std::move(shared.result);
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.interrupted = common::stopping_signal() != 0;
}

} // namespace

int tally_main(int argc, char **argv)
{
    Settings s;
    if (auto status = parse(argc, argv, s))
        return *status;
    if (s.list) {
        list_programs(s.json);
        return 0;
    }
    if (s.seed < 0)
        s.seed = common::random_seed();

    tally::Setup setup;
    setup.tool = argv[0];
    setup.command = s.command;
    setup.graded = catalogue::find(s.as.empty() ? common::base_name(s.command[0]) : s.as);
    if (s.jobs == 0)
        s.jobs = default_jobs(s, setup.graded);
    setup.as = s.as;
    setup.runs = s.runs;
    setup.jobs = s.jobs;
    setup.seed = s.seed;
    setup.cpus = s.cpus_text;
    setup.busy = s.busy;
    setup.timeout_ms = s.timeout_ms;
    setup.timeout_given = s.timeout_given;
    setup.success = s.success;
    setup.success_given = s.success_given;
    setup.stdin_file = s.stdin_file;
    // Read before the signals are caught: Ctrl-C ends a wait for input.
    const common::Input input = common::read_input(s.stdin_file);
    setup.input = input.describe("tally");

    const bool colour = common::colour_on(1);
    tally::Result result;
    run(s, setup, input.bytes, result);
    if (s.json)
        std::fputs(tally::to_json(setup, result).c_str(), stdout);
    else
        tally::print_text(stdout, setup, result, colour);
    std::fflush(stdout);
    if (tally::runs_to_look_at(result) > 0)
        return 1;
    return result.interrupted ? 128 + common::stopping_signal() : 0;
}

int main(int argc, char **argv)
{
    return common::guarded("tally", [&] { return tally_main(argc, argv); });
}
