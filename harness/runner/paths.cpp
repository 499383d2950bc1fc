// Where things lie: this executable's folder, the programs and the probe
// beside it, and commands found as a shell finds them.
#include "harness/runner.h"
#include "harness/runner/system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace runner
{

// Finds files in two ways. own_dir() reads the executable's link on its first successful call and
// keeps the answer for later ones; program_path() and probe_path() append to it without checking
// that the file exists. find_command() searches PATH instead, takes the first candidate that
// executable_file() accepts, and throws std::invalid_argument when there is none.
std::string own_dir()
{
    static const std::string dir = [] {
        std::string path(4096, '\0');
        ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        // readlink cuts a long path short without an error, so a result that fills the whole
        // buffer counts as a failure.
        if (n <= 0 || static_cast<size_t>(n) >= path.size())
            detail::fail("readlink /proc/self/exe");
        path.resize(static_cast<size_t>(n));
        return path.substr(0, path.rfind('/'));
    }();
    return dir;
}

std::string program_path(const std::string &name)
{
    return own_dir() + "/" + name;
}

std::string probe_path()
{
    return own_dir() + "/" PROBE_FROM_BIN "/libprobe.so";
}

bool executable_file(const std::string &path)
{
    struct stat st {
    };
    // A folder also passes X_OK when it may be searched, hence the test for a regular file.
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string find_command(const std::string &name)
{
    if (name.find('/') != std::string::npos) {
        if (!executable_file(name))
            throw std::invalid_argument(
                name + ": " +
                (access(name.c_str(), F_OK) == 0 ? "not an executable file" : error_text(ENOENT)));
        return name;
    }
    // Read only: nothing here changes the environment.
    const char *path = std::getenv("PATH"); // NOLINT(concurrency-mt-unsafe)
    const std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    for (;;) {
        const size_t colon = folders.find(':', start);
        std::string folder =
            folders.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        // An empty entry means the current folder: "/bin::/opt" tries /bin, then ".", then /opt.
        if (folder.empty())
            folder = ".";
        std::string candidate = folder + "/" + name;
        if (executable_file(candidate))
            return candidate;
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    throw std::invalid_argument(name + ": no such command on PATH");
}

} // namespace runner
