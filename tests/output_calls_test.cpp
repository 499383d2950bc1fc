// The output calls and a condition's clock, through the tools as a learner
// runs them: every output call is a scheduling point that explore orders
// and a line that timeline draws in its thread's lane, with what waits in
// stdout's buffer counted; a timed condition wait lasts its full time in
// virtual time on either clock. The programs are in tests/fixtures/.

#include "tool_client.h"

#include "harness/runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using Json = nlohmann::json;

std::string fixture(const std::string &name)
{
    return std::string(FIXTURES) + "/" + name;
}

runner::Outcome run(const std::string &tool, const std::vector<std::string> &args)
{
    runner::Options options;
    options.env.try_emplace("LC_ALL", "C.UTF-8");
    options.env.try_emplace("COLUMNS", "300");
    return tool_client::run_tool(tool, args, std::chrono::seconds(90), std::move(options));
}

std::set<std::string> outcome_outputs(const Json &j)
{
    std::set<std::string> out;
    for (const auto &row : j["outcomes"])
        out.insert(row["stdout"].get<std::string>());
    return out;
}

// ---- explore: each output call is a point ----

struct OrderCase {
    const char *name; // what would be wrong if it failed
    const char *mode;
    std::set<std::string> outputs; // as explore's JSON shows them
};

class ExploreOrdersOutputCalls : public testing::TestWithParam<OrderCase>
{
};

TEST_P(ExploreOrdersOutputCalls, BothOrdersAndComplete)
{
    const OrderCase &c = GetParam();
    const auto o = run("explore", {"--json", "--", fixture("writes"), c.mode});
    EXPECT_EQ(o.status(), "exit 0") << o.err;
    const Json j = tool_client::json_of(o);
    EXPECT_EQ(j["complete"], true);
    EXPECT_EQ(outcome_outputs(j), c.outputs);
}

const OrderCase order_cases[] = {
    {"FwriteIsNotAPoint", "two", {"a\\nb\\n", "b\\na\\n"}},
    {"PutcharIsNotAPoint", "chars", {"ab", "ba"}},
};

INSTANTIATE_TEST_SUITE_P(OutputCalls, ExploreOrdersOutputCalls, testing::ValuesIn(order_cases),
                         [](const testing::TestParamInfo<OrderCase> &info) {
                             return std::string(info.param.name);
                         });

// ---- timeline: each line in its thread's lane ----

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The column at which a part of a line begins, counted in characters.
size_t column_of(const std::string &line, const std::string &part)
{
    const size_t at = line.find(part);
    if (at == std::string::npos)
        return std::string::npos;
    size_t column = 0;
    for (size_t i = 0; i < at; i++)
        if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80)
            column++;
    return column;
}

// The first line of the view that holds part, or an empty one.
std::string line_with(const std::vector<std::string> &lines, const std::string &part)
{
    for (const auto &line : lines)
        if (line.find(part) != std::string::npos)
            return line;
    return {};
}

struct Drawn {
    const char *call;
    const char *line; // the line it writes
    bool by_char;     // written a character at a time, a call for each
    bool buffered;    // its bytes go into stdout's buffer
    // What the lane quotes of its first call: the line, or its first
    // character.
    std::string quoted() const
    {
        const std::string l(line);
        return by_char ? l.substr(0, 1) : l.substr(0, l.size() - 1);
    }
};

const Drawn drawn[] = {
    {"fputs", "fputs\n", false, true},
    {"fputs_unlocked", "fputs_unlocked\n", false, true},
    {"fputc", "fputc\n", true, true},
    {"fputc_unlocked", "fputc_unlocked\n", true, true},
    {"putc", "putc\n", true, true},
    {"putc_unlocked", "putc_unlocked\n", true, true},
    {"putchar", "putchar\n", true, true},
    {"putchar_unlocked", "putchar_unlocked\n", true, true},
    {"fwrite", "fwrite\n", false, true},
    {"fwrite_unlocked", "fwrite_unlocked\n", false, true},
    {"fprintf", "fprintf 1\n", false, true},
    {"vprintf", "vprintf 2\n", false, true},
    {"vfprintf", "vfprintf 3\n", false, true},
    {"__printf_chk", "__printf_chk 4\n", false, true},
    {"__fprintf_chk", "__fprintf_chk 5\n", false, true},
    {"__vprintf_chk", "__vprintf_chk 6\n", false, true},
    {"__vfprintf_chk", "__vfprintf_chk 7\n", false, true},
    {"dprintf", "dprintf 8\n", false, false},
    {"__dprintf_chk", "__dprintf_chk 9\n", false, false},
    {"write", "write\n", false, false},
    {"writev", "writev\n", false, false},
};

TEST(TimelineDrawsOutputCalls, EachLineInItsThreadsLaneAndTheExitFlushCountsTheBuffer)
{
    const auto o = run("timeline", {"--schedule", "", "--", fixture("writes"), "every"});
    ASSERT_EQ(o.status(), "exit 0") << o.err;
    const auto lines = lines_of(o.out);
    const std::string heading = line_with(lines, "virtual ms");
    const size_t main_lane = column_of(heading, "main");
    const size_t worker_lane = column_of(heading, "w1");
    ASSERT_NE(worker_lane, std::string::npos) << o.out;
    size_t buffered = 0;
    for (const Drawn &d : drawn) {
        const std::string row = line_with(lines, std::string("\u25CF ") + d.call + " ");
        EXPECT_EQ(column_of(row, "\u25CF"), worker_lane) << d.call << " is not drawn in w1's lane\n" << o.out;
        EXPECT_NE(row.find("\"" + d.quoted() + "\""), std::string::npos) << d.call << ": " << row;
        if (d.buffered)
            buffered += std::string(d.line).size();
    }
    EXPECT_NE(line_with(lines, "\u25CF putchar \"\\n\""), "") << "a line end written alone is not shown\n"
                                                              << o.out;
    const std::string done = line_with(lines, "\"main done\"");
    EXPECT_EQ(column_of(done, "\u25CF"), main_lane) << "main's write is not in main's lane\n" << o.out;
    EXPECT_NE(line_with(lines, "the exit-time flush writes stdout's " + std::to_string(buffered) + " bytes"),
              "")
        << "the exit-time flush does not count every byte waiting in stdout's buffer\n"
        << o.out;
}

// ---- std::cout's insertions and the flushes ----

struct PrintsCase {
    const char *name; // what would be wrong if it failed
    const char *program;
    const char *mode;
    std::vector<std::string> drawn; // in main's lane, in this order
};

class TimelineDrawsEachPiece : public testing::TestWithParam<PrintsCase>
{
};

TEST_P(TimelineDrawsEachPiece, InOrderWithWhatEachFlushWritesOut)
{
    const PrintsCase &c = GetParam();
    const auto o = run("timeline", {"--schedule", "", "--", fixture(c.program), c.mode});
    ASSERT_EQ(o.status(), "exit 0") << o.err;
    size_t at = 0;
    for (const auto &shown : c.drawn) {
        at = o.out.find(shown, at);
        ASSERT_NE(at, std::string::npos) << shown << " is not drawn, or not in its order:\n" << o.out;
    }
}

const std::vector<std::string> inserted = {
    "fwrite \"cstring|\"", "fwrite \"string|\"", "fwrite \"7\"",      "putc \"|\"",     "fwrite \"2.5\"",
    "putc \"c\"",          "fwrite \"5\"",       "putc \"\\n\"",      "fflush(stdout)", "writes out 23 bytes",
    "fwrite \"flushed\"",  "fflush(stdout)",     "writes out 7 bytes"};

const std::vector<std::string> flushed = {"fwrite \"one\"",  "fflush(stdout)", "writes out 4 bytes",
                                          "fwrite \"two\"",  "fflush(stdout)", "writes out 4 bytes",
                                          "fwrite \"three\""};

const std::vector<std::string> flushed_unlocked = {
    "fwrite \"one\"",      "flockfile(stdout)", "fflush_unlocked(stdout)", "writes out 4 bytes",
    "funlockfile(stdout)", "fwrite \"two\"",    "fflush(stdout)",          "writes out 4 bytes"};

const PrintsCase prints_cases[] = {
    {"CoutPieceUnseenAtO0", "cxx-prints-O0", "inserts", inserted},
    {"CoutPieceUnseenAtO2", "cxx-prints-O2", "inserts", inserted},
    {"FflushNotAPrintOrBufferMiscounted", "cxx-prints-O2", "flushes", flushed},
    {"FflushUnlockedNotAPrint", "cxx-prints-O2", "unlocked", flushed_unlocked},
};

INSTANTIATE_TEST_SUITE_P(Prints, TimelineDrawsEachPiece, testing::ValuesIn(prints_cases),
                         [](const testing::TestParamInfo<PrintsCase> &info) {
                             return std::string(info.param.name);
                         });

// ---- A timed condition wait, on either clock ----

struct ClockCase {
    const char *name; // what would be wrong if it failed
    const char *mode;
};

class TimedWaitLastsItsTime : public testing::TestWithParam<ClockCase>
{
};

TEST_P(TimedWaitLastsItsTime, UnderExploreAndTimeline)
{
    const ClockCase &c = GetParam();
    const auto e = run("explore", {"--json", "--", fixture("timed-waits"), c.mode});
    EXPECT_EQ(e.status(), "exit 0") << e.err;
    const Json j = tool_client::json_of(e);
    EXPECT_EQ(j["complete"], true);
    EXPECT_EQ(outcome_outputs(j), std::set<std::string>{"ETIMEDOUT after the deadline\\n"});
    const auto t = run("timeline", {"--schedule", "", "--", fixture("timed-waits"), c.mode});
    EXPECT_EQ(t.status(), "exit 0") << t.err;
    EXPECT_NE(t.out.find("ETIMEDOUT after the deadline"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("at 50 ms of virtual time"), std::string::npos) << t.out;
}

const ClockCase clock_cases[] = {
    {"PrivateMonotonicWaitTimesOutAtOnce", "monotonic"},
    {"RealtimeWaitReadsAnotherClock", "realtime"},
};

INSTANTIATE_TEST_SUITE_P(Clocks, TimedWaitLastsItsTime, testing::ValuesIn(clock_cases),
                         [](const testing::TestParamInfo<ClockCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
