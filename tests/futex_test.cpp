// The probe's model of a futex word, through explore and the record: the
// C++20 waits (std::latch, std::barrier, std::counting_semaphore,
// std::atomic wait and notify), which the C++ library inlines into the
// program as syscall(SYS_futex, ...) after a few sched_yield calls, and a
// C program that makes the futex calls itself. The fixtures are
// tests/fixtures/cxx-waits.cpp and tests/fixtures/futex-word.c.

#include "tool_client.h"

#include "harness/probe_client.h"
#include "harness/recording.h"
#include "harness/runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

namespace
{

using Json = nlohmann::json;
using tool_client::json_of;

std::string fixture(const std::string &name)
{
    return std::string(FIXTURES) + "/" + name;
}

Json explore(const std::string &program, const std::string &mode)
{
    const runner::Outcome o =
        tool_client::run_tool("explore", {"--json", "--", fixture(program), mode}, std::chrono::seconds(110));
    EXPECT_EQ(o.status(), "exit 0") << program << " " << mode << ": " << o.err;
    return json_of(o);
}

using tool_client::outputs_of;

std::string show(const std::set<std::string> &outputs)
{
    std::string text;
    for (const auto &o : outputs)
        text += "\n    " + o;
    return text;
}

// A program whose search must end complete, every run exiting 0 (no abort
// of the C++ library, no deadlock), with every outcome that tally finds in
// perturbed runs.
struct Search {
    const char *name;
    const char *program;
    const char *mode;
};

const Search searches[] = {
    {"latch_WaitsForBothCountDownsWithoutAbortOrFalseDeadlock", "cxx-waits", "latch"},
    {"barrier_BothPhasesMeetWithoutAbortOrFalseDeadlock", "cxx-waits", "barrier"},
    {"semaphore_AcquireWaitsForTheRelease", "cxx-waits", "semaphore"},
    {"atomic_WaitEndsAtTheNotify", "cxx-waits", "atomic"},
    {"futexWord_AWaitOnAChangedWordReturnsEagainNotADeadlock", "futex-word", "wait"},
    {"futexWord_BitsetAndPrivateVariantsModelledAsThePlainOnes", "futex-word", "bitset"},
};

class FutexSearch : public testing::TestWithParam<Search>
{
};

TEST_P(FutexSearch, CompleteEveryRunEndsWellAndTallyFindsNothingElse)
{
    const Search &c = GetParam();
    const Json j = explore(c.program, c.mode);
    EXPECT_EQ(j["complete"], true) << j.dump(2);
    for (const auto &row : j["outcomes"]) {
        EXPECT_TRUE(row["deadlock"].is_null()) << row.dump(2);
        EXPECT_EQ(row["ending"]["status"], 0) << row.dump(2);
    }
    const std::set<std::string> explored = outputs_of(j);
    runner::Options options;
    options.args = {"--json",           "--runs", std::to_string(probe::scaled_runs(2000)),
                    "--seed",           "1",      "--",
                    fixture(c.program), c.mode};
    options.timeout = std::chrono::seconds(110);
    const Json tally = json_of(runner::run(runner::program_path("tally"), options));
    for (const auto &found : outputs_of(tally))
        EXPECT_EQ(explored.count(found), 1u)
            << "tally found\n    " << found << "\nwhich explore did not:" << show(explored);
}

INSTANTIATE_TEST_SUITE_P(Waits, FutexSearch, testing::ValuesIn(searches),
                         [](const auto &info) { return std::string(info.param.name); });

// The outcomes that only the model's EAGAIN gives, and the futex_wait's
// return in the record, with its word named.
TEST(FutexWord, wait_TheWaiterGetsEagainWhenTheWordHasAlreadyChanged)
{
    const Json j = explore("futex-word", "wait");
    EXPECT_EQ(outputs_of(j),
              (std::set<std::string>{"main looks\\nmain waits\\nwoken\\n",
                                     "main looks\\nmain waits\\nEAGAIN\\n", "main looks\\nno wait\\n"}));
    std::string schedule;
    for (const auto &row : j["outcomes"])
        if (row["stdout"] == "main looks\\nmain waits\\nEAGAIN\\n")
            schedule = row["schedule"].get<std::string>();
    ASSERT_FALSE(schedule.empty()) << j.dump(2);

    probe::Scratch record(".record");
    runner::Options options;
    options.args = {"wait"};
    probe::Settings settings;
    settings.record = record.path();
    probe::apply(options, settings);
    options.env["PROBE_SCHEDULER"] = "timed";
    options.env["PROBE_SCHEDULE"] = schedule;
    const runner::Outcome o = runner::run(fixture("futex-word"), options);
    EXPECT_EQ(o.out, "main looks\nmain waits\nEAGAIN\n") << o.err;
    bool returned = false;
    for (const auto &e : recording::read(record.path())) {
        if (e.thread == "main" && e.event == "enter" && e.subject == "futex_wait") {
            EXPECT_EQ(e.field("object"), "f1");
        }
        if (e.thread == "main" && e.event == "return" && e.subject == "futex_wait") {
            EXPECT_EQ(e.field("rc"), "-1");
            EXPECT_EQ(e.field("errno"), std::to_string(EAGAIN));
            returned = true;
        }
    }
    EXPECT_TRUE(returned) << "no futex_wait of main's recorded";
}

TEST(FutexWord, timeout_AWaitThatNobodyWakesTimesOutInVirtualTime)
{
    const Json j = explore("futex-word", "timeout");
    EXPECT_EQ(j["complete"], true);
    ASSERT_EQ(j["outcomes"].size(), 1u) << j.dump(2);
    EXPECT_EQ(j["outcomes"][0]["stdout"], "timed out\\n");
    EXPECT_EQ(j["outcomes"][0]["virtual_ms"], 10) << j.dump(2);
}

// Every other system call goes to the kernel unchanged, its errno with it,
// free and under the scheduler.
TEST(FutexWord, other_SystemCallsOtherThanTheFutexPassThroughWithTheirErrno)
{
    for (bool scheduled : {false, true}) {
        runner::Options options;
        options.args = {"other"};
        probe::Settings settings;
        probe::apply(options, settings);
        if (scheduled)
            options.env["PROBE_SCHEDULER"] = "timed";
        const runner::Outcome o = runner::run(fixture("futex-word"), options);
        EXPECT_EQ(o.out, "getpid: same\nclose(-1): -1, EBADF\n") << scheduled << o.err;
        EXPECT_EQ(o.status(), "exit 0");
    }
}

// One run of futex-word under the scheduler, with its record.
struct Recorded {
    runner::Outcome outcome;
    std::vector<recording::Event> events;
};

Recorded scheduled_run(const std::string &mode, const std::string &schedule)
{
    probe::Scratch record(".record");
    runner::Options options;
    options.args = {mode};
    probe::Settings settings;
    settings.record = record.path();
    probe::apply(options, settings);
    options.env["PROBE_SCHEDULER"] = "timed";
    options.env["PROBE_SCHEDULE"] = schedule;
    Recorded r;
    r.outcome = runner::run(fixture("futex-word"), options);
    r.events = recording::read(record.path());
    return r;
}

// Two threads wait on the word and main wakes one of them: which one is a
// choice, the one that waited longest by default, and a schedule picks the
// other.
TEST(FutexWord, two_WhichWaiterAWakeOfOneWakesIsAChoiceThatAScheduleMakes)
{
    const Recorded first = scheduled_run("two", "");
    ASSERT_EQ(first.outcome.out, "w1 woken\nw2 woken\n") << first.outcome.err;
    std::string prefix;
    bool found = false;
    for (const auto &e : first.events) {
        if (e.event != "choose")
            continue;
        if (e.field("kind") == "signal") {
            EXPECT_EQ(e.field("among"), "w1,w2");
            found = true;
            break;
        }
        prefix += e.subject + " ";
    }
    ASSERT_TRUE(found) << "no choice of the waiter to wake recorded";
    const Recorded other = scheduled_run("two", prefix + ">w2");
    EXPECT_EQ(other.outcome.out, "w2 woken\nw1 woken\n") << other.outcome.err;
}

// timeline draws each futex wait in its thread's lane, with its word, and
// the thread whose wake ended it.
TEST(FutexWord, two_TimelineShowsTheWaitsOnTheWordAndWhoWokeThem)
{
    const runner::Outcome o = tool_client::run_tool(
        "timeline", {"--schedule", "", "--", fixture("futex-word"), "two"}, std::chrono::seconds(60));
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    for (const char *said :
         {"futex_wait(f1): waits for f1", "futex_wake(f1)", "futex_wait(f1) returns 0, woken"})
        EXPECT_NE(o.out.find(said), std::string::npos) << said << " in\n" << o.out;
}

// A thread that spins on sched_yield lets every other thread go first, so
// that the first schedule ends.
TEST(FutexWord, yield_ASpinOnSchedYieldLetsTheOtherThreadGoFirst)
{
    const Recorded r = scheduled_run("yield", "");
    EXPECT_EQ(r.outcome.out, "main saw the word set\n") << r.outcome.err;
    EXPECT_EQ(r.outcome.status(), "exit 0");
    int yields = 0;
    for (const auto &e : r.events)
        yields += e.thread == "main" && e.event == "enter" && e.subject == "sched_yield" ? 1 : 0;
    EXPECT_EQ(yields, 1);
}

// A futex operation that the model does not know is refused under the
// scheduler, and goes to the kernel in a free run.
TEST(FutexWord, requeue_AnOperationTheModelDoesNotKnowIsRefusedUnderTheScheduler)
{
    const Recorded refused = scheduled_run("requeue", "");
    EXPECT_EQ(refused.outcome.status(), "exit 125");
    EXPECT_NE(refused.outcome.err.find("probe: a futex operation"), std::string::npos) << refused.outcome.err;
    runner::Options options;
    options.args = {"requeue"};
    probe::Settings settings;
    probe::apply(options, settings);
    const runner::Outcome free_run = runner::run(fixture("futex-word"), options);
    EXPECT_EQ(free_run.out, "requeue: 0\n");
}

} // namespace
