// Shared memory explored: small C programs compiled for exploration (their
// accesses instrumented and answered by the probe's memory runtime), run
// on their own and under explore, whose search must reach exactly the
// outcomes that some sequentially consistent order of their accesses
// gives; and explore --build, which compiles a program so.

#include "tool_client.h"

#include "harness/runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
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

runner::Outcome run_explore(const std::vector<std::string> &args)
{
    return tool_client::run_tool("explore", args, std::chrono::seconds(280));
}

// ---- Each fixture's search: its outcomes, complete ----

struct SearchCase {
    const char *name; // what would be wrong if it failed
    const char *program;
    std::vector<std::string> args;
    // Every output that some order of the accesses gives, worked out by
    // hand over the orders of the two threads' reads and writes.
    std::set<std::string> outputs;
};

// In the report's JSON, a newline in an output is written as \n.
const std::vector<SearchCase> search_cases = {
    {"OneIncrementEachCanLoseOne", "lost-update", {"1"}, {"counter = 1\\n", "counter = 2\\n"}},
    {"TwoIncrementsEachCanLoseEitherOrBoth",
     "lost-update",
     {"2"},
     {"counter = 2\\n", "counter = 3\\n", "counter = 4\\n"}},
    {"CheckThenActCanSetUpTwice", "only-once", {}, {"set up 1 times\\n", "set up 2 times\\n"}},
    {"AtomicIncrementsLoseNothing", "atomic-counter", {"2"}, {"counter = 4\\n"}},
    {"IncrementsUnderAMutexLoseNothing", "mutex-counter", {"2"}, {"counter = 4\\n"}},
    {"FlagSeenBeforeTheMessageIsWritten",
     "flag-message",
     {},
     {"no message yet\\n", "message 0\\n", "message 42\\n"}},
};

class MemorySearch : public testing::TestWithParam<SearchCase>
{
};

TEST_P(MemorySearch, ReachesEveryOutcomeOfTheAccessesCompletely)
{
    const SearchCase &c = GetParam();
    std::vector<std::string> args = {"--json", "--", fixture(c.program)};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto o = run_explore(args);
    EXPECT_EQ(o.code, 0) << o.err;
    const Json j = json_of(o);
    EXPECT_EQ(outputs_of(j), c.outputs);
    EXPECT_TRUE(j.value("complete", false)) << o.out;
    for (const auto &search : j.value("searches", Json::array()))
        EXPECT_TRUE(search.value("memory", false)) << "the accesses were points in the search";
}

// The search that explore makes by default reaches what the search of
// every order reaches, in no more schedules, and says how it searched.
TEST_P(MemorySearch, DefaultSearchReachesTheOutcomesOfTheSearchOfEveryOrder)
{
    const SearchCase &c = GetParam();
    auto search = [&](std::vector<std::string> args) {
        args.push_back("--");
        args.push_back(fixture(c.program));
        args.insert(args.end(), c.args.begin(), c.args.end());
        return json_of(run_explore(args));
    };
    const Json by_default = search({"--json"});
    const Json full = search({"--json", "--no-reduction"});
    ASSERT_EQ(full["complete"], true) << full.dump(2);
    EXPECT_EQ(by_default["complete"], true) << by_default.dump(2);
    EXPECT_EQ(outputs_of(by_default), outputs_of(full));
    EXPECT_LE(by_default["schedules"].get<long>(), full["schedules"].get<long>());
    for (const auto &s : by_default.value("searches", Json::array()))
        EXPECT_FALSE(s.value("note", Json()).is_null()) << "the note names the search made";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MemorySearch, testing::ValuesIn(search_cases),
                         [](const testing::TestParamInfo<SearchCase> &info) {
                             return std::string(info.param.name);
                         });

// ---- The reduction by partial order, against the search of every order ----

struct ReductionCase {
    const char *name; // what would be wrong if it failed
    const char *program;
    std::vector<std::string> args;
    std::vector<std::string> options; // explore's own, for both searches
};

const std::vector<ReductionCase> reduction_cases = {
    {"LostUpdateOfOneIncrementEach", "lost-update", {"1"}, {}},
    {"LostUpdateOfTwoIncrementsEach", "lost-update", {"2"}, {}},
    // Each run started afresh, its stacks, data and heap at other
    // addresses: the search must compare places, not addresses, across runs.
    {"LostUpdateWhenEveryRunHasItsOwnAddresses", "lost-update", {"2"}, {"--no-fork-server"}},
    {"CheckThenActOnAFlag", "only-once", {}, {}},
    {"AtomicCounter", "atomic-counter", {"2"}, {}},
    {"CounterUnderAMutex", "mutex-counter", {"2"}, {}},
    {"MessageThroughAFlagSetTooEarly", "flag-message", {}, {}},
    {"LostUpdateInTheHeap", "heap-counter", {}, {}},
};

class MemoryReduction : public testing::TestWithParam<ReductionCase>
{
  protected:
    static Json search(std::vector<std::string> args, bool replay_of = false)
    {
        const ReductionCase &c = GetParam();
        if (!replay_of)
            args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("--");
        args.push_back(fixture(c.program));
        args.insert(args.end(), c.args.begin(), c.args.end());
        return json_of(run_explore(args));
    }
};

// The reduced search reaches every outcome that the search of every order
// reaches, in no more schedules, and the schedule that it shows for each
// outcome gives that outcome again.
TEST_P(MemoryReduction, ReachesEveryOutcomeAndEachScheduleReplaysToIt)
{
    const Json full = search({"--json", "--no-reduction"});
    const Json reduced = search({"--json"});
    ASSERT_EQ(full["complete"], true) << full.dump(2);
    EXPECT_EQ(reduced["complete"], true) << reduced.dump(2);
    EXPECT_EQ(outputs_of(reduced), outputs_of(full));
    EXPECT_LE(reduced["schedules"].get<long>(), full["schedules"].get<long>());
    for (const auto &outcome : reduced.value("outcomes", Json::array())) {
        const std::string schedule = outcome.value("schedule", "");
        const Json replayed = search({"--json", "--replay", schedule}, true);
        EXPECT_EQ(outputs_of(replayed), std::set<std::string>{outcome.value("stdout", "")})
            << "schedule '" << schedule << "'";
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MemoryReduction, testing::ValuesIn(reduction_cases),
                         [](const testing::TestParamInfo<ReductionCase> &info) {
                             return std::string(info.param.name);
                         });

// Three increments each, past what the search of every order finishes: the
// reduced search ends, and finds every total from two (the lost update at
// its worst) to six.
TEST(MemoryReductionScale, ThreeIncrementsEachGiveEveryTotalFromTwoToSixCompletely)
{
    const auto o = run_explore({"--json", "--", fixture("lost-update"), "3"});
    EXPECT_EQ(o.code, 0) << o.err;
    const Json j = json_of(o);
    EXPECT_EQ(outputs_of(j), (std::set<std::string>{"counter = 2\\n", "counter = 3\\n", "counter = 4\\n",
                                                    "counter = 5\\n", "counter = 6\\n"}));
    EXPECT_TRUE(j.value("complete", false)) << o.out;
}

// The text report says that the search covered the accesses too, and under
// which memory model.
TEST(MemoryReport, CompleteSearchNamesTheAccessesAndSequentialConsistency)
{
    const auto o = run_explore({"--", fixture("lost-update"), "1"});
    EXPECT_NE(o.out.find("of the accesses to shared memory was tried"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("as if sequentially consistent"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("not explored: memory that the threads share"), std::string::npos) << o.out;
}

// The schedule that the search shows for the lost update gives it again.
TEST(MemoryReplay, LostUpdateScheduleGivesTheLostUpdateAgain)
{
    const Json j = json_of(run_explore({"--json", "--", fixture("lost-update"), "1"}));
    std::string schedule;
    bool found = false;
    for (const auto &outcome : j.value("outcomes", Json::array()))
        if (outcome.value("stdout", "") == "counter = 1\\n") {
            schedule = outcome.value("schedule", "");
            found = true;
        }
    ASSERT_TRUE(found) << j.dump();
    const Json replayed =
        json_of(run_explore({"--json", "--replay", schedule, "--", fixture("lost-update"), "1"}));
    EXPECT_EQ(outputs_of(replayed), std::set<std::string>{"counter = 1\\n"}) << schedule;
}

// ---- Spinning ----

// A thread that reads the same places round a loop, finding the same
// values, waits for another thread to write one of them: Peterson's lock
// has runs that all end, each with every increment counted.
TEST(MemorySpin, PetersonsLockRunsEndAndLoseNothing)
{
    const auto o = run_explore({"--json", "--max-schedules", "1500", "--", fixture("peterson")});
    const Json j = json_of(o);
    EXPECT_EQ(outputs_of(j), std::set<std::string>{"counter = 2\\n"});
    for (const auto &outcome : j.value("outcomes", Json::array())) {
        EXPECT_EQ(outcome.value("grade", ""), "ungraded") << outcome.dump();
        EXPECT_FALSE(outcome["ending"].value("endless", true)) << outcome.dump();
    }
}

// A wait for a flag that no thread ever sets is found as soon as nothing
// else can go: the worker spins, main waits for it, and no run goes on
// until its timeout.
TEST(MemorySpin, WaitForAFlagNoOneSetsIsFoundAsNoThreadCanGoOn)
{
    const auto o = run_explore({"--json", "--", fixture("spins-forever")});
    EXPECT_EQ(o.code, 1) << o.err;
    const Json j = json_of(o);
    ASSERT_EQ(j.value("outcomes", Json::array()).size(), 1U) << o.out;
    const Json &outcome = j["outcomes"][0];
    EXPECT_EQ(outcome.value("grade", ""), "deadlock");
    EXPECT_NE(outcome.dump().find("spin"), std::string::npos) << outcome.dump();
}

// ---- On its own, outside explore ----

struct OwnRunCase {
    const char *name;
    const char *program;
    std::vector<std::string> args;
    const char *out;
};

const std::vector<OwnRunCase> own_run_cases = {
    {"AtomicCounterCountsEveryIncrement", "atomic-counter", {"100000"}, "counter = 200000\n"},
    {"LockedCounterCountsEveryIncrement", "mutex-counter", {"1000"}, "counter = 2000\n"},
    {"FlagMessageGivesOneOfItsThreeOutputs", "flag-message", {}, nullptr},
};

class MemoryOwnRun : public testing::TestWithParam<OwnRunCase>
{
};

TEST_P(MemoryOwnRun, RunsAsIfUninstrumented)
{
    const OwnRunCase &c = GetParam();
    runner::Options options;
    options.args = c.args;
    options.timeout = std::chrono::seconds(60);
    const auto o = runner::run(fixture(c.program), options);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    if (c.out != nullptr)
        EXPECT_EQ(o.out, c.out);
    else
        EXPECT_TRUE(o.out == "no message yet\n" || o.out == "message 0\n" || o.out == "message 42\n")
            << o.out;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, MemoryOwnRun, testing::ValuesIn(own_run_cases),
                         [](const testing::TestParamInfo<OwnRunCase> &info) {
                             return std::string(info.param.name);
                         });

// ---- explore --build ----

class Scratch
{
  public:
    Scratch()
    {
        char pattern[] = "/tmp/memory-test-XXXXXX";
        const char *made = mkdtemp(pattern);
        path_ = made != nullptr ? made : "";
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    ~Scratch()
    {
        if (!path_.empty())
            std::system(("rm -rf '" + path_ + "'").c_str()); // NOLINT(concurrency-mt-unsafe, cert-env33-c)
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

TEST(MemoryBuild, BuiltProgramRunsOnItsOwnAndItsLostUpdateIsFound)
{
    const Scratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string program = scratch.path() + "/counter";
    const auto built =
        run_explore({"--build", std::string(FIXTURE_SOURCES) + "/lost-update.c", "-o", program});
    ASSERT_EQ(built.code, 0) << built.err;
    runner::Options options;
    options.args = {"1"};
    const auto own = runner::run(program, options);
    EXPECT_EQ(own.code, 0) << own.err;
    EXPECT_TRUE(own.out == "counter = 2\n" || own.out == "counter = 1\n") << own.out;
    const Json j = json_of(run_explore({"--json", "--", program, "1"}));
    EXPECT_EQ(outputs_of(j), (std::set<std::string>{"counter = 1\\n", "counter = 2\\n"}));
}

// A C++ program: std::thread, std::atomic's inline operations, a virtual
// call and std::string all link against the runtime, and the flag set
// after the message never shows the message unwritten.
TEST(MemoryBuild, CxxProgramLinksAndItsAtomicFlagNeverShowsAnUnwrittenMessage)
{
    const Scratch scratch;
    ASSERT_FALSE(scratch.path().empty());
    const std::string program = scratch.path() + "/atomic-message";
    const auto built =
        run_explore({"--build", std::string(FIXTURE_SOURCES) + "/atomic-message.cpp", "-o", program});
    ASSERT_EQ(built.code, 0) << built.err;
    const auto own = runner::run(program);
    EXPECT_EQ(own.code, 0) << own.err;
    EXPECT_TRUE(own.out == "message hello\n" || own.out == "no message yet\n") << own.out;
    const auto o = run_explore({"--json", "--", program});
    const Json j = json_of(o);
    EXPECT_EQ(outputs_of(j), (std::set<std::string>{"message hello\\n", "no message yet\\n"}));
    EXPECT_TRUE(j.value("complete", false)) << o.out;
}

struct BuildUsageCase {
    const char *name;
    std::vector<std::string> args;
    const char *message; // part of what explore says on standard error
};

const std::vector<BuildUsageCase> build_usage_cases = {
    {"BuildWithoutOutputIsRefused", {"--build", "x.c"}, "goes with -o"},
    {"OutputWithoutBuildIsRefused", {"-o", "x"}, "goes with -o"},
    {"BuildOfAMissingFileSaysSo", {"--build", "/nonexistent/x.c", "-o", "/tmp/never-built"}, "no such file"},
};

class MemoryBuildUsage : public testing::TestWithParam<BuildUsageCase>
{
};

TEST_P(MemoryBuildUsage, ExitsTwoSayingWhy)
{
    const BuildUsageCase &c = GetParam();
    const auto o = run_explore(c.args);
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
}

INSTANTIATE_TEST_SUITE_P(Options, MemoryBuildUsage, testing::ValuesIn(build_usage_cases),
                         [](const testing::TestParamInfo<BuildUsageCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
