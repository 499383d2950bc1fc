// For each small program whose search explore calls complete, and that no
// other test weighs so, tally's perturbed runs find no outcome that the
// search did not: a run that tally sees and explore never reached would
// make "complete" a false claim. The programs are fixtures (tests/fixtures/)
// and the C++ example of docs/your-own-program.md.
//
// Each gets a few hundred perturbed runs, a few thousand in all: each run
// takes a few milliseconds, so the whole fits in well under a minute on two
// processors.

#include "tool_client.h"

#include "harness/probe_client.h"
#include "harness/runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace
{

using Json = nlohmann::json;
using tool_client::outputs_of;

struct Program {
    const char *name; // what the search would have missed
    std::string path;
    std::vector<std::string> args;
};

std::string fixture(const std::string &name)
{
    return std::string(FIXTURES) + "/" + name;
}

const Program programs[] = {
    {"OrderOfTwoFwrites", fixture("writes"), {"two"}},
    {"OrderOfTwoPutchars", fixture("writes"), {"chars"}},
    {"OrderOfThreeStdThreadsLines", fixture("cxx-threads"), {"lanes"}},
    {"OrderOfTwoJthreadsLines", fixture("cxx-threads"), {"jthread"}},
    {"OrderOfPrintsInKeyDestructors", fixture("key-destructor"), {}},
    {"OrderOfPrintsInExitHandlers", fixture("exit-handler"), {}},
    {"AnOutcomeOfTheC11Calls", fixture("c11-calls"), {}},
    {"APieceOfCoutAmongAnothersLine", std::string(EXAMPLES) + "/handoff", {}},
};

Json run_json(const std::string &tool, const Program &p, std::vector<std::string> options)
{
    options.emplace_back("--");
    options.push_back(p.path);
    options.insert(options.end(), p.args.begin(), p.args.end());
    const auto o = tool_client::run_tool(tool, options, std::chrono::seconds(110));
    EXPECT_TRUE(o.status() == "exit 0") << tool << ": " << o.status() << "\n" << o.err;
    return tool_client::json_of(o);
}

// Whether found is an output that explore reached, cut short at the
// exit-time flush: the flush writes what is in stdout's buffer without
// taking the stream's lock, so a line that another thread is writing at
// that moment comes out half written. That race lies inside one call,
// below the points that explore orders (its help says so), and is tally's
// to find; a line cut short is the one sign of it that such a program
// shows.
bool cut_at_exit(const std::string &found, const std::set<std::string> &reached)
{
    if (found.empty() || found.back() == '\n')
        return false;
    return std::any_of(reached.begin(), reached.end(), [&](const std::string &r) {
        return r.size() > found.size() && r.compare(0, found.size(), found) == 0;
    });
}

// Whether text, shown with escapes, has a line end just before at.
bool line_ends_at(const std::string &text, size_t at)
{
    return at >= 2 && text.compare(at - 2, 2, "\\n") == 0;
}

// Whether found is an output that explore reached with some of its lines
// written twice at the exit-time flush: the flush writes the buffer while
// a thread inside a print flushes the same bytes with its own line. The
// same race as a line cut short, with the same owner.
bool written_twice_at_exit(const std::string &found, const std::set<std::string> &reached)
{
    return std::any_of(reached.begin(), reached.end(), [&](const std::string &r) {
        if (found.size() <= r.size())
            return false;
        const size_t twice = found.size() - r.size();
        for (size_t at = twice; at <= r.size(); at++)
            if (line_ends_at(r, at) && (at == twice || line_ends_at(r, at - twice)) &&
                found.compare(0, at, r, 0, at) == 0 && found.compare(at, twice, r, at - twice, twice) == 0 &&
                found.compare(at + twice, std::string::npos, r, at) == 0)
                return true;
        return false;
    });
}

std::string show(const std::set<std::string> &outputs)
{
    std::string text;
    for (const auto &o : outputs)
        text += "\n    " + o;
    return text;
}

class ExploreCoversTally : public testing::TestWithParam<Program>
{
};

TEST_P(ExploreCoversTally, TallyFindsNoOutcomeThatTheCompleteSearchDidNot)
{
    const Program &p = GetParam();
    const Json searched = run_json("explore", p, {"--json"});
    ASSERT_EQ(searched["complete"], true) << searched["cut"];
    const std::set<std::string> reached = outputs_of(searched);
    const int runs = probe::scaled_runs(400);
    const Json tallied = run_json("tally", p, {"--json", "--runs", std::to_string(runs), "--seed", "1"});
    EXPECT_EQ(tallied["runs"], runs);
    EXPECT_EQ(tallied["timed_out"], 0);
    EXPECT_EQ(tallied["failed"], 0);
    ASSERT_FALSE(tallied["outcomes"].empty()) << tallied.dump(2);
    for (const auto &found : outputs_of(tallied))
        EXPECT_TRUE(reached.count(found) == 1 || cut_at_exit(found, reached) ||
                    written_twice_at_exit(found, reached))
            << "tally found\n    " << found << "\nwhich explore did not:" << show(reached);
}

INSTANTIATE_TEST_SUITE_P(Complete, ExploreCoversTally, testing::ValuesIn(programs),
                         [](const testing::TestParamInfo<Program> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
