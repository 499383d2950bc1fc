// What the tools that run a program (tally, explore, timeline) share on
// their command lines: finding the program, the list of the programs for a
// help text's footer, the words of the capture options, and usage errors,
// which a tool reports with its name and a pointer to its --help, exiting
// with status 2.
#pragma once

#include "harness/catalogue.h"
#include "harness/runner.h"

#include <CLI/CLI.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace common
{

// A mistake in the command line: status 2, with what was wrong.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Bytes kept of each stream of a run: the programs write well under a
// kilobyte; a program that floods its output is cut there.
constexpr size_t kept_bytes = size_t{16} * 1024;

// How a tool words the two ways in which find_program fails on a bare
// name: a program of the catalogue that is not built (given its path), and
// a name that is neither a program nor a command on PATH (given the name).
struct Unfound {
    std::function<std::string(const std::string &path)> not_built;
    std::function<std::string(const std::string &name)> unknown;
};

// Finds a command as a shell does: a name with a slash is a path; one of
// the catalogue's programs is the built one beside the tool; any other name
// is looked up in the folders of PATH. Throws UsageError.
std::string find_program(const std::string &name, const Unfound &texts);

// The last part of a path: "bin/first-thread" -> "first-thread".
std::string base_name(const std::string &path);

// The catalogue's programs, a line each: two blanks, the name padded to
// twenty columns, and the summary.
std::string program_lines();
// The catalogue's programs, a line each, with the ids of their outcome
// kinds: "  first-thread: printed missing".
std::string program_kinds();

// The words of the capture options, and the capture that each names.
extern const std::vector<std::string> capture_words; // pipe, pty, file
runner::Capture capture_of(const std::string &word);

// Reports a usage error as the tools do, "TOOL: MESSAGE" and a pointer to
// TOOL --help on standard error, and returns the status to exit with, 2.
int usage_error(const std::string &tool, const std::string &message);

// Parses the command line with app, then runs checks (which may throw
// UsageError) over what it read. Returns the status to exit with at once
// (help, version, a usage error, each reported), or nothing to go on.
std::optional<int> parse_command_line(CLI::App &app, int argc, char **argv, const std::string &tool,
                                      const std::function<void()> &checks);

// Runs a tool's body: an error that escapes it is reported, "TOOL:
// MESSAGE" (with a pointer to --help for a usage error), and the tool
// exits with 2.
int guarded(const std::string &tool, const std::function<int()> &body);

// Whether a command line that a tool prints needs a -- before the program:
// the program has arguments, or its name begins with a dash.
bool needs_separator(const std::vector<std::string> &command);
// Appends the program and its arguments to the words of a tool's command
// line, after a -- where it needs one.
void append_command(std::vector<std::string> &words, const std::vector<std::string> &command);

// A seed drawn at random, for the perturbations and searches that show the
// one they used.
long long random_seed();

// The processors that this process may run on, at least one.
int processors();

// ---- What every run reads on its standard input ----

// The same bytes for every run of a tool, and where they came from.
struct Input {
    std::string bytes;
    std::string file; // --stdin FILE, or empty: the tool's own standard input, or none

    // "each run reads the 21 bytes of numbers.txt on its standard input",
    // "each run reads on its standard input the 21 bytes that tally read
    // from its own", or empty when there are none and no file.
    std::string describe(const std::string &tool) const;
};

// --stdin FILE, with its text.
CLI::Option *add_stdin_option(CLI::App &app, std::string &file);

// The bytes of the file that --stdin names (file, when not empty; a file
// that cannot be read is a UsageError); else the tool's own standard input,
// read to its end, when it is not a terminal; else none, and every run
// reads an empty input.
Input read_input(const std::string &file);

// --expect-status N: the exit status of a successful run of a program
// outside the catalogue, 0 by default; any other status, or a signal, is
// a failed run.
CLI::Option *add_expect_status_option(CLI::App &app, int &status);
// A graded program has its judge, which an expected status would
// contradict: a UsageError when both are given.
void check_expect_status(const CLI::Option *option, const catalogue::Program *graded);

} // namespace common
