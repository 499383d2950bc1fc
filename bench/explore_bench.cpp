// explore_bench: what a search of schedules costs.
//
// - The rate of schedules against tally's rate of runs, on first-thread
//   and thread-status through a pipe with the same number of jobs (one per
//   processor): explore makes PCT runs (one schedule each, under the
//   probe's scheduler, recorded and read back), forked from a fork server
//   and, with --no-fork-server, each executed afresh; tally plain runs,
//   and runs with the probe preloaded to perturb them (its default).
// - Each program's default exploration: its schedules, whether it was
//   complete, and its wall time.
// - cancel-async's whole exploration against one real run of it, which
//   sleeps for 5 s.
//
// The figures are the best of three, so that a moment of load from
// elsewhere on the machine counts less; they are not judged.
//
//   explore_bench [RUNS]

#include "harness/catalogue.h"
#include "harness/runner.h"

#include <nlohmann/json.hpp>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

int processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return CPU_COUNT(&set);
}

// A tool's JSON report and its wall time. (The check below sees a throw in
// json's move constructor, which is noexcept.)
struct Made { // NOLINT(bugprone-exception-escape)
    Json json;
    double seconds = 0; // the tool's wall time, start to end
};

Made run_tool(const std::string &tool, const std::vector<std::string> &args)
{
    runner::Options options;
    options.args = args;
    options.args.emplace_back("--json");
    options.timeout = std::chrono::minutes(5);
    const auto begin = Clock::now();
    const runner::Outcome outcome = runner::run(runner::program_path(tool), options);
    Made made;
    made.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (!outcome.exited || outcome.code > 1)
        throw std::runtime_error(tool + " ended with " + outcome.status() + ": " + outcome.err);
    made.json = Json::parse(outcome.out);
    return made;
}

// Runs or schedules per second, by the tool's own count and clock.
double rate(const Made &made, const char *count)
{
    return made.json[count].get<double>() / made.json["seconds"].get<double>();
}

void compare_rates(const std::string &program, int runs, int jobs)
{
    const std::string n = std::to_string(runs);
    const std::string j = std::to_string(jobs);
    const std::vector<std::string> search = {program, "--pct", "1", "--runs", n, "--jobs", j, "--seed", "1"};
    std::vector<std::string> executed = search;
    executed.emplace_back("--no-fork-server");
    double plain = 0;
    double perturbed = 0;
    double forked = 0;
    double fresh = 0;
    for (int round = 0; round < 3; round++) {
        plain = std::max(
            plain, rate(run_tool("tally", {program, "--runs", n, "--jobs", j, "--perturb", "none"}), "runs"));
        perturbed = std::max(
            perturbed, rate(run_tool("tally", {program, "--runs", n, "--jobs", j, "--seed", "1"}), "runs"));
        forked = std::max(forked, rate(run_tool("explore", search), "schedules"));
        fresh = std::max(fresh, rate(run_tool("explore", executed), "schedules"));
    }
    std::printf("%-14s tally, not perturbed %7.0f runs/s   tally, perturbed %7.0f runs/s\n", program.c_str(),
                plain, perturbed);
    std::printf("%-14s explore, forked %7.0f schedules/s   explore, each run executed (--no-fork-server) "
                "%7.0f schedules/s   %.2f times as many; forked: %.2f of tally's perturbed rate\n",
                "", forked, fresh, forked / fresh, forked / perturbed);
}

void default_exploration(const catalogue::Program &program)
{
    Made best;
    best.seconds = 1e9;
    for (int round = 0; round < 3; round++) {
        Made made = run_tool("explore", {program.name});
        if (made.seconds < best.seconds)
            best = made;
    }
    const Json &j = best.json;
    std::string reached;
    for (const auto &row : j["outcomes"])
        if (row["kind"].is_string())
            reached += (reached.empty() ? "" : " ") + row["kind"].get<std::string>();
    const long schedules = j["schedules"].get<long>();
    std::printf("%-20s %6ld %-9s  %-9s %6.2f s  %s  [%s]\n", program.name.c_str(), schedules,
                schedules == 1 ? "schedule" : "schedules", j["complete"].get<bool>() ? "complete" : "cut",
                best.seconds, j["strategy"].get<std::string>().c_str(), reached.c_str());
}

void cancel_async_against_one_run()
{
    double explored = 1e9;
    long schedules = 0;
    for (int round = 0; round < 3; round++) {
        const Made made = run_tool("explore", {"cancel-async"});
        explored = std::min(explored, made.seconds);
        schedules = made.json["schedules"].get<long>();
    }
    runner::Options options;
    options.timeout = std::chrono::seconds(60);
    const runner::Outcome real = runner::run(runner::program_path("cancel-async"), options);
    std::printf("cancel-async: the whole exploration (%ld schedule%s) %.3f s, one real run %.3f s\n",
                schedules, schedules == 1 ? "" : "s", explored, real.wall_ms() / 1000);
}

} // namespace

int main(int argc, char **argv)
{
    try {
        const int runs = argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : 2000;
        const int jobs = processors();
        std::printf("schedules against runs: %d of each through a pipe, %d at a time (one per processor)\n",
                    runs, jobs);
        for (const char *program : {"first-thread", "thread-status"})
            compare_rates(program, runs, jobs);
        std::printf("\neach program's default exploration (wall time, best of three):\n");
        for (const auto &program : catalogue::programs())
            default_exploration(program);
        std::printf("\n");
        cancel_async_against_one_run();
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "explore_bench: %s\n", e.what());
        return 2;
    }
}
