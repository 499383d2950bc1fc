#include "build.h"

#include "harness/runner.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern char **environ; // NOLINT(readability-redundant-declaration): POSIX's, for posix_spawnp

namespace explore
{

namespace
{

bool ends_with(const std::string &s, const std::string &end)
{
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::string compiler_for(bool c)
{
    const char *given = std::getenv(c ? "CC" : "CXX"); // NOLINT(concurrency-mt-unsafe): one thread
    if (given != nullptr && *given != '\0')
        return given;
    return c ? "cc" : "c++";
}

// Runs words, waits for it; whether it exited 0.
bool run_command(const std::vector<std::string> &words)
{
    std::vector<char *> argv;
    argv.reserve(words.size() + 1);
    for (const auto &w : words)
        argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "explore: --build: cannot run %s\n", argv[0]);
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string folder_of(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

} // namespace

BuildCommands build_commands(const std::string &source, const std::string &object, const std::string &output,
                             const std::string &runtime_dir)
{
    const bool c = ends_with(source, ".c");
    const std::string compiler = compiler_for(c);
    BuildCommands b;
    // -O0: at -O1 and above the compiler folds a loop of counter++ into
    // one addition and a loop of while (!flag); into a jump to itself, and
    // the accesses that could interleave are gone.
    b.compile = {compiler, "-O0", "-g", "-fsanitize=thread", "-pthread", "-c", source, "-o", object};
    if (compiler.find("clang") != std::string::npos) {
        // Clang leaves out a read that a write to the same place follows.
        b.compile.insert(b.compile.end() - 4, {"-mllvm", "-tsan-instrument-read-before-write"});
    }
    // Linked without -fsanitize=thread, so that ThreadSanitizer's runtime
    // stays out and the probe's answers the calls.
    b.link = {compiler,
              object,
              "-o",
              output,
              "-pthread",
              "-L" + runtime_dir,
              "-lprobe-memory",
              "-Wl,-rpath," + runtime_dir};
    return b;
}

int build_for_exploration(const std::string &source, const std::string &output)
{
    if (access(source.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "explore: --build: %s: no such file to read\n", source.c_str());
        return 2;
    }
    const std::string object = output + ".explore.o";
    const BuildCommands b = build_commands(source, object, output, folder_of(runner::probe_path()));
    const bool built = run_command(b.compile) && run_command(b.link);
    unlink(object.c_str());
    if (!built) {
        std::fprintf(stderr, "explore: --build: %s was not built (the compiler's messages are above)\n",
                     source.c_str());
        return 2;
    }
    return 0;
}

} // namespace explore
