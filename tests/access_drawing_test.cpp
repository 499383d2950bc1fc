// timeline draws a run's accesses to shared memory, of a program compiled
// for exploration: each one that was a scheduling point, in order, with
// the place it touched (a global by its name, a heap address by its
// offset) and the value read or written. A program built normally draws
// none.

#include "tool_client.h"

#include "harness/runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

using Json = nlohmann::json;
using tool_client::json_of;

std::string fixture(const std::string &name)
{
    return std::string(FIXTURES) + "/" + name;
}

// A file name of its own, removed at the end of the test.
class TempFile
{
  public:
    TempFile()
    {
        char pattern[] = "/tmp/access-drawing-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0)
            close(fd);
        path_ = fd >= 0 ? pattern : "";
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile()
    {
        if (!path_.empty())
            unlink(path_.c_str());
    }
    const std::string &path() const { return path_; }
    std::string contents() const
    {
        std::ifstream in(path_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

  private:
    std::string path_;
};

// The schedule that explore shows for the outcome that printed out.
std::string schedule_of(const std::string &program, const std::vector<std::string> &args,
                        const std::string &out)
{
    std::vector<std::string> words = {"--json", "--", fixture(program)};
    words.insert(words.end(), args.begin(), args.end());
    const Json j = json_of(tool_client::run_tool("explore", words, std::chrono::seconds(120)));
    for (const auto &outcome : j.value("outcomes", Json::array()))
        if (outcome.value("stdout", "") == out)
            return outcome.value("schedule", "");
    ADD_FAILURE() << "explore found no run that printed " << out << ": " << j.dump();
    return "";
}

struct Drawn {
    runner::Outcome outcome;
    std::vector<Json> accesses; // the trace's memory events, in order
};

// timeline under the schedule, with its trace.
Drawn draw(const std::string &schedule, const std::string &program, const std::vector<std::string> &args)
{
    const TempFile trace;
    std::vector<std::string> words = {"--schedule", schedule, "--trace-json",
                                      trace.path(), "--",     fixture(program)};
    words.insert(words.end(), args.begin(), args.end());
    runner::Options options;
    options.env = {{"NO_COLOR", "1"}};
    Drawn d{tool_client::run_tool("timeline", words, std::chrono::seconds(120), options), {}};
    const Json j = Json::parse(trace.contents(), nullptr, false);
    if (j.is_discarded()) {
        ADD_FAILURE() << "no trace written: " << d.outcome.err;
        return d;
    }
    for (const auto &e : j.value("traceEvents", Json::array()))
        if (e.value("cat", "") == "memory")
            d.accesses.push_back(e);
    return d;
}

// "w1 read counter 0" for each access to place, in order.
std::vector<std::string> steps_at(const Drawn &d, const std::string &place)
{
    std::vector<std::string> steps;
    for (const auto &e : d.accesses) {
        const Json &a = e.at("args");
        if (a.value("place", "") == place)
            steps.push_back(a.value("thread", "?") + " " + a.value("kind", "?") + " " +
                            std::to_string(a.value("value", -1)));
    }
    return steps;
}

TEST(AccessDrawing, LostUpdateShowsBothReadsOfZeroBeforeBothWritesOfOne)
{
    const std::string schedule = schedule_of("lost-update", {"1"}, "counter = 1\\n");
    ASSERT_FALSE(schedule.empty());
    const Drawn d = draw(schedule, "lost-update", {"1"});
    ASSERT_EQ(d.outcome.code, 0) << d.outcome.err;
    const std::vector<std::string> steps = steps_at(d, "counter");
    ASSERT_EQ(steps.size(), 5U) << testing::PrintToString(steps);
    // Each worker reads 0 before either writes; each then writes 1; main
    // reads the 1 that is left.
    const std::string first = steps[0].substr(0, steps[0].find(' '));
    const std::string second = steps[1].substr(0, steps[1].find(' '));
    EXPECT_NE(first, second);
    EXPECT_EQ(steps[0], first + " read 0");
    EXPECT_EQ(steps[1], second + " read 0");
    EXPECT_TRUE((steps[2] == first + " write 1" && steps[3] == second + " write 1") ||
                (steps[2] == second + " write 1" && steps[3] == first + " write 1"))
        << testing::PrintToString(steps);
    EXPECT_EQ(steps[4], "main read 1");
    // The terminal draws the same, by the variable's name.
    EXPECT_NE(d.outcome.out.find("reads counter = 0"), std::string::npos) << d.outcome.out;
    EXPECT_NE(d.outcome.out.find("writes counter = 1"), std::string::npos) << d.outcome.out;
    EXPECT_NE(d.outcome.out.find("counter = 1"), std::string::npos);
}

TEST(AccessDrawing, HeapAccessIsNamedByItsOffsetInTheHeap)
{
    const std::string schedule = schedule_of("heap-counter", {}, "count = 1\\n");
    ASSERT_FALSE(schedule.empty());
    const Drawn d = draw(schedule, "heap-counter", {});
    ASSERT_EQ(d.outcome.code, 0) << d.outcome.err;
    std::string place;
    for (const auto &e : d.accesses) {
        const std::string p = e.at("args").value("place", "");
        if (p.rfind("heap+0x", 0) == 0)
            place = p;
    }
    ASSERT_FALSE(place.empty()) << "no access named in the heap";
    const std::vector<std::string> steps = steps_at(d, place);
    ASSERT_EQ(steps.size(), 5U) << place << ": " << testing::PrintToString(steps);
    EXPECT_EQ(steps[0].substr(steps[0].find(' ')), " read 0");
    EXPECT_EQ(steps[1].substr(steps[1].find(' ')), " read 0");
    EXPECT_EQ(steps[2].substr(steps[2].find(' ')), " write 1");
    EXPECT_EQ(steps[3].substr(steps[3].find(' ')), " write 1");
    EXPECT_EQ(steps[4], "main read 1");
    EXPECT_NE(d.outcome.out.find("reads " + place + " = 0"), std::string::npos) << d.outcome.out;
}

// An atomic increment draws what it replaced and what it wrote.
TEST(AccessDrawing, AtomicIncrementShowsTheValueItReplacedAndTheOneItWrote)
{
    const Drawn d = draw("main", "atomic-counter", {"1"});
    ASSERT_EQ(d.outcome.code, 0) << d.outcome.err;
    std::vector<std::string> updates;
    for (const auto &e : d.accesses) {
        const Json &a = e.at("args");
        if (a.value("place", "") == "counter" && a.value("kind", "") == "atomic-update")
            updates.push_back(std::to_string(a.value("old", -1)) + "->" +
                              std::to_string(a.value("value", -1)));
    }
    EXPECT_EQ(updates, (std::vector<std::string>{"0->1", "1->2"}));
}

// A program built normally has no accesses to draw, and its timeline has
// no row of them.
TEST(AccessDrawing, UninstrumentedProgramDrawsNoAccess)
{
    const Drawn d = draw("main", "greeter", {});
    ASSERT_EQ(d.outcome.code, 0) << d.outcome.err;
    EXPECT_TRUE(d.accesses.empty());
    EXPECT_EQ(d.outcome.out.find("reads 0x"), std::string::npos) << d.outcome.out;
    EXPECT_EQ(d.outcome.out.find("writes 0x"), std::string::npos) << d.outcome.out;
    EXPECT_NE(d.outcome.out.find("puts"), std::string::npos) << d.outcome.out;
}

} // namespace
