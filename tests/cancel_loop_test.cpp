// cancel-loop: the worker writes its line with cancellation disabled,
// enables it (the type stays deferred) and sleeps 1 ms at a time, forever;
// main cancels it after 3 ms, joins it and writes its own line. Every run
// must print the two lines once, whole and in order, and end: the request
// can only be acted upon in one of the worker's sleeps, and the probe's
// trace shows that it was, also when the request came before the worker
// had even written its line.
//
// Its arguments and a creation that fails for real are tested with the
// other programs' in every_program_test.cpp.

#include "harness/outcomes.h"
#include "harness/probe_client.h"
#include "harness/runner.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <tuple>

namespace
{

const std::string program = runner::program_path("cancel-loop");

using Events = std::vector<probe::Event>;

// A run lasts a few milliseconds; one that is still going after this has
// hung (a request that is never acted upon leaves main in its join).
constexpr std::chrono::milliseconds run_timeout{5000};

bool is(const probe::Event &e, const std::string &event, const std::string &call)
{
    return e.event == event && e.call == call;
}

struct Reading {
    std::string problem;              // empty when the trace is as it must be
    bool request_before_line = false; // main's request was made before the worker's first call
};

// What the worker's trace must be, exactly: its start, DISABLE and ENABLE
// (both returning), then sleeps, the last of which it never returns from.
// Its line is written between the two pthread_setcancelstate calls; puts
// is not traced.
Reading read_run(const Events &all)
{
    Reading r;
    auto wrong = [&](const std::string &why) {
        r.problem = why + probe::show(all);
        return r;
    };
    if (all.empty())
        return wrong("the probe wrote no trace");
    for (const auto &e : all)
        if (e.thread != "main" && e.thread != "w1")
            return wrong("a thread other than the one worker: " + e.thread);
    const Events w = probe::of_thread(all, "w1");
    const Events m = probe::of_thread(all, "main");

    if (w.size() < 6)
        return wrong("the worker's trace is too short to reach its first sleep");
    if (!is(w[0], "start", "thread"))
        return wrong("the worker's trace does not begin with its start");
    if (!is(w[1], "enter", "pthread_setcancelstate") || w[1].value != PTHREAD_CANCEL_DISABLE)
        return wrong("the worker's first call is not pthread_setcancelstate(PTHREAD_CANCEL_DISABLE)");
    if (!is(w[2], "return", "pthread_setcancelstate") || w[2].value != 0)
        return wrong("the worker did not get past disabling cancellation");
    if (!is(w[3], "enter", "pthread_setcancelstate") || w[3].value != PTHREAD_CANCEL_ENABLE)
        return wrong("the worker's next call is not pthread_setcancelstate(PTHREAD_CANCEL_ENABLE)");
    if (!is(w[4], "return", "pthread_setcancelstate") || w[4].value != 0)
        return wrong("the worker ended inside pthread_setcancelstate(PTHREAD_CANCEL_ENABLE): a deferred "
                     "request was acted upon there");
    for (size_t i = 5; i < w.size(); i++) {
        bool entering = (i - 5) % 2 == 0;
        if (!is(w[i], entering ? "enter" : "return", "nanosleep"))
            return wrong("after enabling cancellation the worker does something other than sleep: " +
                         w[i].event + " " + w[i].call);
    }
    if (!is(w.back(), "enter", "nanosleep"))
        return wrong("the worker's last event is a return from a sleep: it was not cancelled in one");

    long cancel = probe::find(m, "enter", "pthread_cancel");
    long cancelled = probe::find(m, "return", "pthread_cancel", cancel);
    long joined = probe::find(m, "return", "pthread_join", cancelled);
    if (cancel < 0 || cancelled < 0)
        return wrong("main never returns from pthread_cancel");
    if (m[static_cast<size_t>(cancelled)].value != 0)
        return wrong("pthread_cancel failed");
    if (joined < 0 || m[static_cast<size_t>(joined)].value != 0)
        return wrong("main's join did not return 0");
    const probe::Event &request = m[static_cast<size_t>(cancelled)];
    if (m[static_cast<size_t>(joined)].ns < w.back().ns)
        return wrong("main's join returned before the worker's last sleep began");
    // A request already made when the loop begins ends the first sleep.
    if (request.ns < w[4].ns && w.size() != 6)
        return wrong("the request was pending when the loop began, yet the worker slept more than once");
    r.request_before_line = request.ns < w[1].ns;
    return r;
}

// How the schedule is stirred: not at all, the probe's default mix of short
// delays, or a sleep of up to 20 ms at the start of the worker (and after
// main's pthread_create), which often lets main's 3 ms pass and its request
// come before the worker has written anything.
struct Schedule {
    const char *name;
    const char *delay; // empty: no perturbation
    int max_delay_us;
    bool early_requests_expected;
};

const Schedule schedules[] = {
    {"Unperturbed", "", -1, false},
    {"MixedDelays", "mix", -1, false},
    {"LateWorkerStart", "sleep", 20000, true},
};

void PrintTo(const Schedule &s, std::ostream *os)
{
    *os << s.name;
}

class CancelLoopRuns : public testing::TestWithParam<std::tuple<runner::Capture, Schedule>>
{
};

TEST_P(CancelLoopRuns, EveryRunPrintsBothLinesInOrderAndTheWorkerIsCancelledInASleep)
{
    const auto [capture, schedule] = GetParam();
    const std::string trace = probe::temp_trace_path();
    std::vector<runner::Outcome> outcomes;
    // Every trace is read and removed before the first verdict, so that a
    // failing run leaves no files behind.
    std::vector<Events> traces;
    auto run_batch = [&, capture = capture, schedule = schedule](int max_delay_us) {
        runner::Options options;
        options.capture = capture;
        options.timeout = run_timeout;
        probe::Settings settings;
        if (*schedule.delay != '\0') {
            settings.seed = "{run}";
            settings.delay = schedule.delay;
            settings.max_delay_us = max_delay_us;
        }
        settings.trace = trace + ".{run}";
        probe::apply(options, settings);
        const int runs = probe::scaled_runs(200);
        for (auto &outcome : runner::run_many(program, options, runs, 16))
            outcomes.push_back(std::move(outcome));
        for (int i = 0; i < runs; i++) {
            const std::string path = trace + "." + std::to_string(i);
            traces.push_back(probe::read_trace(path));
            std::remove(path.c_str());
        }
    };
    run_batch(schedule.max_delay_us);
    // Under a sanitizer on a loaded machine, main's 3 ms can outlast the
    // worker's delay in every run of a batch: while no request has come
    // early, widen the delays, as the race tests do.
    auto none_early = [&] {
        return std::none_of(traces.begin(), traces.end(),
                            [](const Events &t) { return read_run(t).request_before_line; });
    };
    for (int max_delay_us = schedule.max_delay_us * 4;
         schedule.early_requests_expected && none_early() && max_delay_us <= schedule.max_delay_us * 16;
         max_delay_us *= 4)
        run_batch(max_delay_us);
    const int runs = static_cast<int>(outcomes.size());
    int early = 0;
    for (int i = 0; i < runs; i++) {
        auto verdict = outcomes::judge("cancel-loop", outcomes[static_cast<size_t>(i)]);
        ASSERT_TRUE(verdict.ok) << "run " << i << ": " << verdict.why;
        auto reading = read_run(traces[static_cast<size_t>(i)]);
        ASSERT_EQ(reading.problem, "") << "run " << i;
        early += reading.request_before_line ? 1 : 0;
    }
    if (schedule.early_requests_expected) {
        EXPECT_GT(early, 0) << "no run of " << runs << " had the request made before the worker's first call";
        EXPECT_LT(early, runs) << "every run had the request made before the worker's first call";
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, CancelLoopRuns,
                         testing::Combine(testing::ValuesIn(runner::all_captures),
                                          testing::ValuesIn(schedules)),
                         [](const auto &info) {
                             return std::string(runner::to_string(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).name;
                         });

struct CreateFailure {
    const char *name;
    int error;
};

void PrintTo(const CreateFailure &f, std::ostream *os)
{
    *os << f.name;
}

class CancelLoopCreateFailure : public testing::TestWithParam<CreateFailure>
{
};

TEST_P(CancelLoopCreateFailure, ReportNamesTheErrorThatPthreadCreateReturnedAndNothingElseIsPrinted)
{
    runner::Options options;
    options.timeout = run_timeout;
    probe::apply(options, probe::failing("pthread_create", 1, GetParam().error));
    auto outcome = runner::run(program, options);
    EXPECT_EQ(outcome.status(), "exit 1");
    EXPECT_EQ(runner::visible(outcome.out), "");
    EXPECT_EQ(outcome.err, std::string("pthread_create: ") + runner::error_text(GetParam().error) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Errors, CancelLoopCreateFailure,
                         testing::Values(CreateFailure{"EAGAIN", EAGAIN}, CreateFailure{"EPERM", EPERM},
                                         CreateFailure{"EINVAL", EINVAL}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
