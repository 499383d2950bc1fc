// Signals through the tools: a handler that posts a semaphore while the
// threads send each other signals at moments of their own
// (tests/fixtures/signal-posts.c), where a signal can interrupt a thread
// inside the probe's own work. Each run must give what the program gives
// natively, and end.

#include "tool_client.h"

#include "harness/probe_client.h"
#include "harness/runner.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace
{

using Json = nlohmann::json;
using tool_client::json_of;
using tool_client::outputs_of;

std::string fixture(const std::string &name)
{
    return std::string(FIXTURES) + "/" + name;
}

// A process's command line, its arguments joined by zero bytes.
std::string command_line(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether a process whose command line holds word is running.
bool running_with(const std::string &word)
{
    std::error_code error;
    const std::string self = std::to_string(getpid());
    const std::filesystem::directory_iterator processes("/proc", error);
    return std::any_of(begin(processes), end(processes), [&](const std::filesystem::directory_entry &entry) {
        const std::string name = entry.path().filename().string();
        return name.find_first_not_of("0123456789") == std::string::npos && name != self &&
               command_line(entry.path() / "cmdline").find(word) != std::string::npos;
    });
}

// The program's standard output as tally's JSON writes it, escaped.
std::string escaped(const std::string &text)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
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

} // namespace
