// run-programs: run each program given on the command line, one after
// another, under a header line that names it, and report how it ended.
//
// The programs write straight to this tool's own standard output and
// standard error, so what is shown is exactly what each one prints.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

namespace
{

// The text for an errno value; unlike strerror, it shares no buffer.
std::string error_text(int error)
{
    return std::generic_category().message(error);
}

std::string base_name(const std::string &path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Runs one program and returns false if it could not be started.
bool run_one(const std::string &path)
{
    std::printf("=== %s ===\n", base_name(path).c_str());
    std::fflush(stdout);

    pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "run-programs: fork: %s\n", error_text(errno).c_str());
        return false;
    }
    if (pid == 0) {
        execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
        std::fprintf(stderr, "run-programs: %s: %s\n", path.c_str(), error_text(errno).c_str());
        _exit(127);
    }

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "run-programs: waitpid: %s\n", error_text(errno).c_str());
            return false;
        }
    }
    if (WIFEXITED(status))
        std::printf("--- exit status %d\n\n", WEXITSTATUS(status));
    else if (WIFSIGNALED(status)) {
        const char *description = sigdescr_np(WTERMSIG(status)); // strsignal's buffer is shared
        std::printf("--- killed by signal %d (%s)\n\n", WTERMSIG(status),
                    description != nullptr ? description : "unknown signal");
    }
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: run-programs PROGRAM...\n");
        return 2;
    }
    bool ok = true;
    for (int i = 1; i < argc; i++)
        ok = run_one(argv[i]) && ok;
    return ok ? 0 : 1;
}
