// What the probe's scheduler and its recording of a lock cost a program.
//
// Cost of a scheduling point: point-loop makes 100000 calls of
// pthread_setcancelstate, each a scheduling point under the scheduler
// (PROBE_SCHEDULER). Its run under the scheduler against its run with the
// probe loaded but not scheduling gives the cost of one point; with one
// thread no point hands the turn to another thread, and with two threads
// choosing at random (PROBE_THEN=random) about half of them do, which adds
// the cost of handing over the turn (a futex wake and wait).
//
// Cost of a recorded lock: point-loop locks and unlocks a mutex 100000
// times; its run with the probe recording against the run without the
// probe gives what recording each call (two events each) costs, beside the
// bare lock and unlock.
//
// The runs are made one at a time, alternating, so that each figure sees
// the same machine. Figures, not verdicts: the exit status is nonzero only
// when a run does not end normally, since the figures would then mean
// nothing.

#include "harness/probe_client.h"
#include "harness/runner.h"
#include "quantile.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace
{

constexpr long calls = 100000;
constexpr int runs = 11;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : bench::quantile(values, 0.5);
}

struct Condition {
    const char *name;
    bool probe;
    bool record;
    std::map<std::string, std::string> env;
};

// The median run time in ms of point-loop under each condition, for the
// given mode and thread count; false when a run did not end normally.
bool measure(const std::string &mode, int threads, const std::vector<Condition> &conditions,
             std::vector<double> &medians)
{
    const std::string program = runner::program_path("point-loop");
    std::vector<std::vector<double>> times(conditions.size());
    for (int r = 0; r < runs; r++) {
        for (size_t c = 0; c < conditions.size(); c++) {
            runner::Options options;
            options.args = {mode, std::to_string(calls), std::to_string(threads)};
            options.timeout = std::chrono::milliseconds(120000);
            probe::Scratch record(".record");
            if (conditions[c].probe) {
                probe::Settings settings;
                if (conditions[c].record)
                    settings.record = record.path();
                probe::apply(options, settings);
                for (const auto &[key, value] : conditions[c].env)
                    options.env[key] = value;
            }
            const runner::Outcome o = runner::run(program, options);
            if (!o.exited || o.code != 0) {
                std::fprintf(stderr, "point-loop %s under %s ended with %s: %s\n", mode.c_str(),
                             conditions[c].name, o.status().c_str(), o.err.c_str());
                return false;
            }
            times[c].push_back(o.wall_ms());
        }
    }
    medians.clear();
    for (const auto &t : times)
        medians.push_back(median(t));
    return true;
}

bool bench_points()
{
    const std::vector<Condition> conditions = {
        {"the probe loaded", true, false, {}},
        {"the scheduler", true, false, {{"PROBE_SCHEDULER", "timed"}}},
        {"the scheduler, at random", true, false, {{"PROBE_SCHEDULER", "timed"}, {"PROBE_THEN", "random:1"}}},
    };
    std::vector<double> one, two;
    if (!measure("state", 1, conditions, one) || !measure("state", 2, conditions, two))
        return false;
    const double us = 1000.0 / static_cast<double>(calls);
    std::printf("A scheduling point (%ld calls of pthread_setcancelstate, median of %d runs):\n", calls,
                runs);
    std::printf("  one thread, the probe loaded:        %9.2f ms\n", one[0]);
    std::printf("  one thread, the scheduler:           %9.2f ms  %.3f us a point beyond the wrapper\n",
                one[1], (one[1] - one[0]) * us);
    std::printf("  two threads, the probe loaded:       %9.2f ms\n", two[0]);
    std::printf("  two threads, the scheduler (first):  %9.2f ms  %.3f us a point\n", two[1],
                (two[1] - two[0]) * us / 2);
    std::printf("  two threads, the scheduler (random): %9.2f ms  %.3f us a point, about half of them "
                "handing the turn over\n",
                two[2], (two[2] - two[0]) * us / 2);
    return true;
}

bool bench_locks()
{
    const std::vector<Condition> conditions = {
        {"no probe", false, false, {}},
        {"the probe loaded", true, false, {}},
        {"the probe recording", true, true, {}},
    };
    std::vector<double> m;
    if (!measure("mutex", 1, conditions, m))
        return false;
    const double us = 1000.0 / static_cast<double>(calls);
    std::printf("A recorded lock (%ld locks and unlocks of a mutex, median of %d runs):\n", calls, runs);
    std::printf("  no probe:            %9.2f ms  %.3f us a lock and unlock\n", m[0], m[0] * us);
    std::printf("  the probe loaded:    %9.2f ms  %.3f us more, the wrappers alone\n", m[1],
                (m[1] - m[0]) * us);
    std::printf("  the probe recording: %9.2f ms  %.3f us more a lock and unlock (4 events)\n", m[2],
                (m[2] - m[0]) * us);
    return true;
}

} // namespace

int main()
{
    const bool points = bench_points();
    const bool locks = bench_locks();
    return points && locks ? 0 : 1;
}
