/*
 * Starts tools through the harness runner and reduces what they print to values a test can
 * compare: json_of parses an Outcome's standard output, and outputs_of collects the distinct texts
 * from that report. Separately, running_with scans /proc through proc_file. No state is kept
 * between calls.
 */
#include "tool_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace tool_client
{

runner::Outcome run_tool(const std::string &tool, const std::vector<std::string> &args,
                         std::chrono::milliseconds timeout, runner::Options options)
{
    // Replaces any args and timeout already set in options; its other fields pass through.
    options.args = args;
    options.timeout = timeout;
    return runner::run(runner::program_path(tool), options);
}

nlohmann::json json_of(const runner::Outcome &o)
{
    try {
        return nlohmann::json::parse(o.out);
    } catch (const nlohmann::json::exception &e) {
        ADD_FAILURE() << "not JSON (" << e.what() << "): " << o.out << "\nstderr: " << o.err;
        return nlohmann::json::object();
    }
}

std::set<std::string> outputs_of(const nlohmann::json &report)
{
    std::set<std::string> outputs;
    // The const operator[] adds no missing key, so report must already hold "outcomes"; json_of's
    // empty object does not.
    for (const auto &row : report["outcomes"])
        outputs.insert(row["stdout"].get<std::string>());
    return outputs;
}

std::string proc_file(const std::string &path)
{
    std::string line;
    std::FILE *in = std::fopen(path.c_str(), "rb");
    if (in == nullptr)
        return line; // a process that ends while it is read gives ESRCH
    char buffer[4096];
    size_t got = 0;
    // Files in /proc report size zero, so read until nothing more comes.
    while ((got = std::fread(buffer, 1, sizeof buffer, in)) > 0)
        line.append(buffer, got);
    std::fclose(in);
    return line;
}

std::string escaped(const std::string &text)
{
    std::string out;
    for (const char c : text)
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

bool running_with(const std::string &word)
{
    std::error_code error;
    const std::string self = std::to_string(getpid());
    // If /proc cannot be opened, error absorbs it and the range is empty, giving false.
    const std::filesystem::directory_iterator processes("/proc", error);
    return std::any_of(begin(processes), end(processes), [&](const std::filesystem::directory_entry &entry) {
        const std::string name = entry.path().filename().string();
        // All-digit names are process ids; zero bytes separate arguments, so "a b" matches only
        // within one.
        return name.find_first_not_of("0123456789") == std::string::npos && name != self &&
               proc_file((entry.path() / "cmdline").string()).find(word) != std::string::npos;
    });
}

} // namespace tool_client
