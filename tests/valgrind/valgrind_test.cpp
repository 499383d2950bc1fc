// Every program under valgrind: memcheck (with full leak checking), helgrind
// and drd must find no error, and the run must still be one of the
// program's allowed outcomes, through each way of capturing its output.
//
// valgrind writes its report to a log file of its own, so the program's
// standard output and standard error reach the runner untouched and are
// judged exactly as in a normal run. valgrind runs one thread at a time and
// slows the programs down many times over; the allowed outcomes bound a
// run's length only from below, so they hold under it unchanged.

#include "harness/catalogue.h"
#include "harness/outcomes.h"
#include "harness/runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// valgrind's own exit status when it has found an error, one that none of
// the programs uses.
const int valgrind_error_status = 99;

struct Case {
    std::string tool;
    std::string program;
    runner::Capture capture;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.tool << " " << c.program << " " << c.capture;
}

std::vector<Case> all_cases()
{
    std::vector<Case> cases;
    for (const char *tool : {"memcheck", "helgrind", "drd"})
        for (const auto &program : catalogue::programs())
            for (auto capture : runner::all_captures)
                cases.push_back({tool, program.name, capture});
    return cases;
}

std::string case_name(const testing::TestParamInfo<Case> &info)
{
    std::string name =
        info.param.tool + "_" + info.param.program + "_" + runner::to_string(info.param.capture);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

std::string log_path()
{
    const char *dir = std::getenv("TMPDIR");
    const auto *test = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->name());
    std::replace(name.begin(), name.end(), '/', '-');
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/valgrind-" +
           std::to_string(getpid()) + "-" + name + ".log";
}

std::string read_and_remove(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(path.c_str());
    return text.str();
}

class UnderValgrind : public testing::TestWithParam<Case>
{
};

TEST_P(UnderValgrind, FindsNoErrorAndTheRunIsAnAllowedOutcome)
{
    const Case &c = GetParam();
    const std::string log = log_path();
    runner::Options options;
    options.capture = c.capture;
    // busy-work's million sin and tan per worker take about 10 s under
    // valgrind on an idle machine, where the other programs take well
    // under one second beyond their own sleeps; this leaves room for a
    // loaded one.
    options.timeout = std::chrono::seconds(180);
    options.args = {"--tool=" + c.tool, "--error-exitcode=" + std::to_string(valgrind_error_status),
                    "--log-file=" + log};
    if (c.tool == "memcheck")
        options.args.push_back("--leak-check=full");
    if (c.tool != "helgrind") // which needs none beyond valgrind's own
        options.args.push_back(std::string("--suppressions=") + SUPPRESSIONS_DIR + "/" + c.tool + ".supp");
    options.args.push_back(runner::program_path(c.program));

    auto outcome = runner::run(VALGRIND, options);
    const std::string report = read_and_remove(log);

    static const std::regex summary(R"(ERROR SUMMARY: ([0-9]+) errors)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(report, m, summary))
        << c.tool << " gave no error summary; it ended with " << outcome.status() << "\n"
        << report << runner::visible(outcome.err);
    EXPECT_EQ(m[1].str(), "0") << c.tool << " found errors:\n" << report;
    EXPECT_NE(outcome.status(), "exit " + std::to_string(valgrind_error_status)) << report;

    auto verdict = outcomes::judge(c.program, outcome);
    EXPECT_TRUE(verdict.ok) << "under " << c.tool << ": " << verdict.why;
}

INSTANTIATE_TEST_SUITE_P(Programs, UnderValgrind, testing::ValuesIn(all_cases()), case_name);

} // namespace
