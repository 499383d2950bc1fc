// detach-state: one attribute object starts a joinable and a detached
// worker; main joins the first only, so the detached worker's last line
// races the end of the process. Every run must keep the fixed orders, print
// each line once and whole, and end with status 0 just after the two-second
// sleep; across runs the free orders must vary and both ends of the race
// must show. A failed attribute initialisation or first creation must be
// reported with the real error; a failed second creation loses only the
// detached worker's lines.
//
// Its arguments and a creation that fails for real are tested with the
// other programs' in every_program_test.cpp.

#include "cases.h"
#include "harness/catalogue.h"
#include "harness/outcomes.h"
#include "harness/probe_client.h"
#include "harness/runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <ostream>
#include <sstream>
#include <vector>

namespace
{

const std::string name = "detach-state";
const std::string program = runner::program_path(name);

// Every run sleeps 2000 ms, so runs go many at a time.
constexpr int parallel = 48;

// A run waits for the first worker's 2000 ms sleep and not much more; one
// that slept twice would take at least this long.
constexpr double slow_ms = 4000;
// A run that fails before the first worker exists must not sleep at all;
// one that slept would take at least this long.
constexpr double quick_ms = 2000;
// Both bounds are held by the fastest run of a batch (cases::fastest_ms):
// the runs of a batch start all at once, and on two processors of a loaded
// machine, under ThreadSanitizer, that stretched the median run by 1.9 s.

runner::Options perturbed(runner::Capture capture)
{
    return probe::perturbed(capture);
}

runner::Options plain(runner::Capture capture)
{
    runner::Options options;
    options.capture = capture;
    return options;
}

// Runs with the given options over each capture at once and returns every
// outcome, each with the capture that it came through.
std::vector<std::pair<runner::Capture, runner::Outcome>>
run_over_captures(const std::function<runner::Options(runner::Capture)> &options_for, int runs)
{
    std::vector<std::future<std::vector<runner::Outcome>>> pending;
    for (auto capture : runner::all_captures)
        pending.push_back(std::async(std::launch::async, [&, capture] {
            return runner::run_many(program, options_for(capture), runs, parallel);
        }));
    std::vector<std::pair<runner::Capture, runner::Outcome>> all;
    for (size_t i = 0; i < pending.size(); i++)
        for (auto &outcome : pending[i].get())
            all.emplace_back(runner::all_captures[i], std::move(outcome));
    return all;
}

class DetachStateCapture : public testing::TestWithParam<runner::Capture>
{
};

TEST_P(DetachStateCapture, EveryRunKeepsTheFixedOrdersAndEndsJustAfterTheSleep)
{
    // Perturbed and unperturbed runs at the same time: the plain schedule
    // must stay within the same set of outcomes.
    auto perturbed_runs = std::async(std::launch::async, [] {
        return runner::run_many(program, perturbed(GetParam()), probe::scaled_runs(48), parallel);
    });
    auto plain_runs = runner::run_many(program, plain(GetParam()), probe::scaled_runs(16), parallel);
    const auto perturbed_runs_done = perturbed_runs.get();
    for (const auto &outcome : perturbed_runs_done) {
        auto verdict = outcomes::judge(name, outcome);
        ASSERT_TRUE(verdict.ok) << "perturbed run: " << verdict.why;
    }
    for (const auto &outcome : plain_runs) {
        auto verdict = outcomes::judge(name, outcome);
        ASSERT_TRUE(verdict.ok) << "unperturbed run: " << verdict.why;
    }
    EXPECT_LT(cases::fastest_ms(perturbed_runs_done), slow_ms)
        << "the fastest perturbed run slept more than once";
    EXPECT_LT(cases::fastest_ms(plain_runs), slow_ms) << "the fastest unperturbed run slept more than once";
}

INSTANTIATE_TEST_SUITE_P(Captures, DetachStateCapture, testing::ValuesIn(runner::all_captures),
                         cases::capture_name);

// The kinds that judge() names combine which first line came first with
// what became of "Thread_2 termine."; each part must take both of its
// values over enough perturbed runs. That the line also comes after main's
// line is not required: it does only when the worker writes it between
// main's line and main's taking the stream's lock, in about 2 perturbed
// runs in 100 and 1 plain run in 100 here.
TEST(DetachState, FirstLinesComeInBothOrdersAndTheDetachedLastLineIsSometimesLost)
{
    std::map<std::string, int> kinds;
    std::map<std::string, int> parts;
    auto all = run_over_captures(perturbed, probe::scaled_runs(32));
    for (const auto &[capture, outcome] : all) {
        auto verdict = outcomes::judge(name, outcome);
        ASSERT_TRUE(verdict.ok) << runner::to_string(capture) << ": " << verdict.why;
        kinds[verdict.kind]++;
        // The ids are "t1-" or "t2-", for the worker that started first, then
        // "lost", "before" or "after" main's line.
        parts[verdict.kind.compare(0, 3, "t1-") == 0 ? "Thread_1 starts first" : "Thread_2 starts first"]++;
        bool lost = verdict.kind.substr(3) == "lost";
        parts[lost ? "Thread_2 termine. lost" : "Thread_2 termine. printed"]++;
    }
    std::ostringstream seen;
    for (const auto &[kind, count] : kinds)
        seen << "\n  " << count << " x " << kind;
    if (probe::sanitizer() == "thread")
        // Each creation takes about 2 ms under ThreadSanitizer, so the second
        // worker starts that much later: it prints first in about 1 run in
        // 70 and its last line is printed in about 1 in 10, too rarely to
        // require in these few runs.
        GTEST_SKIP() << "the orders vary too little under ThreadSanitizer to require both; seen:"
                     << seen.str();
    for (const char *part : {"Thread_1 starts first", "Thread_2 starts first", "Thread_2 termine. lost",
                             "Thread_2 termine. printed"})
        EXPECT_GT(parts[part], 0) << "no run in " << all.size() << " had \"" << part
                                  << "\"; seen:" << seen.str();
}

struct Failure {
    const char *name;
    std::string call; // the call made to fail
    int nth;          // which call of it fails
    int error;        // what the call returns
    std::string out;  // all that standard output must hold
    std::string err;  // all that standard error must hold
    int code;         // exit status
    bool sleeps;      // the run still waits for the first worker's sleep
};

void PrintTo(const Failure &f, std::ostream *os)
{
    *os << f.name;
}

std::string reported(const char *label, int error)
{
    return std::string(label) + ": " + runner::error_text(error) + "\n";
}

const std::string thread1_and_main = outcomes::text::thread1_start + "\n" + outcomes::text::thread1_end +
                                     "\n" + outcomes::text::main_end + "\n";

const Failure failures[] = {
    {"AttrInitENOMEM", "pthread_attr_init", 1, ENOMEM, "", reported("pthread_attr_init", ENOMEM), 1, false},
    {"AttrInitEAGAIN", "pthread_attr_init", 1, EAGAIN, "", reported("pthread_attr_init", EAGAIN), 1, false},
    {"FirstCreateEAGAIN", "pthread_create", 1, EAGAIN, "", reported("pthread_create", EAGAIN), 1, false},
    {"FirstCreateEPERM", "pthread_create", 1, EPERM, "", reported("pthread_create", EPERM), 1, false},
    {"FirstCreateEINVAL", "pthread_create", 1, EINVAL, "", reported("pthread_create", EINVAL), 1, false},
    {"SecondCreateEAGAIN", "pthread_create", 2, EAGAIN, thread1_and_main, "", 0, true},
    {"SecondCreateEPERM", "pthread_create", 2, EPERM, thread1_and_main, "", 0, true},
};

class DetachStateFailure : public testing::TestWithParam<Failure>
{
};

TEST_P(DetachStateFailure, NamesTheReturnedErrorAndPrintsOnlyWhatStillRuns)
{
    const Failure &f = GetParam();
    auto options_for = [&f](runner::Capture capture) {
        runner::Options options;
        options.capture = capture;
        auto settings = probe::failing(f.call, f.nth, f.error);
        settings.seed = "{run}";
        probe::apply(options, settings);
        return options;
    };
    std::vector<runner::Outcome> runs;
    for (auto &[capture, outcome] : run_over_captures(options_for, probe::scaled_runs(10))) {
        SCOPED_TRACE(runner::to_string(capture));
        EXPECT_EQ(outcome.status(), "exit " + std::to_string(f.code));
        EXPECT_EQ(runner::visible(outcome.out), runner::visible(f.out));
        EXPECT_EQ(runner::visible(outcome.err), runner::visible(f.err));
        if (f.sleeps) {
            EXPECT_GE(outcome.wall_ms(), 2000) << "the join did not wait for the first worker's sleep";
        }
        if (HasFailure())
            return;
        runs.push_back(std::move(outcome));
    }
    if (f.sleeps) {
        EXPECT_LT(cases::fastest_ms(runs), slow_ms) << "the fastest run slept more than once";
    } else {
        EXPECT_LT(cases::fastest_ms(runs), quick_ms) << "the fastest run slept with no worker to wait for";
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, DetachStateFailure, testing::ValuesIn(failures),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
