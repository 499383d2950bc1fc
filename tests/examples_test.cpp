// The examples of docs/your-own-program.md, seen as the page shows them:
// the lock-order deadlock and the lost wake-up found by every exploration,
// with the waits that the page names, and drawn by timeline --schedule;
// the counter raced on without a lock, which explore cannot see; and the
// C++ handoff, which no order deadlocks. Only under the probe's controlled
// scheduler: a free run of the first two can hang. And the first two
// mended as the page says (tests/fixtures/), the lost wake-up explored
// with spurious wake-ups and without.

#include "tool_client.h"

#include "harness/runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace
{

using Json = nlohmann::json;

std::string example(const std::string &name)
{
    return std::string(EXAMPLES) + "/" + name;
}

runner::Outcome run_tool(const std::string &tool, const std::vector<std::string> &args)
{
    return tool_client::run_tool(tool, args, std::chrono::seconds(60));
}

using tool_client::json_of;

// explore --json on a program, with these options before it.
Json explored(const std::string &path, std::vector<std::string> options, const std::string &status)
{
    options.insert(options.begin(), "--json");
    options.emplace_back("--");
    options.push_back(path);
    const auto o = run_tool("explore", options);
    EXPECT_EQ(o.status(), status) << o.err;
    return json_of(o);
}

Json wait(const char *thread, const char *call, const char *holder, const char *object)
{
    return {{"thread", thread},
            {"call", call},
            {"for", holder != nullptr ? Json(holder) : Json(nullptr)},
            {"object", object}};
}

// ---- The two that deadlock ----

struct Deadlocking {
    const char *name;
    const char *example;
    const char *schedule;           // the shortest that deadlocks
    Json waits;                     // the deadlock's, one per thread still alive
    std::set<std::string> finished; // what the schedules that end print
    std::vector<std::string> drawn; // what timeline's drawing of the deadlock shows, in this order
};

const Deadlocking deadlocking[] = {
    // main locks b and w1 locks a: main waits for a (m2), w1 for b (m1).
    {"lock_order",
     "lock-order",
     "main w1",
     Json::array(
         {wait("main", "pthread_mutex_lock", "w1", "m2"), wait("w1", "pthread_mutex_lock", "main", "m1")}),
     {"main has b and a\\nworker has a and b\\n", "worker has a and b\\nmain has b and a\\n"},
     {}},
    // w1 signals and ends before main waits: main waits alone, for ever.
    {"lost_wakeup",
     "lost-wakeup",
     "w1",
     Json::array({wait("main", "pthread_cond_wait", nullptr, "c1")}),
     {"worker: done\\nmain: woken\\n"},
     {"puts \"worker: done\"", "pthread_cond_signal", "pthread_cond_wait"}},
};

class ExampleDeadlock : public testing::TestWithParam<Deadlocking>
{
};

TEST_P(ExampleDeadlock, EveryExplorationFindsItWithTheWaitsThatThePageNames)
{
    const Deadlocking &c = GetParam();
    long schedules = -1;
    // The search is complete, whatever the order in which its runs end.
    for (const char *jobs : {"1", "4", "32"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        const Json j = explored(example(c.example), {"--jobs", jobs}, "exit 1");
        EXPECT_EQ(j["complete"], true) << j["cut"];
        EXPECT_EQ(j["graded_as"], nullptr);
        if (schedules < 0)
            schedules = j["schedules"].get<long>();
        EXPECT_EQ(j["schedules"], schedules) << "another number of schedules in another exploration";
        int deadlocks = 0;
        std::set<std::string> finished;
        for (const auto &row : j["outcomes"]) {
            if (row["grade"] == "deadlock") {
                deadlocks++;
                EXPECT_EQ(row["schedule"], c.schedule);
                EXPECT_EQ(row["deadlock"], c.waits);
                EXPECT_EQ(row["ending"]["status"], 99) << "the probe ends a deadlocked run with 99";
                EXPECT_EQ(row["stdout"], "") << "a deadlocked run's buffer is never written";
                EXPECT_LT(row["count"].get<long>(), schedules) << "some schedules end well";
            } else {
                EXPECT_EQ(row["grade"], "ungraded") << row.dump(2);
                EXPECT_EQ(row["ending"]["status"], 0) << row.dump(2);
                finished.insert(row["stdout"].get<std::string>());
            }
        }
        EXPECT_EQ(deadlocks, 1) << j.dump(2);
        EXPECT_EQ(finished, c.finished);
    }
}

TEST_P(ExampleDeadlock, TimelineDrawsTheScheduleThatReachesIt)
{
    const Deadlocking &c = GetParam();
    const auto o = run_tool("timeline", {"--schedule", c.schedule, "--", example(c.example)});
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    EXPECT_NE(o.out.find("ended with exit 99"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("deadlock"), std::string::npos) << o.out;
    for (const auto &w : c.waits)
        EXPECT_NE(o.out.find(w["object"].get<std::string>()), std::string::npos)
            << "the drawing does not name " << w["object"] << ":\n"
            << o.out;
    EXPECT_NE(o.out.find("standard output: nothing"), std::string::npos) << o.out;
    size_t at = 0;
    for (const auto &shown : c.drawn) {
        at = o.out.find(shown, at);
        ASSERT_NE(at, std::string::npos) << shown << " is not drawn, or not in its order:\n" << o.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleDeadlock, testing::ValuesIn(deadlocking),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ExampleLostWakeup, WithSpuriousWakeUpsTheDeadlockStaysAndMainCanWakeBeforeTheWorkerIsDone)
{
    const Json plain = explored(example("lost-wakeup"), {}, "exit 1");
    const Json spurious = explored(example("lost-wakeup"), {"--spurious", "1"}, "exit 1");
    EXPECT_EQ(spurious["complete"], true);
    EXPECT_GT(spurious["schedules"].get<long>(), plain["schedules"].get<long>());
    bool deadlock = false;
    bool woken_early = false;
    for (const auto &row : spurious["outcomes"]) {
        deadlock = deadlock || (row["grade"] == "deadlock" && row["schedule"] == "w1" &&
                                row["deadlock"] == deadlocking[1].waits);
        // main's wait returns unsignalled before the worker has done its work.
        woken_early = woken_early || (row["schedule"] == "main main~" && row["ending"]["status"] == 0 &&
                                      row["stdout"] == "main: woken\\nworker: done\\n");
    }
    EXPECT_TRUE(deadlock) << spurious.dump(2);
    EXPECT_TRUE(woken_early) << spurious.dump(2);
}

// ---- Each mended ----

TEST(ExampleMended, LocksTakenInOneOrderDeadlockInNoOrderOfTheCalls)
{
    const Json j = explored(std::string(FIXTURES) + "/ordered-locks", {}, "exit 0");
    EXPECT_EQ(j["complete"], true);
    std::set<std::string> finished;
    for (const auto &row : j["outcomes"]) {
        EXPECT_EQ(row["grade"], "ungraded") << row.dump(2);
        finished.insert(row["stdout"].get<std::string>());
    }
    EXPECT_EQ(finished, (std::set<std::string>{"main has a and b\\nworker has a and b\\n",
                                               "worker has a and b\\nmain has a and b\\n"}));
}

TEST(ExampleMended, AFlagTestedInALoopLosesNoWakeUpWithSpuriousWakeUpsOrWithout)
{
    const std::string mended = std::string(FIXTURES) + "/flagged-wakeup";
    long before = 0;
    for (const char *spurious : {"0", "1", "2"}) {
        SCOPED_TRACE(std::string("--spurious ") + spurious);
        const Json j = explored(mended, {"--spurious", spurious}, "exit 0");
        EXPECT_EQ(j["complete"], true);
        ASSERT_EQ(j["outcomes"].size(), 1u) << j.dump(2);
        EXPECT_EQ(j["outcomes"][0]["grade"], "ungraded");
        EXPECT_EQ(j["outcomes"][0]["stdout"], "worker: done\\nmain: woken\\n");
        EXPECT_GT(j["schedules"].get<long>(), before) << "spurious wake-ups are more choices";
        before = j["schedules"].get<long>();
    }
    // The order that loses the wake-up without the flag: the worker signals
    // and ends before main waits.
    const Json j = explored(mended, {"--replay", "w1"}, "exit 0");
    ASSERT_EQ(j["outcomes"].size(), 1u) << j.dump(2);
    EXPECT_EQ(j["outcomes"][0]["stdout"], "worker: done\\nmain: woken\\n");
}

// ---- The counter, raced on between the calls ----

TEST(ExampleCounter, ExploreSeesOneOutcomeInEverySchedule)
{
    const Json j = explored(example("unlocked-counter"), {}, "exit 0");
    EXPECT_EQ(j["complete"], true);
    EXPECT_GT(j["schedules"].get<long>(), 1) << "the two workers' calls have orders to explore";
    ASSERT_EQ(j["outcomes"].size(), 1u) << "explore saw the race: " << j.dump(2);
    EXPECT_EQ(j["outcomes"][0]["count"], j["schedules"]);
    EXPECT_EQ(j["outcomes"][0]["stdout"], "counted 200000 of 200000 additions\\n");
    EXPECT_EQ(j["outcomes"][0]["ending"]["status"], 0);
}

// ---- The C++ handoff ----

TEST(ExampleHandoff, NoOrderDeadlocksAndTheWorkersLineCanComeInsideMains)
{
    const Json j = explored(example("handoff"), {}, "exit 0");
    EXPECT_EQ(j["complete"], true) << j["cut"];
    std::set<std::string> finished;
    for (const auto &row : j["outcomes"]) {
        EXPECT_EQ(row["grade"], "ungraded") << row.dump(2);
        EXPECT_EQ(row["ending"]["status"], 0) << row.dump(2);
        finished.insert(row["stdout"].get<std::string>());
    }
    // main's line is three output calls: the worker's can come between them.
    EXPECT_EQ(finished,
              (std::set<std::string>{"worker: sent\\nmain: got 42\\n", "main: got 42\\nworker: sent\\n",
                                     "main: got worker: sent\\n42\\n", "main: got 42worker: sent\\n\\n"}));
}

TEST(ExampleHandoff, TimelineDrawsTheWaitItsSignalAndTheFlushAtTheEnd)
{
    const auto o = run_tool("timeline", {"--schedule", "", "--", example("handoff")});
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    size_t at = 0;
    for (const char *shown :
         {"pthread_create", "pthread_cond_wait(c1, m1): waits on c1", "pthread_cond_signal(c1)",
          "fwrite \"worker: sent\"", "returns 0, woken by w1", "fwrite \"main: got \"", "fwrite \"42\"",
          "putc \"\\n\"", "pthread_join(w1)", "fflush(stdout)", "writes out 26 bytes"}) {
        at = o.out.find(shown, at);
        ASSERT_NE(at, std::string::npos) << shown << " is not drawn, or not in its order:\n" << o.out;
    }
}

} // namespace
