// What all nine programs share: none of them reads its command line, and
// each reports a thread creation that fails for real (no stack can be
// mapped) in its own documented way. One table row per program, with the
// program's own run count, parallelism, timeout and bounds on the length
// of its runs.

#include "cases.h"
#include "harness/catalogue.h"
#include "harness/outcomes.h"
#include "harness/probe_client.h"
#include "harness/runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

namespace
{

using std::chrono::milliseconds;
using Held = cases::LengthBound::Held;

// How many runs a case makes of a program, and how many at a time.
struct Batch {
    int runs;
    bool scaled; // fewer runs of a sanitized program (probe::scaled_runs)
    int parallel;
    milliseconds timeout;

    int count() const { return scaled ? probe::scaled_runs(runs) : runs; }
};

// The runner's default timeout; the programs that sleep for seconds need
// more (cancel-async), and one that never sleeps long can be declared hung
// sooner (cancel-loop).
constexpr milliseconds usual_timeout{10000};

struct Arguments {
    const char *name;
    std::vector<std::string> args; // given after argv[0]
    Batch batch;
    cases::LengthBound bound;
};

void PrintTo(const Arguments &row, std::ostream *os)
{
    *os << row.name;
}

// Options, help, words with blanks and an empty argument. The programs
// that print a number get that number after "-v" in place of "-x", as if
// one of them might take its result from its arguments.
const std::vector<std::string> options_and_words = {"--help", "-x", "extra words", ""};

const Arguments arguments[] = {
    {"first-thread", options_and_words, {100, true, 8, usual_timeout}, {}},
    {"thread-message", options_and_words, {100, true, 8, usual_timeout}, {}},
    {"thread-exit-value", {"--help", "-v", "33", "two words", ""}, {100, true, 8, usual_timeout}, {}},
    {"thread-status", {"--help", "-v", "4", "two words", ""}, {100, true, 8, usual_timeout}, {}},
    {"thread-heap-result", {"--help", "-v", "47", "two words", ""}, {100, true, 8, usual_timeout}, {}},
    // Every run sleeps 2000 ms, so the runs go many at a time, and the
    // fastest one must not sleep twice, which would take 4000 ms.
    {"detach-state",
     options_and_words,
     {32, true, 48, usual_timeout},
     {Held::ByTheFastestRun, 4000, "slept more than once"}},
    // Each run keeps four processors busy for a while: two at a time, so
    // that the suite's other tests, some of which time their runs, keep
    // processors.
    {"busy-work", options_and_words, {8, true, 2, usual_timeout}, {}},
    // About five seconds a run, all at once; reaching the worker's second
    // sleep would take ten, in every run.
    {"cancel-async",
     options_and_words,
     {3, false, 3, milliseconds{20000}},
     {Held::ByTheFastestRun, 10000, "the worker was not cancelled before its second sleep"}},
    {"cancel-loop", options_and_words, {100, true, 16, milliseconds{5000}}, {}},
};

class EveryProgram : public testing::TestWithParam<Arguments>
{
};

TEST_P(EveryProgram, ArgumentsAreIgnored)
{
    const Arguments &row = GetParam();
    auto options = probe::perturbed(runner::Capture::Pipe);
    options.args = row.args;
    options.timeout = row.batch.timeout;
    const auto runs =
        runner::run_many(runner::program_path(row.name), options, row.batch.count(), row.batch.parallel);
    ASSERT_FALSE(runs.empty());
    for (size_t i = 0; i < runs.size(); i++) {
        auto verdict = outcomes::judge(row.name, runs[i]);
        ASSERT_TRUE(verdict.ok) << "run " << i << ": " << verdict.why;
    }
    cases::expect_within(runs, row.bound);
}

INSTANTIATE_TEST_SUITE_P(Programs, EveryProgram, testing::ValuesIn(arguments),
                         [](const auto &info) { return cases::stem(info.param.name); });

// What a program must give when every pthread_create fails with EAGAIN.
struct NoRoom {
    const char *name;
    Batch batch; // on each capture, perturbed and not
    std::string status, out, err;
    cases::LengthBound bound; // on each batch
};

void PrintTo(const NoRoom &row, std::ostream *os)
{
    *os << row.name;
}

const std::string create_eagain = "pthread_create: Resource temporarily unavailable\n";
// detach-state's 2000 ms sleep, which no run may begin.
const cases::LengthBound no_sleep = {Held::ByTheFastestRun, 2000, "slept with no worker to wait for"};

const NoRoom no_room[] = {
    {"first-thread",
     {4, false, 8, usual_timeout},
     "exit 1",
     "",
     "thread creation error: Resource temporarily unavailable\n",
     {}},
    {"thread-message",
     {4, false, 8, usual_timeout},
     "exit 1",
     "",
     "thread creation error: Resource temporarily unavailable\n",
     {}},
    {"thread-exit-value", {4, false, 8, usual_timeout}, "exit 1", "", create_eagain, {}},
    {"thread-status", {4, false, 8, usual_timeout}, "exit 1", "", create_eagain, {}},
    {"thread-heap-result", {4, false, 8, usual_timeout}, "exit 1", "", create_eagain, {}},
    // The first worker's 2000 ms sleep never begins.
    {"detach-state", {10, true, 48, usual_timeout}, "exit 1", "", create_eagain, no_sleep},
    // The code itself, then the process ends at once: no worker exists.
    {"busy-work",
     {16, true, 2, usual_timeout},
     "exit 255",
     "Main: creating thread 0\nERROR; return code from pthread_create() is 11\n",
     "",
     {}},
    // Reported on standard output, at once, without main's 2000 ms sleep.
    {"cancel-async",
     {3, false, 3, usual_timeout},
     "exit 1",
     "pthread_create FAILED\n",
     "",
     {Held::ByTheFastestRun, 2000, "main slept although no worker was created"}},
    {"cancel-loop", {4, false, 8, milliseconds{5000}}, "exit 1", "", create_eagain, {}},
};

class EveryProgramWithNoRoomForThreads : public testing::TestWithParam<NoRoom>
{
};

TEST_P(EveryProgramWithNoRoomForThreads, CreationFailingForRealIsReportedAsTheProgramDocumentsIt)
{
    const NoRoom &row = GetParam();
    if (auto why = cases::no_room_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    for (auto capture : runner::all_captures) {
        for (bool perturbed : {false, true}) {
            SCOPED_TRACE(std::string(runner::to_string(capture)) +
                         (perturbed ? ", perturbed" : ", unperturbed"));
            runner::Options options;
            if (perturbed)
                options = probe::perturbed(capture);
            options.capture = capture;
            options.timeout = row.batch.timeout;
            options.limits = {runner::no_room_for_threads};
            const auto runs = runner::run_many(runner::program_path(row.name), options, row.batch.count(),
                                               row.batch.parallel);
            ASSERT_FALSE(runs.empty());
            for (size_t i = 0; i < runs.size(); i++) {
                EXPECT_EQ(runs[i].status(), row.status) << "run " << i;
                EXPECT_EQ(runner::visible(runs[i].out), runner::visible(row.out)) << "run " << i;
                EXPECT_EQ(runner::visible(runs[i].err), runner::visible(row.err)) << "run " << i;
            }
            cases::expect_within(runs, row.bound);
            if (HasFailure())
                return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, EveryProgramWithNoRoomForThreads, testing::ValuesIn(no_room),
                         [](const auto &info) { return cases::stem(info.param.name); });

// Each table above holds a row for every program of the catalogue, once, in
// its order: a program added later cannot go without these cases.
TEST(EveryProgramTables, HoldEachProgramOfTheCatalogueOnceInItsOrder)
{
    std::vector<std::string> listed;
    for (const auto &program : catalogue::programs())
        listed.push_back(program.name);
    std::vector<std::string> in_arguments, in_no_room;
    for (const auto &row : arguments)
        in_arguments.emplace_back(row.name);
    for (const auto &row : no_room)
        in_no_room.emplace_back(row.name);
    EXPECT_EQ(in_arguments, listed);
    EXPECT_EQ(in_no_room, listed);
}

} // namespace
