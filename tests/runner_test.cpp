// The runner itself: the program tests trust it to tell an exit code from a
// signal, to hand back standard output byte for byte whatever the capture,
// and to kill a program that hangs.

#include "cases.h"
#include "harness/runner.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <csignal>

namespace
{

runner::Outcome sh(const std::string &script, runner::Options options = {})
{
    options.args = {"-c", script};
    return runner::run("/bin/sh", options);
}

class RunnerCapture : public testing::TestWithParam<runner::Capture>
{
};

TEST_P(RunnerCapture, StandardOutputArrivesByteForByteAndApartFromStandardError)
{
    runner::Options options;
    options.capture = GetParam();
    auto outcome = sh(R"(printf 'a\nb\r\n\351\000end'; printf 'err\n' >&2)", options);
    EXPECT_EQ(outcome.status(), "exit 0");
    EXPECT_EQ(outcome.out, std::string("a\nb\r\n\xE9\0end", 10));
    EXPECT_EQ(outcome.err, "err\n");
}

TEST_P(RunnerCapture, StandardOutputIsATerminalOnlyThroughThePseudoTerminal)
{
    runner::Options options;
    options.capture = GetParam();
    auto outcome = sh("if [ -t 1 ]; then echo tty; else echo no; fi", options);
    EXPECT_EQ(outcome.out, GetParam() == runner::Capture::Pty ? "tty\n" : "no\n");
}

TEST_P(RunnerCapture, OutputLargerThanAPipeBufferIsKeptWhole)
{
    runner::Options options;
    options.capture = GetParam();
    auto outcome = sh("i=0; while [ $i -lt 20000 ]; do echo 0123456789; i=$((i+1)); done", options);
    EXPECT_EQ(outcome.status(), "exit 0");
    EXPECT_EQ(outcome.out.size(), 220000u);
}

TEST_P(RunnerCapture, TimeoutKillsTheWholeProcessGroupAndKeepsWhatWasWritten)
{
    runner::Options options;
    options.capture = GetParam();
    // Long enough for the shell to write its line on a loaded machine.
    options.timeout = std::chrono::milliseconds(2000);
    // The background sleep keeps standard output open: only killing the
    // whole group lets the run end before the sleep's 30 s.
    auto outcome = sh("sleep 30 & echo started; wait", options);
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_EQ(outcome.status(), "timed out");
    EXPECT_EQ(outcome.out, "started\n");
    EXPECT_LT(outcome.wall_ms(), 10000);
}

INSTANTIATE_TEST_SUITE_P(Captures, RunnerCapture, testing::ValuesIn(runner::all_captures),
                         cases::capture_name);

TEST(Runner, ExitCodeAndSignalAreNeverConfused)
{
    auto code = sh("exit 139");
    EXPECT_TRUE(code.exited);
    EXPECT_FALSE(code.signaled);
    EXPECT_EQ(code.code, 139);

    auto killed = sh("kill -SEGV $$");
    EXPECT_FALSE(killed.exited);
    EXPECT_TRUE(killed.signaled);
    EXPECT_EQ(killed.signal, SIGSEGV);
}

TEST(Runner, EnvironmentIsInheritedWithAdditionsAndRemovals)
{
    // No other thread runs while the test changes its own environment.
    setenv("RUNNER_TEST_KEPT", "kept", 1); // NOLINT(concurrency-mt-unsafe)
    setenv("RUNNER_TEST_GONE", "gone", 1); // NOLINT(concurrency-mt-unsafe)
    runner::Options options;
    options.env = {{"RUNNER_TEST_ADDED", "added"}};
    options.unset_env = {"RUNNER_TEST_GONE"};
    auto outcome = sh(R"(echo "$RUNNER_TEST_KEPT,$RUNNER_TEST_ADDED,${RUNNER_TEST_GONE-unset}")", options);
    EXPECT_EQ(outcome.out, "kept,added,unset\n");
}

TEST(Runner, LimitsAreSetInTheChild)
{
    runner::Options options;
    options.limits = {{RLIMIT_NOFILE, 77}};
    EXPECT_EQ(sh("ulimit -n", options).out, "77\n");
}

TEST(Runner, ProcessorListPinsTheChild)
{
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int last = -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
        if (CPU_ISSET(cpu, &allowed))
            last = cpu;
    ASSERT_GE(last, 0);
    runner::Options options;
    options.cpus = {last};
    auto outcome = sh("grep Cpus_allowed_list /proc/self/status", options);
    EXPECT_EQ(outcome.status(), "exit 0") << outcome.err;
    EXPECT_EQ(outcome.out, "Cpus_allowed_list:\t" + std::to_string(last) + "\n");
}

TEST(Runner, ManyRunsKeepTheirOrderAndSubstituteTheRunIndex)
{
    runner::Options options;
    options.args = {"-c", "echo $N"};
    options.env = {{"N", "run {run}"}};
    auto outcomes = runner::run_many("/bin/sh", options, 40, 8);
    ASSERT_EQ(outcomes.size(), 40u);
    for (size_t i = 0; i < outcomes.size(); i++)
        EXPECT_EQ(outcomes[i].out, "run " + std::to_string(i) + "\n");
}

TEST(Runner, AProgramThatCannotBeStartedShowsAsStatus127)
{
    auto outcome = runner::run("/nonexistent/program");
    EXPECT_EQ(outcome.status(), "exit 127");
    EXPECT_NE(outcome.err.find("exec failed"), std::string::npos);
}

} // namespace
