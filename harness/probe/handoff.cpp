// The hand-off of the turn: the one thread that holds it runs; the others
// wait on a futex, with the cancellation signal blocked so that no request
// unwinds them inside the scheduler, and the next thread after one that
// ended waits until it is gone from the kernel. The choices are the
// core's (core.h).

#include "core.h"

#include "harness/probe/raw.h"
#include "harness/probe/reentry.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

namespace sched
{

namespace
{

namespace raw = probe::raw;

// The thread that holds the turn, or -1 when none does.
std::atomic<int> turn{0};
// Each thread's kernel id, for the wait until it is gone.
std::atomic<int> tids[max_threads];
// The mask of each thread that has not begun, its creator's (bit n - 1
// for signal n), and whether it is known.
unsigned long long start_masks[max_threads];
bool start_mask_known[max_threads];
pid_t pid = 0;
int gone_tid = 0; // a thread's kernel id that the next thread waits to see gone

// The cancellation signal, which glibc keeps out of the masks that its own
// calls set.
constexpr int sigcancel = 32;

void mask_cancel(int how)
{
    unsigned long long set = 1ULL << (sigcancel - 1);
    raw::call(SYS_rt_sigprocmask, how, raw::word(&set), 0, sizeof set);
}

void futex_wait(std::atomic<int> *word, int expected)
{
    raw::call(SYS_futex, raw::word(word), FUTEX_WAIT_PRIVATE, expected);
}

void futex_wake_all(std::atomic<int> *word)
{
    raw::call(SYS_futex, raw::word(word), FUTEX_WAKE_PRIVATE, INT_MAX);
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

// Reads /proc/self/task/TID/LEAF into text (capacity at least 2) with
// raw calls, ended by a zero; the count of bytes read, or 0 when it cannot
// be read.
long read_task_file(pid_t tid, const char *leaf, char *text, size_t capacity)
{
    char path[64] = "/proc/self/task/";
    char digits[16];
    int n = 0;
    for (pid_t v = tid; v > 0 && n < 15; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    size_t at = std::strlen(path);
    while (n > 0)
        path[at++] = digits[--n];
    path[at++] = '/';
    std::memcpy(path + at, leaf, std::strlen(leaf) + 1);
    const long fd = raw::call(SYS_openat, AT_FDCWD, raw::word(path), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    const long got = raw::call(SYS_read, fd, raw::word(text), static_cast<long>(capacity - 1));
    raw::call(SYS_close, fd);
    if (got <= 0)
        return 0;
    text[got] = '\0';
    return got;
}

// Whether the main thread (the thread group's leader, which stays as a
// zombie while other threads run) has exited.
bool leader_gone(pid_t pid)
{
    char stat[256];
    if (read_task_file(pid, "stat", stat, sizeof stat) == 0)
        return true;
    const char *paren = std::strrchr(stat, ')');
    return paren == nullptr || paren[1] == '\0' || paren[2] == 'Z' || paren[2] == 'X';
}

bool gone(pid_t tid)
{
    if (tid == pid)
        return leader_gone(tid);
    return raw::call(SYS_tgkill, pid, tid, 0) == -ESRCH;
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
            raw::call(SYS_sched_yield);
        } else {
            timespec pause{0, 50000};
            raw::call(SYS_nanosleep, raw::word(&pause), 0);
        }
    }
    errno = saved;
    gone_tid = 0;
}

[[noreturn]] void stop(int status)
{
    raw::call(SYS_exit_group, status);
    __builtin_unreachable();
}

// The signals that thread tid blocks (bit n - 1 for signal n), from the
// SigBlk line of its status; false when it cannot be read.
bool blocked_by(pid_t tid, unsigned long long *mask)
{
    char status[4096];
    if (read_task_file(tid, "status", status, sizeof status) == 0)
        return false;
    const char *line = std::strstr(status, "\nSigBlk:");
    if (line == nullptr)
        return false;
    const char *at = line + std::strlen("\nSigBlk:");
    while (*at == '\t' || *at == ' ')
        at++;
    unsigned long long value = 0;
    int digits = 0;
    for (;; at++, digits++) {
        const char c = *at;
        if (c >= '0' && c <= '9')
            value = value << 4 | static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            value = value << 4 | static_cast<unsigned>(c - 'a' + 10);
        else
            break;
    }
    *mask = value;
    return digits > 0;
}

} // namespace

int signal_takers(int number, int *among, bool *unknown)
{
    *unknown = false;
    int n = 0;
    for (int i = 0; i < core::core.threads && i < max_threads; i++) {
        const core::Slot &s = core::core.slots[i];
        if (!s.live)
            continue;
        const int tid = tids[i].load();
        unsigned long long mask = 0;
        if (s.op == Op::Start || tid == 0) {
            mask = start_masks[i];
            if (!start_mask_known[i]) {
                *unknown = true;
                continue;
            }
        } else if (!blocked_by(tid, &mask)) {
            *unknown = true;
            continue;
        }
        if ((mask >> (number - 1) & 1ULL) == 0)
            among[n++] = i;
    }
    return n;
}

void start(const Settings &settings, const Reporter &reporter)
{
    pid = static_cast<pid_t>(raw::call(SYS_getpid));
    tids[0].store(pid);
    core::begin(settings, reporter, stop);
    turn.store(0);
}

void inherit_mask(int index)
{
    if (index <= 0 || index >= max_threads)
        return;
    unsigned long long set = 0;
    start_mask_known[index] = raw::call(SYS_rt_sigprocmask, SIG_BLOCK, 0, raw::word(&set), sizeof set) == 0;
    start_masks[index] = set;
}

void started(int index)
{
    if (index >= max_threads)
        return;
    probe::mark_in_probe(); // a handler here must not take a point
    tids[index].store(static_cast<int>(raw::call(SYS_gettid)));
    wait_for_turn(index);
    wait_until_gone();
    core::resume(index);
    probe::unmark_in_probe();
    // A signal held for it before it began: its handler runs first thing.
    bool broken_in = false;
    for (int number = take_signal(index, &broken_in); number != 0; number = take_signal(index, &broken_in))
        probe::deliver_signal(number);
}

namespace
{

// Whether each thread's wait at its last point ended for a signal alone.
bool interrupted_at[max_threads];

// One turn at a point: returns once self holds the turn, with the signal
// that it is to take there (0: none).
int turn_at(int self, Op op, const char *call, int target, long long due, bool *interrupted)
{
    // A handler that interrupts the core's work, or the wait for the turn,
    // must not take a point of its own. The mark ends before an
    // asynchronous cancellation can strike, which unwinds past it.
    probe::mark_in_probe();
    const int next = core::arrive(self, op, call, target, due);
    if (next != self) {
        mask_cancel(SIG_BLOCK);
        hand_to(next);
        wait_for_turn(self);
    }
    wait_until_gone();
    core::resume(self);
    const int number = take_signal(self, interrupted);
    probe::unmark_in_probe();
    if (next != self) {
        if (async_cancel_strikes(self))
            unwinds(self);
        mask_cancel(SIG_UNBLOCK); // a pending asynchronous request strikes here
    }
    return number;
}

// Whether a wait of this kind, ended by a signal whose handler ran,
// returns EINTR (a semaphore wait, a sleep) rather than goes on waiting.
bool ends_at_a_signal(Op op)
{
    return op == Op::Semaphore || op == Op::Sleep;
}

} // namespace

void point(int self, Op op, const char *call, int target, long long due)
{
    if (self >= max_threads)
        return;
    interrupted_at[self] = false;
    for (;;) {
        bool broken_in = false;
        const int number = turn_at(self, op, call, target, due, &broken_in);
        if (number == 0)
            return;
        // The handler runs here, on this thread's own stack, while it
        // holds the turn; its calls take points of their own.
        const bool handled = probe::deliver_signal(number);
        if (op == Op::Go || op == Op::Yield || op == Op::Start)
            return;
        if (handled && broken_in && ends_at_a_signal(op)) {
            interrupted_at[self] = true;
            return;
        }
        // What the handler did may change what the wait finds: it begins
        // again at the same point.
    }
}

bool interrupted(int self)
{
    if (self >= max_threads || !interrupted_at[self])
        return false;
    interrupted_at[self] = false;
    return true;
}

void ended(int self)
{
    if (self >= max_threads)
        return;
    // A signal still held for it when it ends never reaches it, where the
    // kernel would have delivered it while it ran.
    bool broken_in = false;
    for (int number = take_signal(self, &broken_in); number != 0; number = take_signal(self, &broken_in))
        probe::note_undelivered(number);
    probe::mark_in_probe();
    const int next = core::leave(self);
    gone_tid = tids[self].load();
    hand_to(next);
    probe::unmark_in_probe();
}

const void *turn_word()
{
    return &turn;
}

namespace
{

// The threads created so far that have not given their kernel id yet: one
// just created may not have reached its first moment.
int without_ids()
{
    int n = 0;
    for (int i = 1; i < core::core.threads && i < max_threads; i++)
        n += tids[i].load() == 0 ? 1 : 0;
    return n;
}

bool known(int tid)
{
    for (int i = 0; i < core::core.threads && i < max_threads; i++)
        if (tids[i].load() == tid)
            return true;
    return false;
}

// A directory entry of getdents64, as the kernel lays it out: only its
// length and its name are read, the rest holds their places.
struct Entry {
    unsigned long long ino; // cppcheck-suppress unusedStructMember
    long long off;          // cppcheck-suppress unusedStructMember
    unsigned short reclen;
    unsigned char type; // cppcheck-suppress unusedStructMember
    char name[1];       // cppcheck-suppress unusedStructMember
};

// The number that a task's directory is named by, or 0 for another name.
int number_of(const char *name)
{
    int n = 0;
    for (; *name != '\0'; name++) {
        if (*name < '0' || *name > '9')
            return 0;
        n = n * 10 + (*name - '0');
    }
    return n;
}

} // namespace

int unknown_thread()
{
    if (raw::call(SYS_getpid) != pid)
        return 0;
    // A task that no id names is a thread created but not yet begun, or a
    // stranger: there is one of the latter when they outnumber the former.
    const int unnamed = without_ids();
    int strangers = 0;
    const long fd =
        raw::call(SYS_openat, AT_FDCWD, raw::word("/proc/self/task"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    alignas(8) char buffer[4096]{};
    int found = 0;
    for (;;) {
        const long got = raw::call(SYS_getdents64, fd, raw::word(buffer), sizeof buffer);
        if (got <= 0)
            break;
        for (long at = 0; at < got;) {
            Entry entry{};
            std::memcpy(&entry, buffer + at, offsetof(Entry, name));
            const int tid = number_of(buffer + at + offsetof(Entry, name));
            if (tid != 0 && !known(tid)) {
                strangers++;
                found = tid;
            }
            if (entry.reclen == 0)
                break;
            at += entry.reclen;
        }
    }
    raw::call(SYS_close, fd);
    return strangers > unnamed ? found : 0;
}

} // namespace sched
