// How the tests run a tool (tally, explore, timeline) as a learner runs it,
// the built one beside the programs, and read the JSON report that it
// writes.
#pragma once

#include "harness/runner.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <set>
#include <string>
#include <vector>

namespace tool_client
{

// Runs the tool of that name with these arguments, killed after timeout.
runner::Outcome run_tool(const std::string &tool, const std::vector<std::string> &args,
                         std::chrono::milliseconds timeout, runner::Options options = {});

// The JSON that a tool wrote on standard output, or a failure of the
// current test that shows what it wrote, and an empty object.
nlohmann::json json_of(const runner::Outcome &o);

// The standard outputs of a report's outcomes (tally's or explore's).
std::set<std::string> outputs_of(const nlohmann::json &report);

// A file of /proc read whole (a process's cmdline, its words ended by zero
// bytes, or its stat), or what could be read of it before the process
// ended.
std::string proc_file(const std::string &path);

// A text as a JSON string writes it, with its line ends as \n (the
// programs here print no other character that JSON escapes).
std::string escaped(const std::string &text);

// Whether a process other than this one runs with word in its command line
// (a mark that a test puts among a run's arguments, to see whether the run
// was left behind). A process that ends while it is looked at counts as
// not running.
bool running_with(const std::string &word);

} // namespace tool_client
