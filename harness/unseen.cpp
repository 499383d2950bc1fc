#include "harness/unseen.h"

#include <signal.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace unseen
{

namespace
{

struct Name {
    long number;
    const char *name;
};

// The calls that a thread can wait in for long, by their number on this
// machine's architecture.
const Name call_names[] = {
#ifdef SYS_read
    {SYS_read, "read"},
#endif
#ifdef SYS_write
    {SYS_write, "write"},
#endif
#ifdef SYS_readv
    {SYS_readv, "readv"},
#endif
#ifdef SYS_writev
    {SYS_writev, "writev"},
#endif
#ifdef SYS_pread64
    {SYS_pread64, "pread"},
#endif
#ifdef SYS_open
    {SYS_open, "open"},
#endif
#ifdef SYS_openat
    {SYS_openat, "openat"},
#endif
#ifdef SYS_poll
    {SYS_poll, "poll"},
#endif
#ifdef SYS_ppoll
    {SYS_ppoll, "ppoll"},
#endif
#ifdef SYS_select
    {SYS_select, "select"},
#endif
#ifdef SYS_pselect6
    {SYS_pselect6, "pselect"},
#endif
#ifdef SYS_epoll_wait
    {SYS_epoll_wait, "epoll_wait"},
#endif
#ifdef SYS_epoll_pwait
    {SYS_epoll_pwait, "epoll_pwait"},
#endif
#ifdef SYS_accept
    {SYS_accept, "accept"},
#endif
#ifdef SYS_accept4
    {SYS_accept4, "accept4"},
#endif
#ifdef SYS_connect
    {SYS_connect, "connect"},
#endif
#ifdef SYS_recvfrom
    {SYS_recvfrom, "recvfrom"},
#endif
#ifdef SYS_recvmsg
    {SYS_recvmsg, "recvmsg"},
#endif
#ifdef SYS_sendto
    {SYS_sendto, "sendto"},
#endif
#ifdef SYS_sendmsg
    {SYS_sendmsg, "sendmsg"},
#endif
#ifdef SYS_wait4
    {SYS_wait4, "wait4"},
#endif
#ifdef SYS_waitid
    {SYS_waitid, "waitid"},
#endif
#ifdef SYS_pause
    {SYS_pause, "pause"},
#endif
#ifdef SYS_rt_sigsuspend
    {SYS_rt_sigsuspend, "sigsuspend"},
#endif
#ifdef SYS_rt_sigtimedwait
    {SYS_rt_sigtimedwait, "sigtimedwait"},
#endif
#ifdef SYS_nanosleep
    {SYS_nanosleep, "nanosleep"},
#endif
#ifdef SYS_clock_nanosleep
    {SYS_clock_nanosleep, "clock_nanosleep"},
#endif
#ifdef SYS_futex
    {SYS_futex, "futex"},
#endif
#ifdef SYS_flock
    {SYS_flock, "flock"},
#endif
#ifdef SYS_fcntl
    {SYS_fcntl, "fcntl"},
#endif
#ifdef SYS_msgrcv
    {SYS_msgrcv, "msgrcv"},
#endif
#ifdef SYS_semop
    {SYS_semop, "semop"},
#endif
#ifdef SYS_ioctl
    {SYS_ioctl, "ioctl"},
#endif
};

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The object mapped at address in the process, without its folder.
std::string library_at(pid_t pid, uintptr_t address)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream words(line);
        std::string range, perms, offset, device, inode, path;
        words >> range >> perms >> offset >> device >> inode >> path;
        const size_t dash = range.find('-');
        if (dash == std::string::npos || path.empty() || path[0] != '/')
            continue;
        const uintptr_t lo = std::stoull(range.substr(0, dash), nullptr, 16);
        const uintptr_t hi = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (address >= lo && address < hi)
            return path.substr(path.rfind('/') + 1);
    }
    return "";
}

// What /proc/PID/task/TID/syscall says: the call's number, its six
// arguments, the stack pointer and the instruction pointer; "running", or
// a number of -1, for a thread outside any system call (busy); nothing for
// a thread that has gone.
struct InCall {
    bool busy = false;
    long number = -1;
    uintptr_t first = 0; // the first argument: a futex's word
    uintptr_t pc = 0;
    std::string line;
};

std::optional<InCall> in_call(pid_t pid, pid_t tid)
{
    const std::string line =
        read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
    std::istringstream words(line);
    std::vector<std::string> word;
    for (std::string w; words >> w;)
        word.push_back(w);
    InCall c;
    c.line = line;
    if (word.empty())
        return std::nullopt;
    if (word[0] == "running" || word[0] == "-1") {
        c.busy = true;
        return c;
    }
    if (word.size() < 9 || word[0].find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    c.number = std::stol(word[0]);
    c.first = std::stoull(word[1], nullptr, 16);
    c.pc = std::stoull(word.back(), nullptr, 16);
    return c;
}

// A thread in exit or exit_group ends, and with exit_group its process:
// the kernel may take a while over it (a sanitizer's leak check runs
// there), but it waits for nothing the program does.
bool ending(long number)
{
#if defined(SYS_exit_group) && defined(SYS_exit)
    return number == SYS_exit_group || number == SYS_exit;
#else
    return false;
#endif
}

// A call on the process's own memory map: it waits for nothing that
// another thread of the program does, only for the kernel, which under a
// heavy load (or a sanitizer's runtime mapping its shadow) takes a while.
bool maps_memory(long number)
{
    static const long calls[] = {
#ifdef SYS_mmap
        SYS_mmap,
#endif
#ifdef SYS_munmap
        SYS_munmap,
#endif
#ifdef SYS_mprotect
        SYS_mprotect,
#endif
#ifdef SYS_mremap
        SYS_mremap,
#endif
#ifdef SYS_madvise
        SYS_madvise,
#endif
#ifdef SYS_brk
        SYS_brk,
#endif
    };
    return std::find(std::begin(calls), std::end(calls), number) != std::end(calls);
}

} // namespace

std::string call_name(long number)
{
    for (const auto &n : call_names)
        if (n.number == number)
            return n.name;
    return "system call " + std::to_string(number);
}

std::vector<std::string> started_threads(const std::vector<recording::Event> &events)
{
    std::vector<std::string> found;
    for (const auto &e : events) {
        if (e.event == "unseen" && e.subject == "process") {
            found.push_back(e.thread + " forked a child process, which ran unscheduled");
            continue;
        }
        if (e.event != "unseen" || e.subject != "thread")
            continue;
        if (e.field("how") == "unstarted") {
            found.emplace_back(
                "a thread that the probe did not start (not by pthread_create) ran the program's "
                "code, unscheduled");
            continue;
        }
        if (e.field("how") == "found") {
            // Seen among the process's threads, not at its start.
            found.emplace_back("a thread was started outside pthread_create (clone), which ran unscheduled");
            continue;
        }
        const std::string via = e.field("via");
        const std::string from = e.field("from");
        if (via == "clone")
            found.push_back(e.thread + " started a thread outside pthread_create (clone)" +
                            (from.empty() ? "" : " in " + from) + ", which ran unscheduled");
        else
            found.push_back(e.thread + " started a thread through " + (from.empty() ? "a library" : from) +
                            "'s own " + via + ", which ran unscheduled");
    }
    return found;
}

std::string signal_name(const std::string &number)
{
    char *end = nullptr;
    const long n = std::strtol(number.c_str(), &end, 10);
    const char *abbreviation = n > 0 && n < NSIG ? sigabbrev_np(static_cast<int>(n)) : nullptr;
    return abbreviation != nullptr ? std::string("SIG") + abbreviation : "signal " + number;
}

namespace
{

std::string signal_sentence(const recording::Event &e)
{
    const std::string how = e.field("how");
    if (how == "delivered")
        return signal_name(e.field("number")) + " was delivered to " + e.thread +
               ", whose handler ran where the kernel delivered it, unscheduled (the scheduler takes only "
               "the signals that the process sends itself and the alarm's)";
    if (how == "blocked")
        return signal_name(e.field("number")) + " came to " + e.thread +
               " while it blocked the signal, and was left to the kernel to deliver, unscheduled";
    if (how == "unoffered")
        return signal_name(e.field("number")) + ", sent to the process by " + e.thread +
               ", could also have gone to a thread that the scheduler did not offer it to (one whose "
               "mask it could not read, or one that unblocked it while it was held for another)";
    if (how == "undelivered")
        return signal_name(e.field("number")) + " was sent to " + e.thread +
               ", which ended before it could take it: natively its handler would have run";
    if (how == "timer")
        return e.thread + " armed a timer with " + e.field("call") +
               ", which runs on the real clock, not on the scheduler's virtual one";
    return "a signal handler on " + e.thread +
           " interrupted the probe's own work, and its calls ran unscheduled";
}

} // namespace

std::vector<std::string> signals(const std::vector<recording::Event> &events)
{
    std::vector<std::string> found;
    for (const auto &e : events) {
        if (e.event != "unseen" || e.subject != "signal")
            continue;
        std::string sentence = signal_sentence(e);
        if (std::find(found.begin(), found.end(), sentence) == found.end())
            found.push_back(std::move(sentence));
    }
    return found;
}

Threads threads_of(const std::vector<recording::Event> &events)
{
    Threads t;
    for (const auto &e : events) {
        if (e.event == "begin" && e.subject == "process" && !e.field("turn").empty()) {
            t.pid = static_cast<pid_t>(e.number("pid"));
            t.turn = std::stoull(e.field("turn"), nullptr, 16);
            t.names[t.pid] = "main";
        } else if (e.event == "start" && e.subject == "thread" && !e.field("tid").empty()) {
            t.names[static_cast<pid_t>(e.number("tid"))] = e.thread;
        }
    }
    return t;
}

namespace
{

// A wait for a child process's end: the probe lets its waiter hold the
// turn while the child, which runs free, ends on its own.
bool waits_for_child(long number)
{
#if defined(SYS_wait4) && defined(SYS_waitid)
    return number == SYS_wait4 || number == SYS_waitid;
#else
    return number == SYS_waitid;
#endif
}

} // namespace

std::optional<Look> look(const Threads &threads)
{
    if (threads.pid <= 0)
        return std::nullopt;
#ifdef SYS_futex
    constexpr long futex = SYS_futex;
#else
    constexpr long futex = -2;
#endif
    std::optional<Look> found;
    for (const auto &[tid, name] : threads.names) {
        const auto c = in_call(threads.pid, tid);
        if (c && c->busy)
            return std::nullopt; // a thread computes: the run goes on
        if (c && ending(c->number))
            return std::nullopt; // the process is ending, however long that takes
        if (c && maps_memory(c->number))
            return std::nullopt; // the kernel is at work for it: the run goes on
        if (!c || found || (c->number == futex && c->first == threads.turn) || waits_for_child(c->number))
            continue;
        std::string text = name + " blocked in " + call_name(c->number) + "(2)";
        const std::string library = library_at(threads.pid, c->pc);
        if (!library.empty())
            text += " in " + library;
        found = Look{std::to_string(tid) + " " + c->line, text + ", which the scheduler does not model"};
    }
    return found;
}

} // namespace unseen
