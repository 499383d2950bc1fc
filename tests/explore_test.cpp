// explore, run as a learner runs it: on every program, the outcomes that
// its search reaches and their schedules; the same search giving the same
// schedules again; a schedule replayed giving the same run again, byte for
// byte and event for event; a deadlock, a run that stalls outside the
// modelled calls, a fault that only some schedules show, the outcomes that
// need timing, and the command line. The small programs it runs besides
// the nine are in tests/fixtures/.

#include "cases.h"
#include "tool_client.h"

#include "harness/catalogue.h"
#include "harness/explorer.h"
#include "harness/fork_server.h"
#include "harness/probe_client.h"
#include "harness/runner.h"
#include "harness/schedule.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Json = nlohmann::json;

// The tests that start explore through another program, such as a shell or script, need its path
// as text; the rest go through run_explore.
const std::string explore = runner::program_path("explore");

// FIXTURES is a macro that has to come from the build. It is made a std::string first, so that +
// joins text.
std::string fixture(const std::string &name)
{
    return std::string(FIXTURES) + "/" + name;
}

// Nearly every test starts explore here. The arguments choose between the JSON report and the text
// view. The 280 seconds limit explore itself, while a --timeout among the arguments is explore's
// own limit for its runs.
runner::Outcome run_explore(const std::vector<std::string> &args, runner::Options options = {})
{
    return tool_client::run_tool("explore", args, std::chrono::seconds(280), std::move(options));
}

using tool_client::json_of;
using tool_client::running_with;

// The search of a program that each test of it makes: every schedule, or,
// for busy-work, whose tree is far too large, a small PCT search with a
// fixed seed.
std::vector<std::string> search_of(const std::string &program)
{
    // The seed is given so that two searches make the same runs. Tests that read schedules from
    // one search and replay them, or that count the runs, rely on it.
    if (program == "busy-work")
        return {program, "--pct", "2", "--runs", "8", "--seed", "1"};
    return {program};
}

// gtest accepts only letters, digits and underscores in the name of a parameter, while program
// names such as busy-work have a hyphen, so the name goes through cases::stem.
std::string program_name(const testing::TestParamInfo<std::string> &info)
{
    return cases::stem(info.param);
}

// gtest asks for these names while it registers the tests, before any test runs, so a program
// added to the catalogue gets its tests here without a change to this file.
std::vector<std::string> program_names()
{
    std::vector<std::string> names;
    for (const auto &p : catalogue::programs())
        names.push_back(p.name);
    return names;
}

// ---- Every program: what its search reaches ----

class ExploreReaches : public testing::TestWithParam<std::string>
{
};

// Holds the report against the catalogue in both directions: a kind that no schedule reached and a
// kind that the catalogue does not list both make the two sets differ. The grades, the counts and
// the reason for stopping must then agree with that.
TEST_P(ExploreReaches, EveryKindOfTheCatalogueAndNothingUnexpected)
{
    const std::string program = GetParam();
    auto args = search_of(program);
    args.emplace_back("--json");
    const auto o = run_explore(args);
    ASSERT_EQ(o.status(), "exit 0") << o.err << o.out;
    // The report is const here and in the other tests, so [] cannot add a missing key by accident:
    // a key that is read this way has to be in the report.
    const Json j = json_of(o);
    EXPECT_EQ(j["program"], program);
    EXPECT_EQ(j["graded_as"], program);
    std::set<std::string> reached;
    long counted = 0;
    for (const auto &row : j["outcomes"]) {
        EXPECT_EQ(row["grade"], "expected") << row.dump(2);
        EXPECT_EQ(row["timing"], "timed");
        // This has to be an ASSERT: a row without a kind has no string to give, and get on the
        // next line would throw.
        ASSERT_TRUE(row["kind"].is_string()) << row.dump(2);
        reached.insert(row["kind"].get<std::string>());
        // Each row counts the schedules that ended in its outcome. The sum is compared with the
        // total below, so a schedule counted twice, or in no row, shows.
        counted += row["count"].get<long>();
    }
    std::set<std::string> kinds;
    for (const auto &kind : catalogue::get(program).kinds)
        kinds.insert(kind.id);
    EXPECT_EQ(reached, kinds);
    // The report's own list of kinds not reached has to agree with the set worked out here from
    // its rows.
    EXPECT_EQ(j["not_reached"], Json::array());
    EXPECT_EQ(counted, j["schedules"].get<long>()) << "every schedule gives one outcome";
    if (program == "busy-work") {
        // A PCT search samples the tree and does not finish it, so it may not call itself complete
        // even when it has reached every kind.
        EXPECT_EQ(j["complete"], false);
        EXPECT_EQ(j["cut"], "the number of PCT runs");
        EXPECT_EQ(j["schedules"], 9) << "a first run to learn the steps, then 8 PCT runs";
    } else {
        EXPECT_EQ(j["complete"], true) << j["cut"];
        // The reason for a cut and completeness exclude each other: a search that tried everything
        // has null here, not an empty text.
        EXPECT_TRUE(j["cut"].is_null());
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ExploreReaches, testing::ValuesIn(program_names()), program_name);

// ---- The same search, the same schedules ----

// The outcomes of a search as "kind count schedule", in the order shown.
std::vector<std::string> outcome_lines(const Json &j)
{
    // The kind goes in through dump, which also works for the null kind of an outcome that has
    // none; get would throw there. A row of kind printed, count 4 and schedule w1 becomes
    // "printed" 4 'w1', with the quotes around the kind. The order of the rows is kept, so
    // comparing two results also compares how the reports are sorted.
    std::vector<std::string> lines;
    for (const auto &row : j["outcomes"])
        lines.push_back(row["kind"].dump() + " " + std::to_string(row["count"].get<long>()) + " '" +
                        row["schedule"].get<std::string>() + "'");
    return lines;
}

class ExploreRepeats : public testing::TestWithParam<std::string>
{
};

// Runs one search with 1, 24 and 5 jobs. Runs finish in another order each time, so equal lines
// show that the counts, the schedule chosen to stand for each outcome and the order of rows do not
// depend on which run ends first.
TEST_P(ExploreRepeats, ACompleteSearchMakesTheSameSchedulesWhateverItsParallelOrder)
{
    const std::string program = GetParam();
    const Json one_at_a_time = json_of(run_explore({program, "--json", "--jobs", "1"}));
    const Json many_at_once = json_of(run_explore({program, "--json", "--jobs", "24"}));
    const Json again = json_of(run_explore({program, "--json", "--jobs", "5"}));
    // Completeness is asked of the first search only. The other two are held to it by the number
    // of schedules and by their lines.
    ASSERT_EQ(one_at_a_time["complete"], true);
    EXPECT_GT(one_at_a_time["schedules"].get<long>(), 0);
    EXPECT_EQ(many_at_once["schedules"], one_at_a_time["schedules"]);
    EXPECT_EQ(again["schedules"], one_at_a_time["schedules"]);
    EXPECT_EQ(outcome_lines(many_at_once), outcome_lines(one_at_a_time));
    EXPECT_EQ(outcome_lines(again), outcome_lines(one_at_a_time));
}

// Leaves out the programs whose cost is Computes: the tests that use this list search without
// --pct and need the whole tree tried to its end.
std::vector<std::string> exhaustive_programs()
{
    std::vector<std::string> names;
    for (const auto &p : catalogue::programs())
        if (p.cost != catalogue::Cost::Computes)
            names.push_back(p.name);
    return names;
}

INSTANTIATE_TEST_SUITE_P(Programs, ExploreRepeats, testing::ValuesIn(exhaustive_programs()), program_name);

// ---- A schedule replayed ----

// A run's events without what differs between runs of the same schedule:
// the process id, the threads' kernel ids and the addresses.
std::vector<std::string> comparable(const std::vector<recording::Event> &events)
{
    // Turns each event into one line of text, so that gtest can compare two runs as vectors and
    // print the line that differs. The time in ns stays in: a replay has to give the same times as
    // well, not only the same order.
    std::vector<std::string> lines;
    for (const auto &e : events) {
        std::string line = std::to_string(e.ns) + " " + e.thread + " " + e.event + " " + e.subject;
        for (const auto &[key, value] : e.fields) {
            // A value counts as an address when it starts with 0x and has more than six
            // characters. So 0x1f and 0x1234 are compared, while 0x7ffd1000 is left out, because
            // where things lie in memory may change from run to run.
            const bool address = value.compare(0, 2, "0x") == 0 && value.size() > 6;
            if (key != "pid" && key != "tid" && !address)
                line += " " + key + "=" + value;
        }
        // The text goes through runner::visible so that control characters in it do not break up
        // the message of a failed comparison.
        if (e.has_text)
            line += " text=" + runner::visible(e.text);
        lines.push_back(line);
    }
    return lines;
}

class ExploreReplay : public testing::TestWithParam<std::string>
{
};

// Takes schedules out of a search's report, as a learner would copy them, and runs each through
// every capture several times. The first run of each pair of schedule and capture is the measure
// for the later ones.
TEST_P(ExploreReplay, AScheduleGivesTheSameBytesAndEventsEveryTimeThroughEachCapture)
{
    const std::string program = GetParam();
    auto args = search_of(program);
    args.emplace_back("--json");
    const Json j = json_of(run_explore(args));
    std::vector<schedule::Schedule> schedules;
    for (const auto &row : j["outcomes"])
        if (schedules.size() < 3)
            schedules.push_back(schedule::parse(row["schedule"].get<std::string>()));
    ASSERT_FALSE(schedules.empty());
    // The number includes the first run, since the loop below starts at 1: a value of 20 makes 19
    // comparisons, and the 2 for busy-work makes one.
    const int replays = program == "busy-work" ? 2 : probe::scaled_runs(20);
    for (const auto &s : schedules)
        for (runner::Capture capture : runner::all_captures) {
            runner::Options options;
            options.capture = capture;
            schedule::Plan plan;
            // The plan holds the schedule as a prefix: the run follows it first and may then have
            // further choices to make.
            plan.prefix = s;
            const schedule::Run first = schedule::run(runner::program_path(program), options, plan);
            ASSERT_EQ(first.outcome.status(), "exit 0") << first.outcome.err;
            // A run may make more choices than the schedule names, but one that made fewer would
            // have ended before it had followed the whole schedule.
            EXPECT_GE(first.choices.size(), s.size());
            for (int k = 1; k < replays; k++) {
                const schedule::Run again = schedule::run(runner::program_path(program), options, plan);
                const std::string where = "schedule '" + schedule::format(s) + "' through " +
                                          runner::to_string(capture) + ", replay " + std::to_string(k);
                EXPECT_EQ(again.outcome.out, first.outcome.out) << where;
                EXPECT_EQ(again.outcome.err, first.outcome.err) << where;
                EXPECT_EQ(again.outcome.status(), first.outcome.status()) << where;
                EXPECT_EQ(comparable(again.events), comparable(first.events)) << where;
                // One differing replay is enough. Going on would repeat much the same long message
                // for the remaining replays, schedules and captures.
                if (HasFailure())
                    return;
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Programs, ExploreReplay, testing::ValuesIn(program_names()), program_name);

// ---- Runs forked from a loaded program ----

class ExploreForkServer : public testing::TestWithParam<std::string>
{
};

// Each schedule of the search is run twice, executed afresh and forked
// from a fork server, through each capture in turn, and the two must agree in every byte, in how the
// run ended and in every recorded event (addresses aside, as between two
// executed runs).
TEST_P(ExploreForkServer, AForkedRunGivesTheBytesEndingAndEventsOfAnExecutedRunOfTheSameSchedule)
{
    // Without forked runs there is nothing to compare, and the count of forked runs at the end
    // could not match.
    if (probe::sanitized())
        GTEST_SKIP() << "a sanitizer build executes every run";
    const std::string program = GetParam();
    const std::string path = runner::program_path(program);
    runner::ForkServers servers;
    // Counts the pairs compared and also picks the capture: pairs 0, 1 and 2 take the three
    // captures in turn, and pair 3 starts again with the first.
    long compared = 0;
    // The search calls this in place of an ordinary runner. It makes two runs for each plan and
    // gives back the executed one, so the search goes on from a run that no fork server has
    // touched, even where the two differ.
    const explorer::Runner run = [&](const schedule::Plan &plan) {
        runner::Options options;
        options.capture = runner::all_captures[compared % 3];
        schedule::Run executed = schedule::run(path, options, plan);
        // The only difference between the two calls is the servers argument, so what differs in
        // the results comes from how the run was started.
        const schedule::Run forked = schedule::run(path, options, plan, &servers);
        const std::string where =
            "schedule '" + schedule::format(plan.prefix) + "' through " + runner::to_string(options.capture);
        EXPECT_EQ(forked.outcome.out, executed.outcome.out) << where;
        EXPECT_EQ(forked.outcome.err, executed.outcome.err) << where;
        EXPECT_EQ(forked.outcome.status(), executed.outcome.status()) << where;
        EXPECT_EQ(comparable(forked.events), comparable(executed.events)) << where;
        // Two runs without the probe could also agree with each other, so the comparison counts
        // only when the forked run had it loaded.
        EXPECT_TRUE(probe::loaded(forked.outcome)) << where;
        compared++;
        return executed;
    };
    explorer::Control control;
    // The runner above changes compared and uses the shared servers without a lock, so it has to
    // be called for one plan at a time.
    control.jobs = 1;
    // Three schedules of busy-work, whose runs are long, take each capture once. The other
    // programs stop at 400 schedules, each of which costs two runs.
    control.max_schedules = program == "busy-work" ? 3 : 400;
    // The callback that is given each run answers false as soon as a comparison has failed, so the
    // search need not go on to compare hundreds more.
    explorer::exhaustive()->search(
        run, [&](const schedule::Plan &, const schedule::Run &) { return !HasFailure(); }, control);
    EXPECT_GT(compared, 0);
    // If a run fell back to being executed, the test would compare two executed runs and pass
    // without having tried the fork server. The equal counts rule that out.
    EXPECT_EQ(servers.forked(), compared) << "some runs were executed instead of forked";
}

INSTANTIATE_TEST_SUITE_P(Programs, ExploreForkServer, testing::ValuesIn(program_names()), program_name);

// Where valgrind is on the path, or empty.
std::string valgrind_path()
{
    // Looks through PATH one directory at a time. For /bin:/usr/bin, at is 0 and colon 4, giving
    // /bin/valgrind; then at is 5 and colon 13, the end, giving /usr/bin/valgrind; then at is 14
    // and the loop ends. An unset PATH is treated as an empty one and gives an empty result.
    const char *path = std::getenv("PATH");
    std::string dirs = path == nullptr ? "" : path;
    for (size_t at = 0; at <= dirs.size();) {
        // find gives npos when no colon is left, and min turns that into the length, so the last
        // directory is handled like the others.
        const size_t colon = std::min(dirs.find(':', at), dirs.size());
        std::string candidate = dirs.substr(at, colon - at) + "/valgrind";
        // An empty entry, as between two colons, is passed over; it would otherwise make the
        // candidate /valgrind in the root directory.
        if (colon > at && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = colon + 1;
    }
    return "";
}

// The cases differ in two things: whether a fork server makes the run, and whether the fixture
// starts a thread before main. Their names say what a failure would mean, because the name is what
// gtest prints.
struct StartCase {
    const char *name;                // what would be wrong if it failed
    std::vector<std::string> before; // explore's options, before the program
    std::vector<std::string> after;  // the fixture's arguments
    // What the options ask for. The test itself turns it to false in a sanitizer build, so the
    // table need not know about builds.
    bool forked;                     // made by a fork server (in a build without a sanitizer)
    bool under_valgrind = false;
};

// The thread from a constructor is tried with and without the fork server, because it exists
// before main runs: a copy of the process made by forking would have to bring it back once,
// neither losing it nor starting it twice.
const StartCase start_cases[] = {
    {"ARunIsNotForkedFromACopyOfTheProgram", {}, {}, true},
    {"NoForkServerStillForksRuns", {"--no-fork-server"}, {}, false},
    {"AThreadThatAConstructorStartsIsLostOrDoubledInAForkedRun", {}, {"constructor"}, true},
    {"AThreadThatAConstructorStartsIsLostWhenEachRunIsExecuted",
     {"--no-fork-server"},
     {"constructor"},
     false},
    // A run under valgrind takes seconds on two busy processors.
    {"ARunUnderValgrindIsForkedFromACopyOfValgrind", {"--timeout", "120000"}, {}, false, true},
};

class ExploreStartPath : public testing::TestWithParam<StartCase>
{
};

// start-path prints the name of the process that started it: explore
// when it executed the run, the fixture itself when the run was forked
// from a copy of it.
TEST_P(ExploreStartPath, EachRunIsForkedOrExecutedAsTheOptionsAndTheBuildSay)
{
    const StartCase &c = GetParam();
    std::vector<std::string> args = c.before;
    // What follows -- is the command to explore, so --json has to come before it and the fixture's
    // arguments after.
    args.insert(args.end(), {"--json", "--"});
    if (c.under_valgrind) {
        const std::string valgrind = valgrind_path();
        if (valgrind.empty())
            GTEST_SKIP() << "valgrind is not installed";
        if (probe::sanitized())
            GTEST_SKIP() << "valgrind cannot run a sanitizer build's programs";
        // valgrind becomes the program that explore starts, and the fixture only an argument to
        // it. A copy made of the program would be a copy of valgrind, so the case expects an
        // executed run.
        args.insert(args.end(), {valgrind, "-q"});
    }
    args.push_back(fixture("start-path"));
    args.insert(args.end(), c.after.begin(), c.after.end());
    const auto o = run_explore(args);
    ASSERT_EQ(o.status(), "exit 0") << o.err;
    const Json report = json_of(o);
    EXPECT_EQ(report["complete"], true);
    const bool forked = c.forked && !probe::sanitized();
    // The report shows a newline as a backslash and an n, hence the doubled backslash. With
    // constructor and a fork server the whole text is the thread's line followed by "started by
    // start-path"; a lost thread would drop the first line, and a doubled one would print it
    // twice.
    std::string expected = c.after.empty() ? "" : "a thread started by a constructor\\n";
    expected += forked ? "started by start-path\\n" : "started by explore\\n";
    // A set with a single text means that every outcome printed the same, whatever the schedule.
    EXPECT_EQ(tool_client::outputs_of(report), std::set<std::string>{expected}) << report.dump(2);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExploreStartPath, testing::ValuesIn(start_cases),
                         [](const testing::TestParamInfo<StartCase> &info) {
                             return std::string(info.param.name);
                         });

// ---- Deadlocks, stalls and faults ----

TEST(ExploreDeadlock, TwoWorkersJoiningEachOtherAreADeadlockWithBothWaits)
{
    const auto o = run_explore({"--json", "--", fixture("join-cycle"), "each-other"});
    EXPECT_EQ(o.status(), "exit 1") << o.err;
    const Json j = json_of(o);
    EXPECT_EQ(j["complete"], true);
    // The row is read by its index below, so the test has to stop here if there is none.
    ASSERT_EQ(j["outcomes"].size(), 1u) << j.dump(2);
    const Json &row = j["outcomes"][0];
    EXPECT_EQ(row["grade"], "deadlock");
    EXPECT_EQ(row["count"], j["schedules"]);
    // Json::array says outright that the outer list is an array, while the inner lists of pairs
    // become objects. Arrays compare in order, so w1's wait has to come first. The object is null
    // because a join waits for a thread and not for a lock.
    const Json waits =
        Json::array({{{"thread", "w1"}, {"call", "pthread_join"}, {"for", "w2"}, {"object", nullptr}},
                     {{"thread", "w2"}, {"call", "pthread_join"}, {"for", "w1"}, {"object", nullptr}}});
    EXPECT_EQ(row["deadlock"], waits);

    const auto text = run_explore({"--", fixture("join-cycle"), "each-other"});
    EXPECT_EQ(text.status(), "exit 1");
    EXPECT_NE(text.out.find("deadlock      no thread can go on"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("w1 waits in pthread_join for w2"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("w2 waits in pthread_join for w1"), std::string::npos) << text.out;
}

// Every outcome of this fixture has to be a deadlock, but only some schedule needs to stop w2
// inside puts. That wait is worth its own check because no mutex of the program is in sight:
// stdout's own lock is held by w1.
TEST(ExploreDeadlock, AJoinUnderAStreamLockNamesTheHolderOfTheLock)
{
    const Json j = json_of(run_explore({"--json", "--", fixture("join-cycle"), "under-lock"}));
    bool found = false;
    for (const auto &row : j["outcomes"]) {
        EXPECT_EQ(row["grade"], "deadlock") << row.dump(2);
        for (const auto &wait : row["deadlock"])
            found = found || (wait["thread"] == "w2" && wait["call"] == "puts" &&
                              wait["object"] == "stdout" && wait["for"] == "w1");
    }
    EXPECT_TRUE(found) << j.dump(2);
}

// Each run that spins costs its whole timeout, so that is set to two seconds. A run that was
// killed may have had more choices ahead, so the search may not call itself complete.
TEST(ExploreStall, ARunThatComputesWithoutEndTimesOutAndTheSearchGoesOn)
{
    const auto o = run_explore({"--json", "--timeout", "2000", "--", fixture("blocks"), "spins"});
    EXPECT_EQ(o.status(), "exit 1") << o.err;
    const Json j = json_of(o);
    EXPECT_EQ(j["complete"], false);
    EXPECT_EQ(j["cut"], "a run that timed out");
    ASSERT_FALSE(j["outcomes"].empty()) << j.dump(2);
    for (const auto &row : j["outcomes"]) {
        EXPECT_EQ(row["grade"], "timed out") << row.dump(2);
        EXPECT_EQ(row["ending"]["timed_out"], true) << row.dump(2);
    }
}

// One schedule blocks in a call that the scheduler does not control, and the other ends normally.
// The report has to show both: the first as incomplete, with the reason, and the second with its
// output and status.
TEST(ExploreStall, ARunBlockedOutsideTheModelledCallsIsNamedAndTheSearchGoesOn)
{
    const auto o = run_explore({"--json", "--timeout", "20000", "--", fixture("blocks"), "late"});
    EXPECT_EQ(o.status(), "exit 1") << o.err;
    // The timeout is 20 seconds, so less than 10 for the whole search shows that the block was
    // noticed and not waited out.
    EXPECT_LT(o.wall_ms(), 10000) << "the blocked run was found only at its timeout";
    const Json j = json_of(o);
    EXPECT_EQ(j["complete"], false);
    EXPECT_EQ(j["cut"], "what the scheduler did not see");
    // Rows are looked up by grade because their order is not the point here. A later row with the
    // same grade would replace an earlier one.
    std::map<std::string, Json> by_grade;
    for (const auto &row : j["outcomes"])
        by_grade[row["grade"].get<std::string>()] = row;
    ASSERT_EQ(by_grade.count("incomplete"), 1u) << j.dump(2);
    ASSERT_EQ(by_grade.count("ungraded"), 1u) << "the other schedule ran on: " << j.dump(2);
    EXPECT_EQ(by_grade["incomplete"]["schedule"], "w1");
    // The run was ended by explore when it saw the block, so it may not be reported as having used
    // up its time.
    EXPECT_EQ(by_grade["incomplete"]["ending"]["timed_out"], false);
    EXPECT_EQ(by_grade["ungraded"]["stdout"], "main\\nworker\\n");
    EXPECT_EQ(by_grade["ungraded"]["ending"]["status"], 0);
}

// ---- A program outside the catalogue whose runs fail ----

// A run that a signal ends, or that exits with another status than
// success's (0, or --expect-status), is an outcome to look at, graded
// failed, and so is one that goes on without end; explore then exits
// with 1.
struct FailedCase {
    const char *name;
    std::vector<std::string> args;
    const char *grade;
    int exit_status; // explore's
    // How the run ended, with each field present. Status and signal are null when they do not
    // apply, as when a signal killed the run or it never ended.
    Json ending;
    // Matched as it stands, with the padding after the grade, so a change of the column width in
    // the text view fails these cases.
    const char *head; // the row's head in the text view
};

class ExploreFailed : public testing::TestWithParam<FailedCase>
{
};

// Runs each case twice, with and without --json, and expects the same exit status from both, since
// the form of the report may not change the verdict.
TEST_P(ExploreFailed, IsGradedByHowTheRunEndedAndSetsTheStatus)
{
    const FailedCase &c = GetParam();
    auto args = c.args;
    // The flag goes to the front because the case's arguments contain --, and anything after that
    // would be passed to the fixture.
    args.insert(args.begin(), "--json");
    const auto o = run_explore(args);
    const std::string status = "exit " + std::to_string(c.exit_status);
    EXPECT_EQ(o.status(), status) << o.err;
    const Json j = json_of(o);
    ASSERT_EQ(j["outcomes"].size(), 1u) << j.dump(2);
    const Json &row = j["outcomes"][0];
    EXPECT_EQ(row["grade"], c.grade);
    EXPECT_EQ(row["ending"], c.ending);
    // The fixture ends the same way on every schedule, so its one outcome holds them all.
    EXPECT_EQ(row["count"], j["schedules"]);

    const auto text = run_explore(c.args);
    EXPECT_EQ(text.status(), status);
    EXPECT_NE(text.out.find(c.head), std::string::npos) << text.out;
}

// The two cases with --expect-status 3 are a pair: with it status 3 is no failure and explore
// exits with 0, while status 0, normally success, becomes one. The forever case has neither status
// nor signal, and it is not a timeout either: explore recognises it as endless.
const FailedCase failed_cases[] = {
    {"a_failed_assert",
     {"--", fixture("failures"), "assert"},
     "failed",
     1,
     {{"status", nullptr}, {"signal", SIGABRT}, {"timed_out", false}, {"endless", false}},
     "failed        killed by signal 6 (Aborted): it called abort(), as a failed assert does"},
    {"a_crash",
     {"--", fixture("failures"), "signal"},
     "failed",
     1,
     {{"status", nullptr}, {"signal", SIGSEGV}, {"timed_out", false}, {"endless", false}},
     "failed        killed by signal 11 (Segmentation fault)"},
    {"status_3",
     {"--", fixture("failures"), "status", "3"},
     "failed",
     1,
     {{"status", 3}, {"signal", nullptr}, {"timed_out", false}, {"endless", false}},
     "failed        exit 3, where success is exit 0"},
    {"status_3_where_3_is_success",
     {"--expect-status", "3", "--", fixture("failures"), "status", "3"},
     "ungraded",
     0,
     {{"status", 3}, {"signal", nullptr}, {"timed_out", false}, {"endless", false}},
     "ungraded      exit 3"},
    {"status_0_where_3_is_success",
     {"--expect-status", "3", "--", fixture("failures"), "status", "0"},
     "failed",
     1,
     {{"status", 0}, {"signal", nullptr}, {"timed_out", false}, {"endless", false}},
     "failed        exit 0, where success is exit 3"},
    {"a_worker_that_sleeps_forever",
     {"--", fixture("failures"), "forever"},
     "endless",
     1,
     {{"status", nullptr}, {"signal", nullptr}, {"timed_out", false}, {"endless", true}},
     "endless       the run goes on without end"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ExploreFailed, testing::ValuesIn(failed_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// What the scheduler could not see, and what explore must then not say.
struct UnseenCase {
    const char *name; // what would be wrong if the case failed
    std::vector<std::string> program;
    // Part of a message, so that one program can have several cases, each checking another part of
    // what is said about it.
    const char *said; // in the row's unseen and in the last line
};

class ExploreUnseen : public testing::TestWithParam<UnseenCase>
{
};

// Checks the text view and then the JSON report of the same search. Both have to name what was not
// seen, and neither may claim more than was found out: no complete search, and no deadlock where
// an unknown thread might still have gone on.
TEST_P(ExploreUnseen, IsNamedAndTheSearchIsNeitherCompleteNorADeadlock)
{
    const UnseenCase &c = GetParam();
    // The process id and the case name make a word that no other run carries. It is given to the
    // fixture as its last argument, so that running_with can look for runs left over from this
    // test alone.
    const std::string mark = "explore-unseen-" + std::to_string(getpid()) + "-" + c.name;
    std::vector<std::string> args = {"--timeout", "30000", "--"};
    args.insert(args.end(), c.program.begin(), c.program.end());
    args.push_back(mark);
    runner::Options plain;
    // Keeps colour codes out of the text, since the searches below expect a line to start directly
    // with its word.
    plain.env["NO_COLOR"] = "1";
    const auto text = run_explore(args, plain);
    EXPECT_EQ(text.status(), "exit 1") << text.out << text.err;
    // Half of the 30 seconds that a run is allowed: the search has to end because the problem was
    // seen, not because time ran out.
    EXPECT_LT(text.wall_ms(), 15000) << "found only at the timeout, or not at all";
    EXPECT_EQ(text.out.find("\ncomplete:"), std::string::npos) << text.out;
    // The last line that starts with "incomplete: " is the summary. Searching for the reason from
    // there on keeps a mention of it further up, in an outcome's row, from passing for the
    // summary's.
    const size_t last = text.out.rfind("\nincomplete: ");
    ASSERT_NE(last, std::string::npos) << text.out;
    EXPECT_NE(text.out.find(c.said, last), std::string::npos) << text.out;
    EXPECT_FALSE(running_with(mark)) << "a run was left running";

    // Put before everything else, because the arguments already hold the -- and the command.
    args.insert(args.begin(), "--json");
    const Json j = json_of(run_explore(args));
    EXPECT_EQ(j["complete"], false);
    ASSERT_FALSE(j["outcomes"].empty());
    for (const auto &row : j["outcomes"]) {
        EXPECT_NE(row["grade"], "deadlock") << row.dump(2);
        // A schedule may end normally before the unseen part matters, so other rows are allowed;
        // only the incomplete ones have to give the reason.
        if (row["grade"] != "incomplete")
            continue;
        // An ASSERT, because the first entry is read on the next line.
        ASSERT_FALSE(row["unseen"].empty()) << row.dump(2);
        EXPECT_NE(row["unseen"][0].get<std::string>().find(c.said), std::string::npos) << row.dump(2);
        EXPECT_EQ(row["deadlock"], nullptr) << row.dump(2);
    }
}

// The first two cases run the same program and look for different halves of one sentence: the call
// that blocked, and that the scheduler does not model it. The raw-thread cases differ in how
// little the scheduler gets to see of the extra thread.
const UnseenCase unseen_cases[] = {
    {"BlockedReadNotNamed", {fixture("blocks"), "never"}, "w1 blocked in read(2)"},
    {"BlockedReadCalledModelled", {fixture("blocks"), "never"}, "which the scheduler does not model"},
    {"RawCloneThreadNotSeen", {fixture("raw-thread")}, "started a thread outside pthread_create (clone)"},
    // Started past the C library's wrapper and calling nothing: only the
    // process's list of threads shows it, at the run's end.
    {"CloneThatNoCallShowsNotFoundAmongTheThreads",
     {fixture("raw-thread"), "hidden"},
     "a thread was started outside pthread_create (clone)"},
    // main waits on a futex word that only that thread wakes: no thread
    // that the scheduler knows can go, and yet it is no deadlock.
    {"WaitForAThreadThatNoCallShowsCalledADeadlock",
     {fixture("raw-thread"), "futex"},
     "a thread was started outside pthread_create (clone)"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ExploreUnseen, testing::ValuesIn(unseen_cases),
                         [](const testing::TestParamInfo<UnseenCase> &info) { return info.param.name; });

// Sets a systematic search beside runs left to chance on the same faulty fixture. It is graded by
// the rules of detach-state through --as, because the catalogue has no entry of its own to judge
// it by.
TEST(ExploreFault, AFaultThatSomeSchedulesShowIsFoundOnEverySearchAndByChanceOnlySometimes)
{
    const std::vector<std::string> args = {"--json", "--as", "detach-state", "--",
                                           fixture("sleeps-for-join")};
    // Two searches in a row, and each has to find the fault by itself: finding it may not be a
    // matter of luck.
    for (int search = 0; search < 2; search++) {
        const auto o = run_explore(args);
        EXPECT_EQ(o.status(), "exit 1") << o.err;
        const Json j = json_of(o);
        EXPECT_EQ(j["complete"], true);
        bool out_of_order = false;
        // The reason is read only from a row that is UNEXPECTED, because && stops before it
        // otherwise, so the other rows need not have one.
        for (const auto &row : j["outcomes"])
            out_of_order =
                out_of_order || (row["grade"] == "UNEXPECTED" &&
                                 row["why"].get<std::string>().find("out of order") != std::string::npos);
        EXPECT_TRUE(out_of_order) << "main's line before Thread_1's last, in search " << search;
    }
    // Runs left to chance: some show the fault, but not every one.
    runner::Options options;
    // tally takes the same fixture and the same judge, without a search and without disturbing the
    // timing. Only fewer than 40 bad runs out of 40 are asked for; how many there are depends on
    // the machine, and none at all passes too.
    options.args = {"--json",       "--runs", "40",
                    "--perturb",    "none",   "--as",
                    "detach-state", "--",     fixture("sleeps-for-join")};
    options.timeout = std::chrono::seconds(280);
    const Json chance = json_of(runner::run(runner::program_path("tally"), options));
    EXPECT_LT(chance["unexpected"].get<int>(), 40) << chance.dump(2);
}

// With free timing, a sleep may end later than its length says. What only that can bring about has
// to be kept apart from the outcomes that the real sleeps allow, and may not turn explore's status
// into a failure.
TEST(ExploreTiming, CancelAsyncWithoutTimingReachesOrdersThatNeedTimingAndSaysSo)
{
    const auto o = run_explore({"cancel-async", "--timing", "free", "--json"});
    EXPECT_EQ(o.status(), "exit 0") << "what only free timing gives is no fault: " << o.err;
    const Json j = json_of(o);
    EXPECT_EQ(j["timing"], "free");
    EXPECT_EQ(j["complete"], true);
    ASSERT_EQ(j["searches"].size(), 2u);
    std::vector<Json> timed, needs_timing;
    for (const auto &row : j["outcomes"])
        (row["grade"] == "needs timing" ? needs_timing : timed).push_back(row);
    ASSERT_EQ(timed.size(), 1u) << j.dump(2);
    EXPECT_EQ(timed[0]["grade"], "expected");
    EXPECT_EQ(timed[0]["cancelled"], Json::parse(R"([{"thread": "w1", "in": "pthread_setcanceltype"}])"));
    bool cancelled_in_sleep = false;
    bool finished = false;
    for (const auto &row : needs_timing) {
        EXPECT_EQ(row["timing"], "free");
        // The command shown for such a row has to carry --timing free, since the schedule cannot
        // be followed under the normal timing.
        EXPECT_NE(row["timeline"].get<std::string>().find("--timing free"), std::string::npos);
        // Two different orders are wanted, and each may be in another row, so the flags gather
        // over all rows. The doubled backslashes stand for the report's written-out newlines.
        cancelled_in_sleep =
            cancelled_in_sleep || row["cancelled"] == Json::parse(R"([{"thread": "w1", "in": "nanosleep"}])");
        finished = finished || row["stdout"] == "thread finished\\nthread return code 0\\n";
    }
    EXPECT_TRUE(cancelled_in_sleep) << "the worker woke before main's request and slept again";
    EXPECT_TRUE(finished) << "the worker slept through both sleeps before main's request";

    const auto text = run_explore({"cancel-async", "--timing", "free"});
    EXPECT_NE(text.out.find("needs timing"), std::string::npos) << text.out;
}

// ---- Conditions ----

TEST(ExploreConditions, WhichWaiterASignalWakesIsAStepOfTheScheduleThatAReplayFollows)
{
    // sync-objects signal: two waiters, then two signals; the eighth
    // choice is which waiter the first signal wakes.
    const std::vector<std::string> program = {"--", fixture("sync-objects"), "signal"};
    // The options have to come before the -- in program, so each call builds its list in that
    // order.
    auto replay = [&](const std::string &s) {
        std::vector<std::string> args = {"--json", "--replay", s};
        args.insert(args.end(), program.begin(), program.end());
        return run_explore(args);
    };
    const Json first = json_of(replay("main*2 w1*3 main*2 >w1"));
    const Json second = json_of(replay("main*2 w1*3 main*2 >w2"));
    ASSERT_EQ(first["outcomes"].size(), 1u);
    ASSERT_EQ(second["outcomes"].size(), 1u);
    EXPECT_EQ(first["outcomes"][0]["stdout"], "w1 woke\\nw2 woke\\n");
    EXPECT_EQ(second["outcomes"][0]["stdout"], "w2 woke\\nw1 woke\\n");
    // The schedule in the report equals the one given, so after the first signal no further choice
    // was left: only one waiter remains for the second.
    EXPECT_EQ(second["outcomes"][0]["schedule"], "main*2 w1*3 main*2 >w2");
    // The same prefix, but w2 without the > mark means that w2 runs next. At this point a waiter
    // has to be chosen, so the step cannot be followed and explore refuses the schedule instead of
    // guessing.
    const auto plain = replay("main*2 w1*3 main*2 w2");
    EXPECT_EQ(plain.status(), "exit 2") << "a thread named where a waiter is chosen does not fit";
}

// Allowing one wake-up without a signal adds choices, and with them schedules, to the same
// program.
TEST(ExploreConditions, SpuriousWakeUpsAreMoreChoices)
{
    const Json none = json_of(run_explore({"--json", "--", fixture("sync-objects"), "cond"}));
    const Json one =
        json_of(run_explore({"--json", "--spurious", "1", "--", fixture("sync-objects"), "cond"}));
    EXPECT_EQ(one["complete"], true);
    EXPECT_GT(one["schedules"].get<long>(), none["schedules"].get<long>());
    // main waits in a loop until the worker has set its flag: a wake-up
    // without a signal changes nothing it prints.
    EXPECT_EQ(outcome_lines(one).size(), outcome_lines(none).size());
}

// ---- The reduction by partial order ----

// A search's outcomes as what a learner sees of each: its kind, its bytes
// and how it ended, whatever schedule shows it.
std::set<std::string> outcome_set(const Json &j)
{
    // The count and the schedule are left out on purpose: a reduced search makes fewer runs and
    // may show an outcome by another schedule. The kind goes in through dump because a fixture
    // without a judge has none.
    std::set<std::string> set;
    for (const auto &row : j["outcomes"])
        set.insert(row["kind"].dump() + " " + row["stdout"].dump() + " " + row["stderr"].dump() + " " +
                   row["ending"].dump());
    return set;
}

struct ReducedCase {
    std::string name;
    // Appended after all options, since it may itself begin with --.
    std::vector<std::string> program; // a program of the catalogue, or -- and a fixture's command
};

// Puts the catalogue's smaller programs and the fixtures into one list. Each fixture is given as
// its words: the first is the file and the others are its arguments, so locks, 2, 2 runs the locks
// fixture with two arguments.
std::vector<ReducedCase> reduced_cases()
{
    std::vector<ReducedCase> cases;
    for (const auto &name : exhaustive_programs())
        cases.push_back({cases::stem(name), {name}});
    const std::vector<std::vector<std::string>> fixtures = {
        {"sync-objects", "mutex"},    {"sync-objects", "barrier"}, {"sync-objects", "once"},
        {"sync-objects", "rwlock"},   {"sync-objects", "cond"},    {"futex-word", "wait"},
        {"futex-word", "two"},        {"futex-word", "bitset"},    {"join-cycle", "under-lock"},
        {"join-cycle", "each-other"}, {"locks", "2", "2"},         {"locks", "1", "3"},
        {"sleeps-for-join"},          {"c11-lock-order"},          {"c11-handoff"}};
    for (const auto &f : fixtures) {
        ReducedCase c;
        c.program = {"--", fixture(f[0])};
        // Skips the first word, which is already in the command as the fixture's path.
        c.program.insert(c.program.end(), f.begin() + 1, f.end());
        // The test's name joins the words with underscores, with none before the first. The
        // arguments are part of it because the same fixture appears several times, and gtest needs
        // names that differ.
        for (const auto &word : f)
            c.name += (c.name.empty() ? "" : "_") + cases::stem(word);
        cases.push_back(std::move(c));
    }
    return cases;
}

class ExploreReduced : public testing::TestWithParam<ReducedCase>
{
};

// The unreduced search is the measure. The reduced one has to find the same outcomes in no more
// schedules, and every schedule it names has to lead to its outcome when replayed.
TEST_P(ExploreReduced, ReachesEveryOutcomeOfTheFullSearchInNoMoreSchedulesAndEachReplays)
{
    const auto &program = GetParam().program;
    // Options first and the program last, because the program may start with -- and would
    // otherwise swallow them.
    auto search = [&](std::vector<std::string> args) {
        args.insert(args.end(), program.begin(), program.end());
        return json_of(run_explore(args));
    };
    const Json reduced = search({"--json"});
    const Json full = search({"--json", "--no-reduction"});
    // An unfinished full search could have missed outcomes, and then equal sets would prove
    // nothing.
    ASSERT_EQ(full["complete"], true);
    EXPECT_EQ(reduced["complete"], true);
    EXPECT_EQ(outcome_set(reduced), outcome_set(full));
    EXPECT_LE(reduced["schedules"].get<long>(), full["schedules"].get<long>());
    for (const auto &row : reduced["outcomes"]) {
        // Leaving out equivalent orders must not leave a row with a schedule that nobody can run,
        // so each one is given back to explore as a learner would do.
        const Json again = search({"--json", "--replay", row["schedule"].get<std::string>()});
        ASSERT_EQ(again["outcomes"].size(), 1u) << row["schedule"];
        EXPECT_EQ(again["outcomes"][0]["stdout"], row["stdout"]) << row["schedule"];
        EXPECT_EQ(again["outcomes"][0]["kind"], row["kind"]) << row["schedule"];
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, ExploreReduced, testing::ValuesIn(reduced_cases()),
                         [](const testing::TestParamInfo<ReducedCase> &info) { return info.param.name; });

// Each preemption bound, reduced, against the same bound without the
// reduction: a reduced bound that misses an outcome would let a search
// that goes on by bounds call a bug absent up to that bound.
class ExploreReducedBounded : public testing::TestWithParam<ReducedCase>
{
};

// Compares the two searches bound by bound, from 0 to 2 preemptions, and not only at the end: an
// outcome missed at bound 1 and found at bound 2 would hide if only the last were checked.
TEST_P(ExploreReducedBounded, ReachesEveryOutcomeOfTheUnreducedBoundInNoMoreSchedules)
{
    const auto &program = GetParam().program;
    auto search = [&](std::vector<std::string> args) {
        args.insert(args.end(), program.begin(), program.end());
        return json_of(run_explore(args));
    };
    for (int bound = 0; bound <= 2; bound++) {
        const std::string b = std::to_string(bound);
        const Json reduced = search({"--json", "--reduce-bounds", "--preemptions", b});
        const Json full = search({"--json", "--preemptions", b});
        // A search stopped by the limit on schedules is no measure for the other. A cut by the
        // preemption bound itself is what is expected here.
        ASSERT_NE(full["cut"], "the limit on schedules") << "bound " << b;
        EXPECT_NE(reduced["cut"], "the limit on schedules") << "bound " << b;
        EXPECT_EQ(outcome_set(reduced), outcome_set(full)) << "bound " << b;
        EXPECT_LE(reduced["schedules"].get<long>(), full["schedules"].get<long>()) << "bound " << b;
        // The reduction may choose another schedule to show an outcome, but not one with more
        // preemptions than the bound allows.
        for (const auto &row : reduced["outcomes"])
            EXPECT_LE(row["preemptions"].get<int>(), bound) << row.dump(2);
        // A bound that leaves nothing out says the search is complete:
        // then it has every outcome of the whole tree.
        if (reduced["complete"] == true) {
            EXPECT_EQ(outcome_set(reduced), outcome_set(search({"--json", "--no-reduction"})))
                << "bound " << b;
        }
    }
}

// The programs searched in full, and two whose faults need preemptions.
std::vector<ReducedCase> bounded_cases()
{
    // The programs added here can be compared within a bound but are kept out of reduced_cases,
    // whose other test needs the full search to finish; that of three philosophers is too large
    // for it.
    std::vector<ReducedCase> cases = reduced_cases();
    cases.push_back({"philosophers_3", {"--", fixture("philosophers"), "3"}});
    cases.push_back({"if_wait", {"--", fixture("if-wait")}});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Programs, ExploreReducedBounded, testing::ValuesIn(bounded_cases()),
                         [](const testing::TestParamInfo<ReducedCase> &info) { return info.param.name; });

// This and the next test share a suite name with the parameterised ones but not their class, so
// there is no GetParam here. The comparison asks for strictly fewer schedules, where the
// parameterised test accepts equal numbers.
TEST(ExploreReduced, LeavesOutOrdersOfStepsThatCommute)
{
    // Two threads taking one mutex twice: the full search tries every
    // order of their calls, the reduced one fewer.
    const Json reduced = json_of(run_explore({"--json", "--", fixture("locks"), "2", "2"}));
    const Json full = json_of(run_explore({"--json", "--no-reduction", "--", fixture("locks"), "2", "2"}));
    EXPECT_LT(reduced["schedules"].get<long>(), full["schedules"].get<long>());
    EXPECT_EQ(reduced["strategy"], "exhaustive, reduced by partial order");
    EXPECT_EQ(full["strategy"], "exhaustive");
}

// A cut search is the hard case for running in parallel: with 8 jobs, runs may be under way when
// the limit is reached, and which of the schedules count must still not depend on which run ends
// first.
TEST(ExploreReduced, ACutSearchTriesTheSameSchedulesWithAnyNumberOfJobs)
{
    // The default search, then with its bounds reduced too, and one
    // reduced bound alone.
    const std::vector<std::vector<std::string>> searches = {
        {}, {"--reduce-bounds"}, {"--reduce-bounds", "--preemptions", "1"}};
    for (const auto &extra : searches) {
        // Only the number of jobs changes between two calls. The limit of 30 is far too small for
        // this fixture, so that the search is cut.
        auto cut = [&](const std::string &jobs) {
            std::vector<std::string> args{"--json", "--max-schedules", "30", "--jobs", jobs};
            args.insert(args.end(), extra.begin(), extra.end());
            args.insert(args.end(), {"--", fixture("locks"), "2", "3"});
            return json_of(run_explore(args));
        };
        const Json one = cut("1");
        const Json many = cut("8");
        const std::string what = testing::PrintToString(extra);
        EXPECT_EQ(one["complete"], false) << what;
        // The limit counts every run made, and the runs of a preemption
        // bound with fewer preemptions than it are reported apart.
        const Json &bounds = one["searches"][0]["bounds"];
        const long repeated = bounds.is_object() ? bounds["repeated_runs"].get<long>() : 0;
        // If, say, 4 of the 30 runs repeated a schedule of a lower bound, the report has 26
        // schedules and 4 repeated runs, and the sum is the limit again.
        EXPECT_EQ(one["schedules"].get<long>() + repeated, 30) << what << one.dump();
        EXPECT_EQ(many["schedules"], one["schedules"]) << what;
        EXPECT_EQ(many["searches"][0]["bounds"], bounds) << what;
        EXPECT_EQ(outcome_lines(many), outcome_lines(one)) << what;
    }
}

// ---- Bounds ----

TEST(ExploreBounds, APreemptionBoundLeavesSchedulesOutAndSaysSo)
{
    const Json all = json_of(run_explore({"detach-state", "--json"}));
    const Json none = json_of(run_explore({"detach-state", "--json", "--preemptions", "0"}));
    EXPECT_LT(none["schedules"].get<long>(), all["schedules"].get<long>());
    EXPECT_EQ(none["complete"], false);
    EXPECT_EQ(none["cut"], "the preemption bound");
    EXPECT_EQ(none["strategy"], "exhaustive, at most 0 preemptions");
    const Json reduced =
        json_of(run_explore({"detach-state", "--json", "--reduce-bounds", "--preemptions", "0"}));
    EXPECT_EQ(reduced["strategy"], "exhaustive, at most 0 preemptions, reduced by partial order");
    EXPECT_EQ(reduced["cut"], "the preemption bound");
    // With a bound of 0, a thread is never taken off while it could go on, so each row has to
    // report no preemption.
    for (const auto &row : none["outcomes"])
        EXPECT_EQ(row["preemptions"], 0) << row.dump(2);
    // A bound that leaves nothing out is a complete search.
    const Json wide = json_of(run_explore({"detach-state", "--json", "--preemptions", "50"}));
    EXPECT_EQ(wide["complete"], true);
    EXPECT_EQ(wide["schedules"], all["schedules"]);
}

// The limit has to be met exactly: fewer runs would waste it, and more would break the promise of
// the option.
TEST(ExploreBounds, MaxSchedulesCutsTheSearchThere)
{
    const Json j = json_of(run_explore({"detach-state", "--json", "--max-schedules", "10"}));
    // The limit counts runs; a run of a preemption bound that repeats a
    // schedule of a lower bound is not counted again among the schedules.
    const Json &bounds = j["searches"][0]["bounds"];
    const long repeated = bounds.is_object() ? bounds["repeated_runs"].get<long>() : 0;
    EXPECT_EQ(j["schedules"].get<long>() + repeated, 10) << j.dump(2);
    EXPECT_EQ(j["complete"], false);
    EXPECT_EQ(j["cut"], "the limit on schedules");
}

// What a search found, one word per outcome: its grade and both streams.
std::set<std::string> found_in(const Json &j)
{
    // Unlike outcome_set this takes the grade in and leaves the kind and the ending out. The bars
    // keep the parts apart, so that text at the end of standard output is not taken for the start
    // of standard error.
    std::set<std::string> found;
    for (const auto &row : j["outcomes"])
        found.insert(row["grade"].get<std::string>() + "|" + row["stdout"].get<std::string>() + "|" +
                     row["stderr"].get<std::string>());
    return found;
}

// True when at least one outcome has the grade; false for a report without outcomes.
bool has_grade(const Json &j, const std::string &grade)
{
    return std::any_of(j["outcomes"].begin(), j["outcomes"].end(),
                       [&](const Json &row) { return row["grade"] == grade; });
}

struct BoundCase {
    const char *name;
    std::vector<std::string> program;
    const char *fault; // the grade of the fault that some bound reaches
};

class ExploreBoundsGrow : public testing::TestWithParam<BoundCase>
{
};

// Raises the bound from 0 to 2 and holds each step against the one before. What was found may only
// grow, the number of schedules may not fall, and somewhere on the way the case's fault has to
// appear.
TEST_P(ExploreBoundsGrow, ALargerPreemptionBoundFindsEverythingASmallerOneFound)
{
    const BoundCase &c = GetParam();
    std::set<std::string> before;
    long schedules = 0;
    bool fault = false;
    for (int bound = 0; bound <= 2; bound++) {
        std::vector<std::string> args{"--json", "--preemptions", std::to_string(bound), "--"};
        args.insert(args.end(), c.program.begin(), c.program.end());
        const Json j = json_of(run_explore(args));
        const std::set<std::string> now = found_in(j);
        // Checked one by one and not by comparing the sets, since the larger bound may well have
        // found more. At bound 0 the set is empty and nothing is checked.
        for (const auto &f : before)
            EXPECT_EQ(now.count(f), 1u) << "bound " << bound << " lost " << f;
        EXPECT_GE(j["schedules"].get<long>(), schedules) << "bound " << bound;
        for (const auto &row : j["outcomes"])
            EXPECT_LE(row["preemptions"].get<int>(), bound) << row.dump(2);
        // Gathered over all bounds, because it does not matter which of them reaches the fault
        // first.
        fault = fault || has_grade(j, c.fault);
        before = now;
        schedules = j["schedules"].get<long>();
    }
    EXPECT_TRUE(fault) << "no bound up to 2 reached a " << c.fault;
}

// Each fault needs the scheduler to interrupt a thread at a bad moment, which makes it a fair test
// of what a small bound can find.
const BoundCase bound_cases[] = {
    {"ThreePhilosophers", {fixture("philosophers"), "3"}, "deadlock"},
    {"ConsumersWaitingUnderAnIf", {fixture("if-wait")}, "failed"},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, ExploreBoundsGrow, testing::ValuesIn(bound_cases),
                         [](const testing::TestParamInfo<BoundCase> &info) {
                             return std::string(info.param.name);
                         });

// The 600 runs are divided so that the numbers can be checked: 300 go to the full search, and
// bounds 0 and 1 take at most 13 + 262 = 275 more. That makes 575, so at least 25 are left for
// bound 2, which is cut. Hence complete_up_to is 1 and cut_at_bound is 2.
TEST(ExploreShallowFirst, ACutSearchGoesOnByPreemptionBoundsAndFindsTheDeadlock)
{
    // The full search of three philosophers gets 300 schedules, far from
    // its end; bounds 0 and 1 hold 13 and 262 (fewer when reduced), and
    // the deadlock needs one preemption.
    for (const auto &extra : {std::vector<std::string>{}, std::vector<std::string>{"--reduce-bounds"}}) {
        std::vector<std::string> args{"--json", "--max-schedules", "600"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"--", fixture("philosophers"), "3"});
        const auto o = run_explore(args);
        const Json j = json_of(o);
        const std::string what = testing::PrintToString(extra);
        EXPECT_EQ(o.status(), "exit 1") << what << o.err;
        EXPECT_TRUE(has_grade(j, "deadlock")) << what << j.dump(2);
        // At most 600, not exactly: runs that repeat a schedule of a lower bound use up the limit
        // but are not counted as schedules.
        EXPECT_LE(j["schedules"].get<long>(), 600) << what;
        const Json &bounds = j["searches"][0]["bounds"];
        ASSERT_TRUE(bounds.is_object()) << what << j.dump(2);
        EXPECT_EQ(bounds["full_search_schedules"], 300) << what;
        EXPECT_EQ(bounds["complete_up_to"], 1) << what << bounds.dump();
        EXPECT_EQ(bounds["cut_at_bound"], 2) << what << bounds.dump();
        EXPECT_EQ(j["complete"], false) << what;
        // The sentence that the learner reads has to give the same two bounds as the fields above,
        // and name --pct as a way to go on.
        const std::string limit = j["limit"].get<std::string>();
        EXPECT_NE(limit.find("complete up to 1 preemption; 2 cut at 600 schedules (--max-schedules)"),
                  std::string::npos)
            << what << limit;
        EXPECT_NE(limit.find("--pct"), std::string::npos) << what << limit;
    }
}

TEST(ExploreShallowFirst, ABoundThatLeavesNothingOutMakesTheSearchComplete)
{
    // A bound above the preemptions of every schedule of detach-state
    // holds its whole tree: the search is complete, with every outcome; a
    // bound below that leaves schedules out, and the search is not.
    const Json all = json_of(run_explore({"detach-state", "--json"}));
    ASSERT_EQ(all["complete"], true);
    // At most 20 preemptions is a bound in name only here. Besides the number of schedules, the
    // outcomes themselves are compared, so that a full count with a wrong result would show.
    const Json high = json_of(run_explore({"detach-state", "--json", "--preemptions", "20"}));
    EXPECT_EQ(high["complete"], true) << high.dump(2);
    EXPECT_EQ(high["schedules"], all["schedules"]);
    EXPECT_EQ(found_in(high), found_in(all));
    const Json low = json_of(run_explore({"detach-state", "--json", "--preemptions", "1"}));
    EXPECT_EQ(low["complete"], false) << low.dump(2);
    EXPECT_LT(low["schedules"].get<long>(), all["schedules"].get<long>());
}

// With --exhaustive there is no going on by bounds, so all 40 runs go to one search. Its report
// then has no bounds, may not claim to be complete up to one, and suggests --preemptions instead.
TEST(ExploreShallowFirst, ExhaustiveAloneStopsAtTheLimit)
{
    const Json j = json_of(
        run_explore({"--json", "--exhaustive", "--max-schedules", "40", "--", fixture("philosophers"), "5"}));
    EXPECT_EQ(j["schedules"], 40);
    EXPECT_TRUE(j["searches"][0]["bounds"].is_null()) << j.dump(2);
    const std::string limit = j["limit"].get<std::string>();
    EXPECT_EQ(limit.find("complete up to"), std::string::npos) << limit;
    EXPECT_NE(limit.find("cut at 40 schedules (--max-schedules); try --preemptions 2"), std::string::npos)
        << limit;
}

TEST(ExploreReport, OutcomesToLookAtComeFirst)
{
    const Json j = json_of(run_explore({"--json", "--preemptions", "1", "--", fixture("if-wait")}));
    ASSERT_TRUE(has_grade(j, "failed")) << j.dump(2);
    ASSERT_TRUE(has_grade(j, "ungraded")) << j.dump(2);
    // Turns true at the first ungraded row, and from then on no other grade may follow. The order
    // failed, ungraded passes; ungraded, failed stops at the second row, where look and rest are
    // both true.
    bool rest = false;
    for (const auto &row : j["outcomes"]) {
        const bool look = row["grade"] != "ungraded";
        EXPECT_FALSE(look && rest) << "an outcome to look at after one that is not: "
                                   << j["outcomes"].dump(2);
        rest = rest || !look;
    }
    const auto text = run_explore({"--preemptions", "1", "--", fixture("if-wait")});
    // find gives npos, the largest value, for a missing word, so the test also fails when the text
    // has no failed row. That the ungraded one is there in this search was checked in the JSON
    // report above.
    EXPECT_LT(text.out.find("failed "), text.out.find("ungraded ")) << runner::visible(text.out);
}

struct OnlyCase {
    const char *name;
    // Has to begin with --only and its value, since the test drops the first two to get the same
    // search without the filter.
    std::vector<std::string> args;
    // The names in the report, which need not be the word given to --only: unexpected, for one,
    // keeps rows graded failed.
    std::set<std::string> grades; // what the rows shown may be
};

class ExploreOnly : public testing::TestWithParam<OnlyCase>
{
};

// Makes the same search with and without --only. The filter may take rows away but may change
// neither the number of schedules nor the exit status, or a hidden failure would look like
// success.
TEST_P(ExploreOnly, ShowsJustTheOutcomesItNames)
{
    const OnlyCase &c = GetParam();
    std::vector<std::string> all_args{"--json"};
    // Leaves out --only and its value and keeps the rest, so that both searches are the same.
    all_args.insert(all_args.end(), c.args.begin() + 2, c.args.end());
    const auto whole = run_explore(all_args);
    const Json all = json_of(whole);
    std::vector<std::string> args{"--json"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto o = run_explore(args);
    const Json j = json_of(o);
    size_t expected = 0;
    for (const auto &row : all["outcomes"])
        expected += c.grades.count(row["grade"].get<std::string>());
    ASSERT_GT(expected, 0u) << "the case shows nothing: " << all.dump(2);
    EXPECT_EQ(j["outcomes"].size(), expected) << j.dump(2);
    for (const auto &row : j["outcomes"])
        EXPECT_EQ(c.grades.count(row["grade"].get<std::string>()), 1u) << row.dump(2);
    EXPECT_EQ(j["schedules"], all["schedules"]) << "--only changes what is shown, not what is searched";
    EXPECT_EQ(o.status(), whole.status()) << "the exit status tells what was found, shown or not";
}

const OnlyCase only_cases[] = {
    {"UnexpectedKeepsTheFailedRun",
     {"--only", "unexpected", "--preemptions", "1", "--", fixture("if-wait")},
     {"failed"}},
    {"UngradedKeepsTheGoodRuns",
     {"--only", "ungraded", "--preemptions", "1", "--", fixture("if-wait")},
     {"ungraded"}},
    {"DeadlockOfThreePhilosophers",
     {"--only", "deadlock", "--preemptions", "1", "--", fixture("philosophers"), "3"},
     {"deadlock"}},
    {"ExpectedOfACataloguedProgram", {"--only", "expected", "first-thread"}, {"expected"}},
};

INSTANTIATE_TEST_SUITE_P(Grades, ExploreOnly, testing::ValuesIn(only_cases),
                         [](const testing::TestParamInfo<OnlyCase> &info) {
                             return std::string(info.param.name);
                         });

// ---- Memory ----

// The peak resident memory of the largest child that this process has
// waited for, in bytes (of explore, whose own children, the runs, are
// small).
size_t children_peak()
{
    rusage used{};
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to give
    // one.
    EXPECT_EQ(getrusage(RUSAGE_CHILDREN, &used), 0);
    // Linux counts ru_maxrss in units of 1024 bytes: 20480 there is 20 MiB.
    return static_cast<size_t>(used.ru_maxrss) * 1024;
}

// The same long runs searched twice, the second time with ten or more
// times as much of something that must not drive explore's memory.
struct MemoryCase {
    std::string name; // what would be wrong if it failed
    std::vector<std::string> small, large;
    // A factor and not a size in bytes, so the test holds on machines and builds where explore
    // needs a different amount to begin with.
    size_t most; // the large search's peak within this many times the small one's
};

// gtest finds this function through the type of its argument. Without it, gtest would print the
// bytes of the object, pointers included, which say nothing and change from one start to the next.
void PrintTo(const MemoryCase &c, std::ostream *out)
{
    *out << c.name;
}

class ExploreMemory : public testing::TestWithParam<MemoryCase>
{
};

// Measures after each search. The small one has to come first, since the peak only rises: the
// second reading is the larger of the two, and if the large search needs no more than the small
// one, both readings are equal and the test passes.
TEST_P(ExploreMemory, StaysWithinABoundOfTheSmallSearch)
{
    if (probe::sanitized())
        GTEST_SKIP() << "a sanitizer's own memory is no measure of explore's";
    const MemoryCase &c = GetParam();
    const auto small = run_explore(c.small);
    ASSERT_EQ(small.status(), "exit 0") << small.err;
    const size_t before = children_peak();
    const auto large = run_explore(c.large);
    ASSERT_EQ(large.status(), "exit 0") << large.err;
    const size_t after = children_peak(); // the larger of the two
    EXPECT_LT(after, c.most * before)
        << "explore's peak memory, " << (after >> 20) << " MiB for " << testing::PrintToString(c.large)
        << " against " << (before >> 20) << " MiB for " << testing::PrintToString(c.small);
}

// In the first case the schedules grow tenfold, from 150 to 1500, and the memory may not even
// double. In the second the jobs grow from 1 to 32 with the same 60 schedules, and the memory has
// to stay below four times.
std::vector<MemoryCase> memory_cases()
{
    // Runs of some 3,000 and 10,000 events: each run's record, read,
    // takes a few megabytes.
    const std::string locks = fixture("locks");
    return {
        // What is kept of each run tried (its record, its output, its
        // schedule) would grow tenfold with the schedules.
        {"GrowsWithTheSchedulesTried",
         {"--jobs", "2", "--max-schedules", "150", "--", locks, "300", "2"},
         {"--jobs", "2", "--max-schedules", "1500", "--", locks, "300", "2"},
         2},
        // Runs made ahead of their turn, each holding its read record,
        // one for each job, would take 32 runs' records.
        {"GrowsWithTheJobs",
         {"--jobs", "1", "--max-schedules", "60", "--", locks, "1000", "2"},
         {"--jobs", "32", "--max-schedules", "60", "--", locks, "1000", "2"},
         4},
    };
}

INSTANTIATE_TEST_SUITE_P(LongRuns, ExploreMemory, testing::ValuesIn(memory_cases()),
                         [](const testing::TestParamInfo<MemoryCase> &info) { return info.param.name; });

// ---- The command line ----

TEST(ExploreReplayOption, MakesOneRunOfTheScheduleAndAMisfitIsAnError)
{
    const Json j = json_of(run_explore({"first-thread", "--replay", "w1", "--json"}));
    EXPECT_EQ(j["schedules"], 1);
    ASSERT_EQ(j["outcomes"].size(), 1u);
    EXPECT_EQ(j["outcomes"][0]["kind"], "printed");
    EXPECT_EQ(j["outcomes"][0]["schedule"], "w1");
    EXPECT_EQ(j["complete"], false);

    // w3 is a valid name, so the text can be read; it does not fit because first-thread has no
    // such thread to run.
    const auto misfit = run_explore({"first-thread", "--replay", "w3 main"});
    EXPECT_EQ(misfit.status(), "exit 2");
    EXPECT_EQ(misfit.out, "");
    EXPECT_NE(misfit.err.find("does not fit"), std::string::npos) << misfit.err;
    EXPECT_NE(misfit.err.find("w3"), std::string::npos) << misfit.err;
}

// Fixes the names of the fields that other programs may read. contains also accepts a null value,
// so a field such as cut has to be there even when there is nothing to say.
TEST(ExploreJson, HoldsTheFieldsOfEachOutcome)
{
    const auto o = run_explore({"thread-status", "--json"});
    const Json j = json_of(o);
    for (const char *field :
         {"program", "arguments", "graded_as", "strategy", "timing", "capture", "schedules", "complete",
          "cut", "seconds", "interrupted", "searches", "outcomes", "not_reached"})
        EXPECT_TRUE(j.contains(field)) << field;
    EXPECT_EQ(j["strategy"], "exhaustive, reduced by partial order");
    ASSERT_FALSE(j["outcomes"].empty());
    for (const auto &row : j["outcomes"]) {
        for (const char *field : {"kind", "name", "explanation", "grade", "why", "count", "timing",
                                  "schedule", "choices", "preemptions", "virtual_ms", "cancelled", "deadlock",
                                  "ending", "truncated", "stdout", "stderr", "timeline"})
            EXPECT_TRUE(row.contains(field)) << field;
        EXPECT_TRUE(row["deadlock"].is_null());
        EXPECT_EQ(row["ending"],
                  Json::parse(R"({"status": 0, "signal": null, "timed_out": false, "endless": false})"));
        // find giving 0 means that the text starts with the command: the path of timeline beside
        // this test's own program, then the option. A learner can paste it as it stands.
        EXPECT_EQ(row["timeline"].get<std::string>().find(runner::own_dir() + "/timeline --schedule "), 0u)
            << row["timeline"];
    }
    // Bytes outside printable ASCII are escaped as in tally's JSON.
    const Json loop = json_of(run_explore({"cancel-loop", "--json"}));
    // The fixture prints single bytes above 127, which are not valid in JSON as they are. Byte E9
    // has to appear as the four characters \xE9, hence the doubled backslash in the expected text.
    EXPECT_EQ(loop["outcomes"][0]["stdout"],
              "Thread en cours d'ex\\xE9cution...\\nThread annul\\xE9 avec succ\\xE8s.\\n");
}

// Runs explore in three settings and looks for ESC [, which begins a colour code. NO_COLOR is
// taken out of the environment where colour is decided by the terminal alone, so that a setting of
// whoever runs the tests does not decide the result.
TEST(ExploreText, ColourOnlyOnATerminalAndNeverWithNoColor)
{
    runner::Options terminal;
    terminal.capture = runner::Capture::Pty;
    terminal.unset_env = {"NO_COLOR"};
    EXPECT_NE(run_explore({"first-thread"}, terminal).out.find("\033["), std::string::npos);
    runner::Options no_colour = terminal;
    no_colour.env = {{"NO_COLOR", "1"}};
    EXPECT_EQ(run_explore({"first-thread"}, no_colour).out.find("\033["), std::string::npos);
    runner::Options pipe;
    pipe.unset_env = {"NO_COLOR"};
    const auto piped = run_explore({"first-thread"}, pipe);
    EXPECT_EQ(piped.out.find("\033["), std::string::npos);
    EXPECT_EQ(piped.err, "") << "no progress line: standard error is no terminal";
    EXPECT_NE(piped.out.find("complete: every order of these calls was tried"), std::string::npos)
        << piped.out;
}

// The 400 ms timeout keeps the search under way for several rewrites of the line, which come every
// 100 ms or so. The final check looks for a carriage return and the code that erases to the end of
// the line, so that the report does not start behind leftover text.
TEST(ExploreText, AProgressLineGoesToStandardErrorWhenItIsATerminal)
{
    // script(1) gives explore a terminal for both streams; the stalled runs
    // last long enough for the line, which is rewritten ten times a second.
    const std::string script = "/usr/bin/script";
    if (access(script.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no " << script;
    runner::Options options;
    // script runs the command given with -c in a new terminal and passes on what it prints. The
    // copy that it would keep in a file goes to /dev/null.
    options.args = {"-qec", explore + " --timeout 400 -- " + fixture("blocks") + " spins", "/dev/null"};
    options.timeout = std::chrono::seconds(60);
    const auto o = runner::run(script, options);
    EXPECT_NE(o.out.find("explore: "), std::string::npos) << runner::visible(o.out);
    EXPECT_NE(o.out.find(" outcomes so far"), std::string::npos) << runner::visible(o.out);
    EXPECT_NE(o.out.find("\r\033[K"), std::string::npos) << "the line is not cleared at the end";
}

class ExploreCaptures : public testing::TestWithParam<runner::Capture>
{
};

// The outcomes of a search through pipes are the measure for each other capture. Only the command
// for the timeline may differ: it names the capture, except for pipe, which is the default and
// needs no option.
TEST_P(ExploreCaptures, TheWayOfCapturingChangesNeitherTheSchedulesNorTheOutcomes)
{
    const std::string capture = runner::to_string(GetParam());
    const Json piped = json_of(run_explore({"thread-status", "--json"}));
    const Json j = json_of(run_explore({"thread-status", "--json", "--capture", capture}));
    EXPECT_EQ(j["capture"], capture);
    EXPECT_EQ(j["schedules"], piped["schedules"]);
    EXPECT_EQ(outcome_lines(j), outcome_lines(piped));
    for (const auto &row : j["outcomes"]) {
        const std::string timeline = row["timeline"].get<std::string>();
        if (capture == "pipe")
            EXPECT_EQ(timeline.find("--capture"), std::string::npos) << timeline;
        else
            EXPECT_NE(timeline.find("--capture " + capture), std::string::npos) << timeline;
    }
}

INSTANTIATE_TEST_SUITE_P(Captures, ExploreCaptures, testing::ValuesIn(runner::all_captures),
                         cases::capture_name);

// Sends the signal while the runs are stalled. explore has to end them, still print a whole JSON
// report that says it was interrupted, and exit with 130, which is 128 + 2 for SIGINT.
TEST(ExploreInterrupt, CtrlCStopsTheRunsAndPrintsWhatWasDone)
{
    // Every run of blocks spins stalls until its timeout, far beyond the
    // interrupt.
    const std::string script =
        "\"$0\" --json --timeout 60000 -- \"$1\" spins & pid=$!; sleep 1; kill -INT $pid; "
        "wait $pid; echo \"status $?\" >&2";
    runner::Options options;
    options.args = {"-c", script, explore, fixture("blocks")};
    options.timeout = std::chrono::seconds(60);
    const auto o = runner::run("/bin/sh", options);
    EXPECT_NE(o.err.find("status 130"), std::string::npos) << o.err;
    const Json j = json_of(o);
    EXPECT_EQ(j["interrupted"], true);
    EXPECT_EQ(j["complete"], false);
    EXPECT_EQ(j["cut"], "a stop request");
    // The runs would last 60 seconds if nobody ended them, so half of that shows that the
    // interrupt did.
    EXPECT_LT(o.wall_ms(), 30000) << "the stalled runs were not killed";
}

// SIGKILL cannot be caught, so explore has no chance to tidy up, and the processes below it have
// to notice by themselves. The shell reports 137, which is 128 + 9.
TEST(ExploreKilled, ARunForkedFromAForkServerEndsWhenExploreIsKilled)
{
    if (probe::sanitized())
        GTEST_SKIP() << "a sanitizer build executes every run";
    // Every run of blocks spins stalls until its timeout; explore gets no
    // chance to end it. Each fork server sees its socket close, kills its
    // run and ends.
    const std::string mark = "explore-killed-" + std::to_string(getpid());
    const std::string script = "\"$0\" --timeout 60000 -- \"$1\" spins \"$2\" & pid=$!; sleep 1; "
                               "kill -KILL $pid; wait $pid; echo \"status $?\" >&2";
    runner::Options options;
    options.args = {"-c", script, explore, fixture("blocks"), mark};
    options.timeout = std::chrono::seconds(60);
    const auto o = runner::run("/bin/sh", options);
    EXPECT_NE(o.err.find("status 137"), std::string::npos) << o.err;
    bool left = running_with(mark);
    // The processes end shortly after explore and not at the same moment. Up to 100 looks, 50 ms
    // apart, give them five seconds, far less than the 60 that a run left alone would take.
    for (int look = 0; left && look < 100; look++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        left = running_with(mark);
    }
    EXPECT_FALSE(left) << "a run or a fork server was left running";
}

struct BadCase {
    const char *name;
    std::vector<std::string> args;
    // The word that the message has to repeat, mostly the option or value that was wrong, so that
    // the learner can find it on the command line.
    const char *said;
};

class ExploreBadOptions : public testing::TestWithParam<BadCase>
{
};

// A wrong command line has to be refused before anything is run: nothing on standard output, and
// on standard error the program's name, what was wrong and where to read more.
TEST_P(ExploreBadOptions, GiveStatusTwoAndSayWhatWasWrong)
{
    const BadCase &c = GetParam();
    const auto o = run_explore(c.args);
    EXPECT_EQ(o.status(), "exit 2");
    EXPECT_EQ(o.out, "");
    // "explore: " is nine characters long, so this compares just the start of the message.
    EXPECT_EQ(o.err.compare(0, 9, "explore: "), 0) << o.err;
    EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("explore --help"), std::string::npos) << o.err;
}

// The cases are of three sorts: values that cannot be read or are out of range, options that
// contradict each other, such as --pct with a preemption bound, and names of programs, threads or
// files that do not exist.
const BadCase bad_cases[] = {
    {"no_program", {"--json"}, "which program"},
    {"unknown_option", {"--bogus", "first-thread"}, "--bogus"},
    {"unknown_timing", {"--timing", "loose", "first-thread"}, "loose"},
    {"unknown_capture", {"--capture", "tape", "first-thread"}, "tape"},
    {"no_jobs", {"--jobs", "0", "first-thread"}, "--jobs"},
    {"pct_depth_zero", {"--pct", "0", "first-thread"}, "--pct"},
    {"pct_with_a_preemption_bound", {"--pct", "2", "--preemptions", "1", "first-thread"}, "--pct"},
    {"reduced_bounds_without_reduction",
     {"--reduce-bounds", "--no-reduction", "--preemptions", "1", "first-thread"},
     "--reduce-bounds"},
    {"runs_without_pct", {"--exhaustive", "--runs", "5", "first-thread"}, "--runs"},
    {"replay_with_another_strategy", {"--replay", "w1", "--pct", "2", "first-thread"}, "--replay"},
    {"replay_names_no_thread", {"--replay", "w1 t2", "first-thread"}, "t2"},
    {"replay_repeat_not_a_count", {"--replay", "w1*x", "first-thread"}, "w1*x"},
    {"as_names_no_program", {"--as", "no-such", "first-thread"}, "no-such"},
    {"no_such_command", {"no-such-command-on-path"}, "no-such-command-on-path"},
    {"max_schedules_zero", {"--max-schedules", "0", "first-thread"}, "--max-schedules"},
    {"expect_status_beside_a_judge", {"--expect-status", "3", "first-thread"}, "--expect-status"},
    {"stdin_file_missing", {"--stdin", "/nonexistent/input", "--", "true"}, "/nonexistent/input"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ExploreBadOptions, testing::ValuesIn(bad_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The help is checked for words and not for whole sentences, so that it can be reworded. It has to
// name the options, what the model leaves out, the marks used in schedules and each program of the
// catalogue.
TEST(ExploreOptions, HelpSaysWhatTheModelLeavesOutAndVersionExitsZero)
{
    const auto help = run_explore({"--help"});
    EXPECT_EQ(help.status(), "exit 0");
    for (const char *option : {"--json", "--timeout", "--jobs", "--timing", "--capture", "--exhaustive",
                               "--preemptions", "--reduce-bounds", "--pct", "--runs", "--seed", "--replay",
                               "--max-schedules", "--as", "--expect-status", "--stdin", "--version"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    for (const char *said :
         {"atomic", "half written", "tally", "sanitizers", "late by a whole sleep", "--timing free",
          "--timeout", "'>w2' (the signal wakes w2)", "'w2~'", "failed assert", "standard input"})
        EXPECT_NE(help.out.find(said), std::string::npos) << said;
    for (const auto &program : catalogue::programs())
        EXPECT_NE(help.out.find(program.name), std::string::npos) << program.name;
    const auto version = run_explore({"--version"});
    EXPECT_EQ(version.status(), "exit 0");
    EXPECT_EQ(version.out.compare(0, 8, "explore "), 0) << version.out;
}

// ---- The schedule text ----

TEST(ScheduleText, ReadsBothFormsAndWritesTheCompactOne)
{
    EXPECT_EQ(schedule::parse("w1 main w2 w2 w2"), (schedule::Schedule{{1}, {0}, {2}, {2}, {2}}));
    EXPECT_EQ(schedule::parse("  w1\tmain w2*3 "), (schedule::Schedule{{1}, {0}, {2}, {2}, {2}}));
    EXPECT_EQ(schedule::parse(""), schedule::Schedule{});
    EXPECT_EQ(schedule::format({{1}, {0}, {2}, {2}, {2}}), "w1 main w2*3");
    // Repeats are folded and a single step gets no *1: the steps 0, 0, 12 become main*2 w12.
    EXPECT_EQ(schedule::format({{0}, {0}, {12}}), "main*2 w12");
    EXPECT_EQ(schedule::format({}), "");
    // A signal's choice of waiter and a spurious wake-up are marked, and
    // never folded into a repeat.
    const schedule::Schedule marked = schedule::parse(">w2 >w2 w1~ w1");
    ASSERT_EQ(marked.size(), 4u);
    // Both marks are flags beside the thread number. The mark before the name makes it a choice of
    // waiter, and the one after it makes it a spurious wake-up.
    EXPECT_TRUE(marked[0].signal && marked[1].signal && !marked[2].signal && marked[2].spurious);
    EXPECT_EQ(marked[0].thread, 2);
    EXPECT_EQ(schedule::format(marked), ">w2 >w2 w1~ w1");
    // Comparing two steps passes over the spurious flag, so equality alone would not show that
    // parse kept it. That is why the test above looks at the field and at the formatted text.
    EXPECT_EQ(schedule::parse("w1~"), schedule::parse("w1")) << "the same step for the probe";
    // w0 is refused because thread 0 is written main, main*0 because a step cannot be repeated no
    // times, and mainly because a name has to end where the word does. Each has to throw, not be
    // read as something close to it.
    for (const char *bad : {"w0", "x1", "main*0", "w1*", "w1**2", "w-1", "mainly", ">", ">x1", "w1~~"})
        EXPECT_THROW(schedule::parse(bad), schedule::BadSchedule) << bad;
}

} // namespace
