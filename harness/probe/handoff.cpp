// The hand-off of the turn: the one thread that holds it runs; the others
// wait on a futex, with the cancellation signal blocked so that no request
// unwinds them inside the scheduler, and the next thread after one that
// ended waits until it is gone from the kernel. The choices are the
// core's (core.h).

#include "core.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace sched
{

namespace
{

// The thread that holds the turn, or -1 when none does.
std::atomic<int> turn{0};
// Each thread's kernel id, for the wait until it is gone.
std::atomic<int> tids[max_threads];
pid_t pid = 0;
int gone_tid = 0; // a thread's kernel id that the next thread waits to see gone

// The cancellation signal, which glibc keeps out of the masks that its own
// calls set.
constexpr int sigcancel = 32;

void mask_cancel(int how)
{
    unsigned long long set = 1ULL << (sigcancel - 1);
    syscall(SYS_rt_sigprocmask, how, &set, nullptr, sizeof set);
}

void futex_wait(std::atomic<int> *word, int expected)
{
    syscall(SYS_futex, reinterpret_cast<int *>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_all(std::atomic<int> *word)
{
    syscall(SYS_futex, reinterpret_cast<int *>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void hand_to(int next)
{
    turn.store(next, std::memory_order_release);
    futex_wake_all(&turn);
}

void wait_for_turn(int self)
{
    for (;;) {
        const int holder = turn.load(std::memory_order_acquire);
        if (holder == self)
            return;
        futex_wait(&turn, holder);
    }
}

// Whether the main thread (the thread group's leader, which stays as a
// zombie while other threads run) has exited.
bool leader_gone(pid_t pid)
{
    char path[64] = "/proc/self/task/";
    char digits[16];
    int n = 0;
    for (pid_t v = pid; v > 0 && n < 15; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    size_t at = std::strlen(path);
    while (n > 0)
        path[at++] = digits[--n];
    std::memcpy(path + at, "/stat", 6);
    const long fd = syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    char stat[256];
    const long got = syscall(SYS_read, fd, stat, sizeof stat - 1);
    syscall(SYS_close, fd);
    if (got <= 0)
        return true;
    stat[got] = '\0';
    const char *paren = std::strrchr(stat, ')');
    return paren == nullptr || paren[1] == '\0' || paren[2] == 'Z' || paren[2] == 'X';
}

bool gone(pid_t tid)
{
    if (tid == pid)
        return leader_gone(tid);
    return syscall(SYS_tgkill, pid, tid, 0) != 0 && errno == ESRCH;
}

// A thread that ended hands on the turn before it has finished exiting;
// whoever gets the turn next waits until it has, so that the order in which
// threads leave the process is the schedule's.
void wait_until_gone()
{
    if (gone_tid == 0)
        return;
    const int saved = errno;
    for (int tries = 0; !gone(gone_tid); tries++) {
        if (tries < 100) {
            syscall(SYS_sched_yield);
        } else {
            timespec pause{0, 50000};
            syscall(SYS_nanosleep, &pause, nullptr);
        }
    }
    errno = saved;
    gone_tid = 0;
}

[[noreturn]] void stop(int status)
{
    syscall(SYS_exit_group, status);
    __builtin_unreachable();
}

} // namespace

void start(const Settings &settings, const Reporter &reporter)
{
    pid = static_cast<pid_t>(syscall(SYS_getpid));
    tids[0].store(pid);
    core::begin(settings, reporter, stop);
    turn.store(0);
}

void started(int index)
{
    if (index >= max_threads)
        return;
    tids[index].store(static_cast<int>(syscall(SYS_gettid)));
    wait_for_turn(index);
    wait_until_gone();
    core::resume(index);
}

void point(int self, Op op, const char *call, int target, long long due)
{
    if (self >= max_threads)
        return;
    const int next = core::arrive(self, op, call, target, due);
    if (next != self) {
        mask_cancel(SIG_BLOCK);
        hand_to(next);
        wait_for_turn(self);
    }
    wait_until_gone();
    core::resume(self);
    if (next != self)
        mask_cancel(SIG_UNBLOCK); // a pending asynchronous request strikes here
}

void ended(int self)
{
    if (self >= max_threads)
        return;
    const int next = core::leave(self);
    gone_tid = tids[self].load();
    hand_to(next);
}

const void *turn_word()
{
    return &turn;
}

} // namespace sched
