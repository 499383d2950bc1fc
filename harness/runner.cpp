#include "harness/runner.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
// glibc 2.36's header lacks C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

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

// ---- Leftovers: the processes that runs leave behind ----

// The runs in flight (each child's pid, which is also its session's id)
// and the spinning processes, which a sweep leaves alone; whether this
// process is a subreaper.
struct Registry {
    std::mutex mutex;
    std::set<pid_t> runs;
    std::set<pid_t> own;
    std::atomic<bool> reaping{false};
    std::mutex sweeping; // one sweep at a time
    // Held shared from a child's start until it is registered, and
    // exclusively while a sweep lists the children, which so never takes a
    // run that has just started for a leftover.
    std::shared_mutex starting;
    std::atomic<Clock::rep> last_sweep{0}; // when the last sweep after a run began
};

Registry &registry()
{
    static Registry r;
    return r;
}

void add_children(const std::string &task, std::vector<pid_t> &children)
{
    std::ifstream list("/proc/self/task/" + task + "/children");
    pid_t pid = 0;
    while (list >> pid)
        children.push_back(pid);
}

// The children of this process's main thread, or of all its threads.
// Linux hands an orphan to the first live thread of its subreaper, the main
// thread while it lives, so the main thread's list, one small file, holds
// every leftover while runs go on; a run's own child is the child of the
// thread that started it.
std::vector<pid_t> own_children(bool all_threads)
{
    std::vector<pid_t> children;
    if (!all_threads) {
        add_children(std::to_string(getpid()), children);
        return children;
    }
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return children;
    // readdir is safe on a stream that no other thread reads; readdir_r is
    // deprecated.
    // cppcheck-suppress readdirCalled
    while (const dirent *task = readdir(tasks)) { // NOLINT(concurrency-mt-unsafe): this stream is ours alone
        if (task->d_name[0] != '.')
            add_children(task->d_name, children);
    }
    closedir(tasks);
    return children;
}

// The session of a process, or -1 once it is gone.
pid_t session_of(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // "pid (comm) state ppid pgrp session ...", where comm may hold blanks.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0, pgrp = 0, session = -1;
    fields >> state >> ppid >> pgrp >> session;
    return fields ? session : -1;
}

// Kills and reaps the children of this process that are no run in flight
// and no spinner, unless they are still in a live run's session (or, with
// everything, whatever their session); again until none is left, since
// killing one hands its own children on to this process.
void sweep(bool everything)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> one_at_a_time(r.sweeping);
    for (int round = 0; round < 1000; round++) {
        std::vector<pid_t> victims;
        {
            std::unique_lock<std::shared_mutex> no_start(r.starting);
            std::lock_guard<std::mutex> lock(r.mutex);
            for (pid_t pid : own_children(everything)) {
                if (r.runs.count(pid) != 0 || r.own.count(pid) != 0)
                    continue;
                if (!everything && r.runs.count(session_of(pid)) != 0)
                    continue;
                victims.push_back(pid);
            }
        }
        if (victims.empty())
            return;
        for (pid_t pid : victims) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
        }
        for (pid_t pid : victims)
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
    }
}

// How often runs that end sweep for leftovers: reading the list of
// children costs about as much as a run, so not after every run.
constexpr std::chrono::milliseconds sweep_every{20};

// Sweeps after a run has ended, with reap_leftovers(): when forced (the run
// was killed, or its output is still held open), or else when no other run
// has swept for a while.
void sweep_after_run(bool force)
{
    Registry &r = registry();
    if (!r.reaping)
        return;
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep last = r.last_sweep.load();
    if (force)
        r.last_sweep = now;
    else if (now - last < std::chrono::nanoseconds(sweep_every).count() ||
             !r.last_sweep.compare_exchange_strong(last, now))
        return;
    sweep(false);
}

// ---- Setting up the capture ----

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
    const char *dir = std::getenv("TMPDIR"); // NOLINT(concurrency-mt-unsafe): nothing here sets it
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

Channel make_channel(Capture capture)
{
    switch (capture) {
    case Capture::Pty:
        return make_pty();
    case Capture::File:
        return make_file();
    case Capture::Pipe:
        break;
    }
    return make_pipe();
}

// The inherited environment with the options' changes, and the variable
// of the handshake (when given) set to handshake_value.
std::vector<std::string> build_env(const Options &options, const std::string &handshake_value)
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
    if (!options.handshake.empty())
        merged[options.handshake] = handshake_value;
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
    Fd null_in;
    cpu_set_t cpus{};
    bool pin = false;
    const std::vector<Limit> *limits = nullptr;
    // Written by the child: the moment it calls execve.
    timespec exec_at{};
    bool noted = false;
};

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
    launch.null_in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (launch.null_in.get() < 0)
        fail("open /dev/null");
    CPU_ZERO(&launch.cpus);
    for (int cpu : options.cpus)
        if (cpu >= 0 && cpu < CPU_SETSIZE)
            CPU_SET(cpu, &launch.cpus);
    launch.pin = !options.cpus.empty();
    launch.limits = &options.limits;
}

// ---- Spawning ----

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
    for (const auto &limit : *launch.limits) {
        rlimit rl{limit.value, limit.value};
        setrlimit(limit.resource, &rl);
    }
    if (!place(launch.null_in.get(), 0) || !place(launch.out.write_end.get(), 1) ||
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

struct Child {
    pid_t pid = -1;
    Fd pidfd; // readable once the child has ended; -1 where there is none
};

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

// ---- Collecting ----

// Keeps n bytes from p in into, up to limit bytes in all (0: no limit),
// and counts them in written, kept or not.
void keep(std::string &into, size_t &written, const char *p, size_t n, size_t limit, bool &truncated)
{
    written += n;
    if (limit == 0) {
        into.append(p, n);
        return;
    }
    const size_t room = limit > into.size() ? limit - into.size() : 0;
    into.append(p, std::min(n, room));
    if (n > room)
        truncated = true;
}

// Reads what is available; returns false at end of stream.
bool drain(int fd, std::string &into, size_t &written, size_t limit, bool &truncated)
{
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            keep(into, written, buf, static_cast<size_t>(n), limit, truncated);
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
void finish_pty(int master, int keeper, std::string &into, size_t &written, size_t limit, bool &truncated)
{
    std::random_device random;
    std::string marker = "\n[runner end ";
    for (int i = 0; i < 4; i++) {
        char word[16];
        std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(random()));
        marker += word;
    }
    marker += "]\n";

    // What came after the child ended, of which only the end is held
    // back: the marker comes last.
    std::string rest;
    size_t rest_written = 0;
    bool unused = false;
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
        drain(master, rest, rest_written, 0, unused);
        if (sent == marker.size() && rest.size() >= marker.size() &&
            rest.compare(rest.size() - marker.size(), marker.size(), marker) == 0) {
            keep(into, written, rest.data(), rest.size() - marker.size(), limit, truncated);
            return;
        }
        if (rest.size() > 2 * marker.size()) {
            const size_t spill = rest.size() - marker.size();
            keep(into, written, rest.data(), spill, limit, truncated);
            rest.erase(0, spill);
        }
        if (Clock::now() > give_up)
            throw std::runtime_error("runner: the pty's end marker never came back");
        pollfd fds[2] = {{master, POLLIN, 0}, {keeper, POLLOUT, 0}};
        if (poll(fds, sent < marker.size() ? 2 : 1, 10) < 0 && errno != EINTR)
            fail("poll");
    }
}

constexpr off_t file_block = 4096;

// Cuts what lies beyond the kept bytes out of a file capture, so that a
// program that floods it does not fill the disk: the file keeps its size
// (the program writes on at its offset), but no longer its blocks.
void trim_file(int fd, size_t limit)
{
    struct stat st {
    };
    if (limit == 0 || fstat(fd, &st) != 0)
        return;
    const off_t from = (static_cast<off_t>(limit) + file_block - 1) / file_block * file_block;
    if (st.st_size > from)
        fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, st.st_size - from);
}

void read_file(int fd, std::string &into, size_t &written, size_t limit, bool &truncated)
{
    struct stat st {
    };
    if (fstat(fd, &st) != 0)
        fail("fstat");
    const auto size = static_cast<size_t>(st.st_size);
    written = size;
    const size_t wanted = limit == 0 ? size : std::min(size, limit);
    truncated = truncated || size > wanted;
    into.resize(wanted);
    size_t got = 0;
    while (got < wanted) {
        ssize_t n = ::pread(fd, into.data() + got, wanted - got, static_cast<off_t>(got));
        if (n > 0)
            got += static_cast<size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    into.resize(got);
}

// How often a file capture is trimmed while the program runs.
constexpr std::chrono::milliseconds trim_every{20};

struct Ending {
    int status = 0;
    bool reaped = false;
    Clock::time_point at;
};

// Kills the child's process group and what it left elsewhere; the child
// itself is a zombie or is killed too, and then reaped.
void end_child(pid_t pid, Ending &ending, Outcome &outcome, bool force)
{
    kill(-pid, SIGKILL);
    if (force)
        kill(pid, SIGKILL);
    rusage usage{};
    pid_t r = 0;
    while ((r = wait4(pid, &ending.status, 0, &usage)) < 0 && errno == EINTR) {
    }
    if (r != pid)
        fail("waitpid");
    ending.reaped = true;
    ending.at = Clock::now();
    outcome.user =
        std::chrono::seconds(usage.ru_utime.tv_sec) + std::chrono::microseconds(usage.ru_utime.tv_usec);
    outcome.system =
        std::chrono::seconds(usage.ru_stime.tv_sec) + std::chrono::microseconds(usage.ru_stime.tv_usec);
    outcome.max_rss_kb = usage.ru_maxrss;
    {
        Registry &r2 = registry();
        std::lock_guard<std::mutex> lock(r2.mutex);
        r2.runs.erase(pid);
    }
    sweep_after_run(force);
}

// Whether the child has ended, without reaping it: its process group must
// still be there to be killed.
bool has_ended(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// Reads both streams until they close and the child has ended, or until
// the timeout or a stop request, which kill it. A terminal does not close
// while the parent holds it open; what is left of its output is read
// afterwards.
Ending collect(Launch &launch, const Child &child, const Options &options, Clock::time_point deadline,
               Outcome &outcome)
{
    const bool pty = options.capture == Capture::Pty;
    const bool file = options.capture == Capture::File;
    const int out = launch.out.read_end.get();
    const int err = launch.err.read_end.get();
    bool out_open = !file;
    bool err_open = true;
    if (out_open)
        fcntl(out, F_SETFL, O_NONBLOCK);
    fcntl(err, F_SETFL, O_NONBLOCK);

    Ending ending;
    auto swept = Clock::now();
    while (!ending.reaped || (out_open && !pty) || err_open) {
        const bool stopped = options.stop != nullptr && options.stop->requested();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || stopped) {
            if (!ending.reaped) {
                (stopped ? outcome.interrupted : outcome.timed_out) = true;
                end_child(child.pid, ending, outcome, true);
            }
            // Collect what was written before the kill, then stop.
            if (out_open)
                drain(out, outcome.out, outcome.out_written, options.max_output, outcome.truncated);
            if (err_open)
                drain(err, outcome.err, outcome.err_written, options.max_output, outcome.truncated);
            break;
        }
        pollfd fds[4];
        nfds_t n = 0;
        if (out_open)
            fds[n++] = {out, POLLIN, 0};
        if (err_open)
            fds[n++] = {err, POLLIN, 0};
        if (!ending.reaped && child.pidfd.get() >= 0)
            fds[n++] = {child.pidfd.get(), POLLIN, 0};
        if (options.stop != nullptr)
            fds[n++] = {options.stop->fd(), POLLIN, 0};
        auto wait = left;
        // Without a pidfd, poll wakes every few milliseconds to look.
        if (!ending.reaped && child.pidfd.get() < 0)
            wait = std::min(wait, std::chrono::milliseconds(5));
        if (!ending.reaped && file && options.max_output != 0)
            wait = std::min(wait, trim_every);
        // Ended, but its output is held open: by what it left behind.
        if (ending.reaped) {
            if (Clock::now() - swept >= sweep_every) {
                sweep_after_run(true);
                swept = Clock::now();
            }
            wait = std::min(wait, sweep_every);
        }
        if (poll(fds, n, static_cast<int>(wait.count())) < 0 && errno != EINTR)
            fail("poll");
        bool child_ready = child.pidfd.get() < 0;
        for (nfds_t i = 0; i < n; i++) {
            if (fds[i].revents != 0 && fds[i].fd == child.pidfd.get())
                child_ready = true;
            if (fds[i].revents == 0 || (fds[i].fd != out && fds[i].fd != err))
                continue;
            const bool is_out = fds[i].fd == out;
            if (!drain(fds[i].fd, is_out ? outcome.out : outcome.err,
                       is_out ? outcome.out_written : outcome.err_written, options.max_output,
                       outcome.truncated))
                (is_out ? out_open : err_open) = false;
        }
        if (file && !ending.reaped)
            trim_file(out, options.max_output);
        if (!ending.reaped && child_ready && has_ended(child.pid)) {
            end_child(child.pid, ending, outcome, false);
            swept = Clock::now();
        }
    }
    return ending;
}

// Whether anything came through the handshake's pipe (-1: none was asked
// for), and its first byte. Whatever answered did so before the child ended.
bool answered(int fd, char &byte)
{
    if (fd < 0)
        return false;
    ssize_t n = 0;
    while ((n = ::read(fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    return n > 0;
}

// ---- Judging time ----

// The run is timed from the child's execve, which it noted: under load a
// child can wait long between its start and its exec.
void judge_time(const Launch &launch, Clock::time_point start, const Ending &ending, Outcome &outcome)
{
    outcome.wall = ending.at - start;
    if (launch.noted) {
        // steady_clock is CLOCK_MONOTONIC, the clock that the child read.
        const Clock::time_point exec_at{std::chrono::seconds(launch.exec_at.tv_sec) +
                                        std::chrono::nanoseconds(launch.exec_at.tv_nsec)};
        outcome.before_exec = std::chrono::duration_cast<std::chrono::nanoseconds>(exec_at - start);
        outcome.wall = ending.at - exec_at;
    }
}

void judge_ending(const Ending &ending, Outcome &outcome)
{
    if (outcome.timed_out || outcome.interrupted)
        return;
    if (WIFEXITED(ending.status)) {
        outcome.exited = true;
        outcome.code = WEXITSTATUS(ending.status);
    } else if (WIFSIGNALED(ending.status)) {
        outcome.signaled = true;
        outcome.signal = WTERMSIG(ending.status);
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
    if (interrupted)
        return "interrupted";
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

Stop::Stop() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (fd_ < 0)
        fail("eventfd");
}

Stop::~Stop()
{
    ::close(fd_);
}

void Stop::request() noexcept
{
    requested_.store(true);
    const uint64_t one = 1;
    ssize_t ignored = ::write(fd_, &one, sizeof one);
    (void)ignored;
}

Outcome run(const std::string &program, const Options &options)
{
    Launch launch;
    prepare(launch, program, options);

    Outcome outcome;
    const auto start = Clock::now();
    Child child;
    {
        Registry &r = registry();
        std::shared_lock<std::shared_mutex> starting(r.starting);
        child = spawn(launch);
        std::lock_guard<std::mutex> lock(r.mutex);
        r.runs.insert(child.pid);
    }
    launch.out.write_end.reset();
    launch.err.write_end.reset();
    launch.handshake.write_end.reset();
    launch.null_in.reset();

    Clock::time_point deadline = start + options.timeout;
    if (launch.noted)
        deadline = Clock::time_point{std::chrono::seconds(launch.exec_at.tv_sec) +
                                     std::chrono::nanoseconds(launch.exec_at.tv_nsec)} +
                   options.timeout;
    const Ending ending = collect(launch, child, options, deadline, outcome);

    judge_time(launch, start, ending, outcome);
    if (options.capture == Capture::Pty)
        finish_pty(launch.out.read_end.get(), launch.out.keeper.get(), outcome.out, outcome.out_written,
                   options.max_output, outcome.truncated);
    if (options.capture == Capture::File)
        read_file(launch.out.read_end.get(), outcome.out, outcome.out_written, options.max_output,
                  outcome.truncated);
    outcome.answered = answered(launch.handshake.read_end.get(), outcome.answer);
    judge_ending(ending, outcome);
    return outcome;
}

void in_parallel(int count, int parallel, const std::function<void(int)> &task, const Stop *stop)
{
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    std::mutex error_mutex;
    auto work = [&] {
        for (;;) {
            if (failed || (stop != nullptr && stop->requested()))
                return;
            const int index = next++;
            if (index >= count)
                return;
            try {
                task(index);
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (!error)
                    error = std::current_exception();
                failed = true;
            }
        }
    };
    const int threads = std::max(1, std::min(parallel, count));
    std::vector<std::thread> workers;
    workers.reserve(static_cast<size_t>(threads));
    for (int i = 0; i < threads; i++)
        workers.emplace_back(work);
    for (auto &worker : workers)
        worker.join();
    if (error)
        std::rethrow_exception(error);
}

Options for_run(const Options &options, int index)
{
    Options mine = options;
    const std::string token = "{run}";
    for (auto &entry : mine.env) {
        std::string &value = entry.second;
        for (auto at = value.find(token); at != std::string::npos; at = value.find(token))
            value.replace(at, token.size(), std::to_string(index));
    }
    return mine;
}

std::vector<Outcome> run_many(const std::string &program, const Options &options, int count, int parallel)
{
    std::vector<Outcome> outcomes(static_cast<size_t>(std::max(0, count)));
    in_parallel(count, parallel, [&](int index) {
        outcomes[static_cast<size_t>(index)] = run(program, for_run(options, index));
    });
    return outcomes;
}

void reap_leftovers()
{
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
        fail("prctl PR_SET_CHILD_SUBREAPER");
    registry().reaping = true;
}

void sweep_leftovers()
{
    sweep(true);
}

std::vector<int> available_cpus()
{
    std::vector<int> cpus;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
            if (CPU_ISSET(cpu, &set))
                cpus.push_back(cpu);
    }
    return cpus;
}

Spinners::Spinners()
{
    const pid_t parent = getpid();
    for (int cpu : available_cpus()) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        Registry &r = registry();
        std::shared_lock<std::shared_mutex> starting(r.starting);
        pid_t pid = fork();
        if (pid < 0)
            fail("fork");
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive the parent
            if (getppid() != parent)
                _exit(0);
            setsid();
            sched_setaffinity(0, sizeof set, &set);
            for (volatile unsigned long n = 0;; n = n + 1) {
            }
        }
        pids_.push_back(pid);
        std::lock_guard<std::mutex> lock(r.mutex);
        r.own.insert(pid);
    }
}

Spinners::~Spinners()
{
    for (pid_t pid : pids_)
        kill(pid, SIGKILL);
    for (pid_t pid : pids_)
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    Registry &r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (pid_t pid : pids_)
        r.own.erase(pid);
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

bool executable_file(const std::string &path)
{
    struct stat st {
    };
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

std::string shell_words(const std::vector<std::string> &words)
{
    std::string line;
    for (const auto &word : words) {
        if (!line.empty())
            line += ' ';
        const bool plain =
            !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                    "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                    "0123456789_./=:,+-@%") == std::string::npos;
        if (plain) {
            line += word;
            continue;
        }
        line += '\'';
        for (char c : word) {
            if (c == '\'')
                line += "'\\''";
            else
                line += c;
        }
        line += '\'';
    }
    return line;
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
