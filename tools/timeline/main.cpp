// timeline: run one of the programs once with the probe recording what each
// thread does, and show it thread by thread: on the terminal, as a Trace
// Event Format file for Perfetto UI or chrome://tracing, and as an SVG
// picture.

#include "harness/catalogue.h"
#include "harness/outcomes.h"
#include "harness/probe_client.h"
#include "harness/recording.h"
#include "harness/runner.h"
#include "svg.h"
#include "terminal.h"
#include "trace_json.h"
#include "view.h"

#include <CLI/CLI.hpp>
#include <fcntl.h>
#include <langinfo.h>
#include <sys/ioctl.h>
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
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Settings {
    std::string program; // as given
    std::string name;    // the program's name, for the catalogue
    std::string path;    // the executable
    const catalogue::Program *known = nullptr;
    runner::Capture capture = runner::Capture::Pipe;
    std::string perturb = "none";
    std::optional<unsigned long long> seed;
    std::string until;
    std::string svg, trace_json;
    bool ascii = false;
    // Under the controlled scheduler: its timing (timed or free), and the
    // schedule to follow, when one is given.
    std::string timing;
    std::optional<std::string> schedule;

    bool controlled() const { return !timing.empty(); }
};

runner::Capture capture_of(const std::string &text)
{
    if (text == "pty")
        return runner::Capture::Pty;
    if (text == "file")
        return runner::Capture::File;
    return runner::Capture::Pipe;
}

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
};

Budget budget_for(const catalogue::Program *known)
{
    const int cpus = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    if (known == nullptr)
        return {std::chrono::milliseconds(60000), 100, cpus};
    switch (known->cost) {
    case catalogue::Cost::Quick:
        return {std::chrono::milliseconds(10000), 1000, cpus};
    case catalogue::Cost::Sleeps:
        return {std::chrono::milliseconds(30000), 200, 32};
    case catalogue::Cost::Computes:
        return {std::chrono::milliseconds(30000), 200, std::max(1, cpus / 4)};
    }
    return {std::chrono::milliseconds(60000), 100, cpus};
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
    runner::Outcome outcome;
    std::string record;
    unsigned long long seed = 0;
    outcomes::Verdict verdict;
    int tries = 0; // with --until: the runs made to find it
};

// The probe refuses a schedule that does not fit the program (it names a
// thread that cannot go at that choice) with status 125 and a line of its
// own: a mistake on the command line.
void refused(const runner::Outcome &o)
{
    if (!o.exited || o.code != 125)
        return;
    const auto at = o.err.rfind("probe: ");
    if (at == std::string::npos || (at > 0 && o.err[at - 1] != '\n'))
        return;
    std::string message = o.err.substr(at);
    if (const auto end = message.find('\n'); end != std::string::npos)
        message.erase(end);
    throw Failure(message);
}

// The virtual time of a record's last event.
long long virtual_length(const std::string &record)
{
    long long last = 0;
    for (const auto &e : recording::parse(record))
        last = std::max(last, e.ns);
    return last;
}

Run run_once(const Settings &s, unsigned long long seed, std::chrono::milliseconds timeout)
{
    RecordFile file;
    runner::Options options;
    options.capture = s.capture;
    options.timeout = timeout;
    probe::Settings probe_settings;
    probe_settings.record = file.handle();
    if (s.perturb != "none") {
        probe_settings.seed = std::to_string(seed);
        probe_settings.delay = s.perturb;
    }
    probe::apply(options, probe_settings);
    if (s.controlled()) {
        options.env["PROBE_SCHEDULER"] = s.timing;
        options.env["PROBE_SCHEDULE"] = s.schedule.value_or("");
        options.env["PROBE_THEN"] = "first";
    }
    Run run;
    run.seed = seed;
    run.outcome = runner::run(s.path, options);
    run.record = file.contents();
    refused(run.outcome);
    if (s.known != nullptr) {
        // Under the controlled scheduler a sleep takes no real time: the
        // run is judged by its virtual length.
        runner::Outcome judged = run.outcome;
        if (s.controlled())
            judged.wall = std::chrono::nanoseconds(virtual_length(run.record));
        run.verdict = outcomes::judge(s.known->name, judged);
    }
    return run;
}

bool is_terminal(int fd)
{
    return isatty(fd) == 1;
}

// Runs perturbed runs, a batch at a time, until one is of the kind asked
// for; the one with the lowest seed in the first batch that has one.
std::optional<Run> run_until(const Settings &s, unsigned long long first_seed, const Budget &budget)
{
    const bool progress = is_terminal(2);
    int made = 0;
    while (made < budget.tries) {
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
            if (progress)
                std::fprintf(stderr, "\n");
            return found;
        }
    }
    if (progress)
        std::fprintf(stderr, "\n");
    return std::nullopt;
}

size_t terminal_columns()
{
    winsize ws{};
    if (is_terminal(1) && ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0)
        return ws.ws_col;
    if (const char *columns = std::getenv("COLUMNS"); columns != nullptr) {
        long n = std::strtol(columns, nullptr, 10);
        if (n > 20)
            return static_cast<size_t>(n);
    }
    return 120;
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

// The run's whole schedule: the thread chosen at each of its choices.
std::string schedule_of(const recording::Timeline &t)
{
    std::string text;
    for (const auto &c : t.choices)
        text += (text.empty() ? "" : " ") + c.chosen;
    return text;
}

// How the run was made, in the header's first lines.
std::string made(const Settings &s, const Run &run, const recording::Timeline &t)
{
    std::string text = "timeline of " + s.name + ", standard output " + describe(s.capture);
    if (s.controlled()) {
        text += ", under the controlled scheduler (" + s.timing + "), in virtual time\n";
        const std::string whole = schedule_of(t);
        text += "schedule: " + (whole.empty() ? "none (no point offered a choice)" : whole);
        const size_t n = t.choices.size();
        text += whole.empty() ? "" : " (" + std::to_string(n) + (n == 1 ? " choice" : " choices");
        if (!s.schedule || s.schedule->empty())
            text += whole.empty() ? "" : ", each the first thread that could go)";
        else if (*s.schedule == whole)
            text += whole.empty() ? "" : ")";
        else
            text += "; given: " + *s.schedule + ", then the first thread that can go)";
        text += "\n";
        if (!whole.empty())
            text += "  the same run again: timeline " + s.program + " --schedule '" + whole + "'" +
                    (s.timing == "timed" ? "" : " --timing " + s.timing) +
                    (s.capture == runner::Capture::Pipe
                         ? ""
                         : std::string(" --capture ") + runner::to_string(s.capture)) +
                    "\n";
    } else if (s.perturb == "none") {
        text += ", not perturbed\n";
    } else {
        text += ", perturbed (" + s.perturb + ", seed " + std::to_string(run.seed) + ")\n";
        text += "  the same delays again: timeline " + s.program + " --capture " +
                runner::to_string(s.capture) + " --perturb " + s.perturb + " --seed " +
                std::to_string(run.seed) + "\n";
    }
    return text;
}

std::string header(const Settings &s, const Run &run, const recording::Timeline &t, bool ascii)
{
    std::string text = made(s, run, t);
    if (!s.until.empty())
        text += "found by --until " + s.until + " within " + std::to_string(run.tries) + " runs (at most " +
                std::to_string(budget_for(s.known).tries) + ")\n";
    char took[64];
    std::snprintf(took, sizeof took, "%.1f ms", run.outcome.wall_ms());
    const std::string threads =
        std::to_string(t.threads.size()) + (t.threads.size() == 1 ? " thread" : " threads");
    if (t.virtual_time)
        text += "ended with " + run.outcome.status() + " at " + view::span(t.end.at) +
                " of virtual time, after " + took + " of real time (" + threads + ")\n";
    else
        text += "ended with " + run.outcome.status() + " after " + took + " (" + threads + ")\n";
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
    if (!t.choices.empty())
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

Settings parse(int argc, char **argv)
{
    Settings s;
    std::string capture = "pipe";
    std::string perturb;
    CLI::App app{"Runs one of the programs once with the probe recording what each thread does, and shows it "
                 "lane by lane: every call, every line printed and when its bytes left the program, the "
                 "probe's delays, and how each thread and the process ended.",
                 "timeline"};
    app.add_option("PROGRAM", s.program, "one of the programs listed below, or a path to one")->required();
    app.add_option("--capture", capture, "standard output through a pipe, a pty (a terminal) or a file")
        ->check(CLI::IsMember({"pipe", "pty", "file"}))
        ->default_str("pipe");
    app.add_option("--perturb", perturb,
                   "none, or delays around thread creation that spin, yield, sleep or mix the three "
                   "(default: none, or mix with --seed or --until)")
        ->check(CLI::IsMember({"none", "spin", "yield", "sleep", "mix"}));
    app.add_option("--seed", s.seed,
                   "the perturbation's seed, as tally prints it for a run: the same delays again "
                   "(default: from the clock)");
    app.add_option("--until", s.until,
                   "retry perturbed runs until one of this outcome kind (an id listed below) shows, "
                   "up to a limit that depends on the program");
    app.add_option(
        "--schedule", s.schedule,
        "run under the probe's controlled scheduler, one thread at a time, choosing at each choice "
        "the thread this names, in order ('main w1 w2*3': w2*3 is w2 three times; beyond it, the "
        "first thread that can go), and draw exactly that run, in virtual time");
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
    app.set_version_flag("--version", std::string("timeline " TIMELINE_VERSION));

    std::string programs = "programs and their outcome kinds:\n";
    for (const auto &p : catalogue::programs()) {
        programs += "  " + p.name + ":";
        for (const auto &k : p.kinds)
            programs += " " + k.id;
        programs += "\n";
    }
    app.footer(programs + "\nexit status: 0 when the run was shown, 1 when --until found no run of the kind "
                          "within its limit, 2 for a usage or tool error.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        std::exit(app.exit(e)); // NOLINT(concurrency-mt-unsafe): no thread has started yet
    } catch (const CLI::CallForVersion &e) {
        std::exit(app.exit(e)); // NOLINT(concurrency-mt-unsafe): no thread has started yet
    } catch (const CLI::ParseError &e) {
        throw Failure(e.what());
    }

    s.capture = capture_of(capture);
    if (s.schedule && s.timing.empty())
        s.timing = "timed";
    if (s.controlled() && ((!perturb.empty() && perturb != "none") || s.seed))
        throw Failure("--schedule and --timing run under the controlled scheduler, which orders the threads "
                      "itself: they take no --perturb or --seed");
    if (s.schedule && !s.until.empty())
        throw Failure("--until searches the schedules itself and takes no --schedule");
    s.perturb =
        perturb.empty() ? (s.seed || (!s.until.empty() && !s.controlled()) ? "mix" : "none") : perturb;
    if (s.perturb == "none" && s.seed)
        throw Failure("--seed chooses a perturbation's delays, and --perturb none has none");
    const auto slash = s.program.rfind('/');
    s.name = slash == std::string::npos ? s.program : s.program.substr(slash + 1);
    s.known = catalogue::find(s.name);
    if (slash == std::string::npos) {
        if (s.known == nullptr)
            throw Failure("no program is named '" + s.program + "'; see --help for the list");
        s.path = runner::program_path(s.name);
    } else {
        s.path = s.program;
    }
    if (access(s.path.c_str(), X_OK) != 0)
        throw Failure(s.path + ": " + runner::error_text(errno));
    if (!s.until.empty()) {
        if (s.known == nullptr)
            throw Failure("--until needs one of the listed programs, whose outcomes are known");
        if (s.known->kind(s.until) == nullptr) {
            std::string ids;
            for (const auto &k : s.known->kinds)
                ids += (ids.empty() ? "" : ", ") + k.id;
            throw Failure("'" + s.until + "' is not an outcome kind of " + s.name + " (" + ids + ")");
        }
    }
    return s;
}

int run_tool(int argc, char **argv)
{
    const Settings s = parse(argc, argv);
    const Budget budget = budget_for(s.known);
    const unsigned long long first_seed =
        s.seed
            ? *s.seed
            : static_cast<unsigned long long>(std::chrono::system_clock::now().time_since_epoch().count()) %
                  1000000000ULL;

    Run run;
    if (!s.until.empty()) {
        auto found = run_until(s, first_seed, budget);
        if (!found) {
            std::fprintf(
                stderr,
                "timeline: no run of %s gave %s in %d runs perturbed by %s (seeds %llu to %llu), the "
                "limit for this program\n",
                s.name.c_str(), s.until.c_str(), budget.tries, s.perturb.c_str(), first_seed,
                first_seed + static_cast<unsigned long long>(budget.tries) - 1);
            return 1;
        }
        run = std::move(*found);
    } else {
        run = run_once(s, first_seed, budget.timeout);
    }

    auto events = recording::parse(run.record);
    if (events.empty())
        throw Failure("the probe recorded nothing of " + s.path +
                      " (a program linked statically ignores the preloaded probe)");
    const recording::Timeline t = recording::build(events, &run.outcome);

    const bool ascii = s.ascii || !utf8_locale();
    if (!s.trace_json.empty())
        write_file(s.trace_json, trace_json::render(t, s.name), "trace");
    if (!s.svg.empty()) {
        std::string title = s.name + ", standard output " + describe(s.capture);
        if (s.controlled())
            title += ", schedule " + (t.choices.empty() ? std::string("(no choice)") : schedule_of(t)) +
                     (s.timing == "timed" ? "" : " (" + s.timing + " timing)");
        else if (s.perturb != "none")
            title += ", perturbed (" + s.perturb + ", seed " + std::to_string(run.seed) + ")";
        write_file(s.svg, svg::render(view::lay_out(t, false), title, run.outcome.status()), "picture");
    }

    terminal::Options options;
    options.ascii = ascii;
    const char *no_colour = std::getenv("NO_COLOR");
    options.colour = is_terminal(1) && (no_colour == nullptr || *no_colour == '\0');
    options.columns = terminal_columns();
    std::string out = wrapped(header(s, run, t, ascii), options.columns) + "\n" +
                      terminal::render(view::lay_out(t, ascii), options) + footer(run, t, ascii);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        return run_tool(argc, argv);
    } catch (const Failure &e) {
        std::fprintf(stderr, "timeline: %s\nTry 'timeline --help'.\n", e.what());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "timeline: %s\n", e.what());
    }
    return 2;
}
