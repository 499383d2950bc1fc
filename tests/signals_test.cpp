// Signals through the tools: a handler that posts a semaphore while the
// threads send each other signals at moments of their own
// (tests/fixtures/signal-posts.c), where a signal can interrupt a thread
// inside the probe's own work; and a signal caught during a condition
// wait, an alarm during a sleep, and a semaphore that only an alarm's
// handler posts (signal-cond-wait.c, alarm-sleep.c, alarm-post.c), what
// alarm returns (alarm-left.c), and a semaphore wait that a signal
// interrupts (signal-sem-wait.c), and a join (signal-join.c); signals that
// the process sends itself: a kill whose handler posts a semaphore
// (signal-kill-post.c), a kill that only a worker does not block
// (signal-blocked-main.c), a sigqueue whose value the handler reads
// (signal-queue-value.c), signals held while every thread blocks them
// (signal-pending-unblock.c), a kill that either thread may take
// (signal-either.c) or that a worker not yet begun may take
// (signal-unbegun.c), an alarm that main blocks (alarm-blocked-main.c);
// a POSIX timer whose handler posts a semaphore (timer-post.c); and
// getitimer (timer-read.c). tally and timeline
// must give what the program gives natively; so must explore, whose
// scheduler takes these signals at the threads' turns and runs the alarm
// on its virtual clock: every order gives the native output, and the
// search is complete. No tool leaves a run behind.

#include "tool_client.h"

#include "harness/probe_client.h"
#include "harness/runner.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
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

// A program's output as timeline shows it under "standard output:", each
// line indented by two spaces.
std::string indented(const std::string &text)
{
    std::string out;
    bool line_start = true;
    for (const char c : text) {
        if (line_start)
            out += "  ";
        out += c;
        line_start = c == '\n';
    }
    return out;
}

// A handler's sem_post that interrupts its own thread inside the probe
// (holding the table of objects, say) must not wait for the interrupted
// code: a run that hangs there is killed at tally's time limit, and tally
// then exits 1.
TEST(SignalPosts, HandlersPostingASemaphoreNeverHangARunUnderTally)
{
    const std::string mark = "signal-posts-" + std::to_string(getpid());
    runner::Options native_options;
    native_options.args = {mark};
    const runner::Outcome native = runner::run(fixture("signal-posts"), native_options);
    ASSERT_EQ(native.status(), "exit 0") << native.err;
    ASSERT_EQ(native.out, "handlers ran: yes\nposts failed: 0\n");

    const runner::Outcome o = tool_client::run_tool(
        "tally",
        {"--json", "--runs", std::to_string(probe::scaled_runs(600)), "--perturb", "all", "--timeout",
         "20000", "--seed", "1", "--", fixture("signal-posts"), mark},
        std::chrono::seconds(110));
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    const Json j = json_of(o);
    EXPECT_EQ(outputs_of(j), (std::set<std::string>{escaped(native.out)})) << j.dump(2);
    EXPECT_FALSE(running_with(mark)) << "a run of the fixture was left running";
}

// A program with a signal, what it prints natively, and the rows that
// timeline must draw.
struct SignalCase {
    const char *name; // what would be wrong if the case failed
    const char *fixture;
    const char *native;
    std::vector<std::string> drawn;
};

const SignalCase signal_cases[] = {
    {"condWait_TheHandlerRunsInTheWaitWhichGoesOnWaiting",
     "signal-cond-wait",
     "worker woken\nSIGUSR1 caught during the wait: yes\n",
     {"sigaction(SIGUSR1)", "pthread_kill(w1, SIGUSR1)", "SIGUSR1 arrives: its handler starts",
      "the handler of SIGUSR1 returns"}},
    {"alarmSleep_TheAlarmEndsTheSleepEarly",
     "alarm-sleep",
     "alarm caught: yes\nsleep returned early: yes\n",
     {"alarm(1 s)", "sleep 2 s", "SIGALRM arrives: its handler starts"}},
    {"alarmPost_OnlyTheHandlersPostEndsTheWaitAndIsNoDeadlock",
     "alarm-post",
     "posted by the alarm's handler\n",
     {"signal(SIGALRM)", "alarm(1 s)", "SIGALRM arrives: its handler starts", "sem_post(s1)"}},
    {"alarmLeft_AlarmReturnsTheSecondsLeftAndAlarmZeroCancels",
     "alarm-left",
     "alarm(2) after alarm(5): 5\nalarm(0) after alarm(2): 2\nsignals during sleep(3): 0, left 0\n"
     "signals during sleep(2): 1, left 1\n",
     {"alarm(5 s)", "alarm(2 s)", "alarm(0): no alarm", "setitimer 300 ms",
      "SIGALRM arrives: its handler starts"}},
    {"semWait_TheHandlerRunsAndTheInterruptedWaitIsWaitedAgain",
     "signal-sem-wait",
     "worker took the post\nSIGUSR1 caught: yes\n",
     {"pthread_kill(w1, SIGUSR1)", "sem_post(s1)"}},
    {"join_TheHandlerRunsInTheJoinWhichGoesOnWaiting",
     "signal-join",
     "join returned 0\nSIGUSR1 caught: yes\n",
     {"pthread_kill(main, SIGUSR1)", "SIGUSR1 arrives: its handler starts",
      "the handler of SIGUSR1 returns"}},
    {"killPost_TheHandlerOfAKillToTheOwnProcessPostsTheWaitedSemaphore",
     "signal-kill-post",
     "posted by the handler\n",
     {"kill(pid ", "SIGUSR1 arrives: its handler starts", "sem_post(s1)", "the handler of SIGUSR1 returns"}},
    {"blockedMain_AKillGoesOnlyToTheThreadThatDoesNotBlockIt",
     "signal-blocked-main",
     "handled on the worker: yes\n",
     {"pthread_sigmask(SIG_BLOCK SIGUSR1)", "pthread_sigmask(SIG_UNBLOCK SIGUSR1)", "kill(pid ",
      "SIGUSR1 arrives: its handler starts", "sem_post(s2)"}},
    {"queueValue_TheHandlerOfASigqueueSeesItsValueAndCode",
     "signal-queue-value",
     "value 42, sent by sigqueue: yes, on main: yes\n",
     {"sigqueue(pid ", "SIGUSR1 arrives: its handler starts", "sem_post(s1)"}},
    {"pendingUnblock_BlockedSignalsWaitUntilTheUnblockAndRunBeforeItReturns",
     "signal-pending-unblock",
     "caught before the unblock: none\ncaught by its return: SIGUSR1 SIGUSR2\n",
     {"pthread_sigmask(SIG_BLOCK SIGUSR1 SIGUSR2)", "raise(SIGUSR2)",
      "pthread_sigmask(SIG_UNBLOCK SIGUSR1 SIGUSR2)", "SIGUSR1 arrives: its handler starts",
      "SIGUSR2 arrives: its handler starts"}},
    {"alarmBlockedMain_TheAlarmGoesToTheThreadThatDoesNotBlockIt",
     "alarm-blocked-main",
     "SIGALRM handled on the worker: yes\n",
     {"pthread_sigmask(SIG_BLOCK SIGALRM)", "alarm(1 s)", "SIGALRM arrives: its handler starts",
      "sem_post(s1)"}},
    {"timerPost_APosixTimersSignalRunsOnTheVirtualClockWithItsValueAndCode",
     "timer-post",
     "three posts by the timer's handler, value 7, code SI_TIMER: yes\n"
     "interval 200 ms, left at most 200 ms: yes\n",
     {"timer_create", "timer_settime 200 ms", "SIGUSR1 arrives: its handler starts", "sem_post(s1)",
      "timer_gettime", "timer_delete"}},
    {"timerRead_GetitimerReadsTheTimerThatSetitimerArmed",
     "timer-read",
     "armed, left at most 5 s: yes\nleft after sleep(1): 4 s\ndisarmed: yes\n",
     {"setitimer 5000 ms", "getitimer", "setitimer 0 ms"}},
};

class Signals : public testing::TestWithParam<SignalCase>
{
  protected:
    static std::string mark()
    {
        return std::string("signals-test-") + std::to_string(getpid()) + "-" + GetParam().name;
    }
};

TEST_P(Signals, NativeOutputUnderTallyAndNothingLeftBehind)
{
    const SignalCase &c = GetParam();
    runner::Options native_options;
    native_options.args = {mark()};
    const runner::Outcome native = runner::run(fixture(c.fixture), native_options);
    ASSERT_EQ(native.out, c.native) << native.err;
    ASSERT_EQ(native.status(), "exit 0");
    const runner::Outcome o = tool_client::run_tool(
        "tally",
        {"--json", "--runs", "20", "--timeout", "20000", "--seed", "1", "--", fixture(c.fixture), mark()},
        std::chrono::seconds(110));
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    EXPECT_EQ(outputs_of(json_of(o)), (std::set<std::string>{escaped(c.native)}));
    EXPECT_FALSE(running_with(mark())) << "a run was left running";
}

TEST_P(Signals, ExploreGivesOnlyTheNativeOutputAndIsComplete)
{
    const SignalCase &c = GetParam();
    const runner::Outcome o =
        tool_client::run_tool("explore", {"--json", "--timeout", "20000", "--", fixture(c.fixture), mark()},
                              std::chrono::seconds(110));
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    const Json j = json_of(o);
    EXPECT_EQ(j["complete"], true) << j.dump(2);
    ASSERT_FALSE(j["outcomes"].empty()) << j.dump(2);
    for (const auto &row : j["outcomes"]) {
        EXPECT_EQ(row["stdout"], escaped(c.native)) << row.dump(2);
        EXPECT_TRUE(row["deadlock"].is_null()) << row.dump(2);
        EXPECT_TRUE(row["unseen"].empty()) << row.dump(2);
    }
    EXPECT_FALSE(running_with(mark())) << "a run was left running";
}

TEST_P(Signals, TimelineDrawsTheSendingTheDeliveryAndTheHandler)
{
    const SignalCase &c = GetParam();
    runner::Options plain;
    plain.env["NO_COLOR"] = "1";
    const runner::Outcome o = tool_client::run_tool("timeline", {"--", fixture(c.fixture), mark()},
                                                    std::chrono::seconds(110), plain);
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    for (const auto &row : c.drawn)
        EXPECT_NE(o.out.find(row), std::string::npos) << "no row " << row << " in\n" << o.out;
    EXPECT_FALSE(running_with(mark())) << "a run was left running";
}

// Under the scheduler (one schedule, the first choice everywhere), timeline
// draws the same sending, delivery and handler, sees all of the run, and
// gives the native output.
TEST_P(Signals, TimelineUnderTheSchedulerDrawsThemAndSeesAllOfTheRun)
{
    const SignalCase &c = GetParam();
    runner::Options plain;
    plain.env["NO_COLOR"] = "1";
    const runner::Outcome o = tool_client::run_tool(
        "timeline", {"--schedule", "", "--", fixture(c.fixture), mark()}, std::chrono::seconds(110), plain);
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    for (const auto &row : c.drawn)
        EXPECT_NE(o.out.find(row), std::string::npos) << "no row " << row << " in\n" << o.out;
    EXPECT_EQ(o.out.find("did not see"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("deadlock"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("standard output:\n" + indented(c.native)), std::string::npos) << o.out;
    EXPECT_FALSE(running_with(mark())) << "a run was left running";
}

// A signal that the process sends itself, which neither thread blocks,
// may run its handler on either: explore finds both and calls the search
// complete; tally's runs give one of the two. The worker may be waiting
// in a join's thread (signal-either.c) or not have begun yet
// (signal-unbegun.c).
class SignalTakers : public testing::TestWithParam<const char *>
{
};

TEST_P(SignalTakers, EitherThreadMayTakeAKillAndExploreFindsBoth)
{
    const std::string program = fixture(GetParam());
    const std::set<std::string> both = {escaped("handled on main\n"), escaped("handled on the worker\n")};
    const std::string mark = std::string("signal-takers-") + std::to_string(getpid()) + "-" + GetParam();
    const runner::Outcome e = tool_client::run_tool(
        "explore", {"--json", "--timeout", "20000", "--", program, mark}, std::chrono::seconds(110));
    EXPECT_EQ(e.status(), "exit 0") << e.err;
    const Json j = json_of(e);
    EXPECT_EQ(j["complete"], true) << j.dump(2);
    EXPECT_EQ(outputs_of(j), both) << j.dump(2);
    for (const auto &row : j["outcomes"])
        EXPECT_TRUE(row["unseen"].empty()) << row.dump(2);
    const runner::Outcome t = tool_client::run_tool(
        "tally", {"--json", "--runs", "20", "--timeout", "20000", "--seed", "1", "--", program, mark},
        std::chrono::seconds(110));
    EXPECT_EQ(t.status(), "exit 0") << t.err;
    const std::set<std::string> seen = outputs_of(json_of(t));
    EXPECT_FALSE(seen.empty());
    EXPECT_TRUE(std::includes(both.begin(), both.end(), seen.begin(), seen.end())) << json_of(t).dump(2);
    EXPECT_FALSE(running_with(mark)) << "a run was left running";
}

INSTANTIATE_TEST_SUITE_P(Programs, SignalTakers, testing::Values("signal-either", "signal-unbegun"),
                         [](const auto &info) {
                             std::string name = info.param;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

// Under the scheduler, the alarm falls due on the virtual clock: timeline
// draws its handler at one second of virtual time, posting the semaphore
// that main waits for, and calls the wait no deadlock.
TEST(SignalsScheduled, TimelineRunsTheAlarmsHandlerAtItsVirtualTimeAndNoDeadlock)
{
    runner::Options plain;
    plain.env["NO_COLOR"] = "1";
    const runner::Outcome o = tool_client::run_tool(
        "timeline", {"--schedule", "", "--", fixture("alarm-post")}, std::chrono::seconds(110), plain);
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    EXPECT_NE(o.out.find("1000.000  ● SIGALRM arrives: its handler starts"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("posted by the alarm's handler"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("deadlock"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("armed a timer"), std::string::npos) << o.out;
}

INSTANTIATE_TEST_SUITE_P(Programs, Signals, testing::ValuesIn(signal_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
