// How long cancellation takes in the two cancelling programs.
//
// cancel-loop: the whole run, and the time from main's pthread_cancel to
// the return of its pthread_join, read from the probe's trace. The worker
// is asleep in a 1-ms nanosleep when the request comes; the request
// interrupts that sleep rather than waiting it out, so the delay should be
// far below a millisecond.
//
// cancel-async: how far past its 5000 ms a run goes, and the time from the
// worker's pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS) to main's
// join returning, a few runs at once.
//
// Figures, not verdicts: the exit status is nonzero only when a run does
// not give the program's normal outcome, since the figures would then mean
// nothing.

#include "harness/outcomes.h"
#include "harness/probe_client.h"
#include "harness/runner.h"
#include "quantile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

namespace
{

struct Summary {
    double median, p90, p99, max;
};

// Nearest-rank percentiles.
Summary summarise(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    auto rank = [&values](double q) { return bench::quantile(values, q); };
    return {rank(0.5), rank(0.9), rank(0.99), values.back()};
}

void print_row(const char *what, const std::vector<double> &values, const char *unit)
{
    if (values.empty()) {
        std::printf("  %-50s no runs\n", what);
        return;
    }
    Summary s = summarise(values);
    std::printf("  %-50s %4zu runs  median %8.3f  p90 %8.3f  p99 %8.3f  max %8.3f %s\n", what, values.size(),
                s.median, s.p90, s.p99, s.max, unit);
}

bool normal(const std::string &program, const runner::Outcome &outcome)
{
    auto verdict = outcomes::judge(program, outcome);
    if (!verdict.ok)
        std::fprintf(stderr, "%s: a run is not normal: %s\n", program.c_str(), verdict.why.c_str());
    return verdict.ok;
}

// The timestamp of the first event of thread that matches; -1 when there
// is none.
long long first(const std::vector<probe::Event> &events, const std::string &thread, const std::string &event,
                const std::string &call)
{
    for (const auto &e : events)
        if (e.thread == thread && e.event == event && e.call == call)
            return e.ns;
    return -1;
}

struct Traced {
    std::vector<runner::Outcome> outcomes;
    std::vector<std::vector<probe::Event>> traces;
};

Traced run_traced(const std::string &program, int count, int parallel)
{
    const std::string base = probe::temp_trace_path();
    runner::Options options;
    options.timeout = std::chrono::milliseconds(20000);
    probe::Settings settings;
    settings.trace = base + ".{run}";
    probe::apply(options, settings);
    Traced traced;
    traced.outcomes = runner::run_many(program, options, count, parallel);
    for (int i = 0; i < count; i++) {
        const std::string path = base + "." + std::to_string(i);
        traced.traces.push_back(probe::read_trace(path));
        std::remove(path.c_str());
    }
    return traced;
}

bool bench_cancel_loop()
{
    const std::string program = runner::program_path("cancel-loop");
    const int runs = 500;
    bool ok = true;

    // One run at a time, so that the figures are the program's own and not
    // those of a crowded machine.
    runner::Options plain;
    std::vector<double> wall;
    for (const auto &outcome : runner::run_many(program, plain, runs, 1)) {
        ok = normal("cancel-loop", outcome) && ok;
        wall.push_back(outcome.wall_ms());
    }

    Traced traced = run_traced(program, runs, 1);
    std::vector<double> traced_wall, cancel_to_join, asleep_to_join;
    for (size_t i = 0; i < traced.outcomes.size(); i++) {
        ok = normal("cancel-loop", traced.outcomes[i]) && ok;
        traced_wall.push_back(traced.outcomes[i].wall_ms());
        const auto &events = traced.traces[i];
        long long cancel = first(events, "main", "enter", "pthread_cancel");
        long long joined = first(events, "main", "return", "pthread_join");
        if (cancel < 0 || joined < 0) {
            std::fprintf(stderr, "cancel-loop: a trace lacks main's cancel or join\n");
            ok = false;
            continue;
        }
        double delay_us = static_cast<double>(joined - cancel) / 1000.0;
        cancel_to_join.push_back(delay_us);
        // Was the worker inside a sleep when the request came (its last
        // event before the request an entry into nanosleep)?
        const probe::Event *last = nullptr;
        for (const auto &e : events)
            if (e.thread == "w1" && e.ns < cancel)
                last = &e;
        if (last != nullptr && last->event == "enter" && last->call == "nanosleep")
            asleep_to_join.push_back(delay_us);
    }

    std::printf("cancel-loop\n");
    print_row("whole run, no probe", wall, "ms");
    print_row("whole run, probe tracing", traced_wall, "ms");
    print_row("pthread_cancel to pthread_join's return", cancel_to_join, "us");
    print_row("  the same, where the worker was inside a sleep", asleep_to_join, "us");
    return ok;
}

bool bench_cancel_async()
{
    const std::string program = runner::program_path("cancel-async");
    const int runs = 4;
    bool ok = true;

    // The plain and the traced runs go at the same time: eight processes
    // that mostly sleep.
    runner::Options plain;
    plain.timeout = std::chrono::milliseconds(20000);
    auto plain_runs =
        std::async(std::launch::async, [&] { return runner::run_many(program, plain, runs, runs); });
    Traced traced = run_traced(program, runs, runs);

    std::vector<double> beyond, traced_beyond, async_to_join;
    for (const auto &outcome : plain_runs.get()) {
        ok = normal("cancel-async", outcome) && ok;
        beyond.push_back(outcome.wall_ms() - 5000.0);
    }
    for (size_t i = 0; i < traced.outcomes.size(); i++) {
        ok = normal("cancel-async", traced.outcomes[i]) && ok;
        traced_beyond.push_back(traced.outcomes[i].wall_ms() - 5000.0);
        long long async = first(traced.traces[i], "w1", "enter", "pthread_setcanceltype");
        long long joined = first(traced.traces[i], "main", "return", "pthread_join");
        if (async < 0 || joined < 0) {
            std::fprintf(stderr, "cancel-async: a trace lacks the worker's type change or main's join\n");
            ok = false;
            continue;
        }
        async_to_join.push_back(static_cast<double>(joined - async) / 1000.0);
    }

    std::printf("cancel-async (%d runs at once, plus %d traced)\n", runs, runs);
    print_row("whole run beyond 5000 ms, no probe", beyond, "ms");
    print_row("whole run beyond 5000 ms, probe tracing", traced_beyond, "ms");
    print_row("pthread_setcanceltype to pthread_join's return", async_to_join, "us");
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
    if (probe::sanitized())
        std::printf("note: the programs are built with a sanitizer; these figures are not the plain ones\n");
    bool ok = bench_cancel_loop();
    ok = bench_cancel_async() && ok;
    return ok ? 0 : 1;
}
