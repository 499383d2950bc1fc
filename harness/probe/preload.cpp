// probe: a library that the tests and tools preload into a program
// (LD_PRELOAD) to make thread calls fail on purpose, to stir up the
// schedule, to trace the calls that decide where a thread is cancelled, and
// to record everything that each thread does for the timeline tool.
//
// It is controlled by environment variables that only it reads:
//
//   PROBE_FAIL=call:n:error[,call:n:error...]
//       The n-th call (counting from 1) that the program itself makes to
//       call fails with error, a number such as 11 for EAGAIN. call is one
//       of pthread_create, pthread_join, pthread_attr_init, pthread_cancel,
//       and, in the probe-malloc build only, malloc. The failing call does
//       nothing else and leaves errno at EDOM, which no thread call reports,
//       so a report that names errno instead of the returned error shows.
//   PROBE_MALLOC_SIZE=bytes
//       With a malloc fault: only mallocs of this size made on a thread
//       other than the main thread are counted.
//   PROBE_SEED=number
//       Perturb the schedule: after each pthread_create in the creating
//       thread, and at the start of each new thread, wait a random short
//       time. Each thread draws from a stream of its own, derived from the
//       seed and the thread's index, so the seed alone fixes the delays of
//       a run, and no two threads or seeds share a stream.
//   PROBE_DELAY=spin|yield|sleep|mix   (default mix)
//   PROBE_MAX_DELAY_US=microseconds    (default 200)
//   PROBE_TRACE=path
//       Append one line per traced event to this file:
//       "<monotonic ns> <thread> <event> <call> [value]", where thread is
//       "main" or "w1", "w2", ... in order of creation, and event is
//       "enter" or "return" (or "start" and "end" for a worker routine).
//       A call that is cancelled, or that ends the thread, has no return.
//   PROBE_RECORD=path  or  PROBE_RECORD=fd:N
//       Record every wrapped call, every line handed to puts, printf or
//       perror, every injected delay, and how each thread and the process
//       ended, one line per event, into a regular file: the one at path
//       (created afresh), or the one open as descriptor N. Each line reads
//       "<monotonic ns> <thread> <event> <subject> [key=value]...
//       [text=<bytes>]": see harness/recording.h for the events and their
//       fields. The text is the last field; bytes below 0x20 or above 0x7E,
//       and the backslash, are written as \xHH.
//
//   PROBE_SCHEDULER=timed|free
//       Run the program under the controlled scheduler (scheduler.h): one
//       thread at a time, from one scheduling point to the next, in virtual
//       time. The record's times are then virtual nanoseconds, and it holds
//       every choice ("choose"), and a deadlock's waits. timed: a sleep ends
//       when the virtual clock reaches its due time; free: a sleeping thread
//       may wake at any choice. PROBE_SEED is refused in this mode.
//   PROBE_SCHEDULE=text
//       With PROBE_SCHEDULER: the thread to choose at each choice, in order
//       ("w1 main w2*2": w2*2 is w2 twice).
//   PROBE_SPURIOUS=N
//       With PROBE_SCHEDULER: each thread's condition waits may wake up to N
//       times in all unsignalled, each a choice beside a thread that can go
//       (default 0).
//   PROBE_THEN=first|random:SEED|pct:SEED:DEPTH:STEPS
//       With PROBE_SCHEDULER: what chooses beyond the schedule. first (the
//       default) keeps the current thread while it can go, else takes the
//       lowest-numbered thread that can; random is uniform among the threads
//       that can go; pct is PCT's random priorities with DEPTH - 1 priority
//       change points among the first STEPS choices.
//
// None of this adds a cancellation point to the program, allocates memory
// or writes through a stream: the trace and the record are formatted into
// buffers on the stack and written with one raw write system call per
// event, and a sleeping delay runs with cancellation disabled.

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "harness/probe/calls.h"
#include "harness/probe/mix.h"
#include "harness/probe/wire.h"
#include "scheduler.h"

#ifdef PROBE_WITH_MALLOC
// glibc's own allocator, under the name that glibc gives it.
extern "C" void *__libc_malloc(size_t size); // NOLINT(bugprone-reserved-identifier)
#endif

namespace
{

// Sizes of the probe's fixed tables and buffers.
constexpr int max_faults = 16;             // entries of PROBE_FAIL
constexpr int max_program_ranges = 16;     // executable segments of the program
constexpr int max_threads = 256;           // threads whose handle is kept, to name them
constexpr size_t trace_line_size = 160;    // one line of PROBE_TRACE
constexpr size_t record_line_size = 1024;  // one line of PROBE_RECORD
constexpr size_t recorded_text_size = 256; // bytes of a printed line kept in the record
constexpr long default_max_delay_us = 200;

// glibc's buffering flags in FILE::_flags (libio.h, not installed).
constexpr int stream_unbuffered = 0x0002;
constexpr int stream_line_buffered = 0x0200;

using wire::Call;
using wire::CallInfo;
using wire::calls;
using wire::failing_calls;
using namespace wire; // the Call enum's names: CREATE, JOIN, ...

// Everything global here is constant-initialised, so it is set before the
// constructor below runs, whatever the order of initialisers.
struct Fault {
    Call call = CREATE;
    long nth = 0;
    int error = 0;
};

enum class Delay { Spin, Yield, Sleep, Mix, COUNT };
const char *const delay_names[] = {"spin", "yield", "sleep", "mix"};
static_assert(sizeof delay_names / sizeof delay_names[0] == static_cast<int>(Delay::COUNT),
              "one name per Delay, in its order");

struct Config {
    Fault faults[max_faults];
    int fault_count = 0;
    size_t malloc_size = 0;
    bool perturb = false;
    uint64_t seed = 0;
    Delay delay = Delay::Mix;
    long max_delay_ns = default_max_delay_us * 1000;
    int trace_fd = -1;
    int record_fd = -1;
};

Config config;
std::atomic<long> call_counts[failing_calls];
std::atomic<int> workers_created{0};

// The handle of each thread by index (0: main), so that a call naming a
// thread can be recorded with the thread's name.
std::atomic<unsigned long> handles[max_threads];

// Address ranges of the program's own code, so that only calls made by the
// program count (not those of a sanitizer runtime or of libc itself).
struct Range {
    uintptr_t lo, hi;
};
Range program_ranges[max_program_ranges];
int program_range_count = 0;

// Per thread: its index (0: main), its random stream, the wrapped call it
// is inside (for a thread cancelled there), and how it is ending.
__attribute__((tls_model("initial-exec"))) thread_local int thread_index = 0;
__attribute__((tls_model("initial-exec"))) thread_local uint64_t rng = 0;
__attribute__((tls_model("initial-exec"))) thread_local int current_call = -1;
__attribute__((tls_model("initial-exec"))) thread_local bool exiting = false;
__attribute__((tls_model("initial-exec"))) thread_local bool called_exit = false;
__attribute__((tls_model("initial-exec"))) thread_local int exit_status = 0;
// main, or a thread that the probe's trampoline started: a new thread runs
// a sanitizer's code before the trampoline (its own pthread_attr_init, at
// any moment, even while main waits in a join), and a runtime may start a
// thread of its own. Their calls are none of the program's: they are
// neither traced nor recorded, rather than shown as main's.
__attribute__((tls_model("initial-exec"))) thread_local bool known_thread = false;
// Inside a wrapped call that the program did not make itself, under the
// scheduler: nothing of it is recorded, since its thread may not hold the
// turn.
__attribute__((tls_model("initial-exec"))) thread_local int quiet = 0;
// Inside a routine of the program's that the C library calls back (the
// routine of a pthread_once): a call made from the C library's frame, as a
// tail call at the routine's end makes it, is still the program's.
__attribute__((tls_model("initial-exec"))) thread_local int in_callback = 0;

// The functions that the wrappers forward to.
struct Real {
    int (*create)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    int (*join)(pthread_t, void **);
    int (*detach)(pthread_t);
    int (*attr_init)(pthread_attr_t *);
    int (*attr_setdetachstate)(pthread_attr_t *, int);
    int (*cancel)(pthread_t);
    int (*setcancelstate)(int, int *);
    int (*setcanceltype)(int, int *);
    void (*thread_exit)(void *);
    int (*nanosleep)(const timespec *, timespec *);
    int (*clock_nanosleep)(clockid_t, int, const timespec *, timespec *);
    int (*puts)(const char *);
    int (*vprintf)(const char *, va_list);
    void (*perror)(const char *);
    void (*flockfile)(FILE *);
    void (*funlockfile)(FILE *);
    void (*exit)(int);
    void (*testcancel)();
};
Real real;

template <typename F> void look_up(F &f, const char *name)
{
    void *found = dlsym(RTLD_NEXT, name);
    if (found == nullptr) {
        const char msg[] = "probe: a wrapped function cannot be found\n";
        syscall(SYS_write, 2, msg, sizeof msg - 1);
        _exit(125);
    }
    f = reinterpret_cast<F>(found);
}

int record_range(dl_phdr_info *info, size_t /*size*/, void * /*data*/)
{
    // The first object listed is the program itself.
    for (int i = 0; i < info->dlpi_phnum && program_range_count < max_program_ranges; i++) {
        const auto &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
            uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
            program_ranges[program_range_count++] = {lo, lo + ph.p_memsz};
        }
    }
    return 1; // stop after the first object
}

bool from_program(const void *return_address)
{
    if (in_callback > 0)
        return true;
    auto a = reinterpret_cast<uintptr_t>(return_address);
    for (int i = 0; i < program_range_count; i++)
        if (a >= program_ranges[i].lo && a < program_ranges[i].hi)
            return true;
    return false;
}

// A call that is a scheduling point: one that the program itself makes,
// under the scheduler.
bool scheduled(const void *caller)
{
    return sched::on() && from_program(caller);
}

// For as long as it lives, nothing is recorded of a wrapped call that the
// program did not make itself, under the scheduler.
class Quiet
{
  public:
    explicit Quiet(const void *caller) : on_(sched::on() && !from_program(caller))
    {
        if (on_)
            quiet++;
    }
    Quiet(const Quiet &) = delete;
    Quiet &operator=(const Quiet &) = delete;
    ~Quiet()
    {
        if (on_)
            quiet--;
    }

  private:
    bool on_;
};

long parse_long(const char *s, long fallback)
{
    if (s == nullptr || *s == '\0')
        return fallback;
    char *end = nullptr;
    long v = std::strtol(s, &end, 10);
    return (end != nullptr && *end == '\0') ? v : fallback;
}

void parse_faults(const char *list)
{
    // call:n:error, separated by commas.
    while (list != nullptr && *list != '\0' && config.fault_count < max_faults) {
        const char *colon = std::strchr(list, ':');
        if (colon == nullptr)
            return;
        size_t len = static_cast<size_t>(colon - list);
        int call = -1;
        for (int c = 0; c < failing_calls; c++)
            if (std::strlen(calls[c].name) == len && std::strncmp(list, calls[c].name, len) == 0)
                call = c;
        char *end = nullptr;
        long nth = std::strtol(colon + 1, &end, 10);
        if (end == nullptr || *end != ':')
            return;
        long error = std::strtol(end + 1, &end, 10);
        if (call >= 0)
            config.faults[config.fault_count++] = {static_cast<Call>(call), nth, static_cast<int>(error)};
        list = (*end == ',') ? end + 1 : nullptr;
    }
}

long long now_ns()
{
    timespec ts{};
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The time of a recorded event: virtual under the scheduler.
long long record_time()
{
    return sched::on() ? sched::now() : now_ns();
}

// One line of the trace or the record, formatted in place.
class Line
{
  public:
    Line &add(char c)
    {
        if (size_ < sizeof buffer_)
            buffer_[size_++] = c;
        return *this;
    }
    Line &add(const char *s)
    {
        while (*s != '\0')
            add(*s++);
        return *this;
    }
    Line &number(long long v)
    {
        char digits[24];
        int n = 0;
        unsigned long long u =
            v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        do {
            digits[n++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u != 0);
        if (v < 0)
            add('-');
        while (n > 0)
            add(digits[--n]);
        return *this;
    }
    Line &hex(uintptr_t v)
    {
        add("0x");
        int shift = 60;
        while (shift > 0 && ((v >> shift) & 0xF) == 0)
            shift -= 4;
        for (; shift >= 0; shift -= 4)
            add("0123456789abcdef"[(v >> shift) & 0xF]);
        return *this;
    }
    Line &thread(int index)
    {
        if (index == 0)
            return add("main");
        return add('w').number(index);
    }
    // Bytes that cannot stand as they are in a line of words: \xHH.
    Line &escaped(const char *s, size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            auto c = static_cast<unsigned char>(s[i]);
            if (c < 0x20 || c > 0x7E || c == '\\')
                add('\\').add('x').add("0123456789ABCDEF"[c >> 4]).add("0123456789ABCDEF"[c & 0xF]);
            else
                add(static_cast<char>(c));
        }
        return *this;
    }
    // Writes the line with one system call; errno is left as it was.
    void write_to(int fd)
    {
        if (size_ == sizeof buffer_)
            buffer_[size_ - 1] = '\n'; // cut short, still one line
        else
            add('\n');
        int saved = errno;
        syscall(SYS_write, fd, buffer_, size_);
        errno = saved;
    }

  private:
    char buffer_[record_line_size]{};
    size_t size_ = 0;
};

// The legacy trace: "<ns> <thread> <event> <call> [value]".
void trace(const char *event, const char *call, long value = 0, bool with_value = false)
{
    if (config.trace_fd < 0 || !known_thread)
        return;
    char line[trace_line_size];
    char who[16];
    if (thread_index == 0)
        std::snprintf(who, sizeof who, "main");
    else
        std::snprintf(who, sizeof who, "w%d", thread_index);
    int n = with_value
                ? std::snprintf(line, sizeof line, "%lld %s %s %s %ld\n", now_ns(), who, event, call, value)
                : std::snprintf(line, sizeof line, "%lld %s %s %s\n", now_ns(), who, event, call);
    if (n > 0) {
        int saved = errno;
        syscall(SYS_write, config.trace_fd, line, static_cast<size_t>(n));
        errno = saved;
    }
}

// The fields of one recorded event: a few key=value pairs and an optional
// text, kept by pointer until the line is written.
class Fields
{
  public:
    Fields &number(const char *key, long long v) { return put(key, Kind::Number, v, nullptr); }
    Fields &pointer(const char *key, const void *p)
    {
        return put(key, Kind::Pointer, static_cast<long long>(reinterpret_cast<uintptr_t>(p)), nullptr);
    }
    Fields &thread(const char *key, int index) { return put(key, Kind::Thread, index, nullptr); }
    Fields &word(const char *key, const char *w) { return put(key, Kind::Word, 0, w); }
    Fields &merge(const Fields &other)
    {
        for (int i = 0; i < other.count_; i++)
            put(other.fields_[i].key, other.fields_[i].kind, other.fields_[i].value, other.fields_[i].word);
        return *this;
    }
    Fields &text(const char *t, size_t n)
    {
        text_ = t;
        text_size_ = n;
        return *this;
    }

    void append_to(Line &line) const
    {
        for (int i = 0; i < count_; i++) {
            const Field &f = fields_[i];
            line.add(' ').add(f.key).add('=');
            switch (f.kind) {
            case Kind::Number:
                line.number(f.value);
                break;
            case Kind::Pointer:
                line.hex(static_cast<uintptr_t>(f.value));
                break;
            case Kind::Thread:
                if (f.value < 0)
                    line.add('?');
                else
                    line.thread(static_cast<int>(f.value));
                break;
            case Kind::Word:
                line.add(f.word);
                break;
            }
        }
        if (text_ != nullptr)
            line.add(" text=").escaped(text_, text_size_);
    }

  private:
    enum class Kind { Number, Pointer, Thread, Word };
    struct Field {
        const char *key;
        Kind kind;
        long long value;
        const char *word;
    };
    static constexpr int max_fields = 6;

    Fields &put(const char *key, Kind kind, long long value, const char *word)
    {
        if (count_ < max_fields)
            fields_[count_++] = {key, kind, value, word};
        return *this;
    }

    Field fields_[max_fields]{};
    int count_ = 0;
    const char *text_ = nullptr;
    size_t text_size_ = 0;
};

bool recording()
{
    return config.record_fd >= 0;
}

void record(const char *event, const char *subject, const Fields &fields = Fields())
{
    if (!recording() || !known_thread || quiet > 0)
        return;
    Line line;
    line.number(record_time()).add(' ').thread(thread_index).add(' ').add(event).add(' ').add(subject);
    fields.append_to(line);
    line.write_to(config.record_fd);
}

// The synchronisation objects, named by kind in order of first use: m1,
// c1, s1, b1, rw1, o1. An address used again after a destroy (or an init)
// is a new object. The table holds max_objects; one more is recorded as
// "?", and under the scheduler ends the run, which could not model it.
using Kind = wire::ObjectKind;

struct Object {
    std::atomic<uintptr_t> address{0};
    Kind kind = Kind::Mutex;
    bool gone = false;
    char name[16]{};
};

Object objects[sched::max_objects];
int object_count = 0;
int kind_counts[static_cast<int>(Kind::COUNT)] = {};
std::atomic_flag objects_lock = ATOMIC_FLAG_INIT;

// A lock of the probe's own, for the table: no call that it wraps.
class TableLock
{
  public:
    TableLock()
    {
        while (objects_lock.test_and_set(std::memory_order_acquire))
            sched_yield();
    }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
    ~TableLock() { objects_lock.clear(std::memory_order_release); }
};

const char *object_name(int index)
{
    return index >= 0 && index < sched::max_objects ? objects[index].name : "?";
}

int find_object(const void *address, Kind kind)
{
    const auto a = reinterpret_cast<uintptr_t>(address);
    for (int i = object_count - 1; i >= 0; i--)
        if (objects[i].address.load(std::memory_order_relaxed) == a && objects[i].kind == kind &&
            !objects[i].gone)
            return i;
    return -1;
}

[[noreturn]] void refuse(const char *why);
void registered(int index, Kind kind, const void *address);

// The object at address, named on first use; -1 when the table is full.
int object_of(const void *address, Kind kind)
{
    TableLock lock;
    int found = find_object(address, kind);
    if (found >= 0)
        return found;
    if (object_count >= sched::max_objects) {
        if (sched::on())
            refuse("more than 256 mutexes, conditions, semaphores, barriers, read-write locks and once "
                   "controls: the scheduler cannot model them");
        return -1;
    }
    const int index = object_count++;
    Object &o = objects[index];
    o.address.store(reinterpret_cast<uintptr_t>(address), std::memory_order_relaxed);
    o.kind = kind;
    const int number = ++kind_counts[static_cast<int>(kind)];
    std::snprintf(o.name, sizeof o.name, "%s%d", kind_prefix[static_cast<int>(kind)], number);
    registered(index, kind, address);
    return index;
}

// The object's life at address has ended: the next use is a new object.
void forget_object(const void *address, Kind kind)
{
    TableLock lock;
    const int found = find_object(address, kind);
    if (found >= 0)
        objects[found].gone = true;
}

// What the scheduler is told of an object when it is first seen.
void registered(int index, Kind kind, const void *address)
{
    if (!sched::on())
        return;
    if (kind == Kind::Mutex) {
        const auto *m = static_cast<const pthread_mutex_t *>(address);
        const int type = m->__data.__kind;
        if ((type & 0x70) != 0) // robust, priority inheritance or protection
            refuse("robust and priority-inheritance mutexes are not modelled by the scheduler");
        const int base = type & 3;
        sched::mutex_kind(index, base == PTHREAD_MUTEX_RECURSIVE    ? sched::MutexKind::Recursive
                                 : base == PTHREAD_MUTEX_ERRORCHECK ? sched::MutexKind::ErrorCheck
                                                                    : sched::MutexKind::Normal);
    } else if (kind == Kind::Semaphore) {
        int value = 0;
        sem_getvalue(const_cast<sem_t *>(static_cast<const sem_t *>(address)), &value);
        sched::semaphore_value(index, value);
    }
}

// What the scheduler reports, in the record:
//   choose CHOSEN at=K among=T1,T2,...      a choice, by the thread at the point
//   deadlock process                        no thread can go, then for each thread:
//   waits CALL [for=THREAD] [object=STREAM] what it waits for
//   mismatch schedule at=K wanted=T among=  the schedule names a thread that cannot go
Line &thread_list(Line &line, const int *threads, int count)
{
    for (int k = 0; k < count; k++) {
        if (k > 0)
            line.add(',');
        line.thread(threads[k]);
    }
    return line;
}

void report_choice(int from, sched::Choice kind, int chosen, int at, const int *among, int count,
                   bool spurious)
{
    if (!recording())
        return;
    Line line;
    line.number(record_time()).add(' ').thread(from).add(" choose ").thread(chosen);
    line.add(" at=").number(at).add(" among=");
    thread_list(line, among, count);
    if (kind == sched::Choice::Signal)
        line.add(" kind=signal");
    if (spurious)
        line.add(" spurious=yes");
    line.write_to(config.record_fd);
}

void report_deadlock(int from)
{
    if (!recording())
        return;
    Line line;
    line.number(record_time()).add(' ').thread(from).add(" deadlock process");
    line.write_to(config.record_fd);
}

const char *stream_name(int stream)
{
    return stream == 0 ? "stdout" : stream == 1 ? "stderr" : "other";
}

void report_waiting(int thread, const char *call, sched::Op op, int target, int holder)
{
    if (!recording())
        return;
    Line line;
    line.number(record_time()).add(' ').thread(thread).add(" waits ").add(call);
    if (op == sched::Op::Join)
        line.add(" for=").thread(target);
    if (op == sched::Op::Lock)
        line.add(" object=").add(stream_name(target));
    if (op >= sched::Op::Mutex)
        line.add(" object=").add(object_name(target));
    if (op != sched::Op::Join && holder >= 0)
        line.add(" for=").thread(holder);
    line.write_to(config.record_fd);
}

void report_mismatch(int from, sched::Choice kind, int at, int wanted, const int *among, int count)
{
    const bool signal = (wanted & sched::signal_entry) != 0;
    const int thread = wanted & ~sched::signal_entry;
    if (recording()) {
        Line line;
        line.number(record_time()).add(' ').thread(from).add(" mismatch schedule at=").number(at);
        line.add(" wanted=");
        if (signal)
            line.add('>');
        line.thread(thread).add(" among=");
        thread_list(line, among, count);
        if (kind == sched::Choice::Signal)
            line.add(" kind=signal");
        line.write_to(config.record_fd);
    }
    Line message;
    message.add("probe: the schedule names ");
    if (signal)
        message.add("a signal waking ");
    message.thread(thread).add(" at choice ").number(at + 1);
    if (kind == sched::Choice::Signal) {
        message.add(", where a signal chooses the waiter it wakes, among ");
        thread_list(message, among, count).add(" (written >");
        message.thread(among[0]).add(')');
    } else {
        message.add(", where only ");
        thread_list(message, among, count).add(" can go");
    }
    message.write_to(2);
}

// The streams whose lock the scheduler tracks: stdout, stderr, then any
// other in order of first use.
FILE *tracked_streams[sched::max_streams];

int stream_index(FILE *stream)
{
    if (stream == stdout)
        return 0;
    if (stream == stderr)
        return 1;
    for (int i = 2; i < sched::max_streams; i++) {
        if (tracked_streams[i] == stream)
            return i;
        if (tracked_streams[i] == nullptr) {
            tracked_streams[i] = stream;
            return i;
        }
    }
    return sched::max_streams - 1;
}

// The index of the thread with this handle, or -1 for one the probe did
// not see start. The latest thread wins, since glibc reuses handles.
int index_of(pthread_t thread)
{
    int last = workers_created.load();
    if (last >= max_threads)
        last = max_threads - 1;
    for (int i = last; i >= 0; i--)
        if (handles[i].load(std::memory_order_relaxed) == static_cast<unsigned long>(thread))
            return i;
    return -1;
}

// The two halves of every wrapped call: the entry (traced with the call's
// first argument where the trace wants it, and recorded with its details)
// and the return (traced with the result, recorded with its details).
// In between, the thread is marked as inside the call, so that a thread
// cancelled there is recorded as such.
int enter(Call call, const Fields &details, long first_argument = 0)
{
    const CallInfo &info = calls[call];
    if (info.traced)
        trace("enter", info.name, first_argument, info.enter_value);
    record("enter", info.name, details);
    int outer = current_call;
    current_call = call;
    return outer;
}

void leave(Call call, int outer, long result, const Fields &details)
{
    const CallInfo &info = calls[call];
    current_call = outer;
    if (info.traced)
        trace("return", info.name, result, true);
    record("return", info.name, details);
}

// Returns the fault that this call is to suffer, or null to let it through.
const Fault *fault_for(Call call, const void *return_address)
{
    if (config.fault_count == 0 || !from_program(return_address))
        return nullptr;
    long nth = ++call_counts[call];
    for (int i = 0; i < config.fault_count; i++)
        if (config.faults[i].call == call && config.faults[i].nth == nth)
            return &config.faults[i];
    return nullptr;
}

// What a wrapped call is at its scheduling point: whether it is one, and
// what it may wait for there.
struct Point {
    bool is_point = true;
    sched::Op op = sched::Op::Go;
    int target = 0;
};
constexpr Point no_point{false, sched::Op::Go, 0};

// The pattern of the thread calls that return an error number: entry, the
// scheduling point, a fault if one is due (the call then does nothing and
// leaves errno at EDOM), else the real call, which fills in the details of
// its return.
template <typename Body>
int guarded(Call call, const void *caller, const Fields &entry, long first_argument, Point point, Body body)
{
    Quiet quiet_call(caller);
    int outer = enter(call, entry, first_argument);
    if (point.is_point && scheduled(caller))
        sched::point(thread_index, point.op, calls[call].name, point.target);
    Fields details;
    int rc = 0;
    if (const Fault *fault = fault_for(call, caller)) {
        errno = EDOM;
        rc = fault->error;
        details.word("injected", "yes");
    } else {
        rc = body(details);
    }
    Fields result;
    result.number("rc", rc).merge(details);
    leave(call, outer, rc, result);
    return rc;
}

// The start of thread index's stream for a seed.
uint64_t stream_start(uint64_t seed, int index)
{
    using mixer::golden_gamma;
    using mixer::mix;
    return mix(mix(seed + golden_gamma) ^ (static_cast<uint64_t>(index) + golden_gamma));
}

uint64_t next_random()
{
    return mixer::next(rng);
}

void perturb()
{
    if (!config.perturb || config.max_delay_ns <= 0)
        return;
    long ns = static_cast<long>(next_random() % static_cast<uint64_t>(config.max_delay_ns + 1));
    Delay delay = config.delay;
    if (delay == Delay::Mix)
        delay = static_cast<Delay>(next_random() % 3);
    Fields details;
    details.word("kind", delay_names[static_cast<int>(delay)]);
    if (delay != Delay::Yield)
        details.number("ns", ns);
    int outer = enter(DELAY, details);
    switch (delay) {
    case Delay::Spin: {
        long long until = now_ns() + ns;
        while (now_ns() < until) {
        }
        break;
    }
    case Delay::Yield:
        sched_yield();
        break;
    case Delay::Sleep: {
        // nanosleep is a cancellation point; the program must not gain one.
        int old = 0;
        real.setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
        timespec ts{ns / 1000000000L, ns % 1000000000L};
        real.nanosleep(&ts, nullptr);
        real.setcancelstate(old, nullptr);
        break;
    }
    case Delay::Mix:
    case Delay::COUNT:
        break;
    }
    current_call = outer;
    record("return", calls[DELAY].name);
}

// The stdout state that shows where a line's bytes went: how many wait in
// its buffer, and how it is buffered.
long waiting(FILE *stream)
{
    if (stream->_IO_write_base == nullptr)
        return 0;
    return static_cast<long>(stream->_IO_write_ptr - stream->_IO_write_base);
}

const char *buffering(FILE *stream)
{
    if ((stream->_flags & stream_unbuffered) != 0)
        return "none";
    if ((stream->_flags & stream_line_buffered) != 0)
        return "line";
    return "full";
}

// Holds a stream's lock for the wrapper of a call that writes to it, so
// that what waits in the buffer before and after the call is this thread's
// doing; released also when the thread is cancelled inside the call.
class StreamLock
{
  public:
    explicit StreamLock(FILE *stream) : stream_(stream) { real.flockfile(stream_); }
    StreamLock(const StreamLock &) = delete;
    StreamLock &operator=(const StreamLock &) = delete;
    ~StreamLock() { real.funlockfile(stream_); }

  private:
    FILE *stream_;
};

// A line handed to puts, printf or perror: its text on entry; on return,
// what the call returned, how many of its bytes left the program inside
// the call, and how many wait in the buffer.
// Under the scheduler the call is a point first, which waits while another
// thread holds the stream's lock; the lock is taken only once the turn is
// given.
template <typename Body>
int printed(Call call, const void *caller, FILE *stream, const char *text, size_t size, bool cut, Body body)
{
    Quiet quiet_call(caller);
    Fields entry;
    entry.word("stream", stream == stdout ? "stdout" : "stderr");
    if (cut)
        entry.word("cut", "yes");
    entry.text(text, size);
    const bool point = scheduled(caller);
    if (!recording() || quiet > 0) {
        if (point)
            sched::point(thread_index, sched::Op::Lock, calls[call].name, stream_index(stream));
        return body();
    }
    int outer = enter(call, entry);
    if (point)
        sched::point(thread_index, sched::Op::Lock, calls[call].name, stream_index(stream));
    StreamLock lock(stream);
    const long before = waiting(stream);
    int rc = body();
    const long after = waiting(stream);
    const long flushed = before + static_cast<long>(size) - after;
    current_call = outer;
    Fields result;
    result.number("rc", rc)
        .number("bytes", static_cast<long long>(size))
        .number("flushed", flushed < 0 ? 0 : flushed)
        .number("pending", after)
        .word("buffering", buffering(stream));
    record("return", calls[call].name, result);
    return rc;
}

// At exit, in the thread that ends the process, before the exit-time flush
// of the streams.
void on_process_exit()
{
    // The return from main is a scheduling point; an exit call was one
    // already, and a last thread to end has left the schedule.
    if (sched::on() && thread_index == 0 && !called_exit && !exiting)
        sched::point(0, sched::Op::Go, "return from main");
    Fields details;
    details.number("pending", waiting(stdout)).word("buffering", buffering(stdout));
    if (called_exit)
        details.word("call", "exit").number("status", exit_status);
    else
        // main returned, or the last thread to finish exiting (main too,
        // after its pthread_exit) ends the process as if by exit(0).
        details.word("call", thread_index == 0 && !exiting ? "return" : "none");
    record("exit", "process", details);
}

struct Start {
    void *(*routine)(void *);
    void *arg;
    int index;
    int creator;
};

// Starts for the first threads, so that creating one allocates nothing.
Start start_slots[max_threads];

// Records how a worker's routine ended. A thread cancelled, or ended by
// pthread_exit, leaves its routine by a forced unwind, which runs this
// object's destructor.
class Ending
{
  public:
    Ending() = default;
    Ending(const Ending &) = delete;
    Ending &operator=(const Ending &) = delete;
    ~Ending()
    {
        if (!returned_ && !exiting) {
            Fields details;
            details.word("how", "cancelled");
            details.word("in", current_call >= 0 ? calls[current_call].name : "?");
            record("end", "thread", details);
        }
        // The unwind, if any, has reached the start of the thread: the turn
        // passes on.
        if (sched::on())
            sched::ended(thread_index);
    }
    void returned(void *result)
    {
        returned_ = true;
        trace("end", "thread");
        Fields details;
        details.word("how", "returned").pointer("result", result);
        record("end", "thread", details);
    }

  private:
    bool returned_ = false;
};

void *trampoline(void *p)
{
    auto *slot = static_cast<Start *>(p);
    Start start = *slot;
    if (slot < start_slots || slot >= start_slots + max_threads)
        std::free(p);
    thread_index = start.index;
    known_thread = true;
    if (start.index < max_threads)
        handles[start.index].store(static_cast<unsigned long>(pthread_self()), std::memory_order_relaxed);
    rng = stream_start(config.seed, start.index);
    if (sched::on())
        sched::started(start.index);
    trace("start", "thread");
    Fields details;
    details.thread("creator", start.creator);
    record("start", "thread", details);
    Ending ending;
    perturb();
    void *result = start.routine(start.arg);
    ending.returned(result);
    return result;
}

void open_record(const char *where)
{
    if (where == nullptr || *where == '\0')
        return;
    if (std::strncmp(where, "fd:", 3) == 0) {
        long fd = parse_long(where + 3, -1);
        struct stat st {
        };
        // A regular file only: a pipe that fills up would block the program.
        if (fd >= 0 && syscall(SYS_fstat, fd, &st) == 0 && S_ISREG(st.st_mode))
            config.record_fd = static_cast<int>(fd);
        return;
    }
    config.record_fd = static_cast<int>(
        syscall(SYS_openat, AT_FDCWD, where, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
}

[[noreturn]] void refuse(const char *why)
{
    Line line;
    line.add("probe: ").add(why);
    line.write_to(2);
    _exit(125);
}

// PROBE_THEN: first, random:SEED or pct:SEED:DEPTH[:STEPS].
bool parse_then(const char *then, sched::Settings &settings)
{
    if (then == nullptr || *then == '\0' || std::strcmp(then, "first") == 0)
        return true;
    char *end = nullptr;
    if (std::strncmp(then, "random:", 7) == 0) {
        settings.rule = sched::Rule::Random;
        settings.seed = std::strtoull(then + 7, &end, 10);
        return end != then + 7 && *end == '\0';
    }
    if (std::strncmp(then, "pct:", 4) != 0)
        return false;
    settings.rule = sched::Rule::Pct;
    settings.seed = std::strtoull(then + 4, &end, 10);
    if (end == then + 4 || *end != ':')
        return false;
    const char *depth = end + 1;
    settings.depth = static_cast<int>(std::strtol(depth, &end, 10));
    if (end == depth || settings.depth < 1)
        return false;
    if (*end == ':') {
        const char *steps = end + 1;
        settings.steps = static_cast<int>(std::strtol(steps, &end, 10));
        if (end == steps || settings.steps < 1)
            return false;
    }
    return *end == '\0';
}

sched::Settings schedule_settings;

void start_scheduler()
{
    const char *timing = std::getenv("PROBE_SCHEDULER");
    if (timing == nullptr || *timing == '\0')
        return;
    sched::Settings &settings = schedule_settings;
    if (std::strcmp(timing, "timed") == 0)
        settings.timing = sched::Timing::Timed;
    else if (std::strcmp(timing, "free") == 0)
        settings.timing = sched::Timing::Free;
    else
        refuse("PROBE_SCHEDULER is neither timed nor free");
    if (config.perturb)
        refuse("PROBE_SEED cannot be used with PROBE_SCHEDULER: the scheduler decides the order itself");
    const char *error = nullptr;
    const int length =
        sched::parse_schedule(std::getenv("PROBE_SCHEDULE"), settings.schedule, sched::max_schedule, &error);
    if (length < 0)
        refuse(error);
    settings.schedule_length = length;
    const long spurious = parse_long(std::getenv("PROBE_SPURIOUS"), 0);
    if (spurious < 0 || spurious > 1000)
        refuse("PROBE_SPURIOUS is not a number of wake-ups from 0 to 1000");
    settings.spurious = static_cast<int>(spurious);
    if (!parse_then(std::getenv("PROBE_THEN"), settings))
        refuse("PROBE_THEN is none of first, random:SEED and pct:SEED:DEPTH[:STEPS]");
    sched::start(settings, {report_choice, report_deadlock, report_waiting, report_mismatch});
}

__attribute__((constructor)) void init()
{
    known_thread = true; // main: the constructor runs in it
    // PROBE_HANDSHAKE=fd:N: the runner's pipe, on which one byte says that
    // the probe was loaded (a static or set-user-ID program never loads
    // it). The pipe is closed and the variable removed, so that no process
    // that the program starts answers on a descriptor that is by then
    // another.
    if (const char *handshake = std::getenv("PROBE_HANDSHAKE"); handshake != nullptr) {
        const long fd = std::strncmp(handshake, "fd:", 3) == 0 ? parse_long(handshake + 3, -1) : -1;
        struct stat st {
        };
        if (fd >= 0 && syscall(SYS_fstat, fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
            syscall(SYS_write, fd, &wire::handshake_byte, 1);
            syscall(SYS_close, fd);
        }
        unsetenv("PROBE_HANDSHAKE"); // NOLINT(concurrency-mt-unsafe): no thread runs yet
    }
    look_up(real.create, "pthread_create");
    look_up(real.join, "pthread_join");
    look_up(real.detach, "pthread_detach");
    look_up(real.attr_init, "pthread_attr_init");
    look_up(real.attr_setdetachstate, "pthread_attr_setdetachstate");
    look_up(real.cancel, "pthread_cancel");
    look_up(real.setcancelstate, "pthread_setcancelstate");
    look_up(real.setcanceltype, "pthread_setcanceltype");
    look_up(real.thread_exit, "pthread_exit");
    look_up(real.nanosleep, "nanosleep");
    look_up(real.clock_nanosleep, "clock_nanosleep");
    look_up(real.puts, "puts");
    look_up(real.vprintf, "vprintf");
    look_up(real.perror, "perror");
    look_up(real.flockfile, "flockfile");
    look_up(real.funlockfile, "funlockfile");
    look_up(real.exit, "exit");
    look_up(real.testcancel, "pthread_testcancel");

    dl_iterate_phdr(record_range, nullptr);
    handles[0].store(static_cast<unsigned long>(pthread_self()), std::memory_order_relaxed);

    parse_faults(std::getenv("PROBE_FAIL"));
    config.malloc_size = static_cast<size_t>(parse_long(std::getenv("PROBE_MALLOC_SIZE"), 0));
    const char *seed = std::getenv("PROBE_SEED");
    if (seed != nullptr && *seed != '\0') {
        config.perturb = true;
        char *end = nullptr;
        unsigned long long value = std::strtoull(seed, &end, 10);
        config.seed = (end != nullptr && *end == '\0') ? value : 1;
    }
    const char *delay = std::getenv("PROBE_DELAY");
    if (delay != nullptr) {
        if (std::strcmp(delay, "spin") == 0)
            config.delay = Delay::Spin;
        else if (std::strcmp(delay, "yield") == 0)
            config.delay = Delay::Yield;
        else if (std::strcmp(delay, "sleep") == 0)
            config.delay = Delay::Sleep;
    }
    config.max_delay_ns = parse_long(std::getenv("PROBE_MAX_DELAY_US"), default_max_delay_us) * 1000;
    const char *trace_path = std::getenv("PROBE_TRACE");
    if (trace_path != nullptr && *trace_path != '\0')
        config.trace_fd = static_cast<int>(
            syscall(SYS_openat, AT_FDCWD, trace_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    open_record(std::getenv("PROBE_RECORD"));
    rng = stream_start(config.seed, 0);
    start_scheduler();

    if (recording()) {
        Fields details;
        details.number("pid", getpid());
        if (sched::on()) {
            const char *then = std::getenv("PROBE_THEN");
            details.word("clock", "virtual")
                .word("timing", schedule_settings.timing == sched::Timing::Free ? "free" : "timed")
                .word("then", then != nullptr && *then != '\0' ? then : "first");
        }
        if (config.perturb) {
            details.number("seed", static_cast<long long>(config.seed))
                .word("delay", delay_names[static_cast<int>(config.delay)])
                .number("max-delay-us", config.max_delay_ns / 1000);
        }
        record("begin", "process", details);
        // Runs in the thread that ends the process, before the exit-time
        // flush of the streams, and after every handler the program itself
        // registers (it registers none).
        std::atexit(on_process_exit);
    }
}

bool valid_length(const timespec *req)
{
    return req != nullptr && req->tv_sec >= 0 && req->tv_nsec >= 0 && req->tv_nsec < 1000000000L;
}

long long length_of(const timespec *req)
{
    return static_cast<long long>(req->tv_sec) * 1000000000LL + req->tv_nsec;
}

// A sleep under the scheduler does not sleep: the thread waits at its
// point until the virtual clock reaches due, or a cancellation request
// wakes it, and acts on that request here, as inside a real sleep.
int virtual_sleep(Call call, long long due)
{
    sched::point(thread_index, sched::Op::Sleep, calls[call].name, 0, due);
    if (sched::must_act_on_cancel(thread_index))
        real.testcancel();
    return 0;
}

const char *stream_word(const FILE *stream)
{
    return stream == stdout ? "stdout" : stream == stderr ? "stderr" : "other";
}

// The functions of the synchronisation wrappers, looked up on first use:
// a wrapper can run before the probe's constructor.
template <typename F> F lazy(std::atomic<F> &slot, const char *name, const char *version = nullptr)
{
    F f = slot.load(std::memory_order_acquire);
    if (f == nullptr) {
        void *found = version != nullptr ? dlvsym(RTLD_NEXT, name, version) : dlsym(RTLD_NEXT, name);
        if (found == nullptr) {
            const char msg[] = "probe: a wrapped function cannot be found\n";
            syscall(SYS_write, 2, msg, sizeof msg - 1);
            _exit(125);
        }
        f = reinterpret_cast<F>(found);
        slot.store(f, std::memory_order_release);
    }
    return f;
}

// The condition calls have an older version beside the current one, which
// a plain lookup may find.
constexpr const char *cond_version = "GLIBC_2.3.2";

struct SyncReal {
    std::atomic<int (*)(pthread_mutex_t *)> mutex_lock{nullptr}, mutex_trylock{nullptr},
        mutex_unlock{nullptr}, mutex_destroy{nullptr};
    std::atomic<int (*)(pthread_mutex_t *, const struct timespec *)> mutex_timedlock{nullptr};
    std::atomic<int (*)(pthread_mutex_t *, clockid_t, const struct timespec *)> mutex_clocklock{nullptr};
    std::atomic<int (*)(pthread_mutex_t *, const pthread_mutexattr_t *)> mutex_init{nullptr};
    std::atomic<int (*)(pthread_cond_t *, pthread_mutex_t *)> cond_wait{nullptr};
    std::atomic<int (*)(pthread_cond_t *, pthread_mutex_t *, const struct timespec *)> cond_timedwait{
        nullptr};
    std::atomic<int (*)(pthread_cond_t *, pthread_mutex_t *, clockid_t, const struct timespec *)>
        cond_clockwait{nullptr};
    std::atomic<int (*)(pthread_cond_t *)> cond_signal{nullptr}, cond_broadcast{nullptr},
        cond_destroy{nullptr};
    std::atomic<int (*)(pthread_cond_t *, const pthread_condattr_t *)> cond_init{nullptr};
    std::atomic<int (*)(sem_t *)> sem_wait{nullptr}, sem_trywait{nullptr}, sem_post{nullptr},
        sem_destroy{nullptr};
    std::atomic<int (*)(sem_t *, const struct timespec *)> sem_timedwait{nullptr};
    std::atomic<int (*)(sem_t *, clockid_t, const struct timespec *)> sem_clockwait{nullptr};
    std::atomic<int (*)(sem_t *, int, unsigned)> sem_init{nullptr};
    std::atomic<int (*)(pthread_barrier_t *)> barrier_wait{nullptr}, barrier_destroy{nullptr};
    std::atomic<int (*)(pthread_barrier_t *, const pthread_barrierattr_t *, unsigned)> barrier_init{nullptr};
    std::atomic<int (*)(pthread_rwlock_t *)> rdlock{nullptr}, tryrdlock{nullptr}, wrlock{nullptr},
        trywrlock{nullptr}, rwunlock{nullptr}, rwdestroy{nullptr};
    std::atomic<int (*)(pthread_rwlock_t *, const pthread_rwlockattr_t *)> rwinit{nullptr};
    std::atomic<int (*)(pthread_once_t *, void (*)())> once{nullptr};
    std::atomic<unsigned (*)(unsigned)> sleep{nullptr};
    std::atomic<int (*)(useconds_t)> usleep{nullptr};
    std::atomic<int (*)(clockid_t, struct timespec *)> clock_gettime{nullptr};
    std::atomic<int (*)(struct timeval *, void *)> gettimeofday{nullptr};
    std::atomic<time_t (*)(time_t *)> time{nullptr};
};
SyncReal sync_real;

long long ns_of(const timespec *t)
{
    return static_cast<long long>(t->tv_sec) * 1000000000LL + t->tv_nsec;
}

// The virtual time at which a deadline on clock falls, or never.
long long deadline(clockid_t clock, const timespec *abstime)
{
    return abstime == nullptr ? sched::never : sched::due_at(clock, ns_of(abstime));
}

// The clock a condition's timed waits read: glibc keeps it in the lowest
// bit of __wrefs.
clockid_t cond_clock(const pthread_cond_t *cond)
{
    return (cond->__data.__wrefs & 1) != 0 ? CLOCK_MONOTONIC : CLOCK_REALTIME;
}

// The pattern of a synchronisation call that the program makes: its entry,
// with the object's name; body(), which holds the scheduling points and the
// call, and fills in the details of its return; and the return.
template <typename Body> int synced(Call call, int object, Body body, const char *mutex_name = nullptr)
{
    Fields entry;
    entry.word("object", object_name(object));
    if (mutex_name != nullptr)
        entry.word("mutex", mutex_name);
    int outer = enter(call, entry);
    Fields details;
    const int rc = body(details);
    const int error = errno;
    Fields result;
    result.number("rc", rc).merge(details);
    if (rc == -1) // the semaphore calls' failure: the reason is in errno
        result.number("errno", error);
    leave(call, outer, rc, result);
    errno = error;
    return rc;
}

// Under the scheduler: the thread whose release let self go on, if it
// had to wait.
void add_waker(Fields &details)
{
    const int waker = sched::waker(thread_index);
    if (waker >= 0)
        details.thread("woken-by", waker);
}

// A mutex lock under the scheduler, until due. The scheduler lets the
// thread go on only once the mutex is free (or its own, if it is
// recursive or error-checking, or the deadline has come), so the real
// trylock tells which.
int scheduled_lock(pthread_mutex_t *mutex, int object, Call call, long long due, Fields &details)
{
    sched::point(thread_index, sched::Op::Mutex, calls[call].name, object, due);
    add_waker(details);
    const int rc = lazy(sync_real.mutex_trylock, "pthread_mutex_trylock")(mutex);
    if (rc == 0) {
        sched::mutex_locked(thread_index, object);
        return 0;
    }
    if (sched::mutex_held_by(object, thread_index))
        return EDEADLK;
    if (due != sched::never)
        return ETIMEDOUT;
    // Held by a thread outside the schedule: wait for it for real.
    const int locked = lazy(sync_real.mutex_lock, "pthread_mutex_lock")(mutex);
    if (locked == 0)
        sched::mutex_locked(thread_index, object);
    return locked;
}

// A condition wait under the scheduler: the mutex is released and the
// thread waits for a signal (or a spurious wake-up, its deadline or a
// cancellation request), then takes the mutex back, and only then acts on
// a cancellation request, as glibc does.
int scheduled_wait(pthread_cond_t *cond, pthread_mutex_t *mutex, int object, int mutex_object, Call call,
                   long long due, Fields &details)
{
    const int self = thread_index;
    lazy(sync_real.mutex_unlock, "pthread_mutex_unlock")(mutex);
    sched::mutex_unlocked(self, mutex_object);
    sched::cond_waiting(self, object);
    sched::point(self, sched::Op::CondWait, calls[call].name, object, due);
    const bool signalled = sched::cond_signalled(self);
    const bool cancelled = sched::must_act_on_cancel(self);
    const bool timed_out = !signalled && !cancelled && due != sched::never && sched::now() >= due;
    if (signalled)
        add_waker(details);
    else if (!timed_out && !cancelled)
        details.word("spurious", "yes");
    sched::point(self, sched::Op::Mutex, calls[call].name, mutex_object);
    lazy(sync_real.mutex_lock, "pthread_mutex_lock")(mutex);
    sched::mutex_locked(self, mutex_object);
    (void)cond;
    if (sched::must_act_on_cancel(self))
        real.testcancel();
    return timed_out ? ETIMEDOUT : 0;
}

// A semaphore wait under the scheduler, until due; returns what sem_wait
// does, -1 with errno set on failure.
int scheduled_sem_wait(sem_t *sem, int object, Call call, long long due, Fields &details)
{
    sched::point(thread_index, sched::Op::Semaphore, calls[call].name, object, due);
    add_waker(details);
    if (sched::must_act_on_cancel(thread_index))
        real.testcancel();
    if (lazy(sync_real.sem_trywait, "sem_trywait")(sem) == 0) {
        sched::semaphore_taken(object);
        return 0;
    }
    if (due != sched::never) {
        errno = ETIMEDOUT;
        return -1;
    }
    const int rc = lazy(sync_real.sem_wait, "sem_wait")(sem);
    if (rc == 0)
        sched::semaphore_taken(object);
    return rc;
}

// A read-write lock under the scheduler.
int scheduled_rwlock(pthread_rwlock_t *rwlock, int object, bool write, Call call, Fields &details)
{
    sched::point(thread_index, write ? sched::Op::WriteLock : sched::Op::ReadLock, calls[call].name, object);
    add_waker(details);
    if (sched::rwlock_written_by(object, thread_index))
        return EDEADLK; // it holds the lock to write
    const int rc = write ? lazy(sync_real.trywrlock, "pthread_rwlock_trywrlock")(rwlock)
                         : lazy(sync_real.tryrdlock, "pthread_rwlock_tryrdlock")(rwlock);
    if (rc == 0) {
        sched::rwlock_locked(thread_index, object, write);
        return 0;
    }
    const int locked = write ? lazy(sync_real.wrlock, "pthread_rwlock_wrlock")(rwlock)
                             : lazy(sync_real.rdlock, "pthread_rwlock_rdlock")(rwlock);
    if (locked == 0)
        sched::rwlock_locked(thread_index, object, write);
    return locked;
}

// A call that cannot block: a point where the thread may be switched away
// from, then the call; after() mirrors a success.
template <typename Real, typename After> int scheduled_call(Call call, Real real_call, After after)
{
    if (sched::on())
        sched::point(thread_index, sched::Op::Go, calls[call].name);
    const int rc = real_call();
    if (rc == 0 && sched::on())
        after();
    return rc;
}

int detach_state(const pthread_attr_t *attr)
{
    int state = PTHREAD_CREATE_JOINABLE;
    if (attr != nullptr)
        pthread_attr_getdetachstate(attr, &state);
    return state;
}

} // namespace

// The wrappers name their parameters plainly; glibc's declarations use
// reserved names that a definition outside the library must not.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *),
                   void *arg) noexcept
{
    const void *caller = __builtin_return_address(0);
    // Under the scheduler, a thread that the program did not start itself
    // (a sanitizer's, say) runs outside the schedule.
    if (sched::on() && !from_program(caller))
        return real.create(thread, attr, routine, arg);
    Fields entry;
    const bool detached = detach_state(attr) == PTHREAD_CREATE_DETACHED;
    entry.number("detached", detached ? 1 : 0);
    int rc = guarded(CREATE, caller, entry, 0, Point{}, [&](Fields &result) {
        const int index = ++workers_created;
        Start *start =
            index < max_threads ? &start_slots[index] : static_cast<Start *>(std::malloc(sizeof(Start)));
        if (start == nullptr)
            return EAGAIN;
        *start = {routine, arg, index, thread_index};
        int created = real.create(thread, attr, trampoline, start);
        if (created != 0) {
            if (index >= max_threads)
                std::free(start);
            return created;
        }
        if (index < max_threads)
            handles[index].store(static_cast<unsigned long>(*thread), std::memory_order_relaxed);
        if (sched::on())
            sched::created(index, detached);
        result.thread("thread", index);
        return 0;
    });
    perturb();
    return rc;
}

int pthread_join(pthread_t thread, void **result)
{
    const void *caller = __builtin_return_address(0);
    Fields entry;
    const int target = index_of(thread);
    entry.thread("thread", target);
    return guarded(JOIN, caller, entry, 0, Point{true, sched::Op::Join, target}, [&](Fields &details) {
        // A request that found or woke the joining thread is acted upon here.
        if (scheduled(caller) && sched::must_act_on_cancel(thread_index))
            real.testcancel();
        void *got = nullptr;
        int rc = real.join(thread, &got);
        if (rc == 0) {
            if (result != nullptr)
                *result = got;
            details.pointer("result", got);
        }
        return rc;
    });
}

int pthread_detach(pthread_t thread) noexcept
{
    const void *caller = __builtin_return_address(0);
    Fields entry;
    const int target = index_of(thread);
    entry.thread("thread", target);
    return guarded(DETACH, caller, entry, 0, Point{}, [&](Fields & /*details*/) {
        int rc = real.detach(thread);
        if (rc == 0 && sched::on())
            sched::detached(target);
        return rc;
    });
}

int pthread_attr_init(pthread_attr_t *attr) noexcept
{
    return guarded(ATTR_INIT, __builtin_return_address(0), Fields(), 0, no_point,
                   [&](Fields & /*details*/) { return real.attr_init(attr); });
}

int pthread_attr_setdetachstate(pthread_attr_t *attr, int state) noexcept
{
    Fields entry;
    entry.number("value", state);
    return guarded(ATTR_SETDETACHSTATE, __builtin_return_address(0), entry, state, no_point,
                   [&](Fields & /*details*/) { return real.attr_setdetachstate(attr, state); });
}

int pthread_cancel(pthread_t thread)
{
    Fields entry;
    const int target = index_of(thread);
    entry.thread("thread", target);
    return guarded(CANCEL, __builtin_return_address(0), entry, 0, Point{}, [&](Fields & /*details*/) {
        int rc = real.cancel(thread);
        if (rc == 0 && sched::on())
            sched::cancel_requested(target);
        return rc;
    });
}

int pthread_setcancelstate(int state, int *old)
{
    Fields entry;
    entry.number("value", state);
    return guarded(SETCANCELSTATE, __builtin_return_address(0), entry, state, Point{},
                   [&](Fields & /*details*/) {
                       if (sched::on() && (state == PTHREAD_CANCEL_ENABLE || state == PTHREAD_CANCEL_DISABLE))
                           sched::cancel_state(thread_index, state == PTHREAD_CANCEL_ENABLE);
                       return real.setcancelstate(state, old);
                   });
}

int pthread_setcanceltype(int type, int *old)
{
    Fields entry;
    entry.number("value", type);
    return guarded(
        SETCANCELTYPE, __builtin_return_address(0), entry, type, Point{}, [&](Fields & /*details*/) {
            if (sched::on() && (type == PTHREAD_CANCEL_ASYNCHRONOUS || type == PTHREAD_CANCEL_DEFERRED))
                sched::cancel_type(thread_index, type == PTHREAD_CANCEL_ASYNCHRONOUS);
            return real.setcanceltype(type, old);
        });
}

void pthread_exit(void *result)
{
    const void *caller = __builtin_return_address(0);
    Quiet quiet_call(caller);
    Fields entry;
    entry.pointer("result", result);
    enter(THREAD_EXIT, entry);
    const bool point = scheduled(caller);
    if (point)
        sched::point(thread_index, sched::Op::Go, calls[THREAD_EXIT].name);
    exiting = true;
    Fields details;
    details.word("how", "exit").pointer("result", result);
    record("end", "thread", details);
    // A worker's end hands the turn on once the unwind reaches its start;
    // main has no such start.
    if (point && thread_index == 0)
        sched::ended(0);
    real.thread_exit(result);
    __builtin_unreachable();
}

int nanosleep(const timespec *req, timespec *rem)
{
    const void *caller = __builtin_return_address(0);
    Quiet quiet_call(caller);
    Fields entry;
    if (req != nullptr)
        entry.number("ns", length_of(req));
    int outer = enter(NANOSLEEP, entry);
    int rc = 0;
    if (scheduled(caller) && valid_length(req))
        rc = virtual_sleep(NANOSLEEP, sched::now() + length_of(req));
    else
        rc = real.nanosleep(req, rem);
    const int error = errno;
    Fields details;
    details.number("rc", rc);
    if (rc != 0)
        details.number("errno", error);
    leave(NANOSLEEP, outer, rc, details);
    errno = error;
    return rc;
}

int clock_nanosleep(clockid_t clock, int flags, const timespec *req, timespec *rem)
{
    const void *caller = __builtin_return_address(0);
    Quiet quiet_call(caller);
    Fields entry;
    if (req != nullptr)
        entry.number("ns", length_of(req));
    const bool absolute = (flags & TIMER_ABSTIME) != 0;
    entry.number("absolute", absolute ? 1 : 0);
    int outer = enter(CLOCK_NANOSLEEP, entry);
    int rc = 0;
    if (scheduled(caller) && valid_length(req))
        rc = virtual_sleep(CLOCK_NANOSLEEP,
                           absolute ? sched::due_at(clock, length_of(req)) : sched::now() + length_of(req));
    else
        rc = real.clock_nanosleep(clock, flags, req, rem);
    Fields details;
    details.number("rc", rc);
    leave(CLOCK_NANOSLEEP, outer, rc, details);
    return rc;
}

int puts(const char *s)
{
    size_t size = std::strlen(s);
    // The text with its line end, as puts writes it.
    char text[recorded_text_size];
    size_t kept = size < sizeof text - 1 ? size : sizeof text - 1;
    std::memcpy(text, s, kept);
    text[kept] = '\n';
    return printed(PUTS, __builtin_return_address(0), stdout, text, kept + 1, kept < size,
                   [&] { return real.puts(s); });
}

int printf(const char *format, ...)
{
    // The text as printf formats it, then the call itself: the arguments
    // are read twice, each time from the start.
    char text[recorded_text_size];
    int n = 0;
    va_list args;
    if (recording()) {
        va_start(args, format);
        // The analyzer loses track of va_start in a definition of printf.
        // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
        n = std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    size_t size = n < 0 ? 0 : static_cast<size_t>(n);
    size_t kept = size < sizeof text ? size : sizeof text - 1;
    va_start(args, format);
    int rc = printed(PRINTF, __builtin_return_address(0), stdout, text, kept, kept < size,
                     [&] { return real.vprintf(format, args); });
    va_end(args);
    return rc;
}

void perror(const char *label)
{
    // The text that perror writes: "label: message\n", or the message alone.
    const int error = errno;
    char text[recorded_text_size];
    const char *message = strerrordesc_np(error);
    int n = 0;
    if (recording()) {
        if (message == nullptr)
            n = label != nullptr && *label != '\0'
                    ? std::snprintf(text, sizeof text, "%s: Unknown error %d\n", label, error)
                    : std::snprintf(text, sizeof text, "Unknown error %d\n", error);
        else
            n = label != nullptr && *label != '\0'
                    ? std::snprintf(text, sizeof text, "%s: %s\n", label, message)
                    : std::snprintf(text, sizeof text, "%s\n", message);
    }
    size_t size = n < 0 ? 0 : static_cast<size_t>(n);
    size_t kept = size < sizeof text ? size : sizeof text - 1;
    errno = error;
    printed(PERROR, __builtin_return_address(0), stderr, text, kept, kept < size, [&] {
        errno = error;
        real.perror(label);
        return 0;
    });
}

void flockfile(FILE *stream) noexcept
{
    const void *caller = __builtin_return_address(0);
    Quiet quiet_call(caller);
    Fields entry;
    entry.word("stream", stream_word(stream));
    int outer = enter(FLOCKFILE, entry);
    const bool point = scheduled(caller);
    if (point)
        sched::point(thread_index, sched::Op::Lock, calls[FLOCKFILE].name, stream_index(stream));
    real.flockfile(stream);
    if (point)
        sched::locked(thread_index, stream_index(stream));
    current_call = outer;
    record("return", calls[FLOCKFILE].name);
}

void funlockfile(FILE *stream) noexcept
{
    const void *caller = __builtin_return_address(0);
    Quiet quiet_call(caller);
    Fields entry;
    entry.word("stream", stream_word(stream));
    int outer = enter(FUNLOCKFILE, entry);
    const bool point = scheduled(caller);
    if (point)
        sched::point(thread_index, sched::Op::Go, calls[FUNLOCKFILE].name);
    real.funlockfile(stream);
    if (point)
        sched::unlocked(thread_index, stream_index(stream));
    current_call = outer;
    record("return", calls[FUNLOCKFILE].name);
}

void exit(int status) noexcept
{
    const void *caller = __builtin_return_address(0);
    Fields entry;
    entry.number("status", status);
    enter(EXIT, entry);
    if (scheduled(caller))
        sched::point(thread_index, sched::Op::Go, calls[EXIT].name);
    called_exit = true;
    exit_status = status;
    real.exit(status);
    __builtin_unreachable();
}

// The synchronisation calls. Only the program's own are recorded and are
// scheduling points; those of the C library, libgcc_s and the sanitizer
// runtimes pass straight through.
#define PROGRAM_ONLY(real_fn, ...)                                                                           \
    if (!from_program(__builtin_return_address(0)))                                                          \
    return real_fn(__VA_ARGS__)

int pthread_mutex_lock(pthread_mutex_t *mutex)
{
    auto real_fn = lazy(sync_real.mutex_lock, "pthread_mutex_lock");
    PROGRAM_ONLY(real_fn, mutex);
    const int object = object_of(mutex, Kind::Mutex);
    return synced(MUTEX_LOCK, object, [&](Fields &details) {
        return sched::on() ? scheduled_lock(mutex, object, MUTEX_LOCK, sched::never, details)
                           : real_fn(mutex);
    });
}

int pthread_mutex_trylock(pthread_mutex_t *mutex)
{
    auto real_fn = lazy(sync_real.mutex_trylock, "pthread_mutex_trylock");
    PROGRAM_ONLY(real_fn, mutex);
    const int object = object_of(mutex, Kind::Mutex);
    return synced(MUTEX_TRYLOCK, object, [&](Fields & /*details*/) {
        return scheduled_call(
            MUTEX_TRYLOCK, [&] { return real_fn(mutex); },
            [&] { sched::mutex_locked(thread_index, object); });
    });
}

int pthread_mutex_timedlock(pthread_mutex_t *mutex, const struct timespec *abstime)
{
    auto real_fn = lazy(sync_real.mutex_timedlock, "pthread_mutex_timedlock");
    PROGRAM_ONLY(real_fn, mutex, abstime);
    const int object = object_of(mutex, Kind::Mutex);
    return synced(MUTEX_TIMEDLOCK, object, [&](Fields &details) {
        return sched::on() ? scheduled_lock(mutex, object, MUTEX_TIMEDLOCK, deadline(CLOCK_REALTIME, abstime),
                                            details)
                           : real_fn(mutex, abstime);
    });
}

int pthread_mutex_clocklock(pthread_mutex_t *mutex, clockid_t clock, const struct timespec *abstime)
{
    auto real_fn = lazy(sync_real.mutex_clocklock, "pthread_mutex_clocklock");
    PROGRAM_ONLY(real_fn, mutex, clock, abstime);
    const int object = object_of(mutex, Kind::Mutex);
    return synced(MUTEX_CLOCKLOCK, object, [&](Fields &details) {
        return sched::on() ? scheduled_lock(mutex, object, MUTEX_CLOCKLOCK, deadline(clock, abstime), details)
                           : real_fn(mutex, clock, abstime);
    });
}

int pthread_mutex_unlock(pthread_mutex_t *mutex)
{
    auto real_fn = lazy(sync_real.mutex_unlock, "pthread_mutex_unlock");
    PROGRAM_ONLY(real_fn, mutex);
    const int object = object_of(mutex, Kind::Mutex);
    return synced(MUTEX_UNLOCK, object, [&](Fields & /*details*/) {
        return scheduled_call(
            MUTEX_UNLOCK, [&] { return real_fn(mutex); },
            [&] { sched::mutex_unlocked(thread_index, object); });
    });
}

int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr)
{
    auto real_fn = lazy(sync_real.mutex_init, "pthread_mutex_init");
    PROGRAM_ONLY(real_fn, mutex, attr);
    forget_object(mutex, Kind::Mutex);
    const int rc = real_fn(mutex, attr);
    object_of(mutex, Kind::Mutex);
    return rc;
}

int pthread_mutex_destroy(pthread_mutex_t *mutex)
{
    auto real_fn = lazy(sync_real.mutex_destroy, "pthread_mutex_destroy");
    PROGRAM_ONLY(real_fn, mutex);
    forget_object(mutex, Kind::Mutex);
    return real_fn(mutex);
}

int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex)
{
    auto real_fn = lazy(sync_real.cond_wait, "pthread_cond_wait", cond_version);
    PROGRAM_ONLY(real_fn, cond, mutex);
    const int object = object_of(cond, Kind::Cond);
    const int mutex_object = object_of(mutex, Kind::Mutex);
    return synced(
        COND_WAIT, object,
        [&](Fields &details) {
            return sched::on()
                       ? scheduled_wait(cond, mutex, object, mutex_object, COND_WAIT, sched::never, details)
                       : real_fn(cond, mutex);
        },
        object_name(mutex_object));
}

int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *abstime)
{
    auto real_fn = lazy(sync_real.cond_timedwait, "pthread_cond_timedwait", cond_version);
    PROGRAM_ONLY(real_fn, cond, mutex, abstime);
    const int object = object_of(cond, Kind::Cond);
    const int mutex_object = object_of(mutex, Kind::Mutex);
    return synced(
        COND_TIMEDWAIT, object,
        [&](Fields &details) {
            return sched::on() ? scheduled_wait(cond, mutex, object, mutex_object, COND_TIMEDWAIT,
                                                deadline(cond_clock(cond), abstime), details)
                               : real_fn(cond, mutex, abstime);
        },
        object_name(mutex_object));
}

int pthread_cond_clockwait(pthread_cond_t *cond, pthread_mutex_t *mutex, clockid_t clock,
                           const struct timespec *abstime)
{
    auto real_fn = lazy(sync_real.cond_clockwait, "pthread_cond_clockwait");
    PROGRAM_ONLY(real_fn, cond, mutex, clock, abstime);
    const int object = object_of(cond, Kind::Cond);
    const int mutex_object = object_of(mutex, Kind::Mutex);
    return synced(
        COND_CLOCKWAIT, object,
        [&](Fields &details) {
            return sched::on() ? scheduled_wait(cond, mutex, object, mutex_object, COND_CLOCKWAIT,
                                                deadline(clock, abstime), details)
                               : real_fn(cond, mutex, clock, abstime);
        },
        object_name(mutex_object));
}

int pthread_cond_signal(pthread_cond_t *cond)
{
    auto real_fn = lazy(sync_real.cond_signal, "pthread_cond_signal", cond_version);
    PROGRAM_ONLY(real_fn, cond);
    const int object = object_of(cond, Kind::Cond);
    return synced(COND_SIGNAL, object, [&](Fields & /*details*/) {
        return scheduled_call(
            COND_SIGNAL, [&] { return real_fn(cond); },
            [&] { sched::cond_signal(thread_index, object, false); });
    });
}

int pthread_cond_broadcast(pthread_cond_t *cond)
{
    auto real_fn = lazy(sync_real.cond_broadcast, "pthread_cond_broadcast", cond_version);
    PROGRAM_ONLY(real_fn, cond);
    const int object = object_of(cond, Kind::Cond);
    return synced(COND_BROADCAST, object, [&](Fields & /*details*/) {
        return scheduled_call(
            COND_BROADCAST, [&] { return real_fn(cond); },
            [&] { sched::cond_signal(thread_index, object, true); });
    });
}

int pthread_cond_init(pthread_cond_t *cond, const pthread_condattr_t *attr)
{
    auto real_fn = lazy(sync_real.cond_init, "pthread_cond_init", cond_version);
    PROGRAM_ONLY(real_fn, cond, attr);
    forget_object(cond, Kind::Cond);
    return real_fn(cond, attr);
}

int pthread_cond_destroy(pthread_cond_t *cond)
{
    auto real_fn = lazy(sync_real.cond_destroy, "pthread_cond_destroy", cond_version);
    PROGRAM_ONLY(real_fn, cond);
    forget_object(cond, Kind::Cond);
    return real_fn(cond);
}

// The semaphore calls return -1 and set errno on failure.
int sem_wait(sem_t *sem)
{
    auto real_fn = lazy(sync_real.sem_wait, "sem_wait");
    PROGRAM_ONLY(real_fn, sem);
    const int object = object_of(sem, Kind::Semaphore);
    return synced(SEM_WAIT, object, [&](Fields &details) {
        return sched::on() ? scheduled_sem_wait(sem, object, SEM_WAIT, sched::never, details) : real_fn(sem);
    });
}

int sem_timedwait(sem_t *sem, const struct timespec *abstime)
{
    auto real_fn = lazy(sync_real.sem_timedwait, "sem_timedwait");
    PROGRAM_ONLY(real_fn, sem, abstime);
    const int object = object_of(sem, Kind::Semaphore);
    return synced(SEM_TIMEDWAIT, object, [&](Fields &details) {
        return sched::on() ? scheduled_sem_wait(sem, object, SEM_TIMEDWAIT, deadline(CLOCK_REALTIME, abstime),
                                                details)
                           : real_fn(sem, abstime);
    });
}

int sem_clockwait(sem_t *sem, clockid_t clock, const struct timespec *abstime)
{
    auto real_fn = lazy(sync_real.sem_clockwait, "sem_clockwait");
    PROGRAM_ONLY(real_fn, sem, clock, abstime);
    const int object = object_of(sem, Kind::Semaphore);
    return synced(SEM_CLOCKWAIT, object, [&](Fields &details) {
        return sched::on() ? scheduled_sem_wait(sem, object, SEM_CLOCKWAIT, deadline(clock, abstime), details)
                           : real_fn(sem, clock, abstime);
    });
}

int sem_trywait(sem_t *sem)
{
    auto real_fn = lazy(sync_real.sem_trywait, "sem_trywait");
    PROGRAM_ONLY(real_fn, sem);
    const int object = object_of(sem, Kind::Semaphore);
    return synced(SEM_TRYWAIT, object, [&](Fields & /*details*/) {
        return scheduled_call(
            SEM_TRYWAIT, [&] { return real_fn(sem); }, [&] { sched::semaphore_taken(object); });
    });
}

int sem_post(sem_t *sem)
{
    auto real_fn = lazy(sync_real.sem_post, "sem_post");
    PROGRAM_ONLY(real_fn, sem);
    const int object = object_of(sem, Kind::Semaphore);
    return synced(SEM_POST, object, [&](Fields & /*details*/) {
        return scheduled_call(
            SEM_POST, [&] { return real_fn(sem); }, [&] { sched::semaphore_posted(thread_index, object); });
    });
}

int sem_init(sem_t *sem, int shared, unsigned value)
{
    auto real_fn = lazy(sync_real.sem_init, "sem_init");
    PROGRAM_ONLY(real_fn, sem, shared, value);
    forget_object(sem, Kind::Semaphore);
    const int rc = real_fn(sem, shared, value);
    object_of(sem, Kind::Semaphore);
    return rc;
}

int sem_destroy(sem_t *sem)
{
    auto real_fn = lazy(sync_real.sem_destroy, "sem_destroy");
    PROGRAM_ONLY(real_fn, sem);
    forget_object(sem, Kind::Semaphore);
    return real_fn(sem);
}

int pthread_barrier_init(pthread_barrier_t *barrier, const pthread_barrierattr_t *attr, unsigned count)
{
    auto real_fn = lazy(sync_real.barrier_init, "pthread_barrier_init");
    PROGRAM_ONLY(real_fn, barrier, attr, count);
    forget_object(barrier, Kind::Barrier);
    const int rc = real_fn(barrier, attr, count);
    if (rc == 0 && sched::on())
        sched::barrier_count(object_of(barrier, Kind::Barrier), count);
    return rc;
}

int pthread_barrier_wait(pthread_barrier_t *barrier)
{
    auto real_fn = lazy(sync_real.barrier_wait, "pthread_barrier_wait");
    PROGRAM_ONLY(real_fn, barrier);
    const int object = object_of(barrier, Kind::Barrier);
    return synced(BARRIER_WAIT, object, [&](Fields &details) {
        if (!sched::on())
            return real_fn(barrier);
        // The real barrier would block: the scheduler keeps the round.
        const bool last = sched::barrier_arrive(thread_index, object);
        sched::point(thread_index, last ? sched::Op::Go : sched::Op::Barrier, calls[BARRIER_WAIT].name,
                     object);
        add_waker(details);
        return last ? PTHREAD_BARRIER_SERIAL_THREAD : 0;
    });
}

int pthread_barrier_destroy(pthread_barrier_t *barrier)
{
    auto real_fn = lazy(sync_real.barrier_destroy, "pthread_barrier_destroy");
    PROGRAM_ONLY(real_fn, barrier);
    forget_object(barrier, Kind::Barrier);
    return real_fn(barrier);
}

int pthread_rwlock_rdlock(pthread_rwlock_t *rwlock)
{
    auto real_fn = lazy(sync_real.rdlock, "pthread_rwlock_rdlock");
    PROGRAM_ONLY(real_fn, rwlock);
    const int object = object_of(rwlock, Kind::Rwlock);
    return synced(RWLOCK_RDLOCK, object, [&](Fields &details) {
        return sched::on() ? scheduled_rwlock(rwlock, object, false, RWLOCK_RDLOCK, details)
                           : real_fn(rwlock);
    });
}

int pthread_rwlock_wrlock(pthread_rwlock_t *rwlock)
{
    auto real_fn = lazy(sync_real.wrlock, "pthread_rwlock_wrlock");
    PROGRAM_ONLY(real_fn, rwlock);
    const int object = object_of(rwlock, Kind::Rwlock);
    return synced(RWLOCK_WRLOCK, object, [&](Fields &details) {
        return sched::on() ? scheduled_rwlock(rwlock, object, true, RWLOCK_WRLOCK, details) : real_fn(rwlock);
    });
}

int pthread_rwlock_tryrdlock(pthread_rwlock_t *rwlock)
{
    auto real_fn = lazy(sync_real.tryrdlock, "pthread_rwlock_tryrdlock");
    PROGRAM_ONLY(real_fn, rwlock);
    const int object = object_of(rwlock, Kind::Rwlock);
    return synced(RWLOCK_TRYRDLOCK, object, [&](Fields & /*details*/) {
        return scheduled_call(
            RWLOCK_TRYRDLOCK, [&] { return real_fn(rwlock); },
            [&] { sched::rwlock_locked(thread_index, object, false); });
    });
}

int pthread_rwlock_trywrlock(pthread_rwlock_t *rwlock)
{
    auto real_fn = lazy(sync_real.trywrlock, "pthread_rwlock_trywrlock");
    PROGRAM_ONLY(real_fn, rwlock);
    const int object = object_of(rwlock, Kind::Rwlock);
    return synced(RWLOCK_TRYWRLOCK, object, [&](Fields & /*details*/) {
        return scheduled_call(
            RWLOCK_TRYWRLOCK, [&] { return real_fn(rwlock); },
            [&] { sched::rwlock_locked(thread_index, object, true); });
    });
}

int pthread_rwlock_unlock(pthread_rwlock_t *rwlock)
{
    auto real_fn = lazy(sync_real.rwunlock, "pthread_rwlock_unlock");
    PROGRAM_ONLY(real_fn, rwlock);
    const int object = object_of(rwlock, Kind::Rwlock);
    return synced(RWLOCK_UNLOCK, object, [&](Fields & /*details*/) {
        return scheduled_call(
            RWLOCK_UNLOCK, [&] { return real_fn(rwlock); },
            [&] { sched::rwlock_unlocked(thread_index, object); });
    });
}

int pthread_rwlock_init(pthread_rwlock_t *rwlock, const pthread_rwlockattr_t *attr)
{
    auto real_fn = lazy(sync_real.rwinit, "pthread_rwlock_init");
    PROGRAM_ONLY(real_fn, rwlock, attr);
    forget_object(rwlock, Kind::Rwlock);
    return real_fn(rwlock, attr);
}

int pthread_rwlock_destroy(pthread_rwlock_t *rwlock)
{
    auto real_fn = lazy(sync_real.rwdestroy, "pthread_rwlock_destroy");
    PROGRAM_ONLY(real_fn, rwlock);
    forget_object(rwlock, Kind::Rwlock);
    return real_fn(rwlock);
}

int pthread_once(pthread_once_t *once, void (*routine)())
{
    auto real_fn = lazy(sync_real.once, "pthread_once");
    PROGRAM_ONLY(real_fn, once, routine);
    const int object = object_of(once, Kind::Once);
    return synced(ONCE, object, [&](Fields &details) {
        if (!sched::on()) {
            in_callback++;
            const int rc = real_fn(once, routine);
            in_callback--;
            return rc;
        }
        sched::point(thread_index, sched::Op::Once, calls[ONCE].name, object);
        add_waker(details);
        const bool first = sched::once_begin(thread_index, object);
        in_callback++;
        const int rc = real_fn(once, routine);
        in_callback--;
        if (first)
            sched::once_done(thread_index, object);
        return rc;
    });
}

unsigned sleep(unsigned seconds)
{
    auto real_fn = lazy(sync_real.sleep, "sleep");
    PROGRAM_ONLY(real_fn, seconds);
    Fields entry;
    entry.number("ns", static_cast<long long>(seconds) * 1000000000LL);
    int outer = enter(SLEEP, entry);
    const unsigned left =
        sched::on() ? static_cast<unsigned>(
                          virtual_sleep(SLEEP, sched::now() + static_cast<long long>(seconds) * 1000000000LL))
                    : real_fn(seconds);
    Fields details;
    details.number("rc", left);
    leave(SLEEP, outer, left, details);
    return left;
}

int usleep(useconds_t microseconds)
{
    auto real_fn = lazy(sync_real.usleep, "usleep");
    PROGRAM_ONLY(real_fn, microseconds);
    Fields entry;
    entry.number("ns", static_cast<long long>(microseconds) * 1000LL);
    int outer = enter(USLEEP, entry);
    const int rc = sched::on()
                       ? virtual_sleep(USLEEP, sched::now() + static_cast<long long>(microseconds) * 1000LL)
                       : real_fn(microseconds);
    Fields details;
    details.number("rc", rc);
    leave(USLEEP, outer, rc, details);
    return rc;
}

#undef PROGRAM_ONLY

// Under the scheduler the clocks read virtual time, so that deadlines
// computed from them fall on the virtual clock. The probe's own
// timestamps read the real clock.
int clock_gettime(clockid_t clock, struct timespec *ts)
{
    auto real_fn = lazy(sync_real.clock_gettime, "clock_gettime");
    const bool virtual_clock = clock == CLOCK_REALTIME || clock == CLOCK_MONOTONIC ||
                               clock == CLOCK_BOOTTIME || clock == CLOCK_TAI ||
                               clock == CLOCK_MONOTONIC_RAW || clock == CLOCK_REALTIME_COARSE ||
                               clock == CLOCK_MONOTONIC_COARSE;
    if (!sched::on() || !virtual_clock)
        return real_fn(clock, ts);
    const long long ns = sched::clock_reading(clock);
    ts->tv_sec = static_cast<time_t>(ns / 1000000000LL);
    ts->tv_nsec = static_cast<long>(ns % 1000000000LL);
    return 0;
}

int gettimeofday(struct timeval *tv, void *tz)
{
    auto real_fn = lazy(sync_real.gettimeofday, "gettimeofday");
    if (!sched::on() || tv == nullptr)
        return real_fn(tv, tz);
    const long long ns = sched::clock_reading(CLOCK_REALTIME);
    tv->tv_sec = static_cast<time_t>(ns / 1000000000LL);
    tv->tv_usec = static_cast<suseconds_t>(ns % 1000000000LL / 1000);
    return 0;
}

time_t time(time_t *t)
{
    auto real_fn = lazy(sync_real.time, "time");
    if (!sched::on())
        return real_fn(t);
    const auto seconds = static_cast<time_t>(sched::clock_reading(CLOCK_REALTIME) / 1000000000LL);
    if (t != nullptr)
        *t = seconds;
    return seconds;
}

#ifdef PROBE_WITH_MALLOC
void *malloc(size_t size) noexcept
{
    if (config.malloc_size != 0 && size == config.malloc_size && syscall(SYS_gettid) != getpid() &&
        fault_for(MALLOC, __builtin_return_address(0)) != nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}
#endif

} // extern "C"
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
