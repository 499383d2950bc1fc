// The standard input that tally, explore and timeline give every run of a
// program: their own, read once, when it is not a terminal; the bytes of
// --stdin's file, which come first; else none. Run as a learner runs them,
// on stdin-sum (tests/fixtures/), whose every run prints how many numbers
// it read and their sum.

#include "tool_client.h"

#include "harness/runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace
{

using Json = nlohmann::json;

const std::string stdin_sum = std::string(FIXTURES) + "/stdin-sum";

// A file of these bytes, removed with the object.
class InputFile
{
  public:
    explicit InputFile(const std::string &bytes)
    {
        static int counter = 0;
        const char *dir = std::getenv("TMPDIR"); // NOLINT(concurrency-mt-unsafe): the tests run on one thread
        path_ = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/standard-input-test-" +
                std::to_string(getpid()) + "-" + std::to_string(counter++);
        std::ofstream(path_, std::ios::binary) << bytes;
    }
    InputFile(const InputFile &) = delete;
    InputFile &operator=(const InputFile &) = delete;
    ~InputFile() { std::remove(path_.c_str()); }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// One way of giving the runs their input: through the tool's own standard
// input (a pipe, as a shell gives it), a file, or both; and the line that
// every run must then print.
struct Way {
    const char *name;
    std::string piped; // the tool's own standard input; empty: none
    std::string file;  // --stdin's file; empty: no --stdin
    bool with_file;
    const char *line;
};

const Way ways[] = {
    {"piped", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "", false, "read 10 numbers, sum 55"},
    {"from_a_file", "", "5 5 5", true, "read 3 numbers, sum 15"},
    {"from_a_file_rather_than_the_pipe", "1 2\n", "5 5 5", true, "read 3 numbers, sum 15"},
    {"from_an_empty_file_rather_than_the_pipe", "1 2\n", "", true, "read 0 numbers, sum 0"},
    {"none", "", "", false, "read 0 numbers, sum 0"},
};

// What one tool is asked, and how every run's line is read from what it
// wrote.
struct Tool {
    const char *name;
    std::vector<std::string> options;
};

const Tool tools[] = {
    {"tally", {"--json", "--runs", "20"}},
    {"explore", {"--json"}},
    {"timeline", {}},
};

class StandardInput : public testing::TestWithParam<std::tuple<Tool, Way>>
{
};

TEST_P(StandardInput, EveryRunReadsTheSameBytes)
{
    const auto &[tool, way] = GetParam();
    const InputFile file(way.file);
    std::vector<std::string> args = tool.options;
    if (way.with_file) {
        args.emplace_back("--stdin");
        args.push_back(file.path());
    }
    args.push_back(stdin_sum);
    runner::Options options;
    options.input = way.piped;
    const auto o = tool_client::run_tool(tool.name, args, std::chrono::seconds(120), options);
    ASSERT_EQ(o.status(), "exit 0") << o.out << o.err;
    const std::string line = way.line;
    if (std::string(tool.name) == "timeline") {
        EXPECT_NE(o.out.find("standard output:\n  " + line + "\n"), std::string::npos) << o.out;
        return;
    }
    const Json j = tool_client::json_of(o);
    ASSERT_FALSE(j["outcomes"].empty()) << j.dump(2);
    long runs = 0;
    for (const auto &row : j["outcomes"]) {
        EXPECT_EQ(row["stdout"], line + "\\n") << row.dump(2);
        EXPECT_EQ(row["grade"], "ungraded") << row.dump(2);
        runs += row["count"].get<long>();
    }
    EXPECT_EQ(runs, std::string(tool.name) == "tally" ? j["runs"].get<long>() : j["schedules"].get<long>());
}

INSTANTIATE_TEST_SUITE_P(Ways, StandardInput,
                         testing::Combine(testing::ValuesIn(tools), testing::ValuesIn(ways)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

TEST(StandardInputText, TheFirstLineSaysWhatEveryRunReads)
{
    runner::Options options;
    options.input = "1 2 3\n";
    const auto piped =
        tool_client::run_tool("tally", {"--runs", "2", stdin_sum}, std::chrono::seconds(60), options);
    EXPECT_NE(
        piped.out.find(", each run reads on its standard input the 6 bytes that tally read from its own\n"),
        std::string::npos)
        << piped.out;

    const InputFile file("4 5");
    const auto named =
        tool_client::run_tool("explore", {"--stdin", file.path(), stdin_sum}, std::chrono::seconds(60));
    EXPECT_NE(named.out.find(", each run reads the 3 bytes of " + file.path() + " on its standard input\n"),
              std::string::npos)
        << named.out;
    // The command that draws a run gives it the same input.
    EXPECT_NE(named.out.find("--stdin " + file.path() + " "), std::string::npos) << named.out;

    const auto none = tool_client::run_tool("explore", {stdin_sum}, std::chrono::seconds(60));
    EXPECT_EQ(none.out.find("standard input"), std::string::npos) << none.out;
}

} // namespace
