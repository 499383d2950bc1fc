// C11 threads (thrd_*, mtx_*, cnd_*), run as a learner runs the tools on a
// program in C: their calls are the scheduler's points like the POSIX
// ones, so that explore's search reaches every outcome and says complete
// only then, a lock-order deadlock is found with its waits, and timeline
// draws a C11 worker in a lane of its own. The programs are in
// tests/fixtures/ (c11-*.c).

#include "tool_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

namespace
{

using Json = nlohmann::json;

std::string fixture(const std::string &name)
{
    return std::string(FIXTURES) + "/" + name;
}

runner::Outcome run(const std::string &tool, const std::vector<std::string> &args)
{
    return tool_client::run_tool(tool, args, std::chrono::seconds(110));
}

using tool_client::outputs_of;

// The handoff's two outputs: the worker's line before main waits, or
// after; and the worker's int result, carried to thrd_join.
const std::set<std::string> handoff_outputs = {
    "main waits\\nworker hands 42\\nmain got 42\\nworker returned 7\\n",
    "worker hands 42\\nmain got 42\\nworker returned 7\\n"};

TEST(C11Handoff, ExploreReachesBothOrdersAndSaysCompleteOnlyThen)
{
    const auto o = run("explore", {"--json", fixture("c11-handoff")});
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    const Json j = tool_client::json_of(o);
    EXPECT_EQ(j["complete"], true) << j.dump(2);
    EXPECT_GT(j["schedules"].get<int>(), 1) << "the C11 calls were not points";
    EXPECT_EQ(outputs_of(j), handoff_outputs) << j.dump(2);
}

TEST(C11Handoff, TallyFindsNothingThatExploreDidNot)
{
    const Json explored = tool_client::json_of(run("explore", {"--json", fixture("c11-handoff")}));
    const auto o = run("tally", {"--json", "--runs", "400", fixture("c11-handoff")});
    const Json tallied = tool_client::json_of(o);
    const std::set<std::string> reached = outputs_of(explored);
    for (const auto &output : outputs_of(tallied))
        EXPECT_EQ(reached.count(output), 1u) << "tally found what explore did not: " << output;
}

TEST(C11Handoff, TimelineDrawsTheC11WorkerInALaneOfItsOwnUnderItsOwnCalls)
{
    const auto o = run("timeline", {"--schedule", "", fixture("c11-handoff")});
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    EXPECT_NE(o.out.find("(2 threads)"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("w1 (joinable)"), std::string::npos) << o.out;
    for (const char *call : {"thrd_create → w1", "mtx_lock(m1)", "cnd_wait(c1, m1)", "cnd_signal(c1)",
                             "thrd_join(w1)", "returns 7"})
        EXPECT_NE(o.out.find(call), std::string::npos) << call << " is not drawn:\n" << o.out;
}

TEST(C11LockOrder, ExploreFindsTheDeadlockWithEachThreadsWait)
{
    const auto o = run("explore", {"--json", fixture("c11-lock-order")});
    EXPECT_EQ(o.status(), "exit 1") << o.err;
    const Json j = tool_client::json_of(o);
    EXPECT_EQ(j["complete"], true) << j.dump(2);
    const Json waits =
        Json::array({{{"thread", "main"}, {"call", "mtx_lock"}, {"for", "w1"}, {"object", "m2"}},
                     {{"thread", "w1"}, {"call", "mtx_lock"}, {"for", "main"}, {"object", "m1"}}});
    bool found = false;
    for (const auto &row : j["outcomes"])
        found = found || (row["grade"] == "deadlock" && row["deadlock"] == waits);
    EXPECT_TRUE(found) << j.dump(2);
    EXPECT_EQ(outputs_of(j).count("main has a and b\\nworker has b and a\\n"), 1u) << j.dump(2);
    EXPECT_EQ(outputs_of(j).count("worker has b and a\\nmain has a and b\\n"), 1u) << j.dump(2);
}

TEST(C11Calls, EachIsAPointOfTheSearchAndDrawnUnderItsOwnName)
{
    const auto o = run("explore", {"--json", fixture("c11-calls")});
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    const Json j = tool_client::json_of(o);
    EXPECT_EQ(j["complete"], true) << j.dump(2);
    EXPECT_GT(j["schedules"].get<int>(), 1) << j.dump(2);
    EXPECT_EQ(outputs_of(j), std::set<std::string>{"init\\nready 1\\n"}) << j.dump(2);

    const auto line = run("timeline", {"--schedule", "", fixture("c11-calls")});
    EXPECT_EQ(line.status(), "exit 0") << line.err;
    for (const char *call : {"thrd_detach(w1)", "call_once(o1): runs its routine", "mtx_timedlock(m1)",
                             "cnd_broadcast(c1)", "cnd_timedwait(c1, m1)", "woken by w1", "thrd_yield",
                             "mtx_trylock(m1)", "thrd_sleep 10 ms", "thrd_exit(5): the thread ends"})
        EXPECT_NE(line.out.find(call), std::string::npos) << call << " is not drawn:\n" << line.out;
}

} // namespace
