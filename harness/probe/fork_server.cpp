// The fork server: with PROBE_FORK_SERVER=fd:N the program, loaded once,
// stops in __libc_start_main (which the executable imports, and which
// calls the program's own constructors and then its main) and forks there
// once for each request that comes over the socket N. Each forked run
// starts where a freshly executed program would: in a session of its own,
// with the standard input, output and error that came with the request,
// the variables that came with it, and the probe's settings read from
// them (read_settings: its record, its schedule, its exit handler). The
// server itself waits for the run's end and passes back its wait status.
//
// The words of the exchange are wire.h's (wire::fork_server). The server
// makes no run when more than one thread exists at that point (another
// preloaded library started one): a fork keeps only the calling thread.
// When the socket closes, the server kills the run in flight and ends.

#include "harness/probe/raw.h"
#include "harness/probe/real.h"
#include "harness/probe/settings.h"
#include "harness/probe/wire.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

using Main = int (*)(int, char **, char **);
using Hook = void (*)();
using StartMain = int (*)(Main, int, char **, Hook, Hook, Hook, void *);

namespace probe
{

namespace
{

namespace fs = wire::fork_server;

Real<StartMain> start_main{"__libc_start_main"};

// The variables of one request, as they came.
char request[fs::max_request];

int socket_fd()
{
    const char *value = std::getenv(wire::env::fork_server);
    if (value == nullptr || std::strncmp(value, wire::fd_prefix, 3) != 0)
        return -1;
    return static_cast<int>(parse_long(value + 3, -1));
}

int thread_count()
{
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    int count = 0;
    // readdir is safe on a stream that no other thread reads; readdir_r is
    // deprecated.
    // cppcheck-suppress readdirCalled
    while (const dirent *entry = readdir(tasks))
        if (entry->d_name[0] != '.')
            count++;
    closedir(tasks);
    return count;
}

void reply(int fd, const fs::Reply &r)
{
    const char *p = reinterpret_cast<const char *>(&r);
    size_t done = 0;
    while (done < sizeof r) {
        const ssize_t n = ::write(fd, p + done, sizeof r - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            _exit(0); // the client is gone
        done += static_cast<size_t>(n);
    }
}

bool read_all(int fd, char *into, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, into + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A request's header and its three descriptors; false at the socket's end
// or on a request that does not fit.
bool receive(int fd, fs::Request &header, int (&fds)[3])
{
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)];
    iovec io{&header, sizeof header};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = 0;
    while ((n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    const cmsghdr *c = CMSG_FIRSTHDR(&message);
    if (n != sizeof header || c == nullptr || c->cmsg_type != SCM_RIGHTS ||
        c->cmsg_len != CMSG_LEN(sizeof fds))
        return false;
    std::memcpy(fds, CMSG_DATA(c), sizeof fds);
    return header.bytes <= fs::max_request && read_all(fd, request, header.bytes);
}

// The request's variables, set or removed.
void apply_variables(size_t bytes)
{
    for (size_t at = 0; at < bytes;) {
        char *entry = request + at;
        const size_t length = strnlen(entry, bytes - at);
        at += length + 1;
        if (length == 0 || entry + length == request + bytes)
            continue;
        char *eq = std::strchr(entry, '=');
        if (eq == nullptr) {
            unsetenv(entry); // NOLINT(concurrency-mt-unsafe): one thread
            continue;
        }
        *eq = '\0';
        setenv(entry, eq + 1, 1); // NOLINT(concurrency-mt-unsafe): one thread
    }
}

// In the forked child: the run's session, streams and variables; its
// pid told once its session exists (the client kills that session).
void become_run(int fd, const int (&fds)[3], size_t bytes)
{
    setsid();
    for (int i = 0; i < 3; i++)
        if (dup2(fds[i], i) < 0)
            _exit(126);
    for (int own : fds)
        if (own > 2)
            ::close(own);
    apply_variables(bytes);
    reply(fd, {fs::forked, static_cast<int>(getpid()), 0, 0, 0, 0});
    ::close(fd);
    read_settings();
}

long long micros(const timeval &t)
{
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec;
}

// Waits for the run to end, kills what is left in its session, and tells
// its ending; when the socket closes
// meanwhile, the client is gone: the run is killed and the server ends.
void wait_for(int fd, pid_t pid)
{
    const long pidfd = raw::call(SYS_pidfd_open, pid, 0);
    if (pidfd >= 0) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {static_cast<int>(pidfd), POLLIN, 0}};
        while (fds[1].revents == 0) {
            if (poll(fds, 2, -1) < 0 && errno != EINTR)
                break;
            if (fds[0].revents != 0) {
                kill(-pid, SIGKILL);
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
                _exit(0);
            }
        }
        ::close(static_cast<int>(pidfd));
    }
    // What the run left in its session goes with it, while its pid still
    // names it.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    kill(-pid, SIGKILL);
    int status = 0;
    rusage usage{};
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    reply(fd, {fs::ended, static_cast<int>(pid), status, micros(usage.ru_utime), micros(usage.ru_stime),
               usage.ru_maxrss});
}

// Returns only in a forked run.
void serve()
{
    const int fd = socket_fd();
    unsetenv(wire::env::fork_server); // NOLINT(concurrency-mt-unsafe): one thread
    if (fd < 0)
        _exit(wire::refusal_status);
    if (thread_count() != 1) {
        reply(fd, {fs::threads, static_cast<int>(getpid()), 0, 0, 0, 0});
        _exit(0);
    }
    reply(fd, {fs::ready, static_cast<int>(getpid()), wire::handshake_byte, 0, 0, 0});
    for (;;) {
        fs::Request header{};
        int fds[3] = {-1, -1, -1};
        if (!receive(fd, header, fds))
            _exit(0);
        const pid_t pid = fork();
        if (pid == 0) {
            become_run(fd, fds, header.bytes);
            return;
        }
        for (int own : fds)
            ::close(own);
        if (pid < 0)
            reply(fd, {fs::refused, 0, 0, 0, 0, 0});
        else
            wait_for(fd, pid);
    }
}

} // namespace

bool serving()
{
    return socket_fd() >= 0;
}

} // namespace probe

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the C library's name
extern "C" int __libc_start_main(Main main, int argc, char **argv, Hook init, Hook fini, Hook rtld_fini,
                                 void *stack_end)
{
    if (probe::serving())
        probe::serve();
    return probe::start_main.get()(main, argc, argv, init, fini, rtld_fini, stack_end);
}
