// busy-work: four detached workers compute while main ends its own thread
// with pthread_exit, so the process must live on until the last worker has
// printed its result and then end with status 0, with all 13 lines
// delivered however standard output is captured. A failed creation must
// print the return code and end the process at once with status 255,
// keeping only whole lines.
//
// Its arguments and a creation that fails for real are tested with the
// other programs' in every_program_test.cpp.

#include "cases.h"
#include "harness/catalogue.h"
#include "harness/outcomes.h"
#include "harness/probe_client.h"
#include "harness/runner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <regex>
#include <set>

namespace
{

const std::string name = "busy-work";
const std::string program = runner::program_path(name);

// Each run keeps four processors busy for a while: two at a time, so that
// the suite's other tests, some of which time their runs, keep processors.
constexpr int parallel = 2;

class BusyWorkCapture : public testing::TestWithParam<runner::Capture>
{
};

TEST_P(BusyWorkCapture, EveryRunPrintsAllThirteenLinesAndEndsAfterTheLastWorker)
{
    std::set<std::string> kinds;
    for (const auto &outcome :
         runner::run_many(program, probe::perturbed(GetParam()), probe::scaled_runs(16), parallel)) {
        auto verdict = outcomes::judge(name, outcome);
        ASSERT_TRUE(verdict.ok) << "perturbed run: " << verdict.why;
        kinds.insert(verdict.kind);
    }
    // Unperturbed runs too: the plain schedule must stay within the same set.
    runner::Options plain;
    plain.capture = GetParam();
    for (const auto &outcome : runner::run_many(program, plain, probe::scaled_runs(8), parallel)) {
        auto verdict = outcomes::judge(name, outcome);
        ASSERT_TRUE(verdict.ok) << "unperturbed run: " << verdict.why;
        kinds.insert(verdict.kind);
    }
    for (const auto &kind : catalogue::get(name).must_show())
        EXPECT_EQ(kinds.count(kind), 1u) << "no run showed \"" << kind << "\"";
}

INSTANTIATE_TEST_SUITE_P(Captures, BusyWorkCapture, testing::ValuesIn(runner::all_captures),
                         cases::capture_name);

// What is wrong with a run in which creation number failing (1 to 4) failed
// with code, or an empty string. main must have printed the creating lines
// up to the failing one and the ERROR line, in order, and nothing else; the
// workers already created may have printed their starting and done lines,
// each at most once and in order, or not; every line must be whole.
std::string failed_run_problem(const runner::Outcome &o, int failing, int code)
{
    std::string shown = " (stdout: \"" + runner::visible(o.out) + "\")";
    if (o.status() != "exit 255")
        return "ended with " + o.status() + ", not exit 255" + shown;
    if (!o.err.empty())
        return "wrote on standard error: \"" + runner::visible(o.err) + "\"";
    const std::string error_line = "ERROR; return code from pthread_create() is " + std::to_string(code);
    static const std::regex worker(
        R"(Thread ([0-3]) (starting\.\.\.|done\. Result = -?[0-9]\.[0-9]{6}e[+-][0-9]{2,3}))");
    const int created = failing - 1;
    int next_creating = 0;
    bool error_seen = false;
    int starting[4] = {0, 0, 0, 0}, done[4] = {0, 0, 0, 0};
    for (const auto &line : outcomes::lines(o.out)) {
        std::smatch m;
        if (line == "Main: creating thread " + std::to_string(next_creating) && next_creating < failing &&
            !error_seen) {
            next_creating++;
        } else if (line == error_line && next_creating == failing && !error_seen) {
            error_seen = true;
        } else if (std::regex_match(line, m, worker)) {
            int t = m[1].str()[0] - '0';
            if (t >= created)
                return "worker " + std::to_string(t) + " printed although only " + std::to_string(created) +
                       " were created" + shown;
            if (t >= next_creating)
                return "worker " + std::to_string(t) + " printed before its creating line" + shown;
            bool is_start = m[2].str() == "starting...";
            int &times = is_start ? starting[t] : done[t];
            if (times++ > 0)
                return "\"" + line + "\" is printed twice" + shown;
            if (!is_start && starting[t] == 0)
                return "worker " + std::to_string(t) + " is done before its starting line" + shown;
        } else if (line == outcomes::text::busy_closing) {
            return "the closing line is printed after a failed creation" + shown;
        } else {
            return "\"" + runner::visible(line) +
                   "\" is cut short, out of order or not one of the program's" + shown;
        }
    }
    if (next_creating < failing)
        return "creating line " + std::to_string(next_creating) + " is missing" + shown;
    if (!error_seen)
        return "the ERROR line with code " + std::to_string(code) + " is missing" + shown;
    return {};
}

struct CreateFailure {
    const char *name;
    int failing; // which creation fails, 1 to 4
    int code;    // the code that it returns
};

void PrintTo(const CreateFailure &f, std::ostream *os)
{
    *os << f.name;
}

const CreateFailure create_failures[] = {
    {"FirstEAGAIN", 1, EAGAIN},
    {"SecondEPERM", 2, EPERM},
    {"ThirdEINVAL", 3, EINVAL},
    {"FourthEAGAIN", 4, EAGAIN},
};

class BusyWorkCreateFailure : public testing::TestWithParam<CreateFailure>
{
};

TEST_P(BusyWorkCreateFailure, PrintsTheCodeAndEndsAtOnceWithStatus255)
{
    const CreateFailure &f = GetParam();
    for (auto capture : runner::all_captures) {
        runner::Options options;
        options.capture = capture;
        auto settings = probe::failing("pthread_create", f.failing, f.code);
        settings.seed = "{run}";
        probe::apply(options, settings);
        for (const auto &outcome : runner::run_many(program, options, probe::scaled_runs(16), parallel)) {
            std::string problem = failed_run_problem(outcome, f.failing, f.code);
            ASSERT_EQ(problem, "") << runner::to_string(capture);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Creations, BusyWorkCreateFailure, testing::ValuesIn(create_failures),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
