// thread-message: main hands the worker a text and returns without waiting,
// so the worker's line races the end of the process. Every run must print
// the line once and whole, byte for byte, or not at all; a failed creation
// must be reported with the real error.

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

const std::string program = runner::program_path("thread-message");

class ThreadMessageCapture : public testing::TestWithParam<runner::Capture>
{
};

TEST_P(ThreadMessageCapture, EveryPerturbedRunPrintsTheLineOnceOrNotAtAll)
{
    std::set<std::string> kinds;
    for (const auto &outcome :
         runner::run_many(program, probe::perturbed(GetParam()), probe::scaled_runs(300))) {
        auto verdict = outcomes::judge("thread-message", outcome);
        ASSERT_TRUE(verdict.ok) << verdict.why;
        kinds.insert(verdict.kind);
    }
    runner::Options plain;
    plain.capture = GetParam();
    for (const auto &outcome : runner::run_many(program, plain, probe::scaled_runs(100))) {
        auto verdict = outcomes::judge("thread-message", outcome);
        ASSERT_TRUE(verdict.ok) << verdict.why;
        kinds.insert(verdict.kind);
    }
    // A sanitized program starts its thread far more slowly, which can tip
    // the race to one side; while one outcome has not shown, widen the
    // delays so that either thread can be held back long enough.
    for (int max_delay_us = 2000; kinds.size() < 2 && max_delay_us <= 32000; max_delay_us *= 4) {
        for (const auto &outcome : runner::run_many(
                 program, probe::perturbed(GetParam(), "mix", max_delay_us), probe::scaled_runs(200))) {
            auto verdict = outcomes::judge("thread-message", outcome);
            ASSERT_TRUE(verdict.ok) << verdict.why;
            kinds.insert(verdict.kind);
        }
    }
    EXPECT_EQ(kinds.size(), 2u) << "only one of the two outcomes of the race was seen";
}

INSTANTIATE_TEST_SUITE_P(Captures, ThreadMessageCapture, testing::ValuesIn(runner::all_captures),
                         cases::capture_name);

// Finds a run in which the worker printed, and looks at the bytes of its
// line: the leading blank of the message kept, é as the one byte 0xE9.
TEST(ThreadMessage, PrintedLineKeepsTheLeadingBlankAndTheSingleByteAccent)
{
    for (const auto &outcome :
         runner::run_many(program, probe::perturbed(runner::Capture::Pty), probe::scaled_runs(200))) {
        if (outcome.out.empty())
            continue;
        EXPECT_EQ(outcome.out.substr(0, 20), "Message =  Threads s") << "two blanks after the equals sign";
        EXPECT_NE(outcome.out.find("magn\xE9"
                                   "fiques!"),
                  std::string::npos);
        EXPECT_EQ(outcome.out.find("\xC3\xA9"), std::string::npos) << "é written as UTF-8, not one byte";
        return;
    }
    FAIL() << "the worker never printed in " << probe::scaled_runs(200) << " runs";
}

TEST(ThreadMessage, ArgumentsAreIgnored)
{
    auto options = probe::perturbed(runner::Capture::Pipe);
    options.args = {"--help", "-x", "extra words", ""};
    for (const auto &outcome : runner::run_many(program, options, probe::scaled_runs(100))) {
        auto verdict = outcomes::judge("thread-message", outcome);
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

class ThreadMessageCreateFailure : public testing::TestWithParam<CreateFailure>
{
};

TEST_P(ThreadMessageCreateFailure, ReportNamesTheErrorThatPthreadCreateReturned)
{
    runner::Options options;
    probe::apply(options, probe::failing("pthread_create", 1, GetParam().error));
    auto outcome = runner::run(program, options);
    EXPECT_EQ(outcome.status(), "exit 1");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err,
              std::string("thread creation error: ") + runner::error_text(GetParam().error) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Errors, ThreadMessageCreateFailure,
                         testing::Values(CreateFailure{"EAGAIN", EAGAIN}, CreateFailure{"EPERM", EPERM},
                                         CreateFailure{"EINVAL", EINVAL}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ThreadMessage, CreationFailingForRealUnderAHugeStackLimitIsReported)
{
    if (auto why = cases::no_room_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    auto outcome = cases::run_with_no_room_for_threads(program);
    EXPECT_EQ(outcome.status(), "exit 1");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "thread creation error: Resource temporarily unavailable\n");
}

} // namespace
