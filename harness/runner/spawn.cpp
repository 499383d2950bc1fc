#include "harness/runner/spawn.h"

#include <fcntl.h>
#include <signal.h>
// glibc 2.36's header lacks C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

namespace runner::detail
{

namespace
{

// The inherited environment with the options' changes, and the variable
// of the handshake (when given) set to handshake_value.
std::vector<std::string> build_env(const Options &options, const std::string &handshake_value)
{
    std::map<std::string, std::optional<std::string>> last;
    if (!options.handshake.empty())
        last[options.handshake] = handshake_value;
    return environment(options, last);
}

void say(const char *message)
{
    ssize_t ignored = ::write(2, message, std::strlen(message));
    (void)ignored;
}

// fd as the child's descriptor target, open across execve.
bool place(int fd, int target)
{
    if (fd == target)
        return fcntl(target, F_SETFD, 0) == 0;
    return dup2(fd, target) >= 0;
}

// The child, until execve. It runs in the parent's memory, on a stack of
// its own, while the thread that started it waits.
int child_main(void *arg)
{
    auto &launch = *static_cast<Launch *>(arg);
    // No handler of the parent's may run here: every caught signal goes
    // back to its default, and so does SIGPIPE.
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction action {
        };
        if (sigaction(sig, nullptr, &action) == 0 && (action.sa_handler != SIG_IGN || sig == SIGPIPE) &&
            action.sa_handler != SIG_DFL) {
            action.sa_handler = SIG_DFL;
            action.sa_flags = 0;
            sigaction(sig, &action, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr); // NOLINT(concurrency-mt-unsafe): the child has one thread
    setsid();
    // Should the tool die without killing its runs (the kernel's
    // out-of-memory killer, SIGKILL), its child dies with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (const auto &limit : *launch.limits) {
        rlimit rl{limit.value, limit.value};
        setrlimit(limit.resource, &rl);
    }
    if (!place(launch.in.get(), 0) || !place(launch.out.write_end.get(), 1) ||
        !place(launch.err.write_end.get(), 2))
        _exit(126);
    // The handshake's pipe stays where it is, open across execve.
    if (launch.handshake.write_end.get() >= 0 &&
        !place(launch.handshake.write_end.get(), launch.handshake.write_end.get()))
        _exit(126);
    if (launch.pin && sched_setaffinity(0, sizeof launch.cpus, &launch.cpus) != 0) {
        say("runner: sched_setaffinity failed\n");
        _exit(126);
    }
    clock_gettime(CLOCK_MONOTONIC, &launch.exec_at);
    launch.noted = true;
    execve(launch.argv[0], launch.argv.data(), launch.envp.data());
    say("runner: exec failed\n");
    _exit(127);
}

} // namespace

Fd standard_input(const std::string &bytes)
{
    if (bytes.empty()) {
        Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (null_in.get() < 0)
            fail("open /dev/null");
        return null_in;
    }
    Fd file(memfd_create("runner-in", MFD_CLOEXEC));
    if (file.get() < 0)
        fail("memfd_create");
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("write standard input");
        done += static_cast<size_t>(n);
    }
    if (::lseek(file.get(), 0, SEEK_SET) != 0)
        fail("lseek standard input");
    return file;
}

std::vector<std::string> environment(const Options &options,
                                     const std::map<std::string, std::optional<std::string>> &last)
{
    std::map<std::string, std::string> merged;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string::npos)
            merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto &name : options.unset_env)
        merged.erase(name);
    for (const auto &[name, value] : options.env)
        merged[name] = value;
    for (const auto &[name, value] : last) {
        if (value)
            merged[name] = *value;
        else
            merged.erase(name);
    }
    std::vector<std::string> env;
    env.reserve(merged.size());
    for (const auto &[name, value] : merged)
        env.push_back(name + "=" + value);
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> result;
    result.reserve(strings.size() + 1);
    for (auto &s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

void prepare(Launch &launch, const std::string &program, const Options &options)
{
    launch.argv_strings.push_back(program);
    launch.argv_strings.insert(launch.argv_strings.end(), options.args.begin(), options.args.end());
    if (!options.handshake.empty()) {
        launch.handshake = make_pipe();
        // Read once the run is over; an answer never blocks the child.
        fcntl(launch.handshake.read_end.get(), F_SETFL, O_NONBLOCK);
        fcntl(launch.handshake.write_end.get(), F_SETFL, O_NONBLOCK);
    }
    launch.env_strings = build_env(options, "fd:" + std::to_string(launch.handshake.write_end.get()));
    launch.argv = pointers(launch.argv_strings);
    launch.envp = pointers(launch.env_strings);
    launch.out = make_channel(options.capture);
    launch.err = make_pipe();
    launch.in = standard_input(options.input);
    CPU_ZERO(&launch.cpus);
    for (int cpu : options.cpus)
        if (cpu >= 0 && cpu < CPU_SETSIZE)
            CPU_SET(cpu, &launch.cpus);
    launch.pin = !options.cpus.empty();
    launch.limits = &options.limits;
}

// Starts the child as posix_spawn does: in the parent's memory, the
// calling thread waiting until the child has called execve or ended. Every
// signal is blocked meanwhile, so that no handler runs in the child before
// it has reset them.
Child spawn(Launch &launch)
{
    alignas(16) char stack[64 * 1024];
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int pidfd = -1;
    void *top = stack + sizeof stack;
    pid_t pid = clone(child_main, top, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &launch, &pidfd);
    if (pid < 0 && errno == EINVAL) { // a kernel without CLONE_PIDFD
        pid = clone(child_main, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &launch);
        pidfd = pid > 0 ? pidfd_open(pid, 0) : -1;
    }
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
        errno = error;
        fail("clone");
    }
    return {pid, Fd(pidfd)};
}

} // namespace runner::detail
