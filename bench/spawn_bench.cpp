// spawn_bench: what tally adds to the cost of starting a program.
//
// A bare loop starts first-thread 3000 times with posix_spawn, as many at a
// time as there are processors, reads each run's standard output and
// standard error through pipes with poll, and reaps it: about the least a
// run can cost. tally then makes the same 3000 runs through a pipe, without
// perturbation, with the same number of jobs and with its default number.
// Beside them, the bare runs made from as many threads, each starting one
// run at a time, show what the starts cost once they are spread over the
// processors; and the bare loop, one run at a time, without and with the
// probe library preloaded (and no setting of its own) shows what loading
// the probe adds to each start. The figures are the rates of each and their
// ratio to the bare loop's wall time; they are not judged.
//
//   spawn_bench [RUNS]

#include "harness/probe_client.h"
#include "harness/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using Clock = std::chrono::steady_clock;

int processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return CPU_COUNT(&set);
}

// One run of the bare loop in flight: its process and the read ends of its
// two pipes (-1 once at end of file).
struct Slot {
    pid_t pid = -1;
    int fds[2] = {-1, -1};
};

void start(const std::string &program, Slot &slot, char **env)
{
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    char *argv[] = {const_cast<char *>(program.c_str()),
                    nullptr}; // NOLINT(cppcoreguidelines-pro-type-const-cast)
    const int rc = posix_spawn(&slot.pid, program.c_str(), &actions, nullptr, argv, env);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    if (rc != 0)
        throw std::runtime_error("posix_spawn failed: " + runner::error_text(rc));
    slot.fds[0] = out[0];
    slot.fds[1] = err[0];
}

// Makes runs runs of program, parallel at a time, each with the
// environment env; returns the seconds taken.
double bare_loop(const std::string &program, int runs, int parallel, char **env = environ)
{
    const auto begin = Clock::now();
    std::vector<Slot> slots(static_cast<size_t>(parallel));
    int started = 0;
    int finished = 0;
    for (auto &slot : slots)
        if (started < runs) {
            start(program, slot, env);
            started++;
        }
    std::vector<pollfd> fds;
    std::vector<size_t> owner;
    char buf[4096];
    while (finished < runs) {
        fds.clear();
        owner.clear();
        for (size_t i = 0; i < slots.size(); i++)
            for (int fd : slots[i].fds)
                if (fd >= 0) {
                    fds.push_back({fd, POLLIN, 0});
                    owner.push_back(i);
                }
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            throw std::runtime_error("poll failed");
        for (size_t k = 0; k < fds.size(); k++) {
            if (fds[k].revents == 0)
                continue;
            Slot &slot = slots[owner[k]];
            if (read(fds[k].fd, buf, sizeof buf) > 0)
                continue;
            close(fds[k].fd);
            for (int &fd : slot.fds)
                if (fd == fds[k].fd)
                    fd = -1;
            if (slot.fds[0] < 0 && slot.fds[1] < 0) {
                int status = 0;
                while (waitpid(slot.pid, &status, 0) < 0 && errno == EINTR) {
                }
                finished++;
                slot.pid = -1;
                if (started < runs) {
                    start(program, slot, env);
                    started++;
                }
            }
        }
    }
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// The same runs from parallel threads, each starting one run at a time and
// reading its pipes until they close: what the runs cost when the starts
// themselves are spread over the processors, as tally spreads them.
double bare_threads(const std::string &program, int runs, int parallel)
{
    const auto begin = Clock::now();
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        char buf[4096];
        while (next++ < runs && !failed) {
            Slot slot;
            try {
                start(program, slot, environ);
            } catch (const std::exception &) {
                failed = true;
                return;
            }
            pollfd fds[2] = {{slot.fds[0], POLLIN, 0}, {slot.fds[1], POLLIN, 0}};
            int open = 2;
            while (open > 0) {
                if (poll(fds, 2, -1) < 0 && errno != EINTR)
                    break;
                for (auto &fd : fds)
                    if (fd.fd >= 0 && fd.revents != 0 && read(fd.fd, buf, sizeof buf) <= 0) {
                        close(fd.fd);
                        fd.fd = -1;
                        open--;
                    }
            }
            int status = 0;
            while (waitpid(slot.pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    };
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(parallel));
    for (int i = 0; i < parallel; i++)
        threads.emplace_back(work);
    for (auto &t : threads)
        t.join();
    if (failed)
        throw std::runtime_error("posix_spawn failed");
    return std::chrono::duration<double>(Clock::now() - begin).count();
}

// Runs tally over the same runs; returns the seconds that it took.
double tally(int runs, int jobs)
{
    runner::Options options;
    options.args = {"first-thread", "--runs", std::to_string(runs), "--perturb", "none", "--capture", "pipe"};
    if (jobs > 0) {
        options.args.emplace_back("--jobs");
        options.args.push_back(std::to_string(jobs));
    }
    options.timeout = std::chrono::minutes(5);
    const auto begin = Clock::now();
    const runner::Outcome outcome = runner::run(runner::program_path("tally"), options);
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (outcome.status() != "exit 0")
        throw std::runtime_error("tally ended with " + outcome.status() + ": " + outcome.err);
    return seconds;
}

// This process's environment with LD_PRELOAD naming the probe library.
std::vector<std::string> preloaded_env()
{
    runner::Options options;
    probe::apply(options, probe::Settings{});
    std::vector<std::string> env{"LD_PRELOAD=" + options.env.at("LD_PRELOAD")};
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0)
            env.emplace_back(*e);
    return env;
}

void report(const char *what, int runs, double seconds, double bare_seconds)
{
    std::printf("%-34s %6.3f s  %8.0f runs/s  %5.2f x the bare loop's time\n", what, seconds, runs / seconds,
                seconds / bare_seconds);
}

} // namespace

int main(int argc, char **argv)
{
    try {
        const int runs = argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : 3000;
        const int parallel = processors();
        const std::string program = runner::program_path("first-thread");
        std::printf("first-thread, %d runs through a pipe, %d processors\n", runs, parallel);

        // Each figure is the best of three, so that a moment of load from
        // elsewhere on the machine counts less.
        std::vector<std::string> probe_env = preloaded_env();
        std::vector<char *> probe_envp;
        probe_envp.reserve(probe_env.size() + 1);
        for (auto &entry : probe_env)
            probe_envp.push_back(entry.data());
        probe_envp.push_back(nullptr);
        double bare = 1e9;
        double alone = 1e9;
        double preloaded = 1e9;
        double threads = 1e9;
        double same_jobs = 1e9;
        double default_jobs = 1e9;
        for (int round = 0; round < 3; round++) {
            bare = std::min(bare, bare_loop(program, runs, parallel));
            alone = std::min(alone, bare_loop(program, runs, 1));
            preloaded = std::min(preloaded, bare_loop(program, runs, 1, probe_envp.data()));
            threads = std::min(threads, bare_threads(program, runs, parallel));
            same_jobs = std::min(same_jobs, tally(runs, parallel));
            default_jobs = std::min(default_jobs, tally(runs, 0));
        }
        const std::string jobs_label = "tally --jobs " + std::to_string(parallel);
        report("bare posix_spawn + poll loop", runs, bare, bare);
        const std::string threads_label = "the same from " + std::to_string(parallel) + " threads";
        report(threads_label.c_str(), runs, threads, bare);
        report(jobs_label.c_str(), runs, same_jobs, bare);
        report("tally, default jobs", runs, default_jobs, bare);
        report("bare loop, one run at a time", runs, alone, bare);
        report("the same, the probe preloaded", runs, preloaded, bare);
        std::printf("loading the probe adds %.3f ms to each start\n", (preloaded - alone) / runs * 1000);
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "spawn_bench: %s\n", e.what());
        return 2;
    }
}
