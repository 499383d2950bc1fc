/*
 * Turns a tool's command line into what its runs need: a program's path, a capture mode, input
 * bytes, a seed. Mistakes travel as UsageError to one of two wrappers, one around parsing and one
 * around the tool's body, which print them and turn them into an exit status. Standard input is
 * read to its end once and kept in memory, so that the same bytes can be given to many runs.
 */
#include "front.h"

#include "harness/catalogue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>

namespace common
{

std::string find_program(const std::string &name, const Unfound &texts)
{
    // The catalogue is asked before PATH, so a catalogue name hides a command of the same name; a
    // slash, as in ./name, skips the catalogue.
    if (name.find('/') == std::string::npos && catalogue::find(name) != nullptr) {
        std::string built = runner::program_path(name);
        if (!runner::executable_file(built))
            throw UsageError(texts.not_built(built));
        return built;
    }
    try {
        return runner::find_command(name);
    } catch (const std::invalid_argument &e) {
        // With a slash the lookup's own message is kept; a bare name gets the tool's wording
        // instead.
        if (name.find('/') != std::string::npos)
            throw UsageError(e.what());
        throw UsageError(texts.unknown(name));
    }
}

std::string base_name(const std::string &path)
{
    const size_t slash = path.rfind('/');
    // A path without a slash comes back whole, and one that ends in a slash gives an empty name.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string program_lines()
{
    std::string text;
    for (const auto &program : catalogue::programs())
        text += "  " + program.name +
                std::string(program.name.size() < 20 ? 20 - program.name.size() : 1, ' ') + program.summary +
                "\n";
    return text;
}

std::string program_kinds()
{
    std::string text;
    for (const auto &p : catalogue::programs()) {
        text += "  " + p.name + ":";
        for (const auto &k : p.kinds)
            text += " " + k.id;
        text += "\n";
    }
    return text;
}

const std::vector<std::string> capture_words = {"pipe", "pty", "file"};

runner::Capture capture_of(const std::string &word)
{
    if (word == "pty")
        return runner::Capture::Pty;
    if (word == "file")
        return runner::Capture::File;
    // Any word other than pty and file means a pipe, so a caller that wants to refuse unknown
    // words must check them against capture_words first.
    return runner::Capture::Pipe;
}

int usage_error(const std::string &tool, const std::string &message)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", tool.c_str(), message.c_str(), tool.c_str());
    return 2;
}

std::optional<int> parse_command_line(CLI::App &app, int argc, char **argv, const std::string &tool,
                                      const std::function<void()> &checks)
{
    try {
        app.parse(argc, argv);
        // Runs inside the try, so that a UsageError from the checks is reported just as a parse
        // error is.
        checks();
    } catch (const CLI::CallForHelp &e) {
        // Help and version requests derive from ParseError in CLI11, so they must be caught before
        // it; otherwise asking for help would be reported as a usage error.
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return usage_error(tool, e.what());
    } catch (const UsageError &e) {
        return usage_error(tool, e.what());
    }
    return std::nullopt;
}

int guarded(const std::string &tool, const std::function<int()> &body)
{
    try {
        return body();
    } catch (const UsageError &e) {
        // UsageError is itself a std::exception: caught second, it would lose the pointer to
        // --help.
        return usage_error(tool, e.what());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s: %s\n", tool.c_str(), e.what());
        return 2;
    }
}

bool needs_separator(const std::vector<std::string> &command)
{
    // {"prog"} needs none, {"prog", "5"} and {"-prog"} do, and an empty command needs none.
    return command.size() > 1 || (!command.empty() && command[0].compare(0, 1, "-") == 0);
}

void append_command(std::vector<std::string> &words, const std::vector<std::string> &command)
{
    if (needs_separator(command))
        words.emplace_back("--");
    words.insert(words.end(), command.begin(), command.end());
}

long long random_seed()
{
    return std::uniform_int_distribution<long long>(1, 999999)(*std::make_unique<std::random_device>());
}

int processors()
{
    return std::max<int>(1, static_cast<int>(runner::available_cpus().size()));
}

std::string Input::describe(const std::string &tool) const
{
    // A named file that is empty still gets a description, with "the 0 bytes"; only empty input
    // without a file gives no text.
    if (file.empty() && bytes.empty())
        return "";
    const std::string count =
        "the " + std::to_string(bytes.size()) + (bytes.size() == 1 ? " byte" : " bytes");
    if (!file.empty())
        return "each run reads " + count + " of " + file + " on its standard input";
    return "each run reads on its standard input " + count + " that " + tool + " read from its own";
}

CLI::Option *add_stdin_option(CLI::App &app, std::string &file)
{
    return app.add_option("--stdin", file,
                          "give every run the bytes of FILE as its standard input (default: the tool's "
                          "own standard input, read once, when it is not a terminal; else none)");
}

namespace
{

// Reads fd to its end into bytes; false, with errno set, when a read
// fails.
bool read_all(int fd, std::string &bytes)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            bytes.append(buffer, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return n == 0;
    }
}

} // namespace

Input read_input(const std::string &file)
{
    Input input;
    if (!file.empty()) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        const bool read = fd >= 0 && read_all(fd, input.bytes);
        // Saved before close, which may overwrite errno; it holds the error of open or of read,
        // whichever failed.
        const int error = errno;
        if (fd >= 0)
            ::close(fd);
        if (!read)
            throw UsageError("--stdin: " + file + ": " + runner::error_text(error));
        input.file = file;
        return input;
    }
    // Reading a terminal would wait for someone to type, and reading a closed descriptor would
    // fail; both count as no input.
    if (isatty(0) != 0 || fcntl(0, F_GETFD) < 0) // a terminal, or closed
        return input;
    if (!read_all(0, input.bytes))
        throw std::runtime_error("cannot read standard input: " + runner::error_text(errno));
    return input;
}

CLI::Option *add_expect_status_option(CLI::App &app, int &status)
{
    return app
        .add_option("--expect-status", status,
                    "a run of a program of your own succeeds when it exits with status N (default 0); "
                    "any other status, or a signal, is a failed run")
        ->check(CLI::Range(0, 255));
}

void check_expect_status(const CLI::Option *option, const catalogue::Program *graded)
{
    // Counts the option's uses instead of looking at the status, so that an explicit
    // --expect-status 0 is refused too.
    if (option->count() > 0 && graded != nullptr)
        throw UsageError("--expect-status is for a program outside the catalogue: " + graded->name +
                         " is graded by its own judge");
}

} // namespace common
