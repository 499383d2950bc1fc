// first-thread and thread-message: main starts one worker and returns
// without waiting, so the worker's one line races the end of the process.
// Every run must print that line once and whole, byte for byte, or not at
// all; across runs both ends of the race must show; a failed creation must
// be reported with the error that pthread_create returned. The two
// programs differ only in the line, which their judges know.

#include "cases.h"
#include "harness/outcomes.h"
#include "harness/probe_client.h"
#include "harness/runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <set>
#include <string>
#include <tuple>

namespace
{

struct Program {
    const char *name;
};

void PrintTo(const Program &program, std::ostream *os)
{
    *os << program.name;
}

const Program programs[] = {{"first-thread"}, {"thread-message"}};

class ReturnsWithoutWaiting : public testing::TestWithParam<std::tuple<Program, runner::Capture>>
{
};

TEST_P(ReturnsWithoutWaiting, EveryRunPrintsTheLineOnceOrNotAtAllAndBothOutcomesShow)
{
    // Copies, not a structured binding: clang 14 lets no lambda capture one.
    const std::string name = std::get<0>(GetParam()).name;
    const runner::Capture capture = std::get<1>(GetParam());
    const std::string program = runner::program_path(name);
    std::set<std::string> kinds;
    auto judge_all = [&](const runner::Options &options, int runs, const char *how) {
        for (const auto &outcome : runner::run_many(program, options, runs)) {
            auto verdict = outcomes::judge(name, outcome);
            ASSERT_TRUE(verdict.ok) << how << " run: " << verdict.why;
            kinds.insert(verdict.kind);
        }
    };
    judge_all(probe::perturbed(capture), probe::scaled_runs(300), "perturbed");
    ASSERT_FALSE(HasFatalFailure());
    // Unperturbed runs too: the plain schedule must stay within the same set.
    runner::Options plain;
    plain.capture = capture;
    judge_all(plain, probe::scaled_runs(100), "unperturbed");
    ASSERT_FALSE(HasFatalFailure());
    // A sanitized program starts its thread far more slowly, which can tip
    // the race to one side; while one outcome has not shown, widen the
    // delays so that either thread can be held back long enough.
    for (int max_delay_us = 2000; kinds.size() < 2 && max_delay_us <= 32000; max_delay_us *= 4) {
        judge_all(probe::perturbed(capture, "mix", max_delay_us), probe::scaled_runs(200),
                  "widely perturbed");
        ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_EQ(kinds.size(), 2u) << "only one of the two outcomes of the race was seen";
}

INSTANTIATE_TEST_SUITE_P(Captures, ReturnsWithoutWaiting,
                         testing::Combine(testing::ValuesIn(programs),
                                          testing::ValuesIn(runner::all_captures)),
                         [](const auto &info) {
                             return cases::stem(std::get<0>(info.param).name) + "_" +
                                    runner::to_string(std::get<1>(info.param));
                         });

struct CreateFailure {
    const char *name;
    int error;
};

void PrintTo(const CreateFailure &failure, std::ostream *os)
{
    *os << failure.name;
}

const CreateFailure create_failures[] = {{"EAGAIN", EAGAIN}, {"EPERM", EPERM}, {"EINVAL", EINVAL}};

class ReturnsWithoutWaitingCreateFailure : public testing::TestWithParam<std::tuple<Program, CreateFailure>>
{
};

TEST_P(ReturnsWithoutWaitingCreateFailure, ReportNamesTheErrorThatPthreadCreateReturned)
{
    const auto &[program, failure] = GetParam();
    runner::Options options;
    probe::apply(options, probe::failing("pthread_create", 1, failure.error));
    auto outcome = runner::run(runner::program_path(program.name), options);
    EXPECT_EQ(outcome.status(), "exit 1");
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, std::string("thread creation error: ") + runner::error_text(failure.error) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Errors, ReturnsWithoutWaitingCreateFailure,
                         testing::Combine(testing::ValuesIn(programs), testing::ValuesIn(create_failures)),
                         [](const auto &info) {
                             return cases::stem(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

} // namespace
