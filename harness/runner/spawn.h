// Starting the child: everything it needs made beforehand (its arguments,
// environment, channels and limits), then the child itself, started as
// posix_spawn does.
#pragma once

#include "harness/runner.h"
#include "harness/runner/capture.h"
#include "harness/runner/system.h"

#include <sched.h>
#include <sys/types.h>

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace runner::detail
{

// Everything the child needs, made before it starts: the child shares the
// parent's memory and may only make async-signal-safe calls.
struct Launch {
    std::vector<std::string> argv_strings;
    std::vector<std::string> env_strings;
    std::vector<char *> argv;
    std::vector<char *> envp;
    Channel out;
    Channel err;
    Channel handshake; // with Options::handshake
    Fd in;             // the child's standard input: /dev/null, or a file in memory with Options::input
    cpu_set_t cpus{};
    bool pin = false;
    const std::vector<Limit> *limits = nullptr;
    // Written by the child: the moment it calls execve.
    timespec exec_at{};
    bool noted = false;
};

// The child's standard input: /dev/null when there are no bytes to read,
// else an unnamed file in memory that holds them, read from its start.
Fd standard_input(const std::string &bytes);

// This process's environment with the options' changes, and then each
// variable of last set to its value, or removed where it has none.
std::vector<std::string> environment(const Options &options,
                                     const std::map<std::string, std::optional<std::string>> &last);

// What execve takes of strings: a pointer to each, then a null one. The
// pointers are good while the strings are neither changed nor moved.
std::vector<char *> pointers(std::vector<std::string> &strings);

void prepare(Launch &launch, const std::string &program, const Options &options);

struct Child {
    pid_t pid = -1;
    Fd pidfd; // readable once the child has ended; -1 where there is none
};

// Starts the child as posix_spawn does: in the parent's memory, the
// calling thread waiting until the child has called execve or ended.
Child spawn(Launch &launch);

} // namespace runner::detail
