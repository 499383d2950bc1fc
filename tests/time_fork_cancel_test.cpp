// Programs that wait for time to pass, fork a child and wait for it, or are
// cancelled where a clean-up or a once routine then waits: each through
// explore, tally and timeline (under the scheduler and free) gives what it
// gives natively, and leaves no process behind. The fixtures are
// tests/fixtures/clock-loop.cpp, fork-wait.cpp, cancel-cleanup.cpp,
// once-cancel.cpp and timed-waits.cpp.

#include "tool_client.h"

#include "harness/probe_client.h"
#include "harness/runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace
{

using Json = nlohmann::json;
using tool_client::escaped;
using tool_client::json_of;
using tool_client::outputs_of;
using tool_client::running_with;

std::string fixture(const std::string &name)
{
    return std::string(FIXTURES) + "/" + name;
}

struct Case {
    const char *name; // what would be wrong if it failed
    const char *program;
    const char *mode;     // its argument, or "" for none
    const char *expected; // its standard output, natively and under every tool
    bool forks;           // a child runs free: explore calls the search incomplete, and says why
    int tally_runs;
};

const Case cases[] = {
    {"clockGettimeLoop_EndsOnceTwoVirtualSecondsHavePassed", "clock-loop", "gettime", "2 s passed\n", false,
     2},
    {"timeLoop_EndsOnceTwoVirtualSecondsHavePassed", "clock-loop", "time", "2 s passed\n", false, 2},
    {"gettimeofdayLoop_EndsOnceTwoVirtualSecondsHavePassed", "clock-loop", "gettimeofday", "2 s passed\n",
     false, 2},
    {"cancelledConditionWait_CleanUpsSemaphoreWaitIsScheduledNotAStall", "cancel-cleanup", "",
     "worker cancelled, its clean-up done\n", false, 20},
    {"ownTestcancel_CleanUpsSemaphoreWaitIsScheduledNotAStall", "cancel-cleanup", "testcancel",
     "worker cancelled, its clean-up done\n", false, 20},
    {"cancelInsideOnceRoutine_TheControlIsNotDoneAndTheNextCallerRunsIt", "once-cancel", "",
     "routine begun 2 times, done once\n", false, 20},
    {"privateMonotonicTimedWait_TimesOutAtItsDeadline", "timed-waits", "monotonic",
     "ETIMEDOUT after the deadline\n", false, 5},
    {"realtimeTimedWait_TimesOutAtItsDeadline", "timed-waits", "realtime", "ETIMEDOUT after the deadline\n",
     false, 5},
    {"forkAndWaitpid_TheChildRunsFreeAndNoFalseDeadlock", "fork-wait", "waitpid",
     "child\nworker\nchild exited 3\n", true, 20},
    {"forkAndWait_TheChildRunsFreeAndNoFalseDeadlock", "fork-wait", "wait", "child\nworker\nchild exited 3\n",
     true, 20},
    {"forkAndWaitid_TheChildRunsFreeAndNoFalseDeadlock", "fork-wait", "waitid",
     "child\nworker\nchild exited 3\n", true, 20},
};

class NativeOutcome : public testing::TestWithParam<Case>
{
  protected:
    // The program's arguments: its mode, and a mark of this test's by
    // which a process left behind is found.
    static std::vector<std::string> program_args(const std::string &tool)
    {
        const Case &c = GetParam();
        std::vector<std::string> args = {fixture(c.program)};
        args.emplace_back(*c.mode != '\0' ? c.mode : "-");
        args.push_back(mark(tool));
        return args;
    }
    static std::string mark(const std::string &tool)
    {
        return "time-fork-cancel-" + std::to_string(getpid()) + "-" + tool + "-" + GetParam().name;
    }
    static runner::Outcome tool(const std::string &name, std::vector<std::string> args)
    {
        args.emplace_back("--");
        const auto program = program_args(name);
        args.insert(args.end(), program.begin(), program.end());
        runner::Options options;
        options.env["NO_COLOR"] = "1";
        return tool_client::run_tool(name, args, std::chrono::seconds(110), options);
    }
};

TEST_P(NativeOutcome, Natively)
{
    const Case &c = GetParam();
    runner::Options options;
    options.args = program_args("native");
    options.args.erase(options.args.begin());
    options.timeout = std::chrono::seconds(30);
    const runner::Outcome o = runner::run(fixture(c.program), options);
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    EXPECT_EQ(o.out, c.expected);
}

TEST_P(NativeOutcome, UnderExplore)
{
    const Case &c = GetParam();
    const runner::Outcome o = tool("explore", {"--json", "--timeout", "20000"});
    EXPECT_EQ(o.status(), c.forks ? "exit 1" : "exit 0") << o.err;
    const Json j = json_of(o);
    EXPECT_EQ(j["complete"], !c.forks) << j.dump(2);
    EXPECT_EQ(outputs_of(j), std::set<std::string>{escaped(c.expected)}) << j.dump(2);
    for (const auto &row : j["outcomes"]) {
        EXPECT_TRUE(row["deadlock"].is_null()) << row.dump(2);
        EXPECT_EQ(row["ending"]["status"], 0) << row.dump(2);
        EXPECT_EQ(row["ending"]["timed_out"], false) << row.dump(2);
        if (!c.forks)
            continue;
        EXPECT_EQ(row["grade"], "incomplete") << row.dump(2);
        ASSERT_FALSE(row["unseen"].empty()) << row.dump(2);
        EXPECT_NE(row["unseen"][0].get<std::string>().find("forked a child process, which ran unscheduled"),
                  std::string::npos)
            << row.dump(2);
    }
    EXPECT_FALSE(running_with(mark("explore"))) << "a run was left running";
}

TEST_P(NativeOutcome, UnderTally)
{
    const Case &c = GetParam();
    const runner::Outcome o =
        tool("tally", {"--json", "--runs", std::to_string(c.tally_runs), "--seed", "1"});
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    EXPECT_EQ(outputs_of(json_of(o)), std::set<std::string>{escaped(c.expected)});
    EXPECT_FALSE(running_with(mark("tally"))) << "a run was left running";
}

TEST_P(NativeOutcome, UnderTimeline)
{
    const Case &c = GetParam();
    const std::string first_line = std::string(c.expected).substr(0, std::string(c.expected).find('\n'));
    for (const bool scheduled : {true, false}) {
        const runner::Outcome o =
            scheduled ? tool("timeline", {"--schedule", ""}) : tool("timeline", std::vector<std::string>{});
        EXPECT_EQ(o.status(), "exit 0") << (scheduled ? "scheduled: " : "free: ") << o.err;
        EXPECT_NE(o.out.find("standard output:\n  " + first_line), std::string::npos) << o.out;
    }
    EXPECT_FALSE(running_with(mark("timeline"))) << "a run was left running";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, NativeOutcome, testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The virtual time at which a timeline's run ended, from its heading
// ("ended with exit 0 at 2031.1 ms of virtual time"), or -1.
double ended_at_ms(const std::string &view)
{
    const std::string before = "ended with exit 0 at ";
    const size_t at = view.find(before);
    if (at == std::string::npos)
        return -1;
    return std::stod(view.substr(at + before.size()));
}

// A loop on the clock lets virtual time pass in steps: it ends once two
// seconds have passed, neither much later (a step too long) nor never.
TEST(ClockLoop, EndsSoonAfterTwoSecondsOfVirtualTime)
{
    for (const char *mode : {"gettime", "gettimeofday"}) {
        const runner::Outcome o = tool_client::run_tool(
            "timeline", {"--schedule", "", "--", fixture("clock-loop"), mode}, std::chrono::seconds(60));
        ASSERT_EQ(o.status(), "exit 0") << o.err;
        const double ms = ended_at_ms(o.out);
        EXPECT_GE(ms, 2000.0) << mode << "\n" << o.out;
        EXPECT_LT(ms, 2200.0) << mode << "\n" << o.out;
    }
}

// Built with explore --build, the loop reads a global between its reads
// of the clock, each read a point: time passes all the same.
TEST(ClockLoop, EndsWhenItsAccessesToSharedMemoryArePointsToo)
{
    char folder[] = "/tmp/clock-loop-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string program = std::string(folder) + "/clock-loop";
    const runner::Outcome built = tool_client::run_tool(
        "explore", {"--build", std::string(FIXTURE_SOURCES) + "/clock-loop.cpp", "-o", program},
        std::chrono::seconds(110));
    ASSERT_EQ(built.status(), "exit 0") << built.err;
    const runner::Outcome o = tool_client::run_tool(
        "explore", {"--json", "--timeout", "20000", "--", program, "gettime"}, std::chrono::seconds(110));
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    const Json j = json_of(o);
    EXPECT_EQ(j["complete"], true) << j.dump(2);
    EXPECT_EQ(outputs_of(j), std::set<std::string>{"2 s passed\\n"});
    std::error_code error;
    std::filesystem::remove_all(folder, error);
}

// An object shared between processes is refused by name under the
// scheduler; natively the program runs as ever.
struct SharedCase {
    const char *name; // what would be wrong if it failed
    const char *mode;
    const char *said;
};

const SharedCase shared_cases[] = {
    {"sharedMutex_RefusedByName", "shared-mutex", "a mutex shared between processes"},
    {"sharedCondition_RefusedByName", "shared-cond", "a condition variable shared between processes"},
    {"sharedReadWriteLock_RefusedByName", "shared-rwlock", "a read-write lock shared between processes"},
    {"sharedSemaphore_RefusedByName", "shared-sem", "a semaphore shared between processes"},
};

class SharedObject : public testing::TestWithParam<SharedCase>
{
};

TEST_P(SharedObject, ExploreExits2WithItsName)
{
    const SharedCase &c = GetParam();
    const runner::Outcome e =
        tool_client::run_tool("explore", {"--", fixture("fork-wait"), c.mode}, std::chrono::seconds(60));
    EXPECT_EQ(e.status(), "exit 2") << e.out << e.err;
    EXPECT_NE(e.err.find(c.said), std::string::npos) << e.err;
    EXPECT_EQ(e.out.find("complete"), std::string::npos) << e.out;
    runner::Options options;
    options.args = {c.mode};
    options.timeout = std::chrono::seconds(30);
    const runner::Outcome native = runner::run(fixture("fork-wait"), options);
    EXPECT_EQ(native.status(), "exit 0") << native.err;
    EXPECT_EQ(native.out, "child\nworker\nchild exited 3\n");
}

INSTANTIATE_TEST_SUITE_P(Objects, SharedObject, testing::ValuesIn(shared_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
