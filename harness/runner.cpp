#include "harness/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
// glibc 2.36's header lacks C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace runner
{

namespace
{

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string &what)
{
    const int error = errno; // before anything else can change it
    throw std::runtime_error("runner: " + what + ": " + error_text(error));
}

// A file descriptor that closes itself.
class Fd
{
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd(Fd &&other) noexcept : fd_(other.release()) {}
    Fd &operator=(Fd &&other) noexcept
    {
        reset(other.release());
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// The moment a child made by fork calls execve, noted by the child in a
// page that it shares with the parent.
class ExecTime
{
  public:
    ExecTime()
    {
        void *page = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED)
            fail("mmap");
        shared_ = new (page) Shared;
    }
    ExecTime(const ExecTime &) = delete;
    ExecTime &operator=(const ExecTime &) = delete;
    ~ExecTime()
    {
        shared_->~Shared();
        munmap(shared_, sizeof(Shared));
    }

    // In the child, just before execve: only async-signal-safe calls.
    void note()
    {
        clock_gettime(CLOCK_MONOTONIC, &shared_->time);
        shared_->noted.store(true, std::memory_order_release);
    }

    // In the parent: the moment, once the child has noted it.
    std::optional<Clock::time_point> get() const
    {
        if (!shared_->noted.load(std::memory_order_acquire))
            return std::nullopt;
        // steady_clock is CLOCK_MONOTONIC, the clock that the child read.
        return Clock::time_point{std::chrono::seconds(shared_->time.tv_sec) +
                                 std::chrono::nanoseconds(shared_->time.tv_nsec)};
    }

  private:
    struct Shared {
        timespec time{};
        std::atomic<bool> noted{false}; // lock-free, so it works between processes
    };
    static_assert(std::atomic<bool>::is_always_lock_free);
    Shared *shared_ = nullptr;
};

struct Channel {
    Fd read_end;  // kept by the parent
    Fd write_end; // given to the child
    Fd keeper;    // a terminal only: the parent's own, non-blocking, open of the child's side
};

Channel make_pipe()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        fail("pipe2");
    return {Fd(fds[0]), Fd(fds[1]), Fd()};
}

// A pseudo-terminal in raw mode, so the bytes that the child writes reach
// the parent unchanged (no "\n" to "\r\n" translation) while the child's
// standard output still is a terminal.
Channel make_pty()
{
    Fd master(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0)
        fail("posix_openpt");
    if (grantpt(master.get()) != 0 || unlockpt(master.get()) != 0)
        fail("grantpt");
    char name[128];
    if (ptsname_r(master.get(), name, sizeof name) != 0)
        fail("ptsname_r");
    Fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave.get() < 0)
        fail("open pty");
    termios tio{};
    if (tcgetattr(slave.get(), &tio) != 0)
        fail("tcgetattr");
    cfmakeraw(&tio);
    if (tcsetattr(slave.get(), TCSANOW, &tio) != 0)
        fail("tcsetattr");
    // A second open, not a dup: its O_NONBLOCK must not reach the child.
    Fd keeper(::open(name, O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (keeper.get() < 0)
        fail("open pty");
    return {std::move(master), std::move(slave), std::move(keeper)};
}

// An unlinked temporary file: the child writes it, the parent reads it back.
Channel make_file()
{
    const char *dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/runner-out-XXXXXX";
    Fd fd(mkostemp(path.data(), O_CLOEXEC));
    if (fd.get() < 0)
        fail("mkostemp");
    ::unlink(path.c_str());
    Fd other(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (other.get() < 0)
        fail("fcntl F_DUPFD_CLOEXEC");
    return {std::move(fd), std::move(other), Fd()};
}

std::vector<std::string> build_env(const Options &options)
{
    std::map<std::string, std::string> merged;
    for (char **e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos)
            merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto &name : options.unset_env)
        merged.erase(name);
    for (const auto &[name, value] : options.env)
        merged[name] = value;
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

// Reads what is available; returns false at end of stream.
bool drain(int fd, std::string &into)
{
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Otherwise false: 0 (end of file) or EIO from a terminal.
        return n < 0 && errno == EAGAIN;
    }
}

// A terminal's master may report EIO, the other side closed, while bytes
// that the child wrote just before it ended are still on their way through
// the terminal layer: on Linux 6.18, with two processors busy, a program's
// last line went missing in 17 of 100 000 runs. So the parent keeps the
// child's side open itself and, once the child has ended, writes a marker
// there. A terminal keeps the order of what is written to it, so the child's
// output is everything before the marker.
void finish_pty(int master, int keeper, std::string &into)
{
    std::random_device random;
    std::string marker = "\n[runner end ";
    for (int i = 0; i < 4; i++) {
        char word[16];
        std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(random()));
        marker += word;
    }
    marker += "]\n";

    const auto give_up = Clock::now() + std::chrono::seconds(10);
    size_t sent = 0;
    for (;;) {
        if (sent < marker.size()) {
            ssize_t n = ::write(keeper, marker.data() + sent, marker.size() - sent);
            if (n > 0)
                sent += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                fail("write to pty");
        }
        drain(master, into);
        if (sent == marker.size() && into.size() >= marker.size() &&
            into.compare(into.size() - marker.size(), marker.size(), marker) == 0) {
            into.resize(into.size() - marker.size());
            return;
        }
        if (Clock::now() > give_up)
            throw std::runtime_error("runner: the pty's end marker never came back");
        pollfd fds[2] = {{master, POLLIN, 0}, {keeper, POLLOUT, 0}};
        if (poll(fds, sent < marker.size() ? 2 : 1, 10) < 0 && errno != EINTR)
            fail("poll");
    }
}

void read_file(int fd, std::string &into)
{
    if (::lseek(fd, 0, SEEK_SET) < 0)
        fail("lseek");
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            into.append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
}

} // namespace

const char *to_string(Capture capture)
{
    switch (capture) {
    case Capture::Pipe:
        return "pipe";
    case Capture::Pty:
        return "pty";
    case Capture::File:
        return "file";
    }
    return "?";
}

std::ostream &operator<<(std::ostream &os, Capture capture)
{
    return os << to_string(capture);
}

std::string Outcome::status() const
{
    if (timed_out)
        return "timed out";
    if (exited)
        return "exit " + std::to_string(code);
    if (signaled) {
        // sigdescr_np, unlike strsignal, keeps no buffer that threads share.
        const char *description = sigdescr_np(signal);
        return "signal " + std::to_string(signal) + " (" +
               (description != nullptr ? description : "unknown signal") + ")";
    }
    return "unknown";
}

Outcome run(const std::string &program, const Options &options)
{
    // Everything the child needs is made before fork: after it, the child of
    // a threaded parent may only make async-signal-safe calls.
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
    std::vector<std::string> env_strings = build_env(options);
    std::vector<char *> argv = pointers(argv_strings);
    std::vector<char *> envp = pointers(env_strings);

    Channel out = options.capture == Capture::Pipe  ? make_pipe()
                  : options.capture == Capture::Pty ? make_pty()
                                                    : make_file();
    Channel err = make_pipe();
    Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_in.get() < 0)
        fail("open /dev/null");
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (int cpu : options.cpus)
        if (cpu >= 0 && cpu < CPU_SETSIZE)
            CPU_SET(cpu, &cpus);

    Outcome outcome;
    // The child notes the time just before it calls execve in a page that
    // it shares with the parent, so that the program's run is timed from
    // its start: under load a child can wait long between fork and exec.
    ExecTime exec_time;

    const auto start = Clock::now();
    pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        setsid();
        for (const auto &limit : options.limits) {
            rlimit rl{limit.value, limit.value};
            setrlimit(limit.resource, &rl);
        }
        signal(SIGPIPE, SIG_DFL);
        if (dup2(null_in.get(), 0) < 0 || dup2(out.write_end.get(), 1) < 0 ||
            dup2(err.write_end.get(), 2) < 0)
            _exit(126);
        if (!options.cpus.empty() && sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
            const char msg[] = "runner: sched_setaffinity failed\n";
            ssize_t ignored = ::write(2, msg, sizeof msg - 1);
            (void)ignored;
            _exit(126);
        }
        exec_time.note();
        execve(argv[0], argv.data(), envp.data());
        const char msg[] = "runner: exec failed\n";
        ssize_t ignored = ::write(2, msg, sizeof msg - 1);
        (void)ignored;
        _exit(127);
    }

    out.write_end.reset();
    err.write_end.reset();
    null_in.reset();

    // The timeout counts from the program's start once it is known.
    auto deadline = [&] { return exec_time.get().value_or(start) + options.timeout; };
    bool out_open = options.capture != Capture::File;
    bool err_open = true;
    if (out_open)
        fcntl(out.read_end.get(), F_SETFL, O_NONBLOCK);
    fcntl(err.read_end.get(), F_SETFL, O_NONBLOCK);
    // A pidfd becomes readable when the child ends, so the wait wakes at
    // once; where there is none, poll wakes every few milliseconds instead.
    Fd child(pidfd_open(pid, 0));

    int status = 0;
    bool reaped = false;
    auto ended = start;
    // Read both streams until they close and the child has ended. A
    // terminal does not close while the parent holds it open; what is left
    // of its output is read after the loop.
    const bool pty = options.capture == Capture::Pty;
    while (!reaped || (out_open && !pty) || err_open) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline() - Clock::now());
        if (left.count() <= 0) {
            if (!reaped) {
                kill(-pid, SIGKILL);
                kill(pid, SIGKILL);
                outcome.timed_out = true;
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                ended = Clock::now();
            }
            // Collect what was written before the kill, then stop.
            if (out_open)
                drain(out.read_end.get(), outcome.out);
            if (err_open)
                drain(err.read_end.get(), outcome.err);
            break;
        }
        pollfd fds[3];
        nfds_t n = 0;
        if (out_open)
            fds[n++] = {out.read_end.get(), POLLIN, 0};
        if (err_open)
            fds[n++] = {err.read_end.get(), POLLIN, 0};
        if (!reaped && child.get() >= 0)
            fds[n++] = {child.get(), POLLIN, 0};
        int wait_ms = static_cast<int>(left.count());
        if (!reaped && child.get() < 0)
            wait_ms = std::min(wait_ms, 5);
        int ready = poll(fds, n, wait_ms);
        if (ready < 0 && errno != EINTR)
            fail("poll");
        for (nfds_t i = 0; i < n && ready > 0; i++) {
            if (fds[i].revents == 0 || fds[i].fd == child.get())
                continue;
            bool is_out = out_open && fds[i].fd == out.read_end.get();
            if (!drain(fds[i].fd, is_out ? outcome.out : outcome.err))
                (is_out ? out_open : err_open) = false;
        }
        if (!reaped) {
            rusage usage{};
            pid_t r = wait4(pid, &status, WNOHANG, &usage);
            if (r == pid) {
                reaped = true;
                ended = Clock::now();
                outcome.user = std::chrono::seconds(usage.ru_utime.tv_sec) +
                               std::chrono::microseconds(usage.ru_utime.tv_usec);
                outcome.system = std::chrono::seconds(usage.ru_stime.tv_sec) +
                                 std::chrono::microseconds(usage.ru_stime.tv_usec);
            } else if (r < 0 && errno != EINTR)
                fail("waitpid");
        }
    }
    outcome.wall = ended - start;
    if (auto exec_at = exec_time.get()) {
        outcome.before_exec = std::chrono::duration_cast<std::chrono::nanoseconds>(*exec_at - start);
        outcome.wall = ended - *exec_at;
    }
    if (pty)
        finish_pty(out.read_end.get(), out.keeper.get(), outcome.out);
    if (options.capture == Capture::File)
        read_file(out.read_end.get(), outcome.out);

    if (!outcome.timed_out) {
        if (WIFEXITED(status)) {
            outcome.exited = true;
            outcome.code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            outcome.signaled = true;
            outcome.signal = WTERMSIG(status);
        }
    }
    return outcome;
}

std::vector<Outcome> run_many(const std::string &program, const Options &options, int count, int parallel)
{
    std::vector<Outcome> outcomes(static_cast<size_t>(count));
    std::vector<std::future<void>> running;
    int next = 0;
    auto start_one = [&](int index) {
        Options mine = options;
        for (auto &entry : mine.env) {
            std::string &value = entry.second;
            for (auto at = value.find("{run}"); at != std::string::npos; at = value.find("{run}"))
                value.replace(at, 5, std::to_string(index));
        }
        return std::async(std::launch::async, [&outcomes, &program, index, mine = std::move(mine)] {
            outcomes[static_cast<size_t>(index)] = run(program, mine);
        });
    };
    while (next < count || !running.empty()) {
        while (next < count && static_cast<int>(running.size()) < parallel)
            running.push_back(start_one(next++));
        running.front().get();
        running.erase(running.begin());
    }
    return outcomes;
}

std::string own_dir()
{
    static const std::string dir = [] {
        std::string path(4096, '\0');
        ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
        if (n <= 0 || static_cast<size_t>(n) >= path.size())
            fail("readlink /proc/self/exe");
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

std::string error_text(int error)
{
    return std::generic_category().message(error);
}

std::string visible(const std::string &bytes)
{
    std::string shown;
    char hex[8];
    for (unsigned char c : bytes) {
        if (c == '\n')
            shown += "\\n";
        else if (c == '\r')
            shown += "\\r";
        else if (c == '\t')
            shown += "\\t";
        else if (c == '\\')
            shown += "\\\\";
        else if (c < 0x20 || c > 0x7E) {
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            shown += hex;
        } else
            shown += static_cast<char>(c);
    }
    return shown;
}

} // namespace runner
