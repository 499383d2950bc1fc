// cancel-async: the worker disables cancellation and sleeps 5000 ms; main
// cancels it after 2000 ms. The request must wait, survive the worker's
// enabling of cancellation (type still deferred), and take effect inside
// pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS): one line "thread
// canceled", about five seconds after the start. The probe's trace shows
// where the worker ended instead of assuming it. Every run sleeps for
// seconds, so the runs of a test go all at once.
//
// Its arguments and a creation that fails for real are tested with the
// other programs' in every_program_test.cpp.

#include "cases.h"
#include "harness/outcomes.h"
#include "harness/probe_client.h"
#include "harness/runner.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <sstream>
#include <vector>

namespace
{

const std::string program = runner::program_path("cancel-async");

using Events = std::vector<probe::Event>;

// Room for a run that lasts too long to be reported as such instead of as
// a timeout; the bounds themselves are checked by the tests.
constexpr std::chrono::milliseconds run_timeout{20000};

double span_ms(const probe::Event &from, const probe::Event &to)
{
    return static_cast<double>(to.ns - from.ns) / 1e6;
}

// Where main's request reaches the worker, as the trace shows it: main's
// 2000 ms sleep puts it inside the worker's first sleep, but the probe's
// delays, or a loaded machine, can hold either thread back for seconds.
enum class Arrival {
    DuringFirstSleep,  // the normal run: cancellation is disabled then
    BeforeWorkerRuns,  // the worker had not made its first call yet
    DuringSecondSleep, // the worker is already enabled and asynchronous
    InBetween,         // just before or after the first sleep: disabled still
    Unknown,           // the trace is too short to tell
};

const char *to_string(Arrival arrival)
{
    switch (arrival) {
    case Arrival::DuringFirstSleep:
        return "during the first sleep";
    case Arrival::BeforeWorkerRuns:
        return "before the worker's first call";
    case Arrival::DuringSecondSleep:
        return "after the worker's type change";
    case Arrival::InBetween:
        return "next to the first sleep";
    case Arrival::Unknown:
        break;
    }
    return "at an unknown moment";
}

// Checks one run's trace: the worker disables cancellation first, sleeps
// its whole first 5000 ms, enables cancellation and gets past that call,
// then ends where the request catches it: inside pthread_setcanceltype, or,
// for a request made only after the type change, inside the second sleep.
// Sets arrival to where the request came.
void check_trace(const Events &all, Arrival &arrival)
{
    arrival = Arrival::Unknown;
    SCOPED_TRACE(probe::show(all));
    ASSERT_FALSE(all.empty()) << "the probe wrote no trace";
    for (const auto &e : all)
        ASSERT_TRUE(e.thread == "main" || e.thread == "w1")
            << "a thread other than the one worker: " << e.thread;
    const Events w = probe::of_thread(all, "w1");
    const Events m = probe::of_thread(all, "main");
    auto at = [&w](long i) -> const probe::Event & { return w[static_cast<size_t>(i)]; };

    // The worker's first call disables cancellation.
    long start = probe::find(w, "start", "thread");
    ASSERT_EQ(start, 0) << "the worker's trace does not begin with its start";
    ASSERT_GE(w.size(), 3u);
    ASSERT_EQ(at(1).event + " " + at(1).call, "enter pthread_setcancelstate")
        << "the worker's first call is not pthread_setcancelstate";
    EXPECT_EQ(at(1).value, PTHREAD_CANCEL_DISABLE) << "the worker's first call does not disable cancellation";

    // The first sleep, whole: it ends with a successful return after 5000 ms.
    long sleep1 = probe::find(w, "enter", "nanosleep", 1);
    ASSERT_GE(sleep1, 0) << "the worker never sleeps";
    long woke = sleep1;
    do
        woke = probe::find(w, "return", "nanosleep", woke + 1);
    while (woke >= 0 && at(woke).value != 0);
    ASSERT_GE(woke, 0) << "the worker never wakes from its first sleep";
    EXPECT_GE(span_ms(at(sleep1), at(woke)), 5000.0)
        << "the first sleep was cut short: cancellation is disabled during it";

    // Enabling cancellation with the type still deferred does not act on the
    // pending request: the call returns.
    long enable = probe::find(w, "enter", "pthread_setcancelstate", woke);
    ASSERT_GE(enable, 0) << "the worker never enables cancellation after its first sleep";
    EXPECT_EQ(at(enable).value, PTHREAD_CANCEL_ENABLE);
    ASSERT_GT(static_cast<long>(w.size()), enable + 1)
        << "the worker ended inside pthread_setcancelstate(PTHREAD_CANCEL_ENABLE): a deferred request was "
           "acted upon there";
    EXPECT_EQ(at(enable + 1).event + " " + at(enable + 1).call, "return pthread_setcancelstate");
    EXPECT_EQ(at(enable + 1).value, 0);

    // Then the switch to asynchronous.
    long async = probe::find(w, "enter", "pthread_setcanceltype", enable);
    ASSERT_GE(async, 0) << "the worker never sets its cancel type";
    EXPECT_EQ(at(async).value, PTHREAD_CANCEL_ASYNCHRONOUS);
    EXPECT_EQ(async, enable + 2)
        << "the worker made another traced call between enabling and the type change";
    EXPECT_LT(probe::find(w, "end", "thread"), 0) << "the worker ran to its end: it was never cancelled";

    // main's request and join.
    long cancel = probe::find(m, "enter", "pthread_cancel");
    ASSERT_GE(cancel, 0) << "main never calls pthread_cancel";
    long cancelled = probe::find(m, "return", "pthread_cancel", cancel);
    ASSERT_GE(cancelled, 0);
    EXPECT_EQ(m[static_cast<size_t>(cancelled)].value, 0) << "pthread_cancel failed";
    const probe::Event &request = m[static_cast<size_t>(cancel)];
    long joined = probe::find(m, "return", "pthread_join");
    ASSERT_GE(joined, 0) << "main's join never returned";
    const probe::Event &join = m[static_cast<size_t>(joined)];
    EXPECT_EQ(join.value, 0);
    EXPECT_GT(join.ns, w.back().ns) << "main's join returned before the worker ended";
    // The 5000 ms count from the worker's own first call, not from main's.
    EXPECT_GE(span_ms(at(1), join), 5000.0);

    // The type change returned only if the request came after it.
    const long changed = probe::find(w, "return", "pthread_setcanceltype", async);
    if (request.ns < at(1).ns)
        arrival = Arrival::BeforeWorkerRuns;
    else if (request.ns > at(sleep1).ns && request.ns < at(woke).ns)
        arrival = Arrival::DuringFirstSleep;
    else if (changed >= 0 && request.ns > at(changed).ns)
        arrival = Arrival::DuringSecondSleep;
    else
        arrival = Arrival::InBetween;
    if (arrival == Arrival::DuringSecondSleep) {
        // Already asynchronous: the request ends the second sleep at once.
        EXPECT_EQ(changed, async + 1) << "the worker made another traced call after the type change";
        long sleep2 = probe::find(w, "enter", "nanosleep", async);
        ASSERT_GE(sleep2, 0) << "the worker never began its second sleep";
        EXPECT_GT(request.ns, at(sleep2).ns) << "the request did not come during the second sleep";
        EXPECT_EQ(sleep2, static_cast<long>(w.size()) - 1)
            << "the worker went on after its second sleep began: the request did not end it there";
        EXPECT_LT(span_ms(at(sleep2), join), 5000.0) << "the second sleep was not cut short by the request";
    } else {
        // The request was pending all along: acted upon inside the call that
        // made the thread enabled and asynchronous, which never returns.
        EXPECT_EQ(async, static_cast<long>(w.size()) - 1)
            << "the worker went on after pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS)";
        EXPECT_LT(probe::find(w, "return", "pthread_setcanceltype"), 0)
            << "pthread_setcanceltype returned although a request was pending";
    }
}

// The normal outcome, each run at least the worker's 5000 ms (the judge
// checks that); and nowhere near the 10 s that reaching the second sleep
// would take, held by the fastest run of the batch (cases::fastest_ms):
// a loaded machine can stretch one run by seconds.
void expect_normal_runs(const std::vector<runner::Outcome> &runs)
{
    for (const auto &outcome : runs) {
        auto verdict = outcomes::judge("cancel-async", outcome);
        EXPECT_TRUE(verdict.ok) << verdict.why;
    }
    EXPECT_LT(cases::fastest_ms(runs), 10000.0) << "the worker was not cancelled before its second sleep";
}

class CancelAsyncCapture : public testing::TestWithParam<runner::Capture>
{
};

TEST_P(CancelAsyncCapture, EveryRunPrintsOnlyThreadCanceledAfterAboutFiveSeconds)
{
    runner::Options plain;
    plain.capture = GetParam();
    plain.timeout = run_timeout;
    auto perturbed = probe::perturbed(GetParam());
    perturbed.timeout = run_timeout;
    auto unperturbed_runs =
        std::async(std::launch::async, [&] { return runner::run_many(program, plain, 3, 3); });
    expect_normal_runs(runner::run_many(program, perturbed, 5, 5));
    expect_normal_runs(unperturbed_runs.get());
}

TEST_P(CancelAsyncCapture, RequestMadeDuringTheFirstSleepTakesEffectInsidePthreadSetcanceltype)
{
    const std::string trace = probe::temp_trace_path();
    runner::Options options;
    options.capture = GetParam();
    options.timeout = run_timeout;
    probe::Settings settings;
    settings.seed = "{run}";
    settings.trace = trace + ".{run}";
    probe::apply(options, settings);
    const int runs = 3;
    auto outcomes = runner::run_many(program, options, runs, runs);
    expect_normal_runs(outcomes);
    int in_first_sleep = 0;
    for (int i = 0; i < runs; i++) {
        const std::string path = trace + "." + std::to_string(i);
        SCOPED_TRACE("run " + std::to_string(i));
        Arrival arrival = Arrival::Unknown;
        check_trace(probe::read_trace(path), arrival);
        in_first_sleep += arrival == Arrival::DuringFirstSleep ? 1 : 0;
        std::remove(path.c_str());
    }
    // A run held back for seconds is checked where its request came; main's
    // 2000 ms sleep puts the request of the others inside the 5000 ms one.
    EXPECT_GT(in_first_sleep, 0) << "no request came during the worker's first sleep";
}

INSTANTIATE_TEST_SUITE_P(Captures, CancelAsyncCapture, testing::ValuesIn(runner::all_captures),
                         cases::capture_name);

// A request that comes at another moment than the usual one. The probe's
// spinning delays (after pthread_create in main, at the start of the
// worker) are drawn from the seed; these seeds give the delays named, which
// put the request a second or so from the moment that would change where
// it comes. The worker is checked where the trace shows that it came.
struct LateCase {
    const char *name;
    const char *seed;
    Arrival arrival;
};

void PrintTo(const LateCase &c, std::ostream *os)
{
    *os << c.name;
}

class CancelAsyncLateRequest : public testing::TestWithParam<LateCase>
{
};

TEST_P(CancelAsyncLateRequest, OutputIsTheSameAndTheWorkerEndsWhereTheRequestCatchesIt)
{
    const std::string trace = probe::temp_trace_path();
    runner::Options options;
    options.timeout = run_timeout;
    probe::Settings settings;
    settings.seed = GetParam().seed;
    settings.delay = "spin";
    settings.max_delay_us = 4500000;
    settings.trace = trace;
    probe::apply(options, settings);
    auto outcome = runner::run(program, options);
    auto events = probe::read_trace(trace);
    std::remove(trace.c_str());

    auto verdict = outcomes::judge("cancel-async", outcome);
    EXPECT_TRUE(verdict.ok) << verdict.why;
    Arrival arrival = Arrival::Unknown;
    check_trace(events, arrival);
    if (!HasFailure() && arrival != GetParam().arrival)
        GTEST_SKIP() << "the request came " << to_string(arrival) << ", not " << to_string(GetParam().arrival)
                     << " as the seed's delays meant: a thread was held back longer, and the worker ended "
                        "where the request came";
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, CancelAsyncLateRequest,
    testing::Values(LateCase{"BeforeTheWorkerRuns", "42", Arrival::BeforeWorkerRuns},    // worker held ~3.3 s
                    LateCase{"DuringTheSecondSleep", "96", Arrival::DuringSecondSleep}), // main held ~3.7 s
    [](const auto &info) { return std::string(info.param.name); });

// Injected failures of the calls main makes, and what each must give.
struct Fault {
    const char *name;
    const char *call;
    int error;
    const char *out;
    int status;
    // The run's length: at least min_ms, main's and the worker's sleeps, in
    // each run; below max_ms, what sleeping once more would take, in the
    // fastest run of the batch.
    double min_ms, max_ms;
};

void PrintTo(const Fault &f, std::ostream *os)
{
    *os << f.name;
}

class CancelAsyncFault : public testing::TestWithParam<Fault>
{
};

TEST_P(CancelAsyncFault, OutputStatusAndLengthOfTheRunAreAsDocumented)
{
    const Fault &fault = GetParam();
    runner::Options options;
    options.timeout = run_timeout;
    probe::apply(options, probe::failing(fault.call, 1, fault.error));
    const auto runs = runner::run_many(program, options, 3, 3);
    for (const auto &outcome : runs) {
        EXPECT_EQ(outcome.status(), "exit " + std::to_string(fault.status));
        EXPECT_EQ(runner::visible(outcome.out), runner::visible(fault.out));
        EXPECT_EQ(runner::visible(outcome.err), "");
        EXPECT_GE(outcome.wall_ms(), fault.min_ms);
    }
    // Held by the fastest of the runs (cases::fastest_ms).
    EXPECT_LT(cases::fastest_ms(runs), fault.max_ms);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CancelAsyncFault,
    testing::Values(
        // No worker: reported on standard output at once, without main's sleep.
        Fault{"CreateEAGAINReportedAtOnce", "pthread_create", EAGAIN, "pthread_create FAILED\n", 1, 0, 2000},
        Fault{"CreateEPERMReportedAtOnce", "pthread_create", EPERM, "pthread_create FAILED\n", 1, 0, 2000},
        // After main's 2000 ms; the message's own line end and puts's make an
        // empty line; exit does not wait for the sleeping worker.
        Fault{"JoinESRCHReportedWithAnEmptyLine", "pthread_join", ESRCH, "pthread_join FAILED\n\n", 1, 2000,
              5000},
        Fault{"JoinEDEADLKReportedWithAnEmptyLine", "pthread_join", EDEADLK, "pthread_join FAILED\n\n", 1,
              2000, 5000},
        // The request never arrives: the worker sleeps twice, finishes and
        // hands back its constant 0.
        Fault{"CancelESRCHLetsTheWorkerFinishAndReturnZero", "pthread_cancel", ESRCH,
              "thread finished\nthread return code 0\n", 0, 10000, 15000}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
