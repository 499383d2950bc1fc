// Runs made by fork servers: the program is started once, under the probe
// (harness/probe/fork_server.cpp), and stops before its own start; each
// run is then a fork of it, which skips the cost of execve and of loading
// the program and its libraries again. A run made so is the run that
// runner::run would make, byte for byte and ending for ending, with one
// difference: every fork keeps the server's memory layout, so a program
// that prints addresses shows the same ones in every run.
//
// One server serves one run at a time; there are as many servers as runs
// at a time, each started on first need.
#pragma once

#include "harness/runner.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace runner
{

class ForkServers
{
  public:
    ForkServers();
    ForkServers(const ForkServers &) = delete;
    ForkServers &operator=(const ForkServers &) = delete;
    // Ends every server; a run in flight on one is killed.
    ~ForkServers();

    // As runner::run(program, options). Forked when the probe is preloaded
    // (options.handshake is set), no limits or processors are set, and
    // program, its arguments and its LD_PRELOAD are those of the first run;
    // executed otherwise, and whenever the program cannot serve (a static
    // program, or one with a thread before its start).
    Outcome run(const std::string &program, const Options &options);

    // How many runs so far were forked.
    long forked() const { return forked_.load(); }

  private:
    struct Server;
    bool fits(const std::string &program, const Options &options);
    std::unique_ptr<Server> take(const std::string &program, const Options &options);

    std::mutex mutex_;
    std::vector<std::unique_ptr<Server>> idle_;
    bool fixed_ = false; // the first run's program, arguments and preload are kept
    std::string program_;
    std::vector<std::string> args_;
    std::string preload_;
    bool refused_ = false; // the program cannot serve: every run is executed
    std::atomic<long> forked_{0};
};

} // namespace runner
