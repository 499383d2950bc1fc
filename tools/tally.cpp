// tally: run one of the programs many times and count how often each of its
// allowed outcomes shows up, so that the nondeterminism can be seen.
//
// Each run is judged by the same predicate as the tests (outcomes::judge).
// A run that none of the program's allowed outcomes explains is printed in
// full, with what is needed to repeat it, and makes the tool exit with 1.

#include "harness/catalogue.h"
#include "harness/outcomes.h"
#include "harness/probe_client.h"
#include "harness/runner.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace
{

// The parse function prints this text for --help and appends the catalogue's program list. The
// defaults quoted here are written out a second time as the initial values in Settings and in the
// jobs calculation at the end of parse, so change both together.
const char usage[] = R"(usage: tally PROGRAM [options]

Runs PROGRAM many times and prints, for each kind of outcome that it is
allowed to have, how many runs gave it and what one of them printed. A run
that no allowed outcome explains is printed in full.

PROGRAM is the name of one of the programs listed at the end, which runs
the built program, or a path to one of them.

options:
  --runs N          runs for each condition (default 300)
  --capture WAY     standard output through a pipe, pty (a terminal), file,
                    or all three (default pipe)
  --perturb HOW     none, or delays around thread creation that spin, yield,
                    sleep, or mix the three; all tries each (default mix)
  --cpus LIST       let the program run only on these processors, such as
                    0 or 0,2-3
  --busy            keep every processor busy with spinning processes
                    meanwhile, so that the program is starved
  --jobs N          runs at a time, shared out between the conditions, which
                    all run at once (default four per available processor)
  --timeout MS      kill a run that lasts longer and count it as unexplained
                    (default 30000)
  --help            show this text

A condition is one way of capturing combined with one perturbation.

exit status: 0 when every run was an allowed outcome, 1 when one was not,
2 when the command line is wrong.
)";

// Filled in by parse and constant from then on, so the threads of run_all can read it without a
// lock.
struct Settings {
    std::string name; // the program's name, as outcomes knows it
    std::string path; // the executable
    int runs = 300;
    std::vector<runner::Capture> captures{runner::Capture::Pipe};
    std::vector<std::string> perturbs{"mix"};
    // Stays empty unless --cpus is given.
    std::vector<int> cpus;
    bool busy = false;
    // Zero stands for "not given". Before returning, parse replaces it with a number of at least
    // 1.
    int jobs = 0;
    int timeout_ms = 30000;
};

[[noreturn]] void usage_error(const std::string &message)
{
    std::fprintf(stderr, "tally: %s\nTry 'tally --help'.\n", message.c_str());
    std::exit(2); // NOLINT(concurrency-mt-unsafe): the command line is read before any thread starts
}

// Gives the processors in ascending order, or an empty list if the affinity cannot be read. On an
// empty list parse_cpus refuses every processor, parse counts one processor for the default jobs,
// and Spinners starts nothing.
std::vector<int> available_cpus()
{
    std::vector<int> cpus;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
    }
    return cpus;
}

int parse_number(const std::string &option, const std::string &text, int least)
{
    char *end = nullptr;
    // On success strtol leaves errno alone, so a stale value would look like an overflow.
    errno = 0;
    long value = std::strtol(text.c_str(), &end, 10);
    // Empty text needs its own test, because strtol then leaves end on the terminator and returns
    // 0, which would pass as a number. Text such as "12x" stops at the x and is refused. The upper
    // limit keeps the cast to int from losing anything.
    if (text.empty() || *end != '\0' || errno != 0 || value < least || value > 1000000000)
        usage_error(option + " needs a whole number of at least " + std::to_string(least) + ", not '" + text +
                    "'");
    return static_cast<int>(value);
}

// "0,2-3" -> {0, 2, 3}; every processor must be one this process may use.
std::vector<int> parse_cpus(const std::string &text)
{
    std::vector<int> cpus;
    const std::vector<int> allowed = available_cpus();
    size_t start = 0;
    // With <= rather than <, a trailing comma still yields one last, empty item, which
    // parse_number refuses. For "0," the second round starts at 2, the size of the text.
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t dash = item.find('-');
        // Without a dash, the position is npos and substr takes the whole item.
        int first = parse_number("--cpus", item.substr(0, dash), 0);
        // The range's first processor is passed as the least value allowed for its last, so "3-1"
        // is refused.
        int last = dash == std::string::npos ? first : parse_number("--cpus", item.substr(dash + 1), first);
        for (int cpu = first; cpu <= last; cpu++) {
            // Checking inside the loop ends a huge range at its first unusable processor, before
            // the list can grow large.
            if (std::find(allowed.begin(), allowed.end(), cpu) == allowed.end())
                usage_error("processor " + std::to_string(cpu) + " is not one that this process may use");
            cpus.push_back(cpu);
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return cpus;
}

// Arguments are handled from left to right, so a repeated option overrides its earlier value, and
// a mistake before --help is reported instead of the help. A mistake ends the process through
// usage_error, so a returned Settings is complete.
Settings parse(int argc, char **argv)
{
    Settings s;
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &arg = args[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            std::printf("\nprograms:\n");
            for (const auto &program : catalogue::programs())
                std::printf("  %-20s %s\n", program.name.c_str(), program.summary.c_str());
            std::exit(0); // NOLINT(concurrency-mt-unsafe): no thread has started yet
        }
        if (arg == "--busy") {
            s.busy = true;
            continue;
        }
        // A word with a single dash, such as "-x", also counts as the program here and is then
        // looked up by that name.
        if (arg.compare(0, 2, "--") != 0) {
            if (!s.path.empty())
                usage_error("one program at a time: '" + s.path + "' and '" + arg + "'");
            s.path = arg;
            continue;
        }
        if (i + 1 == args.size())
            usage_error(arg + " needs a value");
        // Stepping i past the value keeps the loop from reading it as an argument. The value is
        // taken whatever it looks like: in "--runs --busy", the number parser gets "--busy" and
        // refuses it.
        const std::string &value = args[++i];
        if (arg == "--runs") {
            s.runs = parse_number(arg, value, 1);
        } else if (arg == "--jobs") {
            s.jobs = parse_number(arg, value, 1);
        } else if (arg == "--timeout") {
            s.timeout_ms = parse_number(arg, value, 1);
        } else if (arg == "--cpus") {
            s.cpus = parse_cpus(value);
        } else if (arg == "--capture") {
            if (value == "all")
                s.captures.assign(std::begin(runner::all_captures), std::end(runner::all_captures));
            else if (value == "pipe" || value == "pty" || value == "file")
                s.captures = {value == "pipe"  ? runner::Capture::Pipe
                              : value == "pty" ? runner::Capture::Pty
                                               : runner::Capture::File};
            else
                usage_error("--capture is pipe, pty, file or all, not '" + value + "'");
        } else if (arg == "--perturb") {
            const std::vector<std::string> ways = {"none", "spin", "yield", "sleep", "mix"};
            if (value == "all")
                s.perturbs = ways;
            else if (std::find(ways.begin(), ways.end(), value) != ways.end())
                s.perturbs = {value};
            else
                usage_error("--perturb is none, spin, yield, sleep, mix or all, not '" + value + "'");
        } else {
            usage_error("unknown option " + arg);
        }
    }
    if (s.path.empty())
        usage_error("which program?");

    // The last part of the path is the name under which runs are judged: "build/demo" is judged as
    // "demo" but run from the path given.
    auto slash = s.path.rfind('/');
    s.name = slash == std::string::npos ? s.path : s.path.substr(slash + 1);
    if (catalogue::find(s.name) == nullptr)
        usage_error("no allowed outcomes are known for '" + s.name + "'");
    // Only a bare name is replaced by the built program's path. "./demo" contains a slash and is
    // kept.
    if (slash == std::string::npos)
        s.path = runner::program_path(s.name);
    // Checking once here turns a wrong path into a usage error before any run starts.
    if (access(s.path.c_str(), X_OK) != 0)
        usage_error(s.path + ": " + runner::error_text(errno));
    // With 8 available processors this gives 32 jobs. The max keeps it at 4 if the list is empty.
    if (s.jobs == 0)
        s.jobs = 4 * std::max<int>(1, static_cast<int>(available_cpus().size()));
    return s;
}

// One spinning process pinned to each processor this process may use, until
// the object is gone. Each runs in a session of its own, as every run of the
// program does: where the scheduler shares processors fairly between
// sessions (autogroups), spinning threads inside this tool's session would
// take time from the tool alone, not from the program.
class Spinners
{
  public:
    // If a fork fails, the loop stops but the spinners already started are kept, so size() can be
    // less than the number of processors.
    Spinners()
    {
        // Taken before the fork, so that each child can compare its parent with it.
        const pid_t tool = getpid();
        for (int cpu : available_cpus()) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            pid_t pid = fork();
            if (pid < 0) {
                std::perror("tally: fork");
                break;
            }
            if (pid == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive the tool
                // If the tool died before prctl took effect, no signal will come, but the parent
                // has changed by then. Leaving through _exit also keeps the child from writing out
                // its copy of the header text that main may still have buffered.
                if (getppid() != tool)
                    _exit(0);
                setsid();
                sched_setaffinity(0, sizeof set, &set);
                // The volatile counter keeps the compiler from dropping the loop, and being
                // unsigned it may wrap freely.
                for (volatile unsigned long n = 0;; n = n + 1) {
                }
            }
            pids_.push_back(pid);
        }
    }
    // A copy would kill and wait for the same process ids a second time, when they might belong to
    // other processes.
    Spinners(const Spinners &) = delete;
    Spinners &operator=(const Spinners &) = delete;
    ~Spinners()
    {
        // All are killed before any is waited for, so they stop together. The wait then collects
        // each one, so that no zombies remain, and is retried when a signal interrupts it.
        for (pid_t pid : pids_)
            kill(pid, SIGKILL);
        for (pid_t pid : pids_)
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
    size_t size() const { return pids_.size(); }

  private:
    std::vector<pid_t> pids_;
};

std::string describe(runner::Capture capture, const std::string &perturb)
{
    std::string text = std::string("through a ") + (capture == runner::Capture::Pipe  ? "pipe"
                                                    : capture == runner::Capture::Pty ? "pseudo-terminal"
                                                                                      : "regular file");
    return text + (perturb == "none" ? ", not perturbed" : ", perturbed (" + perturb + ")");
}

// Prints bytes as runner::visible shows them, one line of output per line.
void print_output(const char *indent, const std::string &bytes)
{
    if (bytes.empty()) {
        std::printf("%s(nothing)\n", indent);
        return;
    }
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        // The newline stays with its line, so that visible can show it. For "a\nb" the pieces are
        // "a\n" and "b", and the second shows that the output ended without a newline.
        size_t stop = end == std::string::npos ? bytes.size() : end + 1;
        std::printf("%s%s\n", indent, runner::visible(bytes.substr(start, stop - start)).c_str());
        start = stop;
    }
}

// The example is the standard output of the first run, in index order, that was counted under the
// kind.
struct Tally {
    int count = 0;
    std::string example;
};

// One way of capturing with one perturbation, and the runs made under it.
struct Condition {
    runner::Capture capture;
    std::string perturb;
    // Written by this condition's own task in run_all. The position of a result is its run number,
    // which report also prints as the seed.
    std::vector<runner::Outcome> results;
};

runner::Options options_for(const Settings &s, const Condition &c)
{
    runner::Options options;
    // This replaces the whole options object, so it has to come before the fields set below.
    if (c.perturb != "none")
        options = probe::perturbed(c.capture, c.perturb);
    options.capture = c.capture;
    options.cpus = s.cpus;
    options.timeout = std::chrono::milliseconds(s.timeout_ms);
    return options;
}

// Runs every condition at once, sharing the jobs out between them, so that
// a program that sleeps takes little longer for many conditions than for one.
void run_all(const Settings &s, std::vector<Condition> &conditions)
{
    const int n = static_cast<int>(conditions.size());
    std::vector<std::future<void>> running;
    for (int i = 0; i < n; i++) {
        // The remainder goes to the first conditions: 10 jobs over 4 conditions become 3, 3, 2 and
        // 2. Each gets at least one, so 2 jobs over 5 conditions still means 5 runs at a time.
        const int jobs = std::max(1, s.jobs / n + (i < s.jobs % n ? 1 : 0));
        Condition &c = conditions[static_cast<size_t>(i)];
        // Without launch::async the tasks could be deferred until get, and would then run one
        // after another. The vector must not grow while they run, since each task holds a
        // reference to its element.
        running.push_back(std::async(std::launch::async, [&s, &c, jobs] {
            c.results = runner::run_many(s.path, options_for(s, c), s.runs, jobs);
        }));
    }
    // Calling get waits for the task and passes on any exception it threw.
    for (auto &r : running)
        r.get();
}

// Prints what one condition gave; returns how many runs no allowed outcome
// explained.
int report(const Settings &s, const Condition &c)
{
    const auto &results = c.results;
    std::map<std::string, Tally> kinds;
    std::vector<std::string> order = catalogue::get(s.name).must_show();
    // Creating the entries up front makes a kind that never occurred appear with a count of 0.
    for (const auto &kind : order)
        kinds[kind];
    std::vector<size_t> unexplained;
    std::vector<std::string> why;
    for (size_t i = 0; i < results.size(); i++) {
        auto verdict = outcomes::judge(s.name, results[i]);
        if (!verdict.ok) {
            unexplained.push_back(i);
            why.push_back(verdict.why);
            continue;
        }
        Tally &t = kinds[verdict.kind];
        if (t.count++ == 0)
            t.example = results[i].out;
    }
    // Expected kinds first, in their own order, then the others, most
    // frequent first.
    std::vector<std::string> others;
    // The map yields these in alphabetical order, and the stable sort below keeps that order
    // between equal counts.
    for (const auto &[kind, t] : kinds)
        if (std::find(order.begin(), order.end(), kind) == order.end())
            others.push_back(kind);
    std::stable_sort(others.begin(), others.end(), [&](const std::string &a, const std::string &b) {
        return kinds[a].count > kinds[b].count;
    });
    order.insert(order.end(), others.begin(), others.end());

    std::printf("\n%s %s: %d runs\n", s.name.c_str(), describe(c.capture, c.perturb).c_str(), s.runs);
    for (const auto &kind : order) {
        const Tally &t = kinds[kind];
        std::printf("  %6d  %s%s\n", t.count, kind.c_str(), t.count == 0 ? " (not seen in these runs)" : "");
        if (t.count > 0)
            print_output("            ", t.example);
    }
    if (!unexplained.empty())
        std::printf("  %6zu  no allowed outcome\n", unexplained.size());

    // The lists unexplained and why are filled in step, so the same n serves both.
    for (size_t n = 0; n < unexplained.size(); n++) {
        size_t i = unexplained[n];
        const runner::Outcome &o = results[i];
        std::printf("\n  run %zu is no allowed outcome: %s\n", i, why[n].c_str());
        std::printf("    ended with %s after %.1f ms\n", o.status().c_str(), o.wall_ms());
        if (c.perturb != "none")
            std::printf("    repeat it with the probe preloaded and PROBE_SEED=%zu PROBE_DELAY=%s\n", i,
                        c.perturb.c_str());
        std::printf("    standard output:\n");
        print_output("      ", o.out);
        std::printf("    standard error:\n");
        print_output("      ", o.err);
    }
    return static_cast<int>(unexplained.size());
}

} // namespace

int main(int argc, char **argv)
{
    const Settings s = parse(argc, argv);

    std::string where;
    for (int cpu : s.cpus)
        where += (where.empty() ? "" : ",") + std::to_string(cpu);
    std::printf("tally: %s, %d runs per condition, %d at a time%s", s.path.c_str(), s.runs, s.jobs,
                where.empty() ? "" : (", only on processors " + where).c_str());

    // Held in an optional so that the spinners can be ended before the reports. They are started
    // before run_all creates threads, because the parent-death signal is tied to the thread that
    // forked.
    std::optional<Spinners> spinners;
    if (s.busy) {
        spinners.emplace();
        std::printf(", every processor kept busy by %zu spinning processes", spinners->size());
    }
    std::printf("\n");

    std::vector<Condition> conditions;
    // Every capture is paired with every perturbation: one capture with --perturb all makes five
    // conditions.
    for (auto capture : s.captures)
        for (const auto &perturb : s.perturbs)
            conditions.push_back({capture, perturb, {}});
    // Shows the header before the long wait, even when the output is not a terminal.
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    run_all(s, conditions);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Does nothing when --busy was not given.
    spinners.reset();

    int bad = 0;
    int total = 0;
    for (const auto &c : conditions) {
        bad += report(s, c);
        total += s.runs;
    }

    std::printf("\n%d runs in %.1f s\n", total, seconds);
    if (bad == 0)
        std::printf("all %d runs were allowed outcomes\n", total);
    else
        std::printf("%d of %d runs were no allowed outcome\n", bad, total);
    return bad == 0 ? 0 : 1;
}
