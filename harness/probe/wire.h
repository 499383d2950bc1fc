// The words that pass between the probe and its readers: the variables
// that set the probe up, the handshake, the record's event and field
// words, the names of threads and objects, and the refusal. The probe and
// the harness both include this header, and nothing else of each other's.
//
// Freestanding: constants and small constexpr functions only, so that the
// probe (which allocates nothing and calls no library it does not need)
// can include it.
//
// The record's own bytes carry no version; the probe states the version of
// this contract in its handshake (one byte, format_version's digit), and
// the harness checks it there.
#pragma once

namespace wire
{

// The version of this contract. Bump it when a word below changes
// meaning; a reader that finds another version refuses the run.
constexpr int format_version = 3;
// The handshake's one byte.
constexpr char handshake_byte = static_cast<char>('0' + format_version);
static_assert(format_version >= 1 && format_version <= 9, "the handshake is one digit");

// The variables that only the probe reads (see harness/probe/settings.cpp).
namespace env
{
constexpr const char *fail = "PROBE_FAIL";
constexpr const char *malloc_size = "PROBE_MALLOC_SIZE";
constexpr const char *seed = "PROBE_SEED";
constexpr const char *delay = "PROBE_DELAY";
constexpr const char *max_delay_us = "PROBE_MAX_DELAY_US";
constexpr const char *trace = "PROBE_TRACE";
constexpr const char *record = "PROBE_RECORD";
constexpr const char *scheduler = "PROBE_SCHEDULER";
constexpr const char *schedule = "PROBE_SCHEDULE";
constexpr const char *spurious = "PROBE_SPURIOUS";
constexpr const char *then = "PROBE_THEN";
constexpr const char *handshake = "PROBE_HANDSHAKE";
constexpr const char *fork_server = "PROBE_FORK_SERVER";
} // namespace env

// The fork server (PROBE_FORK_SERVER=fd:N, a stream socket): the program
// stops before its own start, says so with one Reply, then forks once per
// request. A request is a Request header, with the run's standard input,
// output and error attached to it (SCM_RIGHTS), and then header.bytes of
// variables: "NAME=VALUE" to set, "NAME" to remove, each ended by a zero
// byte. Each request has two Replies: forked, with the run's pid, once
// the run has its session; ended, with its wait status and usage. A
// request that cannot be served gets one Reply, refused.
namespace fork_server
{
enum Kind : int { ready = 1, threads = 2, forked = 3, ended = 4, refused = 5 };
struct Request {
    unsigned bytes;
};
struct Reply {
    int kind;
    int pid;
    int status;        // ended: as wait gives it; ready: the handshake's byte
    long long user_us; // ended: the run's CPU time, and its largest resident set
    long long system_us;
    long long max_rss_kb;
};
constexpr unsigned max_request = 1U << 20;
} // namespace fork_server

// A descriptor given in a variable: "fd:N".
constexpr const char *fd_prefix = "fd:";

// The probe's refusal of its settings, or of a schedule that does not fit
// the program: it writes one line that begins with refusal_prefix on
// standard error and ends the process with refusal_status.
constexpr int refusal_status = 125;
constexpr const char *refusal_prefix = "probe: ";
// A process that deadlocked under the scheduler ends with this status.
constexpr int deadlock_status = 99;

// Thread names: "main" for 0, then thread_prefix and the number, in order
// of creation ("w1", "w2", ...); "?" for a thread the probe did not see.
constexpr const char *main_thread = "main";
constexpr char thread_prefix = 'w';
constexpr const char *unknown = "?";

// The synchronisation objects' kinds, and the prefix of each one's names
// ("m1", "c1", ...), in the order of ObjectKind.
enum class ObjectKind { Mutex, Cond, Semaphore, Barrier, Rwlock, Once, Futex, COUNT };
constexpr const char *kind_prefix[] = {"m", "c", "s", "b", "rw", "o", "f"};
static_assert(sizeof kind_prefix / sizeof kind_prefix[0] == static_cast<int>(ObjectKind::COUNT),
              "one prefix per ObjectKind, in its order");

// The streams, as the record names them.
constexpr const char *stdout_word = "stdout";
constexpr const char *stderr_word = "stderr";
constexpr const char *other_stream = "other";

// The events (the record's third word) and their subjects.
namespace event
{
constexpr const char *begin = "begin";
constexpr const char *start = "start";
constexpr const char *enter = "enter";
constexpr const char *ret = "return";
constexpr const char *end = "end";
constexpr const char *exit = "exit";
constexpr const char *choose = "choose";
constexpr const char *deadlock = "deadlock";
constexpr const char *waits = "waits";
constexpr const char *mismatch = "mismatch";
constexpr const char *process = "process";
constexpr const char *thread = "thread";
constexpr const char *schedule = "schedule";
// A thread that the program started outside the schedule, or a child
// process that it forked, which runs free; or, of a signal, something
// that the scheduler let happen without a point.
constexpr const char *unseen = "unseen";
// A signal: its delivery to a thread (the handler's start) and the
// handler's return.
constexpr const char *signal = "signal";
constexpr const char *deliver = "deliver";
constexpr const char *handled = "handled";
// An access to shared memory that was a scheduling point; its subject is
// one of the access kinds below.
constexpr const char *access = "access";
namespace access_kind
{
constexpr const char *read = "read";
constexpr const char *write = "write";
constexpr const char *atomic_load = "atomic-load";
constexpr const char *atomic_store = "atomic-store";
constexpr const char *atomic_update = "atomic-update";
} // namespace access_kind
} // namespace event

// The fields (key=value) and the words they take.
namespace field
{
constexpr const char *pid = "pid";
constexpr const char *clock = "clock";
constexpr const char *timing = "timing";
constexpr const char *then = "then";
// The begin line of a run whose program calls the memory runtime: its
// accesses to shared memory are scheduling points.
constexpr const char *memory = "memory";
constexpr const char *points = "points";
constexpr const char *seed = "seed";
constexpr const char *delay = "delay";
constexpr const char *max_delay_us = "max-delay-us";
constexpr const char *creator = "creator";
constexpr const char *rc = "rc";
constexpr const char *error = "errno";
constexpr const char *injected = "injected";
constexpr const char *thread = "thread";
constexpr const char *result = "result";
constexpr const char *detached = "detached";
constexpr const char *value = "value";
constexpr const char *ns = "ns";
constexpr const char *absolute = "absolute";
constexpr const char *stream = "stream";
constexpr const char *cut = "cut";
constexpr const char *text = "text";
constexpr const char *bytes = "bytes";
constexpr const char *flushed = "flushed";
constexpr const char *pending = "pending";
constexpr const char *buffering = "buffering";
constexpr const char *status = "status";
constexpr const char *call = "call";
constexpr const char *how = "how";
constexpr const char *number = "number";
constexpr const char *in = "in";
constexpr const char *kind = "kind";
constexpr const char *object = "object";
constexpr const char *mutex = "mutex";
constexpr const char *woken_by = "woken-by";
constexpr const char *spurious = "spurious";
constexpr const char *at = "at";
constexpr const char *among = "among";
constexpr const char *wanted = "wanted";
constexpr const char *for_ = "for";
constexpr const char *yes = "yes";
// The kernel's ids of the threads, and the scheduler's turn word, for a
// reader that looks at the process's threads while it runs; and how an
// unseen thread was started, from which library.
constexpr const char *tid = "tid";
constexpr const char *turn = "turn";
constexpr const char *via = "via";
constexpr const char *from = "from";
// A forked child's first moment (start thread): the child's pid.
constexpr const char *forked = "forked";
// An access: where, how many bytes, and the value read or written (value=,
// and for an atomic update the value it replaced, old=).
constexpr const char *address = "address";
constexpr const char *size = "size";
constexpr const char *old = "old";
// An access to a place in a thread's stack names that thread (stack=) and
// how many bytes below the stack's top the place lies (depth=), which is
// the same in every run of the program where the address may not be (the
// thread's own accesses to its stack are no points until another thread
// has touched the same place); and the read with which a thread that
// waited in a spin goes on says so (spun=yes).
constexpr const char *stack = "stack";
constexpr const char *depth = "depth";
constexpr const char *spun = "spun";
// The begin line of a run with accesses as points: the program's load
// bias (what its symbols' values are moved by) and the start of its heap.
constexpr const char *base = "base";
constexpr const char *heap = "heap";
} // namespace field

} // namespace wire
