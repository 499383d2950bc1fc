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
//   PROBE_FORK_SERVER=fd:N
//       Serve runs of the program on the socket open as descriptor N:
//       stop before the program's own start and fork once per request,
//       each run with its own standard streams and these variables read
//       anew (fork_server.cpp).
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
//
// This file holds the probe's settings and its start: the constructor reads
// the PROBE_* variables (wire.h), answers the handshake, opens the trace and
// the record, and starts the scheduler, before the program's main. The
// other parts are listed in settings.h.

#include "harness/probe/raw.h"
#include "harness/probe/settings.h"
#include "harness/probe/wrap_process.h"
#include "harness/probe/wrap_unseen.h"

#include "harness/probe/faults.h"
#include "harness/probe/intercept.h"
#include "harness/probe/real.h"
#include "harness/probe/record.h"
#include "harness/probe/tables.h"
#include "harness/probe/threads.h"
#include "harness/probe/wire.h"
#include "harness/probe/wrap_memory.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace probe
{

Config config;
sched::Settings schedule_settings;

long parse_long(const char *s, long fallback)
{
    if (s == nullptr || *s == '\0')
        return fallback;
    char *end = nullptr;
    long v = std::strtol(s, &end, 10);
    return (end != nullptr && *end == '\0') ? v : fallback;
}

[[noreturn]] void refuse(const char *why)
{
    Line line;
    line.add(wire::refusal_prefix).add(why);
    line.write_to(2);
    _exit(wire::refusal_status);
}

namespace
{

void parse_faults(const char *list)
{
    // call:n:error, separated by commas.
    while (list != nullptr && *list != '\0' && config.fault_count < max_faults) {
        const char *colon = std::strchr(list, ':');
        if (colon == nullptr)
            return;
        size_t len = static_cast<size_t>(colon - list);
        int call = -1;
        for (int c = 0; c < wire::failing_calls; c++)
            if (std::strlen(wire::calls[c].name) == len && std::strncmp(list, wire::calls[c].name, len) == 0)
                call = c;
        char *end = nullptr;
        long nth = std::strtol(colon + 1, &end, 10);
        if (end == nullptr || *end != ':')
            return;
        long error = std::strtol(end + 1, &end, 10);
        if (call >= 0)
            config.faults[config.fault_count++] = {static_cast<wire::Call>(call), nth,
                                                   static_cast<int>(error)};
        list = (*end == ',') ? end + 1 : nullptr;
    }
}

void open_record(const char *where)
{
    if (where == nullptr || *where == '\0')
        return;
    if (std::strncmp(where, wire::fd_prefix, 3) == 0) {
        long fd = parse_long(where + 3, -1);
        struct stat st {
        };
        // A regular file only: a pipe that fills up would block the program.
        if (fd >= 0 && raw::call(SYS_fstat, fd, raw::word(&st)) == 0 && S_ISREG(st.st_mode))
            config.record_fd = static_cast<int>(fd);
        return;
    }
    config.record_fd = static_cast<int>(raw::call(SYS_openat, AT_FDCWD, raw::word(where),
                                                  O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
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

void start_scheduler()
{
    const char *timing = std::getenv(wire::env::scheduler);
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
    const int length = sched::parse_schedule(std::getenv(wire::env::schedule), settings.schedule,
                                             sched::max_schedule, &error);
    if (length < 0)
        refuse(error);
    settings.schedule_length = length;
    const long spurious = parse_long(std::getenv(wire::env::spurious), 0);
    if (spurious < 0 || spurious > 1000)
        refuse("PROBE_SPURIOUS is not a number of wake-ups from 0 to 1000");
    settings.spurious = static_cast<int>(spurious);
    if (!parse_then(std::getenv(wire::env::then), settings))
        refuse("PROBE_THEN is none of first, random:SEED and pct:SEED:DEPTH[:STEPS]");
    sched::start(settings, reporter());
    watch_forks();
}

// PROBE_HANDSHAKE=fd:N: the runner's pipe, on which one byte, the
// contract's version (wire.h), says that the probe was loaded (a static or
// set-user-ID program never loads it). The pipe is closed and the variable
// removed, so that no process that the program starts answers on a
// descriptor that is by then another.
void answer_handshake()
{
    const char *handshake = std::getenv(wire::env::handshake);
    if (handshake == nullptr)
        return;
    const long fd = std::strncmp(handshake, wire::fd_prefix, 3) == 0 ? parse_long(handshake + 3, -1) : -1;
    struct stat st {
    };
    if (fd >= 0 && raw::call(SYS_fstat, fd, raw::word(&st)) == 0 && S_ISFIFO(st.st_mode)) {
        raw::call(SYS_write, fd, raw::word(&wire::handshake_byte), 1);
        raw::call(SYS_close, fd);
    }
    unsetenv(wire::env::handshake); // NOLINT(concurrency-mt-unsafe): no thread runs yet
}

// PROBE_SEED, PROBE_DELAY and PROBE_MAX_DELAY_US.
void read_perturbation()
{
    const char *seed = std::getenv(wire::env::seed);
    if (seed != nullptr && *seed != '\0') {
        config.perturb = true;
        char *end = nullptr;
        unsigned long long value = std::strtoull(seed, &end, 10);
        config.seed = (end != nullptr && *end == '\0') ? value : 1;
    }
    const char *delay = std::getenv(wire::env::delay);
    if (delay != nullptr) {
        if (std::strcmp(delay, "spin") == 0)
            config.delay = Delay::Spin;
        else if (std::strcmp(delay, "yield") == 0)
            config.delay = Delay::Yield;
        else if (std::strcmp(delay, "sleep") == 0)
            config.delay = Delay::Sleep;
    }
    config.max_delay_ns = parse_long(std::getenv(wire::env::max_delay_us), default_max_delay_us) * 1000;
}

void open_trace(const char *path)
{
    if (path != nullptr && *path != '\0')
        config.trace_fd = static_cast<int>(raw::call(SYS_openat, AT_FDCWD, raw::word(path),
                                                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
}

// The record's first line, and the handler that records the process's end.
void begin_record()
{
    Fields details;
    details.number(wire::field::pid, getpid());
    if (sched::on()) {
        const char *then = std::getenv(wire::env::then);
        details.pointer(wire::field::turn, sched::turn_word())
            .word(wire::field::clock, "virtual")
            .word(wire::field::timing, schedule_settings.timing == sched::Timing::Free ? "free" : "timed")
            .word(wire::field::then, then != nullptr && *then != '\0' ? then : "first");
        if (memory_runtime_loaded())
            details.word(wire::field::memory, wire::field::points)
                .pointer(wire::field::base, reinterpret_cast<const void *>(load_bias()))
                .pointer(wire::field::heap, reinterpret_cast<const void *>(heap_start()));
        if (memory_runtime_loaded() && *unseen_memory_calls() != '\0')
            details.word(wire::field::unseen_memory, unseen_memory_calls());
    }
    if (config.perturb) {
        details.number(wire::field::seed, static_cast<long long>(config.seed))
            .word(wire::field::delay, delay_names[static_cast<int>(config.delay)])
            .number(wire::field::max_delay_us, config.max_delay_ns / 1000);
    }
    record(wire::event::begin, wire::event::process, details);
    // A child that a thread forks records under names of its own.
    pthread_atfork(nullptr, nullptr, forked_child);
    // Runs in the thread that ends the process, before the exit-time
    // flush of the streams, and after every handler the program itself
    // registers (it registers none).
    std::atexit(on_process_exit);
}

__attribute__((constructor)) void init()
{
    known_thread = true; // main: the constructor runs in it
    answer_handshake();
    look_up_all();
    find_program();
    find_sanitizer();
    handles[0].store(static_cast<unsigned long>(pthread_self()), std::memory_order_relaxed);
    // A fork server reads the settings in each run that it forks.
    if (!serving())
        read_settings();
}

} // namespace

void read_settings()
{
    parse_faults(std::getenv(wire::env::fail));
    config.malloc_size = static_cast<size_t>(parse_long(std::getenv(wire::env::malloc_size), 0));
    read_perturbation();
    open_trace(std::getenv(wire::env::trace));
    open_record(std::getenv(wire::env::record));
    rng = stream_start(config.seed, 0);
    start_scheduler();
    if (sched::on())
        note_own_stack(0);
    if (recording())
        begin_record();
}

} // namespace probe
