// Nothing left behind: explore and timeline, stopped in the middle of a
// run that would go on for a minute (blocks spins computes without end),
// leave no process of the program's running, whether the tool is sent
// SIGTERM or is killed outright (SIGKILL, as the kernel's out-of-memory
// killer ends a process).

#include "tool_client.h"

#include "harness/runner.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace
{

namespace fs = std::filesystem;

// The processes whose command line starts with word (their argv[0]).
std::vector<pid_t> running_with(const std::string &word)
{
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (tool_client::proc_file((entry.path() / "cmdline").string()).rfind(word + '\0', 0) == 0)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

// Waits up to seconds for what wanted says of the processes with word.
bool within(int seconds, const std::string &word, bool any)
{
    for (int i = 0; i < seconds * 20; i++) {
        if (running_with(word).empty() != any)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

struct StopCase {
    const char *name; // what would be wrong if the case failed
    const char *tool;
    std::vector<std::string> options;
    int signal;
};

class LeftBehind : public testing::TestWithParam<StopCase>
{
};

TEST_P(LeftBehind, NoProcessOfTheProgramRunsOnceTheToolIsStopped)
{
    const StopCase &c = GetParam();
    // The program under a name of this case's own, so that what runs of it
    // is told from any other test's.
    const fs::path program = fs::path(testing::TempDir()) / (std::string("stopped-") + c.name);
    fs::remove(program);
    fs::create_symlink(std::string(FIXTURES) + "/blocks", program);
    const std::string word = program.string();

    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"--", program.string(), "spins"});
    std::thread tool([&] { tool_client::run_tool(c.tool, args, std::chrono::seconds(90)); });
    const bool started = within(30, word, true);
    // The tool is the parent of the program's first process.
    pid_t tool_pid = 0;
    for (pid_t p : running_with(word)) {
        const std::string stat = tool_client::proc_file("/proc/" + std::to_string(p) + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        // After the name: " S PPID ...", the state and the parent.
        char *end = nullptr;
        const long parent = close + 4 < stat.size() ? std::strtol(stat.c_str() + close + 4, &end, 10) : 0;
        if (parent > 1 &&
            tool_client::proc_file("/proc/" + std::to_string(parent) + "/cmdline").rfind(word + '\0', 0) != 0)
            tool_pid = static_cast<pid_t>(parent);
    }
    if (tool_pid > 1 && tool_pid != getpid())
        kill(tool_pid, c.signal);
    tool.join();
    EXPECT_TRUE(started) << "the program never ran";
    EXPECT_GT(tool_pid, 1) << "the tool's process was not found";
    EXPECT_TRUE(within(10, word, false)) << c.tool << " left the program running";
    for (pid_t p : running_with(word))
        kill(p, SIGKILL);
    fs::remove(program);
}

const StopCase stop_cases[] = {
    {"ExploreTerminatedLeavesItsRuns", "explore", {"--jobs", "2", "--timeout", "60000"}, SIGTERM},
    {"ExploreKilledLeavesItsRuns", "explore", {"--jobs", "2", "--timeout", "60000"}, SIGKILL},
    {"TimelineScheduleTerminatedLeavesItsRun", "timeline", {"--timeout", "60000", "--schedule", ""}, SIGTERM},
    {"TimelineKilledLeavesItsRun", "timeline", {"--timeout", "60000"}, SIGKILL},
};

INSTANTIATE_TEST_SUITE_P(Tools, LeftBehind, testing::ValuesIn(stop_cases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
