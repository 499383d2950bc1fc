// thread-heap-result: the worker hands back a heap-allocated int, which main
// reads after the join. The join fixes the order of the two lines; a failed
// creation or join must be reported with the error that the call returned,
// and a worker that gets no memory must make main report it instead of
// reading through a null result.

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

const std::string name = "thread-heap-result";
const std::string program = runner::program_path(name);

using outcomes::text::heap_message;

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

runner::Options perturbed_with(runner::Capture capture, probe::Settings settings)
{
    settings.seed = "{run}";
    runner::Options options;
    options.capture = capture;
    probe::apply(options, settings);
    return options;
}

class ThreadHeapResultCapture : public testing::TestWithParam<runner::Capture>
{
};

TEST_P(ThreadHeapResultCapture, EveryRunPrintsTheMessageThenFortySeven)
{
    expect_all_normal(runner::run_many(program, probe::perturbed(GetParam()), probe::scaled_runs(300)));
    runner::Options plain;
    plain.capture = GetParam();
    expect_all_normal(runner::run_many(program, plain, probe::scaled_runs(100)));
}

TEST_P(ThreadHeapResultCapture, NoMemoryForTheResultIsReportedAsAMallocFailure)
{
    if (probe::sanitized())
        GTEST_SKIP() << "the probe cannot refuse a malloc beside a sanitizer's allocator";
    probe::Settings settings;
    settings.faults = {{"malloc", 1, ENOMEM}};
    settings.malloc_size = sizeof(int);
    auto runs = runner::run_many(program, perturbed_with(GetParam(), settings), probe::scaled_runs(100));
    for (size_t i = 0; i < runs.size(); i++) {
        const auto &o = runs[i];
        ASSERT_EQ(o.status(), "exit 1") << "run " << i << ", stderr: " << runner::visible(o.err);
        ASSERT_EQ(o.err, std::string("malloc: ") + runner::error_text(ENOMEM) + "\n") << "run " << i;
        // The worker wrote its line before it asked for memory, and the join
        // succeeded, so the line is there; main's line is not.
        ASSERT_EQ(o.out, heap_message + "\n") << "run " << i << ": \"" << runner::visible(o.out) << "\"";
    }
}

INSTANTIATE_TEST_SUITE_P(Captures, ThreadHeapResultCapture, testing::ValuesIn(runner::all_captures),
                         cases::capture_name);

TEST(ThreadHeapResult, ArgumentsAreIgnored)
{
    auto options = probe::perturbed(runner::Capture::Pipe);
    options.args = {"--help", "-v", "47", "two words", ""};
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

class ThreadHeapResultFailure : public testing::TestWithParam<std::tuple<Failure, runner::Capture>>
{
};

TEST_P(ThreadHeapResultFailure, ReportNamesTheReturnedErrorAndMainNeverPrintsTheResult)
{
    const auto &[failure, capture] = GetParam();
    // After a failed creation no worker exists; after a failed join the
    // worker may or may not have written its line, whole, when the process
    // ends, and main's line never follows.
    std::vector<std::string> allowed = {""};
    if (std::string(failure.call) == "pthread_join")
        allowed.push_back(heap_message + "\n");
    const std::string report = std::string(failure.call) + ": " + runner::error_text(failure.error) + "\n";

    auto runs =
        runner::run_many(program, perturbed_with(capture, probe::failing(failure.call, 1, failure.error)),
                         probe::scaled_runs(100));
    for (size_t i = 0; i < runs.size(); i++) {
        const auto &o = runs[i];
        ASSERT_EQ(o.status(), "exit 1") << "run " << i << ", stderr: " << runner::visible(o.err);
        ASSERT_EQ(o.err, report) << "run " << i;
        ASSERT_NE(std::find(allowed.begin(), allowed.end(), o.out), allowed.end())
            << "run " << i << ": standard output is not nothing or the worker's whole line: \""
            << runner::visible(o.out) << "\"";
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, ThreadHeapResultFailure,
                         testing::Combine(testing::ValuesIn(failures),
                                          testing::ValuesIn(runner::all_captures)),
                         cases::row_and_capture_name<Failure>);

TEST(ThreadHeapResult, CreationFailingForRealUnderAHugeStackLimitIsReported)
{
    if (auto why = cases::no_room_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    auto outcome = cases::run_with_no_room_for_threads(program);
    EXPECT_EQ(outcome.status(), "exit 1");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, std::string("pthread_create: ") + runner::error_text(EAGAIN) + "\n");
}

} // namespace
