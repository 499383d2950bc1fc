// The probe's record of a run (PROBE_RECORD), read into a timeline by the
// harness, on the real programs: the record must not change what a program
// prints or how it ends, it must account for every byte the program wrote,
// and it must show what each program is about: where a thread is
// cancelled, which thread ends the process, which workers were created
// detached, and where a line's bytes leave the program.

#include "harness/catalogue.h"
#include "harness/outcomes.h"
#include "harness/probe_client.h"
#include "harness/recording.h"
#include "harness/runner.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

namespace
{

using recording::Ending;
using recording::Fate;
using recording::Timeline;

struct Recorded {
    runner::Outcome outcome;
    Timeline timeline;
    std::string problem; // why the record could not be read, if it could not
};

// Runs a program count times with the probe recording, and reads every
// record (removing its file) before anything is judged.
std::vector<Recorded> record_runs(const std::string &name, runner::Options options, probe::Settings settings,
                                  int count, int parallel)
{
    const std::string base = probe::temp_trace_path() + ".record";
    settings.record = base + ".{run}";
    probe::apply(options, settings);
    auto outcomes = runner::run_many(runner::program_path(name), options, count, parallel);
    std::vector<Recorded> runs;
    for (int i = 0; i < count; i++) {
        const std::string path = base + "." + std::to_string(i);
        Recorded r;
        r.outcome = outcomes[static_cast<size_t>(i)];
        try {
            r.timeline = recording::build(recording::read(path), recording::exit_of(r.outcome));
        } catch (const std::exception &e) {
            r.problem = e.what();
        }
        std::remove(path.c_str());
        runs.push_back(std::move(r));
    }
    return runs;
}

probe::Settings perturbed(const std::string &delay = "mix", int max_delay_us = -1)
{
    probe::Settings s;
    s.seed = "{run}";
    s.delay = delay;
    s.max_delay_us = max_delay_us;
    return s;
}

runner::Options through(runner::Capture capture, int timeout_ms = 20000)
{
    runner::Options options;
    options.capture = capture;
    options.timeout = std::chrono::milliseconds(timeout_ms);
    return options;
}

// What the record says reached standard output: the lines whose bytes left
// the program, in the order in which they went into the stream.
std::string written_to_stdout(const Timeline &t)
{
    std::vector<const recording::Line *> written;
    for (const auto &line : t.lines)
        if (line.stream == "stdout" && line.fate != Fate::NeverWritten && line.fate != Fate::Lost)
            written.push_back(&line);
    std::stable_sort(written.begin(), written.end(), [&](const auto *a, const auto *b) {
        return t.calls[a->call].end < t.calls[b->call].end;
    });
    std::string out;
    for (const auto *line : written)
        out += line->text;
    return out;
}

std::string describe(const Timeline &t)
{
    std::string text = "\nrecord:\n";
    for (const auto &e : t.events) {
        char when[32];
        std::snprintf(when, sizeof when, "%12.3f ms ", static_cast<double>(e.ns) / 1e6);
        text += when + e.thread + " " + e.event + " " + e.subject;
        for (const auto &[key, value] : e.fields)
            text += " " + key + "=" + value;
        if (e.has_text)
            text += " text=" + runner::visible(e.text);
        text += "\n";
    }
    return text;
}

const recording::Thread &thread_of(const Timeline &t, const std::string &name)
{
    static const recording::Thread none{};
    const recording::Thread *th = t.thread(name);
    return th != nullptr ? *th : none;
}

double ms(long long ns)
{
    return static_cast<double>(ns) / 1e6;
}

// ---------------------------------------------------------------------------
// Every program, through every capture, perturbed: the output is an allowed
// outcome (byte for byte where it is fixed), and the record accounts for it.

struct Batch {
    const char *program;
    int runs;     // per capture
    int parallel; // at a time
};

const Batch batches[] = {
    {"first-thread", 60, 16},  {"thread-message", 60, 16},     {"thread-exit-value", 40, 16},
    {"thread-status", 60, 16}, {"thread-heap-result", 40, 16}, {"detach-state", 12, 12},
    {"busy-work", 12, 4},      {"cancel-async", 4, 4},         {"cancel-loop", 60, 16},
};

void PrintTo(const Batch &b, std::ostream *os)
{
    *os << b.program;
}

class RecordedRuns : public testing::TestWithParam<std::tuple<Batch, runner::Capture>>
{
};

TEST_P(RecordedRuns, OutputIsAnAllowedOutcomeAndTheRecordAccountsForEveryByteWritten)
{
    const auto [batch, capture] = GetParam();
    const auto runs = record_runs(batch.program, through(capture), perturbed(),
                                  probe::scaled_runs(batch.runs), batch.parallel);
    for (size_t i = 0; i < runs.size(); i++) {
        const Recorded &r = runs[i];
        SCOPED_TRACE("run " + std::to_string(i));
        auto verdict = outcomes::judge(batch.program, r.outcome);
        ASSERT_TRUE(verdict.ok) << verdict.why;
        ASSERT_EQ(r.problem, "");
        ASSERT_TRUE(r.timeline.end.recorded)
            << "the exit-time handler left no record" << describe(r.timeline);
        EXPECT_EQ(runner::visible(written_to_stdout(r.timeline)), runner::visible(r.outcome.out))
            << describe(r.timeline);
        // Every thread that a pthread_create made has a lane of its own.
        for (const auto &c : r.timeline.calls)
            if (c.name == "pthread_create" && c.rc() == 0) {
                EXPECT_NE(r.timeline.thread(c.result.at("thread")), nullptr) << describe(r.timeline);
            }
    }
}

std::string batch_name(const testing::TestParamInfo<std::tuple<Batch, runner::Capture>> &info)
{
    std::string name = std::get<0>(info.param).program;
    std::replace(name.begin(), name.end(), '-', '_');
    return name + "_" + runner::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Programs, RecordedRuns,
                         testing::Combine(testing::ValuesIn(batches),
                                          testing::ValuesIn(runner::all_captures)),
                         batch_name);

// ---------------------------------------------------------------------------
// cancel-async: the request made at about 2000 ms waits while cancellation
// is disabled, and strikes inside pthread_setcanceltype at about 5000 ms.
// The sleeps set the lower bounds of each run. A loaded machine can hold a
// run back by seconds, so the upper bounds, and the worker's having
// disabled cancellation before the request came, are held by the quickest
// run: a program that sleeps too long is slow in every run.

TEST(CancelAsyncRecorded, cancel_async_WorkerIsCancelledInsideSetcanceltypeAt5000MsAfterARequestAt2000Ms)
{
    // Two runs through each capture, all at once: they mostly sleep.
    std::vector<std::future<std::vector<Recorded>>> by_capture;
    for (auto capture : runner::all_captures)
        by_capture.push_back(std::async(std::launch::async, [capture] {
            return record_runs("cancel-async", through(capture), probe::Settings(), 2, 2);
        }));
    std::vector<Recorded> runs;
    for (auto &b : by_capture)
        for (auto &r : b.get())
            runs.push_back(std::move(r));
    double first_request = 1e9;
    double first_strike = 1e9;
    int disabled_before_request = 0;
    for (const auto &r : runs) {
        ASSERT_EQ(r.problem, "");
        const Timeline &t = r.timeline;
        const auto &w = thread_of(t, "w1");
        EXPECT_EQ(w.ending, Ending::Cancelled) << describe(t);
        EXPECT_EQ(w.ended_in, "pthread_setcanceltype") << describe(t);
        const auto types = t.calls_of("w1", "pthread_setcanceltype");
        ASSERT_EQ(types.size(), 1u) << describe(t);
        EXPECT_EQ(types[0]->args.at("value"), std::to_string(PTHREAD_CANCEL_ASYNCHRONOUS));
        EXPECT_TRUE(types[0]->cancelled && !types[0]->returned) << describe(t);

        ASSERT_EQ(t.cancels.size(), 1u) << describe(t);
        const auto &k = t.cancels[0];
        EXPECT_EQ(k.by, "main");
        EXPECT_EQ(k.target, "w1");
        EXPECT_EQ(k.rc, 0);
        EXPECT_GE(ms(k.requested), 2000.0) << describe(t);
        EXPECT_GE(ms(k.struck - w.start), 5000.0) << describe(t);
        first_request = std::min(first_request, ms(k.requested));
        first_strike = std::min(first_strike, ms(k.struck));
        EXPECT_EQ(k.struck_in, "pthread_setcanceltype");
        // Cancellation was disabled (before the request came), and enabled
        // again (deferred: nothing happened) just before the type change.
        const auto states = t.calls_of("w1", "pthread_setcancelstate");
        ASSERT_EQ(states.size(), 2u) << describe(t);
        EXPECT_EQ(states[0]->args.at("value"), std::to_string(PTHREAD_CANCEL_DISABLE));
        disabled_before_request += states[0]->end < k.requested ? 1 : 0;
        EXPECT_EQ(states[1]->args.at("value"), std::to_string(PTHREAD_CANCEL_ENABLE));
        EXPECT_TRUE(states[1]->returned) << "acted upon inside pthread_setcancelstate" << describe(t);
        const auto joins = t.calls_of("main", "pthread_join");
        ASSERT_EQ(joins.size(), 1u);
        EXPECT_EQ(recording::result_name(joins[0]->result.at("result")), "PTHREAD_CANCELED");
    }
    EXPECT_LT(first_request, 3500.0) << "the quickest run's request";
    EXPECT_LT(first_strike, 7000.0) << "the quickest run's cancellation";
    EXPECT_GT(disabled_before_request, 0) << "no worker had disabled cancellation when the request came";
}

// ---------------------------------------------------------------------------
// cancel-loop: the worker is cancelled inside a sleep, the one under way
// when the request comes (or the next, if it was between two), or its very
// first when the request came before it had written its line.

struct LoopSchedule {
    const char *name;
    const char *delay; // empty: not perturbed
    int max_delay_us;
    bool early_requests_expected;
};

const LoopSchedule loop_schedules[] = {
    {"Unperturbed", "", -1, false},
    {"MixedDelays", "mix", -1, false},
    // Up to 20 ms of sleep at the worker's start lets main's 3 ms pass.
    {"LateWorkerStart", "sleep", 20000, true},
};

void PrintTo(const LoopSchedule &s, std::ostream *os)
{
    *os << s.name;
}

class CancelLoopRecorded : public testing::TestWithParam<LoopSchedule>
{
};

// Whether main's request was surely made before the worker's line.
bool request_came_early(const Timeline &t)
{
    const auto lines = t.calls_of("w1", "puts");
    return t.cancels.size() == 1 && lines.size() == 1 && t.cancels[0].sent >= 0 &&
           t.cancels[0].sent < lines[0]->begin;
}

TEST_P(CancelLoopRecorded, cancel_loop_WorkerIsCancelledInTheSleepUnderWayOrInItsFirstWhenTheRequestCameEarly)
{
    const LoopSchedule &schedule = GetParam();
    probe::Settings settings;
    if (*schedule.delay != '\0')
        settings = perturbed(schedule.delay, schedule.max_delay_us);
    auto runs = record_runs("cancel-loop", through(runner::Capture::Pipe, 5000), settings,
                            probe::scaled_runs(100), 16);
    // Under a sanitizer on a loaded machine, main's 3 ms can outlast the
    // worker's delay in every run of a batch: while no request has come
    // early, widen the delays, as the race tests do.
    auto none_early = [&] {
        return std::none_of(runs.begin(), runs.end(),
                            [](const Recorded &r) { return request_came_early(r.timeline); });
    };
    for (int max_delay_us = schedule.max_delay_us * 4;
         schedule.early_requests_expected && none_early() && max_delay_us <= schedule.max_delay_us * 16;
         max_delay_us *= 4) {
        auto more = record_runs("cancel-loop", through(runner::Capture::Pipe, 5000),
                                perturbed(schedule.delay, max_delay_us), probe::scaled_runs(100), 16);
        std::move(more.begin(), more.end(), std::back_inserter(runs));
    }
    int early = 0;
    std::vector<double> delays;
    for (size_t i = 0; i < runs.size(); i++) {
        const Recorded &r = runs[i];
        SCOPED_TRACE("run " + std::to_string(i));
        ASSERT_EQ(r.problem, "");
        const Timeline &t = r.timeline;
        const auto &w = thread_of(t, "w1");
        ASSERT_EQ(w.ending, Ending::Cancelled) << describe(t);
        ASSERT_EQ(w.ended_in, "nanosleep") << describe(t);
        ASSERT_EQ(t.cancels.size(), 1u) << describe(t);
        const auto &k = t.cancels[0];
        const auto sleeps = t.calls_of("w1", "nanosleep");
        ASSERT_FALSE(sleeps.empty());
        ASSERT_TRUE(sleeps.back()->cancelled) << describe(t);
        const auto lines = t.calls_of("w1", "puts");
        ASSERT_EQ(lines.size(), 1u);
        ASSERT_TRUE(lines[0]->returned) << "the worker's line was cut short" << describe(t);
        // The request is made somewhere inside pthread_cancel, which under
        // a sanitizer on a loaded machine can take milliseconds: only once
        // the call has returned is the request surely there.
        ASSERT_GE(k.sent, k.requested) << "pthread_cancel never returned" << describe(t);
        if (request_came_early(t)) {
            early++;
            EXPECT_EQ(sleeps.size(), 1u)
                << "the request came before the line, yet the worker slept more than once" << describe(t);
        } else {
            // Of the sleeps, at most the one that was ending as the request
            // came returns after it: the next is where the request strikes.
            long returned_after = 0;
            for (const auto *s : sleeps)
                if (s->returned && s->end > k.sent)
                    returned_after++;
            EXPECT_LE(returned_after, 1)
                << "the request waited for more than one sleep to end" << describe(t);
            delays.push_back(ms(k.struck - k.sent));
        }
    }
    // Each sleep lasts 1 ms and the request cuts it short: the typical delay
    // from the request's return to the cancellation is far below that, and
    // a loaded machine stretches single runs. A sanitizer's interceptors
    // (measured: a median of 3.6 ms under AddressSanitizer beside a loaded
    // suite) stretch every run, and the count of sleeps above holds there.
    if (!delays.empty() && !probe::sanitized()) {
        std::sort(delays.begin(), delays.end());
        EXPECT_LT(delays[delays.size() / 2], 1.0) << "the median delay from the request to the cancellation";
    }
    if (schedule.early_requests_expected) {
        EXPECT_GT(early, 0) << "no run had the request made before the worker's line";
    }
}

INSTANTIATE_TEST_SUITE_P(Schedules, CancelLoopRecorded, testing::ValuesIn(loop_schedules),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// busy-work: main ends in pthread_exit while the workers compute; all four
// were created detached. The C library ends the process once the last
// thread has exited, as if by exit(0), in whichever thread finishes
// exiting last: after its routine has returned, a thread still runs the
// library's teardown, and the one whose teardown counts the live threads
// down to none calls exit. Another worker may return meanwhile (under
// AddressSanitizer on two processors, tens of milliseconds later), so the
// worker that returned last need not be the one that ends the process; but
// the process ends after every worker has returned. main's pthread_exit
// is over about a millisecond after its last pthread_create, while each
// worker's million terms take some fifty milliseconds of processor time
// (measured here): a run that ended in main, or with no worker left running
// when main ended, had a main that waited for its workers.

// When the exit-time handler ran: the "exit process" event.
long long exit_handler_at(const Timeline &t)
{
    for (const auto &e : t.events)
        if (e.event == "exit" && e.subject == "process")
            return e.ns;
    return -1;
}

class BusyWorkRecorded : public testing::TestWithParam<runner::Capture>
{
};

TEST_P(BusyWorkRecorded,
       busy_work_MainEndsInPthreadExitAndAWorkerEndsTheProcessAfterEveryDetachedWorkerReturned)
{
    const auto runs = record_runs("busy-work", through(GetParam()), perturbed(), 6, 3);
    for (const auto &r : runs) {
        ASSERT_EQ(r.problem, "");
        const Timeline &t = r.timeline;
        const auto verdict = outcomes::judge("busy-work", r.outcome);
        EXPECT_TRUE(verdict.ok) << verdict.why;
        const auto &main_thread = thread_of(t, "main");
        EXPECT_EQ(main_thread.ending, Ending::Exited) << describe(t);
        ASSERT_EQ(t.threads.size(), 5u) << describe(t);
        ASSERT_TRUE(t.end.recorded) << "the exit-time handler left no record" << describe(t);
        const long long ended = exit_handler_at(t);
        int running_after_main = 0;
        for (const auto &w : t.threads) {
            if (w.name == "main")
                continue;
            EXPECT_TRUE(w.detached) << w.name << " was created joinable" << describe(t);
            EXPECT_FALSE(w.detached_later) << describe(t);
            EXPECT_EQ(w.ending, Ending::Returned) << w.name << describe(t);
            EXPECT_TRUE(w.joined_by.empty());
            EXPECT_LE(w.end, ended) << "the process ended before " << w.name << " returned" << describe(t);
            running_after_main += w.end > main_thread.end ? 1 : 0;
        }
        EXPECT_GT(running_after_main, 0) << "no worker was still running when main ended" << describe(t);
        EXPECT_NE(t.end.thread, "main") << "the process ended in main" << describe(t);
        EXPECT_EQ(t.end.how, "last thread") << "not by the exit of the last thread" << describe(t);
        EXPECT_TRUE(t.end.exited && t.end.code == 0) << r.outcome.status();
        // What was left in the buffer is what the exit-time flush writes:
        // through a pipe or a file all thirteen lines, on a terminal none.
        long flushed = 0;
        for (const auto &line : t.lines) {
            if (GetParam() == runner::Capture::Pty) {
                EXPECT_EQ(line.fate, Fate::WrittenInCall) << describe(t);
            } else {
                EXPECT_EQ(line.fate, Fate::FlushedAtExit) << describe(t);
            }
            flushed += line.fate == Fate::FlushedAtExit ? static_cast<long>(line.text.size()) : 0;
        }
        EXPECT_EQ(t.end.pending, flushed) << describe(t);
        EXPECT_EQ(runner::visible(written_to_stdout(t)), runner::visible(r.outcome.out)) << describe(t);
    }
}

INSTANTIATE_TEST_SUITE_P(Captures, BusyWorkRecorded, testing::ValuesIn(runner::all_captures),
                         [](const auto &info) { return std::string(runner::to_string(info.param)); });

// ---------------------------------------------------------------------------
// detach-state: the first worker, joinable, is joined; the second, created
// detached from the same attribute object, returns or is cut short.

TEST(DetachStateRecorded, detach_state_FirstWorkerJoinedSecondCreatedDetachedAndReturnedOrCutShort)
{
    const auto runs = record_runs("detach-state", through(runner::Capture::Pipe), perturbed(), 12, 12);
    int returned = 0;
    int cut = 0;
    for (const auto &r : runs) {
        ASSERT_EQ(r.problem, "");
        const Timeline &t = r.timeline;
        const auto &w1 = thread_of(t, "w1");
        const auto &w2 = thread_of(t, "w2");
        EXPECT_FALSE(w1.detached) << describe(t);
        EXPECT_EQ(w1.joined_by, "main") << describe(t);
        EXPECT_EQ(w1.ending, Ending::Returned) << describe(t);
        EXPECT_TRUE(w2.detached) << "the second worker was created joinable" << describe(t);
        EXPECT_TRUE(w2.joined_by.empty());
        EXPECT_TRUE(w2.ending == Ending::Returned || w2.ending == Ending::CutShort) << describe(t);
        returned += w2.ending == Ending::Returned ? 1 : 0;
        cut += w2.ending == Ending::CutShort ? 1 : 0;
        // Its last line is printed when it returned, and not when it was
        // cut short in its sleep.
        const bool printed = r.outcome.out.find(outcomes::text::thread2_end) != std::string::npos;
        if (w2.ending == Ending::Returned) {
            EXPECT_TRUE(printed) << describe(t);
        }
        if (w2.ending == Ending::CutShort && w2.ended_in == "nanosleep") {
            EXPECT_FALSE(printed) << describe(t);
        }
        EXPECT_EQ(t.end.thread, "main");
        EXPECT_EQ(t.end.how, "return");
    }
    EXPECT_EQ(returned + cut, static_cast<int>(runs.size()));
}

// ---------------------------------------------------------------------------
// thread-status: the first worker returns, the second ends in
// pthread_exit; main gets each one's result by its join.

TEST(ThreadStatusRecorded, thread_status_SecondWorkerEndsInPthreadExitAndMainJoinsItsResult)
{
    const auto runs = record_runs("thread-status", through(runner::Capture::Pipe), perturbed(), 40, 16);
    for (const auto &r : runs) {
        ASSERT_EQ(r.problem, "");
        const Timeline &t = r.timeline;
        const auto &w1 = thread_of(t, "w1");
        const auto &w2 = thread_of(t, "w2");
        EXPECT_EQ(w1.ending, Ending::Returned) << describe(t);
        EXPECT_EQ(w2.ending, Ending::Exited) << describe(t);
        ASSERT_EQ(t.calls_of("w2", "pthread_exit").size(), 1u);
        EXPECT_FALSE(w1.detached || w2.detached);
        EXPECT_EQ(w1.joined_by, "main");
        EXPECT_EQ(w2.joined_by, "main");
        const auto joins = t.calls_of("main", "pthread_join");
        ASSERT_EQ(joins.size(), 2u);
        EXPECT_EQ(joins[0]->result.at("result"), w1.result) << describe(t);
        EXPECT_EQ(joins[1]->result.at("result"), w2.result) << describe(t);
    }
}

// ---------------------------------------------------------------------------
// first-thread: through a pipe or a file the greeting waits in the buffer
// and is written, when it is, by the exit-time flush in the thread that
// ends the process; on a terminal it leaves inside the worker's puts.

class FirstThreadRecorded : public testing::TestWithParam<runner::Capture>
{
};

TEST_P(FirstThreadRecorded, first_thread_GreetingLeavesTheProgramWhereTheCaptureBuffersIt)
{
    int printed = 0;
    auto check = [&](const std::vector<Recorded> &runs) {
        for (const auto &r : runs) {
            ASSERT_EQ(r.problem, "");
            const Timeline &t = r.timeline;
            ASSERT_TRUE(t.end.recorded);
            EXPECT_EQ(t.end.thread, "main");
            if (r.outcome.out.empty())
                continue;
            printed++;
            ASSERT_EQ(t.lines.size(), 1u) << describe(t);
            const auto &line = t.lines[0];
            EXPECT_EQ(line.thread, "w1");
            if (GetParam() == runner::Capture::Pty) {
                EXPECT_EQ(line.fate, Fate::WrittenInCall) << describe(t);
                EXPECT_EQ(line.written_by, "w1");
            } else {
                EXPECT_EQ(line.fate, Fate::FlushedAtExit) << describe(t);
                EXPECT_EQ(line.written_by, t.end.thread)
                    << "not written by the thread that ended the process";
                EXPECT_EQ(t.end.pending, static_cast<long>(line.text.size()));
            }
        }
    };
    check(record_runs("first-thread", through(GetParam()), perturbed(), probe::scaled_runs(100), 16));
    // A sanitized program starts its thread far more slowly, which tips the
    // race against the worker: while no run has printed, widen the delays,
    // so that main can be held back long enough.
    for (int max_delay_us = 2000; printed == 0 && !HasFatalFailure() && max_delay_us <= 32000;
         max_delay_us *= 4)
        check(record_runs("first-thread", through(GetParam()), perturbed("mix", max_delay_us),
                          probe::scaled_runs(200), 16));
    EXPECT_GT(printed, 0) << "no run printed the greeting";
}

INSTANTIATE_TEST_SUITE_P(Captures, FirstThreadRecorded, testing::ValuesIn(runner::all_captures),
                         [](const auto &info) { return std::string(runner::to_string(info.param)); });

// ---------------------------------------------------------------------------
// The seed: PROBE_SEED alone fixes every thread's delays, and no two
// threads, nor the same thread under two seeds, share them.

std::vector<std::string> delays_of(const Timeline &t, const std::string &thread)
{
    std::vector<std::string> delays;
    for (const auto *c : t.calls_of(thread, "probe-delay"))
        delays.push_back(c->args.at("kind") + ":" + (c->args.count("ns") != 0 ? c->args.at("ns") : "-"));
    return delays;
}

TEST(ProbeSeed, thread_status_SameSeedGivesTheSameDelaysAndEachThreadAndSeedItsOwn)
{
    probe::Settings settings;
    settings.delay = "mix";
    std::vector<Timeline> runs;
    for (const char *seed : {"7", "7", "8"}) {
        settings.seed = seed;
        auto r = record_runs("thread-status", through(runner::Capture::Pipe), settings, 1, 1);
        ASSERT_EQ(r[0].problem, "");
        runs.push_back(r[0].timeline);
    }
    for (const char *thread : {"main", "w1", "w2"}) {
        ASSERT_FALSE(delays_of(runs[0], thread).empty()) << thread;
        ASSERT_FALSE(delays_of(runs[2], thread).empty()) << thread;
        EXPECT_EQ(delays_of(runs[0], thread), delays_of(runs[1], thread)) << thread;
        EXPECT_NE(delays_of(runs[0], thread), delays_of(runs[2], thread)) << thread;
    }
    EXPECT_NE(delays_of(runs[0], "main"), delays_of(runs[0], "w1"));
    EXPECT_NE(delays_of(runs[0], "w1"), delays_of(runs[0], "w2"));
    // Seed 8's main must not repeat seed 7's first worker.
    EXPECT_NE(delays_of(runs[2], "main").front(), delays_of(runs[0], "w1").front());
}

} // namespace
