// thread-heap-result: the worker hands back a heap-allocated int, which main
// reads after the join. What it shares with thread-exit-value (the order of
// the lines, failed creations and joins) is tested in
// joined_result_test.cpp; here, a worker that gets no memory must make main
// report it instead of reading through a null result.

#include "cases.h"
#include "harness/outcomes.h"
#include "harness/probe_client.h"
#include "harness/runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace
{

const std::string program = runner::program_path("thread-heap-result");

class ThreadHeapResultCapture : public testing::TestWithParam<runner::Capture>
{
};

TEST_P(ThreadHeapResultCapture, NoMemoryForTheResultIsReportedAsAMallocFailure)
{
    if (probe::sanitized())
        GTEST_SKIP() << "the probe cannot refuse a malloc beside a sanitizer's allocator";
    probe::Settings settings;
    settings.faults = {{"malloc", 1, ENOMEM}};
    settings.malloc_size = sizeof(int);
    settings.seed = "{run}";
    runner::Options options;
    options.capture = GetParam();
    probe::apply(options, settings);
    auto runs = runner::run_many(program, options, probe::scaled_runs(100));
    for (size_t i = 0; i < runs.size(); i++) {
        const auto &o = runs[i];
        ASSERT_EQ(o.status(), "exit 1") << "run " << i << ", stderr: " << runner::visible(o.err);
        ASSERT_EQ(o.err, std::string("malloc: ") + runner::error_text(ENOMEM) + "\n") << "run " << i;
        // The worker wrote its line before it asked for memory, and the join
        // succeeded, so the line is there; main's line is not.
        ASSERT_EQ(o.out, outcomes::text::heap_message + "\n")
            << "run " << i << ": \"" << runner::visible(o.out) << "\"";
    }
}

INSTANTIATE_TEST_SUITE_P(Captures, ThreadHeapResultCapture, testing::ValuesIn(runner::all_captures),
                         cases::capture_name);

} // namespace
