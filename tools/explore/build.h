// explore --build: compiles a program of the reader's own for exploration,
// its memory accesses instrumented and answered by the probe's memory
// runtime instead of ThreadSanitizer's.
#pragma once

#include <string>
#include <vector>

namespace explore
{

// The compiler's two commands: the compile of source into object, and the
// link of object into output against the memory runtime in runtime_dir.
struct BuildCommands {
    std::vector<std::string> compile;
    std::vector<std::string> link;
};

// C for a .c file, C++ otherwise; the compiler from CC or CXX, else cc or
// c++.
BuildCommands build_commands(const std::string &source, const std::string &object, const std::string &output,
                             const std::string &runtime_dir);

// Runs both, the compiler's messages on standard error; returns explore's
// exit status: 0 built, 2 not (with a message saying why).
int build_for_exploration(const std::string &source, const std::string &output);

} // namespace explore
