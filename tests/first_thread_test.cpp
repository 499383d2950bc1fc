// first-thread: main returns without waiting, so the greeting races the end
// of the process. Every run must print the greeting once and whole, or not
// at all; a failed creation must be reported with the real error.

#include "cases.h"
#include "harness/outcomes.h"
#include "harness/probe_client.h"
#include "harness/runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace
{

const std::string program = runner::program_path("first-thread");

class FirstThreadCapture : public testing::TestWithParam<runner::Capture>
{
};

TEST_P(FirstThreadCapture, EveryPerturbedRunPrintsTheGreetingOnceOrNotAtAll)
{
    std::set<std::string> kinds;
    for (const auto &outcome :
         runner::run_many(program, probe::perturbed(GetParam()), probe::scaled_runs(300))) {
        auto verdict = outcomes::judge("first-thread", outcome);
        ASSERT_TRUE(verdict.ok) << verdict.why;
        kinds.insert(verdict.kind);
    }
    // Unperturbed runs too: the plain schedule must stay within the same set.
    runner::Options plain;
    plain.capture = GetParam();
    for (const auto &outcome : runner::run_many(program, plain, probe::scaled_runs(100))) {
        auto verdict = outcomes::judge("first-thread", outcome);
        ASSERT_TRUE(verdict.ok) << verdict.why;
        kinds.insert(verdict.kind);
    }
    // A sanitized program starts its thread far more slowly, which can tip
    // the race to one side; while one outcome has not shown, widen the
    // delays so that either thread can be held back long enough.
    for (int max_delay_us = 2000; kinds.size() < 2 && max_delay_us <= 32000; max_delay_us *= 4) {
        for (const auto &outcome : runner::run_many(
                 program, probe::perturbed(GetParam(), "mix", max_delay_us), probe::scaled_runs(200))) {
            auto verdict = outcomes::judge("first-thread", outcome);
            ASSERT_TRUE(verdict.ok) << verdict.why;
            kinds.insert(verdict.kind);
        }
    }
    EXPECT_EQ(kinds.size(), 2u) << "only one of the two outcomes of the race was seen";
}

INSTANTIATE_TEST_SUITE_P(Captures, FirstThreadCapture, testing::ValuesIn(runner::all_captures),
                         cases::capture_name);

TEST(FirstThread, ArgumentsAreIgnored)
{
    auto options = probe::perturbed(runner::Capture::Pipe);
    options.args = {"--help", "-x", "extra words", ""};
    for (const auto &outcome : runner::run_many(program, options, probe::scaled_runs(100))) {
        auto verdict = outcomes::judge("first-thread", outcome);
        ASSERT_TRUE(verdict.ok) << verdict.why;
    }
}

struct CreateFailure {
    const char *name;
    int error;
};

void PrintTo(const CreateFailure &failure, std::ostream *os)
{
    *os << failure.name;
}

class FirstThreadCreateFailure : public testing::TestWithParam<CreateFailure>
{
};

TEST_P(FirstThreadCreateFailure, ReportNamesTheErrorThatPthreadCreateReturned)
{
    runner::Options options;
    probe::apply(options, probe::failing("pthread_create", 1, GetParam().error));
    auto outcome = runner::run(program, options);
    EXPECT_EQ(outcome.status(), "exit 1");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err,
              std::string("thread creation error: ") + runner::error_text(GetParam().error) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Errors, FirstThreadCreateFailure,
                         testing::Values(CreateFailure{"EAGAIN", EAGAIN}, CreateFailure{"EPERM", EPERM},
                                         CreateFailure{"EINVAL", EINVAL}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FirstThread, CreationFailingForRealUnderAHugeStackLimitIsReported)
{
    if (auto why = cases::no_room_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    auto outcome = cases::run_with_no_room_for_threads(program);
    EXPECT_EQ(outcome.status(), "exit 1");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "thread creation error: Resource temporarily unavailable\n");
}

} // namespace
