// thread-message: main hands the worker a text and returns without waiting.
// What it shares with first-thread (the race, the failed creation) is
// tested in returns_without_waiting_test.cpp; here, the bytes of the line.

#include "harness/probe_client.h"
#include "harness/runner.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

const std::string program = runner::program_path("thread-message");

// Finds a run in which the worker printed, and looks at the bytes of its
// line: the leading blank of the message kept, é as the one byte 0xE9.
TEST(ThreadMessage, PrintedLineKeepsTheLeadingBlankAndTheSingleByteAccent)
{
    for (const auto &outcome :
         runner::run_many(program, probe::perturbed(runner::Capture::Pty), probe::scaled_runs(200))) {
        if (outcome.out.empty())
            continue;
        EXPECT_EQ(outcome.out.substr(0, 20), "Message =  Threads s") << "two blanks after the equals sign";
        EXPECT_NE(outcome.out.find("magn\xE9"
                                   "fiques!"),
                  std::string::npos);
        EXPECT_EQ(outcome.out.find("\xC3\xA9"), std::string::npos) << "é written as UTF-8, not one byte";
        return;
    }
    FAIL() << "the worker never printed in " << probe::scaled_runs(200) << " runs";
}

} // namespace
