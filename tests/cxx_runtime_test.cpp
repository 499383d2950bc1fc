// The tools on a program that uses the C++ standard library's threads
// (tests/fixtures/cxx-threads.cpp): std::thread, std::mutex,
// std::condition_variable and std::async do their work inside libstdc++,
// and what they do there is the program's own, seen and scheduled as the
// same calls made through the C library are.

#include "tool_client.h"

#include "harness/runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using Json = nlohmann::json;
using tool_client::json_of;

// One fixture program serves every test here; the mode passed as its last argument picks the
// scenario it plays.
const std::string program = std::string(FIXTURES) + "/cxx-threads";

Json explore(const std::string &mode)
{
    // The "--" ends the tool's own options, so what follows it is the program to run and that
    // program's argument.
    const auto o =
        tool_client::run_tool("explore", {"--json", "--", program, mode}, std::chrono::seconds(110));
    return json_of(o);
}

Json tally(const std::string &mode, int runs)
{
    const auto o = tool_client::run_tool(
        "tally", {"--json", "--runs", std::to_string(runs), "--", program, mode}, std::chrono::seconds(120));
    return json_of(o);
}

using tool_client::outputs_of;

// Unlike explore and tally, this hands back the raw outcome, because its tests search the drawn
// text itself.
runner::Outcome timeline(const std::string &schedule, const std::string &mode)
{
    runner::Options options;
    // column_of decodes the drawing as UTF-8, so the locale must let the tool write it that way.
    options.env.try_emplace("LC_ALL", "C.UTF-8");
    options.env.try_emplace("COLUMNS", "300"); // no text in a lane is wrapped
    return tool_client::run_tool("timeline", {"--schedule", schedule, "--", program, mode},
                                 std::chrono::seconds(60), options);
}

// The handoff, with the condition wait at each of its symbol versions: the
// current one, and the one that a program built against an older
// libstdc++ calls.
class CxxHandoff : public testing::TestWithParam<std::string>
{
};

// GoogleTest allows only letters, digits and underscores in a parameter's name, so "older-wait"
// cannot serve as its own.
INSTANTIATE_TEST_SUITE_P(WaitVersions, CxxHandoff, testing::Values("handoff", "older-wait"),
                         [](const testing::TestParamInfo<std::string> &info) {
                             return info.param == "handoff" ? std::string("current") : std::string("older");
                         });

TEST_P(CxxHandoff, MainsConditionWaitIsSeenWithTheMutexItReleases)
{
    const auto o = timeline("", GetParam());
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    // Both lines must name the same c1 and m1: the mutex given up during the wait is tied to the
    // wait that w1 ends.
    EXPECT_NE(o.out.find("pthread_cond_wait(c1, m1): waits on c1 (releases m1)"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("pthread_cond_wait(c1, m1) returns 0, woken by w1"), std::string::npos) << o.out;
}

TEST_P(CxxHandoff, IsCompleteWithoutDeadlockAndReachesWhatPerturbedRunsGive)
{
    const Json searched = explore(GetParam());
    // Completeness comes first: only a search that ran to its end can show that an output it lacks
    // is impossible.
    EXPECT_EQ(searched["complete"], true) << searched.dump(2);
    for (const auto &row : searched["outcomes"]) {
        EXPECT_NE(row["grade"], "deadlock") << row.dump(2);
        EXPECT_EQ(row["ending"]["status"], 0) << row.dump(2);
    }
    // The tools' JSON gives output in escaped form, so each "\\n" here is a backslash and an n,
    // not a line break.
    const std::set<std::string> both = {"sent\\ngot 42\\n", "got 42\\nsent\\n"};
    // Set equality fails both ways, on an order never reached and on an output that should not
    // exist.
    EXPECT_EQ(outputs_of(searched), both) << searched.dump(2);
    const Json perturbed = tally(GetParam(), 3000);
    // With no outcomes the loop below would check nothing and pass.
    ASSERT_FALSE(perturbed["outcomes"].empty()) << perturbed.dump(2);
    for (const auto &out : outputs_of(perturbed))
        EXPECT_EQ(both.count(out), 1u) << "tally gave " << out << ", which explore never reached";
}

TEST(CxxThreads, ALockOrderDeadlockIsFoundWithTheWaitsOfBothThreads)
{
    const Json searched = explore("lock-order");
    EXPECT_EQ(searched["complete"], true) << searched.dump(2);
    bool found = false;
    for (const auto &row : searched["outcomes"]) {
        // Other endings are allowed beside the deadlock. Skipping them also keeps the read of
        // "deadlock" below to rows graded so; on a const Json, operator[] needs the key to exist.
        if (row["grade"] != "deadlock")
            continue;
        std::set<std::string> waits;
        // Each wait becomes one string of thread, call and the thread waited for, such as "w1
        // pthread_mutex_lock w2".
        for (const auto &wait : row["deadlock"])
            waits.insert(wait["thread"].get<std::string>() + " " + wait["call"].get<std::string>() + " " +
                         wait["for"].get<std::string>());
        // The two waits must stand in the same row, since only together do they close the cycle;
        // found then stays true whatever later rows hold.
        found = found || (waits.count("w1 pthread_mutex_lock w2") == 1 &&
                          waits.count("w2 pthread_mutex_lock w1") == 1);
    }
    EXPECT_TRUE(found) << searched.dump(2);
}

TEST(CxxThreads, AnAsyncTaskAndItsFutureGiveTheSearchMoreThanOneSchedule)
{
    const Json perturbed = tally("async", 2000);
    const Json searched = explore("async");
    EXPECT_EQ(searched["complete"], true) << searched.dump(2);
    EXPECT_GT(searched["schedules"].get<int>(), 1) << searched.dump(2);
    const std::set<std::string> reached = outputs_of(searched);
    // The two first lines may swap, but the result comes last in both.
    const std::set<std::string> allowed = {"main\\ntask\\nresult 7\\n", "task\\nmain\\nresult 7\\n"};
    EXPECT_EQ(reached, allowed) << searched.dump(2);
    for (const auto &out : outputs_of(perturbed))
        EXPECT_EQ(reached.count(out), 1u) << "tally gave " << out << ", which explore never reached";
}

// The column, counted in characters, at which part first begins in text.
size_t column_of(const std::string &text, const std::string &part)
{
    // Callers must check for npos before doing arithmetic on the result.
    const size_t at = text.find(part);
    if (at == std::string::npos)
        return at;
    // Columns, not bytes: the lane drawing's box characters take three.
    size_t column = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so each character counts
    // once, at its lead byte. A box character stored as E2 94 82 adds 1: E2 & C0 is C0, while 94
    // and 82 both give 80. Text after that character and a space is at byte 4 but column 2.
    for (size_t i = 0; i < at; i++)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            column++;
    return column;
}

TEST(CxxThreads, TimelineDrawsEachStdThreadInALaneOfItsOwn)
{
    const auto o = timeline("", "lanes");
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    std::istringstream lines(o.out);
    std::string line;
    std::string heading;
    std::vector<std::string> rows;
    // Lines before the heading are dropped; those after it are the rows whose columns are compared
    // with it.
    while (std::getline(lines, line)) {
        if (line.find("virtual ms") != std::string::npos)
            heading = line;
        else if (!heading.empty())
            rows.push_back(line);
    }
    ASSERT_FALSE(heading.empty()) << o.out;
    for (int i = 1; i <= 3; i++) {
        const std::string lane = "w" + std::to_string(i) + " (joinable)";
        const size_t at = column_of(heading, lane);
        // This must stop the test, as npos + 2 would wrap round to column 1 in the comparison
        // below.
        ASSERT_NE(at, std::string::npos) << lane << " has no lane:\n" << o.out;
        bool printed = false;
        // A lane's events are drawn two columns right of where its title begins. A row without the
        // text gives npos, which never equals at + 2.
        for (const auto &row : rows)
            printed = printed || column_of(row, "printf \"worker " + std::to_string(i) + "\"") == at + 2;
        EXPECT_TRUE(printed) << "worker " << i << "'s print is not in its lane:\n" << o.out;
    }
}

TEST(CxxThreads, JthreadsJoinedAtTheirScopesEndAreSearchedInBothOrders)
{
    const Json searched = explore("jthread");
    EXPECT_EQ(searched["complete"], true) << searched.dump(2);
    // Only the workers' lines may swap: both joins are over before main prints.
    const std::set<std::string> both = {"first\\nsecond\\nmain\\n", "second\\nfirst\\nmain\\n"};
    EXPECT_EQ(outputs_of(searched), both) << searched.dump(2);
    for (const auto &row : searched["outcomes"])
        EXPECT_EQ(row["ending"]["status"], 0) << row.dump(2);
}

} // namespace
