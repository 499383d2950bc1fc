// What runs as a thread or the process ends, run as a learner runs the
// tools: thread-specific data destructors (pthread_key_create's and
// tss_create's) that print, and an exit handler that locks and prints, are
// the program's code under the scheduler like any other, so that no run
// stalls, every run prints their lines, and every order of them is
// reached. The programs are in tests/fixtures/ (key-destructor.c,
// exit-handler.c).

#include "tool_client.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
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

// The destructors' lines in each of their orders, then main's.
std::set<std::string> destructor_outputs()
{
    std::vector<std::string> lines = {"destructor of w1\\n", "destructor of w2\\n", "destructor of w3\\n"};
    std::set<std::string> outputs;
    do {
        outputs.insert(lines[0] + lines[1] + lines[2] + "main is done\\n");
    } while (std::next_permutation(lines.begin(), lines.end()));
    return outputs;
}

TEST(KeyDestructor, ExploreCompletesWithoutAStallAndEveryRunPrintsEachDestructorsLine)
{
    const auto o = run("explore", {"--json", "--timeout", "5000", fixture("key-destructor")});
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    const Json j = tool_client::json_of(o);
    EXPECT_EQ(j["complete"], true) << j.dump(2);
    for (const auto &row : j["outcomes"])
        EXPECT_EQ(row["ending"]["timed_out"], false) << row.dump(2);
    EXPECT_EQ(outputs_of(j), destructor_outputs()) << j.dump(2);
}

TEST(KeyDestructor, TimelineDrawsTheDestructorsPrintInItsThreadsLane)
{
    const auto o = run("timeline", {"--schedule", "", fixture("key-destructor")});
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    EXPECT_NE(o.out.find("(4 threads)"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("printf \"destructor of"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("ended with exit 0"), std::string::npos) << o.out;
}

TEST(ExitHandler, ExploreReachesTheWorkerBeforeDuringAndAfterTheHandlerAndSaysComplete)
{
    const auto o = run("explore", {"--json", "--timeout", "5000", fixture("exit-handler")});
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    const Json j = tool_client::json_of(o);
    EXPECT_EQ(j["complete"], true) << j.dump(2);
    const std::set<std::string> expected = {"main\\ngoodbye\\n", "worker\\nmain\\ngoodbye\\n",
                                            "main\\nworker\\ngoodbye\\n", "main\\ngoodbye\\nworker\\n"};
    EXPECT_EQ(outputs_of(j), expected) << j.dump(2);
}

} // namespace
