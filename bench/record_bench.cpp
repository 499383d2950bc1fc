// What the probe's recording (PROBE_RECORD) costs a program.
//
// Cost per recorded event: record-loop makes 100000 calls of a wrapped
// call that does almost nothing, each recorded as two events (its entry and
// its return); its run with the probe recording against its run with the
// probe loaded but not recording gives the cost of one event (formatting
// the line and one write system call), and the run with the probe not
// recording against the run without the probe gives what the wrapper alone
// costs a call.
//
// cancel-loop: the time from main's pthread_cancel to the return of its
// pthread_join, read from the probe's trace (PROBE_TRACE), with and without
// the recording besides; and the whole run's length without the probe, with
// the trace, and with the trace and the recording. The recording lies on
// that path: the cancelled worker records its end while it unwinds.
//
// The runs are made one at a time, alternating, so that each figure sees
// the same machine. Figures, not verdicts: the exit status is nonzero only
// when a run does not end normally, since the figures would then mean
// nothing.

#include "harness/outcomes.h"
#include "harness/probe_client.h"
#include "harness/runner.h"
#include "quantile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace
{

struct Summary {
    double median, p10, p90, max;
};

// Nearest-rank quantiles.
Summary summarise(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    auto rank = [&values](double q) { return bench::quantile(values, q); };
    return {rank(0.5), rank(0.1), rank(0.9), values.back()};
}

void print_row(const char *what, const std::vector<double> &values, const char *unit)
{
    if (values.empty()) {
        std::printf("  %-56s no runs\n", what);
        return;
    }
    Summary s = summarise(values);
    std::printf("  %-56s %4zu runs  median %9.3f  p10 %9.3f  p90 %9.3f  max %9.3f %s\n", what, values.size(),
                s.median, s.p10, s.p90, s.max, unit);
}

double median(std::vector<double> values)
{
    return values.empty() ? 0.0 : summarise(std::move(values)).median;
}

bool ended_normally(const runner::Outcome &o, const char *what)
{
    if (o.exited && o.code == 0)
        return true;
    std::fprintf(stderr, "%s: a run ended with %s: %s\n", what, o.status().c_str(), o.err.c_str());
    return false;
}

bool bench_event_cost()
{
    const std::string program = runner::program_path("record-loop");
    const long calls = 100000;
    const int runs = 15;
    bool ok = true;
    std::vector<double> bare, loaded, recording;
    for (int i = 0; i < runs; i++) {
        runner::Options plain;
        plain.args = {std::to_string(calls)};
        plain.timeout = std::chrono::milliseconds(60000);
        auto a = runner::run(program, plain);
        ok = ended_normally(a, "record-loop") && ok;
        bare.push_back(a.wall_ms());

        runner::Options with_probe = plain;
        probe::apply(with_probe, probe::Settings());
        auto b = runner::run(program, with_probe);
        ok = ended_normally(b, "record-loop") && ok;
        loaded.push_back(b.wall_ms());

        probe::Scratch record(".record");
        runner::Options recorded = plain;
        probe::Settings settings;
        settings.record = record.path();
        probe::apply(recorded, settings);
        auto c = runner::run(program, recorded);
        ok = ended_normally(c, "record-loop") && ok;
        recording.push_back(c.wall_ms());
    }
    const double events = 2.0 * static_cast<double>(calls);
    std::printf("record-loop, %ld calls of pthread_setcancelstate, %d runs of each\n", calls, runs);
    print_row("whole run, no probe", bare, "ms");
    print_row("whole run, probe loaded, not recording", loaded, "ms");
    print_row("whole run, probe recording", recording, "ms");
    std::printf("  cost of the wrapper alone, per call (medians):           %8.3f us\n",
                (median(loaded) - median(bare)) * 1000.0 / static_cast<double>(calls));
    std::printf("  cost per recorded event (medians):                       %8.3f us\n",
                (median(recording) - median(loaded)) * 1000.0 / events);
    return ok;
}

// The time from the first event of thread matching to the first matching
// the second, in microseconds; negative when either is missing.
double between(const std::vector<probe::Event> &events, const char *from_event, const char *from_call,
               const char *to_event, const char *to_call)
{
    long long from = -1;
    long long to = -1;
    for (const auto &e : events) {
        if (e.thread != "main")
            continue;
        if (from < 0 && e.event == from_event && e.call == from_call)
            from = e.ns;
        else if (from >= 0 && to < 0 && e.event == to_event && e.call == to_call)
            to = e.ns;
    }
    return from < 0 || to < 0 ? -1.0 : static_cast<double>(to - from) / 1000.0;
}

bool bench_cancel_loop()
{
    const std::string program = runner::program_path("cancel-loop");
    const int runs = 300;
    bool ok = true;
    std::vector<double> bare_wall, traced_wall, recorded_wall, traced_delay, recorded_delay;
    for (int i = 0; i < runs; i++) {
        runner::Options plain;
        auto a = runner::run(program, plain);
        ok = outcomes::judge("cancel-loop", a).ok && ok;
        bare_wall.push_back(a.wall_ms());

        for (bool record : {false, true}) {
            probe::Scratch trace(".trace");
            probe::Scratch recorded(".record");
            runner::Options options;
            probe::Settings settings;
            settings.trace = trace.path();
            if (record)
                settings.record = recorded.path();
            probe::apply(options, settings);
            auto o = runner::run(program, options);
            ok = outcomes::judge("cancel-loop", o).ok && ok;
            const double delay =
                between(probe::read_trace(trace.path()), "enter", "pthread_cancel", "return", "pthread_join");
            if (delay < 0) {
                std::fprintf(stderr, "cancel-loop: a trace lacks main's cancel or join\n");
                ok = false;
                continue;
            }
            (record ? recorded_wall : traced_wall).push_back(o.wall_ms());
            (record ? recorded_delay : traced_delay).push_back(delay);
        }
    }
    std::printf("cancel-loop, %d runs of each\n", runs);
    print_row("whole run, no probe", bare_wall, "ms");
    print_row("whole run, probe tracing", traced_wall, "ms");
    print_row("whole run, probe tracing and recording", recorded_wall, "ms");
    print_row("pthread_cancel to pthread_join's return, tracing", traced_delay, "us");
    print_row("pthread_cancel to pthread_join's return, recording too", recorded_delay, "us");
    return ok;
}

} // namespace

int main()
{
    // Other work on the machine shows in the tails of these figures.
    if (FILE *f = std::fopen("/proc/loadavg", "r"); f != nullptr) {
        double load = 0;
        // The kernel writes this number; the count of fields read is checked.
        if (std::fscanf(f, "%lf", &load) == 1) // NOLINT(cert-err34-c)
            std::printf("load average over the last minute at the start: %.2f\n", load);
        std::fclose(f);
    }
    bool ok = bench_event_cost();
    ok = bench_cancel_loop() && ok;
    return ok ? 0 : 1;
}
