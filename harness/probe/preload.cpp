// probe: a library that the tests preload into a program (LD_PRELOAD) to
// make thread calls fail on purpose, to stir up the schedule, and to trace
// the calls that decide where a thread is cancelled.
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
//       time drawn from this seed.
//   PROBE_DELAY=spin|yield|sleep|mix   (default mix)
//   PROBE_MAX_DELAY_US=microseconds    (default 200)
//   PROBE_TRACE=path
//       Append one line per traced event to this file:
//       "<monotonic ns> <thread> <event> <call> [value]", where thread is
//       "main" or "w1", "w2", ... in order of creation, and event is
//       "enter" or "return" (or "start" and "end" for a worker routine).
//       A call that is cancelled, or that ends the thread, has no return.
//
// None of this adds a cancellation point to the program: the trace is
// written with the raw write system call, and a sleeping delay runs with
// cancellation disabled.

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef PROBE_WITH_MALLOC
// glibc's own allocator, under the name that glibc gives it.
extern "C" void *__libc_malloc(size_t size); // NOLINT(bugprone-reserved-identifier)
#endif

namespace
{

enum Call { CREATE, JOIN, ATTR_INIT, CANCEL, MALLOC, CALL_COUNT };
const char *const call_names[CALL_COUNT] = {"pthread_create", "pthread_join", "pthread_attr_init",
                                            "pthread_cancel", "malloc"};

// Everything global here is constant-initialised, so it is set before the
// constructor below runs, whatever the order of initialisers.
struct Fault {
    Call call = CREATE;
    long nth = 0;
    int error = 0;
};

enum class Delay { Spin, Yield, Sleep, Mix };

struct Config {
    Fault faults[16];
    int fault_count = 0;
    size_t malloc_size = 0;
    bool perturb = false;
    uint64_t seed = 0;
    Delay delay = Delay::Mix;
    long max_delay_ns = 200L * 1000;
    int trace_fd = -1;
};

Config config;
std::atomic<long> call_counts[CALL_COUNT];
std::atomic<int> workers_created{0};

// Address ranges of the program's own code, so that only calls made by the
// program count (not those of a sanitizer runtime or of libc itself).
struct Range {
    uintptr_t lo, hi;
};
Range program_ranges[16];
int program_range_count = 0;

__attribute__((tls_model("initial-exec"))) thread_local int thread_index = 0; // 0: main thread
__attribute__((tls_model("initial-exec"))) thread_local uint64_t rng = 0;

// The functions that the wrappers forward to.
using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
using join_fn = int (*)(pthread_t, void **);
using attr_init_fn = int (*)(pthread_attr_t *);
using cancel_fn = int (*)(pthread_t);
using state_fn = int (*)(int, int *);
using exit_fn = void (*)(void *);
using nanosleep_fn = int (*)(const timespec *, timespec *);
using clock_nanosleep_fn = int (*)(clockid_t, int, const timespec *, timespec *);

template <typename F> F next(const char *name)
{
    void *f = dlsym(RTLD_NEXT, name);
    if (f == nullptr) {
        const char msg[] = "probe: a wrapped function cannot be found\n";
        syscall(SYS_write, 2, msg, sizeof msg - 1);
        _exit(125);
    }
    return reinterpret_cast<F>(f);
}

create_fn real_create;
join_fn real_join;
attr_init_fn real_attr_init;
cancel_fn real_cancel;
state_fn real_setcancelstate;
state_fn real_setcanceltype;
exit_fn real_exit;
nanosleep_fn real_nanosleep;
clock_nanosleep_fn real_clock_nanosleep;

int record_range(dl_phdr_info *info, size_t /*size*/, void * /*data*/)
{
    // The first object listed is the program itself.
    for (int i = 0; i < info->dlpi_phnum && program_range_count < 16; i++) {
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
    auto a = reinterpret_cast<uintptr_t>(return_address);
    for (int i = 0; i < program_range_count; i++)
        if (a >= program_ranges[i].lo && a < program_ranges[i].hi)
            return true;
    return false;
}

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
    while (list != nullptr && *list != '\0' && config.fault_count < 16) {
        const char *colon = std::strchr(list, ':');
        if (colon == nullptr)
            return;
        size_t len = static_cast<size_t>(colon - list);
        int call = -1;
        for (int c = 0; c < CALL_COUNT; c++)
            if (std::strlen(call_names[c]) == len && std::strncmp(list, call_names[c], len) == 0)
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

__attribute__((constructor)) void init()
{
    real_create = next<create_fn>("pthread_create");
    real_join = next<join_fn>("pthread_join");
    real_attr_init = next<attr_init_fn>("pthread_attr_init");
    real_cancel = next<cancel_fn>("pthread_cancel");
    real_setcancelstate = next<state_fn>("pthread_setcancelstate");
    real_setcanceltype = next<state_fn>("pthread_setcanceltype");
    real_exit = next<exit_fn>("pthread_exit");
    real_nanosleep = next<nanosleep_fn>("nanosleep");
    real_clock_nanosleep = next<clock_nanosleep_fn>("clock_nanosleep");

    dl_iterate_phdr(record_range, nullptr);

    parse_faults(std::getenv("PROBE_FAIL"));
    config.malloc_size = static_cast<size_t>(parse_long(std::getenv("PROBE_MALLOC_SIZE"), 0));
    const char *seed = std::getenv("PROBE_SEED");
    if (seed != nullptr && *seed != '\0') {
        config.perturb = true;
        config.seed = static_cast<uint64_t>(parse_long(seed, 1));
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
    config.max_delay_ns = parse_long(std::getenv("PROBE_MAX_DELAY_US"), 200) * 1000;
    const char *trace_path = std::getenv("PROBE_TRACE");
    if (trace_path != nullptr && *trace_path != '\0')
        config.trace_fd =
            static_cast<int>(syscall(SYS_open, trace_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    rng = config.seed * 0x9E3779B97F4A7C15ULL + 1;
}

long long now_ns()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void trace(const char *event, const char *call, long value = 0, bool with_value = false)
{
    if (config.trace_fd < 0)
        return;
    char who[16];
    if (thread_index == 0)
        std::snprintf(who, sizeof who, "main");
    else
        std::snprintf(who, sizeof who, "w%d", thread_index);
    char line[160];
    int n = with_value
                ? std::snprintf(line, sizeof line, "%lld %s %s %s %ld\n", now_ns(), who, event, call, value)
                : std::snprintf(line, sizeof line, "%lld %s %s %s\n", now_ns(), who, event, call);
    if (n > 0)
        syscall(SYS_write, config.trace_fd, line, static_cast<size_t>(n));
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

uint64_t next_random()
{
    // xorshift64*: small, fast and good enough to spread delays.
    rng ^= rng >> 12;
    rng ^= rng << 25;
    rng ^= rng >> 27;
    return rng * 2685821657736338717ULL;
}

void perturb()
{
    if (!config.perturb || config.max_delay_ns <= 0)
        return;
    long ns = static_cast<long>(next_random() % static_cast<uint64_t>(config.max_delay_ns + 1));
    Delay delay = config.delay;
    if (delay == Delay::Mix)
        delay = static_cast<Delay>(next_random() % 3);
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
        real_setcancelstate(PTHREAD_CANCEL_DISABLE, &old);
        timespec ts{ns / 1000000000L, ns % 1000000000L};
        real_nanosleep(&ts, nullptr);
        real_setcancelstate(old, nullptr);
        break;
    }
    case Delay::Mix:
        break;
    }
}

struct Start {
    void *(*routine)(void *);
    void *arg;
    int index;
};

void *trampoline(void *p)
{
    Start start = *static_cast<Start *>(p);
    std::free(p);
    thread_index = start.index;
    rng = (config.seed + static_cast<uint64_t>(start.index)) * 0x9E3779B97F4A7C15ULL + 1;
    trace("start", "thread");
    perturb();
    void *result = start.routine(start.arg);
    trace("end", "thread");
    return result;
}

} // namespace

// The wrappers name their parameters plainly; glibc's declarations use
// reserved names that a definition outside the library must not.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
extern "C" {

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*routine)(void *),
                   void *arg) noexcept
{
    trace("enter", "pthread_create");
    if (const Fault *fault = fault_for(CREATE, __builtin_return_address(0))) {
        errno = EDOM;
        trace("return", "pthread_create", fault->error, true);
        return fault->error;
    }
    auto *start = static_cast<Start *>(std::malloc(sizeof(Start)));
    if (start == nullptr)
        return EAGAIN;
    *start = {routine, arg, ++workers_created};
    int rc = real_create(thread, attr, trampoline, start);
    if (rc != 0)
        std::free(start);
    trace("return", "pthread_create", rc, true);
    perturb();
    return rc;
}

int pthread_join(pthread_t thread, void **result)
{
    trace("enter", "pthread_join");
    if (const Fault *fault = fault_for(JOIN, __builtin_return_address(0))) {
        errno = EDOM;
        trace("return", "pthread_join", fault->error, true);
        return fault->error;
    }
    int rc = real_join(thread, result);
    trace("return", "pthread_join", rc, true);
    return rc;
}

int pthread_attr_init(pthread_attr_t *attr) noexcept
{
    if (const Fault *fault = fault_for(ATTR_INIT, __builtin_return_address(0))) {
        errno = EDOM;
        return fault->error;
    }
    return real_attr_init(attr);
}

int pthread_cancel(pthread_t thread)
{
    trace("enter", "pthread_cancel");
    if (const Fault *fault = fault_for(CANCEL, __builtin_return_address(0))) {
        errno = EDOM;
        trace("return", "pthread_cancel", fault->error, true);
        return fault->error;
    }
    int rc = real_cancel(thread);
    trace("return", "pthread_cancel", rc, true);
    return rc;
}

int pthread_setcancelstate(int state, int *old)
{
    trace("enter", "pthread_setcancelstate", state, true);
    int rc = real_setcancelstate(state, old);
    trace("return", "pthread_setcancelstate", rc, true);
    return rc;
}

int pthread_setcanceltype(int type, int *old)
{
    trace("enter", "pthread_setcanceltype", type, true);
    int rc = real_setcanceltype(type, old);
    trace("return", "pthread_setcanceltype", rc, true);
    return rc;
}

void pthread_exit(void *result)
{
    trace("enter", "pthread_exit");
    real_exit(result);
    __builtin_unreachable();
}

int nanosleep(const timespec *req, timespec *rem)
{
    trace("enter", "nanosleep");
    int rc = real_nanosleep(req, rem);
    trace("return", "nanosleep", rc, true);
    return rc;
}

int clock_nanosleep(clockid_t clock, int flags, const timespec *req, timespec *rem)
{
    trace("enter", "clock_nanosleep");
    int rc = real_clock_nanosleep(clock, flags, req, rem);
    trace("return", "clock_nanosleep", rc, true);
    return rc;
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
