// thread-exit-value: main joins its worker and prints the integer that came
// back in the result pointer. The join fixes the order of the three lines;
// a failed creation or join must be reported with the error that the call
// returned, and a failed join must never let main print the result.

#include "cases.h"
#include "harness/outcomes.h"
#include "harness/probe_client.h"
#include "harness/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace
{

const std::string name = "thread-exit-value";
const std::string program = runner::program_path(name);

using outcomes::text::exit_code_33;
using outcomes::text::message_line;

// Every outcome must be the one allowed normal run.
void expect_all_normal(const std::vector<runner::Outcome> &runs)
{
    ASSERT_FALSE(runs.empty());
    for (size_t i = 0; i < runs.size(); i++) {
        auto verdict = outcomes::judge(name, runs[i]);
        ASSERT_TRUE(verdict.ok) << "run " << i << ": " << verdict.why;
        ASSERT_EQ(verdict.kind, "joined") << "run " << i;
    }
}

class ThreadExitValueCapture : public testing::TestWithParam<runner::Capture>
{
};

TEST_P(ThreadExitValueCapture, EveryRunPrintsTheMessageAndThirtyThreeTwiceInOrder)
{
    expect_all_normal(runner::run_many(program, probe::perturbed(GetParam()), probe::scaled_runs(300)));
    runner::Options plain;
    plain.capture = GetParam();
    expect_all_normal(runner::run_many(program, plain, probe::scaled_runs(100)));
}

INSTANTIATE_TEST_SUITE_P(Captures, ThreadExitValueCapture, testing::ValuesIn(runner::all_captures),
                         cases::capture_name);

TEST(ThreadExitValue, ArgumentsAreIgnored)
{
    auto options = probe::perturbed(runner::Capture::Pipe);
    options.args = {"--help", "-v", "33", "two words", ""};
    expect_all_normal(runner::run_many(program, options, probe::scaled_runs(100)));
}

// A thread call made to fail by the probe, with the error it returns.
struct Failure {
    const char *name;
    const char *call;
    int error;
};

// Shown in the test list by its name, not as raw bytes.
void PrintTo(const Failure &failure, std::ostream *os)
{
    *os << failure.name;
}

const Failure failures[] = {
    {"CreateEAGAIN", "pthread_create", EAGAIN}, {"CreateEPERM", "pthread_create", EPERM},
    {"CreateEINVAL", "pthread_create", EINVAL}, {"JoinEDEADLK", "pthread_join", EDEADLK},
    {"JoinESRCH", "pthread_join", ESRCH},       {"JoinEINVAL", "pthread_join", EINVAL},
};

class ThreadExitValueFailure : public testing::TestWithParam<std::tuple<Failure, runner::Capture>>
{
};

TEST_P(ThreadExitValueFailure, ReportNamesTheReturnedErrorAndMainNeverPrintsTheResult)
{
    const auto &[failure, capture] = GetParam();
    const bool join = std::string(failure.call) == "pthread_join";
    // After a failed creation no worker exists. After a failed join the
    // worker may have written none, one or both of its lines when the
    // process ends, but each whole and in order, and main's line (the same
    // text as the worker's second) never follows them.
    std::vector<std::string> allowed = {""};
    if (join) {
        allowed.push_back(message_line + "\n");
        allowed.push_back(message_line + "\n" + exit_code_33 + "\n");
    }
    const std::string report = std::string(failure.call) + ": " + runner::error_text(failure.error) + "\n";

    auto settings = probe::failing(failure.call, 1, failure.error);
    settings.seed = "{run}";
    runner::Options options;
    options.capture = capture;
    probe::apply(options, settings);
    auto runs = runner::run_many(program, options, probe::scaled_runs(100));
    for (size_t i = 0; i < runs.size(); i++) {
        const auto &o = runs[i];
        ASSERT_EQ(o.status(), "exit 1") << "run " << i << ", stderr: " << runner::visible(o.err);
        ASSERT_EQ(o.err, report) << "run " << i;
        ASSERT_NE(std::find(allowed.begin(), allowed.end(), o.out), allowed.end())
            << "run " << i << ": standard output is not a whole, ordered part of the worker's lines: \""
            << runner::visible(o.out) << "\"";
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, ThreadExitValueFailure,
                         testing::Combine(testing::ValuesIn(failures),
                                          testing::ValuesIn(runner::all_captures)),
                         cases::row_and_capture_name<Failure>);

TEST(ThreadExitValue, CreationFailingForRealUnderAHugeStackLimitIsReported)
{
    if (auto why = cases::no_room_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    auto outcome = cases::run_with_no_room_for_threads(program);
    EXPECT_EQ(outcome.status(), "exit 1");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, std::string("pthread_create: ") + runner::error_text(EAGAIN) + "\n");
}

} // namespace
