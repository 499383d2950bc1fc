// The runner itself: the program tests trust it to tell an exit code from a
// signal, to hand back standard output byte for byte whatever the capture,
// and to kill a program that hangs.

#include "cases.h"
#include "harness/probe_client.h"
#include "harness/runner.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace
{

runner::Outcome sh(const std::string &script, runner::Options options = {})
{
    options.args = {"-c", script};
    return runner::run("/bin/sh", options);
}

// Whether process pid is gone, or a zombie, within a few seconds: a
// SIGKILL takes effect a moment after kill returns.
bool ends_soon(pid_t pid)
{
    for (int i = 0; i < 500; i++) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos || text.compare(close, 3, ") Z") == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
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
    // The shell marks in a file that it has written its line. A run killed
    // before that, on a loaded machine, is made again with a longer timeout.
    probe::Scratch written(".written");
    options.args = {"-c", "sleep 30 & echo started; : > \"$0\"; wait", written.path()};
    runner::Outcome outcome;
    for (int ms = 2000; ms <= 16000; ms *= 2) {
        options.timeout = std::chrono::milliseconds(ms);
        // The background sleep keeps standard output open: only killing the
        // whole group lets the run end before the sleep's 30 s.
        outcome = runner::run("/bin/sh", options);
        if (access(written.path().c_str(), F_OK) == 0)
            break;
    }
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_EQ(outcome.status(), "timed out");
    EXPECT_EQ(outcome.out, "started\n");
    EXPECT_LT(outcome.wall_ms(), options.timeout.count() + 8000.0);
}

TEST_P(RunnerCapture, OutputBeyondTheLimitIsDroppedAndTheOutcomeMarkedTruncated)
{
    runner::Options options;
    options.capture = GetParam();
    options.max_output = 1000;
    auto outcome =
        sh("i=0; while [ $i -lt 2000 ]; do echo 0123456789; echo e >&2; i=$((i+1)); done; exit 4", options);
    EXPECT_EQ(outcome.status(), "exit 4");
    EXPECT_TRUE(outcome.truncated);
    EXPECT_EQ(outcome.out.size(), 1000u);
    EXPECT_EQ(outcome.out.compare(0, 22, "0123456789\n0123456789\n"), 0);
    EXPECT_EQ(outcome.err.size(), 1000u);
    EXPECT_EQ(outcome.out_written, 22000u) << "the bytes dropped were not counted";
    EXPECT_EQ(outcome.err_written, 4000u) << "the bytes dropped were not counted";

    options.max_output = 100000;
    auto whole = sh("echo short; echo e >&2", options);
    EXPECT_FALSE(whole.truncated);
    EXPECT_EQ(whole.out, "short\n");
    EXPECT_EQ(whole.out_written, 6u);
    EXPECT_EQ(whole.err_written, 2u);
}

TEST_P(RunnerCapture, ARunEndsWithItsProgramAndWhatItLeftInItsGroupIsKilled)
{
    runner::Options options;
    options.capture = GetParam();
    options.timeout = std::chrono::seconds(60);
    // The background sleep keeps both streams open after the shell ends.
    const auto start = std::chrono::steady_clock::now();
    auto outcome = sh("sleep 50 & echo $!; exit 5", options);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(outcome.status(), "exit 5");
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_LT(seconds, 30) << "the run waited on the sleep";
    EXPECT_TRUE(ends_soon(std::stoi(outcome.out))) << "the sleep was left running";
}

TEST_P(RunnerCapture, AStopRequestKillsTheRunAndMarksItInterrupted)
{
    runner::Stop stop;
    runner::Options options;
    options.capture = GetParam();
    options.stop = &stop;
    options.timeout = std::chrono::seconds(60);
    // The request comes once the shell has marked in a file that it has
    // written its line.
    probe::Scratch written(".written");
    std::thread requester([&] {
        for (int i = 0; i < 3000 && access(written.path().c_str(), F_OK) != 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop.request();
    });
    options.args = {"-c", "echo started; : > \"$0\"; sleep 50", written.path()};
    auto outcome = runner::run("/bin/sh", options);
    requester.join();
    EXPECT_TRUE(outcome.interrupted);
    EXPECT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.status(), "interrupted");
    EXPECT_EQ(outcome.out, "started\n");
    EXPECT_LT(outcome.wall_ms(), 30000);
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

TEST(Runner, StandardInputHoldsTheGivenBytesFromTheStartOfEachRun)
{
    runner::Options options;
    // Bytes that a text file could not hold, and more than a pipe's buffer.
    options.input = std::string("a\0b\xE9\n", 5) + std::string(200000, 'x');
    for (int run = 0; run < 2; run++) {
        const auto outcome = sh("head -c 6 | od -An -tx1", options);
        EXPECT_EQ(outcome.status(), "exit 0") << outcome.err;
        EXPECT_EQ(outcome.out, " 61 00 62 e9 0a 78\n") << runner::visible(outcome.out);
    }
    EXPECT_EQ(sh("wc -c", options).out, "200005\n");
    // A program that never reads its input ends as any other.
    EXPECT_EQ(sh("exit 4", options).status(), "exit 4");
}

TEST(Runner, WithoutInputStandardInputIsEmpty)
{
    const auto outcome = sh("wc -c; test -c /dev/stdin && echo device");
    EXPECT_EQ(outcome.out, "0\ndevice\n");
}

struct HandshakeCase {
    const char *name;
    const char *variable; // Options::handshake
    const char *script;
    bool answered;
    const char *out;
};

class RunnerHandshake : public testing::TestWithParam<HandshakeCase>
{
};

TEST_P(RunnerHandshake, TheOutcomeSaysWhetherTheChildAnsweredOnThePipeThatTheVariableNames)
{
    const HandshakeCase &c = GetParam();
    runner::Options options;
    options.handshake = c.variable;
    auto outcome = sh(c.script, options);
    EXPECT_EQ(outcome.status(), "exit 0") << outcome.err;
    EXPECT_EQ(outcome.answered, c.answered);
    EXPECT_EQ(outcome.out, c.out);
}

// The shell opens the pipe through /proc: it cannot name a descriptor
// above 9 in a redirection.
const HandshakeCase handshake_cases[] = {
    {"answered", "RUNNER_TEST_HANDSHAKE",
     R"(case $RUNNER_TEST_HANDSHAKE in fd:*) echo 1 >"/proc/self/fd/${RUNNER_TEST_HANDSHAKE#fd:}";; esac)",
     true, ""},
    {"silent", "RUNNER_TEST_HANDSHAKE", R"(echo "${RUNNER_TEST_HANDSHAKE%%[0-9]*}")", false, "fd:\n"},
    {"not_asked_for", "", R"(echo "${RUNNER_TEST_HANDSHAKE-unset}")", false, "unset\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RunnerHandshake, testing::ValuesIn(handshake_cases),
                         [](const auto &info) { return std::string(info.param.name); });

struct CommandCase {
    const char *name;
    std::string command;
    std::string found;  // the path found, or empty
    const char *reason; // else part of the message
};

class RunnerFindCommand : public testing::TestWithParam<CommandCase>
{
};

TEST_P(RunnerFindCommand, FindsAPathOrACommandOnPathAsAShellDoesOrSaysWhy)
{
    const CommandCase &c = GetParam();
    // A folder without it, then the one that holds this test: no other
    // thread runs while the test changes its own environment.
    const char *path = std::getenv("PATH"); // NOLINT(concurrency-mt-unsafe)
    const std::string saved = path != nullptr ? path : "";
    const std::string searched = "/nonexistent:" + runner::own_dir() + ":" + saved;
    setenv("PATH", searched.c_str(), 1); // NOLINT(concurrency-mt-unsafe)
    std::string found;
    std::string reason;
    try {
        found = runner::find_command(c.command);
    } catch (const std::invalid_argument &e) {
        reason = e.what();
    }
    setenv("PATH", saved.c_str(), 1); // NOLINT(concurrency-mt-unsafe)
    EXPECT_EQ(found, c.found) << reason;
    if (c.found.empty()) {
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    }
}

const CommandCase command_cases[] = {
    {"a_path", "/bin/sh", "/bin/sh", nullptr},
    {"a_command_on_path", "runner_test", runner::own_dir() + "/runner_test", nullptr},
    {"no_such_command", "no-such-command-on-path", "", "no-such-command-on-path: no such command on PATH"},
    {"a_path_to_nothing", "/nonexistent/program", "", "/nonexistent/program: No such file or directory"},
    {"a_file_not_executable", "/etc/passwd", "", "/etc/passwd: not an executable file"},
    {"a_folder", "/tmp", "", "/tmp: not an executable file"},
};

INSTANTIATE_TEST_SUITE_P(Cases, RunnerFindCommand, testing::ValuesIn(command_cases),
                         [](const auto &info) { return std::string(info.param.name); });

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

TEST(Runner, ManyRunsHandTheNextRunToWhicheverWorkerIsFree)
{
    // Task 0 holds its worker until every other task has run: a pool that
    // waited on the head of its queue would hold the others back behind it.
    constexpr int count = 20;
    std::mutex mutex;
    std::condition_variable changed;
    int done = 0;
    bool all_others = false;
    runner::in_parallel(count, 2, [&](int index) {
        std::unique_lock<std::mutex> lock(mutex);
        if (index == 0) {
            all_others = changed.wait_for(lock, std::chrono::seconds(30), [&] { return done == count - 1; });
            return;
        }
        done++;
        changed.notify_all();
    });
    EXPECT_TRUE(all_others) << "only " << done << " of the other runs ran while the first one waited";
}

TEST(Runner, ManyRunsStopHandingOutRunsOnAStopRequestAndPassOnAnError)
{
    runner::Stop stop;
    std::atomic<int> ran{0};
    runner::in_parallel(
        1000, 4,
        [&](int index) {
            ran++;
            if (index == 10)
                stop.request();
            // A run handed out after the tenth waits for its request: else
            // the other workers could run all the rest while the tenth's
            // worker is held back before it makes it.
            while (index > 10 && !stop.requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        },
        &stop);
    // The eleven runs up to the tenth, and at most one more on each of the
    // three other workers.
    EXPECT_LE(ran.load(), 14);
    EXPECT_GE(ran.load(), 11);

    EXPECT_THROW(runner::in_parallel(100, 4,
                                     [](int index) {
                                         if (index == 3)
                                             throw std::runtime_error("task 3");
                                     }),
                 std::runtime_error);
}

TEST(Runner, TheChildStartsWithNoSignalBlockedOrIgnoredByTheParent)
{
    // This thread blocks SIGUSR1 and ignores SIGPIPE. The child's own view:
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigset_t old;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
    struct sigaction ignore {
    };
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_pipe {
    };
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);

    runner::Options options;
    options.args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
    auto outcome = runner::run("/bin/grep", options);

    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    EXPECT_EQ(outcome.status(), "exit 0") << outcome.err;
    EXPECT_EQ(outcome.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Runner, TheRunIsTimedFromItsExec)
{
    runner::Options options;
    options.args = {"0.3"};
    auto outcome = runner::run("/bin/sleep", options);
    EXPECT_EQ(outcome.status(), "exit 0");
    EXPECT_GE(outcome.wall_ms(), 300);
    EXPECT_GT(outcome.before_exec.count(), 0);
}

TEST(Runner, AProgramThatCannotBeStartedShowsAsStatus127)
{
    auto outcome = runner::run("/nonexistent/program");
    EXPECT_EQ(outcome.status(), "exit 127");
    EXPECT_NE(outcome.err.find("exec failed"), std::string::npos);
}

// A run on a virtual clock keeps its real wall time beside its virtual
// duration; a judge reads the one the program saw.
TEST(Outcome, TheProgramsTimeIsItsVirtualDurationWhenItHasOne)
{
    runner::Outcome o;
    o.wall = std::chrono::milliseconds(3);
    EXPECT_DOUBLE_EQ(o.program_ms(), 3.0);
    o.virtual_duration = std::chrono::seconds(5);
    EXPECT_DOUBLE_EQ(o.program_ms(), 5000.0);
    EXPECT_DOUBLE_EQ(o.wall_ms(), 3.0);
}

} // namespace
