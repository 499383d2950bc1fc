// thread-exit-value and thread-heap-result: main joins its one worker and
// prints the result that came back, carried in the result pointer itself
// (33) or in a block on the heap (47). The join fixes the order of the
// lines; a failed creation or join must be reported with the error that
// the call returned, and a failed join must never let main print the
// result. The programs differ in the worker's lines, which their judges
// know; thread_heap_result_test.cpp holds what only the heap adds.

#include "cases.h"
#include "harness/outcomes.h"
#include "harness/probe_client.h"
#include "harness/runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace
{

struct Joiner {
    const char *name;
    // What the worker writes, in order, before it ends; main's own line
    // comes only after a successful join.
    std::vector<std::string> worker_lines;
};

void PrintTo(const Joiner &joiner, std::ostream *os)
{
    *os << joiner.name;
}

const Joiner joiners[] = {
    {"thread-exit-value", {outcomes::text::message_line, outcomes::text::exit_code_33}},
    {"thread-heap-result", {outcomes::text::heap_message}},
};

// Every outcome must be the one allowed normal run.
void expect_all_normal(const std::string &name, const std::vector<runner::Outcome> &runs)
{
    ASSERT_FALSE(runs.empty());
    for (size_t i = 0; i < runs.size(); i++) {
        auto verdict = outcomes::judge(name, runs[i]);
        ASSERT_TRUE(verdict.ok) << "run " << i << ": " << verdict.why;
        ASSERT_EQ(verdict.kind, "joined") << "run " << i;
    }
}

class JoinedResult : public testing::TestWithParam<std::tuple<Joiner, runner::Capture>>
{
};

TEST_P(JoinedResult, EveryRunPrintsTheWorkersLinesThenTheResultThatMainGotBack)
{
    const auto &[joiner, capture] = GetParam();
    const std::string program = runner::program_path(joiner.name);
    expect_all_normal(joiner.name,
                      runner::run_many(program, probe::perturbed(capture), probe::scaled_runs(300)));
    runner::Options plain;
    plain.capture = capture;
    expect_all_normal(joiner.name, runner::run_many(program, plain, probe::scaled_runs(100)));
}

INSTANTIATE_TEST_SUITE_P(Captures, JoinedResult,
                         testing::Combine(testing::ValuesIn(joiners),
                                          testing::ValuesIn(runner::all_captures)),
                         [](const auto &info) {
                             return cases::stem(std::get<0>(info.param).name) + "_" +
                                    runner::to_string(std::get<1>(info.param));
                         });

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

class JoinedResultFailure : public testing::TestWithParam<std::tuple<Joiner, Failure, runner::Capture>>
{
};

TEST_P(JoinedResultFailure, ReportNamesTheReturnedErrorAndMainNeverPrintsTheResult)
{
    const auto &[joiner, failure, capture] = GetParam();
    // After a failed creation no worker exists. After a failed join the
    // worker may have written none, some or all of its lines when the
    // process ends, but each whole and in order, and main's line never
    // follows them.
    std::vector<std::string> allowed = {""};
    if (std::string(failure.call) == "pthread_join") {
        std::string written;
        for (const auto &line : joiner.worker_lines) {
            written += line + "\n";
            allowed.push_back(written);
        }
    }
    const std::string report = std::string(failure.call) + ": " + runner::error_text(failure.error) + "\n";

    auto settings = probe::failing(failure.call, 1, failure.error);
    settings.seed = "{run}";
    runner::Options options;
    options.capture = capture;
    probe::apply(options, settings);
    auto runs = runner::run_many(runner::program_path(joiner.name), options, probe::scaled_runs(100));
    ASSERT_FALSE(runs.empty());
    for (size_t i = 0; i < runs.size(); i++) {
        const auto &o = runs[i];
        ASSERT_EQ(o.status(), "exit 1") << "run " << i << ", stderr: " << runner::visible(o.err);
        ASSERT_EQ(o.err, report) << "run " << i;
        ASSERT_NE(std::find(allowed.begin(), allowed.end(), o.out), allowed.end())
            << "run " << i << ": standard output is not a whole, ordered part of the worker's lines: \""
            << runner::visible(o.out) << "\"";
    }
}

INSTANTIATE_TEST_SUITE_P(Calls, JoinedResultFailure,
                         testing::Combine(testing::ValuesIn(joiners), testing::ValuesIn(failures),
                                          testing::ValuesIn(runner::all_captures)),
                         [](const auto &info) {
                             return cases::stem(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name + "_" +
                                    runner::to_string(std::get<2>(info.param));
                         });

} // namespace
