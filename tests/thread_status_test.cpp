// thread-status: two workers end with a result, one by returning and one by
// pthread_exit. Their lines may come in either order, and both orders must
// show up; main's Status lines always follow, showing 0 and then 4. A failed
// creation or join must be reported with the error that the call returned,
// must not crash, and must never reach the Status lines.
//
// Its arguments and a creation that fails for real are tested with the
// other programs' in every_program_test.cpp.

#include "cases.h"
#include "harness/catalogue.h"
#include "harness/outcomes.h"
#include "harness/probe_client.h"
#include "harness/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace
{

const std::string name = "thread-status";
const std::string program = runner::program_path(name);

// Judges every outcome as a normal run and collects the kinds seen.
void judge_all(const std::vector<runner::Outcome> &runs, std::set<std::string> &kinds)
{
    ASSERT_FALSE(runs.empty());
    for (size_t i = 0; i < runs.size(); i++) {
        auto verdict = outcomes::judge(name, runs[i]);
        ASSERT_TRUE(verdict.ok) << "run " << i << ": " << verdict.why;
        kinds.insert(verdict.kind);
    }
}

class ThreadStatusCapture : public testing::TestWithParam<runner::Capture>
{
};

TEST_P(ThreadStatusCapture, BothOrdersOfTheWorkersLinesShowAndStatusZeroThenFourFollows)
{
    std::set<std::string> kinds;
    runner::Options plain;
    plain.capture = GetParam();
    judge_all(runner::run_many(program, plain, probe::scaled_runs(100)), kinds);
    ASSERT_FALSE(HasFatalFailure());
    judge_all(runner::run_many(program, probe::perturbed(GetParam()), probe::scaled_runs(300)), kinds);
    ASSERT_FALSE(HasFatalFailure());
    // "Thread 2" first is the rarer order: about one run in seven with the
    // probe's short delays here, and almost never under ThreadSanitizer,
    // whose pthread_create takes some 3 ms before the new thread starts. So
    // while it has not shown, further batches delay each thread's start by
    // up to 20 ms, enough for the second worker to overtake the first.
    const auto expected = catalogue::get(name).must_show();
    auto all_seen = [&] {
        return std::all_of(expected.begin(), expected.end(),
                           [&](const auto &k) { return kinds.count(k) > 0; });
    };
    probe::Settings long_delays;
    long_delays.seed = "{run}";
    long_delays.max_delay_us = 20000;
    runner::Options options;
    options.capture = GetParam();
    probe::apply(options, long_delays);
    for (int batch = 0; batch < 5 && !all_seen(); batch++) {
        judge_all(runner::run_many(program, options, probe::scaled_runs(300)), kinds);
        ASSERT_FALSE(HasFatalFailure());
    }
    for (const auto &kind : expected)
        EXPECT_EQ(kinds.count(kind), 1u) << "never seen: " << kind;
}

INSTANTIATE_TEST_SUITE_P(Captures, ThreadStatusCapture, testing::ValuesIn(runner::all_captures),
                         cases::capture_name);

// One of the four thread calls made to fail by the probe, and what standard
// output may then hold: whole worker lines only, each at most once.
struct Failure {
    const char *name;
    const char *call;
    int nth;
    int error;
    std::vector<std::string> required; // lines of a worker already joined
    std::vector<std::string> allowed;  // lines that may be there
};

// Shown in the test list by its name, not as raw bytes.
void PrintTo(const Failure &failure, std::ostream *os)
{
    *os << failure.name;
}

const std::vector<Failure> failures = {
    // No worker exists yet.
    {"FirstCreateEAGAIN", "pthread_create", 1, EAGAIN, {}, {}},
    {"FirstCreateEPERM", "pthread_create", 1, EPERM, {}, {}},
    // The first worker may or may not have written its line.
    {"SecondCreateEAGAIN", "pthread_create", 2, EAGAIN, {}, {"Thread 1"}},
    {"SecondCreateEINVAL", "pthread_create", 2, EINVAL, {}, {"Thread 1"}},
    // Neither worker has been waited for.
    {"FirstJoinEDEADLK", "pthread_join", 1, EDEADLK, {}, {"Thread 1", "Thread 2"}},
    {"FirstJoinESRCH", "pthread_join", 1, ESRCH, {}, {"Thread 1", "Thread 2"}},
    // The first worker has ended, so its line has been written.
    {"SecondJoinEINVAL", "pthread_join", 2, EINVAL, {"Thread 1"}, {"Thread 1", "Thread 2"}},
    {"SecondJoinESRCH", "pthread_join", 2, ESRCH, {"Thread 1"}, {"Thread 1", "Thread 2"}},
};

// Empty when out fits the failure, else what is wrong with it.
std::string check_output(const Failure &failure, const std::string &out)
{
    auto ls = outcomes::lines(out);
    for (const auto &line : ls) {
        if (line.rfind("Status", 0) == 0)
            return "a Status line is printed";
        if (std::find(failure.allowed.begin(), failure.allowed.end(), line) == failure.allowed.end())
            return "\"" + runner::visible(line) + "\" is cut short or not allowed here";
        if (std::count(ls.begin(), ls.end(), line) > 1)
            return "\"" + line + "\" is printed more than once";
    }
    for (const auto &line : failure.required)
        if (std::find(ls.begin(), ls.end(), line) == ls.end())
            return "\"" + line + "\" is missing although its worker was joined";
    return {};
}

class ThreadStatusFailure : public testing::TestWithParam<std::tuple<Failure, runner::Capture>>
{
};

TEST_P(ThreadStatusFailure, ReportNamesTheReturnedErrorAndNoStatusLineIsPrinted)
{
    const auto &[failure, capture] = GetParam();
    const std::string report = std::string(failure.call) + ": " + runner::error_text(failure.error) + "\n";
    auto settings = probe::failing(failure.call, failure.nth, failure.error);
    settings.seed = "{run}";
    runner::Options options;
    options.capture = capture;
    probe::apply(options, settings);
    auto runs = runner::run_many(program, options, probe::scaled_runs(100));
    for (size_t i = 0; i < runs.size(); i++) {
        const auto &o = runs[i];
        ASSERT_EQ(o.status(), "exit 1") << "run " << i << ", stderr: " << runner::visible(o.err);
        ASSERT_EQ(o.err, report) << "run " << i;
        auto why = check_output(failure, o.out);
        ASSERT_EQ(why, "") << "run " << i << ", stdout: \"" << runner::visible(o.out) << "\"";
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, ThreadStatusFailure,
                         testing::Combine(testing::ValuesIn(failures),
                                          testing::ValuesIn(runner::all_captures)),
                         cases::row_and_capture_name<Failure>);

} // namespace
