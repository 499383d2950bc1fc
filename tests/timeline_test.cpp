// The timeline tool, run as a user runs it: the terminal view (its lanes,
// box-drawing or ASCII, colour only on a terminal and never with
// NO_COLOR), the Trace Event Format file, the SVG picture, --until, and the
// exit statuses and messages of its command line.

#include "cases.h"
#include "harness/probe_client.h"
#include "harness/runner.h"
#include "tool_client.h"

#include <csignal>
#include <expat.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using nlohmann::json;

const std::string tool = runner::program_path("timeline");

runner::Outcome timeline(const std::vector<std::string> &args, runner::Options options = {})
{
    options.env.try_emplace("LC_ALL", "C.UTF-8");
    options.unset_env.emplace_back("NO_COLOR");
    // Wide enough that no text in a lane is wrapped.
    options.env.try_emplace("COLUMNS", "300");
    return tool_client::run_tool("timeline", args, std::chrono::milliseconds(90000), std::move(options));
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

bool all_ascii(const std::string &text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) <= 0x7F; });
}

// ---------------------------------------------------------------------------
// The terminal view.

TEST(TimelineTerminal, cancel_loop_LanesShowEachThreadsCallsAndLinesAndWhereTheCancellationStruck)
{
    auto o = timeline({"cancel-loop"});
    ASSERT_EQ(o.status(), "exit 0") << o.err;
    EXPECT_EQ(o.err, "");
    const std::string &v = o.out;
    EXPECT_TRUE(has(v, "w1 (joinable)")) << v;
    EXPECT_TRUE(has(v, "pthread_create \u2192 w1, joinable")) << v;
    EXPECT_TRUE(has(v, "pthread_setcancelstate(PTHREAD_CANCEL_DISABLE)")) << v;
    EXPECT_TRUE(has(v, "puts \"Thread en cours d'ex\u00E9cution...\"")) << v;
    EXPECT_TRUE(has(v, "pthread_cancel(w1)")) << v;
    EXPECT_TRUE(has(v, "cancelled inside nanosleep")) << v;
    EXPECT_TRUE(has(v, "PTHREAD_CANCELED")) << v;
    EXPECT_TRUE(has(v, "returns from main: the process ends, exit status 0")) << v;
    // Through a pipe, the two lines wait in the buffer for the exit-time
    // flush, and an arrow runs from main's lane to the worker's.
    EXPECT_TRUE(has(v, "the exit-time flush writes stdout's 58 bytes (2 lines)")) << v;
    EXPECT_TRUE(has(v, "\u2500\u25B6")) << v;
    EXPECT_TRUE(has(v, "\u2502")) << v;
    EXPECT_FALSE(has(v, "\033[")) << "colour on a pipe";
}

TEST(TimelineTerminal, cancel_loop_OnATerminalTheLineLeavesInsidePuts)
{
    runner::Options options;
    options.capture = runner::Capture::Pty;
    options.env["NO_COLOR"] = "1";
    options.args = {"cancel-loop", "--capture", "pty"};
    options.timeout = std::chrono::milliseconds(60000);
    options.env["LC_ALL"] = "C.UTF-8";
    auto o = runner::run(tool, options);
    ASSERT_EQ(o.status(), "exit 0") << o.err;
    EXPECT_TRUE(has(o.out, "written out at once (line-buffered stdout)")) << o.out;
    EXPECT_TRUE(has(o.out, "nothing waits in stdout's buffer")) << o.out;
    EXPECT_FALSE(has(o.out, "\033[")) << "colour with NO_COLOR set";
}

TEST(TimelineTerminal, ColourOnlyOnATerminal)
{
    runner::Options options;
    options.capture = runner::Capture::Pty;
    options.args = {"thread-status"};
    options.unset_env = {"NO_COLOR"};
    options.env["LC_ALL"] = "C.UTF-8";
    options.timeout = std::chrono::milliseconds(60000);
    auto o = runner::run(tool, options);
    ASSERT_EQ(o.status(), "exit 0") << o.err;
    EXPECT_TRUE(has(o.out, "\033[")) << "no colour on a terminal";
}

struct AsciiCase {
    const char *name;
    const char *locale;
    bool flag;
};

class TimelineAscii : public testing::TestWithParam<AsciiCase>
{
};

TEST_P(TimelineAscii, ViewIsPlainAsciiWithTheProgramsBytesShownAsEscapes)
{
    runner::Options options;
    options.env["LC_ALL"] = GetParam().locale;
    std::vector<std::string> args = {runner::program_path("cancel-loop")}; // a path works as well as a name
    if (GetParam().flag)
        args.emplace_back("--ascii");
    auto o = timeline(args, options);
    ASSERT_EQ(o.status(), "exit 0") << o.err;
    EXPECT_TRUE(all_ascii(o.out)) << o.out;
    EXPECT_TRUE(has(o.out, "puts \"Thread en cours d'ex\\xE9cution...\"")) << o.out;
    EXPECT_TRUE(has(o.out, "pthread_create -> w1, joinable")) << o.out;
    EXPECT_TRUE(has(o.out, "->")) << o.out;
}

INSTANTIATE_TEST_SUITE_P(Ways, TimelineAscii,
                         testing::Values(AsciiCase{"LocaleNotUtf8", "C", false},
                                         AsciiCase{"AsciiOptionInAUtf8Locale", "C.UTF-8", true}),
                         [](const auto &info) { return std::string(info.param.name); });

// The words of a view's lanes, between its rule and its legend: the runs of
// letters and underscores.
std::vector<std::string> lane_words(const std::string &view)
{
    std::vector<std::string> words;
    std::istringstream in(view);
    std::string line;
    bool lanes = false;
    while (std::getline(in, line)) {
        if (!lanes) {
            lanes = line.compare(0, 3, "\u2500") == 0;
            continue;
        }
        if (line.compare(0, 3, "\u25CB") == 0)
            break;
        std::string word;
        for (char c : line + " ") {
            if (std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_') {
                word += c;
            } else if (!word.empty()) {
                words.push_back(word);
                word.clear();
            }
        }
    }
    return words;
}

// Whether piece is a part of word that a break after an underscore makes:
// it begins at the word's start or after an underscore, and ends at the
// word's end or with an underscore.
bool underscore_piece(const std::string &piece, const std::string &word)
{
    for (size_t at = word.find(piece); at != std::string::npos; at = word.find(piece, at + 1)) {
        const bool starts = at == 0 || word[at - 1] == '_';
        const bool ends = at + piece.size() == word.size() || piece.back() == '_';
        if (starts && ends)
            return true;
    }
    return false;
}

struct NarrowCase {
    const char *name;
    const char *program;
    const char *columns;
};

void PrintTo(const NarrowCase &c, std::ostream *os)
{
    *os << c.name;
}

class TimelineNarrow : public testing::TestWithParam<NarrowCase>
{
};

TEST_P(TimelineNarrow, ALaneBreaksAnIdentifierOnlyAfterAnUnderscoreAndNeverCutsOne)
{
    const NarrowCase &c = GetParam();
    auto wide = timeline({c.program});
    ASSERT_EQ(wide.status(), "exit 0") << wide.err;
    runner::Options options;
    options.env["COLUMNS"] = c.columns;
    auto narrow = timeline({c.program}, options);
    ASSERT_EQ(narrow.status(), "exit 0") << narrow.err;
    // The words of another run's view, which no lane of 300 columns breaks,
    // and its identifiers: the calls and constants are the same from run to
    // run, where the other words may change with the outcome.
    const auto all = lane_words(wide.out);
    const std::set<std::string> words(all.begin(), all.end());
    std::set<std::string> identifiers;
    for (const auto &word : words)
        if (word.find('_') != std::string::npos)
            identifiers.insert(word);
    ASSERT_FALSE(identifiers.empty()) << wide.out;
    // A piece of an identifier that is no word of its own, and not one that
    // a break after an underscore makes, is an identifier cut in the middle.
    for (const auto &piece : lane_words(narrow.out)) {
        if (words.count(piece) != 0 || std::any_of(identifiers.begin(), identifiers.end(),
                                                   [&](const auto &w) { return underscore_piece(piece, w); }))
            continue;
        for (const auto &identifier : identifiers)
            EXPECT_EQ(identifier.find(piece), std::string::npos)
                << "\"" << identifier << "\" cut to \"" << piece << "\"\n"
                << narrow.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, TimelineNarrow,
                         testing::Values(NarrowCase{"busy_work_at_120_columns", "busy-work", "120"},
                                         NarrowCase{"detach_state_at_80_columns", "detach-state", "80"},
                                         NarrowCase{"cancel_async_at_40_columns", "cancel-async", "40"}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The Trace Event Format file.

json trace_of(const std::vector<std::string> &args)
{
    probe::Scratch file(".json");
    std::vector<std::string> all = args;
    all.emplace_back("--trace-json");
    all.push_back(file.path());
    auto o = timeline(all);
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    return json::parse(cases::read_file(file.path())); // throws, failing the case, if it does not parse
}

// tid of each named thread.
std::map<std::string, int> thread_ids(const json &trace)
{
    std::map<std::string, int> ids;
    for (const auto &e : trace.at("traceEvents"))
        if (e.at("ph") == "M" && e.at("name") == "thread_name")
            ids[e.at("args").at("name").get<std::string>()] = e.at("tid").get<int>();
    return ids;
}

TEST(TimelineTraceJson, cancel_loop_ThreadsNamedSleepsAndJoinsCompleteLinesInstantAndAFlowFromTheCancel)
{
    const json trace = trace_of({"cancel-loop"});
    const auto ids = thread_ids(trace);
    ASSERT_EQ(ids.size(), 2u) << trace.dump(1);
    ASSERT_EQ(ids.count("main"), 1u);
    ASSERT_EQ(ids.count("w1"), 1u);
    int sleeps = 0;
    int joins = 0;
    std::set<std::string> lines;
    std::map<int, json> flow_starts;
    std::map<int, json> flow_ends;
    for (const auto &e : trace.at("traceEvents")) {
        const std::string ph = e.at("ph");
        ASSERT_TRUE(e.contains("pid")) << e.dump();
        if (ph == "M")
            continue;
        ASSERT_TRUE(e.at("ts").is_number()) << e.dump();
        const std::string name = e.at("name");
        if (name == "nanosleep") {
            EXPECT_EQ(ph, "X") << e.dump();
            EXPECT_GT(e.at("dur").get<double>(), 0.0) << e.dump();
            sleeps++;
        } else if (name == "pthread_join") {
            EXPECT_EQ(ph, "X") << e.dump();
            EXPECT_EQ(e.at("tid"), ids.at("main"));
            EXPECT_EQ(e.at("args").at("result"), "PTHREAD_CANCELED") << e.dump();
            joins++;
        } else if (name == "puts") {
            EXPECT_EQ(ph, "i") << e.dump();
            lines.insert(e.at("args").at("text").get<std::string>());
        } else if (ph == "s") {
            flow_starts[e.at("id").get<int>()] = e;
        } else if (ph == "f") {
            flow_ends[e.at("id").get<int>()] = e;
        }
    }
    EXPECT_GE(sleeps, 2) << "main's sleep and at least one of the worker's";
    EXPECT_EQ(joins, 1);
    EXPECT_EQ(lines, (std::set<std::string>{"Thread en cours d'ex\u00E9cution...",
                                            "Thread annul\u00E9 avec succ\u00E8s."}));
    ASSERT_EQ(flow_starts.size(), 1u) << "one flow, from the pthread_cancel";
    ASSERT_EQ(flow_ends.size(), 1u);
    const json &from = flow_starts.begin()->second;
    const json &to = flow_ends.begin()->second;
    EXPECT_EQ(flow_starts.begin()->first, flow_ends.begin()->first);
    EXPECT_EQ(from.at("tid"), ids.at("main"));
    EXPECT_EQ(to.at("tid"), ids.at("w1"));
    EXPECT_EQ(to.at("bp"), "e");
    EXPECT_LE(from.at("ts").get<double>(), to.at("ts").get<double>());
}

TEST(TimelineTraceJson, busy_work_NamesEveryThreadAndHoldsEachOnesLifeAndLines)
{
    const json trace = trace_of({"busy-work"});
    const auto ids = thread_ids(trace);
    EXPECT_EQ(ids.size(), 5u) << trace.dump(1);
    int detached_lives = 0;
    int printed = 0;
    bool process_end = false;
    for (const auto &e : trace.at("traceEvents")) {
        if (e.at("ph") == "X" && e.value("cat", "") == "thread" &&
            e.at("args").value("detach_state", "") == "detached")
            detached_lives++;
        if (e.at("name") == "printf" || e.at("name") == "puts")
            printed++;
        if (e.at("name") == "process ends") {
            process_end = true;
            EXPECT_EQ(e.at("args").at("status"), 0);
            EXPECT_NE(e.at("tid"), ids.at("main")) << "the process ended in main, not in a worker";
        }
    }
    EXPECT_EQ(detached_lives, 4);
    EXPECT_EQ(printed, 13);
    EXPECT_TRUE(process_end);
}

// ---------------------------------------------------------------------------
// The SVG picture.

struct SvgReading {
    std::vector<std::string> elements;
    std::vector<std::string> attributes; // name=value
    std::string text;
};

void XMLCALL on_start(void *data, const XML_Char *name, const XML_Char **attributes)
{
    auto *r = static_cast<SvgReading *>(data);
    r->elements.emplace_back(name);
    for (int i = 0; attributes[i] != nullptr; i += 2)
        r->attributes.push_back(std::string(attributes[i]) + "=" + attributes[i + 1]);
}

void XMLCALL on_end(void * /*data*/, const XML_Char * /*name*/) {}

void XMLCALL on_text(void *data, const XML_Char *s, int len)
{
    static_cast<SvgReading *>(data)->text.append(s, static_cast<size_t>(len));
}

TEST(TimelineSvg, cancel_loop_PictureIsWellFormedSvgThatNeedsNoScriptOrOtherFile)
{
    probe::Scratch file(".svg");
    auto o = timeline({"cancel-loop", "--svg", file.path()});
    ASSERT_EQ(o.status(), "exit 0") << o.err;
    const std::string svg = cases::read_file(file.path());
    SvgReading r;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    XML_SetUserData(parser, &r);
    XML_SetElementHandler(parser, on_start, on_end);
    XML_SetCharacterDataHandler(parser, on_text);
    const bool parsed = XML_Parse(parser, svg.data(), static_cast<int>(svg.size()), 1) == XML_STATUS_OK;
    const std::string error = parsed ? "" : XML_ErrorString(XML_GetErrorCode(parser));
    XML_ParserFree(parser);
    ASSERT_TRUE(parsed) << error;
    ASSERT_FALSE(r.elements.empty());
    EXPECT_EQ(r.elements.front(), "svg");
    EXPECT_NE(std::find(r.attributes.begin(), r.attributes.end(), "xmlns=http://www.w3.org/2000/svg"),
              r.attributes.end());
    for (const auto &e : r.elements) {
        EXPECT_NE(e, "script");
        EXPECT_NE(e, "image");
        EXPECT_NE(e, "foreignObject");
    }
    for (const auto &a : r.attributes) {
        EXPECT_NE(a.compare(0, 2, "on"), 0) << "an event handler: " << a;
        EXPECT_FALSE(has(a, "href")) << "a reference to another file: " << a;
        if (has(a, "url(")) {
            EXPECT_TRUE(has(a, "url(#")) << "a reference outside the picture: " << a;
        }
    }
    EXPECT_TRUE(has(r.text, "cancelled inside nanosleep")) << r.text;
    EXPECT_TRUE(has(r.text, "puts \"Thread en cours d'ex\u00E9cution...\"")) << r.text;
}

// ---------------------------------------------------------------------------
// Choosing the run.

// How the named thread ended, from the trace file of a run.
std::string ending_of(const json &trace, const std::string &thread)
{
    const auto ids = thread_ids(trace);
    if (ids.count(thread) == 0)
        return "no such thread";
    for (const auto &e : trace.at("traceEvents"))
        if (e.at("ph") == "X" && e.value("cat", "") == "thread" && e.at("tid") == ids.at(thread))
            return e.at("args").at("ended");
    return "no life";
}

TEST(TimelineUntil, detach_state_FindsARunWhoseDetachedWorkerIsCutShort)
{
    const json trace = trace_of({"detach-state", "--until", "t1-lost"});
    EXPECT_EQ(ending_of(trace, "w2"), "cut short by the end of the process");
    EXPECT_EQ(ending_of(trace, "w1"), "returned");
}

TEST(TimelineUntil, detach_state_FindsARunWhoseDetachedWorkerPrintedItsLastLine)
{
    // Its last line printed before main's, the detached worker has returned
    // or, held back on its way from puts to its return while main ended
    // the process, is cut short just after it: nothing orders its return
    // before the end of the process.
    const json trace = trace_of({"detach-state", "--until", "t2-before"});
    const auto ids = thread_ids(trace);
    ASSERT_EQ(ids.count("w2"), 1u) << trace.dump(1);
    int last_lines = 0;
    for (const auto &e : trace.at("traceEvents"))
        if (e.at("name") == "puts" && e.at("tid") == ids.at("w2") &&
            e.at("args").at("text") == "Thread_2 termine.")
            last_lines++;
    EXPECT_EQ(last_lines, 1) << trace.dump(1);
    const std::string ending = ending_of(trace, "w2");
    EXPECT_TRUE(ending == "returned" || ending == "cut short by the end of the process") << ending;
}

TEST(TimelineUntil, GivesUpAtItsLimitWithExitStatus1AndSaysTheLimit)
{
    // A program that never prints, under the name of one whose greeting
    // may show: no run is ever of the kind "printed".
    const std::string dir = probe::temp_trace_path() + ".dir";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string fake = dir + "/first-thread";
    {
        std::ifstream in("/bin/true", std::ios::binary);
        std::ofstream out(fake, std::ios::binary);
        out << in.rdbuf();
    }
    chmod(fake.c_str(), 0755);
    auto o = timeline({fake, "--until", "printed"});
    std::remove(fake.c_str());
    rmdir(dir.c_str());
    EXPECT_EQ(o.status(), "exit 1") << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(has(o.err, "no run of first-thread gave printed in 1000 runs")) << o.err;
    // Then it searched the schedules, all of them, which settles it.
    EXPECT_TRUE(has(o.err, "nor in an exhaustive exploration of its 1 schedule")) << o.err;
}

// The lines of a trace, in order.
std::vector<std::string> lines_of(const json &trace)
{
    std::vector<std::string> lines;
    for (const auto &e : trace.at("traceEvents"))
        if (e.at("name") == "puts")
            lines.push_back(e.at("args").at("text").get<std::string>());
    return lines;
}

TEST(TimelineUntil, detach_state_FindsTheRareT2AfterBySearchingTheSchedules)
{
    // Chance hardly ever gives it; under the controlled scheduler the
    // search finds the schedule that does.
    probe::Scratch file(".json");
    auto o =
        timeline({"detach-state", "--until", "t2-after", "--timing", "timed", "--trace-json", file.path()});
    ASSERT_EQ(o.status(), "exit 0") << o.err;
    EXPECT_TRUE(has(o.out, "found by --until t2-after in an exhaustive exploration of its")) << o.out;
    EXPECT_TRUE(has(o.out, "outcome t2-after")) << o.out;
    const json trace = json::parse(cases::read_file(file.path()));
    EXPECT_EQ(lines_of(trace),
              (std::vector<std::string>{"Thread_2 en cours...", "Thread_1 en cours...", "Thread_1 termine.",
                                        "Fin du programme principal.", "Thread_2 termine."}));
    EXPECT_FALSE(trace.at("otherData").at("schedule").get<std::string>().empty());
}

TEST(TimelineSeed, thread_status_TheSameSeedGivesTheSameDelaysAgain)
{
    auto delays = [](const json &trace) {
        std::vector<std::string> all;
        for (const auto &e : trace.at("traceEvents"))
            if (e.at("name") == "probe-delay")
                all.push_back(std::to_string(e.at("tid").get<int>()) + " " +
                              e.at("args").at("kind").get<std::string>() + " " +
                              e.at("args").value("ns", "-"));
        std::sort(all.begin(), all.end());
        return all;
    };
    const json first = trace_of({"thread-status", "--perturb", "spin", "--seed", "11"});
    const json second = trace_of({"thread-status", "--perturb", "spin", "--seed", "11"});
    EXPECT_EQ(first.at("otherData").at("seed"), "11");
    EXPECT_FALSE(delays(first).empty());
    EXPECT_EQ(delays(first), delays(second));
}

// ---------------------------------------------------------------------------
// Under the controlled scheduler.

// A schedule of detach-state in which the detached worker starts first and
// prints its last line between main's line and main's end, in the long
// form (the view writes it "main w2*2 w1*2 main*2 w2").
const std::string t2_after = "main w2 w2 w1 w1 main main w2";

// The events of a trace, without the process id, which differs from run to
// run.
json events_of(const json &trace)
{
    json events = trace.at("traceEvents");
    for (auto &e : events)
        e.erase("pid");
    return events;
}

TEST(TimelineSchedule, detach_state_TheSameScheduleDrawsTheSameRunEveryTime)
{
    const json first = trace_of({"detach-state", "--schedule", t2_after});
    const json second = trace_of({"detach-state", "--schedule", t2_after});
    EXPECT_EQ(events_of(first), events_of(second)) << "two runs under one schedule differ";
    EXPECT_EQ(first.at("otherData").at("schedule"), "main w2*2 w1*2 main*2 w2*2");
    EXPECT_TRUE(has(first.at("otherData").at("time").get<std::string>(), "virtual")) << first.at("otherData");
    // A sleep lasts exactly its length in virtual time.
    int sleeps = 0;
    for (const auto &e : first.at("traceEvents"))
        if (e.at("name") == "nanosleep") {
            EXPECT_EQ(e.at("dur").get<double>(), 2000000.0) << e.dump();
            sleeps++;
        }
    EXPECT_EQ(sleeps, 2);
    EXPECT_EQ(ending_of(first, "w2"), "returned");
}

TEST(TimelineSchedule, detach_state_ViewSaysVirtualTimeTheScheduleAndEachChoice)
{
    auto o = timeline({"detach-state", "--schedule", t2_after});
    ASSERT_EQ(o.status(), "exit 0") << o.err;
    const std::string &v = o.out;
    EXPECT_TRUE(has(v, "under the controlled scheduler (timed), in virtual time")) << v;
    EXPECT_TRUE(
        has(v, "schedule: main w2*2 w1*2 main*2 w2*2 (9 choices; given: main w2*2 w1*2 main*2 w2, then"))
        << v;
    EXPECT_TRUE(has(v, "the same run again: timeline detach-state --schedule 'main w2*2 w1*2 main*2 w2'"))
        << v;
    EXPECT_TRUE(has(v, "outcome t2-after")) << v;
    EXPECT_TRUE(has(v, "virtual ms")) << v;
    EXPECT_TRUE(has(v, "\u25C7 choice 1: main goes on, not w1")) << v;
    EXPECT_TRUE(has(v, "\u25C7 choice 8: w2 goes, not main")) << v;
    EXPECT_TRUE(has(v, "+2000 ms")) << v;
    // Every row at the first instant but the first leaves the time blank.
    EXPECT_TRUE(has(v, "0.000  \u25CB process starts in main\n              \u25CF pthread_attr_init")) << v;
}

TEST(TimelineSchedule, ADeadlockShowsEachThreadsWaitAndTheProbesEndOfTheProcess)
{
    // Two workers that join each other.
    auto o = timeline({std::string(FIXTURES) + "/join-cycle", "--timing", "timed"});
    ASSERT_EQ(o.status(), "exit 0") << o.err;
    const std::string &v = o.out;
    EXPECT_TRUE(has(v, "ended with exit 99")) << v;
    EXPECT_TRUE(has(v, "deadlock: no thread can go on")) << v;
    EXPECT_TRUE(has(v, "\u2715 blocked for good inside pthread_join")) << v;
    EXPECT_TRUE(has(v, "waits for w1")) << v;
    EXPECT_TRUE(has(v, "waits for w2")) << v;
}

// ---------------------------------------------------------------------------
// Waits on synchronisation objects, on the sync-objects fixture.

const std::string sync_objects = std::string(FIXTURES) + "/sync-objects";

// The lines of a view.
std::vector<std::string> view_lines(const std::string &view)
{
    std::vector<std::string> lines;
    std::istringstream in(view);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The characters of a line, one per column.
std::vector<std::string> columns_of(const std::string &line)
{
    std::vector<std::string> columns;
    for (size_t i = 0; i < line.size();) {
        const auto c = static_cast<unsigned char>(line[i]);
        const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        columns.push_back(line.substr(i, n));
        i += n;
    }
    return columns;
}

// The column of each lane: where its name begins in the heading, the line
// above the rule.
std::map<std::string, size_t> lane_columns(const std::vector<std::string> &lines)
{
    std::map<std::string, size_t> lanes;
    for (size_t i = 1; i < lines.size(); i++) {
        if (lines[i].compare(0, 3, "\u2500") != 0)
            continue;
        const auto heading = columns_of(lines[i - 1]);
        for (size_t x = 1; x < heading.size(); x++) {
            if (heading[x - 1] != " " || (heading[x] != "m" && heading[x] != "w"))
                continue;
            std::string name;
            for (size_t y = x; y < heading.size() && heading[y] != " "; y++)
                name += heading[y];
            if (name == "main" || (name.size() > 1 && name[0] == 'w' && std::isdigit(name[1]) != 0))
                lanes[name] = x;
        }
        break;
    }
    return lanes;
}

// The lanes that the arrows of a line point to: a head on the lane's
// column (from the left), or just after it (from the right).
std::set<std::string> pointed_to(const std::string &line, const std::map<std::string, size_t> &lanes)
{
    const auto columns = columns_of(line);
    std::set<std::string> found;
    for (const auto &[name, x] : lanes) {
        if (x < columns.size() && columns[x] == "\u25B6")
            found.insert(name);
        if (x + 1 < columns.size() && columns[x + 1] == "\u25C0")
            found.insert(name);
    }
    return found;
}

// The first line of the view that holds text.
std::string line_with(const std::vector<std::string> &lines, const std::string &part)
{
    for (const auto &text : lines)
        if (has(text, part))
            return text;
    return "";
}

// Each flow of a trace, from the track that it leaves to the track that it
// reaches, by the threads' names; with the number of ends bound to the
// slice that they reach.
struct Flows {
    std::multiset<std::pair<std::string, std::string>> pairs;
    int bound = 0;
};

Flows flows_of(const json &trace, const std::string &category)
{
    std::map<int, std::string> names;
    for (const auto &[name, id] : thread_ids(trace))
        names[id] = name;
    std::map<int, std::string> from;
    std::map<int, std::string> to;
    Flows flows;
    for (const auto &e : trace.at("traceEvents")) {
        if (e.value("cat", "") != category)
            continue;
        if (e.at("ph") == "s")
            from[e.at("id").get<int>()] = names[e.at("tid").get<int>()];
        if (e.at("ph") == "f") {
            to[e.at("id").get<int>()] = names[e.at("tid").get<int>()];
            flows.bound += e.value("bp", "") == "e" ? 1 : 0;
        }
    }
    for (const auto &[id, name] : from)
        flows.pairs.emplace(name, to.count(id) != 0 ? to.at(id) : "no end");
    return flows;
}

struct WaitCase {
    const char *name;
    const char *mode;
    const char *schedule;
    const char *waits;    // the row where the wait begins
    const char *ends;     // the row where it ends
    const char *releases; // the waker's row, from which the arrows leave
    std::set<std::string> woken;
    std::multiset<std::pair<std::string, std::string>> wakes; // waker, woken
};

void PrintTo(const WaitCase &c, std::ostream *os)
{
    *os << c.name;
}

class TimelineWaits : public testing::TestWithParam<WaitCase>
{
};

TEST_P(TimelineWaits, TheWaitSaysWhatItWaitsForAndAnArrowAndAFlowRunFromItsWakerToIt)
{
    const WaitCase &c = GetParam();
    probe::Scratch file(".json");
    auto o = timeline({"--schedule", c.schedule, "--trace-json", file.path(), "--", sync_objects, c.mode});
    ASSERT_EQ(o.status(), "exit 0") << o.err;
    const auto lines = view_lines(o.out);
    EXPECT_NE(line_with(lines, c.waits), "") << o.out;
    EXPECT_NE(line_with(lines, c.ends), "") << o.out;
    const std::string release = line_with(lines, c.releases);
    ASSERT_NE(release, "") << o.out;
    EXPECT_EQ(pointed_to(release, lane_columns(lines)), c.woken) << release << "\n" << o.out;

    const json trace = json::parse(cases::read_file(file.path()));
    const Flows flows = flows_of(trace, "sync");
    EXPECT_EQ(flows.pairs, c.wakes) << trace.dump(1);
    EXPECT_EQ(flows.bound, static_cast<int>(c.wakes.size())) << "a flow's end not bound to the wait";
}

// Each under a fixed schedule, so that the waits are the same every time.
INSTANTIATE_TEST_SUITE_P(
    Objects, TimelineWaits,
    testing::Values(WaitCase{"mutex_WorkerWaitsForTheMutexThatMainHolds",
                             "mutex",
                             "w1",
                             "\u252C pthread_mutex_lock(m1): waits for m1, held by main",
                             "\u2534 pthread_mutex_lock(m1) returns 0, woken by main",
                             "\u25CF pthread_mutex_unlock(m1)",
                             {"w1"},
                             {{"main", "w1"}}},
                    WaitCase{"cond_MainWaitsOnTheConditionUntilTheWorkerSignals",
                             "cond",
                             "",
                             "\u252C pthread_cond_wait(c1, m1): waits on c1 (releases m1)",
                             "\u2534 pthread_cond_wait(c1, m1) returns 0, woken by w1",
                             "\u25CF pthread_cond_signal(c1)",
                             {"main"},
                             {{"w1", "main"}}},
                    WaitCase{"semaphore_MainWaitsForTheWorkersPost",
                             "semaphore",
                             "",
                             "\u252C sem_wait(s1): waits for s1",
                             "\u2534 sem_wait(s1) returns 0, woken by w1",
                             "\u25CF sem_post(s1)",
                             {"main"},
                             {{"w1", "main"}}},
                    WaitCase{"barrier_TheLastToArriveWakesBothOthers",
                             "barrier",
                             "",
                             "\u252C pthread_barrier_wait(b1): waits at b1",
                             "\u2534 pthread_barrier_wait(b1) returns 0, woken by w2",
                             "\u25CF pthread_barrier_wait(b1): the last to arrive",
                             {"main", "w1"},
                             {{"w2", "main"}, {"w2", "w1"}}},
                    WaitCase{"rwlock_WriterWaitsForMainsReadLock",
                             "rwlock",
                             "w1",
                             "\u252C pthread_rwlock_wrlock(rw1): waits for rw1, held by main",
                             "\u2534 pthread_rwlock_wrlock(rw1) returns 0, woken by main",
                             "\u25CF pthread_rwlock_unlock(rw1)",
                             {"w1"},
                             {{"main", "w1"}}},
                    WaitCase{"once_SecondCallerWaitsWhileTheFirstRunsTheRoutine",
                             "once",
                             "",
                             "\u252C pthread_once(o1): waits while w1 runs its routine",
                             "\u2534 pthread_once(o1) returns 0, woken by w1",
                             "\u25CF pthread_once(o1) returns 0: its routine has run",
                             {"w2"},
                             {{"w1", "w2"}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(TimelineWaits, lock_order_EachThreadOfTheDeadlockWaitsForTheLockThatTheOtherHolds)
{
    // main is switched away at its second lock's entry, while that lock is
    // still free; w1 takes it first.
    auto o = timeline({"--schedule", "main w1", "--", std::string(EXAMPLES) + "/lock-order"});
    ASSERT_EQ(o.status(), "exit 0") << o.err;
    const auto lines = view_lines(o.out);
    EXPECT_NE(line_with(lines, "\u252C pthread_mutex_lock(m1): waits for m1, held by main"), "") << o.out;
    EXPECT_NE(line_with(lines, "\u252C pthread_mutex_lock(m2): waits for m2, held by w1"), "") << o.out;
    EXPECT_NE(line_with(lines, "\u2715 blocked for good inside pthread_mutex_lock"), "") << o.out;
}

TEST(TimelineWaits, cond_AFreeRunNamesTheWakerByTheRuleAndSaysSo)
{
    // main holds the mutex until its wait releases it, so the worker's
    // signal always comes during the wait, whatever the timing.
    probe::Scratch file(".json");
    auto o = timeline({"--trace-json", file.path(), "--", sync_objects, "cond"});
    ASSERT_EQ(o.status(), "exit 0") << o.err;
    const auto lines = view_lines(o.out);
    EXPECT_NE(line_with(lines, "\u2534 pthread_cond_wait(c1, m1) returns 0, woken by w1"), "") << o.out;
    EXPECT_NE(line_with(lines, "inferred: the latest signal on c1 during the wait; holds m1 again"), "")
        << o.out;
    EXPECT_EQ(pointed_to(line_with(lines, "\u25CF pthread_cond_signal(c1)"), lane_columns(lines)),
              std::set<std::string>{"main"})
        << o.out;

    // When the worker reaches its lock before main's wait, the lock waits
    // too, and main's wait entry, which releases m1, wakes it.
    std::multiset<std::pair<std::string, std::string>> wakes{{"w1", "main"}};
    if (!line_with(lines, "\u252C pthread_mutex_lock(m1): waits for m1, held by main").empty())
        wakes.emplace("main", "w1");
    const json trace = json::parse(cases::read_file(file.path()));
    EXPECT_EQ(flows_of(trace, "sync").pairs, wakes) << o.out << trace.dump(1);
    EXPECT_TRUE(has(trace.at("otherData").value("wakes", ""), "inferred")) << trace.at("otherData");
    int inferred = 0;
    for (const auto &e : trace.at("traceEvents"))
        if (e.at("name") == "pthread_cond_wait" && e.at("args").value("woken_by", "") == "w1" &&
            e.at("args").value("waker", "") == "inferred from the record")
            inferred++;
    EXPECT_GE(inferred, 1) << trace.dump(1);
}

// ---------------------------------------------------------------------------
// The command line.

TEST(TimelineCommandLine, HelpListsTheProgramsAndTheirKindsAndExitsWith0)
{
    auto o = timeline({"--help"});
    EXPECT_EQ(o.status(), "exit 0");
    for (const char *part :
         {"--capture", "--perturb", "--seed", "--until", "--schedule", "--timing", "--svg", "--trace-json",
          "--ascii", "cancel-loop: canceled", "detach-state: t1-lost t1-before", "exit status",
          "in a free run inferred as the latest release of the object by another thread during the wait",
          "'>w2' chooses which waiter a pthread_cond_signal wakes", "'w2~'", "--stdin"})
        EXPECT_TRUE(has(o.out, part)) << part << "\n" << o.out;
}

TEST(TimelineCommandLine, ACommandOnPathRunsWithItsArgumentsAfterTheDoubleDash)
{
    auto o = timeline({"--", "echo", "one", "two words"});
    ASSERT_EQ(o.status(), "exit 0") << o.err;
    EXPECT_TRUE(has(o.out, "timeline of echo one 'two words', standard output through a pipe")) << o.out;
    EXPECT_TRUE(has(o.out, "standard output:\n  one two words\n")) << o.out;

    auto perturbed = timeline({"--seed", "3", "--", "echo", "one"});
    ASSERT_EQ(perturbed.status(), "exit 0") << perturbed.err;
    EXPECT_TRUE(has(perturbed.out,
                    "the same delays again: timeline --capture pipe --perturb mix --seed 3 -- echo one\n"))
        << perturbed.out;
}

TEST(TimelineCommandLine, VersionExitsWith0)
{
    auto o = timeline({"--version"});
    EXPECT_EQ(o.status(), "exit 0");
    EXPECT_TRUE(has(o.out, "timeline ")) << o.out;
}

struct Misuse {
    const char *name;
    std::vector<std::string> args;
    const char *says;
};

void PrintTo(const Misuse &m, std::ostream *os)
{
    *os << m.name;
}

class TimelineMisuse : public testing::TestWithParam<Misuse>
{
};

TEST_P(TimelineMisuse, ExitsWith2AndSaysWhatIsWrong)
{
    auto o = timeline(GetParam().args);
    EXPECT_EQ(o.status(), "exit 2");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.compare(0, 10, "timeline: "), 0) << o.err;
    EXPECT_TRUE(has(o.err, GetParam().says)) << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    Mistakes, TimelineMisuse,
    testing::Values(
        Misuse{"NoProgram", {}, "PROGRAM"},
        Misuse{"UnknownProgram", {"no-such-program"}, "no program is named 'no-such-program'"},
        Misuse{"MissingExecutable", {"/nonexistent/cancel-loop"}, "/nonexistent/cancel-loop"},
        Misuse{"NotOnPath", {"--", "no-such-command", "-x"}, "no such command on PATH"},
        Misuse{"StaticProgram",
               {FIXTURES "/static-greeter", "joined"},
               "the probe did not load into " FIXTURES "/static-greeter, so nothing was recorded: a program "
               "linked statically"},
        Misuse{"UnknownCapture", {"cancel-loop", "--capture", "tty"}, "--capture"},
        Misuse{"UnknownPerturbation", {"cancel-loop", "--perturb", "often"}, "--perturb"},
        Misuse{"SeedNotANumber", {"cancel-loop", "--seed", "x"}, "--seed"},
        Misuse{"SeedWithoutPerturbation", {"cancel-loop", "--perturb", "none", "--seed", "3"}, "--seed"},
        Misuse{"KindOfAnotherProgram", {"cancel-loop", "--until", "t1-lost"}, "(canceled)"},
        Misuse{"UnknownOption", {"cancel-loop", "--frobnicate"}, "--frobnicate"},
        Misuse{"UnwritablePicture", {"cancel-loop", "--svg", "/nonexistent/x.svg"}, "/nonexistent/x.svg"},
        Misuse{"ScheduleNamingAThreadThatCannotGo",
               {"detach-state", "--schedule", "w3"},
               "probe: the schedule names w3 at choice 1, where only main,w1 can go"},
        Misuse{"ScheduleNamingNoThread",
               {"detach-state", "--schedule", "w1 x*2"},
               "--schedule: 'x*2' is not a thread"},
        Misuse{
            "ScheduleWithPerturbation", {"cancel-loop", "--schedule", "w1", "--perturb", "mix"}, "--perturb"},
        Misuse{"UnknownTiming", {"cancel-loop", "--timing", "late"}, "--timing"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Nothing left behind: a program that never ends, stopped by a signal to
// timeline or by timeline's own --timeout.

const std::string never_ends = std::string(FIXTURES) + "/never-ends";

// The process group that never-ends wrote to its file, once it has, or 0.
long group_in(const std::string &path)
{
    for (int i = 0; i < 600; i++) {
        std::ifstream in(path);
        long group = 0;
        if (in >> group && group > 0)
            return group;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

// Whether any process of the group is still there, after the killed ones
// have been given time to be reaped.
bool group_alive(long group)
{
    for (int i = 0; i < 200; i++) {
        if (kill(static_cast<pid_t>(-group), 0) != 0 && errno == ESRCH)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// The parent of a process, from /proc.
pid_t parent_of(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = all.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(all.substr(close + 1));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    return static_cast<pid_t>(parent);
}

struct StopCase {
    const char *name;
    int signal;
};

class TimelineStopped : public testing::TestWithParam<StopCase>
{
};

TEST_P(TimelineStopped, KillsTheProgramsProcessGroupShowsNothingAndExitsWith128PlusTheSignal)
{
    const std::string file = testing::TempDir() + "never-ends-" + GetParam().name;
    std::remove(file.c_str());
    runner::Outcome o;
    std::thread running([&] { o = timeline({never_ends, "--", file}); });
    const long group = group_in(file);
    ASSERT_GT(group, 0) << "never-ends did not start";
    const pid_t tool_pid = parent_of(group);
    ASSERT_GT(tool_pid, 1);
    kill(tool_pid, GetParam().signal);
    running.join();
    EXPECT_EQ(o.status(), "exit " + std::to_string(128 + GetParam().signal)) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(group_alive(group)) << "the program's process group was left running";
    std::remove(file.c_str());
}

INSTANTIATE_TEST_SUITE_P(Signals, TimelineStopped,
                         testing::Values(StopCase{"SIGINT", SIGINT}, StopCase{"SIGTERM", SIGTERM},
                                         StopCase{"SIGHUP", SIGHUP}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TimelineTimeout, KillsTheProgramsProcessGroupShowsTheRunCutShortAndExitsWith3)
{
    const std::string file = testing::TempDir() + "never-ends-timeout";
    std::remove(file.c_str());
    // Long enough for the program to start and write its group's number on
    // two busy processors.
    auto o = timeline({"--timeout", "6000", never_ends, "--", file});
    EXPECT_EQ(o.status(), "exit 3") << o.err;
    EXPECT_TRUE(has(o.out, "ended with timed out")) << o.out;
    EXPECT_TRUE(has(o.out, "cut short")) << o.out;
    const long group = group_in(file);
    ASSERT_GT(group, 0) << "never-ends did not start";
    EXPECT_FALSE(group_alive(group)) << "the program's process group was left running";
    std::remove(file.c_str());
}

TEST(TimelineTimeout, HelpSaysTheOptionAndTheExitStatuses)
{
    auto o = timeline({"--help"});
    ASSERT_EQ(o.status(), "exit 0");
    EXPECT_TRUE(has(o.out, "--timeout")) << o.out;
    EXPECT_TRUE(has(o.out, "3 when the run")) << o.out;
    EXPECT_TRUE(has(o.out, "128 plus the signal")) << o.out;
}

// ---------------------------------------------------------------------------
// Repeated rows fold, and a forked child has lanes of its own.

const std::string locks = std::string(FIXTURES) + "/locks";

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        n++;
    return n;
}

// The calls of a view that are drawn as rows: a call that took long (the
// system ran something else in it) has a second row for its return.
size_t calls_drawn(const std::string &view, const std::string &call)
{
    return count_of(view, call) - count_of(view, call + " returns");
}

TEST(TimelineFold, OneThreadTakingAMutex200TimesIsOneRowWithItsCount)
{
    // Under the scheduler main waits in its join before w1 starts, so
    // nothing of main's comes between w1's rows; in a free run its join
    // may (the next test).
    auto o = timeline({"--schedule", "", locks, "--", "200", "1"});
    ASSERT_EQ(o.status(), "exit 0") << o.err;
    EXPECT_TRUE(has(o.out, "pthread_mutex_lock(m1) / pthread_mutex_unlock(m1) \u00D7200")) << o.out;
    EXPECT_TRUE(has(o.out, "200 times, until ")) << o.out;
    EXPECT_EQ(count_of(o.out, "pthread_mutex_lock(m1)"), 1U) << o.out;
}

// The counts of the folded rows of a view, in order: "x57" gives 57.
std::vector<long> fold_counts(const std::string &view, const std::string &row)
{
    std::vector<long> counts;
    const std::string mark = row + " \u00D7";
    for (size_t at = view.find(mark); at != std::string::npos; at = view.find(mark, at + mark.size()))
        counts.push_back(std::strtol(view.c_str() + at + mark.size(), nullptr, 10));
    return counts;
}

TEST(TimelineFold, AFreeRunsFoldsCountEveryTakeWhateverComesBetweenThem)
{
    // A pause of w1's (the system ran something else) is taken into its
    // fold; a row of main's between its takes splits the fold in two, in
    // the order of time, and so does a take that took long, after which
    // the fold goes on from its unlock. Either way the folds count all 200.
    auto o = timeline({locks, "--", "200", "1"});
    ASSERT_EQ(o.status(), "exit 0") << o.err;
    auto counts = fold_counts(o.out, "pthread_mutex_lock(m1) / pthread_mutex_unlock(m1)");
    ASSERT_FALSE(counts.empty()) << o.out;
    const auto from_unlocks = fold_counts(o.out, "pthread_mutex_unlock(m1) / pthread_mutex_lock(m1)");
    counts.insert(counts.end(), from_unlocks.begin(), from_unlocks.end());
    long total = 0;
    for (long c : counts)
        total += c;
    const size_t loose = calls_drawn(o.out, "pthread_mutex_lock(m1)") - counts.size();
    EXPECT_EQ(total + static_cast<long>(loose), 200) << o.out;
}

TEST(TimelineFold, UnfoldShowsEveryRow)
{
    auto o = timeline({"--unfold", locks, "--", "200", "1"});
    ASSERT_EQ(o.status(), "exit 0") << o.err;
    EXPECT_EQ(calls_drawn(o.out, "pthread_mutex_lock(m1)"), 200U) << o.out;
    EXPECT_EQ(calls_drawn(o.out, "pthread_mutex_unlock(m1)"), 200U) << o.out;
    EXPECT_FALSE(has(o.out, "\u00D7")) << o.out;
}

// The peak memory of the children that this process has waited for, in
// bytes.
size_t children_peak()
{
    rusage used{};
    EXPECT_EQ(getrusage(RUSAGE_CHILDREN, &used), 0);
    return static_cast<size_t>(used.ru_maxrss) * 1024;
}

TEST(TimelineMemory, GrowsWithTheRecordNotWithItsRowsTimesItsLanes)
{
    // The same 6,000 calls in one lane and in 300: drawn, the second is
    // hundreds of times more text, and timeline's peak memory must not
    // follow it (a view holding every lane's state for every row did).
    if (probe::sanitized())
        GTEST_SKIP() << "a sanitizer's own memory is no measure of timeline's";
    auto narrow = timeline({"--unfold", locks, "--", "3000", "1"});
    ASSERT_EQ(narrow.status(), "exit 0") << narrow.err;
    const size_t one_lane = children_peak();
    auto wide = timeline({"--unfold", locks, "--", "10", "300"});
    ASSERT_EQ(wide.status(), "exit 0") << wide.err;
    const size_t many_lanes = children_peak(); // the larger of the two
    EXPECT_LT(many_lanes, 3 * one_lane)
        << "timeline's peak memory, " << (many_lanes >> 20) << " MiB for 300 lanes against "
        << (one_lane >> 20) << " MiB for one, with views of " << (wide.out.size() >> 20) << " MiB and "
        << (narrow.out.size() >> 10) << " KiB";
}

// The column at which part first appears on the line, in characters.
long column_of(const std::string &line, const std::string &part)
{
    const auto at = line.find(part);
    if (at == std::string::npos)
        return -1;
    return std::count_if(line.begin(), line.begin() + static_cast<long>(at),
                         [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
}

// The first line of the view that holds part.
std::string line_with(const std::string &view, const std::string &part)
{
    std::istringstream lines(view);
    std::string line;
    while (std::getline(lines, line))
        if (has(line, part))
            return line;
    return "";
}

TEST(TimelineFork, TheChildsCallsAreInALaneOfItsOwnNamedByItsPid)
{
    auto o = timeline({std::string(FIXTURES) + "/forks-in-thread"});
    ASSERT_EQ(o.status(), "exit 0") << o.err;
    const std::string heading = line_with(o.out, "(child process)");
    ASSERT_FALSE(heading.empty()) << o.out;
    const long child = column_of(heading, "pid");
    const long worker = column_of(heading, "w1 (joinable)");
    ASSERT_GT(child, worker) << heading;
    // Each row's text starts two columns after its lane's gutter.
    EXPECT_EQ(column_of(line_with(o.out, "puts \"child\""), "puts \"child\""), child + 2) << o.out;
    EXPECT_EQ(column_of(line_with(o.out, "puts \"parent\""), "puts \"parent\""), worker + 2) << o.out;
    EXPECT_TRUE(has(o.out, "forked by w1: child process ")) << o.out;
    // One unlock in each lane, and only the program's own line in its
    // exit-time flush.
    EXPECT_EQ(count_of(o.out, "pthread_mutex_unlock(m1)"), 2U) << o.out;
    EXPECT_TRUE(has(o.out, "the exit-time flush writes stdout's 7 bytes (1 line)")) << o.out;
}

// ---------------------------------------------------------------------------
// Deadlocks: a free run in which no thread can go on is named one, with
// explore's waits, and --until deadlock finds one in a program of one's own.

const std::string join_cycle = std::string(FIXTURES) + "/join-cycle";

struct DeadlockCase {
    const char *name;
    const char *mode;
    // The deadlocks that a free run may end in: each the set of its waits.
    std::vector<std::set<std::string>> allowed;
};

class TimelineFreeDeadlock : public testing::TestWithParam<DeadlockCase>
{
};

// The waits listed under the header's deadlock line.
std::set<std::string> waits_in_header(const std::string &view)
{
    std::set<std::string> waits;
    std::istringstream lines(view);
    std::string line;
    while (std::getline(lines, line) && !line.empty())
        if (line.compare(0, 2, "  ") == 0 && has(line, " waits in "))
            waits.insert(line.substr(2));
    return waits;
}

TEST_P(TimelineFreeDeadlock, IsNamedADeadlockWithTheWaitsThatExploreGivesAndStoppedSoon)
{
    auto o = timeline({"--timeout", "60000", join_cycle, "--", GetParam().mode});
    ASSERT_EQ(o.status(), "exit 0") << o.err;
    EXPECT_TRUE(has(o.out, "deadlock: no thread can go on")) << o.out;
    EXPECT_LT(o.wall_ms(), 30000) << "waited for the timeout";
    const auto waits = waits_in_header(o.out);
    const auto &allowed = GetParam().allowed;
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), waits), allowed.end()) << o.out;
    auto e = tool_client::run_tool("explore", {join_cycle, "--", GetParam().mode},
                                   std::chrono::milliseconds(90000));
    for (const auto &wait : waits)
        EXPECT_TRUE(has(e.out, wait)) << "explore gives other waits: " << wait << "\n" << e.out;
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, TimelineFreeDeadlock,
    testing::Values(DeadlockCase{"JoinsOfEachOther",
                                 "each-other",
                                 {{"w1 waits in pthread_join for w2", "w2 waits in pthread_join for w1"}}},
                    DeadlockCase{"AJoinUnderTheStreamsLock",
                                 "under-lock",
                                 {{"w1 waits in pthread_join for w2",
                                   "w2 waits in flockfile on stdout's lock, held by w1"},
                                  {"w1 waits in pthread_join for w2", "w2 waits in pthread_join for w1"}}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(TimelineFreeDeadlock, AThreadBlockedInAReadIsNoDeadlock)
{
    auto o = timeline({"--timeout", "2500", std::string(FIXTURES) + "/blocks", "--", "never"});
    EXPECT_EQ(o.status(), "exit 3") << o.err;
    EXPECT_FALSE(has(o.out, "deadlock")) << o.out;
}

TEST(TimelineUntilDeadlock, FindsTheDeadlockOfAProgramNotListedByExploring)
{
    auto o = timeline({"--until", "deadlock", join_cycle, "--", "each-other"});
    ASSERT_EQ(o.status(), "exit 0") << o.err;
    EXPECT_TRUE(has(o.out, "found by --until deadlock in an exhaustive exploration of its ")) << o.out;
    EXPECT_TRUE(has(o.out, "under the controlled scheduler")) << o.out;
    EXPECT_TRUE(has(o.out, "deadlock: no thread can go on")) << o.out;
}

TEST(TimelineUntilDeadlock, AProgramWithNoDeadlockGivesNoneAndExitsWith1)
{
    auto o = timeline({"--until", "deadlock", locks, "--", "2", "2"});
    EXPECT_EQ(o.status(), "exit 1") << o.err;
    EXPECT_TRUE(has(o.err, "no order of its thread calls gives it")) << o.err;
}

TEST(TimelineUntilDeadlock, AnyOtherKindOfAProgramNotListedIsRefused)
{
    auto o = timeline({"--until", "t1-lost", join_cycle});
    EXPECT_EQ(o.status(), "exit 2");
    EXPECT_TRUE(has(o.err, "takes only deadlock")) << o.err;
}

} // namespace
