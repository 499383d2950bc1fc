// Timing of the two programs whose workers are detached.
//
//   detached_bench busy-work [runs]
//       busy-work's wall time and CPU time, their ratio, and its wall time
//       against that of single-loop, which runs one worker's loop alone.
//       Four workers that really run in parallel take about as long as one
//       loop: with four or more processors online, busy-work's median wall
//       time must be within 5% of single-loop's, or the exit status is 1.
//       With fewer, or when the comparison fails while other work kept so
//       many processors busy that fewer than eight were left, or while one
//       loop's own time varied between runs by more than the gap, it is
//       printed with a warning only.
//   detached_bench detach-state [runs]
//       how far past its 2000 ms sleep a run of detach-state goes.
//
// The runs are made one at a time, busy-work and single-loop in turn, so
// that they see the same machine. Figures, not verdicts, apart from the
// one above: the exit status is also nonzero when a run does not give the
// program's normal outcome, since the figures would then mean nothing.

#include "harness/outcomes.h"
#include "harness/runner.h"
#include "quantile.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

namespace
{

constexpr int warm_up_runs = 2;

struct Summary {
    double median, min, p25, p75, max;
};

// Nearest-rank quantiles.
Summary summarise(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    auto rank = [&values](double q) { return bench::quantile(values, q); };
    return {rank(0.5), values.front(), rank(0.25), rank(0.75), values.back()};
}

void print_row(const char *what, const std::vector<double> &values, const char *unit)
{
    Summary s = summarise(values);
    std::printf("  %-34s median %9.3f  min %9.3f  p25 %9.3f  p75 %9.3f  max %9.3f %s\n", what, s.median,
                s.min, s.p25, s.p75, s.max, unit);
}

double cpu_ms(const runner::Outcome &o)
{
    return std::chrono::duration<double, std::milli>(o.user + o.system).count();
}

// The processors that this process may run on and that are online.
int usable_processors()
{
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t set;
    CPU_ZERO(&set);
    int allowed = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : static_cast<int>(online);
    return std::min(static_cast<int>(online), allowed);
}

// Processor time that the whole machine has spent busy so far, in seconds,
// from the first line of /proc/stat; -1 when it cannot be read.
double machine_busy_seconds()
{
    std::FILE *f = std::fopen("/proc/stat", "r");
    if (f == nullptr)
        return -1;
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
    // The kernel writes these numbers; the count of fields read is checked.
    // NOLINTNEXTLINE(cert-err34-c)
    int n = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle,
                        &iowait, &irq, &softirq, &steal);
    std::fclose(f);
    if (n != 8)
        return -1;
    return static_cast<double>(user + nice + system + irq + softirq + steal) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One pair of runs, busy-work and single-loop, with the order alternating
// by r so that neither always runs on a machine just warmed (or disturbed)
// by the other. False, with the reason printed, when either run is not its
// program's normal one or when the two did not do the same work.
bool run_pair(int r, runner::Outcome &busy, runner::Outcome &single)
{
    static const std::regex single_line(R"(Result = (\S+)\n)");
    static const std::regex done_line(R"(Thread [0-3] done\. Result = (\S+))");
    if (r % 2 == 0) {
        single = runner::run(runner::program_path("single-loop"));
        busy = runner::run(runner::program_path("busy-work"));
    } else {
        busy = runner::run(runner::program_path("busy-work"));
        single = runner::run(runner::program_path("single-loop"));
    }
    auto verdict = outcomes::judge("busy-work", busy);
    if (!verdict.ok) {
        std::fprintf(stderr, "busy-work: a run is not normal: %s\n", verdict.why.c_str());
        return false;
    }
    std::smatch m;
    if (single.status() != "exit 0" || !std::regex_match(single.out, m, single_line)) {
        std::fprintf(stderr, "single-loop: ended with %s, printed \"%s\"\n", single.status().c_str(),
                     runner::visible(single.out).c_str());
        return false;
    }
    // The reference must do the same work: the same sum, digit for digit.
    const std::string expected = m[1].str();
    for (const auto &line : outcomes::lines(busy.out)) {
        std::smatch d;
        if (std::regex_match(line, d, done_line) && d[1].str() != expected) {
            std::fprintf(stderr, "busy-work's result %s differs from single-loop's %s\n", d[1].str().c_str(),
                         expected.c_str());
            return false;
        }
    }
    return true;
}

// The figures of the runs after the warm-up, and how busy other work kept
// the machine meanwhile.
struct Samples {
    std::vector<double> busy_wall, busy_cpu, cpu_per_wall, single_wall, single_cpu, wall_ratio;
    double others = 0; // processors kept busy by other work, on average
};

bool sample(int runs, Samples &out)
{
    // What the machine does besides these runs: its busy time over the
    // runs, less the runs' own CPU time, spread over the elapsed time.
    const double busy_before = machine_busy_seconds();
    const auto started = std::chrono::steady_clock::now();
    double own_cpu_ms = 0;
    for (int r = 0; r < warm_up_runs + runs; r++) {
        runner::Outcome b, s;
        if (!run_pair(r, b, s))
            return false;
        own_cpu_ms += cpu_ms(b) + cpu_ms(s);
        if (r < warm_up_runs)
            continue;
        out.busy_wall.push_back(b.wall_ms());
        out.busy_cpu.push_back(cpu_ms(b));
        out.cpu_per_wall.push_back(cpu_ms(b) / b.wall_ms());
        out.single_wall.push_back(s.wall_ms());
        out.single_cpu.push_back(cpu_ms(s));
        out.wall_ratio.push_back(b.wall_ms() / s.wall_ms());
    }
    const double elapsed_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double busy_after = machine_busy_seconds();
    if (busy_before >= 0 && busy_after >= 0)
        out.others = std::max(0.0, (busy_after - busy_before - own_cpu_ms / 1000.0) / elapsed_s);
    return true;
}

// The verdict on the ratio of the medians: 0 when the workers ran in
// parallel or when the machine could not show it, 1 when they did not.
int judge_parallel(const Samples &s, int processors)
{
    const Summary reference = summarise(s.single_wall);
    const double ratio = summarise(s.busy_wall).median / reference.median;
    // How much one loop's own time varies from run to run on this machine.
    const double spread = reference.p75 / reference.p25;
    std::printf(
        "busy-work median wall time is %.1f%% of one loop run alone (limit for four parallel workers: "
        "105%%)\n",
        100.0 * ratio);
    if (processors < 4) {
        std::printf("WARNING: only %d processors usable: the four workers cannot all run at once, so the "
                    "comparison is not judged\n",
                    processors);
        return 0;
    }
    if (ratio <= 1.05) {
        std::printf("OK: the four workers ran in parallel\n");
        return 0;
    }
    // Other work that competes for the processors, and comes in bursts, can
    // slow the workers down; the comparison is judged only when there was
    // next to none, or when it left twice the workers' four processors free.
    if (s.others >= 0.5 && static_cast<double>(processors) - s.others < 8.0) {
        std::printf("WARNING: other work kept %.1f of the %d processors busy on average during the runs, "
                    "so the comparison is not judged; run the benchmark on a quieter machine\n",
                    s.others, processors);
        return 0;
    }
    // A 5% comparison cannot be judged when the reference itself varies by
    // more than that: busy-work waits for the slowest of its four loops.
    if (ratio <= 1.05 * spread) {
        std::printf(
            "WARNING: one loop alone took from %.1f ms (p25) to %.1f ms (p75), a spread of %.1f%%, "
            "more than the 5%% limit, so the comparison is not judged; run the benchmark on a quieter "
            "machine\n",
            reference.p25, reference.p75, 100.0 * (spread - 1.0));
        return 0;
    }
    std::printf("FAIL: the four workers did not run in parallel\n");
    return 1;
}

int bench_busy_work(int runs)
{
    Samples s;
    if (!sample(runs, s))
        return 1;
    const int processors = usable_processors();
    std::printf(
        "busy-work: %d runs (after %d warm-up runs), %d processors usable, %.1f of them busy with other "
        "work on average\n",
        runs, warm_up_runs, processors, s.others);
    print_row("busy-work wall time", s.busy_wall, "ms");
    print_row("busy-work CPU time (user+system)", s.busy_cpu, "ms");
    print_row("busy-work CPU time / wall time", s.cpu_per_wall, "");
    print_row("single-loop wall time", s.single_wall, "ms");
    print_row("single-loop CPU time (user+system)", s.single_cpu, "ms");
    print_row("busy-work wall / single-loop wall", s.wall_ratio, "(per pair of runs)");
    return judge_parallel(s, processors);
}

int bench_detach_state(int runs)
{
    const std::string program = runner::program_path("detach-state");
    std::vector<double> beyond;
    for (int r = 0; r < warm_up_runs + runs; r++) {
        auto outcome = runner::run(program);
        auto verdict = outcomes::judge("detach-state", outcome);
        if (!verdict.ok) {
            std::fprintf(stderr, "detach-state: a run is not normal: %s\n", verdict.why.c_str());
            return 1;
        }
        if (r >= warm_up_runs)
            beyond.push_back(outcome.wall_ms() - 2000.0);
    }
    std::printf("detach-state: %d runs (after %d warm-up runs)\n", runs, warm_up_runs);
    print_row("wall time beyond the 2000 ms sleep", beyond, "ms");
    return 0;
}

} // namespace

// An exception from the runner ends the benchmark with its message.
int main(int argc, char **argv) // NOLINT(bugprone-exception-escape)
{
    const std::string which = argc > 1 ? argv[1] : "";
    // A count that is not a number reads as 0 and is refused below.
    const int runs = argc > 2 ? std::atoi(argv[2]) : 20; // NOLINT(cert-err34-c)
    if (runs < 1 || (which != "busy-work" && which != "detach-state")) {
        std::fprintf(stderr, "usage: %s busy-work|detach-state [runs]\n", argv[0]);
        return 2;
    }
    return which == "busy-work" ? bench_busy_work(runs) : bench_detach_state(runs);
}
