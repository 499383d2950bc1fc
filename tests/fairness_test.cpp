// The scheduler's fairness, seen through the tools: a thread that waits
// for another by yielding, sleeping or retrying a call in a loop (the
// spins fixture, one way per mode) gives way, so that an exhaustive search
// of every mode ends and finds what a run outside the scheduler prints;
// a loop that waits for nothing is reported as endless with the calls it
// repeats; and tally and timeline run each mode as the program runs.

#include "tool_client.h"

#include "harness/runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace
{

using Json = nlohmann::json;
using tool_client::json_of;

const std::string spins = std::string(FIXTURES) + "/spins";

runner::Outcome run(const char *tool, const std::vector<std::string> &args)
{
    return tool_client::run_tool(tool, args, std::chrono::seconds(100));
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

struct SpinCase {
    const char *name; // what would be wrong if the case failed
    const char *mode;
};

class FairSearch : public testing::TestWithParam<SpinCase>
{
};

// With no fairness each of these searches goes on until its limit on
// schedules: the spinning thread can always be chosen once more.
TEST_P(FairSearch, EndsCompleteWithTheOneOutcomeOfARunOutsideTheScheduler)
{
    const auto o = run("explore", {"--json", "--max-schedules", "5000", "--", spins, GetParam().mode});
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    const Json j = json_of(o);
    EXPECT_EQ(j["complete"], true) << j["cut"];
    EXPECT_LT(j["schedules"].get<long>(), 5000);
    ASSERT_EQ(j["outcomes"].size(), 1u) << j.dump(2);
    const Json &row = j["outcomes"][0];
    EXPECT_EQ(row["stdout"], "done\\n");
    EXPECT_EQ(row["ending"]["status"], 0);
    EXPECT_EQ(row["ending"]["endless"], false);
}

const SpinCase spin_cases[] = {
    {"YieldingSpinnerKeepsTheTurnForEver", "yield"},
    {"UnlockYieldLockLoopKeepsTheLockFromItsWaiter", "unlock"},
    {"RepeatedSignalsNeverLetTheWaiterWake", "signal"},
    {"RepeatedOnceNeverLetsTheFlagBeSet", "once"},
    {"FailedTrywaitsNeverLetThePostCome", "trywait"},
    {"FailedTrylocksNeverLetTheUnlockCome", "trylock"},
    {"SpinnerKeepsTheClockFromReachingASleepersEnd", "sleeper"},
};

INSTANTIATE_TEST_SUITE_P(Modes, FairSearch, testing::ValuesIn(spin_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(FairSearch, ALoopThatWaitsForNothingIsEndlessAndNamesTheCallsItRepeats)
{
    const auto o = run("explore", {"--json", "--", spins, "forever"});
    EXPECT_EQ(o.status(), "exit 1") << o.err;
    const Json j = json_of(o);
    EXPECT_EQ(j["complete"], false);
    EXPECT_EQ(j["cut"], "a run that went on without end");
    ASSERT_EQ(j["outcomes"].size(), 1u) << j.dump(2);
    EXPECT_EQ(j["outcomes"][0]["ending"]["endless"], true);
    EXPECT_EQ(j["outcomes"][0]["repeats"], "main repeats sched_yield");

    const auto text = run("explore", {"--", spins, "forever"});
    EXPECT_EQ(text.status(), "exit 1");
    EXPECT_TRUE(has(text.out, "went on without end")) << text.out;
    EXPECT_TRUE(has(text.out, "main repeats sched_yield")) << text.out;
}

TEST(FairSearch, ARunThatEndsHasNoRepeatedCalls)
{
    const Json j = json_of(run("explore", {"--json", "--", spins, "yield"}));
    ASSERT_FALSE(j["outcomes"].empty());
    EXPECT_TRUE(j["outcomes"][0]["repeats"].is_null()) << j.dump(2);
}

class FairOtherTools : public testing::TestWithParam<SpinCase>
{
};

TEST_P(FairOtherTools, TallyAndTimelineRunEachModeToItsEnd)
{
    const auto t = run("tally", {"--json", "-n", "3", "--", spins, GetParam().mode});
    EXPECT_EQ(t.status(), "exit 0") << t.err;
    EXPECT_EQ(tool_client::outputs_of(json_of(t)), (std::set<std::string>{"done\\n"}));

    const auto free_run = run("timeline", {"--ascii", "--", spins, GetParam().mode});
    EXPECT_EQ(free_run.status(), "exit 0") << free_run.err;
    EXPECT_TRUE(has(free_run.out, "done")) << free_run.out;

    const auto scheduled = run("timeline", {"--ascii", "--schedule", "", "--", spins, GetParam().mode});
    EXPECT_EQ(scheduled.status(), "exit 0") << scheduled.err;
    EXPECT_TRUE(has(scheduled.out, "done")) << scheduled.out;
}

INSTANTIATE_TEST_SUITE_P(Modes, FairOtherTools, testing::ValuesIn(spin_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A run under the scheduler that timeline's runner stopped has no exit of
// its own: it is drawn as stopped, with why, never as a process that
// ended without its exit-time flush.
struct StoppedCase {
    const char *name; // what would be wrong if the case failed
    std::vector<std::string> command;
    const char *why;
};

class TimelineStoppedRun : public testing::TestWithParam<StoppedCase>
{
};

TEST_P(TimelineStoppedRun, IsDrawnAsStoppedWithWhy)
{
    std::vector<std::string> args{"--ascii", "--schedule", "", "--"};
    args.insert(args.end(), GetParam().command.begin(), GetParam().command.end());
    const auto o = run("timeline", args);
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    EXPECT_TRUE(has(o.out, "stopped by timeline")) << o.out;
    EXPECT_TRUE(has(o.out, GetParam().why)) << o.out;
    EXPECT_FALSE(has(o.out, "without the exit-time flush")) << o.out;
    EXPECT_FALSE(has(o.out, "ended with signal")) << o.out;
}

INSTANTIATE_TEST_SUITE_P(
    Runs, TimelineStoppedRun,
    testing::Values(StoppedCase{"EndlessRunDrawnAsAnEnd", {spins, "forever"}, "main repeats sched_yield"},
                    StoppedCase{"BlockedRunDrawnAsAnEnd",
                                {std::string(FIXTURES) + "/blocks", "never"},
                                "w1 blocked in read(2)"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
