// tally, run as a learner runs it: its grades and exit status on the
// programs and on variants of them, its histograms as text and as JSON,
// its seeds and replay lines, its command line, and how it survives
// programs that flood, hang, leave processes behind, close their output,
// write NUL bytes, die of a signal or cannot be reached by the probe (small
// programs in tests/fixtures/).

#include "tool_client.h"

#include "harness/catalogue.h"
#include "harness/runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using Json = nlohmann::json;

// Used by the tests that start tally from a shell or under script(1) instead of through
// run_tally().
const std::string tally = runner::program_path("tally");

std::string fixture(const std::string &name)
{
    return std::string(FIXTURES) + "/" + name;
}

// Runs tally with a limit of 120 seconds on the tool itself, separate from the --timeout that
// tally applies to the programs it runs. The options let a test choose the capture or the
// environment.
runner::Outcome run_tally(const std::vector<std::string> &args, runner::Options options = {})
{
    return tool_client::run_tool("tally", args, std::chrono::seconds(120), std::move(options));
}

// The JSON that tally wrote, or a failure that shows what it wrote.
using tool_client::json_of;

// Makes a name without creating the file. The process id keeps test processes running side by side
// apart, and the counter keeps calls within one process apart. An empty TMPDIR counts as unset.
std::string temp_path(const std::string &what)
{
    static int counter = 0;
    const char *dir = std::getenv("TMPDIR"); // NOLINT(concurrency-mt-unsafe): the tests run on one thread
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/tally-test-" + what + "-" +
           std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// The processes whose ids a run of leftovers wrote, one line per run.
std::vector<pid_t> pids_in(const std::string &path)
{
    std::vector<pid_t> pids;
    std::ifstream in(path);
    pid_t pid = 0;
    // Extraction splits at any white space, so the ids of one line and of several lines are read
    // alike. A file that does not exist gives an empty list, which expect_none_left() then reports
    // as a wrong count.
    while (in >> pid)
        pids.push_back(pid);
    return pids;
}

// Whether pid is a live process running leftovers.
bool still_running(pid_t pid)
{
    // The file cannot be opened once the process is gone, and it reads as empty for a zombie, so
    // both count as not running. Looking for the program's name also keeps an id reused by another
    // program from counting as a leftover.
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    return text.find("leftovers") != std::string::npos;
}

// Checks that the expected number of processes was started and that none of them survives, then
// deletes the file. Without the count, runs that never started would pass, as there would be no
// process to find.
void expect_none_left(const std::string &pidfile, size_t expected)
{
    const auto pids = pids_in(pidfile);
    EXPECT_EQ(pids.size(), expected) << "the runs did not all start";
    for (pid_t pid : pids)
        EXPECT_FALSE(still_running(pid)) << "process " << pid << " was left running";
    std::remove(pidfile.c_str());
}

// Null when the row has no kind, as for an ungraded or unexpected outcome, so callers must check
// the result before using it.
const catalogue::Kind *kind_of(const std::string &program, const Json &kind)
{
    return kind.is_string() ? catalogue::get(program).kind(kind.get<std::string>()) : nullptr;
}

// ---- Grades and exit status ----

struct GradedCase {
    const char *name;
    std::vector<std::string> args;
    // How many combinations of capture and perturbation the arguments expand to. The runs below
    // are made for each of them, so tally's total is the product of the two: 15 conditions of 20
    // runs make 300.
    int conditions;
    int runs;
};

class TallyGrades : public testing::TestWithParam<GradedCase>
{
};

// Adds up the rows of each condition and collects the kinds seen there, then merges in the kinds
// listed as not seen. The counts must give back the requested runs, and the merged kinds must be
// the catalogue's full set.
TEST_P(TallyGrades, EveryRunOfAProgramIsOneOfItsKindsAndTheStatusIsZero)
{
    const GradedCase &c = GetParam();
    auto args = c.args;
    // The number of a usable processor differs between machines, so it is filled in when the test
    // runs, in a copy of the arguments.
    for (auto &arg : args)
        if (arg == "first")
            arg = std::to_string(runner::available_cpus().at(0));
    args.insert(args.end(), {"--runs", std::to_string(c.runs), "--json"});
    const auto o = run_tally(args);
    ASSERT_EQ(o.status(), "exit 0") << o.out << o.err;
    const Json j = json_of(o);
    const std::string program = c.args[0];
    EXPECT_EQ(j["program"], program);
    EXPECT_EQ(j["graded_as"], program);
    EXPECT_EQ(j["runs"], c.conditions * c.runs);
    EXPECT_EQ(j["unexpected"], 0);
    std::map<std::string, int> per_condition;
    std::map<std::string, std::set<std::string>> seen;
    for (const auto &row : j["outcomes"]) {
        // The condition is a JSON object; its text serves as the map key. Object keys are kept
        // sorted, so equal conditions give equal text in both lists.
        const std::string condition = row["condition"].dump();
        EXPECT_EQ(row["grade"], "expected") << row.dump(2);
        const catalogue::Kind *kind = kind_of(program, row["kind"]);
        ASSERT_NE(kind, nullptr) << row.dump(2);
        EXPECT_EQ(row["name"], kind->name);
        EXPECT_EQ(row["explanation"], kind->explanation);
        EXPECT_EQ(row["ending"]["status"], 0);
        per_condition[condition] += row["count"].get<int>();
        seen[condition].insert(kind->id);
    }
    EXPECT_EQ(static_cast<int>(per_condition.size()), c.conditions);
    for (const auto &[condition, count] : per_condition)
        EXPECT_EQ(count, c.runs) << condition;
    // Each condition lists every kind: seen, or not seen with its bound.
    for (const auto &missing : j["not_seen"]) {
        const std::string condition = missing["condition"].dump();
        // A kind must not be both seen and not seen in one condition. Checking this before the
        // insertion matters, because the set would hide the overlap.
        EXPECT_EQ(seen[condition].count(missing["kind"].get<std::string>()), 0u) << missing.dump();
        seen[condition].insert(missing["kind"].get<std::string>());
        EXPECT_EQ(missing["runs"], c.runs);
        // The rule of three: a kind absent from n runs has a probability below about 3/n with 95%
        // confidence, so 20 runs give 0.15.
        EXPECT_DOUBLE_EQ(missing["below"].get<double>(), 3.0 / c.runs);
    }
    for (const auto &[condition, ids] : seen)
        EXPECT_EQ(ids.size(), catalogue::get(program).kinds.size()) << condition;
}

// The first element of the arguments must be the program's name, since the test reads it from
// there. "all" stands for three captures and for five perturbations, the unperturbed setting
// included, which gives 15 conditions in the first case.
const GradedCase graded_cases[] = {
    {"first_thread_all_captures_and_perturbations",
     {"first-thread", "--capture", "all", "--perturb", "all"},
     15,
     20},
    {"thread_message_through_a_terminal", {"thread-message", "--capture", "pty"}, 1, 100},
    {"thread_exit_value_unperturbed", {"thread-exit-value", "--perturb", "none"}, 1, 50},
    {"thread_status_all_captures", {"thread-status", "--capture", "all"}, 3, 40},
    {"thread_heap_result_into_a_file", {"thread-heap-result", "--capture", "file"}, 1, 50},
    {"detach_state_all_at_once", {"detach-state", "--jobs", "40"}, 1, 40},
    // "first" stands for the first processor that this process may use.
    {"cancel_loop_on_one_processor", {"cancel-loop", "--cpus", "first", "-j", "8"}, 1, 30},
};

INSTANTIATE_TEST_SUITE_P(Programs, TallyGrades, testing::ValuesIn(graded_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The variant prints the greeting twice, which first-thread's judge does not allow, and --as makes
// tally grade it by that judge. The same arguments are run once for the text and once for the
// JSON.
TEST(TallyUnexpected, AVariantOutsideTheAllowedSetIsFlaggedAndGivesStatusOne)
{
    const std::vector<std::string> args = {"--runs",           "10",   "--as", "first-thread", "--",
                                           fixture("greeter"), "twice"};
    const auto text = run_tally(args);
    EXPECT_EQ(text.status(), "exit 1") << text.err;
    EXPECT_NE(text.out.find("UNEXPECTED"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("no allowed outcome: "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("10 unexpected runs"), std::string::npos) << text.out;

    auto with_json = args;
    // --json goes to the front because whatever follows "--" belongs to the command being run.
    with_json.insert(with_json.begin(), "--json");
    const auto o = run_tally(with_json);
    EXPECT_EQ(o.status(), "exit 1");
    const Json j = json_of(o);
    EXPECT_EQ(j["graded_as"], "first-thread");
    EXPECT_EQ(j["unexpected"], 10);
    ASSERT_EQ(j["outcomes"].size(), 1u) << j.dump(2);
    const Json &row = j["outcomes"][0];
    EXPECT_EQ(row["grade"], "UNEXPECTED");
    EXPECT_TRUE(row["kind"].is_null());
    EXPECT_EQ(row["count"], 10);
    EXPECT_FALSE(row["why"].get<std::string>().empty());
    // The JSON holds the output in escaped form, so a line end appears as a backslash and an n,
    // two characters.
    EXPECT_EQ(row["stdout"], "Hello from our first thread!\\nHello from our first thread!\\n");
}

// With two jobs at most two runs can be under way when the first result arrives, so the total is 1
// or 2 out of the 5000 asked for. A tally that ignored the option would go on to the full number.
TEST(TallyUnexpected, StopOnUnexpectedEndsTheRunsAtTheFirstOne)
{
    const auto o = run_tally({"--json", "--stop-on-unexpected", "--runs", "5000", "--jobs", "2", "--as",
                              "first-thread", "--", fixture("greeter"), "twice"});
    EXPECT_EQ(o.status(), "exit 1") << o.err;
    const Json j = json_of(o);
    // The runs already in flight when the first unexpected one ended may
    // finish too; no other run starts.
    EXPECT_GE(j["runs"].get<int>(), 1);
    EXPECT_LE(j["runs"].get<int>(), 2);
    // This variant has no allowed outcome, so the unexpected runs must account for the whole
    // total.
    EXPECT_EQ(j["runs"], j["unexpected"]);
}

// This variant's greeting appears in all 40 runs, so the kind for a missing greeting has to be
// listed with its bound. Not seeing a kind is no failure, hence status 0.
TEST(TallyRuleOfThree, AKindNeverSeenIsListedWithItsBoundAndLeavesTheStatusAtZero)
{
    const std::vector<std::string> args = {"--runs",           "40",    "--as", "first-thread", "--",
                                           fixture("greeter"), "joined"};
    const auto text = run_tally(args);
    EXPECT_EQ(text.status(), "exit 0") << text.out << text.err;
    EXPECT_NE(text.out.find("not seen    [missing]"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("in none of 40 runs: its probability here is below 3/40 = 7.5% (95% confidence)"),
              std::string::npos)
        << text.out;

    auto with_json = args;
    with_json.insert(with_json.begin(), "--json");
    const Json j = json_of(run_tally(with_json));
    ASSERT_EQ(j["outcomes"].size(), 1u);
    EXPECT_EQ(j["outcomes"][0]["kind"], "printed");
    EXPECT_EQ(j["outcomes"][0]["grade"], "expected");
    ASSERT_EQ(j["not_seen"].size(), 1u);
    EXPECT_EQ(j["not_seen"][0]["kind"], "missing");
    EXPECT_EQ(j["not_seen"][0]["runs"], 40);
    // 3/40 is 0.075, the 7.5% of the text view.
    EXPECT_DOUBLE_EQ(j["not_seen"][0]["below"].get<double>(), 0.075);
}

// ---- Endings that a program of any kind may have ----

// A run of a program outside the catalogue is ungraded when it ends in
// success (exit 0, or --expect-status), failed when a signal ends it or it
// exits with another status, and timed out when killed at --timeout; the
// last two make tally exit with 1.
struct EndingCase {
    const char *name;
    std::vector<std::string> command;
    std::vector<std::string> options;
    // Also decides the counters that the test expects: "failed" and "timed out" put all three runs
    // in the counter of that name, and "ungraded" leaves both at zero.
    const char *grade;
    int exit_status; // tally's
    // Compared as a whole object. A status and a signal exclude each other, and both are null when
    // tally killed the run at its timeout.
    Json ending;
    const char *out;  // as escaped in the JSON and the text
    const char *err;  // the whole of it, or with a * at its end the start of it
    const char *text; // a line of the text view
};

class TallyEndings : public testing::TestWithParam<std::tuple<EndingCase, runner::Capture>>
{
};

// Makes three unperturbed runs under one capture, so there is one condition, and the three must
// fall into a single row with a count of 3. Text and JSON come from separate calls of tally, which
// the fixtures' steady output makes comparable.
TEST_P(TallyEndings, AreShownWithTheirGradeEndingAndBytesAndSetTheStatus)
{
    const auto &[c, capture] = GetParam();
    std::vector<std::string> args = {"--runs", "3",         "--perturb",
                                     "none",   "--capture", runner::to_string(capture)};
    // The case's own options have to come before "--" and its command after it.
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.emplace_back("--");
    args.insert(args.end(), c.command.begin(), c.command.end());
    const std::string status = "exit " + std::to_string(c.exit_status);
    const auto text = run_tally(args);
    EXPECT_EQ(text.status(), status) << text.err;
    EXPECT_NE(text.out.find(c.text), std::string::npos) << text.out;

    args.insert(args.begin(), "--json");
    const auto o = run_tally(args);
    EXPECT_EQ(o.status(), status) << o.err;
    const Json j = json_of(o);
    EXPECT_TRUE(j["graded_as"].is_null());
    ASSERT_EQ(j["outcomes"].size(), 1u) << j.dump(2);
    const Json &row = j["outcomes"][0];
    EXPECT_EQ(row["grade"], c.grade);
    EXPECT_TRUE(row["kind"].is_null());
    EXPECT_EQ(row["count"], 3);
    EXPECT_EQ(row["ending"], c.ending);
    EXPECT_EQ(row["stdout"], c.out);
    const std::string err = c.err;
    // A trailing * asks for a comparison of the start alone: "failures: *" compares the ten
    // characters before the star. This suits a failed assert, whose message goes on to name a
    // source file and line.
    if (!err.empty() && err.back() == '*')
        EXPECT_EQ(row["stderr"].get<std::string>().compare(0, err.size() - 1, err, 0, err.size() - 1), 0)
            << row["stderr"];
    else
        EXPECT_EQ(row["stderr"], c.err);
    EXPECT_EQ(row["truncated"], false);
    // Without a judge nothing can be unexpected, so a bad ending shows up in failed or timed_out
    // while unexpected stays at zero.
    EXPECT_EQ(j["failed"], std::string(c.grade) == "failed" ? 3 : 0);
    EXPECT_EQ(j["timed_out"], std::string(c.grade) == "timed out" ? 3 : 0);
    EXPECT_EQ(j["unexpected"], 0);
}

// Each case is run through every capture, so its bytes must not depend on whether standard output
// is a pipe, a terminal or a file. The output fields hold escaped text: "\\n" here is a backslash
// and an n.
const EndingCase ending_cases[] = {
    {"nul_and_non_ascii_bytes",
     {fixture("odd-endings"), "nul"},
     {},
     "ungraded",
     0,
     {{"status", 0}, {"signal", nullptr}, {"timed_out", false}},
     "a\\x00b\\xE9\\n",
     "",
     R"(stdout  a\x00b\xE9\n)"},
    {"closed_standard_output_and_status_3",
     {fixture("odd-endings"), "closes"},
     {},
     "failed",
     1,
     {{"status", 3}, {"signal", nullptr}, {"timed_out", false}},
     "",
     "closed\\n",
     "failed      exit 3, where success is exit 0"},
    {"status_3_where_3_is_success",
     {fixture("odd-endings"), "closes"},
     {"--expect-status", "3"},
     "ungraded",
     0,
     {{"status", 3}, {"signal", nullptr}, {"timed_out", false}},
     "",
     "closed\\n",
     "ungraded    exit 3"},
    {"status_0_where_3_is_success",
     {fixture("odd-endings"), "nul"},
     {"--expect-status", "3"},
     "failed",
     1,
     {{"status", 0}, {"signal", nullptr}, {"timed_out", false}},
     "a\\x00b\\xE9\\n",
     "",
     "failed      exit 0, where success is exit 3"},
    {"death_by_a_signal",
     {fixture("odd-endings"), "signal"},
     {},
     "failed",
     1,
     {{"status", nullptr}, {"signal", SIGTERM}, {"timed_out", false}},
     "before the signal\\n",
     "",
     "failed      killed by signal 15 (Terminated)"},
    {"a_worker_that_crashes",
     {fixture("failures"), "signal"},
     {},
     "failed",
     1,
     {{"status", nullptr}, {"signal", SIGSEGV}, {"timed_out", false}},
     "",
     "",
     "failed      killed by signal 11 (Segmentation fault)"},
    {"a_failed_assert",
     {fixture("failures"), "assert"},
     {},
     "failed",
     1,
     {{"status", nullptr}, {"signal", SIGABRT}, {"timed_out", false}},
     "",
     "failures: *",
     "failed      killed by signal 6 (Aborted): it called abort(), as a failed assert does"},
    {"a_worker_then_status_3",
     {fixture("failures"), "status", "3"},
     {},
     "failed",
     1,
     {{"status", 3}, {"signal", nullptr}, {"timed_out", false}},
     "worker done\\n",
     "",
     "ended   exit 3"},
    // The timeout leaves room for the fixture to start its three processes
    // and print on a loaded machine: each run that is killed sooner prints
    // nothing, an outcome of its own.
    {"never_ending",
     {fixture("leftovers"), "/dev/null", "hang"},
     {"--timeout", "2000"},
     "timed out",
     1,
     {{"status", nullptr}, {"signal", nullptr}, {"timed_out", true}},
     "started\\n",
     "",
     "timed out: killed after 2000 ms, with every process it had started"},
};

// Combine pairs each case with each capture, and the test receives the pair as a tuple.
INSTANTIATE_TEST_SUITE_P(Kinds, TallyEndings,
                         testing::Combine(testing::ValuesIn(ending_cases),
                                          testing::ValuesIn(runner::all_captures)),
                         [](const auto &info) {
                             // The capture is part of the name because test names must be unique
                             // within the suite and each case occurs once per capture.
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    runner::to_string(std::get<1>(info.param));
                         });

// The command has no judge, so its runs are failed rather than unexpected, and the option must
// stop at those too. The bound of 2 again comes from the two jobs.
TEST(TallyEndings, TheFirstFailedRunStopsTheRunsWithStopOnUnexpected)
{
    const auto o = run_tally({"--json", "--stop-on-unexpected", "--runs", "5000", "--jobs", "2", "--perturb",
                              "none", "--", fixture("failures"), "status", "1"});
    EXPECT_EQ(o.status(), "exit 1") << o.err;
    const Json j = json_of(o);
    EXPECT_GE(j["runs"].get<int>(), 1);
    EXPECT_LE(j["runs"].get<int>(), 2);
    EXPECT_EQ(j["runs"], j["failed"]);
}

TEST(TallyEndings, TheReplayLineCarriesTheExpectedStatus)
{
    const Json j = json_of(run_tally({"--json", "--runs", "1", "--perturb", "none", "--expect-status", "3",
                                      "--", fixture("failures"), "status", "3"}));
    ASSERT_EQ(j["outcomes"].size(), 1u) << j.dump(2);
    EXPECT_EQ(j["expect_status"], 3);
    const std::string replay = j["outcomes"][0]["replay"];
    // The space after the 3 makes sure that the value ends there, so 30 would not match.
    EXPECT_NE(replay.find("--expect-status 3 "), std::string::npos) << replay;
}

class TallyFlood : public testing::TestWithParam<runner::Capture>
{
};

// Checks both sides of the limit: the start of the output is kept and the rest is dropped, while
// the number of bytes written is still counted in full. The program must also end normally, so the
// flood has to be drained or cut, not blocked.
TEST_P(TallyFlood, KeepsABoundedPartOfEachRunAndMarksItTruncated)
{
    const runner::Capture capture = GetParam();
    // Eight mebibytes, far more than is kept, and eight times what the file
    // may hold on disk. Through a terminal they take seconds, more on two
    // loaded processors than tally's usual timeout: the timeout given
    // leaves room for that, within the test's own.
    const auto o =
        run_tally({"--json", "--runs", "2", "--perturb", "none", "--timeout", "100000", "--capture",
                   runner::to_string(capture), "--", fixture("flood"), std::to_string(8 << 20)});
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    const Json j = json_of(o);
    ASSERT_EQ(j["outcomes"].size(), 1u) << o.out.substr(0, 2000);
    const Json &row = j["outcomes"][0];
    EXPECT_EQ(row["truncated"], true);
    EXPECT_EQ(row["ending"]["status"], 0);
    // This is the escaped text, which can be longer than the bytes kept. The bounds are therefore
    // loose: more than 1000 characters and less than 64 KiB, against 8 MiB written.
    const auto shown = row["stdout"].get<std::string>();
    EXPECT_GT(shown.size(), 1000u);
    EXPECT_LT(shown.size(), 64u << 10) << "more than a bounded part was kept";
    EXPECT_EQ(shown.compare(0, 10, "abcdefghij"), 0);
    EXPECT_EQ(row["stdout_written"], 8 << 20) << "the bytes dropped were not counted";
    // Into a file, the flood is cut out of the file as it grows.
    EXPECT_EQ(row["stderr"], capture == runner::Capture::File ? "disk: small\\n" : "");
    // "disk: small" and its line end are 12 bytes. The count is of raw bytes, whereas the field
    // above shows the line end as two characters.
    EXPECT_EQ(row["stderr_written"], capture == runner::Capture::File ? 12 : 0);
}

INSTANTIATE_TEST_SUITE_P(Captures, TallyFlood, testing::ValuesIn(runner::all_captures),
                         [](const auto &info) { return runner::to_string(info.param); });

struct LongStreamCase {
    const char *name;
    std::vector<std::string> command;
    const char *stream; // the field that shows it
    // Must match tally's last line for the stream exactly, thousands separators included.
    const char *kept;   // the line that says how much was kept of what was written
};

class TallyLongStream : public testing::TestWithParam<LongStreamCase>
{
};

// The lines of the text view's field for a stream: its first line, and
// those below it that are indented as far as its text.
std::vector<std::string> field_lines(const std::string &text, const std::string &field)
{
    // The field's name stands after 28 spaces and is followed by two more. For "stdout" the text
    // thus starts at column 36, and the lines that continue it are indented by 36 spaces.
    const std::string head = std::string(28, ' ') + field + "  ";
    const std::string indent(head.size(), ' ');
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Until the head is found other lines are skipped; after it, the first line with less
        // indentation ends the field. Only the first outcome's field is collected, even when the
        // text holds several.
        if (lines.empty() && line.compare(0, head.size(), head) == 0)
            lines.push_back(line.substr(head.size()));
        else if (!lines.empty() && line.compare(0, indent.size(), indent) == 0)
            lines.push_back(line.substr(indent.size()));
        else if (!lines.empty())
            break;
    }
    return lines;
}

// The last two lines of the field are notes, one on the bytes kept but not shown and one on the
// totals. What comes before them is the shown part, to which both limits apply.
TEST_P(TallyLongStream, TheTextShowsTenLinesOr2000CharactersAndHowMuchWasKeptOfWhatWasWritten)
{
    const LongStreamCase &c = GetParam();
    std::vector<std::string> args = {"--runs", "2", "--perturb", "none", "--"};
    args.insert(args.end(), c.command.begin(), c.command.end());
    const auto o = run_tally(args);
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    const auto lines = field_lines(o.out, c.stream);
    // At least one shown line and the two notes. It has to be an ASSERT: with fewer than two lines
    // the unsigned subtractions below would wrap round and index out of range.
    ASSERT_GE(lines.size(), 3u) << o.out.substr(0, 5000);
    // The bytes shown, then how many more were kept, then the totals.
    EXPECT_EQ(lines[lines.size() - 2].compare(0, 4, "... "), 0) << lines[lines.size() - 2];
    EXPECT_NE(lines[lines.size() - 2].find(" more bytes kept (--json has them)"), std::string::npos)
        << lines[lines.size() - 2];
    EXPECT_EQ(lines.back(), c.kept);
    EXPECT_LE(lines.size() - 2, 10u) << "more than ten lines shown";
    size_t characters = 0;
    // Written as i + 2 < size so that nothing is subtracted from an unsigned size; it leaves out
    // the two notes.
    for (size_t i = 0; i + 2 < lines.size(); i++)
        characters += lines[i].size();
    EXPECT_LE(characters, 2000u) << "more than 2,000 characters shown";
}

// 32 << 20 is 33,554,432 bytes. In the second case tr turns zero bytes into x without a single
// line end, so the limit of ten lines cannot stop the text and the limit of 2,000 characters has
// to.
const LongStreamCase long_stream_cases[] = {
    {"lines_on_standard_output",
     {fixture("flood"), std::to_string(32 << 20)},
     "stdout",
     "16,384 bytes kept of 33,554,432 written"},
    {"one_line_on_standard_error",
     {"sh", "-c", "head -c 100000000 /dev/zero | tr '\\0' x >&2"},
     "stderr",
     "16,384 bytes kept of 100,000,000 written"},
};

INSTANTIATE_TEST_SUITE_P(Floods, TallyLongStream, testing::ValuesIn(long_stream_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TallyFlood, MemoryStaysBoundedWhileRunsFloodAPipe)
{
    // Four runs at once, a gibibyte in all.
    const auto o = run_tally({"--runs", "4", "--jobs", "4", "--perturb", "none", "--", fixture("flood"),
                              std::to_string(256 << 20)});
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    // The figure is in kilobytes, so 64 << 10 is 64 MiB. The four runs write 256 MiB each; a tally
    // that stored even one of them would go far beyond the limit.
    EXPECT_LT(o.max_rss_kb, 64 << 10) << "tally grew with the flood";
}

// ---- A program that the probe cannot reach ----

struct ProbeCase {
    const char *name;
    std::vector<std::string> args;
    // Also says whether the text view must carry the warning: it is expected exactly when this
    // number is above zero.
    int without_probe; // runs in which the probe did not load
};

class TallyProbe : public testing::TestWithParam<ProbeCase>
{
};

// Checks the warning in both directions, present when the probe could not load and absent
// otherwise. The program's output must be the greeting in either case, as a missing probe does not
// spoil the run.
TEST_P(TallyProbe, APerturbedRunIntoWhichTheProbeDidNotLoadIsSaidToBeUnperturbed)
{
    const ProbeCase &c = GetParam();
    std::vector<std::string> args = {"--runs", "3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto text = run_tally(args);
    EXPECT_EQ(text.status(), "exit 0") << text.err;
    const std::string said = "the probe did not load in any of the 3 runs, so the perturbation had no effect";
    // Comparing two truth values makes a warning that appears without cause fail just as a missing
    // one does.
    EXPECT_EQ(text.out.find(said) != std::string::npos, c.without_probe > 0) << text.out;
    EXPECT_EQ(text.out.find("linked statically") != std::string::npos, c.without_probe > 0) << text.out;

    args.insert(args.begin(), "--json");
    const Json j = json_of(run_tally(args));
    ASSERT_EQ(j["conditions"].size(), 1u) << j.dump(2);
    EXPECT_EQ(j["conditions"][0]["without_probe"], c.without_probe);
    ASSERT_EQ(j["outcomes"].size(), 1u) << j.dump(2);
    EXPECT_EQ(j["outcomes"][0]["stdout"], "Hello from our first thread!\\n");
}

// A preloaded library needs the dynamic loader, so a statically linked program runs without the
// probe. The last case is linked statically too but asks for no perturbation: nothing was lost, so
// its count is 0 and no warning is due.
const ProbeCase probe_cases[] = {
    {"linked_statically", {"--perturb", "mix", "--", fixture("static-greeter"), "joined"}, 3},
    {"linked_dynamically", {"--perturb", "mix", "--", fixture("greeter"), "joined"}, 0},
    {"linked_statically_and_not_perturbed",
     {"--perturb", "none", "--", fixture("static-greeter"), "joined"},
     0},
};

INSTANTIATE_TEST_SUITE_P(Programs, TallyProbe, testing::ValuesIn(probe_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- What a program leaves behind ----

TEST(TallyLeftovers, ARunEndsWithItsProgramAndWhatItLeftHoldingItsOutputIsKilled)
{
    // The fixture writes its process ids here, which is how the test can look for survivors after
    // tally has ended.
    const std::string pidfile = temp_path("pids");
    const auto start = std::chrono::steady_clock::now();
    const auto o = run_tally({"--json", "--runs", "4", "--jobs", "4", "--perturb", "none", "--timeout",
                              "60000", "--", fixture("leftovers"), pidfile, "exit"});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    const Json j = json_of(o);
    ASSERT_EQ(j["outcomes"].size(), 1u) << j.dump(2);
    EXPECT_EQ(j["outcomes"][0]["stdout"], "started\\n");
    EXPECT_EQ(j["outcomes"][0]["ending"]["status"], 0);
    // Far below the 60 s timeout, which a run waiting on its leftovers'
    // output would reach.
    EXPECT_LT(seconds, 30);
    // Four runs with four process ids each. The count holds only if every run got as far as
    // starting its processes.
    expect_none_left(pidfile, 16);
}

TEST(TallyLeftovers, AProgramThatNeverEndsIsKilledWithEveryProcessItStartedAtTheTimeout)
{
    const std::string pidfile = temp_path("pids");
    // Room for the four runs to start all their processes on a loaded machine.
    const auto o = run_tally({"--json", "--runs", "4", "--jobs", "4", "--perturb", "none", "--timeout",
                              "2000", "--", fixture("leftovers"), pidfile, "hang"});
    // A timeout sets status 1 although no judge was involved.
    EXPECT_EQ(o.status(), "exit 1") << "a run that timed out is one to look at: " << o.err;
    const Json j = json_of(o);
    ASSERT_EQ(j["outcomes"].size(), 1u) << j.dump(2);
    EXPECT_EQ(j["outcomes"][0]["ending"]["timed_out"], true);
    // The same 16 processes as in the test above, but here tally has to kill the main program of
    // each run as well.
    expect_none_left(pidfile, 16);
}

TEST(TallyInterrupt, CtrlCKillsEveryChildAndPrintsTheRunsDone)
{
    const std::string pidfile = temp_path("pids");
    // The shell waits until the eight runs have started, then interrupts.
    const std::string script =
        "\"$0\" --runs 8 --jobs 8 --perturb none -- \"$1\" \"$2\" hang & pid=$!\n"
        "n=0\n"
        "while [ \"$(cat \"$2\" 2>/dev/null | wc -l)\" -lt 8 ] && [ $n -lt 1200 ]; do\n"
        "  sleep 0.05; n=$((n + 1))\n"
        "done\n"
        "kill -INT $pid; wait $pid; echo \"status $?\"\n";
    runner::Options options;
    // With sh -c the first argument after the script becomes $0, so the script sees tally as $0,
    // the fixture as $1 and the file of ids as $2. This avoids quoting the paths inside the
    // script.
    options.args = {"-c", script, tally, fixture("leftovers"), pidfile};
    // Leaves room for the script's own wait, which gives up after 1200 rounds of 0.05 s, about 60
    // s, and then interrupts anyway.
    options.timeout = std::chrono::seconds(120);
    const auto o = runner::run("/bin/sh", options);
    EXPECT_NE(o.out.find("interrupted: 0 runs"), std::string::npos) << o.out << o.err;
    // 130 is 128 plus 2, the number of SIGINT. A shell without job control starts background
    // commands with SIGINT ignored, so tally gets here only by setting a handler of its own.
    EXPECT_NE(o.out.find("status 130"), std::string::npos) << o.out;
    // Eight runs of four processes each. The script counts lines, one per run, while this count is
    // of single ids.
    expect_none_left(pidfile, 32);
}

TEST(TallyInterrupt, TheHistogramHoldsTheRunsDoneBeforeCtrlC)
{
    // A million runs cannot be done within the second, so the interrupt falls in the middle. The
    // shell writes its status line on standard error to keep standard output pure JSON for
    // json_of().
    const std::string script = "\"$0\" --json --runs 1000000 --jobs 4 --perturb none -- \"$1\" & pid=$!\n"
                               "sleep 1; kill -INT $pid; wait $pid; echo \"status $?\" >&2\n";
    runner::Options options;
    options.args = {"-c", script, tally, fixture("prints-seed")};
    options.timeout = std::chrono::seconds(120);
    const auto o = runner::run("/bin/sh", options);
    EXPECT_NE(o.err.find("status 130"), std::string::npos) << o.err;
    const Json j = json_of(o);
    EXPECT_EQ(j["interrupted"], true);
    EXPECT_LT(j["runs"].get<int>(), 1000000);
    int counted = 0;
    for (const auto &row : j["outcomes"])
        counted += row["count"].get<int>();
    // A run cut off by the interrupt must not be counted in one place and left out in the other.
    EXPECT_EQ(counted, j["runs"]);
}

// ---- Seeds and replay ----

TEST(TallySeed, RunKHasSeedSPlusKAndItsReplayLineMakesItAgain)
{
    const auto o =
        run_tally({"--json", "--seed", "100", "--runs", "5", "--perturb", "spin", fixture("prints-seed")});
    ASSERT_EQ(o.status(), "exit 0") << o.err;
    const Json j = json_of(o);
    EXPECT_EQ(j["seed"], 100);
    // The fixture prints its seed, so the five runs give five different outputs and five rows,
    // each with a count of 1.
    ASSERT_EQ(j["outcomes"].size(), 5u) << j.dump(2);
    std::set<long long> seeds;
    for (const auto &row : j["outcomes"]) {
        const long long seed = row["seed"].get<long long>();
        seeds.insert(seed);
        EXPECT_EQ(row["count"], 1);
        EXPECT_EQ(row["stdout"], "seed " + std::to_string(seed) + " delay spin\\n");
    }
    // A set is compared because the order in which the rows appear does not matter here: run 0 has
    // seed 100 and run 4 has seed 104.
    EXPECT_EQ(seeds, (std::set<long long>{100, 101, 102, 103, 104}));

    const Json &last = j["outcomes"][4];
    runner::Options options;
    // The line is given to a shell as it stands, as a reader would paste it, so its quoting is
    // tested along with its seed.
    options.args = {"-c", last["replay"].get<std::string>()};
    const auto replayed = runner::run("/bin/sh", options);
    EXPECT_EQ(replayed.status(), "exit 0") << replayed.err;
    // The replay prints the text view, which escapes output as the JSON does, so the row's stdout
    // can be searched for directly. The line end after it rules out a longer seed or delay that
    // merely starts the same.
    EXPECT_NE(replayed.out.find("stdout  " + last["stdout"].get<std::string>() + "\n"), std::string::npos)
        << last["replay"] << "\n"
        << replayed.out;
}

TEST(TallySeed, TheSameSeedGivesTheSamePerturbationsAndAnotherSeedOthers)
{
    // Returns just the rows, leaving out the top-level seed, which would make two different seeds
    // look different even with equal runs.
    auto outcomes = [](const std::string &seed) {
        return json_of(run_tally({"--json", "--seed", seed, "--runs", "12", "--perturb", "all",
                                  fixture("prints-seed")}))["outcomes"];
    };
    const Json first = outcomes("42");
    // "all" gives five settings of 12 runs, 60 in total. The 12 unperturbed runs print the same
    // text and merge into one row, which removes 11 and leaves 49.
    EXPECT_EQ(first.size(), 12u * 5 - 11) << "the unperturbed runs form one row";
    // Whole rows are compared, with their order, counts and replay lines, so nothing in a row may
    // depend on timing.
    EXPECT_EQ(outcomes("42"), first);
    EXPECT_NE(outcomes("43"), first);
}

TEST(TallySeed, AnUnperturbedRunHasNoSeed)
{
    const Json j = json_of(run_tally({"--json", "--runs", "3", "--perturb", "none", fixture("prints-seed")}));
    ASSERT_EQ(j["outcomes"].size(), 1u);
    EXPECT_EQ(j["outcomes"][0]["stdout"], "not perturbed\\n");
    EXPECT_TRUE(j["outcomes"][0]["seed"].is_null());
    // An unperturbed run draws nothing from a seed, so its replay line must not suggest that one
    // matters.
    EXPECT_EQ(j["outcomes"][0]["replay"].get<std::string>().find("--seed"), std::string::npos);
}

TEST(TallySeed, WithoutASeedOneIsDrawnAndUsed)
{
    const Json j =
        json_of(run_tally({"--json", "--runs", "3", "--perturb", "yield", fixture("prints-seed")}));
    // The seed that tally drew is unknown beforehand; it is read from the report and the three
    // outputs are worked out from it, which shows that the reported seed is the one used.
    const long long seed = j["seed"].get<long long>();
    std::set<std::string> shown;
    for (const auto &row : j["outcomes"])
        shown.insert(row["stdout"].get<std::string>());
    std::set<std::string> expected;
    for (long long k = 0; k < 3; k++)
        expected.insert("seed " + std::to_string(seed + k) + " delay yield\\n");
    EXPECT_EQ(shown, expected);
}

// ---- The text view and the JSON ----

TEST(TallyJson, HoldsTheSameRowsCountsAndSharesAsTheText)
{
    // With a fixed seed, prints-seed's outcomes are fixed: both runs of
    // tally see the same histograms.
    const std::vector<std::string> args = {
        "--seed", "100", "--runs", "30", "--capture", "all", "--", fixture("prints-seed"), "mod4"};
    const auto text = run_tally(args);
    ASSERT_EQ(text.status(), "exit 0") << text.err;
    auto with_json = args;
    with_json.insert(with_json.begin(), "--json");
    const Json j = json_of(run_tally(with_json));

    // Rows of the text: "<count> <share> <bar> <grade> ...", then its
    // standard output two lines on.
    std::vector<std::string> from_text;
    std::istringstream lines(text.out);
    std::string line;
    std::string condition;
    // The heading of a condition. It captures the words for the capture, which become the first
    // part of each row's key.
    const std::regex header(
        R"(^.*, (through a pipe|through a pseudo-terminal|into a regular file), .*: 30 runs$)");
    // Captures the count, the share and the first word of the grade, with the bar of # and .
    // skipped between them.
    const std::regex row(R"(^ +([0-9]+) +([0-9.]+%) +[#.]+ +(\S+) )");
    const std::regex output(R"(^ +stdout  (.*)$)");
    std::smatch m;
    // A row's key waits here until its stdout line is reached and is then cleared, so that other
    // lines in between, or a second match, do not add an entry.
    std::string pending;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, header))
            condition = m[1].str();
        else if (std::regex_search(line, m, row))
            pending = condition + " " + m[1].str() + " " + m[2].str() + " " + m[3].str();
        else if (!pending.empty() && std::regex_match(line, m, output)) {
            from_text.push_back(pending + " " + m[1].str());
            pending.clear();
        }
    }

    std::vector<std::string> from_json;
    const std::map<std::string, std::string> described = {
        {"pipe", "through a pipe"}, {"pty", "through a pseudo-terminal"}, {"file", "into a regular file"}};
    for (const auto &r : j["outcomes"]) {
        char share[16];
        // Rounded to one decimal as in the text: 8 runs of 30 give "26.7%". The longest value,
        // "100.0%", fits the buffer easily.
        std::snprintf(share, sizeof share, "%.1f%%", 100 * r["share"].get<double>());
        from_json.push_back(described.at(r["condition"]["capture"].get<std::string>()) + " " +
                            std::to_string(r["count"].get<int>()) + " " + share + " " +
                            r["grade"].get<std::string>() + " " + r["stdout"].get<std::string>());
    }
    // Three captures with four outcomes each. Checking the number first shows that the patterns
    // matched, since two empty lists would also be equal.
    EXPECT_EQ(from_text.size(), 12u) << text.out;
    // The lists are compared in order, so the text and the JSON must also sort their rows alike.
    EXPECT_EQ(from_text, from_json) << text.out;
    EXPECT_EQ(j["runs"], 90);
    EXPECT_NE(text.out.find("90 runs, 4 distinct outcomes, ungraded"), std::string::npos) << text.out;
}

TEST(TallyText, ColourOnlyOnATerminalAndNeverWithNoColor)
{
    const std::vector<std::string> args = {"first-thread", "--runs", "5"};
    runner::Options terminal;
    terminal.capture = runner::Capture::Pty;
    // Removes the variable from tally's environment, so that a setting on the machine running the
    // tests does not decide the result.
    terminal.unset_env = {"NO_COLOR"};
    EXPECT_NE(run_tally(args, terminal).out.find("\033["), std::string::npos);

    // Still a terminal, so the absence of escape sequences can be due to nothing but the variable.
    runner::Options no_colour = terminal;
    no_colour.env = {{"NO_COLOR", "1"}};
    EXPECT_EQ(run_tally(args, no_colour).out.find("\033["), std::string::npos);

    runner::Options pipe;
    pipe.unset_env = {"NO_COLOR"};
    const auto piped = run_tally(args, pipe);
    EXPECT_EQ(piped.out.find("\033["), std::string::npos);
    // No progress line either: standard error is no terminal.
    EXPECT_EQ(piped.err, "");
}

TEST(TallyText, AProgressLineGoesToStandardErrorWhenItIsATerminal)
{
    // script(1) gives tally a terminal for both streams; the runs last
    // long enough for the line, which is rewritten ten times a second.
    const std::string script = "/usr/bin/script";
    // script(1) is not installed everywhere, so its absence skips the test instead of failing it.
    if (access(script.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no " << script;
    runner::Options options;
    // -q leaves out script's own messages, -e passes on tally's exit status, which is checked
    // below, and -c gives the command; the typescript goes to /dev/null. Three sleeps of 0.3 s,
    // one at a time, last about 0.9 s, time for several rewrites of the line.
    options.args = {"-qec", tally + " --runs 3 --jobs 1 --perturb none -- sleep 0.3", "/dev/null"};
    options.timeout = std::chrono::seconds(60);
    const auto o = runner::run(script, options);
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    EXPECT_NE(o.out.find(" of 3 runs, "), std::string::npos) << runner::visible(o.out);
    // A carriage return followed by the sequence that erases to the end of the line.
    EXPECT_NE(o.out.find("\r\033[K"), std::string::npos) << "the line is not cleared at the end";
}

TEST(TallyText, ACommandIsLookedUpOnPathAndExploredUngraded)
{
    const auto o = run_tally({"--runs", "3", "--perturb", "none", "--", "echo", "hi"});
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    EXPECT_NE(o.out.find("ungraded    exit 0"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("stdout  hi\\n"), std::string::npos) << o.out;
    // The singular "outcome" followed by a comma is part of the check: a count of one must not be
    // written as "outcomes".
    EXPECT_NE(o.out.find("3 runs, 1 distinct outcome, ungraded"), std::string::npos) << o.out;
}

// ---- The command line ----

struct BadCase {
    const char *name;
    std::vector<std::string> args;
    const char *said; // part of the message
};

class TallyBadOptions : public testing::TestWithParam<BadCase>
{
};

// A bad command line has to be refused before anything is reported: standard output stays empty,
// and the message names the tool, the offending word and where to find help. Status 2 keeps this
// apart from status 1, which stands for runs worth a look.
TEST_P(TallyBadOptions, GiveStatusTwoAndSayWhatWasWrong)
{
    const BadCase &c = GetParam();
    const auto o = run_tally(c.args);
    EXPECT_EQ(o.status(), "exit 2");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.compare(0, 7, "tally: "), 0) << o.err;
    EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("tally --help"), std::string::npos) << o.err;
}

// Each case breaks one thing and expects the offending option or value in the message. 256 is just
// past the largest exit status, 255, and --expect-status is refused next to first-thread because
// that program's judge already settles what success is.
const BadCase bad_cases[] = {
    {"no_runs", {"--runs", "0", "first-thread"}, "--runs"},
    {"runs_not_a_number", {"-n", "many", "first-thread"}, "many"},
    {"no_jobs", {"--jobs", "0", "first-thread"}, "--jobs"},
    {"unknown_capture", {"--capture", "tape", "first-thread"}, "tape"},
    {"unknown_perturbation", {"--perturb", "shake", "first-thread"}, "shake"},
    {"perturb_without_its_value", {"first-thread", "--perturb"}, "--perturb"},
    {"unknown_option", {"--bogus", "first-thread"}, "--bogus"},
    {"no_program", {"--runs", "3"}, "which program"},
    {"as_names_no_program", {"--as", "no-such", "first-thread"}, "no-such"},
    {"processor_not_available", {"--cpus", "99999", "first-thread"}, "--cpus"},
    {"processor_list_garbled", {"--cpus", "0-x", "first-thread"}, "--cpus"},
    {"no_such_command", {"no-such-command-on-path"}, "no-such-command-on-path"},
    {"no_such_path", {"/nonexistent/program"}, "/nonexistent/program"},
    {"seed_negative", {"--seed", "-4", "first-thread"}, "--seed"},
    {"expect_status_beside_a_judge", {"--expect-status", "3", "first-thread"}, "--expect-status"},
    {"expect_status_out_of_range", {"--expect-status", "256", "--", "true"}, "--expect-status"},
    {"stdin_file_missing", {"--stdin", "/nonexistent/input", "--", "true"}, "/nonexistent/input"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TallyBadOptions, testing::ValuesIn(bad_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TallyOptions, HelpVersionAndListExitZero)
{
    const auto help = run_tally({"--help"});
    EXPECT_EQ(help.status(), "exit 0");
    // A list kept by hand: an option added to tally is checked in the help only once it is named
    // here.
    for (const char *option :
         {"--runs", "--jobs", "--capture", "--perturb", "--cpus", "--busy", "--timeout", "--seed", "--as",
          "--expect-status", "--stdin", "--stop-on-unexpected", "--json", "--list", "--version"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;

    const auto version = run_tally({"--version"});
    EXPECT_EQ(version.status(), "exit 0");
    EXPECT_EQ(version.out.compare(0, 6, "tally "), 0) << version.out;

    const auto list = run_tally({"--list"});
    EXPECT_EQ(list.status(), "exit 0");
    for (const auto &program : catalogue::programs()) {
        EXPECT_NE(list.out.find(program.name + ": " + program.summary), std::string::npos) << program.name;
        // The two spaces before the id and the one after it keep an id from matching inside a
        // longer word.
        for (const auto &kind : program.kinds)
            EXPECT_NE(list.out.find("  " + kind.id + " "), std::string::npos) << kind.id;
    }

    const Json listed = json_of(run_tally({"--list", "--json"}));
    ASSERT_EQ(listed.size(), catalogue::programs().size());
    // Counting from zero, this is the sixth program, the same place that detach-state has in the
    // judges' table, so the test also pins the order of the list. Its six kinds are two starting
    // orders times three fates of Thread_2's last line.
    EXPECT_EQ(listed[5]["name"], "detach-state");
    EXPECT_EQ(listed[5]["kinds"].size(), 6u);
}

} // namespace
